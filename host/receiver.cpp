// The receiver: one instance per bundle identifier on the session bus, and
// every road a link takes to the host handed to one callback. The bus side
// (the name without queueing, org.freedesktop.Application with its sender
// check and hand-off claim, the forwarding call) is the launcher's own.
#include <systemd/sd-bus.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>

#include "host/host_internal.h"
#include "platform/linux/activation.h"
#include "platform/linux/bundles.h"
#include "platform/linux/handles.h"
#include "platform/linux/session_bus.h"

struct quorvel_receiver {
  quorvel_host* host = nullptr;
  std::string bundle;
  quorvel_links_callback callback = nullptr;
  void* userData = nullptr;
  std::unique_ptr<quorvel::linux_platform::SessionBus> bus;  // null without a bus
  quorvel::linux_platform::Slot match;                        // released before the bus
  bool broadcastSeen = false;
  // Set when an Open call could not be handed on (memory ran out inside the
  // bus's callback, where nothing may be thrown); the next dispatch says so.
  bool openLost = false;
};

namespace quorvel::host {
namespace {

using linux_platform::Activation;
using linux_platform::SessionBus;

// The bus's usual bound for a call: a frozen running instance makes a
// second start wait this long before it gives up on it.
constexpr std::chrono::seconds kCallTimeout{25};

// The bundle's CFBundleIdentifier, checked to be usable as its bus name.
quorvel_status identifierOf(const std::string& bundle, std::string& identifier,
                            quorvel_error* error) {
  const auto info = linux_platform::bundleInfo(bundle);
  const auto named = linux_platform::bundleSetting(info, "CFBundleIdentifier");
  if (!named) {
    return fail(error, QUORVEL_ERROR_INVALID_ARGUMENT,
                "the bundle at " + bundle +
                    " has no CFBundleIdentifier in Contents/Info.plist; the receiver needs one "
                    "as the application's name on the session bus");
  }
  if (!linux_platform::isApplicationIdentifier(*named)) {
    return fail(error, QUORVEL_ERROR_INVALID_ARGUMENT,
                "the CFBundleIdentifier \"" + *named + "\" of the bundle at " + bundle +
                    " is not a valid D-Bus name: it needs two or more dot-separated parts of "
                    "letters, digits, '_' and '-', none starting with a digit");
  }
  identifier = *named;
  return QUORVEL_OK;
}

// The texts that are links, read as the launcher reads its own arguments;
// options and anything without a scheme are not.
std::vector<Url> linksAmong(const std::vector<std::string>& texts) {
  std::vector<Url> links;
  for (const std::string& text : texts) {
    if (text.empty() || text[0] == '-') continue;
    auto url = Url::parse(Url::encodedForParsing(text));
    if (url && url->scheme()) links.push_back(std::move(*url));
  }
  return links;
}

// The one token a host needs: the Wayland one where there is one, else the
// X11 startup id.
std::optional<std::string> tokenOf(const Activation& activation) {
  return activation.activationToken ? activation.activationToken : activation.desktopStartupId;
}

void hand(quorvel_receiver& receiver, const std::vector<std::string>& urls,
          const std::optional<std::string>& token) {
  if (urls.empty()) return;
  std::vector<const char*> texts;
  texts.reserve(urls.size());
  for (const std::string& url : urls) texts.push_back(url.c_str());
  receiver.callback(texts.data(), texts.size(), token ? token->c_str() : nullptr,
                    receiver.userData);
}

std::vector<std::string> textsOf(const std::vector<Url>& links) {
  std::vector<std::string> texts;
  texts.reserve(links.size());
  for (const Url& link : links) texts.push_back(link.absoluteString());
  return texts;
}

// Hands on what waits, and only then takes it out of the record.
quorvel_status takeAndHand(quorvel_receiver& receiver, quorvel_error* error) {
  return takeHandled(*receiver.host, receiver.bundle, [&](const std::vector<std::string>& urls) {
    hand(receiver, urls, std::nullopt);
    return urls.size();
  }, error);
}

int onBroadcast(sd_bus_message*, void* receiver, sd_bus_error*) {
  // Noted only: a burst of broadcasts costs one take, after the burst.
  static_cast<quorvel_receiver*>(receiver)->broadcastSeen = true;
  return 0;
}

// Handles what has arrived, without waiting: Open calls are handed on as
// they come, and a take follows any broadcast among them. Negative when the
// bus has closed.
int processArrived(quorvel_receiver& receiver, quorvel_status& taken, quorvel_error* error) {
  int result = 0;
  while ((result = sd_bus_process(receiver.bus->connection(), nullptr)) > 0) {
  }
  taken = QUORVEL_OK;
  if (receiver.broadcastSeen) {
    receiver.broadcastSeen = false;
    taken = takeAndHand(receiver, error);
  }
  return result;
}

// Hands on the arguments, with this process's token, then what waits in
// the record. The record is taken before anything is handed on, so that a
// failed take hands nothing and leaves the record waiting.
quorvel_status handArgumentsAndRecord(quorvel_receiver& receiver, const std::vector<Url>& links,
                                      const std::optional<std::string>& ownToken,
                                      quorvel_error* error) {
  std::vector<std::string> waiting;
  if (const auto status = takeFor(*receiver.host, receiver.bundle, waiting, error)) {
    return status;
  }
  hand(receiver, textsOf(links), ownToken);
  hand(receiver, waiting, std::nullopt);
  return succeed(error);
}

// The first instance: serves Open, listens for the broadcast, hands over the
// arguments and the record, then what arrived meanwhile.
quorvel_status startServing(quorvel_receiver& receiver, const std::vector<Url>& links,
                            const std::optional<std::string>& ownToken, quorvel_error* error) {
  sd_bus* bus = receiver.bus->connection();
  const std::string rule = broadcastMatchRule();
  sd_bus_slot* slot = nullptr;
  if (const int result = sd_bus_add_match(bus, &slot, rule.c_str(), onBroadcast, &receiver);
      result < 0) {
    return fail(error, QUORVEL_ERROR_BUS,
                std::string("cannot subscribe to the launcher's broadcast: ") +
                    std::strerror(-result));
  }
  receiver.match.reset(slot);
  // A URL recorded after the take is announced by a broadcast, which the
  // subscription above already hears.
  if (const auto status = handArgumentsAndRecord(receiver, links, ownToken, error)) {
    return status;
  }
  // Calls and broadcasts that came during the set-up wait in the
  // connection's queue, and while anything waits there the descriptor asks
  // for no reading: they are handled now. A closed bus is reported by the
  // next dispatch; a take that fails here leaves its URLs waiting for the
  // next broadcast.
  quorvel_status taken = QUORVEL_OK;
  quorvel_error ignored;
  processArrived(receiver, taken, &ignored);
  return succeed(error);
}

// Sends `links` to the running instance that owns `name`; true when it took
// them. Its loop is a private one, for this call alone.
bool forwardTo(SessionBus& bus, const std::string& name, const std::vector<Url>& links) {
  sd_event* raw = nullptr;
  if (sd_event_new(&raw) < 0) return false;
  const linux_platform::Event loop(raw);
  if (!bus.attach(loop.get())) return false;
  const bool never = false;
  return bus.forwardURLs(name, linux_platform::objectPathOfIdentifier(name), links, loop.get(),
                         never) == SessionBus::Forwarded::ByHolder;
}

}  // namespace
}  // namespace quorvel::host

