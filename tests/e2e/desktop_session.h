// A desktop session of its own for each test: a temporary home and XDG
// folders, the launcher installed with `cmake --install` into a host bundle
// whose program is the demo host, and a private session bus. Everything
// started in it is ended when the test ends.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "quorvel/build_settings.h"
#include "tests/support/processes.h"
#include "tests/support/sandbox.h"

namespace quorvel::testing {

using namespace std::chrono_literals;

class DesktopSession : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home / ".local/share/Ostrawick/Quorvel CC/Common");
    fs::create_directories(host / "Contents/MacOS");
    fs::copy_file(QUORVEL_DEMO_HOST, host / "Contents/MacOS/Host");
    const Finished install =
        Child({QUORVEL_CMAKE_COMMAND, "--install", QUORVEL_BUILD_DIR, "--prefix", prefix.string()},
              environmentWith({}))
            .wait(60s);
    ASSERT_EQ(install.status, 0) << install.output;
  }

  void TearDown() override {
    // Launchers and hosts run in sessions of their own; find them by their
    // executables, which all lie in this test's folder.
    killProcessesWhere(executableUnder(temp.path()));
    bus.reset();
  }

  // Starts the private bus. Its service folders are those of the session,
  // the temporary home's among them, and a launcher it starts by name gets
  // the session's environment, temporary home included.
  void startBus() { startBusIn(environment()); }

  // Starts the private bus in `busEnvironment`, whose XDG_DATA_DIRS names
  // the folders it takes service files from.
  void startBusIn(const std::map<std::string, std::string>& busEnvironment) {
    bus = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork",
                                 "--address=unix:path=" + busSocket.string()},
        busEnvironment);
    ASSERT_TRUE(waitUntilListening(busSocket)) << "the private bus did not start";
  }

  std::map<std::string, std::string> environment(
      const std::map<std::string, std::string>& extra = {}) const {
    std::map<std::string, std::string> overrides{
        {"HOME", home.string()},
        {"XDG_CONFIG_HOME", (temp.path() / "config").string()},
        {"XDG_STATE_HOME", (temp.path() / "state").string()},
        {"XDG_DATA_HOME", dataHome().string()},
        // The default system folders, as in an ordinary session: the
        // launcher must be found through what it registers itself.
        {"XDG_DATA_DIRS", "<unset>"},
        {"XDG_RUNTIME_DIR", "<unset>"},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + busSocket.string()},
        // xdg-open in its generic mode, which reads x-scheme-handler
        // defaults only when there is a display.
        {"XDG_CURRENT_DESKTOP", "X-Generic"},
        {"DISPLAY", ":quorvel-test"},
        {"QUORVEL_DEMO_HOST_LOG", hostLog.string()},
        {"QUORVEL_TEST_RECEIPTS", (temp.path() / "receipts").string()}};
    for (const auto& [key, value] : extra) overrides[key] = value;
    return environmentWith(overrides);
  }

  Finished run(const std::vector<std::string>& argv,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    return Child(argv, environment()).wait(limit);
  }

  // `quorvelctl desktop register` from the installed bundle.
  Finished registerLauncher() const { return ctl({"desktop", "register"}); }

  // quorvelctl from the installed bundle, with its standard error joined
  // to its output so that messages can be checked; `extra` changes the
  // session's environment for it.
  Finished ctl(const std::vector<std::string>& arguments,
               const std::map<std::string, std::string>& extra = {}) const {
    std::string command = "exec '" + quorvelctl.string() + "'";
    for (const std::string& argument : arguments) command += " '" + argument + "'";
    return Child({"/bin/sh", "-c", command + " 2>&1"}, environment(extra)).wait(20s);
  }

  // Waits until `line` is a whole line of the log at `log`.
  bool waitForLineIn(const fs::path& log, const std::string& line,
                     std::chrono::milliseconds limit = 10s) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (logHas(log, line)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Waits until `line` is in the demo hosts' log.
  bool waitForHostLine(const std::string& line, std::chrono::milliseconds limit = 10s) const {
    return waitForLineIn(hostLog, line, limit);
  }

  static bool logHas(const fs::path& log, const std::string& line) {
    return readFile(log).value_or("").find(line + "\n") != std::string::npos;
  }

  bool hostLogHas(const std::string& line) const { return logHas(hostLog, line); }

  std::size_t hostLogCount(const std::string& part) const {
    const std::string log = readFile(hostLog).value_or("");
    std::size_t count = 0;
    for (auto at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) ++count;
    return count;
  }

  // Whether the bus name `name` has an owner, as the bus itself says.
  bool nameHasOwner(const std::string& name) const {
    const Finished answer =
        run({"/usr/bin/dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
             "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name});
    return answer.output.find("boolean true") != std::string::npos;
  }

  // Whether the launcher's bus name has an owner.
  bool launcherOwnsItsName() const { return nameHasOwner("com.ostrawick.QuorvelLauncher"); }

  // Waits until the bus has let go of `name`: a killed owner's connection
  // is closed by the kernel, and the bus frees the name only when it sees that.
  bool waitUntilNameIsFree(const std::string& name) const {
    for (int i = 0; i < 500; ++i) {
      if (!nameHasOwner(name)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  bool waitUntilLauncherOwnsItsName() const {
    for (int i = 0; i < 500; ++i) {
      if (launcherOwnsItsName()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  fs::path dataHome() const { return home / ".local/share"; }

 public:
  // The session's places, for tests and the helpers they hand them to.
  TempFolder temp;
  fs::path home = temp.path() / "home";
  fs::path host = temp.path() / "Host.app";
  fs::path prefix = host / "Contents/Applications";
  fs::path launcher = prefix / "QuorvelLauncher.app/Contents/MacOS/quorvel-launcher";
  fs::path quorvelctl = prefix / "QuorvelLauncher.app/Contents/MacOS/quorvelctl";
  fs::path desktopEntry = home / ".local/share/applications/com.ostrawick.QuorvelLauncher.desktop";
  fs::path hostStore = home / ".local/share/Ostrawick/Quorvel CC/Common/launcher.plist";
  fs::path groupStore =
      home / ".local/share/group-containers" / kApplicationGroupIdentifier / "launcher.plist";
  fs::path hostLog = temp.path() / "host.log";
  fs::path busSocket = temp.path() / "bus";
  std::unique_ptr<Child> bus;
};

}  // namespace quorvel::testing
