#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "host/host_internal.h"
#include "linux/bundles.h"
#include "linux/handles.h"
#include "linux/system_error.h"
#include "quorvel/build_settings.h"
#include "store/entry_key.h"
#include "store/request_record.h"
#include "store/scheme_registry.h"
#include "values/url.h"

namespace quorvel::host {
namespace {

// A copy that C frees with free(); null when memory runs out.
char* duplicate(std::string_view text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy == nullptr) throw std::bad_alloc();
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

quorvel_status checkScheme(const char* scheme, quorvel_error* error) {
  if (scheme == nullptr) return fail(error, QUORVEL_ERROR_INVALID_ARGUMENT, "no scheme given");
  if (!quorvel::isURLScheme(scheme)) {
    return fail(error, QUORVEL_ERROR_INVALID_ARGUMENT,
                "\"" + std::string(scheme) +
                    "\" is not a URL scheme: it must be a letter followed by letters, digits, "
                    "\"+\", \"-\" or \".\"");
  }
  return QUORVEL_OK;
}

// The longest start of `message`, shown as `escapedForDisplay` shows it,
// that fits in `room` bytes. It is cut only between what one character of
// `message` became: a whole UTF-8 sequence, or a whole \xNN escape, never
// a "\x0" that would read as another escape.
std::string shownWithin(std::string_view message, std::size_t room) {
  std::string shown;
  for (std::size_t at = 0; at < message.size();) {
    // A lead byte and the continuation bytes after it (at most three): one
    // character, or one broken sequence, whose bytes are escaped one by one.
    std::size_t length = 1;
    while (length < 4 && at + length < message.size() &&
           (static_cast<unsigned char>(message[at + length]) & 0xc0) == 0x80) {
      ++length;
    }
    const std::string piece = quorvel::escapedForDisplay(message.substr(at, length));
    if (shown.size() + piece.size() > room) break;
    shown += piece;
    at += length;
  }
  return shown;
}

// The code and message for a rewrite that did not happen.
quorvel_status failedChange(const StoreChange& change, quorvel_error* error) {
  return fail(error, change.store ? ErrorSource::Store : ErrorSource::MissingStore,
              *change.failure);
}

}  // namespace

quorvel_status fail(quorvel_error* error, quorvel_status code, std::string_view message) {
  if (error != nullptr) {
    error->code = code;
    // A message quotes what the caller passed, a scheme or a path, which
    // may hold a line end or a terminal's control codes: it goes into a
    // log or a dialog as one line all the same.
    const std::string shown = shownWithin(message, sizeof error->message - 1);
    std::memcpy(error->message, shown.data(), shown.size());
    error->message[shown.size()] = '\0';
  }
  return code;
}

quorvel_status statusFor(ErrorSource source, int code) {
  switch (source) {
    case ErrorSource::MissingStore: return QUORVEL_ERROR_NO_STORE;
    case ErrorSource::Store:
      switch (code) {
        // Another program held the lock, or the turn, for too long: trying
        // again later may succeed.
        case ETIMEDOUT: return QUORVEL_ERROR_LOCKED;
        default: return QUORVEL_ERROR_STORE;
      }
    case ErrorSource::Bus: return QUORVEL_ERROR_BUS;
    case ErrorSource::Library:
      switch (code) {
        case ENOMEM: return QUORVEL_ERROR_NO_MEMORY;
        // Anything else thrown comes from reading or writing a store.
        default: return QUORVEL_ERROR_STORE;
      }
  }
  return QUORVEL_ERROR_STORE;
}

quorvel_status fail(quorvel_error* error, ErrorSource source,
                    const quorvel::PlatformError& failure) {
  return fail(error, statusFor(source, failure.code), failure.localizedDescription);
}

quorvel_status succeed(quorvel_error* error) {
  if (error != nullptr) {
    error->code = QUORVEL_OK;
    error->message[0] = '\0';
  }
  return QUORVEL_OK;
}

quorvel_status bundlePath(const char* path, std::string& bundle, quorvel_error* error) {
  if (path == nullptr) {
    const auto executable = linux_platform::ownExecutable();
    if (!executable) {
      return fail(error, QUORVEL_ERROR_INVALID_ARGUMENT,
                  "cannot tell where this program's executable lies");
    }
    bundle = linux_platform::ownBundleOfExecutable(*executable);
    return QUORVEL_OK;
  }
  if (path[0] != '/') {
    return fail(error, QUORVEL_ERROR_INVALID_ARGUMENT,
                "the bundle path \"" + std::string(path) + "\" is not absolute");
  }
  // The launcher keys a target by its path with links followed, as the
  // target's own executable path has them.
  bundle = LinuxFiles().resolvedPath(Url::fileURLWithPath(path).path());
  return QUORVEL_OK;
}

std::string entryKeyOf(const std::string& bundle) {
  const auto executable = linux_platform::ownExecutable();
  const std::string own = executable ? linux_platform::ownBundleOfExecutable(*executable) : "";
  return entryKey(bundle, own, linux_platform::imageMountFromEnvironment());
}

namespace {

// The stores a take reads for `bundle`, in the order it reads them.
struct TakenStores {
  bool sandboxed = false;
  bool host = false;
};

quorvel_status storesFor(quorvel_host& host, const std::string& bundle, TakenStores& stores,
                         quorvel_error* error) {
  // The launcher records for a registered application in the store of its
  // sandbox flag, and for the host, which is never registered, in the
  // unsandboxed one. An application registered both ways is read in both.
  // A registry whose read failed may register the bundle either way: the
  // store its URLs wait in is then not known, and guessing one would
  // report "nothing waiting" or put URLs back where no take reads them.
  const auto listed = SchemeRegistry(host.store).list();
  if (listed.readFailed) {
    return fail(error, ErrorSource::Store,
                quorvel::PlatformError{
                    EIO, "cannot tell which store holds the URLs for " + bundle +
                             ": the scheme registry cannot be read: " + *listed.unreadable});
  }
  stores = TakenStores{};
  for (const auto& [scheme, registration] : listed.registrations) {
    if (samePath(registration.application.path(), bundle)) {
      (registration.sandboxed ? stores.sandboxed : stores.host) = true;
    }
  }
  if (!stores.sandboxed) stores.host = true;
  return QUORVEL_OK;
}

}  // namespace

quorvel_status takeFor(quorvel_host& host, const std::string& bundle,
                       std::vector<std::string>& urls, quorvel_error* error) {
  TakenStores stores;
  if (const auto status = storesFor(host, bundle, stores, error)) return status;
  const std::string key = entryKeyOf(bundle);
  for (const bool sandboxed : {true, false}) {
    if (!(sandboxed ? stores.sandboxed : stores.host)) continue;
    auto taken = host.store.take(sandboxed, key);
    if (taken.change.failure) return failedChange(taken.change, error);
    urls.insert(urls.end(), std::make_move_iterator(taken.urls.begin()),
                std::make_move_iterator(taken.urls.end()));
  }
  return succeed(error);
}

namespace {

// Takers of one record take turns, from their read until their removal:
// between the two the URLs are handed on with no store lock held, and a
// second taker in that time would hand the same URLs on again. The turn is
// an open-file-description lock on one byte of the store's lock file, at an
// offset made from the entry key, so that takers of other records, and the
// store's own rewrites (which flock the same file), never wait for it.
// Held until `turn` is closed; taken only where a store exists, so that a
// take still creates nothing. Waits as long as a rewrite waits for the store.
quorvel_status takeTurn(const quorvel::RequestStore& store, bool sandboxed, const std::string& key,
                        linux_platform::UniqueFd& turn, quorvel_error* error) {
  const auto where = store.location(sandboxed);
  if (!where) return QUORVEL_OK;
  const std::string path = where->path();
  struct stat info {};
  if (quorvel::retryingInterrupted([&] { return lstat(path.c_str(), &info); }) != 0) {
    // Nothing to take there; a store that cannot be looked at is the read's to report.
    return QUORVEL_OK;
  }
  const std::string lockPath = path + ".lock";
  turn = linux_platform::UniqueFd(quorvel::retryingInterrupted([&] {
    return open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  }));
  const auto cannotTakeTurns = [&](int why) {
    return fail(error, ErrorSource::Store,
                quorvel::PlatformError::ofFileOperation(
                    why, "cannot take turns at " + lockPath + ": " + quorvel::systemErrorText(why)));
  };
  if (!turn) return cannotTakeTurns(errno);
  struct flock range {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  // The key is a hash in hexadecimal already.
  range.l_start = static_cast<off_t>(std::strtoull(key.c_str(), nullptr, 16) % (1ULL << 30));
  range.l_len = 1;
  const int waited =
      quorvel::lockBefore([&] { return fcntl(turn.get(), F_OFD_SETLK, &range); }, {EAGAIN, EACCES},
                          std::chrono::steady_clock::now() + std::chrono::seconds(10));
  if (waited == quorvel::kPastDeadline) {
    return fail(
        error, ErrorSource::Store,
        quorvel::PlatformError{ETIMEDOUT,
                               "another take of these URLs has been handing them on for over ten "
                               "seconds; try again later"});
  }
  if (waited != 0) return cannotTakeTurns(waited);
  return QUORVEL_OK;
}

}  // namespace

quorvel_status takeHandled(quorvel_host& host, const std::string& bundle,
                           const HandleURLs& handle, quorvel_error* error) {
  TakenStores stores;
  if (const auto status = storesFor(host, bundle, stores, error)) return status;
  const std::string key = entryKeyOf(bundle);
  linux_platform::UniqueFd turns[2];
  for (const bool sandboxed : {true, false}) {
    if (!(sandboxed ? stores.sandboxed : stores.host)) continue;
    if (const auto status = takeTurn(host.store, sandboxed, key, turns[sandboxed ? 0 : 1], error)) {
      return status;
    }
  }
  // How many of the URLs came from each store, in the order read.
  std::vector<std::pair<bool, std::size_t>> parts;
  std::vector<std::string> urls;
  quorvel_status status = QUORVEL_OK;
  for (const bool sandboxed : {true, false}) {
    if (!(sandboxed ? stores.sandboxed : stores.host)) continue;
    auto waiting = host.store.waiting(sandboxed, key);
    // What was read before is still handed on; this store's URLs wait.
    if (waiting.change.failure) {
      status = failedChange(waiting.change, error);
      break;
    }
    parts.emplace_back(sandboxed, waiting.urls.size());
    urls.insert(urls.end(), std::make_move_iterator(waiting.urls.begin()),
                std::make_move_iterator(waiting.urls.end()));
  }
  if (urls.empty()) return status == QUORVEL_OK ? succeed(error) : status;

  const std::size_t handled = std::min(handle(urls), urls.size());
  std::size_t from = 0;
  for (const auto& [sandboxed, count] : parts) {
    const std::size_t taken = std::min(count, handled - std::min(handled, from));
    if (taken > 0) {
      const auto begin = urls.begin() + static_cast<std::ptrdiff_t>(from);
      StoreChange removed = host.store.removeTaken(
          sandboxed, key, std::vector<std::string>(begin, begin + static_cast<std::ptrdiff_t>(taken)));
      if (removed.failure && status == QUORVEL_OK) {
        removed.failure->localizedDescription =
            "the URLs handed on are still in the store, and will be handed on again: " +
            removed.failure->localizedDescription;
        status = failedChange(removed, error);
      }
    }
    from += count;
  }
  return status == QUORVEL_OK ? succeed(error) : status;
}

quorvel_status putBackFor(quorvel_host& host, const std::string& bundle,
                          const std::vector<std::string>& urls, quorvel_error* error) {
  if (urls.empty()) return succeed(error);
  // Into the store that a take reads first, ahead of what arrived since,
  // so that the next take hands them out first and in their order. None
  // is dropped: they were waiting already before the take.
  TakenStores stores;
  if (const auto status = storesFor(host, bundle, stores, error)) return status;
  const bool sandboxed = stores.sandboxed;
  const auto change = host.store.change(
      sandboxed, entryKeyOf(bundle), [&](const std::optional<quorvel::PropertyList>& old) {
        std::vector<std::string> waiting = urls;
        for (std::string& url : quorvel::pendingURLs(old)) waiting.push_back(std::move(url));
        return quorvel::recordOf(waiting);
      });
  if (change.failure) return failedChange(change, error);
  return succeed(error);
}

}  // namespace quorvel::host

using namespace quorvel::host;

extern "C" {

void quorvel_strings_clear(quorvel_strings* strings) {
  if (strings == nullptr) return;
  for (std::size_t i = 0; i < strings->count; ++i) std::free(strings->items[i]);
  std::free(strings->items);
  strings->items = nullptr;
  strings->count = 0;
}

const char* quorvel_host_version(void) { return quorvel::kVersion; }

const char* quorvel_status_name(quorvel_status status) {
  switch (status) {
    case QUORVEL_OK: return "QUORVEL_OK";
    case QUORVEL_ERROR_INVALID_ARGUMENT: return "QUORVEL_ERROR_INVALID_ARGUMENT";
    case QUORVEL_ERROR_NO_STORE: return "QUORVEL_ERROR_NO_STORE";
    case QUORVEL_ERROR_LOCKED: return "QUORVEL_ERROR_LOCKED";
    case QUORVEL_ERROR_STORE: return "QUORVEL_ERROR_STORE";
    case QUORVEL_ERROR_NOT_REGISTERED: return "QUORVEL_ERROR_NOT_REGISTERED";
    case QUORVEL_ERROR_BUS: return "QUORVEL_ERROR_BUS";
    case QUORVEL_ERROR_NO_MEMORY: return "QUORVEL_ERROR_NO_MEMORY";
    case QUORVEL_FORWARDED: return "QUORVEL_FORWARDED";
    case QUORVEL_ERROR_INVALID_LINK: return "QUORVEL_ERROR_INVALID_LINK";
    case QUORVEL_ERROR_ALREADY_RECEIVING: return "QUORVEL_ERROR_ALREADY_RECEIVING";
  }
  // A value from a newer header, or one that is no status at all.
  return "QUORVEL_UNKNOWN_STATUS";
}

void quorvel_string_free(char* string) { std::free(string); }

quorvel_status quorvel_host_new(const char* group, quorvel_host** host, quorvel_error* error) {
  return guarded(error, [&] {
    if (host == nullptr) return fail(error, QUORVEL_ERROR_INVALID_ARGUMENT, "no host to fill");
    *host = new quorvel_host(group != nullptr ? group : quorvel::kApplicationGroupIdentifier);
    return succeed(error);
  });
}

void quorvel_host_free(quorvel_host* host) { delete host; }

quorvel_status quorvel_main_bundle_path(char** path, quorvel_error* error) {
  return guarded(error, [&] {
    if (path == nullptr) return fail(error, QUORVEL_ERROR_INVALID_ARGUMENT, "no path to fill");
    std::string bundle;
    if (const auto status = bundlePath(nullptr, bundle, error)) return status;
    *path = duplicate(bundle);
    return succeed(error);
  });
}

quorvel_status quorvel_entry_key(const char* bundle_path, char key[QUORVEL_ENTRY_KEY_SIZE],
                                 quorvel_error* error) {
  return guarded(error, [&] {
    if (bundle_path == nullptr || key == nullptr) {
      return fail(error, QUORVEL_ERROR_INVALID_ARGUMENT, "no bundle path or no key to fill");
    }
    std::string bundle;
    if (const auto status = bundlePath(bundle_path, bundle, error)) return status;
    const std::string text = entryKeyOf(bundle);
    std::memcpy(key, text.c_str(), text.size() + 1);
    return succeed(error);
  });
}

quorvel_status quorvel_take(quorvel_host* host, const char* bundle_path, quorvel_strings* urls,
                            quorvel_error* error) {
  return guarded(error, [&] {
    if (host == nullptr || urls == nullptr || urls->count != 0) {
      return fail(error, QUORVEL_ERROR_INVALID_ARGUMENT, "no host, or no empty list to fill");
    }
    std::string bundle;
    if (const auto status = bundlePath(bundle_path, bundle, error)) return status;
    std::vector<std::string> taken;
    const quorvel_status status = takeFor(*host, bundle, taken, error);
    // What was taken is the caller's even when a later store failed.
    if (!taken.empty()) {
      urls->items = static_cast<char**>(std::calloc(taken.size(), sizeof(char*)));
      if (urls->items == nullptr) throw std::bad_alloc();
      for (const std::string& url : taken) urls->items[urls->count++] = duplicate(url);
    }
    return status;
  });
}

quorvel_status quorvel_take_handled(quorvel_host* host, const char* bundle_path,
                                    quorvel_urls_handler handler, void* user_data,
                                    quorvel_error* error) {
  return guarded(error, [&] {
    if (host == nullptr || handler == nullptr) {
      return fail(error, QUORVEL_ERROR_INVALID_ARGUMENT, "no host or no handler");
    }
    std::string bundle;
    if (const auto status = bundlePath(bundle_path, bundle, error)) return status;
    return takeHandled(*host, bundle, [&](const std::vector<std::string>& urls) {
      std::vector<const char*> texts;
      texts.reserve(urls.size());
      for (const std::string& url : urls) texts.push_back(url.c_str());
      return handler(texts.data(), texts.size(), user_data);
    }, error);
  });
}

quorvel_status quorvel_put_back(quorvel_host* host, const char* bundle_path,
                                const char* const* urls, size_t count, quorvel_error* error) {
  return guarded(error, [&] {
    if (host == nullptr || (urls == nullptr && count != 0)) {
      return fail(error, QUORVEL_ERROR_INVALID_ARGUMENT, "no host, or no URLs to put back");
    }
    std::vector<std::string> back;
    back.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      if (urls[i] == nullptr) return fail(error, QUORVEL_ERROR_INVALID_ARGUMENT, "a URL is null");
      back.emplace_back(urls[i]);
    }
    std::string bundle;
    if (const auto status = bundlePath(bundle_path, bundle, error)) return status;
    return putBackFor(*host, bundle, back, error);
  });
}

quorvel_status quorvel_scheme_add(quorvel_host* host, const char* scheme, const char* bundle_path,
                                  int sandboxed, quorvel_error* error) {
  return guarded(error, [&] {
    if (host == nullptr || bundle_path == nullptr) {
      return fail(error, QUORVEL_ERROR_INVALID_ARGUMENT, "no host or no bundle path");
    }
    if (const auto status = checkScheme(scheme, error)) return status;
    std::string bundle;
    if (const auto status = bundlePath(bundle_path, bundle, error)) return status;
    const auto change = quorvel::SchemeRegistry(host->store).add(scheme, bundle, sandboxed != 0);
    if (change.failure) return failedChange(change, error);
    return succeed(error);
  });
}

quorvel_status quorvel_scheme_remove(quorvel_host* host, const char* scheme,
                                     quorvel_error* error) {
  return guarded(error, [&] {
    if (host == nullptr) return fail(error, QUORVEL_ERROR_INVALID_ARGUMENT, "no host");
    if (const auto status = checkScheme(scheme, error)) return status;
    const auto removal = quorvel::SchemeRegistry(host->store).remove(scheme);
    if (removal.change.failure) return failedChange(removal.change, error);
    if (!removal.wasRegistered) {
      return fail(error, QUORVEL_ERROR_NOT_REGISTERED,
                  "the scheme \"" + std::string(scheme) + "\" is not registered");
    }
    return succeed(error);
  });
}

quorvel_status quorvel_scheme_list(quorvel_host* host, quorvel_registration** registrations,
                                   size_t* count, quorvel_error* error) {
  return guarded(error, [&] {
    if (host == nullptr || registrations == nullptr || count == nullptr) {
      return fail(error, QUORVEL_ERROR_INVALID_ARGUMENT, "no host or nothing to fill");
    }
    *registrations = nullptr;
    *count = 0;
    const auto listed = quorvel::SchemeRegistry(host->store).list();
    if (listed.unreadable) {
      return fail(error, ErrorSource::Store, quorvel::PlatformError{EIO, *listed.unreadable});
    }
    if (listed.registrations.empty()) return succeed(error);
    auto* list = static_cast<quorvel_registration*>(
        std::calloc(listed.registrations.size(), sizeof(quorvel_registration)));
    if (list == nullptr) throw std::bad_alloc();
    std::size_t filled = 0;
    try {
      for (const auto& [scheme, registration] : listed.registrations) {
        list[filled].scheme = duplicate(scheme);
        list[filled].bundle_path = duplicate(registration.application.path());
        list[filled].sandboxed = registration.sandboxed ? 1 : 0;
        ++filled;
      }
    } catch (...) {
      quorvel_registrations_free(list, filled + 1);
      throw;
    }
    *registrations = list;
    *count = filled;
    return succeed(error);
  });
}

void quorvel_registrations_free(quorvel_registration* registrations, size_t count) {
  if (registrations == nullptr) return;
  for (std::size_t i = 0; i < count; ++i) {
    std::free(registrations[i].scheme);
    std::free(registrations[i].bundle_path);
  }
  std::free(registrations);
}

}  // extern "C"
