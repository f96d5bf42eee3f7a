// quorvelctl diagnose: the launcher's decision for one URL, worked out by
// the same code the launcher runs, against files that are only looked at.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>

#include "app/app_delegate.h"
#include "handoff/decision.h"
#include "linux/bundles.h"
#include "linux/files.h"
#include "linux/handles.h"
#include "linux/linux_files.h"
#include "platform/linux/linux_platform.h"
#include "linux/session_bus.h"
#include "linux/system_error.h"
#include "quorvel/build_settings.h"
#include "quorvelctl/checked.h"
#include "quorvelctl/quorvelctl.h"
#include "store/scheme_registry.h"

namespace quorvel::ctl {
namespace {

// The real files, read only: the group container is located but not made,
// and every write or lock is refused, so that a diagnosis changes nothing.
class LookOnlyFiles final : public Files {
 public:
  std::optional<Url> applicationSupportDirectory() override {
    return real_.applicationSupportDirectory();
  }
  std::optional<Url> containerURLForSecurityApplicationGroupIdentifier(
      std::string_view group) override {
    return real_.groupContainerLocation(group);
  }
  std::string resolvedPath(const std::string& path) override { return real_.resolvedPath(path); }
  FileRead lookAtPath(const std::string& path) override { return real_.lookAtPath(path); }
  FileRead readFile(const std::string& path) override { return real_.readFile(path); }
  std::optional<PlatformError> writeChunks(const DataChunks&, const Url&) override {
    return refused();
  }
  std::variant<std::unique_ptr<FileLock>, PlatformError> lockForRewrite(const Url&) override {
    return refused();
  }
  std::variant<Url, PlatformError> keepCopyBeside(const Url&, std::string_view,
                                                  std::size_t) override {
    return refused();
  }

