// The user's own desktop settings, as registering and unregistering the
// installed launcher leave them: mimeapps.list keeps every byte that is not
// the launcher's default, its link and its mode; the default put back is the
// user's latest own choice; and the files that name the launcher's path are
// read by the desktop's own readers (xdg-mime, GIO, dbus-daemon) as meant,
// wherever the bundle lies.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "tests/e2e/desktop_session.h"

namespace quorvel::testing {
namespace {

constexpr const char* kType = "x-scheme-handler/quorvel";
constexpr const char* kEntry = "com.ostrawick.QuorvelLauncher.desktop";

class DesktopSettings : public DesktopSession {
 protected:
  void SetUp() override {
    DesktopSession::SetUp();
    // Earlier defaults are installed applications, so that the desktop
    // resolves them once they are back.
    for (const char* name : {"other", "newer"}) {
      writeFile(dataHome() / "applications" / (std::string(name) + ".desktop"),
                "[Desktop Entry]\nType=Application\nName=" + std::string(name) +
                    "\nExec=/bin/true %u\nMimeType=x-scheme-handler/quorvel;\n");
    }
  }

  // quorvelctl at `program` with `arguments`, both output streams joined,
  // passed to the shell as arguments so that no character of a path is
  // read by it.
  Finished ctlAt(const fs::path& program, const std::vector<std::string>& arguments,
                 const std::map<std::string, std::string>& extra = {},
                 const std::string& limits = "") const {
    std::vector<std::string> argv{"/bin/sh", "-c", limits + "exec \"$0\" \"$@\" 2>&1",
                                  program.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return Child(argv, environment(extra)).wait(60s);
  }

  // The entry that GIO resolves for the launcher's scheme, from `gio mime`.
  std::string gioDefault() const {
    const std::string answer = run({"/usr/bin/gio", "mime", kType}).output;
    const std::string first = answer.substr(0, answer.find('\n'));
    return first.substr(first.rfind(": ") + 2);
  }

  std::string xdgMimeDefault() const {
    const std::string answer = run({"/usr/bin/xdg-mime", "query", "default", kType}).output;
    return answer.substr(0, answer.find('\n'));
  }

  // The environment in which quorvelctl's first `call` (open, read,
  // write, fsync, flock) on a file whose path holds `pathPart` fails with
  // `error`, or, with `command`, runs that command and then goes ahead.
  static std::map<std::string, std::string> shimmed(const std::string& call,
                                                    const std::string& pathPart, int error,
                                                    const std::string& command = "") {
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::map<std::string, std::string> variables{
        {"LD_PRELOAD", QUORVEL_FAULT_SHIM},
        // The shim comes before a sanitized program's runtime.
        {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0"},
        {"QUORVEL_FAULT_PROGRAM", "quorvelctl"},
        {"QUORVEL_FAULT_CALL", call},
        {"QUORVEL_FAULT_PATH", "*" + pathPart + "*"},
        {"QUORVEL_FAULT_ERRNO", std::to_string(error)},
        {"QUORVEL_FAULT_TIMES", "1"}};
    if (!command.empty()) variables["QUORVEL_FAULT_RUN"] = command;
    return variables;
  }

  fs::path list = temp.path() / "config/mimeapps.list";
  fs::path note =
      temp.path() / "state/quorvel-launcher/com.ostrawick.QuorvelLauncher.desktop.replaced-defaults";
};

// A mimeapps.list as users and other programs leave it, registered and
// unregistered again.
struct ListCase {
  const char* name;
  const char* before;
  const char* after;  // after unregistering; null: byte for byte `before`
};

class MimeappsShapes : public DesktopSettings, public ::testing::WithParamInterface<ListCase> {};

TEST_P(MimeappsShapes, RegisteringSetsOnlyTheDefaultAndUnregisteringPutsBackTheFile) {
  const ListCase& c = GetParam();
  writeFile(list, c.before);
  const Finished registered = ctl({"desktop", "register"});
  ASSERT_EQ(registered.status, 0) << registered.output;
  EXPECT_EQ(xdgMimeDefault(), kEntry);
  EXPECT_EQ(gioDefault(), kEntry);

  const Finished unregistered = ctl({"desktop", "unregister"});
  EXPECT_EQ(unregistered.status, 0) << unregistered.output;
  EXPECT_EQ(readFile(list), std::string(c.after != nullptr ? c.after : c.before));
  EXPECT_EQ(gioDefault(), "other.desktop");
  EXPECT_FALSE(fs::exists(desktopEntry));
}

INSTANTIATE_TEST_SUITE_P(
    , MimeappsShapes,
    ::testing::Values(
        ListCase{"CRLFLineEnds",
                 "[Default Applications]\r\nx-scheme-handler/quorvel=other.desktop\r\n"
                 "text/html=web.desktop\r\n",
                 nullptr},
        ListCase{"NoFinalLineEnd", "[Default Applications]\nx-scheme-handler/quorvel=other.desktop",
                 nullptr},
        ListCase{"CommentsAndSeveralGroups",
                 "# my own defaults\n[Added Associations]\nx-scheme-handler/quorvel=other.desktop;\n"
                 "\n[Default Applications]\n# the browser\ntext/html=web.desktop\n"
                 "x-scheme-handler/quorvel=other.desktop\n\n[Removed Associations]\n"
                 "text/plain=editor.desktop\n",
                 nullptr},
        ListCase{"ARepeatedGroup",
                 "[Default Applications]\ntext/html=web.desktop\n[Added Associations]\n"
                 "text/plain=editor.desktop\n[Default Applications]\n"
                 "x-scheme-handler/quorvel=other.desktop\n",
                 nullptr},
        ListCase{"ATranslatedKey",
                 "[Default Applications]\nx-scheme-handler/quorvel[de]=fremd.desktop\n"
                 "x-scheme-handler/quorvel=other.desktop\n",
                 nullptr},
        // GIO takes the last of repeated keys; both become the launcher, so
        // that xdg-mime, which takes the first, agrees, and both go back to
        // what GIO read.
        ListCase{"ARepeatedKey",
                 "[Default Applications]\nx-scheme-handler/quorvel=first.desktop\n"
                 "x-scheme-handler/quorvel=other.desktop\n",
                 "[Default Applications]\nx-scheme-handler/quorvel=other.desktop\n"
                 "x-scheme-handler/quorvel=other.desktop\n"},
        ListCase{"SpacesAroundTheEqualsSign",
                 "[Default Applications]\nx-scheme-handler/quorvel = other.desktop\n",
                 "[Default Applications]\nx-scheme-handler/quorvel=other.desktop\n"},
        // The default came from the applications folder's own list, not
        // the user's: registering adds a group, and unregistering leaves it
        // empty, the file's missing last line end still missing.
        ListCase{"NoDefaultsGroupAndNoFinalLineEnd",
                 "[Added Associations]\nx-scheme-handler/quorvel=other.desktop;",
                 "[Added Associations]\nx-scheme-handler/quorvel=other.desktop;\n\n"
                 "[Default Applications]"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// How the user keeps mimeapps.list: linked from a dotfiles folder, private,
// or both.
struct KeptCase {
  const char* name;
  bool linked;
  fs::perms mode;
};

class KeptMimeapps : public DesktopSettings, public ::testing::WithParamInterface<KeptCase> {};

TEST_P(KeptMimeapps, RegisteringAndUnregisteringKeepTheLinkAndTheMode) {
  const KeptCase& c = GetParam();
  const std::string before = "[Default Applications]\nx-scheme-handler/quorvel=other.desktop\n";
  const fs::path real = c.linked ? temp.path() / "dotfiles/mimeapps.list" : list;
  writeFile(real, before);
  fs::permissions(real, c.mode);
  if (c.linked) {
    fs::create_directories(list.parent_path());
    fs::create_symlink(real, list);
  }
  const auto kept = [&] {
    EXPECT_EQ(fs::is_symlink(list), c.linked);
    EXPECT_EQ(fs::status(real).permissions() & fs::perms::mask, c.mode);
  };

  const Finished registered = ctl({"desktop", "register"});
  ASSERT_EQ(registered.status, 0) << registered.output;
  kept();
  EXPECT_NE(readFile(real).value_or("").find(std::string(kType) + "=" + kEntry),
            std::string::npos);
  EXPECT_EQ(xdgMimeDefault(), kEntry);
  EXPECT_EQ(gioDefault(), kEntry);

  ASSERT_EQ(ctl({"desktop", "unregister"}).status, 0);
  kept();
  EXPECT_EQ(readFile(real), before);
}

INSTANTIATE_TEST_SUITE_P(
    , KeptMimeapps,
    ::testing::Values(KeptCase{"Linked", true, fs::perms(0644)},
                      KeptCase{"Private", false, fs::perms(0600)},
                      KeptCase{"LinkedAndPrivate", true, fs::perms(0600)}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// A file size limit of nothing makes every write of mimeapps.list fail,
// even for root; the note and the registration stay for a later try.
TEST_F(DesktopSettings, AnUnregisterThatCannotRewriteTheListKeepsItsNoteForTheNextOne) {
  const std::string before = "[Default Applications]\nx-scheme-handler/quorvel=other.desktop\n";
  writeFile(list, before);
  ASSERT_EQ(ctl({"desktop", "register"}).status, 0);

  const Finished failed =
      ctlAt(quorvelctl, {"desktop", "unregister"}, {}, "trap '' XFSZ; ulimit -f 0; ");
  EXPECT_EQ(failed.status, 1) << failed.output;
  EXPECT_NE(failed.output.find("nothing is unregistered"), std::string::npos) << failed.output;
  EXPECT_TRUE(fs::exists(note));
  EXPECT_TRUE(fs::exists(desktopEntry));
  EXPECT_EQ(gioDefault(), kEntry);

  const Finished unregistered = ctl({"desktop", "unregister"});
  EXPECT_EQ(unregistered.status, 0) << unregistered.output;
  EXPECT_EQ(readFile(list), before);
  EXPECT_EQ(gioDefault(), "other.desktop");
  EXPECT_FALSE(fs::exists(note));
}

// mimeapps.list as something that cannot be read, even by root.
struct UnreadableCase {
  const char* name;
  void (*make)(const fs::path& list);
};

class UnreadableMimeapps : public DesktopSettings,
                           public ::testing::WithParamInterface<UnreadableCase> {};

TEST_P(UnreadableMimeapps, AFailedRegistrationNotesNothing) {
  fs::create_directories(list.parent_path());
  GetParam().make(list);
  const Finished failed = ctl({"desktop", "register"});
  EXPECT_EQ(failed.status, 1) << failed.output;
  EXPECT_NE(failed.output.find("cannot read " + list.string()), std::string::npos)
      << failed.output;
  EXPECT_FALSE(fs::exists(note));
  EXPECT_FALSE(fs::exists(desktopEntry));

  // The user mends the file; the registration that works notes what it says.
  fs::remove_all(list);
  const std::string mended = "[Default Applications]\nx-scheme-handler/quorvel=other.desktop\n";
  writeFile(list, mended);
  ASSERT_EQ(ctl({"desktop", "register"}).status, 0);
  ASSERT_EQ(ctl({"desktop", "unregister"}).status, 0);
  EXPECT_EQ(readFile(list), mended);
  EXPECT_EQ(gioDefault(), "other.desktop");
}

INSTANTIATE_TEST_SUITE_P(
    , UnreadableMimeapps,
    ::testing::Values(
        UnreadableCase{"AFolder", [](const fs::path& list) { fs::create_directories(list); }},
        UnreadableCase{"ALinkToItself",
                       [](const fs::path& list) { fs::create_symlink(list, list); }}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// The note of the defaults that registering replaced, as something that
// cannot be read, even by root; `shim` makes the failure, when set.
struct UnreadableNoteCase {
  const char* name;
  void (*make)(const fs::path& note);
  bool shim;
};

class UnreadableNote : public DesktopSettings,
                       public ::testing::WithParamInterface<UnreadableNoteCase> {};

TEST_P(UnreadableNote, KeepsTheNoteAndTheUsersDefaultUntilItCanBeRead) {
  const UnreadableNoteCase& c = GetParam();
  const std::string before = "[Default Applications]\nx-scheme-handler/quorvel=other.desktop\n";
  writeFile(list, before);
  ASSERT_EQ(ctl({"desktop", "register"}).status, 0);
  const std::string registered = readFile(list).value_or("");
  const std::string noted = readFile(note).value_or("");
  ASSERT_NE(noted.find("=other.desktop"), std::string::npos) << noted;
  fs::remove(note);
  c.make(note);
  // Its bytes, when it is a file.
  const auto noteBytes = [&] {
    std::error_code unreadable;
    return fs::is_regular_file(note, unreadable) ? readFile(note) : std::nullopt;
  };
  const auto made = noteBytes();
  const auto failing = c.shim ? shimmed("read", "replaced-defaults", EIO)
                              : std::map<std::string, std::string>{};

  const Finished unregistered = ctlAt(quorvelctl, {"desktop", "unregister"}, failing);
  EXPECT_EQ(unregistered.status, 1) << unregistered.output;
  EXPECT_NE(unregistered.output.find("cannot read " + note.string()), std::string::npos)
      << unregistered.output;
  EXPECT_EQ(readFile(list), registered);
  EXPECT_EQ(gioDefault(), kEntry);
  EXPECT_TRUE(fs::exists(desktopEntry));
  // Registering again while the note cannot be read would note the
  // launcher's own default as the user's.
  const Finished again = ctlAt(quorvelctl, {"desktop", "register"}, failing);
  EXPECT_EQ(again.status, 1) << again.output;
  EXPECT_NE(again.output.find("cannot read " + note.string()), std::string::npos)
      << again.output;
  EXPECT_TRUE(fs::exists(fs::symlink_status(note)));
  EXPECT_EQ(noteBytes(), made);
  EXPECT_EQ(readFile(list), registered);

  // The user mends the note; unregistering then puts the default back.
  fs::remove_all(note);
  writeFile(note, noted);
  const Finished mended = ctl({"desktop", "unregister"});
  EXPECT_EQ(mended.status, 0) << mended.output;
  EXPECT_EQ(readFile(list), before);
  EXPECT_EQ(gioDefault(), "other.desktop");
  EXPECT_FALSE(fs::exists(note));
}

INSTANTIATE_TEST_SUITE_P(
    , UnreadableNote,
    ::testing::Values(
        UnreadableNoteCase{"AFolder", [](const fs::path& note) { fs::create_directories(note); },
                           false},
        UnreadableNoteCase{"ALinkToItself",
                           [](const fs::path& note) { fs::create_symlink(note, note); }, false},
        UnreadableNoteCase{"AFileWhoseReadFails",
                           [](const fs::path& note) {
                             writeFile(note, "x-scheme-handler/quorvel=other.desktop\n");
                           },
                           true}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// One call of quorvelctl on one of its files interrupted by a signal, as
// calls on network and FUSE file systems can be: it is made again.
struct InterruptedCase {
  const char* name;
  const char* call;
  const char* path;  // a part of the path of the file it is made on
};

class InterruptedCalls : public DesktopSettings,
                         public ::testing::WithParamInterface<InterruptedCase> {};

TEST_P(InterruptedCalls, AreMadeAgainAndTheRegistrationComesAndGoesAsIfNothingHappened) {
  const InterruptedCase& c = GetParam();
  const std::string before = "[Default Applications]\nx-scheme-handler/quorvel=other.desktop\n";
  writeFile(list, before);
  const auto interrupted = shimmed(c.call, c.path, EINTR);
  const Finished registered = ctlAt(quorvelctl, {"desktop", "register"}, interrupted);
  EXPECT_EQ(registered.status, 0) << registered.output;
  EXPECT_EQ(gioDefault(), kEntry);
  EXPECT_TRUE(fs::exists(desktopEntry));

  const Finished unregistered = ctlAt(quorvelctl, {"desktop", "unregister"}, interrupted);
  EXPECT_EQ(unregistered.status, 0) << unregistered.output;
  EXPECT_EQ(readFile(list), before);
  EXPECT_EQ(gioDefault(), "other.desktop");
  EXPECT_FALSE(fs::exists(note));
  EXPECT_FALSE(fs::exists(desktopEntry));
}

INSTANTIATE_TEST_SUITE_P(
    , InterruptedCalls,
    ::testing::Values(InterruptedCase{"OpeningMimeapps", "open", "mimeapps.list"},
                      InterruptedCase{"ReadingMimeapps", "read", "mimeapps.list"},
                      InterruptedCase{"WritingMimeapps", "write", "mimeapps.list"},
                      InterruptedCase{"CreatingTheNewMimeapps", "mkostemp", "mimeapps.list"},
                      InterruptedCase{"SyncingMimeapps", "fsync", "mimeapps.list"},
                      InterruptedCase{"SyncingTheDesktopEntry", "fsync", "/applications/"},
                      InterruptedCase{"SyncingTheNote", "fsync", "replaced-defaults"},
                      InterruptedCase{"ReadingTheNote", "read", "replaced-defaults"},
                      InterruptedCase{"OpeningTheLock", "open", "replaced-defaults.lock"},
                      InterruptedCase{"LockingTheLock", "flock", "replaced-defaults.lock"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// Another program (here the desktop's own xdg-mime) rewrites mimeapps.list
// while quorvelctl edits it, at the worst moment: when quorvelctl's new
// file has reached the disk and is about to take the old one's place.
struct MeanwhileCase {
  const char* name;
  const char* duringRegister;    // its command, or ""
  const char* duringUnregister;  // its command, or ""
  // Each type's default once both have run, as xdg-mime and GIO resolve it.
  std::vector<std::pair<const char*, const char*>> after;
};

class EditedMeanwhile : public DesktopSettings,
                        public ::testing::WithParamInterface<MeanwhileCase> {};

TEST_P(EditedMeanwhile, OnlyTheLaunchersOwnLinesChangeAndTheOtherProgramsEditStays) {
  const MeanwhileCase& c = GetParam();
  for (const auto& [name, type] : {std::pair{"web", "text/html"}, std::pair{"editor", "text/plain"}}) {
    writeFile(dataHome() / "applications" / (std::string(name) + ".desktop"),
              "[Desktop Entry]\nType=Application\nName=" + std::string(name) +
                  "\nExec=/bin/true %u\nMimeType=" + type + ";\n");
  }
  writeFile(list, "[Default Applications]\nx-scheme-handler/quorvel=other.desktop\n");
  const auto meanwhile = [&](const char* command) {
    return *command == '\0' ? std::map<std::string, std::string>{}
                            : shimmed("fsync", "mimeapps.list", 0, command);
  };
  const Finished registered =
      ctlAt(quorvelctl, {"desktop", "register"}, meanwhile(c.duringRegister));
  ASSERT_EQ(registered.status, 0) << registered.output;
  EXPECT_EQ(gioDefault(), kEntry);
  EXPECT_EQ(xdgMimeDefault(), kEntry);

  const Finished unregistered =
      ctlAt(quorvelctl, {"desktop", "unregister"}, meanwhile(c.duringUnregister));
  EXPECT_EQ(unregistered.status, 0) << unregistered.output;
  const std::string edited = readFile(list).value_or("");
  for (const auto& [type, entry] : c.after) {
    SCOPED_TRACE(type);
    EXPECT_NE(edited.find(std::string("\n") + type + "=" + entry + "\n"), std::string::npos)
        << edited;
    const std::string answer = run({"/usr/bin/xdg-mime", "query", "default", type}).output;
    EXPECT_EQ(answer.substr(0, answer.find('\n')), entry) << edited;
    const std::string gio = run({"/usr/bin/gio", "mime", type}).output;
    EXPECT_NE(gio.substr(0, gio.find('\n')).find(std::string(": ") + entry), std::string::npos)
        << gio;
  }
  EXPECT_FALSE(fs::exists(note));
}

INSTANTIATE_TEST_SUITE_P(
    , EditedMeanwhile,
    ::testing::Values(
        MeanwhileCase{"AnotherTypesDefault", "xdg-mime default web.desktop text/html",
                      "xdg-mime default editor.desktop text/plain",
                      {{kType, "other.desktop"},
                       {"text/html", "web.desktop"},
                       {"text/plain", "editor.desktop"}}},
        // The user's choice made while registering is the one put back.
        MeanwhileCase{"TheSchemesDefaultWhileRegistering",
                      "xdg-mime default newer.desktop x-scheme-handler/quorvel", "",
                      {{kType, "newer.desktop"}}},
        // A choice made while unregistering is the user's, and stays.
        MeanwhileCase{"TheSchemesDefaultWhileUnregistering", "",
                      "xdg-mime default newer.desktop x-scheme-handler/quorvel",
                      {{kType, "newer.desktop"}}}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(DesktopSettings, UnregisteringPutsBackTheUsersLatestOwnChoice) {
  writeFile(list, "[Default Applications]\nx-scheme-handler/quorvel=other.desktop\n");
  ASSERT_EQ(ctl({"desktop", "register"}).status, 0);
  // Registering again while the launcher is the default keeps the note.
  ASSERT_EQ(ctl({"desktop", "register"}).status, 0);
  // The user picks another application with the desktop's own tool, then
  // the launcher is registered again, as after a move.
  ASSERT_EQ(run({"/usr/bin/xdg-mime", "default", "newer.desktop", kType}).status, 0);
  ASSERT_EQ(gioDefault(), "newer.desktop");
  ASSERT_EQ(ctl({"desktop", "register"}).status, 0);
  ASSERT_EQ(gioDefault(), kEntry);

  ASSERT_EQ(ctl({"desktop", "unregister"}).status, 0);
  EXPECT_EQ(gioDefault(), "newer.desktop");
  EXPECT_EQ(xdgMimeDefault(), "newer.desktop");
}

// Registrations and unregistrations started together, as two terminals or
// an installer and the user would: each reads the note and mimeapps.list
// and rewrites them, and none may take another's half-done work for the
// user's choice.
TEST_F(DesktopSettings, RegistrationsAndUnregistrationsAtOnceKeepTheUsersDefault) {
  const std::string before = "[Default Applications]\nx-scheme-handler/quorvel=other.desktop\n";
  writeFile(list, before);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(ctl({"desktop", "register"}).status, 0);
    std::vector<std::unique_ptr<Child>> together;
    for (int i = 0; i < 4; ++i) {
      for (const char* action : {"register", "unregister"}) {
        together.push_back(std::make_unique<Child>(
            std::vector<std::string>{quorvelctl.string(), "desktop", action}, environment()));
      }
    }
    for (const auto& child : together) {
      const Finished finished = child->wait(60s);
      EXPECT_EQ(finished.status, 0) << finished.output;
    }
    const Finished unregistered = ctl({"desktop", "unregister"});
    EXPECT_EQ(unregistered.status, 0) << unregistered.output;
    EXPECT_EQ(readFile(list), before);
    EXPECT_EQ(gioDefault(), "other.desktop");
    EXPECT_FALSE(fs::exists(note));
  }
}

// A relative XDG_DATA_HOME, XDG_CONFIG_HOME or XDG_STATE_HOME is no folder
// at all: the files go under the home, never under the folder quorvelctl
// happens to run in.
TEST_F(DesktopSettings, RelativeXdgFoldersAreIgnoredForThoseUnderTheHome) {
  const fs::path elsewhere = temp.path() / "elsewhere";
  fs::create_directories(elsewhere);
  const std::map<std::string, std::string> relative{
      {"XDG_DATA_HOME", "data"}, {"XDG_CONFIG_HOME", "config"}, {"XDG_STATE_HOME", "state"}};
  const std::string inElsewhere = "cd '" + elsewhere.string() + "' && ";
  const Finished registered = ctlAt(quorvelctl, {"desktop", "register"}, relative, inElsewhere);
  EXPECT_TRUE(fs::is_empty(elsewhere)) << registered.output;
  EXPECT_TRUE(fs::exists(desktopEntry)) << registered.output;
  EXPECT_NE(readFile(home / ".config/mimeapps.list").value_or("").find(kEntry),
            std::string::npos)
      << registered.output;

  const Finished unregistered =
      ctlAt(quorvelctl, {"desktop", "unregister"}, relative, inElsewhere);
  EXPECT_TRUE(fs::is_empty(elsewhere)) << unregistered.output;
  EXPECT_FALSE(fs::exists(desktopEntry)) << unregistered.output;
}

// xdg-mime says what it checks on standard error at this debug level; the
// answer is its standard output alone.
TEST_F(DesktopSettings, AToolsMessagesAreNotTakenForItsAnswer) {
  const std::map<std::string, std::string> chatty{{"XDG_UTILS_DEBUG_LEVEL", "2"}};
  const Finished registered = ctlAt(quorvelctl, {"desktop", "register"}, chatty);
  EXPECT_EQ(registered.status, 0) << registered.output;
  const Finished status = ctlAt(quorvelctl, {"desktop", "status"}, chatty);
  EXPECT_EQ(status.status, 0) << status.output;
  EXPECT_NE(status.output.find(std::string(kType) + ": xdg-mime resolves " + kEntry + " (ours)"),
            std::string::npos)
      << status.output;
}

// The launcher's bundle moved into a folder whose name has `character`.
struct PathCase {
  const char* name;
  const char* character;
};

class OddLauncherPaths : public DesktopSettings, public ::testing::WithParamInterface<PathCase> {
 protected:
  // Moves the host bundle into the odd folder; the new quorvelctl.
  fs::path moveHost() {
    moved = temp.path() / (std::string("odd") + GetParam().character + "folder") / "Host.app";
    fs::create_directories(moved.parent_path());
    fs::rename(host, moved);
    return moved / "Contents/Applications/QuorvelLauncher.app/Contents/MacOS/quorvelctl";
  }
  fs::path moved;
};

TEST_P(OddLauncherPaths, GioOpenReachesTheLauncherThroughTheServiceFile) {
  const fs::path movedCtl = moveHost();
  const Finished registered = ctlAt(movedCtl, {"desktop", "register"});
  ASSERT_EQ(registered.status, 0) << registered.output;
  // Each of these paths needs quoting in Exec, which xdg-open outside a
  // desktop environment does not undo: status says so, as its one problem.
  const Finished status = ctlAt(movedCtl, {"desktop", "status"});
  EXPECT_EQ(status.status, 1) << status.output;
  EXPECT_NE(status.output.find("problem: xdg-open outside a desktop environment cannot start "),
            std::string::npos)
      << status.output;
  EXPECT_NE(status.output.find("\nstatus: 1 problem\n"), std::string::npos) << status.output;

  startBus();
  EXPECT_NE(run({"/usr/bin/xdg-open", "quorvel://by-xdg-open"}).status, 0);
  const Finished opened = run({"/usr/bin/gio", "open", "quorvel://odd"});
  EXPECT_EQ(opened.status, 0) << opened.output;
  EXPECT_TRUE(waitForHostLine("demo host: received quorvel://odd from its request record"));
  EXPECT_TRUE(hostLogHas("demo host: started as " + moved.string() + ", listening"));
}

INSTANTIATE_TEST_SUITE_P(, OddLauncherPaths,
                         ::testing::Values(PathCase{"Dollar", "$HOME"},
                                           PathCase{"DoubleQuote", "\""},
                                           PathCase{"Backtick", "`true`"},
                                           PathCase{"Backslashes", "\\\\"},
                                           PathCase{"BackslashS", "\\s"},
                                           PathCase{"Space", " "},
                                           PathCase{"SingleQuote", "'"},
                                           PathCase{"Hash", "#"},
                                           PathCase{"Tab", "\t"},
                                           PathCase{"LineEnd", "\n"}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

class InexpressibleLauncherPaths : public OddLauncherPaths {};

TEST_P(InexpressibleLauncherPaths, AreRefusedBeforeAnythingIsWritten) {
  const std::string before = "[Default Applications]\nx-scheme-handler/quorvel=other.desktop\n";
  writeFile(list, before);
  const Finished refused = ctlAt(moveHost(), {"desktop", "register"});
  EXPECT_EQ(refused.status, 1) << refused.output;
  EXPECT_NE(refused.output.find("the launcher cannot be registered from where it lies: its path"),
            std::string::npos)
      << refused.output;
  EXPECT_FALSE(fs::exists(desktopEntry));
  EXPECT_FALSE(fs::exists(dataHome() / "dbus-1"));
  EXPECT_FALSE(fs::exists(note));
  EXPECT_EQ(readFile(list), before);
}

INSTANTIATE_TEST_SUITE_P(, InexpressibleLauncherPaths,
                         ::testing::Values(PathCase{"Percent", "%U"},
                                           PathCase{"NotUTF8", "\xff"}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

}  // namespace
}  // namespace quorvel::testing
