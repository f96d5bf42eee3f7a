// The example host of each language binding, as the program of a host
// bundle with its own bus name, against the installed launcher in a private
// session, reached as a user reaches it: xdg-open and gio open, a second
// start of the host, the request record with its broadcast, bursts of links
// at once, and the session bus going away. Every host runs every test: they
// promise the same single instance, whatever language they are written in.
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <ostream>
#include <thread>
#include <utility>

#include "tests/e2e/desktop_session.h"

namespace quorvel::testing {
namespace {

struct BindingHost {
  const char* name;    // in test names
  const char* prefix;  // of each line it writes: "<prefix>: <text>"
  // Lays the example host out as the bundle's program at `program`, with
  // whatever it needs beside it.
  void (*install)(const fs::path& program);
  // What it writes, after its prefix, once it listens as the one instance
  // of the bundle at `bundle`.
  std::string (*listening)(const fs::path& bundle);
  // All it writes when a second start of it hands its links to the running
  // instance and ends.
  std::vector<const char*> handingOver;
  // Variables it needs; the session's programs inherit them from this
  // process.
  std::vector<std::pair<const char*, std::string>> environment = {};
};

// Names the host in test names and messages.
void PrintTo(const BindingHost& host, std::ostream* out) { *out << host.name; }

void copyProgram(const fs::path& from, const fs::path& program) {
  fs::copy_file(from, program, fs::copy_options::overwrite_existing);
  fs::permissions(program, fs::perms::owner_all);
}

std::string saysListening(const fs::path&) { return "listening"; }

const std::vector<const char*> kHandsOver = {"handed its links to the running instance"};

std::vector<BindingHost> bindingHosts() {
  std::vector<BindingHost> hosts;
  // The C library's own example, which names its bundle when it starts and
  // says when it ends whichever way it ran, a copy that handed its links
  // over too.
  hosts.push_back(
      {"C",
       "demo host",
       [](const fs::path& program) { copyProgram(QUORVEL_DEMO_HOST, program); },
       [](const fs::path& bundle) { return "started as " + bundle.string() + ", listening"; },
       {kHandsOver[0], "ends"}});
  hosts.push_back({"GLib", "glib host",
                   [](const fs::path& program) { copyProgram(QUORVEL_GLIB_EXAMPLE_HOST, program); },
                   saysListening, kHandsOver});
  // The script itself, run through its #! line; its package and the
  // library of this build are found through the environment.
  hosts.push_back(
      {"Python",
       "python host",
       [](const fs::path& program) { copyProgram(QUORVEL_PYTHON_EXAMPLE_HOST, program); },
       saysListening,
       kHandsOver,
       {{"PYTHONPATH", QUORVEL_SOURCE_DIR "/bindings/python"},
        {"QUORVEL_HOST_LIBRARY", QUORVEL_HOST_LIBRARY},
        {"PYTHONDONTWRITEBYTECODE", "1"}}});
#ifdef QUORVEL_NODE_HOST
  // The script itself, run through its #! line, with the installed package
  // beside the bundle's program as an app ships its node_modules.
  hosts.push_back({"Node", "node host",
                   [](const fs::path& program) {
                     copyProgram(QUORVEL_NODE_HOST, program);
                     fs::create_directory_symlink(QUORVEL_NODE_MODULES,
                                                  program.parent_path() / "node_modules");
                   },
                   saysListening, kHandsOver});
#endif
#ifdef QUORVEL_RUST_HOST
  hosts.push_back({"Rust", "rust host",
                   [](const fs::path& program) { copyProgram(QUORVEL_RUST_HOST, program); },
                   saysListening, kHandsOver});
#endif
#ifdef QUORVEL_QT_HOST
  hosts.push_back({"Qt", "qt host",
                   [](const fs::path& program) { copyProgram(QUORVEL_QT_HOST, program); },
                   saysListening, kHandsOver});
#endif
  return hosts;
}

class ExampleHost : public DesktopSession, public ::testing::WithParamInterface<BindingHost> {
 protected:
  static constexpr const char* kIdentifier = "com.example.BindingHost";

