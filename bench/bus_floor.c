/* The floor of a single-instance launcher: what any launcher that keeps one
 * instance per session must do before its spawn. It connects to the session
 * bus, takes a well-known name without queueing, then starts the target the
 * way the launcher does and exits without waiting for it.
 * Usage: bus_floor PROGRAM [ARGUMENT...] */
#define _GNU_SOURCE
#include <stdio.h>
#include <systemd/sd-bus.h>

#include "spawn_target.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: bus_floor PROGRAM [ARGUMENT...]\n");
    return 2;
  }
  sd_bus* bus = NULL;
  if (sd_bus_open_user(&bus) < 0) return 1;
  if (sd_bus_request_name(bus, "org.quorvel.BenchBusFloor", 0) < 0) return 1;
  const int spawned = spawnTarget(argv + 1);
  sd_bus_flush_close_unref(bus);
  return spawned == 0 ? 0 : 1;
}
