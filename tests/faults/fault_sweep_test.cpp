// The fault sweep: each system call that the launcher, `quorvelctl take`
// and `quorvelctl desktop register`/`unregister` make on their own (after
// the loader is done) is failed once, in a run of its own, with an error
// that fits the call, and separately the process is killed at that call.
// Each run is a real process under strace in a fresh temporary home with a
// private session bus where the road needs one. After each run:
//
//  - the store is the old one, or a valid one holding every old entry plus
//    at most the new URL (for take: each URL printed or still waiting);
//  - a success line stands for a URL that is somewhere: in the store's
//    record, received by the host, or printed by take;
//  - a run that was not killed ends within its bound and says its outcome
//    (the launcher its result line, quorvelctl a message when it fails);
//  - every desktop file is the old file or exactly what a clean run writes.
//
// A third pass interrupts each call that a signal may interrupt (EINTR):
// the call is made again, and the run ends as a clean one does.
//
// The calls are listed from a clean traced run of the same road. A call is
// named by its system call and its ordinal among calls of that name, as
// strace counts for `when=`; a run whose failed call is not the listed one
// (the /proc walk's length follows the machine's processes) is tried again.
// A breach counts only when it happens again on two more runs; it is shown
// with the failed call, what broke and where the program made the call.
//
// One case: fault_sweep_tests --gtest_filter='*/TakeKilled'; with
// QUORVEL_FAULT_SWEEP_CALLS=fsync,write only calls of those names, each
// outcome shown.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include "quorvel/build_settings.h"
#include "store/entry_key.h"
#include "store/request_record.h"
#include "tests/support/processes.h"
#include "tests/faults/strace_run.h"
#include "tests/support/sandbox.h"
#include "values/property_list.h"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

enum class Road { RecordedLaunch, DirectDelivery, Take, Register, Unregister };
// An error that fits the call; a kill at the call; or an interruption by a
// signal, which a program retries as if nothing had happened.
enum class Fault { Error, Kill, Interrupted };

constexpr const char* kMarker = "/quorvel-fault-sweep/main-starts";

// ---------------------------------------------------------------------------
// The sweep.

struct SweepCase {
  const char* name;
  Road road;
  Fault fault;
};

void PrintTo(const SweepCase& sweep, std::ostream* out) { *out << sweep.name; }

class FaultSweep : public ::testing::TestWithParam<SweepCase> {
 protected:
  static constexpr const char* kNewURL = "quorvel://sweep/new";
  static constexpr const char* kDirectURL = "quorvel://sweep/direct";
  static constexpr const char* kOtherKeep = "the host's own value";

  void SetUp() override {
    // The bundle is shared by the runs, which run one after another: a host
    // of an earlier run is ended before the next starts.
    fs::create_directories(host / "Contents/MacOS");
    const bool recorded = GetParam().road == Road::RecordedLaunch;
    // For a recorded launch, a host that leaves its start and arguments as
    // a receipt and does not take the record, so that what the launcher
    // left stays to be checked.
    fs::copy_file(recorded ? QUORVEL_TEST_TARGET : QUORVEL_DEMO_HOST,
                  host / "Contents/MacOS/Host");
    const Finished install =
        Child({QUORVEL_CMAKE_COMMAND, "--install", QUORVEL_BUILD_DIR, "--prefix", prefix.string()},
              environmentWith({}))
            .wait(60s);
    ASSERT_EQ(install.status, 0) << install.output;
    if (GetParam().road == Road::Unregister) {
      // The registration to undo, made once and laid out again for each run.
      const fs::path root = temp.path() / "registered";
      layOutDesktop(root);
      const Finished done = Child({quorvelctl.string(), "desktop", "register"},
                                  environment(root)).wait(30s);
      ASSERT_EQ(done.status, 0) << done.output;
      registered = filesUnder(root, {"home", "config", "state"});
      fs::remove_all(root);
    }
  }

  void TearDown() override { endEverythingOfTheBundle(); }

  void endEverythingOfTheBundle() const { killProcessesWhere(executableUnder(temp.path())); }

