/*
 * Works out which launcher this tool belongs to, where its files go in the data folders, and which
 * copy of them a search meets first. A command starts with prepare, whose Launcher then feeds the
 * functions that build file names, paths and expected commands. Lookups run from the XDG folders
 * through dataFolders and findData to foundCommand, which turns the file it finds into an argument
 * list. The code keeps no variables between calls; failures travel back as a Problem or an absent
 * value, and prepare is the one function here that prints them.
 */
#include "quorvelctl/desktop/session.h"

#include <sys/stat.h>
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <variant>

#include "handoff/decision.h"
#include "linux/bundles.h"
#include "linux/files.h"
#include "linux/linux_files.h"
#include "linux/session_bus.h"
#include "linux/system_error.h"
#include "values/url.h"

namespace quorvel::ctl::desktop {

// Checks run from the outside in, each needing the one before: own path, bundle, Info.plist,
// identifier, schemes. A caller that gets a Launcher can therefore count on an accepted identifier
// and at least one scheme, all of them checked.
Checked<Launcher> thisLauncher() {
  const auto self = linux_platform::ownExecutable();
  if (!self) return Problem{"cannot tell where quorvelctl lies"};
  const auto bundle = linux_platform::bundleOfExecutable(*self);
  if (!bundle) return Problem{*self + " is not in a bundle's Contents/MacOS folder"};
  const auto read = linux_platform::readBundleInfo(*bundle);
  if (read.failure) return Problem{*read.failure};
  const auto& info = read.info;
  // The tool's own path serves just to find the bundle; the executable stored here is the one the
  // bundle names. A missing identifier becomes an empty string, so that it meets the same check
  // below as a malformed one.
  Launcher launcher{*bundle, linux_platform::bundleExecutable(*bundle, info),
                    linux_platform::bundleSetting(info, "CFBundleIdentifier").value_or(""),
                    linux_platform::bundleDisplayName(*bundle, info),
                    linux_platform::bundleURLSchemes(info)};
  if (!linux_platform::isApplicationIdentifier(launcher.identifier)) {
    return Problem{*bundle + "/Contents/Info.plist names no usable CFBundleIdentifier"};
  }
  // Each scheme becomes part of a MimeType list: one that is not a scheme
  // could add to it, or add keys to the entry.
  for (const std::string& scheme : launcher.schemes) {
    if (!isURLScheme(scheme)) {
      return Problem{*bundle + "/Contents/Info.plist claims \"" + scheme +
                     "\", which is not a URL scheme"};
    }
  }
  if (launcher.schemes.empty()) {
    return Problem{*bundle + "/Contents/Info.plist claims no URL scheme"};
  }
  return launcher;
}

namespace {

// GLib's folder `fromGLib` when it is an absolute path. GLib keeps a
// relative XDG_DATA_HOME (or _CONFIG_, _STATE_) as it is, which would put
// the files under whatever folder quorvelctl runs in; such a value is
// ignored, as the launcher and the desktop's other readers ignore it, for
// the folder under the home.
std::string userFolder(const char* fromGLib, const char* variable, std::string_view underHome) {
  // The first test covers the usual case. Otherwise xdgFolder decides, and GLib's own value, or an
  // empty string for null, comes back only when xdgFolder has no answer.
  if (fromGLib != nullptr && fromGLib[0] == '/') return fromGLib;
  return linux_platform::xdgFolder(variable, underHome).value_or(fromGLib ? fromGLib : "");
}

}  // namespace

// The folders are GLib's, so that what is written lands where GIO, which
// reads it back, looks.
std::string dataHome() {
  return userFolder(g_get_user_data_dir(), "XDG_DATA_HOME", ".local/share");
}

std::string configHome() {
  return userFolder(g_get_user_config_dir(), "XDG_CONFIG_HOME", ".config");
}

std::string stateHome() {
  return userFolder(g_get_user_state_dir(), "XDG_STATE_HOME", ".local/state");
}

// The order is the precedence: findData returns the first match, so the user's folder has to stay
// at the front. A folder listed twice does no harm, since the second visit finds nothing new.
std::vector<std::string> dataFolders() {
  std::vector<std::string> folders{dataHome()};
  for (const char* const* folder = g_get_system_data_dirs(); *folder != nullptr; ++folder) {
    // GLib keeps an empty or relative entry of XDG_DATA_DIRS, which would
    // be looked up from the working folder; its default ends in "/".
    std::string path = *folder;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // With the slashes trimmed, "/usr/share/" is stored as "/usr/share", so joined paths have
    // single slashes. The size test above keeps a bare "/" from shrinking to nothing.
    if (path.starts_with('/')) folders.push_back(path);
  }
  return folders;
}

// Three steps in a fixed order: make the parent folder, replace the file, then widen its mode. The
// mode comes last because it applies to the file now at the path.
std::optional<Problem> writeWhole(const std::string& path, const std::string& text,
                                  bool readableByAll, const std::function<bool()>& stillCurrent) {
  const std::string folder = parentPathOf(path);
  if (!linux_platform::makeFolders(folder, 0755)) {
    return Problem{"cannot create " + folder + ": " + systemErrorText(errno)};
  }
  bool given = false;
  // The first call hands over the whole text and later calls an empty view. The view points into
  // the caller's string, which outlives the write because the write ends within this function.
  const auto chunks = [&]() -> std::optional<std::string_view> {
    if (given) return std::string_view();
    given = true;
    return text;
  };
  if (auto error = LinuxFiles().writeChunksIf(chunks, Url::fileURLWithPath(path), stillCurrent)) {
    return Problem{std::move(error->localizedDescription)};
  }
  // A failure here is reported although the new text is already in place, so a Problem from this
  // function does not prove that the file is unchanged.
  if (readableByAll && chmod(path.c_str(), 0644) != 0) {
    return Problem{"cannot make " + path + " readable: " + systemErrorText(errno)};
  }
  return std::nullopt;
}

bool inFlatpak() { return access("/.flatpak-info", F_OK) == 0; }

std::optional<std::string> appImageOf(const std::string& executable) {
  const auto image = linux_platform::imageMountFromEnvironment();
  if (!image || !pathInside(image->folder, executable)) return std::nullopt;
  return image->image;
}

std::string userMimeapps() { return configHome() + "/mimeapps.list"; }

std::string mimeType(const std::string& scheme) { return "x-scheme-handler/" + scheme; }

// The absolute-path test matters because findData searches this folder first for service files; a
// relative value would make the answer depend on the working folder.
std::optional<std::string> transientServiceFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') return std::nullopt;
  return std::string(runtime) + "/" + kServiceFile.subfolder;
}

