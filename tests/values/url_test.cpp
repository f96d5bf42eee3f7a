/*
 * Checks how URL text is parsed, built from paths and compared, and how untrusted text is made fit
 * to show. The parsing tests compare a parsed URL with its input and its decoded path, and the
 * path tests go from a plain path to a file URL and back. The comparison tests pin where two
 * spellings count as one path. The display tests cover byte escaping first, then the shortened
 * form of an argument. Non-ASCII input is written as explicit UTF-8 bytes, so the expected results
 * are exact byte strings.
 */
#include <gtest/gtest.h>

#include "values/url.h"

namespace quorvel {
namespace {

// A `scheme` of nullopt means the text has none, which is distinct from an empty scheme.
struct ParseCase {
  const char* text;
  std::optional<std::string> scheme;
  std::string path;
};

class UrlParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(UrlParseTest, KeepsTheTextAndReadsSchemeAndDecodedPath) {
  const auto url = Url::parse(GetParam().text);
  ASSERT_TRUE(url);
  EXPECT_EQ(url->absoluteString(), GetParam().text);
  EXPECT_EQ(url->scheme(), GetParam().scheme);
  EXPECT_EQ(url->path(), GetParam().path);
}

// Empty text and "-x" are valid relative references, so they parse without a scheme. A mailto URL
// has no slashes, and everything after the colon is its path. Names come from the index, so a case
// inserted in the middle renames those after it.
INSTANTIATE_TEST_SUITE_P(
    Texts, UrlParseTest,
    ::testing::Values(ParseCase{"quorvel://x", "quorvel", ""},
                      ParseCase{"QuorVel://host/a%20b/?q=1#f", "QuorVel", "/a b"},
                      ParseCase{"file:///tmp/a.txt", "file", "/tmp/a.txt"},
                      ParseCase{"file:///V/Host.app/", "file", "/V/Host.app"},
                      ParseCase{"file:/abs/path", "file", "/abs/path"},
                      ParseCase{"mailto:someone@example.com", "mailto", "someone@example.com"},
                      ParseCase{"//host/no-scheme", std::nullopt, "/no-scheme"},
                      ParseCase{"relative/path", std::nullopt, "relative/path"},
                      ParseCase{"-x", std::nullopt, "-x"},
                      ParseCase{"", std::nullopt, ""}),
    [](const auto& testInfo) { return "Case" + std::to_string(testInfo.index); });

TEST(Url, RejectsTextThatIsNotAURIReference) {
  for (const char* text : {"a b", "x://[bad", "quorvel://\xc3\xa9"}) {
    EXPECT_FALSE(Url::parse(text)) << text;
    EXPECT_FALSE(Url::rejectionReason(text).empty());
  }
}

// The "#" and "%" must be encoded: left bare, the first would start a fragment and cut the path
// short, and the second would begin a malformed escape. The trailing slash is dropped on
// construction, so it appears in neither the path nor the text.
TEST(Url, FileURLsOfPathsRoundTripThroughTheirText) {
  const Url url = Url::fileURLWithPath("/V/Quorvel CC/Caf\xc3\xa9 #1%.app/");
  EXPECT_EQ(url.path(), "/V/Quorvel CC/Caf\xc3\xa9 #1%.app");
  EXPECT_EQ(url.absoluteString(), "file:///V/Quorvel%20CC/Caf%C3%A9%20%231%25.app");
  EXPECT_EQ(Url::parse(url.absoluteString())->path(), url.path());
}

// The root is its own last component and its own parent, and an empty path yields empty for both.
struct ComponentCase {
  const char* path;
  const char* last;
  const char* parent;
};

class UrlComponentTest : public ::testing::TestWithParam<ComponentCase> {};

TEST_P(UrlComponentTest, SplitsTheLastComponent) {
  const Url url = Url::fileURLWithPath(GetParam().path);
  EXPECT_EQ(url.lastPathComponent(), GetParam().last);
  EXPECT_EQ(url.deletingLastPathComponent().path(), GetParam().parent);
}

INSTANTIATE_TEST_SUITE_P(Paths, UrlComponentTest,
                         ::testing::Values(ComponentCase{"/V/Host.app", "Host.app", "/V"},
                                           ComponentCase{"/Host.app", "Host.app", "/"},
                                           ComponentCase{"/", "/", "/"},
                                           ComponentCase{"", "", ""}),
                         [](const auto& testInfo) { return "Case" + std::to_string(testInfo.index); });

TEST(Url, AppendsOneComponentAtATime) {
  EXPECT_EQ(Url::fileURLWithPath("/a").appendingPathComponent("Quorvel CC").path(),
            "/a/Quorvel CC");
  // Appending to the root must not give "//x".
  EXPECT_EQ(Url::fileURLWithPath("/").appendingPathComponent("x").path(), "/x");
}

TEST(SamePath, IsExactButForCanonicalEquivalence) {
  // The first spelling holds é as one code point, the second as "e" plus a combining accent.
  EXPECT_TRUE(samePath("/A/Caf\xc3\xa9", "/A/Cafe\xcc\x81"));
  EXPECT_FALSE(samePath("/A/b", "/A/B"));
  EXPECT_FALSE(samePath("/A/\xef\xac\x81", "/A/fi"));  // compatibility forms differ
  // A lone 0xFF is not UTF-8 and has no canonical form, so such paths match only when their bytes
  // do.
  EXPECT_TRUE(samePath("/A/\xff", "/A/\xff"));
  EXPECT_FALSE(samePath("/A/\xff", "/A/\xfe"));
}

// An escape already present stays as it is: "%20" must not turn into "%2520". A byte that is not
// UTF-8 is still encoded, as "%FF".
TEST(Url, TypedTextIsEncodedAsABrowserDoesBeforeItIsParsed) {
  const std::pair<const char*, const char*> cases[] = {
      {"quorvel://caf\xc3\xa9/\xc3\xbc item?q=a b",
       "quorvel://caf%C3%A9/%C3%BC%20item?q=a%20b"},
      {"quorvel://plain?x=%20", "quorvel://plain?x=%20"},
      {"quorvel://\xff", "quorvel://%FF"}};
  for (const auto& [typed, encoded] : cases) {
    EXPECT_EQ(Url::encodedForParsing(typed), encoded);
    EXPECT_TRUE(Url::parse(Url::encodedForParsing(typed))) << encoded;
  }
  // Control characters are not a way of writing a URL; they stay refused.
  EXPECT_FALSE(Url::parse(Url::encodedForParsing("quorvel://a\nb")));
}

TEST(PathIsWithin, HoldsForTheFolderAndWhatLiesInsideItOnly) {
  EXPECT_TRUE(pathIsWithin("/V/L.app", "/V/L.app"));
  EXPECT_TRUE(pathIsWithin("/V/L.app/Contents/X.app", "/V/L.app"));
  // The folder's spelling is one byte longer here than the same part of the path, so a plain byte
  // prefix test would fail.
  EXPECT_TRUE(pathIsWithin("/V/Caf\xc3\xa9.app/X", "/V/Cafe\xcc\x81.app"));
  // A shared prefix is not enough; the match must end at a component boundary.
  EXPECT_FALSE(pathIsWithin("/V/L.app2", "/V/L.app"));
  EXPECT_FALSE(pathIsWithin("/V", "/V/L.app"));
  EXPECT_FALSE(pathIsWithin("/V/l.app", "/V/L.app"));
}

struct DisplayCase {
  const char* what;
  std::string text;
  std::string kept;     // backslashes left alone
  std::string doubled;  // backslashes doubled
};

TEST(DisplayText, EveryControlByteLineBreakAndNonUTF8ByteIsOneLowercaseEscapeAndTheRestIsKept) {
  // Some literals are split, as in "\x85" "b", because a hex escape takes in every hex digit that
  // follows it. The case with a NUL passes its length, since the string would otherwise end at
  // that byte.
  const DisplayCase cases[] = {
      {"a line feed that would forge a second result line",
       "Name\nSuccessfully opened application: X", "Name\\x0aSuccessfully opened application: X",
       "Name\\x0aSuccessfully opened application: X"},
      {"C0 at both ends", std::string("\0a\x1f", 3), "\\x00a\\x1f", "\\x00a\\x1f"},
      {"an escape sequence and DEL", "a\x1b[31mred\x7f", "a\\x1b[31mred\\x7f",
       "a\\x1b[31mred\\x7f"},
      {"C1 as UTF-8, both ends of its range", "csi\xc2\x9b! \xc2\x80", "csi\\xc2\\x9b! \\xc2\\x80",
       "csi\\xc2\\x9b! \\xc2\\x80"},
      {"NEXT LINE, the C1 line end", "a\xc2\x85" "b", "a\\xc2\\x85b", "a\\xc2\\x85b"},
      {"LINE SEPARATOR and PARAGRAPH SEPARATOR", "a\xe2\x80\xa8" "b\xe2\x80\xa9" "c",
       "a\\xe2\\x80\\xa8b\\xe2\\x80\\xa9c", "a\\xe2\\x80\\xa8b\\xe2\\x80\\xa9c"},
      {"a split sequence: its lead byte last", "end\xc2", "end\\xc2", "end\\xc2"},
      {"a split sequence: its lead byte before a control", "\xc2\n", "\\xc2\\x0a",
       "\\xc2\\x0a"},
      {"a line separator cut short, then a whole one", "\xe2\x80\xe2\x80\xa8",
       "\\xe2\\x80\\xe2\\x80\\xa8", "\\xe2\\x80\\xe2\\x80\\xa8"},
      {"stray continuation bytes and bytes never in UTF-8", "a\x80\xbf" "b\xff\xfe" "c",
       "a\\x80\\xbfb\\xff\\xfec", "a\\x80\\xbfb\\xff\\xfec"},
      {"overlong forms of a line feed", "\xc0\x8a|\xe0\x80\x8a|\xf0\x80\x80\x8a",
       "\\xc0\\x8a|\\xe0\\x80\\x8a|\\xf0\\x80\\x80\\x8a",
       "\\xc0\\x8a|\\xe0\\x80\\x8a|\\xf0\\x80\\x80\\x8a"},
      {"a surrogate and a code point past U+10FFFF", "\xed\xa0\x80|\xf4\x90\x80\x80",
       "\\xed\\xa0\\x80|\\xf4\\x90\\x80\\x80", "\\xed\\xa0\\x80|\\xf4\\x90\\x80\\x80"},
      {"a backslash", "C:\\x0a", "C:\\x0a", "C:\\\\x0a"},
      {"a backslash after a byte that is not UTF-8", "\xc3\\", "\\xc3\\", "\\xc3\\\\"},
      {"plain UTF-8: no-break space, other separators, four-byte characters",
       "Caf\xc3\xa9 \xc2\xa0ok \xe2\x80\x83\xe2\x80\xaf \xf0\x9f\x98\x80\xef\xbf\xbd",
       "Caf\xc3\xa9 \xc2\xa0ok \xe2\x80\x83\xe2\x80\xaf \xf0\x9f\x98\x80\xef\xbf\xbd",
       "Caf\xc3\xa9 \xc2\xa0ok \xe2\x80\x83\xe2\x80\xaf \xf0\x9f\x98\x80\xef\xbf\xbd"},
  };
  for (const DisplayCase& c : cases) {
    EXPECT_EQ(escapedForDisplay(c.text), c.kept) << c.what;
    // Doubling keeps a typed backslash apart from an escape: the literal text C:\x0a otherwise
    // looks the same as "C:" followed by an escaped line feed.
    EXPECT_EQ(escapedForDisplay(c.text, Backslashes::Doubled), c.doubled) << c.what;
  }
}

TEST(DisplayText, ARefusedArgumentIsShownWithoutItsQueryFragmentOrUserAndAtMost80Characters) {
  EXPECT_EQ(shownArgument("quorvel://x y\x01?code=SECRET"), "quorvel://x y\\x01...");
  EXPECT_EQ(shownArgument("quorvel://cb#access_token=SECRET"), "quorvel://cb...");
  // The cut falls at whichever of "?" and "#" comes first, so the text between them is hidden too.
  EXPECT_EQ(shownArgument("quorvel://cb#t=SECRET?x"), "quorvel://cb...");
  EXPECT_EQ(shownArgument(std::string(100, 'a')), std::string(80, 'a') + "...");
  // The limit counts bytes: 79 letters and a two-byte é make 81, and cutting at 80 would split the
  // é, so it is dropped whole.
  EXPECT_EQ(shownArgument(std::string(79, 'a') + "\xc3\xa9"), std::string(79, 'a') + "...");
  EXPECT_EQ(shownArgument("short"), "short");
  EXPECT_EQ(shownArgument("quorvel://u:hunter2@h/p?x"), "quorvel://...@h/p...");
  EXPECT_EQ(shownArgument("quorvel://TOKEN@h"), "quorvel://...@h");
  // An "@" after the first slash of the path is not user information, so nothing is hidden.
  EXPECT_EQ(shownArgument("quorvel://h/a@b"), "quorvel://h/a@b");
}

}  // namespace
}  // namespace quorvel
