// The host's side through the host library and quorvelctl's registry,
// against real launchers in a private session.
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>
#include <thread>

#include "store/entry_key.h"
#include "tests/e2e/host_side.h"

namespace quorvel::testing {
namespace {

TEST_F(HostSide, TheLibrarysTakeRacingConcurrentLaunchersGetsEachURLExactlyOnce) {
  // No bus: every launcher rewrites the store itself, against the takes.
  // Sandboxed, so that every URL is recorded, even while another launcher's
  // start of the target runs.
  const fs::path target = registeredTarget("race", "Racer", true);
  useSessionHere();
  quorvel_host* library = nullptr;
  ASSERT_EQ(quorvel_host_new(nullptr, &library, nullptr), QUORVEL_OK);
  constexpr int kLaunchers = 40;
  std::vector<std::unique_ptr<Child>> launchers;
  for (int i = 0; i < kLaunchers; ++i) {
    launchers.push_back(std::make_unique<Child>(
        std::vector<std::string>{launcher.string(), "race://url/" + std::to_string(i)},
        environment()));
  }
  std::vector<std::string> taken;
  const auto takeOnce = [&] {
    quorvel_strings urls{};
    quorvel_error error{};
    EXPECT_EQ(quorvel_take(library, target.c_str(), &urls, &error), QUORVEL_OK) << error.message;
    taken.insert(taken.end(), urls.items, urls.items + urls.count);
    quorvel_strings_clear(&urls);
  };
  int takesDuringTheRace = 0;
  for (auto& child : launchers) {
    while (child->runningAfter(0ms)) {
      takeOnce();
      ++takesDuringTheRace;
    }
  }
  for (auto& child : launchers) EXPECT_EQ(child->wait(30s).status, 0);
  takeOnce();
  quorvel_host_free(library);
  std::vector<std::string> expected;
  for (int i = 0; i < kLaunchers; ++i) expected.push_back("race://url/" + std::to_string(i));
  std::sort(expected.begin(), expected.end());
  std::sort(taken.begin(), taken.end());
  EXPECT_EQ(taken, expected);
  EXPECT_GT(takesDuringTheRace, 0);
}

// A registration made through the library is followed by a real launch,
// the broadcast reaches the watch on the private bus, and a removed
// registration sends the scheme back to the host.
TEST_F(HostSide, AWatchReceivesWhatARunningSandboxedTargetIsSentThroughItsRegistration) {
  startBus();
  useSessionHere();
  fs::create_directories(receiptsFolder());
  makeTargetBundle(bundle("Sandboxed"), "Sandboxed");
  quorvel_host* library = nullptr;
  ASSERT_EQ(quorvel_host_new(nullptr, &library, nullptr), QUORVEL_OK);
  ASSERT_EQ(quorvel_scheme_add(library, "sbx", bundle("Sandboxed").c_str(), 1, nullptr), QUORVEL_OK);
  Child running({(bundle("Sandboxed") / "Contents/MacOS/Sandboxed").string()},
                environment({{"QUORVEL_TEST_STAY", "1"}}));
  ASSERT_TRUE(waitForReceipts(receiptsFolder(), 1));

  Collected collected;
  quorvel_watch* watch = nullptr;
  quorvel_error error{};
  ASSERT_EQ(quorvel_watch_new(library, bundle("Sandboxed").c_str(), collect, &collected, &watch,
                              &error),
            QUORVEL_OK)
      << error.message;
  EXPECT_TRUE(collected.urls.empty());
  // The first outcome is the launcher's one line; both URLs are recorded.
  const Finished launch = run({launcher.string(), "sbx://one", "sbx://two"});
  EXPECT_EQ(launch.output, "Successfully opened application: Sandboxed\n");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (collected.urls.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{quorvel_watch_fd(watch), quorvel_watch_events(watch), 0};
    if (poll(&ready, 1, 100) > 0) {
      EXPECT_EQ(quorvel_watch_dispatch(watch, &error), QUORVEL_OK) << error.message;
    }
  }
  EXPECT_EQ(collected.urls, (std::vector<std::string>{"sbx://one", "sbx://two"}));
  // Reached, not started again.
  EXPECT_EQ(receipts(receiptsFolder()).size(), 1u);

  ASSERT_EQ(quorvel_scheme_remove(library, "sbx", nullptr), QUORVEL_OK);
  EXPECT_EQ(run({launcher.string(), "sbx://after"}).status, 0);
  EXPECT_TRUE(waitForHostLine("demo host: received sbx://after from its request record"));
  quorvel_watch_free(watch);
  quorvel_host_free(library);
}

struct Handled {
  std::vector<std::string> seen;
  std::size_t handled = 0;
  quorvel_host* library = nullptr;
  const char* bundle = nullptr;
};

std::size_t handleSome(const char* const* urls, size_t count, void* data) {
  auto& state = *static_cast<Handled*>(data);
  state.seen.insert(state.seen.end(), urls, urls + count);
  // Put back meanwhile, as another take of the host's would.
  const char* const back[] = {"q://back"};
  quorvel_put_back(state.library, state.bundle, back, 1, nullptr);
  return state.handled;
}

// The library's take that hands on first: the handler sees the URLs while
// they still wait, only those it says it handled leave, and what was put
// back meanwhile stays.
TEST_F(HostSide, TheLibrarysHandledTakeRemovesOnlyWhatItsHandlerHandled) {
  writeFile(hostStore, recordOf(entryKey(host.string()), {"q://1", "q://2", "q://3"}));
  useSessionHere();
  quorvel_host* library = nullptr;
  ASSERT_EQ(quorvel_host_new(nullptr, &library, nullptr), QUORVEL_OK);
  Handled state{{}, 2, library, host.c_str()};
  quorvel_error error{};
  EXPECT_EQ(quorvel_take_handled(library, host.c_str(), handleSome, &state, &error), QUORVEL_OK)
      << error.message;
  EXPECT_EQ(state.seen, (std::vector<std::string>{"q://1", "q://2", "q://3"}));
  quorvel_strings urls{};
  EXPECT_EQ(quorvel_take(library, host.c_str(), &urls, nullptr), QUORVEL_OK);
  EXPECT_EQ(std::vector<std::string>(urls.items, urls.items + urls.count),
            (std::vector<std::string>{"q://back", "q://3"}));
  quorvel_strings_clear(&urls);
  // Nothing waits now: the handler is not called.
  state.seen.clear();
  EXPECT_EQ(quorvel_take_handled(library, host.c_str(), handleSome, &state, &error), QUORVEL_OK);
  EXPECT_TRUE(state.seen.empty());
  quorvel_host_free(library);
}

// The library's own put-back: ahead of what arrived since, in order.
TEST_F(HostSide, URLsPutBackAreTakenNextAheadOfNewerOnes) {
  writeFile(hostStore, recordOf(entryKey(host.string()), {"q://newer"}));
  useSessionHere();
  quorvel_host* library = nullptr;
  ASSERT_EQ(quorvel_host_new(nullptr, &library, nullptr), QUORVEL_OK);
  const char* const back[] = {"q://a", "q://b"};
  EXPECT_EQ(quorvel_put_back(library, host.c_str(), back, 2, nullptr), QUORVEL_OK);
  quorvel_strings urls{};
  EXPECT_EQ(quorvel_take(library, host.c_str(), &urls, nullptr), QUORVEL_OK);
  EXPECT_EQ(std::vector<std::string>(urls.items, urls.items + urls.count),
            (std::vector<std::string>{"q://a", "q://b", "q://newer"}));
  quorvel_strings_clear(&urls);
  quorvel_host_free(library);
}

// What is in place of a bundle's Contents/Info.plist when it is added:
// settings that are there and cannot be read would have the launcher start
// it as if it had none, so the bundle is refused with the reason; missing
// settings, or a file that is no property list, are registered as before.
struct AddedSettingsCase {
  const char* name;
  void (*prepare)(const fs::path& file);
  const char* refusal;  // after "<info> cannot be read: "; "" when it is registered
};

class AddedBundleSettings : public HostSide,
                            public ::testing::WithParamInterface<AddedSettingsCase> {};

TEST_P(AddedBundleSettings, AreRegisteredUnlessTheyCannotBeRead) {
  const AddedSettingsCase& c = GetParam();
  makeTargetBundle(bundle("Tool"), "Tool");
  const fs::path info = bundle("Tool") / "Contents/Info.plist";
  c.prepare(info);
  const Finished added = ctl({"scheme", "add", "tool", bundle("Tool").string()});
  const Finished listed = ctl({"scheme", "list"});
  if (*c.refusal == '\0') {
    EXPECT_EQ(added.status, 0) << added.output;
    EXPECT_EQ(added.output, "");
    EXPECT_EQ(listed.output, "tool\tunsandboxed\t" + bundle("Tool").string() + "\n");
    return;
  }
  EXPECT_EQ(added.status, 1) << added.output;
  EXPECT_EQ(added.output, "quorvelctl: cannot register " + bundle("Tool").string() + ": " +
                              info.string() + " cannot be read: " + c.refusal + "\n");
  EXPECT_EQ(listed.output, "");
  EXPECT_FALSE(fs::exists(groupStore));
}

INSTANTIATE_TEST_SUITE_P(
    , AddedBundleSettings,
    ::testing::Values(
        AddedSettingsCase{"None", [](const fs::path&) {}, ""},
        AddedSettingsCase{"NoPropertyList",
                          [](const fs::path& file) { writeFile(file, "not a plist"); }, ""},
        AddedSettingsCase{"AFolder",
                          [](const fs::path& file) { fs::create_directories(file); },
                          "Is a directory (it is a folder)"},
        // Sparse, as truncate -s 1G+1 makes it: one byte past the bound.
        AddedSettingsCase{"TooLargeToRead",
                          [](const fs::path& file) {
                            writeFile(file, "<plist version=\"1.0\"><dict/></plist>");
                            fs::resize_file(file, (std::uintmax_t(1) << 30) + 1);
                          },
                          "File too large (it is larger than 1024 MiB, more than is ever read "
                          "whole)"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(HostSide, QuorvelctlKeepsTheRegistryThatTheLauncherFollows) {
  const fs::path target = registeredTarget("tool", "Tool", true);
  EXPECT_EQ(ctl({"scheme", "add", "other", bundle("Other").string()}).status, 0);
  Finished listed = ctl({"scheme", "list"});
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.output, "tool\tsandboxed\t" + target.string() + "\nother\tunsandboxed\t" +
                               bundle("Other").string() + "\n");
  // Three URLs for a target that does not run wait in its record, and a
  // take prints them oldest first, once.
  EXPECT_EQ(run({launcher.string(), "tool://1", "tool://2", "tool://3"}).status, 0);
  EXPECT_EQ(ctl({"take", target.string()}).output, "tool://1\ntool://2\ntool://3\n");
  EXPECT_EQ(ctl({"take", target.string()}).output, "");
  EXPECT_EQ(ctl({"scheme", "remove", "tool"}).status, 0);
  listed = ctl({"scheme", "list"});
  EXPECT_EQ(listed.output, "other\tunsandboxed\t" + bundle("Other").string() + "\n");
}

struct LinkedCase {
  const char* name;
  bool byQuorvelctl;  // else written into the registry by another program
  const char* registeredScheme;
  bool sandboxed;
  const char* url;
  const char* registered = "Linked/T.app";  // inside the temporary folder
};

class LinkedTarget : public HostSide, public ::testing::WithParamInterface<LinkedCase> {};

// A target registered through a linked folder runs from its real path, as
// every process does. The launcher finds it running, and its URL reaches it
// once, whoever wrote the registration and whatever the scheme's letter
// case.
TEST_P(LinkedTarget, ARunningTargetRegisteredThroughALinkGetsItsURLOnce) {
  const LinkedCase& c = GetParam();
  startBus();
  const fs::path real = temp.path() / "Real/T.app";
  const fs::path linked = temp.path().string() + "/" + c.registered;
  fs::create_directories(real / "Contents/MacOS");
  fs::copy_file(QUORVEL_DEMO_HOST, real / "Contents/MacOS/T");
  fs::create_directory_symlink(temp.path() / "Real", temp.path() / "Linked");
  if (c.byQuorvelctl) {
    std::vector<std::string> add{"scheme", "add", c.registeredScheme, linked.string()};
    if (c.sandboxed) add.emplace_back("--sandboxed");
    const Finished added = ctl(add);
    ASSERT_EQ(added.status, 0) << added.output;
  } else {
    writeFile(groupStore,
              registryStoreXML(registrationXML(c.registeredScheme, linked, c.sandboxed)));
  }
  Child target({(linked / "Contents/MacOS/T").string()}, environment());
  ASSERT_TRUE(waitForHostLine("demo host: started as " + real.string() +
                              (c.sandboxed ? " (sandboxed)" : "") + ", listening"));

  const Finished launched = run({launcher.string(), c.url});
  EXPECT_EQ(launched.status, 0) << launched.output;
  EXPECT_TRUE(waitForHostLine(std::string("demo host: received ") + c.url +
                              (c.sandboxed ? " from its request record" : " as an argument")));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(hostLogCount(std::string("received ") + c.url), 1u);
  // Nothing is left waiting, under either path's key.
  for (const fs::path& store : {hostStore, groupStore}) {
    EXPECT_EQ(readFile(store).value_or("").find(c.url), std::string::npos) << store;
  }
  // A sandboxed target is told, not started again.
  if (c.sandboxed) {
    EXPECT_EQ(hostLogCount("demo host: started"), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    , LinkedTarget,
    ::testing::Values(
        LinkedCase{"WrittenByAnotherProgram", false, "linked", true, "linked://go"},
        LinkedCase{"WrittenByAnotherProgramUnsandboxed", false, "linked", false, "linked://go"},
        LinkedCase{"AddedByQuorvelctl", true, "linked", true, "linked://go"},
        LinkedCase{"AddedByQuorvelctlUnsandboxed", true, "linked", false, "linked://go"},
        LinkedCase{"WrittenByAnotherProgramOpenedInCapitals", false, "linked", true, "LINKED://go"},
        LinkedCase{"AddedByQuorvelctlInCapitals", true, "LinKed", true, "linked://go"},
        LinkedCase{"WrittenByAnotherProgramWithDotDot", false, "linked", true, "linked://go",
                   "Linked/../Real/T.app"},
        LinkedCase{"WrittenByAnotherProgramWithDoubleSlash", false, "linked", false, "linked://go",
                   "Real//T.app"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// A GApplication host: a cold start takes its record, a second URL for the
// running instance arrives through GApplication's own forwarding, and the
// sandboxed road through the watch in the GLib main loop.
TEST_F(HostSide, TheGApplicationHostReceivesURLsByEveryRoad) {
  startBus();
  const fs::path app = bundle("GHost");
  fs::create_directories(app / "Contents/MacOS");
  fs::copy_file(QUORVEL_GAPPLICATION_HOST, app / "Contents/MacOS/GHost");
  ASSERT_EQ(ctl({"scheme", "add", "g", app.string()}).status, 0);
  const auto startsOfGHost = [&] {
    return processesWhere(executableIs(app / "Contents/MacOS/GHost")).size();
  };

  EXPECT_EQ(run({launcher.string(), "g://cold"}).output,
            "Successfully opened application: GHost\n");
  EXPECT_TRUE(waitForHostLine("gapplication host: opened g://cold (request record)"));
  EXPECT_EQ(run({launcher.string(), "g://warm"}).output,
            "Successfully opened URL at applaction: GHost\n");
  EXPECT_TRUE(waitForHostLine("gapplication host: opened g://warm (argument)"));

  ASSERT_EQ(ctl({"scheme", "add", "g", app.string(), "--sandboxed"}).status, 0);
  EXPECT_EQ(run({launcher.string(), "g://sandboxed"}).output,
            "Successfully opened application: GHost\n");
  EXPECT_TRUE(waitForHostLine("gapplication host: opened g://sandboxed (request record)"));
  // The forwarding instance has ended; one instance runs.
  for (int i = 0; i < 200 && startsOfGHost() != 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(startsOfGHost(), 1u);
  EXPECT_EQ(hostLogCount("gapplication host: opened"), 3u);
}

}  // namespace
}  // namespace quorvel::testing
