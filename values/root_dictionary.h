// The root dictionary of a store, entry by entry. A store may hold a million
// entries of which a rewrite changes one, so an XML store is not built into
// one tree: each entry keeps its own text, which is checked to be a property
// list and written back as it stood, and only the entries that are asked for
// or changed become values. Reading, looking up and rewriting then take time
// and memory in proportion to the file. Any other form (binary, old-style
// text) is read whole.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "values/property_list.h"

namespace quorvel {

class RootDictionary {
 public:
  struct Parsed;
  // Reads `bytes` as `PropertyList::parse` does. A readable list whose root
  // is not a dictionary yields no value and an empty error.
  static Parsed parse(std::string bytes);

  // A dictionary with no entries.
  static RootDictionary empty();

  // The value of an entry; absent when there is none.
  std::optional<PropertyList> valueForKey(std::string_view key) const;
  // Sets an entry, in its old place when it has one, else after the rest.
  void setValue(std::string_view key, const PropertyList& value);
  void removeValue(std::string_view key);
  std::size_t count() const;

  // The XML encoding of the whole dictionary; absent if a value cannot be
  // encoded.
  std::optional<std::string> xml() const;

  // Yields the next piece of the XML encoding, empty at the end; a piece
  // stays valid until the next call. The dictionary must outlive it.
  using Chunks = std::function<std::optional<std::string_view>()>;
  // The XML encoding piece by piece, so that a large store is never held
  // twice; absent if a value cannot be encoded.
  std::optional<Chunks> xmlChunks() const;
  // The whole dictionary as one value.
  PropertyList toPropertyList() const;

 private:
  RootDictionary() = default;
  // Where an entry's key and value come from: text of the source, or a value.
  struct Entry {
    std::string_view key;       // decoded
    std::string_view keyText;   // as written, escapes included; empty for a set entry
    std::string_view valueText; // as written; empty when `value` holds it
    std::optional<PropertyList> value;
  };
  std::size_t find(std::string_view key) const;
  void mergeRepeatedKeys();

  std::shared_ptr<const std::string> source_;
  // Keys that had to be decoded, and keys of entries set later; stable.
  std::shared_ptr<std::vector<std::unique_ptr<std::string>>> ownedKeys_;
  std::vector<Entry> entries_;
};

struct RootDictionary::Parsed {
  std::optional<RootDictionary> value;
  std::string error;  // why the bytes are not a property list; empty otherwise
};

}  // namespace quorvel