  void SetUp() override {
    DesktopSession::SetUp();
    if (HasFatalFailure()) return;
    for (const auto& [name, value] : GetParam().environment) setVariable(name, value.c_str());
    // A link comes with a token only when its opener was given one, never
    // from the environment this test runs in.
    setVariable("XDG_ACTIVATION_TOKEN", nullptr);
    setVariable("DESKTOP_STARTUP_ID", nullptr);
    installHost(host);
    startBus();
    const Finished registration = registerLauncher();
    ASSERT_EQ(registration.status, 0) << registration.output;
  }

  void TearDown() override {
    // A script host's executable is its interpreter's, outside the test's
    // folder: it is found by its program among its arguments.
    for (const fs::path& program : installed) {
      killProcessesWhere(copyOf(program));
    }
    DesktopSession::TearDown();
    for (auto entry = saved.rbegin(); entry != saved.rend(); ++entry) {
      if (entry->second) {
        setenv(entry->first.c_str(), entry->second->c_str(), 1);
      } else {
        unsetenv(entry->first.c_str());
      }
    }
  }

  // Sets (or with nullptr removes) a variable of this process until the
  // test ends.
  void setVariable(const char* name, const char* value) {
    const char* before = getenv(name);
    saved.emplace_back(name, before ? std::optional<std::string>(before) : std::nullopt);
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }

  // The bundle's program: <bundle>/Contents/MacOS/<its name>.
  static fs::path programOf(const fs::path& bundle) {
    return bundle / "Contents/MacOS" / bundle.stem();
  }

  // Makes the bundle at `bundle` the host's: its program and an Info.plist
  // naming both the program and the identifier, which gives the bus name.
  void installHost(const fs::path& bundle) {
    const fs::path program = programOf(bundle);
    fs::create_directories(program.parent_path());
    fs::remove(program);
    GetParam().install(program);
    installed.push_back(program);
    writeFile(bundle / "Contents/Info.plist",
              std::string("<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>") +
                  kIdentifier + "</string><key>CFBundleExecutable</key><string>" +
                  program.filename().string() + "</string></dict></plist>");
  }

  // The host's line saying `text`.
  std::string line(const std::string& text) const {
    return std::string(GetParam().prefix) + ": " + text;
  }

  // All a second start of the host writes when it hands its links over.
  std::string handingOver() const {
    std::string output;
    for (const char* text : GetParam().handingOver) output += line(text) + "\n";
    return output;
  }

  // The line the host writes once it listens as the one instance of
  // `bundle`.
  std::string listening(const fs::path& bundle) const { return GetParam().listening(bundle); }

  // Waits until the host has written the line `text`.
  bool waitForLine(const std::string& text, std::chrono::milliseconds limit = 20s) const {
    return waitForHostLine(line(text), limit);
  }

  // How often the host has written `text`, within lines or as one.
  std::size_t count(const std::string& text) const { return hostLogCount(line(text)); }

  // Everything the running hosts have written, for messages.
  std::string log() const { return readFile(hostLog).value_or(""); }

  // Holds for a process running `program`, as its executable or as the
  // script an interpreter runs.
  static ProcessTest copyOf(const fs::path& program) {
    return [program](const Process& process) {
      const std::vector<std::string>& arguments = process.arguments();
      return process.executable() == program ||
             std::find(arguments.begin(), arguments.end(), program.string()) != arguments.end();
    };
  }

  // Waits until exactly one copy of `program` runs; forwarding copies end.
  static bool oneCopyRuns(const fs::path& program) {
    return waitUntilProcessCountIs(1, copyOf(program), 6s);
  }

  // Waits until no copy of `program` runs.
  static bool noCopyRuns(const fs::path& program) {
    return waitUntilNoProcessWhere(copyOf(program), 5s);
  }

  // Opens `url` with `opener`, "gio" (gio open) or "xdg-open".
  Finished open(const char* opener, const std::string& url) const {
    if (std::string(opener) == "gio") return run({"/usr/bin/gio", "open", url});
    return run({"/usr/bin/xdg-open", url});
  }

