/*
 * Checks where the launcher's store is looked up: `launcherPlistURL(true)` derives it from the
 * group container and `launcherPlistURL(false)` from the application support folder, both answered
 * by the fixture's in-memory platform.
 */
#include "tests/core/core_fixture.h"

namespace quorvel::testing {
namespace {

using StoreLocationTest = CoreTest;

TEST_F(StoreLocationTest, TheSandboxedStoreLiesDirectlyInTheGroupContainer) {
  EXPECT_EQ(delegate.launcherPlistURL(true)->path(), kGroupStore);
}

TEST_F(StoreLocationTest, WithoutAGroupContainerThereIsNoSandboxedStore) {
  platform.setGroupContainer(kApplicationGroupIdentifier, std::nullopt);
  EXPECT_FALSE(delegate.launcherPlistURL(true));
}

TEST_F(StoreLocationTest, TheHostStoreLiesFourComponentsBelowApplicationSupport) {
  const auto location = delegate.launcherPlistURL(false);
  EXPECT_EQ(location->path(), kHostStore);
  // Dropping the file name and its folder leaves "Quorvel CC" as the last component, third from
  // the end of the path.
  EXPECT_EQ(location->deletingLastPathComponent().deletingLastPathComponent().lastPathComponent(),
            "Quorvel CC");
}

TEST_F(StoreLocationTest, MissingFoldersAreNamedButNotCreated) {
  InMemoryPlatform bare;
  bare.setApplicationSupportDirectory(kSupport);
  // The lookup now sees a platform where only the support directory was set.
  installPlatform(&bare);
  EXPECT_EQ(delegate.launcherPlistURL(false)->path(), kHostStore);
  EXPECT_FALSE(bare.fileExistsAtPath(kCommon));
}

TEST_F(StoreLocationTest, WithoutApplicationSupportTheHostStoreIsTheEmptyPath) {
  platform.setApplicationSupportDirectory(std::nullopt);
  const auto location = delegate.launcherPlistURL(false);
  // Unlike a missing group container, this still yields a value, so callers must check for an
  // empty path too.
  ASSERT_TRUE(location);
  EXPECT_EQ(location->path(), "");
}

TEST_F(StoreLocationTest, EveryCallAsksThePlatformAfresh) {
  platform.setGroupContainer(kApplicationGroupIdentifier, std::nullopt);
  EXPECT_FALSE(delegate.launcherPlistURL(true));
  platform.setGroupContainer(kApplicationGroupIdentifier, kGroup);
  EXPECT_TRUE(delegate.launcherPlistURL(true));
  delegate.launcherPlistURL(false);
  delegate.launcherPlistURL(false);
  // Two calls of each kind give two requests each: neither a found nor a missing folder is cached,
  // and neither kind asks for the other's folder.
  EXPECT_EQ(platform.groupContainerRequests(), 2);
  EXPECT_EQ(platform.applicationSupportRequests(), 2);
}

}  // namespace
}  // namespace quorvel::testing
