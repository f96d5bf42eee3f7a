#include "store/entry_key.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(EntryKey, HashesBytesWithMultiplyAndAdd) {
  EXPECT_EQ(entryKey("abc"), "b885c8b");
  EXPECT_EQ(entryKey(""), "1505");
}

TEST(EntryKey, ALongPathWrapsToAtMostSixteenDigits) {
  const std::string key = entryKey(std::string(500, 'z'));
  EXPECT_LE(key.size(), 16u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(key.front(), '0');
}

TEST(EntryKey, PrecomposedAndDecomposedPathsHaveDifferentKeys) {
  EXPECT_NE(entryKey("/Apps/Caf\xc3\xa9.app"), entryKey("/Apps/Cafe\xcc\x81.app"));
}

}  // namespace
}  // namespace quorvel

namespace quorvel {
namespace {

struct ImageKeyCase {
  const char* name;
  const char* target;
  const char* own;  // the bundle of the program that computes the key
  std::optional<ImageMount> image;
  const char* keyedPath;  // the path whose key, made from the path alone, it is
};

class EntryKeyInAnImage : public ::testing::TestWithParam<ImageKeyCase> {};

// Each run of an AppImage mounts it at a new folder; the key is the same
// for all of them only when made from the image file. Anywhere else the key
// stays the one that stores already hold.
TEST_P(EntryKeyInAnImage, IsMadeFromTheImageOnlyWhenBothBundlesLieInItsMount) {
  const ImageKeyCase& c = GetParam();
  EXPECT_EQ(entryKey(c.target, c.own, c.image), entryKey(c.keyedPath));
}

const ImageMount kMount{"/tmp/.mount_abc", "/home/u/Demo.AppImage"};
const char* const kLauncherInMount = "/tmp/.mount_abc/Host.app/Contents/Applications/L.app";

INSTANTIATE_TEST_SUITE_P(
    , EntryKeyInAnImage,
    ::testing::Values(
        ImageKeyCase{"BothInsideTheMount", "/tmp/.mount_abc/Host.app", kLauncherInMount, kMount,
                     "/home/u/Demo.AppImage/Host.app"},
        ImageKeyCase{"ANestedTargetInsideTheMount", "/tmp/.mount_abc/usr/Apps/T.app",
                     kLauncherInMount, kMount, "/home/u/Demo.AppImage/usr/Apps/T.app"},
        ImageKeyCase{"ATargetOutsideTheMount", "/Apps/T.app", kLauncherInMount, kMount,
                     "/Apps/T.app"},
        ImageKeyCase{"ATargetInAFolderThatOnlyBeginsLikeTheMount", "/tmp/.mount_abcd/Host.app",
                     kLauncherInMount, kMount, "/tmp/.mount_abcd/Host.app"},
        ImageKeyCase{"ATargetThatIsTheMountItself", "/tmp/.mount_abc", kLauncherInMount, kMount,
                     "/tmp/.mount_abc"},
        ImageKeyCase{"TheLauncherOutsideTheMount", "/tmp/.mount_abc/Host.app",
                     "/opt/Host.app/Contents/Applications/L.app", kMount,
                     "/tmp/.mount_abc/Host.app"},
        ImageKeyCase{"TheLauncherInAFolderThatOnlyBeginsLikeTheMount", "/tmp/.mount_abc/Host.app",
                     "/tmp/.mount_abcd/Host.app/Contents/Applications/L.app", kMount,
                     "/tmp/.mount_abc/Host.app"},
        ImageKeyCase{"NoImage", "/tmp/.mount_abc/Host.app", kLauncherInMount, std::nullopt,
                     "/tmp/.mount_abc/Host.app"},
        ImageKeyCase{"AnImageWithoutItsFile", "/tmp/.mount_abc/Host.app", kLauncherInMount,
                     ImageMount{"/tmp/.mount_abc", ""}, "/tmp/.mount_abc/Host.app"},
        ImageKeyCase{"AMountOfTheWholeTree", "/Host.app", "/Host.app/Contents/Applications/L.app",
                     ImageMount{"", "/home/u/Demo.AppImage"}, "/Host.app"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

}  // namespace
}  // namespace quorvel
