// What the library's parts share: the host object, error reporting at the C
// boundary, the take that a call, a broadcast and the receiver make, and the
// broadcast's match rule.
#pragma once

#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/linux_files.h"
#include "quorvel/host.h"
#include "store/request_store.h"

struct quorvel_host {
  explicit quorvel_host(std::string group) : store(files, std::move(group)) {}
  quorvel::LinuxFiles files;
  quorvel::RequestStore store;
};

namespace quorvel::host {

// Fills `error` (when given) and returns `code`. The message is cut to fit.
quorvel_status fail(quorvel_error* error, quorvel_status code, std::string_view message);
quorvel_status succeed(quorvel_error* error);

// Runs `body`, turning what C cannot see thrown into a code.
template <typename Body>
quorvel_status guarded(quorvel_error* error, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return fail(error, QUORVEL_ERROR_NO_MEMORY, "out of memory");
  } catch (const std::exception& exception) {
    return fail(error, QUORVEL_ERROR_STORE, exception.what());
  }
}

// The bundle path as the launcher keys it: `path` without trailing slashes
// and with its symbolic links followed, or the calling program's bundle for
// null. An error for a relative path.
quorvel_status bundlePath(const char* path, std::string& bundle, quorvel_error* error);

// The key under which the launcher files the records of `bundle` (as
// `bundlePath` gives it), by the rule of `entryKeyFor`: the calling
// program's bundle and the AppImage it may run from are read here.
std::string entryKeyOf(const std::string& bundle);

// Takes every URL waiting for `bundle` (as `bundlePath` gives it), oldest
// first, appending to `urls`. On error, `urls` keeps what was taken before.
quorvel_status takeFor(quorvel_host& host, const std::string& bundle,
                       std::vector<std::string>& urls, quorvel_error* error);

// Puts `urls` back at the front of the record of `bundle` (as `bundlePath`
// gives it), in the store a take reads first, in one locked rewrite. On
// error none is put back.
quorvel_status putBackFor(quorvel_host& host, const std::string& bundle,
                          const std::vector<std::string>& urls, quorvel_error* error);

// The bus match rule for the launcher's broadcast, which the watch and the
// receiver both subscribe to.
std::string broadcastMatchRule();

}  // namespace quorvel::host