using namespace quorvel::host;

extern "C" {

quorvel_status quorvel_receiver_new(quorvel_host* host, const char* bundle_path, int argc,
                                    char** argv, quorvel_links_callback callback,
                                    void* user_data, quorvel_receiver** receiver,
                                    quorvel_error* error) {
  return guarded(error, [&] {
    if (host == nullptr || callback == nullptr || receiver == nullptr || argc < 0 ||
        (argc > 0 && argv == nullptr)) {
      return fail(error, QUORVEL_ERROR_INVALID_ARGUMENT,
                  "no host, no callback, no receiver to fill, or no arguments");
    }
    *receiver = nullptr;
    auto made = std::make_unique<quorvel_receiver>();
    made->host = host;
    made->callback = callback;
    made->userData = user_data;
    if (const auto status = bundlePath(bundle_path, made->bundle, error)) return status;
    std::string name;
    if (const auto status = identifierOf(made->bundle, name, error)) return status;

    std::vector<std::string> texts;
    for (int i = 1; i < argc; ++i) {
      if (argv[i] != nullptr) texts.emplace_back(argv[i]);
    }
    const std::vector<quorvel::Url> links = linksAmong(texts);
    const std::optional<std::string> ownToken = tokenOf(Activation::fromEnvironment());

    // A running instance that fails to take the URLs may have just ended:
    // the name is asked for once more. One that is still there and keeps
    // them from us (frozen, or refusing) is an error: starting a second
    // instance beside it would break the single instance.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto bus = SessionBus::connect(kCallTimeout);
      if (!bus) {
        // Without a bus there is only what this start brought and the record.
        if (const auto status = handArgumentsAndRecord(*made, links, ownToken, error)) {
          return status;
        }
        *receiver = made.release();
        return QUORVEL_OK;
      }
      // Served before the name is ours, so that the first call routed to
      // us finds the object.
      quorvel_receiver* self = made.get();
      if (!bus->exportApplication(
              quorvel::linux_platform::objectPathOfIdentifier(name),
              [self](const std::vector<std::string>& urls, const Activation& activation) {
                // Runs inside the bus's dispatch, which nothing may cross.
                try {
                  hand(*self, textsOf(linksAmong(urls)), tokenOf(activation));
                } catch (...) {
                  self->openLost = true;
                }
              },
              // A launcher that had the bus start this program records its
              // URL, then activates it: a take before the URL was written
              // would leave it waiting for the next broadcast otherwise.
              [self] { self->broadcastSeen = true; })) {
        return fail(error, QUORVEL_ERROR_BUS, "cannot serve org.freedesktop.Application");
      }
      switch (bus->requestName(name)) {
        case SessionBus::NameRequest::Owned:
          made->bus = std::move(bus);
          if (const auto status = startServing(*made, links, ownToken, error)) return status;
          *receiver = made.release();
          return QUORVEL_OK;
        case SessionBus::NameRequest::TakenByAnother:
          if (links.empty() || forwardTo(*bus, name, links)) {
            return fail(error, QUORVEL_FORWARDED,
                        "the running instance of " + name + " has the URLs");
          }
          break;
        case SessionBus::NameRequest::Failed:
          return fail(error, QUORVEL_ERROR_BUS,
                      "the session bus did not give the name " + name + " to this program");
      }
    }
    return fail(error, QUORVEL_ERROR_BUS,
                "the running instance of " + name +
                    " did not take the URLs: it did not answer in time, refused them, or runs "
                    "as another user");
  });
}

