// The launcher and the host library on the session bus directly, and
// through Debian's xdg-dbus-proxy, which sits between a Flatpak sandbox and
// the bus: a second launcher hands its URLs to the first, a second host
// instance its links to the first, and a watch gets what the launcher
// records.
#include <signal.h>

#include <thread>

#include "tests/e2e/desktop_session.h"

namespace quorvel::testing {
namespace {

constexpr const char* kResultOfALaunch = "Successfully opened application: Host\n";
constexpr const char* kReceiverIdentifier = "com.example.Receiver";

struct RouteCase {
  const char* name;
  // The proxy's options; none: no proxy, the bus directly.
  std::vector<std::string> proxyOptions;
};

void PrintTo(const RouteCase& route, std::ostream* out) { *out << route.name; }

const RouteCase kDirectly{"Directly", {}};
const RouteCase kThroughTheProxy{"ThroughDebiansXdgDbusProxy", {"--log"}};
// As Flatpak runs it for an application that may own these names.
const RouteCase kThroughTheFilteringProxy{
    "ThroughDebiansXdgDbusProxyFiltering",
    {"--filter", "--own=com.ostrawick.QuorvelLauncher",
     std::string("--own=") + kReceiverIdentifier}};

class BusRoute : public DesktopSession, public ::testing::WithParamInterface<RouteCase> {
 protected:
  void SetUp() override {
    DesktopSession::SetUp();
    startBus();
    if (GetParam().proxyOptions.empty()) return;
    std::vector<std::string> argv{"/usr/bin/xdg-dbus-proxy", "unix:path=" + busSocket.string(),
                                  proxySocket.string()};
    argv.insert(argv.end(), GetParam().proxyOptions.begin(), GetParam().proxyOptions.end());
    proxy = std::make_unique<Child>(argv, environment());
    ASSERT_TRUE(waitUntilListening(proxySocket))
        << "xdg-dbus-proxy (Debian's package) did not start";
  }

  void TearDown() override {
    DesktopSession::TearDown();
    proxy.reset();
  }

  // The session's environment with the bus reached by this test's route.
  std::map<std::string, std::string> routed(
      const std::map<std::string, std::string>& extra = {}) const {
    std::map<std::string, std::string> overrides = extra;
    if (proxy) overrides["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + proxySocket.string();
    return environment(overrides);
  }

  fs::path proxySocket = temp.path() / "proxy";
  std::unique_ptr<Child> proxy;
};

std::string nameOf(const ::testing::TestParamInfo<RouteCase>& testInfo) {
  return testInfo.param.name;
}

// The single instance: the first launcher owns its name, and the second
// hands it its URL by an Open call (with a claim descriptor) and ends.
TEST_P(BusRoute, AnIdleLauncherTakesTheURLsOfASecondLauncher) {
  Child first({launcher.string(), "file:///tmp/nothing-to-hand-off"}, routed());
  ASSERT_TRUE(waitUntilLauncherOwnsItsName());

  const Finished second = Child({launcher.string(), "quorvel://second"}, routed()).wait(20s);
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.output, "");

