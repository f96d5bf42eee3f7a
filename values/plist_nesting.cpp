#include "values/plist_nesting.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {
namespace {

bool startsWith(std::string_view text, std::size_t at, std::string_view prefix) {
  return text.compare(at, prefix.size(), prefix) == 0;
}

bool isNameEnd(char c) {
  return c == '>' || c == '/' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Counts open <array> and <dict> elements; comments, CDATA, declarations and
// processing instructions are passed over whole.
bool xmlNestsWithin(std::string_view xml, std::size_t limit) {
  std::size_t depth = 0;
  for (std::size_t at = xml.find('<'); at != std::string_view::npos; at = xml.find('<', at + 1)) {
    // Most tags are <key>, <string> and their ends: one look at the next
    // character passes them over.
    const char next = at + 1 < xml.size() ? xml[at + 1] : '\0';
    if (next != '!' && next != '?' && next != '/' && next != 'a' && next != 'd') continue;
    if (next == '/' && at + 2 < xml.size() && xml[at + 2] != 'a' && xml[at + 2] != 'd') continue;
    if (startsWith(xml, at, "<!--")) {
      at = xml.find("-->", at);
    } else if (startsWith(xml, at, "<![CDATA[")) {
      at = xml.find("]]>", at);
    } else if (next == '?') {
      // What an instruction holds is no markup: tags in it neither open
      // nor close a level.
      at = xml.find("?>", at);
    } else if (startsWith(xml, at, "</array") || startsWith(xml, at, "</dict")) {
      if (depth > 0) --depth;
    } else if (startsWith(xml, at, "<array") || startsWith(xml, at, "<dict")) {
      const std::size_t nameEnd = at + (xml[at + 1] == 'a' ? 6 : 5);
      if (nameEnd < xml.size() && !isNameEnd(xml[nameEnd])) continue;
      const std::size_t close = xml.find('>', at);
      if (close == std::string_view::npos) return true;  // the reader rejects it
      if (xml[close - 1] != '/' && ++depth > limit) return false;
      at = close;
    }
    if (at == std::string_view::npos) return true;
  }
  return true;
}

std::uint64_t bigEndian(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  }
  return value;
}

// The binary form: a table of object offsets and a trailer naming the root.
// Containers hold references (indexes into the table) to their elements.
class BinaryObjects {
 public:
  static std::optional<BinaryObjects> read(std::string_view bytes) {
    constexpr std::size_t kHeader = 8, kTrailer = 32;
    if (bytes.size() < kHeader + kTrailer) return std::nullopt;
    const std::size_t trailer = bytes.size() - kTrailer;
    BinaryObjects objects(bytes);
    objects.offsetWidth_ = static_cast<unsigned char>(bytes[trailer + 6]);
    objects.refWidth_ = static_cast<unsigned char>(bytes[trailer + 7]);
    objects.count_ = bigEndian(bytes, trailer + 8, 8);
    objects.root_ = bigEndian(bytes, trailer + 16, 8);
    objects.table_ = bigEndian(bytes, trailer + 24, 8);
    const auto& o = objects;
    if (o.offsetWidth_ < 1 || o.offsetWidth_ > 8 || o.refWidth_ < 1 || o.refWidth_ > 8 ||
        o.count_ == 0 || o.root_ >= o.count_ || o.table_ < kHeader || o.table_ > trailer ||
        o.count_ > (trailer - o.table_) / o.offsetWidth_) {
      return std::nullopt;
    }
    return objects;
  }

  std::uint64_t count() const { return count_; }
  std::uint64_t root() const { return root_; }

  // The references held by object `index`; absent when it is malformed.
  std::optional<std::vector<std::uint64_t>> children(std::uint64_t index) const {
    const std::uint64_t offset = bigEndian(bytes_, table_ + index * offsetWidth_, offsetWidth_);
    if (offset < 8 || offset >= table_) return std::nullopt;
    const auto marker = static_cast<unsigned char>(bytes_[offset]);
    const unsigned type = marker >> 4;
    if (type != 0xA && type != 0xB && type != 0xC && type != 0xD) return std::vector<std::uint64_t>{};
    std::uint64_t length = marker & 0xF;
    std::uint64_t at = offset + 1;
    if (length == 0xF) {
      if (at >= table_) return std::nullopt;
      const auto lengthMarker = static_cast<unsigned char>(bytes_[at]);
      const std::size_t width = std::size_t{1} << (lengthMarker & 0x3);
      if ((lengthMarker >> 4) != 0x1 || at + 1 + width > table_) return std::nullopt;
      length = bigEndian(bytes_, at + 1, width);
      at += 1 + width;
    }
    const std::uint64_t refs = type == 0xD ? length * 2 : length;
    if (length > table_ || refs > (table_ - at) / refWidth_) return std::nullopt;
    std::vector<std::uint64_t> out;
    out.reserve(refs);
    for (std::uint64_t i = 0; i < refs; ++i) {
      const std::uint64_t ref = bigEndian(bytes_, at + i * refWidth_, refWidth_);
      if (ref >= count_) return std::nullopt;
      out.push_back(ref);
    }
    return out;
  }

