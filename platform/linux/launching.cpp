#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "linux/bundles.h"
#include "linux/session_bus.h"
#include "platform/linux/linux_platform.h"
#include "linux/system_error.h"

extern char** environ;

namespace quorvel {
namespace {

struct Spawned {
  std::optional<RunningApplication> application;
  std::optional<PlatformError> error;
};

PlatformError launchError(int code, const std::string& name, const std::string& bundle,
                          const std::string& why) {
  return {code, "cannot open the application \"" + name + "\" at " + bundle + ": " + why};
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

  // The environment is ours, with the tokens of the delivery that asked for
  // this start in place of our own. URLs never travel this way.
  std::vector<std::string> environment = linux_platform::environmentWith(environ, activation);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const int result = posix_spawn(pid, executable.c_str(), &actions, &attributes, argv.data(),
                                 envp.data());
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
  const auto failure = [&](int code, const std::string& why) {
    return Spawned{std::nullopt, launchError(code, name, bundle, why)};
  };
  const std::string executable = linux_platform::bundleExecutable(bundle, settings);
  if (auto why = linux_platform::whyNotStartable(executable)) {
    return failure(why->code, why->localizedDescription);
  }
  pid_t pid = 0;
  // E2BIG is the system's own measure of the arguments, in case ours fell
  // short: the error then says they are too long, as ours would.
  if (const int error = spawnDetached(executable, arguments, activation, &pid); error != 0) {
    return failure(error, systemErrorText(error));
  }
  return {RunningApplication{pid, Url::fileURLWithPath(bundle), name}, std::nullopt};
}

// Why `arguments` cannot be passed to a program with our environment, or
// absent when they can: the kernel takes at most MAX_ARG_STRLEN bytes per
// string (32 pages, the terminating NUL included), and the strings and
// pointers of the arguments and the environment together must stay below
// the system's argument limit.
std::optional<std::string> whyNotArguments(const std::vector<std::string>& arguments,
                                           const std::string& executable) {
  const long page = sysconf(_SC_PAGESIZE);
  const std::size_t perString = static_cast<std::size_t>(page > 0 ? page : 4096) * 32;
  std::size_t total = executable.size() + 1 + sizeof(char*);
  for (const std::string& argument : arguments) {
    if (argument.size() + 1 > perString) {
      return "a URL of " + std::to_string(argument.size()) + " bytes is too long to be an argument";
    }
    total += argument.size() + 1 + sizeof(char*);
  }
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    total += std::strlen(*entry) + 1 + sizeof(char*);
  }
  // Room for the tokens put in for the start, each at most 1 KiB.
  total += 2 * (1024 + 64);
  const long limit = sysconf(_SC_ARG_MAX);
  if (limit > 0 && total >= static_cast<std::size_t>(limit)) {
    return "the URLs are too long to be arguments";
  }
  return std::nullopt;
}

// Has `loop` reap the detached child `pid`, so that it leaves no zombie
// while the launcher lives on; once the launcher ends, init does. Without
// a loop the launcher does not live on.
void reapWhenItEnds(sd_event* loop, pid_t pid) {
  if (loop == nullptr) return;
  sd_event_add_child(
      loop, nullptr, pid, WEXITED, [](sd_event_source*, const siginfo_t*, void*) { return 0; },
      nullptr);
}

}  // namespace

void LinuxPlatform::startBundle(const Url& application, const std::vector<std::string>& arguments,
                                const linux_platform::Activation& activation,
                                OpenCompletion completion) {
  Spawned spawned = spawnBundle(application, arguments, activation);
  if (spawned.application) reapWhenItEnds(loop(), spawned.application->processIdentifier);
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
    if (auto running = runningApplicationWithBundle(application)) {
      performLater([completion = std::move(completion), running = std::move(*running)] {
        completion(running, std::nullopt);
      });
      return;
    }
  }
  if (startsByActivation(application)) {
    startByActivation({}, application, callActivation_, std::move(completion));
    return;
  }
  startBundle(application, {}, callActivation_, std::move(completion));
}

void LinuxPlatform::openURLs(const std::vector<Url>& urls, const Url& application,
                             const OpenConfiguration& configuration, OpenCompletion completion) {
  // The tokens of the delivery that brought these URLs, now: a later
  // delivery's must not take their place while an answer is awaited.
  const linux_platform::Activation activation = callActivation_;
  std::vector<std::string> texts;
  for (const Url& url : urls) texts.push_back(url.absoluteString());
  if (!configuration.createsNewApplicationInstance &&
      deliverToRunningInstance(texts, application, activation, completion)) {
    return;
  }
  if (startsByActivation(application)) {
    startByActivation(texts, application, activation, std::move(completion));
    return;
  }
  startWithArguments(texts, application, activation, std::move(completion));
}

