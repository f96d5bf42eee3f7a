// The old-style text encoding: every form it has, every way it can be
// malformed, and hostile sizes.
#include <gtest/gtest.h>

#include <string>

#include "values/property_list.h"

namespace quorvel {
namespace {

// The body goes through the same PropertyList::parse as the text under test, but takes its XML
// branch. The check is an EXPECT because gtest's ASSERT macros return void and cannot stand in a
// function with a result. On failure an empty dictionary is returned, so the caller's comparison
// still runs after the failure is recorded.
PropertyList fromXML(const std::string& body) {
  const auto parsed = PropertyList::parse(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<plist version=\"1.0\">" +
      body + "</plist>");
  EXPECT_TRUE(parsed.value) << parsed.error << " in " << body;
  return parsed.value.value_or(PropertyList::dictionary());
}

// Both members are C strings, read up to their first NUL, so a case cannot hold a raw NUL byte.
// `xml` is only what stands inside the plist element; fromXML adds the declaration and the root.
struct Form {
  const char* text;
  const char* xml;  // the same value, spelt in XML
};

class TextForms : public ::testing::TestWithParam<Form> {};

TEST_P(TextForms, ReadAsTheSameValueAsItsXMLSpelling) {
  const auto parsed = PropertyList::parse(GetParam().text);
  ASSERT_TRUE(parsed.value) << parsed.error;
  // Equality compares the XML forms, so the type counts as well as the text: a reader that took 1
  // for an integer would not match the string the table expects.
  EXPECT_EQ(*parsed.value, fromXML(GetParam().xml)) << *parsed.value->xml();
}

// Escapes are spelt twice, once for C++ and once for the encoding: the reader sees \101, octal for
// 65, which is A, and \Ud83d\Ude00, which joins to U+1F600. Spaces between hex digits are skipped,
// so 0fbd 7777 is the four bytes 0F BD 77 77, or D713dw== in base64. A comma may follow the last
// array element, and a repeated key keeps its last value.
INSTANTIATE_TEST_SUITE_P(
    Encoding, TextForms,
    ::testing::Values(Form{"{ a = b; }", "<dict><key>a</key><string>b</string></dict>"},
                      Form{"{}", "<dict/>"}, Form{"()", "<array/>"},
                      Form{"( a, \"b c\", )",
                           "<array><string>a</string><string>b c</string></array>"},
                      Form{"{ outer = { inner = ( x, ( y ) ); }; }",
                           "<dict><key>outer</key><dict><key>inner</key><array><string>x</"
                           "string>"
                           "<array><string>y</string></array></array></dict></dict>"},
                      // Numbers and truth values are strings in this encoding.
                      Form{"( 1, -1.5, true, 2015-01-02 )",
                           "<array><string>1</string><string>-1.5</string><string>true</"
                           "string>"
                           "<string>2015-01-02</string></array>"},
                      Form{"a_$+/:.-Z9", "<string>a_$+/:.-Z9</string>"},
                      Form{"\"tab\\there\\nnew \\\"q\\\" back\\\\slash\"",
                           "<string>tab\there\nnew \"q\" back\\slash</string>"},
                      Form{"\"\\U00e9\\101\\U263c\"", "<string>éA☼</string>"},
                      Form{"'single \"quoted\"'", "<string>single \"quoted\"</string>"},
                      // A surrogate pair in two escapes is one character; a lone half is
                      // replaced, as it has no UTF-8 form.
                      Form{"\"\\Ud83d\\Ude00 \\Ud83d!\"", "<string>\U0001F600 \uFFFD!</string>"},
                      Form{"\"naïve 日本\"", "<string>naïve 日本</string>"},
                      Form{"<0fbd 7777>", "<data>D713dw==</data>"},
                      Form{"< 00 0A\n>", "<data>AAo=</data>"}, Form{"<>", "<data></data>"},
                      Form{"// leading\n{ /* inside */ a /* between */ = b; // trailing\n} "
                           "/* after */",
                           "<dict><key>a</key><string>b</string></dict>"},
                      Form{"\xEF\xBB\xBF{ a = b; }", "<dict><key>a</key><string>b</string></dict>"},
                      Form{"{ a = b; a = c; }", "<dict><key>a</key><string>c</string></dict>"},
                      Form{"{\r\n  \"complex key\" = ( \"de fg\" );\r\n}",
                           "<dict><key>complex key</key><array><string>de "
                           "fg</string></array></dict>"}));

struct Malformed {
  const char* text;
  const char* error;  // after "malformed text property list: "
};

class MalformedText : public ::testing::TestWithParam<Malformed> {};

TEST_P(MalformedText, SaysWhatIsWrongAndOnWhichLine) {
  // The text ends at its first NUL, so the NUL case spells one as the escape \000, four plain
  // characters that become a zero byte only when the string is read.
  const auto parsed = PropertyList::parse(GetParam().text);
  EXPECT_FALSE(parsed.value);
  // The whole message is compared, so a change to its wording or to the line it names has to be
  // made in the table too.
  EXPECT_EQ(parsed.error, std::string("malformed text property list: ") + GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Encoding, MalformedText,
    ::testing::Values(
        Malformed{"{\n a = \"open\n\n", "unterminated string that starts on line 2"},
        Malformed{"\"ends in an escape\\", "unterminated string that starts on line 1"},
        Malformed{"{ a = b;\n c = d;\n", "unterminated dictionary that starts on line 1"},
        Malformed{"\n( a,\n b", "unterminated array that starts on line 2"},
        Malformed{"( a\n  b )", "missing ',' between array elements on line 1"},
        Malformed{"{ a = b\n c = d; }", "missing ';' after the value on line 1"},
        Malformed{"{\n\n a b; }", "missing '=' after the key on line 3"},
        Malformed{"{ (a) = b; }", "unexpected '(' on line 1"},
        Malformed{"{ a = ; }", "unexpected ';' on line 1"},
        Malformed{"( a, \x01 )", "unexpected byte 0x01 on line 1"},
        Malformed{"{ a = b; }\n}", "unexpected text after the root value on line 2"},
        Malformed{"2015-01-02 13:10:00 +0200", "unexpected text after the root value on line 1"},
        Malformed{"<0fbd 777>", "odd number of hex digits in data that starts on line 1"},
        Malformed{"( <0fbd\n 77zz> )", "unexpected 'z' in data on line 2"},
        Malformed{"<0fbd", "unterminated data that starts on line 1"},
        Malformed{"( a, /* never closed )", "unterminated comment that starts on line 1"},
        Malformed{"// only a comment\n", "the text holds no value on line 2"},
        Malformed{"\"a\\000b\"", "a NUL character in the string that starts on line 1"},
        Malformed{"\"\xC3\x28\"", "text that is not UTF-8 in the string that starts on line 1"},
        Malformed{"a\r\rb", "unexpected text after the root value on line 3"},
        Malformed{"a\r\n\r\nb", "unexpected text after the root value on line 3"}));

TEST(TextPropertyList, ControlEscapesAndUnknownEscapesAreRead) {
  // A backslash before a character that has no escape meaning is dropped and the character kept,
  // so \q gives q. Seven escapes go in and seven characters come out.
  EXPECT_EQ(PropertyList::parse("\"\\a\\b\\f\\r\\v\\q\\'\"").value,
            PropertyList::string("\a\b\f\r\vq'"));
}

// The first character after the bracket does not settle it: the a of abcd also begins array, and
// the d of dict is a hex digit too.
TEST(TextPropertyList, XMLAndDataAreToldApartByWhatFollowsTheAngleBracket) {
  EXPECT_EQ(PropertyList::parse("  \n<plist version=\"1.0\"><string>x</string></plist>").value,
            PropertyList::string("x"));
  EXPECT_EQ(PropertyList::parse(" <abcd>").value, PropertyList::data("\xAB\xCD"));
  // parse gives this message when the library builds no node. Without the "malformed text property
  // list" prefix, it shows that the input was taken for XML and not for data with a stray i.
  EXPECT_EQ(PropertyList::parse("<dict>").error,
            "the data is not a property list in XML, binary or text form");
}

TEST(TextPropertyList, RewritesAsXMLThatReadsBackTheSameValue) {
  // The XML writer has to escape the & and < in the URL, or the second parse would fail or give
  // another string. The zero byte in the data does not trip the NUL check, since XML holds data as
  // base64, here AP8=.
  const auto parsed =
      PropertyList::parse("{ url = \"quorvel://x?a=1&b=<2>\"; list = ( <00ff>, \"\\U00e9\" ); }");
  ASSERT_TRUE(parsed.value) << parsed.error;
  EXPECT_EQ(PropertyList::parse(*parsed.value->xml()).value, parsed.value);
}

TEST(TextPropertyList, DeepNestingEndsInTheErrorNotTheStack) {
  for (const char open : {'(', '{'}) {
    std::string text;
    // Each round opens one level; a dictionary needs a key and = before the next one can start.
    // Nothing is ever closed, so the nesting error can win over the unterminated one only if the
    // reader stops on its way in.
    for (int i = 0; i < 100000; ++i) text += open == '(' ? "(" : "{ a = ";
    const auto parsed = PropertyList::parse(text);
    EXPECT_FALSE(parsed.value);
    // For XML and binary lists parse says "nests deeper", so this wording also shows that the text
    // reader itself refused the input.
    EXPECT_NE(parsed.error.find("nest deeper than 512 levels"), std::string::npos) << parsed.error;
  }
}

TEST(TextPropertyList, NestingUpToTheLimitIsRead) {
  // 512 arrays, each inside the one before, with the innermost empty: the limit is inclusive. The
  // number repeats kMaxPropertyListNesting and has to change with it.
  const std::string text = std::string(512, '(') + std::string(512, ')');
  EXPECT_TRUE(PropertyList::parse(text).value);
}

TEST(TextPropertyList, AStoreOfAHundredThousandEntriesIsReadWhole) {
  std::string text = "{\n";
  for (int i = 0; i < 100000; ++i) {
    text += "  k" + std::to_string(i) + " = { QuorvelURI = \"quorvel://x/" + std::to_string(i) +
            "\"; };\n";
  }
  text += "}\n";
  const auto parsed = PropertyList::parse(text);
  ASSERT_TRUE(parsed.value) << parsed.error;
  // Only the top level is counted; the key inside each entry's own dictionary adds nothing.
  EXPECT_EQ(parsed.value->count(), 100000u);
  // The last entry is looked up, so a reader that lost the tail or mixed up values would be
  // noticed even if the count were right.
  EXPECT_EQ(parsed.value->valueForKey("k99999")->valueForKey("QuorvelURI"),
            PropertyList::string("quorvel://x/99999"));
}

}  // namespace
}  // namespace quorvel
