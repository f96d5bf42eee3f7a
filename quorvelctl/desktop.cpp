// quorvelctl desktop: registers the launcher of the bundle that this tool
// sits in with the desktop, from wherever that bundle lies now, undoes it,
// and says whether everything points here.
//
// The desktop finds a handler for quorvel: URLs through a desktop entry in
// an applications folder and the user's default in mimeapps.list (xdg-mime
// and GIO both read these), and reaches it by D-Bus activation through a
// service file. All three are written here, then read back the way the
// desktop reads them.
#include <fcntl.h>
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
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/bundles.h"
#include "platform/linux/files.h"
#include "platform/linux/handles.h"
#include "platform/linux/linux_files.h"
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
  // The identifier names a file and a bus name: dots, letters, digits, "-"
  // and "_" only.
  const bool plain = !launcher.identifier.empty() &&
                     launcher.identifier.find_first_not_of(
                         "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_") ==
                         std::string::npos;
  if (!plain) {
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
// readable by all. Empty on success, else why not.
std::string writeWhole(const std::string& path, const std::string& text, bool readableByAll) {
  const std::string folder = parentPathOf(path);
  if (!linux_platform::makeFolders(folder, 0755)) {
    return "cannot create " + folder + ": " + std::strerror(errno);
  }
  if (auto error = LinuxFiles().writeData(text, Url::fileURLWithPath(path))) {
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

// An Exec argument as the Desktop Entry and D-Bus service files read it: a
// path with a reserved character goes in double quotes, with the
// characters that stay special inside them escaped by a backslash.
std::string quotedArgument(const std::string& text) {
  if (text.find_first_of(" \t\n\"'\\><~|&;$*?#()`[]") == std::string::npos) return text;
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

// The same argument as a desktop entry's Exec value: backslashes and line
// ends escaped once more, and a literal percent sign doubled.
std::string desktopExec(const std::string& executable) {
  std::string value;
  for (const char c : quotedArgument(executable)) {
    if (c == '\\') {
      value += "\\\\";
    } else if (c == '\n') {
      value += "\\n";
    } else if (c == '%') {
      value += "%%";
    } else {
      value += c;
    }
  }
  return value;
}

// The first argument of an Exec line: `desktop` undoes a desktop entry's
// value escapes and field codes first.
std::string firstArgument(std::string line, bool desktop) {
  if (desktop) {
    std::string plain;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) {
        const char next = line[++i];
        plain += next == 'n' ? '\n' : next == 't' ? '\t' : next == 's' ? ' ' : next;
      } else if (line[i] == '%' && i + 1 < line.size() && line[i + 1] == '%') {
        plain += '%';
        ++i;
      } else {
        plain += line[i];
      }
    }
    line = plain;
  }
  if (line.empty() || line[0] != '"') return line.substr(0, line.find(' '));
  std::string argument;
  for (std::size_t i = 1; i < line.size() && line[i] != '"'; ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) ++i;
    argument += line[i];
  }
  return argument;
}

// The lines of a text file, without their line ends.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The value of `key` in `section` of an ini-style file.
std::optional<std::string> iniValue(const std::string& text, const std::string& section,
                                    const std::string& key) {
  std::string current;
  for (const std::string& line : linesOf(text)) {
    if (!line.empty() && line[0] == '[') {
      current = line;
    } else if (current == "[" + section + "]" && line.starts_with(key + "=")) {
      return line.substr(key.size() + 1);
    }
  }
  return std::nullopt;
}

struct ToolRun {
  int status = -1;  // -1: it could not run, or was stopped
  std::string output;
};

// Runs a desktop tool with this environment, its standard input on
// /dev/null and its output (both streams) read here. A tool that hangs is
// stopped after half a minute: a registration must end.
ToolRun runTool(const std::vector<std::string>& argv) {
  ToolRun run;
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return run;
  UniqueFd readEnd(pipeFds[0]);
  UniqueFd writeEnd(pipeFds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 2);
  std::vector<char*> args;
  for (const std::string& argument : argv) args.push_back(const_cast<char*>(argument.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  writeEnd = UniqueFd();
  if (error != 0) {
    run.output = argv[0] + ": " + std::strerror(error);
    return run;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool stopped = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{readEnd.get(), POLLIN, 0};
    const int polled = poll(&ready, 1, static_cast<int>(std::max<long>(left.count(), 0)));
    if (polled == 0) {
      kill(pid, SIGKILL);
      stopped = true;
      break;
    }
    if (polled < 0 && errno == EINTR) continue;
    char buffer[4096];
    const ssize_t got = read(readEnd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    run.output.append(buffer, static_cast<std::size_t>(got));
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!stopped && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  while (!run.output.empty() && run.output.back() == '\n') run.output.pop_back();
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

// The defaults that a registration replaced, one "type=entry" per line
// (an empty entry: there was none), kept for unregistering.
std::string savedDefaultsPath(const Launcher& launcher) {
  return stateHome() + "/quorvel-launcher/" + launcher.identifier + ".desktop.replaced-defaults";
}

std::map<std::string, std::string> savedDefaults(const Launcher& launcher) {
  std::map<std::string, std::string> saved;
  const std::string text = linux_platform::readRegularFile(savedDefaultsPath(launcher)).value_or("");
  for (const std::string& line : linesOf(text)) {
    if (const std::size_t equals = line.find('='); equals != std::string::npos) {
      saved.emplace(line.substr(0, equals), line.substr(equals + 1));
    }
  }
  return saved;
}

// What a command did and found. A command's problems are messages on
// standard error; a report's (status) are part of its output.
class Outcome {
 public:
  enum class Kind { Command, Report };
  explicit Outcome(Kind kind = Kind::Command) : kind_(kind) {}
  void say(const std::string& text) { std::printf("%s\n", escapedForDisplay(text).c_str()); }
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
  int status() const { return problems_ == 0 ? kSuccess : kFailure; }

 private:
  Kind kind_;
  int problems_ = 0;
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
  const char* section;    // of its Exec key
  bool desktopEscapes;    // a desktop entry's value escapes and field codes
};
constexpr RegisteredFile kDesktopEntryFile{"desktop entry", "entry", "applications", ".desktop",
                                           "Desktop Entry", true};
constexpr RegisteredFile kServiceFile{"D-Bus service", "service", "dbus-1/services", ".service",
                                      "D-BUS Service", false};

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
    outcome.problem("update-desktop-database failed: " + database.output);
  }
}

int registerDesktop(const Launcher& launcher, bool system) {
  Outcome outcome;
  if (const auto why = linux_platform::whyNotStartable(launcher.executable)) {
    outcome.problem("the launcher cannot be registered: " + *why);
    return outcome.status();
  }
  const std::string data = system ? kSystemDataFolder : dataHome();
  std::string mimeTypes;
  for (const std::string& scheme : launcher.schemes) mimeTypes += mimeType(scheme) + ";";
  const std::string entry = registeredPath(data, launcher, kDesktopEntryFile);
  const std::string service = registeredPath(data, launcher, kServiceFile);
  const std::string entryText = "[Desktop Entry]\nType=Application\nName=" +
                                desktopString(launcher.name) +
                                "\nNoDisplay=true\nTerminal=false\nDBusActivatable=true\nExec=" +
                                desktopExec(launcher.executable) + " %U\nMimeType=" + mimeTypes +
                                "\n";
  std::string serviceExec = quotedArgument(launcher.executable);
  for (char& c : serviceExec) {
    if (c == '\n') c = ' ';
  }
  const std::string serviceText =
      "[D-BUS Service]\nName=" + launcher.identifier + "\nExec=" + serviceExec + "\n";
  for (const auto& [path, text] : {std::pair{entry, entryText}, std::pair{service, serviceText}}) {
    if (const std::string why = writeWhole(path, text, true); !why.empty()) {
      outcome.problem(why);
      return outcome.status();
    }
    outcome.say("wrote " + path);
  }
  refreshDatabase(data, outcome);

  // The defaults replaced are noted once, by the first registration, so
  // that registering again never notes the launcher as its own previous.
  // They are read as written, not as resolved: an entry that is not
  // installed now is still the user's choice to put back.
  auto saved = savedDefaults(launcher);
  const std::string list = linux_platform::readRegularFile(userMimeapps()).value_or("");
  std::string savedText;
  for (const std::string& scheme : launcher.schemes) {
    const std::string type = mimeType(scheme);
    if (!saved.contains(type)) {
      const std::string previous = iniValue(list, "Default Applications", type).value_or("");
      saved[type] = namesEntry(previous, launcher) ? "" : previous;
    }
  }
  for (const auto& [type, previous] : saved) savedText += type + "=" + previous + "\n";
  if (const std::string why = writeWhole(savedDefaultsPath(launcher), savedText, false);
      !why.empty()) {
    outcome.problem(why);
    return outcome.status();
  }
  for (const std::string& scheme : launcher.schemes) {
    const ToolRun set = runTool({"xdg-mime", "default", entryName(launcher), mimeType(scheme)});
    if (set.status != 0) {
      outcome.problem("xdg-mime default " + entryName(launcher) + " " + mimeType(scheme) +
                      " failed: " + (set.output.empty() ? "status " + std::to_string(set.status)
                                                        : set.output));
    }
  }
  checkDefaults(launcher, outcome);
  if (launcher.executable.find_first_of(" \t\n") != std::string::npos) {
    outcome.say("note: the launcher's path has a space; desktops, GIO and the session bus "
                "read the quoted Exec, but xdg-open outside a desktop environment splits it "
                "at spaces and cannot start it");
  }
  if (outcome.problems() == 0) {
    for (const std::string& scheme : launcher.schemes) {
      outcome.say("registered " + entryName(launcher) + " for " + mimeType(scheme) +
                  ", running " + launcher.executable);
    }
  }
  return outcome.status();
}

int unregisterDesktop(const Launcher& launcher, bool system) {
  Outcome outcome;
  const auto saved = savedDefaults(launcher);
  // The user's defaults go back to what they were, but only where the
  // launcher is still the default: a choice made since then stays.
  const std::string list = userMimeapps();
  if (const auto text = linux_platform::readRegularFile(list)) {
    std::string rewritten;
    std::string section;
    for (const std::string& line : linesOf(*text)) {
      if (!line.empty() && line[0] == '[') section = line;
      const std::size_t equals = line.find('=');
      if (section == "[Default Applications]" && equals != std::string::npos) {
        const std::string type = line.substr(0, equals);
        const std::string value = line.substr(equals + 1);
        const bool ours = namesEntry(value, launcher);
        const bool claimed = std::find_if(launcher.schemes.begin(), launcher.schemes.end(),
                                          [&](const std::string& scheme) {
                                            return mimeType(scheme) == type;
                                          }) != launcher.schemes.end();
        if (ours && claimed) {
          const auto previous = saved.find(type);
          if (previous != saved.end() && !previous->second.empty()) {
            rewritten += type + "=" + previous->second + "\n";
          }
          outcome.say("unregistered " + entryName(launcher) + " for " + type);
          continue;
        }
      }
      rewritten += line + "\n";
    }
    if (const std::string why = writeWhole(list, rewritten, false); !why.empty()) {
      outcome.problem(why);
    }
  }
  unlink(savedDefaultsPath(launcher).c_str());
  const std::string data = system ? kSystemDataFolder : dataHome();
  for (const std::string& path : {registeredPath(data, launcher, kDesktopEntryFile),
                                  registeredPath(data, launcher, kServiceFile)}) {
    if (unlink(path.c_str()) == 0) {
      outcome.say("removed " + path);
    } else if (errno != ENOENT) {
      outcome.problem("cannot remove " + path + ": " + std::strerror(errno));
    }
  }
  if (linux_platform::isFolder(data + "/applications")) refreshDatabase(data, outcome);
  return outcome.status();
}

// Who owns the launcher's bus name, in words.
std::string busNameOwner(const std::string& name) {
  sd_bus* raw = nullptr;
  if (sd_bus_open_user(&raw) < 0) return "no session bus";
  const linux_platform::Bus bus(raw);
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

// Says which copy of `file` the desktop finds, and whether its Exec runs
// this bundle's launcher.
void checkRegisteredFile(const Launcher& launcher, const RegisteredFile& file, Outcome& outcome) {
  const std::string name = launcher.identifier + file.suffix;
  const auto found = findData(file.subfolder, name);
  if (!found) {
    outcome.problem(std::string("no ") + file.what + " " + name + " in any " + file.subfolder +
                    " folder");
    return;
  }
  const auto exec =
      iniValue(linux_platform::readRegularFile(*found).value_or(""), file.section, "Exec");
  const std::string program = firstArgument(exec.value_or(""), file.desktopEscapes);
  outcome.say(std::string(file.shortName) + ": " + *found + " runs " + program);
  if (program != launcher.executable) {
    outcome.problem(std::string("the ") + file.what + " runs " + program +
                    ", not this bundle's launcher " + launcher.executable + ": register again");
  }
  if (const auto why = linux_platform::whyNotStartable(program)) {
    outcome.problem(std::string("the ") + file.what + "'s program cannot run: " + *why);
  }
}

int desktopStatus(const Launcher& launcher) {
  Outcome outcome(Outcome::Kind::Report);
  outcome.say("launcher: " + launcher.executable);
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
  checkRegisteredFile(launcher, kDesktopEntryFile, outcome);
  checkRegisteredFile(launcher, kServiceFile, outcome);
  outcome.say("bus name " + launcher.identifier + ": " + busNameOwner(launcher.identifier));
  outcome.say(outcome.problems() == 0 ? "status: everything points at this bundle"
                                      : "status: " + std::to_string(outcome.problems()) +
                                            (outcome.problems() == 1 ? " problem" : " problems"));
  return outcome.status();
}

}  // namespace

int desktop(const std::vector<std::string_view>& arguments) {
  if (arguments.empty()) return usageError("'desktop' needs 'register', 'unregister' or 'status'");
  const std::string_view action = arguments[0];
  bool system = false;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (arguments[i] == "--system" && action != "status") {
      system = true;
    } else {
      return usageError("unexpected '" + std::string(arguments[i]) + "' for 'desktop " +
                        std::string(action) + "'");
    }
  }
  if (action != "register" && action != "unregister" && action != "status") {
    return usageError("unknown 'desktop' command '" + std::string(action) + "'");
  }
  if (!linux_platform::homeDirectory()) {
    std::fprintf(stderr, "quorvelctl: there is no home folder to register in\n");
    return kFailure;
  }
  std::string why;
  const auto launcher = thisLauncher(why);
  if (!launcher) {
    std::fprintf(stderr, "quorvelctl: %s\n", escapedForDisplay(why).c_str());
    return kFailure;
  }
  if (action == "register") return registerDesktop(*launcher, system);
  if (action == "unregister") return unregisterDesktop(*launcher, system);
  return desktopStatus(*launcher);
}

}  // namespace quorvel::ctl