std::optional<ImageMount> LinuxPlatform::imageMount() {
  // The variables pass on to whatever an image's program starts; only a
  // launcher that lies in the mount runs from the image.
  const auto& image = surroundings_.image;
  if (!image || !pathInside(image->folder, mainBundleURL().path())) return std::nullopt;
  return image;
}

bool LinuxPlatform::startsImageFor(const Url& application) {
  // The host is the bundle that holds the launcher's in Contents/Applications.
  const Url launcherFolder = mainBundleURL().deletingLastPathComponent();
  const Url contents = launcherFolder.deletingLastPathComponent();
  return imageMount() && launcherFolder.lastPathComponent() == "Applications" &&
         contents.lastPathComponent() == "Contents" &&
         samePath(contents.deletingLastPathComponent().path(), application.path());
}

bool LinuxPlatform::startsByActivation(const Url& application) {
  // A Flatpak instance kills what it started when it ends, and an
  // AppImage's mount goes when its run ends: a child of the launcher would
  // die, or lose its files, with it.
  if (surroundings_.flatpak) return true;
  const auto image = imageMount();
  return image && pathInside(image->folder, application.path()).has_value();
}

namespace {

// Why the launcher does not start an application as its own child here.
std::string whereNoChild(const linux_platform::Surroundings& surroundings) {
  return surroundings.flatpak
             ? "inside a Flatpak the launcher does not start it as its own child, which the "
               "sandbox would end with the launcher; the session bus starts it"
             : "inside an AppImage the launcher does not start it as its own child, whose files "
               "go with the launcher's mount; the session bus starts it";
}

}  // namespace

void LinuxPlatform::startByActivation(const std::vector<std::string>& urls,
                                      const Url& application,
                                      const linux_platform::Activation& activation,
                                      OpenCompletion completion) {
  const std::string& bundle = application.path();
  const auto settings = linux_platform::bundleInfo(bundle);
  const std::string name = linux_platform::bundleDisplayName(bundle, settings);
  const std::string where = whereNoChild(surroundings_);
  const auto identifier = linux_platform::bundleSetting(settings, "CFBundleIdentifier");
  if (!identifier) {
    startImageOrFail(urls, application, activation,
                     where + " by its identifier, but the bundle's Info.plist names no "
                             "CFBundleIdentifier",
                     std::move(completion));
    return;
  }
  if (!linux_platform::isApplicationIdentifier(*identifier)) {
    startImageOrFail(urls, application, activation,
                     where + " by its identifier, but \"" + *identifier +
                         "\" cannot be a bus name",
                     std::move(completion));
    return;
  }
  const std::string id = *identifier;
  const auto fail = [this, name, bundle](const std::string& why, const OpenCompletion& done) {
    PlatformError error = launchError(EIO, name, bundle, why);
    performLater([done, error] { done(std::nullopt, error); });
  };
  // The bus would start and reach only this launcher, which holds that
  // name itself: the target shares the launcher's identifier.
  if (ownedName_ && *ownedName_ == id) {
    fail(where + " by its identifier " + id +
             ", but that is this launcher's own identifier: give the launcher one of its own "
             "(QUORVEL_BUNDLE_IDENTIFIER), under the application's",
         completion);
    return;
  }
  linux_platform::SessionBus* bus = sessionBus();
  if (bus == nullptr) {
    startImageOrFail(urls, application, activation,
                     where + " by its identifier " + id + ", but there is no session bus",
                     std::move(completion));
    return;
  }
  using Answer = linux_platform::SessionBus::OpenAnswer;
  // The bus starts the name's program first, and the request then goes to
  // the connection that holds the name once it is checked to be this
  // user's: a call on the well-known name itself would reach whoever holds
  // it, another user's program too, and URLs can carry sign-in codes.
  auto started = [this, urls, application, activation, completion, name, id, where, fail](
                     Answer answer, const std::string& why) {
    switch (answer) {
      case Answer::Taken:
        // The answer comes inside the bus's dispatch; the bus is asked who
        // holds the name from the loop.
        performLater([this, urls, application, activation, completion, name, id, where, fail] {
          requestStartedHolder(urls, application, activation, completion, name, id, where, fail);
        });
        return;
      case Answer::NoService:
        // The bus looks for a service file before it looks at the name: a
        // name held without one is said to have no service too.
        performLater([this, urls, application, activation, completion, name, id, where, fail] {
          if (bus_ && bus_->hasOwner(id)) {
            requestStartedHolder(urls, application, activation, completion, name, id, where, fail);
            return;
          }
          startImageOrFail(urls, application, activation,
                           where + ", but there is no D-Bus service file for " + id +
                               ": ship the one `quorvelctl desktop export` writes",
                           completion);
        });
        return;
      case Answer::NotStarted:
        // The service file's program is gone or cannot run (an image
        // moved or updated since it was registered): the image's own host
        // still starts by running the image, which nothing has yet.
        performLater([this, urls, application, activation, completion, id, where, why] {
          startImageOrFail(urls, application, activation,
                           where + ", but could not start the program of the D-Bus service "
                                   "file for " + id + ": " + why,
                           completion);
        });
        return;
      case Answer::NotServed:
      case Answer::Failed:
        fail("the session bus did not start it by its identifier " + id + ": " + why, completion);
        return;
    }
  };
  if (!bus->startService(id, linux_platform::kOpenCallTimeout, started)) {
    fail("the call that has the session bus start it could not be sent", completion);
  }
}

