// Running a program under strace and reading what it printed.
#include "tests/faults/strace_run.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <thread>

namespace quorvel::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The first `count` arguments as strace printed them: each up to a comma
// or the closing parenthesis outside quotes and the <...> of a decoded
// descriptor.
std::vector<std::string> argumentsOf(const std::string& line, std::size_t open,
                                     std::size_t count) {
  std::vector<std::string> arguments;
  int depth = 0;
  bool quoted = false;
  std::size_t start = open + 1;
  for (std::size_t i = start; i < line.size() && arguments.size() < count; ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '\\') ++i;
      else if (c == '"') quoted = false;
      continue;
    }
    const bool last = c == ')' && depth == 0;
    if (c == '"') quoted = true;
    else if (c == '<' || c == '[' || c == '{' || c == '(') ++depth;
    else if (c == '>' || c == ']' || c == '}' || c == ')') --depth;
    if (last || (c == ',' && depth == 0)) {
      arguments.push_back(line.substr(start, i - start));
      if (last) break;
      start = i + 2;
    }
  }
  if (arguments.empty()) arguments.emplace_back();
  return arguments;
}

// How many arguments tell calls of a name apart: one for most (what they
// act on); those that do many things on one descriptor say what in the next.
std::size_t distinguishingArguments(const std::string& name) {
  static const std::map<std::string, std::size_t> many{
      {"epoll_ctl", 3},    {"setsockopt", 3}, {"getsockopt", 3},     {"fcntl", 2},
      {"ioctl", 2},        {"rt_sigaction", 1}, {"rt_sigprocmask", 2}};
  const auto found = many.find(name);
  return found == many.end() ? 1 : found->second;
}

// What a call acts on, comparable between runs: the run's folder is
// replaced, digits are dropped, and of a file's name only what comes before
// its first dot is kept (temporary files get random names).
std::string normalized(std::string argument,
                       const std::vector<std::pair<std::string, std::string>>& places) {
  for (const auto& [path, placeholder] : places) {
    for (auto at = argument.find(path); at != std::string::npos;
         at = argument.find(path, at + placeholder.size())) {
      argument.replace(at, path.size(), placeholder);
    }
  }
  // A string that is no path is data (random bytes, a message): its
  // contents differ from run to run. So does an address, and a buffer is
  // shown as its address when the call failed.
  // A call killed on its entry shows only what it was given, not what it
  // was to fill in.
  if ((argument.starts_with("\"") && !argument.starts_with("\"/")) ||
      argument.starts_with("0x") || argument.empty() || argument.starts_with(" <unfinished")) {
    argument = "?";
  }
  std::string kept;
  bool inName = false;  // after a dot in the last part of a path
  for (std::size_t i = 0; i < argument.size(); ++i) {
    const char c = argument[i];
    // Addresses differ from run to run.
    if (c == '0' && i + 1 < argument.size() && argument[i + 1] == 'x') {
      kept += "0x#";
      for (i += 2; i < argument.size() && std::isxdigit(static_cast<unsigned char>(argument[i]));
           ++i) {
      }
      --i;
      continue;
    }
    if (c == '/') inName = false;
    if (c == '.' && !kept.empty() && kept.back() != '/' && kept.back() != '.') inName = true;
    if (inName && c != '>' && c != '"') continue;
    if (c >= '0' && c <= '9') {
      if (kept.empty() || kept.back() != '#') kept += '#';
      continue;
    }
    kept += c;
  }
  return kept;
}

std::string signatureOf(const std::string& name, const std::vector<std::string>& arguments,
                        const std::vector<std::pair<std::string, std::string>>& places) {
  std::string joined;
  for (const std::string& argument : arguments) {
    joined += (joined.empty() ? "" : ", ") + normalized(argument, places);
  }
  return name + "(" + joined + ")";
}

}  // namespace

// Whether two signatures name the same call: a killed or failed call may
// show no more than its name where the clean run showed what it filled in.
bool sameCall(const std::string& listed, const std::string& tried) {
  if (listed == tried) return true;
  const auto open = listed.find('(');
  if (open == std::string::npos || listed.substr(0, open + 1) != tried.substr(0, open + 1)) {
    return false;
  }
  return listed.substr(open) == "(?)" || tried.substr(open) == "(?)";
}

std::vector<Call> callsIn(const std::string& trace,
                          const std::vector<std::pair<std::string, std::string>>& places) {
  std::vector<Call> calls;
  std::map<std::string, int> seen;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.starts_with("---") || line.starts_with("+++")) continue;
    const auto open = line.find('(');
    if (open == std::string::npos || open == 0) continue;
    const std::string name = line.substr(0, open);
    if (name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos) {
      continue;
    }
    calls.push_back({name, signatureOf(name, argumentsOf(line, open, distinguishingArguments(name)), places), line,
                     ++seen[name]});
  }
  return calls;
}

