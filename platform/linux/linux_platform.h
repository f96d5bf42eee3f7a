// The platform on a Linux desktop: XDG folders, bundles on disk, processes
// from /proc and bus names, posix_spawn for opening (D-Bus activation inside
// a Flatpak or an AppImage), a session-bus signal for the
// broadcast. It runs on one thread with one sd-event loop, which serves the
// bus, the termination signals, child reaping and the completions.
#pragma once

#include <cerrno>
#include <chrono>
#include <deque>
#include <optional>
#include <string>

#include "linux/activation.h"
#include "linux/handles.h"
#include "linux/linux_files.h"
#include "platform/platform.h"
#include "values/property_list.h"

namespace quorvel::linux_platform {
class SessionBus;

// How long an application's running instance may take to answer the Open
// call that hands it URLs: the bus's usual call time-out. The launcher's
// loop serves everything else meanwhile.
inline constexpr std::chrono::seconds kOpenCallTimeout{25};

// Where the launcher runs: inside a Flatpak sandbox, from an AppImage's
// mount, or neither. The entry reads it from the system; tests make their own.
struct Surroundings {
  // The sandbox's marker file exists (/.flatpak-info in a real one).
  bool flatpak = false;
  // The sandbox's application ID ($FLATPAK_ID), when set.
  std::optional<std::string> flatpakId;
  // The AppImage this process may run from ($APPDIR, $APPIMAGE).
  std::optional<ImageMount> image;
  // The session bus started this process to answer on its name
  // ($DBUS_STARTER_ADDRESS): whoever asked waits for that name to appear.
  bool startedByBus = false;

  // This process's surroundings, with `flatpakInfo` as the sandbox's marker.
  static Surroundings ofThisProcess(const std::string& flatpakInfo = "/.flatpak-info");
};

// The line that says why a launcher whose identifier is `identifier` can
// never be reached inside the Flatpak of `surroundings`: the sandbox lets
// an application own bus names under its own ID only. Absent outside a
// Flatpak, without an ID to compare with, or for an identifier under it.
std::optional<std::string> identifierOutsideSandbox(const std::string& identifier,
                                                    const Surroundings& surroundings);

// Blocks the signals that the event loop takes (termination and SIGCHLD) on
// the calling thread, so that they wait for the loop instead of ending the
// process. Call it first thing; threads started later inherit the mask.
void blockLoopSignals();
}  // namespace quorvel::linux_platform

namespace quorvel {

class LinuxPlatform final : public Platform {
 public:
  // A platform for a launcher in `surroundings`; the entry passes those of
  // this process.
  explicit LinuxPlatform(linux_platform::Surroundings surroundings = {});
  ~LinuxPlatform() override;
  LinuxPlatform(const LinuxPlatform&) = delete;
  LinuxPlatform& operator=(const LinuxPlatform&) = delete;

  int applicationMain(
      int argc, char** argv,
      const std::function<std::unique_ptr<ApplicationDelegate>()>& makeDelegate) override;
  // The file operations are those of `LinuxFiles`.
  std::optional<Url> applicationSupportDirectory() override {
    return files_.applicationSupportDirectory();
  }
  std::optional<Url> containerURLForSecurityApplicationGroupIdentifier(
      std::string_view group) override {
    return files_.containerURLForSecurityApplicationGroupIdentifier(group);
  }
  std::string resolvedPath(const std::string& path) override {
    return files_.resolvedPath(path);
  }
  FileRead lookAtPath(const std::string& path) override { return files_.lookAtPath(path); }
  FileRead readFile(const std::string& path) override { return files_.readFile(path); }
  std::optional<PlatformError> writeChunks(const DataChunks& chunks, const Url& url) override {
    return files_.writeChunks(chunks, url);
  }
  std::variant<std::unique_ptr<FileLock>, PlatformError> lockForRewrite(
      const Url& file) override {
    return files_.lockForRewrite(file);
  }
  std::variant<Url, PlatformError> keepCopyBeside(const Url& file, std::string_view marker,
                                                  std::size_t keep) override {
    return files_.keepCopyBeside(file, marker, keep);
  }
  Url mainBundleURL() override;
  // The surroundings' AppImage, when the launcher's bundle lies in its mount.
  std::optional<ImageMount> imageMount() override;
  std::vector<RunningApplication> runningApplications() override;
  // The application's process when the walk over /proc finds one, else the
  // holder of the bundle's identifier on the session bus (see
  // `holderOfIdentifier`).
  std::optional<RunningApplication> runningApplicationWithBundle(const Url& bundle) override;
  // The application of the bundle at `bundle` among this user's processes,
  // by the walk over /proc only.
  std::optional<RunningApplication> runningProcessOf(const Url& bundle);
  // The instance of the bundle at `bundle` that holds the bundle's
  // identifier on the session bus and runs as this user, with its process
  // identifier when the bus says it (0 when not): a running application
  // that the walk cannot see, in another PID namespace (another sandbox).
  // Absent without a usable identifier, a session bus or an owner.
  std::optional<RunningApplication> holderOfIdentifier(const Url& bundle);
  // Whether the launcher never starts the application at `application` as
  // its own child, but has the session bus start it: inside a Flatpak,
  // whose instance takes its children down with it, and for an application
  // in the same AppImage as the launcher, whose mount goes when the
  // launcher's run ends.
  bool startsByActivation(const Url& application);
  // Whether running the AppImage file starts the application at
  // `application`: it is the host whose bundle holds the launcher's (in its
  // Contents/Applications), in the image the launcher runs from.
  bool startsImageFor(const Url& application);
  void openApplicationAtURL(const Url& application, const OpenConfiguration& configuration,
                            OpenCompletion completion) override;
  void openURLs(const std::vector<Url>& urls, const Url& application,
                const OpenConfiguration& configuration, OpenCompletion completion) override;
  void performLater(std::function<void()> work) override;
  void postNotificationName(std::string_view name) override;
  void printErrorLine(std::string_view text) override;
  // To the systemd journal, as "quorvel-launcher", when one runs.
  void logOutcome(const OutcomeRecord& outcome) override;

