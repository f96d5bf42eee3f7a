// The example hosts of the language bindings, each as the program of a
// host bundle with its own bus name, against the real launcher in a private
// session: links opened with xdg-open and gio open reach them by every road.
#include <signal.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "tests/e2e/desktop_session.h"

namespace quorvel::testing {
namespace {

struct BindingHost {
  const char* name;
  const char* prefix;  // of its log lines
  // Lays the example host out as <bundle>/Contents/MacOS/Host.
  void (*install)(const fs::path& bundle);
};

// Names the host in test names and messages.
void PrintTo(const BindingHost& host, std::ostream* out) { *out << host.name; }

void copyProgram(const fs::path& from, const fs::path& bundle) {
  fs::copy_file(from, bundle / "Contents/MacOS/Host", fs::copy_options::overwrite_existing);
  fs::permissions(bundle / "Contents/MacOS/Host", fs::perms::owner_all);
}

std::vector<BindingHost> bindingHosts() {
  std::vector<BindingHost> hosts;
#ifdef QUORVEL_NODE_HOST
  // The script itself, run through its #! line, with the installed package
  // beside the bundle's program as an app ships its node_modules.
  hosts.push_back({"Node", "node host", [](const fs::path& bundle) {
                     copyProgram(QUORVEL_NODE_HOST, bundle);
                     fs::create_directory_symlink(QUORVEL_NODE_MODULES,
                                                  bundle / "Contents/MacOS/node_modules");
                   }});
#endif
#ifdef QUORVEL_RUST_HOST
  hosts.push_back({"Rust", "rust host",
                   [](const fs::path& bundle) { copyProgram(QUORVEL_RUST_HOST, bundle); }});
#endif
#ifdef QUORVEL_QT_HOST
  hosts.push_back({"Qt", "qt host",
                   [](const fs::path& bundle) { copyProgram(QUORVEL_QT_HOST, bundle); }});
#endif
  return hosts;
}

class BindingHostRoads : public DesktopSession, public ::testing::WithParamInterface<BindingHost> {
 protected:
  static constexpr const char* kIdentifier = "com.example.BindingHost";

  void SetUp() override {
    DesktopSession::SetUp();
    fs::remove(host / "Contents/MacOS/Host");
    GetParam().install(host);
    writeFile(host / "Contents/Info.plist",
              std::string("<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>") +
                  kIdentifier + "</string><key>CFBundleExecutable</key><string>Host</string>"
                  "</dict></plist>");
    startBus();
    const Finished registration = registerLauncher();
    ASSERT_EQ(registration.status, 0) << registration.output;
  }

  void TearDown() override {
    // A script host's executable is its interpreter's: find it by the
    // script's path among its arguments.
    for (const int pid : hostProcesses()) kill(pid, SIGKILL);
    DesktopSession::TearDown();
  }

  std::string line(const std::string& text) const { return std::string(GetParam().prefix) + ": " + text; }

  bool waitForLine(const std::string& text, std::chrono::milliseconds limit = 20s) const {
    return waitForHostLine(line(text), limit);
  }

  std::size_t count(const std::string& text) const { return hostLogCount(line(text)); }

  std::string log() const { return readFile(hostLog).value_or(""); }

  // The processes running the bundle's program, whatever their executable.
  std::vector<int> hostProcesses() const {
    const std::string program = (host / "Contents/MacOS/Host").string();
    std::vector<int> pids;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string pid = entry.path().filename();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string commandLine;
      try {
        std::ifstream file(entry.path() / "cmdline", std::ios::binary);
        commandLine.assign(std::istreambuf_iterator<char>(file), {});
      } catch (const std::ios_base::failure&) {
        continue;  // the process ended while it was being read
      }
      std::size_t start = 0;
      for (std::size_t end; (end = commandLine.find('\0', start)) != std::string::npos;
           start = end + 1) {
        if (commandLine.compare(start, end - start, program) == 0) {
          pids.push_back(std::stoi(pid));
          break;
        }
      }
    }
    return pids;
  }

