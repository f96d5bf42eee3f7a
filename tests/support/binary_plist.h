// Binary property lists for fixtures, written by the same library that reads
// them, from an XML text.
#pragma once

#include <plist/plist.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::testing {

inline std::string binaryPlist(const std::string& xml) {
  plist_t root = nullptr;
  plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &root);
  if (root == nullptr) return {};
  char* bytes = nullptr;
  uint32_t length = 0;
  plist_to_bin(root, &bytes, &length);
  std::string out(bytes, length);
  plist_to_bin_free(bytes);
  plist_free(root);
  return out;
}

inline void appendBigEndian(std::string& out, std::uint64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

// A binary list of `count` arrays written by hand, object 0 the root, object
// i holding references to `children(i)`: shapes a writer would never make.
template <typename Children>
std::string binaryArrayGraph(std::size_t count, Children children) {
  std::string out = "bplist00";
  std::vector<std::uint64_t> offsets;
  for (std::size_t i = 0; i < count; ++i) {
    offsets.push_back(out.size());
    const std::vector<std::uint64_t> refs = children(i);
    out += static_cast<char>(0xa0 | refs.size());
    for (const auto ref : refs) appendBigEndian(out, ref, 4);
  }
  const std::uint64_t table = out.size();
  for (const auto offset : offsets) appendBigEndian(out, offset, 4);
  out += std::string(6, '\0');
  out += '\x04';
  out += '\x04';
  appendBigEndian(out, count, 8);
  appendBigEndian(out, 0, 8);
  appendBigEndian(out, table, 8);
  return out;
}

// A binary list whose root dictionary holds `entries` (key, value) in order,
// every text an ASCII string object of its own; equal keys may repeat, which
// no writer of the other forms can express.
inline std::string binaryDictionary(
    const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out = "bplist00";
  std::vector<std::uint64_t> offsets;
  const std::size_t count = entries.size();
  offsets.push_back(out.size());
  out += static_cast<char>(0xd0 | count);
  for (std::size_t i = 0; i < count; ++i) appendBigEndian(out, 1 + i, 1);
  for (std::size_t i = 0; i < count; ++i) appendBigEndian(out, 1 + count + i, 1);
  const auto addString = [&](const std::string& text) {
    offsets.push_back(out.size());
    out += static_cast<char>(0x50 | text.size());
    out += text;
  };
  for (const auto& entry : entries) addString(entry.first);
  for (const auto& entry : entries) addString(entry.second);
  const std::uint64_t table = out.size();
  for (const auto offset : offsets) appendBigEndian(out, offset, 2);
  out += std::string(6, '\0');
  out += '\x02';
  out += '\x01';
  appendBigEndian(out, offsets.size(), 8);
  appendBigEndian(out, 0, 8);
  appendBigEndian(out, table, 8);
  return out;
}

// `levels` arrays each holding two references to the next, and an empty one
// last: a few hundred bytes that stand for 2^(levels+1) - 1 values.
inline std::string doublingArrays(std::size_t levels) {
  return binaryArrayGraph(levels + 1, [levels](std::size_t i) {
    return i < levels ? std::vector<std::uint64_t>{i + 1, i + 1} : std::vector<std::uint64_t>{};
  });
}

}  // namespace quorvel::testing
