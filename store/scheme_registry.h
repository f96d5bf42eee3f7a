// The scheme registry: the dictionary that the host keeps in the group
// container's store, mapping each scheme to {"URL": <bundle path>,
// "Sandbox": <Boolean>}.
#pragma once

#include <optional>
#include <string_view>

#include "values/property_list.h"
#include "values/url.h"

namespace quorvel {

struct SchemeRegistration {
  Url application;
  bool sandboxed;
};

// The registration of `scheme` in `registry`, the value under
// "scheme_register" in a store. Absent when the registry is not a
// dictionary, or the entry or either of its values is missing or of another
// type: a half-valid entry registers nothing.
std::optional<SchemeRegistration> findSchemeRegistration(const PropertyList& registry,
                                                         std::string_view scheme);

}  // namespace quorvel