// How the traced process ended, from strace's last lines: its exit status,
// or the signal that ended it (as a negative number); nullopt if not seen.
std::optional<int> endIn(const std::string& trace) {
  if (const auto at = trace.rfind("+++ exited with "); at != std::string::npos) {
    return std::stoi(trace.substr(at + 16));
  }
  if (const auto at = trace.rfind("+++ killed by SIG"); at != std::string::npos) {
    const std::string name = trace.substr(at + 17, trace.find(' ', at + 17) - at - 17);
    for (int number = 1; number < NSIG; ++number) {
      const char* abbreviation = sigabbrev_np(number);
      if (abbreviation != nullptr && name == abbreviation) return -number;
    }
    return -SIGKILL;
  }
  return std::nullopt;
}

// Calls that cannot fail or whose failure is not the program's to handle.
bool isFailable(const std::string& name) {
  static const std::set<std::string> never{
      "exit", "exit_group", "rt_sigreturn", "getpid", "getppid", "gettid", "getuid", "geteuid",
      "getgid", "getegid", "getpgrp", "umask", "sched_yield", "set_tid_address",
      // The C library ends the process on any error of a futex by design:
      // such an error means its own memory is corrupt.
      "futex",
      // brk never fails as a system call: it returns the old break, which
      // the C library compares. An error number in its place would be taken
      // for the break itself.
      "brk"};
  return !never.contains(name);
}

// Calls whose error strace can give only by not making the call, where the
// real call would have done its work: a failed close still closes, and a
// descriptor left open would keep a pipe from its end for ever.
bool canFailWithAnError(const std::string& name) {
  return isFailable(name) && name != "close";
}

// An error as the machine would give it for the call.
std::string errorFor(const std::string& name) {
  static const std::map<std::string, std::string> errors{
      {"mmap", "ENOMEM"},        {"mremap", "ENOMEM"},     {"brk", "ENOMEM"},
      {"mprotect", "ENOMEM"},    {"munmap", "ENOMEM"},     {"madvise", "ENOMEM"},
      {"socket", "EMFILE"},      {"socketpair", "EMFILE"}, {"epoll_create1", "EMFILE"},
      {"timerfd_create", "EMFILE"}, {"signalfd4", "EMFILE"}, {"eventfd2", "EMFILE"},
      {"pipe2", "EMFILE"},       {"dup", "EMFILE"},        {"dup2", "EMFILE"},
      {"dup3", "EMFILE"},        {"memfd_create", "EMFILE"}, {"pidfd_open", "EMFILE"},
      {"inotify_init1", "EMFILE"}, {"clone", "EAGAIN"},    {"clone3", "EAGAIN"},
      {"vfork", "EAGAIN"},       {"fork", "EAGAIN"},       {"connect", "ECONNREFUSED"},
      {"sendmsg", "ECONNRESET"}, {"recvmsg", "ECONNRESET"}, {"sendto", "ECONNRESET"},
      {"recvfrom", "ECONNRESET"}, {"epoll_ctl", "ENOMEM"}, {"epoll_wait", "EINVAL"},
      {"epoll_pwait", "EINVAL"}, {"epoll_pwait2", "EINVAL"}, {"timerfd_settime", "EINVAL"},
      {"waitid", "ECHILD"},      {"wait4", "ECHILD"},      {"getrandom", "EAGAIN"},
      {"flock", "ENOLCK"},       {"setsockopt", "ENOMEM"}, {"getsockopt", "ENOBUFS"},
      {"ppoll", "ENOMEM"},       {"poll", "ENOMEM"},       {"kill", "EPERM"},
      {"pidfd_send_signal", "EPERM"}, {"prctl", "EINVAL"}, {"ioctl", "ENOTTY"},
      {"fcntl", "EACCES"},       {"rt_sigprocmask", "EINVAL"}, {"rt_sigaction", "EINVAL"},
      {"sigaltstack", "ENOMEM"}, {"prlimit64", "EPERM"},   {"sysinfo", "EFAULT"},
      {"uname", "EFAULT"},       {"clock_gettime", "EINVAL"}, {"getcwd", "ENOENT"},
      {"getsockname", "ENOBUFS"}, {"getpeername", "ENOBUFS"}, {"shutdown", "ENOTCONN"},
      {"clock_nanosleep", "EINVAL"}, {"nanosleep", "EINVAL"}};
  if (const auto found = errors.find(name); found != errors.end()) return found->second;
  // The rest act on files: what they name may be refused, and what they
  // read or write may fail on the device.
  static const std::set<std::string> byPath{
      "open", "openat", "openat2", "creat", "stat", "lstat", "newfstatat", "statx", "access",
      "faccessat", "faccessat2", "readlink", "readlinkat", "mkdir", "mkdirat", "unlink",
      "unlinkat", "rename", "renameat", "renameat2", "link", "linkat", "symlink", "symlinkat",
      "chmod", "fchmodat", "chown", "fchownat", "utimensat", "execve", "statfs",
      "inotify_add_watch", "chdir", "truncate"};
  return byPath.contains(name) ? "EACCES" : "EIO";
}

