// A host application's side of the hand-off, as a small program to copy
// from. Installed as <Host>.app/Contents/MacOS/<Host>, it takes its URLs the
// two ways the launcher sends them:
//
//  - as arguments, when the launcher delivers them directly;
//  - as its request record in the shared store, on start and on each
//    "OpenQuorvelURINotification" broadcast, when the launcher records them.
//
// Taking a record means reading it and removing it in one rewrite, under the
// same lock the launcher holds, so that no request is read twice or lost.
// It prints one line per URL, to standard output and, when
// QUORVEL_DEMO_HOST_LOG names a file, to the end of that file too (the
// launcher starts applications with their output on /dev/null). It runs until
// SIGTERM or SIGINT, or until the session bus goes away; without a bus it
// ends once it has taken what is waiting.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_delegate.h"
#include "platform/linux/linux_platform.h"
#include "store/application_key.h"
#include "store/request_record.h"
#include "store/scheme_registry.h"
#include "quorvel/build_settings.h"

namespace {

using quorvel::PropertyList;

void report(const std::string& line) {
  const std::string text = "demo host: " + line + "\n";
  if (write(1, text.data(), text.size()) < 0) {
    // Nobody reads standard output; the log below may still be read.
  }
  if (const char* log = std::getenv("QUORVEL_DEMO_HOST_LOG"); log != nullptr && *log != '\0') {
    const int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (write(fd, text.data(), text.size()) < 0) {
      // A full disk loses a demo line, nothing more.
    }
    close(fd);
  }
}

// Whether this application is registered as sandboxed for some scheme; its
// records are then in the group container's store. The host itself is never
// in the registry and reads the other store. Entries are read by the
// launcher's own rules, so the two agree on what registers this application.
bool registeredAsSandboxed(const std::string& bundle) {
  const quorvel::RequestStore store = quorvel::AppDelegate::requestStore();
  for (const auto& [scheme, registration] : quorvel::SchemeRegistry(store).list()) {
    if (quorvel::samePath(registration.application.path(), bundle)) return registration.sandboxed;
  }
  return false;
}

// Reads and removes this application's request record in one locked
// rewrite: every URL waiting for it, oldest first.
std::vector<std::string> takeRecord(bool sandboxed, const std::string& key) {
  const quorvel::RequestStore store = quorvel::AppDelegate::requestStore();
  auto taken = store.take(sandboxed, key);
  if (taken.change.failure) {
    report("cannot take the record: " + taken.change.failure->localizedDescription);
    return {};
  }
  if (!taken.urls.empty()) {
    report("took the record " + key + " (" + std::to_string(taken.urls.size()) + " URL" +
           (taken.urls.size() == 1 ? "" : "s") + ") out of " + taken.change.store->path());
  }
  return std::move(taken.urls);
}

struct Host {
  bool sandboxed = false;
  std::string key;

  void takeWaitingRequest() {
    for (const std::string& url : takeRecord(sandboxed, key)) {
      report("received " + url + " from its request record");
    }
  }
};

int onBroadcast(sd_bus_message*, void* host, sd_bus_error*) {
  static_cast<Host*>(host)->takeWaitingRequest();
  return 0;
}

struct BusUnref {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};

// Subscribes before the first look at the store, so that a broadcast sent in
// between is not missed. Null without a session bus.
std::unique_ptr<sd_bus, BusUnref> listenForBroadcasts(Host& host) {
  sd_bus* raw = nullptr;
  if (sd_bus_open_user(&raw) < 0) return nullptr;
  std::unique_ptr<sd_bus, BusUnref> bus(raw);
  const std::string rule = std::string("type='signal',path='") + quorvel::kNotificationPath +
                           "',interface='" + quorvel::kNotificationInterface + "',member='" +
                           quorvel::kOpenURLNotification + "'";
  if (sd_bus_add_match(bus.get(), nullptr, rule.c_str(), onBroadcast, &host) < 0) return nullptr;
  return bus;
}

void serve(sd_bus* bus, const sigset_t& signals) {
  const int signalFd = signalfd(-1, &signals, SFD_CLOEXEC);
  for (;;) {
    int processed = 0;
    while ((processed = sd_bus_process(bus, nullptr)) > 0) {
    }
    if (processed < 0) return;  // the session ended
    pollfd ready[2] = {{signalFd, POLLIN, 0},
                       {sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0}};
    if (poll(ready, 2, -1) < 0 || (ready[0].revents & POLLIN) != 0) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  static quorvel::LinuxPlatform platform;
  quorvel::installPlatform(&platform);
  Host host;
  const std::string bundle = platform.mainBundleURL().path();
  host.key = quorvel::applicationKey(bundle);
  host.sandboxed = registeredAsSandboxed(bundle);
  const auto bus = listenForBroadcasts(host);
  report("started as " + bundle + (host.sandboxed ? " (sandboxed)" : "") +
         (bus ? ", listening" : ", without a session bus"));

  for (int i = 1; i < argc; ++i) report(std::string("received ") + argv[i] + " as an argument");
  host.takeWaitingRequest();
  if (bus) serve(bus.get(), signals);
  report("ends");
  platform.exit(0);
}
