#include "store/application_key.h"

#include <cstdint>

namespace quorvel {

std::string applicationKey(std::string_view path) {
  std::uint64_t hash = 5381;
  for (const char byte : path) {
    // The cast stops bytes above 0x7f from being sign-extended where char is signed. For "a" this
    // gives 5381 * 33 + 97 = 177670, so the key is "2b606".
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

}  // namespace quorvel
