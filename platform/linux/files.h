#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::linux_platform {

// The whole content of the regular file at `path`; absent for anything else
// (missing, a folder, a FIFO, unreadable). Never blocks on a special file.
std::optional<std::string> readRegularFile(const std::string& path);

// Writes all of `data` to `fd`, again after interruptions and short writes.
// 0 when it is all written, else the errno of the write that failed.
int writeAll(int fd, std::string_view data);

}  // namespace quorvel::linux_platform
