// quorvelctl desktop: registers the launcher of the bundle that this tool
// sits in with the desktop, from wherever that bundle lies now, undoes it,
// and says whether everything points here.
//
// The desktop finds a handler for quorvel: URLs through a desktop entry in
// an applications folder and the user's default in mimeapps.list (xdg-mime
// and GIO both read these), and runs the entry's command with the URLs as
// its arguments. A service file lets the bus start the launcher for a
// caller that sends Open to its name. All three are written here, then
// read back the way the desktop reads them.
#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "app/app_delegate.h"
#include "platform/linux/bundles.h"
#include "platform/linux/bus_connect.h"
#include "platform/linux/files.h"
#include "platform/linux/handles.h"
#include "platform/linux/linux_files.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/session_bus.h"
#include "quorvelctl/quorvelctl.h"
#include "values/url.h"

extern char** environ;

namespace quorvel::ctl {
namespace {

using linux_platform::UniqueFd;

// The launcher in this tool's bundle, as its Info.plist describes it.
struct Launcher {
  std::string bundle;
  std::string executable;
  std::string identifier;
  std::string name;
  std::vector<std::string> schemes;
};

std::optional<Launcher> thisLauncher(std::string& why) {
  const auto self = linux_platform::ownExecutable();
  if (!self) {
    why = "cannot tell where quorvelctl lies";
    return std::nullopt;
  }
  const auto bundle = linux_platform::bundleOfExecutable(*self);
  if (!bundle) {
    why = *self + " is not in a bundle's Contents/MacOS folder";
    return std::nullopt;
  }
  const auto info = linux_platform::bundleInfo(*bundle);
  Launcher launcher{*bundle, linux_platform::bundleExecutable(*bundle, info),
                    linux_platform::bundleSetting(info, "CFBundleIdentifier").value_or(""),
                    linux_platform::bundleDisplayName(*bundle, info),
                    linux_platform::bundleURLSchemes(info)};
  if (!linux_platform::isApplicationIdentifier(launcher.identifier)) {
    why = *bundle + "/Contents/Info.plist names no usable CFBundleIdentifier";
    return std::nullopt;
  }
  // Each scheme becomes part of a MimeType list: one that is not a scheme
  // could add to it, or add keys to the entry.
  for (const std::string& scheme : launcher.schemes) {
    if (!isURLScheme(scheme)) {
      why = *bundle + "/Contents/Info.plist claims \"" + scheme + "\", which is not a URL scheme";
      return std::nullopt;
    }
  }
  if (launcher.schemes.empty()) {
    why = *bundle + "/Contents/Info.plist claims no URL scheme";
    return std::nullopt;
  }
  return launcher;
}

// The user's XDG folders. `desktop` checks first that there is a home
// folder, so each has a value here.
std::string dataHome() { return *linux_platform::xdgFolder("XDG_DATA_HOME", ".local/share"); }
std::string configHome() { return *linux_platform::xdgFolder("XDG_CONFIG_HOME", ".config"); }
std::string stateHome() { return *linux_platform::xdgFolder("XDG_STATE_HOME", ".local/state"); }

// The system data folder that `--system` writes to: the first of the
// default XDG_DATA_DIRS, where local installs belong.
constexpr const char* kSystemDataFolder = "/usr/local/share";

// Every folder the desktop searches for data, most important first.
std::vector<std::string> dataFolders() {
  std::vector<std::string> folders{dataHome()};
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  std::string list = dirs != nullptr && *dirs != '\0' ? dirs : "/usr/local/share:/usr/share";
  for (std::size_t start = 0; start <= list.size();) {
    const std::size_t end = std::min(list.find(':', start), list.size());
    if (end > start && list[start] == '/') folders.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return folders;
}

// Replaces the file at `path` as the store is replaced: in one rename, so
// that the desktop never reads half of it, and where a link leads, so that
// a linked dotfile stays linked. Missing folders are made on the way. A
// file that desktops and session buses of every user read is made
// readable by all. With `stillCurrent`, the file is replaced only when it
// says so just before (see LinuxFiles::writeChunksIf). Empty on success,
// else why not.
std::string writeWhole(const std::string& path, const std::string& text, bool readableByAll,
                       const std::function<bool()>& stillCurrent = {}) {
  const std::string folder = parentPathOf(path);
  if (!linux_platform::makeFolders(folder, 0755)) {
    return "cannot create " + folder + ": " + std::strerror(errno);
  }
  bool given = false;
  const auto chunks = [&]() -> std::optional<std::string_view> {
    if (given) return std::string_view();
    given = true;
    return text;
  };
  if (auto error = LinuxFiles().writeChunksIf(chunks, Url::fileURLWithPath(path), stillCurrent)) {
    return error->localizedDescription;
  }
  if (readableByAll && chmod(path.c_str(), 0644) != 0) {
    return "cannot make " + path + " readable: " + std::strerror(errno);
  }
  return "";
}

// A desktop entry's string value: a backslash, and the line ends and tab
// that would end or bend the line, escaped the way desktop entries escape them.
std::string desktopString(const std::string& text) {
  std::string value;
  for (const char c : text) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\r': value += "\\r"; break;
      case '\t': value += "\\t"; break;
      default: value += c;
    }
  }
  return value;
}

// An Exec argument as both GLib (for a desktop entry) and dbus-daemon (for
// a service file) split a command line, after their value escapes are
// undone: a path with a reserved character goes in double quotes, inside
// which only ", `, $ and \ take a backslash. A line end or tab inside the
// quotes stays part of the argument.
std::string quotedArgument(const std::string& text) {
  if (text.find_first_of(" \t\n\r\"'\\><~|&;$*?#()`[]") == std::string::npos) return text;
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

// Why the launcher at `executable` cannot be named in an Exec line that
// both readers take back to the same path; absent when it can. Both files
// must be UTF-8 (dbus-daemon refuses a whole service file that is not, and
// GLib a desktop entry's value), and GIO looks for a desktop entry's
// program before it expands field codes, so a "%" (written "%%") would
// send it looking for a program that does not exist.
std::optional<std::string> whyNotExpressible(const std::string& executable) {
  if (!g_utf8_validate(executable.data(), static_cast<gssize>(executable.size()), nullptr)) {
    return "its path is not UTF-8 text, which desktop entries and D-Bus service files must be";
  }
  if (executable.find('%') != std::string::npos) {
    return "its path has a \"%\", which a desktop entry's Exec cannot carry to GIO; move the "
           "bundle to a folder without one";
  }
  return std::nullopt;
}

// The argument as an Exec value of a desktop entry or a D-Bus service file.
// GLib and dbus-daemon both undo \s, \t, \n, \r and \\ in a value before
// they split it (dbus-daemon refuses the whole file for any other escape),
// so each backslash of the quoting is doubled once more, and a line end
// or tab inside the quotes becomes its escape. (A "%" never gets here.)
std::string execValue(const std::string& executable) {
  return desktopString(quotedArgument(executable));
}

// What the desktop runs to start the launcher: a program, and the fixed
// arguments that come before the URLs (plain words, which need no quoting).
struct DesktopCommand {
  std::string program;
  std::vector<std::string> arguments;
};

// The command as the start of an Exec value.
std::string execValue(const DesktopCommand& command) {
  std::string value = execValue(command.program);
  for (const std::string& argument : command.arguments) value += " " + argument;
  return value;
}

// The command in words, for messages.
std::string commandText(const DesktopCommand& command) {
  std::string text = command.program;
  for (const std::string& argument : command.arguments) text += " " + argument;
  return text;
}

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
                             const std::vector<std::string>& schemes) {
  std::string mimeTypes;
  for (const std::string& scheme : schemes) mimeTypes += "x-scheme-handler/" + scheme + ";";
  return "[Desktop Entry]\nType=Application\nName=" + desktopString(name) +
         "\nNoDisplay=true\nTerminal=false\nStartupNotify=true\nExec=" + execValue(command) +
         " %U\nMimeType=" + mimeTypes + "\n";
}

// The D-Bus service file that starts `command` when `busName` is called.
// dbus-daemon (and Flatpak's export) want Name to be the file's own name
// without ".service".
std::string serviceFileText(const std::string& busName, const DesktopCommand& command) {
  return "[D-BUS Service]\nName=" + busName + "\nExec=" + execValue(command) + "\n";
}

// Whether this process runs in a Flatpak sandbox, which always has this
// file at its root. Its own data folders are then private to it: the
// desktop outside never reads them.
bool inFlatpak() { return access("/.flatpak-info", F_OK) == 0; }

// The AppImage that the launcher runs from, when it does: $APPDIR is where
// the image is mounted, for this run only, and $APPIMAGE the image file,
// which stays. Absent unless the launcher lies in that mount, by the same
// rule by which the launcher keys its records and starts its host, so that
// variables passed on to an ordinary install (a shell that an image
// started, an $APPDIR of "/") change nothing here either.
std::optional<std::string> appImageOf(const std::string& executable) {
  const auto image = linux_platform::imageMountFromEnvironment();
  if (!image || !pathInside(image->folder, executable)) return std::nullopt;
  return image->image;
}

// The flag that an AppImage's AppRun dispatches to the launcher inside it.
constexpr const char* kAppImageLauncherFlag = "--quorvel-launcher";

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
std::optional<std::vector<std::string>> argumentsOf(const std::string& commandLine) {
  char** raw = nullptr;
  if (!g_shell_parse_argv(commandLine.c_str(), nullptr, &raw, nullptr)) return std::nullopt;
  const Strv argv(raw);
  std::vector<std::string> arguments;
  for (char** argument = argv.get(); *argument != nullptr; ++argument) {
    arguments.emplace_back(*argument);
  }
  return arguments;
}

// `text` read by GLib's key-file reader, as GIO reads desktop entries and
// mimeapps.list: CRLF line ends, comments, repeated groups (merged) and
// repeated keys (the last one counts). Translations are kept, so that
// they can be compared too. Absent, with GLib's reason in `why`, for a
// file GIO would ignore.
std::optional<KeyFile> keyFileOf(const std::string& text, std::string& why) {
  KeyFile file(g_key_file_new());
  GError* error = nullptr;
  if (!text.empty() &&
      !g_key_file_load_from_data(file.get(), text.data(), text.size(),
                                 G_KEY_FILE_KEEP_TRANSLATIONS, &error)) {
    why = error->message;
    g_error_free(error);
    return std::nullopt;
  }
  return file;
}

// The raw value of `key` in `group`, as GLib reads it; absent for none.
std::optional<std::string> keyFileValue(GKeyFile* file, const char* group,
                                        const std::string& key) {
  const GString_ value(g_key_file_get_value(file, group, key.c_str(), nullptr));
  if (!value) return std::nullopt;
  return std::string(value.get());
}

// The Exec of a service file, read the way dbus-daemon reads it: the file
// must be UTF-8; the first "[D-BUS Service]" group and its first Exec
// count; a line ends at \n, \r\n or \r; spaces around "=" go; and the
// value's escapes are \s, \t, \n, \r and \\ only. Absent, with the reason
// in `why`, when dbus-daemon would not use the file.
std::optional<std::string> serviceFileExec(const std::string& text, std::string& why) {
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    why = "dbus-daemon refuses it: it is not UTF-8";
    return std::nullopt;
  }
  bool inService = false;
  bool seenService = false;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
    if (line.empty() || line[0] == '#' ||
        line.find_first_not_of(" \t\f") == std::string::npos) {
      continue;
    }
    if (line[0] == '[') {
      const bool service = line == "[D-BUS Service]";
      // dbus-daemon looks in the first group of that name only.
      inService = service && !seenService;
      seenService = seenService || service;
      continue;
    }
    if (!inService) continue;
    std::size_t key = line.find_first_not_of(
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-");
    if (key == std::string::npos || line.compare(0, key, "Exec") != 0) continue;
    std::size_t at = line.find_first_not_of(' ', key);
    if (at == std::string::npos || line[at] != '=') continue;
    at = line.find_first_not_of(' ', at + 1);
    std::string value;
    for (std::size_t i = at == std::string::npos ? line.size() : at; i < line.size(); ++i) {
      if (line[i] != '\\') {
        value += line[i];
        continue;
      }
      const char next = ++i < line.size() ? line[i] : '\0';
      switch (next) {
        case 's': value += ' '; break;
        case 't': value += '\t'; break;
        case 'n': value += '\n'; break;
        case 'r': value += '\r'; break;
        case '\\': value += '\\'; break;
        default:
          why = "dbus-daemon refuses it: its Exec has an escape other than \\s, \\t, \\n, \\r "
                "and \\\\";
          return std::nullopt;
      }
    }
    return value;
  }
  why = "it has no Exec in a [D-BUS Service] group";
  return std::nullopt;
}

