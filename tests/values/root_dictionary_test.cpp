// The root dictionary read entry by entry must read every file exactly as the
// whole-tree reader does, and write back untouched entries as they stood.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "values/root_dictionary.h"

namespace quorvel {
namespace {

std::string plist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + body + "</plist>\n";
}

// Both readers agree: the same dictionary, or the same refusal.
void expectAgreement(const std::string& bytes) {
  const auto whole = PropertyList::parse(bytes);
  const auto entries = RootDictionary::parse(bytes);
  if (whole.value && whole.value->isDictionary()) {
    ASSERT_TRUE(entries.value) << entries.error;
    EXPECT_EQ(entries.value->toPropertyList(), *whole.value);
    EXPECT_EQ(entries.value->count(), whole.value->count());
  } else {
    EXPECT_FALSE(entries.value);
    EXPECT_EQ(entries.error, whole.error);
  }
}

TEST(RootDictionary, ReadsEveryCorpusFileAsTheWholeTreeReaderDoes) {
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(QUORVEL_PLIST_CORPUS)) {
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
      "<string>v</string></dict></plist>"};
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
      plist("<dict><key>a</key><string>x</string></dict>") + "trailing"};
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(bytes);
    expectAgreement(bytes);
  }
}

TEST(RootDictionary, WritesUntouchedEntriesAsTheyStoodAndChangesInPlace) {
  const std::string kept = "<dict><!-- the host's note --><key>x</key><real>0.10</real></dict>";
  auto parsed = RootDictionary::parse(plist("<dict><key>first</key>" + kept +
                                            "<key>a&amp;b</key><true/>"
                                            "<key>gone</key><false/></dict>"));
  ASSERT_TRUE(parsed.value);
  RootDictionary& root = *parsed.value;
  root.setValue("a&b", PropertyList::integer(7));
  root.setValue("new <key>", PropertyList::string("v"));
  root.removeValue("gone");
  const std::string xml = *root.xml();
  EXPECT_NE(xml.find(kept), std::string::npos) << xml;
  EXPECT_EQ(root.count(), 3u);
  const auto reread = PropertyList::parse(xml).value;
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->keys(), (std::vector<std::string>{"first", "a&b", "new <key>"}));
  EXPECT_EQ(reread->valueForKey("a&b"), PropertyList::integer(7));
  EXPECT_EQ(root.valueForKey("first"), PropertyList::parse(plist(kept)).value);
}

}  // namespace
}  // namespace quorvel
