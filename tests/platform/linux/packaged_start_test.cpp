// Where the launcher runs changes how it starts applications: inside a
// Flatpak or an AppImage it never makes one its own child, and has the
// session bus start it from its D-Bus service file instead.
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "platform/linux/linux_platform.h"
#include "tests/support/sandbox.h"

namespace quorvel::testing {
namespace {

// What a request to the platform came to: the application its completion
// got, or the error; `done` is false when the completion never ran.
struct Outcome {
  std::optional<RunningApplication> application;
  std::optional<PlatformError> error;
  bool done = false;
};

// Asks `platform` to open the application at `bundle` (no URLs) or to hand
// it `urls`, then turns its loop until the completion has run, for at most
// 30 seconds.
Outcome request(LinuxPlatform& platform, const fs::path& bundle,
                const std::vector<std::string>& urls, const OpenConfiguration& configuration) {
  Outcome outcome;
  const OpenCompletion completion = [&](std::optional<RunningApplication> application,
                                        std::optional<PlatformError> error) {
    outcome.application = std::move(application);
    outcome.error = std::move(error);
    outcome.done = true;
  };
  const Url target = Url::fileURLWithPath(bundle.string());
  if (urls.empty()) {
    platform.openApplicationAtURL(target, configuration, completion);
  } else {
    std::vector<Url> parsed;
    for (const std::string& text : urls) parsed.push_back(*Url::parse(text));
    platform.openURLs(parsed, target, configuration, completion);
  }
  for (int i = 0; i < 300 && !outcome.done; ++i) {
    platform.runLoopOnce(std::chrono::milliseconds(100));
  }
  return outcome;
}

using linux_platform::Surroundings;

// Restores the variables that a test of the surroundings sets.
class Variables {
 public:
  Variables() {
    for (const char* name : kNames) {
      if (const char* value = std::getenv(name)) saved_[name] = value;
    }
  }
  ~Variables() {
    for (const char* name : kNames) {
      if (const auto found = saved_.find(name); found != saved_.end()) {
        setenv(name, found->second.c_str(), 1);
      } else {
        unsetenv(name);
      }
    }
  }

