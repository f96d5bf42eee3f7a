// The launcher's single instance on the user's session bus: the well-known
// name, the org.freedesktop.Application object that takes further URLs, and
// the forwarding call a second launcher makes instead of handling its URLs.
#pragma once

#include <systemd/sd-bus.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/url.h"

namespace quorvel::linux_platform {

// The object path of an application identifier: a leading slash, dots as
// slashes, '-' as '_' ("com.ostrawick.QuorvelLauncher" gives
// "/com/ostrawick/QuorvelLauncher").
std::string objectPathOfIdentifier(std::string_view identifier);

class SessionBus {
 public:
  // A connection to the session bus of the user; null when there is none.
  // Every method call on it is bounded by `callTimeout`. The connection
  // belongs to the thread that made it.
  static std::unique_ptr<SessionBus> connect(std::chrono::microseconds callTimeout);
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  enum class NameRequest { Owned, TakenByAnother, Failed };
  // Asks for the well-known `name` without queueing for it.
  NameRequest requestName(const std::string& name);

  // Calls org.freedesktop.Application.Open with the URLs on the holder of
  // `name`. True once the holder has answered without an error. The holder
  // must run as the same user, so that URLs, which may carry sign-in codes,
  // go nowhere else.
  bool forwardURLs(const std::string& name, const std::string& objectPath,
                   const std::vector<Url>& urls);

  // `deliver` gets the texts of one Open call, as sent, and must call
  // `acknowledge` once they are taken; the caller's answer goes out then.
  // Calls from processes of other users are refused before they reach it.
  using OpenHandler = std::function<void(const std::vector<std::string>& urls,
                                         const std::function<void()>& acknowledge)>;
  // Exports org.freedesktop.Application at `objectPath`. Activate and
  // ActivateAction are answered and do nothing. False when the bus refuses.
  bool exportApplication(const std::string& objectPath, OpenHandler deliver);

  // For the main loop's poll: the descriptor, the events to wait for, and
  // the milliseconds until the bus needs attention (-1 for none).
  int descriptor() const;
  short events() const;
  int timeoutMilliseconds() const;
  // Handles every message that has arrived; false once the bus is gone.
  bool dispatch();

 private:
  explicit SessionBus(sd_bus* bus) : bus_(bus) {}
  static int onOpen(sd_bus_message* message, void* self, sd_bus_error* error);
  static int onIgnoredCall(sd_bus_message* message, void* self, sd_bus_error* error);
  static bool fromSameUser(sd_bus_message* message);

  sd_bus* bus_;
  sd_bus_slot* objectSlot_ = nullptr;
  OpenHandler deliver_;
};

}  // namespace quorvel::linux_platform