  // Says on standard error, and in the journal when one runs, why a
  // launcher of identifier `identifier` cannot be reached inside this
  // Flatpak (see `identifierOutsideSandbox`); silent when it can be.
  void reportIdentifierOutsideSandbox(const std::string& identifier);
  // Says on standard error and in the journal why this launcher, started
  // by the bus to answer as `identifier`, cannot, so that it can end at
  // once: otherwise the desktop waits out its call's time-out for a name
  // that never appears. For a launcher that does not own its name.
  void reportUnansweredActivation(const std::optional<std::string>& identifier);
  // One problem line, on standard error and in the journal.
  void reportProblem(const std::string& line);

  // Runs one turn of the event loop, waiting at most `timeout` for
  // something to do. For tests, which drive the loop themselves.
  void runLoopOnce(std::chrono::microseconds timeout);

  // How `openURLs`, asked for no new instance, would hand `urls` to the
  // application at `application`, worked out as it works it out but with
  // nothing sent or started: for a dry run (quorvelctl diagnose).
  struct DirectRoute {
    // The bundle's identifier, when it can be a bus name.
    std::optional<std::string> busName;
    // The connection of this user holding `busName`, and its process (0
    // when the bus does not say), when there is one: the URLs then go to
    // it with an Open call. A holder that turns out to serve no Open there
    // leads to a start with the URLs as arguments after all (inside a
    // sandbox or an image: an Open that has the bus start the target).
    std::optional<std::string> holder;
    int holderProcess = 0;
    // Why there is no holder to reach, in words, when there is none.
    std::string whyNoHolder;
    // Why the program could not be started with the URLs as arguments;
    // absent when it could.
    std::optional<std::string> whyNotArguments;
    // The URLs are too long to be arguments: the launcher records them
    // instead.
    bool tooLongForArguments = false;
  };
  DirectRoute directRouteFor(const std::vector<std::string>& urls, const Url& application);

 protected:
  void writeLine(std::string_view text) override;
  void finishOwedWork() override;
  void terminate(int status) override;

