// What the library's parts share: the host object, error reporting at the C
// boundary, the take that a call, a broadcast and the receiver make, and the
// broadcast's match rule.
#pragma once

#include <cerrno>
#include <cstddef>
#include <functional>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <systemd/sd-bus.h>

#include "linux/linux_files.h"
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

// Where an error inside the library arose: one errno value tells a caller
// different things from the store and from the bus.
enum class ErrorSource {
  Store,         // the request store, its lock, its files, or a take's turn
  MissingStore,  // a store that has no location: no group container
  Bus,           // the session bus, or the descriptors the library waits on
  Library,       // the library's own work: memory, and what it throws
};

// The status a caller gets for an error with errno `code` from `source`:
// the one place where the library's internal errors become statuses.
quorvel_status statusFor(ErrorSource source, int code);

// Fills `error` with `failure`'s words and the status `statusFor` gives it.
quorvel_status fail(quorvel_error* error, ErrorSource source,
                    const quorvel::PlatformError& failure);

// Runs `body`, turning what C cannot see thrown into a code.
template <typename Body>
quorvel_status guarded(quorvel_error* error, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return fail(error, statusFor(ErrorSource::Library, ENOMEM), "out of memory");
  } catch (const std::exception& exception) {
    return fail(error, statusFor(ErrorSource::Library, EIO), exception.what());
  }
}

// The bundle path as the launcher keys it: `path` without trailing slashes
// and with its symbolic links followed, or the calling program's bundle for
// null. An error for a relative path.
quorvel_status bundlePath(const char* path, std::string& bundle, quorvel_error* error);

// The key under which the launcher files the records of `bundle` (as
// `bundlePath` gives it), by the rule of `entryKey`: the calling
// program's bundle and the AppImage it may run from are read here.
std::string entryKeyOf(const std::string& bundle);

// Takes every URL waiting for `bundle` (as `bundlePath` gives it), oldest
// first, appending to `urls`: they have left the store when this returns.
// On error, `urls` keeps what was taken before.
quorvel_status takeFor(quorvel_host& host, const std::string& bundle,
                       std::vector<std::string>& urls, quorvel_error* error);

// Hands on URLs that still wait in the store, oldest first; returns how
// many of them, from the first, were handled.
using HandleURLs = std::function<std::size_t(const std::vector<std::string>& urls)>;

// The take that leaves nothing lost to a process that ends half-way: reads
// every URL waiting for `bundle` (as `bundlePath` gives it) under the
// store's lock, runs `handle` with them (not called when none wait), and
// only then removes those it handled, in a locked rewrite that keeps
// whatever was recorded or put back meanwhile. A process killed at any
// moment leaves each URL handled or still waiting; one killed after
// `handle` and before the removal hands it on again next time. On error,
// URLs read from an earlier store are still handed on; a removal that
// fails is an error too, and those URLs are handed on again later.
quorvel_status takeHandled(quorvel_host& host, const std::string& bundle,
                           const HandleURLs& handle, quorvel_error* error);

// Puts `urls` back at the front of the record of `bundle` (as `bundlePath`
// gives it), in the store a take reads first, in one locked rewrite. On
// error none is put back.
quorvel_status putBackFor(quorvel_host& host, const std::string& bundle,
                          const std::vector<std::string>& urls, quorvel_error* error);

// Subscribes `handler` to the launcher's broadcast, as the watch and the
// receiver both do; the subscription is in place when this returns. A
// negative errno when the bus refused it.
int subscribeToBroadcast(sd_bus* bus, sd_bus_slot** slot, sd_bus_message_handler_t handler,
                         void* userData);

}  // namespace quorvel::host
