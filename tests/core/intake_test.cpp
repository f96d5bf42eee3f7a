/*
 * Checks which URLs the delegate passes on when applicationOpenURLs is called, and that launch and
 * termination messages leave no output, file write or request behind. The fixture marks the host
 * as running in the in-memory platform, so results can be read back from the requests that
 * platform records. A parameterised test covers lists of URLs, and plain tests cover the quiet
 * cases.
 */
#include "tests/core/core_fixture.h"

namespace quorvel::testing {
namespace {

class IntakeTest : public CoreTest {
 protected:
  // The host runs, so every kept URL becomes one direct delivery that names it.
  void SetUp() override {
    CoreTest::SetUp();
    platform.setRunningApplications({runningAt(10, kHost, "Host")});
  }

  // Flattens the requests in the order they were recorded, so a comparison does not depend on how
  // many URLs one request carries.
  std::vector<std::string> handedOff() const {
    std::vector<std::string> out;
    for (const auto& request : platform.requests()) {
      for (const Url& u : request.urls) out.push_back(u.absoluteString());
    }
    return out;
  }
};

struct IntakeCase {
  std::vector<std::string> delivered;
  std::vector<std::string> handedOff;
};

class IntakeCases : public IntakeTest, public ::testing::WithParamInterface<IntakeCase> {};

TEST_P(IntakeCases, HandsOffEveryURLButFileURLsInOrder) {
  std::vector<Url> urls;
  for (const auto& text : GetParam().delivered) urls.push_back(url(text.c_str()));
  delegate.applicationOpenURLs(urls);
  EXPECT_EQ(handedOff(), GetParam().handedOff);
}

INSTANTIATE_TEST_SUITE_P(
    Deliveries, IntakeCases,
    ::testing::Values(
        IntakeCase{{}, {}},
        IntakeCase{{"file:///tmp/a.txt"}, {}},
        IntakeCase{{"alpha://one", "file:///two", "beta://three"}, {"alpha://one", "beta://three"}},
        IntakeCase{{"FILE:///x", "File:///y", "files://z", "fil://w"},
                   {"FILE:///x", "File:///y", "files://z", "fil://w"}},
        IntakeCase{{"quorvel://same", "quorvel://same"}, {"quorvel://same", "quorvel://same"}},
        IntakeCase{{"//host/no-scheme", "relative/path"}, {"//host/no-scheme", "relative/path"}}));

TEST_F(IntakeTest, AFileURLAloneLeavesNoTraceAndTheLauncherRunning) {
  delegate.applicationOpenURLs({url("file:///tmp/a.txt")});
  EXPECT_TRUE(platform.lines().empty());
  EXPECT_FALSE(platform.exitStatus());
  EXPECT_FALSE(platform.file(kHostStore));
}

TEST_F(IntakeTest, LaunchAndTerminationMessagesChangeNothing) {
  delegate.applicationDidFinishLaunching();
  delegate.applicationWillTerminate();
  EXPECT_TRUE(delegate.applicationSupportsSecureRestorableState());
  EXPECT_TRUE(platform.lines().empty());
  EXPECT_EQ(platform.fileWrites(), 0);
  EXPECT_TRUE(platform.requests().empty());
}

}  // namespace
}  // namespace quorvel::testing
