#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <variant>

#include "linux/bundles.h"
#include "linux/files.h"
#include "linux/linux_files.h"
#include "linux/system_error.h"
#include "quorvelctl/desktop/mimeapps.h"
#include "quorvelctl/desktop/session.h"
#include "quorvelctl/desktop/texts.h"
#include "quorvelctl/desktop/tools.h"
#include "values/url.h"

namespace quorvel::ctl {
namespace desktop {
namespace {

// The bytes of the file at `path`, empty when nothing is there; absent
// when something is there that cannot be read.
std::optional<std::string> bytesOrNothing(const std::string& path) {
  std::optional<std::string> text = linux_platform::readRegularFile(path);
  struct stat info {};
  if (!text && lstat(path.c_str(), &info) != 0 && errno == ENOENT) text.emplace();
  return text;
}

// The note at `path`, absent when there is none. A problem when something
// is there that cannot be read (a folder, a link to nothing, a failed
// read): the defaults it keeps are then unknown, and taking it for no note
// would drop them.
Checked<std::optional<std::string>> readNote(const std::string& path) {
  std::optional<std::string> note = linux_platform::readRegularFile(path);
  struct stat info {};
  if (note || (lstat(path.c_str(), &info) != 0 && errno == ENOENT)) return note;
  return Problem{"cannot read " + path + ", which keeps the defaults that registering "
                 "replaced: it is not a readable file"};
}

// The user's mimeapps.list as it stands: its bytes (empty when there is no
// file) and what GLib reads in them.
struct Mimeapps {
  std::string text;
  KeyFile keys;
};

// The user's mimeapps.list, read now; a problem when it cannot be read or
// GIO would ignore it, and then it is not touched.
Checked<Mimeapps> readMimeapps() {
  const std::string path = userMimeapps();
  std::optional<std::string> text = bytesOrNothing(path);
  if (!text) {
    return Problem{"cannot read " + path + ", the user's own defaults: it is not a readable file"};
  }
  auto keys = keyFileOf(*text);
  if (const auto* unreadable = std::get_if<Problem>(&keys)) {
    return Problem{path + " is not a file that GIO reads (" + unreadable->text +
                   "); it is left as it is"};
  }
  return Mimeapps{std::move(*text), std::move(std::get<KeyFile>(keys))};
}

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
// new text from the file as read, or a problem when it cannot be made.
// Absent on success (nothing to change included), else the problem; then
// the file is as another program left it.
std::optional<Problem> editMimeapps(
    Mimeapps& mimeapps, const std::function<Checked<std::string>(const Mimeapps&)>& edit) {
  const std::string path = userMimeapps();
  for (int attempt = 0; attempt < kMimeappsEdits; ++attempt) {
    if (attempt > 0) {
      auto again = readMimeapps();
      if (auto* problem = std::get_if<Problem>(&again)) return std::move(*problem);
      mimeapps = std::move(std::get<Mimeapps>(again));
    }
    auto made = edit(mimeapps);
    if (auto* problem = std::get_if<Problem>(&made)) return std::move(*problem);
    const std::string& edited = std::get<std::string>(made);
    // Nothing to write stands only for the file as it is now.
    if (edited == mimeapps.text) {
      if (bytesOrNothing(path) == mimeapps.text) return std::nullopt;
      continue;
    }
    bool changed = false;
    const auto stillCurrent = [&] {
      changed = bytesOrNothing(path) != mimeapps.text;
      return !changed;
    };
    auto failed = writeWhole(path, edited, false, stillCurrent);
    if (!failed || !changed) return failed;
  }
  return Problem{path + " kept changing while the launcher's defaults were set in it; it is "
                 "left as the other programs wrote it"};
}

// Held while the launcher is registered or unregistered, so that those
// run one at a time: each reads the note and mimeapps.list and rewrites
// them, and one that ran beside another would note the launcher's own
// default as the user's, or drop the note before the default is put back.
// The lock lies beside the note, never in the user's config folder. A
// problem when it cannot be had.
Checked<std::unique_ptr<FileLock>> lockRegistration(const Launcher& launcher) {
  const std::string notePath = savedDefaultsPath(launcher);
  const std::string folder = parentPathOf(notePath);
  if (!linux_platform::makeFolders(folder, 0755)) {
    return Problem{"cannot create " + folder + ": " + systemErrorText(errno)};
  }
  auto locked = LinuxFiles().lockForRewrite(Url::fileURLWithPath(notePath));
  if (auto* error = std::get_if<PlatformError>(&locked)) {
    return Problem{error->localizedDescription + "; nothing is changed"};
  }
  return std::move(std::get<std::unique_ptr<FileLock>>(locked));
}

// Why other users cannot use the file at the absolute `path` as
// `fileNeeds` (their mode bits) says: a folder on the way that they may
// not enter, the file's own folder when it must be listed too, or the file
// itself; absent when they can.
std::optional<std::string> whyClosedToOthers(const std::string& path, mode_t fileNeeds,
                                             bool listed) {
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string part = path.substr(0, slash);
    const bool isFile = slash == std::string::npos;
    const bool isFolderOfFile = !isFile && path.find('/', slash + 1) == std::string::npos;
    const mode_t needed = isFile                     ? fileNeeds
                          : isFolderOfFile && listed ? S_IROTH | S_IXOTH
                                                     : S_IXOTH;
    struct stat info {};
    if (stat(part.c_str(), &info) != 0)
      return "cannot look at " + part + ": " + systemErrorText(errno);
    if ((info.st_mode & needed) != needed) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
      return part + " is closed to other users (mode " + mode + ")";
    }
    if (isFile) return std::nullopt;
  }
}

// What other users' desktops need of a registration for every user
// beyond its own files: to run the program its Exec names (an AppImage is
// also read, by its runtime) and, for a launcher outside an image, to read
// its bundle's settings, which the launcher reads at every start.
void checkRunnableByAll(const Launcher& launcher, const DesktopCommand& command, Outcome& outcome) {
  const bool image = appImageOf(launcher.executable).has_value();
  if (const auto closed =
          whyClosedToOthers(command.program, image ? S_IROTH | S_IXOTH : S_IXOTH, false)) {
    outcome.problem("other users cannot run " + command.program + ": " + *closed +
                    "; open it to all users");
    return;
  }
  if (image) return;
  const std::string info = launcher.bundle + "/Contents/Info.plist";
  if (const auto closed = whyClosedToOthers(info, S_IROTH, false)) {
    outcome.problem("the launcher that other users run cannot read " + info + ": " + *closed +
                    "; open it to all users");
  }
}

int registerDesktop(const Launcher& launcher, bool system) {
  Outcome outcome;
  const DesktopCommand command = launcherCommand(launcher);
  if (const auto why = linux_platform::whyNotStartable(command.program)) {
    outcome.problem("the launcher cannot be registered: " + why->localizedDescription);
    return outcome.status();
  }
  if (const auto why = whyNotExpressible(command.program)) {
    outcome.problem("the launcher cannot be registered from where it lies: " + *why);
    return outcome.status();
  }
  // A system registration touches no user's state, so it takes no lock
  // there either: it only writes its two files.
  std::unique_ptr<FileLock> locked;
  if (!system) {
    auto lock = lockRegistration(launcher);
    if (const auto* problem = std::get_if<Problem>(&lock)) {
      outcome.problem(problem->text);
      return outcome.status();
    }
    locked = std::move(std::get<std::unique_ptr<FileLock>>(lock));
  }
  // The user's defaults are read first: a file that cannot be read, or
  // that GIO would ignore, stops the registration before anything is
  // written, so that nothing is noted from it. A system registration
  // leaves every user's defaults to that user.
  std::optional<Mimeapps> mimeapps;
  const std::string notePath = savedDefaultsPath(launcher);
  std::optional<std::string> noteBefore;
  if (!system) {
    auto read = readMimeapps();
    if (const auto* problem = std::get_if<Problem>(&read)) {
      outcome.problem(problem->text + "; nothing is registered");
      return outcome.status();
    }
    mimeapps = std::move(std::get<Mimeapps>(read));
    auto note = readNote(notePath);
    if (const auto* problem = std::get_if<Problem>(&note)) {
      outcome.problem(problem->text + "; nothing is registered");
      return outcome.status();
    }
    noteBefore = std::move(std::get<std::optional<std::string>>(note));
  }
  const std::string data = system ? kSystemDataFolder : dataHome();
  const std::string entry = registeredPath(data, launcher, kDesktopEntryFile);
  const std::string service = registeredPath(data, launcher, kServiceFile);
  const std::string entryText = desktopEntryText(launcher.name, command, launcher.schemes);
  const std::string serviceText = serviceFileText(launcher.identifier, command);
  std::vector<std::pair<std::string, std::string>> files{{entry, entryText},
                                                         {service, serviceText}};
  const auto hostService = appImageHostService(launcher);
  const auto* noHostService = std::get_if<Problem>(&hostService);
  if (const auto* host = std::get_if<std::optional<HostService>>(&hostService); host && *host) {
    files.emplace_back(hostServicePath(data, **host),
                       serviceFileText((*host)->identifier, (*host)->command));
  }
  for (const auto& [path, text] : files) {
    if (const auto failed = writeWhole(path, text, true)) {
      outcome.problem(failed->text);
      return outcome.status();
    }
    outcome.say("wrote " + path);
  }
  if (noHostService) {
    outcome.say("note: " + noHostService->text + "; the launcher runs the image to start it");
  }
  refreshDatabase(data, outcome);
  if (system) {
    // A folder made earlier under a stricter umask, or by hand, would hide
    // the files from the users they are meant for.
    for (const auto& [path, text] : files) {
      if (const auto closed = whyClosedToOthers(path, S_IROTH, true)) {
        outcome.problem("other users' desktops cannot read " + path + ": " + *closed +
                        "; make it readable by all");
      }
    }
    checkRunnableByAll(launcher, command, outcome);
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
  std::set<std::string> types;
  for (const std::string& scheme : launcher.schemes) types.insert(mimeType(scheme));
  const auto setOurs = [&](const Mimeapps& now) -> Checked<std::string> {
    const auto own = ownDefaults(now.text, now.keys.get(), types, entryName(launcher), noteBefore);
    if (!own) {
      return Problem{"cannot set the defaults in " + userMimeapps() +
                     " without changing what else it says; it is left as it is"};
    }
    if (noteNow != own->note) {
      if (auto failed = writeWhole(notePath, own->note, false)) return std::move(*failed);
      noteNow = own->note;
    }
    return own->mimeapps;
  };
  if (const auto failed = editMimeapps(*mimeapps, setOurs)) {
    outcome.problem(failed->text);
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
  // A host that cannot have a service file of its own has none to remove.
  const auto hostService = appImageHostService(launcher);
  if (const auto* host = std::get_if<std::optional<HostService>>(&hostService); host && *host) {
    paths.push_back(hostServicePath(data, **host));
  }
  for (const std::string& path : paths) {
    if (unlink(path.c_str()) == 0) {
      outcome.say("removed " + path);
    } else if (errno != ENOENT) {
      outcome.problem("cannot remove " + path + ": " + systemErrorText(errno));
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
  const auto locked = lockRegistration(launcher);
  if (const auto* problem = std::get_if<Problem>(&locked)) {
    outcome.problem(problem->text);
    return outcome.status();
  }
  // A note that cannot be read keeps defaults that are then unknown: the
  // note, the user's defaults and the registration all stay.
  const std::string notePath = savedDefaultsPath(launcher);
  const auto noteRead = readNote(notePath);
  if (const auto* problem = std::get_if<Problem>(&noteRead)) {
    outcome.problem(problem->text + "; nothing is unregistered");
    return outcome.status();
  }
  const std::optional<std::string>& note = std::get<std::optional<std::string>>(noteRead);
  // The user's defaults go back to what they were, but only where the
  // launcher is still the default: a choice made since then stays. Until
  // mimeapps.list is rewritten, the note and the registered files stay, so
  // that unregistering again can finish the work.
  auto read = readMimeapps();
  if (const auto* problem = std::get_if<Problem>(&read)) {
    outcome.problem(problem->text + "; nothing is unregistered");
    return outcome.status();
  }
  Mimeapps& mimeapps = std::get<Mimeapps>(read);
  std::set<std::string> types;
  for (const std::string& scheme : launcher.schemes) types.insert(mimeType(scheme));
  const auto isOurs = [&](const std::string& value) { return namesEntry(value, entryName(launcher)); };
  const auto putBack = [&](const Mimeapps& now) -> Checked<std::string> {
    auto edited = restoredDefaults(now.text, now.keys.get(), types, entryName(launcher), note);
    if (!edited) {
      return Problem{"cannot put back the defaults in " + userMimeapps() +
                     " without changing what else it says"};
    }
    return std::move(*edited);
  };
  if (const auto failed = editMimeapps(mimeapps, putBack)) {
    outcome.problem(failed->text + "; nothing is unregistered");
    return outcome.status();
  }
  // Each default that was the launcher's in the file the edit was made
  // from is the user's again.
  for (const std::string& type : types) {
    const auto value = keyFileValue(mimeapps.keys.get(), kDefaultsGroup, type);
    if (value && isOurs(*value)) outcome.say("unregistered " + entryName(launcher) + " for " + type);
  }
  unlink(notePath.c_str());
  removeRegisteredFiles(launcher, dataHome(), outcome);
  return outcome.status();
}

}  // namespace
}  // namespace desktop

using namespace desktop;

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

}  // namespace quorvel::ctl
