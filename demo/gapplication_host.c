/* A host written against GLib's GApplication, as a GTK application would
 * be: URLs given on the command line arrive through the "open" signal (a
 * second start forwards them to the running instance), and recorded URLs
 * through the host library's watch, whose source sits in the GLib main
 * loop. Both end in one handler.
 *
 * Each URL becomes a line "gapplication host: opened <URL> (<how>)" on
 * standard output and, when QUORVEL_DEMO_HOST_LOG names a file, at its end.
 * It runs until SIGTERM or SIGINT. */
#include <fcntl.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <quorvel/host-glib.h>

typedef struct {
  GApplication *application;
  quorvel_host *host;
  quorvel_watch *watch;
  GSource *watch_source;
} Host;

/* Where every URL ends, however it came. */
static void open_url(const char *url, const char *how) {
  gchar *line = g_strdup_printf("gapplication host: opened %s (%s)\n", url, how);
  fputs(line, stdout);
  fflush(stdout);
  const char *log = g_getenv("QUORVEL_DEMO_HOST_LOG");
  if (log != NULL && *log != '\0') {
    const int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      if (write(fd, line, strlen(line)) < 0) {
        /* A lost demo line, nothing more. */
      }
      close(fd);
    }
  }
  g_free(line);
}

static void on_recorded_urls(const char *const *urls, size_t count, void *user_data) {
  (void)user_data;
  for (size_t i = 0; i < count; ++i) open_url(urls[i], "request record");
}

/* The watch's source gives up only when the bus has closed; a take that
 * failed leaves its URLs waiting for the next broadcast. */
static gboolean on_watch_failed(quorvel_status status, const char *message, gpointer user_data) {
  (void)status;
  (void)user_data;
  g_printerr("gapplication host: %s\n", message);
  return G_SOURCE_CONTINUE;
}

/* The first instance subscribes and takes what already waits. */
static void on_startup(GApplication *application, gpointer user_data) {
  Host *self = user_data;
  g_application_hold(application);
  quorvel_error error;
  if (quorvel_host_new(NULL, &self->host, &error) != QUORVEL_OK ||
      quorvel_watch_new(self->host, NULL, on_recorded_urls, self, &self->watch, &error) !=
          QUORVEL_OK) {
    g_printerr("gapplication host: cannot watch for URLs: %s\n", error.message);
    return;
  }
  self->watch_source = quorvel_watch_source_new(self->watch);
  g_source_set_callback(self->watch_source, G_SOURCE_FUNC(on_watch_failed), self, NULL);
  g_source_attach(self->watch_source, NULL);
}

static void on_open(GApplication *application, GFile **files, gint count, const gchar *hint,
                    gpointer user_data) {
  (void)application;
  (void)hint;
  (void)user_data;
  for (gint i = 0; i < count; ++i) {
    gchar *uri = g_file_get_uri(files[i]);
    open_url(uri, "argument");
    g_free(uri);
  }
}

static void on_activate(GApplication *application, gpointer user_data) {
  (void)application;
  (void)user_data;
  /* A window would be presented here. */
}

static gboolean on_quit_signal(gpointer user_data) {
  g_application_quit(G_APPLICATION(user_data));
  return G_SOURCE_REMOVE;
}

int main(int argc, char **argv) {
  Host self = {0};
  self.application = g_application_new("org.example.QuorvelGApplicationHost",
                                       G_APPLICATION_HANDLES_OPEN);
  g_signal_connect(self.application, "startup", G_CALLBACK(on_startup), &self);
  g_signal_connect(self.application, "activate", G_CALLBACK(on_activate), &self);
  g_signal_connect(self.application, "open", G_CALLBACK(on_open), &self);
  g_unix_signal_add(SIGTERM, on_quit_signal, self.application);
  g_unix_signal_add(SIGINT, on_quit_signal, self.application);
  const int status = g_application_run(self.application, argc, argv);
  if (self.watch_source != NULL) {
    g_source_destroy(self.watch_source);
    g_source_unref(self.watch_source);
  }
  quorvel_watch_free(self.watch);
  quorvel_host_free(self.host);
  g_object_unref(self.application);
  return status;
}
