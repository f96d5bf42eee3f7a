// The one way the launcher, the host library and quorvelctl connect to the
// user's session bus: also through D-Bus proxies that take the
// authentication only a line at a time.
//
// sd-bus sends its whole authentication at once (AUTH, NEGOTIATE_UNIX_FD
// and BEGIN) before the bus has answered anything, to save round trips.
// The proxy that Flatpak puts between a sandbox and the session bus,
// xdg-dbus-proxy before 0.1.5 (Debian 12 ships 0.1.4), misreads more than
// one line in a read and closes such a connection. Only then is the bus
// connected a second time, with the authentication sent a line at a time,
// each after the answer to the one before; the connection then goes to
// sd-bus, so that it is served like any other by the one event loop.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "linux/handles.h"

namespace quorvel::linux_platform {

// Opens a connection to the user's session bus, as sd_bus_open_user finds
// it ($DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus), and returns
// once the bus has greeted it, so that a connection that cannot work shows
// here rather than at its first call. That wait costs nothing more than the
// first call: sd-bus answers none before the greeting. It is bounded by
// `limit`, authentication included.
// Where the bus closes the connection during that set-up, it connects again
// a line at a time (see above); that attempt is bounded by `limit` too, its
// greeting included. The connection's method calls time out after `limit`.
// Returns 0 with `bus` set, or a negative errno with `bus` untouched:
// -ENOMEDIUM without an address, -ETIMEDOUT past `limit`, that of sd-bus
// when the bus cannot be reached or refuses otherwise, else that of the
// second attempt (-EACCES when the bus rejects the user, -EPROTO for
// answers that break the protocol, -ETIMEDOUT past `limit`).
int connectSessionBus(Bus& bus, std::chrono::microseconds limit);

// The socket addresses of a D-Bus address list ("unix:path=/run/bus;..."),
// in order, each as a sockaddr_un path; an abstract one starts with '\0'.
// Entries of other transports, and entries that are not well formed, are
// passed over.
std::vector<std::string> unixSocketsOfAddress(std::string_view address);

// The session bus address as sd-bus reads it from the environment; absent
// when there is none.
std::optional<std::string> sessionBusAddress();

}  // namespace quorvel::linux_platform
