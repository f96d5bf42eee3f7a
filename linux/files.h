#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files.h"

namespace quorvel::linux_platform {

// The most bytes a file is read whole with: far more than any store,
// settings file or Info.plist of ours holds, and little enough to hold in
// memory.
inline constexpr std::size_t kMaxWholeFileBytes = std::size_t(1) << 30;

// The whole content of the regular file at `path`: `Missing` only when open
// says ENOENT, `Failed` with the reason for anything else (a failed open,
// fstat or read; a folder, FIFO or device; a file of more than
// `kMaxWholeFileBytes`, which is never read at all). Never blocks on a
// special file; an interrupted call is made again.
FileRead readWholeRegularFile(const std::string& path);

// The whole content of the regular file at `path`; absent for anything else
// (missing, a folder, a FIFO, unreadable). Never blocks on a special file.
std::optional<std::string> readRegularFile(const std::string& path);

// The user's home folder: $HOME, else the password database's; absent
// when neither names one.
std::optional<std::string> homeDirectory();

// An XDG base folder: the variable's value when it is an absolute path,
// else `underHome` in the home folder; absent without a home folder.
std::optional<std::string> xdgFolder(const char* variable, std::string_view underHome);

// Whether `path` is a folder (after links).
bool isFolder(const std::string& path);

// Makes the folder at the absolute `path` and every missing folder above
// it, each with `mode`. Whether the folder is there afterwards.
bool makeFolders(const std::string& path, unsigned mode);

// Fills each closed standard descriptor (0, 1, 2) with /dev/null opened for
// reading only, first thing in a program: otherwise the next file it opens
// (a store's temporary file, a lock, the bus) takes that number, and what
// is written to the standard stream lands there. A write to a stream that
// was closed still fails (EBADF), as it would have.
void holdClosedStandardStreams();

// Writes all of `data` to `fd`, again after interruptions and short writes.
// 0 when it is all written, else the errno of the write that failed.
int writeAll(int fd, std::string_view data);

// open(2), again when a signal interrupts it (as it may on a slow device or
// a network or FUSE file system): the descriptor, or -1 with errno set.
int openFile(const char* path, int flags, unsigned mode = 0);

// fsync(2), again when a signal interrupts it: 0 once the file is on the
// disk, else the errno of the call that failed.
int syncFile(int fd);

}  // namespace quorvel::linux_platform
