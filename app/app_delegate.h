// The application delegate: the URL intake and the launcher's six operations.
// It has no fields; every operation works from its arguments, the platform
// and the request store, so one instance serves the whole process. The store
// operations are thin calls into `RequestStore` and `SchemeRegistry`, which
// return what went wrong; the delegate prints the launcher's lines for it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "store/request_store.h"
#include "store/scheme_registry.h"
#include "values/property_list.h"
#include "values/url.h"

namespace quorvel {

class AppDelegate final : public ApplicationDelegate {
 public:
  AppDelegate() = default;

  // Launch and termination have no effect.
  void applicationDidFinishLaunching() override {}
  void applicationWillTerminate() override {}
  bool applicationSupportsSecureRestorableState() override { return true; }

  // The URL intake: hands off every URL but those whose scheme is exactly
  // "file", one at a time, in the order delivered. Returns without waiting
  // for any outcome.
  void applicationOpenURLs(const std::vector<Url>& urls) override;

  // Where the request store for the sandbox flag lives; absent when there is
  // no store for it (no group container). For false it is never absent.
  std::optional<Url> launcherPlistURL(bool sandboxed) const;

  // Sets (`value` present) or removes (`value` absent) one root entry of the
  // store for the flag by rewriting the whole file as XML. Each failure is
  // printed as one line and returned; absent when the store holds the change.
  std::optional<PlatformError> updateLauncherPlist(bool sandboxed,
                                                   const std::optional<PropertyList>& value,
                                                   const std::string& key) const;

  // The rewrite behind `updateLauncherPlist`, with the new value made from
  // the old one under the store's lock. Nothing is written without the
  // lock, and a store that cannot be read is kept beside it first.
  std::optional<PlatformError> changeLauncherPlistEntry(
      bool sandboxed, const std::string& key, const RequestStore::EntryChange& change) const;

  // The store's root dictionary; absent when there is no store, it cannot be
  // read, or its root is not a dictionary. Prints "Error reading plist: ..."
  // when the file is not a property list.
  std::optional<PropertyList> readLauncherPlist(bool sandboxed) const;

  // The registration of the URL's scheme in the group container's store:
  // none when there is none, and none with `readFailed` set when the store
  // could not be read. Prints the store's read error when its bytes are no
  // property list, and a line on standard error for a registration it
  // passes over.
  SchemeRegistry::Found lookupSchemeRegistration(const Url& url) const;

  // The host application: the launcher's bundle location less its own name
  // and the "Applications" and "Contents" folders it is installed in.
  Url hostApplicationURL() const;

  // Takes one URL to its target application by direct delivery or recorded
  // launch, and returns once the platform request is carried out.
  void handOffURL(const Url& url) const;

  // The request store of the launcher's application group, on the platform.
  static RequestStore requestStore();

 private:
  // Hands `url` to `target` itself (its running instance, or its program
  // started with the URL). URLs too long to be arguments go by the recorded
  // road instead when `mayRecord`; otherwise that is a failure.
  void deliverDirectly(const Url& url, const Url& target, bool sandboxed, bool running,
                       bool mayRecord) const;
  // Records `url` for `target` in the store of its sandbox flag, then
  // starts the target or, when it runs, reaches it and has it told. A URL
  // that cannot be recorded goes directly to a target that is not
  // sandboxed, and fails for one that is.
  void recordedLaunch(const Url& url, const Url& target, bool sandboxed, bool running) const;
};

}  // namespace quorvel
