// Shipping the launcher inside a host: the files `quorvelctl desktop export`
// writes for packages and Flatpaks, registration inside a Flatpak sandbox
// (a mount namespace with /.flatpak-info at its root) and inside an
// AppImage (an AppDir, and a script that runs its AppRun as an image does).
#include <sys/stat.h>

#include <set>
#include <thread>

#include "tests/e2e/desktop_session.h"

namespace quorvel::testing {
namespace {

constexpr const char* kHostIdentifier = "org.example.DemoHost";
constexpr const char* kLauncherIdentifier = "com.ostrawick.QuorvelLauncher";
constexpr const char* kInHost = "Contents/Applications/QuorvelLauncher.app/Contents/MacOS/"
                                "quorvel-launcher";

class Shipping : public DesktopSession {
 protected:
  void SetUp() override {
    DesktopSession::SetUp();
    writeFile(host / "Contents/Info.plist",
              std::string("<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>") +
                  kHostIdentifier + "</string></dict></plist>");
  }

  // quorvelctl from the installed bundle, in the session with `extra` in
  // its environment, standard error joined to its output.
  Finished ctlWith(const std::map<std::string, std::string>& extra,
                   const std::vector<std::string>& arguments,
                   const fs::path& tool = fs::path()) const {
    std::string command = "exec '" + (tool.empty() ? quorvelctl : tool).string() + "'";
    for (const std::string& argument : arguments) command += " '" + argument + "'";
    return Child({"/bin/sh", "-c", command + " 2>&1"}, environment(extra)).wait(20s);
  }

  Finished exportTo(const fs::path& datadir, const std::vector<std::string>& options) const {
    std::vector<std::string> arguments{"desktop", "export", "--datadir", datadir.string()};
    arguments.insert(arguments.end(), options.begin(), options.end());
    // A packager's build: no home folder, no session bus.
    return ctlWith({{"HOME", "<unset>"},
                    {"XDG_DATA_HOME", "<unset>"},
                    {"XDG_CONFIG_HOME", "<unset>"},
                    {"XDG_STATE_HOME", "<unset>"},
                    {"DBUS_SESSION_BUS_ADDRESS", "<unset>"}},
                   arguments);
  }

  // Every file under `folder`, relative to it.
  static std::set<std::string> filesUnder(const fs::path& folder) {
    std::set<std::string> files;
    if (!fs::exists(folder)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (entry.is_regular_file()) files.insert(fs::relative(entry.path(), folder).string());
    }
    return files;
  }

  // The value of the first `key=` line of a file.
  static std::string valueOf(const fs::path& file, const std::string& key) {
    const std::string text = readFile(file).value_or("");
    const std::size_t at = text.find("\n" + key + "=");
    if (at == std::string::npos) return "<none>";
    const std::size_t start = at + key.size() + 2;
    return text.substr(start, text.find('\n', start) - start);
  }

  // Waits until the demo hosts' log has `part`, by whichever road the
  // link came.
  bool waitForHostText(const std::string& part) const {
    for (int i = 0; i < 1000 && hostLogCount(part) == 0; ++i) std::this_thread::sleep_for(10ms);
    return hostLogCount(part) > 0;
  }

