/*
 * Edits the text of mimeapps.list in memory and touches no file on disk; the caller reads and
 * writes the bytes. Registering goes through ownDefaults and unregistering through
 * restoredDefaults, and both take the same path: work out the wanted value of each type, let
 * withDefaults edit the lines, then have onlyDefaultsChanged read the result with GLib and refuse
 * it when anything else differs. The note is what links the two: ownDefaults writes it and
 * restoredDefaults reads it back through savedDefaults.
 */
#include "quorvelctl/desktop/mimeapps.h"

#include <variant>
#include <vector>

namespace quorvel::ctl::desktop {
namespace {

// The lines of a text file, each with its own line end ("\n", "\r\n", or
// nothing for a last line without one), so that a file can be put back
// together byte for byte.
struct Line {
  std::string text;
  std::string end;
};

// Empty text gives no lines, and a final "\n" starts no extra empty line. "a\r\nb" gives {"a",
// "\r\n"} and {"b", ""}.
std::vector<Line> linesOf(const std::string& text) {
  std::vector<Line> lines;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t newline = text.find('\n', start);
    const std::size_t end = newline == std::string::npos ? text.size() : newline;
    // A "\r" counts as part of the line end only when "\n" follows it; at the very end of the text
    // it stays in the line's own text, so joined still gives the same bytes.
    const bool crlf = end > start && text[end - 1] == '\r' && newline != std::string::npos;
    lines.push_back({text.substr(start, end - start - (crlf ? 1 : 0)),
                     newline == std::string::npos ? "" : crlf ? "\r\n" : "\n"});
    start = end + 1;
  }
  return lines;
}

std::string joined(const std::vector<Line>& lines) {
  std::string text;
  for (const Line& line : lines) text += line.text + line.end;
  return text;
}

// A line as GLib's key-file reader sees it, leading blanks skipped: a
// group header gives its group's name, a key line its key (blanks before
// "=" dropped) and value (blanks after it dropped).
struct KeyLine {
  std::optional<std::string> group;
  std::optional<std::string> key;
  std::string value;
};

// Blank lines, comments and lines with neither a header nor "=" come back with group and key both
// absent, which withDefaults copies through untouched. "  a/b = x.desktop;" gives key "a/b" and
// value "x.desktop;".
KeyLine keyLineOf(const std::string& line) {
  KeyLine parsed;
  const std::size_t first = line.find_first_not_of(" \t\f\v\r");
  if (first == std::string::npos || line[first] == '#') return parsed;
  if (line[first] == '[') {
    const std::size_t close = line.rfind(']');
    if (close != std::string::npos && close > first) {
      parsed.group = line.substr(first + 1, close - first - 1);
    }
    return parsed;
  }
  const std::size_t equals = line.find('=', first);
  if (equals == std::string::npos) return parsed;
  const std::size_t keyEnd = line.find_last_not_of(" \t", equals - 1);
  if (keyEnd == std::string::npos || keyEnd < first) return parsed;
  parsed.key = line.substr(first, keyEnd - first + 1);
  const std::size_t valueStart = line.find_first_not_of(" \t", equals + 1);
  parsed.value = valueStart == std::string::npos ? "" : line.substr(valueStart);
  return parsed;
}

}  // namespace

std::map<std::string, std::string> savedDefaults(const std::string& text) {
  std::map<std::string, std::string> saved;
  for (const Line& line : linesOf(text)) {
    // Split at the first "=", so a value may hold more of them: "a/b=c=d" gives type "a/b" and
    // entry "c=d".
    if (const std::size_t equals = line.text.find('='); equals != std::string::npos) {
      saved.emplace(line.text.substr(0, equals), line.text.substr(equals + 1));
    }
  }
  return saved;
}

std::string withDefaults(const std::string& text,
                         const std::map<std::string, std::optional<std::string>>& changes,
                         const std::function<bool(const std::string&)>& onlyWhere) {
  std::vector<Line> lines = linesOf(text);
  // Taken before the loop, which moves lines out and may drop the last one.
  const bool noLastLineEnd = !lines.empty() && lines.back().end.empty();
  // Types that have a line in some defaults group, even one that onlyWhere turns down: such a type
  // gets no second line added below.
  std::set<std::string> seen;
  bool inDefaults = false;
  std::optional<std::size_t> insertAfter;  // the last key line, or header, of the first group
  bool firstGroupDone = false;
  std::vector<Line> kept;
  for (Line& line : lines) {
    const KeyLine parsed = keyLineOf(line.text);
    if (parsed.group) {
      // Any header after the first defaults group closes it for good, so insertAfter stays inside
      // that group even when the group's name appears again later.
      if (inDefaults) firstGroupDone = true;
      inDefaults = *parsed.group == kDefaultsGroup;
      if (inDefaults && !firstGroupDone && !insertAfter) insertAfter = kept.size();
    } else if (inDefaults && parsed.key) {
      const auto change = changes.find(*parsed.key);
      if (change != changes.end()) seen.insert(*parsed.key);
      if (change != changes.end() && (!onlyWhere || onlyWhere(parsed.value))) {
        // Skipping the push is what removes the line; insertAfter then still points at the last
        // line that was kept.
        if (!change->second) continue;
        // Only the text is replaced, so the line keeps its own line end.
        line.text = change->first + "=" + *change->second;
      }
      // kept.size() is the index this line gets from the push below. Indexes into lines would be
      // wrong once a line has been removed.
      if (!firstGroupDone) insertAfter = kept.size();
    }
    kept.push_back(std::move(line));
  }
  // A removed last line leaves the file ending as it did.
  if (noLastLineEnd && !kept.empty()) kept.back().end.clear();
  // New lines take the file's own line end.
  const std::string end = !kept.empty() && kept.front().end == "\r\n" ? "\r\n" : "\n";
  std::vector<Line> added;
  if (!insertAfter) {
    if (!kept.empty()) added.push_back({"", end});
    added.push_back({std::string("[") + kDefaultsGroup + "]", end});
  }
  for (const auto& [type, value] : changes) {
    if (!seen.contains(type) && value) added.push_back({type + "=" + *value, end});
  }
  if (added.empty()) return joined(kept);
  // With the header at 0, a key at 1 and a blank line at 2, insertAfter is 1 and new lines go in
  // at 2, before the blank line that parts the groups.
  const std::size_t at = insertAfter ? *insertAfter + 1 : kept.size();
  // Added after a last line without a line end: that line gets one, and
  // the file still ends without one.
  if (at == kept.size() && !kept.empty() && kept.back().end.empty()) {
    kept.back().end = end;
    added.back().end.clear();
  }
  kept.insert(kept.begin() + static_cast<std::ptrdiff_t>(at), added.begin(), added.end());
  return joined(kept);
}

