/* The host application's side of the Quorvel launcher, as a C library.
 *
 * The launcher hands a URL to a host application in one of three ways: to
 * the running instance with org.freedesktop.Application.Open on the
 * application's bus name, as a command-line argument of a new start, or as a
 * request record in a shared store, followed by a broadcast on the session
 * bus when the application already runs. The receiver takes all three and
 * keeps a single instance; the watch takes only the records. The library
 * also keeps the scheme registry through which the host sends schemes to
 * other applications.
 *
 * Every function returns QUORVEL_OK or an error code, and fills the
 * caller's `quorvel_error`, when one is given, with the code and a message.
 * Nothing is printed and nothing is global: each `quorvel_host` is
 * independent. A `quorvel_host` and the objects made from it are used from
 * one thread at a time. Functions that rewrite the store wait for its lock
 * for at most about ten seconds.
 *
 * Taking URLs: quorvel_take_handled, the watch and the receiver (its start
 * and its dispatch) never let a URL leave the store before it has been handed to the host's
 * code: they run their handler or callback first and remove the URLs after
 * it returns, so that a host killed at any moment finds each URL handled
 * or still waiting (at least once: one killed between the two finds it
 * again). quorvel_take returns its URLs to the caller after they have left
 * the store; they are then the caller's, and what it cannot handle it
 * gives back with quorvel_put_back.
 */
#ifndef QUORVEL_HOST_H
#define QUORVEL_HOST_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define QUORVEL_HOST_API __attribute__((visibility("default")))
#else
#define QUORVEL_HOST_API
#endif

typedef enum quorvel_status {
  QUORVEL_OK = 0,
  /* An argument is missing or malformed: a null pointer, a relative bundle
   * path, a scheme that is not one. */
  QUORVEL_ERROR_INVALID_ARGUMENT = 1,
  /* The store has no place: no data folder, or no group container. */
  QUORVEL_ERROR_NO_STORE = 2,
  /* Another program held the store's lock for too long; try again later. */
  QUORVEL_ERROR_LOCKED = 3,
  /* The store could not be read, kept or written. */
  QUORVEL_ERROR_STORE = 4,
  /* The scheme has no registration to remove. */
  QUORVEL_ERROR_NOT_REGISTERED = 5,
  /* The session bus cannot be reached, or it closed. */
  QUORVEL_ERROR_BUS = 6,
  /* Memory ran out. */
  QUORVEL_ERROR_NO_MEMORY = 7,
  /* Not an error: another instance of the application runs and now has
   * this one's URLs (see quorvel_receiver_new). The caller can end. */
  QUORVEL_FORWARDED = 8,
  /* Since: 0.2. An argument meant as a link is not a URI reference, even
   * read as the launcher reads its own arguments; the message names it
   * (shortened). Nothing was handed on or forwarded. */
  QUORVEL_ERROR_INVALID_LINK = 9,
  /* Since: 0.2. This process already holds the receiver of the
   * application: a second one here would only wait for the first. */
  QUORVEL_ERROR_ALREADY_RECEIVING = 10
} quorvel_status;

/* What went wrong: the code again, and a message in English for a log or a
 * dialog: one line, with any control character of what it quotes written
 * as \xNN, cut to fit on a whole UTF-8 sequence and a whole \xNN, and
 * always ended by a NUL. The message lives in the caller's struct and
 * nowhere else: it stays as it is until the caller passes the struct to
 * another call, and the library keeps no pointer into it. A call that
 * succeeds leaves an empty message and QUORVEL_OK. */
typedef struct quorvel_error {
  quorvel_status code;
  char message[1024];
} quorvel_error;

/* Since: 0.2. The name of `status` as written in this header
 * ("QUORVEL_OK", "QUORVEL_ERROR_BUS", ...), or "QUORVEL_UNKNOWN_STATUS" for
 * a value this library does not know. A static string: never free it. */
QUORVEL_HOST_API const char *quorvel_status_name(quorvel_status status);

/* Since: 0.2. Frees a string the library handed over (the path of
 * quorvel_main_bundle_path); NULL is fine. free() stays valid for them too;
 * this one is for callers that do not share the library's C runtime, such
 * as bindings. Lists and registrations have their own functions
 * (quorvel_strings_clear, quorvel_registrations_free). */
