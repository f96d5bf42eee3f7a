// What quorvelctl's commands share: exit statuses and one-line texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvelctl/verbs.h"

namespace quorvel::ctl {

inline constexpr int kSuccess = 0;
inline constexpr int kFailure = 1;
inline constexpr int kBadUsage = 2;

// Writes `text` to standard output whole, after whatever the C library
// still buffers for it, again after interruptions and short writes (stdio
// drops what a signal interrupts). 0 when it is all written, else the errno
// of the write that failed.
int writeOutput(std::string_view text);

// Writes `line` and a newline to standard output as `writeOutput` does.
// Whether it was written; when not, says so on standard error with the
// line, so that what a command did is not lost unseen.
bool writeLine(std::string_view line);

// A path kept to one line: control characters (C0, DEL and C1) as \xNN, and
// the backslash doubled so that the exact path reads back from the line.
std::string pathText(std::string_view path);

// What the session bus runs for the well-known name `name`: the D-Bus
// service file it finds first (absent when none) and, read and split as
// dbus-daemon does, the program of its Exec (absent when it runs nothing,
// with `why` saying so when that is known).
struct BusService {
  std::optional<std::string> file;
  std::optional<std::string> program;
  std::string why;
};
BusService busServiceOf(const std::string& name);

// `quorvelctl diagnose URL`: the launcher's decision for URL (the one
// operand), as a dry run; "-" reads URL from the standard input. Returns
// the exit status.
int diagnose(const Invocation& invocation);

// `quorvelctl desktop register [--system]`: makes this bundle's launcher
// the desktop's handler for its schemes. The exit status.
int desktopRegister(const Invocation& invocation);

// `quorvelctl desktop unregister [--system]`: undoes a registration,
// putting back the defaults it replaced. The exit status.
int desktopUnregister(const Invocation& invocation);

// `quorvelctl desktop status`: whether everything the desktop reads points
// at this launcher, as a report on standard output. The exit status.
int desktopStatus(const Invocation& invocation);

// `quorvelctl desktop export --datadir=DIR --exec=PATH [--host-exec=PATH]
// [--identifier=ID]`: writes the files a package ships. The exit status.
int desktopExport(const Invocation& invocation);

// How the desktop starts the launcher whose identifier is `identifier` for
// a link that a user opens, read from the desktop entry that the desktop
// finds first, as GIO reads it: one sentence for a report, and whether
// that way can lose links (then the sentence says what to do).
struct DesktopStart {
  std::string text;
  bool losesLinks = false;
};
DesktopStart desktopStart(const std::string& identifier);

}  // namespace quorvel::ctl
