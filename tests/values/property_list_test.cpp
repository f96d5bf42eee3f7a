/*
 * Checks PropertyList against a folder of sample files and against small inputs written in the
 * tests. The corpus tests read files through readFile, parse them and compare values: with their
 * own XML rewrite, with the same value stored in another form, or with a table of expected XML.
 * The remaining tests cover key order, equality, number limits, error texts and byte-order marks,
 * with utf16 building the encoded input. The corpus folder comes from the macro
 * QUORVEL_PLIST_CORPUS, which has to be defined when this is compiled.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "values/property_list.h"

namespace quorvel {
namespace {

// A file that cannot be opened gives an empty string, which the parser then refuses as empty, so a
// missing corpus file shows up as a failed parse. Binary mode and stream-buffer iterators keep all
// bytes, white space included.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every binary and XML file of the corpus reads, and its XML rewrite reads
// back as the same value. A UID has no XML form: it is written as a
// {"CF$UID": n} dictionary, as the format's own writer does.
TEST(PropertyListCorpus, EveryBinaryAndXMLFileSurvivesAnXMLRewrite) {
  const std::filesystem::path corpus = QUORVEL_PLIST_CORPUS;
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    const std::string name = entry.path().filename();
    // Text files have their own test below, with expected values; NOTICE is not parsed at all.
    if (name.ends_with(".plain.plist") || name == "NOTICE") continue;
    SCOPED_TRACE(name);
    const auto parsed = PropertyList::parse(readFile(entry.path()));
    ASSERT_TRUE(parsed.value) << parsed.error;
    const auto xml = parsed.value->xml();
    ASSERT_TRUE(xml);
    // A UID comes back from XML as a dictionary, so comparing it with the parsed value would fail;
    // the test looks for the dictionary's key instead.
    if (name.starts_with("uid.")) {
      EXPECT_NE(xml->find("<key>CF$UID</key>"), std::string::npos);
    } else {
      // Both sides are optionals and the right one is known to hold a value, so a rewrite that
      // fails to parse also fails here.
      EXPECT_EQ(PropertyList::parse(*xml).value, parsed.value);
    }
    ++files;
  }
  // Without a lower bound, an empty corpus folder would pass, since the loop would check nothing.
  EXPECT_GT(files, 60);
}

TEST(PropertyListCorpus, BinaryAndXMLFilesOfOneValueAgree) {
  const std::filesystem::path corpus = QUORVEL_PLIST_CORPUS;
  for (const char* stem : {"dictionary", "int_8_bytes_unsigned", "int_signed", "real_double",
                           "date_1900", "data_long_2_bytes", "string_utf8_long", "big_array"}) {
    SCOPED_TRACE(stem);
    const auto binary = PropertyList::parse(readFile(corpus / (std::string(stem) + ".plist")));
    const auto xml = PropertyList::parse(readFile(corpus / (std::string(stem) + ".xml")));
    // Checked first because two failed parses would compare as equal empty optionals.
    ASSERT_TRUE(binary.value && xml.value);
    EXPECT_EQ(binary.value, xml.value);
  }
}

// Every text file of the corpus, with the value it holds. Its bare date with
// a time and a zone is an extension that the encoding does not have.
TEST(PropertyListCorpus, EveryTextFileReadsAsItsValueOrSaysWhyNot) {
  // Maps a file name to the XML body of its value; an empty body means that parsing must fail.
  // Unquoted words and numbers are strings in the text form, so false and 65536 are expected as
  // string elements, not as a boolean or an integer.
  const std::map<std::string, std::string> expected = {
      {"array.plain.plist", "<array><string>object</string></array>"},
      {"array1.plain.plist",
       "<array><string>val1</string><string>val 2</string><string>123</string>"
       "<dict><key>a b</key><string>b c</string><key>c</key><string>d</string></dict></array>"},
      {"binary.plain.plist", "<data>AAo=</data>"},
      {"date.plain.plist", ""},
      {"dictionary.plain.plist", "<dict><key>a</key><string>b</string></dict>"},
      {"dictionary1.plain.plist",
       "<dict><key>a</key><string>b</string><key>complex key</key><dict><key>a</key>"
       "<string>b</string><key>d</key><array><string>de fg</string></array></dict></dict>"},
      {"false.plain.plist", "<string>false</string>"},
      {"int_1_byte.plain.plist", "<string>1</string>"},
      {"int_4_bytes.plain.plist", "<string>65536</string>"},
      {"int_8_bytes.plain.plist", "<string>4294967296</string>"},
      {"int_8_bytes_unsigned.plain.plist", "<string>9223372036854775808</string>"},
      {"int_signed.plain.plist", "<string>-1</string>"},
      {"real.plain.plist", "<array><string>1.32</string><string>-1.32</string></array>"},
      {"string_ascii_long.plain.plist",
       "<string>" + [] { std::string s; for (int i = 0; i < 144; ++i) s += "data"; return s; }() +
           "</string>"},
      {"string_ascii_short.plain.plist", "<string>data</string>"},
      {"true.plain.plist", "<string>true</string>"},
  };
  const std::filesystem::path corpus = QUORVEL_PLIST_CORPUS;
  std::set<std::string> seen;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    const std::string name = entry.path().filename();
    if (!name.ends_with(".plain.plist")) continue;
    SCOPED_TRACE(name);
    seen.insert(name);
    // Together with the size check after the loop this makes files and table match both ways: a
    // new file needs a row, and a row needs its file.
    ASSERT_TRUE(expected.contains(name)) << "a text file without an expected value";
    const auto parsed = PropertyList::parse(readFile(entry.path()));
    if (expected.at(name).empty()) {
      EXPECT_EQ(parsed.error,
                "malformed text property list: unexpected text after the root value on line 1");
      continue;
    }
    ASSERT_TRUE(parsed.value) << parsed.error;
    const auto xml = PropertyList::parse("<plist version=\"1.0\">" + expected.at(name) + "</plist>");
    EXPECT_EQ(parsed.value, xml.value) << *parsed.value->xml();
  }
  EXPECT_EQ(seen.size(), expected.size());
}

TEST(PropertyList, KeysComeInTheDictionarysOrderAndOnlyFromADictionary) {
  const auto root = PropertyList::parse("{ b = 1; a = { x = y; }; \"c d\" = (); }").value;
  ASSERT_TRUE(root);
  // Neither sorted nor nested: "b" stays before "a" as in the text, and the inner key "x" is not
  // listed.
  EXPECT_EQ(root->keys(), (std::vector<std::string>{"b", "a", "c d"}));
  EXPECT_TRUE(PropertyList::array().keys().empty());
  EXPECT_TRUE(PropertyList::dictionary().keys().empty());
}

TEST(PropertyList, EqualityIsDeepAndTyped) {
  PropertyList a = PropertyList::dictionary();
  a.setValue("n", PropertyList::integer(1));
  PropertyList b = PropertyList::dictionary();
  b.setValue("n", PropertyList::boolean(true));
  // Integer 1 and boolean true differ although both could be read as 1. Setting "n" again replaces
  // the value, which makes the two dictionaries equal.
  EXPECT_FALSE(a == b);
  b.setValue("n", PropertyList::integer(1));
  EXPECT_TRUE(a == b);
  PropertyList copy = a;
  copy.setValue("m", PropertyList::string("x"));
  // A copy is independent: adding "m" to it leaves the original with its one entry.
  EXPECT_EQ(a.count(), 1u);
}

TEST(PropertyList, ExtremeNumbersKeepTheirValueThroughXML) {
  // The integers are -2^63 and 2^64 - 1, the ends of the signed and unsigned 64-bit ranges. The
  // reals need enough written digits to read back as the same double.
  const std::string xml =
      "<plist version=\"1.0\"><array><integer>-9223372036854775808</integer>"
      "<integer>18446744073709551615</integer><real>0.1</real><real>1e-300</real>"
      "<real>3.141592653589793</real></array></plist>";
  const auto value = PropertyList::parse(xml).value;
  ASSERT_TRUE(value);
  EXPECT_EQ(PropertyList::parse(*value->xml()).value, value);
  // The round trip alone could hide a misread number: 2^64 - 1 taken as -1 would be written and
  // reread as -1 and still compare equal. Searching for the digits rules that out.
  EXPECT_NE(value->xml()->find("18446744073709551615"), std::string::npos);
  EXPECT_NE(value->xml()->find("-9223372036854775808"), std::string::npos);
}

TEST(PropertyList, SaysWhyBytesAreNotAPropertyList) {
  EXPECT_EQ(PropertyList::parse("").error, "the file is empty (zero bytes)");
  EXPECT_EQ(PropertyList::parse("<plist><dict><key>a</key>").error,
            "the data is not a property list in XML, binary or text form");
}

// Text as UTF-16 code units with a byte-order mark, in either byte order.
std::string utf16(std::u16string_view text, bool bigEndian) {
  // The mark is U+FEFF in the chosen byte order. Bytes swap within a unit, not between units:
  // U+00E9 is 00 E9 or E9 00, while the surrogate pair D83D DE00 of U+1F600 keeps its order.
  std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
  for (const char16_t unit : text) {
    const char high = static_cast<char>(unit >> 8), low = static_cast<char>(unit & 0xff);
    out += bigEndian ? high : low;
    out += bigEndian ? low : high;
  }
  return out;
}

TEST(PropertyList, XMLWithAByteOrderMarkOrInUTF16IsReadLikeUTF8) {
  const std::u16string xml =
      u"<?xml version=\"1.0\" encoding=\"UTF-16\"?><plist version=\"1.0\"><dict>"
      u"<key>caf\u00e9</key><string>\u65e5\u672c \U0001F600</string></dict></plist>";
  const std::string utf8 =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
      "<key>caf\xc3\xa9</key><string>\xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80</string></dict></plist>";
  const auto expected = PropertyList::parse(utf8).value;
  ASSERT_TRUE(expected);
  // The same document three ways: UTF-8 behind its byte-order mark, then UTF-16 big-endian and
  // little-endian. The UTF-16 text declares UTF-16 and the other UTF-8, so the declaration must
  // not end up in the value.
  for (const std::string& bytes : {"\xEF\xBB\xBF" + utf8, utf16(xml, true), utf16(xml, false)}) {
    const auto parsed = PropertyList::parse(bytes);
    ASSERT_TRUE(parsed.value) << parsed.error;
    EXPECT_EQ(*parsed.value, *expected);
  }
  // A lone surrogate is not UTF-16.
  EXPECT_FALSE(PropertyList::parse(utf16(u"<plist>\xD800</plist>", false)).value);
}

}  // namespace
}  // namespace quorvel
