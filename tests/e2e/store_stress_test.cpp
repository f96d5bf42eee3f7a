// The request store under many launchers at once and under launchers killed
// in the middle of a rewrite.
#include <signal.h>

#include <random>
#include <thread>

#include "platform/property_list.h"
#include "store/application_key.h"
#include "tests/support/sandbox.h"

namespace quorvel::testing {
namespace {

class StoreStress : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(receiptsFolder);
    fs::create_directories(hostStore.parent_path());
    fs::create_directories(groupStore.parent_path());
    makeTargetBundle(host, "Host");
    fs::create_directories(host / "Contents/Applications");
    fs::copy(QUORVEL_LAUNCHER_BUNDLE, host / "Contents/Applications/QuorvelLauncher.app",
             fs::copy_options::recursive);
    env = environmentWith({{"HOME", (temp.path() / "home").string()},
                           {"XDG_DATA_HOME", "<unset>"},
                           {"QUORVEL_TEST_RECEIPTS", receiptsFolder.string()},
                           {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"},
                           {"XDG_RUNTIME_DIR", "<unset>"}});
  }

  std::unique_ptr<Child> launch(const std::string& url) {
    return std::make_unique<Child>(std::vector<std::string>{launcher.string(), url}, env);
  }

  static std::optional<PropertyList> storeAt(const fs::path& path) {
    const auto bytes = readFile(path);
    if (!bytes) return std::nullopt;
    return PropertyList::parse(*bytes).value;
  }

  static std::optional<std::string> recordIn(const PropertyList& root, const std::string& target) {
    const auto record = root.valueForKey(applicationKey(target));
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
  std::map<std::string, std::string> env;
};

TEST_F(StoreStress, FiftyLaunchersAtOnceLoseNoRecordAndKeepTheRegistry) {
  constexpr int kLaunchers = 50;
  std::string registry;
  for (int i = 0; i < kLaunchers; ++i) {
    const fs::path target = temp.path() / "Apps" / ("T" + std::to_string(i) + ".app");
    makeTargetBundle(target, "T" + std::to_string(i));
    registry += "<key>s" + std::to_string(i) + "</key><dict><key>URL</key><string>" +
                target.string() + "</string><key>Sandbox</key><true/></dict>";
  }
  writeFile(groupStore, "<plist version=\"1.0\"><dict><key>scheme_register</key><dict>" +
                            registry + "</dict></dict></plist>");
  std::vector<std::unique_ptr<Child>> launchers;
  for (int i = 0; i < kLaunchers; ++i) {
    launchers.push_back(launch("s" + std::to_string(i) + "://request/" + std::to_string(i)));
  }
  for (int i = 0; i < kLaunchers; ++i) {
    const Finished run = launchers[i]->wait(std::chrono::seconds(30));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "Successfully opened application: T" + std::to_string(i) + "\n");
  }
  const auto root = storeAt(groupStore);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->count(), kLaunchers + 1u);
  EXPECT_EQ(root->valueForKey("scheme_register")->count(), static_cast<std::size_t>(kLaunchers));
  for (int i = 0; i < kLaunchers; ++i) {
    const fs::path target = temp.path() / "Apps" / ("T" + std::to_string(i) + ".app");
    EXPECT_EQ(recordIn(*root, target.string()),
              "s" + std::to_string(i) + "://request/" + std::to_string(i));
  }
}

TEST_F(StoreStress, ALauncherKilledMidRewriteLeavesTheOldOrTheNewStoreWhole) {
  constexpr int kEntries = 10000;
  constexpr int kRuns = 200;
  std::string entries;
  for (int i = 0; i < kEntries; ++i) {
    entries += "<key>entry" + std::to_string(i) + "</key><integer>" + std::to_string(i) +
               "</integer>";
  }
  writeFile(hostStore, "<plist version=\"1.0\"><dict>" + entries + "</dict></plist>");
  std::mt19937 random(20261216);
  std::uniform_int_distribution<int> delayMicroseconds(0, 40000);
  std::optional<std::string> previous;
  int interrupted = 0;
  for (int run = 0; run < kRuns; ++run) {
    const std::string url = "quorvel://run/" + std::to_string(run);
    auto child = launch(url);
    std::this_thread::sleep_for(std::chrono::microseconds(delayMicroseconds(random)));
    child->signal(SIGKILL);
    const Finished finished = child->wait();
    if (finished.status != 0) ++interrupted;
    const auto root = storeAt(hostStore);
    ASSERT_TRUE(root) << "store unreadable after run " << run;
    ASSERT_GE(root->count(), static_cast<std::size_t>(kEntries));
    ASSERT_TRUE(root->valueForKey("entry" + std::to_string(kEntries - 1)));
    const auto record = recordIn(*root, host.string());
    ASSERT_TRUE(record == previous || record == url) << "run " << run;
    previous = record;
  }
  // The loop is only a test when some runs were cut short and some finished.
  EXPECT_GT(interrupted, 0);
  EXPECT_TRUE(previous);
}

}  // namespace
}  // namespace quorvel::testing