  // Starts `count` openers at once, each with its own link
  // quorvel://burst/<road>/<i>, and waits for them all.
  void burst(const char* opener, const std::string& road, int count) const {
    std::vector<std::unique_ptr<Child>> openers;
    for (int i = 0; i < count; ++i) {
      const std::string url = "quorvel://burst/" + road + "/" + std::to_string(i);
      openers.push_back(std::make_unique<Child>(
          std::string(opener) == "gio" ? std::vector<std::string>{"/usr/bin/gio", "open", url}
                                       : std::vector<std::string>{"/usr/bin/xdg-open", url},
          environment()));
    }
    for (auto& child : openers) EXPECT_EQ(child->wait(60s).status, 0);
  }

  // Starts the program at `program` again with `url` and the activation
  // token "token-of-the-second". It writes to its standard output alone:
  // the log stays the running instance's, whose "ends" a copy that hands
  // its links over may write too.
  Finished startSecond(const fs::path& program, const std::string& url) const {
    return Child({program.string(), url},
                 environment({{"XDG_ACTIVATION_TOKEN", "token-of-the-second"},
                              {"DESKTOP_STARTUP_ID", "<unset>"},
                              {"QUORVEL_DEMO_HOST_LOG", "<unset>"}}))
        .wait(30s);
  }

