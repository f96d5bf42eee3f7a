#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include "platform/linux/bundles.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/system_error.h"

extern char** environ;

namespace quorvel {
namespace {

struct Spawned {
  std::optional<RunningApplication> application;
  std::optional<PlatformError> error;
};

PlatformError launchError(const std::string& name, const std::string& bundle,
                          const std::string& why) {
  return {"cannot open the application \"" + name + "\" at " + bundle + ": " + why};
}

// The child must not inherit anything of ours but the environment: its own
// session, default signal handling, nothing blocked, and /dev/null on the
// standard streams so that whoever reads our output sees it end with us.
int spawnDetached(const std::string& executable, const std::vector<std::string>& arguments,
                  const linux_platform::Activation& activation, pid_t* pid) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                            POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(executable.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  // The environment is ours, with a desktop's tokens for this start in
  // place of our own. URLs never travel this way.
  std::vector<std::string> environment;
  std::vector<char*> envp;
  if (!activation.empty()) {
    environment = linux_platform::environmentWith(environ, activation);
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
  }
  const int result = posix_spawn(pid, executable.c_str(), &actions, &attributes, argv.data(),
                                 activation.empty() ? environ : envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return result;
}

Spawned spawnBundle(const Url& application, const std::vector<std::string>& arguments,
                    const linux_platform::Activation& activation) {
  const std::string& bundle = application.path();
  // Read once: the executable and the display name both come from it.
  const auto settings = linux_platform::bundleInfo(bundle);
  const std::string name = linux_platform::bundleDisplayName(bundle, settings);
  const auto failure = [&](const std::string& why) {
    return Spawned{std::nullopt, launchError(name, bundle, why)};
  };
  const std::string executable = linux_platform::bundleExecutable(bundle, settings);
  if (auto why = linux_platform::whyNotStartable(executable)) return failure(*why);
  pid_t pid = 0;
  if (const int error = spawnDetached(executable, arguments, activation, &pid); error != 0) {
    return failure(systemErrorText(error));
  }
  return {RunningApplication{pid, Url::fileURLWithPath(bundle), name}, std::nullopt};
}

}  // namespace

void LinuxPlatform::startBundle(const Url& application, const std::vector<std::string>& arguments,
                                OpenCompletion completion) {
  Spawned spawned = spawnBundle(application, arguments, callActivation_);
  if (spawned.application) {
    // The loop reaps the child, so that it leaves no zombie while the
    // launcher lives on; once the launcher ends, init does.
    sd_event_add_child(
        loop(), nullptr, spawned.application->processIdentifier, WEXITED,
        [](sd_event_source*, const siginfo_t*, void*) { return 0; }, nullptr);
  }
  performLater([completion = std::move(completion), spawned = std::move(spawned)] {
    completion(spawned.application, spawned.error);
  });
}

void LinuxPlatform::openApplicationAtURL(const Url& application,
                                         const OpenConfiguration& configuration,
                                         OpenCompletion completion) {
  if (!configuration.createsNewApplicationInstance) {
    // Reaching the running instance is all there is: Linux has no general
    // way to bring another program's window forward.
    if (auto running = applicationWithBundle(runningApplications(), application)) {
      performLater([completion = std::move(completion), running = std::move(*running)] {
        completion(running, std::nullopt);
      });
      return;
    }
  }
  startBundle(application, {}, std::move(completion));
}

void LinuxPlatform::openURLs(const std::vector<Url>& urls, const Url& application,
                             const OpenConfiguration&, OpenCompletion completion) {
  std::vector<std::string> arguments;
  for (const Url& url : urls) {
    // The application would read such an argument as an option of its own.
    if (url.absoluteString().starts_with('-')) {
      PlatformError refusal =
          launchError(linux_platform::bundleDisplayName(application.path()), application.path(),
                      "a URL that begins with \"-\" is not passed as an argument");
      performLater([completion = std::move(completion), refusal = std::move(refusal)] {
        completion(std::nullopt, refusal);
      });
      return;
    }
    arguments.push_back(url.absoluteString());
  }
  startBundle(application, arguments, std::move(completion));
}

}  // namespace quorvel
