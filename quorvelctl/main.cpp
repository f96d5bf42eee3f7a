// quorvelctl: keeps the scheme registry and takes a host application's
// URLs from a shell, through the host library; diagnoses a URL and
// registers the launcher with the desktop. Output is for scripts: one item
// per line, with control characters escaped so that an item is always one
// line. Messages go to standard error. Exit status 0 on success, 1 on
// failure, 2 on bad usage.
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "linux/bundles.h"
#include "linux/files.h"
#include "linux/system_error.h"
#include "quorvel/host.h"
#include "quorvelctl/quorvelctl.h"
#include "quorvelctl/verbs.h"
#include "values/url.h"

namespace quorvel::ctl {

int writeOutput(std::string_view text) {
  if (std::fflush(stdout) != 0) return errno;
  return linux_platform::writeAll(STDOUT_FILENO, text);
}

bool writeLine(std::string_view line) {
  const std::string whole = std::string(line) + "\n";
  const int error = writeOutput(whole);
  if (error == 0) return true;
  linux_platform::writeAll(STDERR_FILENO, "quorvelctl: cannot write to standard output (" +
                                              systemErrorText(error) + "): " + whole);
  return false;
}

std::string pathText(std::string_view path) {
  return escapedForDisplay(path, Backslashes::Doubled);
}

namespace {

// Says what was wrong with the command line, on standard error, and where
// the help for `command` ("desktop export"; the whole tool when empty) is;
// kBadUsage.
int usageError(const std::string& message, const std::string& command) {
  std::fprintf(stderr, "quorvelctl: %s\nTry 'quorvelctl %s%s--help'.\n", message.c_str(),
               command.c_str(), command.empty() ? "" : " ");
  return kBadUsage;
}

// An argument the library refused is bad usage; anything else a failure.
int failure(const quorvel_error& error) {
  std::fprintf(stderr, "quorvelctl: %s\n", error.message);
  return error.code == QUORVEL_ERROR_INVALID_ARGUMENT ? kBadUsage : kFailure;
}

// A URL kept to one line: control characters and spaces percent-encoded,
// which leaves a URL a URL.
std::string urlLine(std::string_view url) {
  std::string line;
  for (const unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      line += escaped;
    } else {
      line += static_cast<char>(c);
    }
  }
  return line;
}

// What standard output keeps of the lines its reader has not read yet.
enum class Output {
  // A terminal or a file: a line written is a line delivered.
  Other,
  // A pipe: a write succeeds before anyone reads it, and what is left in it
  // when its reader goes is gone. It counts its unread bytes exactly, even
  // after the reader has gone.
  Pipe,
  // A stream socket, which libuv (and so Node and Electron) gives a child
  // for its output: as a pipe, except that the count is of the memory the
  // unread lines hold (never less than their bytes), and that it drops to
  // nothing when the reader goes, with the lines.
  Socket,
  // A datagram socket: its count also drops to nothing when the reader
  // goes, and nothing tells the writer that it went, so a line written
  // cannot be known to have been read or dropped.
  Datagram,
};

// What kind of output standard output is.
Output outputKind() {
  struct stat info {};
  if (fstat(STDOUT_FILENO, &info) != 0) return Output::Other;
  if (S_ISFIFO(info.st_mode)) return Output::Pipe;
  if (S_ISSOCK(info.st_mode)) {
    int type = 0;
    socklen_t length = sizeof type;
    if (getsockopt(STDOUT_FILENO, SOL_SOCKET, SO_TYPE, &type, &length) == 0 &&
        (type == SOCK_STREAM || type == SOCK_SEQPACKET)) {
      return Output::Socket;
    }
    return Output::Datagram;
  }
  return Output::Other;
}

// The bytes written to standard output that its reader has not read yet,
// or at least as many; 0 when that cannot be told.
std::size_t bytesUnread(Output output) {
  int left = 0;
  const unsigned long request = output == Output::Pipe     ? FIONREAD
                                : output == Output::Socket ? TIOCOUTQ
                                                           : 0;
  return request != 0 && ioctl(STDOUT_FILENO, request, &left) == 0 && left > 0
             ? static_cast<std::size_t>(left)
             : 0;
}

// The bytes its reader left unread, once it has gone: a pipe still counts
// them. A socket has dropped them uncounted, but says whether there were
// any (ECONNRESET, seen as POLLERR, unless a write took it): then
// everything since the output was last seen empty counts as unread.
std::size_t bytesLeftByGoneReader(Output output) {
  if (output != Output::Socket) return bytesUnread(output);
  pollfd out{STDOUT_FILENO, 0, 0};
  return poll(&out, 1, 0) > 0 && (out.revents & POLLERR) != 0
             ? std::numeric_limits<std::size_t>::max()
             : 0;
}

// Whether the reader of the pipe at standard output has gone, or goes
// within `waitMilliseconds`.
bool readerGone(int waitMilliseconds = 0) {
  pollfd out{STDOUT_FILENO, 0, 0};
  return poll(&out, 1, waitMilliseconds) > 0 && (out.revents & (POLLERR | POLLHUP)) != 0;
}

// Whether an output just counted empty may have been emptied by its reader
// going rather than by reading: a socket drops its unread lines when its
// reader goes, and says so (POLLERR) before it does, so a socket without
// it after the count was taken had its lines read.
bool readerGoneAfterEmpty(Output output) {
  return output == Output::Socket && bytesLeftByGoneReader(output) > 0;
}

// The URLs whose lines were written whole into the pipe at standard output
// since it was last seen empty, with where each line ended.
struct InPipe {
  std::vector<std::string> urls;
  std::vector<std::size_t> ends;
  std::size_t total = 0;