QUORVEL_HOST_API void quorvel_string_free(char *string);

/* A list of strings, each owned by the list. Free with
 * quorvel_strings_clear. */
typedef struct quorvel_strings {
  char **items;
  size_t count;
} quorvel_strings;

/* Frees the strings and leaves the list empty; an empty or zeroed list is
 * fine. */
QUORVEL_HOST_API void quorvel_strings_clear(quorvel_strings *strings);

/* The library's version, "MAJOR.MINOR.PATCH". */
QUORVEL_HOST_API const char *quorvel_host_version(void);

/* One host's view of the shared store. */
typedef struct quorvel_host quorvel_host;

/* Opens the stores of `group`, the application group shared with the
 * launcher; NULL takes the group the library was built for. Touches no
 * file. Free with quorvel_host_free. */
QUORVEL_HOST_API quorvel_status quorvel_host_new(const char *group, quorvel_host **host,
                                                 quorvel_error *error);
QUORVEL_HOST_API void quorvel_host_free(quorvel_host *host);

/* The bundle of the calling program: the folder three levels above its
 * executable when that lies in <bundle>/Contents/MacOS, else the
 * executable's folder. Free the result with quorvel_string_free (or
 * free()). */
QUORVEL_HOST_API quorvel_status quorvel_main_bundle_path(char **path, quorvel_error *error);

/* The size of a buffer that holds any entry key with its final NUL. */
#define QUORVEL_ENTRY_KEY_SIZE 17

/* The key under which the launcher files the request record of the
 * application bundle at `bundle_path`, written into `key`. A path through
 * symbolic links is keyed as the path they lead to. Inside an AppImage
 * ($APPDIR and $APPIMAGE set), when both the calling program's bundle and
 * `bundle_path` lie in the mount $APPDIR, the key is made from $APPIMAGE
 * followed by the bundle's path inside the mount, as the launcher makes it,
 * so that every run of the image finds the same records. */
QUORVEL_HOST_API quorvel_status quorvel_entry_key(const char *bundle_path,
                                                  char key[QUORVEL_ENTRY_KEY_SIZE],
                                                  quorvel_error *error);

/* Takes every URL waiting for the application bundle at `bundle_path`
 * (NULL: the calling program's bundle), oldest first, into `urls`, which
 * must be empty. The record is read and removed in one locked rewrite of the
 * store that the launcher writes for the application: the group container's
 * when a registration marks it sandboxed, else the host's. A URL is taken
 * once; on error none is taken and they keep waiting. A missing store holds
 * nothing, and is not created; a store that exists but cannot be read (a
 * failed read, or bytes that are no property list) is QUORVEL_ERROR_STORE,
 * never an empty list, and is left as it is. The URLs have left the store
 * when this returns: a caller that may end before it has handled them
 * uses quorvel_take_handled, or puts them back with quorvel_put_back. */
QUORVEL_HOST_API quorvel_status quorvel_take(quorvel_host *host, const char *bundle_path,
                                             quorvel_strings *urls, quorvel_error *error);

/* Called with the URLs waiting, oldest first, while they are still in the
 * store; returns how many of them, from the first, it has handled (shown,
 * written out, kept by the host): those leave the store after it returns,
 * and the rest keep waiting for the next take. The strings are freed when
 * it returns. */
typedef size_t (*quorvel_urls_handler)(const char *const *urls, size_t count, void *user_data);

/* Takes what waits for the application bundle at `bundle_path` (NULL: the
 * calling program's bundle), as quorvel_take reads it, handing each URL on
 * before it leaves the store: reads the record under the store's lock, runs
 * `handler` with its URLs (not when none wait), then removes those handled
 * in a second locked rewrite that keeps whatever was recorded or put back
 * in between. A process killed at any moment leaves each URL handled or
 * still waiting; one killed between the handler and the removal hands the
 * URL on again at the next take. An error reading the store is reported
 * without calling the handler; an error removing what was handled is
 * reported after it, and those URLs are handed on again later. */
QUORVEL_HOST_API quorvel_status quorvel_take_handled(quorvel_host *host, const char *bundle_path,
                                                     quorvel_urls_handler handler,
                                                     void *user_data, quorvel_error *error);

