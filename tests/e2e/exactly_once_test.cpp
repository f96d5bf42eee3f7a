// Many launchers, Open calls, slow and frozen holders of the bus name, on a
// private session bus: each URL reaches its target exactly once.
#include <signal.h>

#include <cstdlib>
#include <thread>

#include "tests/e2e/desktop_session.h"

namespace quorvel::testing {
namespace {

class ExactlyOnce : public DesktopSession {
 protected:
  fs::path receiptsFolder() const { return temp.path() / "receipts"; }
  fs::path target(int i) const { return temp.path() / "Apps" / ("T" + std::to_string(i) + ".app"); }

  // Registers scheme s<i> for the bundle Apps/T<i>.app, for each of `count`.
  void registerTargets(int count) {
    fs::create_directories(receiptsFolder());
    std::string registry;
    for (int i = 0; i < count; ++i) {
      makeTargetBundle(target(i), "T" + std::to_string(i));
      registry += registrationXML("s" + std::to_string(i), target(i), true);
    }
    writeFile(groupStore, registryStoreXML(registry));
  }

  // Checks that each of `count` targets was started exactly once, waiting
  // for the last starts and then a little longer for any second one.
  void expectEachStartedOnce(int count) {
    EXPECT_TRUE(waitForReceipts(receiptsFolder(), static_cast<std::size_t>(count), 20s));
    std::this_thread::sleep_for(300ms);
    const auto runs = receipts(receiptsFolder());
    for (int i = 0; i < count; ++i) {
      EXPECT_EQ(runs.count("T" + std::to_string(i)), 1u) << "T" << i;
    }
    EXPECT_EQ(runs.size(), static_cast<std::size_t>(count));
  }

  // Holds the store's rewrite lock for `seconds`; returns once it is held.
  std::unique_ptr<Child> holdStoreLock(const fs::path& store, const char* seconds) const {
    const fs::path held = temp.path() / "lock-held";
    auto holder = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/flock", (store.string() + ".lock"), "-c",
                                 "touch '" + held.string() + "'; sleep " + seconds},
        environment());
    for (int i = 0; i < 500 && !fs::exists(held); ++i) std::this_thread::sleep_for(10ms);
    return holder;
  }
};

TEST_F(ExactlyOnce, FiftyLaunchersAtOnceStartEachOfTheirTargetsOnce) {
  startBus();
  constexpr int kLaunchers = 50;
  registerTargets(kLaunchers);
  std::vector<std::unique_ptr<Child>> launchers;
  for (int i = 0; i < kLaunchers; ++i) {
    launchers.push_back(std::make_unique<Child>(
        std::vector<std::string>{launcher.string(), "s" + std::to_string(i) + "://go"},
        environment()));
  }
  for (auto& child : launchers) EXPECT_EQ(child->wait(30s).status, 0);
  expectEachStartedOnce(kLaunchers);
}

TEST_F(ExactlyOnce, TwentyOpenCallsAtOnceReachEachOfTheirTargetsOnce) {
  ASSERT_EQ(registerLauncher().status, 0);
  startBus();
  constexpr int kCalls = 20;
  registerTargets(kCalls);
  Child idle({launcher.string(), "file:///tmp/nothing"}, environment());
  ASSERT_TRUE(waitUntilLauncherOwnsItsName());
  std::vector<std::unique_ptr<Child>> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/gdbus", "call", "--session", "--dest",
                                 "com.ostrawick.QuorvelLauncher", "--object-path",
                                 "/com/ostrawick/QuorvelLauncher", "--method",
                                 "org.freedesktop.Application.Open",
                                 "['s" + std::to_string(i) + "://call']", "{}"},
        environment()));
  }
  // Every call is answered: by the idle launcher, or by one the bus starts
  // for it once the first has ended.
  for (auto& call : calls) EXPECT_EQ(call->wait(30s).status, 0);
  expectEachStartedOnce(kCalls);
}