  void add(const char* url, std::size_t lineSize) {
    urls.emplace_back(url);
    total += lineSize;
    ends.push_back(total);
  }
  void clear() { *this = InPipe{}; }
  // Takes out those whose line lies, even in part, in the last `unread`
  // bytes; the bytes may include others' written before ours, never after.
  std::vector<std::string> takeUnread(std::size_t unread) {
    const std::size_t read = total - std::min(unread, total);
    std::size_t first = urls.size();
    while (first > 0 && ends[first - 1] > read) --first;
    std::vector<std::string> out(urls.begin() + static_cast<std::ptrdiff_t>(first), urls.end());
    clear();
    return out;
  }
};

// Waits until the pipe or socket at standard output is empty (0), its
// reader has gone (the bytes it left unread), or SIGINT or SIGTERM waits to
// be taken (0: the reader is still there to read them).
std::size_t bytesNeverRead(Output output) {
  for (;;) {
    const std::size_t left = bytesUnread(output);
    if (left == 0) return output == Output::Socket ? bytesLeftByGoneReader(output) : 0;
    // A pipe with room reports POLLOUT at once, so reading is not an event:
    // the wait looks again every few milliseconds, and ends early when the
    // reader goes (POLLERR).
    if (readerGone(10)) return bytesLeftByGoneReader(output);
    sigset_t pending;
    if (sigpending(&pending) == 0 &&
        (sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1)) {
      return 0;
    }
  }
}

// Taken URLs that never reached the reader have left the store, so they are
// put back at the front of the record for the next take; those that cannot
// be put back either are named on standard error rather than lost unseen.
void putBack(quorvel_host* host, const std::string& bundle, const std::vector<std::string>& urls,
             int writeError) {
  std::vector<const char*> items;
  for (const std::string& url : urls) items.push_back(url.c_str());
  quorvel_error error{};
  if (quorvel_put_back(host, bundle.c_str(), items.data(), items.size(), &error) == QUORVEL_OK) {
    std::fprintf(stderr,
                 "quorvelctl: cannot write the URLs taken: %s; %zu %s back in the store for "
                 "the next take\n",
                 systemErrorText(writeError).c_str(), urls.size(), urls.size() == 1 ? "is" : "are");
    return;
  }
  std::string text;
  for (const std::string& url : urls) text += urlLine(url) + "\n";
  std::fprintf(stderr,
               "quorvelctl: cannot write the URLs taken: %s, nor put them back: %s; they "
               "were:\n%s",
               systemErrorText(writeError).c_str(), error.message, text.c_str());
}

// The URLs whose lines did not reach the output or its reader, oldest
// first, and the error that stopped them.
struct Unprinted {
  std::vector<std::string> urls;
  int error = 0;
};

// Prints URLs, one per line, straight to the descriptor so that what
// reached it is known. Lines not written whole (a closed pipe, a full
// disk), lines left in a pipe whose reader went, and lines in a regular
// file that could not be made to reach its disk come back unprinted. Into
// a pipe or socket, `inPipe` keeps what may still be unread;
// `waitForReader` waits until the reader has read them or gone.
Unprinted print(const char* const* urls, std::size_t count, InPipe& inPipe, bool waitForReader) {
  const Output output = outputKind();
  const bool pipe = output != Output::Other && output != Output::Datagram;
  std::size_t written = 0;
  // Nothing is written where no line could be known to have been read.
  int writeError = output == Output::Datagram ? EPROTOTYPE : 0;
  for (; writeError == 0 && written < count; ++written) {
    const std::string line = urlLine(urls[written]) + "\n";
    std::string_view rest = line;
    while (!rest.empty()) {
      const ssize_t wrote = retryingInterrupted(
          [&] { return write(STDOUT_FILENO, rest.data(), rest.size()); });
      if (wrote <= 0) {
        writeError = wrote < 0 ? errno : EIO;
        break;
      }
      rest.remove_prefix(static_cast<std::size_t>(wrote));
    }
    // A line cut short counts as unwritten: a reader may see a URL twice,
    // but never loses one.
    if (writeError != 0) break;
    if (pipe) inPipe.add(urls[written], line.size());
  }
  Unprinted unprinted;
  if (pipe) {
    const std::size_t left = waitForReader  ? bytesNeverRead(output)
                             : readerGone() ? bytesLeftByGoneReader(output)
                                            : 0;
    if (left > 0 || writeError != 0) {
      // A write into a socket whose reader went with lines unread may have
      // taken the word that it did.
      unprinted.urls = inPipe.takeUnread(writeError != 0 && output == Output::Socket
                                             ? std::numeric_limits<std::size_t>::max()
                                             : left);
      if (writeError == 0) writeError = EPIPE;
    }
  }
  // The URLs leave the store once printed, and the store's rewrite reaches
  // the disk: lines in a file reach it first, so that a crash cannot keep
  // the removal and lose the lines.
  struct stat info {};
  if (writeError == 0 && written > 0 && fstat(STDOUT_FILENO, &info) == 0 &&
      S_ISREG(info.st_mode) && retryingInterrupted([] { return fsync(STDOUT_FILENO); }) != 0) {
    writeError = errno;
    written = 0;
  }
  for (std::size_t i = written; i < count; ++i) unprinted.urls.emplace_back(urls[i]);
  unprinted.error = writeError;
  return unprinted;
}

// `print` for URLs that have already left the store: those not printed are
// put back. Whether every line reached the output.
bool printURLs(quorvel_host* host, const std::string& bundle, const char* const* urls,
               std::size_t count, InPipe& inPipe, bool waitForReader) {
  const Unprinted unprinted = print(urls, count, inPipe, waitForReader);
  if (unprinted.urls.empty()) return true;
  putBack(host, bundle, unprinted.urls, unprinted.error);
  return false;
}

// Owns a host library handle.
struct Host {
  quorvel_host* host = nullptr;
  Host() = default;
  Host(Host&& other) noexcept : host(std::exchange(other.host, nullptr)) {}
  Host& operator=(Host&&) = delete;
  ~Host() { quorvel_host_free(host); }
};

// The host library's handle for the calling user; absent, with the
// library's complaint said and `status` set, when it cannot be had.
std::optional<Host> openHost(int& status) {
  Host host;
  quorvel_error error{};
  if (quorvel_host_new(nullptr, &host.host, &error)) {
    status = failure(error);
    return std::nullopt;
  }
  return host;
}

int schemeAdd(const Invocation& invocation) {
  const std::string& bundle = invocation.operands[1];
  // The library registers any absolute path, a bundle not made yet
  // included. But a bundle whose settings are there and cannot be read
  // would be started as if it had none: by another program name, and
  // without its identifier. Arguments the library refuses are left to it.
  if (isURLScheme(invocation.operands[0]) && bundle.starts_with('/')) {
    if (const auto failure = linux_platform::readBundleInfo(bundle).failure) {
      std::fprintf(stderr, "quorvelctl: %s\n",
                   escapedForDisplay("cannot register " + bundle + ": " + *failure).c_str());
      return kFailure;
    }
  }
  int status = kSuccess;
  const auto host = openHost(status);
  if (!host) return status;
  quorvel_error error{};
  if (quorvel_scheme_add(host->host, invocation.operands[0].c_str(),
                         invocation.operands[1].c_str(), invocation.has("sandboxed"), &error)) {
    return failure(error);
  }
  return kSuccess;
}

int schemeRemove(const Invocation& invocation) {
  int status = kSuccess;
  const auto host = openHost(status);
  if (!host) return status;
  quorvel_error error{};
  if (quorvel_scheme_remove(host->host, invocation.operands[0].c_str(), &error)) {
    return failure(error);
  }
  return kSuccess;
}

int schemeList(const Invocation&) {
  int status = kSuccess;
  const auto host = openHost(status);
  if (!host) return status;
  quorvel_error error{};
  quorvel_registration* registrations = nullptr;
  std::size_t count = 0;
  if (quorvel_scheme_list(host->host, &registrations, &count, &error)) return failure(error);
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    text += std::string(registrations[i].scheme) + "\t" +
            (registrations[i].sandboxed ? "sandboxed" : "unsandboxed") + "\t" +
            pathText(registrations[i].bundle_path) + "\n";
  }
  quorvel_registrations_free(registrations, count);
  if (const int failed = writeOutput(text); failed != 0) {
    std::fprintf(stderr, "quorvelctl: cannot write the list: %s\n",
                 systemErrorText(failed).c_str());
    return kFailure;
  }
  return kSuccess;
}

