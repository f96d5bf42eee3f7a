// Connecting to the session bus directly and through xdg-dbus-proxy, and
// what a bus that answers the authentication wrongly gets back.
#include "linux/bus_connect.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "tests/support/sandbox.h"

namespace quorvel::linux_platform {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::TempFolder;
namespace fs = std::filesystem;

struct AddressCase {
  const char* name;
  std::string address;
  // The paths in the form a socket address takes: an abstract name starts with a NUL byte, so its
  // case builds the string with an explicit length of 12, one NUL and the eleven characters of
  // /tmp/dbus-x. A plain literal would end at the NUL and compare as empty.
  std::vector<std::string> sockets;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in a failure
// instead of the struct's raw bytes.
void PrintTo(const AddressCase& c, std::ostream* out) { *out << c.name; }

class BusAddress : public ::testing::TestWithParam<AddressCase> {};

TEST_P(BusAddress, GivesTheUnixSocketsInOrderAndPassesOverTheRest) {
  EXPECT_EQ(unixSocketsOfAddress(GetParam().address), GetParam().sockets);
}

// An escaped comma belongs to the path, while a bare one separates pairs, so "%2c" has to be
// undone after the split. The last path is 201 characters, and sun_path on Linux holds 108 bytes.
// An entry that cannot be used gives an empty list.
INSTANTIATE_TEST_SUITE_P(
    , BusAddress,
    ::testing::Values(
        AddressCase{"APath", "unix:path=/run/user/1000/bus", {"/run/user/1000/bus"}},
        AddressCase{"AnAbstractNameWithAGuid", "unix:abstract=/tmp/dbus-x,guid=0123",
                    {std::string("\0/tmp/dbus-x", 12)}},
        AddressCase{"EscapesUndone", "unix:path=/tmp/a%20b%2c", {"/tmp/a b,"}},
        AddressCase{"OtherTransportsPassedOver", "tcp:host=localhost,port=1;unix:path=/a;unix:path=/b",
                    {"/a", "/b"}},
        AddressCase{"TwoPlacesInOneEntryAreAmbiguous", "unix:path=/a,abstract=b", {}},
        AddressCase{"ABrokenEscape", "unix:path=/a%2", {}},
        AddressCase{"AnEscapedNul", "unix:path=/a%00b", {}},
        AddressCase{"AFolderForServersOnly", "unix:tmpdir=/tmp", {}},
        AddressCase{"APairWithoutValue", "unix:path", {}},
        AddressCase{"APathLongerThanASocketTakes", "unix:path=/" + std::string(200, 'x'), {}}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// How the test reaches its private bus.
struct RouteCase {
  const char* name;
  std::vector<std::string> proxyArguments;  // none: directly
  // Expected outcome of the plain sd_bus_open_user attempt, which the test makes before its own
  // connection.
  bool sdBusAloneGetsThrough;
};

void PrintTo(const RouteCase& c, std::ostream* out) { *out << c.name; }

class Route : public ::testing::TestWithParam<RouteCase> {
 protected:
  // Each process must be listening before the next step uses its socket: first the daemon, then
  // the proxy in front of it, and last the environment variable that leads clients to whichever
  // socket ends the chain. A failed assertion here leaves the test body unrun, but TearDown still
  // runs.
  void SetUp() override {
    const fs::path busSocket = folder.path() / "bus";
    daemon = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork",
                                 "--address=unix:path=" + busSocket.string()},
        testing::environmentWith({}));
    ASSERT_TRUE(appears(busSocket)) << "the private bus did not start";
    fs::path socket = busSocket;
    if (!GetParam().proxyArguments.empty()) {
      socket = folder.path() / "proxy";
      std::vector<std::string> argv{"/usr/bin/xdg-dbus-proxy", "unix:path=" + busSocket.string(),
                                    socket.string()};
      argv.insert(argv.end(), GetParam().proxyArguments.begin(),
                  GetParam().proxyArguments.end());
      proxy = std::make_unique<Child>(argv, testing::environmentWith({}));
      ASSERT_TRUE(appears(socket)) << "xdg-dbus-proxy (Debian's package) did not start";
    }
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket.string()).c_str(), 1);
  }
  // Takes down in the reverse order of SetUp, the proxy before the bus it connects to, and both
  // before the folder with their sockets is destroyed.
  void TearDown() override {
    proxy.reset();
    daemon.reset();
  }
  static bool appears(const fs::path& socket) { return testing::waitUntilListening(socket); }

