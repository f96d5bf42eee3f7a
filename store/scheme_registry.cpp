#include "app/app_delegate.h"
#include "store/scheme_registry.h"
#include "quorvel/build_settings.h"

namespace quorvel {

std::optional<SchemeRegistration> findSchemeRegistration(const PropertyList& registry,
                                                         std::string_view scheme) {
  // Any value but a dictionary finds nothing.
  const auto registration = registry.valueForKey(scheme);
  if (!registration || !registration->isDictionary()) return std::nullopt;
  const auto path = registration->valueForKey("URL");
  const auto sandbox = registration->valueForKey("Sandbox");
  if (!path || !path->stringValue()) return std::nullopt;
  if (!sandbox || !sandbox->booleanValue()) return std::nullopt;
  return SchemeRegistration{Url::fileURLWithPath(*path->stringValue()),
                            *sandbox->booleanValue()};
}

std::optional<bool> AppDelegate::lookupSchemeRegistration(
    const Url& url, std::optional<Url>& registeredURL) const {
  registeredURL.reset();
  // Only the group container's store holds the registry.
  const auto root = readStore(true).root;
  const auto registry = root ? root->valueForKey(kSchemeRegistryKey) : std::nullopt;
  if (!registry) return std::nullopt;
  // A URL without a scheme is registered under the empty string.
  const std::string scheme = url.scheme().value_or("");
  const auto found = findSchemeRegistration(*registry, scheme);
  if (!found) return std::nullopt;
  // A relative path would be taken from wherever the launcher was started,
  // and whatever lies there would run: such a registration counts as none.
  if (!found->application.path().starts_with('/')) {
    platform().printErrorLine("quorvel-launcher: ignoring the registration of \"" + scheme +
                              "\": its URL \"" + found->application.path() +
                              "\" is not an absolute path");
    return std::nullopt;
  }
  registeredURL = found->application;
  return found->sandboxed;
}

}  // namespace quorvel
