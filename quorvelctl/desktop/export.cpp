#include <variant>

#include "linux/bundles.h"
#include "linux/session_bus.h"
#include "quorvelctl/desktop/session.h"
#include "quorvelctl/desktop/texts.h"

namespace quorvel::ctl {
namespace desktop {
namespace {

// `desktop export`'s options.
struct ExportOptions {
  std::string datadir;
  std::string exec;
  std::optional<std::string> hostExec;
  std::optional<std::string> identifier;
};

// Why `path` cannot be the program of an exported Exec; absent when it can.
// It must be absolute: the files are read from anywhere, by programs with
// any working folder.
std::optional<std::string> whyNotExportable(const std::string& path) {
  if (path.empty() || path[0] != '/') return "it is not an absolute path";
  return whyNotExpressible(path);
}

// Writes the launcher's desktop entry and service file and the host's
// service file under `options.datadir`, for a package or a Flatpak to
// ship. Only files: no tool runs, no default or state changes, and no
// session or home folder is needed.
int exportFiles(const ExportOptions& options) {
  Outcome outcome;
  auto found = thisLauncher();
  if (const auto* problem = std::get_if<Problem>(&found)) {
    outcome.problem(problem->text);
    return outcome.status();
  }
  Launcher& launcher = std::get<Launcher>(found);
  const std::string bundleIdentifier = launcher.identifier;
  if (options.identifier) {
    if (!linux_platform::isApplicationIdentifier(*options.identifier)) {
      outcome.problem("--identifier \"" + *options.identifier +
                      "\" is not a D-Bus name: it needs two or more dot-separated parts of "
                      "letters, digits, '_' and '-', none starting with a digit");
      return outcome.status();
    }
    launcher.identifier = *options.identifier;
  }
  // The host is started by D-Bus activation of its identifier, so it needs
  // one: without it, a sandboxed launcher could never start the host, and
  // a package would install files that cannot work. Nothing is written.
  // Where the launcher looks for its host, by its own rule.
  const HostBundle hostBundleFound = hostBundle();
  const std::string& host = hostBundleFound.path;
  const auto& hostInfo = hostBundleFound.info;
  const std::string& hostIdentifier = hostBundleFound.identifier;
  if (!linux_platform::isApplicationIdentifier(hostIdentifier)) {
    outcome.problem("the host bundle " + host + " (the bundle that holds this launcher) " +
                    (hostIdentifier.empty() ? std::string("names no CFBundleIdentifier")
                                            : "names \"" + hostIdentifier +
                                                  "\", which is not a D-Bus name,") +
                    " in its Contents/Info.plist, so no service file can start it by D-Bus "
                    "activation; give the host an identifier such as org.example.Host. Nothing "
                    "was written");
    return outcome.status();
  }
  if (hostIdentifier == launcher.identifier) {
    outcome.problem("the launcher and its host both have the identifier " + hostIdentifier +
                    ": each needs its own bus name. Nothing was written");
    return outcome.status();
  }
  if (const auto bad = whyNotExportable(options.exec)) {
    outcome.problem("--exec " + options.exec + " cannot be exported: " + *bad);
    return outcome.status();
  }
  // By default the host lies where it lies around the launcher: --exec
  // ends with the launcher's place inside the host bundle, and the host's
  // executable is that installed bundle's.
  std::string hostExec;
  if (options.hostExec) {
    hostExec = *options.hostExec;
  } else {
    const std::string inHost = launcher.executable.starts_with(host + "/")
                                   ? launcher.executable.substr(host.size() + 1)
                                   : "";
    if (inHost.empty() || !options.exec.ends_with("/" + inHost) ||
        options.exec.size() == inHost.size() + 1) {
      outcome.problem("--exec " + options.exec + " does not end with the launcher's place in "
                      "its host bundle (" + (inHost.empty() ? launcher.executable : inHost) +
                      "), so the host's executable cannot be told from it; give --host-exec");
      return outcome.status();
    }
    const std::string installedHost =
        options.exec.substr(0, options.exec.size() - inHost.size() - 1);
    hostExec = linux_platform::bundleExecutable(installedHost, hostInfo);
  }
  if (const auto bad = whyNotExportable(hostExec)) {
    outcome.problem("the host's executable " + hostExec + " cannot be exported: " + *bad);
    return outcome.status();
  }

  const DesktopCommand command{options.exec, {}};
  const DesktopCommand hostCommand{hostExec, {}};
  const std::string entry = registeredPath(options.datadir, launcher, kDesktopEntryFile);
  const std::string service = registeredPath(options.datadir, launcher, kServiceFile);
  const std::string hostService =
      options.datadir + "/" + kServiceFile.subfolder + "/" + hostIdentifier + kServiceFile.suffix;
  for (const auto& [path, text] :
       {std::pair{entry, desktopEntryText(launcher.name, command, launcher.schemes)},
        std::pair{service, serviceFileText(launcher.identifier, command)},
        std::pair{hostService, serviceFileText(hostIdentifier, hostCommand)}}) {
    if (const auto failed = writeWhole(path, text, true)) {
      outcome.problem(failed->text);
      return outcome.status();
    }
    outcome.say("wrote " + path);
  }
  if (launcher.identifier != bundleIdentifier) {
    outcome.say("note: this launcher answers on the bus as " + bundleIdentifier +
                " (its CFBundleIdentifier); the files name " + launcher.identifier +
                ", so the launcher that is shipped must be built with that identifier");
  }
  if (!launcher.identifier.starts_with(hostIdentifier + ".")) {
    outcome.say("note: the launcher's identifier " + launcher.identifier +
                " is not under the host's " + hostIdentifier +
                "; a Flatpak exports only files named under its application ID");
  }
  return outcome.status();
}

}  // namespace
}  // namespace desktop

using namespace desktop;

int desktopExport(const Invocation& invocation) {
  const auto value = [&](const char* name) -> std::optional<std::string> {
    const auto found = invocation.values.find(name);
    if (found == invocation.values.end()) return std::nullopt;
    return found->second;
  };
  return exportFiles({invocation.values.at("datadir"), invocation.values.at("exec"),
                      value("host-exec"), value("identifier")});
}

}  // namespace quorvel::ctl
