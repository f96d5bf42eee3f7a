/* A preloaded library that makes one system call on one file misbehave, for
 * tests of what a program does when the machine fails it, or when another
 * program acts at that very moment:
 *
 *   QUORVEL_FAULT_CALL     the call: open (open and openat, 64 or not),
 *                          mkostemp, read, write, fsync, flock, stat or fstat
 *   QUORVEL_FAULT_PATH     the file, as a pattern of fnmatch(3): a call is hit
 *                          when its path, or the path its descriptor was
 *                          opened on, matches ("/x/store", "/x/.store-*",
 *                          "*mimeapps.list*")
 *   QUORVEL_FAULT_ERRNO    the error number the call fails with
 *   QUORVEL_FAULT_RUN      instead of failing, the call first runs this shell
 *                          command and then goes ahead
 *   QUORVEL_FAULT_TIMES    how many calls are hit before the others go
 *                          through; every one when unset
 *   QUORVEL_FAULT_PROGRAM  only in the program of this name; programs it
 *                          starts carry the shim, but are not hit
 *
 * Faults are tied to a file and a program, never to a count of all calls,
 * so that neither the loader's own reads, a library, nor the shell that
 * starts the program changes which call is hit. Only calls the program makes
 * through the C library's exported names are seen. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

/* Whether this process is one the fault is for. */
static int inTheProgram(void) {
  static int verdict = -1; /* not looked at yet */
  if (verdict < 0) {
    const char *program = getenv("QUORVEL_FAULT_PROGRAM");
    verdict = program == NULL || strcmp(program, program_invocation_short_name) == 0;
  }
  return verdict;
}

/* Whether one more call may still be hit; counts it. */
static int oneMoreHit(void) {
  static int hits = 0;
  const char *times = getenv("QUORVEL_FAULT_TIMES");
  if (times != NULL && hits >= atoi(times)) return 0;
  ++hits;
  return 1;
}

/* Whether `call` on `path` fails now (errno set). A hit with a command to
 * run runs it and lets the call go ahead. */
static int failsOn(const char *call, const char *path) {
  const char *wanted = getenv("QUORVEL_FAULT_CALL");
  const char *pattern = getenv("QUORVEL_FAULT_PATH");
  if (wanted == NULL || pattern == NULL || path == NULL) return 0;
  if (strcmp(wanted, call) != 0 || !inTheProgram()) return 0;
  if (fnmatch(pattern, path, 0) != 0 || !oneMoreHit()) return 0;
  const char *command = getenv("QUORVEL_FAULT_RUN");
  if (command != NULL) {
    const int saved = errno;
    if (system(command) != 0) fprintf(stderr, "fault shim: \"%s\" failed\n", command);
    errno = saved;
    return 0;
  }
  const char *number = getenv("QUORVEL_FAULT_ERRNO");
  errno = number != NULL ? atoi(number) : EIO;
  return 1;
}

/* Whether `call` on the file open at `fd` fails now. */
static int failsOnDescriptor(const char *call, int fd) {
  const char *wanted = getenv("QUORVEL_FAULT_CALL");
  if (wanted == NULL || strcmp(wanted, call) != 0) return 0;
  const int saved = errno;
  char link[64];
  char path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = readlink(link, path, sizeof path - 1);
  errno = saved;
  if (length < 0) return 0;
  path[length] = '\0';
  return failsOn(call, path);
}

/* Returns what the next library's `name` returns for the arguments. */
#define CALL_NEXT(name, ...)               \
  do {                                     \
    __typeof__(&name) next;                \
    void *found = dlsym(RTLD_NEXT, #name); \
    memcpy(&next, &found, sizeof next);    \
    return next(__VA_ARGS__);              \
  } while (0)

static mode_t modeOf(int flags, va_list arguments) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE
             ? (mode_t)va_arg(arguments, int)
             : 0;
}

int open(const char *path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = modeOf(flags, arguments);
  va_end(arguments);
  if (failsOn("open", path)) return -1;
  CALL_NEXT(open, path, flags, mode);
}

int open64(const char *path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = modeOf(flags, arguments);
  va_end(arguments);
  if (failsOn("open", path)) return -1;
  CALL_NEXT(open64, path, flags, mode);
}

int openat(int dirfd, const char *path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = modeOf(flags, arguments);
  va_end(arguments);
  if (failsOn("open", path)) return -1;
  CALL_NEXT(openat, dirfd, path, flags, mode);
}

int openat64(int dirfd, const char *path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = modeOf(flags, arguments);
  va_end(arguments);
  if (failsOn("open", path)) return -1;
  CALL_NEXT(openat64, dirfd, path, flags, mode);
}

int mkostemp(char *pattern, int flags) {
  if (failsOn("mkostemp", pattern)) return -1;
  CALL_NEXT(mkostemp, pattern, flags);
}

ssize_t read(int fd, void *buffer, size_t size) {
  if (failsOnDescriptor("read", fd)) return -1;
  CALL_NEXT(read, fd, buffer, size);
}

ssize_t write(int fd, const void *buffer, size_t size) {
  if (failsOnDescriptor("write", fd)) return -1;
  CALL_NEXT(write, fd, buffer, size);
}

int fsync(int fd) {
  if (failsOnDescriptor("fsync", fd)) return -1;
  CALL_NEXT(fsync, fd);
}

int flock(int fd, int operation) {
  if (failsOnDescriptor("flock", fd)) return -1;
  CALL_NEXT(flock, fd, operation);
}

int stat(const char *path, struct stat *info) {
  if (failsOn("stat", path)) return -1;
  CALL_NEXT(stat, path, info);
}

int stat64(const char *path, struct stat64 *info) {
  if (failsOn("stat", path)) return -1;
  CALL_NEXT(stat64, path, info);
}

int fstat(int fd, struct stat *info) {
  if (failsOnDescriptor("fstat", fd)) return -1;
  CALL_NEXT(fstat, fd, info);
}

int fstat64(int fd, struct stat64 *info) {
  if (failsOnDescriptor("fstat", fd)) return -1;
  CALL_NEXT(fstat64, fd, info);
}
