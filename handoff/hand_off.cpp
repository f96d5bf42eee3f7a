#include "app/app_delegate.h"
#include "handoff/completions.h"
#include "store/application_key.h"
#include "store/store_names.h"

namespace quorvel {
namespace {

PropertyList requestRecord(const Url& url) {
  PropertyList record = PropertyList::dictionary();
  record.setValue(kRequestURLKey, PropertyList::string(url.absoluteString()));
  return record;
}

}  // namespace

void AppDelegate::handOffURL(const Url& url) const {
  OpenConfiguration configuration;
  configuration.createsNewApplicationInstance = false;
  configuration.activates = true;
  configuration.hides = false;

  const Url host = hostApplicationURL();
  Url target = host;
  std::optional<Url> registered;
  const bool sandboxed = lookupSchemeRegistration(url, registered).value_or(false);
  if (registered && !samePath(registered->path(), host.path())) target = *registered;

  // A launcher that started its own bundle would be handed the URL again,
  // and again: it refuses, and nothing is recorded for it.
  const Url launcher = platform().mainBundleURL();
  if (pathIsWithin(target.path(), launcher.path())) {
    const PlatformError refusal{"the application at " + target.path() +
                                " is this launcher's own bundle, which does not open itself"};
    platform().performLater([this, refusal, sandboxed, target] {
      applicationOpenCompletion(std::nullopt, refusal, *this, sandboxed, target, false,
                                /*recorded=*/false);
    });
    return;
  }

  const bool running = applicationWithBundle(platform().runningApplications(), target).has_value();
  if (running && !sandboxed) {
    platform().openURLs({url}, target, configuration,
                        [](std::optional<RunningApplication> application,
                           std::optional<PlatformError> error) {
                          urlDeliveryCompletion(application, error);
                        });
    return;
  }

  updateLauncherPlist(sandboxed, requestRecord(url), applicationKey(target.path()));
  if (!running) configuration.createsNewApplicationInstance = true;
  platform().openApplicationAtURL(
      target, configuration,
      [this, sandboxed, target, running](std::optional<RunningApplication> application,
                                         std::optional<PlatformError> error) {
        applicationOpenCompletion(application, error, *this, sandboxed, target, running,
                                  /*recorded=*/true);
      });
}

}  // namespace quorvel
