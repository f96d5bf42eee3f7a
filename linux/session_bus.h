// The launcher's single instance on the user's session bus: the well-known
// name, the org.freedesktop.Application object that takes further URLs, the
// forwarding call a second launcher makes instead of handling its URLs, and
// the broadcast.
//
// Each forwarded URL is handed off exactly once. The sender passes, with its
// Open call, a claim: an eventfd holding 1, which only one reader can take.
// The holder takes it before it answers and from then on owes the hand-off;
// a sender that got no answer in time takes the claim itself, and if it
// still can, hands the URLs off itself. Whoever wins the claim hands off;
// the other does nothing, whatever the timing of the two.
#pragma once

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "linux/activation.h"
#include "linux/handles.h"
#include "values/url.h"

namespace quorvel::linux_platform {

// The object path of an application identifier: a leading slash, dots as
// slashes, '-' as '_' ("com.ostrawick.QuorvelLauncher" gives
// "/com/ostrawick/QuorvelLauncher").
std::string objectPathOfIdentifier(std::string_view identifier);

// Whether `identifier` can be an application's name on the bus: a valid
// well-known name (dot-separated elements of letters, digits, '_' and '-',
// none beginning with a digit), the desktop's rule for application ids.
bool isApplicationIdentifier(std::string_view identifier);

// The platform-data key under which a forwarded Open carries its claim.
inline constexpr const char* kClaimKey = "quorvel-hand-off-claim";

// The platform-data key under which a forwarded Open carries one end of a
// local stream socket pair on which the holder reports: kReportWillCome
// before it takes the claim, kReportHandedOff once the URLs are handed off.
// The socket's end without kReportHandedOff means that the holder ended
// before then.
inline constexpr const char* kReportKey = "quorvel-hand-off-report";
inline constexpr char kReportWillCome = 'A';
inline constexpr char kReportHandedOff = 'D';
// The most reports a holder owes at once to senders still waiting. Each
// holds a descriptor until the holder ends; past this many, a sender is
// promised nothing and trusts the holder at once, as it trusts one that
// never reports, so that Open calls cannot use up the holder's descriptors.
inline constexpr std::size_t kMostReportsOwed = 64;

// The claim on one forwarded delivery: an eventfd that one reader empties.
class HandOffClaim {
 public:
  // A new claim; absent when the system cannot make one.
  static std::optional<HandOffClaim> create();
  // Takes the claim behind `fd`, which may belong to another process: true
  // for the one caller that finds it still there. Never blocks.
  static bool take(int fd);
  int descriptor() const { return fd_.get(); }

