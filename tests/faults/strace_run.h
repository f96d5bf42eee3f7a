// Running a program under strace and reading what strace printed: the
// calls it made, each with a signature that compares between runs, how it
// ended, and which calls may be failed or interrupted as the machine would.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/sandbox.h"

namespace quorvel::testing {

struct Call {
  std::string name;
  std::string signature;  // the call and what it acts on, without run-specific names
  std::string line;       // as strace printed it
  int ordinal = 0;        // among calls of this name, from the process's start
};

// The calls of `trace`, in order; in their signatures each path of
// `places` is replaced by its placeholder.
std::vector<Call> callsIn(const std::string& trace,
                          const std::vector<std::pair<std::string, std::string>>& places);

// Whether two signatures name the same call: a killed or failed call may
// show no more than its name where the clean run showed what it filled in.
bool sameCall(const std::string& listed, const std::string& tried);

// Calls that cannot fail or whose failure is not the program's to handle.
bool isFailable(const std::string& name);

// Whether the call may be failed with an error. strace fails a call by not
// making it; a real failed close still closes, so close is only killed at.
bool canFailWithAnError(const std::string& name);

// An error as the machine would give it for the call (strace's -e inject
// spelling).
std::string errorFor(const std::string& name);

// Whether a signal may interrupt the call of `line` before it did anything.
bool canBeInterrupted(const std::string& name, const std::string& line);

struct Outcome {
  bool ended = false;  // within the bound
  std::optional<int> end;  // exit status, or minus the signal that ended it
  std::string out;
  std::string err;
  std::string trace;
  std::chrono::milliseconds took{};
  bool killedByUs() const;
};

// The contents of `path`, or nothing when it cannot be read.
std::string slurp(const fs::path& path);

// Runs `argv` under strace with `straceOptions`, its standard output and
// error in files of `folder`, for at most `limit`.
Outcome traced(const std::vector<std::string>& straceOptions, const std::vector<std::string>& argv,
               const std::map<std::string, std::string>& env, const fs::path& folder,
               std::chrono::milliseconds limit);

using Files = std::map<std::string, std::string>;  // path under the run → contents

// Every regular file under `folders` of `root`, its run-specific paths
// replaced, so that runs compare.
Files filesUnder(const fs::path& root, const std::vector<std::string>& folders);

// Writes `files` under `root`, the run-specific paths put back.
void writeFiles(const fs::path& root, const Files& files);

}  // namespace quorvel::testing
