#pragma once

#include <optional>
#include <string>

namespace quorvel::linux_platform {

// The whole content of the regular file at `path`; absent for anything else
// (missing, a folder, a FIFO, unreadable). Never blocks on a special file.
std::optional<std::string> readRegularFile(const std::string& path);

}  // namespace quorvel::linux_platform
