#include "linux/bus_connect.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace quorvel::linux_platform {
namespace {

using Clock = std::chrono::steady_clock;

// How sd-bus reports a connection that the other end closed before it was
// set up.
bool closedDuringSetUp(int result) {
  return result == -ENOTCONN || result == -ECONNRESET || result == -ECONNREFUSED ||
         result == -EPIPE || result == -ESHUTDOWN;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An address value with its %XX escapes undone; absent when one is broken.
std::optional<std::string> unescaped(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') {
      out += value[i];
      continue;
    }
    if (i + 2 >= value.size()) return std::nullopt;
    const int high = hexValue(value[i + 1]);
    const int low = hexValue(value[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// The socket of one "unix:key=value,..." entry; absent for anything else.
std::optional<std::string> unixSocketOfEntry(std::string_view entry) {
  constexpr std::string_view kUnix = "unix:";
  if (!entry.starts_with(kUnix)) return std::nullopt;
  entry.remove_prefix(kUnix.size());
  std::optional<std::string> socket;
  while (!entry.empty()) {
    const std::size_t comma = entry.find(',');
    const std::string_view pair = entry.substr(0, comma);
    entry = comma == std::string_view::npos ? std::string_view() : entry.substr(comma + 1);
    const std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    const std::string_view key = pair.substr(0, equals);
    if (key != "path" && key != "abstract") continue;
    // Two places for one socket make the entry ambiguous.
    if (socket) return std::nullopt;
    auto value = unescaped(pair.substr(equals + 1));
    if (!value || value->empty() || value->find('\0') != std::string::npos) return std::nullopt;
    socket = key == "abstract" ? std::string(1, '\0') + *value : *value;
  }
  // One byte of sun_path stays for the terminating NUL of a path.
  if (socket && socket->size() >= sizeof(sockaddr_un::sun_path)) return std::nullopt;
  return socket;
}

// Waits until `fd` is ready for `events` (or has failed, which the next
// call on it tells); -ETIMEDOUT at `deadline`.
int waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return -ETIMEDOUT;
    pollfd ready{fd, events, 0};
    const int got = poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(left, INT_MAX)));
    if (got > 0) return 0;
    if (got < 0 && errno != EINTR) return -errno;
  }
}

int sendAll(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    const ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    } else if (errno == EAGAIN) {
      if (const int waited = waitFor(fd, POLLOUT, deadline); waited < 0) return waited;
    } else if (errno != EINTR) {
      return -errno;
    }
  }
  return 0;
}

// The longest answer line taken: "OK " and a 32-digit server id, or an
// ERROR or REJECTED line with a short text.
constexpr std::size_t kLongestAnswer = 512;

// Reads the bus's answer to what was sent: one line, without its CRLF.
int readAnswer(int fd, Clock::time_point deadline, std::string& line) {
  std::string got;
  for (;;) {
    if (const std::size_t end = got.find("\r\n"); end != std::string::npos) {
      // Until it is asked again the bus sends nothing more; anything after
      // the line would be lost here.
      if (end + 2 != got.size()) return -EPROTO;
      line = got.substr(0, end);
      return 0;
    }
    if (got.size() > kLongestAnswer) return -EPROTO;
    char buffer[256];
    const ssize_t read = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (read > 0) {
      got.append(buffer, static_cast<std::size_t>(read));
    } else if (read == 0) {
      return -ECONNRESET;
    } else if (errno == EAGAIN) {
      if (const int waited = waitFor(fd, POLLIN, deadline); waited < 0) return waited;
    } else if (errno != EINTR) {
      return -errno;
    }
  }
}

bool isServerIdLine(std::string_view line) {
  constexpr std::string_view kOk = "OK ";
  return line.size() == kOk.size() + 32 && line.starts_with(kOk) &&
         std::all_of(line.begin() + kOk.size(), line.end(),
                     [](char c) { return hexValue(c) >= 0; });
}

int connectTo(const std::string& socketPath, Clock::time_point deadline, UniqueFd& connection) {
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return -errno;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
  const bool abstract = socketPath.front() == '\0';
  const auto length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketPath.size() + (abstract ? 0 : 1));
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) < 0) {
    if (errno != EINPROGRESS) return -errno;
    if (const int waited = waitFor(fd.get(), POLLOUT, deadline); waited < 0) return waited;
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) < 0) return -errno;
    if (error != 0) return -error;
  }
  connection = std::move(fd);
  return 0;
}

