#include <gtest/gtest.h>

#include "store/application_key.h"

namespace quorvel {
namespace {

TEST(ApplicationKey, HashesBytesWithMultiplyAndAdd) {
  EXPECT_EQ(applicationKey("abc"), "b885c8b");
  EXPECT_EQ(applicationKey(""), "1505");
}

TEST(ApplicationKey, ALongPathWrapsToAtMostSixteenDigits) {
  const std::string key = applicationKey(std::string(500, 'z'));
  EXPECT_LE(key.size(), 16u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(key.front(), '0');
}

TEST(ApplicationKey, PrecomposedAndDecomposedPathsHaveDifferentKeys) {
  EXPECT_NE(applicationKey("/Apps/Caf\xc3\xa9.app"), applicationKey("/Apps/Cafe\xcc\x81.app"));
}

}  // namespace
}  // namespace quorvel
