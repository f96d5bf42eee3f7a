// The request store of one application group: where its two files live,
// reading them, and rewriting one entry under the store's lock. It reaches
// the system only through `Files` and prints nothing: what went wrong comes
// back to the caller, which decides what to say.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "values/property_list.h"
#include "values/root_dictionary.h"

namespace quorvel {

// A store as read.
struct StoreRead {
  enum class State {
    Missing,     // the system says nothing is there
    Read,        // a dictionary
    Unreadable,  // read whole, but its bytes are not a dictionary
    Failed,      // the read failed: its bytes are not known, and the file may be whole
  } state = State::Missing;
  std::optional<RootDictionary> root;       // when read
  std::optional<std::string> notAPlist;     // "<path>: <why>" when the bytes are no list
  bool empty = false;                       // unreadable with no bytes at all
  PlatformError error;                      // why it is unreadable or the read failed
};

// What a rewrite did. `failure` is set whenever the change is not in the
// store, also where nothing is worth a line (no group container).
struct StoreChange {
  std::optional<Url> store;                 // the store's location, when it has one
  std::optional<std::string> notAPlist;     // the read's report, as in StoreRead
  std::optional<Url> keptCopy;              // where an unreadable store's bytes went
  std::optional<PlatformError> readError;   // the store could not be read; it is left as it is
  std::optional<PlatformError> writeError;  // the lock, the copy or the write failed
  std::optional<PlatformError> failure;
};

class RequestStore {
 public:
  // `files` must outlive the store; `group` is the application group.
  RequestStore(Files& files, std::string group) : files_(files), group_(std::move(group)) {}

  // Where the store for the sandbox flag lives: the group container's
  // launcher.plist for true (absent without a container), Application
  // Support/Ostrawick/Quorvel CC/Common/launcher.plist for false (the empty
  // path without Application Support). Asked afresh each time.
  std::optional<Url> location(bool sandboxed) const;

  StoreRead read(bool sandboxed) const;

  // The file operations the store works through.
  Files& files() const { return files_; }

  // How one entry changes: from its old value (absent when there is none)
  // to its new one (absent removes it).
  using EntryChange =
      std::function<std::optional<PropertyList>(const std::optional<PropertyList>& old)>;

  enum class Write { Always, WhenChanged };
  // Rewrites the store under its lock with the entry `key` changed. Nothing
  // is written without the lock. A store read whole whose bytes are not a
  // dictionary is kept beside it first; a store whose read failed (its
  // open, stat or read) is left as it is and nothing is written, since it
  // may hold every other application's records intact. With
  // `Write::WhenChanged`, an entry that comes out as it went in leaves the
  // file, readable or not, as it is; when the file could not be read, its
  // entry was not known, so that is a failure.
  StoreChange change(bool sandboxed, const std::string& key, const EntryChange& change,
                     Write when = Write::Always) const;

  struct Taken {
    std::vector<std::string> urls;  // oldest first
    StoreChange change;
  };
  // Takes every URL waiting in the record under `key`, oldest first, and
  // removes the record, in one locked rewrite: a URL is taken once, and one
  // added meanwhile waits for the next take. No URL is taken when the
  // rewrite fails, or when the store exists but cannot be read (a failure:
  // URLs may wait in it). A missing store, or a store without the record,
  // is left untouched. The URLs leave the store before the caller has them:
  // a caller that may end before it has handled them uses `waiting` and
  // `removeTaken` instead.
  Taken take(bool sandboxed, const std::string& key) const;

  // The URLs waiting in the record under `key`, oldest first, read under the
  // store's lock; the store is left as it is. None, and a failure, when the
  // store exists but cannot be read; none from a missing store, which is
  // not created.
  Taken waiting(bool sandboxed, const std::string& key) const;

  // Removes `urls`, as `waiting` gave them, from the record under `key` in
  // one locked rewrite: for each, its oldest occurrence, so that URLs
  // recorded or put back meanwhile stay, a URL recorded twice stays once,
  // and one that has gone meanwhile is not looked for further. Together the
  // two make a take that hands each URL on before it leaves the store.
  StoreChange removeTaken(bool sandboxed, const std::string& key,
                          const std::vector<std::string>& urls) const;

 private:
  // `change` of the store at `where`, once its location is known (absent:
  // the group has no container).
  StoreChange changeAt(const std::optional<Url>& where, const std::string& key,
                       const EntryChange& change, Write when) const;
  // `read` of the store at `where`, once its location is known.
  StoreRead readAt(const Url& where) const;
  // Whether a take of the store at `where` has anything to read: false,
  // with `taken.change` filled, for a missing store or a failed look.
  bool mayHoldRecords(const std::optional<Url>& where, Taken& taken) const;
  // The record's URLs under `key`, read under the lock; the record is
  // removed when `remove`, else left as it was (and nothing is written).
  Taken readRecord(bool sandboxed, const std::string& key, bool remove) const;

  Files& files_;
  std::string group_;
};

}  // namespace quorvel