TEST_F(ExactlyOnce, AHolderSlowedByALockedStoreAnswersAtOnceAndHandsOffOnce) {
  startBus();
  Child idle({launcher.string(), "file:///tmp/nothing"}, environment());
  ASSERT_TRUE(waitUntilLauncherOwnsItsName());
  // Longer than a forwarding launcher waits for its answer.
  auto lock = holdStoreLock(hostStore, "4");

  // The sender waits for the holder's report no longer than for its answer.
  const auto start = std::chrono::steady_clock::now();
  const Finished sender = run({launcher.string(), "quorvel://slow"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(sender.status, 0);
  EXPECT_EQ(sender.output, "");

  const Finished holder = idle.wait(20s);
  EXPECT_EQ(holder.status, 0);
  EXPECT_EQ(holder.output, "Successfully opened application: Host\n");
  EXPECT_TRUE(waitForHostLine("demo host: received quorvel://slow from its request record"));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(hostLogCount("demo host: started"), 1u);
  EXPECT_EQ(hostLogCount("received quorvel://slow"), 1u);
}

// Killed after it took a forwarded URL and before it recorded it, the holder
// can no longer hand it off: the sender, waiting for its report, says so
// rather than ending as if the link had been opened.
TEST_F(ExactlyOnce, AHolderKilledBeforeItHandedOffIsReportedByTheSender) {
  startBus();
  const char* asan = std::getenv("ASAN_OPTIONS");
  Child idle({launcher.string(), "file:///tmp/nothing"},
             environment({{"LD_PRELOAD", QUORVEL_FAULT_SHIM},
                          {"QUORVEL_FAULT_CALL", "open"},
                          {"QUORVEL_FAULT_PATH", hostStore.string() + "*"},
                          {"QUORVEL_FAULT_RUN", "kill -KILL $PPID"},
                          {"QUORVEL_FAULT_PROGRAM", "quorvel-launcher"},
                          // The shim goes ahead of a sanitized program's runtime.
                          {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") +
                                               ":verify_asan_link_order=0"}}));
  ASSERT_TRUE(waitUntilLauncherOwnsItsName());

  const Finished sender =
      run({"/bin/sh", "-c", "exec '" + launcher.string() + "' quorvel://killed 2>&1"});
  EXPECT_EQ(sender.status, 0);
  EXPECT_EQ(sender.output,
            "quorvel-launcher: the running launcher took 1 URL from this one and ended before "
            "it had handed it off; it may not have been opened\n");
  EXPECT_EQ(idle.wait(10s).status, -1);
  EXPECT_EQ(hostLogCount("demo host: started"), 0u);
}

TEST_F(ExactlyOnce, ATerminatedSenderWaitingOnAFrozenHolderHandsOffOnceAndEndsWithZero) {
  startBus();
  Child frozen({launcher.string()}, environment());
  ASSERT_TRUE(waitUntilLauncherOwnsItsName());
  frozen.signal(SIGSTOP);

  Child sender({launcher.string(), "quorvel://while-frozen"}, environment());
  std::this_thread::sleep_for(300ms);  // well inside its wait for an answer
  sender.signal(SIGTERM);
  const Finished ended = sender.wait(10s);
  EXPECT_EQ(ended.status, 0);
  EXPECT_EQ(ended.output, "Successfully opened application: Host\n");
  EXPECT_TRUE(
      waitForHostLine("demo host: received quorvel://while-frozen from its request record"));

  // Thawed, the holder finds the URL taken back and leaves it alone.
  frozen.signal(SIGCONT);
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(frozen.runningAfter(0ms));
  EXPECT_EQ(hostLogCount("demo host: started"), 1u);
  EXPECT_EQ(hostLogCount("received quorvel://while-frozen"), 1u);
}

TEST_F(ExactlyOnce, XdgOpenPassesATypedURLWhichArrivesEncodedAndReturnsPromptly) {
  startBus();
  ASSERT_EQ(registerLauncher().status, 0);
  const auto start = std::chrono::steady_clock::now();
  const Finished open = run({"/usr/bin/xdg-open", "quorvel://caf\xc3\xa9/\xc3\xbc item?q=a b"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(open.status, 0);
  EXPECT_EQ(open.output, "Successfully opened application: Host\n");
  EXPECT_TRUE(waitForHostLine(
      "demo host: received quorvel://caf%C3%A9/%C3%BC%20item?q=a%20b from its request record"));
}

}  // namespace
}  // namespace quorvel::testing