  TempFolder folder;
  std::unique_ptr<Child> daemon;
  std::unique_ptr<Child> proxy;
};

// Also part of the filtered proxy's "--own=" argument below; with another name there, the proxy
// would not let the test own this one.
constexpr const char* kName = "org.quorvel.BusConnectTest";

// A connection that sd-bus could not make alone is made, and it is a whole
// one: greeted, owning a name, and passing descriptors.
TEST_P(Route, TheConnectionIsMadeWhetherOrNotSdBusAloneGetsThrough) {
  sd_bus* raw = nullptr;
  // Opening only starts the handshake, so this succeeds on the proxy routes too. A refusal shows
  // when the unique name is asked for, since that call waits until the bus has greeted the
  // connection.
  ASSERT_GE(sd_bus_open_user(&raw), 0);
  const Bus alone(raw);
  const char* unique = nullptr;
  EXPECT_EQ(sd_bus_get_unique_name(alone.get(), &unique) >= 0, GetParam().sdBusAloneGetsThrough)
      << "if Debian's proxy now takes sd-bus's handshake, this route no longer tries the "
         "line-by-line connection";

  Bus bus;
  ASSERT_EQ(connectSessionBus(bus, 2s), 0);
  ASSERT_GE(sd_bus_get_unique_name(bus.get(), &unique), 0);
  // rfind with position 0 can match only at the very start, so this is a prefix test.
  EXPECT_EQ(std::string(unique).rfind(":1.", 0), 0u) << unique;
  // Positive only if descriptor passing was agreed on during authentication; it cannot be added to
  // the connection later.
  EXPECT_GT(sd_bus_can_send(bus.get(), SD_BUS_TYPE_UNIX_FD), 0);
  EXPECT_GE(sd_bus_request_name(bus.get(), kName, 0), 0);
  // The bus sees the name owned by this connection.
  sd_bus_creds* rawCreds = nullptr;
  ASSERT_GE(sd_bus_get_name_creds(bus.get(), kName, SD_BUS_CREDS_UNIQUE_NAME, &rawCreds), 0);
  const Creds creds(rawCreds);
  const char* owner = nullptr;
  ASSERT_GE(sd_bus_creds_get_unique_name(creds.get(), &owner), 0);
  EXPECT_STREQ(owner, unique);
}

