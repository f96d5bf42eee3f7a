#include <fcntl.h>
#include <sys/file.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "linux/files.h"
#include "linux/handles.h"
#include "linux/linux_files.h"
#include "linux/system_error.h"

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
  return retryingInterrupted([&] { return stat(path.c_str(), &info); }) == 0 &&
         S_ISDIR(info.st_mode);
}

bool linux_platform::makeFolders(const std::string& path, unsigned mode) {
  // Nearly always there already; one look saves a mkdir per component.
  if (isFolder(path)) return true;
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    if (retryingInterrupted([&] { return mkdir(prefix.c_str(), mode); }) != 0 &&
        errno != EEXIST) {
      return false;
    }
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

// Exclusive flock(2) locks on an open lock file and on its folder,
// released when closed.
class FlockedFile final : public FileLock {
 public:
  FlockedFile(linux_platform::UniqueFd file, linux_platform::UniqueFd folder)
      : file_(std::move(file)), folder_(std::move(folder)) {}

 private:
  linux_platform::UniqueFd file_;
  linux_platform::UniqueFd folder_;
};

}  // namespace

int lockBefore(const std::function<int()>& attempt, std::initializer_list<int> held,
               std::chrono::steady_clock::time_point deadline) {
  auto pause = std::chrono::milliseconds(1);
  while (attempt() != 0) {
    const int error = errno;
    if (error != EINTR && std::find(held.begin(), held.end(), error) == held.end()) return error;
    if (std::chrono::steady_clock::now() > deadline) return kPastDeadline;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  return 0;
}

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
    // "a//b", "a/./b" and "a/../b" name what their canonical form names,
    // the launcher's own bundle included, yet would key and compare apart.
    const std::string_view component =
        std::string_view(prefix).substr(prefix.rfind('/', prefix.size() - 1) + 1);
    if (component.empty() || component == "." || component == "..") {
      linked = true;
      break;
    }
    struct stat info {};
    // Past a missing folder nothing further exists, so nothing is a link.
    if (retryingInterrupted([&] { return lstat(prefix.c_str(), &info); }) != 0) break;
    if (S_ISLNK(info.st_mode)) {
      linked = true;
      break;
    }
    if (end == std::string::npos) break;
  }
  if (!linked) return path;
  char* resolved = nullptr;
  do {
    resolved = realpath(path.c_str(), nullptr);
  } while (resolved == nullptr && errno == EINTR);
  if (resolved == nullptr) return path;
  std::string real(resolved);
  std::free(resolved);
  return real;
}

namespace {

FileRead failedRead(int code, std::string why) {
  return {FileRead::State::Failed, {}, PlatformError::ofFileOperation(code, std::move(why))};
}

// The read that failed with errno `code`, in the system's words.
FileRead failedRead(int code) { return failedRead(code, systemErrorText(code)); }

}  // namespace

FileRead LinuxFiles::lookAtPath(const std::string& path) {
  if (hasNul(path)) return failedRead(EINVAL, "the path holds a NUL byte");
  struct stat info {};
  if (retryingInterrupted([&] { return stat(path.c_str(), &info); }) == 0) {
    return {FileRead::State::Found, {}, {}};
  }
  if (errno == ENOENT) return {};
  return failedRead(errno);
}

FileRead LinuxFiles::readFile(const std::string& path) {
  return linux_platform::readWholeRegularFile(path);
}

FileRead linux_platform::readWholeRegularFile(const std::string& path) {
  if (hasNul(path)) return failedRead(EINVAL, "the path holds a NUL byte");
  // Non-blocking, so that a FIFO put in a file's place cannot stall us.
  const linux_platform::UniqueFd file(retryingInterrupted(
      [&] { return open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); }));
  if (!file) {
    // Only the system's word that nothing is there makes a file missing: a
    // file that failed to open may hold anything.
    if (errno == ENOENT) return {};
    return failedRead(errno);
  }
  const int fd = file.get();
  struct stat info {};
  if (retryingInterrupted([&] { return fstat(fd, &info); }) != 0) return failedRead(errno);
  if (S_ISDIR(info.st_mode)) return failedRead(EISDIR, "it is a folder");
  if (!S_ISREG(info.st_mode)) return failedRead(EINVAL, "it is not a regular file");
  // A file this large (a sparse one costs nothing on disk) is not ours to
  // read: holding it would take the memory the process has, or more.
  const auto tooLarge = [] {
    return failedRead(EFBIG, "it is larger than " + std::to_string(kMaxWholeFileBytes >> 20) +
                                 " MiB, more than is ever read whole");
  };
  if (static_cast<std::uintmax_t>(info.st_size) > kMaxWholeFileBytes) return tooLarge();
  FileRead contents{FileRead::State::Found, {}, {}};
  contents.bytes.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t got = retryingInterrupted([&] { return read(fd, buffer, sizeof buffer); });
    if (got == 0) return contents;
    if (got < 0) return failedRead(errno);
    // It may grow while it is read.
    if (contents.bytes.size() + static_cast<std::size_t>(got) > kMaxWholeFileBytes) {
      return tooLarge();
    }
    contents.bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

