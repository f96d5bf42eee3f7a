// A preloaded library that makes one system call of one program misbehave
// once, so that tests can show what the program does then: the first call
// named QUORVEL_SHIM_CALL (open, openat, mkostemp, read, write, fsync or
// flock) on a file whose path holds QUORVEL_SHIM_PATH, made by the program
// named QUORVEL_SHIM_PROGRAM, either fails with the errno
// QUORVEL_SHIM_ERRNO (a number), or first runs the shell command
// QUORVEL_SHIM_RUN and then goes ahead, as another program that acts at
// that very moment would.
//
// It is tied to a path and a program, never to a count of calls, so that
// neither the loader nor the shell that starts the program changes what
// it hits; programs that the shimmed one starts carry it, but are not
// shimmed.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/types.h>
#include <unistd.h>

static int armed = -1;  // -1: not yet looked at; 0: off or done; 1: waiting for its call

// Whether the shim still waits for `call`.
static int waitsFor(const char* call) {
  if (armed < 0) {
    const char* wanted = getenv("QUORVEL_SHIM_CALL");
    const char* program = getenv("QUORVEL_SHIM_PROGRAM");
    armed = wanted != NULL && getenv("QUORVEL_SHIM_PATH") != NULL &&
            (program == NULL || strcmp(program, program_invocation_short_name) == 0);
  }
  return armed == 1 && strcmp(getenv("QUORVEL_SHIM_CALL"), call) == 0;
}

static int pathMatches(const char* path) {
  return path != NULL && strstr(path, getenv("QUORVEL_SHIM_PATH")) != NULL;
}

static int fdMatches(int fd) {
  char link[64];
  char path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = readlink(link, path, sizeof path - 1);
  if (length < 0) return 0;
  path[length] = '\0';
  return pathMatches(path);
}

// Fires once: runs the command, and is 0 so that the call goes ahead, or
// sets errno and is -1 so that the call fails.
static int fire(void) {
  armed = 0;
  const char* command = getenv("QUORVEL_SHIM_RUN");
  if (command != NULL) {
    const int saved = errno;
    if (system(command) != 0) fprintf(stderr, "call shim: \"%s\" failed\n", command);
    errno = saved;
    return 0;
  }
  const char* number = getenv("QUORVEL_SHIM_ERRNO");
  errno = number != NULL ? atoi(number) : EINTR;
  return -1;
}

// Whether open(2) with `flags` takes a mode argument.
static int takesMode(int flags) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

// Returns what the next library's `name` returns for the arguments.
#define CALL_NEXT(name, ...)                 \
  do {                                       \
    __typeof__(&name) next;                  \
    void* found = dlsym(RTLD_NEXT, #name);   \
    memcpy(&next, &found, sizeof next);      \
    return next(__VA_ARGS__);                \
  } while (0)

int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (takesMode(flags)) {
    va_list arguments;
    va_start(arguments, flags);
    mode = va_arg(arguments, mode_t);
    va_end(arguments);
  }
  if (waitsFor("open") && pathMatches(path) && fire() < 0) return -1;
  CALL_NEXT(open, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (takesMode(flags)) {
    va_list arguments;
    va_start(arguments, flags);
    mode = va_arg(arguments, mode_t);
    va_end(arguments);
  }
  if (waitsFor("open") && pathMatches(path) && fire() < 0) return -1;
  CALL_NEXT(open64, path, flags, mode);
}

int openat(int folder, const char* path, int flags, ...) {
  mode_t mode = 0;
  if (takesMode(flags)) {
    va_list arguments;
    va_start(arguments, flags);
    mode = va_arg(arguments, mode_t);
    va_end(arguments);
  }
  if (waitsFor("openat") && pathMatches(path) && fire() < 0) return -1;
  CALL_NEXT(openat, folder, path, flags, mode);
}

int mkostemp(char* pattern, int flags) {
  if (waitsFor("mkostemp") && pathMatches(pattern) && fire() < 0) return -1;
  CALL_NEXT(mkostemp, pattern, flags);
}

ssize_t read(int fd, void* buffer, size_t size) {
  if (waitsFor("read") && fdMatches(fd) && fire() < 0) return -1;
  CALL_NEXT(read, fd, buffer, size);
}

ssize_t write(int fd, const void* buffer, size_t size) {
  if (waitsFor("write") && fdMatches(fd) && fire() < 0) return -1;
  CALL_NEXT(write, fd, buffer, size);
}

int fsync(int fd) {
  if (waitsFor("fsync") && fdMatches(fd) && fire() < 0) return -1;
  CALL_NEXT(fsync, fd);
}

int flock(int fd, int operation) {
  if (waitsFor("flock") && fdMatches(fd) && fire() < 0) return -1;
  CALL_NEXT(flock, fd, operation);
}