  struct Run {
    fs::path root;
    std::unique_ptr<Child> bus;
    std::unique_ptr<Child> runningHost;
    std::string storeBefore;
    Files filesBefore;
  };

  // Holds for the processes started with the run's environment, its host
  // log being unique to the run; with `ours` false, only for those that are
  // neither the bundle's own programs nor the run's bus: the desktop's
  // tools a killed quorvelctl left behind.
  ProcessTest ofTheRun(const Run& run, bool ours) const {
    const std::string marker = "QUORVEL_DEMO_HOST_LOG=" + (run.root / "host.log").string();
    return [this, &run, ours, marker](const Process& process) {
      // A process that has ended shows no environment.
      if (!process.hasEnvironmentEntry(marker)) return false;
      const bool theBus = run.bus && process.pid() == run.bus->pid();
      return ours || !(process.runsFrom(temp.path()) || theBus);
    };
  }

  // A tool that outlives a killed quorvelctl still finishes its work, as it
  // would for a user. The run is judged after it ends, so that a cache it is
  // still writing neither counts as a stray file nor vanishes under the
  // clean-up.
  void waitForTheToolsOf(const Run& run) const {
    waitUntilNoProcessWhere(ofTheRun(run, false), 30s);
  }

  std::map<std::string, std::string> environment(const fs::path& root) const {
    return environmentWith({{"HOME", (root / "home").string()},
                            {"XDG_CONFIG_HOME", (root / "config").string()},
                            {"XDG_STATE_HOME", (root / "state").string()},
                            {"XDG_DATA_HOME", (root / "home/.local/share").string()},
                            {"XDG_DATA_DIRS", "<unset>"},
                            {"XDG_RUNTIME_DIR", "<unset>"},
                            {"XDG_CURRENT_DESKTOP", "X-Generic"},
                            {"DISPLAY", ":quorvel-test"},
                            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root / "bus").string()},
                            {"QUORVEL_DEMO_HOST_LOG", (root / "host.log").string()},
                            {"QUORVEL_TEST_RECEIPTS", (root / "receipts").string()},
                            {"LD_PRELOAD", "<unset>"}});
  }

  static fs::path storeIn(const fs::path& root) {
    return root / "home/.local/share/Ostrawick/Quorvel CC/Common/launcher.plist";
  }
  std::string hostKey() const { return entryKey(host.string()); }

  // A store as a host leaves it: its own value, a URL waiting for another
  // application, and, when `waiting` is not empty, URLs waiting for the host.
  std::string storeWith(const std::vector<std::string>& waiting) const {
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
        "<key>keep</key><string>" + std::string(kOtherKeep) + "</string>"
        "<key>" + entryKey("/nowhere/Other.app") + "</key><dict>"
        "<key>QuorvelURI</key><string>other://waits</string>"
        "<key>QuorvelURIs</key><array><string>other://waits</string></array></dict>";
    if (!waiting.empty()) {
      text += "<key>" + hostKey() + "</key><dict><key>QuorvelURI</key><string>" +
              waiting.back() + "</string><key>QuorvelURIs</key><array>";
      for (const std::string& url : waiting) text += "<string>" + url + "</string>";
      text += "</array></dict>";
    }
    return text + "</dict></plist>";
  }

  // The user's own default before registering, and an application for it.
  static void layOutDesktop(const fs::path& root) {
    writeFile(root / "config/mimeapps.list",
              "[Default Applications]\nx-scheme-handler/quorvel=other.desktop\n"
              "text/html=web.desktop\n");
    writeFile(root / "home/.local/share/applications/other.desktop",
              "[Desktop Entry]\nType=Application\nName=Other\nExec=/bin/true %u\n"
              "MimeType=x-scheme-handler/quorvel;\n");
  }

  // What a run needs: its folders and files, and the bus and the host when
  // its road goes through them.
  bool usesBus() const {
    const Road road = GetParam().road;
    return road == Road::RecordedLaunch || road == Road::DirectDelivery;
  }

  std::unique_ptr<Run> prepare(const fs::path& root) const {
    auto run = std::make_unique<Run>();
    run->root = root;
    fs::create_directories(root / "receipts");
    fs::create_directories(storeIn(root).parent_path());
    switch (GetParam().road) {
      case Road::RecordedLaunch:
        writeFile(storeIn(root), storeWith({"quorvel://sweep/waiting"}));
        break;
      case Road::DirectDelivery:
        writeFile(storeIn(root), storeWith({}));
        break;
      case Road::Take:
        writeFile(storeIn(root),
                  storeWith({"quorvel://sweep/1", "quorvel://sweep/2", "quorvel://sweep/3"}));
        break;
      case Road::Register:
        layOutDesktop(root);
        break;
      case Road::Unregister:
        writeFiles(root, registered);
        break;
    }
    if (usesBus()) {
      run->bus = std::make_unique<Child>(
          std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork",
                                   "--address=unix:path=" + (root / "bus").string()},
          environment(root));
      if (!waitUntilListening(root / "bus")) throw std::runtime_error("the private bus did not start");
    }
    if (GetParam().road == Road::DirectDelivery) {
      run->runningHost = std::make_unique<Child>(
          std::vector<std::string>{(host / "Contents/MacOS/Host").string()}, environment(root));
      const auto deadline = Clock::now() + 10s;
      while (slurp(root / "host.log").find(", listening\n") == std::string::npos) {
        if (Clock::now() > deadline) throw std::runtime_error("the host did not start");
        std::this_thread::sleep_for(5ms);
      }
    }
    run->storeBefore = slurp(storeIn(root));
    run->filesBefore = filesUnder(root, {"home", "config", "state"});
    return run;
  }

  std::vector<std::string> command() const {
    switch (GetParam().road) {
      case Road::RecordedLaunch:
        return {launcher.string(), kNewURL};
      case Road::DirectDelivery:
        return {launcher.string(), kDirectURL};
      case Road::Take:
        return {quorvelctl.string(), "take", host.string()};
      case Road::Register:
        return {quorvelctl.string(), "desktop", "register"};
      case Road::Unregister:
        return {quorvelctl.string(), "desktop", "unregister"};
    }
    return {};
  }

  // How long a run may take before it is ended: beyond the launcher's 25
  // seconds for an Open and quorvelctl's 30 for a desktop tool, with room for
  // the tracer.
  std::chrono::milliseconds bound() const { return 35s; }

  bool isLauncher() const {
    const Road road = GetParam().road;
    return road == Road::RecordedLaunch || road == Road::DirectDelivery;
  }

  std::string url() const {
    return GetParam().road == Road::DirectDelivery ? kDirectURL : kNewURL;
  }

  // Whether `url` reached the host: as an argument of its start (the
  // receipt of the test target) or as a line of the demo host's log.
  static bool hostGot(const fs::path& root, const std::string& url) {
    for (const auto& [name, lines] : receipts(root / "receipts")) {
      if (std::find(lines.begin() + 1, lines.end(), url) != lines.end()) return true;
    }
    return slurp(root / "host.log").find("received " + url) != std::string::npos;
  }

  static std::vector<std::string> waitingIn(const std::optional<PropertyList>& root,
                                            const std::string& key) {
    if (!root || !root->isDictionary()) return {};
    return pendingURLs(root->valueForKey(key));
  }

  // The store after a launch: the old one, or every old entry and at most
  // `url` more in the host's record. Empty when it is.
  std::string storeProblem(const Run& run, const std::string& url) const {
    const auto afterBytes = readFile(storeIn(run.root));
    if (afterBytes == run.storeBefore) return "";
    if (!afterBytes) return "the store is gone";
    const auto after = PropertyList::parse(*afterBytes).value;
    if (!after || !after->isDictionary()) return "the store is no longer a property list";
    const auto before = PropertyList::parse(run.storeBefore).value;
    for (const auto& [key, value] : before->entries()) {
      const auto now = after->valueForKey(key);
      if (key == hostKey()) {
        std::vector<std::string> waiting = pendingURLs(value);
        const std::vector<std::string> nowWaiting = pendingURLs(now);
        if (nowWaiting == waiting) continue;
        waiting.push_back(url);
        if (nowWaiting == waiting) continue;
        return "the host's waiting URLs changed";
      }
      if (!now) return "the entry " + key + " is gone from the store";
      if (!(*now == value)) return "the entry " + key + " changed";
    }
    for (const std::string& key : after->keys()) {
      if (before->valueForKey(key)) continue;
      if (key != hostKey()) return "the store gained the entry " + key;
      if (pendingURLs(after->valueForKey(key)) != std::vector<std::string>{url}) {
        return "the host's new record holds more than the new URL";
      }
    }
    return "";
  }

  void checkLaunch(const Run& run, const Outcome& outcome, const std::string& failed,
                   std::vector<std::string>& problems) const {
    if (const std::string problem = storeProblem(run, url()); !problem.empty()) {
      problems.push_back(problem);
    }
    if (outcome.killedByUs()) return;
    // Lines about the store may come first; the result line is the one
    // line with a result's prefix, and the last.
    std::size_t resultLines = 0;
    bool success = false;
    std::string last;
    std::istringstream lines(outcome.out);
    for (std::string line; std::getline(lines, line);) {
      const bool succeeded = line.starts_with(kLaunchedLine) || line.starts_with(kDeliveredLine);
      const bool unsuccessful = line.starts_with(kLaunchFailedLine) ||
                                line.starts_with(kDeliveryFailedLine);
      resultLines += succeeded || unsuccessful;
      success = success || succeeded;
      last = line;
    }
    const bool endsWithResult = resultLines == 1 && outcome.out.ends_with("\n") &&
                                (last.starts_with(kLaunchedLine) ||
                                 last.starts_with(kDeliveredLine) ||
                                 last.starts_with(kLaunchFailedLine) ||
                                 last.starts_with(kDeliveryFailedLine));
    // When standard output itself fails, standard error must say so.
    const bool standardOutputFailed = failed.starts_with("write(1<");
    if (!endsWithResult && !(standardOutputFailed && !outcome.err.empty())) {
      problems.push_back("no result line (output: \"" + outcome.out + "\")");
    }
    if (outcome.end != 0) problems.push_back("ended with " + describeEnd(outcome));
    // One URL, one Open at most: its 25 seconds, and two for the tracer.
    if (outcome.ended && outcome.took > 27s) {
      problems.push_back("took " + std::to_string(outcome.took.count()) +
                         " ms, beyond the bound of an Open");
    }
    if (success) {
      // The host may be taking it from its record just now.
      const auto deadline = Clock::now() + 3s;
      bool somewhere = false;
      while (!somewhere && Clock::now() < deadline) {
        const auto store = PropertyList::parse(slurp(storeIn(run.root))).value;
        const auto waiting = waitingIn(store, hostKey());
        somewhere = hostGot(run.root, url()) ||
                    std::find(waiting.begin(), waiting.end(), url()) != waiting.end() ||
                    hostGot(run.root, url());
        if (!somewhere) std::this_thread::sleep_for(20ms);
      }
      if (!somewhere) problems.push_back("success line, but the URL is nowhere");
    }
  }

  void checkTake(const Run& run, const Outcome& outcome,
                 std::vector<std::string>& problems) const {
    const std::vector<std::string> old{"quorvel://sweep/1", "quorvel://sweep/2",
                                       "quorvel://sweep/3"};
    std::vector<std::string> printed;
    std::istringstream lines(outcome.out);
    for (std::string line; std::getline(lines, line);) printed.push_back(line);
    const auto afterBytes = readFile(storeIn(run.root));
    const auto after = afterBytes ? PropertyList::parse(*afterBytes).value : std::nullopt;
    if (afterBytes != run.storeBefore) {
      if (!after || !after->isDictionary()) {
        problems.push_back("the store is gone or no longer a property list");
        return;
      }
      const auto before = PropertyList::parse(run.storeBefore).value;
      for (const auto& [key, value] : before->entries()) {
        if (key == hostKey()) continue;
        const auto now = after->valueForKey(key);
        if (!now || !(*now == value)) problems.push_back("the entry " + key + " changed or is gone");
      }
    }
    const std::vector<std::string> waiting = waitingIn(after, hostKey());
    for (const std::string& url : old) {
      const bool wasPrinted = std::find(printed.begin(), printed.end(), url) != printed.end();
      const bool waits = std::find(waiting.begin(), waiting.end(), url) != waiting.end();
      if (!wasPrinted && !waits) problems.push_back(url + " was neither printed nor kept");
    }
    for (const std::string& line : printed) {
      if (std::find(old.begin(), old.end(), line) == old.end()) {
        problems.push_back("printed \"" + line + "\", which was not waiting");
      }
    }
    if (outcome.killedByUs()) return;
    if (outcome.end == 0 && printed != old) {
      problems.push_back("ended with 0 without printing every URL waiting");
    }
    if (outcome.end == 0 && !waiting.empty()) problems.push_back("ended with 0, URLs still wait");
    checkToolEnd(outcome, problems);
  }

  void checkToolEnd(const Outcome& outcome, std::vector<std::string>& problems) const {
    if (!outcome.end || *outcome.end < 0) {
      problems.push_back("ended with " + describeEnd(outcome));
    } else if (*outcome.end != 0 && outcome.err.empty()) {
      problems.push_back("ended with " + std::to_string(*outcome.end) + " and said nothing");
    }
  }

  // Each desktop file is the old one or as the clean run left it, and those
  // that route links are as the clean run left them when the tool says it
  // succeeded.
  void checkDesktopFiles(const Run& run, const Outcome& outcome,
                         std::vector<std::string>& problems) const {
    const Files after = filesUnder(run.root, {"home", "config", "state"});
    std::set<std::string> paths;
    for (const Files* files : {&run.filesBefore, &intended, &after}) {
      for (const auto& [path, contents] : *files) paths.insert(path);
    }
    const auto in = [](const Files& files, const std::string& path) -> std::optional<std::string> {
      const auto found = files.find(path);
      if (found == files.end()) return std::nullopt;
      return found->second;
    };
    bool allIntended = true;
    std::string notAsMeant;
    for (const std::string& path : paths) {
      const auto now = in(after, path);
      const auto old = in(run.filesBefore, path);
      const auto meant = in(intended, path);
      // What routes links: the default, the desktop entry, the service.
      const bool routes = path.ends_with("mimeapps.list") || path.ends_with(".desktop") ||
                          path.ends_with(".service");
      if (routes && now != meant) {
        allIntended = false;
        notAsMeant = path;
      }
      if (now == old || now == meant) continue;
      // A killed rewrite may leave its temporary file; the next run clears it.
      if (outcome.killedByUs() && !old && !meant) continue;
      problems.push_back(path + (now ? " is neither the old file nor the intended change"
                                     : " is gone"));
    }
    if (outcome.killedByUs()) return;
    if (outcome.end == 0 && !allIntended) {
      problems.push_back("ended with 0, but " + notAsMeant + " is not as a clean run leaves it");
    }
    checkToolEnd(outcome, problems);
  }

  static std::string describeEnd(const Outcome& outcome) {
    if (!outcome.ended) return "no end within " + std::to_string(outcome.took.count()) + " ms";
    if (!outcome.end) return "an end strace did not report";
    if (*outcome.end < 0) return std::string("signal SIG") + sigabbrev_np(-*outcome.end);
    return "status " + std::to_string(*outcome.end);
  }

  std::vector<std::string> check(const Run& run, const Outcome& outcome,
                                 const std::string& failed) const {
    std::vector<std::string> problems;
    if (!outcome.ended) problems.push_back("no end within " + std::to_string(bound().count()) + " ms");
    switch (GetParam().road) {
      case Road::RecordedLaunch:
      case Road::DirectDelivery:
        checkLaunch(run, outcome, failed, problems);
        break;
      case Road::Take:
        checkTake(run, outcome, problems);
        break;
      case Road::Register:
      case Road::Unregister:
        checkDesktopFiles(run, outcome, problems);
        break;
    }
    if (GetParam().fault == Fault::Interrupted) checkAsClean(run, outcome, problems);
    return problems;
  }

  // An interrupted call is made again: the run ends as the clean one did.
  void checkAsClean(const Run& run, const Outcome& outcome,
                    std::vector<std::string>& problems) const {
    if (readable(outcome.out, run.root) != cleanOut) {
      problems.push_back("output differs from a clean run's");
    }
    if (outcome.end != cleanEnd) problems.push_back("ended with " + describeEnd(outcome));
    if (GetParam().road == Road::Register || GetParam().road == Road::Unregister) {
      if (filesUnder(run.root, {"home", "config", "state"}) != intended) {
        problems.push_back("the desktop files differ from a clean run's");
      }
    } else if (GetParam().road != Road::DirectDelivery) {
      // (A delivered URL may still wait in the running host's record.)
      const auto store = PropertyList::parse(slurp(storeIn(run.root))).value;
      if (!(store == cleanStore)) problems.push_back("the store differs from a clean run's");
    }
  }

  std::vector<std::pair<std::string, std::string>> places(const fs::path& root) const {
    return {{root.string(), "$RUN"}, {temp.path().string(), "$TEST"}};
  }

  void finish(Run& run) const {
    endEverythingOfTheBundle();
    run.runningHost.reset();
    run.bus.reset();
    for (int i = 0; i < 500 && !killProcessesWhere(ofTheRun(run, true)).empty(); ++i) {
      std::this_thread::sleep_for(10ms);
    }
  }

  // `text` with the run's folder and the test's folder named, not spelled.
  std::string readable(std::string text, const fs::path& root) const {
    for (const auto& [path, placeholder] : places(root)) {
      for (auto at = text.find(path); at != std::string::npos; at = text.find(path, at)) {
        text.replace(at, path.size(), placeholder);
      }
    }
    return text;
  }

  // One run with `straceOptions`: its outcome, the line of the call it
  // failed (the `ordinal`th call named `name`), and what broke.
  struct Result {
    Outcome outcome;
    std::string failedLine;
    std::string failedSignature;
    std::string failedStack;  // with -k: the frames strace printed under it
    std::vector<std::string> problems;
  };

  Result runOnce(const std::vector<std::string>& straceOptions, const std::string& name,
                 int ordinal, bool keep = false) {
    const fs::path root = temp.path() / ("r" + std::to_string(++runs));
    Result result;
    auto run = prepare(root);
    auto env = environment(root);
    env["LD_PRELOAD"] = QUORVEL_FAULT_MARKER;
    result.outcome = traced(straceOptions, command(), env, root, bound());
    for (const Call& call : callsIn(result.outcome.trace, places(root))) {
      if (call.name == name && call.ordinal == ordinal) {
        result.failedLine = readable(call.line, root);
        result.failedSignature = call.signature;
      }
    }
    if (const auto at = result.outcome.trace.find(result.failedLine.empty()
                                                      ? std::string("\x01")
                                                      : "(INJECTED)");
        at != std::string::npos) {
      // The frames of the program's own code and its libraries, not the C
      // library's wrappers: at most twelve.
      std::istringstream frames(result.outcome.trace.substr(at));
      std::string frame;
      std::getline(frames, frame);
      for (int kept = 0; kept < 12 && std::getline(frames, frame) && frame.starts_with(" > ");) {
        if (frame.find("/libc.so") != std::string::npos) continue;
        result.failedStack += "    " + frame.substr(3) + "\n";
        ++kept;
      }
    }
    if (result.outcome.took > 5s) {
      std::cout << "[slow] " << result.outcome.took.count() << " ms: " << result.failedLine << "\n";
    }
    waitForTheToolsOf(*run);
    result.problems = check(*run, result.outcome, result.failedLine);
    for (std::string& problem : result.problems) problem = readable(problem, root);
    result.outcome.out = readable(result.outcome.out, root);
    result.outcome.err = readable(result.outcome.err, root);
    finish(*run);
    if (!keep) {
      std::error_code ignored;  // what is left goes with the test's folder
      fs::remove_all(root, ignored);
    }
    return result;
  }

  TempFolder temp;
  fs::path host = temp.path() / "Host.app";
  fs::path prefix = host / "Contents/Applications";
  fs::path launcher = prefix / "QuorvelLauncher.app/Contents/MacOS/quorvel-launcher";
  fs::path quorvelctl = prefix / "QuorvelLauncher.app/Contents/MacOS/quorvelctl";
  Files registered;  // the registration that unregister undoes
  Files intended;    // the desktop files as a clean run leaves them
  std::string cleanOut;  // what a clean run prints, its folder named
  std::optional<int> cleanEnd;
  std::optional<PropertyList> cleanStore;
  int runs = 0;
};