// Prints the URLs a take found while they still wait in the store; only
// those printed, and read when the output is a pipe, leave it.
std::size_t printWaiting(const char* const* urls, std::size_t count, void* unprinted) {
  InPipe inPipe;
  auto& left = *static_cast<Unprinted*>(unprinted);
  left = print(urls, count, inPipe, true);
  return count - left.urls.size();
}

// `openHost` for a command that prints the URLs it takes. A reader that
// went away must not end the process before the command has said so and
// left in the store, or put back, what it could not print: with SIGPIPE
// ignored, the write fails instead.
std::optional<Host> openHostToPrint(int& status) {
  signal(SIGPIPE, SIG_IGN);
  return openHost(status);
}

int take(const Invocation& invocation) {
  int opened = kSuccess;
  const auto owner = openHostToPrint(opened);
  if (!owner) return opened;
  quorvel_host* host = owner->host;
  const std::string& bundle = invocation.operands[0];
  quorvel_error error{};
  Unprinted unprinted;
  const quorvel_status status =
      quorvel_take_handled(host, bundle.c_str(), printWaiting, &unprinted, &error);
  if (!unprinted.urls.empty()) {
    const std::size_t left = unprinted.urls.size();
    std::fprintf(stderr,
                 "quorvelctl: cannot write the URLs taken: %s; %zu %s still in the store for "
                 "the next take\n",
                 systemErrorText(unprinted.error).c_str(), left, left == 1 ? "is" : "are");
  }
  if (status != QUORVEL_OK) return failure(error);
  return unprinted.urls.empty() ? 0 : kFailure;
}

