#include "platform/linux/linux_platform.h"
#include "quorvel/build_settings.h"
#include "linux/session_bus.h"
#include "values/url.h"

#include <syslog.h>
#include <systemd/sd-journal.h>

namespace quorvel {
namespace {

constexpr std::chrono::seconds kBroadcastTimeout{1};

}  // namespace

void LinuxPlatform::postNotificationName(std::string_view name) {
  // The launcher's own connection carries the broadcast; only a launcher
  // without a bus name has none yet.
  linux_platform::SessionBus* bus = sessionBus();
  // No session bus means no one to tell; that is not an error.
  if (bus == nullptr) return;
  bus->emitSignal(kNotificationPath, kNotificationInterface, std::string(name).c_str(),
                  kBroadcastTimeout);
}

void LinuxPlatform::logOutcome(const OutcomeRecord& outcome) {
  // Fails quietly without a journal: there is then no log to keep. The
  // message is the line as printed: an application's name or a reason from
  // outside must not make two entries' worth of lines, or move a terminal
  // that shows the journal.
  const std::string line = escapedForDisplay(outcome.line);
  sd_journal_send("MESSAGE=%s", line.c_str(), "PRIORITY=%i",
                  outcome.failed ? LOG_WARNING : LOG_INFO, "SYSLOG_IDENTIFIER=quorvel-launcher",
                  "QUORVEL_SCHEME=%s", outcome.scheme.c_str(), "QUORVEL_TARGET=%s",
                  outcome.target.c_str(), "QUORVEL_ROAD=%s", outcome.road.c_str(), nullptr);
}

void LinuxPlatform::reportProblem(const std::string& line) {
  printErrorLine(line);
  // Escaped as standard error shows it, for the same reasons as an outcome.
  sd_journal_send("MESSAGE=%s", escapedForDisplay(line).c_str(), "PRIORITY=%i", LOG_ERR,
                  "SYSLOG_IDENTIFIER=quorvel-launcher", nullptr);
}

void LinuxPlatform::reportIdentifierOutsideSandbox(const std::string& identifier) {
  if (const auto why = linux_platform::identifierOutsideSandbox(identifier, surroundings_)) {
    reportProblem(*why);
  }
}

void LinuxPlatform::reportUnansweredActivation(const std::optional<std::string>& identifier) {
  std::string why;
  if (!identifier) {
    why = "its bundle names no CFBundleIdentifier to answer as";
  } else if (!bus_) {
    why = "it cannot reach the session bus to answer as " + *identifier;
  } else {
    why = "the session bus did not let it own its name " + *identifier;
  }
  reportProblem("quorvel-launcher: started by the session bus, but " + why +
                "; ending now, so that whoever asked is told at once");
}

}  // namespace quorvel