// Builds the whole search list before looking, so that precedence is visible in one place:
// transient folder, data folders, then /usr/share, with the first and last used for service files
// alone.
std::optional<std::string> findData(const std::string& subfolder, const std::string& name) {
  std::vector<std::string> folders;
  const bool services = subfolder == kServiceFile.subfolder;
  if (const auto transient = transientServiceFolder(); services && transient) {
    folders.push_back(*transient);
  }
  for (const std::string& folder : dataFolders()) folders.push_back(folder + "/" + subfolder);
  if (services) folders.push_back("/usr/share/" + subfolder);
  for (const std::string& folder : folders) {
    const std::string path = folder + "/" + name;
    // Existence decides, not readability: an unreadable file still hides later ones, as
    // foundCommand must then explain. A dangling link is passed over, because access follows
    // links.
    if (access(path.c_str(), F_OK) == 0) return path;
  }
  return std::nullopt;
}

std::string savedDefaultsPath(const Launcher& launcher) {
  return stateHome() + "/quorvel-launcher/" + launcher.identifier + ".desktop.replaced-defaults";
}

std::string entryName(const Launcher& launcher) { return launcher.identifier + ".desktop"; }

// For example, data "/usr/local/share", identifier "org.example.App" and kDesktopEntryFile give
// "/usr/local/share/applications/org.example.App.desktop".
std::string registeredPath(const std::string& data, const Launcher& launcher,
                           const RegisteredFile& file) {
  return data + "/" + file.subfolder + "/" + launcher.identifier + file.suffix;
}

