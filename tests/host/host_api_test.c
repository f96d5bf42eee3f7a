/* The host library used from C, as a host application would: each check
 * runs in a temporary home of its own, without a session bus. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <quorvel/host.h>

/* Exercises the host library through its C interface and turns the results into an exit status.
   main points the home, data and session bus variables at a fresh temporary folder, makes one
   host, passes it through the checks in a fixed order and then removes the folder. The checks
   share that host, that folder and the store files in it, so what one leaves on disk is there for
   the next. A failed check is printed and counted and the run goes on. For the receiver checks, a
   callback writes what it is given into a shared text buffer, which is compared with the expected
   batches. */
static int failures = 0;

/* Counts a failure without leaving the function, so code that would read past a wrong result needs
   its own guard, as the count comparisons before list[0] and urls.items[0] are. The do/while shell
   makes it a single statement that takes a semicolon. */
#define CHECK(condition)                                                   \
  do {                                                                     \
    if (!(condition)) {                                                    \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__,    \
              #condition);                                                 \
      ++failures;                                                          \
    }                                                                      \
  } while (0)

/* Filled in by main before the first check; the store paths and bundle paths are built from it, so
   nothing here may run earlier. */
static char home[256];

/* Makes every folder along an absolute path, shortest first: "/a/b" gives "/a" and then "/a/b".
   The path must be shorter than the 1024 bytes of partial. */
static void make_folders(const char *path) {
  char partial[1024];
  /* The search starts behind the leading slash, so the first prefix is not empty. There is no loop
     condition because the round with no slash left still has to make the full path. */
  for (const char *slash = strchr(path + 1, '/');; slash = strchr(slash + 1, '/')) {
    const size_t length = slash ? (size_t)(slash - path) : strlen(path);
    memcpy(partial, path, length);
    partial[length] = '\0';
    /* The result is ignored, since the upper folders, such as /tmp, exist already. */
    mkdir(partial, 0700);
    /* Leaves before the loop's step, which would otherwise search on from a null pointer. */
    if (slash == NULL) break;
  }
}

/* Replaces the whole file. The folder must exist already, as fopen makes none. */
static void write_file(const char *path, const char *text) {
  FILE *file = fopen(path, "w");
  fputs(text, file);
  fclose(file);
}

/* Returns null if the file cannot be opened. Otherwise the text lies in a static buffer: the
   caller does not free it, and the next call overwrites it. */
static char *read_file(const char *path) {
  FILE *file = fopen(path, "r");
  if (file == NULL) return NULL;
  static char buffer[65536];
  /* One byte is held back for the terminator, so at most 65535 bytes are returned and a longer
     file is cut. */
  const size_t length = fread(buffer, 1, sizeof buffer - 1, file);
  buffer[length] = '\0';
  fclose(file);
  return buffer;
}

/* The store for bundles that are not registered as sandboxed. It lies under the data folder that
   main sets in XDG_DATA_HOME; the sandboxed case uses another path, built in its own check. */
static void host_store_path(char *path, size_t size) {
  snprintf(path, size, "%s/data/Ostrawick/Quorvel CC/Common/launcher.plist", home);
}

/* Notes through data that it was called at all, so a caller can show that refused arguments never
   reached the callback. */
static size_t handle_none(const char *const *urls, size_t count, void *data) {
  (void)urls;
  (void)count;
  *(int *)data = 1;
  return 0;
}

static void bad_arguments_are_refused_with_a_code_and_a_message(quorvel_host *host) {
  quorvel_error error;
  quorvel_strings urls = {NULL, 0};
  CHECK(quorvel_take(host, "relative/Host.app", &urls, &error) == QUORVEL_ERROR_INVALID_ARGUMENT);
  CHECK(error.code == QUORVEL_ERROR_INVALID_ARGUMENT);
  CHECK(strstr(error.message, "relative/Host.app") != NULL);
  /* A refused take leaves the list empty, so there is nothing to clear. */
  CHECK(urls.count == 0 && urls.items == NULL);
  /* A scheme has to begin with a letter, which "1st" does not; the next call has a good scheme and
     a relative bundle path instead. */
  CHECK(quorvel_scheme_add(host, "1st", "/Apps/A.app", 0, &error) ==
        QUORVEL_ERROR_INVALID_ARGUMENT);
  CHECK(quorvel_scheme_add(host, "ok", "Apps/A.app", 0, &error) ==
        QUORVEL_ERROR_INVALID_ARGUMENT);
  CHECK(quorvel_scheme_remove(host, "", &error) == QUORVEL_ERROR_INVALID_ARGUMENT);
  /* Both the host and the error are null here: a caller who wants no message may pass no error,
     and the status still comes back. */
  CHECK(quorvel_take(NULL, "/A.app", &urls, NULL) == QUORVEL_ERROR_INVALID_ARGUMENT);
  int called = 0;
  CHECK(quorvel_take_handled(host, "/A.app", NULL, &called, &error) ==
        QUORVEL_ERROR_INVALID_ARGUMENT);
  CHECK(quorvel_take_handled(NULL, "/A.app", handle_none, &called, NULL) ==
        QUORVEL_ERROR_INVALID_ARGUMENT);
  CHECK(quorvel_take_handled(host, "relative/Host.app", handle_none, &called, &error) ==
        QUORVEL_ERROR_INVALID_ARGUMENT);
  /* Covers the three calls above: a null callback, a null host and a relative path are each
     refused before any callback runs. */
  CHECK(called == 0);
  char key[QUORVEL_ENTRY_KEY_SIZE];
  CHECK(quorvel_entry_key(NULL, key, &error) == QUORVEL_ERROR_INVALID_ARGUMENT);
}

