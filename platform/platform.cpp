#include "platform/platform.h"

#include <atomic>
#include <cstdlib>

namespace quorvel {
namespace {
std::atomic<Platform*> installed{nullptr};
}

Platform& platform() {
  Platform* current = installed.load();
  // Using the seam before the entry installs it is a programming error.
  if (current == nullptr) std::abort();
  return *current;
}

void installPlatform(Platform* platform) { installed.store(platform); }

std::optional<RunningApplication> applicationWithBundle(
    const std::vector<RunningApplication>& applications, const Url& bundle) {
  for (const RunningApplication& application : applications) {
    if (application.bundleURL && samePath(application.bundleURL->path(), bundle.path())) {
      return application;
    }
  }
  return std::nullopt;
}

}  // namespace quorvel
