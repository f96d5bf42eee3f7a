// The single-instance layer against a real, private session bus.
#include "platform/linux/session_bus.h"

#include <poll.h>
#include <stdlib.h>

#include <atomic>
#include <thread>

#include "tests/support/sandbox.h"

namespace quorvel::linux_platform {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::TempFolder;

constexpr const char* kName = "org.quorvel.SessionBusTest";
constexpr const char* kPath = "/org/quorvel/SessionBusTest";

TEST(ObjectPath, FollowsTheIdentifierWithDotsAsSlashesAndDashesAsUnderscores) {
  const std::pair<const char*, const char*> cases[] = {
      {"com.ostrawick.QuorvelLauncher", "/com/ostrawick/QuorvelLauncher"},
      {"org.example.my-app", "/org/example/my_app"},
      {"single", "/single"}};
  for (const auto& [identifier, path] : cases) {
    EXPECT_EQ(objectPathOfIdentifier(identifier), path) << identifier;
  }
}

// A private bus for the test process; every connection made meanwhile goes
// to it.
class PrivateBus : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto socket = folder.path() / "bus";
    daemon = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork",
                                 "--address=unix:path=" + socket.string()},
        testing::environmentWith({}));
    for (int i = 0; i < 1000 && !testing::fs::exists(socket); ++i) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(testing::fs::exists(socket));
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket.string()).c_str(), 1);
  }
  void TearDown() override { daemon.reset(); }

  TempFolder folder;
  std::unique_ptr<Child> daemon;
};

// A holder of the name on a thread of its own, which serves the bus while
// `serving` is set and records every delivery with the thread it ran on.
struct Holder {
  std::atomic<bool> ready{false};
  std::atomic<bool> serving{true};
  std::atomic<bool> stop{false};
  std::vector<std::vector<std::string>> deliveries;
  std::vector<std::thread::id> threads;
  std::thread thread;

  void start() {
    thread = std::thread([this] {
      auto bus = SessionBus::connect(1500ms);
      if (!bus || bus->requestName(kName) != SessionBus::NameRequest::Owned) return;
      bus->exportApplication(kPath, [this](const std::vector<std::string>& urls,
                                           const std::function<void()>& acknowledge) {
        deliveries.push_back(urls);
        threads.push_back(std::this_thread::get_id());
        acknowledge();
      });
      ready = true;
      while (!stop) {
        if (serving && !bus->dispatch()) return;
        pollfd descriptor{bus->descriptor(), serving ? bus->events() : short{0}, 0};
        poll(&descriptor, 1, 20);
      }
    });
    for (int i = 0; i < 1000 && !ready; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(ready) << "the holder did not take the name";
  }
  ~Holder() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
};

std::vector<Url> urls(std::initializer_list<const char*> texts) {
  std::vector<Url> out;
  for (const char* text : texts) out.push_back(*Url::parse(text));
  return out;
}

TEST_F(PrivateBus, ASecondInstanceFindsTheNameTakenAndItsCallsArriveInOrderOnTheHoldersThread) {
  Holder holder;
  holder.start();
  auto second = SessionBus::connect(1500ms);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->requestName(kName), SessionBus::NameRequest::TakenByAnother);
  EXPECT_TRUE(second->forwardURLs(kName, kPath, urls({"quorvel://1"})));
  EXPECT_TRUE(second->forwardURLs(kName, kPath, urls({"quorvel://2", "quorvel://3?a=%20"})));
  holder.stop = true;
  holder.thread.join();
  EXPECT_EQ(holder.deliveries, (std::vector<std::vector<std::string>>{
                                   {"quorvel://1"}, {"quorvel://2", "quorvel://3?a=%20"}}));
  ASSERT_EQ(holder.threads.size(), 2u);
  EXPECT_NE(holder.threads[0], std::this_thread::get_id());
  EXPECT_EQ(holder.threads[0], holder.threads[1]);
}

TEST_F(PrivateBus, ForwardingToANameThatNobodyHoldsFails) {
  auto bus = SessionBus::connect(1500ms);
  ASSERT_TRUE(bus);
  EXPECT_FALSE(bus->forwardURLs(kName, kPath, urls({"quorvel://x"})));
}

TEST_F(PrivateBus, ForwardingToAHolderThatDoesNotAnswerGivesUpAtTheCallTimeout) {
  Holder holder;
  holder.serving = false;
  holder.start();
  auto bus = SessionBus::connect(300ms);
  ASSERT_TRUE(bus);
  EXPECT_FALSE(bus->forwardURLs(kName, kPath, urls({"quorvel://x"})));
  EXPECT_TRUE(holder.deliveries.empty());
}

TEST_F(PrivateBus, WithoutABusThereIsNoConnection) {
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  EXPECT_FALSE(SessionBus::connect(1500ms));
}

}  // namespace
}  // namespace quorvel::linux_platform