/* A message quotes the caller's argument; whatever that holds, the message
 * is one line, and a message cut to fit still ends on a whole character. */
static void a_message_is_one_line_whatever_the_argument_holds(quorvel_host *host) {
  quorvel_error error;
  quorvel_strings urls = {NULL, 0};
  CHECK(quorvel_scheme_add(host, "a\nb", "/Apps/A.app", 0, &error) ==
        QUORVEL_ERROR_INVALID_ARGUMENT);
  /* The newline, byte 0x0a, must appear as the four characters \x0a, here followed by the b of the
     argument. */
  CHECK(strstr(error.message, "\"a\\x0ab\"") != NULL && strchr(error.message, '\n') == NULL);
  CHECK(quorvel_take(host, "rel\x1b[2J\r.app", &urls, &error) == QUORVEL_ERROR_INVALID_ARGUMENT);
  CHECK(strstr(error.message, "rel\\x1b[2J\\x0d.app") != NULL);
  CHECK(strchr(error.message, '\x1b') == NULL && strchr(error.message, '\r') == NULL);

  /* "x" and then two-byte characters, so that the cut falls inside one. */
  char long_path[2 + 2 * 1024 + 1];
  long_path[0] = 'x';
  for (size_t i = 0; i < 1024; ++i) memcpy(long_path + 1 + 2 * i, "\xc3\xa9", 2);
  /* One byte for the x and 2048 for the pairs, so the text ends at index 2049. */
  long_path[1 + 2 * 1024] = '\0';
  CHECK(quorvel_take(host, long_path, &urls, &error) == QUORVEL_ERROR_INVALID_ARGUMENT);
  const size_t length = strlen(error.message);
  /* The lower bound shows that the long path was cut near the end of the message and not left out;
     the upper one leaves room for the terminator. */
  CHECK(length > 900 && length < sizeof error.message);
  /* 0xc3 is the first byte of each pair, so a message that ends in it has lost the second half of
     a character. */
  CHECK((unsigned char)error.message[length - 1] != 0xc3);

  /* Line ends after "a"s, so that the cut falls at each byte of a "\x0a":
   * the message keeps whole escapes only, never a "\x0" that reads as
   * another one. */
  for (size_t before = 1017; before <= 1022; ++before) {
    /* Sized for the last round: 1022 letters, 8 newlines and the terminator. */
    char scheme[1022 + 8 + 1];
    memset(scheme, 'a', before);
    memset(scheme + before, '\n', 8);
    scheme[before + 8] = '\0';
    CHECK(quorvel_scheme_add(host, scheme, "/Apps/A.app", 0, &error) ==
          QUORVEL_ERROR_INVALID_ARGUMENT);
    const size_t shown = strlen(error.message);
    /* The message opens with a quotation mark and the letters, so the escapes start at index 1 +
       before. With before at 1017 and 1022 characters shown, 4 remain, one whole escape. The
       comparison keeps the unsigned subtraction from wrapping when the cut falls before the first
       escape. */
    const size_t escaped = shown > 1 + before ? shown - 1 - before : 0;
    CHECK(shown < sizeof error.message && escaped % 4 == 0);
    /* Steps through whole escapes; when none fitted, the body does not run. */
    for (size_t at = 1 + before; at + 4 <= shown; at += 4) {
      CHECK(memcmp(error.message + at, "\\x0a", 4) == 0);
    }
  }
}

/* Pins the key of a known path. The same literal is written by hand into the stores of later
   checks, so if the way keys are made changes, those texts must change with it. */
