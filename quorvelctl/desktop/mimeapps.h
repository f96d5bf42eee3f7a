// The user's defaults in mimeapps.list: the one edit this tool makes to
// that file, which changes the launcher's lines and keeps every other
// byte, and the note of the defaults a registration replaced. Pure
// functions of their arguments.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "quorvelctl/desktop/texts.h"

namespace quorvel::ctl::desktop {

// The note of the defaults that registering replaced, read: each type and
// the entry that was its default (empty: none). The first line of a type
// counts; a line without "=" is passed over.
std::map<std::string, std::string> savedDefaults(const std::string& text);

constexpr const char* kDefaultsGroup = "Default Applications";

// `text` with the defaults in `changes` set: each type to its value, or
// removed for none. A type's lines in every [Default Applications] group
// change, and `onlyWhere` picks which of them (all when absent); a type
// with none gets a line at the end of the first such group, or a new group
// at the end of the file. Every other byte stays: comments, other groups,
// translations, each line's own line end and the file's last line end, or
// its absence.
std::string withDefaults(const std::string& text,
                         const std::map<std::string, std::optional<std::string>>& changes,
                         const std::function<bool(const std::string&)>& onlyWhere);

// Whether GLib reads `after` as `before` with only the defaults of
// `types` changed, and reads each of them as `wanted` has it (where
// `wanted` names it): the check that an edit changed nothing else.
bool onlyDefaultsChanged(GKeyFile* before, const std::string& after,
                         const std::set<std::string>& types,
                         const std::map<std::string, std::optional<std::string>>& wanted);

// Whether a mimeapps.list value names the desktop entry `entry` (alone, as
// xdg-mime writes it, or as a one-entry list).
bool namesEntry(const std::string& value, const std::string& entry);

// What registering `entry` as the default of `types` makes of the user's
// mimeapps.list, whose bytes are `text` and whose keys as GLib reads them
// are `keys`, and of the note of replaced defaults, `noteBefore` (absent:
// none yet). The note keeps, for each type, the default it has now unless
// that is `entry` already (then the earlier note stands), "" for none.
struct OwnDefaults {
  std::string mimeapps;  // the file's new bytes
  std::string note;      // the note's new bytes
};
// Absent when the edit would change anything other than those defaults.
std::optional<OwnDefaults> ownDefaults(const std::string& text, GKeyFile* keys,
                                       const std::set<std::string>& types,
                                       const std::string& entry,
                                       const std::optional<std::string>& noteBefore);

// What unregistering `entry` makes of the user's mimeapps.list (`text`,
// read by GLib as `keys`): each of `types` whose default still names
// `entry` goes back to its default in `note`, or is removed when the note
// has none. Absent when the edit would change anything else.
std::optional<std::string> restoredDefaults(const std::string& text, GKeyFile* keys,
                                            const std::set<std::string>& types,
                                            const std::string& entry,
                                            const std::optional<std::string>& note);

}  // namespace quorvel::ctl::desktop