 private:
  explicit HandOffClaim(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

class SessionBus {
 public:
  // A connection to the session bus of the user; null when there is none,
  // or when the bus does not complete the set-up (authentication included)
  // within `setupLimit`, which is `callTimeout` when not given. Every
  // method call on it is bounded by `callTimeout`.
  static std::unique_ptr<SessionBus> connect(
      std::chrono::microseconds callTimeout,
      std::optional<std::chrono::microseconds> setupLimit = std::nullopt);
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  enum class NameRequest { Owned, TakenByAnother, Failed };
  // Asks for the well-known `name` without queueing for it.
  NameRequest requestName(const std::string& name);

  // Gives the name up and waits (bounded) until the bus has done so; every
  // call routed to us by that name before then has arrived by then.
  void releaseName(const std::string& name);

  // Who hands off the URLs of a forwarding call.
  enum class Forwarded {
    ByHolder,     // the holder took them, and has handed them off or still owes them
    ByUs,         // they are ours
    HolderEnded,  // the holder took them and ended before it had handed them off
  };
  // Calls org.freedesktop.Application.Open with the URLs on the holder of
  // `name`, with a claim, and serves `loop` (without one, the bus alone)
  // while it waits for the answer, until the call timeout, until `giveUp`
  // turns true, or until the loop fails. The holder must run
  // as the same user, so that URLs, which may carry sign-in codes, go
  // nowhere else. Unless the holder took the claim, the URLs are ours. The
  // call carries this process's activation tokens. A holder that took them
  // and promised a report is then waited for, serving `loop` the same way,
  // until it reports them handed off or ends, within the same call timeout
  // and until `giveUp`: the wait as a whole never outlasts the timeout, and
  // a holder that has not reported by then still owes the URLs.
  Forwarded forwardURLs(const std::string& name, const std::string& objectPath,
                        const std::vector<Url>& urls, sd_event* loop, const bool& giveUp);

  // The process that holds `name`, as the bus knows it.
  struct NameOwner {
    std::string uniqueName;
    int processIdentifier = 0;  // 0 when the bus does not say
  };
  // The holder of `name` when it has one that runs as this user; absent when
  // nobody holds it, the bus cannot say, it runs as someone else, to whom
  // URLs, which may carry sign-in codes, must not go, or it is this very
  // connection.
  std::optional<NameOwner> ownerOf(const std::string& name);

  // Whether `name` has an owner on the bus, whoever it is.
  bool hasOwner(const std::string& name);

  // How an application's running instance took an Open call.
  enum class OpenAnswer {
    Taken,      // it answered: the URLs are its own now
    NotServed,  // it serves no org.freedesktop.Application there, or is gone
    NoService,  // nobody owns the name and the bus has no service file to start
    NotStarted,  // the bus has a service file but could not start its program
    Failed,     // a time-out or any other error: it may still have them
  };
  using OpenAnswerHandler = std::function<void(OpenAnswer answer, const std::string& why)>;
  // Calls org.freedesktop.Application.Open with `urls` and `activation` as
  // platform data on `destination` (a unique name) at `objectPath`, waiting
  // at most `timeout` without blocking: `answered` runs later, on the loop
  // the bus is attached to, once, with the answer and, for an error, the
  // bus's words for it. The bound holds even when the connection stops
  // being served: past it the call fails (Failed) whatever the bus does.
  // False, and `answered` never runs, when the call cannot be sent.
  bool openURLs(const std::string& destination, const std::string& objectPath,
                const std::vector<std::string>& urls, const Activation& activation,
                std::chrono::microseconds timeout, OpenAnswerHandler answered);

  // Calls org.freedesktop.Application.Activate with `activation` as
  // platform data on `destination` at `objectPath`, as `openURLs` calls
  // Open: the same answers, the same bound, the same waiting. Both let the
  // bus start the owner of a well-known `destination` from its service file.
  bool activate(const std::string& destination, const std::string& objectPath,
                const Activation& activation, std::chrono::microseconds timeout,
                OpenAnswerHandler answered);

  // Asks the bus to start the program of the well-known `name` from its
  // service file, unless the name has an owner already
  // (org.freedesktop.DBus.StartServiceByName). `answered` gets Taken once
  // the name has an owner, whoever it is: the caller checks who before it
  // sends anything; NoService when nobody owns it and no service file
  // starts it; NotStarted when the service file's program could not be
  // started (it is missing, cannot run, or ended without taking the name);
  // Failed when the start failed otherwise or timed out. False when the
  // call could not be sent.
  bool startService(const std::string& name, std::chrono::microseconds timeout,
                    OpenAnswerHandler answered);

  // Whether an Open call made with `openURLs` still waits for its answer.
  bool hasCallsWaiting() const { return !waiting_.empty(); }

  // Serves the bus, without the loop, until every call made with
  // `openURLs` has its answer (each is bounded by its own time-out); the
  // handlers run meanwhile. A connection that breaks answers them all.
  void settleCallsWaiting();

  // Answers every call still waiting as failed (Failed, with `why`) now,
  // and drops whatever answer comes later: for a process told to end,
  // which does not wait out an application that may never answer.
  void giveUpCallsWaiting(const std::string& why);

  // `deliver` gets the texts of one Open call, as sent, after the call is
  // answered; from then on they are owed. With them come the activation
  // tokens of the call's platform data. Calls from processes of other
  // users, and calls whose sender already took its claim back, never reach
  // it. A call whose sender has left the bus before it is read counts as
  // our user's when the bus runs as our user.
  using OpenHandler =
      std::function<void(const std::vector<std::string>& urls, const Activation& activation)>;
  // When the sender of an Open call hears that its URLs are handed off: as
  // `deliver` gets them (an application's callback has them then), or at
  // the next `reportHandedOff`.
  enum class HandOffReport { OnDelivery, WhenReported };
  // Exports org.freedesktop.Application at `objectPath`. Activate, from a
  // process of our user, is answered and then calls `activated` when there
  // is one; ActivateAction is answered and does nothing. False when the bus
  // refuses.
  bool exportApplication(const std::string& objectPath, OpenHandler deliver,
                         std::function<void()> activated = {},
                         HandOffReport report = HandOffReport::OnDelivery);

  // Tells the sender of every Open call delivered since the last report
  // that its URLs are handed off. Senders not yet told when this object
  // goes hear that their URLs were not.
  void reportHandedOff();

  // Lets `loop` serve the bus from now on, and bound each call's wait with
  // a timer of its own. False when it cannot.
  bool attach(sd_event* loop);

  // Handles every message that has already arrived, without waiting.
  void processArrived();

  // Sends what is queued, waiting at most `limit` for the bus to take it.
  void flush(std::chrono::milliseconds limit);

  // Broadcasts a signal with no arguments and returns once the bus has
  // taken it, or after `limit`.
  void emitSignal(const char* path, const char* interface, const char* member,
                  std::chrono::microseconds limit);

  // The connection itself, for a caller that polls and processes it in a
  // main loop of its own (the host library's receiver). Owned by this object.
  sd_bus* connection() const { return bus_.get(); }

 private:
  explicit SessionBus(Bus bus) : bus_(std::move(bus)) {}
  // Waits for the report of a holder that promised one on `report`, until
  // `deadline` on the monotonic clock, in microseconds.
  static Forwarded awaitReport(const UniqueFd& report, sd_event* loop, const bool& giveUp,
                               std::uint64_t deadline);
  // Whether an Open call may yet be promised a report: always when reports
  // go out on delivery, and otherwise while fewer than kMostReportsOwed
  // senders still wait for theirs. Drops the reports of senders that went.
  bool mayOweAnotherReport();
  static int onOpen(sd_bus_message* message, void* self, sd_bus_error* error);
  static int onIgnoredCall(sd_bus_message* message, void* self, sd_bus_error* error);
  static int onActivate(sd_bus_message* message, void* self, sd_bus_error* error);
  static bool fromSameUser(sd_bus_message* message);
  static int onOpenAnswer(sd_bus_message* reply, void* waiting, sd_bus_error* error);
  static int onCallOverdue(sd_event_source* source, std::uint64_t usec, void* waiting);
  // Sends `call` and keeps it waiting for its answer, which goes to `answered`.
  bool callWaiting(sd_bus_message* call, std::chrono::microseconds timeout,
                   OpenAnswerHandler answered);

  // One Open call of ours still waiting for its answer.
  struct WaitingCall {
    SessionBus* bus = nullptr;
    OpenAnswerHandler answered;
    Slot slot;
    // When the call has waited its time (CLOCK_MONOTONIC), and how long that is.
    std::uint64_t deadline = 0;
    std::chrono::microseconds timeout{0};
    // Which call of this connection it is, from 1.
    std::uint64_t number = 0;
    // The loop's timer for `deadline`, which answers the call should the
    // bus never do so (a connection the loop no longer serves).
    EventSource overdue;
  };
  // Takes `call` out of those waiting (its slot and timer go with it) and
  // gives its handler `answer`.
  void finishCall(WaitingCall* call, OpenAnswer answer, const std::string& why);
  // Answers, as failed, every call whose deadline has passed by `now`.
  void finishOverdueCalls(std::uint64_t now);

  Bus bus_;
  // The loop the bus is attached to; null before `attach`.
  sd_event* event_ = nullptr;
  std::uint64_t callsMade_ = 0;
  Slot objectSlot_;
  OpenHandler deliver_;
  HandOffReport report_ = HandOffReport::OnDelivery;
  std::vector<UniqueFd> reportsOwed_;
  std::function<void()> activated_;
  // Released before the connection, which cancels what still waits.
  std::list<std::unique_ptr<WaitingCall>> waiting_;
};

}  // namespace quorvel::linux_platform
