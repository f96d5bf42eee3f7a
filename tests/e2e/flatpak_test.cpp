// The demo host as a real Flatpak: built by packaging/flatpak/build-local-repo
// (the manifest's app-id, command and finish-args, its lay-out-app, and a
// runtime made from this machine's /usr), exported to a local repository,
// installed with `flatpak --user` into a temporary home, and run by
// `flatpak run` and by D-Bus activation of the files Flatpak exports, on a
// private session bus whose service folders include Flatpak's exports.
// Inside, the session bus is Debian's xdg-dbus-proxy, as `flatpak run`
// starts it, filtered by the application's permissions.
//
// The installation is made once for this program; each test has a bus of
// its own and ends every process of the session when it ends.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <thread>

#include "tests/support/processes.h"
#include "tests/support/sandbox.h"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAppId = "org.example.DemoHost";
constexpr const char* kLauncherId = "org.example.DemoHost.QuorvelLauncher";
constexpr const char* kLauncherInApp =
    "/app/DemoHost.app/Contents/Applications/QuorvelLauncher.app/Contents/MacOS/quorvel-launcher";
constexpr const char* kCtlInApp =
    "/app/DemoHost.app/Contents/Applications/QuorvelLauncher.app/Contents/MacOS/quorvelctl";
constexpr const char* kHostInApp = "/app/DemoHost.app/Contents/MacOS/DemoHost";

// The temporary home the application is installed in, shared by the tests.
struct Installation {
  TempFolder temp;
  fs::path home = temp.path() / "home";
  fs::path dataHome = home / ".local/share";
  fs::path exports = dataHome / "flatpak/exports/share";
  fs::path runtimeDir = temp.path() / "run";
  // The application's own folder, which the sandbox sees at the same path.
  fs::path appData = home / ".var/app" / kAppId;
  std::string failure;  // what went wrong while installing, if anything
};

