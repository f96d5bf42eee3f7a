// The command line read against a verb table, as getopt_long reads it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvelctl/verbs.h"

namespace quorvel::ctl {
namespace {

// Fills the function slot of the verbs that can be run. The tests look only at what was parsed or
// printed, so its result is not checked.
int ran(const Invocation&) { return 0; }

// The null second field makes this a flag: it lands in `flags` when given, and `--sandboxed=yes`
// is refused.
constexpr Option kAddOptions[] = {{"sandboxed", nullptr, "record in the group container"}};
// A name in the second field, such as `DIR`, means that the option takes a value and is how help
// shows it. The final `true` makes it required. Leaving out `--exec` alone brings a message that
// names both required options, but not `--identifier`.
constexpr Option kExportOptions[] = {{"datadir", "DIR", "the folder", true},
                                     {"exec", "PATH", "the launcher", true},
                                     {"identifier", "ID", "another identifier"}};
// The order counts: the message for a bare `group` lists 'add' before 'export', and the help test
// picks export as element 1. Both numbers are operand counts, so `add` takes exactly two and
// `export` none.
constexpr Verb kGroupVerbs[] = {
    {"add", 2, 2, ran, "add one", "SCHEME BUNDLE", "add SCHEME for BUNDLE", kAddOptions},
    {"export", 0, 0, ran, "write files", "", "write the files", kExportOptions},
};
// `group` has no function of its own but a table of sub-verbs, so naming it alone is a usage
// error. `take` is the plain verb beside it, with one operand and no options.
constexpr Verb kVerbs[] = {
    {"take", 1, 1, ran, "take", "BUNDLE", "take what waits for BUNDLE"},
    {"group", 0, 0, nullptr, "a group", "", "a group of commands", {}, kGroupVerbs},
};
const Tool kTool{"tool", "Does things.", "Exit status: 0.", kVerbs};

// One command line and what must be read from it. Which of the later fields are checked depends on
// `kind`.
struct LineCase {
  const char* name;
  // The words after the program's name; the first one is already the verb or an option.
  std::vector<std::string> arguments;
  Parsed::Kind kind;
  std::string text;  // a part of the message or help; the verb's path for a run
  // This field and the two after it default to empty, so that cases for help and errors can leave
  // them out. They are compared only for a run, where empty means that nothing of that sort may
  // have been read.
  std::vector<std::string> operands = {};
  // Keyed by the option's name without its dashes. `--datadir=/d` and `--datadir /d` both give
  // `datadir` and `/d`.
  std::map<std::string, std::string> values = {};
  std::set<std::string> flags = {};
};

class CommandLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(CommandLines, AreReadAsTheTableSays) {
  const LineCase& c = GetParam();
  const Parsed parsed = parseCommandLine(kTool, c.arguments);
  // Fatal, since the checks below are chosen by the expected kind and would mislead if another one
  // came back. The parsed text is printed to show what was complained of.
  ASSERT_EQ(parsed.kind, c.kind) << parsed.text;
  if (c.kind == Parsed::Kind::Run) {
    EXPECT_EQ(parsed.path, c.text);
    // Operands keep their order once the options are taken out: `group add --sandboxed s /B` and
    // the same line with the flag last both leave the scheme first and the bundle second.
    EXPECT_EQ(parsed.invocation.operands, c.operands);
    EXPECT_EQ(parsed.invocation.values, c.values);
    EXPECT_EQ(parsed.invocation.flags, c.flags);
  } else {
    // Only a part has to match, so the wording around it may change without touching the cases.
    EXPECT_NE(parsed.text.find(c.text), std::string::npos) << parsed.text;
  }
  // A complaint is one line, whatever the words it quotes hold.
  if (c.kind == Parsed::Kind::Usage) {
    // A newline in a quoted word has to be escaped: `op` and `en` with a newline between them are
    // reported as `op\x0aen`, with the backslash and the digits as visible characters.
    EXPECT_EQ(parsed.text.find('\n'), std::string::npos) << parsed.text;
  }
}

using K = Parsed::Kind;
// An option that needs a value takes the next word even if it starts with a dash, so `--datadir
// -x` gives `-x`. After `--` every word is an operand. Help is answered before operand counts and
// required options are checked, which is why `group add x --help` is no error. Unlike plain
// getopt_long, shortened names such as `--sand` are refused, so that an option added later cannot
// change what an existing command line means.
INSTANTIATE_TEST_SUITE_P(
    , CommandLines,
    ::testing::Values(
        LineCase{"AVerbAndItsOperand", {"take", "/A.app"}, K::Run, "take", {"/A.app"}},
        LineCase{"ASubVerbWithAFlagAfterItsOperands",
                 {"group", "add", "s", "/A.app", "--sandboxed"}, K::Run, "group add",
                 {"s", "/A.app"}, {}, {"sandboxed"}},
        LineCase{"AFlagBeforeTheOperands", {"group", "add", "--sandboxed", "s", "/B"}, K::Run,
                 "group add", {"s", "/B"}, {}, {"sandboxed"}},
        LineCase{"ValuesWithEqualsSignsAndApart",
                 {"group", "export", "--datadir=/d", "--exec", "/e"}, K::Run, "group export", {},
                 {{"datadir", "/d"}, {"exec", "/e"}}},
        LineCase{"AValueThatLooksLikeAnOption", {"group", "export", "--datadir", "-x", "--exec=/e"},
                 K::Run, "group export", {}, {{"datadir", "-x"}, {"exec", "/e"}}},
        LineCase{"DashDashEndsTheOptions", {"take", "--", "--odd"}, K::Run, "take", {"--odd"}},
        LineCase{"ADashIsAnOperand", {"take", "-"}, K::Run, "take", {"-"}},
        LineCase{"HelpOfTheTool", {"--help"}, K::Help, "Usage: tool COMMAND"},
        LineCase{"HelpListsEverySubVerb", {"-h"}, K::Help, "  group export --datadir=DIR"},
        LineCase{"HelpAfterAVerb", {"take", "--help"}, K::Help, "Usage: tool take BUNDLE"},
        LineCase{"HelpAfterAGroup", {"group", "-h"}, K::Help, "Usage: tool group COMMAND"},
        LineCase{"HelpAfterASubVerbWithOperands", {"group", "add", "x", "--help"}, K::Help,
                 "Usage: tool group add SCHEME BUNDLE [--sandboxed]"},
        LineCase{"HelpDespiteMissingOptions", {"group", "export", "--help"}, K::Help,
                 "  --datadir=DIR"},
        LineCase{"Version", {"--version"}, K::Version, ""},
        LineCase{"NothingAtAll", {}, K::Usage, "no command given"},
        LineCase{"AnUnknownVerb", {"open"}, K::Usage, "unknown command 'open'"},
        LineCase{"AnUnknownTopLevelOption", {"--verbose"}, K::Usage, "unknown option '--verbose'"},
        LineCase{"AnUnknownShortOption", {"take", "-x", "/A"}, K::Usage,
                 "unknown option '-x' for 'take'"},
        LineCase{"AnOptionOfAnotherVerb", {"take", "/A", "--sandboxed"}, K::Usage,
                 "unknown option '--sandboxed' for 'take'"},
        LineCase{"AnUnknownOptionWithAValue", {"group", "add", "--force=yes"}, K::Usage,
                 "unknown option '--force' for 'group add'"},
        LineCase{"AGroupWithoutASubVerb", {"group"}, K::Usage,
                 "'group' needs 'add' or 'export'"},
        LineCase{"AnUnknownSubVerb", {"group", "frob"}, K::Usage,
                 "unknown 'group' command 'frob'"},
        LineCase{"TooFewOperands", {"group", "add", "s"}, K::Usage,
                 "'group add' needs SCHEME and BUNDLE"},
        LineCase{"TooManyOperands", {"take", "/A", "/B"}, K::Usage, "'take' needs BUNDLE"},
        LineCase{"OperandsWhereNoneAreTaken", {"group", "export", "x"}, K::Usage,
                 "'group export' takes no arguments"},
        LineCase{"AMissingValue", {"group", "export", "--exec=/e", "--datadir"}, K::Usage,
                 "'--datadir' needs a value"},
        LineCase{"AnEmptyValue", {"group", "export", "--exec=/e", "--datadir="}, K::Usage,
                 "'--datadir' needs a value"},
        LineCase{"AValueTwice", {"group", "export", "--exec=/a", "--exec", "/b"}, K::Usage,
                 "'--exec' is given twice"},
        LineCase{"AFlagGivenAValue", {"group", "add", "s", "/B", "--sandboxed=yes"}, K::Usage,
                 "'--sandboxed' takes no value for 'group add'"},
        LineCase{"HelpGivenAValue", {"--help=all"}, K::Usage, "'--help' takes no value"},
        LineCase{"VersionGivenAValue", {"--version=1"}, K::Usage, "'--version' takes no value"},
        LineCase{"AValueWithoutAName", {"take", "--=x"}, K::Usage,
                 "unknown option '--' for 'take'"},
        LineCase{"AnAbbreviatedFlag", {"group", "add", "s", "/B", "--sand"}, K::Usage,
                 "unknown option '--sand' for 'group add'"},
        LineCase{"AnAbbreviatedValueOption", {"group", "export", "--data=/d", "--exec=/e"},
                 K::Usage, "unknown option '--data' for 'group export'"},
        LineCase{"AnAbbreviatedValueOptionWithItsValueApart",
                 {"group", "export", "--datadir=/d", "--ex", "/e"}, K::Usage,
                 "unknown option '--ex' for 'group export'"},
        LineCase{"AnAbbreviatedHelp", {"take", "--he"}, K::Usage,
                 "unknown option '--he' for 'take'"},
        LineCase{"AnUnknownVerbWithANewline", {"op\nen"}, K::Usage,
                 "unknown command 'op\\x0aen'"},
        LineCase{"AnUnknownSubVerbWithAnEscape", {"group", "\x1b[2Jfrob"}, K::Usage,
                 "unknown 'group' command '\\x1b[2Jfrob'"},
        LineCase{"AnUnknownOptionWithACarriageReturn", {"take", "--a\rb"}, K::Usage,
                 "unknown option '--a\\x0db' for 'take'"},
        LineCase{"ARequiredOptionLeftOut", {"group", "export", "--datadir=/d"}, K::Usage,
                 "'group export' needs --datadir DIR and --exec PATH"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(ToolHelp, KeepsEveryLineWithinTheWidthOfATerminal) {
  // The tool's own help is joined with that of `group export`, the verb here with the most
  // options. Options or verbs added to the tables above are measured only if they show up in one
  // of these two texts.
  const std::string help = toolHelp(kTool) + verbHelp(kTool, kGroupVerbs[1], "group export");
  std::size_t start = 0;
  // Walks the text line by line: `end` stops at a newline and the next line starts just after it.
  // Text after the last newline is not measured, so a help text has to end its last line to have
  // it checked.
  for (std::size_t end; (end = help.find('\n', start)) != std::string::npos; start = end + 1) {
    // The newline is not counted: a line that starts at 10 and has its newline at 89 is 79 long
    // and just passes. The length is in bytes, so a character outside ASCII counts more than once.
    EXPECT_LE(end - start, 79u) << help.substr(start, end - start);
  }
}

}  // namespace
}  // namespace quorvel::ctl
