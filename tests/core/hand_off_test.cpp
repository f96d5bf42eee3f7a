#include "tests/core/core_fixture.h"

namespace quorvel::testing {
namespace {

using Kind = InMemoryPlatform::OpenRequest::Kind;

constexpr const char* kTarget = "/Apps/Target.app";

struct RoadCase {
  const char* name;
  bool registered;  // a registration of "x" for kTarget
  bool sandboxed;
  bool running;
  Kind kind;
  const char* store;  // where the record lands; nullptr for none
  bool createsNewInstance;
};

class RoadTest : public CoreTest, public ::testing::WithParamInterface<RoadCase> {};

TEST_P(RoadTest, TakesTheRoadOfTheTargetsStateAndFlag) {
  const RoadCase& c = GetParam();
  const std::string target = c.registered ? kTarget : kHost;
  if (c.registered) {
    platform.setFile(kGroupStore, registryXML(registrationXML("x", kTarget, c.sandboxed)));
  }
  std::vector<RunningApplication> running{RunningApplication{1, std::nullopt, "bundleless"}};
  if (c.running) running.push_back(runningAt(20, target));
  platform.setRunningApplications(running);

  delegate.handOffURL(url("x://open?id=1"));

  ASSERT_EQ(platform.requests().size(), 1u);
  const auto& request = platform.requests()[0];
  EXPECT_EQ(request.kind, c.kind);
  EXPECT_EQ(request.application.path(), target);
  EXPECT_EQ(request.configuration,
            (OpenConfiguration{c.createsNewInstance, /*activates=*/true, /*hides=*/false}));
  if (c.kind == Kind::OpenURLs) {
    ASSERT_EQ(request.urls.size(), 1u);
    EXPECT_EQ(request.urls[0], url("x://open?id=1"));
  }
  for (const char* store : {kHostStore, kGroupStore}) {
    const bool expected = c.store != nullptr && std::string(store) == c.store;
    EXPECT_EQ(recordURL(store, target),
              expected ? std::optional<std::string>("x://open?id=1") : std::nullopt)
        << store;
  }
  if (c.store == nullptr) {
    EXPECT_EQ(platform.fileWrites(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    FourCases, RoadTest,
    ::testing::Values(
        RoadCase{"HostNotRunning", false, false, false, Kind::OpenApplication, kHostStore, true},
        RoadCase{"HostRunning", false, false, true, Kind::OpenURLs, nullptr, false},
        RoadCase{"SandboxedNotRunning", true, true, false, Kind::OpenApplication, kGroupStore,
                 true},
        RoadCase{"SandboxedRunning", true, true, true, Kind::OpenApplication, kGroupStore, false},
        RoadCase{"UnsandboxedRegisteredRunning", true, false, true, Kind::OpenURLs, nullptr,
                 false},
        RoadCase{"UnsandboxedRegisteredNotRunning", true, false, false, Kind::OpenApplication,
                 kHostStore, true}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(CoreTest, ARegistrationOfTheHostKeepsTheHostWithTheRegisteredFlag) {
  platform.setFile(kGroupStore, registryXML(registrationXML("x", std::string(kHost) + "/", true)));
  delegate.handOffURL(url("x://a"));
  EXPECT_EQ(platform.requests()[0].application.path(), kHost);
  EXPECT_EQ(recordURL(kGroupStore, kHost), "x://a");
}

struct MatchCase {
  const char* name;
  std::string registered;
  std::string running;
  bool matches;
};

class RunningMatchTest : public CoreTest, public ::testing::WithParamInterface<MatchCase> {};

TEST_P(RunningMatchTest, ComparesPathsExactlyButForCanonicalEquivalence) {
  platform.setFile(kGroupStore,
                   registryXML(registrationXML("x", GetParam().registered, false)));
  platform.setRunningApplications({runningAt(5, GetParam().running)});
  delegate.handOffURL(url("x://a"));
  EXPECT_EQ(platform.requests()[0].kind,
            GetParam().matches ? Kind::OpenURLs : Kind::OpenApplication);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, RunningMatchTest,
    ::testing::Values(MatchCase{"Same", "/Apps/T.app", "/Apps/T.app", true},
                      MatchCase{"TrailingSlash", "/Apps/T.app/", "/Apps/T.app", true},
                      MatchCase{"LetterCase", "/Apps/T.app", "/apps/t.app", false},
                      MatchCase{"PrecomposedAndDecomposed", "/Apps/Caf\xc3\xa9.app",
                                "/Apps/Cafe\xcc\x81.app", true},
                      MatchCase{"Prefix", "/Apps/T.app", "/Apps/T.app2", false}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(CoreTest, TwoRunningInstancesOfTheTargetCountAsOne) {
  platform.setRunningApplications({runningAt(5, kHost), runningAt(6, kHost)});
  delegate.handOffURL(url("x://a"));
  ASSERT_EQ(platform.requests().size(), 1u);
  EXPECT_EQ(platform.requests()[0].kind, Kind::OpenURLs);
}

TEST_F(CoreTest, LaterRecordsForOneTargetReplaceEarlierOnes) {
  delegate.applicationOpenURLs({url("x://first"), url("x://second")});
  EXPECT_EQ(platform.requests().size(), 2u);
  EXPECT_EQ(recordURL(kHostStore, kHost), "x://second");
  EXPECT_EQ(storeAt(kHostStore)->count(), 1u);
}

TEST_F(CoreTest, AFailedStoreWriteStillOpensTheTarget) {
  InMemoryPlatform bare;  // no Common folder
  bare.setMainBundle(std::string(kHost) + "/Contents/Applications/QuorvelLauncher.app");
  bare.setApplicationSupportDirectory(kSupport);
  installPlatform(&bare);
  delegate.handOffURL(url("x://a"));
  ASSERT_EQ(bare.requests().size(), 1u);
  EXPECT_EQ(bare.requests()[0].kind, Kind::OpenApplication);
  ASSERT_EQ(bare.lines().size(), 1u);
  EXPECT_EQ(bare.lines()[0].rfind("error in writing file: ", 0), 0u);
}

struct SelfCase {
  const char* name;
  std::string registered;
  bool sandboxed;
};

class SelfTargetTest : public CoreTest, public ::testing::WithParamInterface<SelfCase> {};

TEST_P(SelfTargetTest, ALauncherNeverOpensItsOwnBundleAndRecordsNothingForIt) {
  const std::string launcher = std::string(kHost) + "/Contents/Applications/QuorvelLauncher.app";
  platform.setFile(kGroupStore, registryXML(registrationXML("x", GetParam().registered,
                                                            GetParam().sandboxed)));
  // The launcher itself runs, so a registration of it looks like a running
  // target, the road that would start it again with the URL.
  platform.setRunningApplications({runningAt(7, launcher, "QuorvelLauncher")});
  const std::string before = *platform.file(kGroupStore);

  delegate.handOffURL(url("x://loop"));

  EXPECT_TRUE(platform.requests().empty());
  EXPECT_TRUE(platform.lines().empty()) << "reported inside the call";
  EXPECT_EQ(platform.runDeferredWork(), 1u);
  ASSERT_EQ(platform.lines().size(), 1u);
  EXPECT_EQ(platform.lines()[0], "Failed to open application: the application at " +
                                     Url::fileURLWithPath(GetParam().registered).path() +
                                     " is this launcher's own bundle, which does not open itself");
  EXPECT_EQ(platform.exitStatus(), 0);
  EXPECT_EQ(platform.file(kGroupStore), before);
  EXPECT_FALSE(platform.file(kHostStore));
}

INSTANTIATE_TEST_SUITE_P(
    OwnBundle, SelfTargetTest,
    ::testing::Values(
        SelfCase{"TheBundle", "/V/Host.app/Contents/Applications/QuorvelLauncher.app", false},
        SelfCase{"TheBundleSandboxed", "/V/Host.app/Contents/Applications/QuorvelLauncher.app/",
                 true},
        SelfCase{"ABundleInsideIt",
                 "/V/Host.app/Contents/Applications/QuorvelLauncher.app/Contents/Inner.app",
                 false}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(CoreTest, ARegistrationWithARelativePathCountsAsNoneAndSaysSo) {
  platform.setFile(kGroupStore, registryXML(registrationXML("x", "Evil.app", false)));
  delegate.handOffURL(url("x://a"));
  ASSERT_EQ(platform.requests().size(), 1u);
  EXPECT_EQ(platform.requests()[0].application.path(), kHost);
  EXPECT_EQ(recordURL(kHostStore, kHost), "x://a");
  EXPECT_EQ(platform.errorLines(),
            std::vector<std::string>{"quorvel-launcher: ignoring the registration of \"x\": its "
                                     "URL \"Evil.app\" is not an absolute path"});
  EXPECT_TRUE(platform.lines().empty());
}

}  // namespace
}  // namespace quorvel::testing
