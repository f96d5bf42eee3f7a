// quorvelctl's command line: a table of verbs, each with its arguments,
// options, handler and help, read with getopt_long. The same table makes
// the help texts, so that what the tool parses and what it says it parses
// cannot drift apart.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::ctl {

// One option of a verb: `--name`, or `--name=VALUE` / `--name VALUE` when
// it has a value name.
struct Option {
  const char* name;       // without the leading "--"
  const char* valueName;  // nullptr for a flag
  const char* help;       // a short paragraph
  bool required = false;  // a value option the verb cannot run without
};

// What the command line asked of a verb: its operands in order, the flags
// given, and the value of each option with a value that was given.
struct Invocation {
  std::vector<std::string> operands;
  std::set<std::string> flags;
  std::map<std::string, std::string> values;

  // Whether the flag `name` (without "--") was given.
  bool has(const std::string& name) const { return flags.contains(name); }
};

struct Verb;

// A verb's handler: the exit status of the command.
using Handler = int (*)(const Invocation&);

// One command (`take`) or group of commands (`desktop`). A group has
// sub-verbs and no handler; a command has a handler and takes between
// `minimumOperands` and `maximumOperands` operands, named in `operands`.
struct Verb {
  const char* name;
  std::size_t minimumOperands = 0;
  std::size_t maximumOperands = 0;
  Handler handler = nullptr;
  const char* summary = "";   // one line, for the list of commands
  const char* operands = "";  // "SCHEME BUNDLE": the operands' names
  const char* description = "";  // a paragraph, for the help texts
  std::span<const Option> options{};
  std::span<const Verb> subVerbs{};
};

// The outcome of reading a command line against a table.
struct Parsed {
  enum class Kind {
    Run,      // run `verb` with `invocation`
    Help,     // print `text` on standard output and succeed
    Version,  // print the version and succeed
    Usage,    // a usage error: `text` says what was wrong
  };
  Kind kind = Kind::Usage;
  const Verb* verb = nullptr;
  Invocation invocation;
  std::string text;
  std::string path;  // "desktop export": the words that named the verb, as far as they did
};

// The tool itself: what its help says around the commands, and its verbs.
struct Tool {
  const char* name;
  const char* description;  // a paragraph after the usage line
  const char* footer;       // the last paragraph: the exit statuses
  std::span<const Verb> verbs;
};

// Reads `arguments` (without the program's name) against the verbs of
// `tool`: top-level options (--help, -h, --version), a verb, a sub-verb
// for a group, then the verb's options and operands in any order, "--"
// ending the options. `--help`/`-h` anywhere before "--" asks for the help
// of the verb it follows. A value option may be written `--name=VALUE` or
// `--name VALUE`; an empty value, a value option given twice, an unknown
// option, a missing or unknown verb and a wrong number of operands are
// usage errors, and so is a required option left out. Touches no global
// state other than getopt's own, which it resets before it reads.
Parsed parseCommandLine(const Tool& tool, const std::vector<std::string>& arguments);

// The help of the whole tool: usage, what it does, every command with its
// synopsis and description, the top-level options and the footer.
std::string toolHelp(const Tool& tool);

// The help of one verb, named by `path` ("desktop export"): its usage,
// description, and its sub-commands or options.
std::string verbHelp(const Tool& tool, const Verb& verb, const std::string& path);

// A verb's synopsis after the tool's name: "desktop export --datadir=DIR
// --exec=PATH [--host-exec=PATH] [--identifier=ID]", or "desktop COMMAND"
// for a group.
std::string synopsis(const Verb& verb, const std::string& path);

}  // namespace quorvel::ctl