void LinuxPlatform::requestStartedHolder(
    const std::vector<std::string>& urls, const Url& application,
    const linux_platform::Activation& activation, const OpenCompletion& completion,
    const std::string& name, const std::string& id, const std::string& where,
    const std::function<void(const std::string&, const OpenCompletion&)>& fail) {
  const auto owner = bus_ ? bus_->ownerOf(id) : std::nullopt;
  if (!owner) {
    fail("no other program of this user holds " + id +
             " on the session bus: a program of another user holds it, to which nothing is "
             "sent, or it ended",
         completion);
    return;
  }
  const RunningApplication reached{owner->processIdentifier,
                                   Url::fileURLWithPath(application.path()), name};
  using Answer = linux_platform::SessionBus::OpenAnswer;
  const bool activating = urls.empty();
  auto answered = [this, completion, reached, id, where, fail, activating](
                      Answer answer, const std::string& why) {
    switch (answer) {
      case Answer::NotServed:
        // The program holds its name but serves no Activate: it runs, and
        // reads its record on start as any started program does. Without
        // Open it cannot take the URLs, and nothing else may start it.
        if (!activating) {
          fail("the application holding " + id + " on the session bus serves no "
               "org.freedesktop.Application.Open, and " + where + " only by its name",
               completion);
          return;
        }
        [[fallthrough]];
      case Answer::Taken:
        // The answer comes inside the bus's dispatch; the completion runs
        // from the loop.
        performLater([completion, reached] { completion(reached, std::nullopt); });
        return;
      case Answer::NoService:
      case Answer::NotStarted:
      case Answer::Failed:
        fail("the application holding " + id + " on the session bus did not take the request: " +
                 (why.empty() ? std::string("it ended") : why),
             completion);
        return;
    }
  };
  const std::string path = linux_platform::objectPathOfIdentifier(id);
  const bool sent =
      activating
          ? bus_->activate(owner->uniqueName, path, activation, linux_platform::kOpenCallTimeout,
                           answered)
          : bus_->openURLs(owner->uniqueName, path, urls, activation,
                           linux_platform::kOpenCallTimeout, answered);
  if (!sent) fail("the call that hands it the request could not be sent", completion);
}

void LinuxPlatform::startImageOrFail(const std::vector<std::string>& urls, const Url& application,
                                     const linux_platform::Activation& activation,
                                     const std::string& why, OpenCompletion completion) {
  const std::string& bundle = application.path();
  const std::string name = linux_platform::bundleDisplayName(bundle);
  const auto failWith = [&](PlatformError error) {
    performLater([completion = std::move(completion), error = std::move(error)] {
      completion(std::nullopt, error);
    });
  };
  if (!startsImageFor(application)) {
    failWith(launchError(EINVAL, name, bundle, why));
    return;
  }
  const auto image = imageMount();
  // The image's own entry starts its host: a new run of the image, in a
  // mount of its own that lasts as long as the host runs.
  if (auto refusal = argumentRefusal(urls, application)) {
    failWith(launchError(refusal->code, name, bundle, refusal->why));
    return;
  }
  if (auto unstartable = linux_platform::whyNotStartable(image->image)) {
    failWith(launchError(unstartable->code, name, bundle,
                         why + "; nor can the image " + image->image +
                             " be run: " + unstartable->localizedDescription));
    return;
  }
  pid_t pid = 0;
  if (const int error = spawnDetached(image->image, urls, activation, &pid); error != 0) {
    failWith(
        launchError(error, name, bundle,
                    "the image " + image->image + " could not be run: " + systemErrorText(error)));
    return;
  }
  reapWhenItEnds(loop(), pid);
  performLater([completion = std::move(completion),
                started = RunningApplication{pid, Url::fileURLWithPath(bundle), name}] {
    completion(started, std::nullopt);
  });
}

