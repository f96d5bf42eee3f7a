#include "app/app_delegate.h"
#include "handoff/completions.h"
#include "handoff/decision.h"
#include "store/application_key.h"
#include "store/request_record.h"
#include "quorvel/build_settings.h"

namespace quorvel {

void AppDelegate::handOffURL(const Url& url) const {
  OpenConfiguration configuration;
  configuration.createsNewApplicationInstance = false;
  configuration.activates = true;
  configuration.hides = false;

  const TargetChoice choice = chooseTarget(hostApplicationURL(), lookupSchemeRegistration(url));
  const Url& target = choice.target;
  const bool sandboxed = choice.sandboxed;

  // What the log keeps of the outcome: never the URL itself.
  const auto context = [&](Road road) {
    return OutcomeContext{url.scheme().value_or(""), target, roadName(road)};
  };

  // A launch that fails before any request: its completion still comes
  // later, on the loop, and there is no record to take back.
  const auto failLater = [&](PlatformError error, Road road) {
    platform().performLater(
        [this, error = std::move(error), sandboxed, target, logged = context(road)] {
          applicationOpenCompletion(std::nullopt, error, *this, sandboxed, target,
                                    /*running=*/false, std::nullopt, logged);
        });
  };

  // The launcher's own bundle is refused before anything is looked up or
  // recorded for it.
  const Url launcher = platform().mainBundleURL();
  if (roadFor(choice, false, launcher) == Road::Refused) {
    failLater({"the application at " + target.path() +
               " is this launcher's own bundle, which does not open itself"},
              Road::Refused);
    return;
  }

  const bool running = applicationWithBundle(platform().runningApplications(), target).has_value();
  const auto deliverDirectly = [&] {
    platform().openURLs({url}, target, configuration,
                        [logged = context(Road::DirectDelivery)](
                            std::optional<RunningApplication> application,
                            std::optional<PlatformError> error) {
                          urlDeliveryCompletion(application, error, logged);
                        });
  };
  if (roadFor(choice, running, launcher) == Road::DirectDelivery) {
    deliverDirectly();
    return;
  }

  // The URL joins those already waiting for the target, newest last.
  const std::string text = url.absoluteString();
  std::size_t dropped = 0;
  const auto unrecorded = changeLauncherPlistEntry(
      sandboxed, applicationKey(target.path()), [&](const std::optional<PropertyList>& old) {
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
    // not sandboxed takes it as an argument, as a direct delivery gives it;
    // a sandboxed one can only read it from the store, so its launch fails.
    if (!sandboxed) {
      deliverDirectly();
      return;
    }
    failLater({"the URL could not be recorded for the application at " + target.path() + ": " +
               unrecorded->localizedDescription},
              Road::RecordedLaunch);
    return;
  }
  if (!running) configuration.createsNewApplicationInstance = true;
  platform().openApplicationAtURL(
      target, configuration,
      [this, sandboxed, target, running, text, logged = context(Road::RecordedLaunch)](
          std::optional<RunningApplication> application, std::optional<PlatformError> error) {
        applicationOpenCompletion(application, error, *this, sandboxed, target, running, text,
                                  logged);
      });
}

}  // namespace quorvel
