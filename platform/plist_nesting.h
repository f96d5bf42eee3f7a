// How deeply a property list nests, found without building it. The reading
// library recurses once per level and has no limit of its own, so a hostile
// file could exhaust the stack; these scans let the reader refuse such a file
// first. They are bounds, not parsers: they may overcount, never undercount.
#pragma once

#include <cstddef>
#include <string_view>

namespace quorvel {

inline constexpr std::size_t kMaxPropertyListNesting = 512;

// Whether the containers of the property list in `bytes` (XML or binary) nest
// at most `limit` levels deep. A binary list whose objects refer to
// themselves, directly or not, never passes.
bool nestsWithin(std::string_view bytes, std::size_t limit);

}  // namespace quorvel
