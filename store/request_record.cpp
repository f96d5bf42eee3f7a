/*
 * Edits the queue of URLs waiting for one application. Each edit decodes the record into a vector,
 * changes that and encodes it again, so a record holding just the single URL gains the list form
 * when it is rewritten. An emptied queue becomes an absent record, which the store takes as
 * removal. Nothing here locks; the edits rely on running inside the store's locked change.
 */
#include "store/request_record.h"

#include <algorithm>

#include "quorvel/build_settings.h"

namespace quorvel {

std::vector<std::string> pendingURLs(const std::optional<PropertyList>& record) {
  std::vector<std::string> urls;
  if (!record || !record->isDictionary()) return urls;
  // An array settles the answer even when it is empty or holds no strings; the single URL is then
  // not consulted.
  if (const auto list = record->valueForKey(kRequestURLsKey);
      list && list->type() == PropertyList::Type::Array) {
    for (const PropertyList& element : list->elements()) {
      if (auto text = element.stringValue()) urls.push_back(std::move(*text));
    }
    return urls;
  }
  if (const auto single = record->valueForKey(kRequestURLKey)) {
    if (auto text = single->stringValue()) urls.push_back(std::move(*text));
  }
  return urls;
}

std::optional<PropertyList> recordOf(const std::vector<std::string>& urls) {
  if (urls.empty()) return std::nullopt;
  PropertyList list = PropertyList::array();
  for (const std::string& url : urls) list.append(PropertyList::string(url));
  PropertyList record = PropertyList::dictionary();
  record.setValue(kRequestURLKey, PropertyList::string(urls.back()));
  record.setValue(kRequestURLsKey, list);
  return record;
}

AddedURL recordWithURL(const std::optional<PropertyList>& record, std::string_view url) {
  std::vector<std::string> urls = pendingURLs(record);
  urls.emplace_back(url);
  std::size_t dropped = 0;
  // With 256 URLs waiting, one more makes 257 and drops 1; a record that already held 300 drops
  // 45.
  if (urls.size() > kMaxPendingURLs) {
    dropped = urls.size() - kMaxPendingURLs;
    urls.erase(urls.begin(), urls.begin() + static_cast<std::ptrdiff_t>(dropped));
  }
  return {*recordOf(urls), dropped};
}

std::optional<PropertyList> recordWithoutURL(const std::optional<PropertyList>& record,
                                             std::string_view url) {
  std::vector<std::string> urls = pendingURLs(record);
  const auto newest = std::find(urls.rbegin(), urls.rend(), url);
  // A reverse iterator's base() lies one past its element, hence the step. Taking "a" back from
  // [a, b, a] erases index 2 and leaves [a, b].
  if (newest != urls.rend()) urls.erase(std::next(newest).base());
  return recordOf(urls);
}

std::optional<PropertyList> recordWithoutTaken(const std::optional<PropertyList>& record,
                                               const std::vector<std::string>& taken) {
  std::vector<std::string> urls = pendingURLs(record);
  for (const std::string& url : taken) {
    // One occurrence goes per taken URL: [a, b, a] without [a] leaves [b, a], so a later repeat
    // still waits.
    const auto oldest = std::find(urls.begin(), urls.end(), url);
    if (oldest != urls.end()) urls.erase(oldest);
  }
  return recordOf(urls);
}

}  // namespace quorvel
