// The scheme registry: the dictionary that the host keeps in the group
// container's store under "scheme_register", mapping each scheme to
// {"URL": <bundle path>, "Sandbox": <Boolean>}.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/request_store.h"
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

// The registry of one store, always the group container's, whatever a
// registration's sandbox flag says. Prints nothing.
class SchemeRegistry {
 public:
  // `store` must outlive the registry.
  explicit SchemeRegistry(const RequestStore& store) : store_(store) {}

  struct Found {
    std::optional<SchemeRegistration> registration;
    std::optional<std::string> notAPlist;  // the group store's read report
    std::optional<std::string> ignored;    // why a registration was passed over
  };

  // The registration of `scheme`. One whose path is not absolute counts as
  // none: a relative path would be taken from wherever the reader was
  // started, and whatever lies there would run.
  Found lookup(std::string_view scheme) const;

  struct Listed {
    std::vector<std::pair<std::string, SchemeRegistration>> registrations;
    // Why the group store could not be read; it then lists nothing.
    std::optional<std::string> unreadable;
  };
  // Every well-formed registration with an absolute path, in the registry's
  // order.
  Listed list() const;

  // Registers `bundle` (an absolute path) for `scheme`, replacing any
  // registration of it, in one locked rewrite.
  StoreChange add(std::string_view scheme, const std::string& bundle, bool sandboxed) const;

  struct Removal {
    StoreChange change;
    bool wasRegistered = false;  // the registry held the scheme, well-formed or not
  };
  // Removes the registration of `scheme`, in one locked rewrite.
  Removal remove(std::string_view scheme) const;

 private:
  // Rewrites the registry with `change`, which says whether it changed it;
  // an unchanged registry leaves the store as it is.
  StoreChange changeRegistry(const std::function<bool(PropertyList&)>& change) const;
  const RequestStore& store_;
};

}  // namespace quorvel
