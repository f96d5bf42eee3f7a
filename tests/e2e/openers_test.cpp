// The desktop's openers, each run again and again in fresh sessions (a new
// session bus, no launcher and no host running): every link reaches the
// host exactly once, through one host per session, also from openers that
// end as soon as they have asked the desktop; and the startup id that a
// desktop with a display gives its launch reaches the host.
#include <signal.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "tests/e2e/desktop_session.h"

namespace quorvel::testing {
namespace {

// An X server of its own, for the openers that will not run without a
// display. Xvfb picks a free display number and writes it to a file.
class Display {
 public:
  explicit Display(const fs::path& folder) {
    const fs::path number = folder / "display-number";
    server_ = std::make_unique<Child>(
        std::vector<std::string>{"/bin/sh", "-c",
                                 "exec /usr/bin/Xvfb -displayfd 3 -nolisten tcp -screen 0 "
                                 "320x240x24 3>\"$0\" 2>/dev/null",
                                 number.string()},
        environmentWith({}));
    for (int i = 0; i < 1000; ++i) {
      const std::string text = readFile(number).value_or("");
      if (!text.empty() && text.back() == '\n') {
        name_ = ":" + text.substr(0, text.size() - 1);
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  ~Display() {
    server_->signal(SIGTERM);
    server_->wait(5s);
  }
  Display(const Display&) = delete;
  Display& operator=(const Display&) = delete;

  // ":N", or empty when the server did not come up.
  const std::string& name() const { return name_; }

 private:
  std::unique_ptr<Child> server_;
  std::string name_;
};

struct Opener {
  const char* name;
  std::vector<std::string> (*command)(const std::string& url);

  friend void PrintTo(const Opener& opener, std::ostream* out) { *out << opener.name; }
};

class Openers : public DesktopSession, public ::testing::WithParamInterface<Opener> {
 protected:
  // The environment of a desktop with the display `display`, without a
  // startup id or token of this test's own.
  std::map<std::string, std::string> desktopWith(const std::string& display) const {
    return environment(
        {{"DISPLAY", display}, {"DESKTOP_STARTUP_ID", "<unset>"}, {"XDG_ACTIVATION_TOKEN", "<unset>"}});
  }
};

// An opener that loses a third of its links, as exo-open did when the
// entry was started over the bus, gets through all of these rounds about
// once in 3,000 runs; each session is kept short.
constexpr int kRounds = 20;

TEST_P(Openers, EveryLinkReachesTheHostOnceInFreshSessionsEvenWhenTheOpenerEndsAtOnce) {
  const Finished registered = registerLauncher();
  ASSERT_EQ(registered.status, 0) << registered.output;
  const Display display(temp.path());
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";

  std::vector<std::string> urls;
  std::vector<std::string> lost;
  for (int round = 0; round < kRounds; ++round) {
    // Each session has a bus of its own.
    busSocket = temp.path() / ("bus-" + std::to_string(round));
    startBus();
    if (HasFatalFailure()) return;
    const std::string url =
        "quorvel://opened/" + std::string(GetParam().name) + "/" + std::to_string(round);
    urls.push_back(url);
    const Finished opened =
        Child(GetParam().command(url), desktopWith(display.name())).wait(20s);
    EXPECT_EQ(opened.status, 0) << "round " << round << ": " << opened.output;
    if (!waitForHostLine("demo host: received " + url + " from its request record")) {
      lost.push_back(url);
    }
    // The session ends: its host, any launcher, then its bus.
    killProcessesWhere(executableUnder(temp.path()));
    bus.reset();
  }
  EXPECT_EQ(lost, std::vector<std::string>{}) << lost.size() << " of " << kRounds << " lost";
  // No link twice, and one host per session: a second copy started
  // beside the first would say so in the log too.
  for (const std::string& url : urls) {
    if (std::find(lost.begin(), lost.end(), url) != lost.end()) continue;
    EXPECT_EQ(hostLogCount("received " + url + " "), 1u) << url;
  }
  EXPECT_EQ(hostLogCount("demo host: started"), static_cast<std::size_t>(kRounds));
}

INSTANTIATE_TEST_SUITE_P(
    , Openers,
    ::testing::Values(
        // In its generic mode (no known desktop environment), xdg-open runs
        // the entry's command itself and waits for it.
        Opener{"XdgOpen",
               [](const std::string& url) {
                 return std::vector<std::string>{"/usr/bin/xdg-open", url};
               }},
        Opener{"GioOpen",
               [](const std::string& url) {
                 return std::vector<std::string>{"/usr/bin/gio", "open", url};
               }},
        Opener{"GtkLaunch",
               [](const std::string& url) {
                 return std::vector<std::string>{"/usr/bin/gtk-launch",
                                                 "com.ostrawick.QuorvelLauncher", url};
               }},
        Opener{"ExoOpen",
               [](const std::string& url) {
                 return std::vector<std::string>{"/usr/bin/exo-open", url};
               }},
        // g_app_info_launch_default_for_uri, then exit at once.
        Opener{"AProgramThatOpensALinkAndEnds",
               [](const std::string& url) {
                 return std::vector<std::string>{QUORVEL_OPEN_AND_LEAVE, url};
               }}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// gtk-launch on an X display starts the entry with a startup id of its
// launch in the environment; the launcher passes it on to the host it
// starts, which shows its window with it.
TEST_F(Openers, TheStartupIdOfALaunchOnADisplayReachesTheHostThatTheLauncherStarts) {
  ASSERT_EQ(registerLauncher().status, 0);
  const Display display(temp.path());
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  startBus();
  const Finished opened = Child({"/usr/bin/gtk-launch", "com.ostrawick.QuorvelLauncher",
                                 "quorvel://with-a-startup-id"},
                                desktopWith(display.name()))
                              .wait(20s);
  EXPECT_EQ(opened.status, 0) << opened.output;
  ASSERT_TRUE(
      waitForHostLine("demo host: received quorvel://with-a-startup-id from its request record"));
  const fs::path hostProgram = host / "Contents/MacOS/Host";
  const auto hosts = processesWhere(executableIs(hostProgram));
  ASSERT_EQ(hosts.size(), 1u);
  const std::string environ =
      readFile("/proc/" + std::to_string(hosts.front()) + "/environ").value_or("");
  // GTK's startup ids on X11 end with the time of the launch.
  const std::size_t id = environ.find(std::string("\0DESKTOP_STARTUP_ID=", 20));
  ASSERT_NE(id, std::string::npos) << "the host got no startup id";
  const std::string value = environ.substr(id + 20, environ.find('\0', id + 20) - id - 20);
  EXPECT_NE(value.find("_TIME"), std::string::npos) << value;
}

// A registration from before, whose entry the desktop would start over the
// bus, is found out by status and by diagnose, and registering again
// writes the entry that the desktop runs as a command.
TEST_F(Openers, AnEntryLeftBusActivatableIsAProblemUntilRegisteredAgain) {
  ASSERT_EQ(registerLauncher().status, 0);
  const std::string written = readFile(desktopEntry).value_or("");
  const Finished fresh = ctl({"desktop", "status"});
  EXPECT_EQ(fresh.status, 0) << fresh.output;
  EXPECT_NE(fresh.output.find("entry: the desktop runs " + launcher.string() +
                              " with the link as its argument"),
            std::string::npos)
      << fresh.output;
  const Finished diagnosed = ctl({"diagnose", "quorvel://x"});
  EXPECT_NE(diagnosed.output.find("desktop: the desktop runs " + launcher.string() +
                                  " with the link as its argument"),
            std::string::npos)
      << diagnosed.output;

  std::string old = written;
  old.replace(old.find("StartupNotify=true\n"), std::string("StartupNotify=true\n").size(),
              "DBusActivatable=true\n");
  writeFile(desktopEntry, old);
  const std::string problem = "problem: the desktop entry " + desktopEntry.string() +
                              " is D-Bus activatable: an opener sends Open to "
                              "com.ostrawick.QuorvelLauncher and leaves";
  const Finished stale = ctl({"desktop", "status"});
  EXPECT_EQ(stale.status, 1) << stale.output;
  EXPECT_NE(stale.output.find(problem), std::string::npos) << stale.output;
  const Finished staleDiagnosis = ctl({"diagnose", "quorvel://x"});
  EXPECT_EQ(staleDiagnosis.status, 1) << staleDiagnosis.output;
  EXPECT_NE(staleDiagnosis.output.find(problem), std::string::npos) << staleDiagnosis.output;

  ASSERT_EQ(registerLauncher().status, 0);
  EXPECT_EQ(readFile(desktopEntry), written);
  EXPECT_EQ(ctl({"desktop", "status"}).status, 0);
}

}  // namespace
}  // namespace quorvel::testing
