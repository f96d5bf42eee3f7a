// Store reading over arbitrary bytes: it must end in a value or a reason, a
// value must survive the XML rewrite that an update makes or be refused by
// it, and reading the root entry by entry must agree with reading the whole
// tree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "values/property_list.h"
#include "values/root_dictionary.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto parsed = quorvel::PropertyList::parse(bytes);
  const auto entries = quorvel::RootDictionary::parse(std::string(bytes));
  if (!parsed.value) {
    if (parsed.error.empty() || entries.value || entries.error != parsed.error) std::abort();
    return 0;
  }
  if (parsed.value->isDictionary() != entries.value.has_value()) std::abort();
  if (entries.value && !(entries.value->toPropertyList() == *parsed.value)) std::abort();
  // What XML cannot carry, both writers refuse; anything else reads back
  // from its rewrite as the same value.
  const auto xml = parsed.value->xml();
  if (entries.value && entries.value->xml().has_value() != xml.has_value()) std::abort();
  if (!xml) return 0;
  const auto reread = quorvel::PropertyList::parse(*xml);
  if (!reread.value || !(*reread.value == *parsed.value)) std::abort();
  return 0;
}
