// The file operations that the request store needs, and nothing more: the
// platform offers them to the launcher, and a host library can offer them
// without the launcher's whole platform.
//
// Nothing here throws: a missing answer is an absent value, a failure an
// error value.
#pragma once

#include <cerrno>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "values/url.h"

namespace quorvel {

// Why a request failed: a code for the program, and words for a line of
// output.
struct PlatformError {
  // An errno value: the failing system call's own; ETIMEDOUT when another
  // program held a lock for too long; E2BIG when URLs could reach an
  // application only as its arguments and are too long for that; otherwise
  // the value nearest to what went wrong (EINVAL, EIO, ENOENT, ...). A file
  // operation never carries ETIMEDOUT or E2BIG of its own (see
  // `ofFileOperation`).
  int code = 0;
  std::string localizedDescription;

  // The error of a file operation whose system call failed with errno
  // `error`, in `words`. A system call's own ETIMEDOUT (a network file
  // system that gave up) or E2BIG is carried as EIO: those two codes stand
  // for a lock held too long and for arguments too long, and a read that
  // timed out must not send a caller to try again later as if the store
  // were only busy. The words keep the system's own.
  static PlatformError ofFileOperation(int error, std::string words) {
    return {error == ETIMEDOUT || error == E2BIG ? EIO : error, std::move(words)};
  }

  // Whether the request failed only because another program held a lock for
  // too long: trying again later may succeed.
  bool isBusy() const { return code == ETIMEDOUT; }

  // Whether the URLs were too long for an application's arguments, the only
  // road left to it: another road may still carry them.
  bool isTooLongForArguments() const { return code == E2BIG; }
};

// What one look at a path, or one read of a whole file, found.
struct FileRead {
  enum class State {
    Found,    // there is a file; a read holds all of its bytes
    Missing,  // nothing is at the path
    Failed,   // something may be there, but it could not be looked at or read
  };
  State state = State::Missing;
  std::string bytes;
  PlatformError error;  // when failed: why
};

// Held while a shared file is rewritten; released when destroyed.
class FileLock {
 public:
  virtual ~FileLock() = default;
};

class Files {
 public:
  virtual ~Files() = default;

  // The user's Application Support folder; absent when the user has none.
  // Nothing is created.
  virtual std::optional<Url> applicationSupportDirectory() = 0;

  // The shared folder of an application group; absent when the process may
  // not use that group or the folder cannot be had.
  virtual std::optional<Url> containerURLForSecurityApplicationGroupIdentifier(
      std::string_view group) = 0;

  // `path` as realpath(3) gives it, every symbolic link followed and every
  // ".", ".." and empty component gone, when any of its folders or the path
  // itself is a link or it holds such a component: a running application's
  // path never does, so only this form compares and keys alike. Otherwise
  // `path` itself, byte for byte, so that a canonical path keeps its exact
  // text (a relative path and the Unicode form included). A path that
  // cannot be resolved (a link to nothing, a loop, a missing folder) is
  // returned as given. Nothing is changed.
  virtual std::string resolvedPath(const std::string& path) = 0;

  // Whether anything at all exists at the path, links followed: `Found`
  // (with no bytes) when something does, `Missing` only when the system
  // says nothing is there, else `Failed`: a look that failed says nothing
  // either way.
  virtual FileRead lookAtPath(const std::string& path) = 0;

  // The whole regular file at the path. `Missing` only when the system says
  // nothing is there; `Failed` for anything else that kept the file from
  // being read whole (a failed open or read, a folder, FIFO or device in
  // its place), so that a caller never takes a file it could not read for
  // one that is absent or empty.
  virtual FileRead readFile(const std::string& path) = 0;

  // Replaces the whole file at the URL with `data`, creating the file but no
  // folder on the way. Readers see the old content or the new, never a part;
  // a file reached through a symbolic link is replaced where the link leads.
  // Absent on success.
  std::optional<PlatformError> writeData(std::string_view data, const Url& url) {
    bool given = false;
    return writeChunks(
        [&]() -> std::optional<std::string_view> {
          if (given) return std::string_view();
          given = true;
          return data;
        },
        url);
  }

  // Yields the next piece of new content; an empty piece ends it. Absent
  // when the content cannot be made, which abandons the write.
  using DataChunks = std::function<std::optional<std::string_view>()>;

  // `writeData` with the content given piece by piece, so that a large file
  // need not be held whole. A piece stays valid until the next is asked for.
  virtual std::optional<PlatformError> writeChunks(const DataChunks& chunks, const Url& url) = 0;

  // The advisory lock that every program rewriting the file at `file` takes
  // from its read to its replace. Waits a bounded time (about ten seconds);
  // an error when the lock is still held by then, or when its file cannot be
  // used safely. A caller never rewrites the file without it.
  virtual std::variant<std::unique_ptr<FileLock>, PlatformError> lockForRewrite(
      const Url& file) = 0;

  // Keeps the bytes of the file at `file` beside it as
  // `<name><marker><UTC time>`, with the same mode, even when they cannot be
  // read. Of the older such copies past the newest `keep`, removes those
  // whose bytes a newer copy also holds; a copy whose bytes exist nowhere
  // else, or cannot be compared, stays. The copy's location, or an error
  // when none could be made.
  virtual std::variant<Url, PlatformError> keepCopyBeside(const Url& file,
                                                          std::string_view marker,
                                                          std::size_t keep) = 0;
};

}  // namespace quorvel
