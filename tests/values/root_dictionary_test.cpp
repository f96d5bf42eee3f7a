// The root dictionary read entry by entry must read every file exactly as the
// whole-tree reader does, and write back untouched entries as they stood.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/support/binary_plist.h"
#include "values/root_dictionary.h"

namespace quorvel {
namespace {

// Wraps a body in the usual declaration and plist element. The body goes in unescaped and
// unchecked, so the tests can pass broken XML through it.
std::string plist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + body + "</plist>\n";
}

// Both readers agree: the same dictionary, or the same refusal.
void expectAgreement(const std::string& bytes) {
  const auto whole = PropertyList::parse(bytes);
  const auto entries = RootDictionary::parse(bytes);
  // A root that is not a dictionary takes the else branch even though the whole-tree reader
  // accepts it. RootDictionary must then give no value, and its error must equal the one that came
  // with the accepted tree.
  if (whole.value && whole.value->isDictionary()) {
    ASSERT_TRUE(entries.value) << entries.error;
    EXPECT_EQ(entries.value->toPropertyList(), *whole.value);
    // The entry count is compared by itself because it need not follow from the converted tree: a
    // key that occurs twice could be counted twice here and still collapse to one entry there.
    EXPECT_EQ(entries.value->count(), whole.value->count());
  } else {
    EXPECT_FALSE(entries.value);
    EXPECT_EQ(entries.error, whole.error);
  }
}

TEST(RootDictionary, ReadsEveryCorpusFileAsTheWholeTreeReaderDoes) {
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(QUORVEL_PLIST_CORPUS)) {
    // Unlike the rewrite test for PropertyList, this one keeps the text files, so binary, XML and
    // text input all go through both readers.
    if (entry.path().filename() == "NOTICE") continue;
    SCOPED_TRACE(entry.path().filename().string());
    std::ifstream in(entry.path(), std::ios::binary);
    expectAgreement(std::string(std::istreambuf_iterator<char>(in), {}));
    ++files;
  }
  EXPECT_GT(files, 60);
}

TEST(RootDictionary, ReadsAwkwardButValidXMLAsTheWholeTreeReaderDoes) {
  const std::string cases[] = {
      plist("<dict/>"),
      plist("<dict>\n</dict>"),
      plist("<!-- before --><dict><!-- a --><key>a</key><!-- b --><string>x</string></dict>"),
      plist("<dict><key>a&amp;b &lt;c&gt;</key><true/><key><![CDATA[d<e]]></key><false/></dict>"),
      plist("<dict><key>s</key><string><![CDATA[</string> <dict>]]></string></dict>"),
      plist("<dict><key>n</key><dict><key>m</key><array><dict/><array/><string/></array></dict>"
            "<key>e</key><string/></dict>"),
      plist("<dict><key>a</key><string>first</string><key>b</key><true/>"
            "<key>a</key><string>last</string></dict>"),
      "<?xml version=\"1.0\"?><!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n"
      "<dict>\n\t<key>k</key>\n\t<integer>-5</integer>\n</dict>\n</plist>\n  \n",
      "<!DOCTYPE plist [ <!ENTITY e \"x\"> ]><plist version=\"1.0\"><dict><key>k</key>"
      "<string>v</string></dict></plist>",
      plist("<dict><key>a</key><string a=\"></string><string>\">x</string></dict>"),
      plist("<dict><key>k<!-- c --></key><string >v</string ><key>e</key><true /></dict>")};
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(bytes);
    expectAgreement(bytes);
  }
}

TEST(RootDictionary, RefusesBrokenXMLWithTheWholeTreeReadersReason) {
  const std::string cases[] = {
      plist("<dict><key>a</key><string>cut"),
      plist("<dict><key>a</key><strin>x</strin></dict>"),
      plist("<dict><key>a</key><integer>notanumber</integer></dict>"),
      plist("<dict><key>a</key><key>b</key></dict>"),
      plist("<dict><key>a</key><string>x</string></dict><dict/>"),
      plist("<array><string>not a dictionary</string></array>"),
      plist("<dict><key>a</key><string>x</string></dict>") + "trailing",
      // Markup in a key, or end tags that close what they did not open,
      // must not let the entries read as a list on their own.
      plist("<dict><key></string><string></string></array></key><integer/></dict>"),
      plist("<dict><key>a</string><string>b</key><true/></dict>"),
      plist("<dict><key>a</key><array><string>x</array></string><key>b</key><true/></dict>"),
      plist("<dict><key>a</key><dict></array><key>b</key><true/></dict>"),
      plist("<dict><key>a</key><array><x a=\"></x><y>\"></y></array></dict>"),
      // A NUL byte where the entry-by-entry reader passes over the text:
      // between entries, and between a key and its value.
      plist(std::string("<dict><key>a</key><string>x</string><!-- ") + '\0' + " --></dict>"),
      plist(std::string("<dict><key>a</key><!-- ") + '\0' + " --><string>x</string></dict>")};
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(bytes);
    expectAgreement(bytes);
  }
}