static void the_entry_key_is_the_launchers(void) {
  char key[QUORVEL_ENTRY_KEY_SIZE];
  quorvel_error error;
  CHECK(quorvel_entry_key("/Apps/Host.app", key, &error) == QUORVEL_OK);
  CHECK(strcmp(key, "b9e87ff1f28586a4") == 0);
  /* A trailing slash names the same bundle. */
  CHECK(quorvel_entry_key("/Apps/Host.app/", key, &error) == QUORVEL_OK);
  CHECK(strcmp(key, "b9e87ff1f28586a4") == 0);
}

/* Expects to start with no registrations. Adding alpha twice must leave one entry, so three adds
   give a count of two. */
static void registrations_round_trip_and_a_missing_one_is_not_removed(quorvel_host *host) {
  quorvel_error error;
  CHECK(quorvel_scheme_add(host, "alpha", "/Apps/A.app", 1, &error) == QUORVEL_OK);
  CHECK(quorvel_scheme_add(host, "beta+x", "/Apps/B.app/", 0, &error) == QUORVEL_OK);
  CHECK(quorvel_scheme_add(host, "alpha", "/Apps/C.app", 0, &error) == QUORVEL_OK);
  quorvel_registration *list = NULL;
  size_t count = 0;
  CHECK(quorvel_scheme_list(host, &list, &count, &error) == QUORVEL_OK);
  CHECK(count == 2);
  if (count == 2) {
    CHECK(strcmp(list[0].scheme, "alpha") == 0);
    /* The second add of alpha replaced the path and the sandbox flag together: C.app and 0, where
       the first had set A.app and 1. */
    CHECK(strcmp(list[0].bundle_path, "/Apps/C.app") == 0);
    CHECK(list[0].sandboxed == 0);
    CHECK(strcmp(list[1].scheme, "beta+x") == 0);
    /* Registered with a trailing slash and listed without it. */
    CHECK(strcmp(list[1].bundle_path, "/Apps/B.app") == 0);
  }
  quorvel_registrations_free(list, count);
  CHECK(quorvel_scheme_remove(host, "alpha", &error) == QUORVEL_OK);
  /* The first removal took the entry, so the same call again must report that nothing is
     registered, not succeed quietly. */
  CHECK(quorvel_scheme_remove(host, "alpha", &error) == QUORVEL_ERROR_NOT_REGISTERED);
  CHECK(strstr(error.message, "alpha") != NULL);
  CHECK(quorvel_scheme_list(host, &list, &count, &error) == QUORVEL_OK);
  CHECK(count == 1);
  quorvel_registrations_free(list, count);
}

static void a_take_hands_over_the_record_once_and_keeps_the_rest(quorvel_host *host) {
  char store[512];
  host_store_path(store, sizeof store);
  char folder[512];
  snprintf(folder, sizeof folder, "%s/data/Ostrawick/Quorvel CC/Common", home);
  /* Makes the folder of the ordinary store. Later checks write their records there without making
     it, so this check has to run before them. */
  make_folders(folder);
  write_file(store,
             "<plist version=\"1.0\"><dict>"
             "<key>b9e87ff1f28586a4</key><dict><key>QuorvelURI</key><string>q://2</string>"
             "<key>QuorvelURIs</key><array><string>q://1</string><string>q://2</string></array>"
             "</dict><key>kept</key><integer>7</integer></dict></plist>");
  quorvel_error error;
  quorvel_strings urls = {NULL, 0};
  CHECK(quorvel_take(host, "/Apps/Host.app", &urls, &error) == QUORVEL_OK);
  CHECK(urls.count == 2);
  if (urls.count == 2) {
    CHECK(strcmp(urls.items[0], "q://1") == 0);
    CHECK(strcmp(urls.items[1], "q://2") == 0);
  }
  quorvel_strings_clear(&urls);
  CHECK(urls.items == NULL && urls.count == 0);
  const char *after = read_file(store);
  CHECK(after != NULL && strstr(after, "b9e87ff1f28586a4") == NULL);
  CHECK(after != NULL && strstr(after, "<key>kept</key>") != NULL);
  /* With the record gone, a second take succeeds with no links: an empty result is not an error. */
  CHECK(quorvel_take(host, "/Apps/Host.app", &urls, &error) == QUORVEL_OK);
  CHECK(urls.count == 0);
  /* A record of the older form, one URL alone, is taken too. */
  write_file(store,
             "<plist version=\"1.0\"><dict><key>b9e87ff1f28586a4</key><dict>"
             "<key>QuorvelURI</key><string>q://old</string></dict></dict></plist>");
  CHECK(quorvel_take(host, "/Apps/Host.app", &urls, &error) == QUORVEL_OK);
  CHECK(urls.count == 1 && strcmp(urls.items[0], "q://old") == 0);
  quorvel_strings_clear(&urls);
}

