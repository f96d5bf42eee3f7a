// A temporary folder per test, with helpers to lay out application bundles
// around the test target program and to run processes in it.
#pragma once

#include <gtest/gtest.h>
#include <spawn.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::testing {

namespace fs = std::filesystem;

class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void writeFile(const fs::path& path, const std::string& contents);
std::optional<std::string> readFile(const fs::path& path);

// Lays out <bundle>/Contents/MacOS/<executable> as a copy of the test target
// program, and an Info.plist when `infoPlist` is not empty.
void makeTargetBundle(const fs::path& bundle, const std::string& executable,
                      const std::string& infoPlist = "");

// A scheme registration, for the registry of a group store.
std::string registrationXML(const std::string& scheme, const fs::path& bundle, bool sandboxed);
// A group store whose scheme registry holds `registrations`.
std::string registryStoreXML(const std::string& registrations);

// The receipts the target program left in `folder`: one argument list per run
// (the process id first), keyed by program name.
std::multimap<std::string, std::vector<std::string>> receipts(const fs::path& folder);

// Waits up to `limit` for `count` receipts in `folder`.
bool waitForReceipts(const fs::path& folder, std::size_t count,
                     std::chrono::milliseconds limit = std::chrono::seconds(10));

// Waits up to `limit` until a server accepts connections at the unix
// socket `socket`. The file alone is not enough: a bus daemon or proxy
// binds it before it listens, and a connection between the two is refused.
bool waitUntilListening(const fs::path& socket,
                        std::chrono::milliseconds limit = std::chrono::seconds(10));

struct Finished {
  int status = -1;  // exit status, or -1 when killed or not reaped
  std::string output;
};

// posix_spawn of `argv` in `envp` with `actions`, the child starting with
// no signal blocked, whatever the test blocks; posix_spawn's result.
int spawnUnblocked(pid_t* pid, const posix_spawn_file_actions_t* actions, char* const argv[],
                   char* const envp[]);

// A child process with its standard output on a pipe.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  int pid() const { return pid_; }
  // Waits up to `limit` for the process to end; kills it past that.
  Finished wait(std::chrono::milliseconds limit = std::chrono::seconds(10));
  void signal(int number);
  bool runningAfter(std::chrono::milliseconds delay);

 private:
  int pid_ = -1;
  int output_ = -1;
  bool reaped_ = false;
};

// Waits up to ten seconds until the `field` line of /proc/<pid>/status (a
// signal mask such as "SigBlk" or "SigIgn") holds `signal`.
bool waitForSignalInMask(int pid, const std::string& field, int signal);

// The environment of this test process with `overrides` applied; a value of
// "<unset>" removes the variable.
std::map<std::string, std::string> environmentWith(
    const std::map<std::string, std::string>& overrides);

}  // namespace quorvel::testing
