#pragma once

#include <string>
#include <string_view>

namespace quorvel {

// The entry key under which a request record for the application at `path`
// is filed: the DJB2 hash (multiply by 33, add each byte, wrapping at 2^64)
// of the path's bytes exactly as given, in lowercase hexadecimal without
// leading zeros.
std::string applicationKey(std::string_view path);

}  // namespace quorvel
