#include "app/app_delegate.h"

#include <cerrno>

#include "handoff/completions.h"
#include "handoff/decision.h"
#include "store/entry_key.h"
#include "store/request_record.h"
#include "quorvel/build_settings.h"

namespace quorvel {

namespace {

// What the log keeps of the outcome: never the URL itself.
OutcomeContext contextOf(const Url& url, const Url& target, Road road) {
  return OutcomeContext{url.scheme().value_or(""), target, roadName(road)};
}

// The delegate's rewrite of its stores, through which a failed recorded
// launch takes its URL back. The delegate outlives every completion: the
// main loop keeps the one delegate for the life of the process.
EntryRewrite rewriteOf(const AppDelegate& delegate) {
  return
      [&delegate](bool sandboxed, const std::string& key, const RequestStore::EntryChange& change) {
        return delegate.changeLauncherPlistEntry(sandboxed, key, change);
      };
}

OpenConfiguration configurationFor(bool running) {
  OpenConfiguration configuration;
  configuration.createsNewApplicationInstance = !running;
  configuration.activates = true;
  configuration.hides = false;
  return configuration;
}

}  // namespace

void AppDelegate::handOffURL(const Url& url) const {
  const TargetChoice choice = chooseTarget(hostApplicationURL(), lookupSchemeRegistration(url));
  const Url& target = choice.target;
  const bool sandboxed = choice.sandboxed;

  // Without the registry, the host is a guess: the link fails instead, and
  // its line, kept in the journal too, says why. Nothing is recorded.
  if (choice.unknown) {
    PlatformError error{
        EIO, *choice.unknown + ", so the application the URL is for is not known; " +
                 "it is not sent to the host application at " + target.path() + " in its place"};
    platform().performLater([this, error = std::move(error), target,
                             logged = OutcomeContext{url.scheme().value_or(""), target, "none"}] {
      applicationOpenCompletion(std::nullopt, error, rewriteOf(*this), /*sandboxed=*/false, target,
                                /*running=*/false, std::nullopt, logged);
    });
    return;
  }

  // The launcher's own bundle is refused before anything is looked up or
  // recorded for it. Its completion still comes later, on the loop, and
  // there is no record to take back.
  const Url launcher = platform().mainBundleURL();
  if (roadFor(choice, false, launcher) == Road::Refused) {
    PlatformError error{EINVAL, "the application at " + target.path() +
                                    " is this launcher's own bundle, which does not open itself"};
    platform().performLater([this, error = std::move(error), sandboxed, target,
                             logged = contextOf(url, target, Road::Refused)] {
      applicationOpenCompletion(std::nullopt, error, rewriteOf(*this), sandboxed, target,
                                /*running=*/false, std::nullopt, logged);
    });
    return;
  }

  const bool running = platform().runningApplicationWithBundle(target).has_value();
  if (roadFor(choice, running, launcher) == Road::DirectDelivery) {
    deliverDirectly(url, target, sandboxed, running, /*mayRecord=*/true);
    return;
  }
  recordedLaunch(url, target, sandboxed, running);
}

void AppDelegate::deliverDirectly(const Url& url, const Url& target, bool sandboxed, bool running,
                                  bool mayRecord) const {
  // The running instance is asked first; only when it takes no URLs itself
  // is the application started with the URL as its argument.
  platform().openURLs(
      {url}, target, configurationFor(/*running=*/true),
      [this, url, target, sandboxed, running, mayRecord,
       logged = contextOf(url, target, Road::DirectDelivery)](
          std::optional<RunningApplication> application, std::optional<PlatformError> error) {
        // Too long for an argument list, the URL goes through the store.
        if (error && error->isTooLongForArguments() && mayRecord) {
          recordedLaunch(url, target, sandboxed, running);
          return;
        }
        urlDeliveryCompletion(application, error, logged);
      });
}

void AppDelegate::recordedLaunch(const Url& url, const Url& target, bool sandboxed,
                                 bool running) const {
  // The URL joins those already waiting for the target, newest last.
  const std::string text = url.absoluteString();
  std::size_t dropped = 0;
  const auto unrecorded = changeLauncherPlistEntry(
      sandboxed, entryKey(target), [&](const std::optional<PropertyList>& old) {
        auto added = recordWithURL(old, text);
        dropped = added.dropped;
        return std::optional<PropertyList>(std::move(added.record));
      });
  if (dropped > 0) {
    platform().printLine("Dropped the oldest URL waiting for " + target.path() +
                         ": a request record holds at most " +
                         std::to_string(kMaxPendingURLs));
  }
  if (unrecorded) {
    // The URL must not vanish behind a success line. An application that is
    // not sandboxed takes it directly, as a direct delivery gives it; a
    // sandboxed one can only read it from the store, so its launch fails.
    if (!sandboxed) {
      deliverDirectly(url, target, sandboxed, running, /*mayRecord=*/false);
      return;
    }
    PlatformError error{unrecorded->code, "the URL could not be recorded for the application at " +
                                              target.path() + ": " +
                                              unrecorded->localizedDescription};
    platform().performLater([this, error = std::move(error), sandboxed, target,
                             logged = contextOf(url, target, Road::RecordedLaunch)] {
      applicationOpenCompletion(std::nullopt, error, rewriteOf(*this), sandboxed, target,
                                /*running=*/false, std::nullopt, logged);
    });
    return;
  }
  platform().openApplicationAtURL(
      target, configurationFor(running),
      [this, sandboxed, target, running, text,
       logged = contextOf(url, target, Road::RecordedLaunch)](
          std::optional<RunningApplication> application, std::optional<PlatformError> error) {
        applicationOpenCompletion(application, error, rewriteOf(*this), sandboxed, target, running,
                                  text, logged);
      });
}

}  // namespace quorvel
