/*
 * Plays the platform from sets and maps in memory, so that a test can arrange files, folders,
 * locks and failures and then see what was asked for. Requests to open something are only
 * recorded; their completions run when finish is called with the request's index. Deferred work
 * likewise waits for runDeferredWork. Once terminate has set the exit status, both of these stop,
 * though the process itself goes on.
 */
#include "platform/memory/in_memory_platform.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iterator>

namespace quorvel {
namespace {

std::string parentOf(const std::string& path) {
  // "/a/b" gives "/a", and "/a" gives "/". The root is its own parent, while a name without a
  // slash has an empty one.
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

void InMemoryPlatform::addDirectory(const std::string& path) {
  // Adds the folders above as well: "/a/b" also adds "/a" and "/". The break is needed because the
  // parent of "/" is "/" again.
  for (std::string folder = path; !folder.empty(); folder = parentOf(folder)) {
    directories_.insert(folder);
    if (folder == "/") break;
  }
}

bool InMemoryPlatform::directoryExists(const std::string& path) const {
  return directories_.count(path) != 0;
}

void InMemoryPlatform::setApplicationSupportDirectory(std::optional<std::string> path) {
  applicationSupport_ = std::move(path);
}

void InMemoryPlatform::setGroupContainer(std::string group,
                                         std::optional<std::string> path) {
  // Only one group is known at a time; a second call replaces the first.
  group_ = std::move(group);
  groupContainer_ = std::move(path);
}

void InMemoryPlatform::setFile(const std::string& path, std::string contents) {
  // Creates the folders on the way, which writeChunks does not, and leaves the write counters
  // alone.
  addDirectory(parentOf(path));
  files_[path] = std::move(contents);
}

std::optional<std::string> InMemoryPlatform::file(const std::string& path) const {
  // Looks at the stored bytes directly: paths set as unreadable are still found here, and no read
  // is counted.
  const auto found = files_.find(path);
  if (found == files_.end()) return std::nullopt;
  return found->second;
}

void InMemoryPlatform::setUnreadable(const std::string& path) { unreadable_.insert(path); }
void InMemoryPlatform::setReadOnly(const std::string& path) { readOnly_.insert(path); }

bool InMemoryPlatform::finish(std::size_t index, std::optional<RunningApplication> application,
                              std::optional<PlatformError> error) {
  // Each request completes at most once. It is marked before the completion runs, so a nested call
  // for the same index returns false.
  if (exitStatus_ || index >= requests_.size() || requests_[index].finished) return false;
  requests_[index].finished = true;
  // A copy: the completion may issue further requests and grow the list.
  OpenCompletion completion = requests_[index].completion;
  completion(std::move(application), std::move(error));
  return true;
}

int InMemoryPlatform::applicationMain(
    int argc, char** argv,
    const std::function<std::unique_ptr<ApplicationDelegate>()>& makeDelegate) {
  auto delegate = makeDelegate();
  // The delegate hears of the finished launch before it gets any URLs. Arguments that do not parse
  // as URLs are dropped, and with none left applicationOpenURLs is not called.
  delegate->applicationDidFinishLaunching();
  std::vector<Url> urls;
  for (int i = 1; i < argc; ++i) {
    if (auto url = Url::parse(argv[i])) urls.push_back(*url);
  }
  if (!urls.empty()) delegate->applicationOpenURLs(urls);
  return 0;
}

std::optional<Url> InMemoryPlatform::applicationSupportDirectory() {
  // Counted even when there is no folder to give.
  ++applicationSupportRequests_;
  if (!applicationSupport_) return std::nullopt;
  return Url::fileURLWithPath(*applicationSupport_);
}

std::optional<Url> InMemoryPlatform::containerURLForSecurityApplicationGroupIdentifier(
    std::string_view group) {
  ++groupContainerRequests_;
  if (!groupContainer_ || group != group_) return std::nullopt;
  return Url::fileURLWithPath(*groupContainer_);
}

std::string InMemoryPlatform::resolvedPath(const std::string& path) {
  // ".", ".." and empty components go first (the fake's folders hold no
  // links to climb out of); then each round follows the first link on the
  // way; a loop stays unresolved.
  std::string resolved = path;
  // A relative path skips this cleaning and goes straight to the links.
  if (path.starts_with('/')) {
    std::vector<std::string> components;
    std::size_t start = 1;
    while (start <= path.size()) {
      const std::size_t end = std::min(path.find('/', start), path.size());
      const std::string component = path.substr(start, end - start);
      if (component == "..") {
        // At the root ".." has nothing to remove and is ignored. "/a/./b//../c" collects a and b,
        // drops b, adds c and ends as "/a/c".
        if (!components.empty()) components.pop_back();
      } else if (!component.empty() && component != ".") {
        components.push_back(component);
      }
      start = end + 1;
    }
    resolved.clear();
    for (const std::string& component : components) resolved += "/" + component;
    if (resolved.empty()) resolved = "/";
  }
  for (int round = 0; round < 40; ++round) {
    bool followed = false;
    for (const auto& [link, target] : links_) {
      // The added slash keeps a link at "/l" from matching "/lx". With "/l" leading to "/t",
      // "/l/x" becomes "/t/x", and the search starts again from the first link.
      if (resolved == link || resolved.starts_with(link + "/")) {
        resolved = target + resolved.substr(link.size());
        followed = true;
        break;
      }
    }
    if (!followed) return resolved;
  }
  // After 40 rounds the path is returned as it was passed in, not in its cleaned form.
  return path;
}

bool InMemoryPlatform::fileExistsAtPath(const std::string& path) const {
  return files_.count(path) != 0 || directories_.count(path) != 0;
}

FileRead InMemoryPlatform::lookAtPath(const std::string& path) {
  // Tested before existence, so a look can fail for a path that holds nothing.
  if (lookFails_.count(path) != 0)
    return {FileRead::State::Failed, {}, {EIO, "Input/output error"}};
  if (!fileExistsAtPath(path)) return {};
  return {FileRead::State::Found, {}, {}};
}

FileRead InMemoryPlatform::readFile(const std::string& path) {
  // Counted before any check, so failed reads and reads of absent files count too. Only locks
  // taken through lockForRewrite fill locked_; one set by setLockedElsewhere does not.
  if (locked_.count(path) == 0) ++unlockedReads_;
  if (unreadable_.count(path) != 0) {
    return {FileRead::State::Failed, {}, {EIO, "Input/output error"}};
  }
  if (directories_.count(path) != 0) {
    return {FileRead::State::Failed, {}, {EISDIR, "it is a folder"}};
  }
  auto bytes = file(path);
  if (!bytes) return {};
  return {FileRead::State::Found, std::move(*bytes), {}};
}

std::optional<PlatformError> InMemoryPlatform::writeChunks(const DataChunks& chunks,
                                                           const Url& url) {
  const std::string& path = url.path();
  auto failure = [&](int code, const char* reason) {
    return PlatformError{code, "cannot write \"" + path + "\": " + reason};
  };
  // These checks come before the first chunk is asked for, so a refused write never runs the
  // producer.
  if (path.empty()) return failure(ENOENT, "No such file or directory");
  if (directories_.count(path) != 0) return failure(EISDIR, "Is a directory");
  if (directories_.count(parentOf(path)) == 0) return failure(ENOENT, "No such file or directory");
  if (readOnly_.count(path) != 0) return failure(EACCES, "Permission denied");
  std::string data;
  for (;;) {
    // An empty chunk ends the content, while an absent one means failure: "ab", "c", "" store
    // "abc". The bytes gather in a local string, so a failure halfway leaves the old file as it
    // was.
    const auto chunk = chunks();
    if (!chunk) return failure(EINVAL, "the content could not be made");
    if (chunk->empty()) break;
    data += *chunk;
  }
  // Only writes that succeed are counted, unlike reads.
  ++fileWrites_;
  if (locked_.count(path) == 0) ++unlockedWrites_;
  files_[path] = std::move(data);
  return std::nullopt;
}

namespace {
// Keeps a path in the platform's set of locked paths for as long as the object lives. It refers to
// that set, so it must be destroyed before the platform is.
class HeldLock final : public FileLock {
 public:
  HeldLock(std::set<std::string>& locked, std::string path)
      : locked_(locked), path_(std::move(path)) {
    locked_.insert(path_);
  }
  ~HeldLock() override { locked_.erase(path_); }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

 private:
  std::set<std::string>& locked_;
  std::string path_;
};
}  // namespace

std::variant<std::unique_ptr<FileLock>, PlatformError> InMemoryPlatform::lockForRewrite(
    const Url& file) {
  // Refuses at once instead of waiting, also when this platform itself already holds the lock: a
  // second request succeeds only after the first lock is destroyed.
  if (locked_.count(file.path()) != 0 || lockedElsewhere_.count(file.path()) != 0) {
    return PlatformError{
        ETIMEDOUT, "cannot lock \"" + file.path() + "\": the store is locked by another program"};
  }
  return std::unique_ptr<FileLock>(std::make_unique<HeldLock>(locked_, file.path()));
}

void InMemoryPlatform::setLockedElsewhere(const std::string& path, bool locked) {
  if (locked) {
    lockedElsewhere_.insert(path);
  } else {
    lockedElsewhere_.erase(path);
  }
}

std::map<std::string, std::string> InMemoryPlatform::filesStartingWith(
    const std::string& prefix) const {
  std::map<std::string, std::string> found;
  // The map is sorted, so all names with the prefix stand together from lower_bound on.
  for (auto at = files_.lower_bound(prefix); at != files_.end() && at->first.starts_with(prefix);
       ++at) {
    found.insert(*at);
  }
  return found;
}

std::variant<Url, PlatformError> InMemoryPlatform::keepCopyBeside(const Url& file,
                                                                  std::string_view marker,
                                                                  std::size_t keep) {
  const auto bytes = files_.find(file.path());
  if (bytes == files_.end()) return PlatformError{ENOENT, "cannot keep \"" + file.path() + "\""};
  // Numbered instead of timed, so that tests know the names.
  char stamp[16];
  // Padded with zeros so that name order is also age order, up to 9999; the pruning below relies
  // on that. The counter is shared by all files.
  std::snprintf(stamp, sizeof stamp, "%04d", ++copies_);
  const std::string prefix = file.path() + std::string(marker);
  files_[prefix + stamp] = bytes->second;
  // A separate map, so entries can be erased from files_ while this one is walked.
  const auto copies = filesStartingWith(prefix);
  std::size_t older = copies.size() > keep ? copies.size() - keep : 0;
  for (auto at = copies.begin(); older > 0; ++at, --older) {
    // An excess copy goes only if a newer one has the same bytes. With keep 2 and contents A, B,
    // A, C, the two oldest are examined: the first A goes, B stays, and three remain. The newest
    // copy has none after it, so the URL returned below still names a file.
    if (std::any_of(std::next(at), copies.end(),
                    [&](const auto& newer) { return newer.second == at->second; })) {
      files_.erase(at->first);
    }
  }
  return Url::fileURLWithPath(prefix + stamp);
}

void InMemoryPlatform::openApplicationAtURL(const Url& application,
                                            const OpenConfiguration& configuration,
                                            OpenCompletion completion) {
  // The position in this list is the index that finish takes.
  requests_.push_back({OpenRequest::Kind::OpenApplication, {}, application, configuration,
                       std::move(completion)});
}

void InMemoryPlatform::openURLs(const std::vector<Url>& urls, const Url& application,
                                const OpenConfiguration& configuration,
                                OpenCompletion completion) {
  requests_.push_back({OpenRequest::Kind::OpenURLs, urls, application, configuration,
                       std::move(completion)});
}

void InMemoryPlatform::postNotificationName(std::string_view name) {
  broadcasts_.emplace_back(name);
}

void InMemoryPlatform::performLater(std::function<void()> work) {
  deferred_.push_back(std::move(work));
}

std::size_t InMemoryPlatform::runDeferredWork() {
  std::size_t ran = 0;
  while (!deferred_.empty() && !exitStatus_) {
    // Taken off the list before it runs, because the work may call performLater. Work added that
    // way runs in this same call, unless terminate is called first; what is left then stays
    // queued.
    std::function<void()> work = std::move(deferred_.front());
    deferred_.erase(deferred_.begin());
    work();
    ++ran;
  }
  return ran;
}

void InMemoryPlatform::writeLine(std::string_view text) { lines_.emplace_back(text); }

void InMemoryPlatform::printErrorLine(std::string_view text) { errorLines_.emplace_back(text); }

void InMemoryPlatform::terminate(int status) {
  // The first status wins; later calls change nothing.
  if (!exitStatus_) exitStatus_ = status;
}

}  // namespace quorvel
