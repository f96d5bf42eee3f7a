#include "handoff/completions.h"

#include "store/entry_key.h"
#include "store/request_record.h"
#include "quorvel/build_settings.h"

namespace quorvel {
namespace {

std::string nameOf(const RunningApplication& application) {
  return application.localizedName.value_or("unknown");
}

// Prints a result line and logs it with what it concerns.
void report(const std::string& line, bool failed, const std::optional<OutcomeContext>& context) {
  platform().printLine(line);
  if (context) {
    platform().logOutcome(
        {line, context->scheme, context->target.path(), context->road, failed});
  }
}

}  // namespace

std::string entryKey(const Url& target) {
  return entryKey(target.path(), platform().mainBundleURL().path(), platform().imageMount());
}

void urlDeliveryCompletion(const std::optional<RunningApplication>& application,
                           const std::optional<PlatformError>& error,
                           const std::optional<OutcomeContext>& context) {
  if (error) {
    report(kDeliveryFailedLine + error->localizedDescription, true, context);
  } else if (application) {
    report(kDeliveredLine + nameOf(*application), false, context);
  } else {
    return;
  }
  platform().exit(0);
}

void applicationOpenCompletion(const std::optional<RunningApplication>& application,
                               const std::optional<PlatformError>& error,
                               const EntryRewrite& rewrite, bool sandboxed,
                               const Url& targetApplication, bool running,
                               const std::optional<std::string>& recordedURL,
                               const std::optional<OutcomeContext>& context) {
  if (error) {
    report(kLaunchFailedLine + error->localizedDescription, true, context);
    // The URL can never reach its application now; take it back from the
    // same store, under the same key the hand-off wrote it to. URLs that
    // other launchers added meanwhile stay.
    if (recordedURL) {
      rewrite(sandboxed, entryKey(targetApplication),
              [&](const std::optional<PropertyList>& old) {
                return recordWithoutURL(old, *recordedURL);
              });
    }
  } else if (application) {
    report(kLaunchedLine + nameOf(*application), false, context);
    // A target that was already running does not look for new records by
    // itself; a newly started one reads its record on start.
    if (running) platform().postNotificationName(kOpenURLNotification);
  } else {
    return;
  }
  platform().exit(0);
}

}  // namespace quorvel