// The calls of a clean run after the marker, one of each run of equal calls
// in a row beyond the first two and the last (a walk over /proc is one
// readlink per process: failing each is the same fault).
std::vector<Call> pointsOf(const std::vector<Call>& calls) {
  std::vector<Call> points;
  const auto marker = std::find_if(calls.begin(), calls.end(), [](const Call& call) {
    return call.line.find(kMarker) != std::string::npos;
  });
  if (marker == calls.end()) return points;
  for (auto it = marker + 1; it != calls.end(); ++it) {
    if (!isFailable(it->name)) continue;
    const bool sameAsTwoBefore = it - marker > 2 && (it - 1)->signature == it->signature &&
                                 (it - 2)->signature == it->signature;
    const bool sameAsNext = it + 1 != calls.end() && (it + 1)->signature == it->signature;
    if (sameAsTwoBefore && sameAsNext) continue;
    points.push_back(*it);
  }
  return points;
}

TEST_P(FaultSweep, EachFailedCallLeavesEveryLinkAndFileWhole) {
  const SweepCase& sweep = GetParam();
  // The clean run: its calls, and what it is meant to leave.
  const fs::path cleanRoot = temp.path() / "clean";
  auto cleanRun = prepare(cleanRoot);
  auto env = environment(cleanRoot);
  env["LD_PRELOAD"] = QUORVEL_FAULT_MARKER;
  const Outcome clean = traced({}, command(), env, cleanRoot, bound());
  waitForTheToolsOf(*cleanRun);
  intended = filesUnder(cleanRoot, {"home", "config", "state"});
  cleanOut = readable(clean.out, cleanRoot);
  cleanEnd = clean.end;
  cleanStore = PropertyList::parse(slurp(storeIn(cleanRoot))).value;
  const std::vector<std::string> cleanProblems = check(*cleanRun, clean, "");
  finish(*cleanRun);
  ASSERT_TRUE(cleanProblems.empty()) << "the clean run already breaks: " << cleanProblems[0]
                                     << "\n" << clean.out << clean.err;
  ASSERT_EQ(clean.end, 0) << clean.out << clean.err;
  std::vector<Call> points = pointsOf(callsIn(clean.trace, places(cleanRoot)));
  // QUORVEL_FAULT_SWEEP_CALLS=name,name... limits the sweep to calls of
  // those names and shows each outcome, to look into one fault.
  const char* only = std::getenv("QUORVEL_FAULT_SWEEP_CALLS");
  if (only != nullptr) {
    const std::string names = "," + std::string(only) + ",";
    std::erase_if(points, [&](const Call& call) {
      return names.find("," + call.name + ",") == std::string::npos;
    });
  }
  if (sweep.fault == Fault::Interrupted) {
    std::erase_if(points,
                  [](const Call& call) { return !canBeInterrupted(call.name, call.line); });
  } else if (sweep.fault == Fault::Error) {
    std::erase_if(points, [](const Call& call) { return !canFailWithAnError(call.name); });
  }
  ASSERT_FALSE(points.empty()) << "no call after the marker; is the marker preloaded?\n"
                               << clean.trace.substr(0, 2000);

  std::size_t breaches = 0, shifted = 0, unsteady = 0;
  const auto started = Clock::now();
  for (const Call& point : points) {
    const std::string injection = sweep.fault == Fault::Kill          ? "signal=KILL"
                                  : sweep.fault == Fault::Interrupted ? "error=EINTR"
                                                                      : "error=" + errorFor(point.name);
    const std::vector<std::string> options{
        "-e", "trace=" + point.name, "-e",
        "inject=" + point.name + ":" + injection + ":when=" + std::to_string(point.ordinal)};
    // The listed call, failed; tried again when another call came at its place.
    std::optional<Result> result;
    std::string cameInstead;
    for (int attempt = 0; attempt < 3 && !result; ++attempt) {
      Result tried = runOnce(options, point.name, point.ordinal);
      if (sameCall(point.signature, tried.failedSignature)) {
        result = std::move(tried);
      } else {
        cameInstead = tried.failedLine;
      }
    }
    if (!result) {
      ++shifted;
      std::cout << "[moved] " << point.signature << " #" << point.ordinal << ", instead: "
                << cameInstead << "\n";
      continue;
    }
    if (only != nullptr) {
      std::cout << "[call] " << result->failedLine << " -> "
                << (result->problems.empty() ? "whole" : result->problems[0]) << "; "
                << describeEnd(result->outcome) << ", " << result->outcome.out << "\n";
    }
    if (result->problems.empty()) continue;
    // Counted only when it happens each time; the repeats show where the
    // call was made.
    bool steady = true;
    std::string stack;
    for (int again = 0; again < 2 && steady; ++again) {
      std::vector<std::string> withStack = options;
      withStack.insert(withStack.begin(), "-k");
      const Result repeated = runOnce(withStack, point.name, point.ordinal);
      steady = sameCall(point.signature, repeated.failedSignature) && !repeated.problems.empty();
      if (steady) stack = repeated.failedStack;
    }
    if (!steady) {
      ++unsteady;
      std::cout << "[unsteady] " << injection << " at " << result->failedLine << ": "
                << result->problems[0] << "\n";
      continue;
    }
    ++breaches;
    std::string what;
    for (const std::string& problem : result->problems) what += (what.empty() ? "" : "; ") + problem;
    ADD_FAILURE() << sweep.name << ": " << injection << " at call " << point.name << " #"
                  << point.ordinal << ": " << result->failedLine << "\n  broke: " << what
                  << "\n  output: " << result->outcome.out << "  errors: "
                  << result->outcome.err.substr(0, 400) << "\n  called from:\n" << stack;
  }
  std::cout << sweep.name << ": " << points.size() << " calls failed one at a time, " << breaches
            << " breaches, " << unsteady << " unsteady, " << shifted
            << " not at their place, in "
            << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count()
            << " s\n";
}

