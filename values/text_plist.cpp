#include "values/text_plist.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

namespace quorvel {
namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool isUnquoted(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || c == '+' || c == '/' || c == ':' || c == '.' || c == '-';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view withoutByteOrderMark(std::string_view bytes) {
  constexpr std::string_view kMark = "\xEF\xBB\xBF";
  return bytes.starts_with(kMark) ? bytes.substr(kMark.size()) : bytes;
}

void appendUTF8(std::string& out, std::uint32_t codePoint) {
  std::uint8_t buffer[4];
  const auto length = utf8proc_encode_char(static_cast<utf8proc_int32_t>(codePoint), buffer);
  out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

bool isValidUTF8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  auto left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t codePoint = 0;
    const auto used = utf8proc_iterate(bytes, left, &codePoint);
    if (used <= 0) return false;
    bytes += used;
    left -= used;
  }
  return true;
}

std::string describe(char c) {
  if (c > ' ' && c < 0x7F) return std::string("'") + c + "'";
  char hex[16];
  std::snprintf(hex, sizeof hex, "byte 0x%02X", static_cast<unsigned char>(c));
  return hex;
}

// Turns the UTF-16 code units of `\U` escapes into UTF-8. A surrogate pair
// written as two escapes makes one character; a surrogate without its other
// half has no UTF-8 form and becomes U+FFFD, the replacement character.
class UTF16Escapes {
 public:
  explicit UTF16Escapes(std::string& out) : out_(out) {}
  void add(std::uint32_t unit) {
    if (isLowSurrogate(unit) && high_ != 0) {
      appendUTF8(out_, 0x10000 + ((high_ - 0xD800) << 10) + (unit - 0xDC00));
      high_ = 0;
      return;
    }
    flush();
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      high_ = unit;
    } else {
      appendUTF8(out_, isLowSurrogate(unit) ? 0xFFFD : unit);
    }
  }
  void flush() {
    if (high_ != 0) appendUTF8(out_, 0xFFFD);
    high_ = 0;
  }

 private:
  static bool isLowSurrogate(std::uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

  std::string& out_;
  std::uint32_t high_ = 0;  // a high surrogate waiting for its low half; 0 for none
};

// A recursive-descent reader. Each step returns an absent node after
// recording the first error; nothing is read after an error.
class Reader {
 public:
  Reader(std::string_view text, std::size_t maxNesting) : text_(text), maxNesting_(maxNesting) {}

  TextPropertyList readAll() {
    if (!skipBlanks()) return failure();
    if (atEnd()) {
      fail("the text holds no value", pos_);
      return failure();
    }
    OwnedPlistNode root = value(0);
    if (!root || !skipBlanks()) return failure();
    if (!atEnd()) {
      fail("unexpected text after the root value", pos_);
      return failure();
    }
    return {std::move(root), {}};
  }

 private:
  OwnedPlistNode value(std::size_t depth) {
    const char c = text_[pos_];
    if (c == '{') return dictionary(depth + 1);
    if (c == '(') return array(depth + 1);
    if (c == '<') return data();
    auto text = string();
    if (!text) return {};
    return OwnedPlistNode(plist_new_string(text->c_str()));
  }

  OwnedPlistNode dictionary(std::size_t depth) {
    const std::size_t open = pos_++;
    if (depth > maxNesting_) return tooDeep(open);
    OwnedPlistNode dict(plist_new_dict());
    for (;;) {
      if (!moreInside("dictionary", open)) return {};
      if (text_[pos_] == '}') break;
      auto key = string();
      if (!key) return {};
      if (!expect('=', "missing '=' after the key", open, "dictionary")) return {};
      if (!moreInside("dictionary", open)) return {};
      OwnedPlistNode item = value(depth);
      if (!item) return {};
      if (!expect(';', "missing ';' after the value", open, "dictionary")) return {};
      plist_dict_set_item(dict.get(), key->c_str(), item.release());
    }
    ++pos_;
    return dict;
  }

