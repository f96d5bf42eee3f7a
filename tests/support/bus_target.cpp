// A tiny application that keeps one instance on the session bus, for tests.
//
// Started, it leaves a receipt as the plain test target does: "<pid>" and
// one line per argument, in $QUORVEL_TEST_RECEIPTS/<program name>.<pid>.
// With $QUORVEL_TEST_BUS_NAME set it first takes that name, so that the
// receipt also says the name is held, and then, by $QUORVEL_TEST_BUS_MODE:
// - "open": serves org.freedesktop.Application at the name's path, and
//   leaves one receipt per Open call, <program name>-open.<pid>-<n>:
//   "<pid>", then "token=<activation-token>" and "startup=<desktop-startup-id>"
//   when the call's platform data holds them, then "url=<text>" per URL;
//   and one per Activate call, <program name>-activate.<pid>-<n>: "<pid>"
//   and the tokens as for Open;
// - "unknown-method": serves the interface without Open, so that an Open
//   call is answered with UnknownMethod;
// - "silent": never reads the bus, so that no call is ever answered.
// Without a name it ends at once unless $QUORVEL_TEST_STAY is set.
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string program;
int openCalls = 0;

// Writes `lines` to $QUORVEL_TEST_RECEIPTS/<name>, whole: readers never
// see a part, as they skip ".tmp" files.
void leaveReceipt(const std::string& name, const std::vector<std::string>& lines) {
  const char* folder = std::getenv("QUORVEL_TEST_RECEIPTS");
  if (folder == nullptr) return;
  const std::string path = std::string(folder) + "/" + name;
  {
    std::ofstream out(path + ".tmp");
    for (const std::string& line : lines) out << line << "\n";
  }
  std::rename((path + ".tmp").c_str(), path.c_str());
}

// Reads the string values of `activation-token` and `desktop-startup-id`.
void readPlatformData(sd_bus_message* message, std::vector<std::string>& lines) {
  if (sd_bus_message_enter_container(message, 'a', "{sv}") <= 0) return;
  while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
    const char* key = nullptr;
    if (sd_bus_message_read_basic(message, 's', &key) < 0) return;
    const char* prefix = std::strcmp(key, "activation-token") == 0     ? "token="
                         : std::strcmp(key, "desktop-startup-id") == 0 ? "startup="
                                                                         : nullptr;
    if (prefix != nullptr && sd_bus_message_enter_container(message, 'v', "s") > 0) {
      const char* value = nullptr;
      if (sd_bus_message_read_basic(message, 's', &value) >= 0) lines.push_back(prefix + std::string(value));
      sd_bus_message_exit_container(message);
    } else if (sd_bus_message_skip(message, "v") < 0) {
      return;
    }
    sd_bus_message_exit_container(message);
  }
}

int onOpen(sd_bus_message* message, void*, sd_bus_error*) {
  char** urls = nullptr;
  if (const int result = sd_bus_message_read_strv(message, &urls); result < 0) return result;
  std::vector<std::string> lines{std::to_string(getpid())};
  std::vector<std::string> texts;
  for (char** url = urls; url != nullptr && *url != nullptr; ++url) {
    texts.push_back(std::string("url=") + *url);
    free(*url);
  }
  free(urls);
  readPlatformData(message, lines);
  lines.insert(lines.end(), texts.begin(), texts.end());
  leaveReceipt(program + "-open." + std::to_string(getpid()) + "-" + std::to_string(++openCalls),
               lines);
  return sd_bus_reply_method_return(message, "");
}

int activateCalls = 0;

int onActivate(sd_bus_message* message, void*, sd_bus_error*) {
  std::vector<std::string> lines{std::to_string(getpid())};
  readPlatformData(message, lines);
  leaveReceipt(program + "-activate." + std::to_string(getpid()) + "-" +
                   std::to_string(++activateCalls),
               lines);
  return sd_bus_reply_method_return(message, "");
}

const sd_bus_vtable kWithOpen[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Open", "asa{sv}", "", onOpen, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Activate", "a{sv}", "", onActivate, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};
const sd_bus_vtable kWithoutOpen[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Activate", "a{sv}", "", onActivate, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

std::string objectPathOf(const std::string& name) {
  std::string path = "/";
  for (const char c : name) path += c == '.' ? '/' : c == '-' ? '_' : c;
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  program = argv[0];
  program = program.substr(program.rfind('/') + 1);
  std::vector<std::string> started{std::to_string(getpid())};
  for (int i = 1; i < argc; ++i) started.emplace_back(argv[i]);

  const char* name = std::getenv("QUORVEL_TEST_BUS_NAME");
  if (name == nullptr) {
    leaveReceipt(program + "." + std::to_string(getpid()), started);
    if (std::getenv("QUORVEL_TEST_STAY") != nullptr) {
      for (;;) pause();
    }
    return 0;
  }
  const std::string mode = std::getenv("QUORVEL_TEST_BUS_MODE") ? std::getenv("QUORVEL_TEST_BUS_MODE") : "open";
  sd_bus* bus = nullptr;
  sd_bus_slot* slot = nullptr;
  if (sd_bus_open_user(&bus) < 0) return 1;
  if (mode != "silent" &&
      sd_bus_add_object_vtable(bus, &slot, objectPathOf(name).c_str(),
                               "org.freedesktop.Application",
                               mode == "open" ? kWithOpen : kWithoutOpen, nullptr) < 0) {
    return 1;
  }
  if (sd_bus_request_name(bus, name, 0) < 0) return 1;
  leaveReceipt(program + "." + std::to_string(getpid()), started);
  if (mode == "silent") {
    for (;;) pause();
  }
  for (;;) {
    const int processed = sd_bus_process(bus, nullptr);
    if (processed < 0) return 1;
    if (processed == 0 && sd_bus_wait(bus, UINT64_MAX) < 0) return 1;
  }
}
