// The real launcher binary, installed in a host bundle in a temporary home,
// opening URLs for tiny target applications.
#include <signal.h>

#include <thread>

#include "tests/e2e/installed_launcher.h"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;

// Whether the launcher has taken over its signals, within ten seconds. It
// blocks the termination signals and then ignores SIGPIPE; /proc shows the
// latter (while it waits, the kernel lists the waited-for signals unblocked).
bool handlesSignals(int pid) { return waitForSignalInMask(pid, "SigIgn", SIGPIPE); }

class LauncherRun : public InstalledLauncher {
 protected:
  std::unique_ptr<Child> startRunning(const fs::path& bundle, const std::string& executable) {
    auto child = std::make_unique<Child>(
        std::vector<std::string>{(bundle / "Contents/MacOS" / executable).string()},
        environment({{"QUORVEL_TEST_STAY", "1"}}));
    waitForReceipts(receiptsFolder, receipts(receiptsFolder).size() + 1);
    return child;
  }
};

TEST_F(LauncherRun, ARecordedLaunchWritesTheRecordAndStartsTheHost) {
  const Finished run = launch({"quorvel://x"})->wait();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "Successfully opened application: Host\n");
  EXPECT_EQ(recordFor(hostStore, host), "quorvel://x");
  ASSERT_TRUE(waitForReceipts(receiptsFolder, 1));
  EXPECT_EQ(receipts(receiptsFolder).find("Host")->second.size(), 1u);  // no arguments
}

TEST_F(LauncherRun, ARunningHostGetsTheURLDirectly) {
  auto running = startRunning(host, "Host");
  const Finished run = launch({"quorvel://direct"})->wait();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "Successfully opened URL at applaction: Host\n");
  ASSERT_TRUE(waitForReceipts(receiptsFolder, 2));
  bool delivered = false;
  for (const auto& [name, lines] : receipts(receiptsFolder)) {
    delivered |= lines.size() == 2 && lines[1] == "quorvel://direct";
  }
  EXPECT_TRUE(delivered);
  EXPECT_FALSE(fs::exists(hostStore));
}

TEST_F(LauncherRun, ARunningSandboxedTargetIsReachedThroughTheGroupStore) {
  const fs::path target = temp.path() / "Apps/Sandboxed.app";
  makeTargetBundle(target, "Sandboxed");
  writeFile(groupStore, registryStoreXML(registrationXML("quorvel", target, true)));
  auto running = startRunning(target, "Sandboxed");
  const Finished run = launch({"quorvel://sandboxed"})->wait();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "Successfully opened application: Sandboxed\n");
  EXPECT_EQ(recordFor(groupStore, target), "quorvel://sandboxed");
  EXPECT_TRUE(storeAt(groupStore)->valueForKey("scheme_register"));
  EXPECT_EQ(receipts(receiptsFolder).size(), 1u);  // nothing new started
}

TEST_F(LauncherRun, AFailedLaunchTakesItsRecordBack) {
  fs::remove(host / "Contents/MacOS/Host");
  writeFile(hostStore, "<plist version=\"1.0\"><dict><key>keep</key><true/></dict></plist>");
  const Finished run = launch({"quorvel://x"})->wait();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "Failed to open application: cannot open the application \"Host\" at " +
                            host.string() + ": there is no executable at " + host.string() +
                            "/Contents/MacOS/Host\n");
  EXPECT_EQ(recordFor(hostStore, host), std::nullopt);
  EXPECT_TRUE(storeAt(hostStore)->valueForKey("keep"));
}

TEST_F(LauncherRun, WithNothingToHandOffItWaitsForTermination) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    auto child = launch({"file:///tmp/a.txt"});
    // A signal sent before the launcher takes over its handling would end it
    // the default way.
    ASSERT_TRUE(handlesSignals(child->pid()));
    EXPECT_TRUE(child->runningAfter(200ms));
    child->signal(signal);
    const Finished run = child->wait();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "");
  }
  EXPECT_FALSE(fs::exists(hostStore));
}

TEST_F(LauncherRun, ArgumentsThatAreNotURLsAreSkipped) {
  const Finished run = launch({"not\ta url", "quorvel://x"})->wait();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "Successfully opened application: Host\n");
  EXPECT_EQ(recordFor(hostStore, host), "quorvel://x");
}

}  // namespace
}  // namespace quorvel::testing