/* Puts `count` URLs taken from the application bundle at `bundle_path`
 * (NULL: the calling program's bundle) back at the front of its record,
 * oldest first and ahead of any URL recorded since, in one locked rewrite
 * of the store that quorvel_take reads first for it. For URLs taken but not
 * handled, such as those a take could not pass on: the next take returns
 * them first. None is dropped, whatever the record's usual limit. On error
 * none is put back, and they are the caller's to report. */
QUORVEL_HOST_API quorvel_status quorvel_put_back(quorvel_host *host, const char *bundle_path,
                                                 const char *const *urls, size_t count,
                                                 quorvel_error *error);

/* Called with URLs waiting in the store, oldest first; they are the
 * callee's to handle and are freed when it returns. The watch removes them
 * from the store only after it returns. */
typedef void (*quorvel_urls_callback)(const char *const *urls, size_t count, void *user_data);

/* A subscription to the launcher's broadcast on the session bus. */
typedef struct quorvel_watch quorvel_watch;

/* Subscribes to the broadcast for the application bundle at `bundle_path`
 * (NULL: the calling program's bundle), then takes what already waits, so
 * that nothing sent in between is missed: `callback` runs before this
 * returns when URLs wait. Later URLs arrive through quorvel_watch_dispatch.
 * Each batch is handed to `callback` before it leaves the store (see
 * "Taking URLs" above); when the removal fails after the callback, the
 * call reports it and those URLs come again with the next take.
 * `host` must outlive the watch. On any error no watch is made, and URLs
 * that could not be taken keep waiting. */
QUORVEL_HOST_API quorvel_status quorvel_watch_new(quorvel_host *host, const char *bundle_path,
                                                  quorvel_urls_callback callback,
                                                  void *user_data, quorvel_watch **watch,
                                                  quorvel_error *error);
QUORVEL_HOST_API void quorvel_watch_free(quorvel_watch *watch);

/* The descriptor to poll, and the poll(2) events to wait for on it. Add it
 * to any main loop (g_unix_fd_add, QSocketNotifier, uv_poll) and call
 * quorvel_watch_dispatch when it is ready. Both stay the same for the life
 * of the watch: it only ever waits to read (POLLIN). Once a dispatch has
 * returned QUORVEL_ERROR_BUS, the descriptor is closed and this returns -1
 * (and the events 0). */
QUORVEL_HOST_API int quorvel_watch_fd(const quorvel_watch *watch);
QUORVEL_HOST_API short quorvel_watch_events(const quorvel_watch *watch);

/* Reads what the bus has sent without waiting; for each batch of
 * broadcasts, takes the waiting URLs and hands them to the callback.
 * QUORVEL_ERROR_BUS once the bus has closed: the watch is then done. A take
 * that fails leaves its URLs waiting for the next broadcast or take. */
QUORVEL_HOST_API quorvel_status quorvel_watch_dispatch(quorvel_watch *watch,
                                                       quorvel_error *error);

/* Called with links that arrived by one road, oldest first, with the
 * desktop's activation token that came with them (the Wayland
 * XDG_ACTIVATION_TOKEN, else the X11 startup id), or NULL when none came;
 * pass it on when raising a window for them. Everything is the callee's to
 * handle and is freed when it returns; links it cannot handle now it may
 * hand back with quorvel_receiver_put_back before it returns. The callback
 * must not free the receiver. */
typedef void (*quorvel_links_callback)(const char *const *urls, size_t count,
                                       const char *activation_token, void *user_data);

/* A single instance of the application on the session bus, and every link
 * sent to it. */
typedef struct quorvel_receiver quorvel_receiver;