  const Finished firstRun = first.wait();
  EXPECT_EQ(firstRun.status, 0);
  EXPECT_EQ(firstRun.output, kResultOfALaunch);
  EXPECT_TRUE(waitForHostLine("demo host: received quorvel://second from its request record"));
  EXPECT_EQ(hostLogCount("received"), 1u) << readFile(hostLog).value_or("");
}

// The host library's receiver: the first instance listens on the bus, the
// second forwards its links to it and ends.
TEST_P(BusRoute, ASecondHostInstanceHandsItsLinksToTheFirst) {
  const fs::path app = temp.path() / "Apps/Receiver.app";
  const fs::path program = app / "Contents/MacOS/Receiver";
  fs::create_directories(program.parent_path());
  fs::copy_file(QUORVEL_DEMO_HOST, program);
  writeFile(app / "Contents/Info.plist",
            std::string("<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>") +
                kReceiverIdentifier + "</string></dict></plist>");

  Child first({program.string()}, routed());
  ASSERT_TRUE(waitForHostLine("demo host: started as " + app.string() + ", listening"))
      << readFile(hostLog).value_or("");
  const Finished second = Child({program.string(), "rcv://second"}, routed()).wait(20s);
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.output,
            "demo host: handed its links to the running instance\ndemo host: ends\n");
  EXPECT_TRUE(waitForHostLine("demo host: received rcv://second"));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(hostLogCount("received"), 1u) << readFile(hostLog).value_or("");
  EXPECT_EQ(hostLogCount("demo host: started"), 1u);
}

INSTANTIATE_TEST_SUITE_P(, BusRoute,
                         ::testing::Values(kDirectly, kThroughTheProxy, kThroughTheFilteringProxy),
                         nameOf);

// The broadcast reaches only what the proxy lets through; unfiltered it
// lets every signal through.
class WatchRoute : public BusRoute {};

// The host library's watch, in `quorvelctl watch`, gets each URL that the
// launcher records for a running sandboxed target and broadcasts.
TEST_P(WatchRoute, AWatchGetsWhatTheLauncherRecordsForARunningSandboxedTarget) {
  const fs::path target = temp.path() / "Apps/Watched.app";
  makeTargetBundle(target, "Watched");
  fs::create_directories(temp.path() / "receipts");
  ASSERT_EQ(ctl({"scheme", "add", "w", target.string(), "--sandboxed"}).status, 0);
  Child running({(target / "Contents/MacOS/Watched").string()},
                routed({{"QUORVEL_TEST_STAY", "1"}}));
  ASSERT_TRUE(waitForReceipts(temp.path() / "receipts", 1));

  Child watch({"/bin/sh", "-c", "exec '" + quorvelctl.string() + "' watch '" + target.string() +
                                    "' 2>&1"},
              routed());
  // The watch is subscribed once a record made for it before has gone.
  EXPECT_EQ(Child({launcher.string(), "w://before"}, routed()).wait(20s).status, 0);
  const auto taken = [&](const char* url) {
    for (int i = 0; i < 500; ++i) {
      if (readFile(groupStore).value_or("").find(url) == std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  ASSERT_TRUE(taken("w://before"));
  EXPECT_EQ(Child({launcher.string(), "w://after"}, routed()).wait(20s).status, 0);
  EXPECT_TRUE(taken("w://after"));
  watch.signal(SIGTERM);
  const Finished finished = watch.wait();
  EXPECT_EQ(finished.status, 0);
  EXPECT_EQ(finished.output, "w://before\nw://after\n");
}

INSTANTIATE_TEST_SUITE_P(, WatchRoute, ::testing::Values(kDirectly, kThroughTheProxy), nameOf);

// A launcher that the bus started for its name, given no URL, is waited for
// by whoever called that name. When it cannot take the name, it says why and
// ends at once rather than leave the caller to its time-out; one started by
// anything else still waits to be told to end.
class UnansweredActivation : public BusRoute {};

TEST_P(UnansweredActivation, EndsAtOnceAndSaysWhy) {
  const std::string starter = "unix:path=" + busSocket.string();
  const struct {
    const char* name;
    std::map<std::string, std::string> environment;
    std::string why;
  } cases[] = {
      {"without a bus it can reach",
       environment({{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (temp.path() / "none").string()},
                    {"DBUS_STARTER_ADDRESS", starter}}),
       "it cannot reach the session bus to answer as com.ostrawick.QuorvelLauncher"},
      {"whose name the proxy refuses", routed({{"DBUS_STARTER_ADDRESS", starter}}),
       "the session bus did not let it own its name com.ostrawick.QuorvelLauncher"},
  };
  for (const auto& [name, environment, why] : cases) {
    SCOPED_TRACE(name);
    const Finished run =
        Child({"/bin/sh", "-c", "exec \"$0\" 2>&1", launcher.string()}, environment).wait(10s);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "quorvel-launcher: started by the session bus, but " + why +
                              "; ending now, so that whoever asked is told at once\n");
  }
  // Not started by the bus: it stays, as an idle launcher does.
  Child idle({launcher.string()}, routed());
  EXPECT_TRUE(idle.runningAfter(500ms));
  idle.signal(SIGTERM);
  EXPECT_EQ(idle.wait().status, 0);
}

// As Flatpak runs the proxy for an application whose ID the launcher's
// identifier is not under.
INSTANTIATE_TEST_SUITE_P(, UnansweredActivation,
                         ::testing::Values(RouteCase{"ThroughAProxyThatLetsItOwnNoName",
                                                     {"--filter"}}),
                         nameOf);

}  // namespace
}  // namespace quorvel::testing
