// The old-style text encoding of property lists, which the property-list
// library does not read:
//
//   { key = value; "quoted key" = ( a, "b c", <0fbd 7777> ); }  // comment
//
// Every scalar in this encoding is a string, except data in angle brackets.
// Internal to the property-list value type: it builds the library's tree.
#pragma once

#include <plist/plist.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace quorvel {

struct PlistNodeDeleter {
  void operator()(plist_t node) const { plist_free(node); }
};
using OwnedPlistNode = std::unique_ptr<void, PlistNodeDeleter>;

// Whether `bytes` should be read as text rather than handed to the library
// as XML or binary. A leading `<` is text only when it opens data (hex
// digits and spaces up to `>` or the end); anything else after `<` is XML.
bool isTextPropertyList(std::string_view bytes);

struct TextPropertyList {
  OwnedPlistNode node;  // absent when the text is malformed
  std::string error;    // what is wrong and on which line; empty on success
};

// Reads a whole text property list. Containers nesting deeper than
// `maxNesting` levels are refused, so hostile input cannot exhaust the stack.
TextPropertyList readTextPropertyList(std::string_view text, std::size_t maxNesting);

}  // namespace quorvel
