#include "quorvelctl/verbs.h"

#include <getopt.h>

#include <algorithm>
#include <optional>

#include "values/url.h"

namespace quorvel::ctl {
namespace {

// getopt_long's keys: 1 for an operand (the "-" mode returns operands in
// place, so that options may follow them whatever POSIXLY_CORRECT says),
// 'h' for help, ':' and '?' for its complaints, and the rest here.
constexpr int kOperandKey = 1;
constexpr int kVersionKey = 0x100;
constexpr int kFirstOptionKey = 0x200;

// The widths of the help texts: the column descriptions start at, and the
// line length.
constexpr std::size_t kDescriptionColumn = 23;
constexpr std::size_t kLineWidth = 79;

// A word from the command line, quoted for a message of one line: the
// user typed it, so it may hold a newline or a terminal's control codes.
std::string quoted(std::string_view word) { return "'" + escapedForDisplay(word) + "'"; }

// What one getopt_long pass over some words found.
struct Scan {
  std::vector<std::string> operands;  // in order; after "--", all the rest
  Invocation invocation;
  bool help = false;
  bool version = false;
  std::optional<std::string> error;
};

// `words` read against `options`, --help and, with `withVersion`,
// --version: with `allWords`, options and operands mixed in any order;
// without, the options before the first operand only, which and all after
// it are the operands. `path` names the verb in messages.
Scan scan(const std::vector<std::string>& words, std::span<const Option> options, bool allWords,
          bool withVersion, const std::string& path) {
  std::vector<option> longs{{"help", no_argument, nullptr, 'h'}};
  if (withVersion) longs.push_back({"version", no_argument, nullptr, kVersionKey});
  for (std::size_t i = 0; i < options.size(); ++i) {
    longs.push_back({options[i].name, options[i].valueName ? required_argument : no_argument,
                     nullptr, kFirstOptionKey + static_cast<int>(i)});
  }
  longs.push_back({nullptr, 0, nullptr, 0});

  // getopt permutes the array it reads, never the strings.
  std::vector<std::string> storage{"quorvelctl"};
  storage.insert(storage.end(), words.begin(), words.end());
  std::vector<char*> argv;
  for (std::string& word : storage) argv.push_back(word.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(storage.size());

  const std::string where = path.empty() ? "" : " for '" + path + "'";
  Scan found;
  optind = 0;  // a fresh start, forgetting any earlier pass
  opterr = 0;  // its complaints are made here, in the tool's words
  for (;;) {
    int longIndex = -1;
    const int key =
        getopt_long(argc, argv.data(), allWords ? "-:h" : "+:h", longs.data(), &longIndex);
    if (key == -1) break;
    // getopt_long takes any unambiguous abbreviation of a long option; an
    // option is named here in full, so that "--sys" cannot stand for
    // "--system" now and for something else once another option begins so.
    if (longIndex >= 0 && key != ':' && key != '?') {
      const bool valueApart = optarg != nullptr && optind >= 2 &&
                              optarg == argv[static_cast<std::size_t>(optind) - 1];
      const std::string word = argv[static_cast<std::size_t>(optind) - (valueApart ? 2 : 1)];
      const std::string name = word.substr(0, word.find('='));
      if (name != std::string("--") + longs[static_cast<std::size_t>(longIndex)].name) {
        found.error = "unknown option " + quoted(name) + where;
        return found;
      }
    }
    if (key == kOperandKey) {
      found.operands.emplace_back(optarg);
    } else if (key == 'h') {
      found.help = true;
      return found;
    } else if (key == kVersionKey) {
      found.version = true;
      return found;
    } else if (key == ':') {
      const std::string name = optopt >= kFirstOptionKey
                                   ? options[static_cast<std::size_t>(optopt - kFirstOptionKey)].name
                                   : std::string(1, static_cast<char>(optopt));
      found.error = "'--" + name + "' needs a value";
      return found;
    } else if (key == '?') {
      // An unknown short option is in optopt. A long one, unknown or
      // given a value it does not take, is the word read; getopt then
      // sets optopt to the option's key, or to 0.
      const bool isLong = optopt == 0 || optopt == 'h' || optopt >= kVersionKey;
      if (!isLong) {
        found.error =
            "unknown option " + quoted(std::string("-") + static_cast<char>(optopt)) + where;
        return found;
      }
      std::string given = argv[static_cast<std::size_t>(optind) - 1];
      given = given.substr(0, given.find('='));
      const bool known = std::any_of(longs.begin(), longs.end() - 1, [&](const option& o) {
        return given == std::string("--") + o.name;
      });
      found.error = known ? quoted(given) + " takes no value" + where
                          : "unknown option " + quoted(given) + where;
      return found;
    } else {
      const Option& given = options[static_cast<std::size_t>(key - kFirstOptionKey)];
      if (!given.valueName) {
        found.invocation.flags.insert(given.name);
        continue;
      }
      if (*optarg == '\0') {
        found.error = "'--" + std::string(given.name) + "' needs a value";
        return found;
      }
      if (!found.invocation.values.emplace(given.name, optarg).second) {
        found.error = "'--" + std::string(given.name) + "' is given twice";
        return found;
      }
    }
  }
  for (int i = optind; i < argc; ++i) found.operands.emplace_back(argv[static_cast<std::size_t>(i)]);
  return found;
}

const Verb* verbNamed(std::span<const Verb> verbs, const std::string& name) {
  const auto verb = std::find_if(verbs.begin(), verbs.end(),
                                 [&](const Verb& candidate) { return name == candidate.name; });
  return verb == verbs.end() ? nullptr : &*verb;
}

// The words of `text` joined with ", " and a last " or " (or " and ").
std::string listed(const std::vector<std::string>& words, const char* last) {
  std::string text;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) text += i + 1 == words.size() ? std::string(" ") + last + " " : ", ";
    text += words[i];
  }
  return text;
}

std::vector<std::string> wordsOf(std::string_view text) {
  std::vector<std::string> words;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t space = std::min(text.find(' ', start), text.size());
    if (space > start) words.emplace_back(text.substr(start, space - start));
    start = space + 1;
  }
  return words;
}

