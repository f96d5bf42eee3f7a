// A host shipped as a Debian package: two packages of the demo host, each
// with its own launcher identifier and scheme, built by
// packaging/deb/build-deb and installed side by side with `dpkg --root`
// into a temporary root, whose /usr/share leads the session's
// XDG_DATA_DIRS and the private bus's service folders. The packages are
// built for that root (build-deb --install-root), so their Exec lines name
// the files where dpkg put them.
#include <sys/mount.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <thread>

#include "tests/e2e/desktop_session.h"

namespace quorvel::testing {
namespace {

struct Package {
  const char* name;
  const char* hostIdentifier;  // the launcher's is this with ".QuorvelLauncher"
  const char* scheme;
};

constexpr Package kPackages[] = {
    {"quorvel-demo-host-a", "org.example.DemoHostA", "quorvela"},
    {"quorvel-demo-host-b", "org.example.DemoHostB", "quorvelb"},
};

// A temporary root with an empty package database, and packages of the
// demo host built for it.
class PackageRoot : public DesktopSession {
 protected:
  void SetUp() override {
    // dpkg gives the unpacked files to root, which only root can do.
    if (geteuid() != 0) GTEST_SKIP() << "installing with dpkg --root needs root";
    DesktopSession::SetUp();
    fs::create_directories(root / "var/lib/dpkg/info");
    fs::create_directories(root / "var/lib/dpkg/updates");
    writeFile(root / "var/lib/dpkg/status", "");
  }

  // Builds `package` and installs it into the root, with its launcher
  // identified as `identifier` (by default under the host's). The build
  // tree, `tree` (by default the package's own), is kept.
  Finished buildAndInstall(const Package& package, const std::string& identifier = "",
                           const std::string& tree = "") {
    const fs::path deb = temp.path() / "debs" / (std::string(package.name) + ".deb");
    build(package, deb, identifier, tree.empty() ? package.name : tree);
    if (::testing::Test::HasFatalFailure()) return {};
    const std::vector<std::string> install{
        "/usr/bin/dpkg", "--root=" + root.string(), "--log=/dev/null",
        // The libraries it needs are installed in the real root, which this
        // root's package database does not know.
        "--force-depends", "--install", deb.string()};
    return Child({"/bin/sh", "-c", shellLine(install) + " 2>&1"}, environmentWith({})).wait(60s);
  }

  // Builds `package` into `deb`. The build trees stay in this build's
  // folder, so that only the first test ever compiles; tests that run at
  // once take turns on each tree.
  void build(const Package& package, const fs::path& deb, const std::string& identifier,
             const std::string& treeName) const {
    const Finished built = buildDeb(package, deb, identifier, treeName);
    ASSERT_EQ(built.status, 0) << built.output;
  }

  // Runs build-deb for `package` into `deb`, however it ends, with `extra`
  // in its environment.
  Finished buildDeb(const Package& package, const fs::path& deb, const std::string& identifier,
                    const std::string& treeName,
                    const std::map<std::string, std::string>& extra = {}) const {
    const fs::path tree = fs::path(QUORVEL_BUILD_DIR) / "packaging" / treeName;
    fs::create_directories(tree.parent_path());
    std::vector<std::string> command{
        "/usr/bin/flock",
        tree.string() + ".lock",
        (fs::path(QUORVEL_SOURCE_DIR) / "packaging/deb/build-deb").string(),
        "--package",
        package.name,
        "--host-identifier",
        package.hostIdentifier,
        "--schemes",
        package.scheme,
        "--build-dir",
        tree.string(),
        "--install-root",
        root.string(),
        deb.string(),
        "--",
        "-DCMAKE_BUILD_TYPE=" QUORVEL_BUILD_TYPE};
    if (!identifier.empty()) command.insert(command.begin() + 3, {"--identifier", identifier});
    return Child({"/bin/sh", "-c", shellLine(command) + " 2>&1"}, environmentWith(extra)).wait(600s);
  }

