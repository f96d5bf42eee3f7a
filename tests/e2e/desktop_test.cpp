// The installed launcher in a desktop session of its own: reached by
// xdg-open and by other launchers over a private session bus, started by the
// bus by name, and taken in by the demo host.
#include <signal.h>

#include "values/property_list.h"
#include "store/entry_key.h"
#include "tests/e2e/desktop_session.h"

namespace quorvel::testing {
namespace {

constexpr const char* kResultOfALaunch = "Successfully opened application: Host\n";

std::string registryFor(const fs::path& target, bool sandboxed) {
  return registryStoreXML(registrationXML("quorvel", target, sandboxed));
}

TEST_F(DesktopSession, XdgOpenReachesTheRegisteredLauncherAndTheHostTakesItsRecord) {
  startBus();
  const Finished registration = registerLauncher();
  ASSERT_EQ(registration.status, 0) << registration.output;

  const Finished open = run({"/usr/bin/xdg-open", "quorvel://x?from=xdg-open"});
  EXPECT_EQ(open.status, 0);
  EXPECT_EQ(open.output, kResultOfALaunch);
  EXPECT_TRUE(
      waitForHostLine("demo host: received quorvel://x?from=xdg-open from its request record"));
  // Taken means removed: the record is read once.
  EXPECT_FALSE(PropertyList::parse(readFile(hostStore).value_or(""))
                   .value.value_or(PropertyList::dictionary())
                   .valueForKey(entryKey(host.string())));
}

TEST_F(DesktopSession, UnregisteringPutsBackTheDefaultThatRegisteringReplaced) {
  const fs::path list = temp.path() / "config/mimeapps.list";
  const std::string before =
      "[Default "
      "Applications]\nx-scheme-handler/"
      "quorvel=other.desktop\ntext/html=web.desktop\n";
  writeFile(list, before);
  // The earlier default is an installed application, so that the desktop
  // resolves it once it is back.
  writeFile(dataHome() / "applications/other.desktop",
            "[Desktop Entry]\nType=Application\nName=Other\nExec=/bin/true %u\n"
            "MimeType=x-scheme-handler/quorvel;\n");
  ASSERT_EQ(registerLauncher().status, 0);
  EXPECT_EQ(run({"/usr/bin/xdg-mime", "query", "default", "x-scheme-handler/quorvel"}).output,
            "com.ostrawick.QuorvelLauncher.desktop\n");
  ASSERT_EQ(ctl({"desktop", "unregister"}).status, 0);
  EXPECT_EQ(readFile(list), before);
  EXPECT_EQ(run({"/usr/bin/xdg-mime", "query", "default", "x-scheme-handler/quorvel"}).output,
            "other.desktop\n");
  EXPECT_FALSE(fs::exists(desktopEntry));
}

// register and unregister report what they changed, a line each, to
// scripts. A signal that interrupts a write of it is no failure: the line
// is written again, and the report is the one an undisturbed run gives.
// strace interrupts it, as it sees the C library's own writes too.
TEST_F(DesktopSession, AnInterruptedWriteOfTheReportIsMadeAgain) {
  const fs::path out = temp.path() / "report";
  const auto report = [&](const std::string& command, bool interrupted) {
    std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$@\" > \"$0\"", out.string()};
    if (interrupted) {
      // LeakSanitizer cannot work in a traced process, and says so fatally.
      argv.insert(argv.end(), {"/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0",
                               "/usr/bin/strace", "-f", "-o", "/dev/null", "-P", out.string(),
                               "-e", "trace=write", "-e", "inject=write:error=EINTR:when=1"});
    }
    argv.insert(argv.end(), {quorvelctl.string(), "desktop", command});
    const Finished finished = Child(argv, environment()).wait(20s);
    EXPECT_EQ(finished.status, 0) << command << (interrupted ? " interrupted: " : ": ")
                                  << finished.output << readFile(out).value_or("");
    return readFile(out).value_or("");
  };
  const std::string registered = report("register", false);
  const std::string unregistered = report("unregister", false);
  ASSERT_NE(registered.find("wrote "), std::string::npos) << registered;
  ASSERT_NE(unregistered.find("unregistered "), std::string::npos) << unregistered;
  EXPECT_EQ(report("register", true), registered);
  EXPECT_EQ(report("unregister", true), unregistered);
}

// A report that cannot be written at all fails the command, and what it
// did is said on standard error instead.
TEST_F(DesktopSession, AReportThatCannotBeWrittenFailsTheCommandAndIsSaidOnStandardError) {
  const fs::path messages = temp.path() / "messages";
  for (const auto& [command, line] : {std::pair<std::string, std::string>{"register", "wrote "},
                                      {"unregister", "unregistered "}}) {
    const Finished finished =
        run({"/bin/sh", "-c", "exec \"$0\" desktop \"$1\" > /dev/full 2> \"$2\"",
             quorvelctl.string(), command, messages.string()});
    EXPECT_EQ(finished.status, 1) << command;
    EXPECT_NE(readFile(messages).value_or("").find(
                  "quorvelctl: cannot write to standard output (No space left on device): " + line),
              std::string::npos)
        << command << ": " << readFile(messages).value_or("");
  }
}

TEST_F(DesktopSession, InstallingChangesNoDesktopSetting) {
  EXPECT_TRUE(fs::exists(quorvelctl));
  EXPECT_FALSE(fs::exists(prefix / "share/applications"));
  EXPECT_FALSE(fs::exists(prefix / "share/dbus-1"));
  EXPECT_FALSE(fs::exists(desktopEntry));
  EXPECT_FALSE(fs::exists(temp.path() / "config"));
}

TEST_F(DesktopSession, ARunningSandboxedTargetIsToldByBroadcastAndNothingNewStarts) {
  startBus();
  const fs::path target = temp.path() / "Apps/Target.app";
  const fs::path targetProgram = target / "Contents/MacOS/Target";
  fs::create_directories(targetProgram.parent_path());
  fs::copy_file(QUORVEL_DEMO_HOST, targetProgram);
  writeFile(groupStore, registryFor(target, true));

  Child running({targetProgram.string()}, environment());
  ASSERT_TRUE(
      waitForHostLine("demo host: started as " + target.string() + " (sandboxed), listening"));
  const fs::path monitorLog = temp.path() / "monitor.log";
  Child monitor({"/bin/sh", "-c",
                 "exec /usr/bin/dbus-monitor --session "
                 "\"type='signal',interface='com.ostrawick."
                 "DistributedNotification'\" > " +
                     monitorLog.string()},
                environment());
  // The monitor reports its own name first; then it is listening.
  for (int i = 0; i < 500 && readFile(monitorLog).value_or("").empty(); ++i) {
    std::this_thread::sleep_for(10ms);
  }

  const Finished launch = run({launcher.string(), "quorvel://sandboxed"});
  EXPECT_EQ(launch.status, 0);
  EXPECT_EQ(launch.output, "Successfully opened application: Target\n");
  // The target read its record from the group store, the one of sandboxed
  // targets, when the broadcast came.
  EXPECT_TRUE(waitForHostLine("demo host: received quorvel://sandboxed from its request record"));
  // The bus hands the broadcast to the target and to the monitor in turn,
  // and the target may have told first.
  const auto monitorSaw = [&] {
    return readFile(monitorLog).value_or("").find("member=OpenQuorvelURINotification") !=
           std::string::npos;
  };
  for (int i = 0; i < 500 && !monitorSaw(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(monitorSaw());
  EXPECT_EQ(processesWhere(executableIs(targetProgram)).size(), 1u);
  EXPECT_EQ(hostLogCount("demo host: started"), 1u);
  EXPECT_TRUE(PropertyList::parse(*readFile(groupStore)).value->valueForKey("scheme_register"));
}

TEST_F(DesktopSession, AnOpenCallOnTheBusIsADeliveryOfItsURLs) {
  startBus();
  Child first({launcher.string()}, environment());
  ASSERT_TRUE(waitUntilLauncherOwnsItsName());
  // A running, unsandboxed host takes each URL as an argument of its own run.
  Child running({(host / "Contents/MacOS/Host").string()}, environment());
  ASSERT_TRUE(waitForHostLine("demo host: started as " + host.string() + ", listening"));

  const Finished call =
      run({"/usr/bin/gdbus", "call", "--session", "--dest", "com.ostrawick.QuorvelLauncher",
           "--object-path", "/com/ostrawick/QuorvelLauncher", "--method",
           "org.freedesktop.Application.Open", "['quorvel://a', 'file:///skipped', 'quorvel://b']",
           "{}"});
  EXPECT_EQ(call.status, 0);
  EXPECT_EQ(call.output, "()\n");
  EXPECT_EQ(first.wait().output, "Successfully opened URL at applaction: Host\n");
  EXPECT_TRUE(waitForHostLine("demo host: received quorvel://a as an argument"));
}

TEST_F(DesktopSession, TheBusStartsTheLauncherByItsNameForAnOpenCall) {
  ASSERT_EQ(registerLauncher().status, 0);
  startBus();
  const Finished call =
      run({"/usr/bin/gdbus", "call", "--session", "--dest", "com.ostrawick.QuorvelLauncher",
           "--object-path", "/com/ostrawick/QuorvelLauncher", "--method",
           "org.freedesktop.Application.Open", "['quorvel://x']", "{}"});
  EXPECT_EQ(call.status, 0) << call.output;
  EXPECT_TRUE(waitForHostLine("demo host: received quorvel://x from its request record"));
}

TEST_F(DesktopSession, WithoutASessionBusEachLauncherHandsOffItsOwnURL) {
  // No bus is started: the address leads nowhere. The host takes its record
  // at once, then ends for want of a bus.
  const Finished recorded = run({launcher.string(), "quorvel://host-run"});
  EXPECT_EQ(recorded.status, 0);
  EXPECT_EQ(recorded.output, kResultOfALaunch);
  EXPECT_TRUE(waitForHostLine("demo host: received quorvel://host-run from its request record"));
  EXPECT_TRUE(hostLogHas("demo host: started as " + host.string() + ", without a session bus"));

  // A running sandboxed target: the broadcast is skipped without a word.
  const fs::path target = temp.path() / "Apps/Target.app";
  makeTargetBundle(target, "Target");
  writeFile(groupStore, registryFor(target, true));
  fs::create_directories(temp.path() / "receipts");
  Child running({(target / "Contents/MacOS/Target").string()},
                environment({{"QUORVEL_TEST_STAY", "1"}}));
  ASSERT_TRUE(waitForReceipts(temp.path() / "receipts", 1));
  const Finished reached = run({launcher.string(), "quorvel://to-target"});
  EXPECT_EQ(reached.status, 0);
  EXPECT_EQ(reached.output, "Successfully opened application: Target\n");
}

TEST_F(DesktopSession, ALauncherGivesUpOnAFrozenHolderOfItsNameAndHandsOffItself) {
  startBus();
  Child frozen({launcher.string()}, environment());
  ASSERT_TRUE(waitUntilLauncherOwnsItsName());
  frozen.signal(SIGSTOP);

  // Bounded well below the wait limit: the call to the holder times out.
  const Finished run2 = run({launcher.string(), "quorvel://while-frozen"}, 10s);
  EXPECT_EQ(run2.status, 0);
  EXPECT_EQ(run2.output, kResultOfALaunch);
  EXPECT_TRUE(
      waitForHostLine("demo host: received quorvel://while-frozen from its request record"));
  frozen.signal(SIGCONT);
}

// The desktop's token for an Open call reaches the application that the
// launcher starts for it, in its environment; the URL never does.
TEST_F(DesktopSession, AnOpenCarryingAnActivationTokenStartsTheTargetWithIt) {
  startBus();
  const fs::path target = temp.path() / "Apps/Target.app";
  makeTargetBundle(target, "Target");
  writeFile(groupStore, registryFor(target, false));
  fs::create_directories(temp.path() / "receipts");
  Child idle({launcher.string(), "file:///tmp/nothing"},
             environment({{"QUORVEL_TEST_STAY", "1"}, {"XDG_ACTIVATION_TOKEN", "<unset>"}}));
  ASSERT_TRUE(waitUntilLauncherOwnsItsName());
  const Finished call =
      run({"/usr/bin/gdbus", "call", "--session", "--dest", "com.ostrawick.QuorvelLauncher",
           "--object-path", "/com/ostrawick/QuorvelLauncher", "--method",
           "org.freedesktop.Application.Open", "['quorvel://tokened']",
           "{'activation-token': <'token-from-the-desktop'>}"});
  ASSERT_EQ(call.status, 0) << call.output;
  ASSERT_TRUE(waitForReceipts(temp.path() / "receipts", 1));
  const auto runs = receipts(temp.path() / "receipts");
  ASSERT_EQ(runs.size(), 1u);
  const std::string pid = runs.begin()->second.front();
  const std::string environ = readFile("/proc/" + pid + "/environ").value_or("");
  EXPECT_NE(environ.find(std::string("XDG_ACTIVATION_TOKEN=token-from-the-desktop\0", 44)),
            std::string::npos);
  EXPECT_EQ(environ.find("quorvel://tokened"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::testing