 private:
  static constexpr const char* kNames[] = {"FLATPAK_ID", "APPDIR", "APPIMAGE"};
  std::map<std::string, std::string> saved_;
};

TEST(Surroundings, AFlatpakIsToldByItsMarkerFileAndAnImageByBothOfItsVariables) {
  const Variables restored;
  TempFolder temp;
  const fs::path marker = temp.path() / "flatpak-info";
  fs::create_directories(temp.path() / "mount");
  setenv("FLATPAK_ID", "org.example.Host", 1);
  setenv("APPDIR", (temp.path() / "mount/").c_str(), 1);
  unsetenv("APPIMAGE");
  Surroundings plain = Surroundings::ofThisProcess(marker.string());
  EXPECT_FALSE(plain.flatpak);
  EXPECT_FALSE(plain.image);

  writeFile(marker, "[Application]\nname=org.example.Host\n");
  setenv("APPIMAGE", "/home/u/Host.AppImage", 1);
  Surroundings inside = Surroundings::ofThisProcess(marker.string());
  EXPECT_TRUE(inside.flatpak);
  EXPECT_EQ(inside.flatpakId, "org.example.Host");
  ASSERT_TRUE(inside.image);
  EXPECT_EQ(inside.image->folder, fs::canonical(temp.path() / "mount").string());
  EXPECT_EQ(inside.image->image, "/home/u/Host.AppImage");

  setenv("APPDIR", "relative/mount", 1);
  EXPECT_FALSE(Surroundings::ofThisProcess(marker.string()).image);
}

TEST(Surroundings, ALauncherIdentifierOutsideTheFlatpaksIDIsNamedWithTheFix) {
  const Surroundings flatpak{true, "org.example.Host", std::nullopt};
  const struct {
    std::string identifier;
    Surroundings surroundings;
    bool reported;
  } cases[] = {
      {"org.example.Host.QuorvelLauncher", flatpak, false},
      {"org.example.Host", flatpak, false},
      {"org.example.HostQuorvelLauncher", flatpak, true},  // no dot: another ID
      {"com.ostrawick.QuorvelLauncher", flatpak, true},
      {"com.ostrawick.QuorvelLauncher", Surroundings{}, false},
      {"com.ostrawick.QuorvelLauncher", Surroundings{true, std::nullopt, std::nullopt}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(linux_platform::identifierOutsideSandbox(c.identifier, c.surroundings).has_value(),
              c.reported)
        << c.identifier;
  }
  EXPECT_EQ(linux_platform::identifierOutsideSandbox("com.ostrawick.QuorvelLauncher", flatpak),
            "quorvel-launcher: the launcher's identifier \"com.ostrawick.QuorvelLauncher\" is "
            "outside this Flatpak's application ID \"org.example.Host\": the sandbox lets it own "
            "only names under org.example.Host, so no link can reach it; build it with "
            "-DQUORVEL_BUNDLE_IDENTIFIER=org.example.Host.QuorvelLauncher");
}

TEST(Surroundings, TheIdentifierLineGoesToStandardErrorOnlyInsideTheFlatpak) {
  LinuxPlatform inside(Surroundings{true, "org.example.Host", std::nullopt});
  ::testing::internal::CaptureStderr();
  inside.reportIdentifierOutsideSandbox("com.ostrawick.QuorvelLauncher");
  inside.reportIdentifierOutsideSandbox("org.example.Host.QuorvelLauncher");
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(said, *linux_platform::identifierOutsideSandbox("com.ostrawick.QuorvelLauncher",
                                                           Surroundings{true, "org.example.Host",
                                                                        std::nullopt}) +
                      "\n");
}

constexpr const char* kIdentifier = "org.quorvel.test.T";

// The parent of process `pid`, from /proc; 0 when it cannot be read.
int parentOf(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  char state = 0;
  int parent = 0;
  rest >> state >> parent;
  return parent;
}

enum class Service { None, Serving, ExitsAtOnce };

struct StartCase {
  const char* name;
  bool identifier;  // the bundle names a CFBundleIdentifier
  Service service;
  std::vector<std::string> urls;  // none: openApplicationAtURL
  const char* failure;            // after "cannot open ... at <bundle>: "; null for a start
};

class FlatpakStart : public ::testing::TestWithParam<StartCase> {
 protected:
  void SetUp() override {
    linux_platform::blockLoopSignals();
    fs::create_directories(receiptsFolder);
    fs::create_directories(bundle / "Contents/MacOS");
    fs::copy_file(QUORVEL_TEST_BUS_TARGET, bundle / "Contents/MacOS/T");
    writeFile(bundle / "Contents/Info.plist",
              GetParam().identifier
                  ? std::string("<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
                                "<string>") + kIdentifier + "</string></dict></plist>"
                  : "");
    const fs::path services = temp.path() / "data/dbus-1/services";
    fs::create_directories(services);
    const std::string exec =
        GetParam().service == Service::ExitsAtOnce
            ? "/bin/false"
            : "/usr/bin/env QUORVEL_TEST_BUS_NAME=" + std::string(kIdentifier) +
                  " QUORVEL_TEST_RECEIPTS=" + receiptsFolder.string() + " " +
                  (bundle / "Contents/MacOS/T").string();
    if (GetParam().service != Service::None) {
      writeFile(services / (std::string(kIdentifier) + ".service"),
                "[D-BUS Service]\nName=" + std::string(kIdentifier) + "\nExec=" + exec + "\n");
    }
    const fs::path socket = temp.path() / "bus";
    daemon = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork",
                                 "--address=unix:path=" + socket.string()},
        environmentWith({{"XDG_DATA_HOME", (temp.path() / "data").string()}}));
    ASSERT_TRUE(waitUntilListening(socket)) << "the private bus did not start";
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket.string()).c_str(), 1);
  }

  void TearDown() override {
    // What the bus started holds the name until killed.
    for (const auto& [program, run] : receipts(receiptsFolder)) {
      if (program == "T") kill(std::stoi(run.front()), SIGKILL);
    }
    daemon.reset();
  }

  TempFolder temp;
  fs::path receiptsFolder = temp.path() / "receipts";
  fs::path bundle = temp.path() / "Apps/T.app";
  std::unique_ptr<Child> daemon;
  LinuxPlatform platform{Surroundings{true, "org.quorvel.test", std::nullopt}};
};