 private:
  // The event loop, made when first needed; null when it cannot be made
  // (said once, on standard error and in the journal).
  sd_event* loop();
  // The part of a direct route that the bundle settings `settings` decide:
  // the identifier as a bus name, its holder of this user, or why there is
  // none. The one rule for "held on the bus", for delivery and for running.
  DirectRoute holderRoute(const std::optional<PropertyList>& settings);
  // Starts the executable of the bundle at `application` with `arguments`
  // and the tokens of `activation` in its environment, and has the loop
  // reap it. The completion comes later, on the loop.
  void startBundle(const Url& application, const std::vector<std::string>& arguments,
                   const linux_platform::Activation& activation, OpenCompletion completion);
  // Hands `urls` to the running instance of the application at
  // `application` with an Open call on its bus name, the bundle's
  // identifier, carrying `activation`. False, with nothing done, when the
  // bundle has no identifier that can be a bus name, there is no session
  // bus, or the name has no owner of this user. Otherwise the completion
  // gets the instance when it answers; the program started with the URLs
  // (by the bus where `startsByActivation`) when it serves no Open there; or an error (a time-out, any other
  // error), and nothing is started.
  bool deliverToRunningInstance(const std::vector<std::string>& urls, const Url& application,
                                const linux_platform::Activation& activation,
                                const OpenCompletion& completion);
  // Why the application at `application` cannot be started with `urls` as
  // its arguments, with E2BIG as the code when it is their length (EINVAL
  // otherwise); absent when it can.
  struct ArgumentRefusal {
    std::string why;
    int code = EINVAL;
  };
  static std::optional<ArgumentRefusal> argumentRefusal(const std::vector<std::string>& urls,
                                                        const Url& application);
  // Starts the application with `urls` as its arguments. A URL that begins
  // with "-" fails the request; URLs too long to be arguments fail it with
  // an error whose `isTooLongForArguments()` holds. The completion comes later, on the loop.
  void startWithArguments(const std::vector<std::string>& urls, const Url& application,
                          const linux_platform::Activation& activation,
                          OpenCompletion completion);
  // Has the session bus start the application at `application` by its
  // identifier, through its D-Bus service file, then sends Activate, or
  // Open with `urls` when there are any, with `activation` as platform data,
  // to the connection holding the name once it is checked to be this
  // user's (see `requestStartedHolder`). Without an identifier, a bus or a
  // service file, an AppImage's own host is started by running the image
  // (`startImageOrFail`); anything else fails with a line that says why.
  // The completion comes later, on the loop.
  void startByActivation(const std::vector<std::string>& urls, const Url& application,
                         const linux_platform::Activation& activation,
                         OpenCompletion completion);
  // The second half of `startByActivation`, once the bus has started the
  // program of `id` (the bundle's identifier) or found it running: sends
  // Activate, or Open with `urls`, to the connection holding `id` when it
  // is another of this user's; fails through `fail` (with `completion`)
  // when it runs as someone else, has ended, or does not take the request.
  void requestStartedHolder(
      const std::vector<std::string>& urls, const Url& application,
      const linux_platform::Activation& activation, const OpenCompletion& completion,
      const std::string& name, const std::string& id, const std::string& where,
      const std::function<void(const std::string&, const OpenCompletion&)>& fail);
  // Runs the AppImage file (detached, with `urls` as its arguments) when
  // `startsImageFor(application)`; otherwise fails with `why`, and with the
  // reason the image cannot be run when it cannot. The completion comes
  // later, on the loop.
  void startImageOrFail(const std::vector<std::string>& urls, const Url& application,
                        const linux_platform::Activation& activation, const std::string& why,
                        OpenCompletion completion);
  // The launcher's connection to the session bus, served by the loop;
  // made when first needed. Null when there is no session bus.
  linux_platform::SessionBus* sessionBus();
  static int onLater(sd_event_source* source, void* self);
  // Ends the process once what is owed is done, for a loop that failed or
  // never could be made: runs the work waiting and serves the bus for the
  // calls it waits on, so that the first completion still reports, then
  // exits with status 0.
  void finishWithoutLoop();
  // Runs the work handed to `performLater` so far, and what it adds, now.
  void runWaitingWork();
  static int onTerminationSignal(sd_event_source* source, const signalfd_siginfo* info,
                                 void* self);

  // Takes the launcher's bus name, or hands `urls` to the launcher that has
  // it and ends this process with status 0 when that launcher owes them.
  void takeOverOrForward(const std::vector<Url>& urls);
  // The launcher's bundle identifier, which is its bus name; absent when
  // the bundle settings name none.
  std::optional<std::string> busName();
  // Lets Open calls on the bus deliver further URLs to the delegate.
  void exportApplication();

  linux_platform::Surroundings surroundings_;
  LinuxFiles files_;
  linux_platform::Event loop_;
  linux_platform::EventSource laterSource_;
  std::vector<linux_platform::EventSource> signalSources_;
  std::deque<std::function<void()>> later_;
  std::unique_ptr<linux_platform::SessionBus> bus_;
  std::optional<std::string> ownedName_;
  std::optional<Url> mainBundle_;
  std::unique_ptr<ApplicationDelegate> delegate_;
  // The tokens of the delivery being handed off, for what it starts or
  // reaches: an Open call's own, or ours for our arguments; none outside a
  // delivery, so that no token is used for a start it was not given for.
  linux_platform::Activation callActivation_;
  bool terminationRequested_ = false;
  bool busTried_ = false;
  bool loopTried_ = false;
};

}  // namespace quorvel