  OwnedPlistNode array(std::size_t depth) {
    const std::size_t open = pos_++;
    if (depth > maxNesting_) return tooDeep(open);
    OwnedPlistNode list(plist_new_array());
    for (;;) {
      if (!moreInside("array", open)) return {};
      if (text_[pos_] == ')') break;
      OwnedPlistNode item = value(depth);
      if (!item) return {};
      plist_array_append_item(list.get(), item.release());
      const std::size_t end = pos_;
      if (!moreInside("array", open)) return {};
      // A comma after the last element is allowed.
      if (text_[pos_] == ',') {
        ++pos_;
      } else if (text_[pos_] != ')') {
        return fail("missing ',' between array elements", end);
      }
    }
    ++pos_;
    return list;
  }

  OwnedPlistNode data() {
    const std::size_t open = pos_++;
    std::string bytes;
    int high = -1;
    for (;;) {
      if (atEnd()) return fail("unterminated data that starts", open);
      const char c = text_[pos_++];
      if (c == '>') break;
      if (isSpace(c)) continue;
      const int digit = hexValue(c);
      if (digit < 0) return fail("unexpected " + describe(c) + " in data", pos_ - 1);
      if (high < 0) {
        high = digit;
      } else {
        bytes.push_back(static_cast<char>(high * 16 + digit));
        high = -1;
      }
    }
    if (high >= 0) return fail("odd number of hex digits in data that starts", open);
    return OwnedPlistNode(plist_new_data(bytes.data(), bytes.size()));
  }

  // A quoted or an unquoted string.
  std::optional<std::string> string() {
    const char c = text_[pos_];
    if (c == '"' || c == '\'') return quoted();
    if (!isUnquoted(c)) {
      fail("unexpected " + describe(c), pos_);
      return std::nullopt;
    }
    const std::size_t start = pos_;
    while (!atEnd() && isUnquoted(text_[pos_])) ++pos_;
    return std::string(text_.substr(start, pos_ - start));
  }

  std::optional<std::string> quoted() {
    const char quote = text_[pos_];
    const std::size_t open = pos_++;
    std::string out;
    UTF16Escapes escapes(out);
    for (;;) {
      if (atEnd()) return unterminatedString(open);
      const char c = text_[pos_++];
      if (c == quote) break;
      if (c != '\\') {
        escapes.flush();
        out.push_back(c);
        continue;
      }
      if (atEnd()) return unterminatedString(open);
      const char e = text_[pos_++];
      if (e == 'U') {
        escapes.add(hexDigits());
        continue;
      }
      escapes.flush();
      if (e >= '0' && e <= '7') {
        appendUTF8(out, octalDigits(e));
      } else {
        out.push_back(controlEscape(e));
      }
    }
    escapes.flush();
    // The store's strings end at a NUL, so one inside would cut the text
    // short without a word; refuse it instead.
    const char* fault = out.find('\0') != std::string::npos ? "a NUL character"
                        : !isValidUTF8(out)                 ? "text that is not UTF-8"
                                                            : nullptr;
    if (fault != nullptr) {
      fail(std::string(fault) + " in the string that starts", open);
      return std::nullopt;
    }
    return out;
  }

  std::optional<std::string> unterminatedString(std::size_t open) {
    fail("unterminated string that starts", open);
    return std::nullopt;
  }

  // Up to four hex digits after `\U`; with none, the escape is a plain 'U'.
  std::uint32_t hexDigits() {
    std::uint32_t unit = 0;
    int digits = 0;
    while (digits < 4 && !atEnd() && hexValue(text_[pos_]) >= 0) {
      unit = unit * 16 + static_cast<std::uint32_t>(hexValue(text_[pos_++]));
      ++digits;
    }
    return digits > 0 ? unit : 'U';
  }

