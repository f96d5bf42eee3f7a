/* The receiver's and the watch's GLib sources on a private bus: links come
 * through the main loop, an Open call is answered, and the bus ending
 * reaches the source's callback once and destroys the source. */
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <quorvel/host-glib.h>

/* The bundle's Info.plist carries this identifier and the Open call uses it as the bus name. The
   object path in that call, "/com/example/SourceTest", is the same name with slashes and is
   written out separately, so the two must change together. */
#define IDENTIFIER "com.example.SourceTest"

/* GLib hands each test a zeroed fixture, so the counters start at 0, `answered` at FALSE and `bus`
   at 0, which stands for no daemon running. */
typedef struct {
  gchar *folder;
  gchar *bundle;
  GPid bus;
  quorvel_host *host;
  GPtrArray *links;
  int ended;            /* QUORVEL_ERROR_BUS reports */
  int other_failures;   /* any other status */
  gboolean answered;    /* the Open call's reply came */
} Fixture;

/* Called by the library for a receiver's links. It stores copies, which the array owns and frees,
   so a test can compare them after the callback has returned. */
static void on_links(const char *const *urls, size_t count, const char *token, void *data) {
  (void)token;
  Fixture *f = data;
  for (size_t i = 0; i < count; ++i) g_ptr_array_add(f->links, g_strdup(urls[i]));
}

/* The watch's callback type has no token, so this adapts it to the same recording. */
static void on_urls(const char *const *urls, size_t count, void *data) {
  on_links(urls, count, NULL, data);
}

/* Only counts: the tests read `ended` to tell one report of the bus's end from several. */
static gboolean on_failed(quorvel_status status, const char *message, gpointer data) {
  Fixture *f = data;
  g_assert_nonnull(message);
  if (status == QUORVEL_ERROR_BUS) {
    ++f->ended;
  } else {
    ++f->other_failures;
  }
  /* The source must go after the bus has ended whatever this returns. */
  return G_SOURCE_CONTINUE;
}

/* A temporary home and a bundle named IDENTIFIER; with `bus`, a private
 * session bus. */
static void set_up(Fixture *f, gconstpointer bus) {
  f->folder = g_dir_make_tmp("quorvel-glib-XXXXXX", NULL);
  g_assert_nonnull(f->folder);
  f->bundle = g_build_filename(f->folder, "SourceTest.app", NULL);
  gchar *contents = g_build_filename(f->bundle, "Contents", NULL);
  g_assert_cmpint(g_mkdir_with_parents(contents, 0700), ==, 0);
  gchar *plist = g_build_filename(contents, "Info.plist", NULL);
  g_assert_true(g_file_set_contents(
      plist,
      "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>" IDENTIFIER
      "</string></dict></plist>",
      -1, NULL));
  /* The environment is set before the host is made, so that what it reads there leads into the
     temporary folder. Overwriting (TRUE) also replaces the values left by the previous test in
     this process. */
  g_setenv("HOME", f->folder, TRUE);
  gchar *data = g_build_filename(f->folder, "data", NULL);
  g_setenv("XDG_DATA_HOME", data, TRUE);
  /* Nothing listens at this path, so a test without a bus fails to connect instead of reaching the
     session bus of whoever runs it. */
  gchar *no_bus = g_strdup_printf("unix:path=%s/no-bus", f->folder);
  g_setenv("DBUS_SESSION_BUS_ADDRESS", no_bus, TRUE);
  if (bus != NULL) {
    /* With --nofork the daemon stays the spawned process, so `f->bus` is the process that end_bus
       must signal. As GLib is told not to reap it, its id cannot pass to another process in the
       meantime. */
    gchar *argv[] = {"dbus-daemon", "--session", "--nofork", "--print-address=1", NULL};
    gint out = -1;
    GError *error = NULL;
    g_assert_true(g_spawn_async_with_pipes(NULL, argv, NULL,
                                           G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD, NULL,
                                           NULL, &f->bus, NULL, &out, NULL, &error));
    g_assert_no_error(error);
    /* The daemon prints its address once it listens. */
    char address[1024];
    FILE *printed = fdopen(out, "r");
    g_assert_nonnull(fgets(address, sizeof address, printed));
    fclose(printed);
    /* fgets keeps the newline. strcspn gives its index, or the string's length when there is none,
       so the write stays within the string either way. */
    address[strcspn(address, "\n")] = '\0';
    g_setenv("DBUS_SESSION_BUS_ADDRESS", address, TRUE);
  }
  g_assert_cmpint(quorvel_host_new(NULL, &f->host, NULL), ==, QUORVEL_OK);
  f->links = g_ptr_array_new_with_free_func(g_free);
  g_free(no_bus);
  g_free(data);
  g_free(plist);
  g_free(contents);
}

