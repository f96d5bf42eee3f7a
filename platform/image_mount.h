// Where an AppImage runs, which both the seam (the launcher's own image)
// and the store (the records' keys inside an image) speak of.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// Where an AppImage runs: the folder its runtime mounts the image at (a new
// one for every run, $APPDIR) and the image file itself ($APPIMAGE). The
// folder has its links followed and no trailing slash, as bundle paths do.
struct ImageMount {
  std::string folder;
  std::string image;
  friend bool operator==(const ImageMount&, const ImageMount&) = default;
};

// The path of `path` inside `folder`, starting with "/"; absent unless
// `path` lies strictly below `folder`, a whole path component at a time
// ("/tmp/.mount_abcd/X" is not inside "/tmp/.mount_abc").
std::optional<std::string> pathInside(std::string_view folder, std::string_view path);

}  // namespace quorvel
