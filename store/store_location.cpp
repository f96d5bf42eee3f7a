#include "app/app_delegate.h"
#include "quorvel/build_settings.h"

namespace quorvel {

std::optional<Url> AppDelegate::launcherPlistURL(bool sandboxed) const {
  if (sandboxed) {
    auto container = platform().containerURLForSecurityApplicationGroupIdentifier(
        kApplicationGroupIdentifier);
    if (!container) return std::nullopt;
    return container->appendingPathComponent(kStoreFileName);
  }
  auto support = platform().applicationSupportDirectory();
  // Without an Application Support folder the store is the empty path: it
  // names no readable file, and writing there fails with the usual line.
  if (!support) return Url::fileURLWithPath("");
  return support->appendingPathComponent("Ostrawick")
      .appendingPathComponent("Quorvel CC")
      .appendingPathComponent("Common")
      .appendingPathComponent(kStoreFileName);
}

}  // namespace quorvel
