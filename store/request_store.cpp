#include "store/request_store.h"

#include "quorvel/build_settings.h"
#include "store/request_record.h"

namespace quorvel {

std::optional<Url> RequestStore::location(bool sandboxed) const {
  if (sandboxed) {
    auto container = files_.containerURLForSecurityApplicationGroupIdentifier(group_);
    if (!container) return std::nullopt;
    return container->appendingPathComponent(kStoreFileName);
  }
  auto support = files_.applicationSupportDirectory();
  // Without an Application Support folder the store is the empty path: it
  // names no readable file, and writing there fails.
  if (!support) return Url::fileURLWithPath("");
  return support->appendingPathComponent("Ostrawick")
      .appendingPathComponent("Quorvel CC")
      .appendingPathComponent("Common")
      .appendingPathComponent(kStoreFileName);
}

StoreRead RequestStore::read(bool sandboxed) const {
  const auto where = location(sandboxed);
  return where ? readAt(*where) : StoreRead{};
}

StoreRead RequestStore::readAt(const Url& where) const {
  const std::string& path = where.path();
  FileRead file = files_.readFile(path);
  if (file.state == FileRead::State::Missing) return {};
  if (file.state == FileRead::State::Failed) {
    return {StoreRead::State::Failed, std::nullopt, std::nullopt, false, std::move(file.error)};
  }
  const bool empty = file.bytes.empty();
  auto parsed = RootDictionary::parse(std::move(file.bytes));
  if (parsed.value) {
    return {StoreRead::State::Read, std::move(parsed.value), std::nullopt, false, {}};
  }
  // A root of any other kind is not ours to interpret, and says nothing.
  std::optional<std::string> notAPlist;
  PlatformError why{EINVAL, "its root is not a dictionary"};
  if (!parsed.error.empty()) {
    notAPlist = path + ": " + parsed.error;
    why.localizedDescription = parsed.error;
  }
  return {StoreRead::State::Unreadable, std::nullopt, std::move(notAPlist), empty,
          std::move(why)};
}

StoreChange RequestStore::change(bool sandboxed, const std::string& key,
                                 const EntryChange& change, Write when) const {
  return changeAt(location(sandboxed), key, change, when);
}

StoreChange RequestStore::changeAt(const std::optional<Url>& where, const std::string& key,
                                   const EntryChange& change, Write when) const {
  StoreChange done;
  done.store = where;
  if (!where) {
    done.failure = PlatformError{
        ENOENT,
        "there is no store for sandboxed applications: the application group has no container"};
    return done;
  }
  const auto fail = [&](PlatformError error) {
    done.writeError = error;
    done.failure = std::move(error);
    return done;
  };
  // Other launchers and the host rewrite the same file; the lock keeps their
  // read-modify-writes and ours from losing each other's updates.
  auto locked = files_.lockForRewrite(*where);
  if (auto* error = std::get_if<PlatformError>(&locked)) return fail(*error);

  StoreRead read = readAt(*where);
  if (read.state == StoreRead::State::Failed) {
    // Bytes that could not be read are not damaged bytes: the store may be
    // whole, with every other application's records in it, so it is left
    // exactly as it is and the change is not made.
    done.readError = PlatformError{read.error.code, "cannot read the store \"" + where->path() +
                                                        "\": " + read.error.localizedDescription +
                                                        "; it is left as it is"};
    done.failure = done.readError;
    return done;
  }
  done.notAPlist = read.notAPlist;
  RootDictionary root = read.root ? std::move(*read.root) : RootDictionary::empty();
  const auto old = root.valueForKey(key);
  auto value = change(old);
  if (when == Write::WhenChanged && old == value) {
    // Nothing to write; but in a store that could not be read the entry was
    // not there to see, and the caller must not take "nothing" for the
    // answer. An empty file holds nothing at all.
    if (read.state == StoreRead::State::Unreadable && !read.empty) {
      done.failure = PlatformError{read.error.code, "cannot read the store \"" + where->path() +
                                                        "\": " + read.error.localizedDescription +
                                                        "; it is left as it is"};
    }
    return done;
  }
  if (read.state == StoreRead::State::Unreadable && !read.empty) {
    // What cannot be read is still the host's: its bytes are kept before the
    // new store takes its place.
    auto kept = files_.keepCopyBeside(*where, kUnreadableCopyMarker, kUnreadableCopiesKept);
    if (auto* error = std::get_if<PlatformError>(&kept)) {
      return fail(PlatformError{
          error->code, error->localizedDescription + "; the unreadable store is left as it was"});
    }
    done.keptCopy = std::get<Url>(kept);
  }
  if (value) {
    root.setValue(key, *value);
  } else {
    root.removeValue(key);
  }
  const auto xml = root.xmlChunks();
  if (!xml) {
    return fail(
        PlatformError{EINVAL, "cannot encode the store " + where->path() + " as a property list"});
  }
  if (auto error = files_.writeChunks(*xml, *where)) return fail(*error);
  return done;
}

bool RequestStore::mayHoldRecords(const std::optional<Url>& where, Taken& taken) const {
  if (!where) return true;  // the rewrite says there is no store
  // Nothing waits in a store that does not exist; looking costs no lock, and
  // a take never creates the store. A look that failed says nothing.
  const FileRead look = files_.lookAtPath(where->path());
  if (look.state == FileRead::State::Found) return true;
  taken.change.store = where;
  if (look.state == FileRead::State::Failed) {
    taken.change.readError = PlatformError{
        look.error.code, "cannot read the store \"" + where->path() +
                             "\": " + look.error.localizedDescription + "; it is left as it is"};
    taken.change.failure = taken.change.readError;
  }
  return false;
}

RequestStore::Taken RequestStore::take(bool sandboxed, const std::string& key) const {
  return readRecord(sandboxed, key, /*remove=*/true);
}

RequestStore::Taken RequestStore::waiting(bool sandboxed, const std::string& key) const {
  return readRecord(sandboxed, key, /*remove=*/false);
}

RequestStore::Taken RequestStore::readRecord(bool sandboxed, const std::string& key,
                                             bool remove) const {
  Taken taken;
  const auto where = location(sandboxed);
  if (!mayHoldRecords(where, taken)) return taken;
  // A take finds nothing far more often than something: the file, readable
  // or not, is then left as it is. Read under the lock, as every rewrite
  // reads; an entry left as it came in writes nothing either.
  taken.change = changeAt(
      where, key,
      [&](const std::optional<PropertyList>& record) {
        taken.urls = pendingURLs(record);
        return remove ? std::optional<PropertyList>() : record;
      },
      Write::WhenChanged);
  if (taken.change.failure) taken.urls.clear();
  return taken;
}

StoreChange RequestStore::removeTaken(bool sandboxed, const std::string& key,
                                      const std::vector<std::string>& urls) const {
  if (urls.empty()) {
    StoreChange nothing;
    nothing.store = location(sandboxed);
    return nothing;
  }
  return change(
      sandboxed, key,
      [&](const std::optional<PropertyList>& record) { return recordWithoutTaken(record, urls); },
      Write::WhenChanged);
}

}  // namespace quorvel
