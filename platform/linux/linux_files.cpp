#include <fcntl.h>
#include <sys/file.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/linux/files.h"
#include "platform/linux/handles.h"
#include "platform/linux/linux_files.h"
#include "platform/linux/system_error.h"

namespace quorvel {
std::optional<std::string> linux_platform::homeDirectory() {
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

std::optional<std::string> linux_platform::xdgFolder(const char* variable,
                                                     std::string_view underHome) {
  const char* value = std::getenv(variable);
  if (value != nullptr && value[0] == '/') return std::string(value);
  const auto home = homeDirectory();
  if (!home) return std::nullopt;
  return *home + "/" + std::string(underHome);
}

bool linux_platform::isFolder(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool linux_platform::makeFolders(const std::string& path, unsigned mode) {
  // Nearly always there already; one look saves a mkdir per component.
  if (isFolder(path)) return true;
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    if (mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) break;
  }
  return isFolder(path);
}

namespace {

// A group name becomes a folder name, so it must be exactly one ordinary
// path component.
bool isSafeComponent(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool hasNul(const std::string& path) { return path.find('\0') != std::string::npos; }

constexpr std::chrono::seconds kLockPatience{10};

// An exclusive flock(2) on an open lock file, released when closed.
class FlockedFile final : public FileLock {
 public:
  explicit FlockedFile(linux_platform::UniqueFd fd) : fd_(std::move(fd)) {}

 private:
  linux_platform::UniqueFd fd_;
};

}  // namespace

std::optional<Url> LinuxFiles::applicationSupportDirectory() {
  const auto dataHome = linux_platform::xdgFolder("XDG_DATA_HOME", ".local/share");
  if (!dataHome) return std::nullopt;
  return Url::fileURLWithPath(*dataHome);
}

std::optional<Url> LinuxFiles::groupContainerLocation(std::string_view group) {
  if (!isSafeComponent(group)) return std::nullopt;
  const auto support = applicationSupportDirectory();
  if (!support) return std::nullopt;
  return support->appendingPathComponent("group-containers").appendingPathComponent(group);
}

std::optional<Url> LinuxFiles::containerURLForSecurityApplicationGroupIdentifier(
    std::string_view group) {
  auto container = groupContainerLocation(group);
  if (!container || !linux_platform::makeFolders(container->path(), 0700)) return std::nullopt;
  return container;
}

std::string LinuxFiles::resolvedPath(const std::string& path) {
  if (path.empty() || path.front() != '/' || hasNul(path)) return path;
  bool linked = false;
  for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const std::string prefix = path.substr(0, end);
    struct stat info {};
    // Past a missing folder nothing further exists, so nothing is a link.
    if (lstat(prefix.c_str(), &info) != 0) break;
    if (S_ISLNK(info.st_mode)) {
      linked = true;
      break;
    }
    if (end == std::string::npos) break;
  }
  if (!linked) return path;
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return path;
  std::string real(resolved);
  std::free(resolved);
  return real;
}

bool LinuxFiles::fileExistsAtPath(const std::string& path) {
  struct stat info {};
  return !hasNul(path) && stat(path.c_str(), &info) == 0;
}

std::optional<std::string> linux_platform::readRegularFile(const std::string& path) {
  if (hasNul(path)) return std::nullopt;
  // Non-blocking, so that a FIFO put in a file's place cannot stall us.
  const linux_platform::UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file) return std::nullopt;
  const int fd = file.get();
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
  return contents;
}

int linux_platform::writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t wrote = write(fd, data.data(), data.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return errno;
    if (wrote == 0) return EIO;
    data.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return 0;
}

std::optional<std::string> LinuxFiles::contentsAtPath(const std::string& path) {
  return linux_platform::readRegularFile(path);
}

namespace {

// The file that a write to `path` replaces: `path` itself, or, when it is a
// symbolic link, the file it finally leads to, so that the link stays.
std::optional<std::string> replacedFile(const std::string& path, int& error) {
  struct stat link {};
  if (lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return path;
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) {
    error = errno;
    return std::nullopt;
  }
  std::string target(resolved);
  std::free(resolved);
  return target;
}

// Temporary files of ours that a killed rewrite left behind: ".<name>."
// and six characters, older than a minute, so that no rewrite under way is
// touched.
void removeStaleTemporaryFiles(const std::string& folder, const std::string& name) {
  const linux_platform::Directory entries(opendir(folder.c_str()));
  if (!entries) return;
  const std::string prefix = "." + name + ".";
  const time_t now = time(nullptr);
  while (const dirent* entry = readdir(entries.get())) {
    const std::string_view file = entry->d_name;
    if (file.size() != prefix.size() + 6 || !file.starts_with(prefix)) continue;
    struct stat info {};
    if (fstatat(dirfd(entries.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(info.st_mode) && now - info.st_mtime > 60) {
      unlinkat(dirfd(entries.get()), entry->d_name, 0);
    }
  }
}

}  // namespace

std::optional<PlatformError> LinuxFiles::writeChunks(const DataChunks& chunks, const Url& url) {
  auto failure = [&](int error) {
    return PlatformError{"cannot write \"" + url.path() + "\": " + systemErrorText(error)};
  };
  if (url.path().empty() || hasNul(url.path())) return failure(ENOENT);
  int linkError = 0;
  const auto replaced = replacedFile(url.path(), linkError);
  if (!replaced) return failure(linkError);
  const Url target = Url::fileURLWithPath(*replaced);
  const std::string& path = target.path();
  const std::string parent = target.deletingLastPathComponent().path();
  const std::string folder = parent.empty() ? "." : parent;
  const std::string name = target.lastPathComponent();
  removeStaleTemporaryFiles(folder, name);

  // The file holds other programs' requests and the scheme registry, so it is
  // never left half-written: the new content goes to a temporary file in the
  // same folder, reaches the disk, and then takes the old file's place in one
  // rename. The temporary file stays private until then; the replaced file's
  // permission bits come just before the rename, and a new file is private.
  mode_t mode = 0600;
  struct stat old {};
  if (stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) mode = old.st_mode & 07777;
  std::string temporary = folder + "/." + name + ".XXXXXX";
  linux_platform::UniqueFd file(mkostemp(temporary.data(), O_CLOEXEC));
  if (!file) return failure(errno);
  const int fd = file.get();
  int error = 0;
  while (error == 0) {
    const auto chunk = chunks();
    if (!chunk) error = EINVAL;
    if (error != 0 || chunk->empty()) break;
    error = linux_platform::writeAll(fd, *chunk);
  }
  if (error == 0 && fsync(fd) != 0) error = errno;
  if (error == 0 && mode != 0600 && fchmod(fd, mode) != 0) error = errno;
  // Closed here, not by the owner, so that a late write error still counts.
  if (close(file.release()) != 0 && error == 0 && errno != EINTR) error = errno;
  if (error == 0 && rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    unlink(temporary.c_str());
    return failure(error);
  }
  // Make the rename itself durable.
  if (const linux_platform::UniqueFd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      dir) {
    fsync(dir.get());
  }
  return std::nullopt;
}

std::variant<std::unique_ptr<FileLock>, PlatformError> LinuxFiles::lockForRewrite(
    const Url& file) {
  const std::string lockPath = file.path() + ".lock";
  auto failure = [&](const std::string& why) {
    return PlatformError{"cannot lock \"" + file.path() + "\": " + why};
  };
  if (file.path().empty() || hasNul(lockPath)) return failure(systemErrorText(ENOENT));
  // The lock file is never followed through a link: a link planted there
  // would turn the lock into one nobody else takes.
  linux_platform::UniqueFd lock(
      open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!lock) {
    const int error = errno;
    return failure(error == ELOOP ? lockPath + " is a symbolic link"
                                  : lockPath + ": " + systemErrorText(error));
  }
  struct stat info {};
  if (fstat(lock.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return failure(lockPath + " is not a regular file");
  }
  // Bounded: a holder that never lets go must not hang the desktop's click.
  const auto deadline = std::chrono::steady_clock::now() + kLockPatience;
  auto pause = std::chrono::milliseconds(1);
  while (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error != EWOULDBLOCK && error != EINTR) {
      return failure(lockPath + ": " + systemErrorText(error));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      PlatformError busy = failure("the store is locked by another program, which has held it for over " +
                                   std::to_string(kLockPatience.count()) + " seconds");
      busy.busy = true;
      return busy;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  return std::unique_ptr<FileLock>(std::make_unique<FlockedFile>(std::move(lock)));
}

std::variant<Url, PlatformError> LinuxFiles::keepCopyBeside(const Url& file,
                                                               std::string_view marker,
                                                               std::size_t keep) {
  const std::string& path = file.path();
  const std::string folder = file.deletingLastPathComponent().path();
  const std::string prefix = file.lastPathComponent() + std::string(marker);
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm utc{};
  gmtime_r(&now.tv_sec, &utc);
  char stamp[64];
  const std::size_t length = strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &utc);
  snprintf(stamp + length, sizeof stamp - length, ".%06ldZ", now.tv_nsec / 1000);
  const Url copy = Url::fileURLWithPath(folder + "/" + prefix + stamp);
  // A second name for the same file keeps its bytes and mode without reading
  // them: the rewrite then replaces only the store's own name.
  if (linkat(AT_FDCWD, path.c_str(), AT_FDCWD, copy.path().c_str(), AT_SYMLINK_FOLLOW) != 0) {
    const int error = errno;
    // A folder that takes no hard links gets a copy, when the bytes can be
    // read at all.
    const auto bytes = linux_platform::readRegularFile(path);
    struct stat info {};
    if (!bytes || stat(path.c_str(), &info) != 0) {
      return PlatformError{"cannot keep \"" + path + "\" as \"" + copy.path() +
                           "\": " + systemErrorText(error)};
    }
    linux_platform::UniqueFd out(
        open(copy.path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, info.st_mode & 07777));
    bool written = out && linux_platform::writeAll(out.get(), *bytes) == 0;
    if (out && (fsync(out.get()) != 0 || close(out.release()) != 0)) written = false;
    if (!written) {
      unlink(copy.path().c_str());
      return PlatformError{"cannot keep \"" + path + "\" as \"" + copy.path() + "\""};
    }
  }
  // Only the newest few: their names sort by time.
  std::vector<std::string> copies;
  if (const linux_platform::Directory entries(opendir(folder.c_str())); entries) {
    while (const dirent* entry = readdir(entries.get())) {
      if (std::string_view(entry->d_name).starts_with(prefix)) copies.emplace_back(entry->d_name);
    }
  }
  std::sort(copies.begin(), copies.end());
  for (std::size_t i = 0; i + keep < copies.size(); ++i) {
    unlink((folder + "/" + copies[i]).c_str());
  }
  return copy;
}

}  // namespace quorvel
