#include "linux/session_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "linux/bus_connect.h"

namespace quorvel::linux_platform {
namespace {

constexpr const char* kApplicationInterface = "org.freedesktop.Application";

// The user a peer runs as; the effective user where the bus tells it.
std::optional<uid_t> userOf(sd_bus_creds* creds) {
  uid_t user = 0;
  if (sd_bus_creds_get_euid(creds, &user) >= 0) return user;
  if (sd_bus_creds_get_uid(creds, &user) >= 0) return user;
  return std::nullopt;
}

constexpr std::uint64_t kUserCreds = SD_BUS_CREDS_EUID | SD_BUS_CREDS_UID;

// The a{sv} platform data of an org.freedesktop.Application call: the claim
// and the report socket when there are, and the activation tokens.
bool appendPlatformData(sd_bus_message* call, const std::optional<HandOffClaim>& claim,
                        const Activation& activation, int report = -1) {
  if (sd_bus_message_open_container(call, 'a', "{sv}") < 0) return false;
  if (claim && sd_bus_message_append(call, "{sv}", kClaimKey, "h", claim->descriptor()) < 0) {
    return false;
  }
  if (report >= 0 && sd_bus_message_append(call, "{sv}", kReportKey, "h", report) < 0) {
    return false;
  }
  for (const auto& [key, value] : {std::pair{kActivationTokenKey, &activation.activationToken},
                                   std::pair{kDesktopStartupIdKey, &activation.desktopStartupId}}) {
    if (*value && sd_bus_message_append(call, "{sv}", key, "s", (*value)->c_str()) < 0) {
      return false;
    }
  }
  return sd_bus_message_close_container(call) >= 0;
}

bool appendOpenArguments(sd_bus_message* call, const std::vector<std::string>& urls,
                         const std::optional<HandOffClaim>& claim, const Activation& activation,
                         int report = -1) {
  if (sd_bus_message_open_container(call, 'a', "s") < 0) return false;
  for (const std::string& url : urls) {
    if (sd_bus_message_append_basic(call, 's', url.c_str()) < 0) return false;
  }
  if (sd_bus_message_close_container(call) < 0) return false;
  return appendPlatformData(call, claim, activation, report);
}

// What an Open call's platform data holds for us: the claim and report
// descriptors (-1 for none; the message keeps owning them) and the
// activation tokens. Any other key, or a value of another type, is passed
// over.
struct PlatformData {
  int claim = -1;
  int report = -1;
  Activation activation;
};

PlatformData platformDataIn(sd_bus_message* message) {
  PlatformData data;
  if (sd_bus_message_enter_container(message, 'a', "{sv}") <= 0) return data;
  while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
    const char* key = nullptr;
    if (sd_bus_message_read_basic(message, 's', &key) < 0) return data;
    const std::string_view name = key != nullptr ? key : "";
    if ((name == kClaimKey || name == kReportKey) &&
        sd_bus_message_enter_container(message, 'v', "h") > 0) {
      int fd = -1;
      if (sd_bus_message_read_basic(message, 'h', &fd) >= 0) {
        (name == kClaimKey ? data.claim : data.report) = fd;
      }
      sd_bus_message_exit_container(message);
    } else if ((name == kActivationTokenKey || name == kDesktopStartupIdKey) &&
               sd_bus_message_enter_container(message, 'v', "s") > 0) {
      const char* token = nullptr;
      if (sd_bus_message_read_basic(message, 's', &token) >= 0 && token != nullptr &&
          isToken(token)) {
        (name == kActivationTokenKey ? data.activation.activationToken
                                     : data.activation.desktopStartupId) = token;
      }
      sd_bus_message_exit_container(message);
    } else if (sd_bus_message_skip(message, "v") < 0) {
      return data;
    }
    sd_bus_message_exit_container(message);
  }
  return data;
}

// The sender's report socket taken from a call, as our own descriptor;
// none for anything but a local stream socket, so that a sender cannot have
// us write into a file or onto the network.
UniqueFd reportSocketOf(int fd) {
  int domain = 0;
  int type = 0;
  socklen_t size = sizeof domain;
  if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) < 0 || domain != AF_UNIX) {
    return {};
  }
  size = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) < 0 || type != SOCK_STREAM) return {};
  return UniqueFd(fcntl(fd, F_DUPFD_CLOEXEC, 3));
}