  static std::string shellLine(const std::vector<std::string>& argv) {
    std::string line = "exec";
    for (const std::string& argument : argv) line += " '" + argument + "'";
    return line;
  }

  fs::path root = temp.path() / "root";
};

// Both packages, each with its launcher under its host's own ID, installed
// side by side in a session that finds them.
class Packaged : public PackageRoot {
 protected:
  void SetUp() override {
    PackageRoot::SetUp();
    if (IsSkipped()) return;
    for (const Package& package : kPackages) {
      const Finished installed = buildAndInstall(package);
      ASSERT_FALSE(HasFatalFailure());
      ASSERT_EQ(installed.status, 0) << installed.output;
    }
    // What desktop-file-utils' trigger does after an installation.
    ASSERT_EQ(packagedRun({"/usr/bin/update-desktop-database",
                           (root / "usr/share/applications").string()})
                  .status,
              0);
    // The user's own choice, as xdg-open outside a desktop reads it: the
    // packages' entries are the defaults for their schemes.
    std::string defaults = "[Default Applications]\n";
    for (const Package& package : kPackages) {
      defaults += std::string("x-scheme-handler/") + package.scheme + "=" +
                  launcherIdentifier(package) + ".desktop;\n";
    }
    writeFile(temp.path() / "config/mimeapps.list", defaults);
  }

  static std::string launcherIdentifier(const Package& package) {
    return std::string(package.hostIdentifier) + ".QuorvelLauncher";
  }

  fs::path installedHost(const Package& package) const {
    return root / "usr/lib" / package.name / "Host.app";
  }

  std::map<std::string, std::string> packagedEnvironment() const {
    return environment({{"XDG_DATA_DIRS", (root / "usr/share").string() + ":/usr/share"}});
  }

  Finished packagedRun(const std::vector<std::string>& argv) const {
    return Child(argv, packagedEnvironment()).wait(20s);
  }

  // The session's bus, whose service folders follow XDG_DATA_DIRS, so that
  // it finds the packages' service files.
  void startPackagedBus() { startBusIn(packagedEnvironment()); }

  // The running processes of the package's host.
  std::vector<int> hostsOf(const Package& package) const {
    const fs::path program = installedHost(package) / "Contents/MacOS/Host";
    return processesWhere(executableIs(program));
  }

  // The process that owns `name` on the session bus, or -1.
  int ownerOf(const std::string& name) const {
    const Finished answer = packagedRun(
        {"/usr/bin/dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
         "/org/freedesktop/DBus", "org.freedesktop.DBus.GetConnectionUnixProcessID",
         "string:" + name});
    const std::size_t at = answer.output.find("uint32 ");
    return answer.status == 0 && at != std::string::npos ? std::stoi(answer.output.substr(at + 7))
                                                         : -1;
  }

