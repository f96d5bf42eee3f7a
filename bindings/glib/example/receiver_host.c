/* A host on a plain GLib main loop, as a GTK application without
 * GtkApplication would be: the receiver keeps its single instance, and its
 * source, attached to the main context, hands on every link, whatever road
 * it took. A second start hands its links to the running instance and ends.
 *
 * Each link becomes a line "glib host: received <URL>" (with " with
 * activation token <token>" when one came) on standard output and, when
 * QUORVEL_DEMO_HOST_LOG names a file, at its end. It runs until SIGTERM or
 * SIGINT, or until the session bus goes away. */
#include <fcntl.h>
#include <glib-unix.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <quorvel/host-glib.h>

static void say(const char *line) {
  fprintf(stdout, "glib host: %s\n", line);
  fflush(stdout);
  const char *log = g_getenv("QUORVEL_DEMO_HOST_LOG");
  if (log == NULL || *log == '\0') return;
  gchar *text = g_strdup_printf("glib host: %s\n", line);
  const int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) {
    if (write(fd, text, strlen(text)) < 0) {
      /* A lost example line, nothing more. */
    }
    close(fd);
  }
  g_free(text);
}

/* Every road ends here; a window would be raised with the token. */
static void on_links(const char *const *urls, size_t count, const char *token,
                     void *user_data) {
  (void)user_data;
  for (size_t i = 0; i < count; ++i) {
    gchar *line = token != NULL
                      ? g_strdup_printf("received %s with activation token %s", urls[i], token)
                      : g_strdup_printf("received %s", urls[i]);
    say(line);
    g_free(line);
  }
}

static gboolean on_receiver_failed(quorvel_status status, const char *message,
                                   gpointer user_data) {
  if (status == QUORVEL_ERROR_BUS) {
    say("the session bus has gone");
    g_main_loop_quit(user_data);
    return G_SOURCE_REMOVE;
  }
  g_printerr("glib host: %s\n", message);
  return G_SOURCE_CONTINUE;
}

static gboolean on_quit_signal(gpointer user_data) {
  g_main_loop_quit(user_data);
  return G_SOURCE_CONTINUE;
}

int main(int argc, char **argv) {
  quorvel_error error;
  quorvel_host *host = NULL;
  if (quorvel_host_new(NULL, &host, &error) != QUORVEL_OK) {
    g_printerr("glib host: %s\n", error.message);
    return 1;
  }
  quorvel_receiver *receiver = NULL;
  switch (quorvel_receiver_new(host, NULL, argc, argv, on_links, NULL, &receiver, &error)) {
    case QUORVEL_OK:
      break;
    case QUORVEL_FORWARDED:
      say("handed its links to the running instance");
      quorvel_host_free(host);
      return 0;
    default:
      g_printerr("glib host: cannot receive links: %s\n", error.message);
      quorvel_host_free(host);
      return 1;
  }

  GMainLoop *loop = g_main_loop_new(NULL, FALSE);
  GSource *source = quorvel_receiver_source_new(receiver);
  g_source_set_callback(source, G_SOURCE_FUNC(on_receiver_failed), loop, NULL);
  g_source_attach(source, NULL);
  const guint term = g_unix_signal_add(SIGTERM, on_quit_signal, loop);
  const guint interrupt = g_unix_signal_add(SIGINT, on_quit_signal, loop);
  say("listening");
  g_main_loop_run(loop);

  g_source_remove(term);
  g_source_remove(interrupt);
  /* The source goes before the receiver it dispatches. */
  g_source_destroy(source);
  g_source_unref(source);
  quorvel_receiver_free(receiver);
  quorvel_host_free(host);
  g_main_loop_unref(loop);
  say("ends");
  return 0;
}
