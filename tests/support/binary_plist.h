// Binary property lists for fixtures, written by the same library that reads
// them, from an XML text.
#pragma once

#include <plist/plist.h>

#include <string>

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

}  // namespace quorvel::testing
