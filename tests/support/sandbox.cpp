/*
 * Gives tests a scratch folder, fixture files, and child processes whose output and exit they can
 * check. A child is spawned with a full argument list and environment, its standard output goes
 * into a pipe, and waiting on it drains that pipe before collecting the exit status. The waiting
 * helpers poll against a steady-clock deadline and report a timeout as false instead of throwing.
 * Failing to make the folder, the pipe or the child throws, since a test cannot go on without
 * them.
 */
#include "tests/support/sandbox.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <thread>

extern char** environ;

namespace quorvel::testing {

TempFolder::TempFolder() {
  std::string pattern = (fs::temp_directory_path() / "quorvel-test-XXXXXX").string();
  // mkdtemp replaces the six X's in place, so after the call the string holds the path of the
  // folder it made.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  // A test may have taken the owner's rights off the folder, and without them its entries cannot
  // be listed or removed. Only the top folder gets them back. Errors go into a code because a
  // destructor must not throw.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path_, ignored);
}

void writeFile(const fs::path& path, const std::string& contents) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
}

std::optional<std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void makeTargetBundle(const fs::path& bundle, const std::string& executable,
                      const std::string& infoPlist) {
  const fs::path macos = bundle / "Contents" / "MacOS";
  fs::create_directories(macos);
  fs::copy_file(QUORVEL_TEST_TARGET, macos / executable, fs::copy_options::overwrite_existing);
  // An empty `infoPlist` means that none is written.
  if (!infoPlist.empty()) writeFile(bundle / "Contents" / "Info.plist", infoPlist);
}

std::string registrationXML(const std::string& scheme, const fs::path& bundle, bool sandboxed) {
  return "<key>" + scheme + "</key><dict><key>URL</key><string>" + bundle.string() +
         "</string><key>Sandbox</key>" + (sandboxed ? "<true/>" : "<false/>") + "</dict>";
}

std::string registryStoreXML(const std::string& registrations) {
  return "<plist version=\"1.0\"><dict><key>scheme_register</key><dict>" + registrations +
         "</dict></dict></plist>";
}

std::multimap<std::string, std::vector<std::string>> receipts(const fs::path& folder) {
  std::multimap<std::string, std::vector<std::string>> out;
  if (!fs::exists(folder)) return out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename();
    if (name.ends_with(".tmp")) continue;
    std::ifstream in(entry.path());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // The key is the file name up to its last dot: "mail.42" is filed under "mail", and a name
    // without a dot is kept whole. Several receipts with the same key all stay, as this is a
    // multimap.
    out.emplace(name.substr(0, name.rfind('.')), lines);
  }
  return out;
}

bool waitForReceipts(const fs::path& folder, std::size_t count,
                     std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // More than `count` also satisfies the wait. The folder is read before the clock, so even a zero
  // limit gets one look.
  while (receipts(folder).size() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool waitUntilListening(const fs::path& socket, std::chrono::milliseconds limit) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socket.string();
  // The path must leave room for the NUL that the zeroed address supplies after it; a longer one
  // would be cut short.
  if (path.size() >= sizeof address.sun_path) return false;
  path.copy(address.sun_path, path.size());
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // A fresh socket for each attempt, because the state of one whose connect failed is
    // unspecified.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool accepted =
        connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    if (accepted) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool waitForSignalInMask(int pid, const std::string& field, int signal) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto status = readFile("/proc/" + std::to_string(pid) + "/status");
    const auto at = status ? status->find(field + ":\t") : std::string::npos;
    if (at != std::string::npos) {
      // Skips the colon and the tab, then reads the mask's 16 hex digits. Signal n is bit n - 1:
      // for SIGTERM, 15, the test is against 0x4000.
      const unsigned long long mask =
          std::stoull(status->substr(at + field.size() + 2, 16), nullptr, 16);
      if (mask & (1ULL << (signal - 1))) return true;
    }
    std::this_thread::yield();
  }
  return false;
}

std::map<std::string, std::string> environmentWith(
    const std::map<std::string, std::string>& overrides) {
  std::map<std::string, std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const auto equals = text.find('=');
    if (equals != std::string::npos) env[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [key, value] : overrides) {
    // This marker removes the variable, whereas an empty value leaves it set but empty.
    if (value == "<unset>") {
      env.erase(key);
    } else {
      env[key] = value;
    }
  }
  return env;
}

// A spawned program inherits the caller's signal mask, so signals blocked here would stay blocked
// there; it starts with an empty mask instead. `argv[0]` must be a path, as PATH is not searched.
// Returns an error number, 0 on success.
int spawnUnblocked(pid_t* pid, const posix_spawn_file_actions_t* actions, char* const argv[],
                   char* const envp[]) {
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  const int error = posix_spawn(pid, argv[0], actions, &attributes, argv, envp);
  posix_spawnattr_destroy(&attributes);
  return error;
}

Child::Child(const std::vector<std::string>& argv,
             const std::map<std::string, std::string>& env) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both pipe ends close on exec, but the copy made as descriptor 1 does not, so the child keeps
  // just its standard output.
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  std::vector<std::string> envText;
  for (const auto& [key, value] : env) envText.push_back(key + "=" + value);
  std::vector<char*> envp;
  // Pointers are taken once `envText` is complete, since growing it could move the strings they
  // point into.
  for (auto& text : envText) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const int error = spawnUnblocked(&pid_, &actions, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // While this process held the writing end, reading could never reach the end of the output.
  close(pipeFds[1]);
  output_ = pipeFds[0];
  if (error != 0) throw std::runtime_error("spawn failed: " + argv[0]);
}

Child::~Child() {
  // Once reaped, the pid may belong to another process, so it must not be signalled.
  if (!reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  close(output_);
}

Finished Child::wait(std::chrono::milliseconds limit) {
  Finished result;
  // One deadline covers both the reading and the wait for the exit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Read until the pipe closes: the launcher's children must not hold it.
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd fd{output_, POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[4096];
    const ssize_t got = read(output_, buffer, sizeof buffer);
    if (got <= 0) break;
    result.output.append(buffer, static_cast<std::size_t>(got));
  }
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      // Out of time: the child is killed and reaped, and the result carries the output so far with
      // its status left as initialised. A child ended by a signal leaves the status alone too.
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      reaped_ = true;
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  reaped_ = true;
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

void Child::signal(int number) { kill(pid_, number); }

bool Child::runningAfter(std::chrono::milliseconds delay) {
  std::this_thread::sleep_for(delay);
  if (reaped_) return false;
  // Zero means that it still runs; otherwise this call has reaped it, which must be recorded.
  if (waitpid(pid_, nullptr, WNOHANG) == 0) return true;
  reaped_ = true;
  return false;
}

}  // namespace quorvel::testing
