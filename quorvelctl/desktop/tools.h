// The desktop's own tools, run as programs: what they answer and what
// they say.
#pragma once

#include <string>
#include <vector>

namespace quorvel::ctl::desktop {

struct ToolRun {
  int status = -1;       // -1: it could not run, or was stopped
  std::string output;    // its standard output: the answer
  std::string messages;  // its standard error, kept apart from the answer
  // What it said, for a message: its errors, else its output.
  std::string said() const { return messages.empty() ? output : messages; }
};

// Runs a desktop tool with this environment, its standard input on
// /dev/null and its two output streams read here, each on its own: a
// warning on standard error never becomes part of the answer. A tool that
// hangs is stopped after half a minute: a registration must end.
ToolRun runTool(const std::vector<std::string>& argv);

// The entry that xdg-mime resolves for `type`; empty for none.
std::string xdgMimeDefault(const std::string& type);

// The entry that GIO resolves for `type` (g_app_info_get_default_for_type,
// as `gio open` and GTK programs resolve it); empty for none, or when GIO
// could not be asked. GIO is asked in a child process: in this one, a
// failed inotify or thread setup inside GIO's desktop file monitor ends the
// whole process (g_error), and a registration must say what failed rather
// than abort.
std::string gioDefault(const std::string& type);

}  // namespace quorvel::ctl::desktop
