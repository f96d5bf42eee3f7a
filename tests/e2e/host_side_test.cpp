// The host's side through the host library, quorvelctl and the example
// hosts, against real launchers in a private session.
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>
#include <thread>

#include "quorvel/host.h"
#include "store/entry_key.h"
#include "tests/e2e/desktop_session.h"

namespace quorvel::testing {
namespace {

class HostSide : public DesktopSession {
 protected:
  // The library runs in this process: it gets the session's folders and bus.
  void useSessionHere() const {
    for (const char* name : {"HOME", "XDG_DATA_HOME", "DBUS_SESSION_BUS_ADDRESS"}) {
      setenv(name, environment().at(name).c_str(), 1);
    }
  }

  fs::path bundle(const std::string& name) const { return temp.path() / "Apps" / (name + ".app"); }

  // A registered test target, which records its starts and, with `stays`,
  // keeps running.
  fs::path registeredTarget(const std::string& scheme, const std::string& name, bool sandboxed) {
    fs::create_directories(receiptsFolder());
    makeTargetBundle(bundle(name), name);
    std::vector<std::string> add{"scheme", "add", scheme, bundle(name).string()};
    if (sandboxed) add.emplace_back("--sandboxed");
    const Finished added = ctl(add);
    EXPECT_EQ(added.status, 0) << added.output;
    return bundle(name);
  }

  fs::path receiptsFolder() const { return temp.path() / "receipts"; }