// Not running, the target is started once, by the bus and not by this
// process, and gets the request once: Activate for a recorded launch, Open
// with the URLs for a direct delivery. Without a way to start it that
// outlives the sandbox's instance, the request fails and says why.
TEST_P(FlatpakStart, TheTargetIsStartedByTheBusOnlyAndGetsTheRequestOnce) {
  const StartCase& c = GetParam();
  OpenConfiguration configuration;
  configuration.createsNewApplicationInstance = true;
  const auto [started, failed, done] = request(platform, bundle, c.urls, configuration);
  ASSERT_TRUE(done) << "the completion never ran";

  if (c.failure != nullptr) {
    ASSERT_TRUE(failed);
    EXPECT_FALSE(started);
    const std::string start = "cannot open the application \"T\" at " + bundle.string() + ": ";
    EXPECT_EQ(failed->localizedDescription.substr(0, start.size() + std::strlen(c.failure)),
              start + c.failure);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(receipts(receiptsFolder).empty());
    return;
  }
  ASSERT_FALSE(failed) << failed->localizedDescription;
  ASSERT_TRUE(started);
  ASSERT_TRUE(waitForReceipts(receiptsFolder, 2));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // time for a second one
  const auto all = receipts(receiptsFolder);
  ASSERT_EQ(all.count("T"), 1u);
  const int pid = std::stoi(all.find("T")->second.front());
  EXPECT_EQ(started->processIdentifier, pid);
  EXPECT_EQ(started->localizedName, "T");
  // The bus started it, through its service file, never this process,
  // whose child it would be as long as this process runs.
  const int parent = parentOf(pid);
  EXPECT_NE(parent, 0);
  EXPECT_NE(parent, getpid());
  if (c.urls.empty()) {
    EXPECT_EQ(all.count("T-activate"), 1u);
    EXPECT_EQ(all.count("T-open"), 0u);
  } else {
    ASSERT_EQ(all.count("T-open"), 1u);
    std::vector<std::string> expected{std::to_string(pid)};
    for (const std::string& url : c.urls) expected.push_back("url=" + url);
    EXPECT_EQ(all.find("T-open")->second, expected);
    EXPECT_EQ(all.count("T-activate"), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    , FlatpakStart,
    ::testing::Values(
        StartCase{"ActivatedThroughItsServiceFile", true, Service::Serving, {}, nullptr},
        StartCase{"OpenedThroughItsServiceFile", true, Service::Serving, {"t://a", "t://b"},
                  nullptr},
        StartCase{"WithoutAServiceFile", true, Service::None, {},
                  "inside a Flatpak the launcher does not start it as its own child, which the "
                  "sandbox would end with the launcher; the session bus starts it, but there is "
                  "no D-Bus service file for org.quorvel.test.T: ship the one `quorvelctl "
                  "desktop export` writes"},
        StartCase{"WithoutAServiceFileForItsURLs", true, Service::None, {"t://a"},
                  "inside a Flatpak the launcher does not start it as its own child, which the "
                  "sandbox would end with the launcher; the session bus starts it, but there is "
                  "no D-Bus service file for org.quorvel.test.T"},
        StartCase{"WithoutAnIdentifier", false, Service::Serving, {},
                  "inside a Flatpak the launcher does not start it as its own child, which the "
                  "sandbox would end with the launcher; the session bus starts it by its "
                  "identifier, but the bundle's Info.plist names no CFBundleIdentifier"},
        StartCase{"WhoseServiceEndsWithoutTakingItsName", true, Service::ExitsAtOnce, {},
                  "inside a Flatpak the launcher does not start it as its own child, which the "
                  "sandbox would end with the launcher; the session bus starts it, but could "
                  "not start the program of the D-Bus service file for org.quorvel.test.T: "}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });


// A bus that, unlike a usual session bus, lets every user connect: a name
// may then be held by a program of another user, to whom nothing of this
// user's may go (URLs can carry sign-in codes).
constexpr const char* kOpenBusConfig =
    "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
    "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">"
    "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>"
    "<standard_session_servicedirs/>"
    "<policy context=\"default\"><allow user=\"*\"/><allow send_destination=\"*\"/>"
    "<allow receive_sender=\"*\"/><allow own=\"*\"/></policy></busconfig>";

struct HolderCase {
  const char* name;
  bool anotherUser;               // the holder runs as nobody
  std::vector<std::string> urls;  // none: openApplicationAtURL
};

class FlatpakHolder : public ::testing::TestWithParam<HolderCase> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "a holder of another user needs root to start";
    linux_platform::blockLoopSignals();
    fs::permissions(temp.path(), fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
    fs::create_directories(receiptsFolder);
    fs::permissions(receiptsFolder, fs::perms::all);
    fs::create_directories(bundle / "Contents/MacOS");
    fs::copy_file(QUORVEL_TEST_BUS_TARGET, bundle / "Contents/MacOS/T");
    writeFile(bundle / "Contents/Info.plist",
              std::string("<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>") +
                  kIdentifier + "</string></dict></plist>");
    writeFile(temp.path() / "bus.conf", kOpenBusConfig);
    const fs::path socket = temp.path() / "bus";
    const std::string address = "unix:path=" + socket.string();
    daemon = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--nofork",
                                 "--config-file=" + (temp.path() / "bus.conf").string(),
                                 "--address=" + address},
        environmentWith({}));
    ASSERT_TRUE(waitUntilListening(socket)) << "the private bus did not start";
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    std::vector<std::string> argv{(bundle / "Contents/MacOS/T").string()};
    if (GetParam().anotherUser) {
      argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                 "--clear-groups"});
    }
    holder = std::make_unique<Child>(
        argv, environmentWith({{"QUORVEL_TEST_BUS_NAME", kIdentifier},
                               {"QUORVEL_TEST_RECEIPTS", receiptsFolder.string()},
                               {"DBUS_SESSION_BUS_ADDRESS", address}}));
    ASSERT_TRUE(waitForReceipts(receiptsFolder, 1)) << "the holder did not take its name";
  }

  void TearDown() override {
    if (holder) holder->signal(SIGKILL);
    daemon.reset();
  }

  TempFolder temp;
  fs::path receiptsFolder = temp.path() / "receipts";
  fs::path bundle = temp.path() / "Apps/T.app";
  std::unique_ptr<Child> daemon;
  std::unique_ptr<Child> holder;
  LinuxPlatform platform{Surroundings{true, "org.quorvel.test", std::nullopt}};
};

