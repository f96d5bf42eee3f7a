#include "values/property_list.h"

#include "values/plist_nesting.h"
#include "values/text_plist.h"

#include <iconv.h>
#include <plist/plist.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>

namespace quorvel {
namespace {

struct FreeDeleter {
  void operator()(char* text) const { std::free(text); }
};
using OwnedText = std::unique_ptr<char, FreeDeleter>;

std::string stringOf(plist_t node) {
  char* text = nullptr;
  plist_get_string_val(node, &text);
  OwnedText owned(text);
  return text != nullptr ? std::string(text) : std::string();
}

// Walks a dictionary's entries once, in order; reading them by index would
// walk the list again for each one.
template <typename Visit>
void forEachEntry(plist_t dictionary, Visit visit) {
  plist_dict_iter iterator = nullptr;
  plist_dict_new_iter(dictionary, &iterator);
  for (;;) {
    char* key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(dictionary, iterator, &key, &value);
    if (key == nullptr) break;
    OwnedText owned(key);
    visit(key, value);
  }
  std::free(iterator);
}


// Whether some dictionary in the tree names one key twice. Only the binary
// form can say that: its dictionaries are lists of references, and the
// library reads them as they stand.
bool repeatsAKey(plist_t node) {
  switch (plist_get_node_type(node)) {
    case PLIST_DICT: {
      std::unordered_set<std::string> seen;
      bool repeated = false;
      forEachEntry(node, [&](const char* key, plist_t value) {
        if (!repeated) repeated = !seen.emplace(key).second || repeatsAKey(value);
      });
      return repeated;
    }
    case PLIST_ARRAY: {
      plist_array_iter iterator = nullptr;
      plist_array_new_iter(node, &iterator);
      bool repeated = false;
      for (plist_t item = nullptr;;) {
        plist_array_next_item(node, iterator, &item);
        if (item == nullptr || repeated) break;
        repeated = repeatsAKey(item);
      }
      std::free(iterator);
      return repeated;
    }
    default: return false;
  }
}

// A copy of the tree in which each dictionary names every key once, in the
// place where it came first, with the value it was given last.
plist_t withoutRepeatedKeys(plist_t node) {
  switch (plist_get_node_type(node)) {
    case PLIST_DICT: {
      plist_t copy = plist_new_dict();
      forEachEntry(node, [&](const char* key, plist_t value) {
        plist_dict_set_item(copy, key, withoutRepeatedKeys(value));
      });
      return copy;
    }
    case PLIST_ARRAY: {
      plist_t copy = plist_new_array();
      plist_array_iter iterator = nullptr;
      plist_array_new_iter(node, &iterator);
      for (plist_t item = nullptr;;) {
        plist_array_next_item(node, iterator, &item);
        if (item == nullptr) break;
        plist_array_append_item(copy, withoutRepeatedKeys(item));
      }
      std::free(iterator);
      return copy;
    }
    default: return plist_copy(node);
  }
}

// The library's XML text of a tree, as it writes it. The library writes a
// UID only inside a container, as the dictionary {"CF$UID": n}; alone it
// would overrun its buffer, so a UID alone is written the same way.
std::optional<std::string> libraryXml(plist_t node) {
  if (plist_get_node_type(node) == PLIST_UID) {
    uint64_t uid = 0;
    plist_get_uid_val(node, &uid);
    plist_t form = plist_new_dict();
    plist_dict_set_item(form, "CF$UID", plist_new_uint(uid));
    auto out = libraryXml(form);
    plist_free(form);
    return out;
  }
  char* text = nullptr;
  uint32_t length = 0;
  plist_to_xml(node, &text, &length);
  if (text == nullptr) return std::nullopt;
  std::string out(text, length);
  plist_to_xml_free(text);
  return out;
}

// Whether every date in the library's XML text reads back as itself. The
// text form holds years 1 to 9999 alone: an earlier or later date is written
// with a sign, a fifth digit or, past the calendar's reach, as an empty
// element, and each of those reads back as another date. Text never holds
// an unescaped "<", so each "<date" found is an element.
bool datesReadBack(std::string_view xml) {
  constexpr std::string_view kOpen = "<date";
  for (std::size_t at = xml.find(kOpen); at != std::string_view::npos;
       at = xml.find(kOpen, at + 1)) {
    std::size_t digit = at + kOpen.size();
    if (digit >= xml.size() || xml[digit] != '>') return false;
    std::size_t digits = 0;
    while (++digit < xml.size() && std::isdigit(static_cast<unsigned char>(xml[digit])) != 0) {
      ++digits;
    }
    if (digits == 0 || digits > 4 || digit >= xml.size() || xml[digit] != '-') return false;
  }
  return true;
}

}  // namespace

PropertyList PropertyList::dictionary() { return PropertyList(plist_new_dict()); }
PropertyList PropertyList::array() { return PropertyList(plist_new_array()); }
PropertyList PropertyList::string(std::string_view text) {
  return PropertyList(plist_new_string(std::string(text).c_str()));
}
PropertyList PropertyList::boolean(bool value) {
  return PropertyList(plist_new_bool(value ? 1 : 0));
}
PropertyList PropertyList::integer(std::int64_t value) {
  // The library keeps every integer as 64 bits and tells signed from
  // unsigned by the node's width; a negative value is its two's complement.
  return PropertyList(plist_new_uint(static_cast<uint64_t>(value)));
}
PropertyList PropertyList::real(double value) { return PropertyList(plist_new_real(value)); }
PropertyList PropertyList::data(std::string_view bytes) {
  return PropertyList(plist_new_data(bytes.data(), bytes.size()));
}
PropertyList PropertyList::date(std::int64_t secondsSinceReferenceDate) {
  return PropertyList(
      plist_new_date(static_cast<int32_t>(secondsSinceReferenceDate), 0));
}

namespace {

// `bytes` in the encoding `from`, as UTF-8; absent when the encoding is
// unknown (`known` false) or the bytes are not valid in it.
std::optional<std::string> utf8Of(std::string_view bytes, const char* from, bool& known) {
  iconv_t convert = iconv_open("UTF-8", from);
  known = convert != reinterpret_cast<iconv_t>(-1);
  if (!known) return std::nullopt;
  std::string out(bytes.size() + bytes.size() / 2 + 16, '\0');
  char* in = const_cast<char*>(bytes.data());
  std::size_t inLeft = bytes.size();
  std::size_t used = 0;
  bool valid = true;
  for (;;) {
    char* to = out.data() + used;
    std::size_t toLeft = out.size() - used;
    // The second round, with no input, ends any shift state.
    const std::size_t done = inLeft != 0 ? iconv(convert, &in, &inLeft, &to, &toLeft)
                                         : iconv(convert, nullptr, nullptr, &to, &toLeft);
    used = out.size() - toLeft;
    if (done != static_cast<std::size_t>(-1) && inLeft == 0) {
      if (in == nullptr) break;
      in = nullptr;
      continue;
    }
    if (done == static_cast<std::size_t>(-1) && errno == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    valid = false;
    break;
  }
  iconv_close(convert);
  if (!valid) return std::nullopt;
  out.resize(used);
  return out;
}

// UTF-16 text, with its byte-order mark, as UTF-8; absent when it is not
// valid UTF-16.
std::optional<std::string> utf8OfUtf16(std::string_view bytes) {
  const bool bigEndian = static_cast<unsigned char>(bytes[0]) == 0xFE;
  bool known = false;
  return utf8Of(bytes.substr(2), bigEndian ? "UTF-16BE" : "UTF-16LE", known);
}

// The XML declaration at the start of `text`: where it ends, and the
// encoding it names (empty when it names none). Absent without one.
struct Declaration {
  std::size_t end = 0;
  std::string_view encoding;
};
std::optional<Declaration> xmlDeclaration(std::string_view text) {
  if (!text.starts_with("<?xml") || text.size() < 6 ||
      (text[5] != ' ' && text[5] != '\t' && text[5] != '\r' && text[5] != '\n')) {
    return std::nullopt;
  }
  const std::size_t close = text.find("?>");
  if (close == std::string_view::npos) return std::nullopt;
  Declaration declaration{close + 2, {}};
  const std::string_view inside = text.substr(5, close - 5);
  const std::size_t name = inside.find("encoding");
  if (name == std::string_view::npos) return declaration;
  std::size_t at = name + 8;
  const auto skipSpace = [&] {
    while (at < inside.size() && (inside[at] == ' ' || inside[at] == '\t' || inside[at] == '\r' ||
                                  inside[at] == '\n')) {
      ++at;
    }
  };
  skipSpace();
  if (at >= inside.size() || inside[at] != '=') return declaration;
  ++at;
  skipSpace();
  if (at >= inside.size() || (inside[at] != '"' && inside[at] != '\'')) return declaration;
  const std::size_t end = inside.find(inside[at], at + 1);
  if (end == std::string_view::npos) return declaration;
  declaration.encoding = inside.substr(at + 1, end - at - 1);
  return declaration;
}

bool namesUtf8(std::string_view encoding) {
  std::string lower(encoding);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.empty() || lower == "utf-8" || lower == "utf8";
}

// An encoding name as XML allows it: a letter, then letters, digits, ".",
// "_" and "-". Anything else never reaches iconv, which gives "/" a meaning.
bool isEncodingName(std::string_view name) {
  if (name.empty() || name.size() > 64 || std::isalpha(static_cast<unsigned char>(name[0])) == 0) {
    return false;
  }
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '_' || c == '-';
  });
}

constexpr std::string_view kUtf8Declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

// `text`, already UTF-8, with a declaration that says so.
std::string withUtf8Declaration(std::string_view text, const Declaration& declaration) {
  return std::string(kUtf8Declaration) + std::string(text.substr(declaration.end));
}

}  // namespace

