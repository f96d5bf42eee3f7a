/*
 * Runs a command-line tool, collects what it prints, and builds two lookups of a type's default
 * handler on that. runTool spawns the child, drains both pipes in one poll loop and then reaps it,
 * so a full pipe on one stream cannot block the tool while the other is being read. Both lookups
 * turn a failed run into an empty string.
 */
#include "quorvelctl/desktop/tools.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "linux/handles.h"
#include "linux/system_error.h"

extern char** environ;

namespace quorvel::ctl::desktop {

using linux_platform::UniqueFd;

ToolRun runTool(const std::vector<std::string>& argv) {
  ToolRun run;
  int outFds[2];
  int errFds[2];
  if (pipe2(outFds, O_CLOEXEC) != 0) return run;
  UniqueFd outRead(outFds[0]);
  UniqueFd outWrite(outFds[1]);
  if (pipe2(errFds, O_CLOEXEC) != 0) return run;
  UniqueFd errRead(errFds[0]);
  UniqueFd errWrite(errFds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outWrite.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, errWrite.get(), 2);
  std::vector<char*> args;
  for (const std::string& argument : argv) args.push_back(const_cast<char*>(argument.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copies of the write ends must go before reading starts; while one stays open, its
  // pipe never reports end of file.
  outWrite = UniqueFd();
  errWrite = UniqueFd();
  if (error != 0) {
    run.messages = argv[0] + ": " + systemErrorText(error);
    return run;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool stopped = false;
  UniqueFd* streams[2] = {&outRead, &errRead};
  std::string* texts[2] = {&run.output, &run.messages};
  while (outRead || errRead) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A closed stream is -1, which poll skips.
    pollfd ready[2] = {{outRead.get(), POLLIN, 0}, {errRead.get(), POLLIN, 0}};
    // One deadline covers the whole loop, so the wait shrinks on each pass. It is clamped at zero
    // because a negative timeout makes poll wait without limit.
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
      // End of file or a read error closes the stream, and the loop ends once both are closed.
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
  // A child ended by a signal keeps the initial -1, so it cannot pass for a tool that exited with
  // 0.
  if (!stopped && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  for (std::string* text : texts) {
    while (!text->empty() && text->back() == '\n') text->pop_back();
  }
  return run;
}

std::string xdgMimeDefault(const std::string& type) {
  const ToolRun run = runTool({"xdg-mime", "query", "default", type});
  return run.status == 0 ? run.output : "";
}

std::string gioDefault(const std::string& type) {
  const ToolRun run = runTool({"gio", "mime", type});
  if (run.status != 0) return "";
  const std::string first = run.output.substr(0, run.output.find('\n'));
  const std::size_t colon = first.rfind(": ");
  // The type must appear in the line, which ties the answer to the question whatever the wording
  // around it. A first line ending in "text/html: a.desktop" gives "a.desktop"; one without ": "
  // counts as no default.
  if (colon == std::string::npos || first.find(type) == std::string::npos) return "";
  return first.substr(colon + 2);
}

}  // namespace quorvel::ctl::desktop
