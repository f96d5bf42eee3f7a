#include "store/entry_key.h"

#include <cstdint>

namespace quorvel {

std::string entryKey(std::string_view path) {
  std::uint64_t hash = 5381;
  for (const char byte : path) {
    hash = hash * 33 + static_cast<unsigned char>(byte);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string key;
  do {
    key.insert(key.begin(), kDigits[hash & 0xf]);
    hash >>= 4;
  } while (hash != 0);
  return key;
}

std::string entryKey(std::string_view target, std::string_view own,
                        const std::optional<ImageMount>& image) {
  if (image && !image->image.empty() && pathInside(image->folder, own)) {
    if (const auto inside = pathInside(image->folder, target)) {
      return entryKey(image->image + *inside);
    }
  }
  return entryKey(target);
}

}  // namespace quorvel
