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

// Whether two application locations name the same folder: the same Unicode
// text, where precomposed and decomposed forms of the same letters count as
// equal. Letter case counts and nothing else is normalised.
bool samePath(std::string_view a, std::string_view b);

}  // namespace quorvel
