// The launcher's choice for one URL, apart from carrying it out, so that the
// hand-off and a dry run (quorvelctl diagnose) can never disagree.
#pragma once

#include <optional>

#include "store/scheme_registry.h"
#include "values/url.h"

namespace quorvel {

// Whom a URL goes to.
struct TargetChoice {
  Url target;
  bool sandboxed = false;
  // The target is a registered application other than the host.
  bool registered = false;
  // Why the application the URL is for is not known: the scheme registry
  // could not be read. The URL then goes to no application; `target` is
  // the host, which must not get a link (a sign-in code, say) meant for
  // another.
  std::optional<std::string> unknown;
};

// Where the host application of the launcher whose bundle is at
// `launcherBundle` lies: path arithmetic only, since the launcher sits in
// Host.app/Contents/Applications. Each folder name is removed at most once,
// "Applications" before "Contents", and nothing on disk is checked. The
// launcher and the tool that diagnoses it apply this one rule.
Url hostApplicationOf(const Url& launcherBundle);

// The application `found` registers when it is not the host itself, else
// the host. The sandbox flag is the registration's, even when it names the
// host, and false without one. A registry whose read failed chooses no one.
TargetChoice chooseTarget(const Url& host, const SchemeRegistry::Found& found);

enum class Road {
  DirectDelivery,  // the target runs and is not sandboxed: it gets the URL itself
  RecordedLaunch,  // the URL is recorded, then the target is started or reached
  Refused,         // the target is the launcher's own bundle
};

// The road's name in logs: "direct delivery", "recorded launch", "refused".
const char* roadName(Road road);

// The road for a target, given whether it runs and where the launcher is.
Road roadFor(const TargetChoice& choice, bool running, const Url& launcherBundle);

}  // namespace quorvel
