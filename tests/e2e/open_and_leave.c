/* A program that opens a link the way many applications do: it asks GIO
 * to hand the URL to the desktop's default handler, then ends at once,
 * without waiting for anything that the call set going. */
#include <gio/gio.h>
#include <stdio.h>

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s URL\n", argv[0]);
    return 2;
  }
  GError *error = NULL;
  if (!g_app_info_launch_default_for_uri(argv[1], NULL, &error)) {
    fprintf(stderr, "%s\n", error->message);
    g_error_free(error);
    return 1;
  }
  return 0;
}
