/*
 * Compares two paths purely as text, never consulting the file system.
 */
#include "platform/image_mount.h"

namespace quorvel {

std::optional<std::string> pathInside(std::string_view folder, std::string_view path) {
  if (folder.empty() || folder.back() == '/') return std::nullopt;
  // For "/m", the path "/m/" is refused: its size 3 is not above 2 + 1.
  if (path.size() <= folder.size() + 1 || !path.starts_with(folder) ||
      path[folder.size()] != '/') {
    return std::nullopt;
  }
  return std::string(path.substr(folder.size()));
}

}  // namespace quorvel
