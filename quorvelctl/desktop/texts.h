// The texts that register the launcher with the desktop: its desktop
// entry and D-Bus service files, the Exec line both carry, and how GLib and
// dbus-daemon read such files back. Pure functions of their arguments.
#pragma once

#include <glib.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorvelctl/checked.h"

namespace quorvel::ctl::desktop {

// A D-Bus service file's string value: a backslash, and the line ends and
// tab that would end or bend the line, escaped. Written by hand because the
// reader is dbus-daemon, not GLib: it refuses the whole file for any escape
// but \s, \t, \n, \r and \\, so the escapes used are fixed here rather than
// left to whatever a GLib version writes. Desktop entries are written with
// GKeyFile.
std::string desktopString(const std::string& text);

// An Exec argument as both GLib (for a desktop entry) and dbus-daemon (for
// a service file) split a command line, after their value escapes are
// undone: a path with a reserved character goes in double quotes, inside
// which only ", `, $ and \ take a backslash. A line end or tab inside the
// quotes stays part of the argument.
std::string quotedArgument(const std::string& text);

// Why the launcher at `executable` cannot be named in an Exec line that
// both readers take back to the same path; absent when it can. Both files
// must be UTF-8 (dbus-daemon refuses a whole service file that is not, and
// GLib a desktop entry's value), and GIO looks for a desktop entry's
// program before it expands field codes, so a "%" (written "%%") would
// send it looking for a program that does not exist.
std::optional<std::string> whyNotExpressible(const std::string& executable);

// The argument as the Exec value of a D-Bus service file, as GKeyFile
// also writes it into a desktop entry. GLib and dbus-daemon both undo \s, \t, \n, \r and \\ in a value before
// they split it (dbus-daemon refuses the whole file for any other escape),
// so each backslash of the quoting is doubled once more, and a line end
// or tab inside the quotes becomes its escape. (A "%" never gets here.)
std::string execValue(const std::string& executable);

// What the desktop runs to start the launcher: a program, and the fixed
// arguments that come before the URLs (plain words, which need no quoting).
struct DesktopCommand {
  std::string program;
  std::vector<std::string> arguments;
};

// The command as a command line that GLib and dbus-daemon split back into
// its words: the program quoted where it must be, then the arguments.
std::string commandLine(const DesktopCommand& command);

// The command as the start of a service file's Exec value.
std::string execValue(const DesktopCommand& command);

// The command in words, for messages.
std::string commandText(const DesktopCommand& command);

// The desktop entry that makes `command` the handler of `schemes`, shown
// as `name`. The desktop runs it as a command, with the URLs as its
// arguments, and is done once the launcher's process exists: an opener
// may end at once and the URLs still arrive. It is not DBusActivatable:
// then GIO and desktops would only send an Open call to the launcher's
// name and leave, and a sender that ends before the bus has started the
// launcher loses the call (exo-open and a program that opens a link and
// exits did). With StartupNotify, a desktop that launches with a startup
// id or an activation token hands it to the launcher in its environment,
// which passes it on to the application that shows the window.
std::string desktopEntryText(const std::string& name, const DesktopCommand& command,
                             const std::vector<std::string>& schemes);

// The D-Bus service file that starts `command` when `busName` is called.
// dbus-daemon (and Flatpak's export) want Name to be the file's own name
// without ".service".
std::string serviceFileText(const std::string& busName, const DesktopCommand& command);

// Frees what GLib handed over, once.
struct GFreeDeleter {
  void operator()(void* memory) const { g_free(memory); }
};

struct StrvDeleter {
  void operator()(char** strings) const { g_strfreev(strings); }
};

struct KeyFileDeleter {
  void operator()(GKeyFile* file) const { g_key_file_unref(file); }
};

using GString_ = std::unique_ptr<char, GFreeDeleter>;

using Strv = std::unique_ptr<char*, StrvDeleter>;

using KeyFile = std::unique_ptr<GKeyFile, KeyFileDeleter>;

// A command line's arguments as GLib and dbus-daemon split it; absent when
// it does not split (an unclosed quote, nothing at all).
std::optional<std::vector<std::string>> argumentsOf(const std::string& commandLine);

// `text` read by GLib's key-file reader, as GIO reads desktop entries and
// mimeapps.list: CRLF line ends, comments, repeated groups (merged) and
// repeated keys (the last one counts). Translations are kept, so that
// they can be compared too. GLib's reason, as the problem, for a file GIO
// would ignore.
Checked<KeyFile> keyFileOf(const std::string& text);

// The raw value of `key` in `group`, as GLib reads it; absent for none.
std::optional<std::string> keyFileValue(GKeyFile* file, const char* group,
                                        const std::string& key);

// The Exec of a service file, read the way dbus-daemon reads it: the file
// must be UTF-8; the first "[D-BUS Service]" group and its first Exec
// count; a line ends at \n, \r\n or \r; spaces around "=" go; and the
// value's escapes are \s, \t, \n, \r and \\ only. The reason, as the
// problem, when dbus-daemon would not use the file.
Checked<std::string> serviceFileExec(const std::string& text);

}  // namespace quorvel::ctl::desktop