 private:
  static PlatformError refused() { return {EROFS, "a diagnosis changes nothing"}; }
  LinuxFiles real_;
};

// Whether another program holds the store's rewrite lock now. A shared lock
// taken and dropped at once conflicts only with a writer's.
bool lockIsHeld(const std::string& store) {
  const linux_platform::UniqueFd lock(
      open((store + ".lock").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!lock) return false;
  return flock(lock.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

// Why no file could be made in `folder` now, as a write there would find
// out: absent when one could. Nothing is made.
std::optional<std::string> whyNoNewFileIn(const std::string& folder) {
  struct stat info {};
  if (stat(folder.c_str(), &info) != 0) return folder + ": " + systemErrorText(errno);
  if (!S_ISDIR(info.st_mode)) return folder + " is not a folder";
  struct statvfs system {};
  if (statvfs(folder.c_str(), &system) == 0 && (system.f_flag & ST_RDONLY) != 0) {
    return folder + " is on a read-only file system";
  }
  if (faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return folder + " cannot be written: " + systemErrorText(errno);
  }
  return std::nullopt;
}

// The nearest folder at or above `path` that exists.
std::string nearestExistingFolder(std::string path) {
  while (!path.empty() && path != "/" && !linux_platform::isFolder(path)) {
    path = parentPathOf(path);
  }
  return path.empty() ? "/" : path;
}

// Why the launcher could not record a URL in the store at `store` (whose
// folder exists), found by looking at what each step of its rewrite would
// meet, in the order it takes them: the lock file beside the store, never
// followed through a link; a copy of an unreadable store beside it; and the
// new file put in place of the store, or of the file a link leads to.
// Absent when every step would succeed.
std::optional<std::string> whyNotRecordable(const std::string& store, bool unreadable) {
  const std::string folder = parentPathOf(store);
  const std::string lock = store + ".lock";
  struct stat info {};
  if (lstat(lock.c_str(), &info) == 0) {
    if (S_ISLNK(info.st_mode)) return "the lock path " + lock + " is a symbolic link";
    if (!S_ISREG(info.st_mode)) return "the lock path " + lock + " is not a regular file";
    struct statvfs system {};
    if (statvfs(lock.c_str(), &system) == 0 && (system.f_flag & ST_RDONLY) != 0) {
      return "the lock " + lock + " is on a read-only file system";
    }
    if (faccessat(AT_FDCWD, lock.c_str(), R_OK | W_OK, AT_EACCESS) != 0) {
      return "the lock " + lock + " cannot be opened: " + systemErrorText(errno);
    }
  } else if (errno != ENOENT) {
    return "the lock " + lock + ": " + systemErrorText(errno);
  } else if (const auto why = whyNoNewFileIn(folder)) {
    return "the lock cannot be made: " + *why;
  }
  if (unreadable) {
    if (linux_platform::isFolder(store)) return "the store " + store + " is a folder";
    if (const auto why = whyNoNewFileIn(folder)) {
      return "the unreadable store cannot be kept beside itself: " + *why;
    }
  }
  std::string replaced = store;
  if (lstat(store.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
    char* resolved = realpath(store.c_str(), nullptr);
    if (resolved == nullptr) {
      return "the store " + store + " is a symbolic link that leads nowhere: " +
             systemErrorText(errno);
    }
    replaced = resolved;
    std::free(resolved);
  }
  if (linux_platform::isFolder(replaced)) return "the store " + replaced + " is a folder";
  if (const auto why = whyNoNewFileIn(parentPathOf(replaced))) {
    return "the store cannot be replaced: " + *why;
  }
  return std::nullopt;
}

// The most `diagnose -` reads: far past any URL a browser sends.
constexpr std::size_t kLongestStandardInput = 16u << 20;

// One URL read from the standard input, without the line end that may
// follow it; a problem when it could not be read.
Checked<std::string> readStandardInput() {
  std::string text;
  char chunk[65536];
  for (;;) {
    const ssize_t got = read(STDIN_FILENO, chunk, sizeof chunk);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return Problem{"cannot read the standard input: " + systemErrorText(errno)};
    }
    if (text.size() + static_cast<std::size_t>(got) > kLongestStandardInput) {
      return Problem{"the standard input holds more than " +
                     std::to_string(kLongestStandardInput >> 20) + " MiB, which no URL takes"};
    }
    text.append(chunk, static_cast<std::size_t>(got));
  }
  if (text.ends_with('\n')) text.pop_back();
  if (text.ends_with('\r')) text.pop_back();
  return text;
}

class Report {
 public:
  // A report with a line missing would tell less than it seems to: it
  // fails, and the line goes to standard error.
  void line(const std::string& text) {
    if (!writeLine(escapedForDisplay(text))) outputFailed_ = true;
  }
  void problem(const std::string& text) {
    line("problem: " + text);
    ++problems_;
  }
  int finish() {
    if (problems_ == 0) {
      line("result: the link would open");
      return outputFailed_ ? kFailure : kSuccess;
    }
    line("result: the link would not open (" + std::to_string(problems_) +
         (problems_ == 1 ? " problem)" : " problems)"));
    return kFailure;
  }

 private:
  int problems_ = 0;
  bool outputFailed_ = false;
};

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

}  // namespace

int diagnose(const Invocation& invocation) {
  static LinuxPlatform platform(linux_platform::Surroundings::ofThisProcess());
  installPlatform(&platform);
  Report report;

  // Read as the launcher reads its arguments. "-", which no URL can be,
  // reads it from the standard input instead, for a URL longer than one
  // argument may be, which the launcher can still be sent over the bus.
  std::string text = invocation.operands.at(0);
  if (text == "-") {
    auto read = readStandardInput();
    if (const auto* problem = std::get_if<Problem>(&read)) {
      std::fprintf(stderr, "quorvelctl: %s\n", problem->text.c_str());
      return kFailure;
    }
    text = std::move(std::get<std::string>(read));
  }
  const std::string encoded = Url::encodedForParsing(text);
  const auto url = Url::parse(encoded);
  if (!url) {
    report.line("url: " + shownArgument(text));
    report.problem("the launcher would not deliver it: " + Url::rejectionReason(encoded));
    return report.finish();
  }
  const std::string scheme = url->scheme().value_or("");
  const Url launcher = platform.mainBundleURL();
  const auto launcherRead = linux_platform::readBundleInfo(launcher.path());
  const auto& launcherInfo = launcherRead.info;
  const auto claimed = linux_platform::bundleURLSchemes(launcherInfo);
  report.line("url: " + shownArgument(text));
  report.line("launcher: " + launcher.path());
  if (launcherRead.failure) {
    report.line("  settings: " + *launcherRead.failure +
                "; the launcher reads its own bundle as if it had none");
  }
  // How a link that a user opens gets here at all, as the desktop entry
  // that `desktop register` writes has the desktop do it.
  if (const auto identifier = linux_platform::bundleSetting(launcherInfo, "CFBundleIdentifier")) {
    const DesktopStart start = desktopStart(*identifier);
    if (start.losesLinks) {
      report.problem(start.text);
    } else {
      report.line("desktop: " + start.text);
    }
  }
  if (url->isFileURL()) {
    report.problem("the launcher drops file URLs");
    return report.finish();
  }
  // The desktop matches the schemes a handler claims without regard to case.
  if (std::none_of(claimed.begin(), claimed.end(), [&](const std::string& each) {
        return lowercasedScheme(each) == lowercasedScheme(scheme);
      })) {
    std::string list;
    for (const std::string& each : claimed) list += (list.empty() ? "" : ", ") + each;
    report.problem("the launcher does not claim the scheme " + quoted(scheme) +
                   ", so the desktop never sends it these URLs (it claims: " +
                   (list.empty() ? "none" : list) + ")");
  }

  // The target, by the launcher's own rules.
  const Url host = AppDelegate().hostApplicationURL();
  LookOnlyFiles files;
  const RequestStore store(files, kApplicationGroupIdentifier);
  const auto found = SchemeRegistry(store).lookup(scheme);
  const TargetChoice choice = chooseTarget(host, found);
  report.line("host: " + host.path());
  if (choice.unknown) {
    report.line("target: none");
    report.line("  why: " + *choice.unknown);
    report.problem("the launcher reports the link as failed rather than send it to the host "
                   "application, which may not be the one registered for " + quoted(scheme));
    return report.finish();
  }
  report.line("target: " + choice.target.path());
  if (choice.registered) {
    report.line(std::string("  why: registered for ") + quoted(found.entry) +
                (choice.sandboxed ? ", sandboxed" : ", not sandboxed"));
  } else if (found.registration) {
    report.line("  why: the registration of " + quoted(found.entry) + " names the host application" +
                (choice.sandboxed ? ", sandboxed" : ""));
  } else {
    report.line("  why: no application is registered for " + quoted(scheme) +
                ", so the host application gets it");
  }
  if (found.notAPlist) report.problem("the scheme registry cannot be read: " + *found.notAPlist);
  if (found.ignored) report.problem(*found.ignored);
  // The launcher takes a target whose settings cannot be read to have none:
  // its program is then looked for by the bundle's name, and it has no
  // identifier to be reached or started by.
  const auto targetRead = linux_platform::readBundleInfo(choice.target.path());
  if (targetRead.failure) {
    report.line("  settings: " + *targetRead.failure + "; the launcher reads the bundle as if it "
                "had none");
  }

  // Decided as the launcher decides it: among this user's processes, else
  // by the bundle's identifier held on the session bus.
  const auto process = platform.runningProcessOf(choice.target);
  const auto running = process ? process : platform.holderOfIdentifier(choice.target);
  if (process) {
    report.line("running: yes, process " + std::to_string(process->processIdentifier));
  } else if (running) {
    report.line("running: yes, by its identifier held on the session bus" +
                (running->processIdentifier != 0
                     ? " (process " + std::to_string(running->processIdentifier) + ")"
                     : std::string(" (the bus does not say which process)")) +
                ", though no process of this user runs its executable (another sandbox's, "
                "say)");
  } else {
    report.line("running: no");
  }
  const Road road = roadFor(choice, running.has_value(), launcher);
  // Whether the store can take the URL now, worked out before the road is
  // named: where it cannot, the launcher takes another road.
  const auto location = store.location(choice.sandboxed);
  const bool hasStore = location && !location->path().empty();
  const std::string storePath = hasStore ? location->path() : std::string();
  const std::string folder =
      hasStore ? location->deletingLastPathComponent().path() : std::string();
  const StoreRead read = hasStore ? store.read(choice.sandboxed) : StoreRead{};
  // Why a URL could not be written to the store now, and what is known of
  // its folder.
  std::optional<std::string> unrecordable;
  std::optional<std::string> folderLine;
  if (!hasStore) {
    // Reported as a problem where the store is named below.
  } else if (linux_platform::isFolder(folder)) {
    folderLine = "  folder: exists";
    // A store whose read fails is left as it is: nothing is recorded in it.
    unrecordable = read.state == StoreRead::State::Failed
                       ? std::optional<std::string>("the store cannot be read: " +
                                                    read.error.localizedDescription)
                       : whyNotRecordable(
                             storePath, read.state == StoreRead::State::Unreadable && !read.empty);
  } else if (choice.sandboxed) {
    // The launcher makes the group container, with the folders above it.
    if (const auto why = whyNoNewFileIn(nearestExistingFolder(folder))) {
      unrecordable = "the group container " + folder + " cannot be made: " + *why;
    } else {
      folderLine = "  folder: " + folder + " does not exist yet; the launcher creates it";
    }
  } else {
    struct stat info {};
    unrecordable = "the store's folder " + folder +
                   (stat(folder.c_str(), &info) == 0
                        ? " is not a folder"
                        : " does not exist; the host application creates it");
  }
  // How the launcher's platform would hand the URL to the target itself,
  // as it works it out: only asked where that road is taken.
  const std::vector<std::string> texts{url->absoluteString()};
  std::optional<LinuxPlatform::DirectRoute> direct;
  // The URL is recorded: on that road, or when it is too long to be an
  // argument.
  bool recorded = road == Road::RecordedLaunch;
  // The target's program is started (not only told or reached).
  bool starts = !running;
  switch (road) {
    case Road::Refused:
      report.line("road: none");
      report.problem("the target is the launcher's own bundle, which does not open itself");
      return report.finish();
    case Road::DirectDelivery:
      direct = platform.directRouteFor(texts, choice.target);
      if (direct->holder) {
        report.line("road: direct delivery over the session bus: Open on " + *direct->busName +
                    ", held by the running instance" +
                    (direct->holderProcess != 0
                         ? " (process " + std::to_string(direct->holderProcess) + ")"
                         : std::string()) +
                    "; no second copy starts, and the store is not touched");
        report.line("  unless it serves no Open there: then it is started again with the URL "
                    "as argument");
      } else if (direct->tooLongForArguments) {
        recorded = true;
        report.line("road: recorded launch: " + *direct->whyNotArguments +
                    ", so the URL is written to the store, then the target is told by the "
                    "broadcast");
        report.line("  why not over the bus: " + direct->whyNoHolder);
      } else if (platform.startsByActivation(choice.target)) {
        starts = true;
        report.line("road: direct delivery through the session bus: Open on the target's "
                    "identifier, whose owner the bus starts, and the store is not touched");
        report.line("  why no running instance takes it: " + direct->whyNoHolder);
      } else {
        starts = true;
        report.line("road: direct delivery by a second start: the target's program is started "
                    "again with the URL as argument, and the store is not touched");
        report.line("  why not over the bus: " + direct->whyNoHolder);
        if (direct->whyNotArguments) report.problem(*direct->whyNotArguments);
      }
      break;
    case Road::RecordedLaunch:
      if (unrecordable && !choice.sandboxed) {
        report.line("road: recorded launch, which the store cannot take now, so the launcher "
                    "hands the URL to the target itself (see record)");
      } else {
        report.line(std::string("road: recorded launch: the URL is written to the store, then "
                                "the target is ") +
                    (running ? "told by the broadcast" : "started"));
      }
      break;
  }

  if (starts && platform.startsByActivation(choice.target)) {
    // Inside a Flatpak, or for an application in the launcher's own
    // AppImage, the launcher starts no child of its own.
    const auto identifier = linux_platform::bundleSetting(targetRead.info, "CFBundleIdentifier");
    report.line("  start: by the session bus, through the D-Bus service file of " +
                (identifier ? *identifier : std::string("its identifier (it names none)")) +
                ", never as the launcher's own child" +
                (platform.startsImageFor(choice.target)
                     ? "; without one, the host is started by running " +
                           platform.imageMount()->image
                     : std::string()));
    // Inside an image the bus's service files are this desktop's own, and
    // the launcher finds out only when the bus fails to start one: a file
    // left by an image that has since moved runs a program that is gone.
    if (identifier && platform.imageMount() &&
        linux_platform::isApplicationIdentifier(*identifier)) {
      const BusService service = busServiceOf(*identifier);
      std::optional<std::string> whyNot;
      if (!service.file) {
        whyNot = "there is no D-Bus service file for " + *identifier +
                 " in any dbus-1/services folder";
      } else if (!service.program) {
        whyNot = "the D-Bus service file " + *service.file + " runs nothing" +
                 (service.why.empty() ? std::string() : ": " + service.why);
      } else if (const auto unstartable = linux_platform::whyNotStartable(*service.program)) {
        whyNot = "the D-Bus service file " + *service.file + " runs " + *service.program +
                 ", which cannot run: " + unstartable->localizedDescription;
      } else {
        report.line("  service: " + *service.file + " runs " + *service.program);
      }
      if (whyNot && platform.startsImageFor(choice.target)) {
        report.line("  service: " + *whyNot + ", so the launcher runs the image instead");
        if (const auto image = linux_platform::whyNotStartable(platform.imageMount()->image)) {
          report.problem("the image " + platform.imageMount()->image +
                         " cannot be run: " + image->localizedDescription);
        }
      } else if (whyNot) {
        report.problem(*whyNot + ", so the session bus cannot start the target");
      }
    }
  }
  if (!linux_platform::isFolder(choice.target.path())) {
    report.problem("the target bundle " + choice.target.path() + " does not exist");
  }
  const std::string executable =
      linux_platform::bundleExecutable(choice.target.path(), targetRead.info);
  if (const auto why = linux_platform::whyNotStartable(executable)) {
    // Where the settings could not be read, that is the cause to mend.
    const std::string cause =
        targetRead.failure ? *targetRead.failure + ", and without it " : std::string();
    if (starts) {
      report.problem("the target cannot be started: " + cause + why->localizedDescription);
    } else {
      report.line("executable: " + cause + why->localizedDescription +
                  " (not needed: the target runs)");
    }
  } else {
    report.line("executable: " + executable + " can be started");
  }

  if (!hasStore) {
    report.problem(choice.sandboxed ? "the application group has no container"
                                    : "there is no data folder (no home directory)");
    return report.finish();
  }
  report.line("store: " + storePath);
  if (folderLine) report.line(*folderLine);
  if (unrecordable && !recorded) {
    report.line("  record: " + *unrecordable + " (not needed on this road)");
  } else if (unrecordable && choice.sandboxed) {
    // A sandboxed application can only read its URLs from the store.
    report.problem("the URL cannot be recorded: " + *unrecordable);
  } else if (unrecordable) {
    // The launcher then hands it to the target itself, the way a running
    // one is given it.
    if (!direct) direct = platform.directRouteFor(texts, choice.target);
    if (direct->holder) {
      report.line("  record: the URL cannot be recorded: " + *unrecordable +
                  "; the launcher hands it over the session bus to the instance holding " +
                  *direct->busName + " instead");
    } else if (direct->whyNotArguments) {
      report.problem("the URL cannot be recorded: " + *unrecordable +
                     ", nor handed to the target as an argument: " + *direct->whyNotArguments);
    } else {
      report.line("  record: the URL cannot be recorded: " + *unrecordable +
                  "; the launcher hands it to the target as an argument instead");
    }
  } else if (recorded) {
    report.line("  record: the URL can be written");
  }
  if (lockIsHeld(storePath)) {
    if (recorded && choice.sandboxed) {
      report.problem("another program holds the store's lock; the launcher waits up to ten "
                     "seconds for it");
    } else if (recorded) {
      report.line(std::string("  lock: held by another program; the launcher waits up to ten "
                              "seconds for it, and past that ") +
                  (direct && direct->tooLongForArguments
                       ? "fails, as the URL is too long to be an argument"
                       : "hands the URL to the target as an argument"));
    } else {
      report.line("  lock: held by another program (not needed on this road)");
    }
  } else {
    report.line("  lock: free");
  }
  if (read.state == StoreRead::State::Failed) {
    report.line("  content: cannot be read (" + read.error.localizedDescription +
                "); the launcher leaves it as it is");
  } else if (read.state == StoreRead::State::Unreadable) {
    report.line("  content: cannot be read" +
                (read.notAPlist ? " (" + *read.notAPlist + ")" : std::string()) +
                "; the launcher keeps it beside and writes a new store");
  } else {
    report.line(read.state == StoreRead::State::Missing ? "  content: none yet"
                                                         : "  content: readable");
  }
  return report.finish();
}

}  // namespace quorvel::ctl
