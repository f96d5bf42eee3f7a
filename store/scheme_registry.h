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

// `scheme` with its ASCII capitals in lower case.
std::string lowercasedScheme(std::string_view scheme);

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
    // "<path>: <why>" when the group store's read failed (not bytes that
    // hold no list): whatever it registers is then not known, and no
    // registration is found.
    std::optional<std::string> readFailed;
    std::optional<std::string> ignored;    // why a registration was passed over
    // The registry's entry that was read: the scheme as written, or in
    // lower case when the registry has no entry as written.
    std::string entry;
  };

  // The registration of `scheme`: the registry's entry for it as written,
  // or, when there is none, for it in lower case, since schemes are
  // case-insensitive and registrations are stored in lower case. One whose
  // path is not absolute counts as none: a relative path would be taken from
  // wherever the reader was started, and whatever lies there would run. The
  // application's path comes with its symbolic links followed, as a running
  // application's own path is, so that the two compare and key alike.
  Found lookup(std::string_view scheme) const;

  struct Listed {
    std::vector<std::pair<std::string, SchemeRegistration>> registrations;
    // Why the group store could not be read; it then lists nothing.
    std::optional<std::string> unreadable;
    // Set when `unreadable` is a read that failed, not bytes that hold no
    // registry: whatever is registered is then not known.
    bool readFailed = false;
  };
  // Every well-formed registration with an absolute path, in the registry's
  // order, each path with its symbolic links followed as in `lookup`.
  Listed list() const;

  // Registers `bundle` (an absolute path), with its symbolic links
  // followed, for `scheme` in lower case, replacing any registration of it,
  // in one locked rewrite.
  StoreChange add(std::string_view scheme, const std::string& bundle, bool sandboxed) const;

  struct Removal {
    StoreChange change;
    bool wasRegistered = false;  // the registry held the scheme, well-formed or not
  };
  // Removes the registration of `scheme`, the entry that `lookup` reads, in
  // one locked rewrite.
  Removal remove(std::string_view scheme) const;

 private:
  // Rewrites the registry with `change`, which says whether it changed it;
  // an unchanged registry leaves the store as it is.
  StoreChange changeRegistry(const std::function<bool(PropertyList&)>& change) const;
  const RequestStore& store_;
};

}  // namespace quorvel
