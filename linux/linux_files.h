// The file operations on Linux: XDG folders for Application Support and the
// group containers, atomic replacement, flock(2) for the rewrite lock. They
// need no event loop and keep no state, so a host library uses them as they
// are, without the launcher's platform.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>

#include "platform/files.h"

namespace quorvel {

// What `lockBefore` gives when the lock was still held at the deadline:
// no errno value, so that a lock call's own ETIMEDOUT (a network file
// system's lock service that did not answer) is never taken for another
// holder.
inline constexpr int kPastDeadline = -1;

// Tries `attempt`, a lock call that does not block (0 when it took the
// lock, else -1 with errno set), until it takes the lock or `deadline`
// passes, pausing 1 ms and then twice as long each time, up to 20 ms.
// EINTR and the errno values in `held` (another holder) are tried again.
// 0 once taken, kPastDeadline when still held at the deadline, or the
// errno of an attempt that failed otherwise.
int lockBefore(const std::function<int()>& attempt, std::initializer_list<int> held,
               std::chrono::steady_clock::time_point deadline);

class LinuxFiles final : public Files {
 public:
  // $XDG_DATA_HOME when it is absolute, else ~/.local/share.
  std::optional<Url> applicationSupportDirectory() override;
  // <Application Support>/group-containers/<group>, created (0700) when
  // missing; absent for a group that is not one plain folder name.
  std::optional<Url> containerURLForSecurityApplicationGroupIdentifier(
      std::string_view group) override;
  // Where that container lies, without creating anything.
  std::optional<Url> groupContainerLocation(std::string_view group);
  // One lstat(2) per folder on the way, and realpath(3) only for a path
  // that meets a link.
  std::string resolvedPath(const std::string& path) override;
  // stat(2): missing only on ENOENT.
  FileRead lookAtPath(const std::string& path) override;
  // `linux_platform::readWholeRegularFile`.
  FileRead readFile(const std::string& path) override;
  std::optional<PlatformError> writeChunks(const DataChunks& chunks, const Url& url) override;
  // writeChunks for a file that other programs rewrite without the lock:
  // the new file takes the old one's place only when `stillCurrent`, asked
  // just before, says that the file there is still the one the new content
  // was made from. Otherwise nothing is replaced and the answer is an
  // error, so that an edit made from an earlier read never undoes theirs.
  std::optional<PlatformError> writeChunksIf(const DataChunks& chunks, const Url& url,
                                             const std::function<bool()>& stillCurrent);
  // An exclusive flock(2) on "<file>.lock", never followed through a link,
  // taken again when that file was removed or replaced while waited for,
  // and one on the folder that holds it, so that this project's writers
  // still take turns when another program removes the lock file.
  std::variant<std::unique_ptr<FileLock>, PlatformError> lockForRewrite(
      const Url& file) override;
  std::variant<Url, PlatformError> keepCopyBeside(const Url& file, std::string_view marker,
                                                  std::size_t keep) override;
};

}  // namespace quorvel
