#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/linux/bundles.h"
#include "platform/linux/linux_platform.h"

namespace quorvel {
namespace {

sigset_t terminationSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  return signals;
}

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t wrote = write(fd, text.data(), text.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(wrote));
  }
}

// Arguments that are not URLs are not delivered; each is named on standard
// error, which carries no result lines.
std::vector<Url> urlArguments(int argc, char** argv) {
  std::vector<Url> urls;
  for (int i = 1; i < argc; ++i) {
    if (auto url = Url::parse(argv[i])) {
      urls.push_back(std::move(*url));
    } else {
      writeAll(2, std::string("quorvel-launcher: not delivering \"") + argv[i] +
                      "\": " + Url::rejectionReason(argv[i]) + "\n");
    }
  }
  return urls;
}

}  // namespace

LinuxPlatform::LinuxPlatform() = default;

LinuxPlatform::~LinuxPlatform() {
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    stopping_ = true;
    queueReady_.notify_one();
  }
  if (worker_.joinable()) worker_.join();
}

int LinuxPlatform::applicationMain(
    int argc, char** argv,
    const std::function<std::unique_ptr<ApplicationDelegate>()>& makeDelegate) {
  // Blocked before any thread starts, so every thread inherits the mask and
  // only the wait below takes these signals.
  const sigset_t signals = terminationSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A reader that went away must not kill us before the result is reported.
  signal(SIGPIPE, SIG_IGN);

  delegate_ = makeDelegate();
  delegate_->applicationDidFinishLaunching();
  const std::vector<Url> urls = urlArguments(argc, argv);
  if (!urls.empty()) delegate_->applicationOpenURLs(urls);

  for (;;) {
    int received = 0;
    if (sigwait(&signals, &received) == 0) break;
  }
  delegate_->applicationWillTerminate();
  exit(0);
  return 0;
}

Url LinuxPlatform::mainBundleURL() {
  std::string executable(4096, '\0');
  const ssize_t length = readlink("/proc/self/exe", executable.data(), executable.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= executable.size()) {
    return Url::fileURLWithPath("/");
  }
  executable.resize(static_cast<std::size_t>(length));
  return Url::fileURLWithPath(linux_platform::ownBundleOfExecutable(executable));
}

void LinuxPlatform::printLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  // One write per line, so lines from two threads never mix.
  writeAll(1, line);
}

void LinuxPlatform::terminate(int status) {
  // Output goes out unbuffered with write(2), so nothing is left to flush;
  // _exit, unlike exit, is safe while the other threads keep running.
  std::fflush(stdout);
  _exit(status);
}

}  // namespace quorvel
