#include <systemd/sd-bus.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "host/host_internal.h"
#include "linux/bus_connect.h"
#include "linux/handles.h"
#include "linux/system_error.h"
#include "quorvel/build_settings.h"

struct quorvel_watch {
  quorvel_host* host = nullptr;
  std::string bundle;
  quorvel_urls_callback callback = nullptr;
  void* userData = nullptr;
  quorvel::linux_platform::Bus bus;
  quorvel::linux_platform::Slot match;  // released before the bus
  bool broadcastSeen = false;
};

namespace quorvel::host {
namespace {

// How long the set-up of the watch's connection, and each of its calls, may
// take: sd-bus's own default for calls.
constexpr std::chrono::seconds kBusTimeout{25};

int onBroadcast(sd_bus_message*, void* watch, sd_bus_error*) {
  // Only noted here: the take runs once the bus has nothing more to say, so
  // that a burst of broadcasts costs one rewrite of the store.
  static_cast<quorvel_watch*>(watch)->broadcastSeen = true;
  return 0;
}

// Hands what waits to the callback, and only then takes it out of the
// store: a host that ends inside its callback finds the URLs again.
quorvel_status deliver(quorvel_watch& watch, quorvel_error* error) {
  // Copies, so that nothing of the watch is read after the callback.
  quorvel_host& host = *watch.host;
  const std::string bundle = watch.bundle;
  const quorvel_urls_callback callback = watch.callback;
  void* const userData = watch.userData;
  return takeHandled(host, bundle, [&](const std::vector<std::string>& urls) {
    std::vector<const char*> texts;
    texts.reserve(urls.size());
    for (const std::string& url : urls) texts.push_back(url.c_str());
    callback(texts.data(), texts.size(), userData);
    return urls.size();
  }, error);
}

quorvel_status busFailure(quorvel_error* error, const char* what, int result) {
  const int code = result < 0 ? -result : result;
  return fail(
      error, ErrorSource::Bus,
      quorvel::PlatformError{code, std::string(what) + ": " + quorvel::systemErrorText(code)});
}

}  // namespace

int subscribeToBroadcast(sd_bus* bus, sd_bus_slot** slot, sd_bus_message_handler_t handler,
                         void* userData) {
  // Any sender: the broadcast only says "look at the store", which the
  // store's own rules then guard; the URLs never travel with it.
  return sd_bus_match_signal(bus, slot, nullptr, kNotificationPath, kNotificationInterface,
                             kOpenURLNotification, handler, userData);
}

}  // namespace quorvel::host

using namespace quorvel::host;

extern "C" {

quorvel_status quorvel_watch_new(quorvel_host* host, const char* bundle_path,
                                 quorvel_urls_callback callback, void* user_data,
                                 quorvel_watch** watch, quorvel_error* error) {
  return guarded(error, [&] {
    if (host == nullptr || callback == nullptr || watch == nullptr) {
      return fail(error, QUORVEL_ERROR_INVALID_ARGUMENT, "no host, no callback or no watch");
    }
    *watch = nullptr;
    auto made = std::make_unique<quorvel_watch>();
    made->host = host;
    made->callback = callback;
    made->userData = user_data;
    if (const auto status = bundlePath(bundle_path, made->bundle, error)) return status;

    if (const int result = quorvel::linux_platform::connectSessionBus(made->bus, kBusTimeout);
        result < 0) {
      return busFailure(error, "cannot reach the session bus", result);
    }
    sd_bus* bus = made->bus.get();
    // The subscription is in place when this returns: the bus has answered.
    sd_bus_slot* slot = nullptr;
    if (const int result = subscribeToBroadcast(bus, &slot, onBroadcast, made.get());
        result < 0) {
      return busFailure(error, "cannot subscribe to the launcher's broadcast", result);
    }
    made->match.reset(slot);
    // What the bus sent during the set-up waits in the connection's queue,
    // and while anything waits there the descriptor asks for no reading:
    // it is handled now, so that the first poll sees the socket.
    int result = 0;
    while ((result = sd_bus_process(bus, nullptr)) > 0) {
    }
    if (result < 0) return busFailure(error, "the session bus closed", result);
    made->broadcastSeen = false;
    // Whatever waited before the subscription is taken now.
    if (const auto status = deliver(*made, error)) return status;
    *watch = made.release();
    return QUORVEL_OK;
  });
}

void quorvel_watch_free(quorvel_watch* watch) { delete watch; }

int quorvel_watch_fd(const quorvel_watch* watch) {
  if (watch == nullptr) return -1;
  // A closed bus answers with an error code, which is no descriptor.
  const int fd = sd_bus_get_fd(watch->bus.get());
  return fd < 0 ? -1 : fd;
}

short quorvel_watch_events(const quorvel_watch* watch) {
  if (watch == nullptr) return 0;
  const int events = sd_bus_get_events(watch->bus.get());
  return static_cast<short>(events < 0 ? 0 : events);
}

quorvel_status quorvel_watch_dispatch(quorvel_watch* watch, quorvel_error* error) {
  return guarded(error, [&] {
    if (watch == nullptr) return fail(error, QUORVEL_ERROR_INVALID_ARGUMENT, "no watch");
    int result = 0;
    while ((result = sd_bus_process(watch->bus.get(), nullptr)) > 0) {
    }
    const bool seen = watch->broadcastSeen;
    watch->broadcastSeen = false;
    // URLs announced just before the bus closed are still taken.
    const quorvel_status taken = seen ? deliver(*watch, error) : succeed(error);
    if (result < 0) return busFailure(error, "the session bus closed", result);
    return taken;
  });
}

}  // extern "C"
