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

SchemeRegistry::Found SchemeRegistry::lookup(std::string_view scheme) const {
  Found found;
  const StoreRead read = store_.read(true);
  found.notAPlist = read.notAPlist;
  const auto registry = read.root ? read.root->valueForKey(kSchemeRegistryKey) : std::nullopt;
  if (!registry) return found;
  auto registration = findSchemeRegistration(*registry, scheme);
  if (registration && !registration->application.path().starts_with('/')) {
    found.ignored = "ignoring the registration of \"" + std::string(scheme) + "\": its URL \"" +
                    registration->application.path() + "\" is not an absolute path";
    return found;
  }
  found.registration = std::move(registration);
  return found;
}

std::vector<std::pair<std::string, SchemeRegistration>> SchemeRegistry::list() const {
  std::vector<std::pair<std::string, SchemeRegistration>> registrations;
  const StoreRead read = store_.read(true);
  const auto registry = read.root ? read.root->valueForKey(kSchemeRegistryKey) : std::nullopt;
  if (!registry) return registrations;
  for (const std::string& scheme : registry->keys()) {
    auto registration = findSchemeRegistration(*registry, scheme);
    if (registration && registration->application.path().starts_with('/')) {
      registrations.emplace_back(scheme, std::move(*registration));
    }
  }
  return registrations;
}

StoreChange SchemeRegistry::changeRegistry(
    const std::function<void(PropertyList&)>& change) const {
  return store_.change(true, kSchemeRegistryKey, [&](const std::optional<PropertyList>& old) {
    // A registry of another type is not one; it is replaced.
    PropertyList registry =
        old && old->isDictionary() ? *old : PropertyList::dictionary();
    change(registry);
    return std::optional<PropertyList>(std::move(registry));
  });
}

StoreChange SchemeRegistry::add(std::string_view scheme, const std::string& bundle,
                                bool sandboxed) const {
  if (!bundle.starts_with('/')) {
    StoreChange refused;
    refused.failure = PlatformError{"the bundle path \"" + bundle + "\" is not absolute"};
    return refused;
  }
  return changeRegistry([&](PropertyList& registry) {
    PropertyList registration = PropertyList::dictionary();
    registration.setValue("URL", PropertyList::string(Url::fileURLWithPath(bundle).path()));
    registration.setValue("Sandbox", PropertyList::boolean(sandboxed));
    registry.setValue(scheme, registration);
  });
}

StoreChange SchemeRegistry::remove(std::string_view scheme) const {
  return changeRegistry([&](PropertyList& registry) { registry.removeValue(scheme); });
}

}  // namespace quorvel
