/*
 * Reports whether the desktop and the session bus would reach this bundle's launcher, by comparing
 * what they would find with what registering would write. desktopStatus gets the Launcher from
 * prepare and hands it to reportStatus, which runs the checks in turn. The checks share one
 * Outcome that prints their lines and counts problems, and that count decides the closing line
 * and, with any output failure, the exit status. startThrough serves both this report and
 * desktopStart, which describes the start for a given identifier without a Launcher.
 */
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <variant>

#include "linux/bundles.h"
#include "linux/bus_connect.h"
#include "linux/files.h"
#include "linux/handles.h"
#include "linux/session_bus.h"
#include "quorvelctl/desktop/session.h"
#include "quorvelctl/desktop/texts.h"
#include "quorvelctl/desktop/tools.h"

namespace quorvel::ctl {
namespace desktop {
namespace {

// Who owns the launcher's bus name, in words.
std::string busNameOwner(const std::string& name) {
  // The question goes to the bus itself and not to the launcher's name, so asking does not start a
  // launcher that is not running.
  linux_platform::Bus bus;
  if (linux_platform::connectSessionBus(bus, std::chrono::seconds(25)) < 0) return "no session bus";
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const int called = sd_bus_call_method(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                        "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                        &error, &reply, "s", name.c_str());
  // The error's text is not used, so it can be released before the result is looked at; the return
  // code alone tells success from failure.
  sd_bus_error_free(&error);
  if (called < 0) return "no owner; the bus starts a launcher when one is needed";
  const linux_platform::Message answer(reply);
  uint32_t pid = 0;
  if (sd_bus_message_read(answer.get(), "u", &pid) < 0) return "an owner whose process is unknown";
  char executable[4096];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  // readlink adds no terminating zero, so the string is built from the returned length. When the
  // link cannot be read, for instance because the process has ended, the text stops after the
  // process number.
  const ssize_t length = readlink(link.c_str(), executable, sizeof executable - 1);
  return "process " + std::to_string(pid) +
         (length > 0 ? ", " + std::string(executable, static_cast<std::size_t>(length)) : "");
}

// How the desktop starts the launcher for a link, by the entry it found.
DesktopStart startThrough(const FoundCommand& entry, const std::string& identifier) {
  const std::string name = identifier + kDesktopEntryFile.suffix;
  // The tests are ordered so that each may use what the one before established: a path, then a
  // non-empty command. Of the four answers, only the D-Bus one sets losesLinks, since a missing or
  // empty entry receives no link that could be lost.
  if (!entry.path) {
    return {"no desktop entry " + name + " in any applications folder, so the desktop does not "
            "send links to this launcher; 'quorvelctl desktop register' makes it the handler",
            false};
  }
  if (!entry.argv || entry.argv->empty()) {
    return {"the desktop entry " + *entry.path + " runs nothing, so no link reaches the launcher",
            false};
  }
  if (entry.dbusActivatable) {
    return {"the desktop entry " + *entry.path + " is D-Bus activatable: an opener sends Open to " +
                identifier + " and leaves, and its link is lost when it ends before the bus " +
                "has started the launcher (exo-open and programs that open a link and exit "
                "do): register again",
            true};
  }
  return {"the desktop runs " + (*entry.argv)[0] + " with the link as its argument, so the link " +
              "arrives even when the program that opened it ends at once",
          false};
}

// Says which copy of `file` the desktop finds, and whether its Exec runs
// this bundle's launcher: directly, through its AppImage, or through
// Flatpak, as the files Flatpak exports from an application run it.
void checkRegisteredFile(const Launcher& launcher, const RegisteredFile& file, Outcome& outcome) {
  const std::string name = launcher.identifier + file.suffix;
  const FoundCommand command = foundCommand(file.subfolder, name, file.readByGLib);
  const auto& found = command.path;
  const auto& argv = command.argv;
  if (!found) {
    outcome.problem(std::string("no ") + file.what + " " + name + " in any " + file.subfolder +
                    " folder");
    return;
  }
  if (!argv) {
    outcome.problem(std::string("the ") + file.what + " " + *found + " runs nothing: " +
                    (command.why.empty() ? "its Exec does not split into a command" : command.why));
    return;
  }
  const DesktopCommand expected = launcherCommand(launcher);
  const bool throughFlatpak = runsThroughFlatpak(*argv, launcher);
  std::string runs = (*argv)[0];
  // Shows just as many arguments as the expected command has, so that an AppImage's flag is
  // visible and whatever follows it is left out. For an entry that runs the image with the flag
  // and a link field, the line ends at the flag.
  for (std::size_t i = 1; i <= expected.arguments.size() && i < argv->size(); ++i) {
    runs += " " + (*argv)[i];
  }
  outcome.say(std::string(file.shortName) + ": " + *found + " runs " + runs);
  // The size test must come first, because equal reads as many arguments as are expected. With
  // none expected, the range is empty and the program alone decides; extra arguments at the end,
  // such as a link field, are accepted in both cases.
  const bool direct = argv->size() > expected.arguments.size() &&
                      std::equal(expected.arguments.begin(), expected.arguments.end(),
                                 argv->begin() + 1) &&
                      (*argv)[0] == expected.program;
  if (throughFlatpak) {
    // runsThroughFlatpak returns true only when pathInSandbox gave a path for this same
    // executable, so the value read here is present.
    outcome.say(std::string(file.shortName) + ": through Flatpak, as " +
                *pathInSandbox(launcher.executable) + " in its sandbox");
  } else if (!direct) {
    // Registering writes into the data folders; a transient service file
    // comes before them all, so only its removal lets the bus see ours.
    const auto transient = transientServiceFolder();
    // The advice depends on this: registering again would leave the transient copy in front, and
    // the next status would report the same problem.
    const bool beforeRegistered = file.subfolder == kServiceFile.subfolder && transient &&
                                  found->starts_with(*transient + "/");
    outcome.problem(std::string("the ") + file.what + " runs " + runs + ", not this bundle's " +
                    (expected.arguments.empty() ? "launcher " : "launcher's image ") +
                    commandText(expected) +
                    (beforeRegistered ? ": remove it, since the bus reads it before the one "
                                        "that registering writes"
                                      : ": register again"));
  }
  // Links arrive through the desktop entry, so the service file is not judged by how it is
  // started. An entry that may lose links counts as a problem even when it runs the right
  // launcher.
  if (file.readByGLib) {
    const DesktopStart start = startThrough(command, launcher.identifier);
    if (start.losesLinks) {
      outcome.problem(start.text);
    } else {
      outcome.say(std::string(file.shortName) + ": " + start.text);
    }
  }
  // flatpak itself lies outside the sandbox.
  if (throughFlatpak && inFlatpak()) return;
  // Tests the program the file names, not the expected one, so a command that matches this bundle
  // is still reported when its program cannot be run.
  if (const auto unstartable = linux_platform::whyNotStartable((*argv)[0])) {
    outcome.problem(std::string("the ") + file.what +
                    "'s program cannot run: " + unstartable->localizedDescription);
  }
}

// Says which service file for the host's identifier the bus finds, and
// whether it runs this bundle's image, as AppRun then runs the host.
void checkHostService(const HostService& host, Outcome& outcome) {
  const std::string name = host.identifier + ".service";
  const FoundCommand command = foundCommand("dbus-1/services", name, false);
  const auto& found = command.path;
  const auto& argv = command.argv;
  if (!found) {
    outcome.problem("no D-Bus service " + name + " in any dbus-1/services folder, so nothing " +
                    "can start the host by its name: register again");
    return;
  }
  if (!argv || argv->empty()) {
    outcome.problem("the host's D-Bus service " + *found + " runs nothing: " +
                    (command.why.empty() ? "its Exec does not split into a command"
                                         : command.why));
    return;
  }
  // The first word becomes the program and the rest the arguments, which relies on the empty case
  // having returned above; begin() + 1 needs at least one element.
  DesktopCommand runs{(*argv)[0], {argv->begin() + 1, argv->end()}};
  outcome.say("host service: " + *found + " runs " + commandText(runs));
  // Any argument is a mismatch. A service that ran the image with the launcher's flag would start
  // the launcher under the host's name.
  if (runs.program != host.command.program || !runs.arguments.empty()) {
    outcome.problem("the host's D-Bus service runs " + commandText(runs) +
                    ", not this bundle's image " + commandText(host.command) + ": register again");
  }
}

// xdg-open outside a desktop environment reads the desktop entry itself:
// it runs the first word of Exec as the shell's `read` splits it, with no
// unquoting, so a program whose path Exec must quote never starts there,
// however well GIO and the session bus read the same line.
void checkXdgOpenCanRun(const Launcher& launcher, Outcome& outcome) {
  const FoundCommand entry =
      foundCommand(kDesktopEntryFile.subfolder, entryName(launcher), kDesktopEntryFile.readByGLib);
  // Says nothing here, because checkRegisteredFile has already reported an entry that is missing
  // or has no command.
  if (!entry.argv || entry.argv->empty()) return;
  const std::string& program = entry.argv->front();
  // An unchanged result means that Exec can hold the path without quotes. For "/opt/My Apps/run"
  // the quoted form differs, and splitting at the space would leave xdg-open with a piece of the
  // path as the program.
  if (quotedArgument(program) == program) return;
  outcome.problem("xdg-open outside a desktop environment cannot start " + program +
                  ": the path has a space or another character that Exec must quote, and "
                  "xdg-open does not unquote it; move it to a folder whose path has none, "
                  "and register again");
}

// In Report mode problems join the output in the order found, so the sequence of checks is the
// order a reader sees. The summary has to come after all of them, since it prints the count.
int reportStatus(const Launcher& launcher) {
  Outcome outcome(Outcome::Kind::Report);
  outcome.say("launcher: " + launcher.executable);
  const DesktopCommand command = launcherCommand(launcher);
  // Arguments are expected only inside an AppImage, so this second line appears just where the
  // command differs from the executable shown above it.
  if (!command.arguments.empty()) outcome.say("launcher: runs as " + commandText(command));
  if (inFlatpak()) {
    // xdg-mime and GIO here would read the sandbox's own defaults.
    outcome.say("defaults: inside a Flatpak sandbox, which cannot see the desktop's defaults; "
                "the desktop outside finds the exported entry");
  } else {
    for (const std::string& scheme : launcher.schemes) {
      const std::string type = mimeType(scheme);
      // Both readers are asked because each resolves defaults in its own way and they can
      // disagree. Two schemes therefore give four lines, and each wrong answer counts as a problem
      // by itself.
      for (const auto& [reader, entry] :
           {std::pair{"xdg-mime", xdgMimeDefault(type)}, std::pair{"GIO", gioDefault(type)}}) {
        // An empty answer differs from the entry's name too, so a scheme without any handler is
        // printed as "nothing" and then counted as a problem.
        const bool ours = entry == entryName(launcher);
        outcome.say(std::string(type) + ": " + reader + " resolves " +
                    (entry.empty() ? std::string("nothing") : entry) + (ours ? " (ours)" : ""));
        if (!ours) outcome.problem(std::string(reader) + " does not resolve " + type + " to " +
                                   entryName(launcher));
      }
    }
  }
  checkRegisteredFile(launcher, kDesktopEntryFile, outcome);
  checkRegisteredFile(launcher, kServiceFile, outcome);
  checkXdgOpenCanRun(launcher, outcome);
  const auto hostService = appImageHostService(launcher);
  if (const auto* noHostService = std::get_if<Problem>(&hostService)) {
    // Said as information and not counted: the launcher can still start the host by running the
    // image, so this alone must not make the status fail.
    outcome.say("host service: none: " + noHostService->text + "; the launcher runs the image");
  } else if (const auto& host = std::get<std::optional<HostService>>(hostService)) {
    // Reached only with a service to look for; outside an AppImage the optional is empty and the
    // report has no host line.
    checkHostService(*host, outcome);
  }
  // Having no owner is a normal state, as the bus starts the launcher on demand, so the answer is
  // shown and not counted.
  outcome.say("bus name " + launcher.identifier + ": " + busNameOwner(launcher.identifier));
  outcome.say(outcome.problems() == 0 ? "status: everything points at this bundle"
                                      : "status: " + std::to_string(outcome.problems()) +
                                            (outcome.problems() == 1 ? " problem" : " problems"));
  // Also fails when a line could not be written, even with no problems counted, so a script that
  // checks the exit status is not misled by cut-off output.
  return outcome.status();
}

}  // namespace
}  // namespace desktop

using namespace desktop;

// Makes the sandbox and home checks itself, as it does not go through prepare, and answers them
// with text instead of an exit status. Both come before the search, which would otherwise look in
// the sandbox's folders or without a home.
DesktopStart desktopStart(const std::string& identifier) {
  if (inFlatpak()) {
    return {"inside a Flatpak sandbox, which cannot see the desktop's entries; the desktop "
            "outside runs the exported entry's command",
            false};
  }
  if (!linux_platform::homeDirectory()) return {"no home folder, so no desktop entry", false};
  return startThrough(foundCommand(kDesktopEntryFile.subfolder,
                                   identifier + kDesktopEntryFile.suffix, true),
                      identifier);
}

int desktopStatus(const Invocation&) {
  std::optional<Launcher> launcher;
  // The launcher is read only after kSuccess, the one result with which prepare fills it; on any
  // other, the reason is already on standard error and the status is passed on.
  if (const int status = prepare("status", launcher); status != kSuccess) return status;
  return reportStatus(*launcher);
}

}  // namespace quorvel::ctl
