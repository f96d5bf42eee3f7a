/*
 * Pins down how the two launcher.plist stores are read, rewritten and emptied, and above all what
 * happens to bytes the launcher did not write itself. Reads and rewrites go through the delegate,
 * which prints its errors; takes go through a RequestStore on the same platform, which hands
 * failures back in its result. Each rewrite is a read, a change of one entry and a write of the
 * whole dictionary, under one lock. Tests therefore compare the complete store with an expected
 * one and count writes, printed lines and kept copies. ReadTest and UpdateTest are both CoreTest
 * under other names, so they share its setup.
 */
#include "tests/core/core_fixture.h"
#include "store/request_record.h"
#include "store/request_store.h"
#include "tests/support/binary_plist.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

namespace quorvel::testing {
namespace {

using ReadTest = CoreTest;
using UpdateTest = CoreTest;

// A record in its smallest form, with QuorvelURI alone and no list of waiting URLs.
PropertyList record(const std::string& target) {
  PropertyList value = PropertyList::dictionary();
  value.setValue("QuorvelURI", PropertyList::string(target));
  return value;
}

// A store that holds one entry of every kind a host may keep.
const std::string kRichStore = plistXML(
    "<dict>"
    "<key>scheme_register</key><dict><key>x</key><dict><key>URL</key><string>/A.app</string>"
    "<key>Sandbox</key><true/></dict></dict>"
    "<key>1505</key><dict><key>QuorvelURI</key><string>old://record</string></dict>"
    "<key>flag</key><false/>"
    "<key>negative</key><integer>-42</integer>"
    "<key>huge</key><integer>18446744073709551615</integer>"
    "<key>pi</key><real>3.141592653589793</real>"
    "<key>when</key><date>2011-05-12T03:28:01Z</date>"
    "<key>blob</key><data>AAEC/w==</data>"
    "<key>nested</key><array><array><dict><key>k</key><integer>1</integer></dict></array></array>"
    "<key>café ☼</key><string>naïve &amp; &lt;ok&gt;</string>"
    "</dict>");

// The ten entries are counted at the root only; the dictionaries and arrays inside them do not add
// to the count.
TEST_F(ReadTest, ReturnsTheRootDictionaryOfAnXMLStore) {
  platform.setFile(kHostStore, kRichStore);
  const auto root = delegate.readLauncherPlist(false);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->count(), 10u);
  EXPECT_TRUE(platform.lines().empty());
}

// The text form has no number type, so n = 1 comes back as the string 1 and not as an integer. The
// expected dictionary is built by hand to check that type.
TEST_F(ReadTest, ReadsAStoreInTextFormWithEveryScalarAString) {
  platform.setFile(kHostStore, "{ abc = { QuorvelURI = \"quorvel://x\"; }; n = 1; }");
  PropertyList expected = PropertyList::dictionary();
  expected.setValue("abc", record("quorvel://x"));
  expected.setValue("n", PropertyList::string("1"));
  EXPECT_EQ(delegate.readLauncherPlist(false), expected);
}

TEST_F(ReadTest, MalformedTextIsReportedWithTheLine) {
  platform.setFile(kHostStore, "{\n  abc = \"quorvel://x;\n}\n");
  EXPECT_FALSE(delegate.readLauncherPlist(false));
  EXPECT_EQ(platform.lines(),
            std::vector<std::string>{std::string("Error reading plist: ") + kHostStore +
                                     ": malformed text property list: unterminated string "
                                     "that starts on line 2"});
}

// binaryPlist turns the XML into the binary form, so the test needs no stored binary file.
TEST_F(ReadTest, ReadsAStoreInBinaryForm) {
  PropertyList root = PropertyList::dictionary();
  root.setValue("k", PropertyList::boolean(true));
  platform.setFile(kHostStore,
                   binaryPlist(plistXML("<dict><key>k</key><true/></dict>")));
  EXPECT_EQ(delegate.readLauncherPlist(false), root);
}

// A state of the platform in which a plain read finds no root dictionary and has nothing to
// report.
struct SilentAbsence {
  const char* name;
  std::function<void(InMemoryPlatform&)> arrange;
};

class ReadAbsentSilently : public CoreTest,
                           public ::testing::WithParamInterface<SilentAbsence> {};

// Both stores are read, with false for the host's and true for the group's, so each row arranges
// both where the state needs it.
TEST_P(ReadAbsentSilently, YieldsAbsentWithoutALine) {
  GetParam().arrange(platform);
  EXPECT_FALSE(delegate.readLauncherPlist(false));
  EXPECT_FALSE(delegate.readLauncherPlist(true));
  EXPECT_TRUE(platform.lines().empty());
}

// Bytes that parse but have a root other than a dictionary count as absent without a word, while
// bytes that do not parse at all are reported. A plain read also keeps silent about a file it
// cannot open, although a rewrite of the same store reports it.
INSTANTIATE_TEST_SUITE_P(
    Stores, ReadAbsentSilently,
    ::testing::Values(
        SilentAbsence{"NoFile", [](InMemoryPlatform&) {}},
        SilentAbsence{"Unreadable",
                      [](InMemoryPlatform& p) {
                        p.setFile(kHostStore, kRichStore);
                        p.setFile(kGroupStore, kRichStore);
                        p.setUnreadable(kHostStore);
                        p.setUnreadable(kGroupStore);
                      }},
        SilentAbsence{"ArrayRoot",
                      [](InMemoryPlatform& p) {
                        p.setFile(kHostStore, plistXML("<array><string>a</string></array>"));
                        p.setFile(kGroupStore, plistXML("<string>a</string>"));
                      }},
        SilentAbsence{"NoLocations",
                      [](InMemoryPlatform& p) {
                        p.setApplicationSupportDirectory(std::nullopt);
                        p.setGroupContainer(kApplicationGroupIdentifier, std::nullopt);
                      }}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// An empty file and a file of stray bytes give different reasons. Both are reported by the plain
// read, one line each, and both yield no dictionary.
TEST_F(ReadTest, DataThatIsNotAPropertyListIsReportedWithTheFileAndReason) {
  for (const std::string& bytes : {std::string(), std::string("\x13\x9f random \x01 bytes")}) {
    platform.setFile(kHostStore, bytes);
    EXPECT_FALSE(delegate.readLauncherPlist(false));
  }
  ASSERT_EQ(platform.lines().size(), 2u);
  EXPECT_EQ(platform.lines()[0],
            std::string("Error reading plist: ") + kHostStore + ": the file is empty (zero bytes)");
  EXPECT_EQ(platform.lines()[1], std::string("Error reading plist: ") + kHostStore +
                                     ": the data is not a property list in XML, binary or text form");
}

TEST_F(UpdateTest, KeepsEveryOtherEntryWithItsValueAndType) {
  platform.setFile(kHostStore, kRichStore);
  // Comparing whole property lists covers types as well as values, so a real that came back as an
  // integer or a date that came back as a string would fail.
  auto expected = *PropertyList::parse(kRichStore).value;
  expected.setValue("abc", record("quorvel://new"));
  delegate.updateLauncherPlist(false, record("quorvel://new"), "abc");
  EXPECT_EQ(storeAt(kHostStore), expected);
  EXPECT_TRUE(platform.lines().empty());
}

// Real files in every encoding, most written by the first platform's own
// writer, used as the host's store: a dictionary keeps every entry through
// the rewrite; any other root is read without a word, kept beside the store
// and then replaced, and no kept copy is dropped while its bytes exist
// nowhere else.
TEST_F(UpdateTest, EveryCorpusFileAsTheStoreKeepsItsEntriesOrMakesWayForTheRecord) {
  std::map<std::string, int> kinds;
  // A set, because two corpus files with the same bytes need only one kept copy between them.
  std::set<std::string> setAside;
  for (const auto& entry : std::filesystem::directory_iterator(QUORVEL_PLIST_CORPUS)) {
    const std::string name = entry.path().filename();
    // The notice that lies beside the samples is no sample.
    if (name == "NOTICE") continue;
    SCOPED_TRACE(name);
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    platform.setFile(kHostStore, bytes);
    // The platform lives through the whole loop and its lines pile up, so the lines of this file
    // are those after this count.
    const std::size_t linesBefore = platform.lines().size();
    delegate.updateLauncherPlist(false, record("quorvel://corpus"), "abc");

    const auto original = PropertyList::parse(bytes);
    // The expected store starts from the file's own entries if its root is a dictionary, and from
    // nothing otherwise; the new record is then added in both cases.
    PropertyList expected = original.value && original.value->isDictionary()
                                ? *original.value
                                : PropertyList::dictionary();
    expected.setValue("abc", record("quorvel://corpus"));
    EXPECT_EQ(storeAt(kHostStore), expected);
    std::vector<std::string> printed(platform.lines().begin() + linesBefore,
                                     platform.lines().end());
    const bool dictionary = original.value && original.value->isDictionary();
    if (!dictionary) {
      // Any file without a dictionary at its root must leave a copy. The line about that copy
      // comes last, after a possible parse error, so it is checked at the back and removed before
      // the remaining lines are judged.
      setAside.insert(bytes);
      ASSERT_FALSE(printed.empty());
      EXPECT_EQ(printed.back().rfind(std::string("The store ") + kHostStore +
                                         " could not be read; its bytes are kept as " +
                                         kHostStore + ".unreadable-",
                                     0),
                0u)
          << printed.back();
      printed.pop_back();
    }
    if (original.value) {
      EXPECT_TRUE(printed.empty());
      ++kinds[dictionary ? "dictionary" : "other root"];
    } else {
      // Only the text file with a bare date and time, which the encoding lacks.
      EXPECT_EQ(printed, std::vector<std::string>{std::string("Error reading plist: ") +
                                                  kHostStore + ": " + original.error});
      ++kinds["malformed"];
    }
  }
  // The copies are compared by content and not by name or number. The sets are equal only if each
  // replaced file survives somewhere and no dictionary store was copied needlessly.
  std::set<std::string> kept;
  for (const auto& [copy, bytes] :
       platform.filesStartingWith(std::string(kHostStore) + ".unreadable-")) {
    kept.insert(bytes);
  }
  EXPECT_EQ(kept, setAside);
  // These counts depend on the corpus folder: adding or removing a dictionary or a malformed file
  // means changing them. They also keep the test from passing on an empty folder.
  EXPECT_EQ(kinds["dictionary"], 6);
  EXPECT_EQ(kinds["malformed"], 1);
  EXPECT_GT(kinds["other root"], 60);
}

// The entry is replaced and not merged, so nothing of the old record under 1505 remains, and the
// count stays at ten because the key existed.
TEST_F(UpdateTest, ANewRecordForTheSameKeyReplacesTheOldOneWhole) {
  platform.setFile(kHostStore, kRichStore);
  delegate.updateLauncherPlist(false, record("quorvel://new"), "1505");
  const auto root = storeAt(kHostStore);
  EXPECT_EQ(root->valueForKey("1505"), record("quorvel://new"));
  EXPECT_EQ(root->count(), 10u);
}

// Passing no record means removal. A rewrite through the delegate writes even when there is
// nothing to remove; a take that finds nothing does not.
TEST_F(UpdateTest, RemovingAMissingKeyRewritesTheSameEntries) {
  platform.setFile(kHostStore, kRichStore);
  delegate.updateLauncherPlist(false, std::nullopt, "ffff");
  EXPECT_EQ(platform.fileWrites(), 1);
  EXPECT_EQ(storeAt(kHostStore), PropertyList::parse(kRichStore).value);
}

// The removal still writes, so a missing file becomes a store with an empty root dictionary.
TEST_F(UpdateTest, RemovingFromAMissingStoreCreatesAnEmptyDictionary) {
  delegate.updateLauncherPlist(false, std::nullopt, "ffff");
  EXPECT_EQ(storeAt(kHostStore), PropertyList::dictionary());
}

// The last flag tells whether parsing itself prints an error. It is false for an array root, which
// parses well and is merely no dictionary.
struct UnreadableCase {
  const char* name;
  std::string bytes;
  bool unreadableFile;
  bool reportedByTheRead;
};

class UnreadableStoreTest : public UpdateTest,
                            public ::testing::WithParamInterface<UnreadableCase> {};

// What cannot be read is still the host's: its bytes go aside before the
// new store takes its place.
TEST_P(UnreadableStoreTest, IsKeptBesideBeforeTheEntryReplacesIt) {
  const auto& c = GetParam();
  platform.setFile(kHostStore, c.bytes);
  if (c.unreadableFile) platform.setUnreadable(kHostStore);
  // The returned value is an optional error, so false means that the rewrite succeeded.
  EXPECT_FALSE(delegate.updateLauncherPlist(false, record("quorvel://x"), "abc"));

  // The first copy gets the number 0001, since no other copy lies beside the store yet.
  const std::string copy = std::string(kHostStore) + ".unreadable-0001";
  EXPECT_EQ(platform.filesStartingWith(std::string(kHostStore) + ".unreadable-"),
            (std::map<std::string, std::string>{{copy, c.bytes}}));
  PropertyList expected = PropertyList::dictionary();
  expected.setValue("abc", record("quorvel://x"));
  EXPECT_EQ(storeAt(kHostStore), expected);
  std::vector<std::string> lines = platform.lines();
  // With a parse error there are two lines, the error first and the place of the copy after it;
  // otherwise only the second is printed.
  ASSERT_EQ(lines.size(), c.reportedByTheRead ? 2u : 1u);
  if (c.reportedByTheRead) {
    EXPECT_EQ(lines[0].rfind("Error reading plist: ", 0), 0u);
  }
  EXPECT_EQ(lines.back(), std::string("The store ") + kHostStore +
                              " could not be read; its bytes are kept as " + copy);
}

// The cut XML is the case closest to real damage: it still holds entries of the host, which is why
// the bytes are kept before the new store takes the place.
INSTANTIATE_TEST_SUITE_P(
    Stores, UnreadableStoreTest,
    ::testing::Values(
        UnreadableCase{"GarbageBytes", "\x01\x02junk", false, true},
        UnreadableCase{"AnArrayRoot", plistXML("<array><string>kept</string></array>"), false,
                       false},
        UnreadableCase{"XMLCutShort", kRichStore.substr(0, kRichStore.size() / 2), false, true}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// A way to make access to the existing file fail while its content stays intact.
struct FailedReadCase {
  const char* name;
  std::function<void(InMemoryPlatform&)> breakRead;
};

class FailedRead : public UpdateTest, public ::testing::WithParamInterface<FailedReadCase> {};

// Bytes that could not be read are not damaged bytes: the store may hold
// every other application's records, whole. A rewrite, a take and a read
// under the lock all fail, say why, and leave the file exactly as it was,
// with no copy beside it.
TEST_P(FailedRead, LeavesTheStoreAsItIsAndFailsEveryChangeAndTake) {
  platform.setFile(kHostStore, kRichStore);
  GetParam().breakRead(platform);
  // Works on the same platform as the delegate, so both meet the same broken file.
  const RequestStore store(platform, kApplicationGroupIdentifier);
  const std::string why =
      std::string("cannot read the store \"") + kHostStore + "\": Input/output error; it is left as it is";

  const auto error = delegate.updateLauncherPlist(false, record("quorvel://x"), "abc");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->localizedDescription, why);
  EXPECT_EQ(platform.lines(), std::vector<std::string>{"Error reading plist: " + why});
  // A take and the read before a two-step take must both fail and hand over no URL, although 1505
  // has one. An empty list without a failure would look like a store with nothing waiting.
  for (const auto& taken : {store.take(false, "1505"), store.waiting(false, "1505")}) {
    ASSERT_TRUE(taken.change.failure);
    EXPECT_EQ(taken.change.failure->localizedDescription, why);
    EXPECT_TRUE(taken.urls.empty());
  }
  // The removal must not report success either, or its caller would believe that a handed-on URL
  // had left the store.
  EXPECT_TRUE(store.removeTaken(false, "1505", {"old://record"}).failure);
  EXPECT_EQ(platform.fileWrites(), 0);
  EXPECT_EQ(platform.file(kHostStore), kRichStore);
  // The dot after the path makes the search cover any name that extends the store's, not just the
  // unreadable copies.
  EXPECT_TRUE(platform.filesStartingWith(std::string(kHostStore) + ".").empty());
}

// The failure may come from reading the bytes or from looking at the file; both must lead to the
// same message and the same refusal to write.
INSTANTIATE_TEST_SUITE_P(
    Stores, FailedRead,
    ::testing::Values(
        FailedReadCase{"ItsRead", [](InMemoryPlatform& p) { p.setUnreadable(kHostStore); }},
        FailedReadCase{"ALookAtIt", [](InMemoryPlatform& p) { p.setLookFails(kHostStore); }}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// A take that hands each URL on before it leaves the store: the read
// changes nothing, and the removal takes out exactly what was handed on,
// whatever was recorded or put back in between.
TEST_F(UpdateTest, ATakeInTwoStepsRemovesOnlyWhatItReadAndKeepsWhatCameMeanwhile) {
  platform.setFile(kHostStore, kRichStore);
  const RequestStore store(platform, kApplicationGroupIdentifier);
  // Records a URL the way a launcher does: change passes in the record stored under the key, or
  // nothing, and stores what the function returns.
  const auto add = [&](const char* url) {
    store.change(false, "abc", [&](const std::optional<PropertyList>& old) {
      return std::optional<PropertyList>(recordWithURL(old, url).record);
    });
  };
  add("x://1");
  add("x://2");
  // The two additions have already written, so the later check compares with this count and not
  // with zero.
  const int writes = platform.fileWrites();
  const auto waiting = store.waiting(false, "abc");
  EXPECT_FALSE(waiting.change.failure);
  EXPECT_EQ(waiting.urls, (std::vector<std::string>{"x://1", "x://2"}));
  EXPECT_EQ(platform.fileWrites(), writes);
  // Asking again gives the same URLs, because waiting leaves them in the store until removeTaken
  // is called.
  EXPECT_EQ(store.waiting(false, "abc").urls, waiting.urls);

  add("x://1");  // the same link again, while the first is being handed on
  add("x://3");
  // The store now holds 1, 2, 1, 3 and the removal names 1 and 2. Each name takes out one
  // occurrence, so 1 and 3 remain; removing every match would lose the link that came in
  // meanwhile.
  EXPECT_FALSE(store.removeTaken(false, "abc", waiting.urls).failure);
  EXPECT_EQ(store.waiting(false, "abc").urls, (std::vector<std::string>{"x://1", "x://3"}));
  // One that has gone meanwhile is not looked for further.
  EXPECT_FALSE(store.removeTaken(false, "abc", {"x://3"}).failure);
  // Another taker may have removed the URL already, so a missing one is no failure and the rest
  // stays.
  EXPECT_FALSE(store.removeTaken(false, "abc", {"x://gone"}).failure);
  EXPECT_EQ(store.waiting(false, "abc").urls, std::vector<std::string>{"x://1"});
  EXPECT_FALSE(store.removeTaken(false, "abc", {"x://1"}).failure);
  // When the last URL goes, the whole entry goes with it and no empty record is left behind.
  EXPECT_FALSE(storeAt(kHostStore)->valueForKey("abc"));
  // The reads that storeAt makes for the test are not counted; the number covers the reads of the
  // code under test.
  EXPECT_EQ(platform.unlockedReads(), 0);
  EXPECT_TRUE(platform.lines().empty());
}

// Unlike a removal through the delegate, which creates an empty store, a take leaves a missing
// file missing.
TEST_F(UpdateTest, ATakeInTwoStepsFromAMissingStoreCreatesNothing) {
  const RequestStore store(platform, kApplicationGroupIdentifier);
  const auto waiting = store.waiting(false, "abc");
  EXPECT_FALSE(waiting.change.failure);
  EXPECT_TRUE(waiting.urls.empty());
  EXPECT_FALSE(store.removeTaken(false, "abc", {}).failure);
  EXPECT_FALSE(platform.file(kHostStore));
  EXPECT_EQ(platform.fileWrites(), 0);
}

TEST_F(UpdateTest, ATakeHandsOverEveryWaitingURLOnceAndLeavesTheRest) {
  platform.setFile(kHostStore, kRichStore);
  const RequestStore store(platform, kApplicationGroupIdentifier);
  for (const char* url : {"x://1", "x://2"}) {
    store.change(false, "abc", [&](const std::optional<PropertyList>& old) {
      return std::optional<PropertyList>(recordWithURL(old, url).record);
    });
  }
  auto taken = store.take(false, "abc");
  EXPECT_FALSE(taken.change.failure);
  EXPECT_EQ(taken.urls, (std::vector<std::string>{"x://1", "x://2"}));
  // The first take removed what it returned, so a second one finds nothing and no URL is opened
  // twice.
  EXPECT_TRUE(store.take(false, "abc").urls.empty());
  // Once the record under abc is taken, the store equals the one it started from.
  auto expected = *PropertyList::parse(kRichStore).value;
  EXPECT_EQ(storeAt(kHostStore), expected);
  // A store that cannot be rewritten hands over nothing: the URLs stay.
  store.change(false, "abc", [](const std::optional<PropertyList>& old) {
    return std::optional<PropertyList>(recordWithURL(old, "x://3").record);
  });
  // The URLs may be handed over only if their removal was written. Otherwise they would be opened
  // now and again at the next take, so the locked take returns a failure and an empty list.
  platform.setLockedElsewhere(kHostStore, true);
  taken = store.take(false, "abc");
  EXPECT_TRUE(taken.change.failure);
  EXPECT_TRUE(taken.urls.empty());
  platform.setLockedElsewhere(kHostStore, false);
  // With the lock gone the URL is still there, which shows that the failed take lost nothing.
  EXPECT_EQ(store.take(false, "abc").urls, std::vector<std::string>{"x://3"});
  EXPECT_TRUE(platform.lines().empty());
}

// A host takes on every start and every broadcast, and usually finds
// nothing: that must cost no write and change no file, damaged or not.
// A store that cannot be read may hold URLs: the take fails, and says so,
// but leaves the store as it is too.
TEST_F(UpdateTest, ATakeThatFindsNothingLeavesTheStoreAsItIs) {
  // The four states are no file, a full store without the key abc, an empty file and bytes that
  // are no property list. Only the last one counts as unreadable.
  for (const std::optional<std::string>& before :
       {std::optional<std::string>(), std::optional<std::string>(kRichStore),
        std::optional<std::string>(""), std::optional<std::string>("not a list <")}) {
    // Clears the state of the previous round, so that the round without a file really starts
    // without one.
    platform.removeFile(kHostStore);
    if (before) platform.setFile(kHostStore, *before);
    const int writes = platform.fileWrites();
    const auto taken = RequestStore(platform, kApplicationGroupIdentifier).take(false, "abc");
    const bool unreadable = before == std::optional<std::string>("not a list <");
    EXPECT_EQ(taken.change.failure.has_value(), unreadable);
    if (unreadable) {
      EXPECT_EQ(taken.change.failure->localizedDescription.rfind(
                    std::string("cannot read the store \"") + kHostStore + "\": ", 0),
                0u);
    }
    EXPECT_TRUE(taken.urls.empty());
    EXPECT_EQ(platform.fileWrites(), writes);
    // Both sides are optional, so this also checks that a missing file has not been created.
    EXPECT_EQ(platform.file(kHostStore), before);
    EXPECT_TRUE(platform.filesStartingWith(std::string(kHostStore) + ".").empty());
  }
}

// An empty file has no bytes worth a copy, so it is replaced without one, whereas any other
// content that is no dictionary is set aside first.
TEST_F(UpdateTest, AnEmptyStoreHasNothingToKeepAndIsReplaced) {
  platform.setFile(kHostStore, "");
  EXPECT_FALSE(delegate.updateLauncherPlist(false, record("quorvel://x"), "abc"));
  EXPECT_TRUE(platform.filesStartingWith(std::string(kHostStore) + ".").empty());
  EXPECT_EQ(storeAt(kHostStore)->count(), 1u);
}

// The failure comes from taking the lock, before the file is read, so it is printed as a write
// error and there is no parse error or kept copy beside it.
TEST_F(UpdateTest, AStoreLockedByAnotherProgramIsNeitherReadNorWritten) {
  platform.setFile(kHostStore, kRichStore);
  platform.setLockedElsewhere(kHostStore, true);
  const auto error = delegate.updateLauncherPlist(false, record("quorvel://x"), "abc");
  ASSERT_TRUE(error);
  EXPECT_EQ(platform.lines(), std::vector<std::string>{"error in writing file: " +
                                                       error->localizedDescription});
  EXPECT_NE(error->localizedDescription.find("locked by another program"), std::string::npos);
  EXPECT_EQ(platform.file(kHostStore), kRichStore);
  EXPECT_EQ(platform.fileWrites(), 0);
}

// The form of the file changes but its entries do not: k is still a boolean true after the
// rewrite.
TEST_F(UpdateTest, ABinaryStoreIsRewrittenAsXML) {
  platform.setFile(kHostStore,
                   binaryPlist(plistXML("<dict><key>k</key><true/></dict>")));
  delegate.updateLauncherPlist(false, record("quorvel://x"), "abc");
  const auto written = *platform.file(kHostStore);
  EXPECT_EQ(written.rfind("<?xml", 0), 0u);
  EXPECT_EQ(storeAt(kHostStore)->valueForKey("k")->booleanValue(), true);
}

// XML writes the years 1 to 9999 alone. A binary store may hold a date
// beyond them (here the year 10240), which no rewrite could keep: the store
// is read whole, but left as it is rather than rewritten with another date.
TEST_F(UpdateTest, ABinaryStoreWithADateXMLCannotHoldIsReadButNeverRewritten) {
  std::string bytes = binaryPlist(plistXML(
      "<dict><key>when</key><date>2001-01-01T00:00:00Z</date>"
      "<key>k</key><true/></dict>"));
  // This date is the zero point of the binary form's dates, so after its marker it is eight zero
  // bytes, a pattern that find can locate. The length is given because a string made from the
  // literal alone would end at the first zero byte.
  const std::string zeroDate("\x33\0\0\0\0\0\0\0\0", 9);
  const std::size_t at = bytes.find(zeroDate);
  ASSERT_NE(at, std::string::npos);
  // The new bytes are as many as the old ones, nine, so the offsets inside the binary file stay
  // right.
  bytes.replace(at, zeroDate.size(), std::string("\x33\x42\x4e\x44\x9a\x94\x00\x00\x00", 9));
  platform.setFile(kHostStore, bytes);

  const auto read = delegate.readLauncherPlist(false);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->keys(), (std::vector<std::string>{"when", "k"}));
  EXPECT_EQ(read->valueForKey("k")->booleanValue(), true);

  // The date fails when the XML is made, after the store has been read, and the write must not
  // happen even though the new record itself is fine.
  const auto error = delegate.updateLauncherPlist(false, record("quorvel://x"), "abc");
  ASSERT_TRUE(error);
  EXPECT_EQ(platform.lines(), std::vector<std::string>{"error in writing file: " +
                                                       error->localizedDescription});
  EXPECT_EQ(platform.file(kHostStore), bytes);
}

// The support folder exists and only the folder for the store is missing, so the error is about
// kCommon. It is reported and the folder is still absent afterwards.
TEST_F(UpdateTest, AMissingCommonFolderIsReportedAndNotCreated) {
  InMemoryPlatform bare;
  bare.setApplicationSupportDirectory(kSupport);
  bare.addDirectory(kSupport);
  installPlatform(&bare);
  delegate.updateLauncherPlist(false, record("quorvel://x"), "abc");
  ASSERT_EQ(bare.lines().size(), 1u);
  EXPECT_EQ(bare.lines()[0], std::string("error in writing file: cannot write \"") + kHostStore +
                                 "\": No such file or directory");
  EXPECT_FALSE(bare.fileExistsAtPath(kCommon));
}

// Without the support directory there is no path for the host's store, so only the start of the
// line is checked.
TEST_F(UpdateTest, WithoutApplicationSupportTheWriteFailsWithALine) {
  platform.setApplicationSupportDirectory(std::nullopt);
  delegate.updateLauncherPlist(false, record("quorvel://x"), "abc");
  ASSERT_EQ(platform.lines().size(), 1u);
  EXPECT_EQ(platform.lines()[0].rfind("error in writing file: ", 0), 0u);
}

// The group store differs from the host's here: the missing location prints nothing, so the
// returned error is the caller's only sign that the record was not kept.
TEST_F(UpdateTest, WithoutAGroupContainerNothingIsWrittenOrPrintedButTheFailureIsReturned) {
  platform.setGroupContainer(kApplicationGroupIdentifier, std::nullopt);
  EXPECT_TRUE(delegate.updateLauncherPlist(true, record("quorvel://x"), "abc"));
  EXPECT_TRUE(platform.lines().empty());
  EXPECT_EQ(platform.fileWrites(), 0);
}

// The file can be read but not written, so the failure comes at the last step and the old content
// must survive it.
TEST_F(UpdateTest, AStoreThatCannotBeWrittenIsReportedAndKept) {
  platform.setFile(kHostStore, kRichStore);
  platform.setReadOnly(kHostStore);
  delegate.updateLauncherPlist(false, record("quorvel://x"), "abc");
  ASSERT_EQ(platform.lines().size(), 1u);
  EXPECT_EQ(platform.lines()[0], std::string("error in writing file: cannot write \"") +
                                     kHostStore + "\": Permission denied");
  EXPECT_EQ(platform.file(kHostStore), kRichStore);
}

// The record goes into the group store alone; the host's store is not even created.
TEST_F(UpdateTest, TheTwoStoresNeverShareARecord) {
  delegate.updateLauncherPlist(true, record("quorvel://group"), "abc");
  EXPECT_EQ(storeAt(kGroupStore)->valueForKey("abc"), record("quorvel://group"));
  EXPECT_FALSE(platform.file(kHostStore));
}

}  // namespace
}  // namespace quorvel::testing

namespace quorvel::testing {
namespace {

// One call sets an entry in the host's store and the other removes one from the group's, so both
// kinds of change run on both locks. Without the lock across read and write, a record that another
// program adds in between would be overwritten.
TEST_F(UpdateTest, EveryRewriteHoldsTheStoreLockFromItsReadToItsWrite) {
  platform.setFile(kHostStore, kRichStore);
  platform.setFile(kGroupStore, kRichStore);
  delegate.updateLauncherPlist(false, record("quorvel://x"), "abc");
  delegate.updateLauncherPlist(true, std::nullopt, "1505");
  EXPECT_EQ(platform.fileWrites(), 2);
  EXPECT_EQ(platform.unlockedReads(), 0);
  EXPECT_EQ(platform.unlockedWrites(), 0);
}

}  // namespace
}  // namespace quorvel::testing