class Flatpak : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0 || access("/usr/bin/flatpak", X_OK) != 0 ||
        access("/usr/bin/bwrap", X_OK) != 0) {
      return;
    }
    installation = new Installation;
    Installation& i = *installation;
    fs::create_directories(i.home);
    fs::create_directories(i.runtimeDir);
    fs::permissions(i.runtimeDir, fs::perms::owner_all, fs::perm_options::replace);
    // The folder the host's store lives in, as the host makes it.
    fs::create_directories(i.appData / "data/Ostrawick/Quorvel CC/Common");
    const fs::path repo = i.temp.path() / "repo";
    // The work folder's name has a space, as a packager's folders may: the
    // runtime's libraries are found through ldd's output, which the
    // application's own libraries there appear in.
    const std::vector<std::vector<std::string>> steps{
        {fs::path(QUORVEL_SOURCE_DIR) / "packaging/flatpak/build-local-repo", QUORVEL_BUILD_DIR,
         repo, i.temp.path() / "build work"},
        {"/usr/bin/flatpak", "--user", "remote-add", "--no-gpg-verify", "quorvel-test", repo},
        {"/usr/bin/flatpak", "--user", "install", "--noninteractive", "-y", "quorvel-test",
         kAppId}};
    for (const auto& step : steps) {
      std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"};
      argv.insert(argv.end(), step.begin(), step.end());
      // The build tree's launcher is built with the default identifier;
      // it ships with the Info.plist a Flatpak build of it has.
      const Finished finished =
          Child(argv, environment({{"QUORVEL_LAUNCHER_INFO_PLIST", QUORVEL_FLATPAK_INFO_PLIST}}))
              .wait(120s);
      if (finished.status != 0) {
        i.failure = step[0] + " " + step[1] + " failed (status " +
                    std::to_string(finished.status) + "):\n" + finished.output;
        return;
      }
    }
  }

  static void TearDownTestSuite() {
    delete installation;
    installation = nullptr;
  }

  void SetUp() override {
    if (installation == nullptr) {
      GTEST_SKIP() << "needs root (bubblewrap's namespaces), /usr/bin/flatpak and /usr/bin/bwrap";
    }
    ASSERT_EQ(installation->failure, "");
    fs::remove(hostLog);
    fs::remove(installation->appData / "data/Ostrawick/Quorvel CC/Common/launcher.plist");
    // dbus-daemon's own lines and the lines of the launchers it starts.
    bus = std::make_unique<Child>(
        std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" \"$@\" >\"$BUS_LOG\" 2>&1",
                                 "/usr/bin/dbus-daemon", "--session", "--nofork",
                                 "--address=unix:path=" + busSocket().string()},
        environment({{"BUS_LOG", busLog().string()}}));
    ASSERT_TRUE(waitUntilListening(busSocket())) << "the private bus did not start";
  }

  void TearDown() override {
    if (installation == nullptr) return;
    // The hosts end as a desktop ends them; then whatever the session
    // started (sandboxes, proxies, portals) goes.
    for (const int pid : hosts()) kill(pid, SIGTERM);
    waitUntilNoProcessWhere(aHost, 2s);
    bus.reset();
    killProcessesWhere(ofTheSession);
    // The document portal that `flatpak run` starts mounts its folder here.
    umount2((installation->runtimeDir / "doc").c_str(), MNT_DETACH);
    fs::remove(busSocket());
  }

  // The session's environment: the temporary home, Flatpak's exports among
  // the data folders (as Flatpak's profile script sets them), the private bus.
  static std::map<std::string, std::string> environment(
      const std::map<std::string, std::string>& extra) {
    const Installation& i = *installation;
    std::map<std::string, std::string> overrides{
        {"HOME", i.home.string()},
        {"XDG_DATA_HOME", i.dataHome.string()},
        {"XDG_CONFIG_HOME", (i.temp.path() / "config").string()},
        {"XDG_STATE_HOME", (i.temp.path() / "state").string()},
        {"XDG_CACHE_HOME", (i.temp.path() / "cache").string()},
        {"XDG_RUNTIME_DIR", i.runtimeDir.string()},
        {"XDG_DATA_DIRS", i.exports.string() + ":/usr/local/share:/usr/share"},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (i.temp.path() / "bus").string()},
        {"XDG_CURRENT_DESKTOP", "X-Generic"},
        {"DISPLAY", "<unset>"},
        {"WAYLAND_DISPLAY", "<unset>"},
        // Inside the sandbox the application's own folder has the same path.
        {"QUORVEL_DEMO_HOST_LOG", (i.appData / "host.log").string()}};
    for (const auto& [key, value] : extra) overrides[key] = value;
    return environmentWith(overrides);
  }

  static Finished run(const std::vector<std::string>& argv,
                      std::chrono::milliseconds limit = 30s) {
    std::vector<std::string> joined{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"};
    joined.insert(joined.end(), argv.begin(), argv.end());
    return Child(joined, environment({})).wait(limit);
  }

  // A link clicked: GIO runs the exported entry's command (`flatpak run
  // --command=...`) with the link as the launcher's argument.
  static Finished click(const std::string& url) { return run({"/usr/bin/gio", "open", url}); }

  // Whether `process` is of this session: each has the temporary home in
  // its environment, inside a sandbox or not.
  static bool ofTheSession(const Process& process) {
    return process.hasEnvironmentEntry("HOME=" + installation->home.string());
  }

  // Whether `process` is one of the session's demo hosts, whose executable
  // is the host's path inside the sandbox.
  static bool aHost(const Process& process) {
    return process.executable() == kHostInApp && ofTheSession(process);
  }
  static std::vector<int> hosts() { return processesWhere(aHost); }

  std::size_t hostLogCount(const std::string& part) const {
    const std::string log = readFile(hostLog).value_or("");
    std::size_t count = 0;
    for (auto at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) ++count;
    return count;
  }

  bool waitForHostText(const std::string& part, std::chrono::milliseconds limit = 15s) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (hostLogCount(part) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    return hostLogCount(part) > 0;
  }

  // What a failure shows: the host's log, the bus's (with the launchers'
  // lines), the host run by hand, and the store.
  std::string diagnostics() const {
    const fs::path store = installation->appData / "data/Ostrawick/Quorvel CC/Common/launcher.plist";
    return "\n--- host log:\n" + readFile(hostLog).value_or("(none)") +
           "\n--- bus and launchers:\n" + readFile(busLog()).value_or("(none)") +
           "\n--- flatpak run of the host:\n" + readFile(runLog()).value_or("(none)") +
           "\n--- store:\n" + readFile(store).value_or("(none)");
  }

  static fs::path busSocket() { return installation->temp.path() / "bus"; }
  static fs::path busLog() { return installation->temp.path() / "bus.log"; }
  static fs::path runLog() { return installation->temp.path() / "run.log"; }

  static Installation* installation;
  fs::path hostLog = installation ? installation->appData / "host.log" : fs::path();
  std::unique_ptr<Child> bus;
};

Installation* Flatpak::installation = nullptr;

// The value of the first `key=` line of a file.
std::string valueOf(const fs::path& file, const std::string& key) {
  const std::string text = "\n" + readFile(file).value_or("");
  const std::size_t at = text.find("\n" + key + "=");
  if (at == std::string::npos) return "<none>";
  const std::size_t start = at + key.size() + 2;
  return text.substr(start, text.find('\n', start) - start);
}