// Sends one report byte, never waiting, and without a SIGPIPE when the
// sender has gone: a host application may not ignore that signal.
void sendReport(const UniqueFd& socket, char report) {
  ssize_t sent = 0;
  do {
    sent = send(socket.get(), &report, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (sent < 0 && errno == EINTR);
}

// Reads one report byte, never waiting: the byte, 0 at the socket's end
// (every copy of the other end closed), or absent when nothing has come yet.
std::optional<char> readReport(const UniqueFd& socket) {
  char report = 0;
  ssize_t got = 0;
  do {
    got = recv(socket.get(), &report, 1, MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got == 1) return report;
  if (got == 0) return '\0';
  return std::nullopt;
}

std::uint64_t monotonicMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000u +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

// Serves `loop` until `done()` holds, `giveUp` turns true, `deadline` (on
// the monotonic clock, in microseconds) passes or the loop fails. Without a
// loop, `waitOnce` waits at most the time it is given, and says false when
// waiting cannot go on.
template <typename Done, typename WaitOnce>
void serveUntil(sd_event* loop, const bool& giveUp, std::uint64_t deadline, Done done,
                WaitOnce waitOnce) {
  while (!done() && !giveUp) {
    const std::uint64_t now = monotonicMicroseconds();
    if (now >= deadline) return;
    if (loop != nullptr) {
      if (sd_event_run(loop, deadline - now) < 0) return;
    } else if (!waitOnce(deadline - now)) {
      return;
    }
  }
}

// Why a call that the bus left unanswered past its time-out failed.
std::string overdueText(std::chrono::microseconds timeout) {
  return "no answer within " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) +
         " seconds";
}

}  // namespace

std::string objectPathOfIdentifier(std::string_view identifier) {
  std::string path = "/";
  for (const char c : identifier) path += c == '.' ? '/' : c == '-' ? '_' : c;
  return path;
}

bool isApplicationIdentifier(std::string_view identifier) {
  const std::string name(identifier);
  // A unique name (":1.42") names a connection, not an application.
  return name.find('\0') == std::string::npos && !name.starts_with(':') &&
         sd_bus_service_name_is_valid(name.c_str()) > 0;
}

std::optional<HandOffClaim> HandOffClaim::create() {
  UniqueFd fd(eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd) return std::nullopt;
  return HandOffClaim(std::move(fd));
}

bool HandOffClaim::take(int fd) {
  // The descriptor may come from another process; it must not make us wait.
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || ((flags & O_NONBLOCK) == 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)) {
    return false;
  }
  std::uint64_t value = 0;
  ssize_t got = 0;
  do {
    got = read(fd, &value, sizeof value);
  } while (got < 0 && errno == EINTR);
  return got == static_cast<ssize_t>(sizeof value) && value > 0;
}

std::unique_ptr<SessionBus> SessionBus::connect(
    std::chrono::microseconds callTimeout, std::optional<std::chrono::microseconds> setupLimit) {
  Bus bus;
  if (connectSessionBus(bus, setupLimit.value_or(callTimeout)) < 0) return nullptr;
  sd_bus_set_method_call_timeout(bus.get(), static_cast<std::uint64_t>(callTimeout.count()));
  return std::unique_ptr<SessionBus>(new SessionBus(std::move(bus)));
}

SessionBus::~SessionBus() {
  waiting_.clear();
  objectSlot_.reset();
  sd_bus_detach_event(bus_.get());
}

SessionBus::NameRequest SessionBus::requestName(const std::string& name) {
  const int result = sd_bus_request_name(bus_.get(), name.c_str(), 0);
  if (result >= 0) return NameRequest::Owned;
  return result == -EEXIST ? NameRequest::TakenByAnother : NameRequest::Failed;
}

void SessionBus::releaseName(const std::string& name) {
  sd_bus_release_name(bus_.get(), name.c_str());
}