std::optional<std::string> linux_platform::readRegularFile(const std::string& path) {
  FileRead read = readWholeRegularFile(path);
  if (read.state != FileRead::State::Found) return std::nullopt;
  return std::move(read.bytes);
}

void linux_platform::holdClosedStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number: this one, since those below it are taken.
    const int held = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (held >= 0 && held != fd) close(held);
  }
}

int linux_platform::writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t wrote =
        retryingInterrupted([&] { return write(fd, data.data(), data.size()); });
    if (wrote < 0) return errno;
    if (wrote == 0) return EIO;
    data.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return 0;
}

int linux_platform::openFile(const char* path, int flags, unsigned mode) {
  int fd = -1;
  do {
    fd = open(path, flags, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int linux_platform::syncFile(int fd) {
  while (fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

namespace {

// The file that a write to `path` replaces: `path` itself, or, when it is a
// symbolic link, the file it finally leads to, so that the link stays.
std::optional<std::string> replacedFile(const std::string& path, int& error) {
  struct stat link {};
  if (retryingInterrupted([&] { return lstat(path.c_str(), &link); }) != 0 ||
      !S_ISLNK(link.st_mode)) {
    return path;
  }
  char* resolved = nullptr;
  do {
    resolved = realpath(path.c_str(), nullptr);
  } while (resolved == nullptr && errno == EINTR);
  if (resolved == nullptr) {
    error = errno;
    return std::nullopt;
  }
  std::string target(resolved);
  std::free(resolved);
  return target;
}

// What a temporary file of ours adds to the replaced file's name: a marker
// no other program uses, so that the sweep below can never take a file of
// the user's, such as ".launcher.plist.backup", for one of ours.
constexpr std::string_view kTemporaryMarker = ".quorvel-tmp-";
constexpr std::size_t kTemporaryRandom = 6;  // the XXXXXX of mkostemp(3)

// Temporary files of ours that a killed rewrite left behind:
// ".<name>.quorvel-tmp-" and mkostemp's six letters or digits, older than
// a minute, so that no rewrite under way is touched. Older versions named
// theirs ".<name>." and six characters, a name users give their own files
// too, so those are left alone.
void removeStaleTemporaryFiles(const std::string& folder, const std::string& name) {
  const linux_platform::Directory entries(opendir(folder.c_str()));
  if (!entries) return;
  const std::string prefix = "." + name + std::string(kTemporaryMarker);
  const time_t now = time(nullptr);
  while (const dirent* entry = readdir(entries.get())) {
    const std::string_view file = entry->d_name;
    if (file.size() != prefix.size() + kTemporaryRandom || !file.starts_with(prefix) ||
        !std::all_of(file.begin() + static_cast<std::ptrdiff_t>(prefix.size()), file.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; })) {
      continue;
    }
    struct stat info {};
    const int folderFd = dirfd(entries.get());
    if (retryingInterrupted([&] {
          return fstatat(folderFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW);
        }) == 0 &&
        S_ISREG(info.st_mode) && now - info.st_mtime > 60) {
      retryingInterrupted([&] { return unlinkat(folderFd, entry->d_name, 0); });
    }
  }
}

}  // namespace

std::optional<PlatformError> LinuxFiles::writeChunks(const DataChunks& chunks, const Url& url) {
  return writeChunksIf(chunks, url, {});
}

std::optional<PlatformError> LinuxFiles::writeChunksIf(const DataChunks& chunks, const Url& url,
                                                       const std::function<bool()>& stillCurrent) {
  auto failure = [&](int error) {
    return PlatformError::ofFileOperation(
        error, "cannot write \"" + url.path() + "\": " + systemErrorText(error));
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
  // The owner always keeps reading and writing: a file its owner may not
  // read (mode 000, say) would be replaced by one no less unreadable, and
  // whatever was just written into it could never be taken out.
  mode_t mode = 0600;
  struct stat old {};
  if (retryingInterrupted([&] { return stat(path.c_str(), &old); }) == 0 &&
      S_ISREG(old.st_mode)) {
    mode = (old.st_mode & 07777) | S_IRUSR | S_IWUSR;
  }
  const std::string pattern =
      folder + "/." + name + std::string(kTemporaryMarker) + std::string(kTemporaryRandom, 'X');
  std::string temporary;
  linux_platform::UniqueFd file(retryingInterrupted([&] {
    // mkostemp(3) fills in the pattern it is given, so each try gets a fresh one.
    temporary = pattern;
    return mkostemp(temporary.data(), O_CLOEXEC);
  }));
  if (!file) return failure(errno);
  const int fd = file.get();
  int error = 0;
  while (error == 0) {
    const auto chunk = chunks();
    if (!chunk) error = EINVAL;
    if (error != 0 || chunk->empty()) break;
    error = linux_platform::writeAll(fd, *chunk);
  }
  if (error == 0 && retryingInterrupted([&] { return fsync(fd); }) != 0) error = errno;
  if (error == 0 && mode != 0600 && retryingInterrupted([&] { return fchmod(fd, mode); }) != 0) {
    error = errno;
  }
  // Closed here, not by the owner, so that a late write error still counts.
  if (close(file.release()) != 0 && error == 0 && errno != EINTR) error = errno;
  if (error == 0 && stillCurrent && !stillCurrent()) {
    unlink(temporary.c_str());
    return PlatformError{EAGAIN,
                         "cannot write \"" + url.path() + "\": it changed while it was rewritten"};
  }
  if (error == 0 &&
      retryingInterrupted([&] { return rename(temporary.c_str(), path.c_str()); }) != 0) {
    error = errno;
  }
  if (error != 0) {
    retryingInterrupted([&] { return unlink(temporary.c_str()); });
    return failure(error);
  }
  // Make the rename itself durable.
  if (const linux_platform::UniqueFd dir(retryingInterrupted(
          [&] { return open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
      dir) {
    retryingInterrupted([&] { return fsync(dir.get()); });
  }
  return std::nullopt;
}

std::variant<std::unique_ptr<FileLock>, PlatformError> LinuxFiles::lockForRewrite(
    const Url& file) {
  const std::string lockPath = file.path() + ".lock";
  auto failure = [&](int code, const std::string& why) {
    return PlatformError::ofFileOperation(code, "cannot lock \"" + file.path() + "\": " + why);
  };
  if (file.path().empty() || hasNul(lockPath)) return failure(ENOENT, systemErrorText(ENOENT));
  // Bounded: a holder that never lets go must not hang the desktop's click.
  const auto deadline = std::chrono::steady_clock::now() + kLockPatience;
  const auto busy = [&](std::string_view why) {
    return PlatformError{ETIMEDOUT, "cannot lock \"" + file.path() + "\": " + std::string(why) +
                                        std::to_string(kLockPatience.count()) + " seconds"};
  };
  // Waits for the flock on `fd`; absent once it is held.
  const auto flockedInTime = [&](int fd) -> std::optional<PlatformError> {
    const int error =
        lockBefore([fd] { return flock(fd, LOCK_EX | LOCK_NB); }, {EWOULDBLOCK}, deadline);
    if (error == kPastDeadline) {
      return busy("the store is locked by another program, which has held it for over ");
    }
    if (error != 0) return failure(error, lockPath + ": " + systemErrorText(error));
    return std::nullopt;
  };
  for (;;) {
    // The lock file is never followed through a link: a link planted there
    // would turn the lock into one nobody else takes.
    linux_platform::UniqueFd lock(retryingInterrupted([&] {
      return open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    }));
    if (!lock) {
      const int error = errno;
      return failure(error, error == ELOOP ? lockPath + " is a symbolic link"
                                           : lockPath + ": " + systemErrorText(error));
    }
    struct stat info {};
    if (retryingInterrupted([&] { return fstat(lock.get(), &info); }) != 0) {
      const int error = errno;
      return failure(error, lockPath + " is not a regular file");
    }
    if (!S_ISREG(info.st_mode)) return failure(EINVAL, lockPath + " is not a regular file");
    if (auto error = flockedInTime(lock.get())) return *error;
    // A lock file removed or replaced while we waited is one the next writer
    // no longer finds: it would lock the file now at the path, and two
    // writers would run at once. The lock counts only when the file locked
    // is still the one at the path; else it is taken again there.
    struct stat now {};
    if (retryingInterrupted([&] { return lstat(lockPath.c_str(), &now); }) == 0 &&
        now.st_dev == info.st_dev &&
        now.st_ino == info.st_ino) {
      // A lock file removed while held is not seen by the writer who then
      // makes a new one. The folder, which cannot go while it holds the
      // store, is locked too, so that writers of this project still take
      // turns then; other writers have the lock file alone.
      const std::string folderPath = lockPath.substr(0, lockPath.rfind('/') + 1).append(".");
      linux_platform::UniqueFd folder(retryingInterrupted(
          [&] { return open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
      if (!folder) {
        const int error = errno;
        return failure(error, lockPath + ": " + systemErrorText(error));
      }
      if (auto error = flockedInTime(folder.get())) return *error;
      return std::unique_ptr<FileLock>(
          std::make_unique<FlockedFile>(std::move(lock), std::move(folder)));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return busy(lockPath + " has been removed or replaced again and again for over ");
    }
  }
}

namespace {

// Whether two regular files hold the same bytes: one file under two names,
// or equal contents. False whenever either cannot be read to the end.
bool sameBytes(const std::string& one, const std::string& other) {
  const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  const linux_platform::UniqueFd first(
      retryingInterrupted([&] { return open(one.c_str(), flags); }));
  const linux_platform::UniqueFd second(
      retryingInterrupted([&] { return open(other.c_str(), flags); }));
  struct stat a {};
  struct stat b {};
  if (!first || !second || retryingInterrupted([&] { return fstat(first.get(), &a); }) != 0 ||
      retryingInterrupted([&] { return fstat(second.get(), &b); }) != 0 ||
      !S_ISREG(a.st_mode) || !S_ISREG(b.st_mode)) {
    return false;
  }
  if (a.st_dev == b.st_dev && a.st_ino == b.st_ino) return true;
  if (a.st_size != b.st_size) return false;
  // Read in step, so that a large store is never held whole.
  const auto readFull = [](int fd, char* into, std::size_t size) -> ssize_t {
    std::size_t got = 0;
    while (got < size) {
      const ssize_t n = read(fd, into + got, size - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return -1;
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
  };
  std::vector<char> left(65536);
  std::vector<char> right(65536);
  for (;;) {
    const ssize_t l = readFull(first.get(), left.data(), left.size());
    const ssize_t r = readFull(second.get(), right.data(), right.size());
    if (l < 0 || r < 0 || l != r) return false;
    if (l == 0) return true;
    if (std::memcmp(left.data(), right.data(), static_cast<std::size_t>(l)) != 0) return false;
  }
}

}  // namespace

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
  if (retryingInterrupted([&] {
        return linkat(AT_FDCWD, path.c_str(), AT_FDCWD, copy.path().c_str(), AT_SYMLINK_FOLLOW);
      }) != 0) {
    const int error = errno;
    // A folder that takes no hard links gets a copy, when the bytes can be
    // read at all.
    const auto bytes = linux_platform::readRegularFile(path);
    struct stat info {};
    if (!bytes || retryingInterrupted([&] { return stat(path.c_str(), &info); }) != 0) {
      return PlatformError::ofFileOperation(error, "cannot keep \"" + path + "\" as \"" +
                                                       copy.path() + "\": " + systemErrorText(error));
    }
    linux_platform::UniqueFd out(retryingInterrupted([&] {
      return open(copy.path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                  info.st_mode & 07777);
    }));
    bool written = out && linux_platform::writeAll(out.get(), *bytes) == 0;
    if (out && (retryingInterrupted([&] { return fsync(out.get()); }) != 0 ||
                (close(out.release()) != 0 && errno != EINTR))) {
      written = false;
    }
    if (!written) {
      retryingInterrupted([&] { return unlink(copy.path().c_str()); });
      return PlatformError{EIO, "cannot keep \"" + path + "\" as \"" + copy.path() + "\""};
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
  // An older copy goes only when a newer one holds the same bytes: each may
  // be the only trace of what a host once wrote, or of a URL recorded in a
  // store that could not be read back. One that cannot be compared stays.
  for (std::size_t i = 0; i + keep < copies.size(); ++i) {
    const std::string older = folder + "/" + copies[i];
    for (std::size_t j = i + 1; j < copies.size(); ++j) {
      if (sameBytes(older, folder + "/" + copies[j])) {
        retryingInterrupted([&] { return unlink(older.c_str()); });
        break;
      }
    }
  }
  return copy;
}

}  // namespace quorvel