// `text` wrapped into lines of at most kLineWidth, the first starting at
// column `first` and the others at `next` (a word longer than a line
// stands alone on its own line).
std::string wrapped(std::string_view text, std::size_t first, std::size_t next) {
  std::string out(first, ' ');
  std::size_t column = first;
  bool lineEmpty = true;
  for (const std::string& word : wordsOf(text)) {
    if (!lineEmpty && column + 1 + word.size() > kLineWidth) {
      out += "\n" + std::string(next, ' ');
      column = next;
      lineEmpty = true;
    }
    if (!lineEmpty) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
    lineEmpty = false;
  }
  return out + "\n";
}

// An item and its description in two columns: the description beside the
// item when there is room, else on the lines below it.
std::string twoColumns(const std::string& item, std::string_view description) {
  const std::string head = "  " + item;
  if (head.size() + 2 <= kDescriptionColumn) {
    std::string line = wrapped(description, kDescriptionColumn, kDescriptionColumn);
    return head + line.substr(head.size());
  }
  return wrapped(item, 2, 17) + wrapped(description, kDescriptionColumn, kDescriptionColumn);
}

std::string optionText(const Option& option) {
  std::string text = std::string("--") + option.name;
  if (option.valueName) text += std::string("=") + option.valueName;
  return text;
}

std::string commandsText(const Verb& verb, const std::string& path) {
  if (verb.subVerbs.empty()) return twoColumns(synopsis(verb, path), verb.description);
  std::string text;
  for (const Verb& sub : verb.subVerbs) text += commandsText(sub, path + " " + sub.name);
  return text;
}

// A description, written to follow a command in a list, as a sentence of
// its own: a capital first letter and a full stop.
std::string sentence(std::string_view description) {
  std::string text(description);
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return text.empty() || text.back() == '.' ? text : text + ".";
}

constexpr const char* kHelpOptionHelp = "print this help and exit";

}  // namespace

std::string synopsis(const Verb& verb, const std::string& path) {
  if (!verb.subVerbs.empty()) return path + " COMMAND [ARGUMENTS]";
  std::string text = path;
  if (*verb.operands != '\0') text += std::string(" ") + verb.operands;
  for (const Option& option : verb.options) {
    text += option.required ? " " + optionText(option) : " [" + optionText(option) + "]";
  }
  return text;
}

