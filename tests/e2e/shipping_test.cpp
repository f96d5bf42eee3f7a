// Shipping the launcher inside a host: the files `quorvelctl desktop export`
// writes for packages and Flatpaks, registration inside a Flatpak sandbox
// (a mount namespace with /.flatpak-info at its root) and inside an
// AppImage (a squashfs of the demo host's AppDir that a stand-in for the
// image's runtime mounts with squashfuse for each run).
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
  // The desktop runs the entry's command with the links as its arguments.
  EXPECT_EQ(valueOf(exported / entry, "DBusActivatable"), "<none>");
  EXPECT_EQ(valueOf(exported / entry, "StartupNotify"), "true");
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
  killProcessesWhere(executableUnder(temp.path() / "Host.app"));
  ASSERT_TRUE(waitUntilNameIsFree(kHostIdentifier));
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
            "StartupNotify=true\nExec=" + exec + " --file-forwarding @@u %U @@\n"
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

// An AppImage, simulated: a squashfs of the demo host's AppDir (Host.app,
// with the launcher inside, and packaging/appimage/AppRun) behind
// packaging/appimage/test-runtime, which mounts it with squashfuse at a
// fresh /tmp/.mount_* for each run, with APPDIR and APPIMAGE set, and
// unmounts it when AppRun's process exits.
class InsideAnAppImage : public Shipping {
 protected:
  void SetUp() override {
    Shipping::SetUp();
    fs::create_directories(appDir);
    fs::copy(host, appDir / "Host.app", fs::copy_options::recursive);
    fs::copy_file(fs::path(QUORVEL_SOURCE_DIR) / "packaging/appimage/AppRun", appDir / "AppRun");
    ASSERT_NO_FATAL_FAILURE(makeImage(image));
  }

  void TearDown() override {
    endImageRuns();
    Shipping::TearDown();
  }

  void makeImage(const fs::path& path) const {
    fs::create_directories(path.parent_path());
    const Finished made = run(
        {(fs::path(QUORVEL_SOURCE_DIR) / "packaging/appimage/make-test-image").string(),
         appDir.string(), path.string()},
        60s);
    ASSERT_EQ(made.status, 0) << made.output;
  }

  // The image `path` run with `arguments`, its standard error joined to
  // its output.
  Finished runImage(const fs::path& path, const std::vector<std::string>& arguments) const {
    std::string command = "exec '" + path.string() + "'";
    for (const std::string& argument : arguments) command += " '" + argument + "'";
    return run({"/bin/sh", "-c", command + " 2>&1"});
  }

