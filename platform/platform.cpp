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

}  // namespace quorvel