static void a_take_from_a_store_that_does_not_exist_creates_nothing(quorvel_host *host) {
  char store[512];
  host_store_path(store, sizeof store);
  /* Removes the file that the check before left; its folder stays, so a take could create the file
     again if it tried. */
  unlink(store);
  quorvel_error error;
  quorvel_strings urls = {NULL, 0};
  CHECK(quorvel_take(host, "/Apps/Host.app", &urls, &error) == QUORVEL_OK);
  CHECK(urls.count == 0);
  /* errno is read straight after the failed access, and ENOENT rules out a file that is there but
     cannot be reached. */
  CHECK(access(store, F_OK) != 0 && errno == ENOENT);
}

static void urls_go_to_the_store_of_the_registrations_sandbox_flag(quorvel_host *host) {
  char store[512];
  /* The folder is named after the group that main gives to quorvel_host_new; the two must stay
     equal. */
  snprintf(store, sizeof store, "%s/data/group-containers/group.test.host/launcher.plist", home);
  quorvel_error error;
  /* The flag 1 is what sends the later take to this store and not to the ordinary one. */
  CHECK(quorvel_scheme_add(host, "sand", "/Apps/Host.app", 1, &error) == QUORVEL_OK);
  /* Points into read_file's static buffer, so the text is copied before it is edited. It may be
     null here, as CHECK does not stop the function. */
  const char *registry = read_file(store);
  CHECK(registry != NULL);
  char rewritten[65536];
  /* The record beside the registry, as the launcher writes it for a
   * sandboxed target. */
  snprintf(rewritten, sizeof rewritten, "%s", registry ? registry : "");
  /* Finds the end of the root dictionary as the library lays it out; the end of an inner
     dictionary is not followed by the closing plist tag. The record is written over this tail and
     closes the document again itself. */
  char *end = strstr(rewritten, "</dict>\n</plist>");
  CHECK(end != NULL);
  if (end == NULL) return;
  strcpy(end,
         "<key>b9e87ff1f28586a4</key><dict><key>QuorvelURI</key><string>sand://x</string>"
         "</dict></dict></plist>");
  write_file(store, rewritten);
  quorvel_strings urls = {NULL, 0};
  CHECK(quorvel_take(host, "/Apps/Host.app", &urls, &error) == QUORVEL_OK);
  CHECK(urls.count == 1 && strcmp(urls.items[0], "sand://x") == 0);
  quorvel_strings_clear(&urls);
  /* Takes the registration away again, so that later checks do not find this bundle marked as
     sandboxed. */
  CHECK(quorvel_scheme_remove(host, "sand", &error) == QUORVEL_OK);
}

static int callbacks = 0;
static void count_callback(const char *const *urls, size_t count, void *user_data) {
  (void)urls;
  (void)count;
  (void)user_data;
  ++callbacks;
}

static void a_watch_without_a_session_bus_is_not_made(quorvel_host *host) {
  quorvel_error error;
  /* Starts as a pointer that is not null, so the comparison with NULL below proves that the failed
     call wrote to it. */
  quorvel_watch *watch = (quorvel_watch *)&error; /* must be cleared */
  CHECK(quorvel_watch_new(host, "/Apps/Host.app", count_callback, NULL, &watch, &error) ==
        QUORVEL_ERROR_BUS);
  CHECK(watch == NULL);
  CHECK(strstr(error.message, "session bus") != NULL);
  CHECK(callbacks == 0);
}

/* A bundle folder under the temporary home, with `info` as its
 * Contents/Info.plist unless NULL. */
static void make_bundle(char *bundle, size_t size, const char *name, const char *info) {
  snprintf(bundle, size, "%s/Apps/%s.app", home, name);
  char contents[600];
  snprintf(contents, sizeof contents, "%s/Contents", bundle);
  make_folders(contents);
  /* Without info the bundle still gets its Contents folder, but no settings file in it. */
  if (info != NULL) {
    char path[700];
    snprintf(path, sizeof path, "%s/Info.plist", contents);
    write_file(path, info);
  }
}

/* What the receiver handed on, batch by batch, as "url url|token" lines. */
static char handed[4096];

/* Appends a line for each batch: links a and b with token t give "a b|t". Even an empty batch
   would leave a line, so an empty buffer proves that no call was made. Callers must empty the
   buffer before each start they want to look at. */
static void record_links(const char *const *urls, size_t count, const char *token, void *user_data) {
  (void)user_data;
  for (size_t i = 0; i < count; ++i) {
    strcat(handed, urls[i]);
    strcat(handed, i + 1 < count ? " " : "|");
  }
  strcat(handed, token != NULL ? token : "(none)");
  strcat(handed, "\n");
}

