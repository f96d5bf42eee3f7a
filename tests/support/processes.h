// This user's running processes as /proc shows them: found by the file
// they run, their arguments or their environment, then ended or waited
// for. Processes come and go while /proc is walked; one that ends while it
// is read is simply not found, or shows what was read of it before.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::testing {

namespace fs = std::filesystem;

// One process met on a walk of /proc. The file it runs is read when it is
// met; its arguments and environment when first asked for, then kept.
// Nothing here throws for a process that has ended: what cannot be read
// any more is empty.
class Process {
 public:
  Process(int pid, fs::path executable) : pid_(pid), executable_(std::move(executable)) {}

  int pid() const { return pid_; }

  // The file it runs, as its own mount namespace names it (a sandboxed
  // program shows its path inside the sandbox); empty when that cannot be
  // read: it has ended, or it is a kernel thread.
  const fs::path& executable() const { return executable_; }

  // Whether the file it runs lies somewhere below `folder`.
  bool runsFrom(const fs::path& folder) const;

  // Its command line, the program's name first, each argument whole (an
  // empty one stays); empty once it has ended.
  const std::vector<std::string>& arguments() const;

  // Its environment as it was started, one "NAME=value" entry each; empty
  // once it has ended.
  const std::vector<std::string>& environment() const;

  // Whether `entry`, a whole "NAME=value", is one of its environment's.
  bool hasEnvironmentEntry(const std::string& entry) const;

 private:
  int pid_;
  fs::path executable_;
  mutable std::optional<std::vector<std::string>> arguments_;
  mutable std::optional<std::vector<std::string>> environment_;
};

using ProcessTest = std::function<bool(const Process&)>;

// Holds for a process that runs `program`, a path as the kernel resolved
// it (no link in it).
ProcessTest executableIs(fs::path program);

// Holds for a process whose executable lies somewhere below `folder`.
ProcessTest executableUnder(fs::path folder);

// The ids of this user's processes for which `matches` holds, this one
// among them if it matches, found in one walk of /proc. Throws only when
// /proc itself cannot be listed.
std::vector<int> processesWhere(const ProcessTest& matches);

// Sends SIGKILL to each of this user's processes for which `matches`
// holds, and returns their ids. It does not wait for them to go: a killed
// child stays until its parent reaps it.
std::vector<int> killProcessesWhere(const ProcessTest& matches);

// Waits up to `limit` until exactly `count` of this user's processes
// match; whether they came to within it.
bool waitUntilProcessCountIs(std::size_t count, const ProcessTest& matches,
                             std::chrono::milliseconds limit);

// Waits up to `limit` until none of this user's processes match; whether
// none did within it.
bool waitUntilNoProcessWhere(const ProcessTest& matches, std::chrono::milliseconds limit);

}  // namespace quorvel::testing
