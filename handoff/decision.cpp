/*
 * Pure decisions for one URL: the host derived from the launcher's path is the fallback target, a
 * registration may replace it, and the resulting choice plus the running state fixes the road.
 */
#include "handoff/decision.h"

namespace quorvel {

Url hostApplicationOf(const Url& launcherBundle) {
  Url url = launcherBundle.deletingLastPathComponent();
  if (url.lastPathComponent() == "Applications") url = url.deletingLastPathComponent();
  // Must follow the "Applications" step: for /opt/Host.app/Contents/Applications/L.app the reverse
  // order would stop at /opt/Host.app/Contents.
  if (url.lastPathComponent() == "Contents") url = url.deletingLastPathComponent();
  return url;
}

TargetChoice chooseTarget(const Url& host, const SchemeRegistry::Found& found) {
  const std::optional<SchemeRegistration>& registration = found.registration;
  TargetChoice choice{host, registration ? registration->sandboxed : false, false, std::nullopt};
  if (found.readFailed) {
    choice.unknown = "the scheme registry cannot be read: " + *found.readFailed;
    return choice;
  }
  if (registration && !samePath(registration->application.path(), host.path())) {
    choice.target = registration->application;
    choice.registered = true;
  }
  return choice;
}

const char* roadName(Road road) {
  switch (road) {
    case Road::DirectDelivery: return "direct delivery";
    case Road::RecordedLaunch: return "recorded launch";
    case Road::Refused: return "refused";
  }
  // Reached only by a value outside the enumeration.
  return "refused";
}

// Refusal does not depend on `running`, so handOffURL can ask with false before it looks up
// running applications.
Road roadFor(const TargetChoice& choice, bool running, const Url& launcherBundle) {
  // A launcher that started its own bundle would be handed the URL again,
  // and again.
  if (pathIsWithin(choice.target.path(), launcherBundle.path())) return Road::Refused;
  return running && !choice.sandboxed ? Road::DirectDelivery : Road::RecordedLaunch;
}

}  // namespace quorvel
