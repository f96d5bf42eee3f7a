/* The physical floor of a hand-off: start the target program the way the
 * launcher does (posix_spawn, a new session, output on /dev/null) and exit
 * without waiting for it. Usage: floor PROGRAM [ARGUMENT...] */
#define _GNU_SOURCE
#include <stdio.h>

#include "spawn_target.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: floor PROGRAM [ARGUMENT...]\n");
    return 2;
  }
  return spawnTarget(argv + 1) == 0 ? 0 : 1;
}