// The argument count differs by case, one inside an AppImage and none elsewhere, and the status
// check relies on it to decide how much of a found command to compare.
DesktopCommand launcherCommand(const Launcher& launcher) {
  if (const auto image = appImageOf(launcher.executable)) {
    return {*image, {kAppImageLauncherFlag}};
  }
  return {launcher.executable, {}};
}

HostBundle hostBundle() {
  HostBundle host;
  // The launcher's own rule, applied to this tool's bundle (the launcher's)
  // without installing a platform.
  const auto self = linux_platform::ownExecutable();
  // When the tool's own path is unknown, the search starts from "/" instead, so the caller still
  // gets a HostBundle and judges it by its identifier.
  host.path =
      hostApplicationOf(Url::fileURLWithPath(self ? linux_platform::ownBundleOfExecutable(*self)
                                                   : "/"))
          .path();
  host.info = linux_platform::bundleInfo(host.path);
  host.identifier = linux_platform::bundleSetting(host.info, "CFBundleIdentifier").value_or("");
  return host;
}

// Three results are possible: an empty optional outside an AppImage, a Problem for an unusable
// host identifier, and otherwise the service. Callers must tell the first two apart, since only
// the second carries a reason.
Checked<std::optional<HostService>> appImageHostService(const Launcher& launcher) {
  const auto image = appImageOf(launcher.executable);
  if (!image) return std::optional<HostService>();
  const HostBundle host = hostBundle();
  // The host may not share the launcher's identifier: hostServicePath and registeredPath would
  // then name the same .service file, and one registration would overwrite the other.
  if (!linux_platform::isApplicationIdentifier(host.identifier) ||
      host.identifier == launcher.identifier) {
    return Problem{"the host bundle " + host.path +
                   " has no identifier of its own that is a D-Bus name, " +
                   "so no service file can start it by its name"};
  }
  return HostService{host.identifier, {*image, {}}};
}

std::string hostServicePath(const std::string& data, const HostService& host) {
  return data + "/dbus-1/services/" + host.identifier + ".service";
}

std::optional<std::string> pathInSandbox(const std::string& executable) {
  if (inFlatpak()) return executable;
  std::vector<std::string> parts;
  // Splits after the leading slash: "/a/b" gives "a" and "b". At the last part find returns npos,
  // which min cuts to the length, and the next start lies past the end and stops the loop.
  for (std::size_t start = 1; start <= executable.size();) {
    const std::size_t end = std::min(executable.find('/', start), executable.size());
    parts.push_back(executable.substr(start, end - start));
    start = end + 1;
  }
  // The bound asks for at least one part after "files". In
  // "/var/lib/flatpak/app/org.example.App/x86_64/stable/abc/files/bin/tool", "app" is part 3 and
  // "files" part 8, so the parts from 9 on give "/app/bin/tool".
  for (std::size_t i = 0; i + 6 < parts.size(); ++i) {
    if (parts[i] != "app" || parts[i + 5] != "files") continue;
    std::string inside = "/app";
    for (std::size_t j = i + 6; j < parts.size(); ++j) inside += "/" + parts[j];
    return inside;
  }
  return std::nullopt;
}

bool runsThroughFlatpak(const std::vector<std::string>& argv, const Launcher& launcher) {
  // Compares the last path component, so "/usr/bin/flatpak" and plain "flatpak" both pass; without
  // a slash, rfind gives npos, and adding 1 wraps to 0.
  if (argv.empty() || argv[0].substr(argv[0].rfind('/') + 1) != "flatpak") return false;
  const auto run = std::find(argv.begin() + 1, argv.end(), "run");
  std::optional<std::string> program;
  std::optional<std::string> application;
  // Reading stops at the first word without a dash, the application. Words after it belong to the
  // program, so a "--command=" there is not taken for Flatpak's own option.
  for (auto argument = run; argument != argv.end() && !application; ++argument) {
    if (argument == run) continue;
    if (argument->starts_with("--command=")) {
      program = argument->substr(std::strlen("--command="));
    } else if (!argument->starts_with("-")) {
      application = *argument;
    }
  }
  const auto inside = pathInSandbox(launcher.executable);
  // The dot keeps the prefix test on whole name parts: under "org.example.App",
  // "org.example.App.Launcher" matches and "org.example.Apple" does not.
  return program && application && inside && *program == *inside &&
         (launcher.identifier == *application ||
          launcher.identifier.starts_with(*application + "."));
}

