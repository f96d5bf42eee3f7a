// A request record: the URLs that wait in the store for one target
// application, oldest first, under the target's entry key.
//
//   {"QuorvelURI": <the newest URL>, "QuorvelURIs": [<oldest>, ..., <newest>]}
//
// "QuorvelURI" alone is what older launchers wrote and what hosts that take
// one URL read; "QuorvelURIs" keeps every URL not yet taken.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "values/property_list.h"

namespace quorvel {

// How many URLs one record holds at most; past that the oldest goes.
inline constexpr std::size_t kMaxPendingURLs = 256;

// The URLs a record holds, oldest first: its "QuorvelURIs" strings, or its
// "QuorvelURI" alone when it has no such array. Empty for anything else.
std::vector<std::string> pendingURLs(const std::optional<PropertyList>& record);

// The record that holds `urls`, oldest first; absent when there are none.
std::optional<PropertyList> recordOf(const std::vector<std::string>& urls);

struct AddedURL {
  PropertyList record;
  std::size_t dropped = 0;  // how many of the oldest URLs made room
};

// `record` with `url` added as the newest.
AddedURL recordWithURL(const std::optional<PropertyList>& record, std::string_view url);

// `record` with `url` taken back once, its newest occurrence; absent when
// nothing is left.
std::optional<PropertyList> recordWithoutURL(const std::optional<PropertyList>& record,
                                             std::string_view url);

// `record` without `taken`, URLs that a take handed on: for each, its
// oldest occurrence, the one the take saw; absent when nothing is left.
std::optional<PropertyList> recordWithoutTaken(const std::optional<PropertyList>& record,
                                               const std::vector<std::string>& taken);

}  // namespace quorvel