// Inside a Flatpak the target is reached by its name: a holder of this
// user gets the request, and a holder of another user gets nothing at all,
// neither the URLs nor a call, and the request fails.
TEST_P(FlatpakHolder, OnlyAHolderOfThisUserIsReachedByName) {
  const HolderCase& c = GetParam();
  // The running instance, when there is one.
  const auto [reached, failed, done] = request(platform, bundle, c.urls, OpenConfiguration{});
  ASSERT_TRUE(done) << "the completion never ran";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // time for a late call
  const auto all = receipts(receiptsFolder);
  if (c.anotherUser) {
    EXPECT_FALSE(reached);
    EXPECT_TRUE(failed);
    if (failed) {
      EXPECT_NE(failed->localizedDescription.find("another user"), std::string::npos)
          << failed->localizedDescription;
    }
    EXPECT_EQ(all.count("T-open"), 0u);
    EXPECT_EQ(all.count("T-activate"), 0u);
    return;
  }
  ASSERT_FALSE(failed) << failed->localizedDescription;
  ASSERT_TRUE(reached);
  EXPECT_EQ(reached->processIdentifier, holder->pid());
  EXPECT_EQ(all.count("T"), 1u);  // nothing else was started
  if (!c.urls.empty()) {
    ASSERT_EQ(all.count("T-open"), 1u);
    EXPECT_EQ(all.find("T-open")->second.back(), "url=" + c.urls.back());
  }
}

INSTANTIATE_TEST_SUITE_P(
    , FlatpakHolder,
    ::testing::Values(HolderCase{"OfThisUserGetsTheURLs", false, {"t://code=1"}},
                      HolderCase{"OfThisUserCountsAsRunning", false, {}},
                      HolderCase{"OfAnotherUserGetsNoURLs", true, {"t://code=1"}},
                      HolderCase{"OfAnotherUserIsNotActivated", true, {}}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

}  // namespace
}  // namespace quorvel::testing
