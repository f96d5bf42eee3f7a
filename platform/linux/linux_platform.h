// The platform on a Linux desktop: XDG folders, bundles on disk, processes
// from /proc, posix_spawn for opening, a session-bus signal for the
// broadcast. It runs on one thread with one sd-event loop, which serves the
// bus, the termination signals, child reaping and the completions.
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <string>

#include "platform/linux/activation.h"
#include "platform/linux/handles.h"
#include "platform/linux/linux_files.h"
#include "platform/platform.h"

namespace quorvel::linux_platform {
class SessionBus;

// How long an application's running instance may take to answer the Open
// call that hands it URLs: the bus's usual call time-out. The launcher's
// loop serves everything else meanwhile.
inline constexpr std::chrono::seconds kOpenCallTimeout{25};

// Blocks the signals that the event loop takes (termination and SIGCHLD) on
// the calling thread, so that they wait for the loop instead of ending the
// process. Call it first thing; threads started later inherit the mask.
void blockLoopSignals();
}  // namespace quorvel::linux_platform

namespace quorvel {

class LinuxPlatform final : public Platform {
 public:
  LinuxPlatform();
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
  bool fileExistsAtPath(const std::string& path) override {
    return files_.fileExistsAtPath(path);
  }
  std::optional<std::string> contentsAtPath(const std::string& path) override {
    return files_.contentsAtPath(path);
  }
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
  std::vector<RunningApplication> runningApplications() override;
  std::optional<RunningApplication> runningApplicationWithBundle(const Url& bundle) override;
  void openApplicationAtURL(const Url& application, const OpenConfiguration& configuration,
                            OpenCompletion completion) override;
  void openURLs(const std::vector<Url>& urls, const Url& application,
                const OpenConfiguration& configuration, OpenCompletion completion) override;
  void performLater(std::function<void()> work) override;
  void postNotificationName(std::string_view name) override;
  void printErrorLine(std::string_view text) override;
  // To the systemd journal, as "quorvel-launcher", when one runs.
  void logOutcome(const OutcomeRecord& outcome) override;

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
    // leads to a start with the URLs as arguments after all.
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
  sd_event* loop();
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
  // when it serves no Open there; or an error (a time-out, any other
  // error), and nothing is started.
  bool deliverToRunningInstance(const std::vector<std::string>& urls, const Url& application,
                                const linux_platform::Activation& activation,
                                const OpenCompletion& completion);
  // Why the application at `application` cannot be started with `urls` as
  // its arguments, with whether it is their length; absent when it can.
  struct ArgumentRefusal {
    std::string why;
    bool tooLong = false;
  };
  static std::optional<ArgumentRefusal> argumentRefusal(const std::vector<std::string>& urls,
                                                        const Url& application);
  // Starts the application with `urls` as its arguments. A URL that begins
  // with "-" fails the request; URLs too long to be arguments fail it with
  // `tooLongForArguments` set. The completion comes later, on the loop.
  void startWithArguments(const std::vector<std::string>& urls, const Url& application,
                          const linux_platform::Activation& activation,
                          OpenCompletion completion);
  // The launcher's connection to the session bus, served by the loop;
  // made when first needed. Null when there is no session bus.
  linux_platform::SessionBus* sessionBus();
  static int onLater(sd_event_source* source, void* self);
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
};

}  // namespace quorvel
