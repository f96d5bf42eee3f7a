// The single-instance layer against a real, private session bus.
#include "linux/session_bus.h"

#include <poll.h>
#include <sys/socket.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "tests/support/sandbox.h"

namespace quorvel::linux_platform {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::TempFolder;

constexpr const char* kName = "org.quorvel.SessionBusTest";
constexpr const char* kPath = "/org/quorvel/SessionBusTest";

// The call bound of a side that must get its answer for the test to mean
// anything, however loaded the machine: the bus's usual 25 seconds. The
// side goes on as soon as the answer comes; a bound short enough to be
// reached under load would make a slow answer look like a lost one.
constexpr auto kPatient = std::chrono::seconds(25);

TEST(ObjectPath, FollowsTheIdentifierWithDotsAsSlashesAndDashesAsUnderscores) {
  const std::pair<const char*, const char*> cases[] = {
      {"com.ostrawick.QuorvelLauncher", "/com/ostrawick/QuorvelLauncher"},
      {"org.example.my-app", "/org/example/my_app"},
      {"single", "/single"}};
  for (const auto& [identifier, path] : cases) {
    EXPECT_EQ(objectPathOfIdentifier(identifier), path) << identifier;
  }
}

TEST(ApplicationIdentifier, IsAWellKnownBusNameAndNothingElse) {
  const std::pair<std::string, bool> cases[] = {
      {"com.ostrawick.QuorvelLauncher", true},
      {"org.example.my-app", true},
      {"org.example._private", true},
      {"", false},
      {"single", false},          // one element
      {":1.42", false},           // a connection's unique name
      {"org..example", false},    // an empty element
      {"org.3d.Viewer", false},   // an element beginning with a digit
      {"org.example.My App", false},
      {"org.example/App", false},
      {std::string("org.example\0.App", 15), false},
      {"org." + std::string(252, 'a'), false},  // past 255 characters
  };
  for (const auto& [identifier, valid] : cases) {
    EXPECT_EQ(isApplicationIdentifier(identifier), valid) << identifier;
  }
}

// A private bus for the test process; every connection made meanwhile goes
// to it.
class PrivateBus : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto socket = folder.path() / "bus";
    daemon = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork",
                                 "--address=unix:path=" + socket.string()},
        testing::environmentWith({}));
    ASSERT_TRUE(testing::waitUntilListening(socket)) << "the private bus did not start";
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket.string()).c_str(), 1);
  }
  void TearDown() override { daemon.reset(); }

  TempFolder folder;
  std::unique_ptr<Child> daemon;
};

// A holder of the name on a thread of its own, with its own event loop,
// which serves the bus while `serving` is set and records every delivery.
struct Holder {
  std::atomic<bool> ready{false};
  std::atomic<bool> serving{true};
  std::atomic<bool> stop{false};
  // When senders hear their URLs handed off: set `reportNow` to tell them,
  // or stop the holder to end it without a word.
  SessionBus::HandOffReport reporting = SessionBus::HandOffReport::OnDelivery;
  std::atomic<bool> reportNow{false};
  std::mutex mutex;
  std::vector<std::vector<std::string>> deliveries;
  std::vector<Activation> activations;  // one per delivery
  std::thread thread;