// Tags inside a processing instruction are no markup: they neither add to
// the nesting, so that a list beside them is read, nor take from it, so
// that a list too deep for the reader stays refused however many end tags
// an instruction holds.
TEST(RootDictionary, CountsNoNestingInsideProcessingInstructions) {
  const auto repeated = [](const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
  };
  const std::string beside = "<?xml version=\"1.0\"?><?pi " + repeated("<dict>", 300) +
                             "?><plist version=\"1.0\"><dict><key>a</key>" +
                             repeated("<array>", 300) + repeated("</array>", 300) +
                             "</dict></plist>";
  const auto read = PropertyList::parse(beside);
  ASSERT_TRUE(read.value) << read.error;
  expectAgreement(beside);

  const std::string tooDeep = plist("<dict><key>a</key>" + repeated("<array>", 300) + "<?pi " +
                                    repeated("</array>", 20) + "?>" + repeated("<array>", 230) +
                                    repeated("</array>", 530) + "</dict>");
  const auto refused = PropertyList::parse(tooDeep);
  EXPECT_FALSE(refused.value);
  EXPECT_NE(refused.error.find("nests deeper than 512 levels"), std::string::npos)
      << refused.error;
  expectAgreement(tooDeep);
}

TEST(RootDictionary, WritesUntouchedEntriesAsTheyStoodAndChangesInPlace) {
  // The comment and the trailing zero of 0.10 are not part of the value, so the exact text
  // survives only if the entry is copied from the source instead of being written anew.
  const std::string kept = "<dict><!-- the host's note --><key>x</key><real>0.10</real></dict>";
  auto parsed = RootDictionary::parse(plist("<dict><key>first</key>" + kept +
                                            "<key>a&amp;b</key><true/>"
                                            "<key>gone</key><false/></dict>"));
  ASSERT_TRUE(parsed.value);
  RootDictionary& root = *parsed.value;
  // Keys are given unescaped: "a&b" must find the entry stored as "a&amp;b" and replace it, not
  // add a second one. The new key has to be escaped on writing, or its "<" would break the XML.
  root.setValue("a&b", PropertyList::integer(7));
  root.setValue("new <key>", PropertyList::string("v"));
  root.removeValue("gone");
  const std::string xml = *root.xml();
  EXPECT_NE(xml.find(kept), std::string::npos) << xml;
  // Three entries were read, one was added and one removed; replacing "a&b" leaves the count
  // alone.
  EXPECT_EQ(root.count(), 3u);
  const auto reread = PropertyList::parse(xml).value;
  ASSERT_TRUE(reread);
  // A replaced entry keeps its place and a new one goes to the end.
  EXPECT_EQ(reread->keys(), (std::vector<std::string>{"first", "a&b", "new <key>"}));
  EXPECT_EQ(reread->valueForKey("a&b"), PropertyList::integer(7));
  EXPECT_EQ(root.valueForKey("first"), PropertyList::parse(plist(kept)).value);
}

// A binary dictionary may name a key twice. Both readers take it as its XML
// form reads, the key in its first place with its last value, so that a
// record removed is gone from the rewrite and not back in the next read.
TEST(RootDictionary, ABinaryKeyNamedTwiceIsOneEntryThatARemovalTakesAway) {
  const std::string bytes = testing::binaryDictionary(
      {{"k", "first"}, {"b", "kept"}, {"k", "last"}});
  expectAgreement(bytes);
  const auto whole = PropertyList::parse(bytes).value;
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->keys(), (std::vector<std::string>{"k", "b"}));
  EXPECT_EQ(whole->valueForKey("k"), PropertyList::string("last"));

  auto parsed = RootDictionary::parse(bytes);
  ASSERT_TRUE(parsed.value) << parsed.error;
  RootDictionary& root = *parsed.value;
  EXPECT_EQ(root.count(), 2u);
  EXPECT_EQ(root.valueForKey("k"), PropertyList::string("last"));
  root.removeValue("k");
  const auto reread = PropertyList::parse(*root.xml()).value;
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->keys(), (std::vector<std::string>{"b"}));
}

// A store declared in an encoding other than UTF-8 is read in that encoding,
// and a rewrite, which declares UTF-8, leaves every untouched entry with the
// same key and value.
struct DeclaredCase {
  const char* name;
  std::string declaration;
  std::string latin;  // "café ñ" (and, in windows-1252, "€") in that encoding
  std::string expected;
};

class DeclaredEncoding : public ::testing::TestWithParam<DeclaredCase> {};

