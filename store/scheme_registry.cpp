#include "app/app_delegate.h"
#include "store/store_names.h"

namespace quorvel {
namespace {

struct Registration {
  Url application;
  bool sandboxed;
};

// Only the group container's store holds the registry. Any missing or
// mistyped piece means no registration; a half-valid one yields nothing.
std::optional<Registration> findRegistration(const PropertyList& root,
                                             const std::string& scheme) {
  const auto registry = root.valueForKey(kSchemeRegistryKey);
  if (!registry || !registry->isDictionary()) return std::nullopt;
  const auto registration = registry->valueForKey(scheme);
  if (!registration || !registration->isDictionary()) return std::nullopt;
  const auto path = registration->valueForKey("URL");
  const auto sandbox = registration->valueForKey("Sandbox");
  if (!path || !path->stringValue()) return std::nullopt;
  if (!sandbox || !sandbox->booleanValue()) return std::nullopt;
  return Registration{Url::fileURLWithPath(*path->stringValue()),
                      *sandbox->booleanValue()};
}

}  // namespace

std::optional<bool> AppDelegate::lookupSchemeRegistration(
    const Url& url, std::optional<Url>& registeredURL) const {
  registeredURL.reset();
  const auto root = readLauncherPlist(true);
  if (!root) return std::nullopt;
  // A URL without a scheme is registered under the empty string.
  const auto found = findRegistration(*root, url.scheme().value_or(""));
  if (!found) return std::nullopt;
  registeredURL = found->application;
  return found->sandboxed;
}

}  // namespace quorvel