/* Makes this process the application's single instance, or hands its links
 * to the instance that already runs.
 *
 * The application's name on the session bus is the CFBundleIdentifier of
 * the bundle at `bundle_path` (NULL: the calling program's bundle), from its
 * Contents/Info.plist; QUORVEL_ERROR_INVALID_ARGUMENT, with a message that
 * says why, when it has none or it is not a valid D-Bus name.
 *
 * The links of `argv` are argv[1] to argv[argc - 1], except empty ones and
 * options (starting with '-'; the launcher never passes a link that starts
 * with '-'). Each is read as the launcher reads its own arguments (raw
 * spaces and non-ASCII bytes percent-encoded) and handed on as that text,
 * whether or not it has a scheme ("notes/today" and "//server/share" are
 * links too, as the launcher delivers them). One that is still not a URI
 * reference (RFC 3986) is QUORVEL_ERROR_INVALID_LINK, in a first start and
 * a second alike, before anything is handed on or sent: pass only the
 * arguments meant as links. This process's activation token is read from
 * XDG_ACTIVATION_TOKEN, else DESKTOP_STARTUP_ID; the environment is left as
 * it is, for the toolkit that presents the first window.
 *
 * When the name is free, this process owns it and serves
 * org.freedesktop.Application (Open, Activate, ActivateAction; only from
 * processes of the same user, since URLs may carry sign-in codes) at the
 * identifier's object path (dots as slashes, '-' as '_'), and listens for
 * the launcher's broadcast. Before this returns, `callback` gets the links
 * of `argv` with this process's token, then the URLs waiting in the request
 * record, then those of Open calls that arrived meanwhile. Later links
 * arrive through quorvel_receiver_dispatch. Each link is handed once: an
 * Open call's texts, as sent, only from the call; the record's only from a
 * locked take, and removed from the record after the callback returned (a
 * process killed in between gets them again at its next start).
 * `*receiver` is filled before the callback first runs, so
 * that it can hand links back (since 0.2). `host` must outlive the
 * receiver.
 *
 * A record that cannot be taken (its store locked by another program for
 * over ten seconds, unreadable, or not writable) does not stop the start
 * (since 0.2): the links of `argv` are handed on all the same, the record
 * keeps waiting, QUORVEL_OK is returned, and quorvel_receiver_record_status
 * says what failed. The record is tried again on the next broadcast or
 * Activate call.
 *
 * When another instance owns the name, the links of `argv` go to it with
 * Open, carrying this process's token, and QUORVEL_FORWARDED is returned
 * with no receiver and no callback, so that the caller can end. With no
 * links, the running instance is sent Activate (since 0.2), on which it
 * takes its record: a link recorded for it while it started is not left
 * waiting. When that instance does not answer (it ended meanwhile), the
 * name is asked for once more. When it does not answer within 25 seconds in
 * all, or refuses, QUORVEL_ERROR_BUS, and the links are not handed
 * anywhere. When the instance is this very process (a receiver of this
 * application made earlier and not freed), QUORVEL_ERROR_ALREADY_RECEIVING
 * at once, and nothing is sent.
 *
 * Without a session bus, the links of `argv` and the record are handed over
 * as above and QUORVEL_OK is returned; the receiver's descriptors are then
 * -1.
 *
 * On any error no receiver is made and nothing has been handed on: the
 * record keeps waiting. */
QUORVEL_HOST_API quorvel_status quorvel_receiver_new(quorvel_host *host, const char *bundle_path,
                                                     int argc, char **argv,
                                                     quorvel_links_callback callback,
                                                     void *user_data,
                                                     quorvel_receiver **receiver,
                                                     quorvel_error *error);

/* Since: 0.2. The descriptor for a main loop: watch it once for POLLIN
 * (g_unix_fd_add with G_IO_IN, one QSocketNotifier::Read, uv_poll with
 * UV_READABLE) and call quorvel_receiver_dispatch whenever it is readable.
 * The events to wait for never change, and the descriptor stays the same
 * for the life of the receiver. When the bus closes, it turns readable and
 * the dispatch returns QUORVEL_ERROR_BUS: stop watching it then. It wraps
 * the bus's socket (an epoll descriptor): replies that could not be written
 * at once are written by later dispatches, without the loop asking for
 * POLLOUT. -1 for a receiver without a bus, and for NULL. Owned by the
 * receiver: do not close it. */
QUORVEL_HOST_API int quorvel_receiver_poll_fd(const quorvel_receiver *receiver);

/* The bus's own socket, -1 for a receiver without a bus or once the bus has
 * closed, and the poll(2) events to wait for on it. The events change (a
 * reply waiting to be written asks for POLLOUT): read them again before each
 * poll. quorvel_receiver_poll_fd spares a loop that. */
QUORVEL_HOST_API int quorvel_receiver_fd(const quorvel_receiver *receiver);
QUORVEL_HOST_API short quorvel_receiver_events(const quorvel_receiver *receiver);

