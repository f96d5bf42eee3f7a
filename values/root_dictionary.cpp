#include "values/root_dictionary.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <unordered_map>
#include <vector>

#include "values/plist_nesting.h"

namespace quorvel {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether `c` may stand in the name of a tag without attributes.
bool isNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == ':' || static_cast<unsigned char>(c) >= 0x80;
}

// The root of an XML property list, read one level deep: the text of each
// key and of each value element. Anything it does not expect (another root,
// a document type with its own declarations, markup it cannot place) ends
// the scan, and the whole file is then read by the library instead, which
// also words the error of a file that is not a property list.
class RootScanner {
 public:
  explicit RootScanner(std::string_view text) : text_(text) {}

  // Hands each entry's key text and value text to `add`, in order; false
  // when the text is not a plain XML list with a dictionary root.
  template <typename Add>
  bool entries(Add add) {
    if (!skipProlog() || !openTag("plist", /*attributes=*/true) || !skipMisc()) return false;
    if (startsHere("<dict/>")) {
      headEnd_ = tailStart_ = at_;
      return take("<dict/>") && finish();
    }
    if (!take("<dict>")) return false;
    headEnd_ = at_;
    for (;;) {
      if (!skipMisc(/*instructions=*/false)) return false;
      tailStart_ = at_;
      if (take("</dict>")) return finish();
      if (!take("<key>")) return false;
      const std::size_t keyEnd = text_.find("</key>", at_);
      if (keyEnd == std::string_view::npos) return false;
      const std::string_view keyText = text_.substr(at_, keyEnd - at_);
      // A key is text. Markup in it (a comment, CDATA, or tags that close
      // the key early) could read differently once the key stands alone
      // in the check below, so the library reads such a file whole.
      if (keyText.find('<') != std::string_view::npos) return false;
      at_ = keyEnd + 6;
      if (!skipMisc(/*instructions=*/false)) return false;
      const auto value = element();
      if (!value) return false;
      add(keyText, *value);
    }
  }

  // The text around the entries: from the start to just inside the root
  // dictionary, and from its end tag on. With the entries left out, it must
  // read as a list with an empty dictionary.
  std::string skeleton() const {
    return std::string(text_.substr(0, headEnd_)) + std::string(text_.substr(tailStart_));
  }

 private:
  bool startsHere(std::string_view prefix) const { return text_.substr(at_).starts_with(prefix); }

  bool take(std::string_view prefix) {
    if (!startsHere(prefix)) return false;
    at_ += prefix.size();
    return true;
  }

  // Passes over white space, comments and, outside the root dictionary,
  // processing instructions.
  bool skipMisc(bool instructions = true) {
    for (;;) {
      while (at_ < text_.size() && isSpace(text_[at_])) ++at_;
      if (startsHere("<!--")) {
        const std::size_t end = text_.find("-->", at_ + 4);
        if (end == std::string_view::npos) return false;
        at_ = end + 3;
      } else if (instructions && startsHere("<?")) {
        const std::size_t end = text_.find("?>", at_ + 2);
        if (end == std::string_view::npos) return false;
        at_ = end + 2;
      } else {
        return true;
      }
    }
  }

  bool skipProlog() {
    if (!skipMisc()) return false;
    if (startsHere("<!DOCTYPE")) {
      const std::size_t end = text_.find('>', at_);
      // Declarations of its own could define entities; the library decides.
      if (end == std::string_view::npos ||
          text_.substr(at_, end - at_).find('[') != std::string_view::npos) {
        return false;
      }
      at_ = end + 1;
    }
    return skipMisc();
  }

  bool openTag(std::string_view name, bool attributes) {
    if (!take("<") || !take(name)) return false;
    if (at_ >= text_.size()) return false;
    if (text_[at_] == '>') {
      ++at_;
      return true;
    }
    if (!attributes || !isSpace(text_[at_])) return false;
    const std::size_t end = text_.find('>', at_);
    if (end == std::string_view::npos || text_[end - 1] == '/') return false;
    at_ = end + 1;
    return true;
  }

  bool finish() { return skipMisc() && take("</plist>") && skipMisc() && at_ == text_.size(); }

