// A preloaded library that makes one call of the launcher's event loop fail
// once, for tests of how the launcher ends when the system lets it down.
//
// $QUORVEL_FAULT is "<call>:<n>:<errno name>": the n-th call (from 1) of
// <call> in this process fails with that error, and every other call goes
// to the C library. <call> is one of epoll_create1, epoll_ctl, epoll_wait,
// timerfd_settime, waitid, or timerfd_read (a read of a timer descriptor).
// None of these is made by the dynamic loader, so the count starts with
// the program itself, whatever libraries it loads.
//
// When the fault is made, the file named by $QUORVEL_FAULT_MARK is created,
// so that a test knows its fault was reached.
//
// It acts in the launcher only (a program named quorvel-launcher): a shell
// or any other program on the way passes the variables on untouched. The
// launcher takes both, and LD_PRELOAD, out of its environment at start, so
// that the programs it starts run without the fault.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

static char faultCall[32];
static long faultAt = 0;
static int faultError = 0;
static long calls = 0;
static char mark[PATH_MAX];

static const struct {
  const char* name;
  int value;
} kErrors[] = {{"EIO", EIO},       {"EMFILE", EMFILE}, {"ENOMEM", ENOMEM}, {"EBADF", EBADF},
               {"EINVAL", EINVAL}, {"ECHILD", ECHILD}, {"EPERM", EPERM},   {"ENOSPC", ENOSPC}};

__attribute__((constructor)) static void readFault(void) {
  if (strcmp(program_invocation_short_name, "quorvel-launcher") != 0) return;
  const char* spec = getenv("QUORVEL_FAULT");
  const char* markPath = getenv("QUORVEL_FAULT_MARK");
  if (markPath != NULL && strlen(markPath) < sizeof mark) strcpy(mark, markPath);
  if (spec != NULL) {
    const char* first = strchr(spec, ':');
    const char* second = first != NULL ? strchr(first + 1, ':') : NULL;
    if (second != NULL && (size_t)(first - spec) < sizeof faultCall) {
      memcpy(faultCall, spec, (size_t)(first - spec));
      faultAt = strtol(first + 1, NULL, 10);
      for (size_t i = 0; i < sizeof kErrors / sizeof kErrors[0]; ++i) {
        if (strcmp(second + 1, kErrors[i].name) == 0) faultError = kErrors[i].value;
      }
    }
  }
  unsetenv("QUORVEL_FAULT");
  unsetenv("QUORVEL_FAULT_MARK");
  unsetenv("LD_PRELOAD");
}

// Whether this call of `call` is the one that fails; sets errno when it is.
static int failsNow(const char* call) {
  if (faultError == 0 || strcmp(call, faultCall) != 0) return 0;
  if (++calls != faultAt) return 0;
  if (mark[0] != '\0') {
    const int fd = open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
  }
  errno = faultError;
  return 1;
}

static void* next(const char* name) { return dlsym(RTLD_NEXT, name); }

int epoll_create1(int flags) {
  if (failsNow("epoll_create1")) return -1;
  return ((int (*)(int))next("epoll_create1"))(flags);
}

int epoll_ctl(int epfd, int op, int fd, struct epoll_event* event) {
  if (failsNow("epoll_ctl")) return -1;
  return ((int (*)(int, int, int, struct epoll_event*))next("epoll_ctl"))(epfd, op, fd, event);
}

int epoll_wait(int epfd, struct epoll_event* events, int maxevents, int timeout) {
  if (failsNow("epoll_wait")) return -1;
  return ((int (*)(int, struct epoll_event*, int, int))next("epoll_wait"))(epfd, events,
                                                                            maxevents, timeout);
}

int timerfd_settime(int fd, int flags, const struct itimerspec* value, struct itimerspec* old) {
  if (failsNow("timerfd_settime")) return -1;
  return ((int (*)(int, int, const struct itimerspec*, struct itimerspec*))next(
      "timerfd_settime"))(fd, flags, value, old);
}

int waitid(idtype_t type, id_t id, siginfo_t* info, int options) {
  if (failsNow("waitid")) return -1;
  return ((int (*)(idtype_t, id_t, siginfo_t*, int))next("waitid"))(type, id, info, options);
}

// Whether `fd` is a timer descriptor, by what /proc says it is.
static int isTimer(int fd) {
  char path[64];
  char target[64];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  const ssize_t length = readlink(path, target, sizeof target - 1);
  if (length <= 0) return 0;
  target[length] = '\0';
  return strcmp(target, "anon_inode:[timerfd]") == 0;
}

ssize_t read(int fd, void* buffer, size_t count) {
  if (faultError != 0 && strcmp(faultCall, "timerfd_read") == 0 && isTimer(fd) &&
      failsNow("timerfd_read")) {
    return -1;
  }
  return ((ssize_t(*)(int, void*, size_t))next("read"))(fd, buffer, count);
}
