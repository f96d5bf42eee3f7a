// Direct delivery over a private session bus: a running application that
// keeps its identifier as a bus name gets its URLs through Open, in its own
// instance; one that keeps none is started with them; one that may have
// them but never says so is not started again.
#include <signal.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <thread>

#include "tests/e2e/installed_launcher.h"
#include "tests/support/processes.h"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kLauncherName = "com.ostrawick.QuorvelLauncher";
constexpr const char* kLauncherPath = "/com/ostrawick/QuorvelLauncher";

std::string identifierOf(const std::string& program) { return "org.quorvel.test." + program; }

std::string infoPlistWithIdentifier(const std::string& identifier) {
  return "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>" + identifier +
         "</string></dict></plist>";
}

class BusDelivery : public InstalledLauncher {
 protected:
  void SetUp() override {
    InstalledLauncher::SetUp();
    daemon = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork",
                                 "--address=" + address()},
        environmentWith({}));
    ASSERT_TRUE(waitUntilListening(socket())) << "the private bus did not start";
  }

  void TearDown() override {
    // Started applications run in sessions of their own; all of them, and
    // every launcher, lie in this test's folder.
    killProcessesWhere(executableUnder(temp.path()));
    daemon.reset();
  }

  fs::path socket() const { return temp.path() / "bus"; }
  std::string address() const { return "unix:path=" + socket().string(); }

  std::map<std::string, std::string> busEnvironment(
      std::map<std::string, std::string> extra = {}) const {
    extra["DBUS_SESSION_BUS_ADDRESS"] = address();
    return environment(extra);
  }

  std::unique_ptr<Child> launchOnBus(const std::vector<std::string>& urls,
                                     const std::map<std::string, std::string>& extra = {}) const {
    std::vector<std::string> argv{launcher.string()};
    argv.insert(argv.end(), urls.begin(), urls.end());
    return std::make_unique<Child>(argv, busEnvironment(extra));
  }

  // The bundle of `program`: the host's for "Host", else Apps/<program>.app,
  // registered unsandboxed for the scheme "t".
  fs::path bundleOf(const std::string& program) const {
    return program == "Host" ? host : temp.path() / "Apps" / (program + ".app");
  }
  static std::string urlFor(const std::string& program, const std::string& rest) {
    return (program == "Host" ? "quorvel://" : "t://") + rest;
  }

  // Lays out `program`'s bundle with the bus test program and an identifier.
  void makeBusBundle(const std::string& program) {
    const fs::path bundle = bundleOf(program);
    fs::create_directories(bundle / "Contents/MacOS");
    fs::copy_file(QUORVEL_TEST_BUS_TARGET, bundle / "Contents/MacOS" / program,
                  fs::copy_options::overwrite_existing);
    writeFile(bundle / "Contents/Info.plist", infoPlistWithIdentifier(identifierOf(program)));
    if (program != "Host") {
      writeFile(groupStore, registryStoreXML(registrationXML("t", bundle, false)));
    }
  }

  // Starts `program` and waits until it runs: holding its name, in `mode`,
  // or holding none when `mode` is null.
  std::unique_ptr<Child> startInstance(const std::string& program, const char* mode) const {
    std::map<std::string, std::string> extra{{"QUORVEL_TEST_STAY", "1"}};
    if (mode != nullptr) {
      extra["QUORVEL_TEST_BUS_NAME"] = identifierOf(program);
      extra["QUORVEL_TEST_BUS_MODE"] = mode;
    }
    // Counted before the start: the program may leave its receipt at once.
    const std::size_t before = receipts(receiptsFolder).size();
    auto child = std::make_unique<Child>(
        std::vector<std::string>{(bundleOf(program) / "Contents/MacOS" / program).string()},
        busEnvironment(extra));
    EXPECT_TRUE(waitForReceipts(receiptsFolder, before + 1));
    return child;
  }

  // Every receipt of `key`, the process id left out.
  std::vector<std::vector<std::string>> receiptsOf(const std::string& key) const {
    std::vector<std::vector<std::string>> found;
    const auto all = receipts(receiptsFolder);
    for (auto [at, end] = all.equal_range(key); at != end; ++at) {
      found.emplace_back(at->second.begin() + 1, at->second.end());
    }
    return found;
  }
  std::vector<std::vector<std::string>> startsOf(const std::string& program) const {
    return receiptsOf(program);
  }
  std::vector<std::vector<std::string>> opensOf(const std::string& program) const {
    return receiptsOf(program + "-open");
  }

  // A client of the private bus.
  struct Client {
    explicit Client(const std::string& address) {
      sd_bus* raw = nullptr;
      if (sd_bus_new(&raw) < 0) return;
      bus = raw;
      if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
          sd_bus_start(bus) < 0) {
        bus = sd_bus_flush_close_unref(bus);
      }
    }
    ~Client() { sd_bus_flush_close_unref(bus); }
    sd_bus* bus = nullptr;
  };

  bool launcherOwnsItsName() const {
    Client client(address());
    return client.bus != nullptr &&
           sd_bus_get_name_creds(client.bus, kLauncherName, 0, nullptr) >= 0;
  }
  bool waitUntilLauncherOwnsItsName() const {
    for (int i = 0; i < 500; ++i) {
      if (launcherOwnsItsName()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Sends Open to the launcher holding its name, as a desktop does, with
  // `token` as activation-token when given. Texts of any length: no
  // argument list stands in the way. Returns whether it was answered.
  bool openOnLauncher(const std::vector<std::string>& urls, const char* token = nullptr) const {
    Client client(address());
    if (client.bus == nullptr) return false;
    sd_bus_message* call = nullptr;
    if (sd_bus_message_new_method_call(client.bus, &call, kLauncherName, kLauncherPath,
                                       "org.freedesktop.Application", "Open") < 0) {
      return false;
    }
    bool built = sd_bus_message_open_container(call, 'a', "s") >= 0;
    for (const std::string& url : urls) {
      built = built && sd_bus_message_append_basic(call, 's', url.c_str()) >= 0;
    }
    built = built && sd_bus_message_close_container(call) >= 0 &&
            sd_bus_message_open_container(call, 'a', "{sv}") >= 0 &&
            (token == nullptr ||
             sd_bus_message_append(call, "{sv}", "activation-token", "s", token) >= 0) &&
            sd_bus_message_close_container(call) >= 0;
    sd_bus_message* reply = nullptr;
    const bool answered = built && sd_bus_call(client.bus, call, 10'000'000, nullptr, &reply) >= 0;
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
    return answered;
  }

  // Waits until `program` has taken `count` Open calls.
  bool waitForOpens(const std::string& program, std::size_t count,
                    std::chrono::milliseconds limit = 10s) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (opensOf(program).size() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  std::unique_ptr<Child> daemon;
};

struct RoadCase {
  const char* name;
  const char* program;
  const char* mode;  // how the running instance keeps its name; null: it keeps none
  bool takesOpen;    // the instance gets the URL itself, else a second start does
};

class RunningTarget : public BusDelivery, public ::testing::WithParamInterface<RoadCase> {};

TEST_P(RunningTarget, GetsTheLinkInItsOwnInstanceOnlyWhenItServesOpen) {
  const RoadCase& c = GetParam();
  makeBusBundle(c.program);
  auto running = startInstance(c.program, c.mode);
  const std::string url = urlFor(c.program, "link?n=1");

  const Finished run = launchOnBus({url})->wait();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, std::string("Successfully opened URL at applaction: ") + c.program + "\n");
  if (c.takesOpen) {
    ASSERT_TRUE(waitForOpens(c.program, 1));
    std::this_thread::sleep_for(200ms);  // time for a second start, if any
    EXPECT_EQ(opensOf(c.program), (std::vector<std::vector<std::string>>{{"url=" + url}}));
    EXPECT_EQ(startsOf(c.program).size(), 1u);
  } else {
    ASSERT_TRUE(waitForReceipts(receiptsFolder, 2));
    auto starts = startsOf(c.program);
    std::sort(starts.begin(), starts.end());
    EXPECT_EQ(starts, (std::vector<std::vector<std::string>>{{}, {url}}));
    EXPECT_TRUE(opensOf(c.program).empty());
  }
  EXPECT_FALSE(fs::exists(hostStore));
}

INSTANTIATE_TEST_SUITE_P(
    BusDelivery, RunningTarget,
    ::testing::Values(RoadCase{"OwningItsIdentifier", "T", "open", true},
                      RoadCase{"TheHostOwningItsIdentifier", "Host", "open", true},
                      RoadCase{"KeepingNoBusName", "T", nullptr, false},
                      RoadCase{"AnsweringUnknownMethod", "T", "unknown-method", false},
                      RoadCase{"TheHostAnsweringUnknownMethod", "Host", "unknown-method", false}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// The bound is the bus's usual 25 seconds, so this test waits that long.
TEST_F(BusDelivery, ATargetThatNeverAnswersFailsWithinTheBoundAndNothingIsStarted) {
  makeBusBundle("T");
  auto frozen = startInstance("T", "silent");
  const Finished run = launchOnBus({"t://unanswered"})->wait(40s);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output,
            "Failed to open URL at applaction: cannot open the application \"T\" at " +
                bundleOf("T").string() +
                ": the running application did not take the URL over the session bus: no "
                "answer (Method call timed out)\n");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(startsOf("T").size(), 1u);
}

enum class Delivery { LaunchersArguments, OpenWithToken, OpenWithoutToken };

struct TokenCase {
  const char* name;
  Delivery delivery;
  bool targetRuns;  // reached through Open, else started by a recorded launch
  std::optional<std::string> expected;
};

// The bus tells a program it started so in its environment; a program the
// launcher starts in turn was not started by the bus, and is not told so.
TEST_F(BusDelivery, AProgramTheLauncherStartsIsNotToldThatTheBusStartedIt) {
  makeBusBundle("T");
  const auto launched = launchOnBus({"t://started"}, {{"DBUS_STARTER_ADDRESS", address()},
                                                      {"DBUS_STARTER_BUS_TYPE", "session"},
                                                      {"QUORVEL_TEST_STAY", "1"}});
  EXPECT_EQ(launched->wait().status, 0);
  ASSERT_TRUE(waitForReceipts(receiptsFolder, 1));
  const std::string pid = receipts(receiptsFolder).find("T")->second.front();
  const std::string environ = readFile("/proc/" + pid + "/environ").value_or("");
  ASSERT_NE(environ.find("QUORVEL_TEST_STAY=1"), std::string::npos) << "not the started program";
  EXPECT_EQ(environ.find("DBUS_STARTER_"), std::string::npos);
}

class ActivationToken : public BusDelivery, public ::testing::WithParamInterface<TokenCase> {};

// A token is good for one start: the one given for the delivery that
// brought the URL goes on with it, and a launcher's own never outlives its
// arguments.
TEST_P(ActivationToken, IsTheOneOfTheDeliveryThatBroughtTheURL) {
  const TokenCase& c = GetParam();
  makeBusBundle("T");
  std::unique_ptr<Child> running;
  if (c.targetRuns) running = startInstance("T", "open");
  const std::map<std::string, std::string> launcherEnvironment{
      {"XDG_ACTIVATION_TOKEN", "launchers-own-token"}, {"QUORVEL_TEST_STAY", "1"}};
  std::unique_ptr<Child> launched;
  if (c.delivery == Delivery::LaunchersArguments) {
    launched = launchOnBus({"t://tokened"}, launcherEnvironment);
  } else {
    launched = launchOnBus({"file:///tmp/nothing-to-hand-off"}, launcherEnvironment);
    ASSERT_TRUE(waitUntilLauncherOwnsItsName());
    ASSERT_TRUE(openOnLauncher({"t://tokened"},
                               c.delivery == Delivery::OpenWithToken ? "token-of-the-call" : nullptr));
  }
  EXPECT_EQ(launched->wait().status, 0);

  std::optional<std::string> got;
  if (c.targetRuns) {
    ASSERT_TRUE(waitForOpens("T", 1));
    const auto opens = opensOf("T");
    for (const std::string& line : opens.front()) {
      if (line.starts_with("token=")) got = line.substr(6);
    }
  } else {
    ASSERT_TRUE(waitForReceipts(receiptsFolder, 1));
    const std::string pid = receipts(receiptsFolder).find("T")->second.front();
    const std::string environ = readFile("/proc/" + pid + "/environ").value_or("");
    const std::string variable = std::string("\0XDG_ACTIVATION_TOKEN=", 22);
    if (const auto at = environ.find(variable); at != std::string::npos) {
      got = environ.substr(at + variable.size(),
                           environ.find('\0', at + variable.size()) - at - variable.size());
    }
  }
  EXPECT_EQ(got, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    BusDelivery, ActivationToken,
    ::testing::Values(
        TokenCase{"LaunchersArgumentsToARunningTarget", Delivery::LaunchersArguments, true,
                  "launchers-own-token"},
        TokenCase{"LaunchersArgumentsToAStartedTarget", Delivery::LaunchersArguments, false,
                  "launchers-own-token"},
        TokenCase{"OpenWithATokenToARunningTarget", Delivery::OpenWithToken, true,
                  "token-of-the-call"},
        TokenCase{"OpenWithATokenToAStartedTarget", Delivery::OpenWithToken, false,
                  "token-of-the-call"},
        TokenCase{"OpenWithoutATokenToARunningTarget", Delivery::OpenWithoutToken, true,
                  std::nullopt},
        TokenCase{"OpenWithoutATokenToAStartedTarget", Delivery::OpenWithoutToken, false,
                  std::nullopt}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(BusDelivery, ThirtyLaunchersAtOnceReachOneRunningInstanceWithEachURLOnce) {
  makeBusBundle("Host");
  auto running = startInstance("Host", "open");
  constexpr int kLaunchers = 30;
  std::vector<std::unique_ptr<Child>> launchers;
  for (int i = 0; i < kLaunchers; ++i) {
    launchers.push_back(launchOnBus({"quorvel://thirty/" + std::to_string(i)}));
  }
  for (auto& child : launchers) EXPECT_EQ(child->wait(30s).status, 0);
  std::multiset<std::string> delivered;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  do {
    delivered.clear();
    for (const auto& open : opensOf("Host")) {
      for (const std::string& line : open) {
        if (line.starts_with("url=")) delivered.insert(line.substr(4));
      }
    }
    if (delivered.size() >= kLaunchers) break;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < deadline);
  std::this_thread::sleep_for(300ms);  // time for a URL to come twice
  for (int i = 0; i < kLaunchers; ++i) {
    EXPECT_EQ(delivered.count("quorvel://thirty/" + std::to_string(i)), 1u) << i;
  }
  EXPECT_EQ(delivered.size(), static_cast<std::size_t>(kLaunchers));
  EXPECT_EQ(startsOf("Host").size(), 1u);
}

struct LongCase {
  const char* name;
  const char* mode;  // how the running host keeps its name; null: it keeps none
};

class LongURL : public BusDelivery, public ::testing::WithParamInterface<LongCase> {};

// Far past the 128 KiB that one argument may hold: the bus carries it, and
// without a bus name the request record does.
TEST_P(LongURL, OfOneMebibyteReachesARunningHost) {
  makeBusBundle("Host");
  auto running = startInstance("Host", GetParam().mode);
  const std::string url = "quorvel://long?data=" + std::string(1 << 20, 'x');
  auto idle = launchOnBus({"file:///tmp/nothing-to-hand-off"});
  ASSERT_TRUE(waitUntilLauncherOwnsItsName());
  ASSERT_TRUE(openOnLauncher({url}));
  const Finished run = idle->wait();
  EXPECT_EQ(run.status, 0);
  if (GetParam().mode != nullptr) {
    EXPECT_EQ(run.output, "Successfully opened URL at applaction: Host\n");
    ASSERT_TRUE(waitForOpens("Host", 1));
    EXPECT_EQ(opensOf("Host"), (std::vector<std::vector<std::string>>{{"url=" + url}}));
  } else {
    EXPECT_EQ(run.output, "Successfully opened application: Host\n");
    EXPECT_EQ(recordFor(hostStore, host), url);
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(startsOf("Host").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(BusDelivery, LongURL,
                         ::testing::Values(LongCase{"ThroughOpen", "open"},
                                           LongCase{"ThroughItsRecordWithoutABusName", nullptr}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });


enum class Way { OverTheBus, SecondStart, Recorded };

struct AgreementCase {
  const char* name;
  const char* mode;      // how the running instance keeps its name; null: it keeps none
  bool identifier;       // the bundle names a CFBundleIdentifier
  std::size_t length;    // of the URL's data; past 128 KiB it cannot be an argument
  Way way;
  const char* line;      // in the diagnosis; %N is the URL's length
};

class RoadDiagnosis : public BusDelivery,
                           public ::testing::WithParamInterface<AgreementCase> {};

// quorvelctl diagnose names the road a running host is given its link by,
// and the launcher then takes that road.
TEST_P(RoadDiagnosis, NamesTheRoadTheLauncherThenTakesToARunningTarget) {
  const AgreementCase& c = GetParam();
  const std::string program = "Host";
  makeBusBundle(program);
  if (!c.identifier) writeFile(bundleOf(program) / "Contents/Info.plist", "");
  auto running = startInstance(program, c.mode);
  const std::string url = urlFor(program, "agree?data=" + std::string(c.length, 'x'));

  // Read from the standard input, as a URL too long for an argument must be.
  writeFile(temp.path() / "url", url + "\n");
  const fs::path quorvelctl = launcher.parent_path() / "quorvelctl";
  const Finished diagnosis =
      Child({"/bin/sh", "-c",
             "exec '" + quorvelctl.string() + "' diagnose - < '" + (temp.path() / "url").string() +
                 "' 2>&1"},
            busEnvironment())
          .wait(20s);
  EXPECT_EQ(diagnosis.status, 0) << diagnosis.output;
  std::string line = c.line;
  if (const auto at = line.find("%N"); at != std::string::npos) {
    line.replace(at, 2, std::to_string(url.size()));
  }
  EXPECT_NE(diagnosis.output.find(line), std::string::npos) << diagnosis.output;
  EXPECT_NE(diagnosis.output.find("result: the link would open\n"), std::string::npos);

  // The launcher, sent the URL over the bus, where its length is no bar.
  auto idle = launchOnBus({"file:///tmp/nothing-to-hand-off"});
  ASSERT_TRUE(waitUntilLauncherOwnsItsName());
  ASSERT_TRUE(openOnLauncher({url}));
  EXPECT_EQ(idle->wait().status, 0);
  switch (c.way) {
    case Way::OverTheBus:
      ASSERT_TRUE(waitForOpens(program, 1));
      EXPECT_EQ(opensOf(program), (std::vector<std::vector<std::string>>{{"url=" + url}}));
      break;
    case Way::SecondStart: {
      ASSERT_TRUE(waitForReceipts(receiptsFolder, 2));
      auto starts = startsOf(program);
      std::sort(starts.begin(), starts.end());
      EXPECT_EQ(starts, (std::vector<std::vector<std::string>>{{}, {url}}));
      break;
    }
    case Way::Recorded:
      EXPECT_EQ(recordFor(hostStore,
                          bundleOf(program)),
                url);
      break;
  }
  if (c.way != Way::SecondStart) {
    std::this_thread::sleep_for(200ms);  // time for a second start, if any
    EXPECT_EQ(startsOf(program).size(), 1u);
  }
  if (c.way != Way::Recorded) {
    EXPECT_EQ(recordFor(hostStore, host), std::nullopt);
  }
}

INSTANTIATE_TEST_SUITE_P(
    BusDelivery, RoadDiagnosis,
    ::testing::Values(
        AgreementCase{"AnInstanceHoldingItsIdentifier", "open", true, 10, Way::OverTheBus,
                      "road: direct delivery over the session bus: Open on org.quorvel.test.Host, "
                      "held by the running instance"},
        // Only the call finds out that it serves no Open: the diagnosis
        // says what then follows.
        AgreementCase{"AnInstanceAnsweringUnknownMethod", "unknown-method", true, 10,
                      Way::SecondStart,
                      "  unless it serves no Open there: then it is started again with the URL "
                      "as argument"},
        AgreementCase{"AnInstanceHoldingNoName", nullptr, true, 10, Way::SecondStart,
                      "  why not over the bus: no program of this user holds the bus name "
                      "org.quorvel.test.Host"},
        AgreementCase{"ABundleWithoutAnIdentifier", nullptr, false, 10, Way::SecondStart,
                      "  why not over the bus: the bundle's Info.plist names no "
                      "CFBundleIdentifier"},
        AgreementCase{"ALongURLToAnInstanceHoldingItsIdentifier", "open", true, 1 << 20,
                      Way::OverTheBus,
                      "road: direct delivery over the session bus: Open on org.quorvel.test.Host, "
                      "held by the running instance"},
        AgreementCase{"ALongURLToAnInstanceHoldingNoName", nullptr, true, 1 << 20,
                      Way::Recorded,
                      "road: recorded launch: a URL of %N bytes is too long to be an argument, "
                      "so the URL is written to the store, then the target is told by the "
                      "broadcast"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });


struct HeldCase {
  const char* name;
  bool sandboxed;
};

class HeldByName : public BusDelivery, public ::testing::WithParamInterface<HeldCase> {};

// A process in another sandbox runs in another PID namespace, where the
// walk over /proc cannot see it; here a program outside the bundle stands
// for it, holding the target's identifier. The target counts as running:
// not sandboxed, it takes the link by Open; sandboxed, it gets the record
// and the broadcast. Nothing is started either way.
TEST_P(HeldByName, ATargetSeenOnlyByItsBusNameCountsAsRunning) {
  const HeldCase& c = GetParam();
  makeBusBundle("T");
  if (c.sandboxed) writeFile(groupStore, registryStoreXML(registrationXML("t", bundleOf("T"), true)));
  const fs::path holder = temp.path() / "Elsewhere/Holder";
  fs::create_directories(holder.parent_path());
  fs::copy_file(QUORVEL_TEST_BUS_TARGET, holder);
  Child holding({holder.string()},
                busEnvironment({{"QUORVEL_TEST_BUS_NAME", identifierOf("T")},
                                {"QUORVEL_TEST_BUS_MODE", "open"}}));
  ASSERT_TRUE(waitForReceipts(receiptsFolder, 1));
  const fs::path monitorLog = temp.path() / "monitor.log";
  Child monitor({"/bin/sh", "-c",
                 "exec /usr/bin/dbus-monitor --address '" + address() +
                     "' \"type='signal',interface='" + kNotificationInterface + "'\" > '" +
                     monitorLog.string() + "'"},
                busEnvironment());
  for (int i = 0; i < 500 && readFile(monitorLog).value_or("").empty(); ++i) {
    std::this_thread::sleep_for(10ms);
  }

  const fs::path quorvelctl = launcher.parent_path() / "quorvelctl";
  const Finished diagnosis =
      Child({"/bin/sh", "-c", "exec '" + quorvelctl.string() + "' diagnose t://held 2>&1"},
            busEnvironment())
          .wait(20s);
  EXPECT_NE(diagnosis.output.find("running: yes, by its identifier held on the session bus "
                                  "(process " + std::to_string(holding.pid()) + ")"),
            std::string::npos)
      << diagnosis.output;

  const Finished run = launchOnBus({"t://held"})->wait(20s);
  EXPECT_EQ(run.status, 0);
  if (c.sandboxed) {
    EXPECT_EQ(run.output, "Successfully opened application: T\n");
    EXPECT_EQ(recordFor(groupStore, bundleOf("T")), "t://held");
    for (int i = 0; i < 500; ++i) {
      if (readFile(monitorLog).value_or("").find("member=OpenQuorvelURINotification") !=
          std::string::npos) {
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_NE(readFile(monitorLog).value_or("").find("member=OpenQuorvelURINotification"),
              std::string::npos);
    EXPECT_TRUE(opensOf("Holder").empty());
  } else {
    EXPECT_EQ(run.output, "Successfully opened URL at applaction: T\n");
    ASSERT_TRUE(waitForOpens("Holder", 1));
    EXPECT_EQ(opensOf("Holder"), (std::vector<std::vector<std::string>>{{"url=t://held"}}));
    EXPECT_EQ(recordFor(groupStore, bundleOf("T")), std::nullopt);
  }
  std::this_thread::sleep_for(200ms);  // time for a start, if any
  EXPECT_TRUE(startsOf("T").empty());
  EXPECT_EQ(startsOf("Holder").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(BusDelivery, HeldByName,
                         ::testing::Values(HeldCase{"NotSandboxed", false},
                                           HeldCase{"Sandboxed", true}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });


enum class Started { ByTheBus, ByTheImage, Nothing };

// The D-Bus service file for the target's identifier: none, one that
// starts it, or one whose program is gone (left by an image since moved).
enum class Service { None, Starts, Gone };

struct ImageCase {
  const char* name;
  const char* program;  // the target, in the image's mount as the launcher is
  Service service;
  bool running;         // it runs already, holding no bus name: a direct delivery
  Started started;
  const char* line;     // the launcher's result line; %B is the target's bundle
};

class ImageRun : public BusDelivery, public ::testing::WithParamInterface<ImageCase> {
 protected:
  // The image's file: a script that runs a program leaving "Image" receipts.
  fs::path image() const { return temp.path() / "Demo.AppImage"; }
  fs::path mount() const { return fs::canonical(temp.path()); }

  std::map<std::string, std::string> inImage(const fs::path& folder) const {
    return busEnvironment({{"APPDIR", folder.string()}, {"APPIMAGE", image().string()}});
  }

  // The user's data folder, where the bus and quorvelctl find service files.
  fs::path dataHome() const { return temp.path() / "home/.local/share"; }

  // The bus, started again so that it reads the service files now in place.
  void restartBus() {
    daemon.reset();
    fs::remove(socket());
    daemon = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork",
                                 "--address=" + address()},
        environmentWith({{"XDG_DATA_HOME", dataHome().string()}}));
    ASSERT_TRUE(waitUntilListening(socket())) << "the private bus did not start";
  }

  void writeServiceFile(const std::string& program, Service service) {
    if (service == Service::None) return;
    const std::string id = identifierOf(program);
    const fs::path executable =
        service == Service::Starts
            ? bundleOf(program) / "Contents/MacOS" / program
            : temp.path() / "moved-image-mount" / (program + ".app/Contents/MacOS") / program;
    writeFile(dataHome() / "dbus-1/services" / (id + ".service"),
              "[D-BUS Service]\nName=" + id + "\nExec=" +
                  (service == Service::Starts ? "/usr/bin/env QUORVEL_TEST_BUS_NAME=" + id +
                                                    " QUORVEL_TEST_RECEIPTS=" +
                                                    receiptsFolder.string() + " "
                                              : std::string()) +
                  executable.string() + "\n");
  }

  // Whether the bus started process `pid`: it puts its address in the
  // environment of what it starts.
  static bool startedByTheBus(const std::string& pid) {
    const std::string environ = readFile("/proc/" + pid + "/environ").value_or("");
    return environ.find(std::string("\0DBUS_STARTER_ADDRESS=", 22)) != std::string::npos;
  }
};

// Inside an AppImage, the launcher starts no application of the image as
// its own child, whose files would go with the launcher's mount: the bus
// starts it from its service file, or the image runs again for its own
// host, or the request fails and says why. Each gets its request once.
TEST_P(ImageRun, AnApplicationOfTheImageIsNeverTheLaunchersChild) {
  const ImageCase& c = GetParam();
  makeBusBundle("Host");
  if (std::string(c.program) != "Host") makeBusBundle(c.program);
  fs::create_directories(temp.path() / "ImageProgram");
  fs::copy_file(QUORVEL_TEST_TARGET, temp.path() / "ImageProgram/Image");
  writeFile(image(), "#!/bin/sh\nexec '" + (temp.path() / "ImageProgram/Image").string() +
                         "' \"$@\"\n");
  fs::permissions(image(), fs::perms::owner_all);
  fs::create_directories(dataHome() / "dbus-1/services");
  writeServiceFile(c.program, c.service);
  restartBus();
  std::unique_ptr<Child> running;
  if (c.running) running = startInstance(c.program, nullptr);
  const std::size_t before = startsOf(c.program).size();

  const std::string url = urlFor(c.program, "image");
  // quorvelctl diagnose says how the launcher then starts the target.
  const fs::path quorvelctl = launcher.parent_path() / "quorvelctl";
  const Finished diagnosis =
      Child({"/bin/sh", "-c", "exec '" + quorvelctl.string() + "' diagnose '" + url + "' 2>&1"},
            inImage(mount()))
          .wait(20s);
  const std::string startLine =
      "  start: by the session bus, through the D-Bus service file of " +
      identifierOf(c.program) + ", never as the launcher's own child" +
      (std::string(c.program) == "Host" ? "; without one, the host is started by running " +
                                              image().string()
                                        : std::string()) +
      "\n";
  EXPECT_NE(diagnosis.output.find(startLine), std::string::npos) << diagnosis.output;
  EXPECT_EQ(diagnosis.output.find("road: direct delivery through the session bus: Open on the "
                                  "target's identifier") != std::string::npos,
            c.running)
      << diagnosis.output;

  const Finished run =
      Child({launcher.string(), url}, inImage(mount())).wait(40s);
  EXPECT_EQ(run.status, 0);
  std::string line = c.line;
  if (const auto at = line.find("%B"); at != std::string::npos) {
    line.replace(at, 2, bundleOf(c.program).string());
  }
  EXPECT_EQ(run.output, line + "\n");
  // The diagnosis names a target the bus cannot start, and a link to the
  // host (whose scheme the launcher claims) would open as the launch opens it.
  EXPECT_EQ(diagnosis.output.find("so the session bus cannot start the target") !=
                std::string::npos,
            c.started == Started::Nothing)
      << diagnosis.output;
  if (std::string(c.program) == "Host") {
    EXPECT_EQ(diagnosis.output.find("result: the link would open\n") != std::string::npos,
              line.starts_with("Successfully"))
        << diagnosis.output;
  }

  std::this_thread::sleep_for(300ms);  // time for a second start, if any
  const auto all = receipts(receiptsFolder);
  const auto newStarts = [&] {
    std::vector<std::string> pids;
    for (auto [at, end] = all.equal_range(c.program); at != end; ++at) {
      pids.push_back(at->second.front());
    }
    return pids;
  }();
  switch (c.started) {
    case Started::ByTheBus: {
      ASSERT_EQ(newStarts.size(), before + 1);
      bool byBus = false;
      for (const std::string& pid : newStarts) byBus = byBus || startedByTheBus(pid);
      EXPECT_TRUE(byBus);
      if (c.running) {
        EXPECT_EQ(opensOf(c.program), (std::vector<std::vector<std::string>>{{"url=" + url}}));
      } else {
        EXPECT_EQ(receiptsOf(std::string(c.program) + "-activate").size(), 1u);
        EXPECT_TRUE(opensOf(c.program).empty());
      }
      EXPECT_EQ(all.count("Image"), 0u);
      break;
    }
    case Started::ByTheImage:
      EXPECT_EQ(newStarts.size(), before);
      ASSERT_EQ(all.count("Image"), 1u);
      EXPECT_EQ(receiptsOf("Image"),
                (std::vector<std::vector<std::string>>{
                    c.running ? std::vector<std::string>{url} : std::vector<std::string>{}}));
      break;
    case Started::Nothing:
      EXPECT_EQ(newStarts.size(), before);
      EXPECT_EQ(all.count("Image"), 0u);
      break;
  }

  // A recorded launch files the URL under the image's key, whatever the
  // mount: quorvelctl, from a copy of the bundles in another mount, takes it.
  const std::string inside = bundleOf(c.program).string().substr(temp.path().string().size());
  const auto root = storeAt(hostStore);
  const auto record = root ? root->valueForKey(entryKey(image().string() + inside))
                           : std::nullopt;
  const bool recorded = !c.running && c.started != Started::Nothing;
  EXPECT_EQ(record.has_value(), recorded);
  if (recorded) {
    EXPECT_FALSE(root->valueForKey(entryKey(bundleOf(c.program).string())));
    const fs::path other = temp.path() / "mount2";
    fs::create_directories(other);
    fs::copy(host, other / "Host.app", fs::copy_options::recursive);
    const fs::path ctl =
        other / "Host.app/Contents/Applications/QuorvelLauncher.app/Contents/MacOS/quorvelctl";
    const Finished taken =
        Child({ctl.string(), "take", (other / inside.substr(1)).string()}, inImage(other)).wait();
    EXPECT_EQ(taken.status, 0);
    EXPECT_EQ(taken.output, url + "\n");
  }
}

// A target given the launcher's own identifier can only be reached as the
// launcher itself: the request fails, names the cause, and nothing starts.
TEST_F(ImageRun, ATargetWithTheLaunchersOwnIdentifierFailsAndSaysWhy) {
  makeBusBundle("T");
  writeFile(bundleOf("T") / "Contents/Info.plist",
            infoPlistWithIdentifier("com.ostrawick.QuorvelLauncher"));
  writeFile(image(), "#!/bin/sh\nexit 1\n");
  fs::permissions(image(), fs::perms::owner_all);
  const Finished run = Child({launcher.string(), "t://same"}, inImage(mount())).wait(40s);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output,
            "Failed to open application: cannot open the application \"T\" at " +
                bundleOf("T").string() +
                ": inside an AppImage the launcher does not start it as its own child, whose "
                "files go with the launcher's mount; the session bus starts it by its "
                "identifier com.ostrawick.QuorvelLauncher, but that is this launcher's own "
                "identifier: give the launcher one of its own (QUORVEL_BUNDLE_IDENTIFIER), "
                "under the application's\n");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(receipts(receiptsFolder).count("T"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    BusDelivery, ImageRun,
    ::testing::Values(
        ImageCase{"TheHostStartedThroughItsServiceFile", "Host", Service::Starts, false,
                  Started::ByTheBus, "Successfully opened application: Host"},
        ImageCase{"TheHostStartedByRunningTheImage", "Host", Service::None, false,
                  Started::ByTheImage, "Successfully opened application: Host"},
        ImageCase{"TheHostWhoseServiceProgramIsGoneStartedByRunningTheImage", "Host",
                  Service::Gone, false, Started::ByTheImage,
                  "Successfully opened application: Host"},
        ImageCase{"ARunningHostReachedThroughItsServiceFile", "Host", Service::Starts, true,
                  Started::ByTheBus, "Successfully opened URL at applaction: Host"},
        ImageCase{"ARunningHostReachedByRunningTheImage", "Host", Service::None, true,
                  Started::ByTheImage, "Successfully opened URL at applaction: Host"},
        ImageCase{"ARunningHostWhoseServiceProgramIsGoneReachedByRunningTheImage", "Host",
                  Service::Gone, true, Started::ByTheImage,
                  "Successfully opened URL at applaction: Host"},
        ImageCase{"AnotherApplicationStartedThroughItsServiceFile", "T", Service::Starts, false,
                  Started::ByTheBus, "Successfully opened application: T"},
        ImageCase{"AnotherApplicationWhoseServiceProgramIsGone", "T", Service::Gone, false,
                  Started::Nothing,
                  "Failed to open application: cannot open the application \"T\" at %B: inside "
                  "an AppImage the launcher does not start it as its own child, whose files go "
                  "with the launcher's mount; the session bus starts it, but could not start the "
                  "program of the D-Bus service file for org.quorvel.test.T: Failed to execute "
                  "program org.quorvel.test.T: No such file or directory"},
        ImageCase{"AnotherApplicationWithoutAServiceFile", "T", Service::None, false,
                  Started::Nothing,
                  "Failed to open application: cannot open the application \"T\" at %B: inside "
                  "an AppImage the launcher does not start it as its own child, whose files go "
                  "with the launcher's mount; the session bus starts it, but there is no D-Bus "
                  "service file for org.quorvel.test.T: ship the one `quorvelctl desktop "
                  "export` writes"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });


// A host given the launcher's own identifier would be found running as the
// launcher itself, which would then hand its URL to itself without end: the
// launcher never counts as its target's instance.
TEST_F(BusDelivery, AHostThatSharesTheLaunchersIdentifierIsStartedNotReachedThroughTheLauncher) {
  writeFile(host / "Contents/Info.plist", infoPlistWithIdentifier(kLauncherName));
  const Finished run = launchOnBus({"quorvel://shared"})->wait(20s);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "Successfully opened application: Host\n");
  ASSERT_TRUE(waitForReceipts(receiptsFolder, 1));
  EXPECT_EQ(startsOf("Host"), (std::vector<std::vector<std::string>>{{}}));
  EXPECT_EQ(recordFor(hostStore, host), "quorvel://shared");
}

}  // namespace
}  // namespace quorvel::testing