struct WatchState {
  quorvel_host* host = nullptr;
  std::string bundle;
  bool printFailed = false;
  InPipe inPipe;  // printed, perhaps not yet read
};

void onURLs(const char* const* urls, std::size_t count, void* data) {
  auto* state = static_cast<WatchState*>(data);
  // The watch goes on while its reader reads at its own pace; the loop
  // learns when the reader goes.
  if (!printURLs(state->host, state->bundle, urls, count, state->inPipe, false)) {
    state->printFailed = true;
  }
}

int watch(const Invocation& invocation) {
  int opened = kSuccess;
  const auto owner = openHostToPrint(opened);
  if (!owner) return opened;
  quorvel_host* host = owner->host;
  const std::string& bundle = invocation.operands[0];
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  const int signalFd = signalfd(-1, &signals, SFD_CLOEXEC);
  if (signalFd < 0) {
    std::fprintf(stderr, "quorvelctl: cannot wait for signals: %s\n",
                 systemErrorText(errno).c_str());
    return kFailure;
  }
  WatchState state{host, bundle, false, {}};
  quorvel_error error{};
  quorvel_watch* watch = nullptr;
  if (quorvel_watch_new(host, bundle.c_str(), onURLs, &state, &watch, &error)) {
    close(signalFd);
    return failure(error);
  }
  int status = 0;
  // A pipe's reader that goes takes with it what it has not read yet.
  const Output output = outputKind();
  bool watchingReader = output == Output::Pipe || output == Output::Socket;
  while (!state.printFailed) {
    pollfd ready[3] = {{signalFd, POLLIN, 0},
                       {quorvel_watch_fd(watch), quorvel_watch_events(watch), 0},
                       {watchingReader ? STDOUT_FILENO : -1, 0, 0}};
    // A socket's reader takes its lines' count with it when it goes, so
    // the watch looks every few milliseconds until they are read: lines
    // read before it goes then do not come again.
    const bool awaitingReads =
        watchingReader && output == Output::Socket && !state.inPipe.urls.empty();
    if (poll(ready, 3, awaitingReads ? 10 : -1) < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "quorvelctl: poll: %s\n", systemErrorText(errno).c_str());
      status = kFailure;
      break;
    }
    if ((ready[2].revents & (POLLERR | POLLHUP)) != 0) {
      // Later URLs fail to print and go back as they come.
      watchingReader = false;
      const std::vector<std::string> unread =
          state.inPipe.takeUnread(bytesLeftByGoneReader(output));
      if (!unread.empty()) {
        putBack(host, bundle, unread, EPIPE);
        state.printFailed = true;
        break;
      }
    } else if (watchingReader && bytesUnread(output) == 0) {
      if (readerGoneAfterEmpty(output)) {
        // Gone just after the poll: the next round puts back its lines.
        continue;
      }
      state.inPipe.clear();
    }
    if ((ready[0].revents & POLLIN) != 0) break;
    if (ready[1].revents == 0) continue;
    const quorvel_status dispatched = quorvel_watch_dispatch(watch, &error);
    if (dispatched == QUORVEL_ERROR_BUS) {
      status = failure(error);
      break;
    }
    // A take that failed leaves its URLs waiting for the next broadcast.
    if (dispatched != QUORVEL_OK) std::fprintf(stderr, "quorvelctl: %s\n", error.message);
  }
  if (state.printFailed) status = kFailure;
  quorvel_watch_free(watch);
  close(signalFd);
  return status;
}