 private:
  explicit BinaryObjects(std::string_view bytes) : bytes_(bytes) {}
  std::string_view bytes_;
  std::size_t offsetWidth_ = 0;
  std::size_t refWidth_ = 0;
  std::uint64_t count_ = 0;
  std::uint64_t root_ = 0;
  std::uint64_t table_ = 0;
};

// Depth-first from the root with an explicit stack; each object is expanded
// once, and an object met again while it is still open is a cycle.
bool binaryNestsWithin(std::string_view bytes, std::size_t limit) {
  const auto objects = BinaryObjects::read(bytes);
  if (!objects) return true;  // not ours to judge; the reader rejects it
  enum : char { kUnseen, kOpen, kDone };
  std::vector<char> state(objects->count(), kUnseen);
  std::vector<std::size_t> height(objects->count(), 0);
  struct Frame {
    std::uint64_t object;
    std::vector<std::uint64_t> children;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  auto open = [&](std::uint64_t object) {
    auto children = objects->children(object);
    if (!children) return false;
    state[object] = kOpen;
    stack.push_back({object, std::move(*children)});
    return true;
  };
  if (!open(objects->root())) return true;
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.children.size()) {
      state[frame.object] = kDone;
      const std::size_t own = frame.children.empty() ? 0 : height[frame.object] + 1;
      height[frame.object] = own;
      const std::uint64_t finished = frame.object;
      stack.pop_back();
      if (!stack.empty() && height[finished] > height[stack.back().object]) {
        height[stack.back().object] = height[finished];
      }
      continue;
    }
    const std::uint64_t child = frame.children[frame.next++];
    if (state[child] == kOpen) return false;
    if (state[child] == kDone) {
      if (height[child] > height[frame.object]) height[frame.object] = height[child];
      continue;
    }
    if (stack.size() >= limit) return false;
    if (!open(child)) return true;
  }
  return height[objects->root()] <= limit;
}

// The values under each object, the object itself included, children
// before parents; the graph has no cycles, as `binaryNestsWithin` checked.
std::uint64_t binaryValueCount(std::string_view bytes, std::uint64_t limit) {
  const auto objects = BinaryObjects::read(bytes);
  if (!objects) return 0;
  constexpr std::uint64_t kUnknown = 0;
  std::vector<std::uint64_t> counts(objects->count(), kUnknown);
  struct Frame {
    std::uint64_t object;
    std::vector<std::uint64_t> children;
    std::size_t next = 0;
    std::uint64_t total = 1;
  };
  std::vector<Frame> stack;
  auto children = objects->children(objects->root());
  if (!children) return 0;
  stack.push_back({objects->root(), std::move(*children)});
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.children.size()) {
      counts[frame.object] = frame.total;
      const std::uint64_t finished = frame.total;
      stack.pop_back();
      if (stack.empty()) return finished;
      stack.back().total = std::min(stack.back().total + finished, limit + 1);
      continue;
    }
    const std::uint64_t child = frame.children[frame.next++];
    if (counts[child] != kUnknown) {
      frame.total = std::min(frame.total + counts[child], limit + 1);
      continue;
    }
    auto grandchildren = objects->children(child);
    if (!grandchildren) return 0;  // the reader rejects it
    stack.push_back({child, std::move(*grandchildren)});
  }
  return 0;
}

}  // namespace

std::uint64_t expandedValueCount(std::string_view bytes, std::uint64_t limit) {
  // Only the binary form shares objects; in any other form each value is
  // written out where it stands, so the count is bounded by the size.
  if (bytes.substr(0, 6) != "bplist") return 0;
  return binaryValueCount(bytes, limit);
}

bool nestsWithin(std::string_view bytes, std::size_t limit) {
  if (bytes.substr(0, 6) == "bplist") return binaryNestsWithin(bytes, limit);
  return xmlNestsWithin(bytes, limit);
}

}  // namespace quorvel