static void a_bundle_without_a_usable_identifier_gets_no_receiver(quorvel_host *host) {
  /* Each identifier breaks one rule of D-Bus names: they need at least two parts joined by dots,
     no part may be empty or start with a digit, and a space is not allowed. */
  static const struct {
    const char *name;
    const char *identifier; /* NULL: no Info.plist at all */
    const char *message;
  } cases[] = {
      {"NoSettings", NULL, "has no CFBundleIdentifier in Contents/Info.plist"},
      {"OnePart", "Receiver", "is not a valid D-Bus name"},
      {"Space", "com.example.My App", "is not a valid D-Bus name"},
      {"DigitFirst", "com.2example.App", "is not a valid D-Bus name"},
      {"EmptyPart", "com..App", "is not a valid D-Bus name"},
      {"Empty", "", "is not a valid D-Bus name"},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    char info[512];
    /* The empty text stands in for a null identifier only to keep null away from the format;
       make_bundle is then given no info, so a bundle without settings stays distinct from one with
       an empty identifier. */
    snprintf(info, sizeof info,
             "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>%s</string>"
             "</dict></plist>",
             cases[i].identifier ? cases[i].identifier : "");
    char bundle[512];
    make_bundle(bundle, sizeof bundle, cases[i].name, cases[i].identifier ? info : NULL);
    char *argv[] = {"program", "q://never-handed", NULL};
    quorvel_error error;
    quorvel_receiver *receiver = (quorvel_receiver *)&error; /* must be cleared */
    handed[0] = '\0';
    CHECK(quorvel_receiver_new(host, bundle, 2, argv, record_links, NULL, &receiver, &error) ==
          QUORVEL_ERROR_INVALID_ARGUMENT);
    CHECK(handed[0] == '\0');
    /* The message must give both the reason and the bundle's path. The failure is counted by hand
       so that the name of the case can be printed. */
    if (strstr(error.message, cases[i].message) == NULL || strstr(error.message, bundle) == NULL) {
      fprintf(stderr, "%s: %s\n", cases[i].name, error.message);
      ++failures;
    }
    CHECK(receiver == NULL);
  }
}

static void without_a_session_bus_the_arguments_and_the_record_still_arrive(quorvel_host *host) {
  char bundle[512];
  make_bundle(bundle, sizeof bundle, "Receiver",
              "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
              "<string>com.example.Receiver</string></dict></plist>");
  char key[QUORVEL_ENTRY_KEY_SIZE];
  quorvel_error error;
  /* The bundle lies under a folder with a random name, so its key has to be asked for and cannot
     be a literal. */
  CHECK(quorvel_entry_key(bundle, key, &error) == QUORVEL_OK);
  char store[512];
  host_store_path(store, sizeof store);
  char record[1024];
  snprintf(record, sizeof record,
           "<plist version=\"1.0\"><dict><key>%s</key><dict><key>QuorvelURIs</key><array>"
           "<string>r://waiting</string></array></dict></dict></plist>",
           key);
  write_file(store, record);
  setenv("XDG_ACTIVATION_TOKEN", "token-of-this-start", 1);
  /* Options are passed over; a reference without a scheme is a link as
   * the launcher delivers it, and a space is encoded as the launcher
   * encodes it. */
  char *argv[] = {"program", "r://one", "--new-window", "notes.txt", "-", "r://two three", NULL};
  handed[0] = '\0';
  quorvel_receiver *receiver = NULL;
  CHECK(quorvel_receiver_new(host, bundle, 6, argv, record_links, NULL, &receiver, &error) ==
        QUORVEL_OK);
  /* Two batches in this order: the arguments with the start's token, then the waiting record with
     none. */
  if (strcmp(handed,
             "r://one notes.txt r://two%20three|token-of-this-start\nr://waiting|(none)\n") != 0) {
    fprintf(stderr, "handed:\n%s", handed);
    ++failures;
  }
  CHECK(receiver != NULL);
  /* Without a bus there is no descriptor to poll and no event to wait for, while the record's
     status below is still good; only dispatching reports the bus. */
  CHECK(quorvel_receiver_fd(receiver) == -1);
  CHECK(quorvel_receiver_poll_fd(receiver) == -1);
  CHECK(quorvel_receiver_events(receiver) == 0);
  CHECK(quorvel_receiver_record_status(receiver, &error) == QUORVEL_OK);
  CHECK(quorvel_receiver_dispatch(receiver, &error) == QUORVEL_ERROR_BUS);
  quorvel_receiver_free(receiver);
  /* Taken, so a second start finds only its arguments; the token is left
   * for the toolkit. */
  handed[0] = '\0';
  CHECK(quorvel_receiver_new(host, bundle, 2, argv, record_links, NULL, &receiver, &error) ==
        QUORVEL_OK);
  CHECK(strcmp(handed, "r://one|token-of-this-start\n") == 0);
  CHECK(getenv("XDG_ACTIVATION_TOKEN") != NULL);
  quorvel_receiver_free(receiver);
  /* Later starts in this process expect no token and would otherwise find this one. */
  unsetenv("XDG_ACTIVATION_TOKEN");
}

