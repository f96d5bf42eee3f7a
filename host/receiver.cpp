// The receiver: one instance per bundle identifier on the session bus, and
// every road a link takes to the host handed to one callback. The bus side
// (the name without queueing, org.freedesktop.Application with its sender
// check and hand-off claim, the forwarding call) is the launcher's own.
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "host/host_internal.h"
#include "linux/activation.h"
#include "linux/bundles.h"
#include "linux/handles.h"
#include "linux/session_bus.h"
#include "linux/system_error.h"

struct quorvel_receiver {
  ~quorvel_receiver();
  quorvel_host* host = nullptr;
  std::string bundle;
  // The bus name this receiver holds; empty while it holds none.
  std::string heldName;
  quorvel_links_callback callback = nullptr;
  void* userData = nullptr;
  std::unique_ptr<quorvel::linux_platform::SessionBus> bus;  // null without a bus
  quorvel::linux_platform::Slot match;                        // released before the bus
  // The descriptor a loop watches for reading only: an epoll set holding
  // the bus's socket with the events sd-bus asks for. -1 without a bus.
  quorvel::linux_platform::UniqueFd poller;
  // Always readable once put in the poller's set: it stands for a bus that
  // closed, so that the next dispatch says so.
  quorvel::linux_platform::UniqueFd closedMark;
  bool broadcastSeen = false;
  // Set when an Open call could not be handed on (memory ran out inside the
  // bus's callback, where nothing may be thrown); the next dispatch says so.
  bool openLost = false;
  // True while a call of the receiver runs that may run the callback: links
  // handed back then wait in `handedBack` until that call's take is over.
  bool busy = false;
  std::vector<std::string> handedBack;
  // Handed back, but the record could not take them: handed first on the
  // next take.
  std::vector<std::string> kept;
  // The outcome of the last use of the record.
  quorvel_status recordStatus = QUORVEL_OK;
  std::string recordMessage;
};

