/*
 * Wraps the request store and turns what it reports into printed lines. Each operation builds its
 * own store object, so the delegate keeps nothing between calls. Both ways of changing an entry
 * meet in changeLauncherPlistEntry, which prints the outcome.
 */
#include "app/app_delegate.h"
#include "quorvel/build_settings.h"

namespace quorvel {

RequestStore AppDelegate::requestStore() {
  return RequestStore(platform(), kApplicationGroupIdentifier);
}

std::optional<Url> AppDelegate::launcherPlistURL(bool sandboxed) const {
  return requestStore().location(sandboxed);
}

std::optional<PropertyList> AppDelegate::readLauncherPlist(bool sandboxed) const {
  StoreRead read = requestStore().read(sandboxed);
  // Only this case is printed; a root absent for another reason gives nullopt silently.
  if (read.notAPlist) platform().printLine("Error reading plist: " + *read.notAPlist);
  if (!read.root) return std::nullopt;
  return read.root->toPropertyList();
}

std::optional<PlatformError> AppDelegate::updateLauncherPlist(
    bool sandboxed, const std::optional<PropertyList>& value, const std::string& key) const {
  // The old value is ignored, so an absent `value` removes the entry whatever it held.
  return changeLauncherPlistEntry(sandboxed, key,
                                  [&](const std::optional<PropertyList>&) { return value; });
}

std::optional<PlatformError> AppDelegate::changeLauncherPlistEntry(
    bool sandboxed, const std::string& key, const RequestStore::EntryChange& change) const {
  // The checks below are independent, so one change can print several lines.
  StoreChange done = requestStore().change(sandboxed, key, change);
  if (done.notAPlist) platform().printLine("Error reading plist: " + *done.notAPlist);
  if (done.readError) {
    platform().printLine("Error reading plist: " + done.readError->localizedDescription);
  }
  // A kept copy must come with `store` set, since its path is read unchecked.
  if (done.keptCopy) {
    platform().printLine("The store " + done.store->path() +
                         " could not be read; its bytes are kept as " + done.keptCopy->path());
  }
  if (done.writeError) {
    platform().printLine("error in writing file: " + done.writeError->localizedDescription);
  }
  // Callers learn the result from `failure` alone, not from what was printed.
  return std::move(done.failure);
}

SchemeRegistry::Found AppDelegate::lookupSchemeRegistration(const Url& url) const {
  const RequestStore store = requestStore();
  // A URL without a scheme is registered under the empty string.
  auto found = SchemeRegistry(store).lookup(url.scheme().value_or(""));
  if (found.notAPlist) platform().printLine("Error reading plist: " + *found.notAPlist);
  if (found.ignored) platform().printErrorLine("quorvel-launcher: " + *found.ignored);
  // Printing leaves `found` whole for handOffURL, which passes it to chooseTarget.
  return found;
}

}  // namespace quorvel
