/* Starts a target program the way the launcher does: posix_spawn, a new
 * session, standard streams on /dev/null. Shared by the floors. */
#ifndef QUORVEL_BENCH_SPAWN_TARGET_H
#define QUORVEL_BENCH_SPAWN_TARGET_H

#include <fcntl.h>
#include <spawn.h>

extern char** environ;

/* Starts argv[0] with argv; 0 when it started. */
static int spawnTarget(char** argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid;
  return posix_spawn(&pid, argv[0], &actions, &attributes, argv, environ);
}

#endif