void quorvel_receiver_free(quorvel_receiver* receiver) { delete receiver; }

int quorvel_receiver_fd(const quorvel_receiver* receiver) {
  if (receiver == nullptr || !receiver->bus) return -1;
  return sd_bus_get_fd(receiver->bus->connection());
}

short quorvel_receiver_events(const quorvel_receiver* receiver) {
  if (receiver == nullptr || !receiver->bus) return 0;
  const int events = sd_bus_get_events(receiver->bus->connection());
  return static_cast<short>(events < 0 ? 0 : events);
}

quorvel_status quorvel_receiver_dispatch(quorvel_receiver* receiver, quorvel_error* error) {
  return guarded(error, [&] {
    if (receiver == nullptr) return fail(error, QUORVEL_ERROR_INVALID_ARGUMENT, "no receiver");
    if (!receiver->bus) return fail(error, QUORVEL_ERROR_BUS, "this receiver has no session bus");
    quorvel_status taken = QUORVEL_OK;
    const int result = processArrived(*receiver, taken, error);
    if (receiver->openLost) {
      receiver->openLost = false;
      return fail(error, QUORVEL_ERROR_NO_MEMORY,
                  "out of memory: the URLs of an Open call could not be handed on");
    }
    if (result < 0) {
      return fail(error, QUORVEL_ERROR_BUS,
                  std::string("the session bus closed: ") + std::strerror(-result));
    }
    return taken;
  });
}

}  // extern "C"