std::string toolHelp(const Tool& tool) {
  std::string text = std::string("Usage: ") + tool.name + " COMMAND [ARGUMENTS]\n\n" +
                     wrapped(tool.description, 0, 0) + "\nCommands:\n";
  for (const Verb& verb : tool.verbs) text += commandsText(verb, verb.name);
  text += "\nOptions:\n" +
          twoColumns("-h, --help", "print this help, or after a command that command's help, "
                                   "and exit") +
          twoColumns("--version", "print the version and exit") + "\n" +
          wrapped(tool.footer, 0, 0);
  return text;
}

std::string verbHelp(const Tool& tool, const Verb& verb, const std::string& path) {
  std::string text =
      wrapped("Usage: " + std::string(tool.name) + " " + synopsis(verb, path), 0, 7) + "\n" +
      wrapped(sentence(verb.description), 0, 0);
  if (!verb.subVerbs.empty()) {
    text += "\nCommands:\n";
    for (const Verb& sub : verb.subVerbs) {
      text += twoColumns(synopsis(sub, path + " " + sub.name), sub.summary);
    }
  }
  text += "\nOptions:\n";
  for (const Option& option : verb.options) text += twoColumns(optionText(option), option.help);
  return text + twoColumns("-h, --help", kHelpOptionHelp);
}

Parsed parseCommandLine(const Tool& tool, const std::vector<std::string>& arguments) {
  Parsed parsed;
  const auto usage = [&](std::string message) {
    parsed.kind = Parsed::Kind::Usage;
    parsed.text = std::move(message);
    return parsed;
  };
  // The top level reads up to the verb only, so `top.operands` is the verb
  // and everything after it.
  const Scan top = scan(arguments, {}, false, true, "");
  if (top.error) return usage(*top.error);
  if (top.help) {
    parsed.kind = Parsed::Kind::Help;
    parsed.text = toolHelp(tool);
    return parsed;
  }
  if (top.version) {
    parsed.kind = Parsed::Kind::Version;
    return parsed;
  }
  if (top.operands.empty()) return usage("no command given");
  const Verb* verb = verbNamed(tool.verbs, top.operands.front());
  if (!verb) return usage("unknown command " + quoted(top.operands.front()));
  std::string path = verb->name;
  parsed.path = path;
  std::vector<std::string> rest(top.operands.begin() + 1, top.operands.end());

  while (!verb->subVerbs.empty()) {
    const Scan group = scan(rest, {}, false, false, path);
    if (group.error) return usage(*group.error);
    if (group.help) {
      parsed.kind = Parsed::Kind::Help;
      parsed.text = verbHelp(tool, *verb, path);
      return parsed;
    }
    if (group.operands.empty()) {
      std::vector<std::string> names;
      for (const Verb& sub : verb->subVerbs) names.push_back("'" + std::string(sub.name) + "'");
      return usage("'" + path + "' needs " + listed(names, "or"));
    }
    const Verb* sub = verbNamed(verb->subVerbs, group.operands.front());
    if (!sub) return usage("unknown '" + path + "' command " + quoted(group.operands.front()));
    verb = sub;
    path += " " + std::string(sub->name);
    parsed.path = path;
    rest.assign(group.operands.begin() + 1, group.operands.end());
  }

  Scan leaf = scan(rest, verb->options, true, false, path);
  if (leaf.error) return usage(*leaf.error);
  if (leaf.help) {
    parsed.kind = Parsed::Kind::Help;
    parsed.text = verbHelp(tool, *verb, path);
    return parsed;
  }
  if (leaf.operands.size() < verb->minimumOperands ||
      leaf.operands.size() > verb->maximumOperands) {
    if (verb->maximumOperands == 0) return usage("'" + path + "' takes no arguments");
    return usage("'" + path + "' needs " + listed(wordsOf(verb->operands), "and"));
  }
  std::vector<std::string> required;
  bool missing = false;
  for (const Option& option : verb->options) {
    if (!option.required) continue;
    required.push_back(std::string("--") + option.name + " " + option.valueName);
    missing = missing || !leaf.invocation.values.contains(option.name);
  }
  if (missing) return usage("'" + path + "' needs " + listed(required, "and"));
  parsed.kind = Parsed::Kind::Run;
  parsed.verb = verb;
  parsed.invocation = std::move(leaf.invocation);
  parsed.invocation.operands = std::move(leaf.operands);
  return parsed;
}

}  // namespace quorvel::ctl
