/* The receiver of libquorvel-host on Node's own event loop.
 *
 * The receiver's descriptor is watched with uv_poll on the loop of the
 * environment that made it, so links arrive between other callbacks of the
 * program, as any I/O does, and the loop stays alive while the receiver
 * listens. JavaScript sees three functions handed to start(): one for the
 * links of each road, one for the end of the session bus, one for a
 * dispatch that failed without ending it. Queueing until a listener is
 * attached, and putting back the links of a listener that threw, live in
 * index.js, where the listeners are. */
#define NAPI_VERSION 8
#include <node_api.h>
#include <uv.h>

#include <stdlib.h>
#include <string.h>

#include <quorvel/host.h>

typedef struct Receiver {
  napi_env env;
  quorvel_host *host;
  quorvel_receiver *receiver; /* NULL once closed */
  uv_poll_t poll;
  int polling;
  /* The uv handle and the JavaScript external each hold the struct; it is
   * freed when both have let go. */
  int handle_closed;
  int finalized;
  /* Set while the library runs a callback of ours: the receiver must not
   * be freed under it, so close() waits for the dispatch to return. */
  int dispatching;
  int close_requested;
  /* Whether cleanup_hook is registered: a receiver closed any other way
   * removes it, since the struct may be gone by the environment's end. */
  int hooked;
  napi_ref on_links;
  napi_ref on_close;
  napi_ref on_error;
  napi_ref resource;
  napi_async_context async;
  /* An exception a callback left, raised once the library has returned. */
  napi_ref pending_exception;
} Receiver;

/* Throws an Error whose code is the status's name, as Node's own errors
 * carry one, with the library's message. */
static void throw_status(napi_env env, quorvel_status status, const char *message) {
  napi_value code, text, error, number;
  if (napi_create_string_utf8(env, quorvel_status_name(status), NAPI_AUTO_LENGTH, &code) != napi_ok ||
      napi_create_string_utf8(env, message, NAPI_AUTO_LENGTH, &text) != napi_ok ||
      napi_create_error(env, code, text, &error) != napi_ok ||
      napi_create_int32(env, (int32_t)status, &number) != napi_ok ||
      napi_set_named_property(env, error, "status", number) != napi_ok) {
    napi_throw_error(env, NULL, message);
    return;
  }
  napi_throw(env, error);
}

static void throw_type_error(napi_env env, const char *message) {
  napi_throw_type_error(env, "ERR_INVALID_ARG_TYPE", message);
}

/* A JavaScript string as a new NUL-terminated UTF-8 string; NULL with an
 * exception pending when it is none or memory ran out. */
static char *utf8_of(napi_env env, napi_value value) {
  size_t length = 0;
  if (napi_get_value_string_utf8(env, value, NULL, 0, &length) != napi_ok) {
    throw_type_error(env, "expected a string");
    return NULL;
  }
  char *text = malloc(length + 1);
  if (text == NULL) {
    napi_throw_error(env, "QUORVEL_ERROR_NO_MEMORY", "memory ran out");
    return NULL;
  }
  napi_get_value_string_utf8(env, value, text, length + 1, &length);
  if (strlen(text) != length) {
    free(text);
    throw_type_error(env, "a string given to the receiver holds a NUL character");
    return NULL;
  }
  return text;
}

/* Strings of a JavaScript array, with a NULL after the last. */
typedef struct {
  char **items;
  uint32_t count;
} Texts;

static void texts_free(Texts *texts) {
  for (uint32_t i = 0; i < texts->count; ++i) free(texts->items[i]);
  free(texts->items);
  texts->items = NULL;
  texts->count = 0;
}

static int texts_of(napi_env env, napi_value array, Texts *texts) {
  texts->items = NULL;
  texts->count = 0;
  bool is_array = false;
  uint32_t length = 0;
  if (napi_is_array(env, array, &is_array) != napi_ok || !is_array ||
      napi_get_array_length(env, array, &length) != napi_ok) {
    throw_type_error(env, "expected an array of strings");
    return 0;
  }
  texts->items = calloc((size_t)length + 1, sizeof(char *));
  if (texts->items == NULL) {
    napi_throw_error(env, "QUORVEL_ERROR_NO_MEMORY", "memory ran out");
    return 0;
  }
  for (uint32_t i = 0; i < length; ++i) {
    napi_value item;
    if (napi_get_element(env, array, i, &item) != napi_ok) {
      texts_free(texts);
      return 0;
    }
    texts->items[i] = utf8_of(env, item);
    if (texts->items[i] == NULL) {
      texts_free(texts);
      return 0;
    }
    texts->count = i + 1;
  }
  return 1;
}

