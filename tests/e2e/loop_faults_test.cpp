// How the launcher ends when the system lets it down around its event loop:
// one call of the loop failing once, a bus connection the loop can no
// longer watch, a termination while an application never answers, and a
// standard output that takes nothing. Every run that is not killed ends
// within its bound with its result line, and says what failed.
#include <signal.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <thread>

#include "tests/e2e/installed_launcher.h"
#include "tests/support/processes.h"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kHostIdentifier = "org.quorvel.test.Host";
constexpr const char* kLauncherName = "com.ostrawick.QuorvelLauncher";

class LoopFaults : public InstalledLauncher {
 protected:
  void TearDown() override {
    // The host and every launcher lie in this test's folder.
    for (const int pid : processesWhere(executableUnder(temp.path()))) {
      kill(pid, SIGKILL);
      kill(pid, SIGCONT);
    }
    daemon.reset();
  }

  fs::path socket() const { return temp.path() / "bus"; }
  std::string address() const { return "unix:path=" + socket().string(); }

  // A private session bus for the launcher and the host.
  void startBus() {
    daemon = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork",
                                 "--address=" + address()},
        environmentWith({}));
    ASSERT_TRUE(waitUntilListening(socket())) << "the private bus did not start";
  }

  // Starts the host as a program that holds its identifier on the bus in
  // `mode` (see bus_target.cpp), and waits until it does.
  std::unique_ptr<Child> startHostOnBus(const char* mode) {
    fs::copy_file(QUORVEL_TEST_BUS_TARGET, host / "Contents/MacOS/Host",
                  fs::copy_options::overwrite_existing);
    writeFile(host / "Contents/Info.plist",
              std::string("<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>") +
                  kHostIdentifier + "</string></dict></plist>");
    auto child = std::make_unique<Child>(
        std::vector<std::string>{(host / "Contents/MacOS/Host").string()},
        environment({{"DBUS_SESSION_BUS_ADDRESS", address()},
                     {"QUORVEL_TEST_STAY", "1"},
                     {"QUORVEL_TEST_BUS_NAME", kHostIdentifier},
                     {"QUORVEL_TEST_BUS_MODE", mode}}));
    EXPECT_TRUE(waitForReceipts(receiptsFolder, 1)) << "the host did not start";
    return child;
  }

  std::size_t receiptsOf(const std::string& key) const {
    return receipts(receiptsFolder).count(key);
  }

  // How often `url` reached the host: by an Open, or as the argument of a
  // start (a launcher without the bus starts the program with it).
  std::size_t arrivalsOf(const std::string& url) const {
    std::size_t found = 0;
    for (const auto& [key, lines] : receipts(receiptsFolder)) {
      found += static_cast<std::size_t>(
          std::count(lines.begin(), lines.end(), key == "Host-open" ? "url=" + url : url));
    }
    return found;
  }

  bool waitForArrivals(const std::string& url, std::size_t count) const {
    for (int i = 0; i < 500 && arrivalsOf(url) < count; ++i) std::this_thread::sleep_for(10ms);
    return arrivalsOf(url) == count;
  }

  bool launcherOwnsItsName() const {
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) return false;
    const bool owned = sd_bus_set_address(bus, address().c_str()) >= 0 &&
                       sd_bus_set_bus_client(bus, 1) >= 0 && sd_bus_start(bus) >= 0 &&
                       sd_bus_get_name_creds(bus, kLauncherName, 0, nullptr) >= 0;
    sd_bus_flush_close_unref(bus);
    return owned;
  }

  struct Run {
    Finished finished;
    std::string errors;  // what the launcher said on standard error
    bool faultMade = false;
    std::chrono::milliseconds took{0};
  };

  // The launcher started on `url` with `fault` (see fault_shim.c; none when
  // empty), through a shell that keeps its standard error in a file and,
  // when `output` is given, sends its standard output there.
  std::unique_ptr<Child> startLauncher(const std::string& url, const std::string& fault,
                                       const std::string& output = "") const {
    std::map<std::string, std::string> extra;
    if (daemon) extra["DBUS_SESSION_BUS_ADDRESS"] = address();
    if (!fault.empty()) {
      extra["LD_PRELOAD"] = QUORVEL_LOOP_FAULT_SHIM;
      extra["QUORVEL_FAULT"] = fault;
      extra["QUORVEL_FAULT_MARK"] = mark().string();
      // A sanitized launcher accepts a library loaded before its runtime.
      const char* asan = std::getenv("ASAN_OPTIONS");
      extra["ASAN_OPTIONS"] =
          std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
    }
    std::string script = "exec \"$0\" \"$1\" 2>\"$2\"";
    if (!output.empty()) script += " >'" + output + "'";
    return std::make_unique<Child>(
        std::vector<std::string>{"/bin/sh", "-c", script, launcher.string(), url,
                                 errorsFile().string()},
        environment(extra));
  }

  Run launchWithFault(const std::string& url, const std::string& fault,
                      std::chrono::milliseconds limit = 15s, const std::string& output = "") const {
    const auto started = std::chrono::steady_clock::now();
    Run run;
    run.finished = startLauncher(url, fault, output)->wait(limit);
    run.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    run.errors = readFile(errorsFile()).value_or("");
    run.faultMade = fs::exists(mark());
    fs::remove(mark());
    return run;
  }

  fs::path mark() const { return temp.path() / "fault-made"; }
  fs::path errorsFile() const { return temp.path() / "launcher-errors"; }

  std::unique_ptr<Child> daemon;
};