SessionBus::Forwarded SessionBus::forwardURLs(const std::string& name,
                                              const std::string& objectPath,
                                              const std::vector<Url>& urls, sd_event* loop,
                                              const bool& giveUp) {
  // The call goes to the unique name of the holder that was checked, so a
  // holder that changes in between cannot receive the URLs unchecked.
  sd_bus_creds* rawCreds = nullptr;
  if (sd_bus_get_name_creds(bus_.get(), name.c_str(), kUserCreds | SD_BUS_CREDS_UNIQUE_NAME,
                            &rawCreds) < 0) {
    return Forwarded::ByUs;
  }
  Creds creds(rawCreds);
  const char* holder = nullptr;
  if (userOf(creds.get()) != geteuid() || sd_bus_creds_get_unique_name(creds.get(), &holder) < 0) {
    return Forwarded::ByUs;
  }
  // Without a claim (a bus that cannot pass descriptors) the answer alone
  // decides, and an answer lost past the timeout can double a URL.
  std::optional<HandOffClaim> claim;
  if (sd_bus_can_send(bus_.get(), SD_BUS_TYPE_UNIX_FD) > 0) claim = HandOffClaim::create();
  // The holder's report comes on a socket pair whose other end only the
  // call carries: that end's closing tells that the holder ended.
  UniqueFd reportRead;
  UniqueFd reportWrite;
  if (int ends[2]; claim && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0) {
    reportRead.reset(ends[0]);
    reportWrite.reset(ends[1]);
  }

  sd_bus_message* rawCall = nullptr;
  if (sd_bus_message_new_method_call(bus_.get(), &rawCall, holder, objectPath.c_str(),
                                     kApplicationInterface, "Open") < 0) {
    return Forwarded::ByUs;
  }
  Message call(rawCall);
  // The desktop's tokens for this launcher go on to the one that opens.
  std::vector<std::string> texts;
  for (const Url& url : urls) texts.push_back(url.absoluteString());
  if (!appendOpenArguments(call.get(), texts, claim, Activation::fromEnvironment(),
                           reportWrite.get())) {
    return Forwarded::ByUs;
  }
  reportWrite.reset();

  struct Answer {
    bool arrived = false;
    bool accepted = false;
  } answer;
  sd_bus_slot* rawSlot = nullptr;
  const auto onAnswer = [](sd_bus_message* reply, void* data, sd_bus_error*) {
    auto* got = static_cast<Answer*>(data);
    got->arrived = true;
    got->accepted = !sd_bus_message_is_method_error(reply, nullptr);
    return 0;
  };
  if (sd_bus_call_async(bus_.get(), &rawSlot, call.get(), onAnswer, &answer, 0) < 0) {
    return Forwarded::ByUs;
  }
  // The message keeps its copy of the report socket's other end for as
  // long as it lives; once sent, the holder's copy is the only one.
  call.reset();
  Slot pending(rawSlot);
  // Bounded by the call's time-out here too, not only by the bus's own
  // timer: a connection the loop stopped serving would never answer. A
  // process without a loop serves the bus itself.
  std::uint64_t timeout = 0;
  sd_bus_get_method_call_timeout(bus_.get(), &timeout);
  const std::uint64_t deadline = monotonicMicroseconds() + timeout;
  serveUntil(
      loop, giveUp, deadline, [&] { return answer.arrived; },
      [this](std::uint64_t left) {
        const int processed = sd_bus_process(bus_.get(), nullptr);
        if (processed != 0) return processed > 0;
        const int waited = sd_bus_wait(bus_.get(), left);
        return waited >= 0 || waited == -EINTR;
      });
  pending.reset();
  if (!claim) return answer.accepted ? Forwarded::ByHolder : Forwarded::ByUs;
  if (HandOffClaim::take(claim->descriptor())) return Forwarded::ByUs;
  // The holder promised its report before it took the claim; one that did
  // not (an older launcher) owes the URLs as soon as it has them.
  if (!reportRead || readReport(reportRead) != kReportWillCome) return Forwarded::ByHolder;
  return awaitReport(reportRead, loop, giveUp, deadline);
}

SessionBus::Forwarded SessionBus::awaitReport(const UniqueFd& report, sd_event* loop,
                                              const bool& giveUp, std::uint64_t deadline) {
  struct Heard {
    std::optional<char> report;
    const UniqueFd* socket;
  } heard{std::nullopt, &report};
  sd_event_source* rawSource = nullptr;
  if (loop != nullptr) {
    const auto onReport = [](sd_event_source*, int, uint32_t, void* data) {
      auto* got = static_cast<Heard*>(data);
      got->report = readReport(*got->socket);
      return 0;
    };
    if (sd_event_add_io(loop, &rawSource, report.get(), EPOLLIN, onReport, &heard) < 0) {
      return Forwarded::ByHolder;
    }
  }
  const EventSource source(rawSource);
  heard.report = readReport(report);
  serveUntil(
      loop, giveUp, deadline, [&] { return heard.report.has_value(); },
      [&](std::uint64_t left) {
        pollfd readable{report.get(), POLLIN, 0};
        const int waited = poll(&readable, 1, static_cast<int>((left + 999) / 1000));
        if (waited < 0 && errno != EINTR) return false;
        heard.report = readReport(report);
        return true;
      });
  // Anything but the report, at the socket's end, is a holder that ended
  // first. Without an end in time the holder is still at work and owes them.
  if (heard.report && *heard.report != kReportHandedOff) return Forwarded::HolderEnded;
  return Forwarded::ByHolder;
}

