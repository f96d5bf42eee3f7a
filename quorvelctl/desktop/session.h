// Where quorvelctl desktop finds what it works on: this bundle's launcher,
// the user's and the system's data folders, the files registering writes
// there and how the desktop finds them again, and how a command reports.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quorvelctl/checked.h"
#include "quorvelctl/desktop/texts.h"
#include "quorvelctl/quorvelctl.h"
#include "values/property_list.h"
#include "values/url.h"

namespace quorvel::ctl::desktop {

// The launcher in this tool's bundle, as its Info.plist describes it.
struct Launcher {
  std::string bundle;
  std::string executable;
  std::string identifier;
  std::string name;
  std::vector<std::string> schemes;
};

// The launcher in the bundle that this tool lies in, read from the bundle's
// Info.plist; a problem when the tool is not in a bundle or the bundle names
// no usable identifier or URL scheme.
Checked<Launcher> thisLauncher();

// The user's XDG folders: data, configuration and state, as GLib finds
// them, and so as GIO finds them when it reads what is written there.
std::string dataHome();
std::string configHome();
std::string stateHome();

// The system data folder that `--system` writes to: the first of the
// default XDG_DATA_DIRS, where local installs belong.
constexpr const char* kSystemDataFolder = "/usr/local/share";

// Every folder the desktop searches for data, most important first: the
// user's, then GLib's system data folders that are absolute paths.
std::vector<std::string> dataFolders();

// Replaces the file at `path` as the store is replaced: in one rename, so
// that the desktop never reads half of it, and where a link leads, so that
// a linked dotfile stays linked. Missing folders are made on the way. A
// file that desktops and session buses of every user read is made
// readable by all. With `stillCurrent`, the file is replaced only when it
// says so just before (see LinuxFiles::writeChunksIf). Absent on success,
// else the problem.
std::optional<Problem> writeWhole(const std::string& path, const std::string& text,
                                  bool readableByAll,
                                  const std::function<bool()>& stillCurrent = {});

// Whether this process runs in a Flatpak sandbox, which always has this
// file at its root. Its own data folders are then private to it: the
// desktop outside never reads them.
bool inFlatpak();

// The AppImage that the launcher runs from, when it does: $APPDIR is where
// the image is mounted, for this run only, and $APPIMAGE the image file,
// which stays. Absent unless the launcher lies in that mount, by the same
// rule by which the launcher keys its records and starts its host, so that
// variables passed on to an ordinary install (a shell that an image
// started, an $APPDIR of "/") change nothing here either.
std::optional<std::string> appImageOf(const std::string& executable);

// The flag that an AppImage's AppRun dispatches to the launcher inside it.
constexpr const char* kAppImageLauncherFlag = "--quorvel-launcher";

// The user's own defaults, which xdg-mime default writes.
std::string userMimeapps();

// The MIME type that stands for URLs of `scheme`.
std::string mimeType(const std::string& scheme);

// The folder of the session bus's transient service files, which it reads
// before any data folder; absent without an absolute XDG_RUNTIME_DIR.
std::optional<std::string> transientServiceFolder();

// The first file named `name` under `subfolder` of the data folders, as
// the desktop and the session bus pick it. For the bus's service files
// (`dbus-1/services`), as dbus-daemon searches: its transient folder in
// XDG_RUNTIME_DIR first, then the data folders, then the /usr/share it was
// built for, which it searches even where XDG_DATA_DIRS leaves it out.
std::optional<std::string> findData(const std::string& subfolder, const std::string& name);

// The defaults that registering replaced, one "type=entry" per line (an
// empty entry: there was none), kept for unregistering.
std::string savedDefaultsPath(const Launcher& launcher);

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

// The file name of the launcher's desktop entry, which also names it in
// mimeapps.list.
std::string entryName(const Launcher& launcher);

// One of the two files the desktop finds the launcher by.
struct RegisteredFile {
  const char* what;       // in words
  const char* shortName;  // at the start of its status line
  const char* subfolder;  // under each data folder
  const char* suffix;     // after the identifier
  bool readByGLib;        // GIO reads it with GLib; dbus-daemon reads the other
};

// The desktop entry, which GIO reads with GLib.
constexpr RegisteredFile kDesktopEntryFile{"desktop entry", "entry", "applications", ".desktop",
                                           true};

// The service file, which dbus-daemon reads.
constexpr RegisteredFile kServiceFile{"D-Bus service", "service", "dbus-1/services", ".service",
                                      false};

// Where registering in the data folder `data` puts `file`.
std::string registeredPath(const std::string& data, const Launcher& launcher,
                           const RegisteredFile& file);

// What the desktop runs for this bundle's launcher: its executable, or,
// inside an AppImage, the image file with the flag that the image's AppRun
// dispatches to the launcher. The image's mount is gone once it exits, so
// nothing inside it can be named.
DesktopCommand launcherCommand(const Launcher& launcher);

// The host bundle around this launcher, where the launcher looks for it,
// and the CFBundleIdentifier in its Contents/Info.plist (empty when it
// names none).
struct HostBundle {
  std::string path;
  std::optional<PropertyList> info;  // its Contents/Info.plist
  std::string identifier;
};

// The host bundle around this tool's launcher, by the launcher's own rule.
HostBundle hostBundle();

// The service file that lets the bus start the host of a launcher inside
// an AppImage by activation of the host's identifier: the image without
// the launcher's flag, which AppRun hands to the host. Nothing inside the
// image can be named, since its mount goes when the image exits.
struct HostService {
  std::string identifier;
  DesktopCommand command;
};

// The host's service file for this launcher; absent outside an AppImage,
// and a problem for a host without a usable identifier of its own (the
// launcher then runs the image itself).
Checked<std::optional<HostService>> appImageHostService(const Launcher& launcher);

// Where registering in the data folder `data` puts the host's service file.
std::string hostServicePath(const std::string& data, const HostService& host);

// Registering from inside a Flatpak would write into the sandbox's own
// folders, which the desktop outside never reads, and report success.
constexpr const char* kFlatpakRefusal =
    "inside a Flatpak sandbox the desktop cannot be reached: these files would land in the "
    "sandbox's own folders, which the desktop never reads. The desktop entry and service "
    "files that 'quorvelctl desktop export' writes into the application at build time do "
    "this job; Flatpak exports them when the application is installed and removes them when "
    "it is uninstalled";

// Where the file at `executable` appears inside its Flatpak sandbox: the
// path itself inside one, and outside, /app/REST for a file deployed at
// .../app/ID/ARCH/BRANCH/COMMIT/files/REST, which is where Flatpak keeps
// an installed application's files. Absent for any other file.
std::optional<std::string> pathInSandbox(const std::string& executable);

// Whether `argv` is the command that Flatpak writes into the files it
// exports from an application: `flatpak run [OPTIONS] --command=PROGRAM
// APPID ...`. It runs this launcher when PROGRAM is the launcher's path
// inside the sandbox and the file, named after the launcher's identifier,
// is named under APPID, as Flatpak requires of every file it exports.
bool runsThroughFlatpak(const std::vector<std::string>& argv, const Launcher& launcher);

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
                          bool readByGLib);

// What `register`, `unregister` and `status` share before they start: the
// session they work in and this bundle's launcher. kSuccess with
// `launcher` set, else the exit status, with the reason said.
int prepare(const char* action, std::optional<Launcher>& launcher);

// The system's data folders are read by every user's desktop and session
// bus, whatever the umask of whoever registers: the folders made there, and
// the cache that update-desktop-database rewrites, must be readable by all.
void readableByAllWhenSystem(bool system);

}  // namespace quorvel::ctl::desktop
