// Registering the installed launcher with the desktop through quorvelctl,
// in sessions with the default XDG_DATA_DIRS, reached by the desktop's own
// clients; and the diagnosis of URLs that would not open.
#include <signal.h>
#include <sys/stat.h>

#include <thread>

#include "tests/e2e/desktop_session.h"

namespace quorvel::testing {
namespace {

struct Client {
  const char* name;
  std::vector<std::string> (*command)(const std::string& url);
};

class Registration : public DesktopSession, public ::testing::WithParamInterface<Client> {};

TEST_P(Registration, ReachesTheHostExactlyOnceThroughTheDesktopsClient) {
  const Finished registered = registerLauncher();
  ASSERT_EQ(registered.status, 0) << registered.output;
  EXPECT_NE(registered.output.find("registered com.ostrawick.QuorvelLauncher.desktop for "
                                   "x-scheme-handler/quorvel, running " +
                                   launcher.string()),
            std::string::npos)
      << registered.output;
  startBus();
  const std::string url = std::string("quorvel://via/") + GetParam().name;
  const Finished opened = run(GetParam().command(url));
  EXPECT_EQ(opened.status, 0) << opened.output;
  EXPECT_TRUE(waitForHostLine("demo host: received " + url + " from its request record"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(hostLogCount("received " + url), 1u);
  EXPECT_EQ(hostLogCount("demo host: started"), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    , Registration,
    ::testing::Values(
        Client{"XdgOpen",
               [](const std::string& url) {
                 return std::vector<std::string>{"/usr/bin/xdg-open", url};
               }},
        Client{"GioOpen",
               [](const std::string& url) {
                 return std::vector<std::string>{"/usr/bin/gio", "open", url};
               }},
        // An Open call to a name nobody holds: the bus starts the launcher
        // through the registered service file.
        Client{"DBusActivation",
               [](const std::string& url) {
                 return std::vector<std::string>{
                     "/usr/bin/gdbus", "call", "--session", "--dest",
                     "com.ostrawick.QuorvelLauncher", "--object-path",
                     "/com/ostrawick/QuorvelLauncher", "--method",
                     "org.freedesktop.Application.Open", "['" + url + "']", "{}"};
               }}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(DesktopSession, AMovedBundleIsReportedStaleUntilRegisteredAgain) {
  ASSERT_EQ(registerLauncher().status, 0);
  const Finished fresh = ctl({"desktop", "status"});
  EXPECT_EQ(fresh.status, 0) << fresh.output;
  EXPECT_NE(fresh.output.find("status: everything points at this bundle"), std::string::npos);

  // The bundle keeps its name, which names its program.
  const fs::path moved = temp.path() / "moved here/Host.app";
  fs::create_directories(moved.parent_path());
  fs::rename(host, moved);
  const fs::path movedLauncher =
      moved / "Contents/Applications/QuorvelLauncher.app/Contents/MacOS/quorvel-launcher";
  const fs::path movedCtl = movedLauncher.parent_path() / "quorvelctl";
  const auto movedCtlRun = [&](const std::string& command) {
    return run({"/bin/sh", "-c", "exec '" + movedCtl.string() + "' desktop " + command + " 2>&1"});
  };
  const Finished stale = movedCtlRun("status");
  EXPECT_EQ(stale.status, 1);
  EXPECT_NE(stale.output.find("problem: the desktop entry runs " + launcher.string() +
                              ", not this bundle's launcher " + movedLauncher.string() +
                              ": register again"),
            std::string::npos)
      << stale.output;
  EXPECT_NE(stale.output.find("problem: the desktop entry's program cannot run: there is no "
                              "executable at " +
                              launcher.string()),
            std::string::npos);

  const Finished registered = movedCtlRun("register");
  ASSERT_EQ(registered.status, 0) << registered.output;
  EXPECT_NE(registered.output.find("note: the launcher's path has a space"), std::string::npos);
  // Everything points at the moved bundle, but its path has a space,
  // which xdg-open outside a desktop environment cannot start.
  const Finished again = movedCtlRun("status");
  EXPECT_EQ(again.status, 1) << again.output;
  EXPECT_NE(again.output.find("problem: xdg-open outside a desktop environment cannot start " +
                              movedLauncher.string() + ": "),
            std::string::npos)
      << again.output;
  EXPECT_NE(again.output.find("\nstatus: 1 problem\n"), std::string::npos) << again.output;
  // GIO runs the entry's Exec, which quotes the new path with its space.
  // (xdg-open outside a desktop splits Exec at spaces, whatever the
  // quoting; registering says so.)
  startBus();
  EXPECT_EQ(run({"/usr/bin/gio", "open", "quorvel://after-the-move"}).status, 0);
  EXPECT_TRUE(waitForHostLine("demo host: received quorvel://after-the-move from its request record"));
  EXPECT_TRUE(hostLogHas("demo host: started as " + moved.string() + ", listening"));
}

// A real browser following a link on a local page: headless Firefox ESR
// with a fresh profile hands quorvel: to the desktop's default through
// GIO, which runs the entry's command with the link. The profile lets the
// scheme go out without a dialog and keeps the browser off the network.
TEST_F(DesktopSession, FirefoxFollowingALinkReachesTheHost) {
  ASSERT_TRUE(fs::exists("/usr/bin/firefox-esr")) << "scripts/install-deps installs firefox-esr";
  ASSERT_EQ(registerLauncher().status, 0);
  startBus();
  const fs::path profile = temp.path() / "firefox-profile";
  writeFile(profile / "user.js",
            "user_pref(\"network.protocol-handler.external.quorvel\", true);\n"
            "user_pref(\"network.protocol-handler.warn-external.quorvel\", false);\n"
            "user_pref(\"network.dns.disabled\", true);\n"
            "user_pref(\"network.proxy.type\", 1);\n"
            "user_pref(\"network.proxy.socks\", \"127.0.0.1\");\n"
            "user_pref(\"network.proxy.socks_port\", 9);\n"
            "user_pref(\"network.proxy.socks_remote_dns\", true);\n"
            "user_pref(\"network.proxy.failover_direct\", false);\n"
            "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n"
            "user_pref(\"app.update.auto\", false);\n"
            "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n");
  const fs::path page = temp.path() / "page.html";
  writeFile(page,
            "<!DOCTYPE html><html><body>"
            "<a id=\"link\" href=\"quorvel://from-a-browser/page?item=7\">open</a>"
            "<script>location.href = document.getElementById(\"link\").href;</script>"
            "</body></html>");
  // In a session of its own, so that its content processes end with it.
  Child firefox({"/usr/bin/setsid", "/usr/bin/firefox-esr", "--headless", "--no-remote",
                 "--profile", profile.string(), "file://" + page.string()},
                environment({{"DISPLAY", "<unset>"},
                             {"MOZ_HEADLESS", "1"},
                             {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus"}}));
  const bool received = waitForHostLine(
      "demo host: received quorvel://from-a-browser/page?item=7 from its request record", 60s);
  kill(-firefox.pid(), SIGKILL);
  EXPECT_TRUE(received);
  EXPECT_EQ(hostLogCount("received quorvel://from-a-browser"), 1u);
}

// The bundle's settings become lines of the desktop entry: a name with a
// line end stays one value, and a claimed "scheme" that is not one is
// refused before anything is written.
TEST_F(DesktopSession, BundleSettingsCannotAddLinesToTheDesktopEntry) {
  const fs::path info = prefix / "QuorvelLauncher.app/Contents/Info.plist";
  const std::string original = *readFile(info);
  std::string named = original;
  named.replace(named.find("<string>QuorvelLauncher</string>"),
                std::string("<string>QuorvelLauncher</string>").size(),
                "<string>Quorvel\nExec=/bin/false</string>");
  writeFile(info, named);
  ASSERT_EQ(registerLauncher().status, 0);
  const std::string entry = *readFile(desktopEntry);
  EXPECT_NE(entry.find("\nName=Quorvel\\nExec=/bin/false\n"), std::string::npos) << entry;
  EXPECT_EQ(entry.find("\nExec=/bin/false"), std::string::npos) << entry;

  std::string schemed = original;
  schemed.replace(schemed.find("<string>quorvel</string>"),
                  std::string("<string>quorvel</string>").size(),
                  "<string>quorvel;text/html</string>");
  ASSERT_EQ(ctl({"desktop", "unregister"}).status, 0);
  writeFile(info, schemed);
  const Finished refused = registerLauncher();
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.output.find("claims \"quorvel;text/html\", which is not a URL scheme"),
            std::string::npos)
      << refused.output;
  EXPECT_FALSE(fs::exists(desktopEntry));
}

// Settings that are there but cannot be read are not taken for none: the
// registration is refused with the reason, and nothing is written.
TEST_F(DesktopSession, ALauncherWhoseInfoPlistCannotBeReadIsNotRegistered) {
  const fs::path info = prefix / "QuorvelLauncher.app/Contents/Info.plist";
  fs::resize_file(info, (std::uintmax_t(1) << 30) + 1);
  const Finished refused = registerLauncher();
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.output.find(info.string() + " cannot be read: File too large"),
            std::string::npos)
      << refused.output;
  EXPECT_FALSE(fs::exists(desktopEntry));
}

// The bus reads service files in XDG_RUNTIME_DIR before any data folder,
// so status names the copy there, and what it says of it is what the bus
// then does when it starts the launcher's name.
struct TransientServiceCase {
  const char* name;
  bool runsThisLauncher;  // else a program of its own, which leaves a mark
};

class TransientService : public DesktopSession,
                         public ::testing::WithParamInterface<TransientServiceCase> {};

TEST_P(TransientService, IsTheServiceFileStatusNamesAndTheBusRuns) {
  const fs::path runtime = temp.path() / "run";
  const fs::path transient = runtime / "dbus-1/services/com.ostrawick.QuorvelLauncher.service";
  const fs::path mark = temp.path() / "transient-ran";
  fs::create_directories(transient.parent_path());
  writeFile(transient, "[D-BUS Service]\nName=com.ostrawick.QuorvelLauncher\nExec=" +
                           (GetParam().runsThisLauncher ? launcher.string()
                                                        : "/usr/bin/touch " + mark.string()) +
                           "\n");
  const std::map<std::string, std::string> runtimeHere{{"XDG_RUNTIME_DIR", runtime.string()}};
  const auto withRuntime = environment(runtimeHere);
  ASSERT_EQ(ctl({"desktop", "register"}, runtimeHere).status, 0);
  startBusIn(withRuntime);
  const Finished status = ctl({"desktop", "status"}, runtimeHere);
  EXPECT_NE(status.output.find("service: " + transient.string() + " runs "), std::string::npos)
      << status.output;
  if (GetParam().runsThisLauncher) {
    EXPECT_EQ(status.status, 0) << status.output;
  } else {
    EXPECT_EQ(status.status, 1) << status.output;
    EXPECT_NE(status.output.find("remove it, since the bus reads it before the one that "
                                 "registering writes"),
              std::string::npos)
        << status.output;
  }
  // The bus answers once the started program owns the name, which the
  // other program never does: the answer is not waited for.
  Child({"/usr/bin/dbus-send", "--session", "--print-reply", "--reply-timeout=1000",
         "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
         "org.freedesktop.DBus.StartServiceByName",
         "string:com.ostrawick.QuorvelLauncher", "uint32:0"},
        withRuntime)
      .wait(20s);
  if (GetParam().runsThisLauncher) {
    EXPECT_TRUE(waitUntilLauncherOwnsItsName());
    EXPECT_FALSE(fs::exists(mark));
  } else {
    for (int i = 0; i < 250 && !fs::exists(mark); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(fs::exists(mark));
  }
}

INSTANTIATE_TEST_SUITE_P(, TransientService,
                         ::testing::Values(TransientServiceCase{"RunningThisLauncher", true},
                                           TransientServiceCase{"RunningAnotherProgram", false}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// --system writes to /usr/local/share, which is the machine's: the test
// puts a folder of its own there, in a mount namespace of its own.
TEST_F(DesktopSession, ASystemRegistrationLandsInTheSystemDataFolder) {
  // Other users run the launcher from where it lies.
  fs::permissions(temp.path(), fs::perms(0755));
  const fs::path system = temp.path() / "system-share";
  fs::create_directories(system);
  const auto inNamespace = [&](const std::string& commands) {
    return run({"/usr/bin/unshare", "--mount", "/bin/sh", "-c",
                "mount --bind '" + system.string() + "' /usr/local/share && " + commands +
                    " 2>&1"});
  };
  if (inNamespace("true").status != 0) GTEST_SKIP() << "no mount namespace for this user";
  const std::string ctlPath = "'" + quorvelctl.string() + "'";
  const Finished registered =
      inNamespace(ctlPath + " desktop register --system && " + ctlPath + " desktop status");
  EXPECT_EQ(registered.status, 0) << registered.output;
  EXPECT_NE(registered.output.find("status: everything points at this bundle"),
            std::string::npos)
      << registered.output;
  const auto entry = readFile(system / "applications/com.ostrawick.QuorvelLauncher.desktop");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->find("DBusActivatable"), std::string::npos) << *entry;
  EXPECT_NE(entry->find("\nStartupNotify=true\n"), std::string::npos) << *entry;
  EXPECT_NE(entry->find("\nExec=" + launcher.string() + " %U\n"), std::string::npos) << *entry;
  EXPECT_TRUE(fs::exists(system / "dbus-1/services/com.ostrawick.QuorvelLauncher.service"));
  EXPECT_FALSE(fs::exists(desktopEntry));
  // The system files only: the invoking user's defaults and state stay
  // theirs.
  EXPECT_FALSE(fs::exists(temp.path() / "config/mimeapps.list"));
  EXPECT_FALSE(fs::exists(temp.path() / "state/quorvel-launcher"));

  const Finished unregistered = inNamespace(ctlPath + " desktop unregister --system");
  EXPECT_EQ(unregistered.status, 0) << unregistered.output;
  EXPECT_FALSE(fs::exists(system / "applications/com.ostrawick.QuorvelLauncher.desktop"));
  EXPECT_FALSE(fs::exists(system / "dbus-1/services/com.ostrawick.QuorvelLauncher.service"));
  EXPECT_FALSE(fs::exists(temp.path() / "config/mimeapps.list"));
}

// The system's folders and files as register --system leaves them, seen
// from other users: whatever the umask of whoever registers, or a folder
// left closed to them, they can read every file it reports as registered
// for every user, or it says that they cannot.
struct SystemModesCase {
  const char* name;
  const char* umask;
  bool closedFolder;  // applications/ is there already, closed to other users
  bool closedLauncher = false;  // the folder the launcher lies in is closed to them
};

class SystemRegistrationModes : public DesktopSession,
                                public ::testing::WithParamInterface<SystemModesCase> {};

TEST_P(SystemRegistrationModes, AreReadableByEveryUserOrSaidNotToBe) {
  const SystemModesCase& c = GetParam();
  fs::permissions(temp.path(), fs::perms(c.closedLauncher ? 0700 : 0755));
  const fs::path system = temp.path() / "system-share";
  fs::create_directories(system);
  fs::permissions(system, fs::perms(0755));
  if (c.closedFolder) {
    fs::create_directories(system / "applications");
    fs::permissions(system / "applications", fs::perms(0750));
  }
  const auto inNamespace = [&](const std::string& commands) {
    return run({"/usr/bin/unshare", "--mount", "/bin/sh", "-c",
                "mount --bind '" + system.string() + "' /usr/local/share && umask " + c.umask +
                    " && " + commands + " 2>&1"});
  };
  if (inNamespace("true").status != 0) GTEST_SKIP() << "no mount namespace for this user";
  const std::string ctlPath = "'" + quorvelctl.string() + "'";
  const Finished registered = inNamespace(ctlPath + " desktop register --system");
  const auto mode = [](const fs::path& path) {
    return static_cast<unsigned>(fs::status(path).permissions() & fs::perms::mask);
  };
  if (c.closedFolder) {
    EXPECT_EQ(registered.status, 1) << registered.output;
    EXPECT_NE(registered.output.find("quorvelctl: other users' desktops cannot read "
                                     "/usr/local/share/applications/"
                                     "com.ostrawick.QuorvelLauncher.desktop: "
                                     "/usr/local/share/applications is closed to other users "
                                     "(mode 0750)"),
              std::string::npos)
        << registered.output;
    EXPECT_EQ(registered.output.find("for every user"), std::string::npos) << registered.output;
    return;
  }
  if (c.closedLauncher) {
    EXPECT_EQ(registered.status, 1) << registered.output;
    EXPECT_NE(registered.output.find("quorvelctl: other users cannot run " + launcher.string() +
                                     ": " + temp.path().string() +
                                     " is closed to other users (mode 0700)"),
              std::string::npos)
        << registered.output;
    EXPECT_EQ(registered.output.find("for every user"), std::string::npos) << registered.output;
    return;
  }
  EXPECT_EQ(registered.status, 0) << registered.output;
  for (const char* folder : {"applications", "dbus-1", "dbus-1/services"}) {
    EXPECT_EQ(mode(system / folder), 0755u) << folder;
  }
  for (const char* file : {"applications/com.ostrawick.QuorvelLauncher.desktop",
                           "applications/mimeinfo.cache",
                           "dbus-1/services/com.ostrawick.QuorvelLauncher.service"}) {
    EXPECT_EQ(mode(system / file), 0644u) << file;
  }
  // update-desktop-database rewrites its cache when the entry goes, too.
  const Finished unregistered = inNamespace(ctlPath + " desktop unregister --system");
  EXPECT_EQ(unregistered.status, 0) << unregistered.output;
  EXPECT_EQ(mode(system / "applications/mimeinfo.cache"), 0644u);
}

INSTANTIATE_TEST_SUITE_P(, SystemRegistrationModes,
                         ::testing::Values(SystemModesCase{"AnOrdinaryUmask", "022", false},
                                           SystemModesCase{"AUmaskThatKeepsOthersOut", "027", false},
                                           SystemModesCase{"AFolderClosedToOthers", "022", true},
                                           SystemModesCase{"ALauncherClosedToOthers", "022", false,
                                                           true}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

struct DiagnoseCase {
  const char* name;
  const char* url;
  // Prepares the session; `self` is the test.
  void (*prepare)(const DesktopSession& self);
  int status;
  const char* line;  // %H is the host bundle, %T the target bundle, %D the data folder
};

class Diagnosis : public DesktopSession, public ::testing::WithParamInterface<DiagnoseCase> {
 public:
  fs::path target() const { return temp.path() / "Apps/Target.app"; }
};

std::string expand(std::string text, const Diagnosis& test) {
  for (const auto& [marker, value] :
       {std::pair{std::string("%H"), test.host.string()},
        std::pair{std::string("%T"), test.target().string()},
        std::pair{std::string("%D"), (test.home / ".local/share").string()}}) {
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker)) {
      text.replace(at, marker.size(), value);
    }
  }
  return text;
}

TEST_P(Diagnosis, SaysWhyAndChangesNoStore) {
  const DiagnoseCase& c = GetParam();
  c.prepare(*this);
  const auto hostBefore = readFile(hostStore);
  const auto groupBefore = readFile(groupStore);
  const bool containerBefore = fs::exists(groupStore.parent_path());
  const Finished diagnosis = ctl({"diagnose", c.url});
  EXPECT_EQ(diagnosis.status, c.status) << diagnosis.output;
  EXPECT_NE(diagnosis.output.find(expand(c.line, *this) + "\n"), std::string::npos)
      << diagnosis.output;
  EXPECT_EQ(readFile(hostStore), hostBefore);
  EXPECT_EQ(readFile(groupStore), groupBefore);
  EXPECT_EQ(fs::exists(groupStore.parent_path()), containerBefore);
  EXPECT_FALSE(fs::exists(hostStore.string() + ".lock"));
  EXPECT_FALSE(fs::exists(groupStore.string() + ".lock"));
}

void nothing(const DesktopSession&) {}

void registerTarget(const DesktopSession& self, bool withExecutable) {
  const fs::path target = self.temp.path() / "Apps/Target.app";
  if (withExecutable) {
    makeTargetBundle(target, "Target");
  } else {
    fs::create_directories(target / "Contents/MacOS");
  }
  writeFile(self.groupStore, registryStoreXML(registrationXML("quorvel", target, true)));
}

// Target.app whose Info.plist names its program, grown (sparse) one byte
// past what is ever read whole: the launcher reads it as no settings and
// looks for Contents/MacOS/Target, which is not there.
void registerTargetWithSettingsTooLargeToRead(const DesktopSession& self) {
  const fs::path target = self.temp.path() / "Apps/Target.app";
  const fs::path info = target / "Contents/Info.plist";
  makeTargetBundle(target, "run",
                   "<plist version=\"1.0\"><dict><key>CFBundleExecutable</key>"
                   "<string>run</string></dict></plist>");
  fs::resize_file(info, (std::uintmax_t(1) << 30) + 1);
  writeFile(self.groupStore, registryStoreXML(registrationXML("quorvel", target, true)));
}

INSTANTIATE_TEST_SUITE_P(
    , Diagnosis,
    ::testing::Values(
        DiagnoseCase{"AnUnclaimedScheme", "other://x", nothing, 1,
                     "problem: the launcher does not claim the scheme \"other\", so the desktop "
                     "never sends it these URLs (it claims: quorvel)"},
        DiagnoseCase{"AnUnregisteredSchemeGoesToTheHost", "quorvel://x", nothing, 0,
                     "  why: no application is registered for \"quorvel\", so the host "
                     "application gets it"},
        // The launcher then hands the URL to the host as an argument.
        DiagnoseCase{"AMissingCommonFolder", "quorvel://x",
                     [](const DesktopSession& self) {
                       fs::remove_all(self.hostStore.parent_path());
                     },
                     0,
                     "  record: the URL cannot be recorded: the store's folder "
                     "%D/Ostrawick/Quorvel CC/Common does not exist; the host application "
                     "creates it; the launcher hands it to the target as an argument instead"},
        // A fragment may carry a token: it is not shown, nor is a query.
        DiagnoseCase{"AFragmentIsNotShown", "quorvel://cb#access_token=SECRET", nothing, 0,
                     "url: quorvel://cb..."},
        // Schemes are case-insensitive, for the desktop as for the registry.
        DiagnoseCase{"ASchemeInCapitalsFindsItsLowerCaseRegistration", "QUORVEL://x",
                     [](const DesktopSession& self) { registerTarget(self, true); }, 0,
                     "  why: registered for \"quorvel\", sandboxed"},
        DiagnoseCase{"ATargetWithoutItsExecutable", "quorvel://x",
                     [](const DesktopSession& self) { registerTarget(self, false); }, 1,
                     "problem: the target cannot be started: there is no executable at "
                     "%T/Contents/MacOS/Target"},
        DiagnoseCase{"ATargetWhoseInfoPlistIsTooLargeToRead", "quorvel://x",
                     registerTargetWithSettingsTooLargeToRead, 1,
                     "problem: the target cannot be started: %T/Contents/Info.plist cannot be "
                     "read: File too large (it is larger than 1024 MiB, more than is ever read "
                     "whole), and without it there is no executable at %T/Contents/MacOS/Target"},
        DiagnoseCase{"ARegistrationOfAMissingBundle", "quorvel://x",
                     [](const DesktopSession& self) {
                       registerTarget(self, true);
                       fs::remove_all(self.temp.path() / "Apps");
                     },
                     1, "problem: the target bundle %T does not exist"},
        DiagnoseCase{"AWorkingRecordedLaunch", "quorvel://x",
                     [](const DesktopSession& self) { registerTarget(self, true); }, 0,
                     "road: recorded launch: the URL is written to the store, then the target "
                     "is started"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// Situations a store can be in, each diagnosed and then met by the real
// launcher: the verdict must be the outcome.
struct AgreementCase {
  const char* name;
  // A sandboxed Target.app is registered for "quorvel"; else the host gets
  // the URL, recorded in the host's store.
  bool sandboxed;
  // Prepares the situation; `store` is the store the URL is recorded in.
  void (*prepare)(const DesktopSession& self, const fs::path& store);
  // A folder, under the test's own, made read-only in a mount namespace of
  // the test's own; "" for none.
  const char* readOnly;
  bool opens;
  const char* says = "";  // what the diagnosis must also say, where it matters
};

class DiagnosisAgreement : public DesktopSession,
                           public ::testing::WithParamInterface<AgreementCase> {};

TEST_P(DiagnosisAgreement, TheVerdictIsWhatTheLauncherThenDoes) {
  const AgreementCase& c = GetParam();
  if (c.sandboxed) registerTarget(*this, true);
  c.prepare(*this, c.sandboxed ? groupStore : hostStore);
  const fs::path diagnosed = temp.path() / "diagnosed";
  const fs::path launched = temp.path() / "launched";
  const std::string url = "quorvel://agree";
  std::string script = "'" + quorvelctl.string() + "' diagnose " + url + " > '" +
                       diagnosed.string() + "' 2>&1; echo $? >> '" + diagnosed.string() +
                       "'; '" + launcher.string() + "' " + url + " > '" + launched.string() +
                       "' 2>&1";
  std::vector<std::string> argv{"/bin/sh", "-c"};
  if (*c.readOnly != '\0') {
    const std::string folder = "'" + (temp.path() / c.readOnly).string() + "'";
    if (run({"/usr/bin/unshare", "--mount", "/bin/true"}).status != 0) {
      GTEST_SKIP() << "no mount namespace for this user";
    }
    argv = {"/usr/bin/unshare", "--mount", "/bin/sh", "-c"};
    script = "mount --bind " + folder + " " + folder + " && mount -o remount,bind,ro " + folder +
             " && { " + script + "; }";
  }
  argv.push_back(script);
  const Finished finished = run(argv);
  ASSERT_EQ(finished.status, 0) << finished.output;
  const std::string diagnosis = readFile(diagnosed).value_or("");
  const std::string outcome = readFile(launched).value_or("");
  const bool wouldOpen = diagnosis.ends_with("\n0\n");
  const bool opened = outcome.find("Successfully opened") != std::string::npos;
  EXPECT_TRUE(wouldOpen || diagnosis.ends_with("\n1\n")) << diagnosis;
  EXPECT_EQ(wouldOpen, opened) << diagnosis << "---\n" << outcome;
  EXPECT_EQ(opened, c.opens) << outcome;
  EXPECT_NE(diagnosis.find(c.says), std::string::npos) << diagnosis;
  // The road it names is the one taken: a recorded launch opens the
  // application, a URL handed to the target itself opens the URL there.
  if (opened) {
    const bool recorded = diagnosis.find("road: recorded launch: the URL is written to the "
                                         "store") != std::string::npos;
    EXPECT_EQ(recorded, outcome.find("Successfully opened application:") != std::string::npos)
        << diagnosis << "---\n" << outcome;
    EXPECT_EQ(!recorded, diagnosis.find("hands the URL to the target itself") != std::string::npos)
        << diagnosis;
  }
}

void asItIs(const DesktopSession&, const fs::path&) {}

INSTANTIATE_TEST_SUITE_P(
    , DiagnosisAgreement,
    ::testing::Values(
        AgreementCase{"AnOrdinaryHostStore", false, asItIs, "", true},
        AgreementCase{"AnOrdinaryGroupStore", true, asItIs, "", true},
        AgreementCase{"ALockPathThatIsAFolder", true,
                      [](const DesktopSession&, const fs::path& store) {
                        fs::create_directory(store.string() + ".lock");
                      },
                      "", false},
        AgreementCase{"ALockPathThatIsALink", true,
                      [](const DesktopSession& self, const fs::path& store) {
                        writeFile(self.temp.path() / "elsewhere.lock", "");
                        fs::create_symlink(self.temp.path() / "elsewhere.lock",
                                           store.string() + ".lock");
                      },
                      "", false},
        // The host's URL is handed to it as an argument instead.
        AgreementCase{"AHostStoreWhoseLockPathIsAFolder", false,
                      [](const DesktopSession&, const fs::path& store) {
                        fs::create_directory(store.string() + ".lock");
                      },
                      "", true},
        AgreementCase{"AGroupStoreLinkedIntoAReadOnlyFileSystem", true,
                      [](const DesktopSession& self, const fs::path& store) {
                        const fs::path real = self.temp.path() / "read-only/launcher.plist";
                        fs::create_directories(real.parent_path());
                        fs::rename(store, real);
                        fs::create_symlink(real, store);
                      },
                      "read-only", false},
        AgreementCase{"AMissingCommonFolder", false,
                      [](const DesktopSession&, const fs::path& store) {
                        fs::remove_all(store.parent_path());
                      },
                      "", true, "Common does not exist; the host application creates it"},
        AgreementCase{"ACommonFolderThatIsAFile", false,
                      [](const DesktopSession&, const fs::path& store) {
                        fs::remove_all(store.parent_path());
                        writeFile(store.parent_path(), "");
                      },
                      "", true, "Common is not a folder"},
        AgreementCase{"AHostStoreThatIsAFifo", false,
                      [](const DesktopSession&, const fs::path& store) {
                        fs::remove(store);
                        ASSERT_EQ(mkfifo(store.c_str(), 0600), 0);
                      },
                      "", true, "the store cannot be read: it is not a regular file"},
        AgreementCase{"AReadOnlyCommonFolder", false, asItIs,
                      "home/.local/share/Ostrawick/Quorvel CC/Common", true},
        AgreementCase{"AHostStoreLinkedToNothing", false,
                      [](const DesktopSession& self, const fs::path& store) {
                        fs::create_symlink(self.temp.path() / "nowhere/launcher.plist", store);
                      },
                      "", true}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

}  // namespace
}  // namespace quorvel::testing
