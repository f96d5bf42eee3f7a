#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "linux/bundles.h"
#include "linux/handles.h"
#include "platform/linux/linux_platform.h"

namespace quorvel {
namespace {

// One /proc/<pid> folder, read relative to an open /proc with a system call
// or two per question: the walk asks them of every process the user runs,
// and a desktop may run thousands.
class ProcessFolder {
 public:
  ProcessFolder(int proc, const char* pid) : proc_(proc), pid_(pid) {}

  bool ownedBy(uid_t user) const {
    struct stat info {};
    return fstatat(proc_, pid_.c_str(), &info, 0) == 0 && info.st_uid == user;
  }

  std::optional<std::string> executable() const {
    char target[4096];
    const ssize_t length = readlinkat(proc_, (pid_ + "/exe").c_str(), target, sizeof target);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) return std::nullopt;
    return std::string(target, static_cast<std::size_t>(length));
  }

  std::optional<std::string> commandName() const {
    const linux_platform::UniqueFd file(openat(proc_, (pid_ + "/comm").c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return std::nullopt;
    char name[256];
    const ssize_t length = read(file.get(), name, sizeof name);
    if (length <= 0) return std::nullopt;
    const auto end = std::find(name, name + length, '\n');
    return std::string(name, end);
  }

 private:
  int proc_;
  std::string pid_;
};

// Whether `bundle`, the folder a process runs from, is the bundle at
// `wanted`, by the rule of `applicationWithBundle`.
bool isWantedBundle(const std::string& bundle, const Url& wanted) {
  return samePath(Url::fileURLWithPath(bundle).path(), wanted.path());
}

// One process of the user, or absent when it belongs to someone else, has
// vanished, or cannot be read. A process without an executable to read (a
// kernel thread, another user's process) is passed over with one call.
// When `wanted` names a bundle, only that bundle's application is looked
// at: any other process is passed over after that one call too, and nothing
// else of it is read.
std::optional<RunningApplication> applicationOf(int proc, int pid, const char* pidText,
                                                uid_t user, const Url* wanted) {
  const ProcessFolder folder(proc, pidText);
  const auto executable = folder.executable();
  if (!executable) return std::nullopt;
  const auto bundle = linux_platform::bundleOfExecutable(*executable);
  if (wanted != nullptr && (!bundle || !isWantedBundle(*bundle, *wanted))) return std::nullopt;
  if (!folder.ownedBy(user)) return std::nullopt;
  RunningApplication application;
  application.processIdentifier = pid;
  // Only the bundle's main executable is the application; a helper beside
  // it in Contents/MacOS is another program.
  if (bundle) {
    const auto info = linux_platform::bundleInfo(*bundle);
    if (*executable == linux_platform::bundleExecutable(*bundle, info)) {
      application.bundleURL = Url::fileURLWithPath(*bundle);
      application.localizedName = linux_platform::bundleDisplayName(*bundle, info);
      return application;
    }
  }
  if (wanted != nullptr) return std::nullopt;
  application.localizedName = folder.commandName();
  if (!application.localizedName) return std::nullopt;
  return application;
}

// The user's applications, in the order of their process identifiers; only
// those of the bundle at `wanted` when it is given.
std::vector<RunningApplication> walkProcesses(const Url* wanted) {
  std::vector<RunningApplication> applications;
  const linux_platform::UniqueFd procFolder(open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!procFolder) return applications;
  const int proc = procFolder.get();
  // The stream takes its own descriptor; the folder's stays for openat.
  linux_platform::UniqueFd streamFd(dup(proc));
  const linux_platform::Directory entries(fdopendir(streamFd.get()));
  if (entries) streamFd.release();
  const uid_t user = getuid();
  while (entries) {
    const dirent* entry = readdir(entries.get());
    if (entry == nullptr) break;
    const char* name = entry->d_name;
    const char* end = name + std::strlen(name);
    int pid = 0;
    const auto parsed = std::from_chars(name, end, pid);
    if (parsed.ec != std::errc() || parsed.ptr != end) continue;
    if (auto application = applicationOf(proc, pid, name, user, wanted)) {
      applications.push_back(std::move(*application));
    }
  }
  std::sort(applications.begin(), applications.end(),
            [](const RunningApplication& a, const RunningApplication& b) {
              return a.processIdentifier < b.processIdentifier;
            });
  return applications;
}

}  // namespace

std::vector<RunningApplication> LinuxPlatform::runningApplications() {
  return walkProcesses(nullptr);
}

std::optional<RunningApplication> LinuxPlatform::runningProcessOf(const Url& bundle) {
  // Asked at every hand-off: the walk reads no more of other processes than
  // their executable's path.
  return applicationWithBundle(walkProcesses(&bundle), bundle);
}

std::optional<RunningApplication> LinuxPlatform::holderOfIdentifier(const Url& bundle) {
  // Read once: the identifier and the display name both come from it.
  const auto settings = linux_platform::bundleInfo(bundle.path());
  const DirectRoute route = holderRoute(settings);
  if (!route.holder) return std::nullopt;
  return RunningApplication{route.holderProcess, Url::fileURLWithPath(bundle.path()),
                            linux_platform::bundleDisplayName(bundle.path(), settings)};
}

std::optional<RunningApplication> LinuxPlatform::runningApplicationWithBundle(const Url& bundle) {
  // A process in another PID namespace (another Flatpak instance) is not
  // among ours; the name it holds on the session bus still tells that it
  // runs, and the bus carries URLs to it.
  if (auto running = runningProcessOf(bundle)) return running;
  return holderOfIdentifier(bundle);
}

}  // namespace quorvel