// The authentication, a line at a time. Fills the server's "OK <id>" line
// and whether it agreed to pass descriptors; the bus has taken BEGIN when
// this returns 0, and the next bytes either way are messages.
int authenticate(int fd, Clock::time_point deadline, std::string& okLine, bool& fdsAgreed) {
  // EXTERNAL with our user id in hexadecimal ASCII, after the NUL byte
  // that carries the credentials the bus checks it against.
  std::string request("\0AUTH EXTERNAL ", 15);
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char digit : std::to_string(geteuid())) {
    request += kHex[static_cast<unsigned char>(digit) >> 4];
    request += kHex[static_cast<unsigned char>(digit) & 0xf];
  }
  request += "\r\n";
  if (const int sent = sendAll(fd, request, deadline); sent < 0) return sent;
  if (const int read = readAnswer(fd, deadline, okLine); read < 0) return read;
  if (okLine.starts_with("REJECTED")) return -EACCES;
  if (!isServerIdLine(okLine)) return -EPROTO;

  if (const int sent = sendAll(fd, "NEGOTIATE_UNIX_FD\r\n", deadline); sent < 0) return sent;
  std::string answer;
  if (const int read = readAnswer(fd, deadline, answer); read < 0) return read;
  fdsAgreed = answer == "AGREE_UNIX_FD";
  if (!fdsAgreed && !answer.starts_with("ERROR")) return -EPROTO;

  return sendAll(fd, "BEGIN\r\n", deadline);
}

std::uint64_t microsecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<std::uint64_t>(left) : 1;
}

// Gives the authenticated `connection` to a new sd-bus connection, which
// authenticates only in its own way. It does so on a stand-in socket whose
// other end already holds the answers the bus gave; once sd-bus has taken
// them, and before it has sent anything more, the connection takes the
// stand-in's descriptor number. sd-bus notes the stand-in's peer, this
// process, as its peer's credentials; nothing here asks for them.
int handToSdBus(UniqueFd connection, const std::string& okLine, bool fdsAgreed,
                Clock::time_point deadline, std::chrono::microseconds limit, Bus& out) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) < 0) return -errno;
  UniqueFd standIn(ends[0]);
  const UniqueFd answers(ends[1]);
  // sd-bus sends AUTH EXTERNAL with no data; the bus asks for it with DATA.
  const std::string replay = "DATA\r\n" + okLine + "\r\n" + (fdsAgreed ? "AGREE_UNIX_FD\r\n" : "");
  if (send(answers.get(), replay.data(), replay.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(replay.size())) {
    return -EIO;
  }

  sd_bus* raw = nullptr;
  if (const int made = sd_bus_new(&raw); made < 0) return made;
  Bus bus(raw);
  const int number = standIn.get();
  if (const int set = sd_bus_set_fd(bus.get(), number, number); set < 0) return set;
  standIn.release();  // the bus closes it from here on
  // As sd_bus_open_user: a bus client that does no per-method access
  // control on the user's own bus.
  sd_bus_set_bus_client(bus.get(), 1);
  sd_bus_set_trusted(bus.get(), 1);
  sd_bus_negotiate_fds(bus.get(), fdsAgreed ? 1 : 0);
  // Bounds the greeting, which sd_bus_start queues.
  sd_bus_set_method_call_timeout(bus.get(), microsecondsUntil(deadline));
  if (const int started = sd_bus_start(bus.get()); started < 0) return started;
  // sd-bus wrote its whole authentication at the start. One pass reads the
  // answers, which are all there; it ends with the greeting queued and
  // unsent, and then it asks to write.
  if (const int processed = sd_bus_process(bus.get(), nullptr); processed < 0) return processed;
  int unread = 0;
  if ((sd_bus_get_events(bus.get()) & POLLOUT) == 0 ||
      ioctl(number, FIONREAD, &unread) < 0 || unread != 0) {
    return -EPROTO;
  }
  if (dup3(connection.get(), number, O_CLOEXEC) < 0) return -errno;

  const char* unique = nullptr;
  if (const int greeted = sd_bus_get_unique_name(bus.get(), &unique); greeted < 0) return greeted;
  sd_bus_set_method_call_timeout(bus.get(), static_cast<std::uint64_t>(limit.count()));
  out = std::move(bus);
  return 0;
}

