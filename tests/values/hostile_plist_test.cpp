// Property lists built to hurt the reader: nesting far past any real store,
// and binary objects that contain themselves.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "values/property_list.h"
#include "tests/support/binary_plist.h"

namespace quorvel {
namespace {

std::string nestedXML(const std::string& open, const std::string& close, std::size_t depth) {
  std::string xml = "<plist version=\"1.0\">";
  for (std::size_t i = 0; i < depth; ++i) xml += open;
  for (std::size_t i = 0; i < depth; ++i) xml += close;
  return xml + "</plist>";
}

// A binary list of one-element arrays, object i holding a reference to
// `next(i)`; the last object is an empty array unless `next` says otherwise.
template <typename Next>
std::string binaryArrays(std::size_t count, Next next) {
  return testing::binaryArrayGraph(count, [&](std::size_t i) {
    const long child = next(i);
    return child < 0 ? std::vector<std::uint64_t>{}
                     : std::vector<std::uint64_t>{static_cast<std::uint64_t>(child)};
  });
}

// A binary list whose root is one UTF-16 string of `text`.
std::string binaryUTF16Root(std::u16string_view text) {
  std::string out = "bplist00";
  out += static_cast<char>(0x60 | text.size());
  for (const char16_t unit : text) {
    out += static_cast<char>(unit >> 8);
    out += static_cast<char>(unit & 0xff);
  }
  const std::uint64_t table = out.size();
  out += '\x08';
  out += std::string(6, '\0');
  out += "\x01\x01";
  testing::appendBigEndian(out, 1, 8);
  testing::appendBigEndian(out, 0, 8);
  testing::appendBigEndian(out, table, 8);
  return out;
}

struct HostileCase {
  const char* name;
  std::string bytes;
};

class HostilePropertyList : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostilePropertyList, IsRefusedWithAReasonInsteadOfCrashing) {
  const auto parsed = PropertyList::parse(GetParam().bytes);
  EXPECT_FALSE(parsed.value);
  EXPECT_FALSE(parsed.error.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Files, HostilePropertyList,
    ::testing::Values(
        HostileCase{"XMLArrays100000Deep", nestedXML("<array>", "</array>", 100000)},
        HostileCase{"XMLDictionaries100000Deep",
                    nestedXML("<dict><key>k</key>", "</dict>", 100000)},
        HostileCase{"XMLWithSpacedTags", nestedXML("<array >", "</array >", 100000)},
        HostileCase{"Binary100000Deep",
                    binaryArrays(100000,
                                 [](std::size_t i) { return i + 1 < 100000 ? long(i + 1) : -1L; })},
        HostileCase{"BinaryArrayHoldingItself", binaryArrays(1, [](std::size_t) { return 0L; })},
        HostileCase{"BinaryCycleOfThree",
                    binaryArrays(3, [](std::size_t i) { return long((i + 1) % 3); })},
        // The library keeps a NUL in text but its copies cut it short, and
        // writing a copy then reads past the end.
        HostileCase{"XMLWithANulInAKey",
                    std::string("<plist><dict><key>a\x01\0b</key><true/></dict></plist>", 51)},
        HostileCase{"BinaryUTF16StringWithANul", binaryUTF16Root(std::u16string_view(u"a\0", 2))},
        // 28 arrays of two references to the next: 2^28 values from 400 bytes.
        HostileCase{"BinaryArraysThatDoubleTwentyEightTimes", testing::doublingArrays(28)}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(HostilePropertyList, DeepButReasonableNestingStillReads) {
  for (const std::string& bytes :
       {nestedXML("<array>", "</array>", 500),
        binaryArrays(500, [](std::size_t i) { return i + 1 < 500 ? long(i + 1) : -1L; })}) {
    const auto parsed = PropertyList::parse(bytes);
    ASSERT_TRUE(parsed.value) << parsed.error;
    EXPECT_TRUE(PropertyList::parse(*parsed.value->xml()).value);
  }
}

TEST(HostilePropertyList, AUTF16StringWithoutANulStillReads) {
  const auto parsed = PropertyList::parse(binaryUTF16Root(u"ab"));
  ASSERT_TRUE(parsed.value) << parsed.error;
  EXPECT_EQ(parsed.value->stringValue(), "ab");
}

TEST(HostilePropertyList, SharedObjectsBelowTheBoundStillRead) {
  // 2^20 values: many, but a reader builds them in well under a second.
  const auto parsed = PropertyList::parse(testing::doublingArrays(19));
  ASSERT_TRUE(parsed.value) << parsed.error;
  const auto refused = PropertyList::parse(testing::doublingArrays(28));
  EXPECT_EQ(refused.error,
            "the property list would expand to more than 10000000 values through objects that "
            "refer to each other");
}

TEST(HostilePropertyList, TagsInsideCommentsAndTextDoNotCount) {
  std::string xml = "<plist version=\"1.0\"><array><!-- ";
  for (int i = 0; i < 1000; ++i) xml += "<array>";
  xml += " --><string>&lt;array&gt;</string><array/></array></plist>";
  EXPECT_TRUE(PropertyList::parse(xml).value);
}

}  // namespace
}  // namespace quorvel
