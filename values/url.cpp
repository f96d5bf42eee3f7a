/*
 * Splits URL text into a scheme and a plain decoded path, builds file URL text from plain paths,
 * compares paths, and prepares outside text for printing. Parsing goes through a short-lived
 * uriparser result whose pieces are copied into owned strings, while file URLs are built directly
 * from a path without being parsed. Path arithmetic works on plain strings, and the URL methods
 * reuse it, turning each new path into a file URL. Comparison works on NFC text, and display text
 * is escaped as the last step. Nothing here touches the file system or keeps shared state.
 */
#include "values/url.h"

#include <uriparser/Uri.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

namespace quorvel {
namespace {

// Owns one uriparser result. Its text ranges point into the parsed text, so that text must outlive
// the object.
struct ParsedUri {
  UriUriA uri{};
  bool ok = false;
  const char* errorPos = nullptr;
  int code = URI_SUCCESS;

  explicit ParsedUri(std::string_view text) {
    code = uriParseSingleUriExA(&uri, text.data(), text.data() + text.size(),
                                &errorPos);
    ok = code == URI_SUCCESS;
  }
  ~ParsedUri() {
    // Only a successful parse leaves segment nodes for this object to free.
    if (ok) uriFreeUriMembersA(&uri);
  }
  // A copy would hold the same node pointers and free them a second time.
  ParsedUri(const ParsedUri&) = delete;
  ParsedUri& operator=(const ParsedUri&) = delete;
};

std::string rangeText(const UriTextRangeA& range) {
  if (range.first == nullptr || range.afterLast == nullptr) return {};
  return std::string(range.first, range.afterLast);
}

// Decoding only ever shortens the text, so it is done in place and the string is then cut to the
// new end. A "+" stays a plus, and line breaks are left as they are.
std::string percentDecoded(std::string text) {
  if (text.empty()) return text;
  const char* end = uriUnescapeInPlaceExA(text.data(), URI_FALSE,
                                          URI_BR_DONT_TOUCH);
  text.resize(static_cast<std::size_t>(end - text.data()));
  return text;
}

// The size test keeps one slash, so "///" becomes "/" and an empty path stays empty. The result is
// a view into the caller's text.
std::string_view withoutTrailingSlashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

// The path as the URL text writes it: its segments joined, with the leading
// slash that an authority or an absolute path implies.
std::string encodedPath(const UriUriA& uri) {
  std::string path;
  if (uri.absolutePath || (uri.hostText.first != nullptr && uri.pathHead != nullptr)) {
    path = "/";
  }
  for (const UriPathSegmentA* segment = uri.pathHead; segment != nullptr;
       segment = segment->next) {
    if (segment != uri.pathHead) path += '/';
    path += rangeText(segment->text);
  }
  return path;
}

// Percent-encodes one path component for the text of a file URL.
std::string escapedComponent(std::string_view component) {
  // An escaped byte takes at most three characters with line-break conversion off, so this leaves
  // ample room, and the extra one holds the terminator.
  std::vector<char> out(component.size() * 6 + 1);
  const char* end = uriEscapeExA(component.data(),
                                 component.data() + component.size(),
                                 out.data(), URI_FALSE, URI_FALSE);
  return std::string(static_cast<const char*>(out.data()), end);
}

std::string fileURLText(std::string_view path) {
  std::string text = "file://";
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::size_t stop = slash == std::string_view::npos ? path.size() : slash;
    text += escapedComponent(path.substr(start, stop - start));
    if (slash == std::string_view::npos) break;
    text += '/';
    start = slash + 1;
  }
  return text;
}

std::optional<std::string> normalizedNFC(std::string_view text) {
  // ASCII text is its own NFC form, and nearly every path is ASCII: the
  // process walk compares one path per bundle that runs.
  if (std::all_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return std::string(text);
  }
  utf8proc_uint8_t* mapped = nullptr;
  // The length is passed explicitly because a view need not be null-terminated. A negative result
  // means the text could not be mapped, for example because it is invalid UTF-8.
  const utf8proc_ssize_t length = utf8proc_map(
      reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
      static_cast<utf8proc_ssize_t>(text.size()), &mapped,
      static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (length < 0) return std::nullopt;
  // utf8proc allocates the result with malloc, so it must be released with free, also when
  // building the string throws.
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(mapped,
                                                                &std::free);
  return std::string(reinterpret_cast<char*>(mapped),
                     static_cast<std::size_t>(length));
}

}  // namespace

Url::Url(std::optional<std::string> scheme, std::string absoluteString,
         std::string path)
    : scheme_(std::move(scheme)),
      absoluteString_(std::move(absoluteString)),
      path_(std::move(path)) {}

std::optional<Url> Url::parse(std::string_view text) {
  ParsedUri parsed(text);
  if (!parsed.ok) return std::nullopt;
  std::optional<std::string> scheme;
  if (parsed.uri.scheme.first != nullptr) scheme = rangeText(parsed.uri.scheme);
  // The trimmed view refers to the decoded temporary, which lives only to the end of this
  // statement, so it is copied here. Decoding comes first, so a trailing "%2F" is trimmed too.
  std::string path =
      std::string(withoutTrailingSlashes(percentDecoded(encodedPath(parsed.uri))));
  return Url(std::move(scheme), std::string(text), std::move(path));
}

std::string Url::rejectionReason(std::string_view text) {
  ParsedUri parsed(text);
  if (parsed.ok) return {};
  // Other failures, such as lack of memory, have no meaningful position and get the general text.
  // The offset counts bytes from zero.
  if (parsed.code == URI_ERROR_SYNTAX && parsed.errorPos != nullptr) {
    const auto offset = parsed.errorPos - text.data();
    return "not a URI reference: unexpected character at offset " +
           std::to_string(offset);
  }
  return "not a URI reference";
}

std::string Url::encodedForParsing(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // A "%" passes through unchanged, so existing escapes are not encoded twice. The two bytes of
    // "é" become "%C3%A9".
    if (byte >= 0x80 || byte == ' ') {
      encoded += '%';
      encoded += kHex[byte >> 4];
      encoded += kHex[byte & 0xf];
    } else {
      encoded += c;
    }
  }
  return encoded;
}

