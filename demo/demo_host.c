/* A host application's side of the hand-off, as a small program to copy
 * from. Installed as <Host>.app/Contents/MacOS/<Host>, it takes its URLs the
 * two ways the launcher sends them:
 *
 *  - as arguments, when the launcher delivers them directly;
 *  - from its request record, on start and on each broadcast, when the
 *    launcher records them. One call to the host library does both: it
 *    takes what waits and calls back for each broadcast.
 *
 * It prints one line per URL, to standard output and, when
 * QUORVEL_DEMO_HOST_LOG names a file, to the end of that file too (the
 * launcher starts applications with their output on /dev/null). It runs
 * until SIGTERM or SIGINT, or until the session bus goes away; without a bus
 * it ends once it has taken what is waiting. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <quorvel/host.h>

static void report(const char *format, const char *a, const char *b) {
  char text[8192];
  int length = snprintf(text, sizeof text, "demo host: ");
  length += snprintf(text + length, sizeof text - (size_t)length, format, a, b);
  if (length >= (int)sizeof text - 1) length = (int)sizeof text - 2;
  text[length++] = '\n';
  /* Nobody may read standard output; the log below may still be read. */
  if (write(1, text, (size_t)length) < 0) {
  }
  const char *log = getenv("QUORVEL_DEMO_HOST_LOG");
  if (log == NULL || *log == '\0') return;
  const int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (write(fd, text, (size_t)length) < 0) {
    /* A full disk loses a demo line, nothing more. */
  }
  close(fd);
}

/* URLs that the watch takes while it starts wait for the start line. */
typedef struct {
  int started;
  quorvel_strings early;
} Demo;

static void on_urls(const char *const *urls, size_t count, void *user_data) {
  Demo *demo = user_data;
  if (demo != NULL && !demo->started) {
    char **grown = realloc(demo->early.items, (demo->early.count + count) * sizeof(char *));
    if (grown == NULL) abort();
    demo->early.items = grown;
    for (size_t i = 0; i < count; ++i) grown[demo->early.count++] = strdup(urls[i]);
    return;
  }
  for (size_t i = 0; i < count; ++i) report("received %s from its request record", urls[i], "");
}

/* Whether a registration marks this bundle sandboxed; only for the start
 * line, the library finds the right store by itself. */
static int registered_as_sandboxed(quorvel_host *host, const char *bundle) {
  quorvel_registration *registrations = NULL;
  size_t count = 0;
  int sandboxed = 0;
  if (quorvel_scheme_list(host, &registrations, &count, NULL) != QUORVEL_OK) return 0;
  for (size_t i = 0; i < count; ++i) {
    if (strcmp(registrations[i].bundle_path, bundle) == 0 && registrations[i].sandboxed) {
      sandboxed = 1;
    }
  }
  quorvel_registrations_free(registrations, count);
  return sandboxed;
}

int main(int argc, char **argv) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigprocmask(SIG_BLOCK, &signals, NULL);

  quorvel_error error;
  quorvel_host *host = NULL;
  char *bundle = NULL;
  if (quorvel_host_new(NULL, &host, &error) != QUORVEL_OK ||
      quorvel_main_bundle_path(&bundle, &error) != QUORVEL_OK) {
    report("cannot start: %s%s", error.message, "");
    return 1;
  }
  const char *sandboxed = registered_as_sandboxed(host, bundle) ? " (sandboxed)" : "";

  Demo demo = {0, {NULL, 0}};
  quorvel_watch *watch = NULL;
  const quorvel_status watching = quorvel_watch_new(host, bundle, on_urls, &demo, &watch, &error);
  if (watching == QUORVEL_OK) {
    report("started as %s%s, listening", bundle, sandboxed);
  } else if (watching == QUORVEL_ERROR_BUS) {
    report("started as %s%s, without a session bus", bundle, sandboxed);
  } else {
    report("started as %s%s", bundle, sandboxed);
    report("cannot take the record: %s%s", error.message, "");
  }
  demo.started = 1;
  on_urls((const char *const *)demo.early.items, demo.early.count, &demo);
  quorvel_strings_clear(&demo.early);
  for (int i = 1; i < argc; ++i) report("received %s as an argument", argv[i], "");

  if (watch == NULL && watching == QUORVEL_ERROR_BUS) {
    /* No broadcasts without a bus: take what waits, once. */
    quorvel_strings urls = {NULL, 0};
    if (quorvel_take(host, bundle, &urls, &error) != QUORVEL_OK) {
      report("cannot take the record: %s%s", error.message, "");
    }
    on_urls((const char *const *)urls.items, urls.count, NULL);
    quorvel_strings_clear(&urls);
  }
  const int signal_fd = signalfd(-1, &signals, SFD_CLOEXEC);
  while (watch != NULL) {
    struct pollfd ready[2] = {{signal_fd, POLLIN, 0},
                              {quorvel_watch_fd(watch), quorvel_watch_events(watch), 0}};
    if (poll(ready, 2, -1) < 0 || (ready[0].revents & POLLIN) != 0) break;
    const quorvel_status status = quorvel_watch_dispatch(watch, &error);
    if (status == QUORVEL_ERROR_BUS) break; /* the session ended */
    if (status != QUORVEL_OK) report("cannot take the record: %s%s", error.message, "");
  }
  report("ends%s%s", "", "");
  quorvel_watch_free(watch);
  free(bundle);
  quorvel_host_free(host);
  return 0;
}
