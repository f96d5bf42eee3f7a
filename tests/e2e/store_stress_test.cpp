// The request store under many launchers at once and under launchers killed
// in the middle of a rewrite.
#include <signal.h>

#include <random>
#include <thread>

#include "tests/e2e/installed_launcher.h"

namespace quorvel::testing {
namespace {

using StoreStress = InstalledLauncher;

// Each launcher gets its own scheme and its own target bundle, so no two of them write the same
// record. A launcher that rewrote the store from a stale read would drop another's record, and the
// counts and lookups at the end would show it.
TEST_F(StoreStress, FiftyLaunchersAtOnceLoseNoRecordAndKeepTheRegistry) {
  constexpr int kLaunchers = 50;
  std::string registry;
  for (int i = 0; i < kLaunchers; ++i) {
    const fs::path target = temp.path() / "Apps" / ("T" + std::to_string(i) + ".app");
    makeTargetBundle(target, "T" + std::to_string(i));
    registry += registrationXML("s" + std::to_string(i), target, true);
  }
  writeFile(groupStore, registryStoreXML(registry));
  std::vector<std::unique_ptr<Child>> launchers;
  for (int i = 0; i < kLaunchers; ++i) {
    // All fifty are started before the first wait; waiting inside this loop would run them one
    // after another and nothing would overlap.
    launchers.push_back(launch({"s" + std::to_string(i) + "://request/" + std::to_string(i)}));
  }
  for (int i = 0; i < kLaunchers; ++i) {
    const Finished run = launchers[i]->wait(std::chrono::seconds(30));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "Successfully opened application: T" + std::to_string(i) + "\n");
  }
  const auto root = storeAt(groupStore);
  ASSERT_TRUE(root);
  // Fifty records, one per target, plus the scheme_register entry: 51.
  EXPECT_EQ(root->count(), kLaunchers + 1u);
  EXPECT_EQ(root->valueForKey("scheme_register")->count(), static_cast<std::size_t>(kLaunchers));
  for (int i = 0; i < kLaunchers; ++i) {
    const fs::path target = temp.path() / "Apps" / ("T" + std::to_string(i) + ".app");
    EXPECT_EQ(recordIn(*root, target),
              "s" + std::to_string(i) + "://request/" + std::to_string(i));
  }
}

TEST_F(StoreStress, ALauncherKilledMidRewriteLeavesTheOldOrTheNewStoreWhole) {
  constexpr int kEntries = 10000;
  constexpr int kRuns = 200;
  std::string entries;
  for (int i = 0; i < kEntries; ++i) {
    entries += "<key>entry" + std::to_string(i) + "</key><integer>" + std::to_string(i) +
               "</integer>";
  }
  writeFile(hostStore, "<plist version=\"1.0\"><dict>" + entries + "</dict></plist>");
  // One whole run first: its length scales the kill times to this machine.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(launch({"quorvel://run/whole"})->wait().status, 0);
  const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start);
  std::optional<std::string> previous = recordFor(hostStore, host);
  ASSERT_EQ(previous, "quorvel://run/whole");
  std::mt19937 random(20261216);
  // The range reaches half again past the measured run: if that took 40 ms, kills fall between 0
  // and 60 ms, so they can land before, during or after the rewrite.
  std::uniform_int_distribution<long> delayMicroseconds(0, whole.count() * 3 / 2);
  int interrupted = 0;
  for (int run = 0; run < kRuns; ++run) {
    const std::string url = "quorvel://run/" + std::to_string(run);
    auto child = launch({url});
    std::this_thread::sleep_for(std::chrono::microseconds(delayMicroseconds(random)));
    child->signal(SIGKILL);
    const Finished finished = child->wait();
    if (finished.status != 0) ++interrupted;
    const auto root = storeAt(hostStore);
    ASSERT_TRUE(root) << "store unreadable after run " << run;
    ASSERT_GE(root->count(), static_cast<std::size_t>(kEntries));
    // The last entry written at setup is looked up because a store cut off at its end would lose
    // it first.
    ASSERT_TRUE(root->valueForKey("entry" + std::to_string(kEntries - 1)));
    const auto record = recordIn(*root, host);
    // The exit status does not decide which URL is expected: a launcher can be killed after the
    // new store is in place but before it exits, so either record is right.
    ASSERT_TRUE(record == previous || record == url) << "run " << run;
    // The next run starts from whatever this one left. If run 5 dies before its rewrite takes
    // effect, run 6 may still find the URL of run 4.
    previous = record;
  }
  // The loop is only a test when some runs were cut short.
  EXPECT_GT(interrupted, 0);
}

TEST_F(StoreStress, AHundredMegabyteStoreIsRewrittenWhole) {
  constexpr int kEntries = 1000;
  // 75,000 bytes of data are 100,000 characters of base64: 100 MB in all.
  const std::string blob(75000, 'Z');
  std::string base64;
  for (int i = 0; i < 25000; ++i) base64 += "Wlpa";  // "ZZZ"
  std::string xml = "<plist version=\"1.0\"><dict>";
  // The tags and key take at most 31 characters per entry, so 40 leaves room for the opening and
  // closing text too, and the string never grows while it is filled.
  xml.reserve(kEntries * (base64.size() + 40));
  for (int i = 0; i < kEntries; ++i) {
    xml += "<key>blob" + std::to_string(i) + "</key><data>" + base64 + "</data>";
  }
  xml += "</dict></plist>";
  writeFile(hostStore, xml);
  xml.clear();

  const Finished run = launch({"quorvel://big"})->wait(std::chrono::seconds(240));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "Successfully opened application: Host\n");
  const auto root = storeAt(hostStore);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->count(), kEntries + 1u);
  EXPECT_EQ(recordIn(*root, host), "quorvel://big");
  // Comparing the decoded bytes catches a value that was shortened or altered, which the entry
  // count alone would miss.
  EXPECT_EQ(root->valueForKey("blob" + std::to_string(kEntries - 1)), PropertyList::data(blob));
}

}  // namespace
}  // namespace quorvel::testing
