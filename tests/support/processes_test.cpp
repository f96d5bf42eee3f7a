// The walk of /proc that the end-to-end tests find, end and wait for their
// processes with: it finds a process by each of the things it reads, only
// whole arguments and environment entries, only this user's processes, and
// keeps walking while other processes come and go.
#include "tests/support/processes.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <ostream>
#include <thread>

#include "tests/support/sandbox.h"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kVariable = "QUORVEL_PROCESSES_TEST";

// The test target program copied into a folder of its own and left
// running, started with a token as its argument and in its environment.
class Processes : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(folder);
    fs::copy_file(QUORVEL_TEST_TARGET, program);
  }

  std::unique_ptr<Child> start(const std::vector<std::string>& argv) const {
    return std::make_unique<Child>(
        argv, environmentWith({{kVariable, token}, {"QUORVEL_TEST_STAY", "1"}}));
  }
  std::unique_ptr<Child> startStayer() const { return start({program.string(), token}); }

  TempFolder temp;
  fs::path folder = fs::canonical(temp.path()) / "bin";
  fs::path program = folder / "stayer";
  std::string token = "token-" + std::to_string(::getpid());
};

struct FindCase {
  const char* name;
  bool found;
  // The test, given the stayer's program and its token.
  ProcessTest (*test)(const fs::path& program, const std::string& token);
};

// Names the case in messages.
void PrintTo(const FindCase& findCase, std::ostream* out) { *out << findCase.name; }

const FindCase kFindCases[] = {
    {"ByItsExecutable", true,
     [](const fs::path& program, const std::string&) { return executableIs(program); }},
    {"ByTheFolderItsExecutableLiesIn", true,
     [](const fs::path& program, const std::string&) {
       return executableUnder(program.parent_path().parent_path());
     }},
    {"NotByAFolderWhoseNameOnlyBeginsItsFolders", false,
     [](const fs::path& program, const std::string&) {
       return executableUnder(program.parent_path().parent_path() / "bi");
     }},
    {"ByItsWholeArguments", true,
     [](const fs::path& program, const std::string& token) {
       return ProcessTest([=](const Process& process) {
         return process.arguments() == std::vector<std::string>{program.string(), token};
       });
     }},
    {"ByAWholeEnvironmentEntry", true,
     [](const fs::path&, const std::string& token) {
       return ProcessTest([=](const Process& process) {
         return process.hasEnvironmentEntry(std::string(kVariable) + "=" + token);
       });
     }},
    {"NotByTheBeginningOfAnEnvironmentEntry", false,
     [](const fs::path&, const std::string& token) {
       return ProcessTest([=](const Process& process) {
         return process.hasEnvironmentEntry(std::string(kVariable) + "=" +
                                            token.substr(0, token.size() - 1));
       });
     }},
};

class ProcessesFound : public Processes, public ::testing::WithParamInterface<FindCase> {};

TEST_P(ProcessesFound, ARunningProcessIsFoundOnlyByWhatItIs) {
  const auto stayer = startStayer();
  // Until the program is executed, the process is a copy of this one.
  ASSERT_TRUE(waitUntilProcessCountIs(1, executableIs(program), 10s));
  const std::vector<int> found = processesWhere(GetParam().test(program, token));
  EXPECT_EQ(found, GetParam().found ? std::vector<int>{stayer->pid()} : std::vector<int>{});
}

INSTANTIATE_TEST_SUITE_P(Processes, ProcessesFound, ::testing::ValuesIn(kFindCases),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(Processes, KilledOnesAreWaitedForUntilNoneIsLeft) {
  const auto first = startStayer();
  const auto second = startStayer();
  ASSERT_TRUE(waitUntilProcessCountIs(2, executableIs(program), 10s));
  EXPECT_FALSE(waitUntilNoProcessWhere(executableIs(program), 50ms));

  std::vector<int> killed = killProcessesWhere(executableIs(program));
  std::sort(killed.begin(), killed.end());
  EXPECT_EQ(killed, (std::vector<int>{std::min(first->pid(), second->pid()),
                                      std::max(first->pid(), second->pid())}));
  // A killed child that is not reaped yet runs nothing any more.
  EXPECT_TRUE(waitUntilNoProcessWhere(executableIs(program), 10s));
  EXPECT_EQ(first->wait(1s).status, -1);
  EXPECT_EQ(second->wait(1s).status, -1);
}

TEST_F(Processes, OneThatEndsBeforeItIsReadShowsNothingAndThrowsNothing) {
  auto stayer = startStayer();
  ASSERT_TRUE(waitUntilProcessCountIs(1, executableIs(program), 10s));
  const int pid = stayer->pid();
  bool seen = false;
  EXPECT_NO_THROW(processesWhere([&](const Process& process) {
    if (process.pid() != pid) return false;
    seen = true;
    stayer.reset();  // killed and reaped: its /proc folder is gone
    EXPECT_TRUE(process.arguments().empty());
    EXPECT_TRUE(process.environment().empty());
    EXPECT_FALSE(process.hasEnvironmentEntry(std::string(kVariable) + "=" + token));
    return true;
  }));
  EXPECT_TRUE(seen);
}

TEST_F(Processes, EveryWalkFindsALastingProcessWhileOthersComeAndGo) {
  const auto stayer = startStayer();
  ASSERT_TRUE(waitUntilProcessCountIs(1, executableIs(program), 10s));
  std::atomic<bool> done = false;
  std::thread churn([&] {
    while (!done) start({"/bin/true", token})->wait();
  });
  const ProcessTest ours = [&](const Process& process) {
    // Reads everything of every process, whatever state it is in.
    const bool marked = process.hasEnvironmentEntry(std::string(kVariable) + "=" + token);
    return marked && !process.arguments().empty() && process.arguments().front() == program;
  };
  // Every walk is made, and the churn stopped, before anything is judged:
  // a failed assertion must not leave the thread running.
  std::vector<std::string> failures;
  for (int walk = 0; walk < 200 && failures.empty(); ++walk) {
    try {
      const std::vector<int> found = processesWhere(ours);
      if (found != std::vector<int>{stayer->pid()}) {
        failures.push_back("walk " + std::to_string(walk) + " found " +
                           ::testing::PrintToString(found));
      }
    } catch (const std::exception& error) {
      failures.push_back("walk " + std::to_string(walk) + " threw: " + error.what());
    }
  }
  done = true;
  churn.join();
  EXPECT_EQ(failures, std::vector<std::string>{});
}

TEST_F(Processes, AnotherUsersProcessIsNotFound) {
  if (::getuid() != 0) GTEST_SKIP() << "only root can start a process as another user";
  fs::permissions(temp.path(), fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::add);
  const auto theirs = start({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                             program.string(), token});
  const auto ours = startStayer();
  // Root reads every process: only the user tells them apart.
  ASSERT_TRUE(waitUntilProcessCountIs(1, executableIs(program), 10s));
  const fs::path theirsRuns = "/proc/" + std::to_string(theirs->pid()) + "/exe";
  std::error_code error;
  for (int i = 0; i < 1000 && fs::read_symlink(theirsRuns, error) != program; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(fs::read_symlink(theirsRuns, error), program) << "setpriv did not start it";
  EXPECT_EQ(processesWhere(executableIs(program)), std::vector<int>{ours->pid()});
}

}  // namespace
}  // namespace quorvel::testing