static void every_status_has_its_name(void) {
  /* The last two rows pin the answer for the numbers 11 and 15, which have no name; a status later
     given one of them needs that row changed. */
  static const struct {
    quorvel_status status;
    const char *name;
  } cases[] = {
      {QUORVEL_OK, "QUORVEL_OK"},
      {QUORVEL_ERROR_INVALID_ARGUMENT, "QUORVEL_ERROR_INVALID_ARGUMENT"},
      {QUORVEL_ERROR_NO_STORE, "QUORVEL_ERROR_NO_STORE"},
      {QUORVEL_ERROR_LOCKED, "QUORVEL_ERROR_LOCKED"},
      {QUORVEL_ERROR_STORE, "QUORVEL_ERROR_STORE"},
      {QUORVEL_ERROR_NOT_REGISTERED, "QUORVEL_ERROR_NOT_REGISTERED"},
      {QUORVEL_ERROR_BUS, "QUORVEL_ERROR_BUS"},
      {QUORVEL_ERROR_NO_MEMORY, "QUORVEL_ERROR_NO_MEMORY"},
      {QUORVEL_FORWARDED, "QUORVEL_FORWARDED"},
      {QUORVEL_ERROR_INVALID_LINK, "QUORVEL_ERROR_INVALID_LINK"},
      {QUORVEL_ERROR_ALREADY_RECEIVING, "QUORVEL_ERROR_ALREADY_RECEIVING"},
      {(quorvel_status)11, "QUORVEL_UNKNOWN_STATUS"},
      {(quorvel_status)15, "QUORVEL_UNKNOWN_STATUS"},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const char *name = quorvel_status_name(cases[i].status);
    if (name == NULL || strcmp(name, cases[i].name) != 0) {
      fprintf(stderr, "status %d is named %s, not %s\n", (int)cases[i].status,
              name ? name : "(null)", cases[i].name);
      ++failures;
    }
  }
}

static void the_bundle_path_is_freed_by_the_librarys_own_free(void) {
  char *path = NULL;
  quorvel_error error;
  CHECK(quorvel_main_bundle_path(&path, &error) == QUORVEL_OK);
  CHECK(path != NULL && path[0] == '/');
  quorvel_string_free(path);
  /* Freeing null must be accepted. */
  quorvel_string_free(NULL);
}

/* The receiver's bundle of without_a_session_bus_the_arguments_and_the_record_still_arrive,
 * and the store that holds its record. */
static void receiver_bundle(char *bundle, size_t size) {
  /* The name is fixed, so every call gives the same path, and with it the same key, within one
     run. */
  make_bundle(bundle, size, "Receiver",
              "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
              "<string>com.example.Receiver</string></dict></plist>");
}

/* Replaces the whole store with one record for the bundle, which also clears what earlier checks
   left. The links are pasted in as markup, so the caller passes complete string elements. */
static void record_for(const char *bundle, const char *urls_xml) {
  char key[QUORVEL_ENTRY_KEY_SIZE];
  quorvel_error error;
  CHECK(quorvel_entry_key(bundle, key, &error) == QUORVEL_OK);
  char store[512];
  host_store_path(store, sizeof store);
  char record[2048];
  snprintf(record, sizeof record,
           "<plist version=\"1.0\"><dict><key>%s</key><dict><key>QuorvelURIs</key><array>%s"
           "</array></dict></dict></plist>",
           key, urls_xml);
  write_file(store, record);
}