static void release(Receiver *self) {
  if (self->handle_closed && self->finalized) free(self);
}

static void on_handle_closed(uv_handle_t *handle) {
  Receiver *self = handle->data;
  self->handle_closed = 1;
  release(self);
}

static void delete_ref(napi_env env, napi_ref *ref) {
  if (*ref != NULL) napi_delete_reference(env, *ref);
  *ref = NULL;
}

static void cleanup_hook(void *data);

/* Stops watching and gives up the bus name. The struct outlives this for
 * the uv handle's close and the external's finalizer. */
static void close_receiver(Receiver *self) {
  if (self->dispatching) {
    self->close_requested = 1;
    return;
  }
  if (self->hooked) {
    napi_remove_env_cleanup_hook(self->env, cleanup_hook, self);
    self->hooked = 0;
  }
  if (self->polling) {
    uv_poll_stop(&self->poll);
    uv_close((uv_handle_t *)&self->poll, on_handle_closed);
    self->polling = 0;
  }
  quorvel_receiver_free(self->receiver);
  self->receiver = NULL;
  quorvel_host_free(self->host);
  self->host = NULL;
  napi_env env = self->env;
  delete_ref(env, &self->on_links);
  delete_ref(env, &self->on_close);
  delete_ref(env, &self->on_error);
  delete_ref(env, &self->pending_exception);
  if (self->async != NULL) napi_async_destroy(env, self->async);
  self->async = NULL;
  delete_ref(env, &self->resource);
}

/* Calls `function`; returns 0 when it threw, keeping the first exception
 * to raise once the library has returned. */
static int call(Receiver *self, napi_ref function, size_t argc, napi_value *argv) {
  napi_env env = self->env;
  napi_value callee, global, ignored;
  if (function == NULL || napi_get_reference_value(env, function, &callee) != napi_ok ||
      napi_get_global(env, &global) != napi_ok) {
    return 0;
  }
  if (napi_call_function(env, global, callee, argc, argv, &ignored) == napi_ok) return 1;
  bool pending = false;
  napi_is_exception_pending(env, &pending);
  if (pending) {
    napi_value exception;
    napi_get_and_clear_last_exception(env, &exception);
    if (self->pending_exception == NULL) {
      napi_create_reference(env, exception, 1, &self->pending_exception);
    }
  }
  return 0;
}

/* The library's links callback: hands the links to JavaScript. Should that
 * fail (index.js catches its listeners' errors, so only a fault of its own
 * or an exhausted heap gets here), the links go back to the record rather
 * than being lost with the exception. */
static void on_links(const char *const *urls, size_t count, const char *token, void *data) {
  Receiver *self = data;
  napi_env env = self->env;
  napi_handle_scope scope;
  if (napi_open_handle_scope(env, &scope) != napi_ok) return;
  napi_value array = NULL, token_value = NULL;
  int made = napi_create_array_with_length(env, count, &array) == napi_ok;
  for (size_t i = 0; made && i < count; ++i) {
    napi_value url;
    made = napi_create_string_utf8(env, urls[i], NAPI_AUTO_LENGTH, &url) == napi_ok &&
           napi_set_element(env, array, (uint32_t)i, url) == napi_ok;
  }
  if (made) {
    made = token == NULL ? napi_get_null(env, &token_value) == napi_ok
                         : napi_create_string_utf8(env, token, NAPI_AUTO_LENGTH, &token_value) ==
                               napi_ok;
  }
  napi_value argv[2] = {array, token_value};
  if (!made || !call(self, self->on_links, 2, argv)) {
    /* The library fills the receiver in before the first callback. */
    if (self->receiver != NULL) quorvel_receiver_put_back(self->receiver, urls, count, NULL);
  }
  napi_close_handle_scope(env, scope);
}

