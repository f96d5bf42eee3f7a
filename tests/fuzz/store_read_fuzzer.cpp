// Store reading over arbitrary bytes: it must end in a value or a reason,
// and a value must survive the XML rewrite that an update makes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/property_list.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto parsed = quorvel::PropertyList::parse(bytes);
  if (!parsed.value) {
    if (parsed.error.empty()) std::abort();
    return 0;
  }
  const auto xml = parsed.value->xml();
  if (!xml || !quorvel::PropertyList::parse(*xml).value) std::abort();
  return 0;
}