  fs::path exported = temp.path() / "export/usr/share";
};

struct ExportCase {
  const char* name;
  std::vector<std::string> options;
  const char* launcherIdentifier;
  const char* launcherExec;  // the Exec of the service file; the entry adds " %U"
  const char* hostExec;
};

class Export : public Shipping, public ::testing::WithParamInterface<ExportCase> {};

TEST_P(Export, WritesOnlyFilesNamedAfterTheirIdentifiersThatTheDesktopAccepts) {
  const ExportCase& c = GetParam();
  const Finished done = exportTo(exported, c.options);
  ASSERT_EQ(done.status, 0) << done.output;
  const std::string launcherId = c.launcherIdentifier;
  const std::string entry = "applications/" + launcherId + ".desktop";
  const std::string service = "dbus-1/services/" + launcherId + ".service";
  const std::string hostService = std::string("dbus-1/services/") + kHostIdentifier + ".service";
  // No cache, no defaults: only the three files.
  EXPECT_EQ(filesUnder(exported), (std::set<std::string>{entry, service, hostService}));
  EXPECT_EQ(valueOf(exported / entry, "Exec"), c.launcherExec + std::string(" %U"));
  EXPECT_EQ(valueOf(exported / entry, "MimeType"), "x-scheme-handler/quorvel;");
  EXPECT_EQ(valueOf(exported / entry, "DBusActivatable"), "true");
  EXPECT_EQ(valueOf(exported / service, "Name"), launcherId);
  EXPECT_EQ(valueOf(exported / service, "Exec"), c.launcherExec);
  EXPECT_EQ(valueOf(exported / hostService, "Name"), kHostIdentifier);
  EXPECT_EQ(valueOf(exported / hostService, "Exec"), c.hostExec);
  const Finished valid = run({"/usr/bin/desktop-file-validate", (exported / entry).string()});
  EXPECT_EQ(valid.status, 0) << valid.output;
  EXPECT_EQ(valid.output, "");
  EXPECT_FALSE(fs::exists(temp.path() / "config"));
  EXPECT_FALSE(fs::exists(temp.path() / "state"));
  EXPECT_FALSE(fs::exists(home / ".local/share/applications"));
}

INSTANTIATE_TEST_SUITE_P(
    , Export,
    ::testing::Values(
        // A distribution package: the host's executable is found around
        // the launcher's installed path.
        ExportCase{"AsAPackageInstallsIt",
                   {"--exec", std::string("/usr/lib/demo-host/Host.app/") + kInHost},
                   kLauncherIdentifier,
                   "/usr/lib/demo-host/Host.app/Contents/Applications/QuorvelLauncher.app/"
                   "Contents/MacOS/quorvel-launcher",
                   "/usr/lib/demo-host/Host.app/Contents/MacOS/Host"},
        // The installed bundle's own name names its executable.
        ExportCase{"InABundleInstalledUnderAnotherName",
                   {"--exec", std::string("/opt/Demo.app/") + kInHost},
                   kLauncherIdentifier,
                   "/opt/Demo.app/Contents/Applications/QuorvelLauncher.app/Contents/MacOS/"
                   "quorvel-launcher",
                   "/opt/Demo.app/Contents/MacOS/Demo"},
        // A Flatpak: identifiers under the application ID, the programs
        // wherever the manifest puts them.
        ExportCase{"ForAFlatpak",
                   {"--exec", "/app/bin/quorvel-launcher", "--host-exec", "/app/bin/demo-host",
                    "--identifier", "org.example.DemoHost.QuorvelLauncher"},
                   "org.example.DemoHost.QuorvelLauncher",
                   "/app/bin/quorvel-launcher",
                   "/app/bin/demo-host"},
        ExportCase{"WithASpaceInThePath",
                   {"--exec", std::string("/opt/Demo Host.app/") + kInHost},
                   kLauncherIdentifier,
                   "\"/opt/Demo Host.app/Contents/Applications/QuorvelLauncher.app/Contents/"
                   "MacOS/quorvel-launcher\"",
                   "\"/opt/Demo Host.app/Contents/MacOS/Demo Host\""}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

struct RefusedExport {
  const char* name;
  std::vector<std::string> options;
  bool hostHasIdentifier;
  int status;
  const char* says;
};

class RefusedExports : public Shipping, public ::testing::WithParamInterface<RefusedExport> {};

TEST_P(RefusedExports, SayWhyAndWriteNothing) {
  const RefusedExport& c = GetParam();
  if (!c.hostHasIdentifier) fs::remove(host / "Contents/Info.plist");
  const Finished done = exportTo(exported, c.options);
  EXPECT_EQ(done.status, c.status) << done.output;
  EXPECT_NE(done.output.find(c.says), std::string::npos) << done.output;
  EXPECT_FALSE(fs::exists(exported));
}

INSTANTIATE_TEST_SUITE_P(
    , RefusedExports,
    ::testing::Values(
        // Without the host's service file nothing could start the host
        // from a sandbox, so a package without one is not made.
        RefusedExport{"AHostWithoutAnIdentifier",
                      {"--exec", std::string("/usr/lib/h/Host.app/") + kInHost},
                      false,
                      1,
                      "names no CFBundleIdentifier in its Contents/Info.plist, so no service "
                      "file can start it by D-Bus activation"},
        RefusedExport{"ARelativeExec", {"--exec", "bin/quorvel-launcher", "--host-exec", "/h"},
                      true, 1, "it is not an absolute path"},
        RefusedExport{"AnExecWithAPercentSign",
                      {"--exec", std::string("/opt/100%/Host.app/") + kInHost},
                      true, 1, "has a \"%\""},
        RefusedExport{"AnExecThatDoesNotTellWhereTheHostLies",
                      {"--exec", "/usr/bin/quorvel-launcher"},
                      true,
                      1,
                      "so the host's executable cannot be told from it; give --host-exec"},
        RefusedExport{"AnIdentifierThatIsNotABusName",
                      {"--exec", "/a/b", "--host-exec", "/a/c", "--identifier", "org.9example.X"},
                      true, 1, "is not a D-Bus name"},
        RefusedExport{"TheHostsOwnIdentifier",
                      {"--exec", "/a/b", "--host-exec", "/a/c", "--identifier", kHostIdentifier},
                      true, 1, "each needs its own bus name"},
        RefusedExport{"NoExec", {}, true, 2, "needs --datadir DIR and --exec PATH"},
        RefusedExport{"AnOptionTwice", {"--exec", "/a/b", "--exec", "/a/c"}, true, 2,
                      "'--exec' is given twice"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// The exported files, installed as a package installs them and found
// through XDG_DATA_DIRS, bring a link to the host by GIO, which calls the
// launcher's name, and the host's own service file starts the host.
TEST_F(Shipping, ExportedFilesBringALinkToTheHostAndCanStartIt) {
  ASSERT_EQ(exportTo(exported, {"--exec", launcher.string()}).status, 0);
  // A package's trigger refreshes the cache, as xdg-mime reads it.
  ASSERT_EQ(run({"/usr/bin/update-desktop-database", (exported / "applications").string()}).status,
            0);
  const std::map<std::string, std::string> packaged{
      {"XDG_DATA_DIRS", exported.string() + ":/usr/local/share:/usr/share"}};
  const Finished status = ctlWith(packaged, {"desktop", "status"});
  EXPECT_EQ(status.status, 0) << status.output;
  EXPECT_NE(status.output.find("entry: " + (exported / "applications").string()),
            std::string::npos)
      << status.output;

  bus = std::make_unique<Child>(
      std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork",
                               "--address=unix:path=" + busSocket.string()},
      environment(packaged));
  ASSERT_TRUE(waitUntilListening(busSocket)) << "the private bus did not start";
  const Finished opened =
      Child({"/usr/bin/gio", "open", "quorvel://packaged"}, environment(packaged)).wait(20s);
  EXPECT_EQ(opened.status, 0) << opened.output;
  EXPECT_TRUE(waitForHostText("received quorvel://packaged"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(hostLogCount("received quorvel://packaged"), 1u);

  // The host's name starts the host by activation when nobody holds it.
  killProcessesUnder(temp.path() / "Host.app");
  const Finished activated =
      Child({"/usr/bin/gdbus", "call", "--session", "--dest", kHostIdentifier, "--object-path",
             "/org/example/DemoHost", "--method", "org.freedesktop.Application.Open",
             "['quorvel://activated']", "{}"},
            environment(packaged))
          .wait(20s);
  EXPECT_EQ(activated.status, 0) << activated.output;
  EXPECT_TRUE(waitForHostText("received quorvel://activated"));
}

// Runs `command` with /.flatpak-info at the root, as in a Flatpak sandbox:
// in a mount namespace of its own, a root of every top-level folder bound
// at its own place, plus that file, then chroot. Only root can do this.
Finished inFlatpakSandbox(const fs::path& scratch,
                          const std::map<std::string, std::string>& env,
                          const std::string& command) {
  const std::string root = (scratch / "sandbox-root").string();
  const std::string script =
      "set -e; mkdir -p '" + root + "'; mount -t tmpfs sandbox '" + root +
      "'; for e in /* /.[!.]*; do [ -e \"$e\" ] || [ -L \"$e\" ] || continue; "
      "n=\"" + root + "$e\"; if [ -L \"$e\" ]; then cp -P \"$e\" \"$n\"; "
      "elif [ -d \"$e\" ]; then mkdir \"$n\"; case $e in /proc|/sys|/dev) "
      "mount --rbind \"$e\" \"$n\";; *) mount --bind \"$e\" \"$n\";; esac; fi; done; "
      ": > '" + root + "/.flatpak-info'; exec chroot '" + root + "' /bin/sh -c \"$0\"";
  return Child({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                script, "cd / && " + command + " 2>&1"},
               env)
      .wait(30s);
}

struct SandboxCommand {
  const char* name;
  const char* action;
  const char* says;
};

class InsideAFlatpak : public Shipping, public ::testing::WithParamInterface<SandboxCommand> {};

TEST_P(InsideAFlatpak, RegistrationRefusesAndSaysTheExportedFilesDoThisJob) {
  if (geteuid() != 0) GTEST_SKIP() << "making /.flatpak-info in a mount namespace needs root";
  const Finished refused =
      inFlatpakSandbox(temp.path(), environment(),
                       "'" + quorvelctl.string() + "' desktop " + GetParam().action);
  EXPECT_EQ(refused.status, 1) << refused.output;
  EXPECT_NE(refused.output.find("inside a Flatpak sandbox the desktop cannot be reached"),
            std::string::npos)
      << refused.output;
  EXPECT_NE(refused.output.find("'quorvelctl desktop export'"), std::string::npos);
  EXPECT_NE(refused.output.find(GetParam().says), std::string::npos) << refused.output;
  EXPECT_FALSE(fs::exists(desktopEntry));
  EXPECT_FALSE(fs::exists(temp.path() / "config"));
  EXPECT_FALSE(fs::exists(temp.path() / "state"));
  // Outside, the same command goes ahead.
  EXPECT_FALSE(fs::exists("/.flatpak-info"));
}

INSTANTIATE_TEST_SUITE_P(, InsideAFlatpak,
                         ::testing::Values(SandboxCommand{"Register", "register",
                                                          "nothing was registered"},
                                           SandboxCommand{"Unregister", "unregister",
                                                          "nothing was unregistered"}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// Inside the sandbox the exported files lie in /app/share, with the Exec
// they were written with; the desktop's defaults lie outside.
TEST_F(Shipping, StatusInsideAFlatpakFindsTheExportedFiles) {
  if (geteuid() != 0) GTEST_SKIP() << "making /.flatpak-info in a mount namespace needs root";
  ASSERT_EQ(exportTo(exported, {"--exec", launcher.string()}).status, 0);
  const Finished status = inFlatpakSandbox(
      temp.path(), environment({{"XDG_DATA_DIRS", exported.string() + ":/usr/share"}}),
      "'" + quorvelctl.string() + "' desktop status");
  EXPECT_EQ(status.status, 0) << status.output;
  EXPECT_NE(status.output.find("defaults: inside a Flatpak sandbox"), std::string::npos)
      << status.output;
  EXPECT_NE(status.output.find("entry: " + (exported / "applications").string() + "/" +
                               kLauncherIdentifier + ".desktop runs " + launcher.string()),
            std::string::npos)
      << status.output;
  EXPECT_NE(status.output.find("status: everything points at this bundle"), std::string::npos);
}

struct FlatpakExec {
  const char* name;
  const char* command;  // --command= in the exported files' Exec
  const char* application;
  bool ours;
};

class OutsideAFlatpak : public Shipping, public ::testing::WithParamInterface<FlatpakExec> {};

// Outside, the desktop finds the files Flatpak exported from the installed
// application, with Exec rewritten to `flatpak run`; quorvelctl run from the
// deployed application's files counts them as its own.
TEST_P(OutsideAFlatpak, StatusRecognisesTheFilesFlatpakExports) {
  const FlatpakExec& c = GetParam();
  const fs::path files = temp.path() / "flatpak/app/org.example.DemoHost/x86_64/stable/0a1b2c/files";
  fs::create_directories(files);
  fs::copy(host, files / "Host.app", fs::copy_options::recursive);
  const fs::path deployedCtl = files / "Host.app" / kInHost;
  const fs::path flatpak = temp.path() / "bin/flatpak";
  writeFile(flatpak, "#!/bin/sh\nexit 0\n");
  fs::permissions(flatpak, fs::perms::owner_all);
  const std::string exec = flatpak.string() + " run --branch=stable --arch=x86_64 --command=" +
                           c.command + " " + c.application;
  const fs::path exports = temp.path() / "flatpak/exports/share";
  writeFile(exports / "applications" / (std::string(kLauncherIdentifier) + ".desktop"),
            "[Desktop Entry]\nType=Application\nName=QuorvelLauncher\nNoDisplay=true\n"
            "DBusActivatable=true\nExec=" + exec + " --file-forwarding @@u %U @@\n"
            "MimeType=x-scheme-handler/quorvel;\nX-Flatpak=" + c.application + "\n");
  writeFile(exports / "dbus-1/services" / (std::string(kLauncherIdentifier) + ".service"),
            "[D-BUS Service]\nName=" + std::string(kLauncherIdentifier) + "\nExec=" + exec + "\n");
  ASSERT_EQ(run({"/usr/bin/update-desktop-database", (exports / "applications").string()}).status,
            0);
  const Finished status =
      ctlWith({{"XDG_DATA_DIRS", exports.string() + ":/usr/share"}}, {"desktop", "status"},
              deployedCtl.parent_path() / "quorvelctl");
  EXPECT_EQ(status.status, c.ours ? 0 : 1) << status.output;
  EXPECT_EQ(status.output.find("through Flatpak, as /app/Host.app/" + std::string(kInHost)) !=
                std::string::npos,
            c.ours)
      << status.output;
  EXPECT_EQ(status.output.find("register again") != std::string::npos, !c.ours) << status.output;
}

INSTANTIATE_TEST_SUITE_P(
    , OutsideAFlatpak,
    ::testing::Values(
        FlatpakExec{"ItsOwnLauncher",
                    "/app/Host.app/Contents/Applications/QuorvelLauncher.app/Contents/MacOS/"
                    "quorvel-launcher",
                    "com.ostrawick", true},
        FlatpakExec{"AnotherProgramOfTheApplication", "/app/bin/other", "com.ostrawick", false},
        // Flatpak would not export a file named outside the application's ID.
        FlatpakExec{"AnotherApplication",
                    "/app/Host.app/Contents/Applications/QuorvelLauncher.app/Contents/MacOS/"
                    "quorvel-launcher",
                    "org.example.Other", false}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// An AppImage, simulated: the AppDir is the session's folder, holding
// Host.app and packaging/appimage/AppRun, and the "image" a script that
// runs AppRun with APPDIR and APPIMAGE set, as an image's runtime does.
class InsideAnAppImage : public Shipping {
 protected:
  void SetUp() override {
    Shipping::SetUp();
    fs::copy_file(fs::path(QUORVEL_SOURCE_DIR) / "packaging/appimage/AppRun", appDir / "AppRun");
    makeImage(image);
  }

  void makeImage(const fs::path& path) const {
    writeFile(path, "#!/bin/sh\nAPPDIR='" + appDir.string() + "' APPIMAGE='" + path.string() +
                        "' exec '" + (appDir / "AppRun").string() + "' \"$@\"\n");
    fs::permissions(path, fs::perms::owner_all);
  }

  std::map<std::string, std::string> imageRun(const fs::path& path) const {
    return {{"APPDIR", appDir.string()}, {"APPIMAGE", path.string()}};
  }

  fs::path appDir = temp.path();
  fs::path image = temp.path() / "images/Demo Host.AppImage";
};

TEST_F(InsideAnAppImage, RegisteringNamesTheImageAndItsAppRunReachesTheLauncher) {
  const Finished registered = ctlWith(imageRun(image), {"desktop", "register"});
  ASSERT_EQ(registered.status, 0) << registered.output;
  const std::string exec = "\"" + image.string() + "\" --quorvel-launcher";
  EXPECT_EQ(valueOf(desktopEntry, "Exec"), exec + " %U");
  EXPECT_EQ(valueOf(dataHome() / "dbus-1/services/com.ostrawick.QuorvelLauncher.service", "Exec"),
            exec);
  const Finished status = ctlWith(imageRun(image), {"desktop", "status"});
  EXPECT_EQ(status.status, 0) << status.output;

  // The host not running: GIO calls the launcher's name, and the bus runs
  // the image, whose AppRun runs the launcher, which starts the host.
  startBus();
  EXPECT_EQ(run({"/usr/bin/gio", "open", "quorvel://image/first"}).status, 0);
  EXPECT_TRUE(waitForHostText("received quorvel://image/first"));
  // The host running.
  EXPECT_EQ(run({"/usr/bin/gio", "open", "quorvel://image/second"}).status, 0);
  EXPECT_TRUE(waitForHostText("received quorvel://image/second"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(hostLogCount("received quorvel://image/first"), 1u);
  EXPECT_EQ(hostLogCount("received quorvel://image/second"), 1u);
  EXPECT_EQ(hostLogCount("demo host: started"), 1u);

  // Without the flag, AppRun runs the host itself.
  killProcessesUnder(temp.path() / "Host.app");
  // The host keeps running; the session ends it.
  const Child direct({image.string(), "quorvel://image/direct"}, environment());
  EXPECT_TRUE(waitForHostText("received quorvel://image/direct"));
}

TEST_F(InsideAnAppImage, StatusComparesAgainstTheImageThatRunsIt) {
  ASSERT_EQ(ctlWith(imageRun(image), {"desktop", "register"}).status, 0);
  const fs::path moved = temp.path() / "elsewhere/Demo.AppImage";
  fs::create_directories(moved.parent_path());
  fs::rename(image, moved);
  makeImage(moved);
  const Finished stale = ctlWith(imageRun(moved), {"desktop", "status"});
  EXPECT_EQ(stale.status, 1) << stale.output;
  EXPECT_NE(stale.output.find("launcher: runs as " + moved.string() + " --quorvel-launcher"),
            std::string::npos)
      << stale.output;
  EXPECT_NE(stale.output.find("problem: the desktop entry runs " + image.string() +
                              " --quorvel-launcher, not this bundle's launcher's image " +
                              moved.string() + " --quorvel-launcher: register again"),
            std::string::npos)
      << stale.output;
  ASSERT_EQ(ctlWith(imageRun(moved), {"desktop", "register"}).status, 0);
  EXPECT_EQ(ctlWith(imageRun(moved), {"desktop", "status"}).status, 0);
}

}  // namespace
}  // namespace quorvel::testing
