// Property-list values: a dictionary with string keys, an array, a string, a
// Boolean, an integer, a real number, a date or data. A value owns its whole
// tree; copies are deep, so a copy never changes the original.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel {

class PropertyList {
 public:
  enum class Type { Dictionary, Array, String, Boolean, Integer, Real, Date, Data, Other };

  static PropertyList dictionary();
  static PropertyList array();
  static PropertyList string(std::string_view text);
  static PropertyList boolean(bool value);
  static PropertyList integer(std::int64_t value);
  static PropertyList real(double value);
  static PropertyList data(std::string_view bytes);
  // Seconds since 2001-01-01T00:00:00Z, the reference date of the format.
  static PropertyList date(std::int64_t secondsSinceReferenceDate);

  struct Parsed;
  // Reads XML, binary and old-style text property lists, detecting the
  // encoding from the bytes; in text every scalar is a string, except data.
  // On failure the result holds no value and says what was wrong.
  static Parsed parse(std::string_view bytes);

  // The XML encoding of this value, which reads back as the same value;
  // absent if it cannot be encoded, as a date outside the years 1 to 9999
  // cannot.
  std::optional<std::string> xml() const;

  Type type() const;
  bool isDictionary() const { return type() == Type::Dictionary; }

  // Scalars; absent when the value is of another type.
  std::optional<std::string> stringValue() const;
  std::optional<bool> booleanValue() const;

  // Dictionary entries. On a value that is not a dictionary the getters find
  // nothing and the setters do nothing.
  std::optional<PropertyList> valueForKey(std::string_view key) const;
  void setValue(std::string_view key, const PropertyList& value);
  void removeValue(std::string_view key);
  std::size_t count() const;
  // The keys of a dictionary in its order; empty for any other value.
  std::vector<std::string> keys() const;
  // The entries of a dictionary in its order; empty for any other value.
  std::vector<std::pair<std::string, PropertyList>> entries() const;

  // Array elements.
  void append(const PropertyList& value);
  // The elements of an array in order; empty for any other value.
  std::vector<PropertyList> elements() const;

  // Deep equality of type, value and dictionary order.
  friend bool operator==(const PropertyList& a, const PropertyList& b);

  PropertyList(const PropertyList& other);
  PropertyList& operator=(const PropertyList& other);
  PropertyList(PropertyList&& other) noexcept;
  PropertyList& operator=(PropertyList&& other) noexcept;
  ~PropertyList();

 private:
  explicit PropertyList(void* node) : node_(node) {}
  void* node_;
};

struct PropertyList::Parsed {
  std::optional<PropertyList> value;
  std::string error;  // why the bytes are not a property list; empty on success
};

// XML whose declaration names an encoding other than UTF-8 (ISO-8859-1,
// windows-1252, ...), as the same document in UTF-8 under a declaration
// that says so: the reading library takes UTF-8 alone, and text written
// back must be what the declaration says.
struct XmlInUtf8 {
  std::optional<std::string> text;  // absent when the bytes need no change
  std::string error;                // why the declared encoding cannot be read
};
// Bytes that are not XML, declare UTF-8 or declare nothing need no change.
XmlInUtf8 xmlInUtf8(std::string_view bytes);

}  // namespace quorvel
