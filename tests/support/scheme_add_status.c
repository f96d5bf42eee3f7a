/* Registers a scheme through the host library and prints the status it
 * returned, by name, and its message, one to a line, so that a test can
 * run the library in a process of its own (with a fault preloaded, say)
 * and see the status a host would get:
 *
 *   test-scheme-add-status SCHEME BUNDLE
 *
 * Ends 0 whenever it could ask; 2 on bad usage. */
#include <stdio.h>

#include "quorvel/host.h"

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s SCHEME BUNDLE\n", argv[0]);
    return 2;
  }
  quorvel_error error = {0};
  quorvel_host *host = NULL;
  quorvel_status status = quorvel_host_new(NULL, &host, &error);
  if (status == QUORVEL_OK) status = quorvel_scheme_add(host, argv[1], argv[2], 0, &error);
  printf("%s\n%s\n", quorvel_status_name(status), error.message);
  quorvel_host_free(host);
  return 0;
}