  // The programs installHost laid out, whose copies TearDown ends.
  std::vector<fs::path> installed;
  // The variables setVariable changed, with their values before, in order.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

// A bundle of its own, registered for the scheme: one running instance gets
// every link once, by every road, until the session bus goes away.
TEST_P(ExampleHost, RegisteredForASchemeGetsEachLinkOnceByEveryRoadUntilTheBusEnds) {
  const fs::path app = temp.path() / "Apps/BindingHost.app";
  installHost(app);
  const fs::path program = programOf(app);
  ASSERT_EQ(ctl({"scheme", "add", "quorvel", app.string()}).status, 0);

  // Not running: the launcher starts it with the link.
  EXPECT_EQ(open("xdg-open", "quorvel://cold").status, 0);
  EXPECT_TRUE(waitForLine("received quorvel://cold")) << log();
  ASSERT_TRUE(waitForLine(listening(app))) << log();

  // Running: the launcher hands the link to its name on the bus.
  EXPECT_EQ(open("gio", "quorvel://warm").status, 0);
  EXPECT_TRUE(waitForLine("received quorvel://warm")) << log();

  // A second start hands its link, with its token, to the first and ends.
  const Finished second = startSecond(program, "quorvel://second");
  EXPECT_EQ(second.status, 0) << second.output;
  EXPECT_EQ(second.output, handingOver());
  EXPECT_TRUE(waitForLine("received quorvel://second with activation token token-of-the-second"))
      << log();

  // Sandboxed: the launcher records the link and broadcasts.
  ASSERT_EQ(ctl({"scheme", "add", "quorvel", app.string(), "--sandboxed"}).status, 0);
  EXPECT_EQ(open("xdg-open", "quorvel://recorded").status, 0);
  EXPECT_TRUE(waitForLine("received quorvel://recorded")) << log();

  // Bursts by both roads.
  constexpr int kBurst = 8;
  burst("xdg-open", "recorded", kBurst);
  ASSERT_EQ(ctl({"scheme", "add", "quorvel", app.string()}).status, 0);
  burst("gio", "open", kBurst);
  for (const char* road : {"recorded", "open"}) {
    for (int i = 0; i < kBurst; ++i) {
      const std::string url = std::string("quorvel://burst/") + road + "/" + std::to_string(i);
      EXPECT_TRUE(waitForLine("received " + url)) << url << "\n" << log();
    }
  }
  // Nothing arrives twice, however late.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(count("received "), 4u + 2 * kBurst) << log();
  EXPECT_EQ(count(listening(app)), 1u) << log();
  EXPECT_EQ(processesWhere(copyOf(program)).size(), 1u);
  EXPECT_EQ(readFile(groupStore).value_or("").find("quorvel://"), std::string::npos);

  // The session ends: so does the host, and only now.
  EXPECT_EQ(count("ends"), 0u) << log();
  bus.reset();
  EXPECT_TRUE(waitForLine("ends")) << log();
  EXPECT_TRUE(noCopyRuns(program));
}

// As the launcher's own host, the bundle it lies in: a cold start by
// xdg-open, a link while it runs by gio open, a second start that forwards
// its link with its activation token, and a link the launcher records and
// broadcasts each reach the one instance once.
TEST_P(ExampleHost, AsTheLaunchersOwnHostGetsALinkByEveryRoad) {
  EXPECT_EQ(open("xdg-open", "quorvel://cold").status, 0);
  ASSERT_TRUE(waitForLine("received quorvel://cold")) << log();
  // The start's links may come before the host says it listens.
  ASSERT_TRUE(waitForLine(listening(host))) << log();
  EXPECT_EQ(count(listening(host)), 1u) << log();

  EXPECT_EQ(open("gio", "quorvel://warm").status, 0);
  EXPECT_TRUE(waitForLine("received quorvel://warm")) << log();

  const Finished second = startSecond(programOf(host), "quorvel://second");
  EXPECT_EQ(second.status, 0) << second.output;
  EXPECT_EQ(second.output, handingOver());
  EXPECT_TRUE(waitForLine("received quorvel://second with activation token token-of-the-second"))
      << log();

  const Finished sandboxed = ctl({"scheme", "add", "rcs", host.string(), "--sandboxed"});
  ASSERT_EQ(sandboxed.status, 0) << sandboxed.output;
  EXPECT_EQ(run({launcher.string(), "rcs://recorded"}).status, 0);
  EXPECT_TRUE(waitForLine("received rcs://recorded")) << log();

  EXPECT_TRUE(oneCopyRuns(programOf(host)));
  EXPECT_EQ(count(listening(host)), 1u) << log();
  EXPECT_EQ(count("received"), 4u) << log();
}

// Eight links opened at once while nothing runs, half with each opener:
// one instance starts, and gets each link once.
TEST_P(ExampleHost, GetsABurstOfEightLinksAtAColdStartInOneInstanceEachOnce) {
  constexpr int kBurst = 8;
  std::vector<std::unique_ptr<Child>> openers;
  for (int i = 0; i < kBurst; ++i) {
    const std::string url = "quorvel://burst/" + std::to_string(i);
    openers.push_back(
        std::make_unique<Child>(i % 2 == 0 ? std::vector<std::string>{"/usr/bin/xdg-open", url}
                                           : std::vector<std::string>{"/usr/bin/gio", "open", url},
                                environment()));
  }
  for (auto& opener : openers) EXPECT_EQ(opener->wait(30s).status, 0);
  for (int i = 0; i < kBurst; ++i) {
    EXPECT_TRUE(waitForLine("received quorvel://burst/" + std::to_string(i))) << log();
  }
  EXPECT_TRUE(oneCopyRuns(programOf(host)));
  // Nothing arrives twice, however late.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(count("received"), static_cast<std::size_t>(kBurst)) << log();
  EXPECT_EQ(count(listening(host)), 1u) << log();
}

// When the session bus goes away the receiver says so, and the example
// host ends instead of waiting forever.
TEST_P(ExampleHost, EndsWhenTheSessionBusGoesAway) {
  EXPECT_EQ(open("xdg-open", "quorvel://before-the-end").status, 0);
  ASSERT_TRUE(waitForLine("received quorvel://before-the-end")) << log();
  EXPECT_EQ(count("ends"), 0u) << log();
  bus.reset();
  EXPECT_TRUE(waitForLine("ends")) << log();
  EXPECT_TRUE(noCopyRuns(programOf(host)));
}

INSTANTIATE_TEST_SUITE_P(, ExampleHost, ::testing::ValuesIn(bindingHosts()),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

}  // namespace
}  // namespace quorvel::testing
