/*
 * Exercises the Linux platform layer against real files, FIFOs, lock files, symbolic links and
 * child processes, all kept inside a fresh temporary folder for each test. The fixture points the
 * process environment at that folder before a test body runs, so the platform finds its
 * directories there. The bundle tests call the free functions directly and need no platform
 * object. The application tests build on the fixture: they start small target bundles, learn from
 * a receipts folder what really ran, and turn the platform's loop by hand until a completion has
 * delivered its result. Calls that may fail return an optional error or a variant, so an
 * expectation of false on a write means that it succeeded.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <variant>
#include <thread>

#include "linux/bundles.h"
#include "linux/files.h"
#include "platform/linux/linux_platform.h"
#include "tests/support/sandbox.h"

namespace quorvel::testing {
namespace {

using linux_platform::bundleDisplayName;
using linux_platform::bundleExecutable;
using linux_platform::bundleOfExecutable;
using linux_platform::ownBundleOfExecutable;

// Wraps the entries in the smallest property list with a dictionary at its root. An empty argument
// still gives a dictionary, so infoPlist("") stands for settings that exist but say nothing, which
// differs from having no file.
std::string infoPlist(const std::string& entries) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>" + entries +
         "</dict></plist>";
}

// Returns the permission bits with setuid, setgid and sticky, without the file type. stat follows
// symbolic links, so a link reports the mode of its target. If stat fails, the zeroed structure
// makes the result 0, which shows up as a wrong mode in the comparison.
mode_t modeOf(const fs::path& path) {
  struct stat info {};
  stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

class LinuxPlatformTest : public ::testing::Test {
 protected:
  // The environment belongs to the whole process, so both variables are set afresh here: a value
  // that one test leaves behind must not decide where the next one looks.
  void SetUp() override {
    // As in the launcher: the loop takes SIGCHLD to reap what it starts.
    linux_platform::blockLoopSignals();
    // The home folder is named but not created. Tests that count the entries directly in the
    // temporary folder depend on this, and the container test shows that missing parents are made
    // on demand.
    setenv("HOME", (temp.path() / "home").c_str(), 1);
    unsetenv("XDG_DATA_HOME");
  }
  // Declared before the platform, so the folder exists first and is removed after the platform has
  // been destroyed.
  TempFolder temp;
  LinuxPlatform platform;
};

// --- folders -------------------------------------------------------------

TEST_F(LinuxPlatformTest, ApplicationSupportFollowsXDGDataHomeOnlyWhenAbsolute) {
  const std::string home = (temp.path() / "home").string();
  EXPECT_EQ(platform.applicationSupportDirectory()->path(), home + "/.local/share");
  // A relative value is ignored and the default under the home folder applies, rather than being
  // taken relative to the working directory.
  setenv("XDG_DATA_HOME", "relative/data", 1);
  EXPECT_EQ(platform.applicationSupportDirectory()->path(), home + "/.local/share");
  // An absolute value is used, and its trailing slash is dropped from the result.
  setenv("XDG_DATA_HOME", "/elsewhere/data/", 1);
  EXPECT_EQ(platform.applicationSupportDirectory()->path(), "/elsewhere/data");
}

TEST_F(LinuxPlatformTest, WithoutHOMETheHomeComesFromThePasswordDatabase) {
  unsetenv("HOME");
  const auto support = platform.applicationSupportDirectory();
  ASSERT_TRUE(support);
  EXPECT_TRUE(support->path().ends_with("/.local/share"));
  // An empty home joined with the suffix would give exactly this text and would pass the check on
  // the ending above.
  EXPECT_NE(support->path(), "/.local/share");
}

// Neither the home folder nor anything below it exists yet, so the call has to create the whole
// chain. The container itself must end up closed to group and others.
TEST_F(LinuxPlatformTest, TheGroupContainerIsCreatedPrivateWhenAskedFor) {
  const auto container =
      platform.containerURLForSecurityApplicationGroupIdentifier("group.com.ostrawick.quorvel");
  ASSERT_TRUE(container);
  EXPECT_EQ(container->path(), (temp.path() / "home/.local/share/group-containers/"
                                              "group.com.ostrawick.quorvel").string());
  EXPECT_TRUE(fs::is_directory(container->path()));
  EXPECT_EQ(modeOf(container->path()), 0700u);
}

TEST_F(LinuxPlatformTest, AGroupThatIsNotOneSafeComponentHasNoContainer) {
  for (const char* group : {"", ".", "..", "../escape", "a/b"}) {
    EXPECT_FALSE(platform.containerURLForSecurityApplicationGroupIdentifier(group)) << group;
  }
  // Joining "../escape" to the group-containers folder would land here, so this shows that the
  // refused name left no folder behind either.
  EXPECT_FALSE(fs::exists(temp.path() / "home/.local/share/escape"));
}

// --- files ---------------------------------------------------------------

// A path is resolved only when a link or a ".", ".." or empty component
// lies on it: a canonical path keeps its exact text, Unicode form included,
// so that its entry key stays what it always was.
TEST_F(LinuxPlatformTest, APathIsResolvedOnlyWhenALinkOrADotLiesOnIt) {
  const fs::path root = temp.path();
  // The expected results are built from the root's own text. If the root were reached through a
  // link, resolving would rewrite that prefix too and the comparisons would fail for a reason that
  // has nothing to do with the cases.
  if (fs::canonical(root) != root) GTEST_SKIP() << "the temporary folder lies behind a link";
  // The accent is a separate combining character after the plain "e", not one composed letter. Any
  // Unicode normalisation on the way would change these bytes and with them the comparison.
  const std::string decomposed = "Cafe\xcc\x81.app";
  fs::create_directories(root / "real" / decomposed);
  fs::create_directories(root / "real/T.app");
  fs::create_directory_symlink(root / "real", root / "link");
  fs::create_directory_symlink(root / "real/T.app", root / "real/Alias.app");
  fs::create_directory_symlink(root / "nowhere", root / "dangling");
  const std::string real = (root / "real").string();
  // Each case pairs a path with its expected text. A path that cannot be followed to its end,
  // because of a missing component or a dangling link, comes back unchanged:
  // "real/Missing.app/../T.app" is not shortened although removing the dots by text alone would
  // give an existing bundle. A relative path is also left as it is.
  const struct {
    std::string path;
    std::string resolved;
  } cases[] = {
      {(root / "real" / decomposed).string(), (root / "real" / decomposed).string()},
      {(root / "real/./T.app").string(), real + "/T.app"},
      {(root / "real//T.app").string(), real + "/T.app"},
      {(root / "real/Missing.app/../T.app").string(),
       (root / "real/Missing.app/../T.app").string()},
      {(root / "link/../real/T.app").string(), real + "/T.app"},
      {(root / "real/T.app/").string(), real + "/T.app"},
      {(root / "real/Missing.app").string(), (root / "real/Missing.app").string()},
      {(root / "link" / decomposed).string(), real + "/" + decomposed},
      {(root / "link/T.app").string(), real + "/T.app"},
      {(root / "real/Alias.app").string(), real + "/T.app"},
      {(root / "dangling/T.app").string(), (root / "dangling/T.app").string()},
      {"relative/T.app", "relative/T.app"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform.resolvedPath(c.path), c.resolved) << c.path;
}

TEST_F(LinuxPlatformTest, ReadsOnlyRegularFilesAndNeverBlocksOnAFifo) {
  const fs::path file = temp.path() / "f", fifo = temp.path() / "fifo";
  // The explicit length keeps the zero byte in the middle. Built from the literal alone, the
  // string would stop after "a" and the test would not notice a read that cuts data at a zero.
  writeFile(file, std::string("a\0b", 3));
  // Nobody ever opens the writing end, so an ordinary blocking open for reading would hang the
  // test here instead of failing it.
  mkfifo(fifo.c_str(), 0600);
  using State = FileRead::State;
  const FileRead whole = platform.readFile(file);
  EXPECT_EQ(whole.state, State::Found);
  EXPECT_EQ(whole.bytes, std::string("a\0b", 3));
  // Only what the system says is not there is missing: anything else that
  // cannot be read whole is a failure, never an empty file.
  const FileRead special = platform.readFile(fifo);
  EXPECT_EQ(special.state, State::Failed);
  EXPECT_EQ(special.error.localizedDescription, "it is not a regular file");
  EXPECT_EQ(special.error.code, EINVAL);
  EXPECT_EQ(platform.readFile(temp.path()).state, State::Failed);
  EXPECT_EQ(platform.readFile(temp.path()).error.code, EISDIR);
  EXPECT_EQ(platform.readFile(temp.path() / "missing").state, State::Missing);
  // "f" is a regular file, so looking below it fails with a different error from "no such file".
  // That counts as a failure, because the system did not say that the path is simply absent.
  EXPECT_EQ(platform.readFile((temp.path() / "f/below").string()).state, State::Failed);
  // Looking at a path does not read it, so a FIFO is found here even though readFile refuses it.
  EXPECT_EQ(platform.lookAtPath(fifo).state, State::Found);
  EXPECT_EQ(platform.lookAtPath(temp.path() / "missing").state, State::Missing);
  EXPECT_EQ(platform.lookAtPath((temp.path() / "f/below").string()).state, State::Failed);
}

TEST_F(LinuxPlatformTest, WritesCreateAPrivateFileButNoFolder) {
  const fs::path store = temp.path() / "launcher.plist";
  EXPECT_FALSE(platform.writeData("<plist/>", Url::fileURLWithPath(store.string())));
  EXPECT_EQ(readFile(store), "<plist/>");
  EXPECT_EQ(modeOf(store), 0600u);

  // The parent folder is missing, and a write must report that instead of creating it. The message
  // carries the full path and the system's reason, and the check on the parent shows that nothing
  // was made on the way.
  const fs::path deep = temp.path() / "Missing" / "launcher.plist";
  const auto error = platform.writeData("x", Url::fileURLWithPath(deep.string()));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->localizedDescription,
            "cannot write \"" + deep.string() + "\": No such file or directory");
  EXPECT_FALSE(fs::exists(deep.parent_path()));
  EXPECT_TRUE(platform.writeData("x", Url::fileURLWithPath("")));
}

TEST_F(LinuxPlatformTest, AReplacedFileKeepsItsPermissionBitsAndLeavesNoTemporaryFile) {
  const fs::path store = temp.path() / "launcher.plist";
  writeFile(store, "old");
  // 0644 differs from the 0600 that a newly created store gets, so the mode check below can tell
  // bits carried over from the old file from the default ones.
  fs::permissions(store, fs::perms(0644), fs::perm_options::replace);
  EXPECT_FALSE(platform.writeData("new", Url::fileURLWithPath(store.string())));
  EXPECT_EQ(readFile(store), "new");
  EXPECT_EQ(modeOf(store), 0644u);
  // The one entry is the store itself. A temporary file left after the replacement would make it
  // two.
  EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), fs::directory_iterator()), 1);
}

// A file its owner may not read or write would be replaced by another such
// file, and what was just written could never be read back: the owner gets
// read and write, and every other bit stays.
TEST_F(LinuxPlatformTest, AReplacedFileThatItsOwnerCouldNotReadOrWriteBecomesTheOwnersAgain) {
  const fs::path store = temp.path() / "launcher.plist";
  // Each pair is the mode before and after, and the second is the first with 0600 added: 0044
  // becomes 0644 and 0070 becomes 0670, while 0755 already has both owner bits and stays.
  const std::pair<mode_t, mode_t> cases[] = {
      {0000, 0600}, {0200, 0600}, {0400, 0600}, {0044, 0644}, {0070, 0670}, {0600, 0600},
      {0640, 0640}, {0755, 0755}};
  for (const auto& [before, after] : cases) {
    // The trace prints the mode as a decimal number, so a failure for 0640 is reported as 416.
    SCOPED_TRACE(before);
    // The same store serves all the cases. Writing it again works because the case before left its
    // owner with read and write permission.
    writeFile(store, "old");
    ASSERT_EQ(chmod(store.c_str(), before), 0);
    EXPECT_FALSE(platform.writeData("new", Url::fileURLWithPath(store.string())));
    EXPECT_EQ(modeOf(store), after);
    EXPECT_EQ(readFile(store), "new");
  }
}

TEST_F(LinuxPlatformTest, AFifoInTheStoresPlaceIsReplacedAndADirectoryIsReported) {
  const fs::path fifo = temp.path() / "fifo.plist", folder = temp.path() / "folder.plist";
  mkfifo(fifo.c_str(), 0600);
  fs::create_directories(folder);
  // Opening the FIFO itself for writing would wait for a reader that never comes. The write has to
  // put a regular file under that name instead, and reading the text back proves that it did.
  EXPECT_FALSE(platform.writeData("x", Url::fileURLWithPath(fifo.string())));
  EXPECT_EQ(readFile(fifo), "x");
  // A directory is not replaced, even an empty one: the caller gets an error that ends with the
  // system's reason.
  const auto error = platform.writeData("x", Url::fileURLWithPath(folder.string()));
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->localizedDescription.ends_with("Is a directory"));
}

TEST_F(LinuxPlatformTest, TheRewriteLockExcludesASecondHolderUntilReleased) {
  const Url store = Url::fileURLWithPath((temp.path() / "launcher.plist").string());
  // The result holds either the lock or an error. The lock lasts as long as the object in the
  // variant, so the variable itself decides when the second thread may go on.
  auto first = platform.lockForRewrite(store);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<FileLock>>(first));
  std::atomic<bool> released{false};
  std::atomic<bool> secondSawRelease{false};
  std::thread second([&] {
    auto lock = platform.lockForRewrite(store);
    // The flag is read after the lock call has returned. If the second thread got in while the
    // first still held the lock, it would see false here.
    secondSawRelease = std::holds_alternative<std::unique_ptr<FileLock>>(lock) && released;
  });
  // Gives the second thread time to reach the lock and wait on it. Without the pause it might
  // first ask after the release, and the test would pass without any contention.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The flag must be set before the lock is let go. In the other order the second thread could
  // acquire the lock and read false although the exclusion worked.
  released = true;
  // Assigning an error to the variant destroys the lock object it held, and this releases the
  // lock.
  first = PlatformError{};
  second.join();
  EXPECT_TRUE(secondSawRelease);
}

// Another program removes or replaces the lock file while it is held: a
// writer that was waiting on the old file and one that comes after, on the
// new file, still hold the lock one at a time, and neither before the
// first lets go.
TEST_F(LinuxPlatformTest, ALockFileRemovedOrReplacedWhileHeldStillLetsOneWriterInAtATime) {
  const fs::path store = temp.path() / "launcher.plist";
  const std::string lock = store.string() + ".lock";
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"removed", [&] { fs::remove(lock); }},
      {"replaced", [&] {
         // The rename puts a different file under the lock's name in one step, so at no moment is
         // the name absent, unlike in the case where it is removed.
         writeFile(temp.path() / "new.lock", "");
         fs::rename(temp.path() / "new.lock", lock);
       }}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = platform.lockForRewrite(Url::fileURLWithPath(store.string()));
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<FileLock>>(first));
    std::atomic<int> holders{0};
    std::atomic<bool> together{false};
    std::atomic<int> acquired{0};
    // Counts acquisitions and current holders. A writer that gets an error leaves without
    // counting, so the later check for two acquisitions also proves that neither writer gave up.
    // The lambda captures by reference, which holds because both threads are joined before the
    // iteration ends.
    const auto writer = [&] {
      auto held = platform.lockForRewrite(Url::fileURLWithPath(store.string()));
      if (!std::holds_alternative<std::unique_ptr<FileLock>>(held)) return;
      ++acquired;
      // The increment and the comparison use the same atomic result, so when two writers overlap,
      // the later one is certain to see 2.
      if (++holders > 1) together = true;
      // Holding the lock for a while makes an overlap of the two writers likely to be seen, if the
      // exclusion fails.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      --holders;
    };
    std::thread waiting(writer);  // waits on the lock file as it was
    // The first writer must already be waiting on the old lock file when the change happens, or
    // both writers would meet on the new file and the harder case would go untested.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c.change();
    std::thread later(writer);  // finds the new lock file, or makes one
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // Both writers have had time to slip in by now. A count above zero would mean that a new file
    // under the old name was taken for a free lock while the first holder was still active.
    EXPECT_EQ(acquired, 0);
    first = PlatformError{};
    waiting.join();
    later.join();
    EXPECT_EQ(acquired, 2);
    EXPECT_FALSE(together);
  }
}

TEST_F(LinuxPlatformTest, ALockFileThatIsALinkOrNoFileIsAnErrorNeverAnUnlockedWrite) {
  const fs::path store = temp.path() / "launcher.plist";
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string reason;
    // Stays equal to the system's error number for each obstacle, so a caller can tell a lock that
    // cannot be had from one that is merely held by someone else.
    int code;  // never ETIMEDOUT: waiting longer would not help
  };
  const std::string lock = store.string() + ".lock";
  const Case cases[] = {
      {"a link", [&] { fs::create_symlink(temp.path() / "elsewhere", lock); },
       lock + " is a symbolic link", ELOOP},
      {"a folder", [&] { fs::create_directory(lock); }, lock + ": Is a directory", EISDIR},
      {"a FIFO", [&] { mkfifo(lock.c_str(), 0600); }, lock + " is not a regular file", EINVAL},
      {"no folder", [] {}, "", ENOENT}};
  for (const Case& c : cases) {
    // Clears the obstacle of the case before. A symbolic link is removed as a link, without
    // touching what it points to.
    fs::remove_all(lock);
    c.plant();
    // An empty reason marks the case whose store lies in a folder that does not exist. The other
    // cases use the ordinary store, with the obstacle in place of its lock file.
    const fs::path where = c.reason.empty() ? temp.path() / "no/launcher.plist" : store;
    auto result = platform.lockForRewrite(Url::fileURLWithPath(where.string()));
    ASSERT_TRUE(std::holds_alternative<PlatformError>(result)) << c.name;
    const std::string& text = std::get<PlatformError>(result).localizedDescription;
    EXPECT_EQ(std::get<PlatformError>(result).code, c.code) << c.name;
    EXPECT_FALSE(std::get<PlatformError>(result).isBusy()) << c.name;
    // Searching backwards from position 0 can match only at the start, so this tests a prefix. The
    // message names the store the caller asked about, while the reason after it names the lock
    // file.
    EXPECT_EQ(text.rfind("cannot lock \"" + where.string() + "\": ", 0), 0u) << text;
    if (!c.reason.empty()) {
      EXPECT_TRUE(text.ends_with(c.reason)) << text;
    }
  }
  // The planted link pointed here. Opening the lock through the link with creation allowed would
  // have made this file.
  EXPECT_FALSE(fs::exists(temp.path() / "elsewhere"));
}

TEST_F(LinuxPlatformTest, ASymlinkedStoreIsRewrittenWhereTheLinkLeads) {
  const fs::path real = temp.path() / "real" / "store.plist";
  const fs::path link = temp.path() / "launcher.plist";
  writeFile(real, "old");
  fs::permissions(real, fs::perms(0640));
  fs::create_symlink(real, link);
  EXPECT_FALSE(platform.writeData("new", Url::fileURLWithPath(link.string())));
  // Renaming a new file over the link's own name would have turned the link into a regular file
  // and left the real store with its old text.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(readFile(real), "new");
  EXPECT_EQ(modeOf(real), 0640u);
  // The temporary file went beside the file it replaced.
  EXPECT_EQ(std::distance(fs::directory_iterator(real.parent_path()), fs::directory_iterator()),
            1);
}

// Only a temporary file of ours, by its name, and old enough that no
// rewrite is under way, is swept; a name that a user, another program or an
// older version may have given its own file is never touched.
TEST_F(LinuxPlatformTest, StaleTemporaryFilesOfKilledRewritesAreRemovedAndNothingElse) {
  const fs::path store = temp.path() / "launcher.plist";
  struct Case {
    const char* name;
    bool old;
    bool swept;
  };
  // A swept name is a dot, the store's name, ".quorvel-tmp-" and exactly six letters or digits, on
  // a file that is old enough. "AbC12" is one character short, "Ab-123" contains a hyphen, and
  // ".other.plist" belongs to a different store, so these stay although they are old. "XyZ789" has
  // the right form but is new, and may belong to a rewrite still going on.
  const Case cases[] = {
      {".launcher.plist.quorvel-tmp-AbC123", true, true},
      {".launcher.plist.quorvel-tmp-XyZ789", false, false},
      {".launcher.plist.backup", true, false},
      {".launcher.plist.AbC123", true, false},
      {".launcher.plist.unrelated", true, false},
      {".launcher.plist.quorvel-tmp-AbC12", true, false},
      {".launcher.plist.quorvel-tmp-Ab-123", true, false},
      {".other.plist.quorvel-tmp-AbC123", true, false}};
  const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(5);
  for (const Case& c : cases) {
    writeFile(temp.path() / c.name, "left behind");
    if (c.old) fs::last_write_time(temp.path() / c.name, old);
  }
  // The sweep is a side effect of writing the store, so no separate call is needed.
  EXPECT_FALSE(platform.writeData("x", Url::fileURLWithPath(store.string())));
  for (const Case& c : cases) EXPECT_EQ(fs::exists(temp.path() / c.name), !c.swept) << c.name;
}

TEST_F(LinuxPlatformTest, AnUnreadableFileIsKeptWithItsModeAndOnlyTheNewestCopiesStay) {
  const fs::path store = temp.path() / "launcher.plist";
  writeFile(store, "bytes nobody may read");
  // With 0200 the owner may write but not read, so the copy has to be made without relying on
  // ordinary read access to the store.
  fs::permissions(store, fs::perms(0200));
  std::vector<std::string> kept;
  for (int i = 0; i < 5; ++i) {
    auto copy = platform.keepCopyBeside(Url::fileURLWithPath(store.string()), ".unreadable-", 3);
    ASSERT_TRUE(std::holds_alternative<Url>(copy));
    kept.push_back(std::get<Url>(copy).path());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(Url::fileURLWithPath(kept[0]).lastPathComponent().starts_with(
      "launcher.plist.unreadable-"));
  // Five copies are made with a limit of three, so those at index 0 and 1 go and 2 to 4 stay. The
  // older ones may go because newer copies hold the same bytes.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(fs::exists(kept[i]), i >= 2) << kept[i];
  EXPECT_EQ(modeOf(kept[4]), 0200u);
  // The kept copy has inherited the unreadable mode, so it is opened up before its bytes can be
  // compared.
  fs::permissions(kept[4], fs::perms(0600));
  EXPECT_EQ(readFile(kept[4]), "bytes nobody may read");
}

// Each copy may be the only trace of what the store held: older copies
// past the newest three go only when a newer one holds the same bytes.
TEST_F(LinuxPlatformTest, AKeptCopyWhoseBytesExistNowhereElseIsNeverRemoved) {
  const fs::path store = temp.path() / "launcher.plist";
  const Url url = Url::fileURLWithPath(store.string());
  // Five different stores, then the same bytes four times more in new files.
  std::vector<std::string> kept;
  const std::string contents[] = {"first", "second", "third", "fourth", "fifth",
                                  "again", "again", "again", "again"};
  for (const std::string& bytes : contents) {
    // A new file each time, as a rewrite leaves it: the copies are links.
    fs::remove(store);
    writeFile(store, bytes);
    auto copy = platform.keepCopyBeside(url, ".unreadable-", 3);
    ASSERT_TRUE(std::holds_alternative<Url>(copy));
    kept.push_back(std::get<Url>(copy).path());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Nine copies are made. Indexes 6 to 8 are the newest three and stay, 0 to 4 stay because their
  // bytes occur once, and index 5 alone is both past the limit and repeated in a newer copy. Eight
  // remain, more than the limit of three.
  for (std::size_t i = 0; i < kept.size(); ++i) {
    SCOPED_TRACE(kept[i]);
    // The first "again" is a newer copy's twin and past the newest three.
    EXPECT_EQ(fs::exists(kept[i]), i != 5);
    if (i != 5) {
      EXPECT_EQ(readFile(kept[i]), contents[i]);
    }
  }
}

// --- bundles -------------------------------------------------------------

TEST(Bundles, AnExecutableBelongsToABundleOnlyInsideContentsMacOS) {
  EXPECT_EQ(bundleOfExecutable("/V/Host.app/Contents/MacOS/Host"), "/V/Host.app");
  // The ".app" ending is not required: the folder above Contents/MacOS is the bundle whatever its
  // name. The comparison is case-sensitive, as the lower-case "contents" below shows.
  EXPECT_EQ(bundleOfExecutable("/V/Contents/MacOS/x"), "/V");
  EXPECT_FALSE(bundleOfExecutable("/usr/bin/sh"));
  EXPECT_FALSE(bundleOfExecutable("/V/Host.app/contents/MacOS/Host"));
  // This executable is not inside Contents/MacOS, so its own bundle falls back to the folder that
  // holds it, not to the application around it.
  EXPECT_EQ(ownBundleOfExecutable("/V/Host.app/Contents/Applications/quorvel-launcher"),
            "/V/Host.app/Contents/Applications");
}

TEST(Bundles, ExecutableAndNameComeFromInfoPlistOrTheFolderName) {
  TempFolder temp;
  const fs::path plain = temp.path() / "Plain.app", named = temp.path() / "Named.app";
  fs::create_directories(plain / "Contents");
  writeFile(named / "Contents/Info.plist",
            infoPlist("<key>CFBundleExecutable</key><string>run</string>"
                      "<key>CFBundleName</key><string>Short</string>"
                      "<key>CFBundleDisplayName</key><string>Display Name</string>"));
  // These paths are worked out from the settings or the folder name alone: neither bundle has a
  // MacOS folder here, so the result does not promise that the executable exists.
  EXPECT_EQ(bundleExecutable(plain), plain.string() + "/Contents/MacOS/Plain");
  EXPECT_EQ(bundleDisplayName(plain), "Plain");
  EXPECT_EQ(bundleExecutable(named), named.string() + "/Contents/MacOS/run");
  // The display name wins over the shorter bundle name when both are given.
  EXPECT_EQ(bundleDisplayName(named), "Display Name");
}

TEST(Bundles, SettingsThatAreNotARegularFileAreIgnoredWithoutBlocking) {
  TempFolder temp;
  const fs::path bundle = temp.path() / "Odd.app";
  fs::create_directories(bundle / "Contents");
  // A plain open for reading would wait for a writer. The settings count as absent instead, and
  // both answers come from the folder name.
  mkfifo((bundle / "Contents/Info.plist").c_str(), 0600);
  EXPECT_EQ(bundleDisplayName(bundle), "Odd");
  EXPECT_EQ(bundleExecutable(bundle), bundle.string() + "/Contents/MacOS/Odd");
}

// What is in place of Contents/Info.plist, and what a read of it finds:
// only a file that is there and cannot be read is a failure, which names
// the file and the system's reason; a missing file or one that is no
// dictionary is read as no settings, as before.
struct SettingsReadCase {
  const char* what;
  // A plain function pointer, so the lambdas in the table cannot capture anything and get the path
  // of the settings as their argument.
  void (*prepare)(const fs::path& info);
  bool hasSettings;
  const char* failure;  // after "<info> cannot be read: "; "" for none
};

TEST(Bundles, OnlySettingsThatCannotBeReadAreAFailureWhichSaysWhy) {
  const SettingsReadCase cases[] = {
      {"nothing", [](const fs::path&) {}, false, ""},
      {"no property list", [](const fs::path& info) { writeFile(info, "not a plist"); }, false,
       ""},
      {"an array",
       [](const fs::path& info) { writeFile(info, "<plist version=\"1.0\"><array/></plist>"); },
       false, ""},
      {"a dictionary", [](const fs::path& info) { writeFile(info, infoPlist("")); }, true, ""},
      {"a FIFO", [](const fs::path& info) { mkfifo(info.c_str(), 0600); }, false,
       "Invalid argument (it is not a regular file)"},
      {"a folder", [](const fs::path& info) { fs::create_directories(info); }, false,
       "Is a directory (it is a folder)"},
      // Sparse: past the bound by one byte, taking no room on the disk.
      {"a file too large to read whole",
       [](const fs::path& info) {
         writeFile(info, infoPlist(""));
         // Growing the file extends it without writing the new bytes, so a case just over the
         // limit stays quick to set up.
         fs::resize_file(info, linux_platform::kMaxWholeFileBytes + 1);
       },
       false, "File too large (it is larger than 1024 MiB, more than is ever read whole)"},
  };
  for (const SettingsReadCase& c : cases) {
    TempFolder temp;
    const fs::path bundle = temp.path() / "B.app";
    const fs::path info = bundle / "Contents/Info.plist";
    fs::create_directories(info.parent_path());
    c.prepare(info);
    const auto read = linux_platform::readBundleInfo(bundle);
    EXPECT_EQ(read.info.has_value(), c.hasSettings) << c.what;
    // An absent failure is compared as an empty text, so the cases without settings but with no
    // read error are checked by the same line: text that is no property list must not be reported
    // as unreadable.
    EXPECT_EQ(read.failure.value_or(""),
              *c.failure == '\0' ? "" : info.string() + " cannot be read: " + c.failure)
        << c.what;
    // The simpler call gives the same answer about the settings but leaves out the reason for a
    // failure.
    EXPECT_EQ(linux_platform::bundleInfo(bundle).has_value(), c.hasSettings) << c.what;
  }
}

TEST(Bundles, AnExecutableNameCannotLeadOutOfMacOS) {
  TempFolder temp;
  const fs::path bundle = temp.path() / "Sly.app";
  // From Contents/MacOS the three steps up lead to the folder that holds Sly.app, so the name
  // would point outside the bundle. It is dropped and the executable is named after the folder.
  writeFile(bundle / "Contents/Info.plist",
            infoPlist("<key>CFBundleExecutable</key><string>../../../bin/sh</string>"));
  EXPECT_EQ(bundleExecutable(bundle), bundle.string() + "/Contents/MacOS/Sly");
}

// --- running and opening applications ------------------------------------

class ApplicationsTest : public LinuxPlatformTest {
 protected:
  void SetUp() override {
    // The base set-up comes first because it prepares the signals and the environment that any
    // program started later depends on.
    LinuxPlatformTest::SetUp();
    receiptsFolder = temp.path() / "receipts";
    fs::create_directories(receiptsFolder);
    // Started programs inherit this variable, so it must be set before a test starts one. Since
    // each test has its own folder, receipts from another test are not counted.
    setenv("QUORVEL_TEST_RECEIPTS", receiptsFolder.c_str(), 1);
    makeTargetBundle(app, "Target", infoPlist("<key>CFBundleName</key><string>Tee</string>"));
  }

  // Holds what a completion was given: the application on success, or the error on failure. The
  // optional around it tells whether the completion has run at all.
  struct Outcome {
    std::optional<RunningApplication> application;
    std::optional<PlatformError> error;
  };

  // A completion that leaves its outcome in `outcome`.
  static OpenCompletion capture(std::optional<Outcome>& outcome) {
    // The reference is kept until the completion runs, so the variable passed in must outlive the
    // last turn of the loop that can call it.
    return [&outcome](std::optional<RunningApplication> application,
                      std::optional<PlatformError> error) {
      outcome = Outcome{std::move(application), std::move(error)};
    };
  }

  // Turns the loop until the completion has run.
  Outcome await(std::optional<Outcome>& outcome) {
    // At most 100 turns at 100 ms each, about ten seconds, so a completion that never comes fails
    // the test instead of hanging it.
    for (int i = 0; i < 100 && !outcome; ++i) platform.runLoopOnce(std::chrono::milliseconds(100));
    // A fatal assertion cannot be used in a function that returns a value, so the wait records a
    // failure and then hands back an empty outcome for the caller's own assertions to stop on.
    EXPECT_TRUE(outcome) << "the completion never ran";
    return outcome.value_or(Outcome{});
  }

  fs::path receiptsFolder;
  // The initialiser can use the temporary folder because the base class, which owns it, is
  // constructed first.
  fs::path app = temp.path() / "Apps" / "Target.app";
};

TEST_F(ApplicationsTest, ARunningBundleIsListedWithItsBundleAndNameButAHelperBesideItIsNot) {
  Child running({(app / "Contents/MacOS/Target").string()},
                environmentWith({{"QUORVEL_TEST_STAY", "1"}}));
  fs::copy_file(app / "Contents/MacOS/Target", app / "Contents/MacOS/crash_helper");
  Child helper({(app / "Contents/MacOS/crash_helper").string()},
               environmentWith({{"QUORVEL_TEST_STAY", "1"}}));
  // Waits until both programs have left a receipt. Listing earlier could catch a child that is not
  // yet running its own executable.
  ASSERT_TRUE(waitForReceipts(receiptsFolder, 2));
  const auto applications = platform.runningApplications();
  const auto helperEntry =
      std::find_if(applications.begin(), applications.end(),
                   [&](const auto& a) { return a.processIdentifier == helper.pid(); });
  ASSERT_NE(helperEntry, applications.end());
  // The helper is listed as a process, but sitting in the same MacOS folder does not make it the
  // application: the bundle is given to the process that runs the bundle's own executable.
  EXPECT_FALSE(helperEntry->bundleURL);
  const auto self = std::find_if(applications.begin(), applications.end(),
                                 [&](const auto& a) { return a.processIdentifier == running.pid(); });
  ASSERT_NE(self, applications.end());
  EXPECT_EQ(self->bundleURL, Url::fileURLWithPath(app.string()));
  EXPECT_EQ(self->localizedName, "Tee");
  const auto me = std::find_if(applications.begin(), applications.end(),
                               [](const auto& a) { return a.processIdentifier == getpid(); });
  ASSERT_NE(me, applications.end());
  // The test program runs outside any bundle, so its entry has no bundle but must still carry a
  // name.
  EXPECT_FALSE(me->bundleURL);
  EXPECT_TRUE(me->localizedName);
  EXPECT_TRUE(std::is_sorted(applications.begin(), applications.end(),
                             [](const auto& a, const auto& b) {
                               return a.processIdentifier < b.processIdentifier;
                             }));
}

TEST_F(ApplicationsTest, AskingForOneBundleFindsWhatTheWholeListFindsAndNeverAHelper) {
  // The helper starts first: a walk that took it for the application would
  // answer with its lower process number.
  fs::copy_file(app / "Contents/MacOS/Target", app / "Contents/MacOS/crash_helper");
  Child helper({(app / "Contents/MacOS/crash_helper").string()},
               environmentWith({{"QUORVEL_TEST_STAY", "1"}}));
  ASSERT_TRUE(waitForReceipts(receiptsFolder, 1));
  Child running({(app / "Contents/MacOS/Target").string()},
                environmentWith({{"QUORVEL_TEST_STAY", "1"}}));
  ASSERT_TRUE(waitForReceipts(receiptsFolder, 2));
  const fs::path idle = temp.path() / "Apps" / "Idle.app";
  makeTargetBundle(idle, "Idle", infoPlist(""));
  const struct {
    fs::path bundle;
    std::optional<int> pid;
  } cases[] = {{app, running.pid()}, {idle, std::nullopt}, {temp.path() / "Apps", std::nullopt}};
  // The running bundle must be found, an existing bundle that was never started must not, and
  // neither must the folder that merely contains the bundles.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bundle.string());
    const Url bundle = Url::fileURLWithPath(c.bundle.string());
    const auto found = platform.runningApplicationWithBundle(bundle);
    // The direct search and the search through the full list must agree in every field that the
    // comparison covers, also when both find nothing.
    EXPECT_EQ(found, applicationWithBundle(platform.runningApplications(), bundle));
    // Stops the test when the two differ, since the lines below read both values. After this, an
    // empty result means that the case expected none.
    ASSERT_EQ(found.has_value(), c.pid.has_value());
    if (!found) continue;
    EXPECT_EQ(found->processIdentifier, *c.pid);
    EXPECT_EQ(found->bundleURL, bundle);
    EXPECT_EQ(found->localizedName, "Tee");
  }
}

TEST_F(ApplicationsTest, OpeningStartsTheExecutableAtOnceAndCompletesLaterOnTheLoop) {
  std::optional<Outcome> outcome;
  OpenConfiguration configuration;
  configuration.createsNewApplicationInstance = true;
  platform.openApplicationAtURL(Url::fileURLWithPath(app.string()), configuration,
                                capture(outcome));
  // Started before the call returned, with no turn of the loop.
  ASSERT_TRUE(waitForReceipts(receiptsFolder, 1));
  // The program is running, yet the completion is still outstanding, because the loop has not been
  // turned. Callers can rely on it not being called from inside the open request.
  EXPECT_FALSE(outcome);
  const Outcome done = await(outcome);
  ASSERT_TRUE(done.application) << done.error->localizedDescription;
  EXPECT_EQ(done.application->localizedName, "Tee");
  const auto runs = receipts(receiptsFolder);
  ASSERT_EQ(runs.count("Target"), 1u);
  const int pid = done.application->processIdentifier;
  // A receipt begins with the process number and continues with the arguments. Here it holds the
  // number alone, so the program was started without arguments, and the number matches the one
  // reported to the completion.
  EXPECT_EQ(runs.find("Target")->second, std::vector<std::string>{std::to_string(pid)});
  // The loop reaps the child once it ends: no zombie is left.
  for (int i = 0; i < 100 && fs::exists("/proc/" + std::to_string(pid)); ++i) {
    // A process that has ended keeps its entry in /proc until its parent collects it, so the entry
    // can disappear only if a turn of the loop reaps the child.
    platform.runLoopOnce(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
}

TEST_F(ApplicationsTest, OpeningURLsPassesThemAsArgumentsInOrder) {
  std::optional<Outcome> completed;
  // The second URL checks that the text is passed through untouched: "%20" must arrive still
  // encoded, and the order must be that of the request.
  platform.openURLs({*Url::parse("quorvel://one"), *Url::parse("x:two?a=b%20c")},
                    Url::fileURLWithPath(app.string()), OpenConfiguration{}, capture(completed));
  const Outcome outcome = await(completed);
  ASSERT_TRUE(outcome.application);
  ASSERT_TRUE(waitForReceipts(receiptsFolder, 1));
  const auto runs = receipts(receiptsFolder);
  EXPECT_EQ(runs.find("Target")->second,
            (std::vector<std::string>{std::to_string(outcome.application->processIdentifier),
                                      "quorvel://one", "x:two?a=b%20c"}));
}

TEST_F(ApplicationsTest, WithoutANewInstanceTheRunningOneIsReached) {
  Child running({(app / "Contents/MacOS/Target").string()},
                environmentWith({{"QUORVEL_TEST_STAY", "1"}}));
  ASSERT_TRUE(waitForReceipts(receiptsFolder, 1));
  std::optional<Outcome> completed;
  // The added slash checks that the running bundle is recognised when the request spells its path
  // differently.
  platform.openApplicationAtURL(Url::fileURLWithPath(app.string() + "/"), OpenConfiguration{},
                                capture(completed));
  const Outcome outcome = await(completed);
  ASSERT_TRUE(outcome.application);
  EXPECT_EQ(outcome.application->processIdentifier, running.pid());
  // Still one receipt, so the request reached the existing process without starting a second one.
  EXPECT_EQ(receipts(receiptsFolder).size(), 1u);
}

TEST_F(ApplicationsTest, AFailedStartSaysWhichApplicationAndWhy) {
  const fs::path empty = temp.path() / "Apps" / "Empty.app";
  fs::create_directories(empty / "Contents/MacOS");
  const fs::path plain = temp.path() / "Apps" / "Plain.app";
  writeFile(plain / "Contents/MacOS/Plain", "not a program");
  struct Case {
    fs::path bundle;
    std::string reason;
  };
  // One bundle has the folder for its executable but no file in it, and the other has a text file
  // without execute permission. The two must give different reasons.
  for (const Case& c : {Case{empty, "there is no executable at " + empty.string() +
                                        "/Contents/MacOS/Empty"},
                        Case{plain, plain.string() + "/Contents/MacOS/Plain is not executable"}}) {
    std::optional<Outcome> completed;
    OpenConfiguration configuration;
    configuration.createsNewApplicationInstance = true;
    platform.openApplicationAtURL(Url::fileURLWithPath(c.bundle.string()), configuration,
                                  capture(completed));
    const Outcome outcome = await(completed);
    EXPECT_FALSE(outcome.application);
    ASSERT_TRUE(outcome.error);
    // Neither bundle has settings, so the name in the message comes from the folder: "Empty" and
    // "Plain". The failure arrives through the completion, just as a success does.
    EXPECT_EQ(outcome.error->localizedDescription,
              "cannot open the application \"" + c.bundle.stem().string() + "\" at " +
                  c.bundle.string() + ": " + c.reason);
  }
}

TEST_F(ApplicationsTest, AURLThatReadsAsAnOptionIsNeverPassedAndTheRequestFails) {
  std::optional<Outcome> completed;
  // The first URL is acceptable on its own, which shows that one refused URL fails the whole
  // request instead of being left out of it.
  platform.openURLs({*Url::parse("quorvel://fine"), *Url::parse("--remote-debugging-port=9222")},
                    Url::fileURLWithPath(app.string()), OpenConfiguration{}, capture(completed));
  const Outcome outcome = await(completed);
  EXPECT_FALSE(outcome.application);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->localizedDescription,
            "cannot open the application \"Tee\" at " + app.string() +
                ": a URL that begins with \"-\" is not passed as an argument");
  // The short wait is expected to run out. A receipt within it would mean that the program was
  // started in spite of the error.
  EXPECT_FALSE(waitForReceipts(receiptsFolder, 1, std::chrono::milliseconds(200)));
}

}  // namespace
}  // namespace quorvel::testing
