// The sim's version resources (see version_block.h).
#include "version_block.h"

#include <algorithm>
#include <charconv>

#include "le_bytes.h"
#include "tavrin/platform/utf16.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::platform::sim::version_block {

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kBinary = 0;
constexpr std::uint16_t kText = 1;
constexpr std::size_t kHeader = 6;  // wLength, wValueLength, wType
constexpr std::size_t kImageHeader = 64;

std::size_t align4(std::size_t n) { return (n + 3) & ~static_cast<std::size_t>(3); }

void pad(Bytes& b) { b.resize(align4(b.size()), 0); }

std::uint16_t get16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

// One node: header, key, value, then its children, each on a 32-bit boundary
// (the node itself starts on one, so offsets within it keep the alignment).
Bytes node(std::string_view key, std::uint16_t type, const Bytes& value, std::uint16_t value_length,
           const std::vector<Bytes>& children) {
  Bytes b(kHeader, 0);
  const Bytes k = utf16::to_le_bytes(key, true);
  b.insert(b.end(), k.begin(), k.end());
  pad(b);
  b.insert(b.end(), value.begin(), value.end());
  for (const Bytes& c : children) {
    pad(b);
    b.insert(b.end(), c.begin(), c.end());
  }
  put16(b, 0, static_cast<std::uint16_t>(b.size()));
  put16(b, 2, value_length);
  put16(b, 4, type);
  return b;
}

struct Node {
  std::size_t end = 0;
  std::uint16_t type = 0;
  std::string key;
  std::size_t value_at = 0;
  std::size_t value_bytes = 0;
  std::size_t children_at = 0;
};

// The node at `at`, which must end by `limit`; nothing when its length or key
// does not fit.
std::optional<Node> read_node(const Bytes& b, std::size_t at, std::size_t limit) {
  if (at > limit || limit - at < kHeader) return std::nullopt;
  const std::size_t length = get16(b, at);
  if (length < kHeader || length > limit - at) return std::nullopt;
  Node n;
  n.end = at + length;
  const std::size_t value_length = get16(b, at + 2);
  n.type = get16(b, at + 4);
  std::size_t p = at + kHeader;
  while (p + 1 < n.end && (b[p] | b[p + 1]) != 0) p += 2;
  if (p + 1 >= n.end) return std::nullopt;  // no terminator inside the node
  n.key = utf16::from_le_bytes(b.data() + at + kHeader, p - at - kHeader, false);
  n.value_at = std::min(align4(p + 2), n.end);
  // A text value counts characters, a binary one bytes; a length past the
  // node's end is cut to it, as files with a miscounted length are read.
  const std::size_t wanted = n.type == kText ? value_length * 2 : value_length;
  n.value_bytes = std::min(wanted, n.end - n.value_at);
  n.children_at = std::min(align4(n.value_at + n.value_bytes), n.end);
  return n;
}

}  // namespace

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_version_text(std::string_view text) {
  std::uint32_t parts[4] = {};
  std::size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (at >= text.size() || text[at] != '.') return std::nullopt;
      ++at;
    }
    const char* first = text.data() + at;
    const char* last = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(first, last, parts[i]);
    if (ec != std::errc() || ptr == first || parts[i] > 0xFFFF) return std::nullopt;
    at = static_cast<std::size_t>(ptr - text.data());
  }
  if (at != text.size()) return std::nullopt;
  return std::make_pair((parts[0] << 16) | parts[1], (parts[2] << 16) | parts[3]);
}

Bytes build(const VersionResource& r) {
  Bytes fixed(fixed_file_info::size, 0);
  put32(fixed, 0, fixed_file_info::signature);
  put32(fixed, 4, 0x00010000);  // dwStrucVersion 1.0
  put32(fixed, fixed_file_info::file_version_ms_offset, r.file_ms);
  put32(fixed, fixed_file_info::file_version_ls_offset, r.file_ls);
  put32(fixed, 16, r.product_ms);
  put32(fixed, 20, r.product_ls);
  put32(fixed, 24, 0x3F);        // dwFileFlagsMask
  put32(fixed, 32, 0x00040004);  // VOS_NT_WINDOWS32
  put32(fixed, 36, r.file_type);

  std::vector<Bytes> strings;
  for (const auto& [name, value] : r.strings) {
    const Bytes v = utf16::to_le_bytes(value, true);
    strings.push_back(node(name, kText, v, static_cast<std::uint16_t>(v.size() / 2), {}));
  }
  const Bytes table = node("040904B0", kText, {}, 0, strings);
  const Bytes string_info = node("StringFileInfo", kText, {}, 0, {table});
  Bytes translation(4, 0);
  put16(translation, 0, 0x0409);
  put16(translation, 2, 1200);
  const Bytes var = node("Translation", kBinary, translation, 4, {});
  const Bytes var_info = node("VarFileInfo", kText, {}, 0, {var});
  return node("VS_VERSION_INFO", kBinary, fixed, static_cast<std::uint16_t>(fixed.size()),
              {string_info, var_info});
}

Bytes image(const std::optional<VersionResource>& r) {
  if (!r) return {'M', 'Z'};
  // Sized once and written in place: growing the two-byte vector with resize
  // draws a false -Warray-bounds from GCC 12 at -O3.
  const Bytes block = build(*r);
  Bytes b(kImageHeader + block.size(), 0);
  b[0] = 'M';
  b[1] = 'Z';
  std::copy(block.begin(), block.end(), b.begin() + kImageHeader);
  return b;
}

std::optional<std::pair<std::size_t, std::size_t>> find(const Bytes& bytes) {
  static const Bytes key = utf16::to_le_bytes("VS_VERSION_INFO", true);
  auto it = bytes.begin();
  while ((it = std::search(it, bytes.end(), key.begin(), key.end())) != bytes.end()) {
    const auto at = static_cast<std::size_t>(it - bytes.begin());
    if (at >= kHeader && at % 2 == 0) {
      const std::size_t start = at - kHeader;
      const std::size_t length = get16(bytes, start);
      if (length >= kHeader + key.size() && length <= bytes.size() - start)
        return std::make_pair(start, length);
    }
    ++it;
  }
  return std::nullopt;
}

std::optional<VersionValue> query(const Bytes& block, std::string_view sub_block) {
  std::optional<Node> at = read_node(block, 0, block.size());
  if (!at) return std::nullopt;
  std::size_t from = 0;
  while (from < sub_block.size()) {
    std::size_t to = sub_block.find('\\', from);
    if (to == std::string_view::npos) to = sub_block.size();
    const std::string_view want = sub_block.substr(from, to - from);
    from = to + 1;
    if (want.empty()) continue;
    std::optional<Node> found;
    for (std::size_t c = at->children_at; c < at->end;) {
      std::optional<Node> child = read_node(block, c, at->end);
      if (!child) break;
      if (winpath::iequals(child->key, want)) {
        found = std::move(child);
        break;
      }
      c = align4(child->end);
    }
    if (!found) return std::nullopt;
    at = std::move(found);
  }
  if (at->value_bytes == 0) return std::nullopt;
  VersionValue v;
  const auto* first = block.data() + at->value_at;
  if (at->type == kText) {
    v.is_text = true;
    v.text = utf16::from_le_bytes(first, at->value_bytes, true);
  } else {
    v.data.assign(first, first + at->value_bytes);
  }
  return v;
}

}  // namespace tavrin::platform::sim::version_block