Url Url::fileURLWithPath(std::string_view path) {
  std::string plain(withoutTrailingSlashes(path));
  std::string text = fileURLText(plain);
  return Url(std::string("file"), std::move(text), std::move(plain));
}

std::string Url::lastPathComponent() const { return lastPathComponentOf(path_); }

// The result always has the scheme "file", whatever this URL's scheme was. Under "/" no second
// slash is added, and with an empty path the component stands alone.
Url Url::appendingPathComponent(std::string_view component) const {
  std::string path = path_;
  if (!path.empty() && path.back() != '/') path += '/';
  path += component;
  return fileURLWithPath(path);
}

Url Url::deletingLastPathComponent() const { return fileURLWithPath(parentPathOf(path_)); }

std::string lastPathComponentOf(std::string_view path) {
  path = withoutTrailingSlashes(path);
  if (path.empty() || path == "/") return std::string(path);
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string parentPathOf(std::string_view path) {
  path = withoutTrailingSlashes(path);
  if (path.empty() || path == "/") return std::string(path);
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  // The parent of "/a" is the root, which the cut below would turn into an empty string.
  if (slash == 0) return "/";
  // Trims again because repeated slashes may precede the last component: "a//b" is cut to "a/" and
  // then to "a".
  return std::string(withoutTrailingSlashes(path.substr(0, slash)));
}

bool isURLScheme(std::string_view text) {
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (text.empty() || !letter(text.front())) return false;
  return std::all_of(text.begin(), text.end(), [&](char c) {
    return letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  });
}

bool samePath(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // Text that is not valid UTF-8 has no canonical form; it only equals itself.
  const auto left = normalizedNFC(a);
  const auto right = normalizedNFC(b);
  // Both must be present: two absent optionals compare equal, which would make any two invalid
  // texts the same path.
  return left && right && *left == *right;
}

}  // namespace quorvel

