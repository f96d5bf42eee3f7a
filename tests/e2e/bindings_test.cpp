// The bindings' example hosts against the installed launcher in a private
// session, reached as a user reaches them: xdg-open and gio open, a second
// start of the host, the request record with its broadcast, bursts of
// links at once, and the session bus going away.
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "tests/e2e/desktop_session.h"

namespace quorvel::testing {
namespace {

struct BindingCase {
  const char* name;
  const char* program;  // copied as the bundle's program
  const char* prefix;   // of each line the host writes
};

class BindingHost : public DesktopSession, public ::testing::WithParamInterface<BindingCase> {
 protected:
  void SetUp() override {
    DesktopSession::SetUp();
    // The Python host finds its package and the library of this build; the
    // session's programs inherit both through this process's environment.
    setenv("PYTHONPATH", QUORVEL_SOURCE_DIR "/bindings/python", 1);
    setenv("QUORVEL_HOST_LIBRARY", QUORVEL_HOST_LIBRARY, 1);
    setenv("PYTHONDONTWRITEBYTECODE", "1", 1);
    fs::create_directories(program.parent_path());
    fs::copy_file(GetParam().program, program);
    writeFile(app / "Contents/Info.plist",
              "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
              "<string>com.example.BindingHost</string></dict></plist>");
  }

  void TearDown() override {
    // A Python host's executable is the interpreter, outside the test's
    // folder: it is found by its script.
    for (const int pid : runningCopies()) kill(pid, SIGKILL);
    DesktopSession::TearDown();
  }

  std::string line(const std::string& text) const { return GetParam().prefix + text; }

  // Waits until the host has written that it received `url`, with a token
  // or without.
  bool waitForLink(const std::string& url, std::chrono::milliseconds limit = 20s) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (hostLogHas(line("received " + url)) ||
          hostLogCount(line("received " + url + " with activation token ")) > 0) {
        return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // The processes running the host's program, as their executable or as
  // the script an interpreter runs.
  std::vector<int> runningCopies() const {
    std::vector<int> pids;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string pid = entry.path().filename();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string arguments = readFile(entry.path() / "cmdline").value_or("");
      std::error_code error;
      if (fs::read_symlink(entry.path() / "exe", error) == program ||
          arguments.find(program.string() + '\0') != std::string::npos) {
        pids.push_back(std::stoi(pid));
      }
    }
    return pids;
  }

  // Starts `count` openers at once, each with its own link, and waits for
  // them all.
  void burst(const std::string& opener, const std::string& road, int count) const {
    std::vector<std::unique_ptr<Child>> openers;
    for (int i = 0; i < count; ++i) {
      const std::string url = "quorvel://burst/" + road + "/" + std::to_string(i);
      std::vector<std::string> argv{opener};
      if (opener == "/usr/bin/gio") argv.emplace_back("open");
      argv.push_back(url);
      openers.push_back(std::make_unique<Child>(argv, environment()));
    }
    for (auto& child : openers) EXPECT_EQ(child->wait(60s).status, 0);
  }

  fs::path app = temp.path() / "Apps/BindingHost.app";
  fs::path program = app / "Contents/MacOS/BindingHost";
};

// One running instance gets every link once, by every road, until the
// session bus goes away.
TEST_P(BindingHost, GetsEachLinkOnceByEveryRoadUntilTheBusEnds) {
  startBus();
  ASSERT_EQ(registerLauncher().status, 0);
  ASSERT_EQ(ctl({"scheme", "add", "quorvel", app.string()}).status, 0);

  // Not running: the launcher starts it with the link.
  EXPECT_EQ(run({"/usr/bin/xdg-open", "quorvel://cold"}).status, 0);
  EXPECT_TRUE(waitForLink("quorvel://cold"));
  ASSERT_TRUE(waitForHostLine(line("listening"), 20s));

  // Running: the launcher hands the link to its name on the bus.
  EXPECT_EQ(run({"/usr/bin/gio", "open", "quorvel://warm"}).status, 0);
  EXPECT_TRUE(waitForLink("quorvel://warm"));

  // A second start hands its link, with its token, to the first and ends.
  const Finished second =
      Child({program.string(), "quorvel://second"},
            environment({{"XDG_ACTIVATION_TOKEN", "token-of-the-second"},
                         {"DESKTOP_STARTUP_ID", "<unset>"}}))
          .wait(30s);
  EXPECT_EQ(second.status, 0) << second.output;
  EXPECT_EQ(second.output, line("handed its links to the running instance\n"));
  EXPECT_TRUE(waitForHostLine(
      line("received quorvel://second with activation token token-of-the-second")));

  // Sandboxed: the launcher records the link and broadcasts.
  ASSERT_EQ(ctl({"scheme", "add", "quorvel", app.string(), "--sandboxed"}).status, 0);
  EXPECT_EQ(run({"/usr/bin/xdg-open", "quorvel://recorded"}).status, 0);
  EXPECT_TRUE(waitForLink("quorvel://recorded"));

  // Bursts by both roads.
  constexpr int kBurst = 8;
  burst("/usr/bin/xdg-open", "recorded", kBurst);
  ASSERT_EQ(ctl({"scheme", "add", "quorvel", app.string()}).status, 0);
  burst("/usr/bin/gio", "open", kBurst);
  for (const char* road : {"recorded", "open"}) {
    for (int i = 0; i < kBurst; ++i) {
      const std::string url = std::string("quorvel://burst/") + road + "/" + std::to_string(i);
      EXPECT_TRUE(waitForLink(url)) << url;
    }
  }
  std::this_thread::sleep_for(300ms);
  const std::string log = readFile(hostLog).value_or("");
  EXPECT_EQ(hostLogCount(line("received ")), 4u + 2 * kBurst) << log;
  EXPECT_EQ(hostLogCount(line("listening")), 1u) << log;
  EXPECT_EQ(runningCopies().size(), 1u);
  EXPECT_EQ(readFile(groupStore).value_or("").find("quorvel://"), std::string::npos);

  // The session ends: so does the host.
  bus.reset();
  EXPECT_TRUE(waitForHostLine(line("ends")));
  for (int i = 0; i < 500 && !runningCopies().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(runningCopies().empty());
}

INSTANTIATE_TEST_SUITE_P(
    , BindingHost,
    ::testing::Values(BindingCase{"GLib", QUORVEL_GLIB_EXAMPLE_HOST, "glib host: "},
                      BindingCase{"Python", QUORVEL_PYTHON_EXAMPLE_HOST, "python host: "}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

}  // namespace
}  // namespace quorvel::testing
