#include "handoff/completions.h"

#include "store/application_key.h"
#include "store/request_record.h"
#include "quorvel/build_settings.h"

namespace quorvel {
namespace {

std::string nameOf(const RunningApplication& application) {
  return application.localizedName.value_or("unknown");
}

}  // namespace

void urlDeliveryCompletion(const std::optional<RunningApplication>& application,
                           const std::optional<PlatformError>& error) {
  if (error) {
    platform().printLine(kDeliveryFailedLine +
                         error->localizedDescription);
  } else if (application) {
    platform().printLine(kDeliveredLine +
                         nameOf(*application));
  } else {
    return;
  }
  platform().exit(0);
}

void applicationOpenCompletion(const std::optional<RunningApplication>& application,
                               const std::optional<PlatformError>& error,
                               const AppDelegate& delegate, bool sandboxed,
                               const Url& targetApplication, bool running,
                               const std::optional<std::string>& recordedURL) {
  if (error) {
    platform().printLine(kLaunchFailedLine + error->localizedDescription);
    // The URL can never reach its application now; take it back from the
    // same store, under the same key the hand-off wrote it to. URLs that
    // other launchers added meanwhile stay.
    if (recordedURL) {
      delegate.changeLauncherPlistEntry(
          sandboxed, applicationKey(targetApplication.path()),
          [&](const std::optional<PropertyList>& old) {
            return recordWithoutURL(old, *recordedURL);
          });
    }
  } else if (application) {
    platform().printLine(kLaunchedLine + nameOf(*application));
    // A target that was already running does not look for new records by
    // itself; a newly started one reads its record on start.
    if (running) platform().postNotificationName(kOpenURLNotification);
  } else {
    return;
  }
  platform().exit(0);
}

}  // namespace quorvel
