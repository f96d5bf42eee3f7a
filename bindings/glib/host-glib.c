/* The receiver and the watch as GLib sources. See quorvel/host-glib.h. */
/* Before GLib's header, which gives a default. */
#define G_LOG_DOMAIN "Quorvel"

#include "quorvel/host-glib.h"

typedef struct {
  GSource source;
  /* Exactly one of the two is set. */
  quorvel_receiver *receiver;
  quorvel_watch *watch;
  /* The descriptor's tag in the source, NULL for a receiver without a bus. */
  gpointer tag;
} QuorvelSource;

static gboolean source_prepare(GSource *base, gint *timeout) {
  QuorvelSource *self = (QuorvelSource *)base;
  *timeout = -1;
  /* Without a bus there is nothing to wait for: dispatch reports it. */
  return self->tag == NULL;
}

static gboolean source_check(GSource *base) {
  QuorvelSource *self = (QuorvelSource *)base;
  return self->tag == NULL || g_source_query_unix_fd(base, self->tag) != 0;
}

static gboolean source_dispatch(GSource *base, GSourceFunc callback, gpointer user_data) {
  QuorvelSource *self = (QuorvelSource *)base;
  quorvel_error error = {QUORVEL_OK, {0}};
  const quorvel_status status = self->receiver != NULL
                                    ? quorvel_receiver_dispatch(self->receiver, &error)
                                    : quorvel_watch_dispatch(self->watch, &error);
  if (status == QUORVEL_OK) return G_SOURCE_CONTINUE;
  /* A closed bus ends the receiver for good: the source goes with it, and
   * the descriptor, which may no longer be open, is never polled again. */
  gboolean keep = status != QUORVEL_ERROR_BUS;
  if (callback != NULL) {
    /* Set with G_SOURCE_FUNC from a QuorvelSourceFunc, as the header says. */
    const QuorvelSourceFunc report = (QuorvelSourceFunc)(void (*)(void))callback;
    keep = report(status, error.message, user_data) && keep;
  } else if (keep) {
    g_warning("%s", error.message);
  }
  return keep;
}

static GSourceFuncs quorvel_source_funcs = {
    .prepare = source_prepare,
    .check = source_check,
    .dispatch = source_dispatch,
    .finalize = NULL,
};

static GSource *source_new(quorvel_receiver *receiver, quorvel_watch *watch, int fd,
                           const char *name) {
  GSource *base = g_source_new(&quorvel_source_funcs, sizeof(QuorvelSource));
  QuorvelSource *self = (QuorvelSource *)base;
  self->receiver = receiver;
  self->watch = watch;
  /* The descriptor only ever waits to read; a hang-up or an error wakes the
   * source too, and dispatch then says the bus has closed. */
  if (fd >= 0) self->tag = g_source_add_unix_fd(base, fd, G_IO_IN | G_IO_HUP | G_IO_ERR);
  g_source_set_static_name(base, name);
  return base;
}

GSource *quorvel_receiver_source_new(quorvel_receiver *receiver) {
  g_return_val_if_fail(receiver != NULL, NULL);
  return source_new(receiver, NULL, quorvel_receiver_poll_fd(receiver), "quorvel receiver");
}

GSource *quorvel_watch_source_new(quorvel_watch *watch) {
  g_return_val_if_fail(watch != NULL, NULL);
  return source_new(NULL, watch, quorvel_watch_fd(watch), "quorvel watch");
}
