// The real launcher binary, installed in a host bundle in a temporary home,
// opening URLs for tiny target applications.
#include <signal.h>

#include "platform/property_list.h"
#include "store/application_key.h"
#include "tests/support/sandbox.h"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;

class LauncherRun : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(receiptsFolder);
    fs::create_directories(hostStore.parent_path());
    makeTargetBundle(host, "Host");
    fs::create_directories(host / "Contents/Applications");
    fs::copy(QUORVEL_LAUNCHER_BUNDLE, host / "Contents/Applications/QuorvelLauncher.app",
             fs::copy_options::recursive);
  }

  std::map<std::string, std::string> environment(const std::map<std::string, std::string>& extra = {}) {
    std::map<std::string, std::string> overrides{
        {"HOME", (temp.path() / "home").string()},
        {"XDG_DATA_HOME", "<unset>"},
        {"QUORVEL_TEST_RECEIPTS", receiptsFolder.string()},
        // No session bus: the broadcast is skipped silently.
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"},
        {"XDG_RUNTIME_DIR", "<unset>"}};
    for (const auto& [key, value] : extra) overrides[key] = value;
    return environmentWith(overrides);
  }

  std::unique_ptr<Child> launch(const std::vector<std::string>& urls) {
    std::vector<std::string> argv{launcher.string()};
    argv.insert(argv.end(), urls.begin(), urls.end());
    return std::make_unique<Child>(argv, environment());
  }

  std::unique_ptr<Child> startRunning(const fs::path& bundle, const std::string& executable) {
    auto child = std::make_unique<Child>(
        std::vector<std::string>{(bundle / "Contents/MacOS" / executable).string()},
        environment({{"QUORVEL_TEST_STAY", "1"}}));
    waitForReceipts(receiptsFolder, receipts(receiptsFolder).size() + 1);
    return child;
  }

  std::optional<PropertyList> store(const fs::path& path) {
    const auto bytes = readFile(path);
    if (!bytes) return std::nullopt;
    return PropertyList::parse(*bytes).value;
  }

  std::optional<std::string> recordFor(const fs::path& storePath, const fs::path& bundle) {
    const auto root = store(storePath);
    if (!root) return std::nullopt;
    const auto record = root->valueForKey(applicationKey(bundle.string()));
    if (!record) return std::nullopt;
    return record->valueForKey("QuorvelURI")->stringValue();
  }

  TempFolder temp;
  fs::path receiptsFolder = temp.path() / "receipts";
  fs::path host = temp.path() / "Host.app";
  fs::path launcher =
      host / "Contents/Applications/QuorvelLauncher.app/Contents/MacOS/quorvel-launcher";
  fs::path hostStore = temp.path() / "home/.local/share/Ostrawick/Quorvel CC/Common/launcher.plist";
  fs::path groupStore =
      temp.path() / "home/.local/share/group-containers/group.com.ostrawick.quorvel/launcher.plist";
};

TEST_F(LauncherRun, ARecordedLaunchWritesTheRecordAndStartsTheHost) {
  const Finished run = launch({"quorvel://x"})->wait();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "Successfully opened application: Host\n");
  EXPECT_EQ(recordFor(hostStore, host), "quorvel://x");
  ASSERT_TRUE(waitForReceipts(receiptsFolder, 1));
  EXPECT_EQ(receipts(receiptsFolder).find("Host")->second.size(), 1u);  // no arguments
}

TEST_F(LauncherRun, ARunningHostGetsTheURLDirectly) {
  auto running = startRunning(host, "Host");
  const Finished run = launch({"quorvel://direct"})->wait();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "Successfully opened URL at applaction: Host\n");
  ASSERT_TRUE(waitForReceipts(receiptsFolder, 2));
  bool delivered = false;
  for (const auto& [name, lines] : receipts(receiptsFolder)) {
    delivered |= lines.size() == 2 && lines[1] == "quorvel://direct";
  }
  EXPECT_TRUE(delivered);
  EXPECT_FALSE(fs::exists(hostStore));
}

TEST_F(LauncherRun, ARunningSandboxedTargetIsReachedThroughTheGroupStore) {
  const fs::path target = temp.path() / "Apps/Sandboxed.app";
  makeTargetBundle(target, "Sandboxed");
  writeFile(groupStore,
            "<plist version=\"1.0\"><dict><key>scheme_register</key><dict><key>quorvel</key>"
            "<dict><key>URL</key><string>" + target.string() +
                "</string><key>Sandbox</key><true/></dict></dict></dict></plist>");
  auto running = startRunning(target, "Sandboxed");
  const Finished run = launch({"quorvel://sandboxed"})->wait();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "Successfully opened application: Sandboxed\n");
  EXPECT_EQ(recordFor(groupStore, target), "quorvel://sandboxed");
  EXPECT_TRUE(store(groupStore)->valueForKey("scheme_register"));
  EXPECT_EQ(receipts(receiptsFolder).size(), 1u);  // nothing new started
}

TEST_F(LauncherRun, AFailedLaunchTakesItsRecordBack) {
  fs::remove(host / "Contents/MacOS/Host");
  writeFile(hostStore, "<plist version=\"1.0\"><dict><key>keep</key><true/></dict></plist>");
  const Finished run = launch({"quorvel://x"})->wait();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "Failed to open application: cannot open the application \"Host\" at " +
                            host.string() + ": there is no executable at " + host.string() +
                            "/Contents/MacOS/Host\n");
  EXPECT_EQ(recordFor(hostStore, host), std::nullopt);
  EXPECT_TRUE(store(hostStore)->valueForKey("keep"));
}

TEST_F(LauncherRun, WithNothingToHandOffItWaitsForTermination) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    auto child = launch({"file:///tmp/a.txt"});
    EXPECT_TRUE(child->runningAfter(200ms));
    child->signal(signal);
    const Finished run = child->wait();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "");
  }
  EXPECT_FALSE(fs::exists(hostStore));
}

TEST_F(LauncherRun, ArgumentsThatAreNotURLsAreSkipped) {
  const Finished run = launch({"not a url", "quorvel://x"})->wait();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "Successfully opened application: Host\n");
  EXPECT_EQ(recordFor(hostStore, host), "quorvel://x");
}

}  // namespace
}  // namespace quorvel::testing