struct LoopCallCase {
  const char* name;
  const char* fault;
  bool onBus;  // a direct delivery to the host running on the bus, else a recorded launch
  const char* said;
};

class AFailingLoopCall : public LoopFaults, public ::testing::WithParamInterface<LoopCallCase> {};

TEST_P(AFailingLoopCall, StillEndsWithTheResultLineOfAHandOffThatHappenedAndSaysWhy) {
  const LoopCallCase& param = GetParam();
  std::unique_ptr<Child> running;
  if (param.onBus) {
    startBus();
    running = startHostOnBus("open");
  }
  const Run run = launchWithFault("quorvel://page", param.fault);
  ASSERT_TRUE(run.faultMade) << "the fault was never reached";
  EXPECT_EQ(run.finished.status, 0);
  EXPECT_NE(run.errors.find(param.said), std::string::npos) << run.errors;
  if (param.onBus) {
    EXPECT_EQ(run.finished.output, "Successfully opened URL at applaction: Host\n");
    EXPECT_EQ(receiptsOf("Host-open"), 1u);
  } else {
    EXPECT_EQ(run.finished.output, "Successfully opened application: Host\n");
    EXPECT_EQ(recordFor(hostStore, host), "quorvel://page");
    EXPECT_TRUE(waitForReceipts(receiptsFolder, 1));
  }
}

INSTANTIATE_TEST_SUITE_P(
    LoopFaults, AFailingLoopCall,
    ::testing::Values(
        LoopCallCase{"WaitOfARecordedLaunch", "epoll_wait:1:EIO", false,
                     "the event loop failed (Input/output error)"},
        LoopCallCase{"MakingTheLoopOfARecordedLaunch", "epoll_create1:1:EMFILE", false,
                     "cannot make the event loop (Too many open files)"},
        LoopCallCase{"MakingTheLoopOfADirectDelivery", "epoll_create1:1:EMFILE", true,
                     "cannot make the event loop (Too many open files)"},
        LoopCallCase{"WaitOfADirectDelivery", "epoll_wait:1:EIO", true,
                     "the event loop failed (Input/output error)"},
        LoopCallCase{"ArmingATimerOfADirectDelivery", "timerfd_settime:1:EIO", true,
                     "the event loop failed (Input/output error)"},
        LoopCallCase{"ReadingATimerOfADirectDelivery", "timerfd_read:1:EIO", true,
                     "the event loop failed (Input/output error)"}),
    [](const auto& each) { return std::string(each.param.name); });

// The loop registers the bus connection, and changes what it watches it
// for, with epoll_ctl: a failure there leaves a connection the loop never
// serves again. Each call of a direct delivery fails once in turn.
TEST_F(LoopFaults, AnyFailedWatchOfADirectDeliveryEndsWithinTheOpenBoundWithOneTruthfulLine) {
  startBus();
  auto running = startHostOnBus("open");
  std::size_t faultsMade = 0;
  for (int call = 1; call <= 6; ++call) {
    SCOPED_TRACE("epoll_ctl call " + std::to_string(call));
    const std::string url = "quorvel://watched-" + std::to_string(call);
    const Run run = launchWithFault(url, "epoll_ctl:" + std::to_string(call) + ":EIO", 40s);
    faultsMade += run.faultMade ? 1 : 0;
    EXPECT_EQ(run.finished.status, 0);
    EXPECT_LT(run.took, 30s);
    const std::string& output = run.finished.output;
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
    // A success line stands for a link that reached the host.
    if (output.starts_with("Successfully")) {
      EXPECT_TRUE(waitForArrivals(url, 1));
    }
  }
  // The connection's own registration and its first change are among them.
  EXPECT_GE(faultsMade, 4u);
}

// A frozen application keeps its name but never answers. The launcher,
// told to end, does not wait out the Open's time; the link was not seen
// taken, so its line is a failure, and nothing starts a second copy.
TEST_F(LoopFaults, ATerminationWhileAFrozenApplicationHasTheLinkEndsAtOnceWithAFailureLine) {
  startBus();
  auto frozen = startHostOnBus("open");
  kill(frozen->pid(), SIGSTOP);
  auto run = startLauncher("quorvel://frozen", "");
  // The launcher takes its name before it hands off, and handles signals
  // only in its loop, after the Open is sent.
  for (int i = 0; i < 500 && !launcherOwnsItsName(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(launcherOwnsItsName());
  const auto told = std::chrono::steady_clock::now();
  run->signal(SIGTERM);
  const Finished finished = run->wait(20s);
  EXPECT_LT(std::chrono::steady_clock::now() - told, 5s);
  EXPECT_EQ(finished.status, 0);
  EXPECT_EQ(finished.output,
            "Failed to open URL at applaction: cannot open the application \"Host\" at " +
                host.string() +
                ": the running application did not take the URL over the session bus: no "
                "answer before the launcher was told to end\n");
  EXPECT_EQ(receiptsOf("Host"), 1u) << "the host was started again";
}

TEST_F(LoopFaults, AResultLineThatStandardOutputDoesNotTakeIsSaidOnStandardError) {
  const Run run = launchWithFault("quorvel://full", "", 15s, "/dev/full");
  EXPECT_EQ(run.finished.status, 0);
  EXPECT_NE(run.errors.find("quorvel-launcher: cannot write to standard output (No space left "
                            "on device): Successfully opened application: Host\n"),
            std::string::npos)
      << run.errors;
}

}  // namespace
}  // namespace quorvel::testing