/* Sends the signal without waiting for the daemon to exit, so callers turn the loop until the
   source notices. Zeroing `bus` keeps tear_down from signalling it again. */
static void end_bus(Fixture *f) {
  kill(f->bus, SIGTERM);
  g_spawn_close_pid(f->bus);
  f->bus = 0;
}

/* Each test has freed its receiver or watch by now, so the host they were made from can go. */
static void tear_down(Fixture *f, gconstpointer bus) {
  (void)bus;
  if (f->bus != 0) end_bus(f);
  quorvel_host_free(f->host);
  g_ptr_array_unref(f->links);
  gchar *argv[] = {"rm", "-rf", f->folder, NULL};
  g_spawn_sync(NULL, argv, NULL, G_SPAWN_SEARCH_PATH, NULL, NULL, NULL, NULL, NULL, NULL);
  g_free(f->bundle);
  g_free(f->folder);
}

/* Attaching gives the context a reference of its own. The caller keeps the first one, which lets
   it ask g_source_is_destroyed after the context has dropped the source, and must unref it. */
static GSource *attached(GSource *source, Fixture *f) {
  g_source_set_callback(source, G_SOURCE_FUNC(on_failed), f, NULL);
  g_source_attach(source, NULL);
  return source;
}

/* Turns the default context until `done` holds, for at most ten seconds. */
static gboolean iterate_until(gboolean (*done)(Fixture *), Fixture *f) {
  const gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
  while (!done(f) && g_get_monotonic_time() < deadline) {
    /* Not blocking keeps a silent source from holding the loop past the deadline; the 1 ms sleep
       keeps the loop from spinning. */
    g_main_context_iteration(NULL, FALSE);
    g_usleep(1000);
  }
  return done(f);
}

static gboolean has_ended(Fixture *f) { return f->ended > 0; }

static void a_receiver_without_a_bus_is_reported_ended_once(Fixture *f, gconstpointer bus) {
  (void)bus;
  char *argv[] = {"host", "quorvel://without-a-bus", NULL};
  quorvel_receiver *receiver = NULL;
  g_assert_cmpint(quorvel_receiver_new(f->host, f->bundle, 2, argv, on_links, f, &receiver, NULL),
                  ==, QUORVEL_OK);
  /* The link in argv arrives during quorvel_receiver_new, before any source exists or the loop has
     turned. */
  g_assert_cmpuint(f->links->len, ==, 1);
  GSource *source = attached(quorvel_receiver_source_new(receiver), f);
  g_assert_true(iterate_until(has_ended, f));
  /* A source without a descriptor is ready at every iteration, so one that survived its first
     report would push `ended` past 1 here. */
  for (int i = 0; i < 10; ++i) g_main_context_iteration(NULL, FALSE);
  g_assert_cmpint(f->ended, ==, 1);
  g_assert_cmpint(f->other_failures, ==, 0);
  g_assert_true(g_source_is_destroyed(source));
  g_source_unref(source);
  quorvel_receiver_free(receiver);
}

static void on_open_answered(GObject *connection, GAsyncResult *result, gpointer data) {
  Fixture *f = data;
  GError *error = NULL;
  GVariant *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(connection), result, &error);
  g_assert_no_error(error);
  g_variant_unref(reply);
  f->answered = TRUE;
}

