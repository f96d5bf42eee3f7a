/*
 * Filters desktop-startup tokens on their way in and out of a process: values read from this
 * process's environment count only if well formed, and a child's environment is rebuilt from a
 * base list with the old tokens dropped before new ones are appended.
 */
#include "linux/activation.h"

#include <algorithm>
#include <cstdlib>

namespace quorvel::linux_platform {

bool isToken(std::string_view text) {
  // Accepts bytes 0x21 to 0x7e; a byte of 0x80 or more fails whether char is signed or not.
  return !text.empty() && text.size() <= 1024 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

Activation Activation::fromEnvironment() {
  Activation activation;
  const auto read = [](const char* variable) -> std::optional<std::string> {
    const char* value = std::getenv(variable);
    // An empty or malformed variable counts the same as an unset one.
    if (value == nullptr || !isToken(value)) return std::nullopt;
    return std::string(value);
  };
  activation.activationToken = read(kActivationTokenVariable);
  activation.desktopStartupId = read(kDesktopStartupIdVariable);
  return activation;
}

std::vector<std::string> environmentWith(const char* const* base, const Activation& activation) {
  const auto replaced = [&](std::string_view entry) {
    const auto is = [&](const char* variable) {
      // The name must end at '=': "DESKTOP_STARTUP_ID=x" is dropped, "DESKTOP_STARTUP_ID_OLD=x"
      // stays. The size test keeps the index in range.
      return entry.starts_with(variable) && entry.size() > std::string_view(variable).size() &&
             entry[std::string_view(variable).size()] == '=';
    };
    return is(kActivationTokenVariable) || is(kDesktopStartupIdVariable) ||
           is("DBUS_STARTER_ADDRESS") || is("DBUS_STARTER_BUS_TYPE");
  };
  std::vector<std::string> environment;
  // A null `base` counts as an empty list.
  for (const char* const* entry = base; entry != nullptr && *entry != nullptr; ++entry) {
    if (!replaced(*entry)) environment.emplace_back(*entry);
  }
  if (activation.activationToken) {
    environment.push_back(std::string(kActivationTokenVariable) + "=" + *activation.activationToken);
  }
  if (activation.desktopStartupId) {
    environment.push_back(std::string(kDesktopStartupIdVariable) + "=" +
                          *activation.desktopStartupId);
  }
  return environment;
}

}  // namespace quorvel::linux_platform