  // Waits until the log has `part` at least once, by whichever road the
  // link came, then a little longer, for a second copy to show.
  std::size_t settledCount(const std::string& part) const {
    for (int i = 0; i < 1000 && hostLogCount(part) == 0; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(300ms);
    return hostLogCount(part);
  }

};

struct Opener {
  const char* name;
  std::vector<std::string> argv;  // the URL follows
};

class PackagedLinks : public Packaged, public ::testing::WithParamInterface<Opener> {};

// Each package's link reaches its own host: started for the first link,
// reached while it runs for the second, each URL once, and the host that
// took the first link takes the second (nothing was killed or started
// twice).
TEST_P(PackagedLinks, ReachEachPackagesOwnHostOnceWhetherItRunsOrNot) {
  ASSERT_NO_FATAL_FAILURE(startPackagedBus());
  const Opener& opener = GetParam();
  std::map<std::string, int> hosts;
  for (const bool running : {false, true}) {
    for (const Package& package : kPackages) {
      SCOPED_TRACE(std::string(package.name) + (running ? ", running" : ", not running"));
      const std::string url = std::string(package.scheme) + "://" + opener.name +
                              (running ? "/running" : "/started");
      std::vector<std::string> argv = opener.argv;
      argv.push_back(url);
      const Finished opened = packagedRun(argv);
      EXPECT_EQ(opened.status, 0) << opened.output;
      EXPECT_EQ(settledCount("received " + url), 1u);
      const std::vector<int> pids = hostsOf(package);
      ASSERT_EQ(pids.size(), 1u);
      // The host owns its own identifier, not the other package's.
      EXPECT_EQ(ownerOf(package.hostIdentifier), pids[0]);
      if (running) {
        EXPECT_EQ(pids[0], hosts[package.name]);
      } else {
        hosts[package.name] = pids[0];
        EXPECT_TRUE(hostLogHas("demo host: started as " + installedHost(package).string() +
                               ", listening"));
      }
    }
  }
  EXPECT_EQ(hostLogCount("demo host: started"), 2u);
  EXPECT_EQ(hostLogCount("demo host: ends"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    , PackagedLinks,
    ::testing::Values(Opener{"GioOpen", {"/usr/bin/gio", "open"}},
                      // Outside a desktop environment xdg-open reads the
                      // user's default and runs the entry's Exec.
                      Opener{"XdgOpen", {"/usr/bin/xdg-open"}}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// The two packages share no file, each file lies under /usr/share or the
// package's own folder, and each launcher's status finds its own files.
TEST_F(Packaged, InstallSideBySideAndEachFindsItsOwnFiles) {
  std::map<std::string, std::string> owners;
  for (const Package& package : kPackages) {
    const std::string list =
        readFile(root / "var/lib/dpkg/info" / (std::string(package.name) + ".list")).value_or("");
    std::istringstream lines(list);
    std::set<std::string> files;
    for (std::string line; std::getline(lines, line);) {
      if (!fs::is_directory(root.string() + line)) files.insert(line);
    }
    const std::string id = launcherIdentifier(package);
    EXPECT_EQ(files.count("/usr/share/applications/" + id + ".desktop"), 1u);
    EXPECT_EQ(files.count("/usr/share/dbus-1/services/" + id + ".service"), 1u);
    EXPECT_EQ(files.count(std::string("/usr/share/dbus-1/services/") + package.hostIdentifier +
                          ".service"),
              1u);
    for (const std::string& file : files) {
      EXPECT_TRUE(file.starts_with("/usr/share/") ||
                  file.starts_with(std::string("/usr/lib/") + package.name + "/"))
          << file;
      const auto [owner, added] = owners.emplace(file, package.name);
      EXPECT_TRUE(added) << file << " is in " << owner->second << " and " << package.name;
    }
  }
  EXPECT_FALSE(fs::exists(root / "usr/local"));

  ASSERT_NO_FATAL_FAILURE(startPackagedBus());
  for (const Package& package : kPackages) {
    const fs::path ctl = installedHost(package) /
                         "Contents/Applications/QuorvelLauncher.app/Contents/MacOS/quorvelctl";
    const Finished status =
        Child({"/bin/sh", "-c", "exec '" + ctl.string() + "' desktop status 2>&1"},
              packagedEnvironment())
            .wait(20s);
    EXPECT_EQ(status.status, 0) << status.output;
    EXPECT_NE(status.output.find("entry: " + (root / "usr/share/applications").string() + "/" +
                                 launcherIdentifier(package) + ".desktop runs " +
                                 installedHost(package).string()),
              std::string::npos)
        << status.output;
  }
}

// Two host packages that keep the launcher's default identifier ship the
// same desktop entry and service file, and dpkg refuses the second. (Both
// are built from one tree: the identifier and the schemes are the build's,
// the host's identifier only the package's.)
TEST_F(PackageRoot, TwoPackagesWithTheDefaultIdentifierCollide) {
  const Finished first = buildAndInstall(kPackages[0], kBundleIdentifier, "default-identifier");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(first.status, 0) << first.output;
  Package second = kPackages[1];
  second.scheme = kPackages[0].scheme;
  const Finished refused = buildAndInstall(second, kBundleIdentifier, "default-identifier");
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_NE(refused.status, 0) << refused.output;
  EXPECT_NE(refused.output.find("trying to overwrite '/usr/share/applications/" +
                                std::string(kBundleIdentifier) + ".desktop', which is also in "
                                "package " + kPackages[0].name),
            std::string::npos)
      << refused.output;
}

// A package that cannot be written whole leaves no part of it under its
// name, and the package built before it stays as it was; a folder in the
// package's place is refused, not filled with a package of another name.
struct UnwritablePackage {
  const char* name;
  const char* before;  // what the output file held before; null for none
  bool folder;         // a folder, not a full disk, in the way
};

class PackageOutput : public PackageRoot,
                      public ::testing::WithParamInterface<UnwritablePackage> {};

TEST_P(PackageOutput, IsWrittenWholeOrNotAtAll) {
  const UnwritablePackage& c = GetParam();
  const fs::path folder = temp.path() / "out";
  fs::create_directories(folder);
  // A disk too small for the package, mounted for this test only.
  struct Mount {
    fs::path at;
    ~Mount() {
      if (!at.empty()) umount2(at.c_str(), MNT_DETACH);
    }
  } full;
  if (!c.folder) {
    ASSERT_EQ(mount("quorvel-full", folder.c_str(), "tmpfs", 0, "size=64k"), 0)
        << std::strerror(errno);
    full.at = folder;
  }
  const fs::path deb = folder / "demo.deb";
  if (c.folder) fs::create_directories(deb);
  if (c.before != nullptr) writeFile(deb, c.before);
  const Finished built = buildDeb(kPackages[0], deb, "", kPackages[0].name);
  EXPECT_NE(built.status, 0) << built.output;
  if (c.folder) {
    EXPECT_TRUE(fs::is_empty(deb));
    EXPECT_NE(built.output.find("is a folder"), std::string::npos) << built.output;
  } else if (c.before != nullptr) {
    EXPECT_TRUE(readFile(deb) == std::optional<std::string>(c.before))
        << "the package built before was overwritten";
  } else {
    EXPECT_FALSE(fs::exists(deb));
  }
  // Nor a temporary file beside it.
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder)) left.insert(entry.path().filename());
  EXPECT_EQ(left, c.before != nullptr || c.folder ? std::set<std::string>{"demo.deb"}
                                                  : std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    , PackageOutput,
    ::testing::Values(UnwritablePackage{"AFullDiskAndNoPackageBefore", nullptr, false},
                      UnwritablePackage{"AFullDiskAndAPackageBefore", "the package built before",
                                        false},
                      UnwritablePackage{"AFolderInItsPlace", nullptr, true}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// dpkg-shlibdeps' warnings are kept quiet; when it fails, its message is
// the reason, and the build says so instead of ending without a word.
TEST_F(PackageRoot, AFailedDependencyLookupSaysWhyAndBuildsNothing) {
  const fs::path tools = temp.path() / "tools";
  writeFile(tools / "dpkg-shlibdeps",
            "#!/bin/sh\necho 'dpkg-shlibdeps: error: no dependency information found' >&2\n"
            "exit 2\n");
  fs::permissions(tools / "dpkg-shlibdeps", fs::perms::owner_all);
  const fs::path deb = temp.path() / "debs/demo.deb";
  const char* path = std::getenv("PATH");
  const Finished built =
      buildDeb(kPackages[0], deb, "", kPackages[0].name,
               {{"PATH", tools.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")}});
  EXPECT_NE(built.status, 0) << built.output;
  EXPECT_NE(built.output.find("dpkg-shlibdeps: error: no dependency information found"),
            std::string::npos)
      << built.output;
  EXPECT_FALSE(fs::exists(deb));
}

}  // namespace
}  // namespace quorvel::testing