  // One whole element of a value type, from its start tag to its end. Its
  // tags carry no attributes and each end tag closes the element last
  // opened, so that the text is one element wherever it stands; anything
  // else is left to the library.
  std::optional<std::string_view> element() {
    static constexpr std::string_view kValueNames[] = {
        "dict", "array", "string", "integer", "real", "true", "false", "date", "data"};
    const std::size_t start = at_;
    std::vector<std::string_view>& open = open_;
    open.clear();
    for (;;) {
      if (at_ >= text_.size() || text_[at_] != '<') {
        if (open.empty()) return std::nullopt;
        at_ = text_.find('<', at_);
        if (at_ == std::string_view::npos) return std::nullopt;
      }
      std::string_view end;
      if (startsHere("<!--")) {
        end = "-->";
      } else if (startsHere("<![CDATA[")) {
        end = "]]>";
      } else if (startsHere("<?")) {
        end = "?>";
      } else if (startsHere("<!")) {
        return std::nullopt;
      }
      if (!end.empty()) {
        if (open.empty()) return std::nullopt;
        const std::size_t stop = text_.find(end, at_ + 2);
        if (stop == std::string_view::npos) return std::nullopt;
        at_ = stop + end.size();
        continue;
      }
      const std::size_t close = text_.find('>', at_);
      if (close == std::string_view::npos) return std::nullopt;
      const bool closing = text_[at_ + 1] == '/';
      const bool selfClosing = !closing && text_[close - 1] == '/';
      const std::size_t nameStart = at_ + (closing ? 2 : 1);
      const std::size_t nameEnd = selfClosing ? close - 1 : close;
      if (nameEnd <= nameStart) return std::nullopt;
      const std::string_view name = text_.substr(nameStart, nameEnd - nameStart);
      if (!std::all_of(name.begin(), name.end(), isNameByte)) return std::nullopt;
      if (open.empty() && (closing || std::find(std::begin(kValueNames), std::end(kValueNames),
                                                name) == std::end(kValueNames))) {
        return std::nullopt;
      }
      at_ = close + 1;
      if (closing) {
        if (open.empty() || open.back() != name) return std::nullopt;
        open.pop_back();
      } else if (!selfClosing) {
        // Deeper than any list the library is let read: it refuses it.
        if (open.size() > kMaxPropertyListNesting) return std::nullopt;
        open.push_back(name);
      }
      if (open.empty()) return text_.substr(start, at_ - start);
    }
  }

  std::string_view text_;
  std::vector<std::string_view> open_;  // in `element`: names of the elements not yet closed
  std::size_t at_ = 0;
  std::size_t headEnd_ = 0;
  std::size_t tailStart_ = 0;
};

// Whether the key and value texts are property lists: read by the library
// many at a time as the elements of one array, each key as a string.
template <typename Entries>
bool entriesAreWellFormed(const Entries& entries) {
  constexpr std::size_t kBatch = 1024;
  std::string batch;
  for (std::size_t first = 0; first < entries.size(); first += kBatch) {
    const std::size_t last = std::min(entries.size(), first + kBatch);
    batch = "<plist version=\"1.0\"><array>";
    for (std::size_t i = first; i < last; ++i) {
      batch += "<string>";
      batch += entries[i].keyText;
      batch += "</string>";
      batch += entries[i].valueText;
    }
    batch += "</array></plist>";
    // The batch's array stands where the store's root dictionary stood, so
    // the nesting bound counts each value's levels as it did in the store.
    const auto parsed = PropertyList::parse(batch);
    if (!parsed.value || parsed.value->count() != 2 * (last - first)) return false;
  }
  return true;
}

// A key as written, escapes and all, as the text it stands for.
std::optional<std::string> decodedKey(std::string_view keyText) {
  const auto parsed =
      PropertyList::parse("<plist version=\"1.0\"><string>" + std::string(keyText) +
                          "</string></plist>");
  return parsed.value ? parsed.value->stringValue() : std::nullopt;
}

