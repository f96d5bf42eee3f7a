/* A preloaded library that makes one system call fail on one file, for
 * tests of what a program does when the machine fails it:
 *
 *   QUORVEL_FAULT_CALL   the call: open, read, write, fsync, stat, fstat or flock
 *   QUORVEL_FAULT_PATH   the file: a call fails when its path, or the path
 *                        its descriptor was opened on, is this one; with a
 *                        final '*', when it begins with what comes before
 *                        (a temporary file's name up to its random part)
 *   QUORVEL_FAULT_ERRNO  the error number it fails with
 *   QUORVEL_FAULT_TIMES  how many times it fails before it works again;
 *                        every time when unset
 *
 * Faults are tied to the file, not to a count of calls, so that neither the
 * loader's own reads nor a library's change which call fails. Only calls the
 * program makes through the C library's exported names are seen. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

static int faultsLeft(void) {
  static int left = -2; /* not read yet */
  if (left == -2) {
    const char *times = getenv("QUORVEL_FAULT_TIMES");
    left = times != NULL ? atoi(times) : -1;
  }
  return left;
}

/* Whether `call` on `path` fails now; counts the failure. */
static int failsOn(const char *call, const char *path) {
  const char *wanted = getenv("QUORVEL_FAULT_CALL");
  const char *file = getenv("QUORVEL_FAULT_PATH");
  if (wanted == NULL || file == NULL || path == NULL) return 0;
  if (strcmp(wanted, call) != 0) return 0;
  const size_t length = strlen(file);
  const int prefix = length > 0 && file[length - 1] == '*';
  if (prefix ? strncmp(file, path, length - 1) != 0 : strcmp(file, path) != 0) return 0;
  static int failed = 0;
  const int left = faultsLeft();
  if (left >= 0 && failed >= left) return 0;
  ++failed;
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

#define REAL(name, type) ((type)dlsym(RTLD_NEXT, name))

/* open(2) and openat(2) by the name given; `dirfd` is -1 for open. */
static int openWith(const char *name, int dirfd, const char *path, int flags, mode_t mode) {
  if (failsOn("open", path)) return -1;
  if (dirfd == -1) return REAL(name, int (*)(const char *, int, ...))(path, flags, mode);
  return REAL(name, int (*)(int, const char *, int, ...))(dirfd, path, flags, mode);
}

static mode_t modeOf(int flags, va_list arguments) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? (mode_t)va_arg(arguments, int) : 0;
}

int open(const char *path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = modeOf(flags, arguments);
  va_end(arguments);
  return openWith("open", -1, path, flags, mode);
}

int open64(const char *path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = modeOf(flags, arguments);
  va_end(arguments);
  return openWith("open64", -1, path, flags, mode);
}

int openat(int dirfd, const char *path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = modeOf(flags, arguments);
  va_end(arguments);
  return openWith("openat", dirfd, path, flags, mode);
}

int openat64(int dirfd, const char *path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = modeOf(flags, arguments);
  va_end(arguments);
  return openWith("openat64", dirfd, path, flags, mode);
}

ssize_t read(int fd, void *buffer, size_t size) {
  if (failsOnDescriptor("read", fd)) return -1;
  return REAL("read", ssize_t (*)(int, void *, size_t))(fd, buffer, size);
}

ssize_t write(int fd, const void *buffer, size_t size) {
  if (failsOnDescriptor("write", fd)) return -1;
  return REAL("write", ssize_t (*)(int, const void *, size_t))(fd, buffer, size);
}

int fsync(int fd) {
  if (failsOnDescriptor("fsync", fd)) return -1;
  return REAL("fsync", int (*)(int))(fd);
}

int flock(int fd, int operation) {
  if (failsOnDescriptor("flock", fd)) return -1;
  return REAL("flock", int (*)(int, int))(fd, operation);
}

int stat(const char *path, struct stat *info) {
  if (failsOn("stat", path)) return -1;
  return REAL("stat", int (*)(const char *, struct stat *))(path, info);
}

int stat64(const char *path, struct stat64 *info) {
  if (failsOn("stat", path)) return -1;
  return REAL("stat64", int (*)(const char *, struct stat64 *))(path, info);
}

int fstat(int fd, struct stat *info) {
  if (failsOnDescriptor("fstat", fd)) return -1;
  return REAL("fstat", int (*)(int, struct stat *))(fd, info);
}

int fstat64(int fd, struct stat64 *info) {
  if (failsOnDescriptor("fstat", fd)) return -1;
  return REAL("fstat64", int (*)(int, struct stat64 *))(fd, info);
}
