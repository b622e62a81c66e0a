// The downloaded block list's check and line filter (hosts_file.h).
#include <cstring>

#include "net/hosts_file.h"

namespace tavrin::net::network {

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    // Runs of ASCII, eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, p + i, 8);
      // The mask tests the top bit of all eight bytes at once, so the byte order of the word does
      // not matter. A set bit sends the run to the byte-by-byte path below, as do the last seven
      // or fewer bytes.
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    // Bounds for the second byte only; later bytes always range over 80 to BF. E0 and F0 raise the
    // lower bound to shut out overlong forms, ED lowers the upper one to shut out surrogates, and
    // F4 stops at U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // Must come before the reads below: a sequence cut off by the end of the text would be read
    // past its end.
    if (i + len > n) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k)
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
    i += len;
  }
  return true;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

enum class LineKind { block, keep, drop };

LineKind classify(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && blank(line[i])) ++i;
  if (i == line.size() || line[i] == '#') return LineKind::keep;
  return block_line(line) ? LineKind::block : LineKind::drop;
}

}  // namespace

bool block_line(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && blank(line[i])) ++i;
  std::size_t end = i;
  while (end < line.size() && !blank(line[end])) ++end;
  const std::string_view address = line.substr(i, end - i);
  if (address != "0.0.0.0" && address != "127.0.0.1" && address != "::" && address != "::1") return false;
  if (end == line.size()) return false;  // no blank, so no name
  while (end < line.size() && blank(line[end])) ++end;
  return end < line.size() && line[end] != '#';
}

BlockList check_block_list(std::string_view body) {
  BlockList out;
  if (body.size() < MIN_LIST_BYTES || body.size() > MAX_HOSTS_BYTES) {
    out.refusal = ListRefusal::size;
    return out;
  }
  std::string_view text = body;
  // The mark is set aside before the lines are split; left in place it would become part of the
  // first line, and a comment there would be dropped.
  std::size_t bom = 0;
  if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) bom = 3;
  text.remove_prefix(bom);
  if (!valid_utf8(text)) {
    out.refusal = ListRefusal::undecodable;
    return out;
  }
  // A NUL is valid UTF-8, so the check above lets it through and it needs its own test.
  if (std::memchr(text.data(), '\0', text.size()) != nullptr) {
    out.refusal = ListRefusal::binary;
    return out;
  }
  // Lines end at "\r\n", "\n" or a lone "\r" (each kept with its line).
  struct Piece {
    std::size_t start, size;
  };
  // Offsets count from the start of `text`, after any byte-order mark, not from the start of
  // `body`.
  std::vector<Piece> dropped;
  std::size_t at = 0;
  const char* data = text.data();
  const std::size_t n = text.size();
  while (at < n) {
    std::size_t end = at;
    while (end < n && data[end] != '\n' && data[end] != '\r') ++end;
    std::size_t next = end;
    // For "a\r\nb" the first line ends at 1 and the next starts at 3. A last line without a line
    // end leaves `next` at `n`, which ends the loop.
    if (next < n) next += (data[next] == '\r' && next + 1 < n && data[next + 1] == '\n') ? 2 : 1;
    switch (classify(text.substr(at, end - at))) {
      case LineKind::block:
        ++out.entries;
        break;
      case LineKind::keep:
        break;
      case LineKind::drop:
        dropped.push_back({at, next - at});
        break;
    }
    at = next;
  }
  out.dropped = dropped.size();
  if (out.entries < MIN_BLOCK_ENTRIES) {
    out.refusal = ListRefusal::too_few;
    return out;
  }
  if (dropped.empty()) {
    out.bytes.assign(body);
    return out;
  }
  out.bytes.reserve(body.size());
  out.bytes.append(body.substr(0, bom));
  std::size_t from = 0;
  // Copies the stretches between dropped lines. With drops at 10 and 15, each 5 long, it appends
  // bytes 0 to 9, then nothing, and the rest follows from 20.
  for (const Piece& d : dropped) {
    out.bytes.append(text.substr(from, d.start - from));
    from = d.start + d.size;
  }
  out.bytes.append(text.substr(from));
  return out;
}

}  // namespace tavrin::net::network