// The XML element of one value, as the library writes it inside a list.
std::optional<std::string> elementText(const PropertyList& value) {
  auto xml = value.xml();
  if (!xml) return std::nullopt;
  const std::size_t open = xml->find("<plist");
  const std::size_t start = open == std::string::npos ? open : xml->find('>', open);
  const std::size_t end = xml->rfind("</plist>");
  if (start == std::string::npos || end == std::string::npos || end < start) return std::nullopt;
  std::string_view element(*xml);
  element = element.substr(start + 1, end - start - 1);
  while (!element.empty() && isSpace(element.front())) element.remove_prefix(1);
  while (!element.empty() && isSpace(element.back())) element.remove_suffix(1);
  return std::string(element);
}

std::string escapedKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (const char c : key) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

RootDictionary RootDictionary::empty() {
  RootDictionary root;
  root.ownedKeys_ = std::make_shared<std::vector<std::unique_ptr<std::string>>>();
  return root;
}

RootDictionary::Parsed RootDictionary::parse(std::string bytes) {
  RootDictionary root = empty();
  // Entries are written back as they stood, under a UTF-8 declaration: XML
  // declared in another encoding is read as its UTF-8 form, so that what is
  // written back is what the new declaration says.
  if (!bytes.starts_with("\xEF\xBB\xBF")) {
    auto utf8 = xmlInUtf8(bytes);
    if (!utf8.error.empty()) return {std::nullopt, std::move(utf8.error)};
    if (utf8.text) bytes = std::move(*utf8.text);
  }
  auto source = std::make_shared<const std::string>(std::move(bytes));
  const std::string_view text = *source;
  // Each value's nesting is checked when the values are read in batches.
  const bool plainXML = !text.starts_with("bplist") && !text.starts_with("\xEF\xBB\xBF") &&
                        !text.starts_with("\xFE\xFF") && !text.starts_with("\xFF\xFE");
  if (plainXML) {
    root.source_ = source;
    RootScanner scanner(text);
    // The library's checks see only the texts handed to it below, not the
    // comments and space between entries; a NUL byte, which XML never
    // allows, could hide there, so a file with one is read whole.
    bool plain = text.find('\0') == std::string_view::npos &&
                 scanner.entries([&](std::string_view keyText, std::string_view valueText) {
                   root.entries_.push_back({keyText, keyText, valueText, std::nullopt});
                 });
    if (plain) {
      const auto outline = PropertyList::parse(scanner.skeleton());
      plain = outline.value && outline.value->isDictionary() && outline.value->count() == 0 &&
              entriesAreWellFormed(root.entries_);
    }
    // Keys written with escapes are read as the library reads them.
    for (std::size_t i = 0; plain && i < root.entries_.size(); ++i) {
      Entry& entry = root.entries_[i];
      if (entry.keyText.find_first_of("&<") == std::string_view::npos) continue;
      auto decoded = decodedKey(entry.keyText);
      if (!decoded) {
        plain = false;
        break;
      }
      root.ownedKeys_->push_back(std::make_unique<std::string>(std::move(*decoded)));
      entry.key = *root.ownedKeys_->back();
    }
    if (plain) {
      root.mergeRepeatedKeys();
      return {std::move(root), {}};
    }
    root = empty();
  }
  // Any other form, or XML the scan does not take: the library reads it all.
  auto parsed = PropertyList::parse(text);
  if (!parsed.value) return {std::nullopt, std::move(parsed.error)};
  if (!parsed.value->isDictionary()) return {std::nullopt, {}};
  for (auto& [key, value] : parsed.value->entries()) {
    root.ownedKeys_->push_back(std::make_unique<std::string>(std::move(key)));
    root.entries_.push_back({*root.ownedKeys_->back(), {}, {}, std::move(value)});
  }
  return {std::move(root), {}};
}

void RootDictionary::mergeRepeatedKeys() {
  // Keys are nearly always distinct: compare 64-bit hashes first, in a
  // sorted array a fraction of the size of a hash table, and look closer
  // only where two hashes agree.
  std::vector<std::uint64_t> hashes;
  hashes.reserve(entries_.size());
  for (const Entry& entry : entries_) hashes.push_back(std::hash<std::string_view>{}(entry.key));
  std::sort(hashes.begin(), hashes.end());
  if (std::adjacent_find(hashes.begin(), hashes.end()) == hashes.end()) return;
  // A key written twice keeps its first place and its last value, as the
  // library reads it.
  std::unordered_map<std::string_view, std::size_t> places;
  std::vector<Entry> merged;
  for (Entry& entry : entries_) {
    const auto [place, added] = places.try_emplace(entry.key, merged.size());
    if (added) {
      merged.push_back(entry);
    } else {
      merged[place->second].valueText = entry.valueText;
    }
  }
  entries_ = std::move(merged);
}