std::set<std::string> filesIn(const fs::path& folder) {
  std::set<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

// build-local-repo ran `flatpak build-finish` and `build-export`, and
// `flatpak install` took the application: Flatpak exported the three files
// named under the application's ID, each rewritten to run its program
// through `flatpak run`, and the desktop's validator accepts the entry.
TEST_F(Flatpak, ExportsTheFilesNamedUnderItsIdRewrittenToRunThroughFlatpak) {
  const fs::path exports = installation->exports;
  const std::string entry = std::string(kLauncherId) + ".desktop";
  EXPECT_EQ(filesIn(exports / "applications"), (std::set<std::string>{entry, "mimeinfo.cache"}));
  EXPECT_EQ(filesIn(exports / "dbus-1/services"),
            (std::set<std::string>{std::string(kAppId) + ".service",
                                   std::string(kLauncherId) + ".service"}));
  const std::string throughFlatpak = "/usr/bin/flatpak run --branch=master --arch=";
  struct Exported {
    fs::path file;
    const char* name;
    std::string program;
    const char* after;  // what Flatpak puts after the application's ID
  };
  for (const Exported& e :
       {Exported{exports / "applications" / entry, nullptr, kLauncherInApp, " @@u %U @@"},
        Exported{exports / "dbus-1/services" / (std::string(kLauncherId) + ".service"),
                 kLauncherId, kLauncherInApp, ""},
        Exported{exports / "dbus-1/services" / (std::string(kAppId) + ".service"), kAppId,
                 kHostInApp, ""}}) {
    SCOPED_TRACE(e.file.string());
    const std::string exec = valueOf(e.file, "Exec");
    EXPECT_TRUE(exec.starts_with(throughFlatpak)) << exec;
    EXPECT_NE(exec.find(" --command=" + e.program + " "), std::string::npos) << exec;
    EXPECT_TRUE(exec.ends_with(std::string(" ") + kAppId + e.after)) << exec;
    if (e.name != nullptr) {
      EXPECT_EQ(valueOf(e.file, "Name"), e.name);
    }
  }
  EXPECT_EQ(valueOf(exports / "applications" / entry, "MimeType"), "x-scheme-handler/quorvel;");
  const Finished valid = run({"/usr/bin/desktop-file-validate", exports / "applications" / entry});
  EXPECT_EQ(valid.status, 0) << valid.output;
  EXPECT_EQ(valid.output, "");
}

// The manifest and the local build are one description: build-local-repo
// reads the finish-args from the manifest, and the manifest builds the
// launcher with the identifier under the app ID and lays the application
// out with the same script. Neither grants the session bus.
TEST_F(Flatpak, ManifestAndLocalBuildAgreeAndGrantNoSessionBus) {
  const Finished manifest = run(
      {"/usr/bin/python3", "-c",
       "import sys, yaml\n"
       "m = yaml.safe_load(open(sys.argv[1]))\n"
       "print(m['app-id'])\n"
       "print('\\n'.join(m['finish-args']))\n"
       "print('\\n'.join(m['modules'][-1]['build-commands']))\n",
       std::string(QUORVEL_SOURCE_DIR) + "/packaging/flatpak/org.example.DemoHost.yml"});
  ASSERT_EQ(manifest.status, 0) << manifest.output;
  EXPECT_TRUE(manifest.output.starts_with(std::string(kAppId) + "\n")) << manifest.output;
  EXPECT_NE(manifest.output.find(std::string("-DQUORVEL_BUNDLE_IDENTIFIER=") + kLauncherId),
            std::string::npos)
      << manifest.output;
  EXPECT_NE(manifest.output.find("packaging/flatpak/lay-out-app build \"${FLATPAK_DEST}\" " +
                                 std::string(kAppId) + "\n"),
            std::string::npos)
      << manifest.output;
  for (const char* granted : {"--socket=session-bus", "--own-name", "--talk-name"}) {
    EXPECT_EQ(manifest.output.find(granted), std::string::npos) << granted;
  }
  // The installed application's permissions: what its finish-args gave.
  const Finished permissions = run({"/usr/bin/flatpak", "info", "--user", "--show-permissions",
                                    kAppId});
  EXPECT_EQ(permissions.status, 0) << permissions.output;
  EXPECT_NE(permissions.output.find("shared=ipc;"), std::string::npos) << permissions.output;
  EXPECT_NE(permissions.output.find("devices=dri;"), std::string::npos) << permissions.output;
  EXPECT_EQ(permissions.output.find("session-bus"), std::string::npos) << permissions.output;
  EXPECT_EQ(permissions.output.find("[Session Bus Policy]"), std::string::npos)
      << permissions.output;
}

// `quorvelctl desktop status` inside the sandbox finds the files in
// /app/share; outside, run from the installed application's files, it
// finds Flatpak's exported copies and knows their `flatpak run` as its own.
TEST_F(Flatpak, StatusRecognisesTheExportedFilesInsideAndOutside) {
  const Finished inside =
      run({"/usr/bin/flatpak", "run", std::string("--command=") + kCtlInApp, kAppId, "desktop",
           "status"});
  EXPECT_EQ(inside.status, 0) << inside.output;
  EXPECT_NE(inside.output.find(std::string("entry: /app/share/applications/") + kLauncherId +
                               ".desktop runs " + kLauncherInApp),
            std::string::npos)
      << inside.output;
  // The bus through the proxy answers who owns the launcher's name.
  EXPECT_NE(inside.output.find(std::string("bus name ") + kLauncherId + ": no owner"),
            std::string::npos)
      << inside.output;
  EXPECT_NE(inside.output.find("status: everything points at this bundle"), std::string::npos)
      << inside.output;

  const fs::path deployed =
      fs::canonical(installation->dataHome / "flatpak/app" / kAppId / "current/active/files");
  const Finished outside =
      run({(deployed / "DemoHost.app/Contents/Applications/QuorvelLauncher.app/Contents/MacOS/"
                       "quorvelctl").string(),
           "desktop", "status"});
  EXPECT_EQ(outside.status, 0) << outside.output;
  for (const char* part : {"entry", "service"}) {
    EXPECT_NE(outside.output.find(std::string(part) + ": through Flatpak, as " + kLauncherInApp),
              std::string::npos)
        << outside.output;
  }
  EXPECT_NE(outside.output.find(std::string("GIO resolves ") + kLauncherId + ".desktop (ours)"),
            std::string::npos)
      << outside.output;
  EXPECT_NE(outside.output.find("status: everything points at this bundle"), std::string::npos)
      << outside.output;
}

// The host not running: the link starts it by D-Bus activation of its
// identifier, through the exported org.example.DemoHost.service, in a
// sandbox of its own that outlives the launcher's; the host gets the link
// once, and nothing is killed.
TEST_F(Flatpak, ALinkStartsTheHostByActivationWhenItDoesNotRun) {
  const Finished clicked = click("quorvel://flatpak/cold");
  EXPECT_EQ(clicked.status, 0) << clicked.output << diagnostics();
  EXPECT_TRUE(waitForHostText("received quorvel://flatpak/cold")) << diagnostics();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(hostLogCount("received quorvel://flatpak/cold"), 1u) << diagnostics();
  EXPECT_NE(readFile(busLog()).value_or("").find(std::string("Activating service name='") +
                                                 kAppId + "'"),
            std::string::npos)
      << "the host was not started by activation of its name" << diagnostics();
  EXPECT_EQ(hosts().size(), 1u) << diagnostics();
  EXPECT_EQ(hostLogCount("demo host: ends"), 0u) << diagnostics();
}

// The host run by the user: it takes its name on the bus through the proxy
// (Debian's 0.1.4 refuses sd-bus's pipelined authentication, so this also
// shows the connection's second attempt), and a link reaches it, once, in
// its own sandbox, from the launcher's, which cannot see it in /proc.
TEST_F(Flatpak, ARunningHostGetsALinkOnceThroughTheProxy) {
  const Child host({"/bin/sh", "-c", "exec \"$0\" \"$@\" >\"$RUN_LOG\" 2>&1", "/usr/bin/flatpak",
                    "run", kAppId},
                   environment({{"RUN_LOG", runLog().string()}}));
  ASSERT_TRUE(waitForHostText("demo host: started as /app/DemoHost.app, listening"))
      << "the host did not take its name on the bus through the proxy" << diagnostics();
  const std::vector<int> running = hosts();
  ASSERT_EQ(running.size(), 1u) << diagnostics();

  const Finished clicked = click("quorvel://flatpak/warm");
  EXPECT_EQ(clicked.status, 0) << clicked.output << diagnostics();
  EXPECT_TRUE(waitForHostText("received quorvel://flatpak/warm")) << diagnostics();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(hostLogCount("received quorvel://flatpak/warm"), 1u) << diagnostics();
  // No second copy was started to hand the link over, and the first one
  // still runs.
  EXPECT_EQ(hostLogCount("demo host: started"), 1u) << diagnostics();
  EXPECT_EQ(hostLogCount("demo host: handed its links"), 0u) << diagnostics();
  EXPECT_EQ(hosts(), running) << diagnostics();
}

}  // namespace
}  // namespace quorvel::testing
