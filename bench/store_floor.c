/* The floor of a launcher that records the URL durably: the bus floor plus
 * one durable rewrite of a small file, the least a recorded launch does. It
 * connects to the session bus and takes a well-known name, reads FILE whole,
 * writes it to a temporary file beside it, fsyncs that, renames it over FILE
 * and fsyncs the folder, then starts the target the way the launcher does
 * and exits without waiting for it.
 * Usage: store_floor FILE PROGRAM [ARGUMENT...] */
#define _GNU_SOURCE
#include <fcntl.h>
#include <libgen.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include "spawn_target.h"

/* Reads path whole into a new buffer; its length in *length. NULL on failure. */
static char* readWhole(const char* path, size_t* length) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return NULL;
  struct stat info;
  char* content = NULL;
  if (fstat(fd, &info) == 0 && (content = malloc((size_t)info.st_size + 1)) != NULL) {
    size_t done = 0;
    ssize_t got = 0;
    while ((got = read(fd, content + done, (size_t)info.st_size + 1 - done)) > 0) {
      done += (size_t)got;
      if (done == (size_t)info.st_size + 1) break;
    }
    if (got < 0) {
      free(content);
      content = NULL;
    }
    *length = done;
  }
  close(fd);
  return content;
}

/* Replaces path with content, durably: temporary file, fsync, rename, fsync
 * of the folder. 0 when done. */
static int rewriteDurably(const char* path, const char* content, size_t length) {
  char temporary[4096];
  char folder[4096];
  if ((size_t)snprintf(temporary, sizeof temporary, "%s.tmp-XXXXXX", path) >= sizeof temporary ||
      (size_t)snprintf(folder, sizeof folder, "%s", path) >= sizeof folder) {
    return -1;
  }
  const int fd = mkostemp(temporary, O_CLOEXEC);
  if (fd < 0) return -1;
  size_t done = 0;
  while (done < length) {
    const ssize_t wrote = write(fd, content + done, length - done);
    if (wrote <= 0) break;
    done += (size_t)wrote;
  }
  const int written = done == length && fsync(fd) == 0;
  if (close(fd) != 0 || !written || rename(temporary, path) != 0) {
    unlink(temporary);
    return -1;
  }
  const int dir = open(dirname(folder), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  const int synced = fsync(dir);
  close(dir);
  return synced;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: store_floor FILE PROGRAM [ARGUMENT...]\n");
    return 2;
  }
  sd_bus* bus = NULL;
  if (sd_bus_open_user(&bus) < 0) return 1;
  if (sd_bus_request_name(bus, "org.quorvel.BenchStoreFloor", 0) < 0) return 1;
  size_t length = 0;
  char* content = readWhole(argv[1], &length);
  if (content == NULL || rewriteDurably(argv[1], content, length) != 0) return 1;
  free(content);
  const int spawned = spawnTarget(argv + 2);
  sd_bus_flush_close_unref(bus);
  return spawned == 0 ? 0 : 1;
}
