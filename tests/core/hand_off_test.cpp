/*
 * Follows a URL from its arrival at the delegate to the logged outcome, on the in-memory platform
 * of CoreTest. A test arranges registrations, running applications and broken stores, calls the
 * delegate, and reads the open request the platform captured. Requests stay open until the test
 * answers them: finish plays the system's answer to a request by its index, and runDeferredWork
 * runs the refusals that are reported after the call has returned. Result lines, logged outcomes
 * and the exit status are expected only after one of these steps.
 */
#include "tests/core/core_fixture.h"
#include "store/request_record.h"

#include <cerrno>
#include <functional>

namespace quorvel::testing {
namespace {

using Kind = InMemoryPlatform::OpenRequest::Kind;

constexpr const char* kTarget = "/Apps/Target.app";

// One row of the road table. The sandboxed flag reaches the store only through a registration, so
// it has no effect while registered is false.
struct RoadCase {
  const char* name;
  bool registered;  // a registration of "x" for kTarget
  bool sandboxed;
  bool running;
  Kind kind;
  std::optional<std::string> store;  // where the record lands; none for none
  bool createsNewInstance;
};

class RoadTest : public CoreTest, public ::testing::WithParamInterface<RoadCase> {};

// Arranges one state, hands over one URL and checks the single request, both stores and then the
// log. An unregistered scheme goes to the host, the bundle that contains the launcher.
TEST_P(RoadTest, TakesTheRoadOfTheTargetsStateAndFlag) {
  const RoadCase& c = GetParam();
  const std::string target = c.registered ? kTarget : kHost;
  if (c.registered) {
    platform.setFile(kGroupStore, registryXML(registrationXML("x", kTarget, c.sandboxed)));
  }
  // An application without a bundle URL runs in each case. It must match no target, or the rows
  // with running false would take the road of a running one.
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
  // Both stores are looked at, so a record in the wrong one fails too. An empty c.store equals
  // neither path, and then both must lack a record.
  for (const std::string& store : {std::string(kHostStore), kGroupStore}) {
    const bool expected = c.store == store;
    EXPECT_EQ(recordURL(store, target),
              expected ? std::optional<std::string>("x://open?id=1") : std::nullopt)
        << store;
  }
  // Arranging the registry with setFile does not count as a write, so zero means that direct
  // delivery left both stores untouched.
  if (!c.store) {
    EXPECT_EQ(platform.fileWrites(), 0);
  }
  // The outcome is logged with its line, scheme, target and road, and
  // nothing in the log holds the URL.
  ASSERT_TRUE(platform.finish(0, runningAt(30, target), std::nullopt));
  ASSERT_EQ(platform.loggedOutcomes().size(), 1u);
  const OutcomeRecord& logged = platform.loggedOutcomes()[0];
  EXPECT_EQ(logged, (OutcomeRecord{platform.lines().back(), "x", target,
                                   c.kind == Kind::OpenURLs ? "direct delivery" : "recorded launch",
                                   false}));
  for (const std::string& field : {logged.line, logged.scheme, logged.target, logged.road}) {
    EXPECT_EQ(field.find("open?id=1"), std::string::npos) << field;
  }
}

// Only a running target that is not sandboxed gets the URL directly. In the other rows it is
// recorded, in the group store for a sandboxed target and in the host store otherwise, and a new
// instance is asked for exactly when none runs. SandboxedRunning, for example, records in
// kGroupStore with createsNewInstance false.
INSTANTIATE_TEST_SUITE_P(
    FourCases, RoadTest,
    ::testing::Values(
        RoadCase{"HostNotRunning", false, false, false, Kind::OpenApplication, kHostStore, true},
        RoadCase{"HostRunning", false, false, true, Kind::OpenURLs, std::nullopt, false},
        RoadCase{"SandboxedNotRunning", true, true, false, Kind::OpenApplication, kGroupStore,
                 true},
        RoadCase{"SandboxedRunning", true, true, true, Kind::OpenApplication, kGroupStore, false},
        RoadCase{"UnsandboxedRegisteredRunning", true, false, true, Kind::OpenURLs, std::nullopt,
                 false},
        RoadCase{"UnsandboxedRegisteredNotRunning", true, false, false, Kind::OpenApplication,
                 kHostStore, true}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// The registered path ends in a slash, yet the request and the record use kHost without it. The
// registration's sandbox flag still counts, so the record lies in the group store, not in
// kHostStore.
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

// The match is read off the kind of request: the registration is not sandboxed, so a target found
// running gets OpenURLs and one not found gets OpenApplication.
TEST_P(RunningMatchTest, ComparesPathsExactlyButForCanonicalEquivalence) {
  platform.setFile(kGroupStore,
                   registryXML(registrationXML("x", GetParam().registered, false)));
  platform.setRunningApplications({runningAt(5, GetParam().running)});
  delegate.handOffURL(url("x://a"));
  EXPECT_EQ(platform.requests()[0].kind,
            GetParam().matches ? Kind::OpenURLs : Kind::OpenApplication);
}

// The accented e is one code point, C3 A9, in the first spelling and a plain e with the combining
// accent CC 81 in the second; they compare equal. Letter case does not fold, and a longer path
// that merely starts with the registered one is another application.
INSTANTIATE_TEST_SUITE_P(
    Paths, RunningMatchTest,
    ::testing::Values(MatchCase{"Same", "/Apps/T.app", "/Apps/T.app", true},
                      MatchCase{"TrailingSlash", "/Apps/T.app/", "/Apps/T.app", true},
                      MatchCase{"LetterCase", "/Apps/T.app", "/apps/t.app", false},
                      MatchCase{"PrecomposedAndDecomposed", "/Apps/Caf\xc3\xa9.app",
                                "/Apps/Cafe\xcc\x81.app", true},
                      MatchCase{"Prefix", "/Apps/T.app", "/Apps/T.app2", false}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// The running instance has its real path; a registration through a link
// reaches it, and its record is filed under the key it computes itself.
TEST_F(CoreTest, ATargetRegisteredThroughALinkIsFoundRunningAndKeyedByItsRealPath) {
  platform.setSymbolicLink("/link", "/Apps");
  platform.setFile(kGroupStore, registryXML(registrationXML("x", "/link/T.app", true)));
  platform.setRunningApplications({runningAt(5, "/Apps/T.app")});
  delegate.handOffURL(url("x://a"));
  ASSERT_EQ(platform.requests().size(), 1u);
  EXPECT_EQ(platform.requests()[0].application.path(), "/Apps/T.app");
  EXPECT_FALSE(platform.requests()[0].configuration.createsNewApplicationInstance);
  // recordURL computes the key from the real path, so a record filed under the key of /link/T.app
  // would not be found.
  EXPECT_EQ(recordURL(kGroupStore, "/Apps/T.app"), "x://a");
  ASSERT_TRUE(platform.finish(0, runningAt(5, "/Apps/T.app"), std::nullopt));
  // A host takes its record at a start or at a broadcast. This one already runs, so the broadcast
  // after the successful open is what makes it look.
  EXPECT_EQ(platform.broadcasts().size(), 1u);
}

// A request for each instance would deliver the same URL twice.
TEST_F(CoreTest, TwoRunningInstancesOfTheTargetCountAsOne) {
  platform.setRunningApplications({runningAt(5, kHost), runningAt(6, kHost)});
  delegate.handOffURL(url("x://a"));
  ASSERT_EQ(platform.requests().size(), 1u);
  EXPECT_EQ(platform.requests()[0].kind, Kind::OpenURLs);
}

// Two URLs in one call give two open requests but one record, since both are filed under the
// host's key. The list grows from older to older, first, and then to older, first, second, while
// QuorvelURI holds just the newest.
TEST_F(CoreTest, URLsForOneTargetAreAllKeptOldestFirstWithTheNewestAlsoAlone) {
  // A record as older launchers wrote it: its URL stays the oldest.
  platform.setFile(kHostStore, plistXML("<dict><key>" + entryKey(kHost) +
                                        "</key><dict><key>QuorvelURI</key>"
                                        "<string>x://older</string></dict></dict>"));
  delegate.applicationOpenURLs({url("x://first"), url("x://second")});
  EXPECT_EQ(platform.requests().size(), 2u);
  EXPECT_EQ(recordURL(kHostStore, kHost), "x://second");
  EXPECT_EQ(pendingURLs(storeAt(kHostStore)->valueForKey(entryKey(kHost))),
            (std::vector<std::string>{"x://older", "x://first", "x://second"}));
  EXPECT_EQ(storeAt(kHostStore)->count(), 1u);
}

TEST_F(CoreTest, ARecordAtItsBoundDropsItsOldestURLAndSaysSo) {
  std::vector<std::string> full;
  for (std::size_t i = 0; i < kMaxPendingURLs; ++i) full.push_back("x://" + std::to_string(i));
  PropertyList store = PropertyList::dictionary();
  store.setValue(entryKey(kHost), *recordOf(full));
  platform.setFile(kHostStore, *store.xml());
  delegate.handOffURL(url("x://newest"));
  const auto urls = pendingURLs(storeAt(kHostStore)->valueForKey(entryKey(kHost)));
  ASSERT_EQ(urls.size(), kMaxPendingURLs);
  EXPECT_EQ(urls.front(), "x://1");
  EXPECT_EQ(urls.back(), "x://newest");
  EXPECT_EQ(platform.lines(), std::vector<std::string>{
                                  std::string("Dropped the oldest URL waiting for ") + kHost +
                                  ": a request record holds at most 256"});
}

// The reason is compared only for sandboxed targets; the test returns earlier for the others, so
// their rows leave it empty.
struct UnrecordedCase {
  const char* name;
  bool sandboxed;
  std::function<void(InMemoryPlatform&)> breakStore;
  std::string reason;  // after "the URL could not be recorded ...: "
};

class UnrecordedTest : public CoreTest, public ::testing::WithParamInterface<UnrecordedCase> {};

// A URL that cannot be recorded never vanishes behind a success line: an
// application that is not sandboxed is started with it as its argument, a
// sandboxed one fails with the reason.
TEST_P(UnrecordedTest, AURLThatCannotBeRecordedIsHandedOverOrReportedAsAFailure) {
  const auto& c = GetParam();
  // The registration goes in before the store is broken, because the group store holds both the
  // scheme registry and the records of sandboxed targets. A lock or a read-only file stops the
  // record but not the lookup: the failure still names kTarget.
  platform.setFile(kGroupStore, registryXML(registrationXML("x", kTarget, c.sandboxed)));
  c.breakStore(platform);
  delegate.handOffURL(url("x://a"));
  EXPECT_EQ(platform.fileWrites(), 0);
  // The target does not run, so with a working store this would be a recorded launch; here the URL
  // goes along with the open request instead.
  if (!c.sandboxed) {
    ASSERT_EQ(platform.requests().size(), 1u);
    EXPECT_EQ(platform.requests()[0].kind, Kind::OpenURLs);
    EXPECT_EQ(platform.requests()[0].urls, std::vector<Url>{url("x://a")});
    EXPECT_EQ(platform.requests()[0].application.path(), kTarget);
    return;
  }
  EXPECT_TRUE(platform.requests().empty());
  // The failure is queued and printed by the deferred work, so the lines are read after this step.
  EXPECT_EQ(platform.runDeferredWork(), 1u);
  ASSERT_FALSE(platform.lines().empty());
  EXPECT_EQ(platform.lines().back(),
            std::string("Failed to open application: the URL could not be recorded for the "
                        "application at ") +
                kTarget + ": " + c.reason);
  // A failed hand-off still ends the launcher with status 0; the printed line carries the failure.
  EXPECT_EQ(platform.exitStatus(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Stores, UnrecordedTest,
    ::testing::Values(
        UnrecordedCase{"CommonFolderMissing", false,
                       [](InMemoryPlatform& p) { p.setApplicationSupportDirectory("/elsewhere"); },
                       ""},
        UnrecordedCase{"HostStoreLocked", false,
                       [](InMemoryPlatform& p) { p.setLockedElsewhere(kHostStore, true); }, ""},
        UnrecordedCase{"HostStoreReadFails", false,
                       [](InMemoryPlatform& p) {
                         // The file must exist for its read to fail; a missing host store would
                         // simply be created.
                         p.setFile(kHostStore, plistXML("<dict/>"));
                         p.setUnreadable(kHostStore);
                       },
                       ""},
        UnrecordedCase{"GroupStoreLocked", true,
                       [](InMemoryPlatform& p) { p.setLockedElsewhere(kGroupStore, true); },
                       "cannot lock \"" + kGroupStore +
                           "\": the store is locked by another program"},
        UnrecordedCase{"GroupStoreReadOnly", true,
                       [](InMemoryPlatform& p) { p.setReadOnly(kGroupStore); },
                       "cannot write \"" + kGroupStore + "\": Permission denied"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

struct TooLongCase {
  const char* name;
  bool recordable;  // the host's store takes the record
};

class TooLongForArguments : public CoreTest, public ::testing::WithParamInterface<TooLongCase> {};

// A URL that the running host takes neither over the bus nor as an
// argument goes through its request record; when that cannot be written
// either, the delivery fails, and the hand-off does not go round again.
TEST_P(TooLongForArguments, AURLGoesThroughTheRecordOrFailsOnce) {
  // E2BIG is the system's code for an argument list that is too long. The delegate answers it with
  // a second attempt instead of a result line.
  const PlatformError tooLong{E2BIG,
                              "cannot open the application \"App\" at /V/Host.app: too long"};
  platform.setRunningApplications({runningAt(20, kHost)});
  if (!GetParam().recordable) platform.setLockedElsewhere(kHostStore, true);
  delegate.handOffURL(url("x://long"));
  ASSERT_EQ(platform.requests().size(), 1u);
  EXPECT_EQ(platform.requests()[0].kind, Kind::OpenURLs);
  EXPECT_EQ(platform.fileWrites(), 0);

  // A result line, for counting: the store's own errors are printed too.
  const auto results = [&] {
    std::vector<std::string> found;
    for (const std::string& line : platform.lines()) {
      if (line.starts_with("Successfully") || line.starts_with("Failed")) found.push_back(line);
    }
    return found;
  };
  ASSERT_TRUE(platform.finish(0, std::nullopt, tooLong));
  ASSERT_EQ(platform.requests().size(), 2u);
  EXPECT_TRUE(results().empty()) << "the first road's failure is not the outcome";
  // Still unset: the launcher must not end while the second attempt is open.
  EXPECT_FALSE(platform.exitStatus());
  const auto& second = platform.requests()[1];
  if (GetParam().recordable) {
    EXPECT_EQ(recordURL(kHostStore, kHost), "x://long");
    EXPECT_EQ(second.kind, Kind::OpenApplication);
    EXPECT_FALSE(second.configuration.createsNewApplicationInstance);
    ASSERT_TRUE(platform.finish(1, runningAt(20, kHost), std::nullopt));
    EXPECT_EQ(results(), std::vector<std::string>{"Successfully opened application: App"});
    EXPECT_EQ(platform.broadcasts(), std::vector<std::string>{kOpenURLNotification});
    EXPECT_EQ(platform.loggedOutcomes().back().road, "recorded launch");
  } else {
    // With the store locked the URL cannot be recorded, so the fallback for targets that are not
    // sandboxed hands it over as an argument once more.
    EXPECT_EQ(second.kind, Kind::OpenURLs);
    ASSERT_TRUE(platform.finish(1, std::nullopt, tooLong));
    // The second failure is final. A third request would mean that the two fallbacks keep calling
    // each other.
    EXPECT_EQ(platform.requests().size(), 2u);
    EXPECT_EQ(results(), std::vector<std::string>{"Failed to open URL at applaction: " +
                                                  tooLong.localizedDescription});
    EXPECT_TRUE(platform.broadcasts().empty());
  }
  EXPECT_EQ(platform.exitStatus(), 0);
}

INSTANTIATE_TEST_SUITE_P(Roads, TooLongForArguments,
                         ::testing::Values(TooLongCase{"Recordable", true},
                                           TooLongCase{"StoreLocked", false}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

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
  // Kept to show that the group store, which holds the registration, stays the same byte for byte.
  const std::string before = *platform.file(kGroupStore);

  delegate.handOffURL(url("x://loop"));

  EXPECT_TRUE(platform.requests().empty());
  EXPECT_TRUE(platform.lines().empty()) << "reported inside the call";
  EXPECT_EQ(platform.runDeferredWork(), 1u);
  ASSERT_EQ(platform.lines().size(), 1u);
  // The path goes through Url so that a trailing slash in the registration is gone from the
  // expected text, as it is from the printed one.
  EXPECT_EQ(platform.lines()[0], "Failed to open application: the application at " +
                                     Url::fileURLWithPath(GetParam().registered).path() +
                                     " is this launcher's own bundle, which does not open itself");
  EXPECT_EQ(platform.exitStatus(), 0);
  EXPECT_EQ(platform.file(kGroupStore), before);
  EXPECT_FALSE(platform.file(kHostStore));
  ASSERT_EQ(platform.loggedOutcomes().size(), 1u);
  EXPECT_EQ(platform.loggedOutcomes()[0].road, "refused");
  EXPECT_TRUE(platform.loggedOutcomes()[0].failed);
}

// The refusal covers the launcher's bundle with or without a trailing slash, sandboxed or not, and
// a bundle nested inside it.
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

// The registry names the application a link is for; the host is no
// fallback for a registry that could not be read. Bytes that are no list
// hold no registration, and those links still go to the host.
TEST_F(CoreTest, ALinkWhoseSchemeRegistryCannotBeReadGoesToNoApplication) {
  platform.setFile(kGroupStore, registryXML(registrationXML("x", kTarget, false)));
  // The file exists but reading it fails, so the launcher cannot know whether the scheme is
  // registered. With a missing file it can, and the host is the target.
  platform.setUnreadable(kGroupStore);
  const std::string before = *platform.file(kGroupStore);

  delegate.handOffURL(url("x://sign-in?code=1"));

  EXPECT_TRUE(platform.requests().empty());
  EXPECT_EQ(platform.runDeferredWork(), 1u);
  ASSERT_EQ(platform.lines().size(), 1u);
  // rfind with position 0 matches only at the start, so this checks a prefix and leaves the reason
  // of the failed read open.
  EXPECT_EQ(platform.lines()[0].rfind("Failed to open application: the scheme registry cannot "
                                      "be read: " + kGroupStore + ": ",
                                      0),
            0u)
      << platform.lines()[0];
  EXPECT_NE(platform.lines()[0].find("not sent to the host application at " +
                                     std::string(kHost) + " in its place"),
            std::string::npos)
      << platform.lines()[0];
  EXPECT_EQ(platform.exitStatus(), 0);
  EXPECT_EQ(platform.file(kGroupStore), before);
  EXPECT_FALSE(platform.file(kHostStore));
  ASSERT_EQ(platform.loggedOutcomes().size(), 1u);
  EXPECT_EQ(platform.loggedOutcomes()[0].road, "none");
  // The log names the host as target although nothing was sent to it; the road and the failed flag
  // tell the difference.
  EXPECT_EQ(platform.loggedOutcomes()[0].target, kHost);
  EXPECT_TRUE(platform.loggedOutcomes()[0].failed);
}

// Evil.app is relative, so the registration is dropped and the host takes its place. The warning
// goes to the error lines, while the result lines stay empty because the request has not been
// finished.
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

namespace quorvel::testing {
namespace {

// In an AppImage the launcher and its host lie in a mount made for this run
// only; the record is filed under the image's key, where the host, run from
// another mount, looks for it, and a failed start takes it back from there.
TEST_F(CoreTest, InAnAppImageTheRecordIsKeyedByTheImageAndTakenBackFromThere) {
  const std::string mount = "/tmp/.mount_run1";
  const std::string host = mount + "/Host.app";
  platform.setMainBundle(host + "/Contents/Applications/QuorvelLauncher.app");
  platform.setImageMount(ImageMount{mount, "/home/u/Host.AppImage"});
  delegate.handOffURL(url("quorvel://a"));
  ASSERT_EQ(platform.requests().size(), 1u);
  EXPECT_EQ(platform.requests()[0].application.path(), host);
  // The image path replaces the mount part of the host's path: /tmp/.mount_run1/Host.app becomes
  // /home/u/Host.AppImage/Host.app. A key made from the mount would differ in another run.
  const std::string key = entryKey("/home/u/Host.AppImage/Host.app");
  ASSERT_TRUE(storeAt(kHostStore));
  EXPECT_TRUE(storeAt(kHostStore)->valueForKey(key));
  EXPECT_FALSE(storeAt(kHostStore)->valueForKey(entryKey(host)));
  // The removal after a failed start must compute the same key; with the key of the mount path it
  // would miss the record and leave the URL waiting.
  ASSERT_TRUE(platform.finish(0, std::nullopt, PlatformError{ENOEXEC, "no start"}));
  EXPECT_FALSE(storeAt(kHostStore)->valueForKey(key));
}

}  // namespace
}  // namespace quorvel::testing