 public:
  std::map<std::string, std::string> environmentForChildren() const { return environment(); }
};

struct Collected {
  std::vector<std::string> urls;
};

void collect(const char* const* urls, size_t count, void* into) {
  auto& collected = static_cast<Collected*>(into)->urls;
  collected.insert(collected.end(), urls, urls + count);
}

TEST_F(HostSide, TheLibrarysTakeRacingConcurrentLaunchersGetsEachURLExactlyOnce) {
  // No bus: every launcher rewrites the store itself, against the takes.
  // Sandboxed, so that every URL is recorded, even while another launcher's
  // start of the target runs.
  const fs::path target = registeredTarget("race", "Racer", true);
  useSessionHere();
  quorvel_host* library = nullptr;
  ASSERT_EQ(quorvel_host_new(nullptr, &library, nullptr), QUORVEL_OK);
  constexpr int kLaunchers = 40;
  std::vector<std::unique_ptr<Child>> launchers;
  for (int i = 0; i < kLaunchers; ++i) {
    launchers.push_back(std::make_unique<Child>(
        std::vector<std::string>{launcher.string(), "race://url/" + std::to_string(i)},
        environment()));
  }
  std::vector<std::string> taken;
  const auto takeOnce = [&] {
    quorvel_strings urls{};
    quorvel_error error{};
    EXPECT_EQ(quorvel_take(library, target.c_str(), &urls, &error), QUORVEL_OK) << error.message;
    taken.insert(taken.end(), urls.items, urls.items + urls.count);
    quorvel_strings_clear(&urls);
  };
  int takesDuringTheRace = 0;
  for (auto& child : launchers) {
    while (child->runningAfter(0ms)) {
      takeOnce();
      ++takesDuringTheRace;
    }
  }
  for (auto& child : launchers) EXPECT_EQ(child->wait(30s).status, 0);
  takeOnce();
  quorvel_host_free(library);
  std::vector<std::string> expected;
  for (int i = 0; i < kLaunchers; ++i) expected.push_back("race://url/" + std::to_string(i));
  std::sort(expected.begin(), expected.end());
  std::sort(taken.begin(), taken.end());
  EXPECT_EQ(taken, expected);
  EXPECT_GT(takesDuringTheRace, 0);
}

// A registration made through the library is followed by a real launch,
// the broadcast reaches the watch on the private bus, and a removed
// registration sends the scheme back to the host.
TEST_F(HostSide, AWatchReceivesWhatARunningSandboxedTargetIsSentThroughItsRegistration) {
  startBus();
  useSessionHere();
  fs::create_directories(receiptsFolder());
  makeTargetBundle(bundle("Sandboxed"), "Sandboxed");
  quorvel_host* library = nullptr;
  ASSERT_EQ(quorvel_host_new(nullptr, &library, nullptr), QUORVEL_OK);
  ASSERT_EQ(quorvel_scheme_add(library, "sbx", bundle("Sandboxed").c_str(), 1, nullptr), QUORVEL_OK);
  Child running({(bundle("Sandboxed") / "Contents/MacOS/Sandboxed").string()},
                environment({{"QUORVEL_TEST_STAY", "1"}}));
  ASSERT_TRUE(waitForReceipts(receiptsFolder(), 1));

  Collected collected;
  quorvel_watch* watch = nullptr;
  quorvel_error error{};
  ASSERT_EQ(quorvel_watch_new(library, bundle("Sandboxed").c_str(), collect, &collected, &watch,
                              &error),
            QUORVEL_OK)
      << error.message;
  EXPECT_TRUE(collected.urls.empty());
  // The first outcome is the launcher's one line; both URLs are recorded.
  const Finished launch = run({launcher.string(), "sbx://one", "sbx://two"});
  EXPECT_EQ(launch.output, "Successfully opened application: Sandboxed\n");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (collected.urls.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{quorvel_watch_fd(watch), quorvel_watch_events(watch), 0};
    if (poll(&ready, 1, 100) > 0) {
      EXPECT_EQ(quorvel_watch_dispatch(watch, &error), QUORVEL_OK) << error.message;
    }
  }
  EXPECT_EQ(collected.urls, (std::vector<std::string>{"sbx://one", "sbx://two"}));
  // Reached, not started again.
  EXPECT_EQ(receipts(receiptsFolder()).size(), 1u);

  ASSERT_EQ(quorvel_scheme_remove(library, "sbx", nullptr), QUORVEL_OK);
  EXPECT_EQ(run({launcher.string(), "sbx://after"}).status, 0);
  EXPECT_TRUE(waitForHostLine("demo host: received sbx://after from its request record"));
  quorvel_watch_free(watch);
  quorvel_host_free(library);
}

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

std::string recordOf(const std::string& key, const std::vector<std::string>& urls) {
  std::string list;
  for (const std::string& url : urls) list += "<string>" + url + "</string>";
  return "<plist version=\"1.0\"><dict><key>" + key + "</key><dict><key>QuorvelURI</key>" +
         "<string>" + urls.back() + "</string><key>QuorvelURIs</key><array>" + list +
         "</array></dict></dict></plist>";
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

struct Handled {
  std::vector<std::string> seen;
  std::size_t handled = 0;
  quorvel_host* library = nullptr;
  const char* bundle = nullptr;
};

std::size_t handleSome(const char* const* urls, size_t count, void* data) {
  auto& state = *static_cast<Handled*>(data);
  state.seen.insert(state.seen.end(), urls, urls + count);
  // Put back meanwhile, as another take of the host's would.
  const char* const back[] = {"q://back"};
  quorvel_put_back(state.library, state.bundle, back, 1, nullptr);
  return state.handled;
}

// The library's take that hands on first: the handler sees the URLs while
// they still wait, only those it says it handled leave, and what was put
// back meanwhile stays.
TEST_F(HostSide, TheLibrarysHandledTakeRemovesOnlyWhatItsHandlerHandled) {
  writeFile(hostStore, recordOf(entryKey(host.string()), {"q://1", "q://2", "q://3"}));
  useSessionHere();
  quorvel_host* library = nullptr;
  ASSERT_EQ(quorvel_host_new(nullptr, &library, nullptr), QUORVEL_OK);
  Handled state{{}, 2, library, host.c_str()};
  quorvel_error error{};
  EXPECT_EQ(quorvel_take_handled(library, host.c_str(), handleSome, &state, &error), QUORVEL_OK)
      << error.message;
  EXPECT_EQ(state.seen, (std::vector<std::string>{"q://1", "q://2", "q://3"}));
  quorvel_strings urls{};
  EXPECT_EQ(quorvel_take(library, host.c_str(), &urls, nullptr), QUORVEL_OK);
  EXPECT_EQ(std::vector<std::string>(urls.items, urls.items + urls.count),
            (std::vector<std::string>{"q://back", "q://3"}));
  quorvel_strings_clear(&urls);
  // Nothing waits now: the handler is not called.
  state.seen.clear();
  EXPECT_EQ(quorvel_take_handled(library, host.c_str(), handleSome, &state, &error), QUORVEL_OK);
  EXPECT_TRUE(state.seen.empty());
  quorvel_host_free(library);
}

// The library's own put-back: ahead of what arrived since, in order.
TEST_F(HostSide, URLsPutBackAreTakenNextAheadOfNewerOnes) {
  writeFile(hostStore, recordOf(entryKey(host.string()), {"q://newer"}));
  useSessionHere();
  quorvel_host* library = nullptr;
  ASSERT_EQ(quorvel_host_new(nullptr, &library, nullptr), QUORVEL_OK);
  const char* const back[] = {"q://a", "q://b"};
  EXPECT_EQ(quorvel_put_back(library, host.c_str(), back, 2, nullptr), QUORVEL_OK);
  quorvel_strings urls{};
  EXPECT_EQ(quorvel_take(library, host.c_str(), &urls, nullptr), QUORVEL_OK);
  EXPECT_EQ(std::vector<std::string>(urls.items, urls.items + urls.count),
            (std::vector<std::string>{"q://a", "q://b", "q://newer"}));
  quorvel_strings_clear(&urls);
  quorvel_host_free(library);
}

// What is in place of a bundle's Contents/Info.plist when it is added:
// settings that are there and cannot be read would have the launcher start
// it as if it had none, so the bundle is refused with the reason; missing
// settings, or a file that is no property list, are registered as before.
struct AddedSettingsCase {
  const char* name;
  void (*prepare)(const fs::path& file);
  const char* refusal;  // after "<info> cannot be read: "; "" when it is registered
};

class AddedBundleSettings : public HostSide,
                            public ::testing::WithParamInterface<AddedSettingsCase> {};

TEST_P(AddedBundleSettings, AreRegisteredUnlessTheyCannotBeRead) {
  const AddedSettingsCase& c = GetParam();
  makeTargetBundle(bundle("Tool"), "Tool");
  const fs::path info = bundle("Tool") / "Contents/Info.plist";
  c.prepare(info);
  const Finished added = ctl({"scheme", "add", "tool", bundle("Tool").string()});
  const Finished listed = ctl({"scheme", "list"});
  if (*c.refusal == '\0') {
    EXPECT_EQ(added.status, 0) << added.output;
    EXPECT_EQ(added.output, "");
    EXPECT_EQ(listed.output, "tool\tunsandboxed\t" + bundle("Tool").string() + "\n");
    return;
  }
  EXPECT_EQ(added.status, 1) << added.output;
  EXPECT_EQ(added.output, "quorvelctl: cannot register " + bundle("Tool").string() + ": " +
                              info.string() + " cannot be read: " + c.refusal + "\n");
  EXPECT_EQ(listed.output, "");
  EXPECT_FALSE(fs::exists(groupStore));
}

INSTANTIATE_TEST_SUITE_P(
    , AddedBundleSettings,
    ::testing::Values(
        AddedSettingsCase{"None", [](const fs::path&) {}, ""},
        AddedSettingsCase{"NoPropertyList",
                          [](const fs::path& file) { writeFile(file, "not a plist"); }, ""},
        AddedSettingsCase{"AFolder",
                          [](const fs::path& file) { fs::create_directories(file); },
                          "Is a directory (it is a folder)"},
        // Sparse, as truncate -s 1G+1 makes it: one byte past the bound.
        AddedSettingsCase{"TooLargeToRead",
                          [](const fs::path& file) {
                            writeFile(file, "<plist version=\"1.0\"><dict/></plist>");
                            fs::resize_file(file, (std::uintmax_t(1) << 30) + 1);
                          },
                          "File too large (it is larger than 1024 MiB, more than is ever read "
                          "whole)"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(HostSide, QuorvelctlKeepsTheRegistryThatTheLauncherFollows) {
  const fs::path target = registeredTarget("tool", "Tool", true);
  EXPECT_EQ(ctl({"scheme", "add", "other", bundle("Other").string()}).status, 0);
  Finished listed = ctl({"scheme", "list"});
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.output, "tool\tsandboxed\t" + target.string() + "\nother\tunsandboxed\t" +
                               bundle("Other").string() + "\n");
  // Three URLs for a target that does not run wait in its record, and a
  // take prints them oldest first, once.
  EXPECT_EQ(run({launcher.string(), "tool://1", "tool://2", "tool://3"}).status, 0);
  EXPECT_EQ(ctl({"take", target.string()}).output, "tool://1\ntool://2\ntool://3\n");
  EXPECT_EQ(ctl({"take", target.string()}).output, "");
  EXPECT_EQ(ctl({"scheme", "remove", "tool"}).status, 0);
  listed = ctl({"scheme", "list"});
  EXPECT_EQ(listed.output, "other\tunsandboxed\t" + bundle("Other").string() + "\n");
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

struct LinkedCase {
  const char* name;
  bool byQuorvelctl;  // else written into the registry by another program
  const char* registeredScheme;
  bool sandboxed;
  const char* url;
  const char* registered = "Linked/T.app";  // inside the temporary folder
};

class LinkedTarget : public HostSide, public ::testing::WithParamInterface<LinkedCase> {};

// A target registered through a linked folder runs from its real path, as
// every process does. The launcher finds it running, and its URL reaches it
// once, whoever wrote the registration and whatever the scheme's letter
// case.
TEST_P(LinkedTarget, ARunningTargetRegisteredThroughALinkGetsItsURLOnce) {
  const LinkedCase& c = GetParam();
  startBus();
  const fs::path real = temp.path() / "Real/T.app";
  const fs::path linked = temp.path().string() + "/" + c.registered;
  fs::create_directories(real / "Contents/MacOS");
  fs::copy_file(QUORVEL_DEMO_HOST, real / "Contents/MacOS/T");
  fs::create_directory_symlink(temp.path() / "Real", temp.path() / "Linked");
  if (c.byQuorvelctl) {
    std::vector<std::string> add{"scheme", "add", c.registeredScheme, linked.string()};
    if (c.sandboxed) add.emplace_back("--sandboxed");
    const Finished added = ctl(add);
    ASSERT_EQ(added.status, 0) << added.output;
  } else {
    writeFile(groupStore,
              registryStoreXML(registrationXML(c.registeredScheme, linked, c.sandboxed)));
  }
  Child target({(linked / "Contents/MacOS/T").string()}, environment());
  ASSERT_TRUE(waitForHostLine("demo host: started as " + real.string() +
                              (c.sandboxed ? " (sandboxed)" : "") + ", listening"));

  const Finished launched = run({launcher.string(), c.url});
  EXPECT_EQ(launched.status, 0) << launched.output;
  EXPECT_TRUE(waitForHostLine(std::string("demo host: received ") + c.url +
                              (c.sandboxed ? " from its request record" : " as an argument")));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(hostLogCount(std::string("received ") + c.url), 1u);
  // Nothing is left waiting, under either path's key.
  for (const fs::path& store : {hostStore, groupStore}) {
    EXPECT_EQ(readFile(store).value_or("").find(c.url), std::string::npos) << store;
  }
  // A sandboxed target is told, not started again.
  if (c.sandboxed) {
    EXPECT_EQ(hostLogCount("demo host: started"), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    , LinkedTarget,
    ::testing::Values(
        LinkedCase{"WrittenByAnotherProgram", false, "linked", true, "linked://go"},
        LinkedCase{"WrittenByAnotherProgramUnsandboxed", false, "linked", false, "linked://go"},
        LinkedCase{"AddedByQuorvelctl", true, "linked", true, "linked://go"},
        LinkedCase{"AddedByQuorvelctlUnsandboxed", true, "linked", false, "linked://go"},
        LinkedCase{"WrittenByAnotherProgramOpenedInCapitals", false, "linked", true, "LINKED://go"},
        LinkedCase{"AddedByQuorvelctlInCapitals", true, "LinKed", true, "linked://go"},
        LinkedCase{"WrittenByAnotherProgramWithDotDot", false, "linked", true, "linked://go",
                   "Linked/../Real/T.app"},
        LinkedCase{"WrittenByAnotherProgramWithDoubleSlash", false, "linked", false, "linked://go",
                   "Real//T.app"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// A GApplication host: a cold start takes its record, a second URL for the
// running instance arrives through GApplication's own forwarding, and the
// sandboxed road through the watch in the GLib main loop.
TEST_F(HostSide, TheGApplicationHostReceivesURLsByEveryRoad) {
  startBus();
  const fs::path app = bundle("GHost");
  fs::create_directories(app / "Contents/MacOS");
  fs::copy_file(QUORVEL_GAPPLICATION_HOST, app / "Contents/MacOS/GHost");
  ASSERT_EQ(ctl({"scheme", "add", "g", app.string()}).status, 0);
  const auto startsOfGHost = [&] {
    return processesWhere(executableIs(app / "Contents/MacOS/GHost")).size();
  };

  EXPECT_EQ(run({launcher.string(), "g://cold"}).output,
            "Successfully opened application: GHost\n");
  EXPECT_TRUE(waitForHostLine("gapplication host: opened g://cold (request record)"));
  EXPECT_EQ(run({launcher.string(), "g://warm"}).output,
            "Successfully opened URL at applaction: GHost\n");
  EXPECT_TRUE(waitForHostLine("gapplication host: opened g://warm (argument)"));

  ASSERT_EQ(ctl({"scheme", "add", "g", app.string(), "--sandboxed"}).status, 0);
  EXPECT_EQ(run({launcher.string(), "g://sandboxed"}).output,
            "Successfully opened application: GHost\n");
  EXPECT_TRUE(waitForHostLine("gapplication host: opened g://sandboxed (request record)"));
  // The forwarding instance has ended; one instance runs.
  for (int i = 0; i < 200 && startsOfGHost() != 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(startsOfGHost(), 1u);
  EXPECT_EQ(hostLogCount("gapplication host: opened"), 3u);
}

// The demo host in a bundle that names itself on the bus: it gets its links
// through the receiver.
class Receiver : public HostSide {
 protected:
  static constexpr const char* kIdentifier = "com.example.Receiver";

  void SetUp() override {
    HostSide::SetUp();
    fs::create_directories(program.parent_path());
    fs::copy_file(QUORVEL_DEMO_HOST, program);
    writeFile(app / "Contents/Info.plist",
              std::string("<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>") +
                  kIdentifier + "</string></dict></plist>");
  }

  // A URL waiting in the receiver's record, as the launcher leaves it.
  void recordWaiting(const std::string& url) const {
    writeFile(hostStore, "<plist version=\"1.0\"><dict><key>" + entryKey(app.string()) +
                             "</key><dict><key>QuorvelURIs</key><array><string>" + url +
                             "</string></array></dict></dict></plist>");
  }

  // A URL handed on leaves the record once the host's callback has
  // returned, a moment after the host said it received it.
  bool waitUntilRecordLacks(const std::string& url) const {
    for (int i = 0; i < 500; ++i) {
      if (readFile(hostStore).value_or("").find(url) == std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::map<std::string, std::string> withToken(const std::string& token) const {
    return environment({{"XDG_ACTIVATION_TOKEN", token}, {"DESKTOP_STARTUP_ID", "<unset>"}});
  }

  std::size_t runningCopies() const { return processesWhere(executableIs(program)).size(); }

  fs::path app = bundle("Receiver");
  fs::path program = app / "Contents/MacOS/Receiver";
};

struct StartCase {
  const char* name;
  bool bus;
  const char* startLine;  // after "started as <bundle>"
};

class ReceiverStart : public Receiver, public ::testing::WithParamInterface<StartCase> {};

// Its own arguments first, with its own token, then its record; options
// are not links, and a reference without a scheme is one, as the launcher
// delivers it.
TEST_P(ReceiverStart, TheFirstInstanceGetsItsArgumentsThenItsRecord) {
  const StartCase& c = GetParam();
  if (c.bus) startBus();
  recordWaiting("rcv://waiting");
  Child first({program.string(), "rcv://first", "--new-window", "notes.txt"},
              withToken("token-of-the-first"));
  ASSERT_TRUE(waitForHostLine("demo host: received rcv://waiting"));
  const std::string log = readFile(hostLog).value_or("");
  EXPECT_EQ(log.find("demo host: started as " + app.string() + c.startLine + "\n"), 0u) << log;
  const auto argument = log.find("demo host: received rcv://first with activation token "
                                 "token-of-the-first\n"
                                 "demo host: received notes.txt with activation token "
                                 "token-of-the-first\n");
  ASSERT_NE(argument, std::string::npos) << log;
  EXPECT_LT(argument, log.find("demo host: received rcv://waiting\n"));
  EXPECT_EQ(hostLogCount("received"), 3u) << log;
  EXPECT_EQ(readFile(hostStore).value_or("").find("rcv://waiting"), std::string::npos);
  // Without a bus there is nothing to wait for: the host ends.
  EXPECT_EQ(first.runningAfter(200ms), c.bus);
}

INSTANTIATE_TEST_SUITE_P(, ReceiverStart,
                         ::testing::Values(StartCase{"OnTheBus", true, ", listening"},
                                           StartCase{"WithoutABus", false,
                                                     ", without a session bus"}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// A second start hands its links to the first with its own token and ends;
// an Open call carries its token too, and a broadcast brings the record.
TEST_F(Receiver, ASecondInstanceForwardsItsArgumentsAndEveryRoadArrivesOnce) {
  startBus();
  Child first({program.string()}, withToken("token-of-the-first"));
  ASSERT_TRUE(waitForHostLine("demo host: started as " + app.string() + ", listening"));

  const Finished second = Child({program.string(), "rcv://second", "-x"},
                                withToken("token-of-the-second"))
                              .wait();
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.output,
            "demo host: handed its links to the running instance\ndemo host: ends\n");
  EXPECT_TRUE(
      waitForHostLine("demo host: received rcv://second with activation token token-of-the-second"));

  const Finished call =
      run({"/usr/bin/gdbus", "call", "--session", "--dest", kIdentifier, "--object-path",
           "/com/example/Receiver", "--method", "org.freedesktop.Application.Open",
           "['rcv://by-open']", "{'activation-token': <'token-of-the-call'>}"});
  EXPECT_EQ(call.output, "()\n");
  EXPECT_TRUE(
      waitForHostLine("demo host: received rcv://by-open with activation token token-of-the-call"));

  recordWaiting("rcv://recorded");
  EXPECT_EQ(run({"/usr/bin/dbus-send", "--session", "--type=signal", kNotificationPath,
                 std::string(kNotificationInterface) + "." + kOpenURLNotification})
                .status,
            0);
  EXPECT_TRUE(waitForHostLine("demo host: received rcv://recorded"));
  // Each once, in the one instance.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(hostLogCount("received"), 3u) << readFile(hostLog).value_or("");
  EXPECT_EQ(hostLogCount("demo host: started"), 1u);
  EXPECT_EQ(runningCopies(), 1u);
}

// A launcher that has the bus start the host records the URL, then calls
// Activate: a host that took its name meanwhile, and its record before the
// URL was written, takes the record on that call, as on a broadcast.
TEST_F(Receiver, AnActivateCallBringsTheRecordAsABroadcastDoes) {
  startBus();
  Child first({program.string()}, environment());
  ASSERT_TRUE(waitForHostLine("demo host: started as " + app.string() + ", listening"));
  recordWaiting("rcv://recorded-while-starting");
  const Finished call =
      run({"/usr/bin/gdbus", "call", "--session", "--dest", kIdentifier, "--object-path",
           "/com/example/Receiver", "--method", "org.freedesktop.Application.Activate", "{}"});
  EXPECT_EQ(call.output, "()\n");
  EXPECT_TRUE(waitForHostLine("demo host: received rcv://recorded-while-starting"));
  EXPECT_TRUE(waitUntilRecordLacks("rcv://recorded-while-starting"));
}

// The library's own status for a second instance: forwarded, no receiver,
// no callback; the running instance has the links.
TEST_F(Receiver, ASecondReceiverInThisProcessReturnsForwarded) {
  startBus();
  Child first({program.string()}, environment());
  ASSERT_TRUE(waitForHostLine("demo host: started as " + app.string() + ", listening"));
  useSessionHere();
  setenv("XDG_ACTIVATION_TOKEN", "token-of-this-process", 1);
  quorvel_host* library = nullptr;
  ASSERT_EQ(quorvel_host_new(nullptr, &library, nullptr), QUORVEL_OK);
  std::vector<std::string> handed;
  const auto note = [](const char* const* urls, size_t count, const char*, void* into) {
    static_cast<std::vector<std::string>*>(into)->insert(
        static_cast<std::vector<std::string>*>(into)->end(), urls, urls + count);
  };
  std::string arg0 = "receiver", arg1 = "rcv://from-the-library";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  quorvel_receiver* receiver = nullptr;
  quorvel_error error{};
  EXPECT_EQ(quorvel_receiver_new(library, app.c_str(), 2, argv, note, &handed, &receiver, &error),
            QUORVEL_FORWARDED)
      << error.message;
  unsetenv("XDG_ACTIVATION_TOKEN");
  EXPECT_EQ(receiver, nullptr);
  EXPECT_TRUE(handed.empty());
  EXPECT_TRUE(waitForHostLine(
      "demo host: received rcv://from-the-library with activation token token-of-this-process"));
  quorvel_host_free(library);
}

// Launchers at once, some sending over the bus to the running instance,
// some recording for it: each URL reaches the one instance once.
TEST_F(Receiver, LaunchersAtOnceReachTheRunningReceiverByEveryRoadEachURLOnce) {
  startBus();
  ASSERT_EQ(ctl({"scheme", "add", "rcv", app.string()}).status, 0);
  ASSERT_EQ(ctl({"scheme", "add", "rcs", app.string(), "--sandboxed"}).status, 0);
  Child first({program.string()}, environment());
  ASSERT_TRUE(
      waitForHostLine("demo host: started as " + app.string() + " (sandboxed), listening"));
  constexpr int kEach = 8;
  std::vector<std::unique_ptr<Child>> launchers;
  for (int i = 0; i < kEach; ++i) {
    for (const char* scheme : {"rcv", "rcs"}) {
      launchers.push_back(std::make_unique<Child>(
          std::vector<std::string>{launcher.string(),
                                   std::string(scheme) + "://url/" + std::to_string(i)},
          environment()));
    }
  }
  for (auto& child : launchers) EXPECT_EQ(child->wait(30s).status, 0);
  for (int i = 0; i < kEach; ++i) {
    for (const char* scheme : {"rcv", "rcs"}) {
      const std::string line =
          "demo host: received " + std::string(scheme) + "://url/" + std::to_string(i);
      EXPECT_TRUE(waitForHostLine(line)) << line;
    }
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(hostLogCount("received"), 2u * kEach) << readFile(hostLog).value_or("");
  EXPECT_EQ(hostLogCount("demo host: started"), 1u);
  EXPECT_EQ(runningCopies(), 1u);
}

// A receiver made in this process on the session's bus, and what its
// callback was handed.
class InProcessReceiver : public Receiver {
 protected:
  void TearDown() override {
    quorvel_receiver_free(receiver);
    quorvel_host_free(library);
    Receiver::TearDown();
  }

  quorvel_status start(std::vector<std::string> arguments = {}, quorvel_receiver** into = nullptr) {
    useSessionHere();
    if (library == nullptr) {
      EXPECT_EQ(quorvel_host_new(nullptr, &library, nullptr), QUORVEL_OK);
    }
    arguments.insert(arguments.begin(), "receiver");
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    return quorvel_receiver_new(library, app.c_str(), static_cast<int>(arguments.size()),
                                argv.data(), &InProcessReceiver::onLinks, this,
                                into != nullptr ? into : &receiver, &error);
  }

  // Dispatches whenever the poll descriptor is readable, watching it for
  // POLLIN alone, until `done` or ten seconds have passed.
  bool serveUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      pollfd ready{quorvel_receiver_poll_fd(receiver), POLLIN, 0};
      if (poll(&ready, 1, 50) > 0) {
        EXPECT_EQ(quorvel_receiver_dispatch(receiver, &error), QUORVEL_OK) << error.message;
      }
    }
    return true;
  }

  // An Open call from another process, which this one answers while it
  // serves: wait for it after serving.
  std::unique_ptr<Child> callOpen(const std::string& urls) const {
    return std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/gdbus", "call", "--session", "--dest", kIdentifier,
                                 "--object-path", "/com/example/Receiver", "--method",
                                 "org.freedesktop.Application.Open", urls, "{}"},
        environment());
  }

  Finished broadcast() const {
    return run({"/usr/bin/dbus-send", "--session", "--type=signal", kNotificationPath,
                std::string(kNotificationInterface) + "." + kOpenURLNotification});
  }

  static void onLinks(const char* const* urls, size_t count, const char*, void* self) {
    auto& test = *static_cast<InProcessReceiver*>(self);
    test.handed.insert(test.handed.end(), urls, urls + count);
    if (test.handBack) {
      EXPECT_EQ(quorvel_receiver_put_back(test.receiver, urls, count, nullptr), QUORVEL_OK);
    }
  }

  quorvel_host* library = nullptr;
  quorvel_receiver* receiver = nullptr;
  quorvel_error error{};
  std::vector<std::string> handed;
  bool handBack = false;
};

// Replies that the socket cannot take at once wait in the connection; the
// loop outside still waits only to read the poll descriptor, which turns
// readable when the socket can be written again. The bus is stopped while
// the receiver answers pings (which it answers by itself, asking the bus
// nothing), so that its replies cannot leave at once.
TEST_F(InProcessReceiver, ThePollDescriptorWantsOnlyReadingWhileRepliesWaitToBeWritten) {
  startBus();
  ASSERT_EQ(start(), QUORVEL_OK) << error.message;
  const int socket = quorvel_receiver_fd(receiver);
  const int small = 1024;
  ASSERT_EQ(setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);

  sd_bus* client = nullptr;
  ASSERT_GE(sd_bus_open_user(&client), 0);
  constexpr int kCalls = 200;
  int replies = 0;
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_GE(sd_bus_call_method_async(
                  client, nullptr, kIdentifier, "/com/example/Receiver",
                  "org.freedesktop.DBus.Peer", "Ping",
                  [](sd_bus_message* reply, void* count, sd_bus_error*) {
                    if (!sd_bus_message_is_method_error(reply, nullptr)) ++*static_cast<int*>(count);
                    return 0;
                  },
                  &replies, ""),
              0);
  }
  ASSERT_GE(sd_bus_flush(client), 0);
  // Every call has reached the receiver's socket once what waits there
  // holds still.
  int waiting = -1, before = -2;
  for (int i = 0; i < 100 && (waiting <= 0 || waiting != before); ++i) {
    before = waiting;
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(ioctl(socket, FIONREAD, &waiting), 0);
  }
  bus->signal(SIGSTOP);
  struct Resume {
    Child& bus;
    ~Resume() { bus.signal(SIGCONT); }
  } resume{*bus};
  EXPECT_EQ(quorvel_receiver_dispatch(receiver, &error), QUORVEL_OK) << error.message;
  // The case this is about: replies wait to be written.
  ASSERT_NE(quorvel_receiver_events(receiver) & POLLOUT, 0);
  bus->signal(SIGCONT);

  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (replies < kCalls && std::chrono::steady_clock::now() < deadline) {
    pollfd ready[2] = {{quorvel_receiver_poll_fd(receiver), POLLIN, 0},
                       {sd_bus_get_fd(client), static_cast<short>(sd_bus_get_events(client)), 0}};
    if (poll(ready, 2, 100) <= 0) continue;
    if (ready[0].revents != 0) {
      EXPECT_EQ(quorvel_receiver_dispatch(receiver, &error), QUORVEL_OK) << error.message;
    }
    while (sd_bus_process(client, nullptr) > 0) {
    }
  }
  EXPECT_EQ(replies, kCalls);
  sd_bus_flush_close_unref(client);
  // Open calls are answered and handed on through the same descriptor.
  const auto call = callOpen("['rcv://after-the-pings']");
  ASSERT_TRUE(serveUntil([&] { return !handed.empty(); }));
  EXPECT_EQ(call->wait().output, "()\n");
  EXPECT_EQ(handed, std::vector<std::string>{"rcv://after-the-pings"});
}

// A callback that cannot handle its links hands them back: they are not
// handed again by the dispatch that ran it, nor does the descriptor wake
// for them; they come again, first, on the next broadcast.
TEST_F(InProcessReceiver, LinksHandedBackFromTheCallbackComeAgainOnTheNextTake) {
  startBus();
  ASSERT_EQ(start(), QUORVEL_OK) << error.message;
  handBack = true;
  const auto call = callOpen("['rcv://failed-once']");
  ASSERT_TRUE(serveUntil([&] { return !handed.empty(); }));
  EXPECT_EQ(call->wait().output, "()\n");
  EXPECT_EQ(handed, std::vector<std::string>{"rcv://failed-once"});
  // A handler that keeps failing gets no second call until something
  // arrives: the receiver does not spin.
  pollfd ready{quorvel_receiver_poll_fd(receiver), POLLIN, 0};
  EXPECT_EQ(poll(&ready, 1, 300), 0);
  EXPECT_NE(readFile(hostStore).value_or("").find("rcv://failed-once"), std::string::npos);

  handBack = false;
  handed.clear();
  recordWaiting("rcv://recorded-later");
  // recordWaiting wrote the store anew: the handed-back link goes in front
  // again, as the receiver wrote it.
  ASSERT_EQ(quorvel_put_back(library, app.c_str(),
                             std::vector<const char*>{"rcv://failed-once"}.data(), 1, nullptr),
            QUORVEL_OK);
  EXPECT_EQ(broadcast().status, 0);
  ASSERT_TRUE(serveUntil([&] { return handed.size() >= 2; }));
  EXPECT_EQ(handed, (std::vector<std::string>{"rcv://failed-once", "rcv://recorded-later"}));
}

// References without a scheme come as the launcher sends them, by Open.
TEST_F(InProcessReceiver, TextsWithoutASchemeInAnOpenCallAreHandedOnAsSent) {
  startBus();
  ASSERT_EQ(start(), QUORVEL_OK) << error.message;
  const auto call = callOpen("['notes/today', '//server/share', 'rcv://with-scheme']");
  ASSERT_TRUE(serveUntil([&] { return handed.size() >= 3; }));
  EXPECT_EQ(call->wait().output, "()\n");
  EXPECT_EQ(handed,
            (std::vector<std::string>{"notes/today", "//server/share", "rcv://with-scheme"}));
}

struct SecondHereCase {
  const char* name;
  std::vector<std::string> arguments;
};

class SecondReceiverHere : public InProcessReceiver,
                           public ::testing::WithParamInterface<SecondHereCase> {};

// A second receiver of the same application in this process says at once
// that this process has it, whether or not it was given links.
TEST_P(SecondReceiverHere, IsRefusedAtOnceAndSendsNothing) {
  startBus();
  ASSERT_EQ(start(), QUORVEL_OK) << error.message;
  quorvel_receiver* second = reinterpret_cast<quorvel_receiver*>(&error);  // must be cleared
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(start(GetParam().arguments, &second), QUORVEL_ERROR_ALREADY_RECEIVING)
      << error.message;
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_EQ(second, nullptr);
  EXPECT_NE(std::string(error.message).find("this process already holds the receiver of " +
                                            std::string(kIdentifier)),
            std::string::npos)
      << error.message;
  // Nothing reached the first one, and it still serves.
  EXPECT_TRUE(handed.empty());
  const auto call = callOpen("['rcv://still-served']");
  ASSERT_TRUE(serveUntil([&] { return !handed.empty(); }));
  EXPECT_EQ(call->wait().output, "()\n");
  // Once the first is freed, the name can be had again.
  quorvel_receiver_free(receiver);
  receiver = nullptr;
  ASSERT_TRUE(waitUntilNameIsFree(kIdentifier));
  EXPECT_EQ(start(), QUORVEL_OK) << error.message;
}

INSTANTIATE_TEST_SUITE_P(, SecondReceiverHere,
                         ::testing::Values(SecondHereCase{"WithALink", {"rcv://second"}},
                                           SecondHereCase{"WithoutLinks", {}}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// After the bus has gone, the socket is no descriptor any more: -1, as
// promised, while the poll descriptor turns readable and the dispatch says
// the bus closed. The watch's descriptor too.
TEST_F(InProcessReceiver, TheDescriptorsAfterTheBusClosed) {
  startBus();
  ASSERT_EQ(start(), QUORVEL_OK) << error.message;
  Collected collected;
  quorvel_watch* watch = nullptr;
  ASSERT_EQ(quorvel_watch_new(library, app.c_str(), collect, &collected, &watch, &error),
            QUORVEL_OK)
      << error.message;
  ASSERT_GE(quorvel_watch_fd(watch), 0);
  const int poller = quorvel_receiver_poll_fd(receiver);
  ASSERT_GE(poller, 0);
  ASSERT_GE(quorvel_receiver_fd(receiver), 0);
  bus->signal(SIGKILL);
  bus->wait();
  pollfd ready{poller, POLLIN, 0};
  ASSERT_EQ(poll(&ready, 1, 5000), 1);
  quorvel_status status = QUORVEL_OK;
  for (int i = 0; i < 10 && status == QUORVEL_OK; ++i) {
    status = quorvel_receiver_dispatch(receiver, &error);
  }
  EXPECT_EQ(status, QUORVEL_ERROR_BUS);
  EXPECT_EQ(quorvel_receiver_fd(receiver), -1);
  EXPECT_EQ(quorvel_receiver_poll_fd(receiver), poller);
  status = QUORVEL_OK;
  for (int i = 0; i < 10 && status == QUORVEL_OK; ++i) {
    status = quorvel_watch_dispatch(watch, &error);
  }
  EXPECT_EQ(status, QUORVEL_ERROR_BUS);
  EXPECT_EQ(quorvel_watch_fd(watch), -1);
  quorvel_watch_free(watch);
}

// The launcher decided the host did not run and recorded a link for it,
// while the user's own start took the name and its (empty) record; the
// copy the launcher then starts has no link to forward, but tells the
// running instance to take its record.
TEST_F(Receiver, ASecondStartWithoutLinksMakesTheRunningInstanceTakeItsRecord) {
  startBus();
  Child first({program.string()}, environment());
  ASSERT_TRUE(waitForHostLine("demo host: started as " + app.string() + ", listening"));
  recordWaiting("rcv://recorded-while-the-user-started-it");
  const Finished second = Child({program.string()}, environment()).wait();
  EXPECT_EQ(second.status, 0) << second.output;
  EXPECT_TRUE(waitForHostLine("demo host: received rcv://recorded-while-the-user-started-it"));
  EXPECT_TRUE(waitUntilRecordLacks("rcv://recorded-while-the-user-started-it"));
  EXPECT_EQ(runningCopies(), 1u);
}

// A second start given an argument that is no link says so, and sends
// nothing: the running instance gets nothing half-read.
TEST_F(Receiver, ASecondStartWithAnArgumentThatIsNoLinkSaysSoAndForwardsNothing) {
  startBus();
  Child first({program.string()}, environment());
  ASSERT_TRUE(waitForHostLine("demo host: started as " + app.string() + ", listening"));
  const Finished second =
      Child({program.string(), "rcv://fine", "rcv://{not-a-link}"}, environment()).wait();
  EXPECT_NE(second.status, 0);
  EXPECT_EQ(second.output.find("handed its links to the running instance"), std::string::npos)
      << second.output;
  EXPECT_NE(second.output.find("is not a link"), std::string::npos) << second.output;
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(hostLogCount("received"), 0u) << readFile(hostLog).value_or("");
}

// A frozen first instance keeps a second start waiting for one bound of
// 25 seconds, not one per attempt.
TEST_F(Receiver, ASecondStartGivesAFrozenFirstInstanceOneBoundOf25Seconds) {
  startBus();
  Child first({program.string()}, environment());
  ASSERT_TRUE(waitForHostLine("demo host: started as " + app.string() + ", listening"));
  first.signal(SIGSTOP);
  const auto before = std::chrono::steady_clock::now();
  const Finished second = Child({program.string(), "rcv://to-a-frozen-one"}, environment()).wait(70s);
  const auto waited = std::chrono::steady_clock::now() - before;
  first.signal(SIGCONT);
  EXPECT_EQ(second.status, 1) << second.output;
  EXPECT_NE(second.output.find("did not answer within 25 seconds"), std::string::npos)
      << second.output;
  EXPECT_GE(waited, 24s);
  EXPECT_LT(waited, 35s);
  // Not handed anywhere: the frozen instance, woken, finds nothing for it.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(hostLogCount("received rcv://to-a-frozen-one"), 0u);
}

// The launcher cannot record (its store is held by another program) and
// starts the host with the link as its argument; the receiver cannot take
// the record either, and hands the argument on all the same.
TEST_F(Receiver, TheArgumentRoadArrivesWhileTheRecordIsLocked) {
  startBus();
  ASSERT_EQ(ctl({"scheme", "add", "rcv", app.string()}).status, 0);
  writeFile(hostStore, "<plist version=\"1.0\"><dict/></plist>");
  const int lock = open((hostStore.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  const Finished launched = run({launcher.string(), "rcv://by-argument"}, 40s);
  EXPECT_EQ(launched.status, 0) << launched.output;
  EXPECT_TRUE(waitForHostLine("demo host: received rcv://by-argument", 20s))
      << readFile(hostLog).value_or("");
  // The record's failure is told apart, and the host serves on.
  EXPECT_EQ(hostLogCount("demo host: cannot take the record: "), 1u)
      << readFile(hostLog).value_or("");
  close(lock);
  EXPECT_EQ(hostLogCount("received rcv://by-argument"), 1u);
  recordWaiting("rcv://recorded-once-free");
  EXPECT_EQ(run({"/usr/bin/dbus-send", "--session", "--type=signal", kNotificationPath,
                 std::string(kNotificationInterface) + "." + kOpenURLNotification})
                .status,
            0);
  EXPECT_TRUE(waitForHostLine("demo host: received rcv://recorded-once-free"));
}

// References without a scheme go to the launcher's host, which takes them
// through its receiver as the launcher delivers them: from its record on a
// cold start, by Open once it runs.
TEST_F(HostSide, ReferencesWithoutASchemeReachAReceiverHostByEveryRoad) {
  startBus();
  writeFile(host / "Contents/Info.plist",
            "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
            "<string>com.example.QuorvelHost</string></dict></plist>");
  const Finished cold = run({launcher.string(), "notes/today"});
  EXPECT_EQ(cold.status, 0) << cold.output;
  EXPECT_TRUE(waitForHostLine("demo host: received notes/today"))
      << readFile(hostLog).value_or("");
  ASSERT_TRUE(waitForHostLine("demo host: started as " + host.string() + ", listening"));
  const Finished warm = run({launcher.string(), "//server/share"});
  EXPECT_EQ(warm.status, 0) << warm.output;
  EXPECT_TRUE(waitForHostLine("demo host: received //server/share"))
      << readFile(hostLog).value_or("");
  EXPECT_EQ(hostLogCount("demo host: started"), 1u);
}

}  // namespace
}  // namespace quorvel::testing