std::optional<SessionBus::NameOwner> SessionBus::ownerOf(const std::string& name) {
  sd_bus_creds* raw = nullptr;
  if (sd_bus_get_name_creds(bus_.get(), name.c_str(),
                            kUserCreds | SD_BUS_CREDS_UNIQUE_NAME | SD_BUS_CREDS_PID, &raw) < 0) {
    return std::nullopt;
  }
  Creds creds(raw);
  const char* unique = nullptr;
  if (userOf(creds.get()) != geteuid() || sd_bus_creds_get_unique_name(creds.get(), &unique) < 0 ||
      unique == nullptr) {
    return std::nullopt;
  }
  // This connection is never an application's running instance: a
  // launcher that held the name of its own target would hand its URLs to
  // itself, over and over.
  const char* own = nullptr;
  if (sd_bus_get_unique_name(bus_.get(), &own) >= 0 && own != nullptr &&
      std::string_view(own) == unique) {
    return std::nullopt;
  }
  NameOwner owner{unique, 0};
  pid_t pid = 0;
  if (sd_bus_creds_get_pid(creds.get(), &pid) >= 0) owner.processIdentifier = pid;
  return owner;
}

bool SessionBus::hasOwner(const std::string& name) {
  sd_bus_creds* raw = nullptr;
  if (sd_bus_get_name_creds(bus_.get(), name.c_str(), SD_BUS_CREDS_UNIQUE_NAME, &raw) < 0) {
    return false;
  }
  Creds creds(raw);
  return true;
}

bool SessionBus::openURLs(const std::string& destination, const std::string& objectPath,
                          const std::vector<std::string>& urls, const Activation& activation,
                          std::chrono::microseconds timeout, OpenAnswerHandler answered) {
  sd_bus_message* rawCall = nullptr;
  if (sd_bus_message_new_method_call(bus_.get(), &rawCall, destination.c_str(), objectPath.c_str(),
                                     kApplicationInterface, "Open") < 0) {
    return false;
  }
  Message call(rawCall);
  if (!appendOpenArguments(call.get(), urls, std::nullopt, activation)) return false;
  return callWaiting(call.get(), timeout, std::move(answered));
}

bool SessionBus::activate(const std::string& destination, const std::string& objectPath,
                          const Activation& activation, std::chrono::microseconds timeout,
                          OpenAnswerHandler answered) {
  sd_bus_message* rawCall = nullptr;
  if (sd_bus_message_new_method_call(bus_.get(), &rawCall, destination.c_str(), objectPath.c_str(),
                                     kApplicationInterface, "Activate") < 0) {
    return false;
  }
  Message call(rawCall);
  if (!appendPlatformData(call.get(), std::nullopt, activation)) return false;
  return callWaiting(call.get(), timeout, std::move(answered));
}

