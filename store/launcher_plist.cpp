#include "app/app_delegate.h"

namespace quorvel {

std::optional<PropertyList> AppDelegate::readLauncherPlist(bool sandboxed) const {
  const auto location = launcherPlistURL(sandboxed);
  if (!location) return std::nullopt;
  const std::string& path = location->path();
  if (!platform().fileExistsAtPath(path)) return std::nullopt;
  const auto bytes = platform().contentsAtPath(path);
  if (!bytes) return std::nullopt;
  auto parsed = PropertyList::parse(*bytes);
  if (!parsed.value) {
    platform().printLine("Error reading plist: " + path + ": " + parsed.error);
    return std::nullopt;
  }
  // A root of any other kind is not ours to interpret; it counts as empty.
  if (!parsed.value->isDictionary()) return std::nullopt;
  return std::move(parsed.value);
}

void AppDelegate::updateLauncherPlist(bool sandboxed,
                                      const std::optional<PropertyList>& value,
                                      const std::string& key) const {
  // Other launchers and the host rewrite the same file; the lock keeps their
  // read-modify-writes and ours from losing each other's updates.
  std::unique_ptr<FileLock> lock;
  if (const auto target = launcherPlistURL(sandboxed)) lock = platform().lockForRewrite(*target);
  PropertyList root =
      readLauncherPlist(sandboxed).value_or(PropertyList::dictionary());
  const auto location = launcherPlistURL(sandboxed);
  if (!location) return;
  if (value) {
    root.setValue(key, *value);
  } else {
    root.removeValue(key);
  }
  const auto xml = root.xml();
  if (!xml) {
    platform().printLine("error in writing file: cannot encode the store " +
                         location->path() + " as a property list");
    return;
  }
  if (auto error = platform().writeData(*xml, *location)) {
    platform().printLine("error in writing file: " + error->localizedDescription);
  }
}

}  // namespace quorvel