constexpr Option kSchemeAddOptions[] = {
    {"sandboxed", nullptr, "have the launcher record the URLs in the group container's store"}};

constexpr Verb kSchemeVerbs[] = {
    {"add", 2, 2, schemeAdd, "register a scheme", "SCHEME BUNDLE",
     "send URLs of SCHEME to the application bundle at BUNDLE (an absolute path); --sandboxed "
     "has them recorded in the group container's store",
     kSchemeAddOptions},
    {"remove", 1, 1, schemeRemove, "remove a registration", "SCHEME",
     "remove the registration of SCHEME"},
    {"list", 0, 0, schemeList, "print every registration", "",
     "print each registration: SCHEME, \"sandboxed\" or \"unsandboxed\", and BUNDLE, "
     "separated by tabs"},
};

constexpr Option kDesktopRegisterOptions[] = {
    {"system", nullptr, "write only the entry and service file, for every user, to "
                        "/usr/local/share"}};
constexpr Option kDesktopUnregisterOptions[] = {
    {"system", nullptr, "remove what a registration with --system wrote"}};
constexpr Option kDesktopExportOptions[] = {
    {"datadir", "DIR", "the folder to write the files under", true},
    {"exec", "PATH", "the launcher's path where it is installed", true},
    {"host-exec", "PATH", "the host's path where it is installed (by default the host bundle "
                          "around --exec)"},
    {"identifier", "ID", "the launcher's identifier in the files, in place of its own"},
};