std::size_t RootDictionary::find(std::string_view key) const {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].key == key) return i;
  }
  return entries_.size();
}

std::optional<PropertyList> RootDictionary::valueForKey(std::string_view key) const {
  const std::size_t at = find(key);
  if (at == entries_.size()) return std::nullopt;
  const Entry& entry = entries_[at];
  if (entry.value) return entry.value;
  return PropertyList::parse("<plist version=\"1.0\">" + std::string(entry.valueText) +
                             "</plist>")
      .value;
}

void RootDictionary::setValue(std::string_view key, const PropertyList& value) {
  const std::size_t at = find(key);
  if (at != entries_.size()) {
    entries_[at].valueText = {};
    entries_[at].value = value;
    return;
  }
  ownedKeys_->push_back(std::make_unique<std::string>(key));
  entries_.push_back({*ownedKeys_->back(), {}, {}, value});
}

void RootDictionary::removeValue(std::string_view key) {
  const std::size_t at = find(key);
  if (at != entries_.size()) entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(at));
}

std::size_t RootDictionary::count() const { return entries_.size(); }

std::optional<RootDictionary::Chunks> RootDictionary::xmlChunks() const {
  struct State {
    std::vector<std::optional<std::string>> elements;  // of entries set since reading
    std::size_t next = 0;
    bool begun = false;
    bool ended = false;
    std::string piece;
  };
  auto state = std::make_shared<State>();
  // Encoded before anything is written, so that a value that cannot be
  // encoded stops the write before it starts.
  state->elements.resize(entries_.size());
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (!entries_[i].value) continue;
    state->elements[i] = elementText(*entries_[i].value);
    if (!state->elements[i]) return std::nullopt;
  }
  return Chunks([this, state]() -> std::optional<std::string_view> {
    constexpr std::size_t kPiece = 1 << 20;
    std::string& piece = state->piece;
    piece.clear();
    if (!state->begun) {
      state->begun = true;
      piece +=
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
          "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
          "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
          "<plist version=\"1.0\">\n";
      piece += entries_.empty() ? "<dict/>\n" : "<dict>\n";
    }
    for (; state->next < entries_.size() && piece.size() < kPiece; ++state->next) {
      const Entry& entry = entries_[state->next];
      piece += "\t<key>";
      if (!entry.keyText.empty() || entry.key.empty()) {
        piece += entry.keyText;
      } else {
        piece += escapedKey(entry.key);
      }
      piece += "</key>\n\t";
      piece += entry.value ? *state->elements[state->next] : std::string(entry.valueText);
      piece += '\n';
    }
    if (state->next == entries_.size() && !state->ended && piece.size() < kPiece) {
      state->ended = true;
      if (!entries_.empty()) piece += "</dict>\n";
      piece += "</plist>\n";
    }
    return std::string_view(piece);
  });
}

std::optional<std::string> RootDictionary::xml() const {
  const auto chunks = xmlChunks();
  if (!chunks) return std::nullopt;
  std::string out;
  for (auto piece = (*chunks)(); piece && !piece->empty(); piece = (*chunks)()) out += *piece;
  return out;
}

PropertyList RootDictionary::toPropertyList() const {
  // One read of the whole text is much faster than one per entry.
  if (const auto text = xml()) {
    if (auto parsed = PropertyList::parse(*text).value) return std::move(*parsed);
  }
  // A value that XML cannot carry is taken as it was read.
  PropertyList whole = PropertyList::dictionary();
  for (const Entry& entry : entries_) {
    if (auto value = entry.value ? entry.value : valueForKey(entry.key)) {
      whole.setValue(entry.key, *value);
    }
  }
  return whole;
}

}  // namespace quorvel