PropertyList::Parsed PropertyList::parse(std::string_view bytes) {
  if (bytes.empty()) return {std::nullopt, "the file is empty (zero bytes)"};
  // XML may begin with a byte-order mark, and may be UTF-16 with one; the
  // reading library takes UTF-8 alone.
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    bytes.remove_prefix(3);
    if (bytes.empty()) return {std::nullopt, "the file holds only a byte-order mark"};
    // The byte-order mark decides over a declaration of another encoding.
    if (const auto declaration = xmlDeclaration(bytes);
        declaration && !namesUtf8(declaration->encoding)) {
      return parse(withUtf8Declaration(bytes, *declaration));
    }
  } else if (bytes.size() >= 2 && (bytes.starts_with("\xFE\xFF") || bytes.starts_with("\xFF\xFE"))) {
    auto utf8 = utf8OfUtf16(bytes);
    if (!utf8) return {std::nullopt, "the file begins as UTF-16 text but is not valid UTF-16"};
    if (utf8->starts_with("\xEF\xBB\xBF") || utf8->starts_with("\xFE\xFF") ||
        utf8->starts_with("\xFF\xFE")) {
      return {std::nullopt, "the file holds more than one byte-order mark"};
    }
    // The byte-order mark decides; the declaration, saying UTF-16, no longer
    // holds for the converted text.
    if (const auto declaration = xmlDeclaration(*utf8)) {
      utf8 = withUtf8Declaration(*utf8, *declaration);
    }
    return parse(*utf8);
  } else {
    auto utf8 = xmlInUtf8(bytes);
    if (!utf8.error.empty()) return {std::nullopt, std::move(utf8.error)};
    if (utf8.text) return parse(*utf8.text);
  }
  if (bytes.size() > std::numeric_limits<uint32_t>::max()) {
    return {std::nullopt, "the file is larger than 4 GiB"};
  }
  if (isTextPropertyList(bytes)) {
    auto text = readTextPropertyList(bytes, kMaxPropertyListNesting);
    if (!text.node) return {std::nullopt, "malformed text property list: " + text.error};
    return {PropertyList(text.node.release()), {}};
  }
  if (!nestsWithin(bytes, kMaxPropertyListNesting)) {
    return {std::nullopt, "the property list nests deeper than " +
                              std::to_string(kMaxPropertyListNesting) +
                              " levels, or its objects contain themselves"};
  }
  // The library keeps a NUL inside a string or key, but its copies cut the
  // text short while keeping its length, and writing a copy then reads past
  // the end. Such a list is refused: in XML a NUL byte is never allowed.
  constexpr const char* kNulInText = "a string or key of the property list holds a NUL character";
  const bool binary = bytes.starts_with("bplist");
  if (!binary && bytes.find('\0') != std::string_view::npos) return {std::nullopt, kNulInText};
  if (expandedValueCount(bytes, kMaxPropertyListValues) > kMaxPropertyListValues) {
    return {std::nullopt, "the property list would expand to more than " +
                              std::to_string(kMaxPropertyListValues) +
                              " values through objects that refer to each other"};
  }
  plist_t node = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &node);
  if (node == nullptr) {
    return {std::nullopt,
            "the data is not a property list in XML, binary or text form"};
  }
  PropertyList value(node);
  // The writer copies each text with its full length, so a NUL in any
  // string or key of a binary list shows in its XML form.
  if (binary) {
    const auto xml = libraryXml(value.node_);
    if (!xml || xml->find('\0') != std::string::npos) return {std::nullopt, kNulInText};
    // A key named twice in one dictionary is read as the XML form reads it:
    // in its first place, with its last value. Read as it stands, a lookup
    // would find one copy and a removal leave the other, which the next
    // rewrite would keep, and a record taken once would come back.
    if (repeatsAKey(value.node_)) value = PropertyList(withoutRepeatedKeys(value.node_));
  }
  return {std::move(value), {}};
}