// The lines of a text file, each with its own line end ("\n", "\r\n", or
// nothing for a last line without one), so that a file can be put back
// together byte for byte.
struct Line {
  std::string text;
  std::string end;
};

std::vector<Line> linesOf(const std::string& text) {
  std::vector<Line> lines;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t newline = text.find('\n', start);
    const std::size_t end = newline == std::string::npos ? text.size() : newline;
    const bool crlf = end > start && text[end - 1] == '\r' && newline != std::string::npos;
    lines.push_back({text.substr(start, end - start - (crlf ? 1 : 0)),
                     newline == std::string::npos ? "" : crlf ? "\r\n" : "\n"});
    start = end + 1;
  }
  return lines;
}

std::string joined(const std::vector<Line>& lines) {
  std::string text;
  for (const Line& line : lines) text += line.text + line.end;
  return text;
}

// A line as GLib's key-file reader sees it, leading blanks skipped: a
// group header gives its group's name, a key line its key (blanks before
// "=" dropped) and value (blanks after it dropped).
struct KeyLine {
  std::optional<std::string> group;
  std::optional<std::string> key;
  std::string value;
};

KeyLine keyLineOf(const std::string& line) {
  KeyLine parsed;
  const std::size_t first = line.find_first_not_of(" \t\f\v\r");
  if (first == std::string::npos || line[first] == '#') return parsed;
  if (line[first] == '[') {
    const std::size_t close = line.rfind(']');
    if (close != std::string::npos && close > first) {
      parsed.group = line.substr(first + 1, close - first - 1);
    }
    return parsed;
  }
  const std::size_t equals = line.find('=', first);
  if (equals == std::string::npos) return parsed;
  const std::size_t keyEnd = line.find_last_not_of(" \t", equals - 1);
  if (keyEnd == std::string::npos || keyEnd < first) return parsed;
  parsed.key = line.substr(first, keyEnd - first + 1);
  const std::size_t valueStart = line.find_first_not_of(" \t", equals + 1);
  parsed.value = valueStart == std::string::npos ? "" : line.substr(valueStart);
  return parsed;
}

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
ToolRun runTool(const std::vector<std::string>& argv) {
  ToolRun run;
  int outFds[2];
  int errFds[2];
  if (pipe2(outFds, O_CLOEXEC) != 0) return run;
  UniqueFd outRead(outFds[0]);
  UniqueFd outWrite(outFds[1]);
  if (pipe2(errFds, O_CLOEXEC) != 0) return run;
  UniqueFd errRead(errFds[0]);
  UniqueFd errWrite(errFds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outWrite.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, errWrite.get(), 2);
  std::vector<char*> args;
  for (const std::string& argument : argv) args.push_back(const_cast<char*>(argument.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  outWrite = UniqueFd();
  errWrite = UniqueFd();
  if (error != 0) {
    run.messages = argv[0] + ": " + std::strerror(error);
    return run;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool stopped = false;
  UniqueFd* streams[2] = {&outRead, &errRead};
  std::string* texts[2] = {&run.output, &run.messages};
  while (outRead || errRead) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A closed stream is -1, which poll skips.
    pollfd ready[2] = {{outRead.get(), POLLIN, 0}, {errRead.get(), POLLIN, 0}};
    const int polled = poll(ready, 2, static_cast<int>(std::max<long>(left.count(), 0)));
    if (polled == 0) {
      kill(pid, SIGKILL);
      stopped = true;
      break;
    }
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (ready[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = read(streams[i]->get(), buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        *streams[i] = UniqueFd();
      } else {
        texts[i]->append(buffer, static_cast<std::size_t>(got));
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!stopped && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  for (std::string* text : texts) {
    while (!text->empty() && text->back() == '\n') text->pop_back();
  }
  return run;
}

// The user's own defaults, which xdg-mime default writes.
std::string userMimeapps() { return configHome() + "/mimeapps.list"; }

std::string mimeType(const std::string& scheme) { return "x-scheme-handler/" + scheme; }

// The entry that xdg-mime resolves for `type`; empty for none.
std::string xdgMimeDefault(const std::string& type) {
  const ToolRun run = runTool({"xdg-mime", "query", "default", type});
  return run.status == 0 ? run.output : "";
}

// The entry that GIO resolves for `type`; empty for none. `gio mime`
// prints it after the first line's last ": ".
std::string gioDefault(const std::string& type) {
  const ToolRun run = runTool({"gio", "mime", type});
  if (run.status != 0) return "";
  const std::string first = run.output.substr(0, run.output.find('\n'));
  const std::size_t colon = first.rfind(": ");
  if (colon == std::string::npos || first.find(type) == std::string::npos) return "";
  return first.substr(colon + 2);
}

// The first file named `name` under `subfolder` of the data folders, as
// the desktop and the session bus pick it.
std::optional<std::string> findData(const std::string& subfolder, const std::string& name) {
  for (const std::string& folder : dataFolders()) {
    const std::string path = folder + "/" + subfolder + "/" + name;
    if (access(path.c_str(), F_OK) == 0) return path;
  }
  return std::nullopt;
}

// The defaults that registering replaced, one "type=entry" per line (an
// empty entry: there was none), kept for unregistering.
std::string savedDefaultsPath(const Launcher& launcher) {
  return stateHome() + "/quorvel-launcher/" + launcher.identifier + ".desktop.replaced-defaults";
}

// The bytes of the file at `path`, empty when nothing is there; absent
// when something is there that cannot be read.
std::optional<std::string> bytesOrNothing(const std::string& path) {
  std::optional<std::string> text = linux_platform::readRegularFile(path);
  struct stat info {};
  if (!text && lstat(path.c_str(), &info) != 0 && errno == ENOENT) text.emplace();
  return text;
}

// Reads the note at `path` into `note`, absent when there is none. False,
// with the reason in `why`, when something is there that cannot be read
// (a folder, a link to nothing, a failed read): the defaults it keeps are
// then unknown, and taking it for no note would drop them.
bool readNote(const std::string& path, std::optional<std::string>& note, std::string& why) {
  note = linux_platform::readRegularFile(path);
  struct stat info {};
  if (note || (lstat(path.c_str(), &info) != 0 && errno == ENOENT)) return true;
  why = "cannot read " + path + ", which keeps the defaults that registering replaced: it is "
        "not a readable file";
  return false;
}

std::map<std::string, std::string> savedDefaults(const std::string& text) {
  std::map<std::string, std::string> saved;
  for (const Line& line : linesOf(text)) {
    if (const std::size_t equals = line.text.find('='); equals != std::string::npos) {
      saved.emplace(line.text.substr(0, equals), line.text.substr(equals + 1));
    }
  }
  return saved;
}

// The user's mimeapps.list as it stands: its bytes (empty when there is no
// file) and what GLib reads in them. Absent, with the reason in `why`,
// when it cannot be read or GIO would ignore it; then it is not touched.
struct Mimeapps {
  std::string text;
  KeyFile keys;
};

std::optional<Mimeapps> readMimeapps(std::string& why) {
  const std::string path = userMimeapps();
  std::optional<std::string> text = bytesOrNothing(path);
  if (!text) {
    why = "cannot read " + path + ", the user's own defaults: it is not a readable file";
    return std::nullopt;
  }
  std::string unreadable;
  auto keys = keyFileOf(*text, unreadable);
  if (!keys) {
    why = path + " is not a file that GIO reads (" + unreadable + "); it is left as it is";
    return std::nullopt;
  }
  return Mimeapps{std::move(*text), std::move(*keys)};
}

constexpr const char* kDefaultsGroup = "Default Applications";

// `text` with the defaults in `changes` set: each type to its value, or
// removed for none. A type's lines in every [Default Applications] group
// change, and `onlyWhere` picks which of them (all when absent); a type
// with none gets a line at the end of the first such group, or a new group
// at the end of the file. Every other byte stays: comments, other groups,
// translations, each line's own line end and the file's last line end, or
// its absence.
std::string withDefaults(const std::string& text,
                         const std::map<std::string, std::optional<std::string>>& changes,
                         const std::function<bool(const std::string&)>& onlyWhere) {
  std::vector<Line> lines = linesOf(text);
  const bool noLastLineEnd = !lines.empty() && lines.back().end.empty();
  std::set<std::string> seen;
  bool inDefaults = false;
  std::optional<std::size_t> insertAfter;  // the last key line, or header, of the first group
  bool firstGroupDone = false;
  std::vector<Line> kept;
  for (Line& line : lines) {
    const KeyLine parsed = keyLineOf(line.text);
    if (parsed.group) {
      if (inDefaults) firstGroupDone = true;
      inDefaults = *parsed.group == kDefaultsGroup;
      if (inDefaults && !firstGroupDone && !insertAfter) insertAfter = kept.size();
    } else if (inDefaults && parsed.key) {
      const auto change = changes.find(*parsed.key);
      if (change != changes.end()) seen.insert(*parsed.key);
      if (change != changes.end() && (!onlyWhere || onlyWhere(parsed.value))) {
        if (!change->second) continue;
        line.text = change->first + "=" + *change->second;
      }
      if (!firstGroupDone) insertAfter = kept.size();
    }
    kept.push_back(std::move(line));
  }
  // A removed last line leaves the file ending as it did.
  if (noLastLineEnd && !kept.empty()) kept.back().end.clear();
  // New lines take the file's own line end.
  const std::string end = !kept.empty() && kept.front().end == "\r\n" ? "\r\n" : "\n";
  std::vector<Line> added;
  if (!insertAfter) {
    if (!kept.empty()) added.push_back({"", end});
    added.push_back({std::string("[") + kDefaultsGroup + "]", end});
  }
  for (const auto& [type, value] : changes) {
    if (!seen.contains(type) && value) added.push_back({type + "=" + *value, end});
  }
  if (added.empty()) return joined(kept);
  const std::size_t at = insertAfter ? *insertAfter + 1 : kept.size();
  // Added after a last line without a line end: that line gets one, and
  // the file still ends without one.
  if (at == kept.size() && !kept.empty() && kept.back().end.empty()) {
    kept.back().end = end;
    added.back().end.clear();
  }
  kept.insert(kept.begin() + static_cast<std::ptrdiff_t>(at), added.begin(), added.end());
  return joined(kept);
}

// Whether GLib reads `after` as `before` with only the defaults of
// `types` changed, and reads each of them as `wanted` has it (where
// `wanted` names it): the check that an edit changed nothing else.
bool onlyDefaultsChanged(GKeyFile* before, const std::string& after,
                         const std::set<std::string>& types,
                         const std::map<std::string, std::optional<std::string>>& wanted) {
  std::string unused;
  const auto edited = keyFileOf(after, unused);
  if (!edited) return false;
  const auto entries = [&](GKeyFile* file) {
    std::map<std::pair<std::string, std::string>, std::string> all;
    const Strv groups(g_key_file_get_groups(file, nullptr));
    for (char** group = groups.get(); *group != nullptr; ++group) {
      const Strv keys(g_key_file_get_keys(file, *group, nullptr, nullptr));
      for (char** key = keys.get(); keys && *key != nullptr; ++key) {
        if (std::string(*group) == kDefaultsGroup && types.contains(*key)) continue;
        all[{*group, *key}] = keyFileValue(file, *group, *key).value_or("");
      }
    }
    return all;
  };
  if (entries(before) != entries(edited->get())) return false;
  for (const auto& [type, value] : wanted) {
    if (keyFileValue(edited->get(), kDefaultsGroup, type) != value) return false;
  }
  return true;
}

// What a command did and found. A command's problems are messages on
// standard error; a report's (status) are part of its output.
class Outcome {
 public:
  enum class Kind { Command, Report };
  explicit Outcome(Kind kind = Kind::Command) : kind_(kind) {}
  // A line that cannot be written is said on standard error and fails the
  // command: a script must not take a registration it was not told of for
  // one that was done silently.
  void say(const std::string& text) {
    if (!writeLine(escapedForDisplay(text))) outputFailed_ = true;
  }
  void problem(const std::string& text) {
    if (kind_ == Kind::Report) {
      say("problem: " + text);
    } else {
      std::fflush(stdout);
      std::fprintf(stderr, "quorvelctl: %s\n", escapedForDisplay(text).c_str());
    }
    ++problems_;
  }
  int problems() const { return problems_; }
  int status() const { return problems_ == 0 && !outputFailed_ ? kSuccess : kFailure; }

 private:
  Kind kind_;
  int problems_ = 0;
  bool outputFailed_ = false;
};

std::string entryName(const Launcher& launcher) { return launcher.identifier + ".desktop"; }

// Checks that both of the desktop's readers resolve each scheme to the
// entry, and says what they resolve instead.
void checkDefaults(const Launcher& launcher, Outcome& outcome) {
  for (const std::string& scheme : launcher.schemes) {
    const std::string type = mimeType(scheme);
    const std::string byXdg = xdgMimeDefault(type);
    const std::string byGio = gioDefault(type);
    if (byXdg != entryName(launcher)) {
      outcome.problem("xdg-mime resolves " + type + " to " +
                      (byXdg.empty() ? std::string("nothing") : byXdg) + ", not " +
                      entryName(launcher));
    }
    if (byGio != entryName(launcher)) {
      outcome.problem("GIO resolves " + type + " to " +
                      (byGio.empty() ? std::string("nothing") : byGio) + ", not " +
                      entryName(launcher));
    }
  }
}

// One of the two files the desktop finds the launcher by.
struct RegisteredFile {
  const char* what;       // in words
  const char* shortName;  // at the start of its status line
  const char* subfolder;  // under each data folder
  const char* suffix;     // after the identifier
  bool readByGLib;        // GIO reads it with GLib; dbus-daemon reads the other
};
constexpr RegisteredFile kDesktopEntryFile{"desktop entry", "entry", "applications", ".desktop",
                                           true};
constexpr RegisteredFile kServiceFile{"D-Bus service", "service", "dbus-1/services", ".service",
                                      false};

// Where registering in the data folder `data` puts `file`.
std::string registeredPath(const std::string& data, const Launcher& launcher,
                           const RegisteredFile& file) {
  return data + "/" + file.subfolder + "/" + launcher.identifier + file.suffix;
}

// Whether a mimeapps.list value names the launcher's entry (alone, as
// xdg-mime writes it, or as a one-entry list).
bool namesEntry(const std::string& value, const Launcher& launcher) {
  return value == entryName(launcher) || value == entryName(launcher) + ";";
}

// Refreshes the MIME cache of the applications folder in `data`.
void refreshDatabase(const std::string& data, Outcome& outcome) {
  const ToolRun database = runTool({"update-desktop-database", data + "/applications"});
  if (database.status != 0) {
    outcome.problem("update-desktop-database failed: " + database.said());
  }
}

// How often mimeapps.list is read and edited again when another program
// rewrote it meanwhile, before it is left to that program.
constexpr int kMimeappsEdits = 8;

// Makes `edit` to the user's mimeapps.list with the store's own writer,
// which keeps a linked file linked and the file's mode. The desktop's
// settings, xdg-mime and other programs rewrite the file at any moment,
// without this tool's lock, so the file is read again just before the new
// one takes its place; when it changed meanwhile, the edit is made again
// from what it says now, so that only the launcher's own lines ever change
// and no other program's edit is undone. `mimeapps` is the file as read
// first, and afterwards as read for the edit that stands. `edit` gives the
// new text from the file as read, or absent, with the reason in `why`,
// when it cannot be made. Empty on success (nothing to change included),
// else why not; then the file is as another program left it.
std::string editMimeapps(
    Mimeapps& mimeapps,
    const std::function<std::optional<std::string>(const Mimeapps&, std::string& why)>& edit) {
  const std::string path = userMimeapps();
  for (int attempt = 0; attempt < kMimeappsEdits; ++attempt) {
    std::string why;
    if (attempt > 0) {
      auto again = readMimeapps(why);
      if (!again) return why;
      mimeapps = std::move(*again);
    }
    const auto edited = edit(mimeapps, why);
    if (!edited) return why;
    // Nothing to write stands only for the file as it is now.
    if (*edited == mimeapps.text) {
      if (bytesOrNothing(path) == mimeapps.text) return "";
      continue;
    }
    bool changed = false;
    const auto stillCurrent = [&] {
      changed = bytesOrNothing(path) != mimeapps.text;
      return !changed;
    };
    const std::string failed = writeWhole(path, *edited, false, stillCurrent);
    if (failed.empty() || !changed) return failed;
  }
  return path + " kept changing while the launcher's defaults were set in it; it is left as the "
         "other programs wrote it";
}

// What the desktop runs for this bundle's launcher: its executable, or,
// inside an AppImage, the image file with the flag that the image's AppRun
// dispatches to the launcher. The image's mount is gone once it exits, so
// nothing inside it can be named.
DesktopCommand launcherCommand(const Launcher& launcher) {
  if (const auto image = appImageOf(launcher.executable)) {
    return {*image, {kAppImageLauncherFlag}};
  }
  return {launcher.executable, {}};
}

// The host bundle around this launcher, where the launcher looks for it,
// and the CFBundleIdentifier in its Contents/Info.plist (empty when it
// names none).
struct HostBundle {
  std::string path;
  std::optional<PropertyList> info;  // its Contents/Info.plist
  std::string identifier;
};
HostBundle hostBundle() {
  static LinuxPlatform platform;
  installPlatform(&platform);
  HostBundle host;
  host.path = AppDelegate().hostApplicationURL().path();
  host.info = linux_platform::bundleInfo(host.path);
  host.identifier = linux_platform::bundleSetting(host.info, "CFBundleIdentifier").value_or("");
  return host;
}

// The service file that lets the bus start the host of a launcher inside
// an AppImage by activation of the host's identifier: the image without
// the launcher's flag, which AppRun hands to the host. Nothing inside the
// image can be named, since its mount goes when the image exits.
struct HostService {
  std::string identifier;
  DesktopCommand command;
};

// The host's service file for this launcher; absent outside an AppImage
// and for a host without a usable identifier of its own (the launcher then
// runs the image itself), with the reason in `why` for the latter.
std::optional<HostService> appImageHostService(const Launcher& launcher, std::string& why) {
  const auto image = appImageOf(launcher.executable);
  if (!image) return std::nullopt;
  const HostBundle host = hostBundle();
  if (!linux_platform::isApplicationIdentifier(host.identifier) ||
      host.identifier == launcher.identifier) {
    why = "the host bundle " + host.path + " has no identifier of its own that is a D-Bus name, " +
          "so no service file can start it by its name";
    return std::nullopt;
  }
  return HostService{host.identifier, {*image, {}}};
}

// Where registering in the data folder `data` puts the host's service file.
std::string hostServicePath(const std::string& data, const HostService& host) {
  return data + "/dbus-1/services/" + host.identifier + ".service";
}

// Registering from inside a Flatpak would write into the sandbox's own
// folders, which the desktop outside never reads, and report success.
constexpr const char* kFlatpakRefusal =
    "inside a Flatpak sandbox the desktop cannot be reached: these files would land in the "
    "sandbox's own folders, which the desktop never reads. The desktop entry and service "
    "files that 'quorvelctl desktop export' writes into the application at build time do "
    "this job; Flatpak exports them when the application is installed and removes them when "
    "it is uninstalled";

// Held while the launcher is registered or unregistered, so that those
// run one at a time: each reads the note and mimeapps.list and rewrites
// them, and one that ran beside another would note the launcher's own
// default as the user's, or drop the note before the default is put back.
// The lock lies beside the note, never in the user's config folder. Absent,
// with the reason in `why`, when it cannot be had.
std::unique_ptr<FileLock> lockRegistration(const Launcher& launcher, std::string& why) {
  const std::string notePath = savedDefaultsPath(launcher);
  const std::string folder = parentPathOf(notePath);
  if (!linux_platform::makeFolders(folder, 0755)) {
    why = "cannot create " + folder + ": " + std::strerror(errno);
    return nullptr;
  }
  auto locked = LinuxFiles().lockForRewrite(Url::fileURLWithPath(notePath));
  if (auto* error = std::get_if<PlatformError>(&locked)) {
    why = error->localizedDescription + "; nothing is changed";
    return nullptr;
  }
  return std::move(std::get<std::unique_ptr<FileLock>>(locked));
}

// Why other users cannot read the file at the absolute `path`: a folder on
// the way that they may not enter, the file's own folder, which they may
// not list either, or the file itself; absent when they can.
std::optional<std::string> whyNotReadableByAll(const std::string& path) {
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string part = path.substr(0, slash);
    const bool isFile = slash == std::string::npos;
    const bool isFolderOfFile = !isFile && path.find('/', slash + 1) == std::string::npos;
    const mode_t needed = isFile ? S_IROTH : isFolderOfFile ? S_IROTH | S_IXOTH : S_IXOTH;
    struct stat info {};
    if (stat(part.c_str(), &info) != 0) return "cannot look at " + part + ": " + std::strerror(errno);
    if ((info.st_mode & needed) != needed) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
      return part + " is closed to other users (mode " + mode + ")";
    }
    if (isFile) return std::nullopt;
  }
}

int registerDesktop(const Launcher& launcher, bool system) {
  Outcome outcome;
  const DesktopCommand command = launcherCommand(launcher);
  if (const auto why = linux_platform::whyNotStartable(command.program)) {
    outcome.problem("the launcher cannot be registered: " + *why);
    return outcome.status();
  }
  if (const auto why = whyNotExpressible(command.program)) {
    outcome.problem("the launcher cannot be registered from where it lies: " + *why);
    return outcome.status();
  }
  // A system registration touches no user's state, so it takes no lock
  // there either: it only writes its two files.
  std::string why;
  std::unique_ptr<FileLock> locked;
  if (!system) {
    locked = lockRegistration(launcher, why);
    if (!locked) {
      outcome.problem(why);
      return outcome.status();
    }
  }
  // The user's defaults are read first: a file that cannot be read, or
  // that GIO would ignore, stops the registration before anything is
  // written, so that nothing is noted from it. A system registration
  // leaves every user's defaults to that user.
  std::optional<Mimeapps> mimeapps;
  const std::string notePath = savedDefaultsPath(launcher);
  std::optional<std::string> noteBefore;
  if (!system) {
    mimeapps = readMimeapps(why);
    if (!mimeapps || !readNote(notePath, noteBefore, why)) {
      outcome.problem(why + "; nothing is registered");
      return outcome.status();
    }
  }
  const std::string data = system ? kSystemDataFolder : dataHome();
  const std::string entry = registeredPath(data, launcher, kDesktopEntryFile);
  const std::string service = registeredPath(data, launcher, kServiceFile);
  const std::string entryText = desktopEntryText(launcher.name, command, launcher.schemes);
  const std::string serviceText = serviceFileText(launcher.identifier, command);
  std::vector<std::pair<std::string, std::string>> files{{entry, entryText},
                                                         {service, serviceText}};
  std::string noHostService;
  if (const auto host = appImageHostService(launcher, noHostService)) {
    files.emplace_back(hostServicePath(data, *host),
                       serviceFileText(host->identifier, host->command));
  }
  for (const auto& [path, text] : files) {
    if (const std::string failed = writeWhole(path, text, true); !failed.empty()) {
      outcome.problem(failed);
      return outcome.status();
    }
    outcome.say("wrote " + path);
  }
  if (!noHostService.empty()) {
    outcome.say("note: " + noHostService + "; the launcher runs the image to start it");
  }
  refreshDatabase(data, outcome);
  if (system) {
    // A folder made earlier under a stricter umask, or by hand, would hide
    // the files from the users they are meant for.
    for (const auto& [path, text] : files) {
      if (const auto closed = whyNotReadableByAll(path)) {
        outcome.problem("other users' desktops cannot read " + path + ": " + *closed +
                        "; make it readable by all");
      }
    }
    if (outcome.problems() == 0) {
      outcome.say("registered " + entryName(launcher) + " for every user, running " +
                  commandText(command) + "; each user's own defaults are left as they are");
    }
    return outcome.status();
  }

  // Each registration notes the user's own default as it is now, as GIO
  // reads it, so that unregistering puts back the latest choice that was
  // not the launcher. Where the launcher is the default already, the
  // earlier note stands. The value is kept as written: an entry that is
  // not installed now is still the user's choice to put back.
  // The note is written before the default it keeps is replaced, from
  // the same read of mimeapps.list.
  std::optional<std::string> noteNow = noteBefore;
  const auto setOurs = [&](const Mimeapps& now, std::string& cannot) -> std::optional<std::string> {
    auto saved = savedDefaults(noteBefore.value_or(""));
    std::map<std::string, std::optional<std::string>> ours;
    std::set<std::string> types;
    for (const std::string& scheme : launcher.schemes) {
      const std::string type = mimeType(scheme);
      const auto current = keyFileValue(now.keys.get(), kDefaultsGroup, type);
      if (!current || !namesEntry(*current, launcher)) saved[type] = current.value_or("");
      if (!saved.contains(type)) saved[type] = "";
      // The trailing ";" keeps the entry's name clean for xdg-mime, which
      // cuts the value at the first ";", in a file with CRLF line ends.
      ours[type] = entryName(launcher) + ";";
      types.insert(type);
    }
    std::string savedText;
    for (const auto& [type, previous] : saved) savedText += type + "=" + previous + "\n";
    const std::string edited = withDefaults(now.text, ours, {});
    if (!onlyDefaultsChanged(now.keys.get(), edited, types, ours)) {
      cannot = "cannot set the defaults in " + userMimeapps() +
               " without changing what else it says; it is left as it is";
      return std::nullopt;
    }
    if (noteNow != savedText) {
      if (const std::string failed = writeWhole(notePath, savedText, false); !failed.empty()) {
        cannot = failed;
        return std::nullopt;
      }
      noteNow = savedText;
    }
    return edited;
  };
  if (const std::string failed = editMimeapps(*mimeapps, setOurs); !failed.empty()) {
    outcome.problem(failed);
    // Nothing was registered as the default, so nothing new stays noted.
    if (noteNow != noteBefore) {
      if (noteBefore) {
        writeWhole(notePath, *noteBefore, false);
      } else {
        unlink(notePath.c_str());
      }
    }
    return outcome.status();
  }
  checkDefaults(launcher, outcome);
  if (quotedArgument(command.program) != command.program) {
    outcome.say("note: the launcher's path has a space or another character that Exec must "
                "quote; desktops, GIO and the session bus read the quoted Exec, but xdg-open "
                "outside a desktop environment does not unquote it and cannot start it");
  }
  if (outcome.problems() == 0) {
    for (const std::string& scheme : launcher.schemes) {
      outcome.say("registered " + entryName(launcher) + " for " + mimeType(scheme) +
                  ", running " + commandText(command));
    }
  }
  return outcome.status();
}

// Removes the registered files from the data folder `data`.
void removeRegisteredFiles(const Launcher& launcher, const std::string& data, Outcome& outcome) {
  std::vector<std::string> paths{registeredPath(data, launcher, kDesktopEntryFile),
                                 registeredPath(data, launcher, kServiceFile)};
  std::string ignored;
  if (const auto host = appImageHostService(launcher, ignored)) {
    paths.push_back(hostServicePath(data, *host));
  }
  for (const std::string& path : paths) {
    if (unlink(path.c_str()) == 0) {
      outcome.say("removed " + path);
    } else if (errno != ENOENT) {
      outcome.problem("cannot remove " + path + ": " + std::strerror(errno));
    }
  }
  if (linux_platform::isFolder(data + "/applications")) refreshDatabase(data, outcome);
}

int unregisterDesktop(const Launcher& launcher, bool system) {
  Outcome outcome;
  if (system) {
    // The users' own defaults were never changed by a system registration.
    removeRegisteredFiles(launcher, kSystemDataFolder, outcome);
    return outcome.status();
  }
  std::string why;
  const auto locked = lockRegistration(launcher, why);
  if (!locked) {
    outcome.problem(why);
    return outcome.status();
  }
  // A note that cannot be read keeps defaults that are then unknown: the
  // note, the user's defaults and the registration all stay.
  const std::string notePath = savedDefaultsPath(launcher);
  std::optional<std::string> note;
  if (!readNote(notePath, note, why)) {
    outcome.problem(why + "; nothing is unregistered");
    return outcome.status();
  }
  const auto saved = savedDefaults(note.value_or(""));
  // The user's defaults go back to what they were, but only where the
  // launcher is still the default: a choice made since then stays. Until
  // mimeapps.list is rewritten, the note and the registered files stay, so
  // that unregistering again can finish the work.
  auto mimeapps = readMimeapps(why);
  if (!mimeapps) {
    outcome.problem(why + "; nothing is unregistered");
    return outcome.status();
  }
  std::map<std::string, std::optional<std::string>> restored;
  std::set<std::string> types;
  for (const std::string& scheme : launcher.schemes) {
    const std::string type = mimeType(scheme);
    const auto previous = saved.find(type);
    restored[type] = previous != saved.end() && !previous->second.empty()
                         ? std::optional<std::string>(previous->second)
                         : std::nullopt;
    types.insert(type);
  }
  const auto isOurs = [&](const std::string& value) { return namesEntry(value, launcher); };
  const auto putBack = [&](const Mimeapps& now, std::string& cannot) -> std::optional<std::string> {
    std::string edited = withDefaults(now.text, restored, isOurs);
    if (!onlyDefaultsChanged(now.keys.get(), edited, types, {})) {
      cannot = "cannot put back the defaults in " + userMimeapps() +
               " without changing what else it says";
      return std::nullopt;
    }
    return edited;
  };
  if (const std::string failed = editMimeapps(*mimeapps, putBack); !failed.empty()) {
    outcome.problem(failed + "; nothing is unregistered");
    return outcome.status();
  }
  // Each default that was the launcher's in the file the edit was made
  // from is the user's again.
  for (const std::string& type : types) {
    const auto value = keyFileValue(mimeapps->keys.get(), kDefaultsGroup, type);
    if (value && isOurs(*value)) outcome.say("unregistered " + entryName(launcher) + " for " + type);
  }
  unlink(notePath.c_str());
  removeRegisteredFiles(launcher, dataHome(), outcome);
  return outcome.status();
}

// Who owns the launcher's bus name, in words.
std::string busNameOwner(const std::string& name) {
  linux_platform::Bus bus;
  if (linux_platform::connectSessionBus(bus, std::chrono::seconds(25)) < 0) return "no session bus";
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const int called = sd_bus_call_method(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                        "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                        &error, &reply, "s", name.c_str());
  sd_bus_error_free(&error);
  if (called < 0) return "no owner; the bus starts a launcher when one is needed";
  const linux_platform::Message answer(reply);
  uint32_t pid = 0;
  if (sd_bus_message_read(answer.get(), "u", &pid) < 0) return "an owner whose process is unknown";
  char executable[4096];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t length = readlink(link.c_str(), executable, sizeof executable - 1);
  return "process " + std::to_string(pid) +
         (length > 0 ? ", " + std::string(executable, static_cast<std::size_t>(length)) : "");
}

// Where the file at `executable` appears inside its Flatpak sandbox: the
// path itself inside one, and outside, /app/REST for a file deployed at
// .../app/ID/ARCH/BRANCH/COMMIT/files/REST, which is where Flatpak keeps
// an installed application's files. Absent for any other file.
std::optional<std::string> pathInSandbox(const std::string& executable) {
  if (inFlatpak()) return executable;
  std::vector<std::string> parts;
  for (std::size_t start = 1; start <= executable.size();) {
    const std::size_t end = std::min(executable.find('/', start), executable.size());
    parts.push_back(executable.substr(start, end - start));
    start = end + 1;
  }
  for (std::size_t i = 0; i + 6 < parts.size(); ++i) {
    if (parts[i] != "app" || parts[i + 5] != "files") continue;
    std::string inside = "/app";
    for (std::size_t j = i + 6; j < parts.size(); ++j) inside += "/" + parts[j];
    return inside;
  }
  return std::nullopt;
}

// Whether `argv` is the command that Flatpak writes into the files it
// exports from an application: `flatpak run [OPTIONS] --command=PROGRAM
// APPID ...`. It runs this launcher when PROGRAM is the launcher's path
// inside the sandbox and the file, named after the launcher's identifier,
// is named under APPID, as Flatpak requires of every file it exports.
bool runsThroughFlatpak(const std::vector<std::string>& argv, const Launcher& launcher) {
  if (argv.empty() || argv[0].substr(argv[0].rfind('/') + 1) != "flatpak") return false;
  const auto run = std::find(argv.begin() + 1, argv.end(), "run");
  std::optional<std::string> program;
  std::optional<std::string> application;
  for (auto argument = run; argument != argv.end() && !application; ++argument) {
    if (argument == run) continue;
    if (argument->starts_with("--command=")) {
      program = argument->substr(std::strlen("--command="));
    } else if (!argument->starts_with("-")) {
      application = *argument;
    }
  }
  const auto inside = pathInSandbox(launcher.executable);
  return program && application && inside && *program == *inside &&
         (launcher.identifier == *application ||
          launcher.identifier.starts_with(*application + "."));
}

// Says which copy of `file` the desktop finds, and whether its Exec runs
// this bundle's launcher: directly, through its AppImage, or through
// Flatpak, as the files Flatpak exports from an application run it.
// The file `name` that the desktop finds first in its `subfolder` folders,
// and the command its Exec runs.
struct FoundCommand {
  std::optional<std::string> path;  // absent when no folder has it
  std::optional<std::vector<std::string>> argv;  // absent when it runs nothing
  std::string why;  // why it runs nothing, when that is known
  bool dbusActivatable = false;  // a desktop entry that GIO starts over the bus
};

// Finds `name` and reads it as its reader reads it: a desktop entry by
// GLib (`readByGLib`), as GIO does, a service file as dbus-daemon does;
// then splits its Exec as both split it.
FoundCommand foundCommand(const std::string& subfolder, const std::string& name,
                          bool readByGLib) {
  FoundCommand found;
  found.path = findData(subfolder, name);
  if (!found.path) return found;
  const std::string text = linux_platform::readRegularFile(*found.path).value_or("");
  std::optional<std::string> exec;
  if (readByGLib) {
    if (const auto keys = keyFileOf(text, found.why)) {
      const GString_ value(g_key_file_get_string(keys->get(), "Desktop Entry", "Exec", nullptr));
      if (value) exec = value.get();
      found.dbusActivatable =
          g_key_file_get_boolean(keys->get(), "Desktop Entry", "DBusActivatable", nullptr);
    }
    if (!exec && found.why.empty()) {
      found.why = "it has no Exec in a [Desktop Entry] group that GLib reads";
    }
  } else {
    exec = serviceFileExec(text, found.why);
  }
  if (exec) found.argv = argumentsOf(*exec);
  return found;
}

}  // namespace

BusService busServiceOf(const std::string& name) {
  const FoundCommand command = foundCommand("dbus-1/services", name + ".service", false);
  BusService service{command.path, std::nullopt, command.why};
  if (command.argv && !command.argv->empty()) service.program = command.argv->front();
  return service;
}

namespace {

// How the desktop starts the launcher for a link, by the entry it found.
DesktopStart startThrough(const FoundCommand& entry, const std::string& identifier) {
  const std::string name = identifier + kDesktopEntryFile.suffix;
  if (!entry.path) {
    return {"no desktop entry " + name + " in any applications folder, so the desktop does not "
            "send links to this launcher; 'quorvelctl desktop register' makes it the handler",
            false};
  }
  if (!entry.argv || entry.argv->empty()) {
    return {"the desktop entry " + *entry.path + " runs nothing, so no link reaches the launcher",
            false};
  }
  if (entry.dbusActivatable) {
    return {"the desktop entry " + *entry.path + " is D-Bus activatable: an opener sends Open to " +
                identifier + " and leaves, and its link is lost when it ends before the bus " +
                "has started the launcher (exo-open and programs that open a link and exit "
                "do): register again",
            true};
  }
  return {"the desktop runs " + (*entry.argv)[0] + " with the link as its argument, so the link " +
              "arrives even when the program that opened it ends at once",
          false};
}

void checkRegisteredFile(const Launcher& launcher, const RegisteredFile& file, Outcome& outcome) {
  const std::string name = launcher.identifier + file.suffix;
  const FoundCommand command = foundCommand(file.subfolder, name, file.readByGLib);
  const auto& found = command.path;
  const auto& argv = command.argv;
  if (!found) {
    outcome.problem(std::string("no ") + file.what + " " + name + " in any " + file.subfolder +
                    " folder");
    return;
  }
  if (!argv) {
    outcome.problem(std::string("the ") + file.what + " " + *found + " runs nothing: " +
                    (command.why.empty() ? "its Exec does not split into a command" : command.why));
    return;
  }
  const DesktopCommand expected = launcherCommand(launcher);
  const bool throughFlatpak = runsThroughFlatpak(*argv, launcher);
  std::string runs = (*argv)[0];
  for (std::size_t i = 1; i <= expected.arguments.size() && i < argv->size(); ++i) {
    runs += " " + (*argv)[i];
  }
  outcome.say(std::string(file.shortName) + ": " + *found + " runs " + runs);
  const bool direct = argv->size() > expected.arguments.size() &&
                      std::equal(expected.arguments.begin(), expected.arguments.end(),
                                 argv->begin() + 1) &&
                      (*argv)[0] == expected.program;
  if (throughFlatpak) {
    outcome.say(std::string(file.shortName) + ": through Flatpak, as " +
                *pathInSandbox(launcher.executable) + " in its sandbox");
  } else if (!direct) {
    outcome.problem(std::string("the ") + file.what + " runs " + runs + ", not this bundle's " +
                    (expected.arguments.empty() ? "launcher " : "launcher's image ") +
                    commandText(expected) + ": register again");
  }
  if (file.readByGLib) {
    const DesktopStart start = startThrough(command, launcher.identifier);
    if (start.losesLinks) {
      outcome.problem(start.text);
    } else {
      outcome.say(std::string(file.shortName) + ": " + start.text);
    }
  }
  // flatpak itself lies outside the sandbox.
  if (throughFlatpak && inFlatpak()) return;
  if (const auto unstartable = linux_platform::whyNotStartable((*argv)[0])) {
    outcome.problem(std::string("the ") + file.what + "'s program cannot run: " + *unstartable);
  }
}

// Says which service file for the host's identifier the bus finds, and
// whether it runs this bundle's image, as AppRun then runs the host.
void checkHostService(const HostService& host, Outcome& outcome) {
  const std::string name = host.identifier + ".service";
  const FoundCommand command = foundCommand("dbus-1/services", name, false);
  const auto& found = command.path;
  const auto& argv = command.argv;
  if (!found) {
    outcome.problem("no D-Bus service " + name + " in any dbus-1/services folder, so nothing " +
                    "can start the host by its name: register again");
    return;
  }
  if (!argv || argv->empty()) {
    outcome.problem("the host's D-Bus service " + *found + " runs nothing: " +
                    (command.why.empty() ? "its Exec does not split into a command"
                                         : command.why));
    return;
  }
  DesktopCommand runs{(*argv)[0], {argv->begin() + 1, argv->end()}};
  outcome.say("host service: " + *found + " runs " + commandText(runs));
  if (runs.program != host.command.program || !runs.arguments.empty()) {
    outcome.problem("the host's D-Bus service runs " + commandText(runs) +
                    ", not this bundle's image " + commandText(host.command) + ": register again");
  }
}

// xdg-open outside a desktop environment reads the desktop entry itself:
// it runs the first word of Exec as the shell's `read` splits it, with no
// unquoting, so a program whose path Exec must quote never starts there,
// however well GIO and the session bus read the same line.
void checkXdgOpenCanRun(const Launcher& launcher, Outcome& outcome) {
  const FoundCommand entry =
      foundCommand(kDesktopEntryFile.subfolder, entryName(launcher), kDesktopEntryFile.readByGLib);
  if (!entry.argv || entry.argv->empty()) return;
  const std::string& program = entry.argv->front();
  if (quotedArgument(program) == program) return;
  outcome.problem("xdg-open outside a desktop environment cannot start " + program +
                  ": the path has a space or another character that Exec must quote, and "
                  "xdg-open does not unquote it; move it to a folder whose path has none, "
                  "and register again");
}

int reportStatus(const Launcher& launcher) {
  Outcome outcome(Outcome::Kind::Report);
  outcome.say("launcher: " + launcher.executable);
  const DesktopCommand command = launcherCommand(launcher);
  if (!command.arguments.empty()) outcome.say("launcher: runs as " + commandText(command));
  if (inFlatpak()) {
    // xdg-mime and GIO here would read the sandbox's own defaults.
    outcome.say("defaults: inside a Flatpak sandbox, which cannot see the desktop's defaults; "
                "the desktop outside finds the exported entry");
  } else {
    for (const std::string& scheme : launcher.schemes) {
      const std::string type = mimeType(scheme);
      for (const auto& [reader, entry] :
           {std::pair{"xdg-mime", xdgMimeDefault(type)}, std::pair{"GIO", gioDefault(type)}}) {
        const bool ours = entry == entryName(launcher);
        outcome.say(std::string(type) + ": " + reader + " resolves " +
                    (entry.empty() ? std::string("nothing") : entry) + (ours ? " (ours)" : ""));
        if (!ours) outcome.problem(std::string(reader) + " does not resolve " + type + " to " +
                                   entryName(launcher));
      }
    }
  }
  checkRegisteredFile(launcher, kDesktopEntryFile, outcome);
  checkRegisteredFile(launcher, kServiceFile, outcome);
  checkXdgOpenCanRun(launcher, outcome);
  std::string noHostService;
  if (const auto host = appImageHostService(launcher, noHostService)) {
    checkHostService(*host, outcome);
  } else if (!noHostService.empty()) {
    outcome.say("host service: none: " + noHostService + "; the launcher runs the image");
  }
  outcome.say("bus name " + launcher.identifier + ": " + busNameOwner(launcher.identifier));
  outcome.say(outcome.problems() == 0 ? "status: everything points at this bundle"
                                      : "status: " + std::to_string(outcome.problems()) +
                                            (outcome.problems() == 1 ? " problem" : " problems"));
  return outcome.status();
}

// `desktop export`'s options.
struct ExportOptions {
  std::string datadir;
  std::string exec;
  std::optional<std::string> hostExec;
  std::optional<std::string> identifier;
};

// Why `path` cannot be the program of an exported Exec; absent when it can.
// It must be absolute: the files are read from anywhere, by programs with
// any working folder.
std::optional<std::string> whyNotExportable(const std::string& path) {
  if (path.empty() || path[0] != '/') return "it is not an absolute path";
  return whyNotExpressible(path);
}

// Writes the launcher's desktop entry and service file and the host's
// service file under `options.datadir`, for a package or a Flatpak to
// ship. Only files: no tool runs, no default or state changes, and no
// session or home folder is needed.
int exportFiles(const ExportOptions& options) {
  Outcome outcome;
  std::string why;
  auto launcher = thisLauncher(why);
  if (!launcher) {
    outcome.problem(why);
    return outcome.status();
  }
  const std::string bundleIdentifier = launcher->identifier;
  if (options.identifier) {
    if (!linux_platform::isApplicationIdentifier(*options.identifier)) {
      outcome.problem("--identifier \"" + *options.identifier +
                      "\" is not a D-Bus name: it needs two or more dot-separated parts of "
                      "letters, digits, '_' and '-', none starting with a digit");
      return outcome.status();
    }
    launcher->identifier = *options.identifier;
  }
  // The host is started by D-Bus activation of its identifier, so it needs
  // one: without it, a sandboxed launcher could never start the host, and
  // a package would install files that cannot work. Nothing is written.
  // Where the launcher looks for its host, by its own rule.
  const HostBundle hostBundleFound = hostBundle();
  const std::string& host = hostBundleFound.path;
  const auto& hostInfo = hostBundleFound.info;
  const std::string& hostIdentifier = hostBundleFound.identifier;
  if (!linux_platform::isApplicationIdentifier(hostIdentifier)) {
    outcome.problem("the host bundle " + host + " (the bundle that holds this launcher) " +
                    (hostIdentifier.empty() ? std::string("names no CFBundleIdentifier")
                                            : "names \"" + hostIdentifier +
                                                  "\", which is not a D-Bus name,") +
                    " in its Contents/Info.plist, so no service file can start it by D-Bus "
                    "activation; give the host an identifier such as org.example.Host. Nothing "
                    "was written");
    return outcome.status();
  }
  if (hostIdentifier == launcher->identifier) {
    outcome.problem("the launcher and its host both have the identifier " + hostIdentifier +
                    ": each needs its own bus name. Nothing was written");
    return outcome.status();
  }
  if (const auto bad = whyNotExportable(options.exec)) {
    outcome.problem("--exec " + options.exec + " cannot be exported: " + *bad);
    return outcome.status();
  }
  // By default the host lies where it lies around the launcher: --exec
  // ends with the launcher's place inside the host bundle, and the host's
  // executable is that installed bundle's.
  std::string hostExec;
  if (options.hostExec) {
    hostExec = *options.hostExec;
  } else {
    const std::string inHost = launcher->executable.starts_with(host + "/")
                                   ? launcher->executable.substr(host.size() + 1)
                                   : "";
    if (inHost.empty() || !options.exec.ends_with("/" + inHost) ||
        options.exec.size() == inHost.size() + 1) {
      outcome.problem("--exec " + options.exec + " does not end with the launcher's place in "
                      "its host bundle (" + (inHost.empty() ? launcher->executable : inHost) +
                      "), so the host's executable cannot be told from it; give --host-exec");
      return outcome.status();
    }
    const std::string installedHost =
        options.exec.substr(0, options.exec.size() - inHost.size() - 1);
    hostExec = linux_platform::bundleExecutable(installedHost, hostInfo);
  }
  if (const auto bad = whyNotExportable(hostExec)) {
    outcome.problem("the host's executable " + hostExec + " cannot be exported: " + *bad);
    return outcome.status();
  }

  const DesktopCommand command{options.exec, {}};
  const DesktopCommand hostCommand{hostExec, {}};
  const std::string entry = registeredPath(options.datadir, *launcher, kDesktopEntryFile);
  const std::string service = registeredPath(options.datadir, *launcher, kServiceFile);
  const std::string hostService =
      options.datadir + "/" + kServiceFile.subfolder + "/" + hostIdentifier + kServiceFile.suffix;
  for (const auto& [path, text] :
       {std::pair{entry, desktopEntryText(launcher->name, command, launcher->schemes)},
        std::pair{service, serviceFileText(launcher->identifier, command)},
        std::pair{hostService, serviceFileText(hostIdentifier, hostCommand)}}) {
    if (const std::string failed = writeWhole(path, text, true); !failed.empty()) {
      outcome.problem(failed);
      return outcome.status();
    }
    outcome.say("wrote " + path);
  }
  if (launcher->identifier != bundleIdentifier) {
    outcome.say("note: this launcher answers on the bus as " + bundleIdentifier +
                " (its CFBundleIdentifier); the files name " + launcher->identifier +
                ", so the launcher that is shipped must be built with that identifier");
  }
  if (!launcher->identifier.starts_with(hostIdentifier + ".")) {
    outcome.say("note: the launcher's identifier " + launcher->identifier +
                " is not under the host's " + hostIdentifier +
                "; a Flatpak exports only files named under its application ID");
  }
  return outcome.status();
}

}  // namespace

DesktopStart desktopStart(const std::string& identifier) {
  if (inFlatpak()) {
    return {"inside a Flatpak sandbox, which cannot see the desktop's entries; the desktop "
            "outside runs the exported entry's command",
            false};
  }
  if (!linux_platform::homeDirectory()) return {"no home folder, so no desktop entry", false};
  return startThrough(foundCommand(kDesktopEntryFile.subfolder,
                                   identifier + kDesktopEntryFile.suffix, true),
                      identifier);
}

namespace {

// What `register`, `unregister` and `status` share before they start: the
// session they work in and this bundle's launcher. kSuccess with
// `launcher` set, else the exit status, with the reason said.
int prepare(const char* action, std::optional<Launcher>& launcher) {
  if (std::string_view(action) != "status" && inFlatpak()) {
    std::fprintf(stderr, "quorvelctl: %s; nothing was %sed\n", kFlatpakRefusal, action);
    return kFailure;
  }
  if (!linux_platform::homeDirectory()) {
    std::fprintf(stderr, "quorvelctl: there is no home folder to register in\n");
    return kFailure;
  }
  std::string why;
  launcher = thisLauncher(why);
  if (!launcher) {
    std::fprintf(stderr, "quorvelctl: %s\n", escapedForDisplay(why).c_str());
    return kFailure;
  }
  return kSuccess;
}

// The system's data folders are read by every user's desktop and session
// bus, whatever the umask of whoever registers: the folders made there, and
// the cache that update-desktop-database rewrites, must be readable by all.
void readableByAllWhenSystem(bool system) {
  if (system) umask(022);
}

}  // namespace

int desktopRegister(const Invocation& invocation) {
  std::optional<Launcher> launcher;
  if (const int status = prepare("register", launcher); status != kSuccess) return status;
  const bool system = invocation.has("system");
  readableByAllWhenSystem(system);
  return registerDesktop(*launcher, system);
}

int desktopUnregister(const Invocation& invocation) {
  std::optional<Launcher> launcher;
  if (const int status = prepare("unregister", launcher); status != kSuccess) return status;
  const bool system = invocation.has("system");
  readableByAllWhenSystem(system);
  return unregisterDesktop(*launcher, system);
}

int desktopStatus(const Invocation&) {
  std::optional<Launcher> launcher;
  if (const int status = prepare("status", launcher); status != kSuccess) return status;
  return reportStatus(*launcher);
}

int desktopExport(const Invocation& invocation) {
  const auto value = [&](const char* name) -> std::optional<std::string> {
    const auto found = invocation.values.find(name);
    if (found == invocation.values.end()) return std::nullopt;
    return found->second;
  };
  return exportFiles({invocation.values.at("datadir"), invocation.values.at("exec"),
                      value("host-exec"), value("identifier")});
}

}  // namespace quorvel::ctl