static void an_argument_that_is_no_link_is_refused_and_nothing_is_handed_on(quorvel_host *host) {
  char bundle[512];
  receiver_bundle(bundle, sizeof bundle);
  record_for(bundle, "<string>r://still-waiting</string>");
  /* Braces may not stand in a link, %zz is not a percent escape, and the bracket of the IPv6
     address is not closed. */
  static const char *const refused[] = {"r://{braces}", "r://a%zz", "http://[::1"};
  for (size_t i = 0; i < sizeof refused / sizeof refused[0]; ++i) {
    /* The good link stands first, so an empty buffer afterwards shows that all arguments are
       examined before any is handed on. */
    char *argv[] = {"program", "r://good", (char *)refused[i], NULL};
    quorvel_error error;
    quorvel_receiver *receiver = (quorvel_receiver *)&error; /* must be cleared */
    handed[0] = '\0';
    CHECK(quorvel_receiver_new(host, bundle, 3, argv, record_links, NULL, &receiver, &error) ==
          QUORVEL_ERROR_INVALID_LINK);
    CHECK(error.code == QUORVEL_ERROR_INVALID_LINK);
    if (strstr(error.message, "is not a link") == NULL) {
      fprintf(stderr, "%s: %s\n", refused[i], error.message);
      ++failures;
    }
    CHECK(receiver == NULL);
    CHECK(handed[0] == '\0');
  }
  /* The record was not touched. */
  quorvel_strings urls = {NULL, 0};
  quorvel_error error;
  CHECK(quorvel_take(host, bundle, &urls, &error) == QUORVEL_OK);
  CHECK(urls.count == 1 && strcmp(urls.items[0], "r://still-waiting") == 0);
  quorvel_strings_clear(&urls);
}

static void a_record_that_cannot_be_taken_leaves_the_arguments_their_road(quorvel_host *host) {
  char bundle[512];
  receiver_bundle(bundle, sizeof bundle);
  /* A store that cannot be read: a folder where the file should be. */
  char store[512];
  host_store_path(store, sizeof store);
  unlink(store);
  CHECK(mkdir(store, 0700) == 0);
  char *argv[] = {"program", "r://by-argument", NULL};
  quorvel_error error;
  quorvel_receiver *receiver = NULL;
  handed[0] = '\0';
  /* A store that cannot be read does not fail the start. The link from the arguments arrives, and
     the trouble is reported by quorvel_receiver_record_status instead. */
  CHECK(quorvel_receiver_new(host, bundle, 2, argv, record_links, NULL, &receiver, &error) ==
        QUORVEL_OK);
  CHECK(strcmp(handed, "r://by-argument|(none)\n") == 0);
  CHECK(receiver != NULL);
  CHECK(quorvel_receiver_record_status(receiver, &error) == QUORVEL_ERROR_STORE);
  CHECK(error.code == QUORVEL_ERROR_STORE && error.message[0] != '\0');
  /* Links handed back while the record cannot take them stay with the
   * receiver, which tries the record again when it is freed. */
  const char *const back[] = {"r://handed-back"};
  CHECK(quorvel_receiver_put_back(receiver, back, 1, &error) == QUORVEL_OK);
  CHECK(quorvel_receiver_record_status(receiver, &error) == QUORVEL_ERROR_STORE);
  /* The folder has to go before the receiver is freed, because freeing makes the last attempt to
     write the link and needs the path clear. */
  rmdir(store);
  quorvel_receiver_free(receiver);
  quorvel_strings urls = {NULL, 0};
  CHECK(quorvel_take(host, bundle, &urls, &error) == QUORVEL_OK);
  CHECK(urls.count == 1 && strcmp(urls.items[0], "r://handed-back") == 0);
  quorvel_strings_clear(&urls);
}

/* The callback runs while quorvel_receiver_new is still at work, so it cannot use that call's
   result. The address of this variable is passed as the place for the receiver, which has to be
   filled before the first callback. */
static quorvel_receiver *handing_back_into = NULL;
static size_t hand_back_from = 0; /* the first link handed back, by position */

static void record_and_hand_back(const char *const *urls, size_t count, const char *token,
                                 void *user_data) {
  record_links(urls, count, token, user_data);
  /* With hand_back_from at 1 and two links, the second is handed back; a batch no longer than that
     hands back nothing. */
  if (count > hand_back_from) {
    quorvel_error error;
    CHECK(quorvel_receiver_put_back(handing_back_into, urls + hand_back_from,
                                    count - hand_back_from, &error) == QUORVEL_OK);
  }
}

