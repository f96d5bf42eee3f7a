/*
 * Prints the URLs among its own arguments, then watches through a host and prints further ones
 * until poll or the bus fails.
 */
#include <poll.h>
#include <stdio.h>
#include <quorvel/host.h>

static void open_urls(const char *const *urls, size_t count, void *data) {
  for (size_t i = 0; i < count; ++i) printf("open %s\n", urls[i]);
  /* Output to a pipe is buffered in full, so each batch is flushed for its reader to see at once. */
  fflush(stdout);
}

int main(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) printf("open %s\n", argv[i]); /* delivered directly */
  quorvel_host *host;
  quorvel_watch *watch;
  quorvel_error error;
  if (quorvel_host_new(NULL, &host, &error) ||
      quorvel_watch_new(host, NULL, open_urls, NULL, &watch, &error)) {
    fprintf(stderr, "%s\n", error.message);
    return 1;
  }
  struct pollfd ready = {quorvel_watch_fd(watch), quorvel_watch_events(watch), 0};
  while (poll(&ready, 1, -1) > 0 && quorvel_watch_dispatch(watch, &error) != QUORVEL_ERROR_BUS) {}
  quorvel_watch_free(watch);
  quorvel_host_free(host);
}