static gboolean open_answered(Fixture *f) { return f->answered; }

static void a_receivers_source_answers_open_and_ends_with_the_bus(Fixture *f, gconstpointer bus) {
  (void)bus;
  char *argv[] = {"host", NULL};
  quorvel_receiver *receiver = NULL;
  g_assert_cmpint(quorvel_receiver_new(f->host, f->bundle, 1, argv, on_links, f, &receiver, NULL),
                  ==, QUORVEL_OK);
  GSource *source = attached(quorvel_receiver_source_new(receiver), f);

  /* Another connection of this user calls Open; the reply goes out from
   * the source's dispatch, with the loop waiting only to read. */
  /* Not the shared session connection, which would end this program when
   * the bus ends. */
  GError *error = NULL;
  GDBusConnection *caller = g_dbus_connection_new_for_address_sync(
      g_getenv("DBUS_SESSION_BUS_ADDRESS"),
      G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION,
      NULL, NULL, &error);
  g_assert_no_error(error);
  const char *urls[] = {"quorvel://by-open", NULL};
  /* The call is asynchronous because the receiver answers from this same thread's loop, which a
     blocking call would stall. "^as" takes the NULL-terminated array and the NULL after it makes
     an empty a{sv}. The 5000 ms limit is shorter than iterate_until's ten seconds, so a missing
     reply shows up as an error in on_open_answered. */
  g_dbus_connection_call(caller, IDENTIFIER, "/com/example/SourceTest",
                         "org.freedesktop.Application", "Open",
                         g_variant_new("(^asa{sv})", urls, NULL), NULL, G_DBUS_CALL_FLAGS_NONE,
                         5000, NULL, on_open_answered, f);
  g_assert_true(iterate_until(open_answered, f));
  g_assert_cmpuint(f->links->len, ==, 1);
  g_assert_cmpstr(g_ptr_array_index(f->links, 0), ==, "quorvel://by-open");
  g_dbus_connection_close_sync(caller, NULL, NULL);
  g_object_unref(caller);

  end_bus(f);
  g_assert_true(iterate_until(has_ended, f));
  for (int i = 0; i < 10; ++i) g_main_context_iteration(NULL, FALSE);
  g_assert_cmpint(f->ended, ==, 1);
  g_assert_true(g_source_is_destroyed(source));
  g_source_unref(source);
  quorvel_receiver_free(receiver);
}

/* Covers the source's other branch, which dispatches a watch instead of a receiver; no link is
   sent. */
static void a_watchs_source_ends_with_the_bus(Fixture *f, gconstpointer bus) {
  (void)bus;
  quorvel_watch *watch = NULL;
  g_assert_cmpint(quorvel_watch_new(f->host, f->bundle, on_urls, f, &watch, NULL), ==,
                  QUORVEL_OK);
  GSource *source = attached(quorvel_watch_source_new(watch), f);
  end_bus(f);
  g_assert_true(iterate_until(has_ended, f));
  for (int i = 0; i < 10; ++i) g_main_context_iteration(NULL, FALSE);
  g_assert_cmpint(f->ended, ==, 1);
  g_assert_true(g_source_is_destroyed(source));
  g_source_unref(source);
  quorvel_watch_free(watch);
}

int main(int argc, char **argv) {
  g_test_init(&argc, &argv, NULL);
  /* Only the address matters: set_up starts a daemon when the pointer is not NULL and never reads
     the value. */
  static const int with_bus = 1;
  g_test_add("/glib-source/a-receiver-without-a-bus-is-reported-ended-once", Fixture, NULL,
             set_up, a_receiver_without_a_bus_is_reported_ended_once, tear_down);
  g_test_add("/glib-source/a-receivers-source-answers-open-and-ends-with-the-bus", Fixture,
             &with_bus, set_up, a_receivers_source_answers_open_and_ends_with_the_bus,
             tear_down);
  g_test_add("/glib-source/a-watchs-source-ends-with-the-bus", Fixture, &with_bus, set_up,
             a_watchs_source_ends_with_the_bus, tear_down);
  return g_test_run();
}
