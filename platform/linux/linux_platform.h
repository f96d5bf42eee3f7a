// The platform on a Linux desktop: XDG folders, bundles on disk, processes
// from /proc, posix_spawn for opening, a session-bus signal for the
// broadcast. Completions run in request order on one worker thread.
#pragma once

#include <signal.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/platform.h"

namespace quorvel::linux_platform {
class SessionBus;
}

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
  std::optional<Url> applicationSupportDirectory() override;
  std::optional<Url> containerURLForSecurityApplicationGroupIdentifier(
      std::string_view group) override;
  bool fileExistsAtPath(const std::string& path) override;
  std::optional<std::string> contentsAtPath(const std::string& path) override;
  std::optional<PlatformError> writeData(std::string_view data, const Url& url) override;
  std::unique_ptr<FileLock> lockForRewrite(const Url& file) override;
  Url mainBundleURL() override;
  std::vector<RunningApplication> runningApplications() override;
  void openApplicationAtURL(const Url& application, const OpenConfiguration& configuration,
                            OpenCompletion completion) override;
  void openURLs(const std::vector<Url>& urls, const Url& application,
                const OpenConfiguration& configuration, OpenCompletion completion) override;
  void postNotificationName(std::string_view name) override;
  void printLine(std::string_view text) override;

 protected:
  void terminate(int status) override;

 private:
  // Queues work for the worker thread, which runs it after every job queued
  // before it.
  void runLater(std::function<void()> job);
  void workerLoop();

  // The single instance on the session bus. Takes the launcher's bus name,
  // or hands `urls` to the launcher that has it and ends this process with
  // status 0. Null when there is no bus, no name, or the holder did not
  // answer in time; this launcher then handles its URLs itself.
  std::unique_ptr<linux_platform::SessionBus> takeOverOrForward(
      const std::optional<std::string>& name, const std::vector<Url>& urls);
  // The launcher's bundle identifier, which is its bus name; absent when
  // the bundle settings name none.
  std::optional<std::string> busName();
  // Lets Open calls on the bus deliver further URLs to the delegate.
  void exportApplication(std::unique_ptr<linux_platform::SessionBus>& bus, const std::string& name);
  // Serves the bus, if any, until one of `signals` arrives.
  void waitForTermination(const sigset_t& signals, std::unique_ptr<linux_platform::SessionBus> bus);

  std::mutex queueMutex_;
  std::condition_variable queueReady_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread worker_;
  std::unique_ptr<ApplicationDelegate> delegate_;
};

}  // namespace quorvel