LinuxPlatform::DirectRoute LinuxPlatform::directRouteFor(const std::vector<std::string>& urls,
                                                         const Url& application) {
  DirectRoute route = holderRoute(linux_platform::bundleInfo(application.path()));
  if (const auto refusal = argumentRefusal(urls, application)) {
    route.whyNotArguments = refusal->why;
    route.tooLongForArguments = refusal->code == E2BIG;
  }
  return route;
}

LinuxPlatform::DirectRoute LinuxPlatform::holderRoute(const std::optional<PropertyList>& settings) {
  DirectRoute route;
  const auto identifier = linux_platform::bundleSetting(settings, "CFBundleIdentifier");
  if (!identifier) {
    route.whyNoHolder = "the bundle's Info.plist names no CFBundleIdentifier";
  } else if (!linux_platform::isApplicationIdentifier(*identifier)) {
    route.whyNoHolder = "its identifier \"" + *identifier + "\" cannot be a bus name";
  } else {
    route.busName = *identifier;
    linux_platform::SessionBus* bus = sessionBus();
    if (bus == nullptr) {
      route.whyNoHolder = "there is no session bus";
    } else if (const auto owner = bus->ownerOf(*identifier)) {
      route.holder = owner->uniqueName;
      route.holderProcess = owner->processIdentifier;
    } else {
      route.whyNoHolder = "no program of this user holds the bus name " + *identifier;
    }
  }
  return route;
}

bool LinuxPlatform::deliverToRunningInstance(const std::vector<std::string>& urls,
                                             const Url& application,
                                             const linux_platform::Activation& activation,
                                             const OpenCompletion& completion) {
  // The call goes to the connection that was checked, so a holder that
  // changes in between cannot receive the URLs unchecked.
  const DirectRoute route = directRouteFor(urls, application);
  if (!route.holder) return false;
  linux_platform::SessionBus* bus = sessionBus();
  const std::string name = linux_platform::bundleDisplayName(application.path());
  const RunningApplication reached{route.holderProcess, Url::fileURLWithPath(application.path()),
                                   name};
  using Answer = linux_platform::SessionBus::OpenAnswer;
  return bus->openURLs(
      *route.holder, linux_platform::objectPathOfIdentifier(*route.busName), urls, activation,
      linux_platform::kOpenCallTimeout,
      [this, urls, application, activation, completion, reached, name](Answer answer,
                                                                        const std::string& why) {
        // The answer comes inside the bus's dispatch; completions run from
        // the loop, where they may end the process and serve the bus.
        switch (answer) {
          case Answer::Taken:
            performLater([completion, reached] { completion(reached, std::nullopt); });
            return;
          // It keeps no instance that takes URLs: a program started with
          // them is then the way, as for one without a bus name.
          case Answer::NotServed:
          case Answer::NoService:
            if (startsByActivation(application)) {
              startByActivation(urls, application, activation, completion);
            } else {
              startWithArguments(urls, application, activation, completion);
            }
            return;
          // A call on a unique name starts nothing; should the bus still
          // say so, the instance may have the URLs as for any other error.
          case Answer::NotStarted:
          case Answer::Failed: {
            // The running instance may still take the URLs: a second copy
            // started with them could open them twice.
            PlatformError error = launchError(
                EIO, name, application.path(),
                "the running application did not take the URL over the session bus: " + why);
            performLater([completion, error] { completion(std::nullopt, error); });
            return;
          }
        }
      });
}

std::optional<LinuxPlatform::ArgumentRefusal> LinuxPlatform::argumentRefusal(
    const std::vector<std::string>& urls, const Url& application) {
  for (const std::string& url : urls) {
    // The application would read such an argument as an option of its own.
    if (url.starts_with('-')) {
      return ArgumentRefusal{"a URL that begins with \"-\" is not passed as an argument", EINVAL};
    }
  }
  if (auto why = whyNotArguments(urls, linux_platform::bundleExecutable(application.path()))) {
    return ArgumentRefusal{std::move(*why), E2BIG};
  }
  return std::nullopt;
}

void LinuxPlatform::startWithArguments(const std::vector<std::string>& urls,
                                       const Url& application,
                                       const linux_platform::Activation& activation,
                                       OpenCompletion completion) {
  if (auto refusal = argumentRefusal(urls, application)) {
    PlatformError error =
        launchError(refusal->code, linux_platform::bundleDisplayName(application.path()),
                    application.path(), refusal->why);
    performLater([completion = std::move(completion), error = std::move(error)] {
      completion(std::nullopt, error);
    });
    return;
  }
  startBundle(application, urls, activation, std::move(completion));
}

}  // namespace quorvel
