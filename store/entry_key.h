#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/image_mount.h"

namespace quorvel {

// The entry key under which a request record for the application at `path`
// is filed: the DJB2 hash (multiply by 33, add each byte, wrapping at 2^64)
// of the path's bytes exactly as given, in lowercase hexadecimal without
// leading zeros.
std::string entryKey(std::string_view path);

// The entry key of the records for the application at `target`, as the
// program whose own bundle is at `own` files or takes them. Inside an
// AppImage, when both lie in its mount, the key is made from the image
// file's path followed by the target's path inside the mount, so that every
// run of the image, each in a mount of its own, agrees on it. Everywhere
// else it is `entryKey(target)`, byte for byte.
std::string entryKey(std::string_view target, std::string_view own,
                        const std::optional<ImageMount>& image);

}  // namespace quorvel
