// quorvelctl take and watch against real launchers in a private session:
// what their status says, and that a URL leaves the store only once its
// line reached a reader, whatever the output is and whenever it goes.
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>
#include <thread>

#include "store/entry_key.h"
#include "tests/e2e/host_side.h"

namespace quorvel::testing {
namespace {

struct CtlCase {
  const char* name;
  std::vector<std::string> arguments;
  int status;
  const char* output;  // a part of standard output and error; "" for none at all
};

class QuorvelctlStatus : public HostSide, public ::testing::WithParamInterface<CtlCase> {};

TEST_P(QuorvelctlStatus, EndsWithTheStatusOfItsOutcome) {
  const CtlCase& c = GetParam();
  const Finished finished = ctl(c.arguments);
  EXPECT_EQ(finished.status, c.status) << finished.output;
  if (*c.output == '\0') {
    EXPECT_EQ(finished.output, "");
  } else {
    EXPECT_NE(finished.output.find(c.output), std::string::npos) << finished.output;
  }
  // No store was made by any of them.
  EXPECT_FALSE(fs::exists(hostStore));
  EXPECT_FALSE(fs::exists(groupStore));
}

INSTANTIATE_TEST_SUITE_P(
    , QuorvelctlStatus,
    ::testing::Values(
        CtlCase{"Help", {"--help"}, 0, "Usage: quorvelctl COMMAND"},
        CtlCase{"Version", {"--version"}, 0, "quorvelctl 0."},
        CtlCase{"NoCommand", {}, 2, "no command given"},
        CtlCase{"UnknownCommand", {"open"}, 2, "unknown command 'open'"},
        CtlCase{"UnknownOption", {"--verbose"}, 2, "unknown option '--verbose'"},
        CtlCase{"AddWithoutBundle", {"scheme", "add", "x"}, 2, "needs SCHEME and BUNDLE"},
        CtlCase{"AddWithAnUnknownOption", {"scheme", "add", "x", "/A.app", "--force"}, 2,
                "unknown option '--force'"},
        CtlCase{"AddABadScheme", {"scheme", "add", "1x", "/A.app"}, 2, "is not a URL scheme"},
        CtlCase{"AddARelativeBundle", {"scheme", "add", "x", "A.app"}, 2, "is not absolute"},
        CtlCase{"TakeWithTwoBundles", {"take", "/A.app", "/B.app"}, 2, "'take' needs BUNDLE"},
        CtlCase{"TakeARelativeBundle", {"take", "A.app"}, 2, "is not absolute"},
        CtlCase{"TakeFromAMissingStore", {"take", "/A.app"}, 0, ""},
        CtlCase{"ListAMissingStore", {"scheme", "list"}, 0, ""},
        CtlCase{"RemoveFromAMissingStore", {"scheme", "remove", "x"}, 1,
                "the scheme \"x\" is not registered"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(HostSide, QuorvelctlFailsOnALockedStoreAndTakesNothing) {
  writeFile(hostStore, "<plist version=\"1.0\"><dict><key>" + entryKey(host.string()) +
                           "</key><dict><key>QuorvelURI</key><string>q://waits</string>"
                           "</dict></dict></plist>");
  const std::string before = *readFile(hostStore);
  const int lock = open((hostStore.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  const Finished locked = ctl({"take", host.string()});
  EXPECT_EQ(locked.status, 1);
  EXPECT_NE(locked.output.find("locked by another program"), std::string::npos) << locked.output;
  EXPECT_EQ(readFile(hostStore), before);
  close(lock);
  const Finished taken = ctl({"take", host.string()});
  EXPECT_EQ(taken.status, 0);
  EXPECT_EQ(taken.output, "q://waits\n");
}

// Fills the pipe `ends` until `room` bytes are left in it; how many bytes
// went in.
std::size_t fillPipeLeaving(const int ends[2], std::size_t room) {
  const int capacity = fcntl(ends[1], F_GETPIPE_SZ);
  if (capacity <= 0 || std::size_t(capacity) < room) return 0;
  const std::string filler(std::size_t(capacity) - room, 'x');
  std::string_view rest = filler;
  while (!rest.empty()) {
    const ssize_t wrote = write(ends[1], rest.data(), rest.size());
    if (wrote <= 0) break;
    rest.remove_prefix(std::size_t(wrote));
  }
  return filler.size() - rest.size();
}

// Waits up to ten seconds until the pipe or socket read at `fd` holds `bytes`.
bool waitForBytesInPipe(int fd, std::size_t bytes) {
  for (int i = 0; i < 1000; ++i) {
    int held = 0;
    if (ioctl(fd, FIONREAD, &held) == 0 && std::size_t(held) == bytes) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// quorvelctl with its standard output on `out` (closed when -1) and its
// standard error in `errors`, in the session; the process id.
pid_t spawnCtl(const HostSide& session, const std::vector<std::string>& arguments, int out,
               const fs::path& errors) {
  std::vector<std::string> argv{session.quorvelctl.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<std::string> env;
  for (const auto& [key, value] : session.environmentForChildren()) env.push_back(key + "=" + value);
  std::vector<char*> argp, envp;
  for (auto& each : argv) argp.push_back(each.data());
  for (auto& each : env) envp.push_back(each.data());
  argp.push_back(nullptr);
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int error = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (error < 0 || dup2(error, 2) < 0) _exit(126);
    if (out < 0) {
      close(1);
    } else if (dup2(out, 1) < 0) {
      _exit(126);
    }
    execve(argp[0], argp.data(), envp.data());
    _exit(127);
  }
  return pid;
}

// The exit status of `pid`, or 128 + the signal that ended it; -1 when it
// did not end within twenty seconds (it is then killed).
int statusOf(pid_t pid) {
  for (int i = 0; i < 2000; ++i) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(10ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

struct UnwritableCase {
  const char* name;
  // The descriptor for standard output, given a pipe whose reading end is
  // already closed; -1 for a closed standard output.
  int (*output)(int closedPipe);
};

class UnwritableTake : public HostSide, public ::testing::WithParamInterface<UnwritableCase> {};

// URLs leave the store only once printed: those that cannot be printed
// stay where they were, and the status says so. No signal ends the take in
// between, not even for a reader that has gone.
TEST_P(UnwritableTake, LeavesTheURLsItCannotPrintWaitingAndFails) {
  writeFile(hostStore, recordOf(entryKey(host.string()), {"q://1", "q://2"}));
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  close(ends[0]);
  const int out = GetParam().output(ends[1]);
  const fs::path errors = temp.path() / "errors";
  const pid_t take = spawnCtl(*this, {"take", host.string()}, out, errors);
  close(ends[1]);
  if (out >= 0 && out != ends[1]) close(out);
  EXPECT_EQ(statusOf(take), 1);
  const std::string said = readFile(errors).value_or("");
  EXPECT_NE(said.find("cannot write the URLs taken"), std::string::npos) << said;
  EXPECT_NE(said.find("2 are still in the store for the next take"), std::string::npos) << said;
  EXPECT_EQ(said.find("q://1"), std::string::npos) << said;
  const Finished again = ctl({"take", host.string()});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.output, "q://1\nq://2\n");
}

INSTANTIATE_TEST_SUITE_P(
    , UnwritableTake,
    ::testing::Values(
        UnwritableCase{"AClosedPipe", [](int closedPipe) { return closedPipe; }},
        UnwritableCase{"AClosedStandardOutput", [](int) { return -1; }},
        UnwritableCase{"AFullDisk",
                       [](int) { return open("/dev/full", O_WRONLY | O_CLOEXEC); }}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// The two kinds of output whose writes succeed before anyone reads them:
// a pipe, and the socket pair that libuv (and so Node and Electron) gives
// a child for its output. Opens one into `ends`, reading end first.
enum class Stream { Pipe, Socket, Datagram };

bool openStream(Stream kind, int ends[2]) {
  if (kind == Stream::Pipe) return pipe2(ends, O_CLOEXEC) == 0;
  return socketpair(AF_UNIX, (kind == Stream::Socket ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC,
                    0, ends) == 0;
}

struct LeavingReaderCase {
  const char* name;
  Stream stream;
  std::size_t bytesRead;  // before the reader goes
  bool readsToTheEnd;     // then waits for the end of the output before it goes
  int status;
  const char* putBack;  // what the next take prints
};

class LeavingReader : public HostSide, public ::testing::WithParamInterface<LeavingReaderCase> {};

// A write into a pipe or socket succeeds before anyone reads it, and what
// is still in it when its reader goes is gone (`take B | (sleep 1; true)`).
// The URLs whose lines were not read stay waiting as if never written.
TEST_P(LeavingReader, URLsLeftUnreadInThePipeStayWaiting) {
  const LeavingReaderCase& c = GetParam();
  writeFile(hostStore, recordOf(entryKey(host.string()), {"q://1", "q://2"}));
  int ends[2];
  ASSERT_TRUE(openStream(c.stream, ends));
  const fs::path errors = temp.path() / "errors";
  const pid_t take = spawnCtl(*this, {"take", host.string()}, ends[1], errors);
  close(ends[1]);
  // Both lines wait in the pipe, and the take waits for them to be read.
  ASSERT_TRUE(waitForBytesInPipe(ends[0], 12));
  std::string read(c.bytesRead, '\0');
  if (c.bytesRead > 0) {
    ASSERT_EQ(::read(ends[0], read.data(), read.size()), ssize_t(c.bytesRead));
  }
  char rest = 0;
  if (c.readsToTheEnd) {
    EXPECT_EQ(::read(ends[0], &rest, 1), 0);
  }
  close(ends[0]);
  EXPECT_EQ(statusOf(take), c.status) << readFile(errors).value_or("");
  const Finished again = ctl({"take", host.string()});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.output, c.putBack);
}

// A socket's reader drops the lines it has not read uncounted, so a reader
// that goes part way through gets its lines again at the next take: only
// the clear cases are rows for it.
INSTANTIATE_TEST_SUITE_P(
    , LeavingReader,
    ::testing::Values(
        LeavingReaderCase{"ReadingNothing", Stream::Pipe, 0, false, 1, "q://1\nq://2\n"},
        LeavingReaderCase{"ReadingTheFirstLine", Stream::Pipe, 6, false, 1, "q://2\n"},
        LeavingReaderCase{"ReadingHalfTheSecondLine", Stream::Pipe, 9, false, 1, "q://2\n"},
        LeavingReaderCase{"ReadingEverything", Stream::Pipe, 12, false, 0, ""},
        LeavingReaderCase{"ReadingNothingFromASocket", Stream::Socket, 0, false, 1,
                          "q://1\nq://2\n"},
        LeavingReaderCase{"ReadingASocketToItsEnd", Stream::Socket, 12, true, 0, ""},
        LeavingReaderCase{"ReadingASocketWholeThenGoingAtOnce", Stream::Socket, 12, false, 0,
                          ""}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

struct GoneSocketReaderCase {
  const char* name;
  int type;          // of the socket pair at standard output
  std::size_t urls;  // waiting in the store
};

class GoneSocketReader : public HostSide,
                         public ::testing::WithParamInterface<GoneSocketReaderCase> {};

// A socket drops what its reader never read when the reader goes, and the
// count of unread bytes with it: a take whose reader goes without reading
// a line, while the take waits for it or for room to write, leaves every
// URL waiting and fails. A datagram socket never tells its writer that the
// reader went, so nothing is written into one.
TEST_P(GoneSocketReader, LeavesEveryURLWaitingAndFails) {
  const GoneSocketReaderCase& c = GetParam();
  std::vector<std::string> urls;
  std::string expected;
  for (std::size_t i = 0; i < c.urls; ++i) {
    urls.push_back("q://" + std::to_string(i));
    expected += urls.back() + "\n";
  }
  writeFile(hostStore, recordOf(entryKey(host.string()), urls));
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, c.type | SOCK_CLOEXEC, 0, ends), 0);
  const fs::path errors = temp.path() / "errors";
  const pid_t take = spawnCtl(*this, {"take", host.string()}, ends[1], errors);
  close(ends[1]);
  // Time for the take to write what fits and wait for the rest.
  std::this_thread::sleep_for(500ms);
  close(ends[0]);
  EXPECT_EQ(statusOf(take), 1) << readFile(errors).value_or("");
  const Finished again = ctl({"take", host.string()});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.output, expected);
}

INSTANTIATE_TEST_SUITE_P(
    , GoneSocketReader,
    ::testing::Values(GoneSocketReaderCase{"OfAStreamFullOfLines", SOCK_STREAM, 3000},
                      GoneSocketReaderCase{"OfASeqpacketFullOfLines", SOCK_SEQPACKET, 3000},
                      GoneSocketReaderCase{"OfADatagramSocket", SOCK_DGRAM, 2}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// URLs that were never printed need no lock to stay: here the lock path
// turns into a folder while the take waits to print into a full pipe whose
// reader then goes, and every URL still waits.
TEST_F(HostSide, QuorvelctlTakeThatCannotPrintLeavesItsURLsWaitingWithoutTheLock) {
  writeFile(hostStore, recordOf(entryKey(host.string()), {"q://1", "q://kept-in-view"}));
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  const std::size_t filled = fillPipeLeaving(ends, 6);  // room for "q://1\n"
  const fs::path errors = temp.path() / "errors";
  const pid_t take = spawnCtl(*this, {"take", host.string()}, ends[1], errors);
  close(ends[1]);
  ASSERT_TRUE(waitForBytesInPipe(ends[0], filled + 6));
  const fs::path lock = hostStore.string() + ".lock";
  fs::remove(lock);
  fs::create_directory(lock);
  close(ends[0]);
  EXPECT_EQ(statusOf(take), 1);
  const std::string said = readFile(errors).value_or("");
  EXPECT_NE(said.find("cannot write the URLs taken"), std::string::npos) << said;
  EXPECT_NE(said.find("2 are still in the store for the next take"), std::string::npos) << said;
  fs::remove(lock);
  EXPECT_EQ(ctl({"take", host.string()}).output, "q://1\nq://kept-in-view\n");
}

struct KilledTakeCase {
  const char* name;
  std::vector<std::string> arguments;
  bool needsBus;
  std::vector<std::size_t> rooms;  // bytes left in the pipe
};

class KilledTake : public HostSide, public ::testing::WithParamInterface<KilledTakeCase> {};

// A take killed at any moment leaves each URL printed or still waiting.
// Here its reader never reads: the lines in the pipe reach nobody, so every
// URL must still wait, whether the take was killed while printing (the pipe
// has room for the first line only) or, for `take`, while waiting for the
// reader (both lines in the pipe). A watch goes on without waiting for its
// reader: a URL whose line is in the pipe counts as printed.
TEST_P(KilledTake, LeavesEveryURLItHadNotDeliveredWaiting) {
  if (GetParam().needsBus) startBus();
  for (const std::size_t room : GetParam().rooms) {
    writeFile(hostStore, recordOf(entryKey(host.string()), {"q://1", "q://2"}));
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    const std::size_t filled = fillPipeLeaving(ends, room);
    const fs::path errors = temp.path() / "errors";
    std::vector<std::string> arguments = GetParam().arguments;
    arguments.push_back(host.string());
    const pid_t take = spawnCtl(*this, arguments, ends[1], errors);
    close(ends[1]);
    const bool printed = waitForBytesInPipe(ends[0], filled + (room == 6 ? 6 : 12));
    kill(take, SIGKILL);
    EXPECT_EQ(statusOf(take), 128 + SIGKILL);
    close(ends[0]);
    ASSERT_TRUE(printed) << readFile(errors).value_or("");
    EXPECT_EQ(ctl({"take", host.string()}).output, "q://1\nq://2\n") << "room " << room;
  }
}

INSTANTIATE_TEST_SUITE_P(
    , KilledTake,
    ::testing::Values(KilledTakeCase{"Take", {"take"}, false, {6, 4096}},
                      KilledTakeCase{"Watch", {"watch"}, true, {6}}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// Two takes at once: while the first hands its URLs on (here: waits for
// its reader), the second waits its turn instead of handing the same URLs
// on again, and then finds them gone.
TEST_F(HostSide, TwoTakesAtOnceNeverPrintTheSameURLTwice) {
  writeFile(hostStore, recordOf(entryKey(host.string()), {"q://1", "q://2"}));
  int first[2];
  int second[2];
  ASSERT_EQ(pipe2(first, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(second, O_CLOEXEC), 0);
  const pid_t before = spawnCtl(*this, {"take", host.string()}, first[1], temp.path() / "first");
  close(first[1]);
  ASSERT_TRUE(waitForBytesInPipe(first[0], 12));
  const pid_t after = spawnCtl(*this, {"take", host.string()}, second[1], temp.path() / "second");
  close(second[1]);
  // Two seconds is far more than a take needs to print what it finds.
  int printed = 0;
  for (int i = 0; i < 200 && printed == 0; ++i) {
    std::this_thread::sleep_for(10ms);
    ioctl(second[0], FIONREAD, &printed);
  }
  EXPECT_EQ(printed, 0) << "the second take printed URLs the first was handing on";
  const auto readAll = [](int fd) {
    std::string all;
    char buffer[256];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) all.append(buffer, std::size_t(got));
    close(fd);
    return all;
  };
  EXPECT_EQ(readAll(first[0]), "q://1\nq://2\n");
  EXPECT_EQ(statusOf(before), 0) << readFile(temp.path() / "first").value_or("");
  EXPECT_EQ(readAll(second[0]), "");
  EXPECT_EQ(statusOf(after), 0) << readFile(temp.path() / "second").value_or("");
}

TEST_F(HostSide, QuorvelctlWatchPrintsEachBroadcastsURLsUntilTerminated) {
  startBus();
  const fs::path target = registeredTarget("w", "Watched", true);
  Child running({(target / "Contents/MacOS/Watched").string()},
                environment({{"QUORVEL_TEST_STAY", "1"}}));
  ASSERT_TRUE(waitForReceipts(receiptsFolder(), 1));
  // One URL waits before the watch starts; it is taken at once.
  EXPECT_EQ(run({launcher.string(), "w://before"}).status, 0);
  Child watch({"/bin/sh", "-c", "exec '" + quorvelctl.string() + "' watch '" + target.string() +
                                    "' 2>&1"},
              environment());
  // The watch is subscribed once the first record is gone.
  for (int i = 0; i < 500 && readFile(groupStore).value_or("").find("w://before") !=
                                 std::string::npos;
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(run({launcher.string(), "w://after"}).status, 0);
  for (int i = 0; i < 500 && readFile(groupStore).value_or("").find("w://after") !=
                                 std::string::npos;
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  watch.signal(SIGTERM);
  const Finished finished = watch.wait();
  EXPECT_EQ(finished.status, 0);
  EXPECT_EQ(finished.output, "w://before\nw://after\n");
}

// `quorvelctl watch B | head -n1`: the reader goes after the first line, and
// the URLs of the next broadcast go back to the store instead of vanishing.
TEST_F(HostSide, QuorvelctlWatchWhoseReaderHasGonePutsTheNextURLsBackAndFails) {
  startBus();
  const fs::path target = registeredTarget("w", "Watched", true);
  Child running({(target / "Contents/MacOS/Watched").string()},
                environment({{"QUORVEL_TEST_STAY", "1"}}));
  ASSERT_TRUE(waitForReceipts(receiptsFolder(), 1));
  EXPECT_EQ(run({launcher.string(), "w://first"}).status, 0);
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  const fs::path errors = temp.path() / "errors";
  const pid_t watch = spawnCtl(*this, {"watch", target.string()}, ends[1], errors);
  close(ends[1]);
  std::string line;
  char c = 0;
  while (line.find('\n') == std::string::npos && read(ends[0], &c, 1) == 1) line += c;
  EXPECT_EQ(line, "w://first\n");
  close(ends[0]);
  EXPECT_EQ(run({launcher.string(), "w://second"}).status, 0);
  EXPECT_EQ(statusOf(watch), 1);
  EXPECT_NE(readFile(errors).value_or("").find("1 is back in the store for the next take"),
            std::string::npos)
      << readFile(errors).value_or("");
  EXPECT_EQ(ctl({"take", target.string()}).output, "w://second\n");
}

class LeavingWatchReader : public HostSide, public ::testing::WithParamInterface<Stream> {};

// A watch's reader that goes without reading takes the lines in the pipe or
// socket with it: the watch puts those URLs back at once and fails. Into a
// datagram socket, which never tells that its reader went, the watch writes
// nothing: the URLs go back at the first broadcast.
TEST_P(LeavingWatchReader, PutsTheURLsItHadNotReadBackAndFails) {
  startBus();
  const fs::path target = registeredTarget("w", "Watched", true);
  Child running({(target / "Contents/MacOS/Watched").string()},
                environment({{"QUORVEL_TEST_STAY", "1"}}));
  ASSERT_TRUE(waitForReceipts(receiptsFolder(), 1));
  EXPECT_EQ(run({launcher.string(), "w://unread?code=SECRET"}).status, 0);
  int ends[2];
  ASSERT_TRUE(openStream(GetParam(), ends));
  const fs::path errors = temp.path() / "errors";
  const pid_t watch = spawnCtl(*this, {"watch", target.string()}, ends[1], errors);
  close(ends[1]);
  for (int i = 0;
       i < 500 && readFile(groupStore).value_or("").find("w://unread") != std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(100ms);
  close(ends[0]);
  EXPECT_EQ(statusOf(watch), 1);
  const std::string said = readFile(errors).value_or("");
  EXPECT_NE(said.find("1 is back in the store for the next take"), std::string::npos) << said;
  EXPECT_EQ(said.find("SECRET"), std::string::npos) << said;
  EXPECT_EQ(ctl({"take", target.string()}).output, "w://unread?code=SECRET\n");
}

INSTANTIATE_TEST_SUITE_P(, LeavingWatchReader,
                         ::testing::Values(Stream::Pipe, Stream::Socket, Stream::Datagram),
                         [](const auto& testInfo) {
                           return testInfo.param == Stream::Pipe     ? "FromAPipe"
                                  : testInfo.param == Stream::Socket ? "FromASocket"
                                                                     : "FromADatagramSocket";
                         });

}  // namespace
}  // namespace quorvel::testing