// The edit works on lines, while this check compares what GLib makes of the whole text, so a line
// the two read differently shows up as a difference.
bool onlyDefaultsChanged(GKeyFile* before, const std::string& after,
                         const std::set<std::string>& types,
                         const std::map<std::string, std::optional<std::string>>& wanted) {
  const auto read = keyFileOf(after);
  const auto* edited = std::get_if<KeyFile>(&read);
  if (edited == nullptr) return false;
  const auto entries = [&](GKeyFile* file) {
    std::map<std::pair<std::string, std::string>, std::string> all;
    const Strv groups(g_key_file_get_groups(file, nullptr));
    for (char** group = groups.get(); *group != nullptr; ++group) {
      const Strv keys(g_key_file_get_keys(file, *group, nullptr, nullptr));
      // GLib may return null instead of a list of keys, hence the test before the first use.
      for (char** key = keys.get(); keys && *key != nullptr; ++key) {
        if (std::string(*group) == kDefaultsGroup && types.contains(*key)) continue;
        all[{*group, *key}] = keyFileValue(file, *group, *key).value_or("");
      }
    }
    return all;
  };
  if (entries(before) != entries(edited->get())) return false;
  for (const auto& [type, value] : wanted) {
    // Both sides are optional: a type wanted as absent must have no value at all in the edited
    // file.
    if (keyFileValue(edited->get(), kDefaultsGroup, type) != value) return false;
  }
  return true;
}

// A longer list does not match even when the entry comes first: "x.desktop;y.desktop;" does not
// name "x.desktop", so it is noted whole as the user's own.
bool namesEntry(const std::string& value, const std::string& entry) {
  return value == entry || value == entry + ";";
}

std::optional<OwnDefaults> ownDefaults(const std::string& text, GKeyFile* keys,
                                       const std::set<std::string>& types,
                                       const std::string& entry,
                                       const std::optional<std::string>& noteBefore) {
  // Starting from the earlier note keeps its lines for types that are not in this registration.
  auto saved = savedDefaults(noteBefore.value_or(""));
  std::map<std::string, std::optional<std::string>> ours;
  for (const std::string& type : types) {
    const auto current = keyFileValue(keys, kDefaultsGroup, type);
    if (!current || !namesEntry(*current, entry)) saved[type] = current.value_or("");
    // Reached with nothing saved when the entry is already the default and no earlier note tells
    // what it replaced; "" then makes restoredDefaults remove the line.
    if (!saved.contains(type)) saved[type] = "";
    // The trailing ";" keeps the entry's name clean for xdg-mime, which
    // cuts the value at the first ";", in a file with CRLF line ends.
    ours[type] = entry + ";";
  }
  OwnDefaults own;
  for (const auto& [type, previous] : saved) own.note += type + "=" + previous + "\n";
  own.mimeapps = withDefaults(text, ours, {});
  if (!onlyDefaultsChanged(keys, own.mimeapps, types, ours)) return std::nullopt;
  return own;
}

std::optional<std::string> restoredDefaults(const std::string& text, GKeyFile* keys,
                                            const std::set<std::string>& types,
                                            const std::string& entry,
                                            const std::optional<std::string>& note) {
  const auto saved = savedDefaults(note.value_or(""));
  std::map<std::string, std::optional<std::string>> restored;
  for (const std::string& type : types) {
    const auto previous = saved.find(type);
    // An empty note line and a missing one mean the same here: no earlier default, so the type's
    // line is removed.
    restored[type] = previous != saved.end() && !previous->second.empty()
                         ? std::optional<std::string>(previous->second)
                         : std::nullopt;
  }
  // Keeps a default the user chose since: a line that names another entry is left alone, whatever
  // the note says.
  const auto isOurs = [&](const std::string& value) { return namesEntry(value, entry); };
  std::string edited = withDefaults(text, restored, isOurs);
  // No values are demanded, because a type whose line isOurs turned down rightly keeps a value
  // other than the one in restored.
  if (!onlyDefaultsChanged(keys, edited, types, {})) return std::nullopt;
  return edited;
}

}  // namespace quorvel::ctl::desktop
