// One launcher, several URLs and awkward targets: every URL received is
// handed off exactly once, and what is printed is one line per outcome.
#include <signal.h>

#include <thread>

#include "tests/e2e/installed_launcher.h"
#include "tests/support/processes.h"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;

class Delivery : public InstalledLauncher {
 protected:
  // Registers scheme sNN for the bundle Apps/TNN.app, for each of `count`.
  void registerTargets(int count, bool sandboxed) {
    std::string registry;
    for (int i = 0; i < count; ++i) {
      makeTargetBundle(target(i), "T" + std::to_string(i));
      registry += registrationXML(scheme(i), target(i), sandboxed);
    }
    writeFile(groupStore, registryStoreXML(registry));
  }
  static std::string scheme(int i) { return "s" + std::string(i < 10 ? "0" : "") + std::to_string(i); }
  fs::path target(int i) const { return temp.path() / "Apps" / ("T" + std::to_string(i) + ".app"); }

  // The argument lists of every run of `program`, the process id left out.
  std::vector<std::vector<std::string>> runsOf(const std::string& program) const {
    std::vector<std::vector<std::string>> runs;
    const auto all = receipts(receiptsFolder);
    for (auto [at, end] = all.equal_range(program); at != end; ++at) {
      runs.emplace_back(at->second.begin() + 1, at->second.end());
    }
    return runs;
  }

  std::unique_ptr<Child> startStaying(const fs::path& executable) const {
    // Counted before the start: the program may leave its receipt at once.
    const std::size_t before = receipts(receiptsFolder).size();
    auto child = std::make_unique<Child>(std::vector<std::string>{executable.string()},
                                         environment({{"QUORVEL_TEST_STAY", "1"}}));
    EXPECT_TRUE(waitForReceipts(receiptsFolder, before + 1));
    return child;
  }

  // Runs the launcher with its standard error joined to its output.
  Finished runJoined(const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", launcher.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return Child(argv, environment()).wait();
  }
};

struct ColdCase {
  const char* name;
  int withoutExecutable;  // the target whose program is missing, or -1
};

class ThreeColdTargets : public Delivery, public ::testing::WithParamInterface<ColdCase> {};

