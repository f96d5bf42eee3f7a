/* The floor of a single-instance launcher: what any launcher that keeps one
 * instance per session must do before its spawn. It connects to the session
 * bus, takes a well-known name without queueing, then starts the target the
 * way the launcher does (posix_spawn, a new session, output on /dev/null)
 * and exits without waiting for it. Usage: bus_floor PROGRAM [ARGUMENT...] */
#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <systemd/sd-bus.h>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: bus_floor PROGRAM [ARGUMENT...]\n");
    return 2;
  }
  sd_bus* bus = NULL;
  if (sd_bus_open_user(&bus) < 0) return 1;
  if (sd_bus_request_name(bus, "org.quorvel.BenchBusFloor", 0) < 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid;
  const int spawned = posix_spawn(&pid, argv[1], &actions, &attributes, argv + 1, environ);
  sd_bus_flush_close_unref(bus);
  return spawned == 0 ? 0 : 1;
}
