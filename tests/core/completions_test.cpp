/*
 * Checks what the launcher does once the system answers a request to open a URL or launch an
 * application. A test hands a URL to `delegate`, which files a request with the in-memory
 * `platform`; `platform.finish` then answers the request of a given index with an application, an
 * error, both or neither. The outcome is read back from the printed lines, the exit status, the
 * broadcasts and the stores. The hand-off must come before `finish`, since it creates the request
 * that is answered.
 */
#include "tests/core/core_fixture.h"
#include "store/request_record.h"

#include <cerrno>

namespace quorvel::testing {
namespace {

const RunningApplication kOpened{77, Url::fileURLWithPath(kHost), "Host"};
const PlatformError kFailure{ENOENT, "cannot open the application \"Host\": no executable"};

class CompletionTest : public CoreTest {
 protected:
  // Leaves one pending request: a direct delivery when the host runs
  // unsandboxed, else a recorded launch. The group store holds a registry for
  // "s" (sandboxed host) and an unrelated record.
  void handOff(const char* text, bool running) {
    // Only "s" is registered, as sandboxed, so a record for an "s" URL lands in this store, while
    // one for "x" goes to the host's own store. The "beef" record belongs to another application
    // and shows whether a cleanup touches more than it should.
    platform.setFile(kGroupStore,
                     plistXML("<dict><key>scheme_register</key><dict>" +
                              registrationXML("s", kHost, true) +
                              "</dict><key>beef</key><dict><key>QuorvelURI</key>"
                              "<string>other://x</string></dict></dict>"));
    if (running) platform.setRunningApplications({runningAt(5, kHost)});
    delegate.handOffURL(url(text));
  }
};

TEST_F(CompletionTest, ASuccessfulDeliveryPrintsTheNameAndExits) {
  handOff("x://a", true);
  platform.finish(0, kOpened, std::nullopt);
  EXPECT_EQ(platform.lines(), std::vector<std::string>{"Successfully opened URL at applaction: Host"});
  EXPECT_EQ(platform.exitStatus(), 0);
  // A direct delivery puts no record in a store, so there is nothing to write before or after it.
  EXPECT_EQ(platform.fileWrites(), 0);
}

TEST_F(CompletionTest, AFailedDeliveryPrintsTheReasonAndRemovesNothing) {
  handOff("x://a", true);
  platform.finish(0, kOpened, kFailure);
  EXPECT_EQ(platform.lines(), std::vector<std::string>{"Failed to open URL at applaction: " +
                                                       kFailure.localizedDescription});
  // A failure is told by the printed line alone; the exit status stays 0, as after a success.
  EXPECT_EQ(platform.exitStatus(), 0);
  EXPECT_EQ(platform.fileWrites(), 0);
}

TEST_F(CompletionTest, AFailedLaunchRemovesItsRecordAndKeepsTheRest) {
  handOff("s://a", false);
  // Makes sure the record existed before the failure; without this, finding none afterwards would
  // prove nothing.
  ASSERT_EQ(recordURL(kGroupStore, kHost), "s://a");
  platform.finish(0, std::nullopt, kFailure);
  EXPECT_EQ(platform.lines(),
            std::vector<std::string>{"Failed to open application: " + kFailure.localizedDescription});
  EXPECT_EQ(recordURL(kGroupStore, kHost), std::nullopt);
  EXPECT_TRUE(storeAt(kGroupStore)->valueForKey("beef"));
  EXPECT_TRUE(storeAt(kGroupStore)->valueForKey("scheme_register"));
  EXPECT_EQ(platform.exitStatus(), 0);
}

TEST_F(CompletionTest, AFailedLaunchTakesBackOnlyItsOwnURL) {
  handOff("s://mine", false);
  // Another launcher added its URL to the same record meanwhile.
  delegate.changeLauncherPlistEntry(true, entryKey(kHost),
                                    [](const std::optional<PropertyList>& old) {
                                      return recordWithURL(old, "s://theirs").record;
                                    });
  platform.finish(0, std::nullopt, kFailure);
  const auto record = storeAt(kGroupStore)->valueForKey(entryKey(kHost));
  EXPECT_EQ(pendingURLs(record), std::vector<std::string>{"s://theirs"});
  EXPECT_EQ(recordURL(kGroupStore, kHost), "s://theirs");
}

// The error decides, even when an application comes with it: the failure line is printed and the
// record is removed. Since "x" is not registered, that record is in the host's store.
TEST_F(CompletionTest, AnErrorBesideAnApplicationStillCountsAsAFailure) {
  handOff("x://a", false);
  platform.finish(0, kOpened, kFailure);
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test.
  EXPECT_EQ(platform.lines()[0].rfind("Failed to open application: ", 0), 0u);
  EXPECT_EQ(recordURL(kHostStore, kHost), std::nullopt);
}

TEST_F(CompletionTest, ALaunchOfATargetThatWasNotRunningLeavesTheRecordAndBroadcastsNothing) {
  handOff("s://a", false);
  platform.finish(0, kOpened, std::nullopt);
  EXPECT_EQ(platform.lines(), std::vector<std::string>{"Successfully opened application: Host"});
  EXPECT_TRUE(platform.broadcasts().empty());
  // Unlike after a failure, the record stays: the launch succeeded, and the URL still waits in the
  // store.
  EXPECT_EQ(recordURL(kGroupStore, kHost), "s://a");
  EXPECT_EQ(platform.exitStatus(), 0);
}

// With a sandboxed target the URL is not delivered directly even though the target runs, hence the
// line about an opened application. The broadcast is what sets this case apart from a target that
// was not running, where none is sent.
TEST_F(CompletionTest, ReachingARunningSandboxedTargetBroadcastsAfterTheLine) {
  handOff("s://a", true);
  platform.finish(0, kOpened, std::nullopt);
  EXPECT_EQ(platform.lines(), std::vector<std::string>{"Successfully opened application: Host"});
  EXPECT_EQ(platform.broadcasts(), std::vector<std::string>{"OpenQuorvelURINotification"});
  EXPECT_EQ(platform.exitStatus(), 0);
}

TEST_F(CompletionTest, AnApplicationWithoutANameIsReportedAsUnknown) {
  for (bool running : {true, false}) {
    // Each pass needs a platform of its own, because the completion in the pass before has already
    // ended that platform's process. It starts blank, so the bundle and directories are set up
    // again.
    InMemoryPlatform fresh;
    fresh.setMainBundle(std::string(kHost) + "/Contents/Applications/QuorvelLauncher.app");
    fresh.setApplicationSupportDirectory(kSupport);
    fresh.addDirectory(kCommon);
    if (running) fresh.setRunningApplications({runningAt(5, kHost)});
    installPlatform(&fresh);
    delegate.handOffURL(url("x://a"));
    fresh.finish(0, RunningApplication{7, std::nullopt, std::nullopt}, std::nullopt);
    // A running target gets a direct delivery and the other one a launch, so the two passes cover
    // both success lines with the name absent.
    EXPECT_EQ(fresh.lines().back(), running ? "Successfully opened URL at applaction: unknown"
                                            : "Successfully opened application: unknown");
  }
}

TEST_F(CompletionTest, NeitherApplicationNorErrorLeavesEverythingAsItWas) {
  for (bool running : {true, false}) {
    handOff("s://a", running);
  }
  // Taken after both hand-offs, so that the writes which recorded the URLs do not count against
  // the completions.
  const auto store = platform.file(kGroupStore);
  const int writes = platform.fileWrites();
  platform.finish(0, std::nullopt, std::nullopt);
  platform.finish(1, std::nullopt, std::nullopt);
  EXPECT_TRUE(platform.lines().empty());
  EXPECT_TRUE(platform.broadcasts().empty());
  EXPECT_EQ(platform.file(kGroupStore), store);
  EXPECT_EQ(platform.fileWrites(), writes);
  // No exit status at all is expected here, as opposed to status 0: the process has not ended.
  EXPECT_FALSE(platform.exitStatus());
}

// Both orders of two pending requests: whichever finishes first ends the
// process, and the other never reports or cleans up.
class FirstCompletionTest : public CompletionTest,
                            public ::testing::WithParamInterface<std::size_t> {};

TEST_P(FirstCompletionTest, OnlyTheFirstFinishedRequestIsReported) {
  delegate.applicationOpenURLs({url("x://one"), url("s://two")});
  ASSERT_EQ(platform.requests().size(), 2u);
  // The parameter is the index of the request that finishes first, and `1 - first` is the other: 0
  // leaves 1, and 1 leaves 0. This works only for exactly two requests, which the assertion above
  // ensures.
  const std::size_t first = GetParam();
  EXPECT_TRUE(platform.finish(first, kOpened, std::nullopt));
  // Refused, because the first completion has ended the process. The second answer is a failure on
  // purpose: had it been handled, a second line would show up below.
  EXPECT_FALSE(platform.finish(1 - first, std::nullopt, kFailure));
  EXPECT_EQ(platform.lines(), std::vector<std::string>{"Successfully opened application: Host"});
  EXPECT_EQ(platform.exitStatus(), 0);
}

INSTANTIATE_TEST_SUITE_P(BothOrders, FirstCompletionTest, ::testing::Values(0u, 1u));

// The empty answer to request 1 neither prints nor exits, so the failure of request 0 is still
// handled: it gives the single line and the exit status.
TEST_F(CompletionTest, ANeitherCompletionLetsALaterOneEndTheProcess) {
  delegate.applicationOpenURLs({url("x://one"), url("x://two")});
  platform.finish(1, std::nullopt, std::nullopt);
  platform.finish(0, std::nullopt, kFailure);
  EXPECT_EQ(platform.lines().size(), 1u);
  EXPECT_EQ(platform.exitStatus(), 0);
}

}  // namespace
}  // namespace quorvel::testing
