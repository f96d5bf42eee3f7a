// How deeply a property list nests, found without building it. The reading
// library recurses once per level and has no limit of its own, so a hostile
// file could exhaust the stack; these scans let the reader refuse such a file
// first. They are bounds, not parsers: they may overcount, never undercount.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quorvel {

inline constexpr std::size_t kMaxPropertyListNesting = 512;

// Whether the containers of the property list in `bytes` (XML or binary) nest
// at most `limit` levels deep. A binary list whose objects refer to
// themselves, directly or not, never passes.
bool nestsWithin(std::string_view bytes, std::size_t limit);

// How many values a reader builds from `bytes`, counting a value once for
// every place that refers to it. In the binary form objects are shared by
// reference, so a small file can stand for an immense tree. Counted with
// one memoised walk over the objects; stops counting past `limit` and then
// returns a number above it. Call it only on lists that pass `nestsWithin`.
std::uint64_t expandedValueCount(std::string_view bytes, std::uint64_t limit);

// Ten million values: far beyond any store or bundle's settings, yet read
// in well under a second.
inline constexpr std::uint64_t kMaxPropertyListValues = 10'000'000;

}  // namespace quorvel