static void dispatch(Receiver *self) {
  napi_env env = self->env;
  napi_handle_scope handles;
  if (napi_open_handle_scope(env, &handles) != napi_ok) return;
  napi_value resource;
  napi_callback_scope scope = NULL;
  /* A callback scope runs the microtasks and next-tick callbacks that the
   * listeners queued once the dispatch is over, as for Node's own I/O. */
  if (napi_get_reference_value(env, self->resource, &resource) == napi_ok) {
    napi_open_callback_scope(env, resource, self->async, &scope);
  }
  /* Held until the scope is closed: close() from a listener only asks. */
  self->dispatching = 1;
  quorvel_error error;
  const quorvel_status status = quorvel_receiver_dispatch(self->receiver, &error);
  if (self->pending_exception != NULL) {
    napi_value exception;
    napi_get_reference_value(env, self->pending_exception, &exception);
    delete_ref(env, &self->pending_exception);
    napi_fatal_exception(env, exception);
  }
  if (status == QUORVEL_ERROR_BUS) {
    /* The session ended: the receiver is done, whatever the listener does. */
    self->close_requested = 1;
    if (self->polling) uv_poll_stop(&self->poll);
    call(self, self->on_close, 0, NULL);
  } else if (status != QUORVEL_OK && !self->close_requested) {
    napi_value code, text, value;
    if (napi_create_string_utf8(env, quorvel_status_name(status), NAPI_AUTO_LENGTH, &code) ==
            napi_ok &&
        napi_create_string_utf8(env, error.message, NAPI_AUTO_LENGTH, &text) == napi_ok &&
        napi_create_error(env, code, text, &value) == napi_ok) {
      call(self, self->on_error, 1, &value);
    }
  }
  if (scope != NULL) napi_close_callback_scope(env, scope);
  napi_close_handle_scope(env, handles);
  self->dispatching = 0;
  if (self->close_requested) close_receiver(self);
}

static void on_readable(uv_poll_t *poll, int status, int events) {
  (void)events;
  Receiver *self = poll->data;
  if (self->receiver == NULL) return;
  /* An error on the descriptor is the bus's end too: dispatch says so. */
  (void)status;
  dispatch(self);
}

static void finalize(napi_env env, void *data, void *hint) {
  (void)env;
  (void)hint;
  Receiver *self = data;
  close_receiver(self);
  self->finalized = 1;
  release(self);
}

static void cleanup_hook(void *data) {
  Receiver *self = data;
  self->hooked = 0;
  close_receiver(self);
}

static Receiver *receiver_of(napi_env env, napi_value value) {
  void *data = NULL;
  if (napi_get_value_external(env, value, &data) != napi_ok || data == NULL) {
    throw_type_error(env, "expected a receiver handle");
    return NULL;
  }
  return data;
}

/* start(bundle: string | null, argv: string[], onLinks, onClose, onError)
 *   -> { forwarded: true } | { forwarded: false, handle, listening } */
static napi_value start(napi_env env, napi_callback_info info) {
  size_t argc = 5;
  napi_value args[5];
  if (napi_get_cb_info(env, info, &argc, args, NULL, NULL) != napi_ok || argc != 5) {
    throw_type_error(env, "start(bundle, argv, onLinks, onClose, onError)");
    return NULL;
  }
  napi_valuetype bundle_type;
  napi_typeof(env, args[0], &bundle_type);
  char *bundle = NULL;
  if (bundle_type != napi_null && bundle_type != napi_undefined) {
    bundle = utf8_of(env, args[0]);
    if (bundle == NULL) return NULL;
  }
  Texts argv;
  if (!texts_of(env, args[1], &argv)) {
    free(bundle);
    return NULL;
  }
  Receiver *self = calloc(1, sizeof *self);
  if (self == NULL) {
    free(bundle);
    texts_free(&argv);
    napi_throw_error(env, "QUORVEL_ERROR_NO_MEMORY", "memory ran out");
    return NULL;
  }
  self->env = env;
  self->handle_closed = 1;
  napi_value name;
  napi_value resource;
  if (napi_create_reference(env, args[2], 1, &self->on_links) != napi_ok ||
      napi_create_reference(env, args[3], 1, &self->on_close) != napi_ok ||
      napi_create_reference(env, args[4], 1, &self->on_error) != napi_ok ||
      napi_create_object(env, &resource) != napi_ok ||
      napi_create_reference(env, resource, 1, &self->resource) != napi_ok ||
      napi_create_string_utf8(env, "QuorvelReceiver", NAPI_AUTO_LENGTH, &name) != napi_ok ||
      napi_async_init(env, resource, name, &self->async) != napi_ok) {
    close_receiver(self);
    free(self);
    free(bundle);
    texts_free(&argv);
    return NULL;
  }

  quorvel_error error;
  quorvel_status status = quorvel_host_new(NULL, &self->host, &error);
  if (status == QUORVEL_OK) {
    status = quorvel_receiver_new(self->host, bundle, (int)argv.count, argv.items, on_links, self,
                                  &self->receiver, &error);
  }
  free(bundle);
  texts_free(&argv);

  napi_value result, flag;
  napi_create_object(env, &result);
  if (status == QUORVEL_FORWARDED || status != QUORVEL_OK) {
    close_receiver(self);
    free(self);
    if (status != QUORVEL_FORWARDED) {
      throw_status(env, status, error.message);
      return NULL;
    }
    napi_get_boolean(env, true, &flag);
    napi_set_named_property(env, result, "forwarded", flag);
    return result;
  }

  const int fd = quorvel_receiver_poll_fd(self->receiver);
  if (fd >= 0) {
    uv_loop_t *loop = NULL;
    if (napi_get_uv_event_loop(env, &loop) != napi_ok || uv_poll_init(loop, &self->poll, fd) != 0) {
      close_receiver(self);
      free(self);
      napi_throw_error(env, "QUORVEL_ERROR_BUS", "cannot watch the receiver on the event loop");
      return NULL;
    }
    self->poll.data = self;
    self->handle_closed = 0;
    self->polling = 1;
    uv_poll_start(&self->poll, UV_READABLE, on_readable);
  }
  napi_value handle, listening;
  if (napi_create_external(env, self, finalize, NULL, &handle) != napi_ok) {
    close_receiver(self);
    free(self);
    return NULL;
  }
  if (napi_add_env_cleanup_hook(env, cleanup_hook, self) == napi_ok) self->hooked = 1;
  napi_get_boolean(env, false, &flag);
  napi_get_boolean(env, fd >= 0, &listening);
  napi_set_named_property(env, result, "forwarded", flag);
  napi_set_named_property(env, result, "handle", handle);
  napi_set_named_property(env, result, "listening", listening);
  if (self->pending_exception != NULL) {
    /* Only a fault of index.js; the links went back to the record. */
    napi_value exception;
    napi_get_reference_value(env, self->pending_exception, &exception);
    delete_ref(env, &self->pending_exception);
    napi_throw(env, exception);
    return NULL;
  }
  return result;
}