  void start() {
    thread = std::thread([this] {
      sd_event* raw = nullptr;
      if (sd_event_new(&raw) < 0) return;
      Event loop(raw);
      auto bus = SessionBus::connect(kPatient);
      if (!bus || !bus->attach(loop.get()) ||
          bus->requestName(kName) != SessionBus::NameRequest::Owned) {
        return;
      }
      bus->exportApplication(
          kPath,
          [this](const std::vector<std::string>& urls, const Activation& activation) {
            std::lock_guard<std::mutex> hold(mutex);
            deliveries.push_back(urls);
            activations.push_back(activation);
          },
          {}, reporting);
      ready = true;
      while (!stop) {
        if (reportNow.exchange(false)) bus->reportHandedOff();
        if (serving) {
          sd_event_run(loop.get(), 20000);
        } else {
          std::this_thread::sleep_for(5ms);
        }
      }
    });
    for (int i = 0; i < 1000 && !ready; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(ready) << "the holder did not take the name";
  }
  // The deliveries so far, once the one holding `last` is among them: the
  // holder answers before it hands off, so the answer can come first.
  std::vector<std::vector<std::string>> receivedThrough(const std::string& last) {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard<std::mutex> hold(mutex);
        for (const auto& delivery : deliveries) {
          if (std::find(delivery.begin(), delivery.end(), last) != delivery.end()) {
            return deliveries;
          }
        }
      }
      std::this_thread::sleep_for(5ms);
    }
    std::lock_guard<std::mutex> hold(mutex);
    return deliveries;
  }
  ~Holder() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
};

std::vector<Url> urls(std::initializer_list<const char*> texts) {
  std::vector<Url> out;
  for (const char* text : texts) out.push_back(*Url::parse(text));
  return out;
}

// A second launcher's end of the exchange: a connection served by a loop.
struct Sender {
  explicit Sender(std::chrono::microseconds timeout) {
    sd_event* raw = nullptr;
    sd_event_new(&raw);
    loop.reset(raw);
    // Only the forwarding call is this impatient: a connection made under
    // the same bound would fail before the race it is here to run.
    bus = SessionBus::connect(timeout, kPatient);
    if (bus) bus->attach(loop.get());
  }
  SessionBus::Forwarded forward(std::vector<Url> what, bool giveUp = false) {
    return bus->forwardURLs(kName, kPath, what, loop.get(), giveUp);
  }
  Event loop;
  std::unique_ptr<SessionBus> bus;
};

TEST_F(PrivateBus, ASecondInstanceFindsTheNameTakenAndTheHolderOwesWhatItAnswered) {
  Holder holder;
  holder.start();
  Sender second(kPatient);
  ASSERT_TRUE(second.bus);
  EXPECT_EQ(second.bus->requestName(kName), SessionBus::NameRequest::TakenByAnother);
  EXPECT_EQ(second.forward(urls({"quorvel://1"})), SessionBus::Forwarded::ByHolder);
  EXPECT_EQ(second.forward(urls({"quorvel://2", "quorvel://3?a=%20"})),
            SessionBus::Forwarded::ByHolder);
  EXPECT_EQ(holder.receivedThrough("quorvel://3?a=%20"),
            (std::vector<std::vector<std::string>>{{"quorvel://1"},
                                                   {"quorvel://2", "quorvel://3?a=%20"}}));
}

TEST_F(PrivateBus, ForwardingToANameThatNobodyHoldsLeavesTheURLsToTheSender) {
  Sender sender(1500ms);
  ASSERT_TRUE(sender.bus);
  EXPECT_EQ(sender.forward(urls({"quorvel://x"})), SessionBus::Forwarded::ByUs);
}

TEST_F(PrivateBus, AFrozenHolderIsGivenUpAndLaterLeavesTheURLsToTheSender) {
  Holder holder;
  holder.serving = false;
  holder.start();
  Sender sender(300ms);
  ASSERT_TRUE(sender.bus);
  EXPECT_EQ(sender.forward(urls({"quorvel://taken-back"})), SessionBus::Forwarded::ByUs);
  // Thawed, the holder reads the old call first: its bus delivers in order.
  holder.serving = true;
  Sender later(kPatient);
  EXPECT_EQ(later.forward(urls({"quorvel://after"})), SessionBus::Forwarded::ByHolder);
  EXPECT_EQ(holder.receivedThrough("quorvel://after"),
            (std::vector<std::vector<std::string>>{{"quorvel://after"}}));
}