// The result is filled in step by step, so a partial one has meaning: no path means no file, and a
// path without argv means a file that gives no command.
FoundCommand foundCommand(const std::string& subfolder, const std::string& name,
                          bool readByGLib) {
  FoundCommand found;
  found.path = findData(subfolder, name);
  if (!found.path) return found;
  // A file that exists but cannot be read is treated as empty text, so its path is still reported,
  // as the copy that hides the others.
  const std::string text = linux_platform::readRegularFile(*found.path).value_or("");
  std::optional<std::string> exec;
  if (readByGLib) {
    const auto read = keyFileOf(text);
    if (const auto* keys = std::get_if<KeyFile>(&read)) {
      const GString_ value(g_key_file_get_string(keys->get(), "Desktop Entry", "Exec", nullptr));
      if (value) exec = value.get();
      // GLib returns false for a missing or malformed key, so an entry without DBusActivatable
      // counts as one started through its Exec.
      found.dbusActivatable =
          g_key_file_get_boolean(keys->get(), "Desktop Entry", "DBusActivatable", nullptr);
    } else {
      found.why = std::get<Problem>(read).text;
    }
    if (!exec && found.why.empty()) {
      found.why = "it has no Exec in a [Desktop Entry] group that GLib reads";
    }
  } else {
    auto read = serviceFileExec(text);
    if (auto* value = std::get_if<std::string>(&read)) {
      exec = std::move(*value);
    } else {
      found.why = std::get<Problem>(read).text;
    }
  }
  // Once an Exec value has been read, why stays empty. If it yields no arguments, the status
  // report supplies its own wording for that.
  if (exec) found.argv = argumentsOf(*exec);
  return found;
}

// The sandbox and home checks come before the bundle is read, and launcher is set only on the path
// that returns kSuccess, so callers must test the result before using it.
int prepare(const char* action, std::optional<Launcher>& launcher) {
  // Status may run in a sandbox because it only reports. The message appends "ed" to the action,
  // so "register" becomes "registered"; a new action must be a verb that takes that ending.
  if (std::string_view(action) != "status" && inFlatpak()) {
    std::fprintf(stderr, "quorvelctl: %s; nothing was %sed\n", kFlatpakRefusal, action);
    return kFailure;
  }
  if (!linux_platform::homeDirectory()) {
    std::fprintf(stderr, "quorvelctl: there is no home folder to register in\n");
    return kFailure;
  }
  auto found = thisLauncher();
  if (const auto* problem = std::get_if<Problem>(&found)) {
    std::fprintf(stderr, "quorvelctl: %s\n", escapedForDisplay(problem->text).c_str());
    return kFailure;
  }
  launcher = std::move(std::get<Launcher>(found));
  return kSuccess;
}

void readableByAllWhenSystem(bool system) {
  // The mask applies to the whole process and to programs it starts afterwards, and is not
  // restored. With 022, a folder asked for as 0777 is made as 0755.
  if (system) umask(022);
}

}  // namespace quorvel::ctl::desktop

namespace quorvel::ctl {

// An absent program can mean no file, a file without a usable Exec, or an empty command; the path
// and the reason are passed along so that the caller can tell these apart.
BusService busServiceOf(const std::string& name) {
  const desktop::FoundCommand command =
      desktop::foundCommand("dbus-1/services", name + ".service", false);
  BusService service{command.path, std::nullopt, command.why};
  if (command.argv && !command.argv->empty()) service.program = command.argv->front();
  return service;
}

}  // namespace quorvel::ctl
