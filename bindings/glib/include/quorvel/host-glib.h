/* The host library's receiver and watch as GLib main-loop sources.
 *
 * A GTK, GApplication or plain GMainLoop host attaches the source to its
 * main context and gets its links through the callback it gave
 * quorvel_receiver_new (or quorvel_watch_new), called from that context: no
 * descriptor to watch, no poll events to re-read.
 *
 *   GSource *source = quorvel_receiver_source_new(receiver);
 *   g_source_set_callback(source, G_SOURCE_FUNC(on_ended), self, NULL);
 *   g_source_attach(source, NULL);
 *
 * The source borrows the receiver or watch: destroy the source
 * (g_source_destroy, or g_source_remove with its id) before freeing what it
 * dispatches. The library's threading rule holds: attach the source to the
 * context of the thread that uses the receiver.
 */
#ifndef QUORVEL_HOST_GLIB_H
#define QUORVEL_HOST_GLIB_H

#include <glib.h>

#include <quorvel/host.h>

G_BEGIN_DECLS

#if defined(__GNUC__)
#define QUORVEL_HOST_GLIB_API __attribute__((visibility("default")))
#else
#define QUORVEL_HOST_GLIB_API
#endif

/* The callback of a receiver's or a watch's source, set with
 * g_source_set_callback (cast with G_SOURCE_FUNC). It runs when a dispatch
 * fails: `status` and `message` say why (the message lives until the
 * callback returns). Links are never handed to it; they go to the callback
 * of the receiver or watch.
 *
 * QUORVEL_ERROR_BUS means the session bus has closed, or the receiver never
 * had one: the receiver or watch is done, and the source is destroyed
 * whatever the callback returns; a host usually ends here. For any other
 * status (a take that failed, whose URLs keep waiting for the next
 * broadcast), return G_SOURCE_CONTINUE to go on, G_SOURCE_REMOVE to stop.
 *
 * Without a callback, a failed take is logged with g_warning and the source
 * goes on, and the bus closing destroys the source without a word. */
typedef gboolean (*QuorvelSourceFunc)(quorvel_status status, const char *message,
                                      gpointer user_data);

/* A source that dispatches `receiver` whenever the bus has sent something.
 * A receiver without a bus (its descriptor is -1) is reported at the
 * first iteration as QUORVEL_ERROR_BUS, as if its bus had just closed, and
 * the source is then destroyed. The receiver must outlive the source.
 * Free with g_source_unref once attached. */
QUORVEL_HOST_GLIB_API GSource *quorvel_receiver_source_new(quorvel_receiver *receiver);

/* A source that dispatches `watch` whenever a broadcast arrives, for a host
 * that owns its bus name itself (GtkApplication, GApplication) and wants
 * only the request record. The watch must outlive the source. */
QUORVEL_HOST_GLIB_API GSource *quorvel_watch_source_new(quorvel_watch *watch);

G_END_DECLS

#endif /* QUORVEL_HOST_GLIB_H */
