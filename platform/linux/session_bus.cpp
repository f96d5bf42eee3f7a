/*
 * Holds one sd-bus connection and serves both ends of a hand-off. The sending side looks up the
 * owner of a name, checks its user and calls Open on it; the receiving side exports the object,
 * and an incoming Open then reaches onOpen from inside dispatch, which passes the texts to the
 * handler kept in deliver_. A main loop is expected to poll with the descriptor, events and
 * timeout given here and then call dispatch. In both directions a peer that does not run as this
 * process's effective user is refused.
 */
#include "platform/linux/session_bus.h"

#include <poll.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace quorvel::linux_platform {
namespace {

constexpr const char* kApplicationInterface = "org.freedesktop.Application";
// How long an answer may wait for the bus to take it before the process
// goes on; answers are a few bytes, so this is only reached on a frozen bus.
constexpr int kAnswerFlushMilliseconds = 1000;

struct MessageUnref {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

struct CredsUnref {
  void operator()(sd_bus_creds* creds) const { sd_bus_creds_unref(creds); }
};
using Creds = std::unique_ptr<sd_bus_creds, CredsUnref>;

// Releases only what the error points at; the struct itself lives on the stack of forwardURLs.
struct ErrorFree {
  void operator()(sd_bus_error* error) const { sd_bus_error_free(error); }
};

// The user a peer runs as; the effective user where the bus tells it.
std::optional<uid_t> userOf(sd_bus_creds* creds) {
  // The result is absent when the bus tells neither id. An absent optional equals no user id, so
  // the comparisons with geteuid() in forwardURLs and fromSameUser then refuse the peer.
  uid_t user = 0;
  if (sd_bus_creds_get_euid(creds, &user) >= 0) return user;
  if (sd_bus_creds_get_uid(creds, &user) >= 0) return user;
  return std::nullopt;
}

constexpr std::uint64_t kUserCreds = SD_BUS_CREDS_EUID | SD_BUS_CREDS_UID;

bool appendOpenArguments(sd_bus_message* call, const std::vector<Url>& urls) {
  // Values must be appended in the order of Open's signature, "asa{sv}": the array of strings,
  // then the dictionary. An empty list of URLs still sends an empty array.
  if (sd_bus_message_open_container(call, 'a', "s") < 0) return false;
  for (const Url& url : urls) {
    if (sd_bus_message_append_basic(call, 's', url.absoluteString().c_str()) < 0) return false;
  }
  if (sd_bus_message_close_container(call) < 0) return false;
  // No platform data: there is no startup notification to pass on.
  return sd_bus_message_open_container(call, 'a', "{sv}") >= 0 &&
         sd_bus_message_close_container(call) >= 0;
}

}  // namespace

std::string objectPathOfIdentifier(std::string_view identifier) {
  std::string path = "/";
  // Only dots and dashes change: "org.a-b.c" gives "/org/a_b/c". An empty identifier gives "/".
  for (const char c : identifier) path += c == '.' ? '/' : c == '-' ? '_' : c;
  return path;
}

std::unique_ptr<SessionBus> SessionBus::connect(std::chrono::microseconds callTimeout) {
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return nullptr;
  // This becomes the limit for calls that pass a timeout of 0, as forwardURLs does.
  sd_bus_set_method_call_timeout(bus, static_cast<std::uint64_t>(callTimeout.count()));
  return std::unique_ptr<SessionBus>(new SessionBus(bus));
}

SessionBus::~SessionBus() {
  // The slot is dropped while the connection it is registered on is still held; the flush then
  // sends answers still queued before the connection closes.
  sd_bus_slot_unref(objectSlot_);
  sd_bus_flush_close_unref(bus_);
}

SessionBus::NameRequest SessionBus::requestName(const std::string& name) {
  // With flags of 0 the request neither queues nor replaces an owner; sd-bus then reports a name
  // held by another connection as -EEXIST.
  const int result = sd_bus_request_name(bus_, name.c_str(), 0);
  if (result >= 0) return NameRequest::Owned;
  return result == -EEXIST ? NameRequest::TakenByAnother : NameRequest::Failed;
}

bool SessionBus::forwardURLs(const std::string& name, const std::string& objectPath,
                             const std::vector<Url>& urls) {
  // The call goes to the unique name of the holder that was checked, so a
  // holder that changes in between cannot receive the URLs unchecked.
  sd_bus_creds* rawCreds = nullptr;
  if (sd_bus_get_name_creds(bus_, name.c_str(), kUserCreds | SD_BUS_CREDS_UNIQUE_NAME, &rawCreds) <
      0) {
    return false;
  }
  Creds creds(rawCreds);
  // Points into creds, which must therefore live until the call has been built.
  const char* holder = nullptr;
  if (userOf(creds.get()) != geteuid() || sd_bus_creds_get_unique_name(creds.get(), &holder) < 0) {
    return false;
  }
  sd_bus_message* rawCall = nullptr;
  if (sd_bus_message_new_method_call(bus_, &rawCall, holder, objectPath.c_str(),
                                     kApplicationInterface, "Open") < 0) {
    return false;
  }
  Message call(rawCall);
  if (!appendOpenArguments(call.get(), urls)) return false;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  std::unique_ptr<sd_bus_error, ErrorFree> freeError(&error);
  sd_bus_message* rawReply = nullptr;
  // Blocks until the holder answers or the connection's time limit passes. An error reply also
  // makes the result negative.
  const int result = sd_bus_call(bus_, call.get(), 0, &error, &rawReply);
  Message reply(rawReply);
  return result >= 0;
}

bool SessionBus::exportApplication(const std::string& objectPath, OpenHandler deliver) {
  // Set before the object is registered, because onOpen calls it without checking that it is
  // there.
  deliver_ = std::move(deliver);
  // Static because sd-bus keeps a pointer to the table for as long as the object is registered. It
  // also keeps `this`, which onOpen gets back as `self`.
  static const sd_bus_vtable kApplication[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("Open", "asa{sv}", "", &SessionBus::onOpen, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("Activate", "a{sv}", "", &SessionBus::onIgnoredCall,
                    SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("ActivateAction", "sava{sv}", "", &SessionBus::onIgnoredCall,
                    SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END};
  return sd_bus_add_object_vtable(bus_, &objectSlot_, objectPath.c_str(), kApplicationInterface,
                                  kApplication, this) >= 0;
}

bool SessionBus::fromSameUser(sd_bus_message* message) {
  sd_bus_creds* raw = nullptr;
  if (sd_bus_query_sender_creds(message, kUserCreds, &raw) < 0) return false;
  Creds creds(raw);
  return userOf(creds.get()) == geteuid();
}

int SessionBus::onOpen(sd_bus_message* message, void* self, sd_bus_error* error) {
  auto* bus = static_cast<SessionBus*>(self);
  if (!fromSameUser(message)) {
    return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED,
                            "URLs are taken only from processes of the same user");
  }
  char** texts = nullptr;
  // On success the array and each of its strings belong to this function, so each text is freed
  // once it is copied and the array after the loop.
  if (const int result = sd_bus_message_read_strv(message, &texts); result < 0) return result;
  std::vector<std::string> urls;
  for (char** text = texts; text != nullptr && *text != nullptr; ++text) {
    urls.emplace_back(*text);
    free(*text);
  }
  free(texts);
  int answered = 0;
  // The acknowledge function refers to locals of this call and to the message, so the handler must
  // use it before it returns and must not keep it.
  bus->deliver_(urls, [&] {
    answered = sd_bus_reply_method_return(message, "");
    // The answer must be on its way before the process may end: a caller
    // that got no answer hands the URLs off a second time.
    for (int waited = 0; waited < kAnswerFlushMilliseconds; waited += 50) {
      // POLLOUT is asked for only while output is still queued, so its absence means that the
      // answer has left. Each round waits at most 50 milliseconds, which makes 20 rounds at most.
      const int events = sd_bus_get_events(bus->bus_);
      if (events < 0 || (events & POLLOUT) == 0) break;
      pollfd writable{sd_bus_get_fd(bus->bus_), POLLOUT, 0};
      if (poll(&writable, 1, 50) > 0) sd_bus_flush(bus->bus_);
    }
  });
  // A positive result tells sd-bus that the call has been handled; a negative one reports the
  // failed reply.
  return answered < 0 ? answered : 1;
}

int SessionBus::onIgnoredCall(sd_bus_message* message, void*, sd_bus_error* error) {
  if (!fromSameUser(message)) {
    return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED,
                            "calls are taken only from processes of the same user");
  }
  return sd_bus_reply_method_return(message, "");
}

int SessionBus::descriptor() const { return sd_bus_get_fd(bus_); }

short SessionBus::events() const {
  const int events = sd_bus_get_events(bus_);
  // A negative error code would make a meaningless event mask, so the loop waits for input
  // instead.
  return static_cast<short>(events < 0 ? POLLIN : events);
}

int SessionBus::timeoutMilliseconds() const {
  std::uint64_t deadline = 0;
  // sd-bus gives an absolute time in microseconds on the monotonic clock, or UINT64_MAX for no
  // deadline, so the clock read below must be the same one.
  if (sd_bus_get_timeout(bus_, &deadline) < 0 || deadline == UINT64_MAX) return -1;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const std::uint64_t nowMicroseconds = static_cast<std::uint64_t>(now.tv_sec) * 1000000u +
                                        static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
  if (deadline <= nowMicroseconds) return 0;
  // Rounded up so that poll does not wake before the deadline and spin: 1500 microseconds left
  // give 2 milliseconds, and 1 gives 1.
  return static_cast<int>((deadline - nowMicroseconds + 999) / 1000);
}

bool SessionBus::dispatch() {
  for (;;) {
    // Handles at most one message or step, and runs onOpen and onIgnoredCall from here. A positive
    // result means there may be more, so the loop goes on until 0.
    const int result = sd_bus_process(bus_, nullptr);
    if (result < 0) return false;
    if (result == 0) return true;
  }
}

}  // namespace quorvel::linux_platform