  // Up to three octal digits, the first already read. Values above 0177 are
  // taken as Latin-1 characters.
  std::uint32_t octalDigits(char first) {
    std::uint32_t value = static_cast<std::uint32_t>(first - '0');
    for (int digits = 1; digits < 3 && !atEnd() && text_[pos_] >= '0' && text_[pos_] <= '7';
         ++digits) {
      value = value * 8 + static_cast<std::uint32_t>(text_[pos_++] - '0');
    }
    return value;
  }

  static char controlEscape(char e) {
    switch (e) {
      case 'a': return '\a';
      case 'b': return '\b';
      case 'f': return '\f';
      case 'n': return '\n';
      case 'r': return '\r';
      case 't': return '\t';
      case 'v': return '\v';
      default: return e;  // \" \' \\ and any other character stand for themselves
    }
  }

  // Skips blanks inside the `container` that starts at `open`; false, with
  // the error recorded, when the text or a comment ends first.
  bool moreInside(const char* container, std::size_t open) {
    if (!skipBlanks()) return false;
    if (atEnd()) {
      fail(std::string("unterminated ") + container + " that starts", open);
      return false;
    }
    return true;
  }

  // Skips blanks, then requires `token` inside the `container` that starts at
  // `open`.
  bool expect(char token, const std::string& missing, std::size_t open, const char* container) {
    const std::size_t end = pos_;
    if (!moreInside(container, open)) return false;
    if (text_[pos_] != token) {
      fail(missing, end);
      return false;
    }
    ++pos_;
    return true;
  }

  // Skips white space and comments; false on an unterminated comment.
  bool skipBlanks() {
    while (!atEnd()) {
      if (isSpace(text_[pos_])) {
        ++pos_;
      } else if (text_.substr(pos_, 2) == "//") {
        const std::size_t end = text_.find('\n', pos_);
        pos_ = end == std::string_view::npos ? text_.size() : end + 1;
      } else if (text_.substr(pos_, 2) == "/*") {
        const std::size_t end = text_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) {
          fail("unterminated comment that starts", pos_);
          return false;
        }
        pos_ = end + 2;
      } else {
        break;
      }
    }
    return true;
  }

  OwnedPlistNode tooDeep(std::size_t at) {
    return fail("containers nest deeper than " + std::to_string(maxNesting_) + " levels", at);
  }

  bool atEnd() const { return pos_ >= text_.size(); }

  // Records the first error, with the line of `at`, and yields an absent node.
  OwnedPlistNode fail(const std::string& what, std::size_t at) {
    if (error_.empty()) error_ = what + " on line " + std::to_string(lineOf(at));
    return {};
  }

  // Lines end at "\n", "\r\n" or a lone "\r". Counted only for an error.
  std::size_t lineOf(std::size_t at) const {
    std::size_t line = 1;
    for (std::size_t i = 0; i < at && i < text_.size(); ++i) {
      const bool crlf = text_[i] == '\r' && i + 1 < text_.size() && text_[i + 1] == '\n';
      if (text_[i] == '\n' || (text_[i] == '\r' && !crlf)) ++line;
    }
    return line;
  }

  TextPropertyList failure() { return {OwnedPlistNode(), error_}; }

  std::string_view text_;
  std::size_t maxNesting_;
  std::size_t pos_ = 0;
  std::string error_;
};

}  // namespace

bool isTextPropertyList(std::string_view bytes) {
  if (bytes.starts_with("bplist")) return false;
  const std::string_view text = withoutByteOrderMark(bytes);
  const auto first = std::find_if_not(text.begin(), text.end(), isSpace);
  if (first == text.end()) return false;
  const char c = *first;
  if (c == '<') {
    const auto close = std::find_if_not(first + 1, text.end(),
                                        [](char d) { return isSpace(d) || hexValue(d) >= 0; });
    return close == text.end() || *close == '>';
  }
  return c == '{' || c == '(' || c == '"' || c == '\'' || isUnquoted(c);
}

TextPropertyList readTextPropertyList(std::string_view text, std::size_t maxNesting) {
  return Reader(withoutByteOrderMark(text), maxNesting).readAll();
}

}  // namespace quorvel
