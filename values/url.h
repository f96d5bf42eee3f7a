// URL values: an opened URL as the desktop delivered it, or the file URL of a
// folder or file. Copied by value; every accessor is total.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

class Url {
 public:
  // Parses an RFC 3986 URI reference. Absent when the text is not one; the
  // text is kept exactly as received.
  static std::optional<Url> parse(std::string_view text);

  // Describes why `parse` rejects the text; empty when it accepts it.
  static std::string rejectionReason(std::string_view text);

  // A URL as a person or a desktop passes it, read as a browser reads what
  // is typed: raw non-ASCII bytes and spaces are percent-encoded first
  // ("a b" becomes "a%20b"), then the text is parsed as by `parse`.
  static std::string encodedForParsing(std::string_view text);

  // The file URL of a plain path. The path is taken as written: it is not
  // made absolute, resolved or normalised beyond dropping a trailing slash.
  static Url fileURLWithPath(std::string_view path);

  // The scheme as written in the text, letter case included; absent when the
  // URL has none.
  const std::optional<std::string>& scheme() const { return scheme_; }

  // The complete URL text.
  const std::string& absoluteString() const { return absoluteString_; }

  // The path, percent-decoded and without a trailing slash ("/" stays "/").
  const std::string& path() const { return path_; }

  bool isFileURL() const { return scheme_ && *scheme_ == "file"; }

  // The last component of `path`; "/" for the root, "" for an empty path.
  std::string lastPathComponent() const;

  // The file URL one component deeper.
  Url appendingPathComponent(std::string_view component) const;

  // The file URL of the parent folder; the root's parent is the root.
  Url deletingLastPathComponent() const;

  friend bool operator==(const Url&, const Url&) = default;

 private:
  Url(std::optional<std::string> scheme, std::string absoluteString,
      std::string path);

  std::optional<std::string> scheme_;
  std::string absoluteString_;
  std::string path_;
};

// Path arithmetic on plain paths, the rules `Url` follows: trailing slashes
// do not count, "/" is its own last component and parent, and "" stays "".
// The parent of a path with no slash is "".
std::string lastPathComponentOf(std::string_view path);
std::string parentPathOf(std::string_view path);

// Whether two application locations name the same folder: the same Unicode
// text, where precomposed and decomposed forms of the same letters count as
// equal. Letter case counts and nothing else is normalised.
bool samePath(std::string_view a, std::string_view b);

// Whether `text` is a URL scheme as RFC 3986 writes one: a letter, then
// letters, digits, "+", "-" or ".".
bool isURLScheme(std::string_view text);

// Whether `inner` is the folder `outer` or lies inside it, by the same rule
// of equal text as `samePath`.
bool pathIsWithin(std::string_view inner, std::string_view outer);

// How `escapedForDisplay` treats a backslash already in the text.
enum class Backslashes {
  // Left alone: the line is read by people, and is as short as it can be.
  Kept,
  // Written as two, so that "\\x0a" in the output can only stand for an
  // escaped byte and the exact text can be read back from the line.
  Doubled,
};

// `text` as one line of valid UTF-8, so that a name or reason from outside
// always prints as part of one line: every control character (C0, DEL and
// C1, NEXT LINE among them) and LINE SEPARATOR and PARAGRAPH SEPARATOR are
// written as the bytes of their UTF-8 form, each \xNN in lowercase hex, and
// so is every byte that is not part of valid UTF-8 (a cut or stray
// sequence, an overlong form, a surrogate). Every other character is kept.
std::string escapedForDisplay(std::string_view text, Backslashes backslashes = Backslashes::Kept);

// How a refused argument is shown: cut before any query or fragment and
// without the user name and password of its authority, so that sign-in
// codes, tokens and passwords stay unprinted, cut at 80 characters, and
// escaped for display.
std::string shownArgument(std::string_view text);

}  // namespace quorvel
