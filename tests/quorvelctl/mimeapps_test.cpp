// The one edit quorvelctl makes to mimeapps.list, bytes in and bytes out:
// registering sets the launcher's defaults and notes the ones it replaced;
// unregistering puts those back. Every other byte stays.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <variant>

#include "quorvelctl/desktop/mimeapps.h"

namespace quorvel::ctl::desktop {
namespace {

// The launcher's entry in every case. Registering writes it with a trailing semicolon, but it also
// counts as the launcher's own without one: NoNoteAtAll holds the bare form, and its line is still
// removed.
constexpr const char* kEntry = "org.example.L.desktop";
// Only one type is handled, so the `text/html` lines in the cases belong to others and must come
// out exactly as they went in.
const std::set<std::string> kTypes{"x-scheme-handler/q"};

// Parses a case's text. The failure is reported with ADD_FAILURE because GoogleTest's fatal
// assertions work only in functions that return void, and this one must return a key file.
KeyFile keysOf(const std::string& text) {
  auto keys = keyFileOf(text);
  if (auto* read = std::get_if<KeyFile>(&keys)) return std::move(*read);
  ADD_FAILURE() << std::get<Problem>(keys).text;
  // An empty key file lets the caller go on with a real object after the failure is recorded; the
  // test has failed by then whatever its later checks say.
  return KeyFile(g_key_file_new());
}

// One registration: `before` and `noteBefore` go in, `after` and `note` must come out. Both
// results are compared whole, so a changed comment, blank line or line end fails the case.
struct RegisterCase {
  // Becomes the last part of the test's name, so it must be unique within its suite and hold only
  // letters, digits and underscores.
  const char* name;
  std::string before;
  // `std::nullopt` means that no note was kept before. When there is one, its lines survive: the
  // line for `x-scheme-handler/old` stays first and the new type's line follows it.
  std::optional<std::string> noteBefore;
  // Added lines take the file's own line ends. A CRLF file gets a CRLF line; a file without a
  // final line end gets one before the new line and none after it, so it still ends without one.
  std::string after;
  // One `type=former default` per line, ended by a plain newline even when the list uses CRLF.
  // Nothing after the equals sign records that the type had no default, which unregistering needs
  // to know in order to remove the line.
  std::string note;
};

class RegisteringDefaults : public ::testing::TestWithParam<RegisterCase> {};

TEST_P(RegisteringDefaults, ChangeOnlyTheLaunchersLinesAndNoteWhatTheyReplaced) {
  const RegisterCase& c = GetParam();
  const KeyFile keys = keysOf(c.before);
  // The raw text and the parsed keys are passed together and must come from the same bytes, hence
  // both are taken from `c.before`.
  const auto own = ownDefaults(c.before, keys.get(), kTypes, kEntry, c.noteBefore);
  // Fatal, because the lines below dereference `own`.
  ASSERT_TRUE(own);
  EXPECT_EQ(own->mimeapps, c.after);
  EXPECT_EQ(own->note, c.note);
  // GLib reads the launcher as the default in what was written.
  const KeyFile edited = keysOf(own->mimeapps);
  // The raw value is read, so the semicolon that ends the list is part of what is expected.
  EXPECT_EQ(keyFileValue(edited.get(), kDefaultsGroup, "x-scheme-handler/q"),
            std::string(kEntry) + ";");
}

// The position of an edit matters as much as its text. With RepeatedGroups the key is changed in
// the second group, where it stands, and not added to the first. With RepeatedKeys both lines
// change, yet the note holds only `b.desktop`, the one that was in force. The empty first argument
// leaves the test names without a prefix.
INSTANTIATE_TEST_SUITE_P(
    , RegisteringDefaults,
    ::testing::Values(
        RegisterCase{"NoFile", "", std::nullopt,
                     "[Default Applications]\nx-scheme-handler/q=org.example.L.desktop;\n",
                     "x-scheme-handler/q=\n"},
        RegisterCase{"NoDefaultsGroup",
                     "# mine\n[Added Associations]\ntext/html=web.desktop;\n", std::nullopt,
                     "# mine\n[Added Associations]\ntext/html=web.desktop;\n"
                     "\n[Default Applications]\nx-scheme-handler/q=org.example.L.desktop;\n",
                     "x-scheme-handler/q=\n"},
        RegisterCase{"ADefaultReplacedInPlace",
                     "[Default Applications]\n# keep\nx-scheme-handler/q=other.desktop\n"
                     "text/html=web.desktop\n",
                     std::nullopt,
                     "[Default Applications]\n# keep\nx-scheme-handler/q=org.example.L.desktop;\n"
                     "text/html=web.desktop\n",
                     "x-scheme-handler/q=other.desktop\n"},
        RegisterCase{"CRLFLineEnds",
                     "[Default Applications]\r\ntext/html=web.desktop\r\n", std::nullopt,
                     "[Default Applications]\r\ntext/html=web.desktop\r\n"
                     "x-scheme-handler/q=org.example.L.desktop;\r\n",
                     "x-scheme-handler/q=\n"},
        RegisterCase{"NoFinalLineEnd", "[Default Applications]\ntext/html=web.desktop",
                     std::nullopt,
                     "[Default Applications]\ntext/html=web.desktop\n"
                     "x-scheme-handler/q=org.example.L.desktop;",
                     "x-scheme-handler/q=\n"},
        // GLib takes the last of repeated keys; every one of them changes.
        RegisterCase{"RepeatedKeys",
                     "[Default Applications]\nx-scheme-handler/q=a.desktop\n"
                     "x-scheme-handler/q=b.desktop\n",
                     std::nullopt,
                     "[Default Applications]\nx-scheme-handler/q=org.example.L.desktop;\n"
                     "x-scheme-handler/q=org.example.L.desktop;\n",
                     "x-scheme-handler/q=b.desktop\n"},
        RegisterCase{"RepeatedGroups",
                     "[Default Applications]\ntext/html=web.desktop\n[Other]\nk=v\n"
                     "[Default Applications]\nx-scheme-handler/q=a.desktop\n",
                     std::nullopt,
                     "[Default Applications]\ntext/html=web.desktop\n[Other]\nk=v\n"
                     "[Default Applications]\nx-scheme-handler/q=org.example.L.desktop;\n",
                     "x-scheme-handler/q=a.desktop\n"},
        // Registering again keeps the user's choice noted the first time.
        RegisterCase{"AlreadyTheLaunchers",
                     "[Default Applications]\nx-scheme-handler/q=org.example.L.desktop;\n",
                     "x-scheme-handler/q=prior.desktop\n",
                     "[Default Applications]\nx-scheme-handler/q=org.example.L.desktop;\n",
                     "x-scheme-handler/q=prior.desktop\n"},
        RegisterCase{"AnEarlierNoteOfAnotherType",
                     "[Default Applications]\nx-scheme-handler/q=b.desktop\n",
                     "x-scheme-handler/old=o.desktop\n",
                     "[Default Applications]\nx-scheme-handler/q=org.example.L.desktop;\n",
                     "x-scheme-handler/old=o.desktop\nx-scheme-handler/q=b.desktop\n"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// One undoing of a registration: the list as it stands and the note kept earlier go in, and the
// list alone comes out.
struct UnregisterCase {
  const char* name;
  std::string before;
  // A noted entry is put back. An empty one, as in `x-scheme-handler/q=`, and a missing note both
  // lead to the line being removed.
  std::optional<std::string> note;
  // A restored entry is written as noted, so `prior.desktop` returns without a semicolon. When the
  // removed line is the last and has no line end, the line end before it goes too, which mirrors
  // how registering adds a line to such a file.
  std::string after;
};

class UnregisteringDefaults : public ::testing::TestWithParam<UnregisterCase> {};

// The current value decides before the note does: with `newer.desktop` in the list, the noted
// `prior.desktop` is ignored and the text stays as it was.
TEST_P(UnregisteringDefaults, PutBackOnlyWhereTheLauncherIsStillTheDefault) {
  const UnregisterCase& c = GetParam();
  const KeyFile keys = keysOf(c.before);
  EXPECT_EQ(restoredDefaults(c.before, keys.get(), kTypes, kEntry, c.note), c.after);
}

INSTANTIATE_TEST_SUITE_P(
    , UnregisteringDefaults,
    ::testing::Values(
        UnregisterCase{"TheNotedDefault",
                       "[Default Applications]\r\nx-scheme-handler/q=org.example.L.desktop;\r\n",
                       "x-scheme-handler/q=prior.desktop\n",
                       "[Default Applications]\r\nx-scheme-handler/q=prior.desktop\r\n"},
        UnregisterCase{"NoNotedDefaultRemovesTheLine",
                       "# c\n[Default Applications]\ntext/html=w.desktop\n"
                       "x-scheme-handler/q=org.example.L.desktop;",
                       "x-scheme-handler/q=\n",
                       "# c\n[Default Applications]\ntext/html=w.desktop"},
        UnregisterCase{"NoNoteAtAll",
                       "[Default Applications]\nx-scheme-handler/q=org.example.L.desktop\n",
                       std::nullopt, "[Default Applications]\n"},
        UnregisterCase{"AChoiceMadeSinceStays",
                       "[Default Applications]\nx-scheme-handler/q=newer.desktop\n",
                       "x-scheme-handler/q=prior.desktop\n",
                       "[Default Applications]\nx-scheme-handler/q=newer.desktop\n"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// Reads the note format by itself, without a mimeapps.list, so that a fault in reading can be told
// from one in editing.
struct NoteCase {
  const char* name;
  std::string text;
  // A type with an empty value, like `c/d`, must be present in the map: it says that the type had
  // no default. Being a map, it leaves the order of the lines unchecked.
  std::map<std::string, std::string> saved;
};

class SavedDefaultsNote : public ::testing::TestWithParam<NoteCase> {};

TEST_P(SavedDefaultsNote, ReadsEachTypeAndItsFormerDefault) {
  EXPECT_EQ(savedDefaults(GetParam().text), GetParam().saved);
}

// Each line is split at its first equals sign, so `a/b=x=y` gives `a/b` and `x=y`, and a line
// without one is skipped. Of repeated types the first line counts, the reverse of GLib's rule for
// repeated keys in the list itself.
INSTANTIATE_TEST_SUITE_P(
    , SavedDefaultsNote,
    ::testing::Values(
        NoteCase{"Empty", "", {}},
        NoteCase{"TypesAndEntries", "a/b=x.desktop\nc/d=\n", {{"a/b", "x.desktop"}, {"c/d", ""}}},
        NoteCase{"NoFinalLineEnd", "a/b=x.desktop", {{"a/b", "x.desktop"}}},
        NoteCase{"TheFirstLineOfATypeCounts", "a/b=x\na/b=y\n", {{"a/b", "x"}}},
        NoteCase{"ALineWithoutEqualsSign", "junk\na/b=x\n", {{"a/b", "x"}}},
        NoteCase{"AnEntryWithEqualsSign", "a/b=x=y\n", {{"a/b", "x=y"}}}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

}  // namespace
}  // namespace quorvel::ctl::desktop