constexpr Verb kDesktopVerbs[] = {
    {"register", 0, 0, desktopRegister, "make this launcher the handler", "",
     "make this bundle's launcher the desktop's handler for the schemes it claims, from where "
     "it lies now, and check that the desktop resolves them to it; --system writes only the "
     "entry and service file, for every user, to /usr/local/share",
     kDesktopRegisterOptions},
    {"unregister", 0, 0, desktopUnregister, "undo the registration", "",
     "undo it, putting back the replaced defaults", kDesktopUnregisterOptions},
    {"status", 0, 0, desktopStatus, "check the registration", "",
     "say whether the desktop's handler is this launcher"},
    {"export", 0, 0, desktopExport, "write the files for a package", "",
     "write, for a package or a Flatpak, the launcher's desktop entry and service file and the "
     "host's service file under DIR, running the launcher at PATH and the host at --host-exec "
     "(by default the host bundle around PATH); ID replaces the launcher's identifier; only "
     "files are written",
     kDesktopExportOptions},
};

constexpr Verb kVerbs[] = {
    {"scheme", 0, 0, nullptr, "keep the scheme registry", "",
     "keep the scheme registry that the launcher follows", {}, kSchemeVerbs},
    {"take", 1, 1, take, "print and remove the URLs waiting for a bundle", "BUNDLE",
     "print and remove every URL waiting for BUNDLE, one per line, oldest first"},
    {"watch", 1, 1, watch, "take now and at each broadcast", "BUNDLE",
     "take now and on each of the launcher's broadcasts, until SIGINT or SIGTERM"},
    {"diagnose", 1, 1, diagnose, "show what the launcher would do with a URL", "URL",
     "show what the launcher would do with URL, and why it would not open; changes nothing; "
     "\"-\" reads URL from the standard input, for one too long to be an argument"},
    {"desktop", 0, 0, nullptr, "register the launcher with the desktop", "",
     "register the launcher with the desktop, undo it, check it, or write its files for a "
     "package",
     {}, kDesktopVerbs},
};

const Tool kTool{
    "quorvelctl",
    "Keeps the scheme registry that the Quorvel launcher follows, takes the URLs that it "
    "recorded for an application, and registers the launcher with the desktop.",
    "Exit status: 0 on success, 1 on failure (for diagnose and desktop status: a problem "
    "found), 2 on bad usage.",
    kVerbs};

}  // namespace
}  // namespace quorvel::ctl

int main(int argc, char** argv) {
  using namespace quorvel::ctl;
  quorvel::linux_platform::holdClosedStandardStreams();
  const Parsed parsed = parseCommandLine(kTool, std::vector<std::string>(argv + 1, argv + argc));
  switch (parsed.kind) {
    case Parsed::Kind::Usage: return usageError(parsed.text, parsed.path);
    case Parsed::Kind::Help: return writeOutput(parsed.text) == 0 ? kSuccess : kFailure;
    case Parsed::Kind::Version:
      return writeLine(std::string("quorvelctl ") + quorvel_host_version()) ? kSuccess : kFailure;
    case Parsed::Kind::Run: break;
  }
  return parsed.verb->handler(parsed.invocation);
}
