/*
 * Checks the keys made from bundle paths: first the plain hash of a path, then which path gets
 * hashed. The second part is table-driven: an EntryKeyCase row gives entryKeyFor its target, own
 * bundle and image, and the result must equal applicationKey of the expected path. Both sides of
 * that comparison use applicationKey, so the rows test the choice of path, while the fixed strings
 * in the first test pin the hash.
 */
#include <gtest/gtest.h>

#include "store/application_key.h"

namespace quorvel {
namespace {

TEST(ApplicationKey, HashesBytesWithMultiplyAndAdd) {
  // The hash starts at 5381, hex 1505, and takes hash * 33 + byte: 177670 after "a", 5863208 after
  // "b", 193485963 after "c", which is b885c8b in hex.
  EXPECT_EQ(applicationKey("abc"), "b885c8b");
  EXPECT_EQ(applicationKey(""), "1505");
}

TEST(ApplicationKey, ALongPathWrapsToAtMostSixteenDigits) {
  const std::string key = applicationKey(std::string(500, 'z'));
  // Sixteen hex digits hold 64 bits, so the sum has to wrap there; the key is lower case and has
  // no zero padding.
  EXPECT_LE(key.size(), 16u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(key.front(), '0');
}

TEST(ApplicationKey, PrecomposedAndDecomposedPathsHaveDifferentKeys) {
  // The accented letter is one code point (C3 A9) here and "e" plus a combining accent (CC 81)
  // there. The key depends on the bytes, without Unicode normalization.
  EXPECT_NE(applicationKey("/Apps/Caf\xc3\xa9.app"), applicationKey("/Apps/Cafe\xcc\x81.app"));
}

}  // namespace
}  // namespace quorvel

namespace quorvel {
namespace {

struct EntryKeyCase {
  const char* name;
  const char* target;
  const char* own;  // the bundle of the program that computes the key
  std::optional<ImageMount> image;
  const char* keyedPath;  // the path whose applicationKey the key is
};

class EntryKey : public ::testing::TestWithParam<EntryKeyCase> {};

// Each run of an AppImage mounts it at a new folder; the key is the same
// for all of them only when made from the image file. Anywhere else the key
// stays the one that stores already hold.
TEST_P(EntryKey, IsMadeFromTheImageOnlyWhenBothBundlesLieInItsMount) {
  const EntryKeyCase& c = GetParam();
  EXPECT_EQ(entryKeyFor(c.target, c.own, c.image), applicationKey(c.keyedPath));
}

const ImageMount kMount{"/tmp/.mount_abc", "/home/u/Demo.AppImage"};
const char* const kLauncherInMount = "/tmp/.mount_abc/Host.app/Contents/Applications/L.app";

// A mount matches by whole folder names: cutting "/tmp/.mount_abc" off "/tmp/.mount_abcd/Host.app"
// would leave "d/Host.app" and a wrong key. An empty mount path begins any path, so it must count
// as no mount.
INSTANTIATE_TEST_SUITE_P(
    , EntryKey,
    ::testing::Values(
        EntryKeyCase{"BothInsideTheMount", "/tmp/.mount_abc/Host.app", kLauncherInMount, kMount,
                     "/home/u/Demo.AppImage/Host.app"},
        EntryKeyCase{"ANestedTargetInsideTheMount", "/tmp/.mount_abc/usr/Apps/T.app",
                     kLauncherInMount, kMount, "/home/u/Demo.AppImage/usr/Apps/T.app"},
        EntryKeyCase{"ATargetOutsideTheMount", "/Apps/T.app", kLauncherInMount, kMount,
                     "/Apps/T.app"},
        EntryKeyCase{"ATargetInAFolderThatOnlyBeginsLikeTheMount", "/tmp/.mount_abcd/Host.app",
                     kLauncherInMount, kMount, "/tmp/.mount_abcd/Host.app"},
        EntryKeyCase{"ATargetThatIsTheMountItself", "/tmp/.mount_abc", kLauncherInMount, kMount,
                     "/tmp/.mount_abc"},
        EntryKeyCase{"TheLauncherOutsideTheMount", "/tmp/.mount_abc/Host.app",
                     "/opt/Host.app/Contents/Applications/L.app", kMount,
                     "/tmp/.mount_abc/Host.app"},
        EntryKeyCase{"TheLauncherInAFolderThatOnlyBeginsLikeTheMount", "/tmp/.mount_abc/Host.app",
                     "/tmp/.mount_abcd/Host.app/Contents/Applications/L.app", kMount,
                     "/tmp/.mount_abc/Host.app"},
        EntryKeyCase{"NoImage", "/tmp/.mount_abc/Host.app", kLauncherInMount, std::nullopt,
                     "/tmp/.mount_abc/Host.app"},
        EntryKeyCase{"AnImageWithoutItsFile", "/tmp/.mount_abc/Host.app", kLauncherInMount,
                     ImageMount{"/tmp/.mount_abc", ""}, "/tmp/.mount_abc/Host.app"},
        EntryKeyCase{"AMountOfTheWholeTree", "/Host.app", "/Host.app/Contents/Applications/L.app",
                     ImageMount{"", "/home/u/Demo.AppImage"}, "/Host.app"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

}  // namespace
}  // namespace quorvel