namespace quorvel::host {
namespace {

using linux_platform::Activation;
using linux_platform::SessionBus;

// The bus's usual bound for a call. A second start gives the running
// instance this long in all, however many times it asks.
constexpr std::chrono::seconds kCallTimeout{25};

// The bus names held by the receivers of this process. A second receiver
// for one of them could only send its links to the first one, which this
// very thread would have to serve while it waits.
std::mutex heldNamesLock;
std::set<std::string>& heldNames() {
  static std::set<std::string> names;
  return names;
}

bool heldHere(const std::string& name) {
  const std::lock_guard<std::mutex> guard(heldNamesLock);
  return heldNames().count(name) != 0;
}

void holdName(quorvel_receiver& receiver, const std::string& name) {
  const std::lock_guard<std::mutex> guard(heldNamesLock);
  heldNames().insert(name);
  receiver.heldName = name;
}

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

// The links among a start's arguments, read as the launcher reads its own:
// every argument but empty ones and options, with a scheme or without, as
// the launcher delivers both. One that is still no URI reference is an
// error, named as the launcher names what it does not deliver.
quorvel_status linksAmong(const std::vector<std::string>& texts, std::vector<Url>& links,
                          quorvel_error* error) {
  for (const std::string& text : texts) {
    if (text.empty() || text[0] == '-') continue;
    const std::string encoded = Url::encodedForParsing(text);
    auto url = Url::parse(encoded);
    if (!url) {
      return fail(error, QUORVEL_ERROR_INVALID_LINK,
                  "the argument \"" + shownArgument(text) +
                      "\" is not a link, so it was not handed on: " +
                      Url::rejectionReason(encoded));
    }
    links.push_back(std::move(*url));
  }
  return QUORVEL_OK;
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

// Keeps the outcome of a use of the record, for quorvel_receiver_record_status.
void noteRecord(quorvel_receiver& receiver, quorvel_status status, const quorvel_error& said) {
  receiver.recordStatus = status;
  receiver.recordMessage = status == QUORVEL_OK ? "" : said.message;
}

// Hands on what was handed back and could not be written, then what waits
// in the record, which leaves the record only once the callback has
// returned. `before` runs first of all, when the callback runs at all. A
// failed take leaves the record waiting and is kept apart.
quorvel_status takeAndHand(quorvel_receiver& receiver, quorvel_error* error,
                           const std::function<void()>& before = {}) {
  const std::vector<std::string> kept = std::move(receiver.kept);
  receiver.kept.clear();
  bool handed = false;
  quorvel_error said{};
  const quorvel_status status =
      takeHandled(*receiver.host, receiver.bundle, [&](const std::vector<std::string>& urls) {
        std::vector<std::string> all = kept;
        all.insert(all.end(), urls.begin(), urls.end());
        handed = true;
        if (before) before();
        hand(receiver, all, std::nullopt);
        return urls.size();
      }, &said);
  if (!handed) {
    if (before) before();
    hand(receiver, kept, std::nullopt);
  }
  noteRecord(receiver, status, said);
  if (status != QUORVEL_OK) return fail(error, status, said.message);
  return QUORVEL_OK;
}

// Writes what was handed back to the front of the record; what the record
// cannot take the receiver keeps, for its next take.
void writeHandedBack(quorvel_receiver& receiver) {
  if (receiver.kept.empty() && receiver.handedBack.empty()) return;
  std::vector<std::string> back = std::move(receiver.kept);
  back.insert(back.end(), std::make_move_iterator(receiver.handedBack.begin()),
              std::make_move_iterator(receiver.handedBack.end()));
  receiver.kept.clear();
  receiver.handedBack.clear();
  quorvel_error said{};
  const quorvel_status status = putBackFor(*receiver.host, receiver.bundle, back, &said);
  noteRecord(receiver, status, said);
  if (status != QUORVEL_OK) receiver.kept = std::move(back);
}

// Marks a call of the receiver that may run the callback; links handed
// back meanwhile are written when it ends.
class BusyCall {
 public:
  explicit BusyCall(quorvel_receiver& receiver) : receiver_(receiver) { receiver_.busy = true; }
  ~BusyCall() {
    receiver_.busy = false;
    try {
      writeHandedBack(receiver_);
    } catch (...) {
      // Memory ran out: they stay with the receiver, unwritten.
    }
  }
  BusyCall(const BusyCall&) = delete;
  BusyCall& operator=(const BusyCall&) = delete;

 private:
  quorvel_receiver& receiver_;
};

int onBroadcast(sd_bus_message*, void* receiver, sd_bus_error*) {
  // Noted only: a burst of broadcasts costs one take, after the burst.
  static_cast<quorvel_receiver*>(receiver)->broadcastSeen = true;
  return 0;
}

// Sets the poll descriptor's set to what sd-bus now waits for on its
// socket: reading, and writing while replies wait to be sent. The loop
// outside only ever waits to read the set.
void rearm(quorvel_receiver& receiver) {
  if (!receiver.poller || !receiver.bus) return;
  sd_bus* bus = receiver.bus->connection();
  // A closed bus has closed its socket, which left the set by itself. A
  // set with nothing in it would never wake the host's loop, which would
  // wait forever for a bus that is gone (it can close during the receiver's
  // own set-up, before any dispatch): a descriptor that is always readable
  // takes its place, and the next dispatch reports the closed bus.
  const int fd = sd_bus_get_fd(bus);
  if (fd < 0) {
    if (receiver.closedMark) return;
    receiver.closedMark =
        quorvel::linux_platform::UniqueFd(eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!receiver.closedMark) return;
    epoll_event ready{};
    ready.events = EPOLLIN;
    ready.data.fd = receiver.closedMark.get();
    epoll_ctl(receiver.poller.get(), EPOLL_CTL_ADD, receiver.closedMark.get(), &ready);
    return;
  }
  const int events = sd_bus_get_events(bus);
  epoll_event wanted{};
  wanted.data.fd = fd;
  wanted.events = EPOLLIN;
  if (events > 0 && (events & POLLOUT) != 0) wanted.events |= EPOLLOUT;
  // Nothing to wait for means something to handle now: the writable
  // socket wakes the loop at once.
  if (events == 0) wanted.events |= EPOLLOUT;
  if (epoll_ctl(receiver.poller.get(), EPOLL_CTL_MOD, fd, &wanted) < 0 && errno == ENOENT) {
    epoll_ctl(receiver.poller.get(), EPOLL_CTL_ADD, fd, &wanted);
  }
}

// Takes the bus's socket out of the poll descriptor's set until the next
// rearm, which puts it back, for a loop that must not be woken while the
// callback runs. Out of the set, not merely asking for nothing: epoll
// reports a hang-up whatever was asked, and a bus that closed meanwhile
// would wake that loop without end.
void disarm(quorvel_receiver& receiver) {
  if (!receiver.poller || !receiver.bus) return;
  const int fd = sd_bus_get_fd(receiver.bus->connection());
  if (fd < 0) return;
  epoll_ctl(receiver.poller.get(), EPOLL_CTL_DEL, fd, nullptr);
}

// Handles what has arrived, without waiting: Open calls are handed on as
// they come, and a take follows any broadcast or Activate among them.
// Negative when the bus has closed.
int processArrived(quorvel_receiver& receiver, quorvel_status& taken, quorvel_error* error) {
  int result = 0;
  while ((result = sd_bus_process(receiver.bus->connection(), nullptr)) > 0) {
  }
  taken = QUORVEL_OK;
  if (receiver.broadcastSeen) {
    receiver.broadcastSeen = false;
    taken = takeAndHand(receiver, error);
  }
  rearm(receiver);
  return result;
}

// Hands on the arguments, with this process's token, then what waits in
// the record; a record that cannot be taken keeps waiting, and the
// arguments are handed on all the same.
void handArgumentsAndRecord(quorvel_receiver& receiver, const std::vector<Url>& links,
                            const std::optional<std::string>& ownToken) {
  const std::vector<std::string> arguments = textsOf(links);
  quorvel_error ignored;
  takeAndHand(receiver, &ignored, [&] { hand(receiver, arguments, ownToken); });
}

// The first instance: serves Open, listens for the broadcast, hands over the
// arguments and the record, then what arrived meanwhile.
quorvel_status startServing(quorvel_receiver& receiver, const std::vector<Url>& links,
                            const std::optional<std::string>& ownToken, quorvel_error* error) {
  sd_bus* bus = receiver.bus->connection();
  receiver.poller.reset(epoll_create1(EPOLL_CLOEXEC));
  if (!receiver.poller) {
    const int why = errno;
    return fail(error, ErrorSource::Bus,
                quorvel::PlatformError{why, "cannot make the receiver's descriptor: " +
                                                quorvel::systemErrorText(why)});
  }
  epoll_event wanted{};
  wanted.events = EPOLLIN;
  wanted.data.fd = sd_bus_get_fd(bus);
  if (epoll_ctl(receiver.poller.get(), EPOLL_CTL_ADD, wanted.data.fd, &wanted) < 0) {
    const int why = errno;
    return fail(error, ErrorSource::Bus,
                quorvel::PlatformError{
                    why, "cannot watch the session bus: " + quorvel::systemErrorText(why)});
  }
  sd_bus_slot* slot = nullptr;
  if (const int result = subscribeToBroadcast(bus, &slot, onBroadcast, &receiver);
      result < 0) {
    return fail(error, ErrorSource::Bus,
                quorvel::PlatformError{-result, "cannot subscribe to the launcher's broadcast: " +
                                                    quorvel::systemErrorText(-result)});
  }
  receiver.match.reset(slot);
  const BusyCall busy(receiver);
  // A URL recorded after the take is announced by a broadcast, which the
  // subscription above already hears.
  handArgumentsAndRecord(receiver, links, ownToken);
  // Calls and broadcasts that came during the set-up wait in the
  // connection's queue, and while anything waits there the socket asks
  // for no reading: they are handled now. A closed bus is reported by the
  // next dispatch; a take that fails here leaves its URLs waiting for the
  // next broadcast, and its error for quorvel_receiver_record_status.
  quorvel_status taken = QUORVEL_OK;
  quorvel_error ignored;
  processArrived(receiver, taken, &ignored);
  return succeed(error);
}

// Sends `links` to the running instance that owns `name`; true when it took
// them, false when it did not or ended before its application had them.
// Its loop is a private one, for this call alone.
bool forwardTo(SessionBus& bus, const std::string& name, const std::vector<Url>& links) {
  sd_event* raw = nullptr;
  if (sd_event_new(&raw) < 0) return false;
  const linux_platform::Event loop(raw);
  if (!bus.attach(loop.get())) return false;
  const bool never = false;
  return bus.forwardURLs(name, linux_platform::objectPathOfIdentifier(name), links, loop.get(),
                         never) == SessionBus::Forwarded::ByHolder;
}

// How a running instance took an Activate call.
enum class Activated { Yes, Gone, Refused };

// Tells the running instance that owns `name` to take its record, with this
// process's tokens, waiting at most `limit` for its answer.
Activated activateHolder(SessionBus& bus, const std::string& name,
                         std::chrono::microseconds limit) {
  const auto owner = bus.ownerOf(name);
  if (!owner) return Activated::Gone;
  std::optional<SessionBus::OpenAnswer> answer;
  if (!bus.activate(owner->uniqueName, linux_platform::objectPathOfIdentifier(name),
                    Activation::fromEnvironment(), limit,
                    [&](SessionBus::OpenAnswer got, const std::string&) { answer = got; })) {
    return Activated::Refused;
  }
  bus.settleCallsWaiting();
  if (answer == SessionBus::OpenAnswer::Taken) return Activated::Yes;
  if (answer == SessionBus::OpenAnswer::NotServed || answer == SessionBus::OpenAnswer::NoService) {
    return Activated::Gone;
  }
  return Activated::Refused;
}

}  // namespace
}  // namespace quorvel::host

using namespace quorvel::host;

quorvel_receiver::~quorvel_receiver() {
  try {
    writeHandedBack(*this);
  } catch (...) {
    // Memory ran out: what was handed back and never written is lost.
  }
  if (!heldName.empty()) {
    const std::lock_guard<std::mutex> guard(heldNamesLock);
    heldNames().erase(heldName);
  }
}

extern "C" {

quorvel_status quorvel_receiver_new(quorvel_host* host, const char* bundle_path, int argc,
                                    char** argv, quorvel_links_callback callback,
                                    void* user_data, quorvel_receiver** receiver,
                                    quorvel_error* error) {
  const quorvel_status outcome = guarded(error, [&] {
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
    std::vector<quorvel::Url> links;
    if (const auto status = linksAmong(texts, links, error)) return status;
    if (heldHere(name)) {
      return fail(error, QUORVEL_ERROR_ALREADY_RECEIVING,
                  "this process already holds the receiver of " + name +
                      "; its links arrive there");
    }
    const std::optional<std::string> ownToken = tokenOf(Activation::fromEnvironment());

    // A running instance that fails to take the URLs may have just ended:
    // the name is asked for once more. One that is still there and keeps
    // them from us (frozen, or refusing) is an error: starting a second
    // instance beside it would break the single instance. Both attempts
    // share one bound.
    const auto deadline = std::chrono::steady_clock::now() + kCallTimeout;
    for (int attempt = 0; attempt < 2; ++attempt) {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= std::chrono::microseconds::zero()) break;
      auto bus = SessionBus::connect(left);
      if (!bus) {
        // A bus that was there a moment ago has not gone: the running
        // instance did not answer in time.
        if (attempt > 0) break;
        // Without a bus there is only what this start brought and the record.
        {
          *receiver = made.get();
          const BusyCall busy(*made);
          handArgumentsAndRecord(*made, links, ownToken);
        }
        *receiver = made.release();
        return succeed(error);
      }
      // Served before the name is ours, so that the first call routed to
      // us finds the object.
      quorvel_receiver* self = made.get();
      if (!bus->exportApplication(
              quorvel::linux_platform::objectPathOfIdentifier(name),
              [self](const std::vector<std::string>& urls, const Activation& activation) {
                // Runs inside the bus's dispatch, which nothing may cross.
                // The texts go on as sent, whatever they are.
                try {
                  hand(*self, urls, tokenOf(activation));
                } catch (...) {
                  self->openLost = true;
                }
              },
              // A launcher that had the bus start this program records its
              // URL, then activates it, and so does a second start without
              // links: a take before the URL was written would leave it
              // waiting for the next broadcast otherwise.
              [self] { self->broadcastSeen = true; })) {
        return fail(error, ErrorSource::Bus,
                    quorvel::PlatformError{EIO, "cannot serve org.freedesktop.Application"});
      }
      switch (bus->requestName(name)) {
        case SessionBus::NameRequest::Owned:
          made->bus = std::move(bus);
          // Filled before the callback runs, which may hand links back.
          *receiver = made.get();
          if (const auto status = startServing(*made, links, ownToken, error)) {
            *receiver = nullptr;
            return status;
          }
          holdName(*made, name);
          *receiver = made.release();
          return QUORVEL_OK;
        case SessionBus::NameRequest::TakenByAnother:
          if (links.empty()) {
            // Nothing to hand on, but the running instance may have a
            // record that arrived after its own take, for which the
            // launcher started this copy: it takes it now.
            const auto told = activateHolder(*bus, name, left);
            if (told == Activated::Yes) {
              return fail(error, QUORVEL_FORWARDED,
                          "the running instance of " + name + " was told to take its record");
            }
            if (told == Activated::Refused) attempt = 2;
          } else if (forwardTo(*bus, name, links)) {
            return fail(error, QUORVEL_FORWARDED,
                        "the running instance of " + name + " has the URLs");
          }
          break;
        case SessionBus::NameRequest::Failed:
          return fail(error, ErrorSource::Bus,
                      quorvel::PlatformError{EIO, "the session bus did not give the name " + name +
                                                      " to this program"});
      }
    }
    return fail(
        error, ErrorSource::Bus,
        quorvel::PlatformError{EIO, "the running instance of " + name +
                                        " did not take the URLs: it did not answer within " +
                                        std::to_string(kCallTimeout.count()) +
                                        " seconds, refused them, or runs as another user"});
  });
  // A receiver that was being made when something was thrown is gone.
  if (outcome != QUORVEL_OK && receiver != nullptr) *receiver = nullptr;
  return outcome;
}

void quorvel_receiver_free(quorvel_receiver* receiver) { delete receiver; }

int quorvel_receiver_poll_fd(const quorvel_receiver* receiver) {
  return receiver == nullptr || !receiver->poller ? -1 : receiver->poller.get();
}

int quorvel_receiver_fd(const quorvel_receiver* receiver) {
  if (receiver == nullptr || !receiver->bus) return -1;
  const int fd = sd_bus_get_fd(receiver->bus->connection());
  return fd < 0 ? -1 : fd;
}

short quorvel_receiver_events(const quorvel_receiver* receiver) {
  // Inside the callback nothing is handled: nothing is worth waking for.
  if (receiver == nullptr || !receiver->bus || receiver->busy) return 0;
  const int events = sd_bus_get_events(receiver->bus->connection());
  return static_cast<short>(events < 0 ? 0 : events);
}

quorvel_status quorvel_receiver_dispatch(quorvel_receiver* receiver, quorvel_error* error) {
  return guarded(error, [&] {
    if (receiver == nullptr) return fail(error, QUORVEL_ERROR_INVALID_ARGUMENT, "no receiver");
    if (!receiver->bus) {
      return fail(error, ErrorSource::Bus,
                  quorvel::PlatformError{ENOTCONN, "this receiver has no session bus"});
    }
    // From inside the callback: the bus cannot be read from inside its own
    // dispatch, and a take inside a take would wait for its own turn. The
    // call that ran the callback handles what came meanwhile; until then
    // the loop that called here is not woken for it.
    if (receiver->busy) {
      disarm(*receiver);
      return succeed(error);
    }
    quorvel_status taken = QUORVEL_OK;
    int result = 0;
    {
      const BusyCall busy(*receiver);
      result = processArrived(*receiver, taken, error);
    }
    if (receiver->openLost) {
      receiver->openLost = false;
      return fail(error, ErrorSource::Library,
                  quorvel::PlatformError{
                      ENOMEM, "out of memory: the URLs of an Open call could not be handed on"});
    }
    if (result < 0) {
      return fail(error, ErrorSource::Bus,
                  quorvel::PlatformError{
                      -result, "the session bus closed: " + quorvel::systemErrorText(-result)});
    }
    if (taken == QUORVEL_OK) return succeed(error);
    return taken;
  });
}

quorvel_status quorvel_receiver_put_back(quorvel_receiver* receiver, const char* const* urls,
                                         size_t count, quorvel_error* error) {
  return guarded(error, [&] {
    if (receiver == nullptr || (urls == nullptr && count != 0)) {
      return fail(error, QUORVEL_ERROR_INVALID_ARGUMENT, "no receiver, or no links to put back");
    }
    std::vector<std::string> back;
    back.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      if (urls[i] == nullptr) return fail(error, QUORVEL_ERROR_INVALID_ARGUMENT, "a link is null");
      back.emplace_back(urls[i]);
    }
    receiver->handedBack.insert(receiver->handedBack.end(),
                                std::make_move_iterator(back.begin()),
                                std::make_move_iterator(back.end()));
    // Inside a callback, the call that ran it writes them once its take is
    // over; from outside, now.
    if (!receiver->busy) writeHandedBack(*receiver);
    return succeed(error);
  });
}

quorvel_status quorvel_receiver_record_status(const quorvel_receiver* receiver,
                                              quorvel_error* error) {
  return guarded(error, [&] {
    if (receiver == nullptr) return fail(error, QUORVEL_ERROR_INVALID_ARGUMENT, "no receiver");
    if (receiver->recordStatus == QUORVEL_OK) return succeed(error);
    return fail(error, receiver->recordStatus, receiver->recordMessage);
  });
}

}  // extern "C"
