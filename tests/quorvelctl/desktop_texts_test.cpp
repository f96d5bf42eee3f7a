// The desktop entry and service file texts, byte for byte, and read back as
// GLib and dbus-daemon read them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "quorvelctl/desktop/texts.h"

namespace quorvel::ctl::desktop {
namespace {

TEST(DesktopEntryText, IsTheEntryThatRunsTheLauncherWithTheLinksAsArguments) {
  EXPECT_EQ(desktopEntryText("Quorvel Launcher", {"/opt/Host.app/L", {}}, {"quorvel", "q-dev"}),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Quorvel Launcher\n"
            "NoDisplay=true\n"
            "Terminal=false\n"
            "StartupNotify=true\n"
            "Exec=/opt/Host.app/L %U\n"
            "MimeType=x-scheme-handler/quorvel;x-scheme-handler/q-dev;\n");
}

TEST(DesktopEntryText, KeepsANameOnItsLineAndGLibReadsItBackWhole) {
  for (const std::string name : {"A\nB=C", " Leading", "Tab\tin", "Back\\slash", "Ünï\r"}) {
    const std::string entry = desktopEntryText(name, {"/L", {}}, {"q"});
    EXPECT_EQ(std::count(entry.begin(), entry.end(), '\n'), 8) << entry;
    std::string why;
    const auto keys = keyFileOf(entry, why);
    ASSERT_TRUE(keys) << why;
    const GString_ read(g_key_file_get_string(keys->get(), "Desktop Entry", "Name", nullptr));
    ASSERT_TRUE(read);
    EXPECT_EQ(read.get(), name);
  }
}

TEST(DesktopEntryText, PutsFixedArgumentsBeforeTheLinks) {
  const std::string entry =
      desktopEntryText("L", {"/home/u/My Apps/L.AppImage", {"--quorvel-launcher"}}, {"q"});
  EXPECT_NE(entry.find("\nExec=\"/home/u/My Apps/L.AppImage\" --quorvel-launcher %U\n"),
            std::string::npos)
      << entry;
}

TEST(ServiceFileText, NamesTheBusNameAndRunsTheCommand) {
  EXPECT_EQ(serviceFileText("org.example.L", {"/opt/a b/L", {}}),
            "[D-BUS Service]\nName=org.example.L\nExec=\"/opt/a b/L\"\n");
}

// A launcher path and the Exec value that names it.
struct ExecCase {
  const char* path;
  const char* exec;
};

class ExecQuoting : public ::testing::TestWithParam<ExecCase> {};

TEST_P(ExecQuoting, WritesThePathSoThatBothReadersTakeItBackWhole) {
  const std::string path = GetParam().path;
  EXPECT_EQ(execValue(path), GetParam().exec);

  // GLib, as GIO reads the entry.
  std::string why;
  const auto keys = keyFileOf(desktopEntryText("L", {path, {}}, {"q"}), why);
  ASSERT_TRUE(keys) << why;
  const GString_ exec(g_key_file_get_string(keys->get(), "Desktop Entry", "Exec", nullptr));
  ASSERT_TRUE(exec);
  EXPECT_EQ(argumentsOf(exec.get()), (std::vector<std::string>{path, "%U"}));

  // dbus-daemon, as it reads the service file.
  const auto serviceExec = serviceFileExec(serviceFileText("org.example.L", {path, {}}), why);
  ASSERT_TRUE(serviceExec) << why;
  EXPECT_EQ(argumentsOf(*serviceExec), (std::vector<std::string>{path}));
}

INSTANTIATE_TEST_SUITE_P(
    , ExecQuoting,
    ::testing::Values(ExecCase{"/opt/Host.app/L", "/opt/Host.app/L"},
                      ExecCase{"/opt/My Apps/L", "\"/opt/My Apps/L\""},
                      ExecCase{"/opt/it's/L", "\"/opt/it's/L\""},
                      ExecCase{"/opt/say \"hi\"/L", "\"/opt/say \\\\\"hi\\\\\"/L\""},
                      ExecCase{"/opt/$HOME/L", "\"/opt/\\\\$HOME/L\""},
                      ExecCase{"/opt/`x`/L", "\"/opt/\\\\`x\\\\`/L\""},
                      ExecCase{"/opt/back\\slash/L", "\"/opt/back\\\\\\\\slash/L\""},
                      ExecCase{"/opt/tab\there/L", "\"/opt/tab\\there/L\""},
                      ExecCase{"/opt/line\nend/L", "\"/opt/line\\nend/L\""},
                      ExecCase{"/opt/a;b|c&d/L", "\"/opt/a;b|c&d/L\""},
                      ExecCase{"/opt/Ünïcödé/L", "/opt/Ünïcödé/L"}));

// A path that no Exec line can carry back to GIO and dbus-daemon.
struct RefusedPath {
  const char* name;
  std::string path;
  const char* why;  // a part of the reason
};

class UnexpressiblePaths : public ::testing::TestWithParam<RefusedPath> {};

TEST_P(UnexpressiblePaths, AreRefusedWithTheReason) {
  const auto why = whyNotExpressible(GetParam().path);
  ASSERT_TRUE(why);
  EXPECT_NE(why->find(GetParam().why), std::string::npos) << *why;
}

INSTANTIATE_TEST_SUITE_P(
    , UnexpressiblePaths,
    ::testing::Values(RefusedPath{"APercentSign", "/opt/100%/L", "has a \"%\""},
                      RefusedPath{"AFieldCode", "/opt/%U/L", "has a \"%\""},
                      RefusedPath{"NotUTF8", std::string("/opt/\xff\xfe/L"), "not UTF-8"},
                      RefusedPath{"ACutUTF8Sequence", std::string("/opt/\xc3/L"), "not UTF-8"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(WhyNotExpressible, AcceptsEveryOtherPath) {
  for (const char* path : {"/L", "/opt/My Apps/L", "/opt/\"$`\\/L", "/opt/Ünï/L"}) {
    EXPECT_FALSE(whyNotExpressible(path)) << path;
  }
}

// A service file and the Exec dbus-daemon reads in it, or a part of why
// it refuses the file.
struct ServiceCase {
  const char* name;
  std::string text;
  std::optional<std::string> exec;
  const char* why;
};

class ServiceFileReading : public ::testing::TestWithParam<ServiceCase> {};

TEST_P(ServiceFileReading, ReadsExecAsDbusDaemonDoes) {
  std::string why;
  const auto exec = serviceFileExec(GetParam().text, why);
  EXPECT_EQ(exec, GetParam().exec);
  if (!GetParam().exec) {
    EXPECT_NE(why.find(GetParam().why), std::string::npos) << why;
  }
}

INSTANTIATE_TEST_SUITE_P(
    , ServiceFileReading,
    ::testing::Values(
        ServiceCase{"Plain", "[D-BUS Service]\nName=a.b\nExec=/L\n", "/L", ""},
        ServiceCase{"CRLFLineEnds", "[D-BUS Service]\r\nExec=/L\r\n", "/L", ""},
        ServiceCase{"OldMacLineEnds", "[D-BUS Service]\rExec=/L\r", "/L", ""},
        ServiceCase{"SpacesAroundTheEqualsSign", "[D-BUS Service]\nExec  =  /L x\n", "/L x", ""},
        ServiceCase{"CommentsAndBlankLines", "# c\n\n[D-BUS Service]\n# Exec=/no\nExec=/L\n",
                    "/L", ""},
        ServiceCase{"TheFirstExecCounts", "[D-BUS Service]\nExec=/L\nExec=/M\n", "/L", ""},
        ServiceCase{"OnlyTheFirstServiceGroupCounts",
                    "[D-BUS Service]\nName=a.b\n[D-BUS Service]\nExec=/M\n", std::nullopt,
                    "no Exec"},
        ServiceCase{"ExecInAnotherGroup", "[Other]\nExec=/L\n", std::nullopt, "no Exec"},
        ServiceCase{"KnownEscapes", "[D-BUS Service]\nExec=/a\\sb\\tc\\\\d\n",
                    "/a b\tc\\d", ""},
        ServiceCase{"AnUnknownEscape", "[D-BUS Service]\nExec=/a\\\"b\n", std::nullopt,
                    "an escape other than"},
        ServiceCase{"NotUTF8", "[D-BUS Service]\nExec=/\xff\n", std::nullopt, "not UTF-8"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

}  // namespace
}  // namespace quorvel::ctl::desktop