  // quorvelctl inside the image, through AppRun.
  Finished ctlInImage(const fs::path& path, const std::vector<std::string>& arguments) const {
    std::vector<std::string> all{"--quorvel-ctl"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return runImage(path, all);
  }

  // The mounts of this test's images that are up now: squashfuse runs
  // with the image and the mount as its last two arguments.
  std::map<int, fs::path> imageMounts() const {
    std::map<int, fs::path> mounts;
    processesWhere([&](const Process& process) {
      if (process.executable().filename() != "squashfuse") return false;
      const std::vector<std::string>& argv = process.arguments();
      const bool ours =
          argv.size() >= 2 && argv[argv.size() - 2].starts_with(temp.path().string() + "/");
      if (ours) mounts.emplace(process.pid(), argv.back());
      return ours;
    });
    return mounts;
  }

  // The processes that run a program from one of this test's images.
  std::vector<int> processesInImages() const {
    std::vector<int> pids;
    for (const auto& [fuse, mount] : imageMounts()) {
      for (const int pid : processesWhere(executableUnder(mount))) pids.push_back(pid);
    }
    return pids;
  }

  // Ends what runs from this test's images; their runtimes then unmount
  // them. A mount whose runtime is gone is taken down here. A program
  // whose image was unmounted under it shows a path inside the detached
  // mount, such as /Host.app/...; it is found by this session's
  // environment instead.
  void endImageRuns() const {
    for (const int pid : processesInImages()) kill(pid, SIGKILL);
    const std::string ours = "QUORVEL_DEMO_HOST_LOG=" + hostLog.string();
    killProcessesWhere([&](const Process& process) {
      const std::string name = process.executable().filename();
      return (name == "Host" || name == "quorvel-launcher" || name == "quorvelctl") &&
             process.hasEnvironmentEntry(ours);
    });
    for (int i = 0; i < 300 && !imageMounts().empty(); ++i) std::this_thread::sleep_for(10ms);
    for (const auto& [fuse, mount] : imageMounts()) {
      run({"/usr/bin/fusermount3", "-u", "-z", mount.string()});
      kill(fuse, SIGTERM);
    }
  }

  std::string quoted(const fs::path& path) const { return "\"" + path.string() + "\""; }

  // The image's name has a space, which Exec must quote and xdg-open
  // outside a desktop environment cannot undo: status's one problem.
  void expectOnlyXdgOpenCannotStartTheImage(const Finished& status) const {
    EXPECT_EQ(status.status, 1) << status.output;
    EXPECT_NE(status.output.find("problem: xdg-open outside a desktop environment cannot start " +
                                 image.string() + ": "),
              std::string::npos)
        << status.output;
    EXPECT_NE(status.output.find("\nstatus: 1 problem\n"), std::string::npos) << status.output;
  }

  fs::path appDir = temp.path() / "AppDir";
  fs::path image = temp.path() / "images/Demo Host.AppImage";
  fs::path hostService =
      dataHome() / "dbus-1/services" / (std::string(kHostIdentifier) + ".service");
};

// Registering from inside the image names the image, which stays, and not
// the mount, which goes: the launcher's files run the image with the flag
// that AppRun hands to the launcher, and the host's service file runs the
// image without it, which AppRun hands to the host.
TEST_F(InsideAnAppImage, RegisteringNamesTheImageForTheLauncherAndForTheHost) {
  const Finished registered = ctlInImage(image, {"desktop", "register"});
  ASSERT_EQ(registered.status, 0) << registered.output;
  const std::string exec = quoted(image) + " --quorvel-launcher";
  EXPECT_EQ(valueOf(desktopEntry, "Exec"), exec + " %U");
  EXPECT_EQ(valueOf(dataHome() / "dbus-1/services/com.ostrawick.QuorvelLauncher.service", "Exec"),
            exec);
  EXPECT_EQ(valueOf(hostService, "Name"), kHostIdentifier);
  EXPECT_EQ(valueOf(hostService, "Exec"), quoted(image));
  const Finished status = ctlInImage(image, {"desktop", "status"});
  expectOnlyXdgOpenCannotStartTheImage(status);
  EXPECT_NE(status.output.find("host service: " + hostService.string() + " runs " +
                               image.string() + "\n"),
            std::string::npos)
      << status.output;
  // Each run had its own mount, and each is gone with its run.
  EXPECT_TRUE(imageMounts().empty());

  // The bus starts the host by its name from the image, and the host keeps
  // the mount for as long as it runs, as AppRun's own process.
  startBus();
  const Finished activated =
      run({"/usr/bin/gdbus", "call", "--session", "--dest", kHostIdentifier, "--object-path",
           "/org/example/DemoHost", "--method", "org.freedesktop.Application.Open",
           "['quorvel://image/activated']", "{}"});
  EXPECT_EQ(activated.status, 0) << activated.output;
  EXPECT_TRUE(waitForHostText("received quorvel://image/activated"));
  EXPECT_EQ(processesInImages().size(), 1u);

  // Without the flag, AppRun runs the host itself, which hands its
  // argument to the instance that runs.
  const Finished direct = runImage(image, {"quorvel://image/direct"});
  EXPECT_EQ(direct.status, 0) << direct.output;
  EXPECT_TRUE(waitForHostText("received quorvel://image/direct"));
  EXPECT_EQ(hostLogCount("demo host: started"), 1u);

  ASSERT_EQ(ctlInImage(image, {"desktop", "unregister"}).status, 0);
  EXPECT_FALSE(fs::exists(desktopEntry));
  EXPECT_FALSE(fs::exists(hostService));
}

// A link clicked while the host does not run, then one while it runs: the
// first starts the host, from its image, and each reaches it once. The
// host started for the first link must outlive the launcher's run of the
// image, whose mount goes when the launcher exits.
TEST_F(InsideAnAppImage, ALinkReachesTheHostOnceWhetherItRunsOrNot) {
  ASSERT_EQ(ctlInImage(image, {"desktop", "register"}).status, 0);
  startBus();
  EXPECT_EQ(run({"/usr/bin/gio", "open", "quorvel://image/first"}).status, 0);
  EXPECT_TRUE(waitForHostText("received quorvel://image/first"));
  std::this_thread::sleep_for(500ms);
  const std::vector<int> first = processesInImages();
  EXPECT_EQ(first.size(), 1u) << "the host is not running from its image";
  EXPECT_EQ(run({"/usr/bin/gio", "open", "quorvel://image/second"}).status, 0);
  EXPECT_TRUE(waitForHostText("received quorvel://image/second"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(hostLogCount("received quorvel://image/first"), 1u);
  EXPECT_EQ(hostLogCount("received quorvel://image/second"), 1u);
  EXPECT_EQ(hostLogCount("demo host: started"), 1u) << readFile(hostLog).value_or("");
  // The same host took both: nothing was killed or started again.
  EXPECT_EQ(processesInImages(), first);
  // No record waits under a key that the host does not compute: each run
  // of the image has its own mount, so a key of a path inside one would
  // never be found again.
  for (const fs::path& store : {hostStore, groupStore}) {
    EXPECT_EQ(readFile(store).value_or("").find("QuorvelURI"), std::string::npos)
        << store << ": " << readFile(store).value_or("");
  }
}

TEST_F(InsideAnAppImage, StatusComparesAgainstTheImageThatRunsIt) {
  ASSERT_EQ(ctlInImage(image, {"desktop", "register"}).status, 0);
  const fs::path moved = temp.path() / "elsewhere/Demo.AppImage";
  fs::create_directories(moved.parent_path());
  fs::rename(image, moved);
  const Finished stale = ctlInImage(moved, {"desktop", "status"});
  EXPECT_EQ(stale.status, 1) << stale.output;
  EXPECT_NE(stale.output.find("launcher: runs as " + moved.string() + " --quorvel-launcher"),
            std::string::npos)
      << stale.output;
  EXPECT_NE(stale.output.find("problem: the desktop entry runs " + image.string() +
                              " --quorvel-launcher, not this bundle's launcher's image " +
                              moved.string() + " --quorvel-launcher: register again"),
            std::string::npos)
      << stale.output;
  EXPECT_NE(stale.output.find("problem: the host's D-Bus service runs " + image.string() +
                              ", not this bundle's image " + moved.string() +
                              ": register again"),
            std::string::npos)
      << stale.output;
  ASSERT_EQ(ctlInImage(moved, {"desktop", "register"}).status, 0);
  const Finished fresh = ctlInImage(moved, {"desktop", "status"});
  EXPECT_EQ(fresh.status, 0) << fresh.output;
}

// A host without an identifier cannot be started by its name: registering
// says so and writes no service file for it, and status says the same.
TEST_F(InsideAnAppImage, AHostWithoutAnIdentifierGetsNoServiceFile) {
  fs::remove(appDir / "Host.app/Contents/Info.plist");
  ASSERT_NO_FATAL_FAILURE(makeImage(image));
  const Finished registered = ctlInImage(image, {"desktop", "register"});
  EXPECT_EQ(registered.status, 0) << registered.output;
  EXPECT_NE(registered.output.find("no identifier of its own that is a D-Bus name"),
            std::string::npos)
      << registered.output;
  EXPECT_EQ(filesUnder(dataHome() / "dbus-1/services"),
            std::set<std::string>{"com.ostrawick.QuorvelLauncher.service"});
  const Finished status = ctlInImage(image, {"desktop", "status"});
  expectOnlyXdgOpenCannotStartTheImage(status);
  EXPECT_NE(status.output.find("host service: none: "), std::string::npos) << status.output;
}


// An AppImage's runtime sets APPDIR and APPIMAGE for everything that the
// image starts, a shell or a terminal among them, so an ordinary install
// can run with them set. Unless the launcher lies in that mount, it is not
// in an image: registering names the launcher itself, as the launcher
// itself keys its records and starts its host as usual.
struct LeakedImage {
  const char* name;
  std::string appDir;  // a folder that the launcher does not lie in
};

class WithALeakedImageEnvironment : public Shipping,
                                    public ::testing::WithParamInterface<LeakedImage> {};

TEST_P(WithALeakedImageEnvironment, RegisteringNamesTheLauncherItself) {
  const Finished registered =
      ctlWith({{"APPDIR", GetParam().appDir}, {"APPIMAGE", "/bin/true"}}, {"desktop", "register"});
  ASSERT_EQ(registered.status, 0) << registered.output;
  EXPECT_EQ(valueOf(desktopEntry, "Exec"), launcher.string() + " %U");
  EXPECT_EQ(filesUnder(dataHome() / "dbus-1/services"),
            std::set<std::string>{"com.ostrawick.QuorvelLauncher.service"});
}

INSTANTIATE_TEST_SUITE_P(
    , WithALeakedImageEnvironment,
    ::testing::Values(LeakedImage{"TheRoot", "/"}, LeakedImage{"TheRootSpeltOtherwise", "/tmp/.."},
                      LeakedImage{"AFolderThatDoesNotHoldTheLauncher", "/usr"},
                      LeakedImage{"AMountThatIsGone", "/tmp/.mount_quorvelGone"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });


// The image's runtime mounts it under $TMPDIR, whatever that folder's name
// holds; each run still finds its mount, and leaves none behind.
struct OddFolder {
  const char* name;
  const char* folder;
};

class ImageUnderAnOddTemporaryFolder : public InsideAnAppImage,
                                       public ::testing::WithParamInterface<OddFolder> {};

TEST_P(ImageUnderAnOddTemporaryFolder, RunsAndTakesItsMountAway) {
  const fs::path folder = temp.path() / GetParam().folder;
  fs::create_directories(folder);
  const Finished ran =
      Child({image.string(), "--quorvel-ctl", "--help"}, environment({{"TMPDIR", folder.string()}}))
          .wait(20s);
  EXPECT_EQ(ran.status, 0) << ran.output;
  EXPECT_NE(ran.output.find("Usage: quorvelctl"), std::string::npos) << ran.output;
  EXPECT_TRUE(fs::is_empty(folder));
  EXPECT_TRUE(imageMounts().empty());
}

INSTANTIATE_TEST_SUITE_P(
    , ImageUnderAnOddTemporaryFolder,
    ::testing::Values(OddFolder{"ASpace", "with space"}, OddFolder{"ABackslash", "back\\slash"},
                      OddFolder{"ATab", "tab\there"}, OddFolder{"ABracket", "bracket[x"},
                      OddFolder{"ALineEnd", "line\nend"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });


// AppRun also runs from an AppDir on disk (an extracted image), perhaps from
// a shell that another image started and that still has that image's
// APPDIR: it runs the programs beside itself, never another image's.
TEST_F(InsideAnAppImage, AppRunRunsTheProgramsBesideItselfWhateverAPPDIRSays) {
  const fs::path other = temp.path() / "OtherAppDir";
  fs::create_directories(other / "Host.app/Contents/MacOS");
  writeFile(other / "Host.app/Contents/MacOS/Host", "#!/bin/sh\necho the other image host\n");
  fs::permissions(other / "Host.app/Contents/MacOS/Host", fs::perms::owner_all);
  for (const fs::path& leaked : {other, temp.path() / ".mount_gone"}) {
    const Finished ran =
        Child({(appDir / "AppRun").string(), "quorvel://extracted"},
              environment({{"APPDIR", leaked.string()}, {"APPIMAGE", "/bin/true"}}))
            .wait(20s);
    EXPECT_EQ(ran.output.find("the other image host"), std::string::npos) << ran.output;
    EXPECT_TRUE(waitForHostText("received quorvel://extracted")) << leaked << ": " << ran.output;
    killProcessesWhere(executableUnder(appDir));
    fs::remove(hostLog);
  }
}

}  // namespace
}  // namespace quorvel::testing
