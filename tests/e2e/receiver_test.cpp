// The receiver: the demo host and the library in this process, reached
// by real launchers on every road in a private session.
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>
#include <thread>

#include "store/entry_key.h"
#include "tests/e2e/host_side.h"

namespace quorvel::testing {
namespace {

// The demo host in a bundle that names itself on the bus: it gets its links
// through the receiver.
class Receiver : public HostSide {
 protected:
  static constexpr const char* kIdentifier = "com.example.Receiver";

  void SetUp() override {
    HostSide::SetUp();
    fs::create_directories(program.parent_path());
    fs::copy_file(QUORVEL_DEMO_HOST, program);
    writeFile(app / "Contents/Info.plist",
              std::string("<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>") +
                  kIdentifier + "</string></dict></plist>");
  }

  // A URL waiting in the receiver's record, as the launcher leaves it.
  void recordWaiting(const std::string& url) const {
    writeFile(hostStore, "<plist version=\"1.0\"><dict><key>" + entryKey(app.string()) +
                             "</key><dict><key>QuorvelURIs</key><array><string>" + url +
                             "</string></array></dict></dict></plist>");
  }

  // A URL handed on leaves the record once the host's callback has
  // returned, a moment after the host said it received it.
  bool waitUntilRecordLacks(const std::string& url) const {
    for (int i = 0; i < 500; ++i) {
      if (readFile(hostStore).value_or("").find(url) == std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::map<std::string, std::string> withToken(const std::string& token) const {
    return environment({{"XDG_ACTIVATION_TOKEN", token}, {"DESKTOP_STARTUP_ID", "<unset>"}});
  }

  std::size_t runningCopies() const { return processesWhere(executableIs(program)).size(); }

  fs::path app = bundle("Receiver");
  fs::path program = app / "Contents/MacOS/Receiver";
};

struct StartCase {
  const char* name;
  bool bus;
  const char* startLine;  // after "started as <bundle>"
};

class ReceiverStart : public Receiver, public ::testing::WithParamInterface<StartCase> {};

// Its own arguments first, with its own token, then its record; options
// are not links, and a reference without a scheme is one, as the launcher
// delivers it.
TEST_P(ReceiverStart, TheFirstInstanceGetsItsArgumentsThenItsRecord) {
  const StartCase& c = GetParam();
  if (c.bus) startBus();
  recordWaiting("rcv://waiting");
  Child first({program.string(), "rcv://first", "--new-window", "notes.txt"},
              withToken("token-of-the-first"));
  ASSERT_TRUE(waitForHostLine("demo host: received rcv://waiting"));
  const std::string log = readFile(hostLog).value_or("");
  EXPECT_EQ(log.find("demo host: started as " + app.string() + c.startLine + "\n"), 0u) << log;
  const auto argument = log.find("demo host: received rcv://first with activation token "
                                 "token-of-the-first\n"
                                 "demo host: received notes.txt with activation token "
                                 "token-of-the-first\n");
  ASSERT_NE(argument, std::string::npos) << log;
  EXPECT_LT(argument, log.find("demo host: received rcv://waiting\n"));
  EXPECT_EQ(hostLogCount("received"), 3u) << log;
  EXPECT_EQ(readFile(hostStore).value_or("").find("rcv://waiting"), std::string::npos);
  // Without a bus there is nothing to wait for: the host ends.
  EXPECT_EQ(first.runningAfter(200ms), c.bus);
}

INSTANTIATE_TEST_SUITE_P(, ReceiverStart,
                         ::testing::Values(StartCase{"OnTheBus", true, ", listening"},
                                           StartCase{"WithoutABus", false,
                                                     ", without a session bus"}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// A second start hands its links to the first with its own token and ends;
// an Open call carries its token too, and a broadcast brings the record.
TEST_F(Receiver, ASecondInstanceForwardsItsArgumentsAndEveryRoadArrivesOnce) {
  startBus();
  Child first({program.string()}, withToken("token-of-the-first"));
  ASSERT_TRUE(waitForHostLine("demo host: started as " + app.string() + ", listening"));

  const Finished second = Child({program.string(), "rcv://second", "-x"},
                                withToken("token-of-the-second"))
                              .wait();
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.output,
            "demo host: handed its links to the running instance\ndemo host: ends\n");
  EXPECT_TRUE(
      waitForHostLine("demo host: received rcv://second with activation token token-of-the-second"));

  const Finished call =
      run({"/usr/bin/gdbus", "call", "--session", "--dest", kIdentifier, "--object-path",
           "/com/example/Receiver", "--method", "org.freedesktop.Application.Open",
           "['rcv://by-open']", "{'activation-token': <'token-of-the-call'>}"});
  EXPECT_EQ(call.output, "()\n");
  EXPECT_TRUE(
      waitForHostLine("demo host: received rcv://by-open with activation token token-of-the-call"));

  recordWaiting("rcv://recorded");
  EXPECT_EQ(run({"/usr/bin/dbus-send", "--session", "--type=signal", kNotificationPath,
                 std::string(kNotificationInterface) + "." + kOpenURLNotification})
                .status,
            0);
  EXPECT_TRUE(waitForHostLine("demo host: received rcv://recorded"));
  // Each once, in the one instance.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(hostLogCount("received"), 3u) << readFile(hostLog).value_or("");
  EXPECT_EQ(hostLogCount("demo host: started"), 1u);
  EXPECT_EQ(runningCopies(), 1u);
}

// A launcher that has the bus start the host records the URL, then calls
// Activate: a host that took its name meanwhile, and its record before the
// URL was written, takes the record on that call, as on a broadcast.
TEST_F(Receiver, AnActivateCallBringsTheRecordAsABroadcastDoes) {
  startBus();
  Child first({program.string()}, environment());
  ASSERT_TRUE(waitForHostLine("demo host: started as " + app.string() + ", listening"));
  recordWaiting("rcv://recorded-while-starting");
  const Finished call =
      run({"/usr/bin/gdbus", "call", "--session", "--dest", kIdentifier, "--object-path",
           "/com/example/Receiver", "--method", "org.freedesktop.Application.Activate", "{}"});
  EXPECT_EQ(call.output, "()\n");
  EXPECT_TRUE(waitForHostLine("demo host: received rcv://recorded-while-starting"));
  EXPECT_TRUE(waitUntilRecordLacks("rcv://recorded-while-starting"));
}

// The library's own status for a second instance: forwarded, no receiver,
// no callback; the running instance has the links.
TEST_F(Receiver, ASecondReceiverInThisProcessReturnsForwarded) {
  startBus();
  Child first({program.string()}, environment());
  ASSERT_TRUE(waitForHostLine("demo host: started as " + app.string() + ", listening"));
  useSessionHere();
  setenv("XDG_ACTIVATION_TOKEN", "token-of-this-process", 1);
  quorvel_host* library = nullptr;
  ASSERT_EQ(quorvel_host_new(nullptr, &library, nullptr), QUORVEL_OK);
  std::vector<std::string> handed;
  const auto note = [](const char* const* urls, size_t count, const char*, void* into) {
    static_cast<std::vector<std::string>*>(into)->insert(
        static_cast<std::vector<std::string>*>(into)->end(), urls, urls + count);
  };
  std::string arg0 = "receiver", arg1 = "rcv://from-the-library";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  quorvel_receiver* receiver = nullptr;
  quorvel_error error{};
  EXPECT_EQ(quorvel_receiver_new(library, app.c_str(), 2, argv, note, &handed, &receiver, &error),
            QUORVEL_FORWARDED)
      << error.message;
  unsetenv("XDG_ACTIVATION_TOKEN");
  EXPECT_EQ(receiver, nullptr);
  EXPECT_TRUE(handed.empty());
  EXPECT_TRUE(waitForHostLine(
      "demo host: received rcv://from-the-library with activation token token-of-this-process"));
  quorvel_host_free(library);
}

// Launchers at once, some sending over the bus to the running instance,
// some recording for it: each URL reaches the one instance once.
TEST_F(Receiver, LaunchersAtOnceReachTheRunningReceiverByEveryRoadEachURLOnce) {
  startBus();
  ASSERT_EQ(ctl({"scheme", "add", "rcv", app.string()}).status, 0);
  ASSERT_EQ(ctl({"scheme", "add", "rcs", app.string(), "--sandboxed"}).status, 0);
  Child first({program.string()}, environment());
  ASSERT_TRUE(
      waitForHostLine("demo host: started as " + app.string() + " (sandboxed), listening"));
  constexpr int kEach = 8;
  std::vector<std::unique_ptr<Child>> launchers;
  for (int i = 0; i < kEach; ++i) {
    for (const char* scheme : {"rcv", "rcs"}) {
      launchers.push_back(std::make_unique<Child>(
          std::vector<std::string>{launcher.string(),
                                   std::string(scheme) + "://url/" + std::to_string(i)},
          environment()));
    }
  }
  for (auto& child : launchers) EXPECT_EQ(child->wait(30s).status, 0);
  for (int i = 0; i < kEach; ++i) {
    for (const char* scheme : {"rcv", "rcs"}) {
      const std::string line =
          "demo host: received " + std::string(scheme) + "://url/" + std::to_string(i);
      EXPECT_TRUE(waitForHostLine(line)) << line;
    }
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(hostLogCount("received"), 2u * kEach) << readFile(hostLog).value_or("");
  EXPECT_EQ(hostLogCount("demo host: started"), 1u);
  EXPECT_EQ(runningCopies(), 1u);
}

// A receiver made in this process on the session's bus, and what its
// callback was handed.
class InProcessReceiver : public Receiver {
 protected:
  void TearDown() override {
    quorvel_receiver_free(receiver);
    quorvel_host_free(library);
    Receiver::TearDown();
  }

  quorvel_status start(std::vector<std::string> arguments = {}, quorvel_receiver** into = nullptr) {
    useSessionHere();
    if (library == nullptr) {
      EXPECT_EQ(quorvel_host_new(nullptr, &library, nullptr), QUORVEL_OK);
    }
    arguments.insert(arguments.begin(), "receiver");
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    return quorvel_receiver_new(library, app.c_str(), static_cast<int>(arguments.size()),
                                argv.data(), &InProcessReceiver::onLinks, this,
                                into != nullptr ? into : &receiver, &error);
  }

  // Dispatches whenever the poll descriptor is readable, watching it for
  // POLLIN alone, until `done` or ten seconds have passed.
  bool serveUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      pollfd ready{quorvel_receiver_poll_fd(receiver), POLLIN, 0};
      if (poll(&ready, 1, 50) > 0) {
        EXPECT_EQ(quorvel_receiver_dispatch(receiver, &error), QUORVEL_OK) << error.message;
      }
    }
    return true;
  }

  // An Open call from another process, which this one answers while it
  // serves: wait for it after serving.
  std::unique_ptr<Child> callOpen(const std::string& urls) const {
    return std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/gdbus", "call", "--session", "--dest", kIdentifier,
                                 "--object-path", "/com/example/Receiver", "--method",
                                 "org.freedesktop.Application.Open", urls, "{}"},
        environment());
  }

  Finished broadcast() const {
    return run({"/usr/bin/dbus-send", "--session", "--type=signal", kNotificationPath,
                std::string(kNotificationInterface) + "." + kOpenURLNotification});
  }

  static void onLinks(const char* const* urls, size_t count, const char*, void* self) {
    auto& test = *static_cast<InProcessReceiver*>(self);
    test.handed.insert(test.handed.end(), urls, urls + count);
    if (test.handBack) {
      EXPECT_EQ(quorvel_receiver_put_back(test.receiver, urls, count, nullptr), QUORVEL_OK);
    }
    if (test.insideCallback) {
      const auto inside = std::move(test.insideCallback);
      test.insideCallback = nullptr;
      inside();
    }
  }

  quorvel_host* library = nullptr;
  quorvel_receiver* receiver = nullptr;
  quorvel_error error{};
  std::vector<std::string> handed;
  bool handBack = false;
  // Run once, inside the next callback, as a loop of the host's own would.
  std::function<void()> insideCallback;
};

// A loop that the callback runs (a modal dialog's) dispatches from inside
// it while a second link arrives, by an Open call or by the record and a
// broadcast: that dispatch handles nothing, fails nothing and does not
// wait, the descriptors stay quiet meanwhile, and the second link is
// handed on once the callback has returned, each link once.
struct NestedCase {
  const char* name;
  bool byRecord;
};

class NestedDispatch : public InProcessReceiver,
                       public ::testing::WithParamInterface<NestedCase> {};

TEST_P(NestedDispatch, HandlesNothingAndTheLinkThatCameIsHandedOnAfterTheCallback) {
  startBus();
  ASSERT_EQ(start(), QUORVEL_OK) << error.message;
  const bool byRecord = GetParam().byRecord;
  const auto send = [&](const std::string& url) -> std::unique_ptr<Child> {
    if (!byRecord) return callOpen("['" + url + "']");
    recordWaiting(url);
    EXPECT_EQ(broadcast().status, 0);
    return nullptr;
  };
  std::unique_ptr<Child> second;
  quorvel_status nested = QUORVEL_ERROR_BUS;
  std::string nestedMessage;
  std::chrono::steady_clock::duration took{};
  bool quiet = false;
  short events = -1;
  insideCallback = [&] {
    second = send("rcv://second");
    pollfd arrived{quorvel_receiver_fd(receiver), POLLIN, 0};
    EXPECT_EQ(poll(&arrived, 1, 5000), 1);
    quorvel_error nestedError{};
    const auto before = std::chrono::steady_clock::now();
    nested = quorvel_receiver_dispatch(receiver, &nestedError);
    took = std::chrono::steady_clock::now() - before;
    nestedMessage = nestedError.message;
    pollfd ready{quorvel_receiver_poll_fd(receiver), POLLIN, 0};
    quiet = poll(&ready, 1, 100) == 0;
    events = quorvel_receiver_events(receiver);
  };
  const auto first = send("rcv://first");
  ASSERT_TRUE(serveUntil([&] { return handed.size() >= 2; })) << handed.size();
  serveUntil([] { return false; }, 300ms);
  EXPECT_EQ(nested, QUORVEL_OK) << nestedMessage;
  EXPECT_LT(took, 1s);
  EXPECT_TRUE(quiet);
  EXPECT_EQ(events, 0);
  EXPECT_EQ(handed, (std::vector<std::string>{"rcv://first", "rcv://second"}));
  for (Child* call : {first.get(), second.get()}) {
    if (call != nullptr) {
      EXPECT_EQ(call->wait().output, "()\n");
    }
  }
}

// The bus closes while a loop inside the callback dispatches: that loop is
// not woken without end meanwhile, and once the callback has returned the
// host hears that the bus closed.
TEST_F(InProcessReceiver, ABusThatClosesWhileTheCallbackRunsALoopDoesNotWakeItWithoutEnd) {
  startBus();
  ASSERT_EQ(start(), QUORVEL_OK) << error.message;
  int wakeups = 0;
  insideCallback = [&] {
    bus->signal(SIGKILL);
    bus->wait();
    const auto until = std::chrono::steady_clock::now() + 500ms;
    while (std::chrono::steady_clock::now() < until) {
      pollfd ready{quorvel_receiver_poll_fd(receiver), POLLIN, 0};
      if (poll(&ready, 1, 50) > 0) {
        ++wakeups;
        EXPECT_EQ(quorvel_receiver_dispatch(receiver, nullptr), QUORVEL_OK);
      }
    }
  };
  const auto call = callOpen("['rcv://before-the-end']");
  pollfd ready{quorvel_receiver_poll_fd(receiver), POLLIN, 0};
  quorvel_status status = QUORVEL_OK;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (handed.empty() && std::chrono::steady_clock::now() < deadline) {
    if (poll(&ready, 1, 50) > 0) status = quorvel_receiver_dispatch(receiver, &error);
  }
  EXPECT_EQ(handed, std::vector<std::string>{"rcv://before-the-end"});
  EXPECT_LT(wakeups, 10);
  // The host hears that the bus closed: from the dispatch that ran the
  // callback, or at the next wake-up, which comes at once.
  if (status == QUORVEL_OK) {
    EXPECT_EQ(poll(&ready, 1, 1000), 1);
    status = quorvel_receiver_dispatch(receiver, &error);
  }
  EXPECT_EQ(status, QUORVEL_ERROR_BUS);
}

INSTANTIATE_TEST_SUITE_P(, NestedDispatch,
                         ::testing::Values(NestedCase{"ByAnOpenCall", false},
                                           NestedCase{"ByTheRecord", true}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// Replies that the socket cannot take at once wait in the connection; the
// loop outside still waits only to read the poll descriptor, which turns
// readable when the socket can be written again. The bus is stopped while
// the receiver answers pings (which it answers by itself, asking the bus
// nothing), so that its replies cannot leave at once.
TEST_F(InProcessReceiver, ThePollDescriptorWantsOnlyReadingWhileRepliesWaitToBeWritten) {
  startBus();
  ASSERT_EQ(start(), QUORVEL_OK) << error.message;
  const int socket = quorvel_receiver_fd(receiver);
  const int small = 1024;
  ASSERT_EQ(setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);

  sd_bus* client = nullptr;
  ASSERT_GE(sd_bus_open_user(&client), 0);
  constexpr int kCalls = 200;
  int replies = 0;
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_GE(sd_bus_call_method_async(
                  client, nullptr, kIdentifier, "/com/example/Receiver",
                  "org.freedesktop.DBus.Peer", "Ping",
                  [](sd_bus_message* reply, void* count, sd_bus_error*) {
                    if (!sd_bus_message_is_method_error(reply, nullptr)) ++*static_cast<int*>(count);
                    return 0;
                  },
                  &replies, ""),
              0);
  }
  ASSERT_GE(sd_bus_flush(client), 0);
  // Every call has reached the receiver's socket once what waits there
  // holds still.
  int waiting = -1, before = -2;
  for (int i = 0; i < 100 && (waiting <= 0 || waiting != before); ++i) {
    before = waiting;
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(ioctl(socket, FIONREAD, &waiting), 0);
  }
  bus->signal(SIGSTOP);
  struct Resume {
    Child& bus;
    ~Resume() { bus.signal(SIGCONT); }
  } resume{*bus};
  EXPECT_EQ(quorvel_receiver_dispatch(receiver, &error), QUORVEL_OK) << error.message;
  // The case this is about: replies wait to be written.
  ASSERT_NE(quorvel_receiver_events(receiver) & POLLOUT, 0);
  bus->signal(SIGCONT);

  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (replies < kCalls && std::chrono::steady_clock::now() < deadline) {
    pollfd ready[2] = {{quorvel_receiver_poll_fd(receiver), POLLIN, 0},
                       {sd_bus_get_fd(client), static_cast<short>(sd_bus_get_events(client)), 0}};
    if (poll(ready, 2, 100) <= 0) continue;
    if (ready[0].revents != 0) {
      EXPECT_EQ(quorvel_receiver_dispatch(receiver, &error), QUORVEL_OK) << error.message;
    }
    while (sd_bus_process(client, nullptr) > 0) {
    }
  }
  EXPECT_EQ(replies, kCalls);
  sd_bus_flush_close_unref(client);
  // Open calls are answered and handed on through the same descriptor.
  const auto call = callOpen("['rcv://after-the-pings']");
  ASSERT_TRUE(serveUntil([&] { return !handed.empty(); }));
  EXPECT_EQ(call->wait().output, "()\n");
  EXPECT_EQ(handed, std::vector<std::string>{"rcv://after-the-pings"});
}

// A callback that cannot handle its links hands them back: they are not
// handed again by the dispatch that ran it, nor does the descriptor wake
// for them; they come again, first, on the next broadcast.
TEST_F(InProcessReceiver, LinksHandedBackFromTheCallbackComeAgainOnTheNextTake) {
  startBus();
  ASSERT_EQ(start(), QUORVEL_OK) << error.message;
  handBack = true;
  const auto call = callOpen("['rcv://failed-once']");
  ASSERT_TRUE(serveUntil([&] { return !handed.empty(); }));
  EXPECT_EQ(call->wait().output, "()\n");
  EXPECT_EQ(handed, std::vector<std::string>{"rcv://failed-once"});
  // A handler that keeps failing gets no second call until something
  // arrives: the receiver does not spin.
  pollfd ready{quorvel_receiver_poll_fd(receiver), POLLIN, 0};
  EXPECT_EQ(poll(&ready, 1, 300), 0);
  EXPECT_NE(readFile(hostStore).value_or("").find("rcv://failed-once"), std::string::npos);

  handBack = false;
  handed.clear();
  recordWaiting("rcv://recorded-later");
  // recordWaiting wrote the store anew: the handed-back link goes in front
  // again, as the receiver wrote it.
  ASSERT_EQ(quorvel_put_back(library, app.c_str(),
                             std::vector<const char*>{"rcv://failed-once"}.data(), 1, nullptr),
            QUORVEL_OK);
  EXPECT_EQ(broadcast().status, 0);
  ASSERT_TRUE(serveUntil([&] { return handed.size() >= 2; }));
  EXPECT_EQ(handed, (std::vector<std::string>{"rcv://failed-once", "rcv://recorded-later"}));
}

// References without a scheme come as the launcher sends them, by Open.
TEST_F(InProcessReceiver, TextsWithoutASchemeInAnOpenCallAreHandedOnAsSent) {
  startBus();
  ASSERT_EQ(start(), QUORVEL_OK) << error.message;
  const auto call = callOpen("['notes/today', '//server/share', 'rcv://with-scheme']");
  ASSERT_TRUE(serveUntil([&] { return handed.size() >= 3; }));
  EXPECT_EQ(call->wait().output, "()\n");
  EXPECT_EQ(handed,
            (std::vector<std::string>{"notes/today", "//server/share", "rcv://with-scheme"}));
}

struct SecondHereCase {
  const char* name;
  std::vector<std::string> arguments;
};

class SecondReceiverHere : public InProcessReceiver,
                           public ::testing::WithParamInterface<SecondHereCase> {};

// A second receiver of the same application in this process says at once
// that this process has it, whether or not it was given links.
TEST_P(SecondReceiverHere, IsRefusedAtOnceAndSendsNothing) {
  startBus();
  ASSERT_EQ(start(), QUORVEL_OK) << error.message;
  quorvel_receiver* second = reinterpret_cast<quorvel_receiver*>(&error);  // must be cleared
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(start(GetParam().arguments, &second), QUORVEL_ERROR_ALREADY_RECEIVING)
      << error.message;
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_EQ(second, nullptr);
  EXPECT_NE(std::string(error.message).find("this process already holds the receiver of " +
                                            std::string(kIdentifier)),
            std::string::npos)
      << error.message;
  // Nothing reached the first one, and it still serves.
  EXPECT_TRUE(handed.empty());
  const auto call = callOpen("['rcv://still-served']");
  ASSERT_TRUE(serveUntil([&] { return !handed.empty(); }));
  EXPECT_EQ(call->wait().output, "()\n");
  // Once the first is freed, the name can be had again.
  quorvel_receiver_free(receiver);
  receiver = nullptr;
  ASSERT_TRUE(waitUntilNameIsFree(kIdentifier));
  EXPECT_EQ(start(), QUORVEL_OK) << error.message;
}

INSTANTIATE_TEST_SUITE_P(, SecondReceiverHere,
                         ::testing::Values(SecondHereCase{"WithALink", {"rcv://second"}},
                                           SecondHereCase{"WithoutLinks", {}}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// After the bus has gone, the socket is no descriptor any more: -1, as
// promised, while the poll descriptor turns readable and the dispatch says
// the bus closed. The watch's descriptor too.
TEST_F(InProcessReceiver, TheDescriptorsAfterTheBusClosed) {
  startBus();
  ASSERT_EQ(start(), QUORVEL_OK) << error.message;
  Collected collected;
  quorvel_watch* watch = nullptr;
  ASSERT_EQ(quorvel_watch_new(library, app.c_str(), collect, &collected, &watch, &error),
            QUORVEL_OK)
      << error.message;
  ASSERT_GE(quorvel_watch_fd(watch), 0);
  const int poller = quorvel_receiver_poll_fd(receiver);
  ASSERT_GE(poller, 0);
  ASSERT_GE(quorvel_receiver_fd(receiver), 0);
  bus->signal(SIGKILL);
  bus->wait();
  pollfd ready{poller, POLLIN, 0};
  ASSERT_EQ(poll(&ready, 1, 5000), 1);
  quorvel_status status = QUORVEL_OK;
  for (int i = 0; i < 10 && status == QUORVEL_OK; ++i) {
    status = quorvel_receiver_dispatch(receiver, &error);
  }
  EXPECT_EQ(status, QUORVEL_ERROR_BUS);
  EXPECT_EQ(quorvel_receiver_fd(receiver), -1);
  EXPECT_EQ(quorvel_receiver_poll_fd(receiver), poller);
  status = QUORVEL_OK;
  for (int i = 0; i < 10 && status == QUORVEL_OK; ++i) {
    status = quorvel_watch_dispatch(watch, &error);
  }
  EXPECT_EQ(status, QUORVEL_ERROR_BUS);
  EXPECT_EQ(quorvel_watch_fd(watch), -1);
  quorvel_watch_free(watch);
}

// The launcher decided the host did not run and recorded a link for it,
// while the user's own start took the name and its (empty) record; the
// copy the launcher then starts has no link to forward, but tells the
// running instance to take its record.
TEST_F(Receiver, ASecondStartWithoutLinksMakesTheRunningInstanceTakeItsRecord) {
  startBus();
  Child first({program.string()}, environment());
  ASSERT_TRUE(waitForHostLine("demo host: started as " + app.string() + ", listening"));
  recordWaiting("rcv://recorded-while-the-user-started-it");
  const Finished second = Child({program.string()}, environment()).wait();
  EXPECT_EQ(second.status, 0) << second.output;
  EXPECT_TRUE(waitForHostLine("demo host: received rcv://recorded-while-the-user-started-it"));
  EXPECT_TRUE(waitUntilRecordLacks("rcv://recorded-while-the-user-started-it"));
  EXPECT_EQ(runningCopies(), 1u);
}

// A second start given an argument that is no link says so, and sends
// nothing: the running instance gets nothing half-read.
TEST_F(Receiver, ASecondStartWithAnArgumentThatIsNoLinkSaysSoAndForwardsNothing) {
  startBus();
  Child first({program.string()}, environment());
  ASSERT_TRUE(waitForHostLine("demo host: started as " + app.string() + ", listening"));
  const Finished second =
      Child({program.string(), "rcv://fine", "rcv://{not-a-link}"}, environment()).wait();
  EXPECT_NE(second.status, 0);
  EXPECT_EQ(second.output.find("handed its links to the running instance"), std::string::npos)
      << second.output;
  EXPECT_NE(second.output.find("is not a link"), std::string::npos) << second.output;
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(hostLogCount("received"), 0u) << readFile(hostLog).value_or("");
}

// A frozen first instance keeps a second start waiting for one bound of
// 25 seconds, not one per attempt.
TEST_F(Receiver, ASecondStartGivesAFrozenFirstInstanceOneBoundOf25Seconds) {
  startBus();
  Child first({program.string()}, environment());
  ASSERT_TRUE(waitForHostLine("demo host: started as " + app.string() + ", listening"));
  first.signal(SIGSTOP);
  const auto before = std::chrono::steady_clock::now();
  const Finished second = Child({program.string(), "rcv://to-a-frozen-one"}, environment()).wait(70s);
  const auto waited = std::chrono::steady_clock::now() - before;
  first.signal(SIGCONT);
  EXPECT_EQ(second.status, 1) << second.output;
  EXPECT_NE(second.output.find("did not answer within 25 seconds"), std::string::npos)
      << second.output;
  EXPECT_GE(waited, 24s);
  EXPECT_LT(waited, 35s);
  // Not handed anywhere: the frozen instance, woken, finds nothing for it.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(hostLogCount("received rcv://to-a-frozen-one"), 0u);
}

// The launcher cannot record (its store is held by another program) and
// starts the host with the link as its argument; the receiver cannot take
// the record either, and hands the argument on all the same.
TEST_F(Receiver, TheArgumentRoadArrivesWhileTheRecordIsLocked) {
  startBus();
  ASSERT_EQ(ctl({"scheme", "add", "rcv", app.string()}).status, 0);
  writeFile(hostStore, "<plist version=\"1.0\"><dict/></plist>");
  const int lock = open((hostStore.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  const Finished launched = run({launcher.string(), "rcv://by-argument"}, 40s);
  EXPECT_EQ(launched.status, 0) << launched.output;
  EXPECT_TRUE(waitForHostLine("demo host: received rcv://by-argument", 20s))
      << readFile(hostLog).value_or("");
  // The record's failure is told apart, and the host serves on.
  EXPECT_EQ(hostLogCount("demo host: cannot take the record: "), 1u)
      << readFile(hostLog).value_or("");
  close(lock);
  EXPECT_EQ(hostLogCount("received rcv://by-argument"), 1u);
  recordWaiting("rcv://recorded-once-free");
  EXPECT_EQ(run({"/usr/bin/dbus-send", "--session", "--type=signal", kNotificationPath,
                 std::string(kNotificationInterface) + "." + kOpenURLNotification})
                .status,
            0);
  EXPECT_TRUE(waitForHostLine("demo host: received rcv://recorded-once-free"));
}

// A first instance that ends while its callback has a second start's link
// had that link handed off: the second start does not hand it again.
TEST_F(Receiver, ASecondStartsLinkIsHandedOnceThoughTheFirstEndsInsideItsCallback) {
  startBus();
  const fs::path log = temp.path() / "stalling.log";
  Child first({QUORVEL_STALLING_RECEIVER, app.string(), log.string()}, environment());
  ASSERT_TRUE(waitForLineIn(log, "listening"));
  Child second({program.string(), "rcv://once"}, environment());
  ASSERT_TRUE(waitForLineIn(log, "got rcv://once"));
  first.signal(SIGKILL);
  EXPECT_EQ(second.wait(30s).status, 0);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(hostLogCount("received rcv://once"), 0u) << readFile(hostLog).value_or("");
}

// References without a scheme go to the launcher's host, which takes them
// through its receiver as the launcher delivers them: from its record on a
// cold start, by Open once it runs.
TEST_F(HostSide, ReferencesWithoutASchemeReachAReceiverHostByEveryRoad) {
  startBus();
  writeFile(host / "Contents/Info.plist",
            "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
            "<string>com.example.QuorvelHost</string></dict></plist>");
  const Finished cold = run({launcher.string(), "notes/today"});
  EXPECT_EQ(cold.status, 0) << cold.output;
  EXPECT_TRUE(waitForHostLine("demo host: received notes/today"))
      << readFile(hostLog).value_or("");
  ASSERT_TRUE(waitForHostLine("demo host: started as " + host.string() + ", listening"));
  const Finished warm = run({launcher.string(), "//server/share"});
  EXPECT_EQ(warm.status, 0) << warm.output;
  EXPECT_TRUE(waitForHostLine("demo host: received //server/share"))
      << readFile(hostLog).value_or("");
  EXPECT_EQ(hostLogCount("demo host: started"), 1u);
}

}  // namespace
}  // namespace quorvel::testing
