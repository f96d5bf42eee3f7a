// The one seam between the launcher and the system it runs on. The core
// reaches files, folders, running applications, launching, the broadcast,
// standard output and the process end only through `Platform`; the entry
// installs the real implementation and tests install an in-memory one.
//
// Nothing here throws: a missing answer is an absent value, a failed request
// an error value handed to its completion.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/files.h"
#include "platform/image_mount.h"
#include "values/url.h"

namespace quorvel {

// An application process as the workspace sees it.
struct RunningApplication {
  int processIdentifier = 0;
  std::optional<Url> bundleURL;              // absent for a program without a bundle
  std::optional<std::string> localizedName;  // absent when it has no name
  friend bool operator==(const RunningApplication&, const RunningApplication&) = default;
};

// The first of `applications` whose bundle is the one at `bundle`: the same
// path, precomposed and decomposed forms counting as equal. Absent when none
// is. The hand-off and the platform's reaching of a running instance use
// this one rule, so they never disagree on whether a target runs.
std::optional<RunningApplication> applicationWithBundle(
    const std::vector<RunningApplication>& applications, const Url& bundle);

// One outcome, for the system's log: the result line and what it concerns.
// Never the URL, which may carry a sign-in code.
struct OutcomeRecord {
  std::string line;    // the result line, as printed
  std::string scheme;  // the URL's scheme
  std::string target;  // the target application's path
  std::string road;    // "direct delivery", "recorded launch" or "refused"
  bool failed = false;
  friend bool operator==(const OutcomeRecord&, const OutcomeRecord&) = default;
};

// How an application is opened. The defaults are the workspace's own.
struct OpenConfiguration {
  bool createsNewApplicationInstance = false;
  bool activates = true;
  bool hides = false;
  friend bool operator==(const OpenConfiguration&, const OpenConfiguration&) = default;
};

// Runs once, later, on the main loop, never inside the request that took it.
// It gets the application reached or started, or an error, or (on some
// platforms) neither. It owns what it captured.
using OpenCompletion = std::function<void(std::optional<RunningApplication>,
                                          std::optional<PlatformError>)>;

// The delegate protocol of the application main loop. The main loop sends
// every message on its own thread, one at a time.
class ApplicationDelegate {
 public:
  virtual ~ApplicationDelegate() = default;
  virtual void applicationDidFinishLaunching() = 0;
  virtual void applicationWillTerminate() = 0;
  virtual bool applicationSupportsSecureRestorableState() = 0;
  virtual void applicationOpenURLs(const std::vector<Url>& urls) = 0;
};

class Platform : public Files {
 public:
  // Runs the application: makes the one delegate with `makeDelegate`, keeps
  // it for the life of the process, delivers the URLs of `argv` and further
  // deliveries, and returns only if the loop ends without ending the process.
  virtual int applicationMain(
      int argc, char** argv,
      const std::function<std::unique_ptr<ApplicationDelegate>()>& makeDelegate) = 0;

  // The folder of the launcher's own bundle.
  virtual Url mainBundleURL() = 0;

  // The AppImage this launcher runs from, as its runtime announced it;
  // absent outside one. Records are keyed by the rule of `entryKey`.
  virtual std::optional<ImageMount> imageMount() { return std::nullopt; }

  // The applications the user runs, in the workspace's order.
  virtual std::vector<RunningApplication> runningApplications() = 0;

  // The application of the bundle at `bundle` that runs, the first in the
  // workspace's order, by the rule of `applicationWithBundle`; absent when
  // none does. A platform may look at that bundle's processes only, which is
  // cheaper than listing every application, and may also count as running
  // an application that it cannot see among its processes but that holds
  // the bundle's identifier where the user's applications meet (another
  // sandbox's process): the instance it reports then has the process
  // identifier 0 when the system does not say which process it is.
  virtual std::optional<RunningApplication> runningApplicationWithBundle(const Url& bundle) {
    return applicationWithBundle(runningApplications(), bundle);
  }

  // Launches the application, or reaches its running instance when the
  // configuration asks for no new instance. Where the launcher's own child
  // would not outlive it (a sandbox, an image), the platform has the system
  // start the application instead, or fails the request saying why. The
  // request is carried out before the call returns; only the completion
  // comes later, on the main loop.
  virtual void openApplicationAtURL(const Url& application,
                                    const OpenConfiguration& configuration,
                                    OpenCompletion completion) = 0;

  // Hands the URLs to the application, carried out before the call returns;
  // the completion comes later, on the main loop. When the configuration
  // asks for no new instance and the application's running instance takes
  // URLs itself, they go to it and the completion gets that instance; an
  // instance that may have them but did not say so fails the request, and
  // nothing is started. Otherwise the application is started with the URLs
  // as its arguments: a URL that could be read as an option fails the
  // request, and URLs too long to be arguments fail it with an error whose
  // `isTooLongForArguments()` holds, so that another road can carry them. Where
  // the launcher's own child would not outlive it (a sandbox, an image),
  // the system starts the application and hands it the URLs instead, or
  // the request fails saying why.
  virtual void openURLs(const std::vector<Url>& urls, const Url& application,
                        const OpenConfiguration& configuration,
                        OpenCompletion completion) = 0;

  // Runs `work` later on the main loop, after the completions already
  // waiting, never inside this call.
  virtual void performLater(std::function<void()> work) = 0;

  // Broadcasts a notification name, with no data, to the user's other
  // processes. Silent when there is no one to tell.
  virtual void postNotificationName(std::string_view name) = 0;

  // Writes one line and a newline to standard output, whole. Once the
  // process has begun to end, lines are dropped: a completion that runs
  // only to finish its work before the end reports nothing.
  void printLine(std::string_view text) {
    if (!ending_) writeLine(text);
  }

  // Writes one diagnostic line to standard error, which carries no result.
  virtual void printErrorLine(std::string_view text) = 0;

  // Keeps an outcome in the system's log, where there is one, so that a
  // user can ask later why a link did not open. Silent without a log; kept
  // also once the process has begun to end.
  virtual void logOutcome(const OutcomeRecord& outcome) = 0;

  // Ends the process with `status`. First the platform finishes what it
  // owes: every request received is carried out and the completions still
  // waiting run, with their lines dropped and their own exits ignored. On
  // a real system it does not return.
  void exit(int status) {
    if (ending_) return;
    ending_ = true;
    finishOwedWork();
    terminate(status);
  }

  // Whether `exit` has begun.
  bool ending() const { return ending_; }

 protected:
  virtual void writeLine(std::string_view text) = 0;
  virtual void finishOwedWork() {}
  virtual void terminate(int status) = 0;

 private:
  bool ending_ = false;
};

// The process-wide platform. `installPlatform` does not take ownership; the
// platform must outlive every use, completions included.
Platform& platform();
void installPlatform(Platform* platform);

}  // namespace quorvel
