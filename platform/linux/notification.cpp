#include <systemd/sd-bus.h>

#include <string>

#include "platform/linux/linux_platform.h"

namespace quorvel {
namespace {

constexpr const char* kNotificationPath = "/com/ostrawick/DistributedNotification";
constexpr const char* kNotificationInterface = "com.ostrawick.DistributedNotification";
constexpr uint64_t kBroadcastTimeoutMicroseconds = 1000000;

struct BusUnref {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};

}  // namespace

void LinuxPlatform::postNotificationName(std::string_view name) {
  sd_bus* raw = nullptr;
  // No session bus means no one to tell; that is not an error.
  if (sd_bus_open_user(&raw) < 0) return;
  std::unique_ptr<sd_bus, BusUnref> bus(raw);
  sd_bus_set_method_call_timeout(bus.get(), kBroadcastTimeoutMicroseconds);
  if (sd_bus_emit_signal(bus.get(), kNotificationPath, kNotificationInterface,
                         std::string(name).c_str(), nullptr) < 0) {
    return;
  }
  // The bus handles one connection's messages in order, so once it answers a
  // ping it has taken the signal. The ping is bounded; sd_bus_flush is not.
  sd_bus_message* reply = nullptr;
  sd_bus_call_method(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                     "org.freedesktop.DBus.Peer", "Ping", nullptr, &reply, nullptr);
  sd_bus_message_unref(reply);
}

}  // namespace quorvel
