#include "platform/linux/linux_platform.h"
#include "quorvel/build_settings.h"
#include "platform/linux/session_bus.h"

namespace quorvel {
namespace {

constexpr std::chrono::seconds kBroadcastTimeout{1};

}  // namespace

void LinuxPlatform::postNotificationName(std::string_view name) {
  // The launcher's own connection carries the broadcast; only a launcher
  // without a bus name has none yet.
  if (!bus_ && !busTried_) {
    busTried_ = true;
    bus_ = linux_platform::SessionBus::connect(kBroadcastTimeout);
  }
  // No session bus means no one to tell; that is not an error.
  if (!bus_) return;
  bus_->emitSignal(kNotificationPath, kNotificationInterface, std::string(name).c_str());
}

}  // namespace quorvel
