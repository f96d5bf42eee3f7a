#include "app/app_delegate.h"
#include "quorvel/build_settings.h"

namespace quorvel {

AppDelegate::StoreRead AppDelegate::readStore(bool sandboxed) const {
  const auto location = launcherPlistURL(sandboxed);
  if (!location) return {StoreRead::State::Missing, std::nullopt};
  const std::string& path = location->path();
  if (!platform().fileExistsAtPath(path)) return {StoreRead::State::Missing, std::nullopt};
  auto bytes = platform().contentsAtPath(path);
  if (!bytes) return {StoreRead::State::Unreadable, std::nullopt, /*empty=*/false};
  const bool empty = bytes->empty();
  auto parsed = RootDictionary::parse(std::move(*bytes));
  if (parsed.value) return {StoreRead::State::Read, std::move(parsed.value)};
  // A root of any other kind is not ours to interpret, and says nothing.
  if (!parsed.error.empty()) {
    platform().printLine("Error reading plist: " + path + ": " + parsed.error);
  }
  return {StoreRead::State::Unreadable, std::nullopt, empty};
}

std::optional<PropertyList> AppDelegate::readLauncherPlist(bool sandboxed) const {
  const auto root = readStore(sandboxed).root;
  if (!root) return std::nullopt;
  return root->toPropertyList();
}

std::optional<PlatformError> AppDelegate::updateLauncherPlist(
    bool sandboxed, const std::optional<PropertyList>& value, const std::string& key) const {
  return changeLauncherPlistEntry(sandboxed, key,
                                  [&](const std::optional<PropertyList>&) { return value; });
}

std::optional<PlatformError> AppDelegate::changeLauncherPlistEntry(
    bool sandboxed, const std::string& key, const EntryChange& change) const {
  const auto location = launcherPlistURL(sandboxed);
  if (!location) {
    return PlatformError{"there is no store for sandboxed applications: the application "
                         "group has no container"};
  }
  const auto reportWriteError = [](PlatformError error) {
    platform().printLine("error in writing file: " + error.localizedDescription);
    return std::optional<PlatformError>(std::move(error));
  };
  // Other launchers and the host rewrite the same file; the lock keeps their
  // read-modify-writes and ours from losing each other's updates. Without
  // it nothing is written.
  auto locked = platform().lockForRewrite(*location);
  if (auto* error = std::get_if<PlatformError>(&locked)) return reportWriteError(*error);

  StoreRead read = readStore(sandboxed);
  if (read.state == StoreRead::State::Unreadable && !read.empty) {
    // What cannot be read is still the host's: its bytes are kept before the
    // new store takes its place.
    auto kept = platform().keepCopyBeside(*location, kUnreadableCopyMarker,
                                          kUnreadableCopiesKept);
    if (auto* error = std::get_if<PlatformError>(&kept)) {
      return reportWriteError(PlatformError{error->localizedDescription +
                                            "; the unreadable store is left as it was"});
    }
    platform().printLine("The store " + location->path() +
                         " could not be read; its bytes are kept as " +
                         std::get<Url>(kept).path());
  }
  RootDictionary root = read.root ? std::move(*read.root) : RootDictionary::empty();
  if (auto value = change(root.valueForKey(key))) {
    root.setValue(key, *value);
  } else {
    root.removeValue(key);
  }
  const auto xml = root.xmlChunks();
  if (!xml) {
    return reportWriteError(
        PlatformError{"cannot encode the store " + location->path() + " as a property list"});
  }
  if (auto error = platform().writeChunks(*xml, *location)) return reportWriteError(*error);
  return std::nullopt;
}

}  // namespace quorvel
