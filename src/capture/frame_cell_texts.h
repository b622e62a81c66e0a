// The texts of a frame capture's cells as the frame statistics record reads
// them: trimmed of blanks, told apart from the tokens that mean no value,
// compared without regard to case, and compared with each other. Inline, as
// every cell of every row goes through some of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace tavrin::capture::frame_cell_texts {

// `s` without the blanks the system trims (core::text::kWhitespace) around
// it; inline, as every cell of every row goes through it.
[[gnu::always_inline]] inline bool blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

[[gnu::always_inline]] inline std::string_view trimmed(std::string_view s) {
  // Every blank is a control character or the space: a cell that begins and
  // ends above those (nearly every one) is trimmed as it is.
  const auto above_blanks = [](char c) { return static_cast<unsigned char>(c) > ' '; };
  if (s.empty() || (above_blanks(s.front()) && above_blanks(s.back()))) return s;
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `t` equals `lower` (lower-case ASCII) but for the case of its letters.
inline bool equals_folded(std::string_view t, std::string_view lower) {
  if (t.size() != lower.size()) return false;
  for (std::size_t i = 0; i < t.size(); ++i)
    if (ascii_lower(t[i]) != lower[i]) return false;
  return true;
}

// One of NA_TOKENS but for the case of its letters ("na", "n/a", "", "-"),
// tested by length: every cell of every row goes through it.
[[gnu::always_inline]] inline bool is_na_token(std::string_view t) {
  switch (t.size()) {
    case 0:
      return true;
    case 1:
      return t[0] == '-';
    case 2:
      return ascii_lower(t[0]) == 'n' && ascii_lower(t[1]) == 'a';
    case 3:
      return ascii_lower(t[0]) == 'n' && t[1] == '/' && ascii_lower(t[2]) == 'a';
    default:
      return false;
  }
}
// Equal texts, compared a word at a time: the per-record texts (present
// mode, frame type, swap chain) are short, and nearly all equal their
// predecessor's. The last word of a text of 8 bytes or more overlaps the one
// before it, and one shorter is compared in two halves that may overlap, so
// no text takes a byte-by-byte tail.
[[gnu::always_inline]] inline bool same_text(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* const p = a.data();
  const char* const q = b.data();
  const auto word = [](const char* at) {
    std::uint64_t w;
    std::memcpy(&w, at, 8);
    return w;
  };
  const auto half = [](const char* at) {
    std::uint32_t w;
    std::memcpy(&w, at, 4);
    return w;
  };
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8)
      if (word(p + i) != word(q + i)) return false;
    return word(p + n - 8) == word(q + n - 8);
  }
  if (n >= 4) return half(p) == half(q) && half(p + n - 4) == half(q + n - 4);
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] != q[i]) return false;
  return true;
}

// A present cell's trimmed text, or nullopt for an NA token.
[[gnu::always_inline]] inline std::optional<std::string_view> cell_text(std::string_view cell) {
  const std::string_view t = trimmed(cell);
  if (is_na_token(t)) return std::nullopt;
  return t;
}

// The same into `out`, answering whether the cell is present: a reader of
// every row keeps the view in registers this way, where an optional one is
// copied through memory, its two words written and read back as one, which
// the processor cannot forward from the writes (a stall of a dozen cycles
// or more on every text cell of every row).
[[gnu::always_inline]] inline bool cell_text(std::string_view cell, std::string_view& out) {
  out = trimmed(cell);
  return !is_na_token(out);
}

}  // namespace tavrin::capture::frame_cell_texts
