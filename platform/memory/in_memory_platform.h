// A working platform held entirely in memory, for tests. A test fills it
// (folders, files, the launcher's bundle, running applications), runs the
// launcher's code, and then finishes each captured open request when it
// chooses, in any order. Exit is intercepted: once a completion has ended the
// "process", no later completion runs.
#pragma once

#include <map>
#include <set>

#include "platform/platform.h"

namespace quorvel {

class InMemoryPlatform final : public Platform {
 public:
  struct OpenRequest {
    enum class Kind { OpenApplication, OpenURLs };
    Kind kind;
    std::vector<Url> urls;  // empty for OpenApplication
    Url application;
    OpenConfiguration configuration;
    OpenCompletion completion;
    bool finished = false;
  };

  // Folders. Adding one adds its ancestors too.
  void addDirectory(const std::string& path);
  bool directoryExists(const std::string& path) const;
  void setApplicationSupportDirectory(std::optional<std::string> path);
  // The container of the one group this platform grants; absent grants none.
  void setGroupContainer(std::string group, std::optional<std::string> path);

  // Files. Writing needs the parent folder to exist.
  void setFile(const std::string& path, std::string contents);
  std::optional<std::string> file(const std::string& path) const;
  void removeFile(const std::string& path) { files_.erase(path); }
  // Reading the file fails as a failing disk fails it (EIO); looking at it
  // still finds it.
  void setUnreadable(const std::string& path);
  // Looking at the path fails (EIO), as reading it does.
  void setLookFails(const std::string& path) {
    unreadable_.insert(path);
    lookFails_.insert(path);
  }
  // Whether the fake holds a file or folder at `path`.
  bool fileExistsAtPath(const std::string& path) const;
  // A symbolic link at `path` to the absolute `target`, for `resolvedPath`.
  void setSymbolicLink(const std::string& path, std::string target) {
    links_[path] = std::move(target);
  }
  void setReadOnly(const std::string& path);
  // Another program holds the rewrite lock of `path` for as long as the test
  // says; taking it fails meanwhile.
  void setLockedElsewhere(const std::string& path, bool locked);
  // Every file whose path begins with `prefix`, by path.
  std::map<std::string, std::string> filesStartingWith(const std::string& prefix) const;

  void setMainBundle(const std::string& path) { mainBundle_ = path; }
  // The AppImage the launcher runs from; none unless set.
  void setImageMount(std::optional<ImageMount> image) { image_ = std::move(image); }
  void setRunningApplications(std::vector<RunningApplication> applications) {
    running_ = std::move(applications);
  }

  const std::vector<OpenRequest>& requests() const { return requests_; }
  // Runs the completion of request `index` with the given outcome, unless the
  // process has already ended or the request was finished before. Returns
  // whether it ran. For an OpenURLs request the real platform's outcomes
  // are: the running instance that took the URLs, or the application started
  // with them; an error (the instance did not answer, the start failed); or
  // an error whose `isTooLongForArguments()` holds, when only arguments were left and
  // the URLs do not fit in them.
  bool finish(std::size_t index, std::optional<RunningApplication> application,
              std::optional<PlatformError> error);

  // Runs the work handed to `performLater` so far, in order, unless the
  // process has ended. Returns how many ran.
  std::size_t runDeferredWork();

  const std::vector<std::string>& lines() const { return lines_; }
  const std::vector<std::string>& errorLines() const { return errorLines_; }
  // The outcomes logged, in order.
  const std::vector<OutcomeRecord>& loggedOutcomes() const { return loggedOutcomes_; }
  const std::vector<std::string>& broadcasts() const { return broadcasts_; }
  const std::optional<int>& exitStatus() const { return exitStatus_; }
  int groupContainerRequests() const { return groupContainerRequests_; }
  int applicationSupportRequests() const { return applicationSupportRequests_; }
  int fileWrites() const { return fileWrites_; }
  // Writes and reads made while the file's rewrite lock was not held.
  int unlockedWrites() const { return unlockedWrites_; }
  int unlockedReads() const { return unlockedReads_; }

  // Platform
  int applicationMain(
      int argc, char** argv,
      const std::function<std::unique_ptr<ApplicationDelegate>()>& makeDelegate) override;
  std::optional<Url> applicationSupportDirectory() override;
  std::optional<Url> containerURLForSecurityApplicationGroupIdentifier(
      std::string_view group) override;
  std::string resolvedPath(const std::string& path) override;
  FileRead lookAtPath(const std::string& path) override;
  FileRead readFile(const std::string& path) override;
  std::optional<PlatformError> writeChunks(const DataChunks& chunks, const Url& url) override;
  std::variant<std::unique_ptr<FileLock>, PlatformError> lockForRewrite(
      const Url& file) override;
  std::variant<Url, PlatformError> keepCopyBeside(const Url& file, std::string_view marker,
                                                  std::size_t keep) override;
  Url mainBundleURL() override { return Url::fileURLWithPath(mainBundle_); }
  std::optional<ImageMount> imageMount() override { return image_; }
  std::vector<RunningApplication> runningApplications() override { return running_; }
  void openApplicationAtURL(const Url& application, const OpenConfiguration& configuration,
                            OpenCompletion completion) override;
  void openURLs(const std::vector<Url>& urls, const Url& application,
                const OpenConfiguration& configuration, OpenCompletion completion) override;
  void performLater(std::function<void()> work) override;
  void postNotificationName(std::string_view name) override;
  void printErrorLine(std::string_view text) override;
  void logOutcome(const OutcomeRecord& outcome) override { loggedOutcomes_.push_back(outcome); }

 protected:
  void writeLine(std::string_view text) override;
  void terminate(int status) override;

 private:
  std::set<std::string> directories_;
  std::map<std::string, std::string> files_;
  std::set<std::string> unreadable_;
  std::set<std::string> lookFails_;
  std::map<std::string, std::string> links_;
  std::set<std::string> readOnly_;
  std::optional<std::string> applicationSupport_;
  std::string group_;
  std::optional<std::string> groupContainer_;
  std::string mainBundle_ = "/";
  std::optional<ImageMount> image_;
  std::vector<RunningApplication> running_;
  std::vector<OpenRequest> requests_;
  std::vector<std::function<void()>> deferred_;
  std::vector<std::string> lines_;
  std::vector<std::string> errorLines_;
  std::vector<OutcomeRecord> loggedOutcomes_;
  std::vector<std::string> broadcasts_;
  std::optional<int> exitStatus_;
  int groupContainerRequests_ = 0;
  int applicationSupportRequests_ = 0;
  int fileWrites_ = 0;
  int unlockedWrites_ = 0;
  int unlockedReads_ = 0;
  std::set<std::string> locked_;
  std::set<std::string> lockedElsewhere_;
  int copies_ = 0;
};

}  // namespace quorvel
