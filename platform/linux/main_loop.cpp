#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "platform/linux/bundles.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/session_bus.h"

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

// Texts that are not URLs are not delivered; each is named on standard
// error, which carries no result lines.
std::vector<Url> deliverableURLs(const std::vector<std::string>& texts) {
  std::vector<Url> urls;
  for (const std::string& text : texts) {
    if (auto url = Url::parse(text)) {
      urls.push_back(std::move(*url));
    } else {
      writeAll(2, "quorvel-launcher: not delivering \"" + text +
                      "\": " + Url::rejectionReason(text) + "\n");
    }
  }
  return urls;
}

// A frozen or vanished launcher holding the name must not hang the desktop,
// which waits for this one.
constexpr std::chrono::milliseconds kBusCallTimeout{1500};

}  // namespace

// Without a bundle identifier there is no single instance.
std::optional<std::string> LinuxPlatform::busName() {
  return linux_platform::bundleSetting(linux_platform::bundleInfo(mainBundleURL().path()),
                                       "CFBundleIdentifier");
}

std::unique_ptr<linux_platform::SessionBus> LinuxPlatform::takeOverOrForward(
    const std::optional<std::string>& name, const std::vector<Url>& urls) {
  using linux_platform::SessionBus;
  if (!name) return nullptr;
  auto bus = SessionBus::connect(kBusCallTimeout);
  if (!bus) return nullptr;
  switch (bus->requestName(*name)) {
    case SessionBus::NameRequest::Owned: return bus;
    case SessionBus::NameRequest::TakenByAnother:
      // The running launcher takes the URLs; this one ends without a word.
      if (bus->forwardURLs(*name, linux_platform::objectPathOfIdentifier(*name), urls)) exit(0);
      return nullptr;
    case SessionBus::NameRequest::Failed: return nullptr;
  }
  return nullptr;
}

void LinuxPlatform::exportApplication(std::unique_ptr<linux_platform::SessionBus>& bus,
                                      const std::string& name) {
  if (!bus) return;
  const bool exported = bus->exportApplication(
      linux_platform::objectPathOfIdentifier(name),
      [this](const std::vector<std::string>& texts, const std::function<void()>& acknowledge) {
        // A completion ending the process waits until
        // these URLs are handed off and the sender knows
        // it; otherwise the sender would hand them off a
        // second time, or not at all.
        const auto hold = holdOffExit();
        const std::vector<Url> urls = deliverableURLs(texts);
        if (!urls.empty()) delegate_->applicationOpenURLs(urls);
        acknowledge();
      });
  if (!exported) bus.reset();
}

void LinuxPlatform::waitForTermination(const sigset_t& signals,
                                       std::unique_ptr<linux_platform::SessionBus> bus) {
  const int signalFd = signalfd(-1, &signals, SFD_CLOEXEC);
  if (signalFd < 0) {
    for (int received = 0; sigwait(&signals, &received) != 0;) {
    }
    return;
  }
  for (;;) {
    // A bus that goes away leaves a launcher that still finishes its work.
    if (bus && !bus->dispatch()) bus.reset();
    pollfd ready[2] = {{signalFd, POLLIN, 0}, {-1, 0, 0}};
    if (bus) ready[1] = {bus->descriptor(), bus->events(), 0};
    if (poll(ready, bus ? 2 : 1, bus ? bus->timeoutMilliseconds() : -1) < 0 && errno != EINTR) {
      break;
    }
    if (ready[0].revents & POLLIN) break;
  }
  close(signalFd);
}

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

  const std::vector<Url> urls = deliverableURLs(std::vector<std::string>(argv + 1, argv + argc));
  const auto name = busName();
  auto bus = takeOverOrForward(name, urls);

  delegate_ = makeDelegate();
  delegate_->applicationDidFinishLaunching();
  if (name) exportApplication(bus, *name);
  if (!urls.empty()) delegate_->applicationOpenURLs(urls);

  waitForTermination(signals, std::move(bus));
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