/* putBack(handle, urls: string[]) */
static napi_value put_back(napi_env env, napi_callback_info info) {
  size_t argc = 2;
  napi_value args[2];
  if (napi_get_cb_info(env, info, &argc, args, NULL, NULL) != napi_ok || argc != 2) {
    throw_type_error(env, "putBack(handle, urls)");
    return NULL;
  }
  Receiver *self = receiver_of(env, args[0]);
  if (self == NULL) return NULL;
  if (self->receiver == NULL) {
    napi_throw_error(env, "ERR_QUORVEL_CLOSED", "the receiver is closed");
    return NULL;
  }
  Texts urls;
  if (!texts_of(env, args[1], &urls)) return NULL;
  quorvel_error error;
  const quorvel_status status = quorvel_receiver_put_back(
      self->receiver, (const char *const *)urls.items, urls.count, &error);
  texts_free(&urls);
  if (status != QUORVEL_OK) throw_status(env, status, error.message);
  return NULL;
}

/* close(handle) */
static napi_value close_handle(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value handle;
  if (napi_get_cb_info(env, info, &argc, &handle, NULL, NULL) != napi_ok || argc != 1) return NULL;
  Receiver *self = receiver_of(env, handle);
  if (self != NULL && self->receiver != NULL) close_receiver(self);
  return NULL;
}

/* ref(handle, keepsTheLoopAlive: boolean) */
static napi_value ref_handle(napi_env env, napi_callback_info info) {
  size_t argc = 2;
  napi_value args[2];
  if (napi_get_cb_info(env, info, &argc, args, NULL, NULL) != napi_ok || argc != 2) return NULL;
  Receiver *self = receiver_of(env, args[0]);
  bool keep = true;
  napi_get_value_bool(env, args[1], &keep);
  if (self != NULL && self->polling) {
    if (keep) {
      uv_ref((uv_handle_t *)&self->poll);
    } else {
      uv_unref((uv_handle_t *)&self->poll);
    }
  }
  return NULL;
}

static napi_value init(napi_env env, napi_value exports) {
  const napi_property_descriptor functions[] = {
      {"start", NULL, start, NULL, NULL, NULL, napi_default, NULL},
      {"putBack", NULL, put_back, NULL, NULL, NULL, napi_default, NULL},
      {"close", NULL, close_handle, NULL, NULL, NULL, napi_default, NULL},
      {"ref", NULL, ref_handle, NULL, NULL, NULL, napi_default, NULL},
  };
  napi_define_properties(env, exports, sizeof functions / sizeof functions[0], functions);
  napi_value version;
  napi_create_string_utf8(env, quorvel_host_version(), NAPI_AUTO_LENGTH, &version);
  napi_set_named_property(env, exports, "libraryVersion", version);
  return exports;
}

NAPI_MODULE(NODE_GYP_MODULE_NAME, init)
