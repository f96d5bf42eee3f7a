/*
 * Starts a receiver with the command line, prints each link handed to open_links, and polls the
 * receiver's descriptor until polling fails or a dispatch reports a bus error. The receiver is
 * freed before the host it was made from.
 */
#include <poll.h>
#include <stdio.h>
#include <quorvel/host.h>

static void open_links(const char *const *urls, size_t count, const char *token, void *data) {
  for (size_t i = 0; i < count; ++i) printf("open %s (token %s)\n", urls[i], token ? token : "none");
  fflush(stdout);
}

int main(int argc, char **argv) {
  quorvel_host *host;
  quorvel_receiver *receiver;
  quorvel_error error;
  quorvel_status status = quorvel_host_new(NULL, &host, &error);
  if (!status) status = quorvel_receiver_new(host, NULL, argc, argv, open_links, NULL, &receiver, &error);
  if (status == QUORVEL_FORWARDED) return 0; /* the running instance has our links */
  if (status) return fprintf(stderr, "%s\n", error.message), 1;
  struct pollfd ready = {quorvel_receiver_fd(receiver), 0, 0};
  /* The descriptor is read once, so a negative one skips the loop altogether. */
  while (ready.fd >= 0) {
    ready.events = quorvel_receiver_events(receiver); /* they change: read them each time */
    if (poll(&ready, 1, -1) < 0 || quorvel_receiver_dispatch(receiver, &error) == QUORVEL_ERROR_BUS) break;
  }
  quorvel_receiver_free(receiver);
  quorvel_host_free(host);
}
