// What lets an opened window come forward: the desktop gives a launcher an
// XDG activation token (Wayland) or a startup notification id (X11), in its
// environment or in an Open call's platform data, and the launcher passes
// it on to the application it starts, in that application's environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::linux_platform {

// The platform-data keys of an Open call, and the environment variables.
inline constexpr const char* kActivationTokenKey = "activation-token";
inline constexpr const char* kDesktopStartupIdKey = "desktop-startup-id";
inline constexpr const char* kActivationTokenVariable = "XDG_ACTIVATION_TOKEN";
inline constexpr const char* kDesktopStartupIdVariable = "DESKTOP_STARTUP_ID";

struct Activation {
  std::optional<std::string> activationToken;
  std::optional<std::string> desktopStartupId;

  bool empty() const { return !activationToken && !desktopStartupId; }

  // This process's own, from its environment.
  static Activation fromEnvironment();
};

// Whether `text` can be a token: 1 to 1024 printable ASCII characters
// without spaces. Anything else from the bus is ignored.
bool isToken(std::string_view text);

// The environment for a child: `base` (NAME=value entries) without any
// token variable of its own, and with the activation's tokens. A token in
// `base` was given for another start, and a token is good for one start
// only: a child started without one of its own must get none. Nor does the
// child get the variables by which the bus tells a program that it started
// it (DBUS_STARTER_*): the bus did not start the child, and a program that
// believed so would wait for no caller, or answer the wrong one.
std::vector<std::string> environmentWith(const char* const* base, const Activation& activation);

}  // namespace quorvel::linux_platform
