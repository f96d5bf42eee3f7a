// What ends each hand-off: one result line, the clean-up of a failed recorded
// launch, the notification of a running target, and the process end.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "store/request_store.h"

namespace quorvel {

// What the hand-off knew about the request, for the log: the scheme, the
// target and the road.
struct OutcomeContext {
  std::string scheme;
  Url target;
  std::string road;
};

// The entry key under which this launcher files the records of the
// application at `target`: the three-argument `entryKey` with the
// launcher's own bundle and the AppImage it runs from, if any.
std::string entryKey(const Url& target);

// Rewrites the entry `key` of the request store for the sandbox flag
// `sandboxed` with `change`, under the store's lock, and says on standard
// output what went wrong; absent when the store holds the change. A failed
// recorded launch takes its URL back through it.
using EntryRewrite = std::function<std::optional<PlatformError>(
    bool sandboxed, const std::string& key, const RequestStore::EntryChange& change)>;

// After a direct delivery. Neither an application nor an error: does nothing
// and the launcher keeps running.
void urlDeliveryCompletion(const std::optional<RunningApplication>& application,
                           const std::optional<PlatformError>& error,
                           const std::optional<OutcomeContext>& context = std::nullopt);

// After a recorded launch, with the values the hand-off bound when it made
// the request. `recordedURL` is the URL the hand-off added to the target's
// request record, which a failure takes back, and only it; absent when
// nothing was recorded; `rewrite` takes it back.
//
// Both also log their outcome with `context`, when given.
void applicationOpenCompletion(const std::optional<RunningApplication>& application,
                               const std::optional<PlatformError>& error,
                               const EntryRewrite& rewrite, bool sandboxed,
                               const Url& targetApplication, bool running,
                               const std::optional<std::string>& recordedURL,
                               const std::optional<OutcomeContext>& context = std::nullopt);

}  // namespace quorvel
