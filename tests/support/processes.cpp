#include "tests/support/processes.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace quorvel::testing {
namespace {

// The whole of a file under /proc, or nothing when it cannot be opened or
// read: a process that ends between the two fails its read (ESRCH), which
// a stream would report by throwing.
std::optional<std::string> readProcFile(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      text.append(buffer, static_cast<std::size_t>(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      ::close(fd);
      if (got < 0) return std::nullopt;
      return text;
    }
  }
}

// The NUL-separated strings of `text`; the last one need not end with NUL,
// as a process that rewrote its command line may leave it.
std::vector<std::string> splitAtNul(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    parts.emplace_back(text, start, end - start);
    start = end + 1;
  }
  return parts;
}

// Whether the process whose /proc folder is `folder` has this process's
// real user, by its status, which every process shows whatever it allows
// of the rest.
bool ofThisUser(const fs::path& folder) {
  const std::optional<std::string> status = readProcFile(folder / "status");
  if (!status) return false;
  const std::size_t at = status->find("\nUid:\t");
  if (at == std::string::npos) return false;
  const std::size_t start = at + 6;
  const std::size_t end = status->find_first_not_of("0123456789", start);
  return status->compare(start, end - start, std::to_string(::getuid())) == 0;
}

}  // namespace

bool Process::runsFrom(const fs::path& folder) const {
  return executable_.string().starts_with(folder.string() + "/");
}

const std::vector<std::string>& Process::arguments() const {
  if (!arguments_) {
    arguments_ =
        splitAtNul(readProcFile("/proc/" + std::to_string(pid_) + "/cmdline").value_or(""));
  }
  return *arguments_;
}

const std::vector<std::string>& Process::environment() const {
  if (!environment_) {
    environment_ =
        splitAtNul(readProcFile("/proc/" + std::to_string(pid_) + "/environ").value_or(""));
  }
  return *environment_;
}

bool Process::hasEnvironmentEntry(const std::string& entry) const {
  const std::vector<std::string>& entries = environment();
  return std::find(entries.begin(), entries.end(), entry) != entries.end();
}

ProcessTest executableIs(fs::path program) {
  return [program = std::move(program)](const Process& process) {
    return process.executable() == program;
  };
}

ProcessTest executableUnder(fs::path folder) {
  return [folder = std::move(folder)](const Process& process) { return process.runsFrom(folder); };
}

std::vector<int> processesWhere(const ProcessTest& matches) {
  std::vector<int> pids;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (!ofThisUser(entry.path())) continue;
    std::error_code error;
    fs::path executable = fs::read_symlink(entry.path() / "exe", error);
    if (error) executable.clear();
    const Process process(std::stoi(name), std::move(executable));
    if (matches(process)) pids.push_back(process.pid());
  }
  return pids;
}

std::vector<int> killProcessesWhere(const ProcessTest& matches) {
  const std::vector<int> pids = processesWhere(matches);
  for (const int pid : pids) ::kill(pid, SIGKILL);
  return pids;
}

bool waitUntilProcessCountIs(std::size_t count, const ProcessTest& matches,
                             std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (processesWhere(matches).size() == count) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool waitUntilNoProcessWhere(const ProcessTest& matches, std::chrono::milliseconds limit) {
  return waitUntilProcessCountIs(0, matches, limit);
}

}  // namespace quorvel::testing