namespace quorvel {

bool pathIsWithin(std::string_view inner, std::string_view outer) {
  if (samePath(inner, outer)) return true;
  const auto left = normalizedNFC(inner);
  const auto right = normalizedNFC(outer);
  // Text without an NFC form is compared by its raw bytes.
  const std::string innerText = left ? *left : std::string(inner);
  std::string outerText = right ? *right : std::string(outer);
  if (outerText.empty()) return false;
  // The slash makes the prefix end at a component boundary: "/Apps" contains "/Apps/X" but not
  // "/AppsOld". The root already ends in one.
  if (outerText.back() != '/') outerText += '/';
  return innerText.starts_with(outerText);
}

std::string escapedForDisplay(std::string_view text, Backslashes backslashes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string shown;
  shown.reserve(text.size());
  auto escape = [&shown](std::string_view bytes) {
    for (const char each : bytes) {
      const auto byte = static_cast<unsigned char>(each);
      shown += "\\x";
      shown += kHex[byte >> 4];
      shown += kHex[byte & 0xf];
    }
  };
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  for (std::size_t at = 0; at < text.size();) {
    utf8proc_int32_t code = -1;
    const utf8proc_ssize_t length =
        utf8proc_iterate(bytes + at, static_cast<utf8proc_ssize_t>(text.size() - at), &code);
    // Treating zero as a failure also guarantees that the loop advances on every pass.
    if (length <= 0) {
      // Not UTF-8 (a stray or cut sequence, an overlong form, a surrogate):
      // a reader's decoder may make anything of it, a line end included, so
      // the byte is shown by its value and the next is looked at afresh.
      escape(text.substr(at, 1));
      ++at;
      continue;
    }
    const std::string_view character = text.substr(at, static_cast<std::size_t>(length));
    at += static_cast<std::size_t>(length);
    // C0, DEL and C1 are obeyed by terminals; NEL (in C1), LINE SEPARATOR
    // and PARAGRAPH SEPARATOR end a line in some viewers and terminals.
    if (code < 0x20 || (code >= 0x7f && code <= 0x9f) || code == 0x2028 || code == 0x2029) {
      // Escapes every byte of the character, so LINE SEPARATOR appears as \xe2\x80\xa8.
      escape(character);
    } else if (code == '\\' && backslashes == Backslashes::Doubled) {
      shown += "\\\\";
    } else {
      shown += character;
    }
  }
  return shown;
}

std::string shownArgument(std::string_view text) {
  constexpr std::size_t kShownLength = 80;
  bool cut = false;
  if (const std::size_t query = text.find_first_of("?#"); query != std::string_view::npos) {
    text = text.substr(0, query);
    cut = true;
  }
  // A user name and password before "@" are credentials (a token often
  // stands as the user name): the authority is shown from its host on.
  std::string withoutUser;
  if (const std::size_t slashes = text.find("//"); slashes != std::string_view::npos) {
    const std::size_t start = slashes + 2;
    const std::size_t end = std::min(text.find('/', start), text.size());
    // The last "@" before the path is used, so a user part that itself contains "@" is dropped
    // whole.
    if (const std::size_t at = text.substr(start, end - start).rfind('@');
        at != std::string_view::npos) {
      withoutUser =
          std::string(text.substr(0, start)) + "...@" + std::string(text.substr(start + at + 1));
      text = withoutUser;
    }
  }
  // The limit counts bytes before escaping, so the printed text can be longer.
  if (text.size() > kShownLength) {
    std::size_t end = kShownLength;
    // Never split a UTF-8 sequence.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
    text = text.substr(0, end);
    cut = true;
  }
  return escapedForDisplay(text) + (cut ? "..." : "");
}

}  // namespace quorvel