TEST_F(PrivateBus, WhoeverWinsTheClaimIsTheOnlyOneToHandOffWhateverTheTiming) {
  Holder holder;
  holder.start();
  // Senders that give up at once, or after a millisecond, race the holder
  // for each claim; every URL must end up with exactly one of the two.
  std::set<std::string> bySenders;
  for (int i = 0; i < 60; ++i) {
    Sender sender(i % 2 == 0 ? 1ms : 1500ms);
    ASSERT_TRUE(sender.bus);
    const std::string text = "quorvel://race/" + std::to_string(i);
    const bool giveUp = i % 3 == 0;
    if (sender.forward(urls({text.c_str()}), giveUp) == SessionBus::Forwarded::ByUs) {
      bySenders.insert(text);
    }
  }
  // The holder has read every earlier call once it answers this one.
  Sender last(kPatient);
  ASSERT_EQ(last.forward(urls({"quorvel://race/end"})), SessionBus::Forwarded::ByHolder);
  std::set<std::string> byHolder;
  for (const auto& delivery : holder.receivedThrough("quorvel://race/end")) {
    for (const auto& text : delivery) EXPECT_TRUE(byHolder.insert(text).second) << text;
  }
  byHolder.erase("quorvel://race/end");
  for (int i = 0; i < 60; ++i) {
    const std::string text = "quorvel://race/" + std::to_string(i);
    EXPECT_NE(bySenders.count(text), byHolder.count(text)) << text;
  }
}

// A holder that reports only once its hand-off is done keeps the sender
// waiting until then, within the sender's call timeout, so that a holder
// killed in between is not taken for one that handed the URLs off.
struct ReportCase {
  const char* name;
  enum { Reports, Ends, StaysSilent } holder;
  std::chrono::milliseconds callTimeout;
  SessionBus::Forwarded expected;
};

class HolderReport : public PrivateBus, public ::testing::WithParamInterface<ReportCase> {};

TEST_P(HolderReport, KeepsTheSenderWaitingUntilTheHolderReportsOrEnds) {
  const ReportCase& row = GetParam();
  Holder holder;
  holder.reporting = SessionBus::HandOffReport::WhenReported;
  holder.start();
  auto forwarded = std::async(std::launch::async, [&] {
    Sender sender(row.callTimeout);
    return sender.bus ? sender.forward(urls({"quorvel://reported"})) : SessionBus::Forwarded::ByUs;
  });
  ASSERT_EQ(holder.receivedThrough("quorvel://reported"),
            (std::vector<std::vector<std::string>>{{"quorvel://reported"}}));
  if (row.holder != ReportCase::StaysSilent) {
    EXPECT_EQ(forwarded.wait_for(200ms), std::future_status::timeout)
        << "the sender went on before the holder had handed the URLs off";
  }
  if (row.holder == ReportCase::Reports) holder.reportNow = true;
  if (row.holder == ReportCase::Ends) {
    holder.stop = true;
    holder.thread.join();
  }
  EXPECT_EQ(forwarded.get(), row.expected);
}

