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

SchemeRegistry::Listed SchemeRegistry::list() const {
  Listed listed;
  const StoreRead read = store_.read(true);
  if (read.state == StoreRead::State::Unreadable) {
    listed.unreadable = read.notAPlist.value_or(
        store_.location(true).value_or(Url::fileURLWithPath("")).path() + ": cannot be read");
  }
  const auto registry = read.root ? read.root->valueForKey(kSchemeRegistryKey) : std::nullopt;
  if (!registry) return listed;
  for (const std::string& scheme : registry->keys()) {
    auto registration = findSchemeRegistration(*registry, scheme);
    if (registration && registration->application.path().starts_with('/')) {
      listed.registrations.emplace_back(scheme, std::move(*registration));
    }
  }
  return listed;
}

StoreChange SchemeRegistry::changeRegistry(const std::function<bool(PropertyList&)>& change) const {
  return store_.change(
      true, kSchemeRegistryKey,
      [&](const std::optional<PropertyList>& old) {
        // A registry of another type is not one; it is replaced.
        PropertyList registry = old && old->isDictionary() ? *old : PropertyList::dictionary();
        if (!change(registry)) return old;
        return std::optional<PropertyList>(std::move(registry));
      },
      RequestStore::Write::WhenChanged);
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
    return true;
  });
}

SchemeRegistry::Removal SchemeRegistry::remove(std::string_view scheme) const {
  Removal removal;
  removal.change = changeRegistry([&](PropertyList& registry) {
    removal.wasRegistered = registry.valueForKey(scheme).has_value();
    registry.removeValue(scheme);
    return removal.wasRegistered;
  });
  if (removal.change.failure) removal.wasRegistered = false;
  return removal;
}

}  // namespace quorvel
