// The desktop entry and service file texts, byte for byte, and read back as
// GLib and dbus-daemon read them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quorvelctl/desktop/texts.h"

namespace quorvel::ctl::desktop {
namespace {

// The path needs no quotes, so Exec holds it bare. The two schemes become two MimeType items, and
// the last one ends in a semicolon too.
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

// Escaping has to undo what a key-file reader does to a raw value: a line feed would end it and
// make "B=C" a key of its own, blanks after the equals sign are dropped, and so is a carriage
// return just before the line end.
TEST(DesktopEntryText, KeepsANameOnItsLineAndGLibReadsItBackWhole) {
  for (const std::string name : {"A\nB=C", " Leading", "Tab\tin", "Back\\slash", "Ünï\r"}) {
    const std::string entry = desktopEntryText(name, {"/L", {}}, {"q"});
    // The group header and seven keys make eight lines. A raw line feed in the name would make
    // nine.
    EXPECT_EQ(std::count(entry.begin(), entry.end(), '\n'), 8) << entry;
    const auto keys = keyFileOf(entry);
    // The streamed std::get<Problem> runs only when the assertion fails. On a variant that holds a
    // KeyFile it would throw.
    ASSERT_TRUE(std::holds_alternative<KeyFile>(keys)) << std::get<Problem>(keys).text;
    // This call undoes the key-file escapes, so the result compares with the plain name and not
    // with its escaped form.
    const GString_ read(
        g_key_file_get_string(std::get<KeyFile>(keys).get(), "Desktop Entry", "Name", nullptr));
    // It must stop here on null, because comparing a null char pointer with a std::string is
    // undefined.
    ASSERT_TRUE(read);
    EXPECT_EQ(read.get(), name);
  }
}

TEST(DesktopEntryText, PutsFixedArgumentsBeforeTheLinks) {
  const std::string entry =
      desktopEntryText("L", {"/home/u/My Apps/L.AppImage", {"--quorvel-launcher"}}, {"q"});
  // The line feeds at both ends pin the whole line: Exec starts it and %U is its last argument.
  // Only the path, which has a space, is quoted.
  EXPECT_NE(entry.find("\nExec=\"/home/u/My Apps/L.AppImage\" --quorvel-launcher %U\n"),
            std::string::npos)
      << entry;
}

// The command ends without %U here, since dbus-daemon expands no field codes and would pass it on
// as a literal argument.
TEST(ServiceFileText, NamesTheBusNameAndRunsTheCommand) {
  EXPECT_EQ(serviceFileText("org.example.L", {"/opt/a b/L", {}}),
            "[D-BUS Service]\nName=org.example.L\nExec=\"/opt/a b/L\"\n");
}

// A launcher path and the Exec value that names it.
struct ExecCase {
  const char* path;
  // The text as it stands in the file, with both the key-file escapes and the quoting still in it.
  const char* exec;
};

class ExecQuoting : public ::testing::TestWithParam<ExecCase> {};

// A value is unescaped twice, first by the key-file reader and then when it is split into
// arguments, so both steps are run for both files and must end at the path that went in.
TEST_P(ExecQuoting, WritesThePathSoThatBothReadersTakeItBackWhole) {
  const std::string path = GetParam().path;
  EXPECT_EQ(execValue(path), GetParam().exec);

  // GLib, as GIO reads the entry.
  const auto keys = keyFileOf(desktopEntryText("L", {path, {}}, {"q"}));
  ASSERT_TRUE(std::holds_alternative<KeyFile>(keys)) << std::get<Problem>(keys).text;
  const GString_ exec(
      g_key_file_get_string(std::get<KeyFile>(keys).get(), "Desktop Entry", "Exec", nullptr));
  ASSERT_TRUE(exec);
  // Nothing has expanded the field code at this point, so %U comes back as a second, literal
  // argument.
  EXPECT_EQ(argumentsOf(exec.get()), (std::vector<std::string>{path, "%U"}));

  // dbus-daemon, as it reads the service file.
  const auto serviceExec = serviceFileExec(serviceFileText("org.example.L", {path, {}}));
  ASSERT_TRUE(std::holds_alternative<std::string>(serviceExec))
      << std::get<Problem>(serviceExec).text;
  EXPECT_EQ(argumentsOf(std::get<std::string>(serviceExec)), (std::vector<std::string>{path}));
}

// A backslash that guards a quote, dollar sign or backtick is itself doubled: the file holds
// \\$HOME, the key-file step leaves \$HOME, and splitting leaves $HOME. A backslash in the path
// takes four in the file, then two, then one. Tabs and line feeds need only the key-file escape
// inside the quotes. Letters outside ASCII stay bare.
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
  // Becomes part of the test's name, so it has to be unique and free of spaces and punctuation.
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

// The bytes FF and FE never occur in UTF-8. C3 opens a two-byte sequence, but the slash after it
// is no continuation byte.
INSTANTIATE_TEST_SUITE_P(
    , UnexpressiblePaths,
    ::testing::Values(RefusedPath{"APercentSign", "/opt/100%/L", "has a \"%\""},
                      RefusedPath{"AFieldCode", "/opt/%U/L", "has a \"%\""},
                      RefusedPath{"NotUTF8", std::string("/opt/\xff\xfe/L"), "not UTF-8"},
                      RefusedPath{"ACutUTF8Sequence", std::string("/opt/\xc3/L"), "not UTF-8"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// Blanks, quotes, dollar signs, backticks and backslashes are left to the quoting, so they are no
// reason to refuse a path.
TEST(WhyNotExpressible, AcceptsEveryOtherPath) {
  for (const char* path : {"/L", "/opt/My Apps/L", "/opt/\"$`\\/L", "/opt/Ünï/L"}) {
    EXPECT_FALSE(whyNotExpressible(path)) << path;
  }
}

// A text as GLib's key-file reader takes it, or a part of the reason GLib
// gives for ignoring it.
struct KeyFileCase {
  const char* name;
  std::string text;
  const char* why;  // empty: GLib reads it
};

class KeyFileReading : public ::testing::TestWithParam<KeyFileCase> {};

TEST_P(KeyFileReading, ReadsWhatGIOReadsAndGivesGLibsReasonForTheRest) {
  const auto keys = keyFileOf(GetParam().text);
  // The string_view makes this a test of the text. Comparing the bare pointer with "" would
  // compare addresses.
  if (std::string_view(GetParam().why).empty()) {
    EXPECT_TRUE(std::holds_alternative<KeyFile>(keys)) << std::get<Problem>(keys).text;
  } else {
    ASSERT_TRUE(std::holds_alternative<Problem>(keys));
    const std::string& why = std::get<Problem>(keys).text;
    EXPECT_NE(why.find(GetParam().why), std::string::npos) << why;
  }
}

INSTANTIATE_TEST_SUITE_P(
    , KeyFileReading,
    ::testing::Values(
        // No mimeapps.list at all reads as one that sets nothing.
        KeyFileCase{"NothingAtAll", "", ""},
        KeyFileCase{"CRLFLineEnds", "[Default Applications]\r\nx-scheme-handler/q=a.desktop\r\n",
                    ""},
        KeyFileCase{"ALineThatIsNoKeyGroupOrComment", "[Default Applications]\nstray words\n",
                    "stray words"},
        KeyFileCase{"AKeyBeforeAnyGroup", "x-scheme-handler/q=a.desktop\n", "group"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// A service file and the Exec dbus-daemon reads in it, or a part of why
// it refuses the file.
struct ServiceCase {
  const char* name;
  std::string text;
  // Without a value the file must be refused, and only then is the reason below looked at.
  std::optional<std::string> exec;
  const char* why;
};

class ServiceFileReading : public ::testing::TestWithParam<ServiceCase> {};

TEST_P(ServiceFileReading, ReadsExecAsDbusDaemonDoes) {
  const auto exec = serviceFileExec(GetParam().text);
  if (GetParam().exec) {
    ASSERT_TRUE(std::holds_alternative<std::string>(exec)) << std::get<Problem>(exec).text;
    EXPECT_EQ(std::get<std::string>(exec), *GetParam().exec);
  } else {
    ASSERT_TRUE(std::holds_alternative<Problem>(exec)) << std::get<std::string>(exec);
    const std::string& why = std::get<Problem>(exec).text;
    EXPECT_NE(why.find(GetParam().why), std::string::npos) << why;
  }
}

// Repeats are where this reader parts from GLib, which merges groups of the same name and lets the
// last key win: here the first Exec and the first group count, so /M is never returned. In
// KnownEscapes the file holds /a\sb\tc\\d, which reads as a space, a tab and one backslash. A
// single backslash before a quote is refused, which is why the quoting above doubles it.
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