XmlInUtf8 xmlInUtf8(std::string_view bytes) {
  const auto declaration = xmlDeclaration(bytes);
  if (!declaration || namesUtf8(declaration->encoding)) return {};
  const std::string name(declaration->encoding);
  if (!isEncodingName(name)) {
    return {std::nullopt, "the XML declares the encoding \"" + name + "\", which is not a name"};
  }
  bool known = false;
  auto utf8 = utf8Of(bytes.substr(declaration->end), name.c_str(), known);
  if (!known) {
    return {std::nullopt, "the XML declares the encoding \"" + name + "\", which is unknown here"};
  }
  if (!utf8) return {std::nullopt, "the XML is not valid " + name + " text, as it declares"};
  return {std::string(kUtf8Declaration) + *utf8, {}};
}

std::optional<std::string> PropertyList::xml() const {
  auto out = libraryXml(node_);
  if (!out || !datesReadBack(*out)) return std::nullopt;
  return out;
}

PropertyList::Type PropertyList::type() const {
  switch (plist_get_node_type(node_)) {
    case PLIST_DICT: return Type::Dictionary;
    case PLIST_ARRAY: return Type::Array;
    case PLIST_STRING: return Type::String;
    case PLIST_BOOLEAN: return Type::Boolean;
    case PLIST_UINT: return Type::Integer;
    case PLIST_REAL: return Type::Real;
    case PLIST_DATE: return Type::Date;
    case PLIST_DATA: return Type::Data;
    default: return Type::Other;
  }
}