bool SessionBus::startService(const std::string& name, std::chrono::microseconds timeout,
                              OpenAnswerHandler answered) {
  sd_bus_message* rawCall = nullptr;
  if (sd_bus_message_new_method_call(bus_.get(), &rawCall, "org.freedesktop.DBus",
                                     "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     "StartServiceByName") < 0) {
    return false;
  }
  Message call(rawCall);
  if (sd_bus_message_append(call.get(), "su", name.c_str(), 0u) < 0) return false;
  return callWaiting(call.get(), timeout, std::move(answered));
}

bool SessionBus::callWaiting(sd_bus_message* call, std::chrono::microseconds timeout,
                             OpenAnswerHandler answered) {
  // A well-known name without an owner is started by the bus from its
  // service file: that is how a sandboxed launcher starts an application.
  if (sd_bus_message_set_auto_start(call, 1) < 0) return false;
  auto waiting = std::make_unique<WaitingCall>();
  waiting->bus = this;
  waiting->answered = std::move(answered);
  waiting->timeout = timeout;
  waiting->number = ++callsMade_;
  // The bus keeps the call's time-out with its own sources on the loop; a
  // failure in serving those (a descriptor the loop can no longer watch)
  // would leave the call waiting for ever. The loop's own timer bounds it
  // whatever becomes of them. Coming after the bus's time-out (which the
  // bus reckons from a moment later than this, hence the margin), and
  // after the bus in each turn, it answers only a call the bus left
  // unanswered.
  constexpr std::uint64_t kMarginMicroseconds = 100'000;
  waiting->deadline = monotonicMicroseconds() + static_cast<std::uint64_t>(timeout.count()) +
                      kMarginMicroseconds;
  if (event_ != nullptr) {
    sd_event_source* overdue = nullptr;
    if (sd_event_add_time(event_, &overdue, CLOCK_MONOTONIC, waiting->deadline, 0,
                          &SessionBus::onCallOverdue, waiting.get()) < 0) {
      return false;
    }
    waiting->overdue.reset(overdue);
    sd_event_source_set_priority(overdue, SD_EVENT_PRIORITY_IDLE);
  }
  sd_bus_slot* slot = nullptr;
  if (sd_bus_call_async(bus_.get(), &slot, call, &SessionBus::onOpenAnswer, waiting.get(),
                        static_cast<std::uint64_t>(timeout.count())) < 0) {
    return false;
  }
  waiting->slot.reset(slot);
  waiting_.push_back(std::move(waiting));
  return true;
}

void SessionBus::finishCall(WaitingCall* call, OpenAnswer answer, const std::string& why) {
  OpenAnswerHandler answered = std::move(call->answered);
  // The call is over: its slot and timer go now (the bus and the loop hold
  // their own references to what is running), before the handler can make
  // new calls, and an answer that still comes is dropped.
  waiting_.remove_if([&](const std::unique_ptr<WaitingCall>& each) { return each.get() == call; });
  answered(answer, why);
}

void SessionBus::finishOverdueCalls(std::uint64_t now) {
  for (auto each = waiting_.begin(); each != waiting_.end();) {
    WaitingCall* call = each->get();
    ++each;
    if (call->deadline > now) continue;
    finishCall(call, OpenAnswer::Failed, overdueText(call->timeout));
    // The handler may have added or answered calls: start again.
    each = waiting_.begin();
  }
}

int SessionBus::onCallOverdue(sd_event_source*, std::uint64_t, void* data) {
  auto* call = static_cast<WaitingCall*>(data);
  SessionBus* bus = call->bus;
  const std::uint64_t number = call->number;
  // The loop may have stopped serving the connection while the answer
  // came: what arrived is read first, and the bus's own time-out may then
  // answer the call itself. Only a call still waiting after that fails here.
  bus->processArrived();
  for (const auto& each : bus->waiting_) {
    if (each->number != number) continue;
    bus->finishCall(each.get(), OpenAnswer::Failed, overdueText(each->timeout));
    break;
  }
  return 0;
}

int SessionBus::onOpenAnswer(sd_bus_message* reply, void* data, sd_bus_error*) {
  auto* call = static_cast<WaitingCall*>(data);
  SessionBus* bus = call->bus;

  const sd_bus_error* error = sd_bus_message_get_error(reply);
  if (error == nullptr || !sd_bus_error_is_set(error)) {
    bus->finishCall(call, OpenAnswer::Taken, "");
    return 0;
  }
  // These say that nothing there takes Open calls, so the URLs were not
  // taken. Any other error, a time-out first of all, leaves that open.
  if (sd_bus_error_has_name(error, SD_BUS_ERROR_SERVICE_UNKNOWN)) {
    bus->finishCall(call, OpenAnswer::NoService, error->message != nullptr ? error->message : "");
    return 0;
  }
  // dbus-daemon's errors for a service file whose program it could not
  // start: nothing took the name, so nothing has the request.
  if (error->name != nullptr &&
      std::string_view(error->name).starts_with("org.freedesktop.DBus.Error.Spawn.")) {
    bus->finishCall(call, OpenAnswer::NotStarted,
                    error->message != nullptr && *error->message != '\0' ? error->message
                                                                          : error->name);
    return 0;
  }
  static constexpr const char* kNotServed[] = {
      SD_BUS_ERROR_UNKNOWN_METHOD, SD_BUS_ERROR_UNKNOWN_OBJECT, SD_BUS_ERROR_UNKNOWN_INTERFACE,
      SD_BUS_ERROR_NAME_HAS_NO_OWNER};
  for (const char* name : kNotServed) {
    if (sd_bus_error_has_name(error, name)) {
      bus->finishCall(call, OpenAnswer::NotServed, "");
      return 0;
    }
  }
  std::string why = error->message != nullptr && *error->message != '\0' ? error->message
                                                                          : error->name;
  if (sd_bus_error_has_name(error, SD_BUS_ERROR_NO_REPLY) ||
      sd_bus_error_has_name(error, SD_BUS_ERROR_TIMEOUT)) {
    why = "no answer (" + why + ")";
  }
  bus->finishCall(call, OpenAnswer::Failed, why);
  return 0;
}

void SessionBus::settleCallsWaiting() {
  while (!waiting_.empty()) {
    finishOverdueCalls(monotonicMicroseconds());
    if (waiting_.empty()) break;
    const int processed = sd_bus_process(bus_.get(), nullptr);
    if (processed > 0) continue;
    // Waits for the next message, the bus's next time-out or the next
    // call's own deadline, whichever comes first.
    int waited = 0;
    if (processed >= 0) {
      std::uint64_t next = UINT64_MAX;
      for (const auto& call : waiting_) next = std::min(next, call->deadline);
      const std::uint64_t now = monotonicMicroseconds();
      waited = sd_bus_wait(bus_.get(), next > now ? next - now : 0);
    }
    if (processed < 0 || (waited < 0 && waited != -EINTR)) {
      // A broken connection: no answer will come for what still waits.
      giveUpCallsWaiting("the session bus connection was lost");
    }
  }
}

void SessionBus::giveUpCallsWaiting(const std::string& why) {
  while (!waiting_.empty()) finishCall(waiting_.front().get(), OpenAnswer::Failed, why);
}

bool SessionBus::exportApplication(const std::string& objectPath, OpenHandler deliver,
                                   std::function<void()> activated, HandOffReport report) {
  deliver_ = std::move(deliver);
  report_ = report;
  activated_ = std::move(activated);
  static const sd_bus_vtable kApplication[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("Open", "asa{sv}", "", &SessionBus::onOpen, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("Activate", "a{sv}", "", &SessionBus::onActivate,
                    SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("ActivateAction", "sava{sv}", "", &SessionBus::onIgnoredCall,
                    SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END};
  sd_bus_slot* slot = nullptr;
  if (sd_bus_add_object_vtable(bus_.get(), &slot, objectPath.c_str(), kApplicationInterface,
                               kApplication, this) < 0) {
    return false;
  }
  objectSlot_.reset(slot);
  return true;
}

bool SessionBus::mayOweAnotherReport() {
  if (report_ == HandOffReport::OnDelivery) return true;
  // A sender that has gone hears nothing more: its report is dropped.
  std::erase_if(reportsOwed_, [](const UniqueFd& report) {
    pollfd ended{report.get(), 0, 0};
    return poll(&ended, 1, 0) != 0;
  });
  return reportsOwed_.size() < kMostReportsOwed;
}

void SessionBus::reportHandedOff() {
  for (const UniqueFd& report : reportsOwed_) sendReport(report, kReportHandedOff);
  reportsOwed_.clear();
}

bool SessionBus::attach(sd_event* loop) {
  if (sd_bus_attach_event(bus_.get(), loop, SD_EVENT_PRIORITY_NORMAL) < 0) return false;
  event_ = loop;
  return true;
}

void SessionBus::processArrived() {
  while (sd_bus_process(bus_.get(), nullptr) > 0) {
  }
}

void SessionBus::flush(std::chrono::milliseconds limit) {
  const std::uint64_t deadline =
      monotonicMicroseconds() + static_cast<std::uint64_t>(limit.count()) * 1000u;
  for (;;) {
    const int events = sd_bus_get_events(bus_.get());
    if (events < 0 || (events & POLLOUT) == 0) return;
    const std::uint64_t now = monotonicMicroseconds();
    if (now >= deadline) return;
    pollfd writable{sd_bus_get_fd(bus_.get()), POLLOUT, 0};
    if (poll(&writable, 1, static_cast<int>((deadline - now + 999) / 1000)) > 0) {
      sd_bus_flush(bus_.get());
    }
  }
}

void SessionBus::emitSignal(const char* path, const char* interface, const char* member,
                            std::chrono::microseconds limit) {
  if (sd_bus_emit_signal(bus_.get(), path, interface, member, nullptr) < 0) return;
  // The bus handles one connection's messages in order, so once it answers a
  // ping it has taken the signal. The ping is bounded; sd_bus_flush is not.
  sd_bus_message* rawPing = nullptr;
  if (sd_bus_message_new_method_call(bus_.get(), &rawPing, "org.freedesktop.DBus",
                                     "/org/freedesktop/DBus", "org.freedesktop.DBus.Peer",
                                     "Ping") < 0) {
    return;
  }
  Message ping(rawPing);
  sd_bus_message* reply = nullptr;
  sd_bus_call(bus_.get(), ping.get(), static_cast<std::uint64_t>(limit.count()), nullptr, &reply);
  sd_bus_message_unref(reply);
}

bool SessionBus::fromSameUser(sd_bus_message* message) {
  sd_bus_creds* raw = nullptr;
  const int queried = sd_bus_query_sender_creds(message, kUserCreds, &raw);
  if (queried >= 0) {
    Creds creds(raw);
    return userOf(creds.get()) == geteuid();
  }
  // The bus can no longer say who sent a call whose sender has left it,
  // as a forwarding process killed just after its call has. Refusing it
  // would lose its URLs: the sender hands nothing off any more. The call
  // then counts as our user's when the bus itself runs as our user, for
  // such a bus admits no other user unless its owner configured it to.
  if (queried != -ENXIO && queried != -ESRCH) return false;
  sd_bus_creds* rawOwner = nullptr;
  if (sd_bus_get_owner_creds(sd_bus_message_get_bus(message), kUserCreds, &rawOwner) < 0) {
    return false;
  }
  Creds owner(rawOwner);
  return userOf(owner.get()) == geteuid();
}

int SessionBus::onOpen(sd_bus_message* message, void* self, sd_bus_error* error) {
  auto* bus = static_cast<SessionBus*>(self);
  if (!fromSameUser(message)) {
    return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED,
                            "URLs are taken only from processes of the same user");
  }
  char** texts = nullptr;
  if (const int result = sd_bus_message_read_strv(message, &texts); result < 0) return result;
  std::vector<std::string> urls;
  for (char** text = texts; text != nullptr && *text != nullptr; ++text) {
    urls.emplace_back(*text);
    free(*text);
  }
  free(texts);
  // A sender that gave up on us has taken its claim back and hands its URLs
  // off itself.
  const PlatformData data = platformDataIn(message);
  // The promise of a report comes before the claim is taken, so that a
  // sender who finds the claim gone also finds the promise.
  UniqueFd report =
      data.claim >= 0 && bus->mayOweAnotherReport() ? reportSocketOf(data.report) : UniqueFd();
  if (report) sendReport(report, kReportWillCome);
  if (data.claim >= 0 && !HandOffClaim::take(data.claim)) {
    return sd_bus_error_set(error, SD_BUS_ERROR_FAILED, "the sender has taken its URLs back");
  }
  // Answered on receipt: from here on the URLs are ours to hand off.
  const int answered = sd_bus_reply_method_return(message, "");
  // Handed to an application's callback, the URLs are handed off: were the
  // sender told only once the callback returned, an application that ended
  // inside it would have them handed again.
  if (report && bus->report_ == HandOffReport::OnDelivery) {
    sendReport(report, kReportHandedOff);
    report = UniqueFd();
  }
  bus->deliver_(urls, data.activation);
  if (report) bus->reportsOwed_.push_back(std::move(report));
  return answered < 0 ? answered : 1;
}

int SessionBus::onIgnoredCall(sd_bus_message* message, void*, sd_bus_error* error) {
  if (!fromSameUser(message)) {
    return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED,
                            "calls are taken only from processes of the same user");
  }
  return sd_bus_reply_method_return(message, "");
}

int SessionBus::onActivate(sd_bus_message* message, void* self, sd_bus_error* error) {
  if (!fromSameUser(message)) {
    return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED,
                            "calls are taken only from processes of the same user");
  }
  const int replied = sd_bus_reply_method_return(message, "");
  auto* bus = static_cast<SessionBus*>(self);
  if (replied >= 0 && bus->activated_) bus->activated_();
  return replied;
}

}  // namespace quorvel::linux_platform