INSTANTIATE_TEST_SUITE_P(
    , HolderReport,
    ::testing::Values(
        ReportCase{"ThatReportsLetsTheSenderEnd", ReportCase::Reports, 25s,
                   SessionBus::Forwarded::ByHolder},
        ReportCase{"ThatEndsFirstTellsTheSenderSo", ReportCase::Ends, 25s,
                   SessionBus::Forwarded::HolderEnded},
        ReportCase{"ThatStaysSilentPastTheCallTimeoutStillOwesTheURLs",
                   ReportCase::StaysSilent, 2s, SessionBus::Forwarded::ByHolder}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// Sends an Open call with a claim and the other end of the returned socket
// as its report socket, and waits for the answer; the socket is closed when
// the Open could not be made.
UniqueFd openWithReport(sd_bus* bus, const char* url) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return {};
  UniqueFd ours(ends[0]);
  const UniqueFd theirs(ends[1]);
  const auto claim = HandOffClaim::create();
  sd_bus_message* rawCall = nullptr;
  if (!claim || sd_bus_message_new_method_call(bus, &rawCall, kName, kPath,
                                               "org.freedesktop.Application", "Open") < 0) {
    return {};
  }
  Message call(rawCall);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const bool answered =
      sd_bus_message_append(call.get(), "as", 1, url) >= 0 &&
      sd_bus_message_append(call.get(), "a{sv}", 2, kClaimKey, "h", claim->descriptor(),
                            kReportKey, "h", theirs.get()) >= 0 &&
      sd_bus_call(bus, call.get(), 0, &error, &reply) >= 0;
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  return answered ? std::move(ours) : UniqueFd();
}

// Whether a report promise waits on `report`.
bool promised(const UniqueFd& report) {
  char got = 0;
  return recv(report.get(), &got, 1, MSG_DONTWAIT) == 1 && got == kReportWillCome;
}

// Each report a holder owes keeps a descriptor until it ends, and Open calls
// from a process of our user may come without end: past its bound, the
// holder promises nothing, so that the sender trusts it at once, and a
// sender that went no longer counts.
TEST_F(PrivateBus, AHolderPromisesNoMoreReportsThanItsBoundToSendersStillWaiting) {
  Holder holder;
  holder.reporting = SessionBus::HandOffReport::WhenReported;
  holder.start();
  sd_bus* raw = nullptr;
  ASSERT_GE(sd_bus_open_user(&raw), 0);
  const Bus caller(raw);
  std::vector<UniqueFd> waiting;
  std::size_t promises = 0;
  for (std::size_t i = 0; i < kMostReportsOwed + 50; ++i) {
    waiting.push_back(openWithReport(caller.get(), "quorvel://flood"));
    ASSERT_TRUE(waiting.back());
    if (promised(waiting.back())) ++promises;
  }
  EXPECT_EQ(promises, kMostReportsOwed);

  // Past the bound a launcher's forwarded URLs are still taken, at once.
  Sender sender(kPatient);
  ASSERT_TRUE(sender.bus);
  EXPECT_EQ(sender.forward(urls({"quorvel://past-the-bound"})), SessionBus::Forwarded::ByHolder);
  EXPECT_EQ(holder.receivedThrough("quorvel://past-the-bound").back(),
            std::vector<std::string>{"quorvel://past-the-bound"});

  waiting.clear();
  const UniqueFd next = openWithReport(caller.get(), "quorvel://after-they-went");
  ASSERT_TRUE(next);
  EXPECT_TRUE(promised(next));
}

TEST_F(PrivateBus, AnOpenWithoutAClaimAsOtherClientsSendItIsOwedByTheHolder) {
  Holder holder;
  holder.start();
  const testing::Finished call =
      Child({"/usr/bin/gdbus", "call", "--session", "--dest", kName, "--object-path", kPath,
             "--method", "org.freedesktop.Application.Open", "['quorvel://plain']", "{}"},
            testing::environmentWith({}))
          .wait(10s);
  EXPECT_EQ(call.status, 0) << call.output;
  EXPECT_EQ(holder.receivedThrough("quorvel://plain"),
            (std::vector<std::vector<std::string>>{{"quorvel://plain"}}));
}

// An Open whose sender is gone from the bus before the holder reads it, as
// when a forwarding launcher or second instance is killed right after its
// call: the sender hands nothing off any more, so the holder must.
struct LeftCase {
  const char* name;
  bool claim;
};

class SenderLeft : public PrivateBus, public ::testing::WithParamInterface<LeftCase> {};

TEST_P(SenderLeft, AnOpenWhoseSenderLeftBeforeItWasReadIsOwedByTheHolder) {
  Holder holder;
  holder.serving = false;
  holder.start();
  sd_bus* raw = nullptr;
  ASSERT_GE(sd_bus_open_user(&raw), 0);
  Bus sender(raw);
  sd_bus_message* rawCall = nullptr;
  ASSERT_GE(sd_bus_message_new_method_call(sender.get(), &rawCall, kName, kPath,
                                           "org.freedesktop.Application", "Open"),
            0);
  Message call(rawCall);
  ASSERT_GE(sd_bus_message_append(call.get(), "as", 1, "quorvel://sender-left"), 0);
  ASSERT_GE(sd_bus_message_open_container(call.get(), 'a', "{sv}"), 0);
  const auto claim = HandOffClaim::create();
  ASSERT_TRUE(claim);
  if (GetParam().claim) {
    ASSERT_GE(sd_bus_message_append(call.get(), "{sv}", kClaimKey, "h", claim->descriptor()), 0);
  }
  ASSERT_GE(sd_bus_message_close_container(call.get()), 0);
  ASSERT_GE(sd_bus_send(sender.get(), call.get(), nullptr), 0);
  ASSERT_GE(sd_bus_flush(sender.get()), 0);
  // Gone, as a killed process is: the bus has seen it leave.
  const std::string unique = [&] {
    const char* name = nullptr;
    sd_bus_get_unique_name(sender.get(), &name);
    return std::string(name != nullptr ? name : "");
  }();
  sd_bus_close(sender.get());
  Sender asker(1500ms);
  ASSERT_TRUE(asker.bus);
  for (int i = 0; i < 1000; ++i) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const int asked = sd_bus_call_method(asker.bus->connection(), "org.freedesktop.DBus",
                                         "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                         "NameHasOwner", &error, &reply, "s", unique.c_str());
    sd_bus_error_free(&error);
    int has = 1;
    if (asked >= 0) sd_bus_message_read(reply, "b", &has);
    sd_bus_message_unref(reply);
    if (has == 0) break;
    std::this_thread::sleep_for(5ms);
  }
  holder.serving = true;
  EXPECT_EQ(holder.receivedThrough("quorvel://sender-left"),
            (std::vector<std::vector<std::string>>{{"quorvel://sender-left"}}));
}

INSTANTIATE_TEST_SUITE_P(, SenderLeft,
                         ::testing::Values(LeftCase{"WithAClaim", true},
                                           LeftCase{"WithoutAClaim", false}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// Tokens let the opened window come forward; a forwarding launcher passes
// on its own, and the holder reads a desktop's, keeping only plain tokens.
TEST_F(PrivateBus, ActivationTokensTravelWithAnOpenCall) {
  Holder holder;
  holder.start();
  setenv("XDG_ACTIVATION_TOKEN", "wayland-token-1", 1);
  setenv("DESKTOP_STARTUP_ID", "x11 id with spaces", 1);
  Sender sender(kPatient);
  ASSERT_EQ(sender.forward(urls({"quorvel://forwarded"})), SessionBus::Forwarded::ByHolder);
  unsetenv("XDG_ACTIVATION_TOKEN");
  unsetenv("DESKTOP_STARTUP_ID");
  const testing::Finished call =
      Child({"/usr/bin/gdbus", "call", "--session", "--dest", kName, "--object-path", kPath,
             "--method", "org.freedesktop.Application.Open", "['quorvel://from-desktop']",
             "{'desktop-startup-id': <'host_TIME42'>, 'activation-token': <7>}"},
            testing::environmentWith({}))
          .wait(10s);
  EXPECT_EQ(call.status, 0) << call.output;
  holder.receivedThrough("quorvel://from-desktop");
  std::lock_guard<std::mutex> hold(holder.mutex);
  ASSERT_EQ(holder.activations.size(), 2u);
  EXPECT_EQ(holder.activations[0].activationToken, "wayland-token-1");
  EXPECT_FALSE(holder.activations[0].desktopStartupId);
  EXPECT_FALSE(holder.activations[1].activationToken);
  EXPECT_EQ(holder.activations[1].desktopStartupId, "host_TIME42");
}

TEST_F(PrivateBus, WithoutABusThereIsNoConnection) {
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  EXPECT_FALSE(SessionBus::connect(1500ms));
}

}  // namespace
}  // namespace quorvel::linux_platform
