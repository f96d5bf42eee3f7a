/* A host whose callback stalls: it makes a receiver for the bundle at
 * BUNDLE, says "listening" in the log at LOG once it is the first instance,
 * and for each link it is handed writes "got LINK" there and then sleeps a
 * minute, so that a test can end it while its callback has links:
 *
 *   test-stalling-receiver BUNDLE LOG
 *
 * Ends 2 on bad usage, 1 when the receiver cannot be made. */
#include <poll.h>
#include <stdio.h>
#include <unistd.h>

#include "quorvel/host.h"

static void say(const char *log, const char *what, const char *link) {
  FILE *out = fopen(log, "a");
  if (out == NULL) return;
  fprintf(out, "%s%s%s\n", what, link ? " " : "", link ? link : "");
  fclose(out);
}

static void stall(const char *const *urls, size_t count, const char *token, void *log) {
  (void)token;
  for (size_t i = 0; i < count; ++i) say(log, "got", urls[i]);
  if (count > 0) sleep(60);
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s BUNDLE LOG\n", argv[0]);
    return 2;
  }
  quorvel_error error = {0};
  quorvel_host *host = NULL;
  quorvel_receiver *receiver = NULL;
  char *arguments[] = {argv[0], NULL};
  quorvel_status status = quorvel_host_new(NULL, &host, &error);
  if (status == QUORVEL_OK) {
    status = quorvel_receiver_new(host, argv[1], 1, arguments, stall, argv[2], &receiver, &error);
  }
  if (status != QUORVEL_OK) {
    fprintf(stderr, "%s: %s\n", quorvel_status_name(status), error.message);
    quorvel_host_free(host);
    return 1;
  }
  say(argv[2], "listening", NULL);
  struct pollfd ready = {quorvel_receiver_poll_fd(receiver), POLLIN, 0};
  while (poll(&ready, 1, -1) >= 0 && quorvel_receiver_dispatch(receiver, &error) != QUORVEL_ERROR_BUS) {
  }
  quorvel_receiver_free(receiver);
  quorvel_host_free(host);
  return 0;
}
