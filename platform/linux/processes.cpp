#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "platform/linux/bundles.h"
#include "platform/linux/linux_platform.h"

namespace quorvel {
namespace {

std::vector<int> processIdentifiers() {
  std::vector<int> pids;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return pids;
  while (const dirent* entry = readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    pids.push_back(std::stoi(name));
  }
  closedir(proc);
  std::sort(pids.begin(), pids.end());
  return pids;
}

std::optional<std::string> executableOf(const std::string& procDir) {
  std::string target(4096, '\0');
  const ssize_t length = readlink((procDir + "/exe").c_str(), target.data(), target.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return std::nullopt;
  target.resize(static_cast<std::size_t>(length));
  return target;
}

std::optional<std::string> commandNameOf(const std::string& procDir) {
  std::ifstream in(procDir + "/comm");
  std::string name;
  if (!in || !std::getline(in, name)) return std::nullopt;
  return name;
}

// One process of the user, or absent when it belongs to someone else, has
// vanished, or cannot be read.
std::optional<RunningApplication> applicationOf(int pid, uid_t user) {
  const std::string procDir = "/proc/" + std::to_string(pid);
  struct stat info {};
  if (stat(procDir.c_str(), &info) != 0 || info.st_uid != user) return std::nullopt;
  RunningApplication application;
  application.processIdentifier = pid;
  if (const auto executable = executableOf(procDir)) {
    if (const auto bundle = linux_platform::bundleOfExecutable(*executable)) {
      application.bundleURL = Url::fileURLWithPath(*bundle);
      application.localizedName = linux_platform::bundleDisplayName(*bundle);
      return application;
    }
  }
  application.localizedName = commandNameOf(procDir);
  if (!application.localizedName) return std::nullopt;
  return application;
}

}  // namespace

std::vector<RunningApplication> LinuxPlatform::runningApplications() {
  std::vector<RunningApplication> applications;
  const uid_t user = getuid();
  for (const int pid : processIdentifiers()) {
    if (auto application = applicationOf(pid, user)) {
      applications.push_back(std::move(*application));
    }
  }
  return applications;
}

}  // namespace quorvel
