// The real launcher against stores that other launchers, the host, damaged
// files and links make hard to write: no URL and no byte of the host's data
// is lost, and no failure is reported as success.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <thread>

#include "store/request_record.h"
#include "tests/e2e/installed_launcher.h"
#include "tests/support/binary_plist.h"
#include "tests/support/processes.h"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;

class StoreSafety : public InstalledLauncher {
 protected:
  static std::string withRegistry(const std::string& entries) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
           "<key>keep</key><string>the host's own value</string>" +
           entries + "</dict></plist>";
  }
  std::vector<fs::path> keptCopiesOf(const fs::path& store) const {
    std::vector<fs::path> copies;
    for (const auto& entry : fs::directory_iterator(store.parent_path())) {
      if (entry.path().filename().string().starts_with(store.filename().string() +
                                                       ".unreadable-")) {
        copies.push_back(entry.path());
      }
    }
    return copies;
  }
  // quorvelctl from the installed bundle, its standard error with its output.
  Finished quorvelctl(const std::vector<std::string>& arguments) const {
    std::string command = "exec \"$0\" \"$@\" 2>&1";
    std::vector<std::string> argv{"/bin/sh", "-c", command,
                                  (launcher.parent_path() / "quorvelctl").string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return Child(argv, environment()).wait(30s);
  }
  // Waits until no host started by an earlier launch runs, so that the next
  // launch records its URL rather than handing it over directly.
  void waitUntilHostHasEnded() const {
    const fs::path executable = fs::canonical(host / "Contents/MacOS/Host");
    if (!waitUntilNoProcessWhere(executableIs(executable), 20s)) {
      FAIL() << executable << " still runs";
    }
  }
  // The environment in which the preloaded shim makes `call` fail with
  // `error` on the file at `path` (with a final '*', every file whose path
  // begins so), every time, or the first `times` times.
  std::map<std::string, std::string> faultAt(const std::string& call, const std::string& path,
                                             int error, int times = -1) const {
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::map<std::string, std::string> extra{
        {"LD_PRELOAD", QUORVEL_FAULT_SHIM},
        {"QUORVEL_FAULT_CALL", call},
        {"QUORVEL_FAULT_PATH", path},
        {"QUORVEL_FAULT_ERRNO", std::to_string(error)},
        // The shim goes ahead of a sanitized program's runtime.
        {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0"}};
    if (times >= 0) extra["QUORVEL_FAULT_TIMES"] = std::to_string(times);
    return environment(extra);
  }
  std::string temporaryFilesOf(const fs::path& store) const {
    return (store.parent_path() / ("." + store.filename().string() + ".quorvel-tmp-*")).string();
  }
  std::vector<std::string> pendingFor(const fs::path& store, const fs::path& target) const {
    const auto root = storeAt(store);
    return root ? pendingURLs(root->valueForKey(entryKey(target.string())))
                : std::vector<std::string>{};
  }
};

TEST_F(StoreSafety, TwelveLaunchersAtOnceForOneTargetKeepEveryURL) {
  constexpr int kLaunchers = 12;
  std::vector<std::unique_ptr<Child>> launchers;
  for (int i = 0; i < kLaunchers; ++i) launchers.push_back(launch({"quorvel://" + std::to_string(i)}));
  for (auto& child : launchers) EXPECT_EQ(child->wait(30s).status, 0);
  // A launcher that finds the host still running from another's start hands
  // its URL over as an argument; every other URL waits in the record.
  auto urls = pendingFor(hostStore, host);
  std::this_thread::sleep_for(200ms);
  for (const auto& [program, lines] : receipts(receiptsFolder)) {
    if (program == "Host" && lines.size() > 1) urls.insert(urls.end(), lines.begin() + 1, lines.end());
  }
  std::sort(urls.begin(), urls.end());
  std::vector<std::string> expected;
  for (int i = 0; i < kLaunchers; ++i) expected.push_back("quorvel://" + std::to_string(i));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(urls, expected);
}

struct DamagedCase {
  const char* name;
  std::string bytes;
};

class DamagedStore : public StoreSafety, public ::testing::WithParamInterface<DamagedCase> {};

TEST_P(DamagedStore, KeepsItsBytesBesideAndStillRecordsTheURL) {
  writeFile(hostStore, GetParam().bytes);
  fs::permissions(hostStore, fs::perms(0640));
  const Finished run = launch({"quorvel://after-damage"})->wait();
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.output.find("could not be read; its bytes are kept as " + hostStore.string() +
                            ".unreadable-"),
            std::string::npos)
      << run.output;
  EXPECT_TRUE(run.output.ends_with("Successfully opened application: Host\n"));
  const auto copies = keptCopiesOf(hostStore);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(readFile(copies[0]), GetParam().bytes);
  struct stat info {};
  stat(copies[0].c_str(), &info);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(recordFor(hostStore, host), "quorvel://after-damage");
}

INSTANTIATE_TEST_SUITE_P(
    StoreSafety, DamagedStore,
    ::testing::Values(
        DamagedCase{"GarbageBytes", "\x13\x9f garbage \x01 bytes"},
        DamagedCase{"AnArrayRoot",
                    "<plist version=\"1.0\"><array><string>host data</string></array></plist>"},
        DamagedCase{"XMLCutShort", "<plist version=\"1.0\"><dict><key>keep</key><string>ho"},
        // 400 bytes that stand for 2^28 values.
        DamagedCase{"ABinaryListThatExpandsWithoutBound", doublingArrays(28)}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(StoreSafety, AStoreThatThisUserCannotReadIsNeverWiped) {
  writeFile(hostStore, withRegistry(""));
  fs::permissions(hostStore, fs::perms(0200));
  const Finished run = launch({"quorvel://x"})->wait();
  EXPECT_EQ(run.status, 0);
  // Root reads any file and keeps the store's entries in place; anyone else
  // cannot read it, leaves it as it is and hands the URL over as an
  // argument.
  EXPECT_TRUE(keptCopiesOf(hostStore).empty());
  fs::permissions(hostStore, fs::perms(0600));
  EXPECT_TRUE(storeAt(hostStore)->valueForKey("keep"));
  if (geteuid() == 0) {
    EXPECT_EQ(recordFor(hostStore, host), "quorvel://x");
  } else {
    EXPECT_EQ(readFile(hostStore), withRegistry(""));
  }
}

struct FailedReadCase {
  const char* name;
  const char* call;
  int error;
};

class FailedStoreRead : public StoreSafety,
                        public ::testing::WithParamInterface<FailedReadCase> {};

// A read that fails says nothing about the store's bytes: they may hold
// every other application's records. The launcher writes nothing and sets
// nothing aside; the URL still reaches the host, through its record or as
// its argument, and the store is the old one or the old one with the URL.
TEST_P(FailedStoreRead, LeavesTheStoreWholeAndTheURLStillArrives) {
  const FailedReadCase& c = GetParam();
  const std::string before = withRegistry("<key>other</key><dict><key>QuorvelURI</key>"
                                          "<string>other://waits</string></dict>");
  writeFile(hostStore, before);
  const Finished run =
      Child({launcher.string(), "quorvel://through"}, faultAt(c.call, hostStore.string(), c.error))
          .wait();
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(keptCopiesOf(hostStore).empty());
  const auto root = storeAt(hostStore);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->valueForKey("keep"), PropertyList::string("the host's own value"));
  EXPECT_EQ(pendingURLs(root->valueForKey("other")), std::vector<std::string>{"other://waits"});
  if (run.output.ends_with("Successfully opened application: Host\n")) {
    EXPECT_EQ(recordFor(hostStore, host), "quorvel://through") << run.output;
    return;
  }
  EXPECT_EQ(readFile(hostStore), before);
  EXPECT_EQ(run.output, "Error reading plist: cannot read the store \"" + hostStore.string() +
                            "\": " + std::strerror(c.error) +
                            "; it is left as it is\nSuccessfully opened URL at applaction: Host\n");
  ASSERT_TRUE(waitForReceipts(receiptsFolder, 1));
  EXPECT_EQ(receipts(receiptsFolder).find("Host")->second.at(1), "quorvel://through");
}

// The same for the host's side: a store that cannot be read is an error,
// never "nothing waiting", and is left as it is.
TEST_P(FailedStoreRead, FailsATakeAndLeavesTheStore) {
  const FailedReadCase& c = GetParam();
  writeFile(hostStore, withRegistry("<key>" + entryKey(host.string()) +
                                    "</key><dict><key>QuorvelURI</key><string>q://waits"
                                    "</string></dict>"));
  const std::string before = *readFile(hostStore);
  std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" take \"$1\" 2>&1",
                                (launcher.parent_path() / "quorvelctl").string(), host.string()};
  const Finished taken =
      Child(argv, faultAt(c.call, hostStore.string(), c.error)).wait(30s);
  EXPECT_EQ(taken.status, 1) << taken.output;
  EXPECT_EQ(taken.output, "quorvelctl: cannot read the store \"" + hostStore.string() + "\": " +
                              std::strerror(c.error) + "; it is left as it is\n");
  EXPECT_EQ(readFile(hostStore), before);
  EXPECT_TRUE(keptCopiesOf(hostStore).empty());
  EXPECT_EQ(quorvelctl({"take", host.string()}).output, "q://waits\n");
}

INSTANTIATE_TEST_SUITE_P(
    StoreSafety, FailedStoreRead,
    ::testing::Values(FailedReadCase{"StatFailsWithEIO", "stat", EIO},
                      FailedReadCase{"OpenFailsWithEACCES", "open", EACCES},
                      FailedReadCase{"OpenFailsWithEIO", "open", EIO},
                      FailedReadCase{"FstatFailsWithEIO", "fstat", EIO},
                      FailedReadCase{"ReadFailsWithEIO", "read", EIO},
                      FailedReadCase{"ReadFailsWithENOMEM", "read", ENOMEM}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// A store too large to hold in memory (here a sparse file, which costs no
// disk) is a store that cannot be read: never read whole, never replaced
// or set aside, and the URL still reaches the host as its argument. The
// take and the dry run say why instead of running out of memory.
TEST_F(StoreSafety, AStoreTooLargeToReadIsLeftAsItIsAndTheURLStillArrives) {
  writeFile(hostStore, "");
  fs::resize_file(hostStore, (std::uintmax_t(1) << 30) + 1);
  const std::string why = "cannot read the store \"" + hostStore.string() +
                          "\": it is larger than 1024 MiB, more than is ever read whole; "
                          "it is left as it is";

  const Finished run =
      Child({launcher.string(), "quorvel://past-a-huge-store"}, environment()).wait();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output,
            "Error reading plist: " + why + "\nSuccessfully opened URL at applaction: Host\n");
  ASSERT_TRUE(waitForReceipts(receiptsFolder, 1));
  EXPECT_EQ(receipts(receiptsFolder).find("Host")->second.at(1), "quorvel://past-a-huge-store");

  const Finished taken = quorvelctl({"take", host.string()});
  EXPECT_EQ(taken.status, 1);
  EXPECT_EQ(taken.output, "quorvelctl: " + why + "\n");
  const Finished diagnosed = quorvelctl({"diagnose", "quorvel://past-a-huge-store"});
  EXPECT_NE(diagnosed.output.find("larger than 1024 MiB"), std::string::npos) << diagnosed.output;
  EXPECT_EQ(fs::file_size(hostStore), (std::uintmax_t(1) << 30) + 1);
  EXPECT_TRUE(keptCopiesOf(hostStore).empty());
}

// A file operation of the host library that fails is a store error, and
// only another program's lock held too long is QUORVEL_ERROR_LOCKED: a
// network file system whose read, write or lock service timed out
// (ETIMEDOUT) would otherwise send a host to wait and try again for a
// store that is not busy at all.
struct FailedRewriteCase {
  const char* name;
  const char* call;
  enum class File { Store, Lock, Temporary } file;
  int error;
};

class FailedRegistryRewrite : public StoreSafety,
                              public ::testing::WithParamInterface<FailedRewriteCase> {};

TEST_P(FailedRegistryRewrite, IsAStoreErrorNeverALockAndLeavesTheRegistry) {
  const FailedRewriteCase& c = GetParam();
  const std::string before = withRegistry("");
  writeFile(groupStore, before);
  const std::string path = c.file == FailedRewriteCase::File::Store ? groupStore.string()
                           : c.file == FailedRewriteCase::File::Lock
                               ? groupStore.string() + ".lock"
                               : temporaryFilesOf(groupStore);
  const Finished added =
      Child({QUORVEL_SCHEME_ADD_STATUS, "quorvel", host.string()}, faultAt(c.call, path, c.error))
          .wait(30s);
  ASSERT_EQ(added.status, 0) << added.output;
  EXPECT_TRUE(added.output.starts_with("QUORVEL_ERROR_STORE\n")) << added.output;
  EXPECT_NE(added.output.find(std::strerror(c.error)), std::string::npos) << added.output;
  EXPECT_EQ(added.output.find("locked by another program"), std::string::npos) << added.output;
  EXPECT_EQ(readFile(groupStore), before);
}

INSTANTIATE_TEST_SUITE_P(
    StoreSafety, FailedRegistryRewrite,
    ::testing::Values(
        FailedRewriteCase{"ReadTimesOut", "read", FailedRewriteCase::File::Store, ETIMEDOUT},
        FailedRewriteCase{"FsyncTimesOut", "fsync", FailedRewriteCase::File::Temporary,
                          ETIMEDOUT},
        FailedRewriteCase{"FlockTimesOut", "flock", FailedRewriteCase::File::Lock, ETIMEDOUT},
        FailedRewriteCase{"FsyncFindsNoSpace", "fsync", FailedRewriteCase::File::Temporary,
                          ENOSPC},
        FailedRewriteCase{"WriteFailsWithEIO", "write", FailedRewriteCase::File::Temporary, EIO},
        FailedRewriteCase{"OpeningTheLockIsDenied", "open", FailedRewriteCase::File::Lock,
                          EACCES}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// Which store a take reads depends on the scheme registry: when that cannot
// be read, the store that holds the URLs is not known, and "nothing
// waiting" would be a guess.
TEST_F(StoreSafety, ATakeWhoseSchemeRegistryCannotBeReadFails) {
  const fs::path target = temp.path() / "Apps/Sandboxed.app";
  makeTargetBundle(target, "Sandboxed");
  writeFile(groupStore, registryStoreXML(registrationXML("quorvel", target, true)));
  ASSERT_EQ(launch({"quorvel://in-the-group-store"})->wait().status, 0);
  const std::string before = *readFile(groupStore);
  std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" take \"$1\" 2>&1",
                                (launcher.parent_path() / "quorvelctl").string(), target.string()};
  const Finished taken = Child(argv, faultAt("read", groupStore.string(), EIO)).wait(30s);
  EXPECT_EQ(taken.status, 1) << taken.output;
  EXPECT_NE(taken.output.find("the scheme registry cannot be read"), std::string::npos)
      << taken.output;
  EXPECT_EQ(readFile(groupStore), before);
  EXPECT_EQ(quorvelctl({"take", target.string()}).output, "quorvel://in-the-group-store\n");
}

class UnreadableRegistry : public StoreSafety,
                           public ::testing::WithParamInterface<FailedReadCase> {};

// The scheme registry names the application a link is for (one carrying a
// sign-in code, say). When it cannot be read, the link goes to no
// application rather than to the host in place of the registered one, and
// diagnose says so too; nothing is recorded anywhere.
TEST_P(UnreadableRegistry, ALaunchFailsAndDiagnoseSaysItWouldNotOpen) {
  const FailedReadCase& c = GetParam();
  const fs::path target = temp.path() / "Apps/Registered.app";
  makeTargetBundle(target, "Registered");
  writeFile(groupStore, registryStoreXML(registrationXML("quorvel", target, false)));
  const std::string before = *readFile(groupStore);
  const auto failing = faultAt(c.call, groupStore.string(), c.error);

  const Finished run = Child({launcher.string(), "quorvel://sign-in?code=1"}, failing).wait();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "Failed to open application: the scheme registry cannot be read: " +
                            groupStore.string() + ": " + std::strerror(c.error) +
                            ", so the application the URL is for is not known; it is not sent "
                            "to the host application at " + host.string() + " in its place\n");
  EXPECT_EQ(readFile(groupStore), before);
  EXPECT_FALSE(recordFor(hostStore, host));
  EXPECT_FALSE(recordFor(groupStore, target));

  std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" diagnose \"$1\" 2>&1",
                                (launcher.parent_path() / "quorvelctl").string(),
                                "quorvel://sign-in?code=1"};
  const Finished diagnosed = Child(argv, failing).wait(30s);
  EXPECT_EQ(diagnosed.status, 1) << diagnosed.output;
  EXPECT_NE(diagnosed.output.find("\ntarget: none\n  why: the scheme registry cannot be read: " +
                                  groupStore.string() + ": " + std::strerror(c.error) + "\n"),
            std::string::npos)
      << diagnosed.output;
  EXPECT_TRUE(diagnosed.output.ends_with("result: the link would not open (1 problem)\n"))
      << diagnosed.output;
  EXPECT_EQ(receipts(receiptsFolder).size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    StoreSafety, UnreadableRegistry,
    ::testing::Values(FailedReadCase{"OpenFailsWithEACCES", "open", EACCES},
                      FailedReadCase{"FstatFailsWithEIO", "fstat", EIO},
                      FailedReadCase{"ReadFailsWithEIO", "read", EIO}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// Bytes that are no property list register nothing: such a link still
// goes to the host, after the line that says the registry is damaged.
TEST_F(StoreSafety, ASchemeRegistryThatIsNoPropertyListLeavesTheLinkToTheHost) {
  writeFile(groupStore, "\x13\x9f garbage \x01 bytes");
  const Finished run = launch({"quorvel://to-the-host"})->wait();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output.rfind("Error reading plist: " + groupStore.string() + ": ", 0), 0u)
      << run.output;
  EXPECT_TRUE(run.output.ends_with("Successfully opened application: Host\n")) << run.output;
  EXPECT_EQ(recordFor(hostStore, host), "quorvel://to-the-host");
}

struct InterruptedCase {
  const char* name;
  const char* call;
  bool onTheTemporaryFile;  // else on the store
};

class InterruptedCall : public StoreSafety,
                        public ::testing::WithParamInterface<InterruptedCase> {};

// A signal that interrupts a call is no failure of the file: the call is
// made again, and the launch and the take go on as if nothing happened.
TEST_P(InterruptedCall, IsMadeAgainByALaunchAndATake) {
  const InterruptedCase& c = GetParam();
  writeFile(hostStore, withRegistry(""));
  const std::string path =
      c.onTheTemporaryFile ? temporaryFilesOf(hostStore) : hostStore.string();
  const Finished run =
      Child({launcher.string(), "quorvel://interrupted"}, faultAt(c.call, path, EINTR, 1)).wait();
  EXPECT_EQ(run.output, "Successfully opened application: Host\n");
  EXPECT_TRUE(keptCopiesOf(hostStore).empty());
  EXPECT_EQ(recordFor(hostStore, host), "quorvel://interrupted");
  EXPECT_TRUE(storeAt(hostStore)->valueForKey("keep"));

  std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" take \"$1\" 2>&1",
                                (launcher.parent_path() / "quorvelctl").string(), host.string()};
  const Finished taken = Child(argv, faultAt(c.call, path, EINTR, 1)).wait(30s);
  EXPECT_EQ(taken.status, 0) << taken.output;
  EXPECT_EQ(taken.output, "quorvel://interrupted\n");
  EXPECT_FALSE(recordFor(hostStore, host));
  EXPECT_TRUE(storeAt(hostStore)->valueForKey("keep"));
}

INSTANTIATE_TEST_SUITE_P(
    StoreSafety, InterruptedCall,
    ::testing::Values(InterruptedCase{"OpenOfTheStore", "open", false},
                      InterruptedCase{"FstatOfTheStore", "fstat", false},
                      InterruptedCase{"ReadOfTheStore", "read", false},
                      InterruptedCase{"WriteOfTheNewStore", "write", true},
                      InterruptedCase{"FsyncOfTheNewStore", "fsync", true}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(StoreSafety, XMLWithAByteOrderMarkAndUTF16XMLAreReadNotSetAside) {
  const std::string xml = withRegistry("");
  std::string utf16 = "\xFF\xFE";
  for (const char c : xml) utf16 += {c, '\0'};
  for (const std::string& bytes : {"\xEF\xBB\xBF" + xml, utf16}) {
    waitUntilHostHasEnded();
    writeFile(hostStore, bytes);
    const Finished run = launch({"quorvel://encoded"})->wait();
    EXPECT_EQ(run.output, "Successfully opened application: Host\n");
    EXPECT_TRUE(keptCopiesOf(hostStore).empty());
    EXPECT_EQ(storeAt(hostStore)->valueForKey("keep"),
              PropertyList::string("the host's own value"));
  }
}

TEST_F(StoreSafety, AnotherWriterHoldingTheLockForFiveSecondsIsWaitedFor) {
  writeFile(hostStore, withRegistry(""));
  const fs::path held = temp.path() / "held";
  Child writer({"/usr/bin/flock", hostStore.string() + ".lock", "-c",
                "touch '" + held.string() + "'; sleep 5"},
               environment());
  for (int i = 0; i < 500 && !fs::exists(held); ++i) std::this_thread::sleep_for(10ms);
  const auto start = std::chrono::steady_clock::now();
  const Finished run = launch({"quorvel://patient"})->wait(30s);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "Successfully opened application: Host\n");
  EXPECT_EQ(recordFor(hostStore, host), "quorvel://patient");
  EXPECT_TRUE(storeAt(hostStore)->valueForKey("keep"));
}

TEST_F(StoreSafety, AURLThatCannotBeRecordedIsGivenAsAnArgumentOrReportedAsAFailure) {
  // Unsandboxed: the host's folder is missing, so the host gets the URL as
  // an argument, as a direct delivery gives it.
  fs::remove_all(hostStore.parent_path());
  const Finished unsandboxed = launch({"quorvel://unrecorded"})->wait();
  EXPECT_EQ(unsandboxed.status, 0);
  EXPECT_EQ(unsandboxed.output,
            "error in writing file: cannot lock \"" + hostStore.string() + "\": " +
                hostStore.string() + ".lock: No such file or directory\n"
                "Successfully opened URL at applaction: Host\n");
  ASSERT_TRUE(waitForReceipts(receiptsFolder, 1));
  EXPECT_EQ(receipts(receiptsFolder).find("Host")->second.at(1), "quorvel://unrecorded");

  // Sandboxed: it can only read the store, so the launch fails and says why.
  const fs::path target = temp.path() / "Apps/Sandboxed.app";
  makeTargetBundle(target, "Sandboxed");
  writeFile(groupStore, registryStoreXML(registrationXML("quorvel", target, true)));
  fs::create_directories(groupStore.string() + ".lock");
  const Finished sandboxed = launch({"quorvel://unrecorded"})->wait();
  EXPECT_EQ(sandboxed.status, 0);
  const std::string reason = "cannot lock \"" + groupStore.string() + "\": " +
                             groupStore.string() + ".lock: Is a directory";
  EXPECT_EQ(sandboxed.output, "error in writing file: " + reason +
                                  "\nFailed to open application: the URL could not be recorded "
                                  "for the application at " +
                                  target.string() + ": " + reason + "\n");
  EXPECT_EQ(receipts(receiptsFolder).count("Sandboxed"), 0u);
}

TEST_F(StoreSafety, AFileSizeLimitMakesTheWriteFailWithALineInsteadOfKillingTheLauncher) {
  const std::string store = withRegistry("<key>pad</key><string>" + std::string(8192, 'x') +
                                         "</string>");
  writeFile(hostStore, store);
  // Four blocks of 1,024 bytes: less than the store's rewrite needs.
  const Finished run =
      Child({"/bin/sh", "-c", "ulimit -f 4; exec \"$0\" quorvel://limited", launcher.string()},
            environment())
          .wait();
  EXPECT_EQ(run.status, 0);
  const std::string prefix = "error in writing file: cannot write \"" + hostStore.string() + "\": ";
  EXPECT_EQ(run.output.rfind(prefix, 0), 0u) << run.output;
  EXPECT_TRUE(run.output.ends_with("\nSuccessfully opened URL at applaction: Host\n")) << run.output;
  EXPECT_EQ(readFile(hostStore), store);
}

TEST_F(StoreSafety, AnInfoPlistThatExpandsWithoutBoundDoesNotStallTheWalk) {
  const fs::path target = temp.path() / "Apps/Expanding.app";
  makeTargetBundle(target, "Expanding", doublingArrays(28));
  writeFile(groupStore, registryStoreXML(registrationXML("quorvel", target, true)));
  Child running({(target / "Contents/MacOS/Expanding").string()},
                environment({{"QUORVEL_TEST_STAY", "1"}}));
  ASSERT_TRUE(waitForReceipts(receiptsFolder, 1));
  const auto start = std::chrono::steady_clock::now();
  const Finished run = launch({"quorvel://walk"})->wait();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(run.output, "Successfully opened application: Expanding\n");
}

TEST_F(StoreSafety, ASymlinkedStoreIsWrittenThroughItsLink) {
  const fs::path real = temp.path() / "synced/launcher.plist";
  writeFile(real, withRegistry(""));
  fs::create_symlink(real, hostStore);
  const Finished run = launch({"quorvel://linked"})->wait();
  EXPECT_EQ(run.output, "Successfully opened application: Host\n");
  EXPECT_TRUE(fs::is_symlink(hostStore));
  EXPECT_EQ(recordFor(real, host), "quorvel://linked");
  EXPECT_TRUE(storeAt(real)->valueForKey("keep"));
}

// Only temporary files of ours are swept; files of the user's with names
// like them, and those of older versions, whose names were the same, stay.
TEST_F(StoreSafety, StaleTemporaryFilesOfAKilledRewriteAreRemovedAndTheUsersFilesStay) {
  const fs::path folder = hostStore.parent_path();
  const std::pair<const char*, bool> cases[] = {{".launcher.plist.quorvel-tmp-Q1w2E3", true},
                                                {".launcher.plist.backup", false},
                                                {".launcher.plist.Q1w2E3", false}};
  for (const auto& [name, swept] : cases) {
    writeFile(folder / name, withRegistry(""));
    fs::last_write_time(folder / name, fs::file_time_type::clock::now() - 10min);
  }
  const Finished run = launch({"quorvel://x"})->wait();
  EXPECT_EQ(run.status, 0);
  for (const auto& [name, swept] : cases) EXPECT_EQ(fs::exists(folder / name), !swept) << name;
}

// A store of mode 000: root reads it, and it is written back readable to
// its owner, so the URL recorded in it can be taken. Anyone else cannot
// read it, so it is left as it is and the URL goes as an argument.
TEST_F(StoreSafety, AStoreItsOwnerCannotReadIsRewrittenReadableOrLeftAsItIs) {
  writeFile(hostStore, withRegistry(""));
  fs::permissions(hostStore, fs::perms::none, fs::perm_options::replace);
  const Finished run = launch({"quorvel://recorded"})->wait();
  EXPECT_EQ(run.status, 0);
  struct stat info {};
  ASSERT_EQ(stat(hostStore.c_str(), &info), 0);
  if (geteuid() != 0) {
    EXPECT_TRUE(run.output.ends_with("Successfully opened URL at applaction: Host\n"))
        << run.output;
    EXPECT_EQ(info.st_mode & 07777, 0u);
    EXPECT_EQ(quorvelctl({"take", host.string()}).status, 1);
    return;
  }
  EXPECT_TRUE(run.output.ends_with("Successfully opened application: Host\n")) << run.output;
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  const Finished taken = quorvelctl({"take", host.string()});
  EXPECT_EQ(taken.status, 0) << taken.output;
  EXPECT_EQ(taken.output, "quorvel://recorded\n");
}

// Each kept copy may be all that is left of what a host wrote: copies of
// different bytes all stay, however many there are.
TEST_F(StoreSafety, EveryKeptCopyOfAnUnreadableStoreStaysWhileItsBytesExistNowhereElse) {
  std::vector<std::string> written;
  for (int i = 0; i < 5; ++i) {
    waitUntilHostHasEnded();
    written.push_back("not a property list, version " + std::to_string(i));
    writeFile(hostStore, written.back());
    const Finished run = launch({"quorvel://after/" + std::to_string(i)})->wait();
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.output.find("its bytes are kept as"), std::string::npos) << run.output;
  }
  std::vector<std::string> kept;
  for (const fs::path& copy : keptCopiesOf(hostStore)) kept.push_back(*readFile(copy));
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, written);
}

struct UnreadableTakeCase {
  const char* name;
  std::string bytes;
  const char* why;
};

class UnreadableTake : public StoreSafety,
                       public ::testing::WithParamInterface<UnreadableTakeCase> {};

// URLs may wait in a store that cannot be read: a take says so and fails,
// and leaves the store as it is.
TEST_P(UnreadableTake, FailsWithTheReasonAndLeavesTheStore) {
  writeFile(hostStore, GetParam().bytes);
  const Finished taken = quorvelctl({"take", host.string()});
  EXPECT_EQ(taken.status, 1);
  EXPECT_NE(taken.output.find("cannot read the store \"" + hostStore.string() + "\": " +
                              GetParam().why),
            std::string::npos)
      << taken.output;
  EXPECT_EQ(readFile(hostStore), GetParam().bytes);
  EXPECT_TRUE(keptCopiesOf(hostStore).empty());
}

INSTANTIATE_TEST_SUITE_P(
    StoreSafety, UnreadableTake,
    ::testing::Values(
        UnreadableTakeCase{"NotAPropertyList", "\x13\x9f garbage",
                           "the data is not a property list"},
        UnreadableTakeCase{"AnArrayRoot",
                           "<plist version=\"1.0\"><array><string>q://x</string></array></plist>",
                           "its root is not a dictionary"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// Writers race while another program keeps removing and replacing the lock
// file: launchers recording URLs, and takes taking them. Each URL is taken
// exactly once, and none is lost.
TEST_F(StoreSafety, ALockFileRemovedAndReplacedWhileWritersRaceLosesAndRepeatsNoURL) {
  const fs::path target = temp.path() / "Apps/Racer.app";
  makeTargetBundle(target, "Racer");
  // Sandboxed: every URL is recorded, never handed over as an argument.
  writeFile(groupStore, registryStoreXML(registrationXML("race", target, true)));
  const std::string lock = groupStore.string() + ".lock";
  std::atomic<bool> stop{false};
  std::thread vandal([&] {
    const std::string fresh = groupStore.string() + ".fresh";
    for (int i = 0; !stop; ++i) {
      if (i % 2 == 0) {
        unlink(lock.c_str());
      } else {
        writeFile(fresh, "");
        rename(fresh.c_str(), lock.c_str());
      }
      std::this_thread::sleep_for(300us);
    }
  });
  constexpr int kLaunchers = 40;
  std::vector<std::unique_ptr<Child>> launchers;
  for (int i = 0; i < kLaunchers; ++i) launchers.push_back(launch({"race://" + std::to_string(i)}));
  std::vector<std::string> taken;
  const auto take = [&] {
    const Finished run = quorvelctl({"take", target.string()});
    EXPECT_EQ(run.status, 0) << run.output;
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) taken.push_back(line);
  };
  int takesDuringTheRace = 0;
  for (auto& child : launchers) {
    while (child->runningAfter(0ms)) {
      take();
      ++takesDuringTheRace;
    }
  }
  for (auto& child : launchers) EXPECT_EQ(child->wait(30s).status, 0);
  stop = true;
  vandal.join();
  take();
  std::vector<std::string> expected;
  for (int i = 0; i < kLaunchers; ++i) expected.push_back("race://" + std::to_string(i));
  std::sort(expected.begin(), expected.end());
  std::sort(taken.begin(), taken.end());
  EXPECT_EQ(taken, expected);
  EXPECT_GT(takesDuringTheRace, 0);
  EXPECT_TRUE(storeAt(groupStore)->valueForKey("scheme_register"));
}

}  // namespace
}  // namespace quorvel::testing