// Calls that a signal may interrupt before they did anything (EINTR), as
// POSIX and Linux document it: those that wait (on a descriptor, a child, a
// lock, a time) and those that move data or flush it. Opening a file on a
// local disk is never interrupted; nor are fcntl's commands that do not wait.
bool canBeInterrupted(const std::string& name, const std::string& line) {
  static const std::set<std::string> interruptible{
      "read", "readv", "pread64", "write", "writev", "pwrite64", "fsync", "fdatasync",
      "epoll_wait", "epoll_pwait", "epoll_pwait2", "poll", "ppoll", "select", "pselect6",
      "waitid", "wait4", "connect", "accept4", "recvmsg", "sendmsg", "recvfrom", "sendto",
      "flock", "clock_nanosleep", "nanosleep"};
  if (name == "fcntl") return line.find("SETLKW") != std::string::npos;
  return interruptible.contains(name);
}

// ---------------------------------------------------------------------------
// Running one program under strace.


bool Outcome::killedByUs() const { return end == -SIGKILL; }

std::string slurp(const fs::path& path) { return readFile(path).value_or(""); }

// Runs `argv` under strace with `straceOptions`, its standard output and
// error in files of `folder`, for at most `limit`.
Outcome traced(const std::vector<std::string>& straceOptions, const std::vector<std::string>& argv,
               const std::map<std::string, std::string>& env, const fs::path& folder,
               std::chrono::milliseconds limit) {
  std::vector<std::string> full{"/usr/bin/strace", "-q", "-y", "-o", (folder / "trace").string()};
  full.insert(full.end(), straceOptions.begin(), straceOptions.end());
  full.emplace_back("--");
  full.insert(full.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  for (auto& each : full) args.push_back(each.data());
  args.push_back(nullptr);
  std::vector<std::string> envText;
  for (const auto& [key, value] : env) envText.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (auto& each : envText) envp.push_back(each.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (folder / "out").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, (folder / "err").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const auto start = Clock::now();
  pid_t pid = -1;
  const int error = spawnUnblocked(&pid, &actions, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::runtime_error("cannot start strace");

  Outcome outcome;
  int status = 0;
  for (;;) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      outcome.ended = true;
      break;
    }
    if (Clock::now() - start > limit) {
      // strace takes its tracee with it.
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(2ms);
  }
  outcome.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  outcome.out = slurp(folder / "out");
  outcome.err = slurp(folder / "err");
  outcome.trace = slurp(folder / "trace");
  if (outcome.ended) outcome.end = endIn(outcome.trace);
  return outcome;
}

// ---------------------------------------------------------------------------
// The files of a run.

// Every regular file under `folders` of `root`, its run-specific paths
// replaced, so that runs compare.
Files filesUnder(const fs::path& root, const std::vector<std::string>& folders) {
  Files files;
  for (const std::string& folder : folders) {
    std::error_code error;
    for (fs::recursive_directory_iterator it(root / folder, error), end; !error && it != end;
         it.increment(error)) {
      // A file can go while the folder is walked: update-desktop-database,
      // started by a run that was killed, may still be renaming its cache's
      // temporary file into place. That temporary file is the tool's own.
      std::error_code kind;
      if (!it->is_regular_file(kind) || kind) continue;
      if (it->path().filename().string().starts_with(".mimeinfo.cache.")) continue;
      const auto read = readFile(it->path());
      if (!read) continue;
      std::string contents = *read;
      for (auto at = contents.find(root.string()); at != std::string::npos;
           at = contents.find(root.string(), at)) {
        contents.replace(at, root.string().size(), "$RUN");
      }
      files[it->path().lexically_relative(root).string()] = contents;
    }
  }
  return files;
}

void writeFiles(const fs::path& root, const Files& files) {
  for (const auto& [path, contents] : files) {
    std::string text = contents;
    for (auto at = text.find("$RUN"); at != std::string::npos; at = text.find("$RUN", at)) {
      text.replace(at, 4, root.string());
    }
    fs::create_directories((root / path).parent_path());
    writeFile(root / path, text);
  }
}

}  // namespace quorvel::testing