  // Waits until exactly one copy of the host runs; forwarding copies end.
  bool oneCopyRuns() const {
    for (int i = 0; i < 300; ++i) {
      if (hostProcesses().size() == 1) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  Finished open(const char* opener, const std::string& url) const {
    if (std::string(opener) == "gio") return run({"/usr/bin/gio", "open", url});
    return run({"/usr/bin/xdg-open", url});
  }
};

// A cold start by xdg-open, a link while it runs by gio open, a second
// start that forwards its link with its activation token, and a link the
// launcher records and broadcasts: each reaches the one instance once.
TEST_P(BindingHostRoads, TheExampleHostGetsALinkByEveryRoad) {
  EXPECT_EQ(open("xdg-open", "quorvel://cold").status, 0);
  ASSERT_TRUE(waitForLine("received quorvel://cold")) << log();
  // The start's links come before the receiver is made, and so before the
  // host says it listens.
  ASSERT_TRUE(waitForLine("listening")) << log();
  EXPECT_EQ(count("listening"), 1u) << log();

  EXPECT_EQ(open("gio", "quorvel://warm").status, 0);
  EXPECT_TRUE(waitForLine("received quorvel://warm")) << log();

  const Finished second =
      Child({(host / "Contents/MacOS/Host").string(), "quorvel://second"},
            environment({{"XDG_ACTIVATION_TOKEN", "token-of-the-second"},
                         {"DESKTOP_STARTUP_ID", "<unset>"},
                         {"QUORVEL_DEMO_HOST_LOG", "<unset>"}}))
          .wait(30s);
  EXPECT_EQ(second.status, 0) << second.output;
  EXPECT_NE(second.output.find(line("handed its links to the running instance")),
            std::string::npos)
      << second.output;
  EXPECT_TRUE(waitForLine("received quorvel://second with activation token token-of-the-second"))
      << log();

  const Finished sandboxed = ctl({"scheme", "add", "rcs", host.string(), "--sandboxed"});
  ASSERT_EQ(sandboxed.status, 0) << sandboxed.output;
  EXPECT_EQ(run({launcher.string(), "rcs://recorded"}).status, 0);
  EXPECT_TRUE(waitForLine("received rcs://recorded")) << log();

  EXPECT_TRUE(oneCopyRuns());
  EXPECT_EQ(count("listening"), 1u) << log();
  EXPECT_EQ(count("received"), 4u) << log();
}

// Eight links opened at once while nothing runs, half with each opener:
// one instance starts, and gets each link once.
TEST_P(BindingHostRoads, ABurstOfEightLinksAtAColdStartReachesOneInstanceEachOnce) {
  constexpr int kBurst = 8;
  std::vector<std::unique_ptr<Child>> openers;
  for (int i = 0; i < kBurst; ++i) {
    const std::string url = "quorvel://burst/" + std::to_string(i);
    openers.push_back(std::make_unique<Child>(
        i % 2 == 0 ? std::vector<std::string>{"/usr/bin/xdg-open", url}
                   : std::vector<std::string>{"/usr/bin/gio", "open", url},
        environment()));
  }
  for (auto& opener : openers) EXPECT_EQ(opener->wait(30s).status, 0);
  for (int i = 0; i < kBurst; ++i) {
    EXPECT_TRUE(waitForLine("received quorvel://burst/" + std::to_string(i))) << log();
  }
  EXPECT_TRUE(oneCopyRuns());
  // Nothing arrives twice, however late.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(count("received"), static_cast<std::size_t>(kBurst)) << log();
  EXPECT_EQ(count("listening"), 1u) << log();
}

// When the session bus goes away the receiver says so, and the example
// host ends instead of waiting forever.
TEST_P(BindingHostRoads, TheExampleHostEndsWhenTheSessionBusGoesAway) {
  EXPECT_EQ(open("xdg-open", "quorvel://before-the-end").status, 0);
  ASSERT_TRUE(waitForLine("received quorvel://before-the-end")) << log();
  bus.reset();
  EXPECT_TRUE(waitForLine("ends")) << log();
  for (int i = 0; i < 300 && !hostProcesses().empty(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(hostProcesses().empty());
}

INSTANTIATE_TEST_SUITE_P(, BindingHostRoads, ::testing::ValuesIn(bindingHosts()),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(BindingHostRoads);

}  // namespace
}  // namespace quorvel::testing
