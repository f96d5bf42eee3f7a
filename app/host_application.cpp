/*
 * Derives the host application's location afresh from the main bundle's URL.
 */
#include "app/app_delegate.h"
#include "handoff/decision.h"

namespace quorvel {

Url AppDelegate::hostApplicationURL() const {
  return hostApplicationOf(platform().mainBundleURL());
}

}  // namespace quorvel