static void links_handed_back_from_the_callback_come_first_on_the_next_start(quorvel_host *host) {
  char bundle[512];
  receiver_bundle(bundle, sizeof bundle);
  record_for(bundle, "<string>r://recorded-1</string><string>r://recorded-2</string>");
  /* The arguments' links are handed back, and the record's second; the
   * start's own take does not hand them straight back. */
  char *argv[] = {"program", "r://arg-1", "r://arg-2", NULL};
  quorvel_error error;
  quorvel_receiver *receiver = NULL;
  handed[0] = '\0';
  hand_back_from = 1;
  CHECK(quorvel_receiver_new(host, bundle, 3, argv, record_and_hand_back, NULL,
                             &handing_back_into, &error) == QUORVEL_OK);
  receiver = handing_back_into;
  if (strcmp(handed, "r://arg-1 r://arg-2|(none)\nr://recorded-1 r://recorded-2|(none)\n") != 0) {
    fprintf(stderr, "handed:\n%s", handed);
    ++failures;
  }
  CHECK(quorvel_receiver_record_status(receiver, &error) == QUORVEL_OK);
  quorvel_receiver_free(receiver);
  /* Waiting in the record, oldest first. */
  hand_back_from = (size_t)-1;
  handed[0] = '\0';
  CHECK(quorvel_receiver_new(host, bundle, 1, argv, record_links, NULL, &receiver, &error) ==
        QUORVEL_OK);
  /* With a count of 1 there are no links among the arguments, so the single batch is the record,
     in the order in which the links were handed back. */
  if (strcmp(handed, "r://arg-2 r://recorded-2|(none)\n") != 0) {
    fprintf(stderr, "handed again:\n%s", handed);
    ++failures;
  }
  quorvel_receiver_free(receiver);
  /* Handed back after the callback, they are written at once. */
  handed[0] = '\0';
  CHECK(quorvel_receiver_new(host, bundle, 1, argv, record_links, NULL, &receiver, &error) ==
        QUORVEL_OK);
  /* The start before took the record, so this one has nothing to hand on and does not call back. */
  CHECK(handed[0] == '\0');
  const char *const later[] = {"r://later"};
  CHECK(quorvel_receiver_put_back(receiver, later, 1, &error) == QUORVEL_OK);
  CHECK(quorvel_receiver_put_back(receiver, NULL, 1, &error) == QUORVEL_ERROR_INVALID_ARGUMENT);
  quorvel_strings urls = {NULL, 0};
  /* Taken while the receiver still exists, which shows that the link was written by the call
     itself and not on freeing. */
  CHECK(quorvel_take(host, bundle, &urls, &error) == QUORVEL_OK);
  CHECK(urls.count == 1 && strcmp(urls.items[0], "r://later") == 0);
  quorvel_strings_clear(&urls);
  quorvel_receiver_free(receiver);
}

int main(void) {
  snprintf(home, sizeof home, "/tmp/quorvel-host-c-XXXXXX");
  /* Replaces the X's in home itself, so the paths built from here on use the real folder. */
  if (mkdtemp(home) == NULL) return 1;
  char data[512];
  snprintf(data, sizeof data, "%s/data", home);
  /* Set before the host is made, so that the library works in the temporary folder and not in the
     data of whoever runs the test. */
  setenv("HOME", home, 1);
  setenv("XDG_DATA_HOME", data, 1);
  /* No socket exists at this path, so connecting fails even on a desktop with a running bus; the
     checks without a bus rely on it. */
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quorvel-test-bus", 1);

  quorvel_host *host = NULL;
  quorvel_error error;
  CHECK(quorvel_host_new("group.test.host", &host, &error) == QUORVEL_OK);
  CHECK(strcmp(quorvel_host_version(), "") != 0);
  bad_arguments_are_refused_with_a_code_and_a_message(host);
  a_message_is_one_line_whatever_the_argument_holds(host);
  the_entry_key_is_the_launchers();
  registrations_round_trip_and_a_missing_one_is_not_removed(host);
  a_take_hands_over_the_record_once_and_keeps_the_rest(host);
  a_take_from_a_store_that_does_not_exist_creates_nothing(host);
  urls_go_to_the_store_of_the_registrations_sandbox_flag(host);
  a_watch_without_a_session_bus_is_not_made(host);
  a_bundle_without_a_usable_identifier_gets_no_receiver(host);
  without_a_session_bus_the_arguments_and_the_record_still_arrive(host);
  every_status_has_its_name();
  the_bundle_path_is_freed_by_the_librarys_own_free();
  an_argument_that_is_no_link_is_refused_and_nothing_is_handed_on(host);
  a_record_that_cannot_be_taken_leaves_the_arguments_their_road(host);
  links_handed_back_from_the_callback_come_first_on_the_next_start(host);
  quorvel_host_free(host);

  char command[600];
  snprintf(command, sizeof command, "rm -rf '%s'", home);
  /* A folder left behind is reported but does not fail the run. */
  if (system(command) != 0) fprintf(stderr, "could not remove %s\n", home);
  if (failures != 0) fprintf(stderr, "%d checks failed\n", failures);
  /* The count itself is not returned, because an exit status keeps eight bits and 256 failures
     would read as success. */
  return failures == 0 ? 0 : 1;
}