INSTANTIATE_TEST_SUITE_P(
    , FaultSweep,
    ::testing::Values(SweepCase{"RecordedLaunchWithErrors", Road::RecordedLaunch, Fault::Error},
                      SweepCase{"RecordedLaunchKilled", Road::RecordedLaunch, Fault::Kill},
                      SweepCase{"DirectDeliveryWithErrors", Road::DirectDelivery, Fault::Error},
                      SweepCase{"DirectDeliveryKilled", Road::DirectDelivery, Fault::Kill},
                      SweepCase{"TakeWithErrors", Road::Take, Fault::Error},
                      SweepCase{"TakeKilled", Road::Take, Fault::Kill},
                      SweepCase{"RegisterWithErrors", Road::Register, Fault::Error},
                      SweepCase{"RegisterKilled", Road::Register, Fault::Kill},
                      SweepCase{"UnregisterWithErrors", Road::Unregister, Fault::Error},
                      SweepCase{"UnregisterKilled", Road::Unregister, Fault::Kill},
                      SweepCase{"RecordedLaunchInterrupted", Road::RecordedLaunch,
                                Fault::Interrupted},
                      SweepCase{"DirectDeliveryInterrupted", Road::DirectDelivery,
                                Fault::Interrupted},
                      SweepCase{"TakeInterrupted", Road::Take, Fault::Interrupted},
                      SweepCase{"RegisterInterrupted", Road::Register, Fault::Interrupted},
                      SweepCase{"UnregisterInterrupted", Road::Unregister, Fault::Interrupted}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

}  // namespace
}  // namespace quorvel::testing
