#include <fcntl.h>
#include <sys/file.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/linux/files.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/system_error.h"

namespace quorvel {
namespace {

std::optional<std::string> homeDirectory() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::string(home);
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

// A group name becomes a folder name, so it must be exactly one ordinary
// path component.
bool isSafeComponent(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool makeFolders(const std::string& path) {
  struct stat existing {};
  // Nearly always there already; one look saves a mkdir per component.
  if (stat(path.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) return true;
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) break;
  }
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool hasNul(const std::string& path) { return path.find('\0') != std::string::npos; }

constexpr std::chrono::seconds kLockPatience{3};

// An exclusive flock(2) on an open lock file, released when closed.
class FlockedFile final : public FileLock {
 public:
  explicit FlockedFile(int fd) : fd_(fd) {}
  ~FlockedFile() override { close(fd_); }
  FlockedFile(const FlockedFile&) = delete;
  FlockedFile& operator=(const FlockedFile&) = delete;

 private:
  int fd_;
};

}  // namespace

std::optional<Url> LinuxPlatform::applicationSupportDirectory() {
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  if (dataHome != nullptr && dataHome[0] == '/') return Url::fileURLWithPath(dataHome);
  const auto home = homeDirectory();
  if (!home) return std::nullopt;
  return Url::fileURLWithPath(*home + "/.local/share");
}

std::optional<Url> LinuxPlatform::containerURLForSecurityApplicationGroupIdentifier(
    std::string_view group) {
  if (!isSafeComponent(group)) return std::nullopt;
  const auto support = applicationSupportDirectory();
  if (!support) return std::nullopt;
  const Url container =
      support->appendingPathComponent("group-containers").appendingPathComponent(group);
  if (!makeFolders(container.path())) return std::nullopt;
  return container;
}

bool LinuxPlatform::fileExistsAtPath(const std::string& path) {
  struct stat info {};
  return !hasNul(path) && stat(path.c_str(), &info) == 0;
}

std::optional<std::string> linux_platform::readRegularFile(const std::string& path) {
  if (hasNul(path)) return std::nullopt;
  // Non-blocking, so that a FIFO put in a file's place cannot stall us.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> contents;
  struct stat info {};
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    contents.emplace();
    contents->reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    for (;;) {
      const ssize_t got = read(fd, buffer, sizeof buffer);
      if (got > 0) {
        contents->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0) {
        break;
      } else if (errno != EINTR) {
        contents.reset();
        break;
      }
    }
  }
  close(fd);
  return contents;
}

std::optional<std::string> LinuxPlatform::contentsAtPath(const std::string& path) {
  return linux_platform::readRegularFile(path);
}

std::optional<PlatformError> LinuxPlatform::writeData(std::string_view data, const Url& url) {
  const std::string& path = url.path();
  auto failure = [&](int error) {
    return PlatformError{"cannot write \"" + path + "\": " + systemErrorText(error)};
  };
  if (path.empty() || hasNul(path)) return failure(ENOENT);
  const std::string parent = url.deletingLastPathComponent().path();
  const std::string folder = parent.empty() ? "." : parent;
  const std::string name = url.lastPathComponent();

  // The file holds other programs' requests and the scheme registry, so it is
  // never left half-written: the new content goes to a temporary file in the
  // same folder, reaches the disk, and then takes the old file's place in one
  // rename. A replaced file keeps its permission bits; a new one is private.
  mode_t mode = 0600;
  struct stat old {};
  if (stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) mode = old.st_mode & 07777;
  std::string temporary = folder + "/." + name + ".XXXXXX";
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return failure(errno);
  int error = fchmod(fd, mode) == 0 ? 0 : errno;
  for (std::size_t done = 0; error == 0 && done < data.size();) {
    const ssize_t wrote = write(fd, data.data() + done, data.size() - done);
    if (wrote < 0 && errno != EINTR) error = errno;
    if (wrote > 0) done += static_cast<std::size_t>(wrote);
  }
  if (error == 0 && fsync(fd) != 0) error = errno;
  if (close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
  if (error == 0 && rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    unlink(temporary.c_str());
    return failure(error);
  }
  // Make the rename itself durable.
  if (const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return std::nullopt;
}

std::unique_ptr<FileLock> LinuxPlatform::lockForRewrite(const Url& file) {
  const std::string lockPath = file.path() + ".lock";
  if (file.path().empty() || hasNul(lockPath)) return nullptr;
  const int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return nullptr;
  // Bounded: a holder that never lets go must not hang the desktop's click.
  const auto deadline = std::chrono::steady_clock::now() + kLockPatience;
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if ((errno != EWOULDBLOCK && errno != EINTR) ||
        std::chrono::steady_clock::now() > deadline) {
      close(fd);
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return std::make_unique<FlockedFile>(fd);
}

}  // namespace quorvel
