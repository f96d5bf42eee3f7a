#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>

#include "linux/bundles.h"
#include "linux/files.h"
#include "platform/linux/linux_platform.h"
#include "linux/session_bus.h"
#include "linux/system_error.h"

namespace quorvel {
namespace {

constexpr int kTerminationSignals[] = {SIGTERM, SIGINT, SIGHUP};

// A frozen or vanished launcher holding the name must not hang the desktop,
// which waits for this one.
constexpr std::chrono::milliseconds kBusCallTimeout{1500};
// How long answers may wait for the bus to take them before the process
// ends; answers are a few bytes, so this is only reached on a frozen bus.
constexpr std::chrono::milliseconds kAnswerFlush{1000};

// Texts are read as a browser reads what is typed. One that is still not a
// URL is not delivered, and is named on standard error, shortened so that
// a sign-in code in its query stays unprinted.
std::vector<Url> deliverableURLs(Platform& platform, const std::vector<std::string>& texts) {
  std::vector<Url> urls;
  for (const std::string& text : texts) {
    const std::string encoded = Url::encodedForParsing(text);
    if (auto url = Url::parse(encoded)) {
      urls.push_back(std::move(*url));
    } else {
      platform.printErrorLine("quorvel-launcher: not delivering \"" + shownArgument(text) +
                              "\": " + Url::rejectionReason(encoded));
    }
  }
  return urls;
}

}  // namespace

void linux_platform::blockLoopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (const int number : kTerminationSignals) sigaddset(&signals, number);
  sigaddset(&signals, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

linux_platform::Surroundings linux_platform::Surroundings::ofThisProcess(
    const std::string& flatpakInfo) {
  Surroundings surroundings;
  surroundings.flatpak = access(flatpakInfo.c_str(), F_OK) == 0;
  if (const char* id = std::getenv("FLATPAK_ID"); id != nullptr && *id != '\0') {
    surroundings.flatpakId = id;
  }
  surroundings.image = imageMountFromEnvironment();
  const char* starter = std::getenv("DBUS_STARTER_ADDRESS");
  surroundings.startedByBus = starter != nullptr && *starter != '\0';
  return surroundings;
}

std::optional<std::string> linux_platform::identifierOutsideSandbox(
    const std::string& identifier, const Surroundings& surroundings) {
  if (!surroundings.flatpak || !surroundings.flatpakId) return std::nullopt;
  const std::string& id = *surroundings.flatpakId;
  if (identifier == id || identifier.starts_with(id + ".")) return std::nullopt;
  return "quorvel-launcher: the launcher's identifier \"" + identifier +
         "\" is outside this Flatpak's application ID \"" + id +
         "\": the sandbox lets it own only names under " + id +
         ", so no link can reach it; build it with -DQUORVEL_BUNDLE_IDENTIFIER=" + id +
         ".QuorvelLauncher";
}

LinuxPlatform::LinuxPlatform(linux_platform::Surroundings surroundings)
    : surroundings_(std::move(surroundings)) {}
LinuxPlatform::~LinuxPlatform() = default;

sd_event* LinuxPlatform::loop() {
  if (loop_ || loopTried_) return loop_.get();
  loopTried_ = true;
  sd_event* raw = nullptr;
  int made = sd_event_new(&raw);
  linux_platform::Event event(made >= 0 ? raw : nullptr);
  sd_event_source* later = nullptr;
  if (made >= 0) made = sd_event_add_defer(raw, &later, &LinuxPlatform::onLater, this);
  if (made < 0) {
    // Out of descriptors or memory: the hand-off needs no loop of its own,
    // only its completions and bus calls served in turn (`finishWithoutLoop`).
    reportProblem("quorvel-launcher: cannot make the event loop (" + systemErrorText(-made) +
                  "); handing off without it");
    return nullptr;
  }
  loop_ = std::move(event);
  laterSource_.reset(later);
  // Completions come before the bus and the signals, so the first one
  // reports before anything else can end the process.
  sd_event_source_set_priority(later, SD_EVENT_PRIORITY_IMPORTANT);
  sd_event_source_set_enabled(later, SD_EVENT_OFF);
  return raw;
}

void LinuxPlatform::performLater(std::function<void()> work) {
  loop();
  later_.push_back(std::move(work));
  if (laterSource_) sd_event_source_set_enabled(laterSource_.get(), SD_EVENT_ON);
}

int LinuxPlatform::onLater(sd_event_source* source, void* self) {
  auto* platform = static_cast<LinuxPlatform*>(self);
  if (platform->later_.empty()) return sd_event_source_set_enabled(source, SD_EVENT_OFF);
  std::function<void()> work = std::move(platform->later_.front());
  platform->later_.pop_front();
  if (platform->later_.empty()) sd_event_source_set_enabled(source, SD_EVENT_OFF);
  work();
  return 0;
}

void LinuxPlatform::runLoopOnce(std::chrono::microseconds timeout) {
  if (sd_event* event = loop()) sd_event_run(event, static_cast<std::uint64_t>(timeout.count()));
}

int LinuxPlatform::onTerminationSignal(sd_event_source*, const signalfd_siginfo*, void* self) {
  auto* platform = static_cast<LinuxPlatform*>(self);
  platform->terminationRequested_ = true;
  // While a forwarding call waits, the flag makes it give up; the URLs are
  // then handed off here, and the process ends after that.
  if (!platform->delegate_) return 0;
  // An application that may never answer (a frozen one) is not waited
  // for: the calls still waiting fail now, their completions come first
  // and the first of them reports. Nothing is started or recorded instead,
  // for the application may still take what it was sent.
  if (platform->bus_) {
    platform->bus_->giveUpCallsWaiting("no answer before the launcher was told to end");
  }
  platform->performLater([platform] {
    platform->delegate_->applicationWillTerminate();
    platform->exit(0);
  });
  return 0;
}

// Without a bundle identifier there is no single instance.
std::optional<std::string> LinuxPlatform::busName() {
  return linux_platform::bundleSetting(linux_platform::bundleInfo(mainBundleURL().path()),
                                       "CFBundleIdentifier");
}

void LinuxPlatform::takeOverOrForward(const std::vector<Url>& urls) {
  using linux_platform::SessionBus;
  const auto name = busName();
  if (!name) return;
  // The proxy refuses the name without a word: say so, then go on with
  // what this launcher was given.
  reportIdentifierOutsideSandbox(*name);
  if (sessionBus() == nullptr) return;
  switch (bus_->requestName(*name)) {
    case SessionBus::NameRequest::Owned: ownedName_ = *name; return;
    case SessionBus::NameRequest::TakenByAnother:
      // The running launcher owes the URLs once it takes them; this one
      // then ends without a word, once it has heard them handed off.
      switch (bus_->forwardURLs(*name, linux_platform::objectPathOfIdentifier(*name), urls,
                                loop(), terminationRequested_)) {
        case SessionBus::Forwarded::ByHolder: exit(0); return;
        case SessionBus::Forwarded::HolderEnded:
          // What it did with them before it ended is unknown: handing
          // them off again could open a link twice.
          reportProblem("quorvel-launcher: the running launcher took " +
                        std::to_string(urls.size()) + (urls.size() == 1 ? " URL" : " URLs") +
                        " from this one and ended before it had handed " +
                        (urls.size() == 1 ? "it" : "them") + " off; " +
                        (urls.size() == 1 ? "it" : "they") + " may not have been opened");
          exit(0);
          return;
        case SessionBus::Forwarded::ByUs: return;
      }
      return;
    case SessionBus::NameRequest::Failed: return;
  }
}

linux_platform::SessionBus* LinuxPlatform::sessionBus() {
  if (bus_ || busTried_) return bus_.get();
  busTried_ = true;
  bus_ = linux_platform::SessionBus::connect(kBusCallTimeout);
  // Without a loop the bus is served where something waits on it.
  if (bus_ && loop() != nullptr && !bus_->attach(loop())) bus_.reset();
  return bus_.get();
}

void LinuxPlatform::exportApplication() {
  if (!bus_ || !ownedName_) return;
  bus_->exportApplication(linux_platform::objectPathOfIdentifier(*ownedName_),
                          [this](const std::vector<std::string>& texts,
                                 const linux_platform::Activation& activation) {
                            const std::vector<Url> urls = deliverableURLs(*this, texts);
                            if (urls.empty()) return;
                            // Requests are carried out inside the delivery:
                            // what they start gets this call's tokens.
                            callActivation_ = activation;
                            delegate_->applicationOpenURLs(urls);
                            callActivation_ = {};
                          },
                          {}, linux_platform::SessionBus::HandOffReport::WhenReported);
}

int LinuxPlatform::applicationMain(
    int argc, char** argv,
    const std::function<std::unique_ptr<ApplicationDelegate>()>& makeDelegate) {
  linux_platform::blockLoopSignals();
  // A reader that went away must not kill us before the result is reported,
  // nor a file-size limit in the middle of a rewrite.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);

  const std::vector<std::string> texts(argv + 1, argv + argc);
  const std::vector<Url> urls = deliverableURLs(*this, texts);
  // Arguments of which none can be delivered leave nothing to wait for; a
  // desktop that started us waits for our end.
  if (!texts.empty() && urls.empty()) exit(0);

  for (const int number : kTerminationSignals) {
    sd_event_source* source = nullptr;
    if (loop() != nullptr &&
        sd_event_add_signal(loop(), &source, number, &LinuxPlatform::onTerminationSignal, this) >=
            0) {
      signalSources_.emplace_back(source);
    }
  }
  takeOverOrForward(urls);
  // Started by the bus for a name this launcher could not take, with
  // nothing of its own to hand off: nothing will ever reach it, and the
  // caller is told at once only when it ends.
  if (urls.empty() && !ownedName_ && surroundings_.startedByBus) {
    reportUnansweredActivation(busName());
    exit(0);
  }

  delegate_ = makeDelegate();
  delegate_->applicationDidFinishLaunching();
  exportApplication();
  if (!urls.empty()) {
    // What the arguments start or reach gets the tokens the desktop gave
    // this launcher for them.
    callActivation_ = linux_platform::Activation::fromEnvironment();
    delegate_->applicationOpenURLs(urls);
    callActivation_ = {};
  }
  // A termination asked for while forwarding ends the process once the
  // completions already waiting have had their turn.
  if (terminationRequested_) {
    performLater([this] {
      delegate_->applicationWillTerminate();
      exit(0);
    });
  }
  // The loop ends only when it fails; nothing here asks it to.
  if (loop() != nullptr) {
    if (const int failed = sd_event_loop(loop()); failed < 0) {
      reportProblem("quorvel-launcher: the event loop failed (" + systemErrorText(-failed) +
                    "); finishing the hand-off without it");
    }
  }
  finishWithoutLoop();
  return 0;
}

void LinuxPlatform::finishWithoutLoop() {
  // The completions waiting still report, and the calls they wait on are
  // served by the bus alone, each within its own bound; the first
  // completion to report ends the process.
  for (;;) {
    runWaitingWork();
    if (!bus_ || !bus_->hasCallsWaiting()) break;
    bus_->settleCallsWaiting();
  }
  exit(0);
}

void LinuxPlatform::finishOwedWork() {
  // The completions already waiting run while the name is still ours: a
  // broadcast they send then comes from the owner of the launcher's name,
  // which a sandbox's bus proxy requires before it passes it on to another
  // instance of the application.
  runWaitingWork();
  // Calls routed to us by name until the bus knows we are gone are ours:
  // each is answered and handed off before the end.
  if (bus_ && ownedName_ && delegate_) {
    bus_->releaseName(*ownedName_);
    bus_->processArrived();
  }
  // Open calls that hand URLs to running applications are owed their
  // answers: one saying that nothing there takes them still starts the
  // application with them. Each waits at most its own time-out.
  for (;;) {
    runWaitingWork();
    if (!bus_ || !bus_->hasCallsWaiting()) break;
    bus_->settleCallsWaiting();
  }
  // Everything received has been carried out: the launchers that forwarded
  // URLs to this one may end.
  if (bus_) bus_->reportHandedOff();
  if (bus_) bus_->flush(kAnswerFlush);
}

void LinuxPlatform::runWaitingWork() {
  while (!later_.empty()) {
    std::function<void()> work = std::move(later_.front());
    later_.pop_front();
    work();
  }
}

Url LinuxPlatform::mainBundleURL() {
  // The executable of a running process never changes, so neither does its
  // bundle: it is read once.
  if (mainBundle_) return *mainBundle_;
  const auto executable = linux_platform::ownExecutable();
  if (!executable) return Url::fileURLWithPath("/");
  mainBundle_ = Url::fileURLWithPath(linux_platform::ownBundleOfExecutable(*executable));
  return *mainBundle_;
}

void LinuxPlatform::writeLine(std::string_view text) {
  // One write per line, with control characters escaped: one outcome is
  // always one line, whatever a name or reason from outside holds.
  const std::string line = escapedForDisplay(text);
  // Whoever reads our output cannot learn the outcome now: it goes where
  // it still can be read.
  if (const int error = linux_platform::writeAll(1, line + "\n"); error != 0) {
    reportProblem("quorvel-launcher: cannot write to standard output (" + systemErrorText(error) +
                  "): " + line);
  }
}

void LinuxPlatform::printErrorLine(std::string_view text) {
  linux_platform::writeAll(2, escapedForDisplay(text) + "\n");
}

void LinuxPlatform::terminate(int status) {
  // Output goes out unbuffered with write(2), so nothing is left to flush.
  _exit(status);
}

}  // namespace quorvel