INSTANTIATE_TEST_SUITE_P(
    , Route,
    ::testing::Values(RouteCase{"Directly", {}, true},
                      RouteCase{"ThroughDebiansXdgDbusProxy", {"--log"}, false},
                      RouteCase{"ThroughDebiansXdgDbusProxyFiltered",
                                {"--filter", std::string("--own=") + kName},
                                false}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// A stand-in for a bus behind an old proxy: it closes each connection that
// sends more than one line at once, as xdg-dbus-proxy 0.1.4 does, and
// answers the first line of any other with `answer` (or closes it, when
// the answer is "close"), then keeps it open. With the answer "hold" it
// keeps every connection open and answers none, as a frozen bus does.
class ScriptedBus {
 public:
  // The thread starts only once the socket listens, so a client may connect as soon as the
  // constructor returns. After a failure no thread exists, which is why the destructor asks
  // whether it is joinable.
  ScriptedBus(const fs::path& socket, std::string answer) : answer_(std::move(answer)) {
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is zeroed and one byte is held back, so the path stays terminated even when it
    // is cut.
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    if (bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0 ||
        listen(listener_.get(), 8) < 0) {
      ADD_FAILURE() << "cannot listen at " << socket;
      return;
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedBus() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  void serve() {
    // Keeps the answered or held clients' descriptors until the thread ends; dropping one would
    // close it, and the client would see a hang-up instead of silence.
    std::vector<UniqueFd> open;
    while (!stop_) {
      pollfd ready{listener_.get(), POLLIN, 0};
      // The 20 ms timeout brings an idle loop back to look at stop_.
      if (poll(&ready, 1, 20) <= 0) continue;
      UniqueFd client(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client) continue;
      std::string got;
      char buffer[256];
      // A stream may deliver a line in pieces, so reading goes on until a line end has arrived or
      // the client is gone.
      while (got.find("\r\n") == std::string::npos) {
        const ssize_t read = recv(client.get(), buffer, sizeof buffer, 0);
        if (read <= 0) break;
        got.append(buffer, static_cast<std::size_t>(read));
      }
      // Must come before the BEGIN test, or a handshake sent all at once would be closed rather
      // than held.
      if (answer_ == "hold") {
        open.push_back(std::move(client));
        continue;
      }
      // BEGIN ends the client's side of the handshake, so finding it in the first read means the
      // client did not wait for an answer. Leaving the iteration destroys `client`, which closes
      // the connection.
      if (got.find("BEGIN") != std::string::npos || answer_ == "close") continue;
      // An empty answer sends nothing, which makes the "Silence" case. MSG_NOSIGNAL keeps a client
      // that has already left from killing the test process with SIGPIPE.
      if (!answer_.empty()) send(client.get(), answer_.data(), answer_.size(), MSG_NOSIGNAL);
      open.push_back(std::move(client));
    }
  }

  std::string answer_;
  UniqueFd listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct AnswerCase {
  const char* name;
  std::string answer;
  // Negative errno value expected from connectSessionBus.
  int result;
};

void PrintTo(const AnswerCase& c, std::ostream* out) { *out << c.name; }

class BusAnswer : public ::testing::TestWithParam<AnswerCase> {};

// Each comes back as a failure, within the limit, and leaves no connection.
TEST_P(BusAnswer, IsAFailureOfTheConnection) {
  TempFolder folder;
  const fs::path socket = folder.path() / "bus";
  // Declared after the folder, so its thread is joined and its socket closed before the folder
  // goes.
  const ScriptedBus bus(socket, GetParam().answer);
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket.string()).c_str(), 1);
  Bus made;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(connectSessionBus(made, 300ms), GetParam().result);
  // Far above the limit, far below sd-bus's own 90 s wait for the answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_FALSE(made);
}

// "Silence" still closes a handshake sent all at once, while "hold" leaves that one hanging too,
// so the time limit has to cover either wait. The "z" id has the right length of 32 and fails on
// its digits alone; the "a" id is valid and fails for the second line that arrives with it. The
// 4096 bytes hold no line end, so reading has to stop at a size, not at a terminator.
INSTANTIATE_TEST_SUITE_P(
    , BusAnswer,
    ::testing::Values(
        AnswerCase{"RejectingTheUser", "REJECTED EXTERNAL\r\n", -EACCES},
        AnswerCase{"Silence", "", -ETIMEDOUT},
        AnswerCase{"SilenceToEveryConnection", "hold", -ETIMEDOUT},
        AnswerCase{"ClosingAgain", "close", -ECONNRESET},
        AnswerCase{"AServerIdThatIsNotHex", "OK " + std::string(32, 'z') + "\r\n", -EPROTO},
        AnswerCase{"MoreThanTheAnswer",
                   "OK " + std::string(32, 'a') + "\r\nAGREE_UNIX_FD\r\n", -EPROTO},
        AnswerCase{"AnEndlessLine", std::string(4096, 'O'), -EPROTO}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

}  // namespace
}  // namespace quorvel::linux_platform
