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

#include "values/url.h"

namespace quorvel {

// Why a request failed, in words for the result line.
struct PlatformError {
  std::string localizedDescription;
};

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

// Held while a shared file is rewritten; released when destroyed.
class FileLock {
 public:
  virtual ~FileLock() = default;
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

class Platform {
 public:
  virtual ~Platform() = default;

  // Runs the application: makes the one delegate with `makeDelegate`, keeps
  // it for the life of the process, delivers the URLs of `argv` and further
  // deliveries, and returns only if the loop ends without ending the process.
  virtual int applicationMain(
      int argc, char** argv,
      const std::function<std::unique_ptr<ApplicationDelegate>()>& makeDelegate) = 0;

  // The user's Application Support folder; absent when the user has none.
  // Nothing is created.
  virtual std::optional<Url> applicationSupportDirectory() = 0;

  // The shared folder of an application group; absent when the process may
  // not use that group or the folder cannot be had.
  virtual std::optional<Url> containerURLForSecurityApplicationGroupIdentifier(
      std::string_view group) = 0;

  // Whether anything at all exists at the path.
  virtual bool fileExistsAtPath(const std::string& path) = 0;

  // The whole file; absent when it cannot be read.
  virtual std::optional<std::string> contentsAtPath(const std::string& path) = 0;

  // Replaces the whole file at the URL with `data`, creating the file but no
  // folder on the way. Readers see the old content or the new, never a part;
  // a file reached through a symbolic link is replaced where the link leads.
  // Absent on success.
  std::optional<PlatformError> writeData(std::string_view data, const Url& url) {
    bool given = false;
    return writeChunks(
        [&]() -> std::optional<std::string_view> {
          if (given) return std::string_view();
          given = true;
          return data;
        },
        url);
  }

  // Yields the next piece of new content; an empty piece ends it. Absent
  // when the content cannot be made, which abandons the write.
  using DataChunks = std::function<std::optional<std::string_view>()>;

  // `writeData` with the content given piece by piece, so that a large file
  // need not be held whole. A piece stays valid until the next is asked for.
  virtual std::optional<PlatformError> writeChunks(const DataChunks& chunks, const Url& url) = 0;

  // The advisory lock that every program rewriting the file at `file` takes
  // from its read to its replace. Waits a bounded time (about ten seconds);
  // an error when the lock is still held by then, or when its file cannot be
  // used safely. A caller never rewrites the file without it.
  virtual std::variant<std::unique_ptr<FileLock>, PlatformError> lockForRewrite(
      const Url& file) = 0;

  // Keeps the bytes of the file at `file` beside it as
  // `<name><marker><UTC time>`, with the same mode, even when they cannot be
  // read, and removes older such copies but the newest `keep`. The copy's
  // location, or an error when none could be made.
  virtual std::variant<Url, PlatformError> keepCopyBeside(const Url& file,
                                                          std::string_view marker,
                                                          std::size_t keep) = 0;

  // The folder of the launcher's own bundle.
  virtual Url mainBundleURL() = 0;

  // The applications the user runs, in the workspace's order.
  virtual std::vector<RunningApplication> runningApplications() = 0;

  // Launches the application, or reaches its running instance when the
  // configuration asks for no new instance. The request is carried out
  // before the call returns; only the completion comes later, on the main
  // loop. Never starts the launcher itself.
  virtual void openApplicationAtURL(const Url& application,
                                    const OpenConfiguration& configuration,
                                    OpenCompletion completion) = 0;

  // Hands the URLs to the application by starting it with them, carried out
  // before the call returns; the completion comes later, on the main loop.
  // A URL that could be read as an option by the application fails the
  // request instead.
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