TEST_P(ThreeColdTargets, EachIsStartedOnceWithItsRecordAndOneLineIsPrinted) {
  registerTargets(3, /*sandboxed=*/true);
  const int missing = GetParam().withoutExecutable;
  if (missing >= 0) fs::remove(target(missing) / "Contents/MacOS" / ("T" + std::to_string(missing)));

  const Finished run = launch({"s00://a", "s01://b", "s02://c"})->wait();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "Successfully opened application: T0\n");
  const std::size_t started = missing >= 0 ? 2 : 3;
  ASSERT_TRUE(waitForReceipts(receiptsFolder, started));
  std::this_thread::sleep_for(100ms);  // time for a second start, if any
  const char* urls[] = {"s00://a", "s01://b", "s02://c"};
  const auto root = storeAt(groupStore);
  ASSERT_TRUE(root);
  for (int i = 0; i < 3; ++i) {
    const bool startable = i != missing;
    EXPECT_EQ(runsOf("T" + std::to_string(i)).size(), startable ? 1u : 0u) << i;
    // A target that could not be started keeps no record, even though its
    // completion came after the one that ended the process.
    EXPECT_EQ(recordIn(*root, target(i)),
              startable ? std::optional<std::string>(urls[i]) : std::nullopt)
        << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Delivery, ThreeColdTargets,
                         ::testing::Values(ColdCase{"AllStartable", -1},
                                           ColdCase{"TheSecondWithoutItsProgram", 1}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(Delivery, ARunningHostGetsEachOfThreeURLsOnce) {
  auto running = startStaying(host / "Contents/MacOS/Host");
  const Finished run = launch({"quorvel://1", "quorvel://2", "quorvel://3"})->wait();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "Successfully opened URL at applaction: Host\n");
  ASSERT_TRUE(waitForReceipts(receiptsFolder, 4));
  std::this_thread::sleep_for(100ms);
  auto runs = runsOf("Host");
  std::sort(runs.begin(), runs.end());
  EXPECT_EQ(runs, (std::vector<std::vector<std::string>>{
                      {}, {"quorvel://1"}, {"quorvel://2"}, {"quorvel://3"}}));
}

struct SelfCase {
  const char* name;
  // How another program wrote the launcher's bundle into the registry,
  // given the temporary folder (which holds "Link", a link to the host's
  // Contents folder, and "Other", an empty folder).
  std::string (*registered)(const fs::path& folder);
};

class LauncherItself : public Delivery, public ::testing::WithParamInterface<SelfCase> {};

// However the path is spelt, it names the launcher's own bundle, and a
// launcher that started itself would be handed the URL again.
TEST_P(LauncherItself, ARegistrationOfTheLauncherItselfFailsInsteadOfStartingItAgain) {
  const fs::path ownBundle = host / "Contents/Applications/QuorvelLauncher.app";
  if (fs::canonical(temp.path()) != temp.path()) GTEST_SKIP() << "the temporary folder is linked";
  fs::create_directory_symlink(host / "Contents", temp.path() / "Link");
  fs::create_directory(temp.path() / "Other");
  writeFile(groupStore, registryStoreXML(
                            registrationXML("quorvel", GetParam().registered(temp.path()), false)));
  const Finished run = launch({"quorvel://loop"})->wait();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "Failed to open application: the application at " + ownBundle.string() +
                            " is this launcher's own bundle, which does not open itself\n");
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(processesWhere(executableIs(launcher)).empty());
  EXPECT_EQ(readFile(hostStore).value_or("").find("quorvel://loop"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Delivery, LauncherItself,
    ::testing::Values(
        SelfCase{"AsItIs",
                 [](const fs::path& folder) {
                   return (folder / "Host.app/Contents/Applications/QuorvelLauncher.app").string();
                 }},
        SelfCase{"ThroughALinkedFolder",
                 [](const fs::path& folder) {
                   return (folder / "Link/Applications/QuorvelLauncher.app").string();
                 }},
        SelfCase{"WithADoubleSlash",
                 [](const fs::path& folder) {
                   return folder.string() + "/Host.app/Contents/Applications//QuorvelLauncher.app";
                 }},
        SelfCase{"WithADotDot",
                 [](const fs::path& folder) {
                   return folder.string() +
                          "/Other/../Host.app/Contents/Applications/QuorvelLauncher.app";
                 }},
        SelfCase{"WithADot",
                 [](const fs::path& folder) {
                   return folder.string() + "/Host.app/./Contents/Applications/QuorvelLauncher.app";
                 }}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(Delivery, AHelperBesideASandboxedTargetsProgramDoesNotMakeItRun) {
  registerTargets(1, /*sandboxed=*/true);
  const fs::path helper = target(0) / "Contents/MacOS/crash_helper";
  fs::copy_file(target(0) / "Contents/MacOS/T0", helper);
  auto running = startStaying(helper);
  const Finished run = launch({"s00://wake"})->wait();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "Successfully opened application: T0\n");
  ASSERT_TRUE(waitForReceipts(receiptsFolder, 2));
  EXPECT_EQ(runsOf("T0").size(), 1u);
  EXPECT_EQ(recordFor(groupStore, target(0)), "s00://wake");
}

struct OptionCase {
  const char* name;
  bool hostRunning;
  const char* line;
};

class OptionLikeURL : public Delivery, public ::testing::WithParamInterface<OptionCase> {};

TEST_P(OptionLikeURL, NeverReachesTheTargetsArgumentsButARecordCarriesIt) {
  std::unique_ptr<Child> running;
  if (GetParam().hostRunning) running = startStaying(host / "Contents/MacOS/Host");
  const Finished run = launch({"--remote-debugging-port=9222"})->wait();
  EXPECT_EQ(run.status, 0);
  std::string line = GetParam().line;
  if (const auto at = line.find("HOST"); at != std::string::npos) line.replace(at, 4, host.string());
  EXPECT_EQ(run.output, line + "\n");
  std::this_thread::sleep_for(200ms);
  for (const auto& arguments : runsOf("Host")) EXPECT_TRUE(arguments.empty());
  EXPECT_EQ(recordFor(hostStore, host),
            GetParam().hostRunning ? std::nullopt
                                   : std::optional<std::string>("--remote-debugging-port=9222"));
}

INSTANTIATE_TEST_SUITE_P(
    Delivery, OptionLikeURL,
    ::testing::Values(OptionCase{"DirectDeliveryFails", true,
                                 "Failed to open URL at applaction: cannot open the application "
                                 "\"Host\" at HOST: a URL that begins with \"-\" is not passed "
                                 "as an argument"},
                      OptionCase{"ARecordCarriesIt", false, "Successfully opened application: Host"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(Delivery, ControlCharactersInADisplayNameCannotForgeALine) {
  registerTargets(1, /*sandboxed=*/false);
  // The old-style text form holds any character, escaped.
  writeFile(target(0) / "Contents/Info.plist",
            "{ CFBundleDisplayName = \"Evil\\nSuccessfully opened application: Forged\\033[2J\"; }");
  const Finished run = launch({"s00://x"})->wait();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output,
            "Successfully opened application: Evil\\x0aSuccessfully opened application: "
            "Forged\\x1b[2J\n");
}

TEST_F(Delivery, ArgumentsOfWhichNoneCanBeDeliveredEndTheLauncherAndAreShownShortened) {
  // Neither a query's sign-in code nor a fragment's token is shown.
  for (const char* argument :
       {"quorvel://x\x01y?code=SECRET", "quorvel://x\x01y#access_token=SECRET"}) {
    const Finished run = runJoined({argument});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output,
              "quorvel-launcher: not delivering \"quorvel://x\\x01y...\": not a URI reference: "
              "unexpected character at offset 11\n");
    EXPECT_FALSE(fs::exists(hostStore));
  }
}

TEST_F(Delivery, ATypedURLWithRawUTF8AndSpacesIsDeliveredEncoded) {
  const Finished run = runJoined({"quorvel://caf\xc3\xa9/\xc3\xbc item?q=a b"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "Successfully opened application: Host\n");
  EXPECT_EQ(recordFor(hostStore, host), "quorvel://caf%C3%A9/%C3%BC%20item?q=a%20b");
}

// Whether the launcher has blocked its termination signals: the first
// thing it does, before the libraries' start-up and its own.
bool blocksTermination(int pid) { return waitForSignalInMask(pid, "SigBlk", SIGTERM); }

TEST_F(Delivery, ATerminationSignalAtStartUpEndsWithZeroAfterTheHandOff) {
  const fs::path hostProgram = host / "Contents/MacOS/Host";
  for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
    // The host that the run before started must be gone, or this run would
    // find it running and deliver directly.
    waitUntilNoProcessWhere(executableIs(hostProgram), 5s);
    const std::string url = "quorvel://early/" + std::to_string(number);
    auto child = launch({url});
    ASSERT_TRUE(blocksTermination(child->pid()));
    child->signal(number);
    const Finished run = child->wait();
    EXPECT_EQ(run.status, 0) << number;
    EXPECT_EQ(run.output, "Successfully opened application: Host\n") << number;
    EXPECT_EQ(recordFor(hostStore, host), url);
  }
  EXPECT_TRUE(waitForReceipts(receiptsFolder, 3));
}

}  // namespace
}  // namespace quorvel::testing