// Connects as sd_bus_open_user does, and waits for the greeting until
// `deadline` at most: sd-bus alone waits up to 90 seconds for the answer to
// its authentication, whatever its call time-out, and a socket that accepts
// and then stays silent must not hold the desktop that long.
int connectAsSdBus(const std::string& address, std::chrono::microseconds limit, Bus& out) {
  const Clock::time_point deadline = Clock::now() + limit;
  sd_bus* raw = nullptr;
  if (const int made = sd_bus_new(&raw); made < 0) return made;
  Bus bus(raw);
  if (const int set = sd_bus_set_address(bus.get(), address.c_str()); set < 0) return set;
  sd_bus_set_bus_client(bus.get(), 1);
  sd_bus_set_trusted(bus.get(), 1);
  sd_bus_set_method_call_timeout(bus.get(), static_cast<std::uint64_t>(limit.count()));
  // Closed first, a connection is dropped at once: the flush on release
  // would otherwise wait, as long again, for the authentication to end.
  const auto failed = [&](int result) {
    sd_bus_close(bus.get());
    return result;
  };
  if (const int started = sd_bus_start(bus.get()); started < 0) return failed(started);
  for (;;) {
    const int ready = sd_bus_is_ready(bus.get());
    if (ready > 0) break;
    if (ready < 0) return failed(ready);
    const int processed = sd_bus_process(bus.get(), nullptr);
    if (processed < 0) return failed(processed);
    if (processed > 0) continue;
    if (Clock::now() >= deadline) return failed(-ETIMEDOUT);
    if (const int waited = sd_bus_wait(bus.get(), microsecondsUntil(deadline));
        waited < 0 && waited != -EINTR) {
      return failed(waited);
    }
  }
  out = std::move(bus);
  return 0;
}

int connectLineByLine(Bus& bus, std::chrono::microseconds limit) {
  const std::optional<std::string> address = sessionBusAddress();
  if (!address) return -ENOMEDIUM;
  const Clock::time_point deadline = Clock::now() + limit;
  int result = -ENOENT;
  // The first socket that connects is the bus, as for sd-bus.
  for (const std::string& socketPath : unixSocketsOfAddress(*address)) {
    UniqueFd connection;
    result = connectTo(socketPath, deadline, connection);
    if (result < 0) continue;
    std::string okLine;
    bool fdsAgreed = false;
    result = authenticate(connection.get(), deadline, okLine, fdsAgreed);
    if (result < 0) return result;
    return handToSdBus(std::move(connection), okLine, fdsAgreed, deadline, limit, bus);
  }
  return result;
}

}  // namespace

std::vector<std::string> unixSocketsOfAddress(std::string_view address) {
  std::vector<std::string> sockets;
  while (!address.empty()) {
    const std::size_t semicolon = address.find(';');
    if (auto socket = unixSocketOfEntry(address.substr(0, semicolon))) {
      sockets.push_back(std::move(*socket));
    }
    address = semicolon == std::string_view::npos ? std::string_view()
                                                  : address.substr(semicolon + 1);
  }
  return sockets;
}

std::optional<std::string> sessionBusAddress() {
  if (const char* address = getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr) {
    return std::string(address);
  }
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') return std::nullopt;
  // Escaped as an address value, so that any byte of the folder survives.
  std::string address = "unix:path=";
  for (const char c : std::string(runtime) + "/bus") {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) != 0 || std::strchr("-_/.\\*", c) != nullptr) {
      address += c;
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      address += '%';
      address += kHex[byte >> 4];
      address += kHex[byte & 0xf];
    }
  }
  return address;
}

int connectSessionBus(Bus& bus, std::chrono::microseconds limit) {
  const std::optional<std::string> address = sessionBusAddress();
  if (!address) return -ENOMEDIUM;
  Bus first;
  const int greeted = connectAsSdBus(*address, limit, first);
  if (greeted >= 0) {
    bus = std::move(first);
    return 0;
  }
  if (!closedDuringSetUp(greeted)) return greeted;
  first.reset();
  return connectLineByLine(bus, limit);
}

}  // namespace quorvel::linux_platform
