/*
 * Reads and edits the map from URL schemes to applications that lives under one key of the group
 * container's store. `lookup` and `list` read the store without its lock, let
 * `findSchemeRegistration` check the shape of an entry, and then follow the links in its path.
 * `add` and `remove` go through `changeRegistry`, which edits a copy of the registry inside the
 * store's locked rewrite. `lookup` and `remove` choose their entry with the same `entryFor`, so
 * what one finds is what the other removes.
 */
#include "store/scheme_registry.h"

#include "quorvel/build_settings.h"

namespace quorvel {
namespace {

// The registry's entry for `scheme`: as written when there is one, else in
// lower case.
std::string entryFor(const PropertyList& registry, std::string_view scheme) {
  // An entry of any type counts here, so a malformed one as written hides a good one in lower
  // case. With "Foo" and "foo" both present, "Foo" picks "Foo" while "FOO" picks "foo".
  if (registry.valueForKey(scheme)) return std::string(scheme);
  return lowercasedScheme(scheme);
}

}  // namespace

std::string lowercasedScheme(std::string_view scheme) {
  std::string lowered(scheme);
  for (char& c : lowered) {
    // Plain ASCII arithmetic, so the locale has no say and other bytes pass through: "My-App2"
    // becomes "my-app2".
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

std::optional<SchemeRegistration> findSchemeRegistration(const PropertyList& registry,
                                                         std::string_view scheme) {
  // Any value but a dictionary finds nothing.
  const auto registration = registry.valueForKey(scheme);
  if (!registration || !registration->isDictionary()) return std::nullopt;
  const auto path = registration->valueForKey("URL");
  const auto sandbox = registration->valueForKey("Sandbox");
  if (!path || !path->stringValue()) return std::nullopt;
  if (!sandbox || !sandbox->booleanValue()) return std::nullopt;
  // The path may still be relative here; `lookup` and `list` test for a leading slash themselves
  // before they use it.
  return SchemeRegistration{Url::fileURLWithPath(*path->stringValue()),
                            *sandbox->booleanValue()};
}

SchemeRegistry::Found SchemeRegistry::lookup(std::string_view scheme) const {
  Found found;
  const StoreRead read = store_.read(true);
  found.notAPlist = read.notAPlist;
  if (read.state == StoreRead::State::Failed) {
    found.readFailed = store_.location(true)->path() + ": " + read.error.localizedDescription;
  }
  // `root` is set only when a dictionary was read, so a missing, unreadable or failed store ends
  // up with no registry.
  const auto registry = read.root ? read.root->valueForKey(kSchemeRegistryKey) : std::nullopt;
  // Set before the early return, so that the caller has a name to report even when there is no
  // registry.
  found.entry = std::string(scheme);
  if (!registry) return found;
  found.entry = entryFor(*registry, scheme);
  auto registration = findSchemeRegistration(*registry, found.entry);
  // Tested on the path as stored, before links are followed. The result then carries `ignored` and
  // `entry` but no registration.
  if (registration && !registration->application.path().starts_with('/')) {
    found.ignored = "ignoring the registration of \"" + found.entry + "\": its URL \"" +
                    registration->application.path() + "\" is not an absolute path";
    return found;
  }
  if (registration) {
    registration->application =
        Url::fileURLWithPath(store_.files().resolvedPath(registration->application.path()));
  }
  found.registration = std::move(registration);
  return found;
}

SchemeRegistry::Listed SchemeRegistry::list() const {
  Listed listed;
  const StoreRead read = store_.read(true);
  if (read.state == StoreRead::State::Unreadable) {
    // `notAPlist` is absent when the bytes did parse but their root is not a dictionary; the
    // general wording stands in for it.
    listed.unreadable = read.notAPlist.value_or(
        store_.location(true).value_or(Url::fileURLWithPath("")).path() + ": cannot be read");
  } else if (read.state == StoreRead::State::Failed) {
    listed.unreadable = store_.location(true)->path() + ": " + read.error.localizedDescription;
    listed.readFailed = true;
  }
  const auto registry = read.root ? read.root->valueForKey(kSchemeRegistryKey) : std::nullopt;
  if (!registry) return listed;
  // Each key is looked up exactly as stored, so "Foo" and "foo" are listed separately. Entries
  // that are malformed or have a relative path are dropped without a report, where `lookup`
  // explains a relative path in `ignored`.
  for (const std::string& scheme : registry->keys()) {
    auto registration = findSchemeRegistration(*registry, scheme);
    if (registration && registration->application.path().starts_with('/')) {
      registration->application =
          Url::fileURLWithPath(store_.files().resolvedPath(registration->application.path()));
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
    // Refused before the store is touched: only `failure` is set, with no location and no read or
    // write error.
    StoreChange refused;
    refused.failure = PlatformError{EINVAL, "the bundle path \"" + bundle + "\" is not absolute"};
    return refused;
  }
  // The launcher compares and keys the target by the path a running
  // application has, which never holds a link.
  const std::string resolved = store_.files().resolvedPath(Url::fileURLWithPath(bundle).path());
  return changeRegistry([&](PropertyList& registry) {
    PropertyList registration = PropertyList::dictionary();
    registration.setValue("URL", PropertyList::string(resolved));
    registration.setValue("Sandbox", PropertyList::boolean(sandboxed));
    registry.setValue(lowercasedScheme(scheme), registration);
    return true;
  });
}

SchemeRegistry::Removal SchemeRegistry::remove(std::string_view scheme) const {
  Removal removal;
  removal.change = changeRegistry([&](PropertyList& registry) {
    const std::string entry = entryFor(registry, scheme);
    // Noted inside the rewrite, from the registry as read under the lock, so it describes the same
    // state that the removal acts on.
    removal.wasRegistered = registry.valueForKey(entry).has_value();
    registry.removeValue(entry);
    return removal.wasRegistered;
  });
  // The callback may have run before a later step such as the write failed; the entry is then
  // still in the store, and must not be reported as removed.
  if (removal.change.failure) removal.wasRegistered = false;
  return removal;
}

}  // namespace quorvel
