// The real launcher binary, installed in a host bundle in a temporary home,
// opening URLs for tiny target applications.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "tests/e2e/installed_launcher.h"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;

// Whether the launcher has taken over its signals, within ten seconds. It
// blocks the termination signals and then ignores SIGPIPE; /proc shows the
// latter (while it waits, the kernel lists the waited-for signals unblocked).
bool handlesSignals(int pid) { return waitForSignalInMask(pid, "SigIgn", SIGPIPE); }

class LauncherRun : public InstalledLauncher {
 protected:
  std::unique_ptr<Child> startRunning(const fs::path& bundle, const std::string& executable) {
    // Counted before the start: the program may leave its receipt at once.
    const std::size_t before = receipts(receiptsFolder).size();
    auto child = std::make_unique<Child>(
        std::vector<std::string>{(bundle / "Contents/MacOS" / executable).string()},
        environment({{"QUORVEL_TEST_STAY", "1"}}));
    EXPECT_TRUE(waitForReceipts(receiptsFolder, before + 1));
    return child;
  }
};

TEST_F(LauncherRun, ARecordedLaunchWritesTheRecordAndStartsTheHost) {
  const Finished run = launch({"quorvel://x"})->wait();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "Successfully opened application: Host\n");
  EXPECT_EQ(recordFor(hostStore, host), "quorvel://x");
  ASSERT_TRUE(waitForReceipts(receiptsFolder, 1));
  EXPECT_EQ(receipts(receiptsFolder).find("Host")->second.size(), 1u);  // no arguments
}

// The journal, where there is none, is stood in for by a socket at its
// address: the outcome arrives there as journal fields, without the URL,
// and its message is the result line as printed: one line, whatever the
// application's name holds.
TEST_F(LauncherRun, TheOutcomeGoesToTheJournalWithoutTheURL) {
  const fs::path folder = "/run/systemd/journal";
  const fs::path address = folder / "socket";
  if (fs::exists(address)) GTEST_SKIP() << "a journal runs here; its socket is not ours to take";
  // Only what this test makes is removed afterwards.
  const bool hadRun = fs::exists(folder.parent_path());
  const bool hadFolder = fs::exists(folder);
  std::error_code made;
  fs::create_directories(folder, made);
  if (made) GTEST_SKIP() << "cannot stand in for the journal: " << made.message();
  const int journal = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un name{};
  name.sun_family = AF_UNIX;
  std::strcpy(name.sun_path, address.c_str());
  ASSERT_EQ(bind(journal, reinterpret_cast<sockaddr*>(&name), sizeof name), 0);
  const auto cleanUp = [&] {
    close(journal);
    fs::remove(address);
    if (!hadFolder) fs::remove(folder);
    if (!hadRun) fs::remove(folder.parent_path());
  };

  struct Case {
    const char* name;
    std::string infoPlist;  // the host's; "" for none
    std::string line;       // the result line, printed and logged alike
  };
  const Case cases[] = {
      {"a plain name", "", "Successfully opened application: Host"},
      {"a name with a line end and a terminal's escape",
       "<plist version=\"1.0\"><dict><key>CFBundleExecutable</key><string>Host</string>"
       "<key>CFBundleName</key><string>Ho&#10;st&#27;[2J</string></dict></plist>",
       "Successfully opened application: Ho\\x0ast\\x1b[2J"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.infoPlist.empty()) writeFile(host / "Contents/Info.plist", c.infoPlist);
    const Finished run = launch({"quorvel://secret-code?token=abc"})->wait();
    EXPECT_EQ(run.output, c.line + "\n");
    // Other tests' launchers may write here too; ours names this host.
    std::string fields;
    for (int i = 0; i < 50 && fields.find("QUORVEL_TARGET=" + host.string() + "\n") ==
                                  std::string::npos;
         ++i) {
      char datagram[65536];
      const ssize_t got = recv(journal, datagram, sizeof datagram, MSG_DONTWAIT);
      if (got > 0) {
        fields.assign(datagram, static_cast<std::size_t>(got));
      } else {
        std::this_thread::sleep_for(20ms);
      }
    }
    EXPECT_NE(fields.find("MESSAGE=" + c.line + "\n"), std::string::npos) << fields;
    EXPECT_NE(fields.find("SYSLOG_IDENTIFIER=quorvel-launcher\n"), std::string::npos);
    EXPECT_NE(fields.find("QUORVEL_SCHEME=quorvel\n"), std::string::npos);
    EXPECT_NE(fields.find("QUORVEL_ROAD=recorded launch\n"), std::string::npos);
    EXPECT_EQ(fields.find("secret-code"), std::string::npos);
  }
  cleanUp();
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
  writeFile(groupStore, registryStoreXML(registrationXML("quorvel", target, true)));
  auto running = startRunning(target, "Sandboxed");
  const Finished run = launch({"quorvel://sandboxed"})->wait();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "Successfully opened application: Sandboxed\n");
  EXPECT_EQ(recordFor(groupStore, target), "quorvel://sandboxed");
  EXPECT_TRUE(storeAt(groupStore)->valueForKey("scheme_register"));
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
  EXPECT_TRUE(storeAt(hostStore)->valueForKey("keep"));
}

TEST_F(LauncherRun, WithNothingToHandOffItWaitsForTermination) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    auto child = launch({"file:///tmp/a.txt"});
    // A signal sent before the launcher takes over its handling would end it
    // the default way.
    ASSERT_TRUE(handlesSignals(child->pid()));
    EXPECT_TRUE(child->runningAfter(200ms));
    child->signal(signal);
    const Finished run = child->wait();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "");
  }
  EXPECT_FALSE(fs::exists(hostStore));
}

TEST_F(LauncherRun, ArgumentsThatAreNotURLsAreSkipped) {
  const Finished run = launch({"not\ta url", "quorvel://x"})->wait();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "Successfully opened application: Host\n");
  EXPECT_EQ(recordFor(hostStore, host), "quorvel://x");
}

}  // namespace
}  // namespace quorvel::testing