/* Handles what the bus has sent, without waiting: hands on the texts of
 * each Open call, and for each batch of broadcasts and Activate calls,
 * takes the record and hands on what waited. QUORVEL_ERROR_BUS once the bus
 * has closed (the receiver is then done), and for a receiver without a bus.
 * A take that fails leaves its URLs waiting for the next broadcast, and
 * returns its error (also kept for quorvel_receiver_record_status).
 *
 * Called from inside the links callback, as a main loop that the callback
 * runs (a modal dialog's) calls it, it handles nothing and returns
 * QUORVEL_OK: the call that ran the callback hands on what arrived
 * meanwhile once the callback has returned. Until then the poll descriptor
 * is not readable and quorvel_receiver_events is 0, so that such a loop
 * does not spin (poll(2) still reports a hang-up of quorvel_receiver_fd,
 * should the bus close meanwhile). */
QUORVEL_HOST_API quorvel_status quorvel_receiver_dispatch(quorvel_receiver *receiver,
                                                          quorvel_error *error);

/* Since: 0.2. Hands back `count` links that the receiver handed on and the
 * host could not handle, such as those of a callback that failed. Callable
 * from inside the links callback and after it.
 *
 * They go to the front of the application's request record, oldest first,
 * ahead of anything recorded since, and come again on the receiver's next
 * take: the next broadcast or Activate call that a dispatch handles, or the
 * next start of the application. Handing back never starts a take itself,
 * so a callback that always fails does not make the receiver spin: its
 * links wait for the next event. Put back from inside a callback, they are
 * written once the receiver's call that ran the callback (quorvel_receiver_new
 * or quorvel_receiver_dispatch) has finished its take, so that take cannot
 * hand them straight back.
 *
 * When the record cannot be written, the receiver keeps them itself and
 * hands them first on its next take, while it lives; the failure is then
 * told by quorvel_receiver_record_status. QUORVEL_OK once the receiver has
 * them; on error (a null or missing argument, no memory) none is taken back
 * and they stay the caller's. */
QUORVEL_HOST_API quorvel_status quorvel_receiver_put_back(quorvel_receiver *receiver,
                                                          const char *const *urls, size_t count,
                                                          quorvel_error *error);

/* Since: 0.2. How the receiver's last use of its request record went (a
 * take, or the writing of links handed back): QUORVEL_OK, or its error,
 * with the message in `error` when given. A failure does not end the
 * receiver: the record keeps waiting and is tried again on the next take. */
QUORVEL_HOST_API quorvel_status quorvel_receiver_record_status(const quorvel_receiver *receiver,
                                                               quorvel_error *error);

/* Closes the connection, which gives up the name. Links handed back that
 * the record could not take yet are tried once more, and are lost when it
 * still cannot. NULL is fine. */
QUORVEL_HOST_API void quorvel_receiver_free(quorvel_receiver *receiver);

/* One entry of the scheme registry. */
typedef struct quorvel_registration {
  char *scheme;
  char *bundle_path;
  int sandboxed;
} quorvel_registration;

/* Registers the application bundle at `bundle_path` (absolute) for
 * `scheme` (RFC 3986: a letter, then letters, digits, "+", "-" or "."),
 * replacing any registration of the scheme, in one locked rewrite. The
 * scheme is stored in lower case, and the path with its symbolic links
 * followed. The
 * launcher then sends the scheme's URLs there; `sandboxed` makes it record
 * them in the group container's store. */
QUORVEL_HOST_API quorvel_status quorvel_scheme_add(quorvel_host *host, const char *scheme,
                                                   const char *bundle_path, int sandboxed,
                                                   quorvel_error *error);

/* Removes the registration of `scheme`, in one locked rewrite;
 * QUORVEL_ERROR_NOT_REGISTERED when there is none. */
QUORVEL_HOST_API quorvel_status quorvel_scheme_remove(quorvel_host *host, const char *scheme,
                                                      quorvel_error *error);

/* Every registration the launcher would follow, in the registry's order.
 * Free with quorvel_registrations_free. */
QUORVEL_HOST_API quorvel_status quorvel_scheme_list(quorvel_host *host,
                                                    quorvel_registration **registrations,
                                                    size_t *count, quorvel_error *error);
QUORVEL_HOST_API void quorvel_registrations_free(quorvel_registration *registrations,
                                                 size_t count);

#ifdef __cplusplus
}
#endif

#endif /* QUORVEL_HOST_H */