TEST_P(DeclaredEncoding, IsReadInItsEncodingAndRewrittenAsUTF8WithTheSameValues) {
  const DeclaredCase& c = GetParam();
  // The encoded text is used in the key as well as in the value, since both have to be converted.
  const std::string bytes = c.declaration + "\n<plist version=\"1.0\"><dict><key>k " + c.latin +
                            "</key><string>" + c.latin + "</string><key>n</key><integer>1</integer>"
                            "</dict></plist>\n";
  for (const bool whole : {false, true}) {
    SCOPED_TRACE(whole ? "the whole-tree reader" : "entry by entry");
    if (whole) {
      const auto parsed = PropertyList::parse(bytes);
      ASSERT_TRUE(parsed.value) << parsed.error;
      EXPECT_EQ(parsed.value->valueForKey("k " + c.expected), PropertyList::string(c.expected));
      continue;
    }
    auto parsed = RootDictionary::parse(bytes);
    ASSERT_TRUE(parsed.value) << parsed.error;
    EXPECT_EQ(parsed.value->valueForKey("k " + c.expected), PropertyList::string(c.expected));
    // Changes just "n", so the accented entry counts as untouched when the XML is written. Copying
    // its source bytes would put a lone E9 under a UTF-8 declaration, which is not valid UTF-8;
    // the entry has to be converted and still keep its key, value and place.
    parsed.value->setValue("n", PropertyList::integer(2));
    const std::string xml = *parsed.value->xml();
    EXPECT_TRUE(xml.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>")) << xml;
    const auto reread = PropertyList::parse(xml).value;
    ASSERT_TRUE(reread) << xml;
    EXPECT_EQ(reread->keys(), (std::vector<std::string>{"k " + c.expected, "n"}));
    EXPECT_EQ(reread->valueForKey("k " + c.expected), PropertyList::string(c.expected));
  }
}

// The euro sign tells similar encodings apart: it is byte 80 in windows-1252 and A4 in
// ISO-8859-15, while ISO-8859-1 has another character at A4. The last two rows hold input that is
// already UTF-8, declared or by default, and must come through unchanged.
INSTANTIATE_TEST_SUITE_P(
    RootDictionary, DeclaredEncoding,
    ::testing::Values(
        DeclaredCase{"ISO88591", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>",
                     "caf\xE9 \xF1", "caf\u00E9 \u00F1"},
        DeclaredCase{"LowerCaseInSingleQuotes", "<?xml version='1.0' encoding='iso-8859-1'?>",
                     "caf\xE9 \xF1", "caf\u00E9 \u00F1"},
        DeclaredCase{"Windows1252", "<?xml version=\"1.0\" encoding=\"windows-1252\"?>",
                     "caf\xE9 \xF1 \x80", "caf\u00E9 \u00F1 \u20AC"},
        DeclaredCase{"ISO885915", "<?xml version=\"1.0\" encoding=\"ISO-8859-15\"?>",
                     "caf\xE9 \xF1 \xA4", "caf\u00E9 \u00F1 \u20AC"},
        DeclaredCase{"UTF8AsBefore", "<?xml version=\"1.0\" encoding=\"utf-8\"?>",
                     "caf\u00E9 \u00F1", "caf\u00E9 \u00F1"},
        DeclaredCase{"NoEncodingIsUTF8", "<?xml version=\"1.0\"?>", "caf\u00E9 \u00F1",
                     "caf\u00E9 \u00F1"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(RootDictionary, RefusesADeclaredEncodingItCannotReadWithTheReason) {
  // Three separate refusals: a well-formed name that no converter knows, a path where a name
  // belongs, and a known encoding that the bytes do not fit, as E9 lies above 7F, the last ASCII
  // code.
  const std::pair<std::string, std::string> cases[] = {
      {"<?xml version=\"1.0\" encoding=\"x-no-such-encoding\"?>",
       "the XML declares the encoding \"x-no-such-encoding\", which is unknown here"},
      {"<?xml version=\"1.0\" encoding=\"../../tmp/x\"?>",
       "the XML declares the encoding \"../../tmp/x\", which is not a name"},
      {"<?xml version=\"1.0\" encoding=\"US-ASCII\"?>",
       "the XML is not valid US-ASCII text, as it declares"}};
  for (const auto& [declaration, error] : cases) {
    SCOPED_TRACE(declaration);
    const std::string bytes =
        declaration + "<plist version=\"1.0\"><dict><key>k</key><string>caf\xE9</string>"
                      "</dict></plist>";
    // Both readers must give the identical text, so the reason does not depend on which one opened
    // the file.
    EXPECT_EQ(RootDictionary::parse(bytes).error, error);
    EXPECT_EQ(PropertyList::parse(bytes).error, error);
  }
}

}  // namespace
}  // namespace quorvel
