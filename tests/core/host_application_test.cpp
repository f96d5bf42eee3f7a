/*
 * Checks how the host application's path is derived from the launcher's own bundle path, by
 * changing the main bundle and asking the delegate again.
 */
#include "tests/core/core_fixture.h"

namespace quorvel::testing {
namespace {

struct HostCase {
  const char* launcherBundle;
  const char* host;
};

class HostApplicationTest : public CoreTest, public ::testing::WithParamInterface<HostCase> {};

TEST_P(HostApplicationTest, StripsApplicationsThenContentsAtMostOnceEach) {
  platform.setMainBundle(GetParam().launcherBundle);
  EXPECT_EQ(delegate.hostApplicationURL().path(), GetParam().host);
}

// The bundle name goes first, then one "Applications", then one "Contents", in that order and with
// exact letter case. Of /V/Host.app/Contents/Applications/Applications only the last folder is
// stripped, since "Contents" is not next. At the root the result stays "/".
INSTANTIATE_TEST_SUITE_P(
    Locations, HostApplicationTest,
    ::testing::Values(
        HostCase{"/V/Host.app/Contents/Applications/Launcher.app", "/V/Host.app"},
        HostCase{"/V/Host.app/Contents/Launcher.app", "/V/Host.app"},
        HostCase{"/V/Host.app/Contents/Applications/Applications/Launcher.app",
                 "/V/Host.app/Contents/Applications"},
        HostCase{"/V/Host.app/Applications/Contents/Launcher.app", "/V/Host.app/Applications"},
        HostCase{"/V/Host.app/contents/applications/Launcher.app",
                 "/V/Host.app/contents/applications"},
        HostCase{"/V/Host.app/Contents/Applications2/Launcher.app",
                 "/V/Host.app/Contents/Applications2"},
        HostCase{"/Applications/Launcher.app", "/"},
        HostCase{"/home/u/Downloads/Launcher.app", "/home/u/Downloads"},
        HostCase{"/Launcher.app", "/"}));

}  // namespace
}  // namespace quorvel::testing
