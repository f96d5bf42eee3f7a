#include "quorvelctl/desktop/tools.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gio/gio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>

#include "linux/files.h"
#include "linux/handles.h"
#include "linux/system_error.h"

extern char** environ;

namespace quorvel::ctl::desktop {

using linux_platform::UniqueFd;

namespace {

// Reads the two output streams of the child `pid` until both close, each
// into its own text, stopping the child after half a minute; then waits
// for it.
ToolRun collected(pid_t pid, UniqueFd outRead, UniqueFd errRead) {
  ToolRun run;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool stopped = false;
  UniqueFd* streams[2] = {&outRead, &errRead};
  std::string* texts[2] = {&run.output, &run.messages};
  while (outRead || errRead) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A closed stream is -1, which poll skips.
    pollfd ready[2] = {{outRead.get(), POLLIN, 0}, {errRead.get(), POLLIN, 0}};
    const int polled = poll(ready, 2, static_cast<int>(std::max<long>(left.count(), 0)));
    if (polled == 0) {
      kill(pid, SIGKILL);
      stopped = true;
      break;
    }
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (ready[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = read(streams[i]->get(), buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        *streams[i] = UniqueFd();
      } else {
        texts[i]->append(buffer, static_cast<std::size_t>(got));
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!stopped && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  for (std::string* text : texts) {
    while (!text->empty() && text->back() == '\n') text->pop_back();
  }
  return run;
}

// A pipe for one output stream of a child: the end read here and the end
// the child writes.
struct OutputPipe {
  UniqueFd read;
  UniqueFd write;
};
std::optional<OutputPipe> outputPipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  return OutputPipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace

ToolRun runTool(const std::vector<std::string>& argv) {
  auto out = outputPipe();
  auto err = outputPipe();
  if (!out || !err) return ToolRun{};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out->write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err->write.get(), 2);
  std::vector<char*> args;
  for (const std::string& argument : argv) args.push_back(const_cast<char*>(argument.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  out->write = UniqueFd();
  err->write = UniqueFd();
  if (error != 0) {
    ToolRun run;
    run.messages = argv[0] + ": " + systemErrorText(error);
    return run;
  }
  return collected(pid, std::move(out->read), std::move(err->read));
}

std::string xdgMimeDefault(const std::string& type) {
  const ToolRun run = runTool({"xdg-mime", "query", "default", type});
  return run.status == 0 ? run.output : "";
}

std::string gioDefault(const std::string& type) {
  auto out = outputPipe();
  auto err = outputPipe();
  if (!out || !err) return "";
  const pid_t pid = fork();
  if (pid < 0) return "";
  if (pid == 0) {
    // The child: this tool starts no thread, so it may run library code
    // after the fork. Whatever GIO does to this process, the tool itself
    // goes on and reports.
    const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devNull < 0 || dup2(devNull, 0) < 0 || dup2(out->write.get(), 1) < 0 ||
        dup2(err->write.get(), 2) < 0) {
      _exit(127);
    }
    GAppInfo* info = g_app_info_get_default_for_type(type.c_str(), FALSE);
    const char* id = info != nullptr ? g_app_info_get_id(info) : nullptr;
    const int written = id != nullptr ? linux_platform::writeAll(1, id) : 0;
    _exit(written == 0 ? 0 : 1);
  }
  out->write = UniqueFd();
  err->write = UniqueFd();
  const ToolRun run = collected(pid, std::move(out->read), std::move(err->read));
  return run.status == 0 ? run.output : "";
}

}  // namespace quorvel::ctl::desktop