std::optional<std::string> PropertyList::stringValue() const {
  if (type() != Type::String) return std::nullopt;
  return stringOf(node_);
}

std::optional<bool> PropertyList::booleanValue() const {
  if (type() != Type::Boolean) return std::nullopt;
  uint8_t value = 0;
  plist_get_bool_val(node_, &value);
  return value != 0;
}

std::optional<PropertyList> PropertyList::valueForKey(std::string_view key) const {
  if (!isDictionary()) return std::nullopt;
  plist_t item = plist_dict_get_item(node_, std::string(key).c_str());
  if (item == nullptr) return std::nullopt;
  return PropertyList(plist_copy(item));
}

void PropertyList::setValue(std::string_view key, const PropertyList& value) {
  if (!isDictionary()) return;
  plist_dict_set_item(node_, std::string(key).c_str(), plist_copy(value.node_));
}

void PropertyList::removeValue(std::string_view key) {
  if (!isDictionary()) return;
  const std::string name(key);
  if (plist_dict_get_item(node_, name.c_str()) != nullptr) {
    plist_dict_remove_item(node_, name.c_str());
  }
}

std::size_t PropertyList::count() const {
  switch (type()) {
    case Type::Dictionary: return plist_dict_get_size(node_);
    case Type::Array: return plist_array_get_size(node_);
    default: return 0;
  }
}


std::vector<std::string> PropertyList::keys() const {
  std::vector<std::string> names;
  if (!isDictionary()) return names;
  forEachEntry(node_, [&](const char* key, plist_t) { names.emplace_back(key); });
  return names;
}

std::vector<std::pair<std::string, PropertyList>> PropertyList::entries() const {
  std::vector<std::pair<std::string, PropertyList>> found;
  if (!isDictionary()) return found;
  forEachEntry(node_, [&](const char* key, plist_t value) {
    found.emplace_back(key, PropertyList(plist_copy(value)));
  });
  return found;
}

void PropertyList::append(const PropertyList& value) {
  if (type() != Type::Array) return;
  plist_array_append_item(node_, plist_copy(value.node_));
}

std::vector<PropertyList> PropertyList::elements() const {
  std::vector<PropertyList> items;
  if (type() != Type::Array) return items;
  // The iterator walks the elements once; reading them by index would not.
  plist_array_iter iterator = nullptr;
  plist_array_new_iter(node_, &iterator);
  for (;;) {
    plist_t item = nullptr;
    plist_array_next_item(node_, iterator, &item);
    if (item == nullptr) break;
    items.push_back(PropertyList(plist_copy(item)));
  }
  std::free(iterator);
  return items;
}

bool operator==(const PropertyList& a, const PropertyList& b) {
  // The XML form spells out every type and every digit. Comparing it is
  // linear, where walking the library's trees by index is not.
  return libraryXml(a.node_) == libraryXml(b.node_);
}

PropertyList::PropertyList(const PropertyList& other) : node_(plist_copy(other.node_)) {}
PropertyList& PropertyList::operator=(const PropertyList& other) {
  if (this != &other) {
    plist_t copy = plist_copy(other.node_);
    plist_free(node_);
    node_ = copy;
  }
  return *this;
}
PropertyList::PropertyList(PropertyList&& other) noexcept
    : node_(std::exchange(other.node_, plist_new_dict())) {}
PropertyList& PropertyList::operator=(PropertyList&& other) noexcept {
  std::swap(node_, other.node_);
  return *this;
}
PropertyList::~PropertyList() { plist_free(node_); }

}  // namespace quorvel
