/* A host application's side of the hand-off, as a small program to copy
 * from. Installed as <Host>.app/Contents/MacOS/<Host>, it gets its links by
 * every road the launcher takes, through the host library's receiver:
 *
 *  - its arguments, and its request record, when it starts;
 *  - Open calls on its bus name, when the launcher (or a second start of
 *    this program, which hands its arguments over and ends) sends links to
 *    the running instance;
 *  - its record again on each broadcast, for links the launcher records.
 *
 * The receiver keeps one instance per bundle identifier. A bundle without
 * a usable CFBundleIdentifier gets no bus name: the demo then says why and
 * takes its arguments and its record through the watch, as a host that
 * only wants the record would.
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

/* Links handed over while the receiver or the watch starts wait for the
 * start line, as the lines they will print. */
typedef struct {
  int started;
  quorvel_strings early;
} Demo;

static void say_or_keep(Demo *demo, const char *format, const char *a, const char *b) {
  if (demo == NULL || demo->started) {
    report(format, a, b);
    return;
  }
  char line[8192];
  snprintf(line, sizeof line, format, a, b);
  char **grown = realloc(demo->early.items, (demo->early.count + 1) * sizeof(char *));
  if (grown == NULL) abort();
  demo->early.items = grown;
  grown[demo->early.count++] = strdup(line);
}

static void say_kept(Demo *demo) {
  demo->started = 1;
  for (size_t i = 0; i < demo->early.count; ++i) report("%s%s", demo->early.items[i], "");
  quorvel_strings_clear(&demo->early);
}

/* The receiver does not say which road a link took: every road ends here. */
static void on_links(const char *const *urls, size_t count, const char *token, void *user_data) {
  for (size_t i = 0; i < count; ++i) {
    if (token != NULL) {
      say_or_keep(user_data, "received %s with activation token %s", urls[i], token);
    } else {
      say_or_keep(user_data, "received %s%s", urls[i], "");
    }
  }
}

static void on_urls(const char *const *urls, size_t count, void *user_data) {
  for (size_t i = 0; i < count; ++i) {
    say_or_keep(user_data, "received %s from its request record", urls[i], "");
  }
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

/* Without a bus name: the arguments as they are, and the record through
 * the watch. Returns the watch, or NULL when there is none. */
static quorvel_watch *watch_only(quorvel_host *host, const char *bundle, const char *sandboxed,
                                 int argc, char **argv, Demo *demo) {
  quorvel_error error;
  quorvel_watch *watch = NULL;
  const quorvel_status watching = quorvel_watch_new(host, bundle, on_urls, demo, &watch, &error);
  if (watching == QUORVEL_OK) {
    report("started as %s%s, listening", bundle, sandboxed);
  } else if (watching == QUORVEL_ERROR_BUS) {
    report("started as %s%s, without a session bus", bundle, sandboxed);
  } else {
    report("started as %s%s", bundle, sandboxed);
    report("cannot take the record: %s%s", error.message, "");
  }
  say_kept(demo);
  for (int i = 1; i < argc; ++i) report("received %s as an argument", argv[i], "");
  if (watch == NULL && watching == QUORVEL_ERROR_BUS) {
    /* No broadcasts without a bus: take what waits, once. */
    quorvel_strings urls = {NULL, 0};
    if (quorvel_take(host, bundle, &urls, &error) != QUORVEL_OK) {
      report("cannot take the record: %s%s", error.message, "");
    }
    on_urls((const char *const *)urls.items, urls.count, demo);
    quorvel_strings_clear(&urls);
  }
  return watch;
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
  quorvel_receiver *receiver = NULL;
  quorvel_watch *watch = NULL;
  int status = 0;
  switch (quorvel_receiver_new(host, bundle, argc, argv, on_links, &demo, &receiver, &error)) {
    case QUORVEL_OK:
      report(quorvel_receiver_poll_fd(receiver) >= 0 ? "started as %s%s, listening"
                                                     : "started as %s%s, without a session bus",
             bundle, sandboxed);
      say_kept(&demo);
      /* Its arguments arrived; a record it could not take waits for the
       * next broadcast. */
      if (quorvel_receiver_record_status(receiver, &error) != QUORVEL_OK) {
        report("cannot take the record: %s%s", error.message, "");
      }
      break;
    case QUORVEL_FORWARDED:
      report("handed its links to the running instance%s%s", "", "");
      break;
    case QUORVEL_ERROR_INVALID_ARGUMENT:
      /* Everything else it is given is right: the bundle has no usable
       * identifier. */
      report("no single instance: %s%s", error.message, "");
      watch = watch_only(host, bundle, sandboxed, argc, argv, &demo);
      break;
    default:
      report("cannot receive links: %s%s", error.message, "");
      status = 1;
      break;
  }

  const int signal_fd = signalfd(-1, &signals, SFD_CLOEXEC);
  while ((receiver != NULL && quorvel_receiver_poll_fd(receiver) >= 0) || watch != NULL) {
    struct pollfd ready[2] = {{signal_fd, POLLIN, 0}, {-1, 0, 0}};
    if (receiver != NULL) {
      /* Always POLLIN: the receiver's descriptor never asks for more. */
      ready[1] = (struct pollfd){quorvel_receiver_poll_fd(receiver), POLLIN, 0};
    } else {
      ready[1] = (struct pollfd){quorvel_watch_fd(watch), quorvel_watch_events(watch), 0};
    }
    if (poll(ready, 2, -1) < 0 || (ready[0].revents & POLLIN) != 0) break;
    const quorvel_status dispatched = receiver != NULL
                                          ? quorvel_receiver_dispatch(receiver, &error)
                                          : quorvel_watch_dispatch(watch, &error);
    if (dispatched == QUORVEL_ERROR_BUS) break; /* the session ended */
    if (dispatched != QUORVEL_OK) report("cannot take the record: %s%s", error.message, "");
  }
  if (status == 0) report("ends%s%s", "", "");
  quorvel_receiver_free(receiver);
  quorvel_watch_free(watch);
  free(bundle);
  quorvel_host_free(host);
  return status;
}
