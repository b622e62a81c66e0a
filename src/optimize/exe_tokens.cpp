#include "optimize/exe_tokens.h"

#include <cstdint>

#include "core/text.h"
#include "tavrin/platform/utf16.h"

#ifdef TAVRIN_HAVE_RE2
#include <re2/re2.h>
#endif

namespace tavrin::optimize::exe_tokens {

namespace {

using platform::utf16::append_utf8;

constexpr std::string_view kSeparators = "\\/:\"<>|";

bool separator(char c) { return kSeparators.find(c) != std::string_view::npos; }

// ASCII word characters, as the matcher's \b sees them.
bool word_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// ".exe" in any case ends at `end` (exclusive).
bool exe_ends_at(std::string_view t, std::size_t end) {
  if (end < 4) return false;
  return t[end - 4] == '.' && (t[end - 3] | 0x20) == 'e' && (t[end - 2] | 0x20) == 'x' &&
         (t[end - 1] | 0x20) == 'e';
}

void add_trimmed(std::vector<std::string>& out, std::string_view match) {
  out.push_back(core::text::trim(match));
}

}  // namespace

std::vector<std::string> scanned_tokens(std::string_view t) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < t.size()) {
    if (separator(t[i])) {
      ++i;
      continue;
    }
    // A run of non-separators [i, run_end): the match starts at i when the
    // run holds a ".exe" at a word boundary after at least one character,
    // and ends at the last such place in the run.
    std::size_t run_end = i;
    while (run_end < t.size() && !separator(t[run_end])) ++run_end;
    std::size_t start = i;
    while (start < run_end) {
      std::size_t best = 0;
      for (std::size_t end = start + 5; end <= run_end; ++end) {
        if (!exe_ends_at(t, end)) continue;
        if (end < t.size() && word_char(static_cast<unsigned char>(t[end]))) continue;
        best = end;
      }
      if (best == 0) break;
      add_trimmed(out, t.substr(start, best - start));
      start = best;
    }
    i = run_end;
  }
  return out;
}

std::vector<std::string> tokens(std::string_view text) {
#ifdef TAVRIN_HAVE_RE2
  // Byte by byte, as the scanner reads: text that is not valid UTF-8 cannot
  // hide a name from it.
  static const RE2 kToken(R"(([^\\/:"<>|]+\.exe\b))", [] {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_case_sensitive(false);
    o.set_log_errors(false);
    return o;
  }());
  std::vector<std::string> out;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match;
  while (RE2::FindAndConsume(&input, kToken, &match))
    add_trimmed(out, std::string_view(match.data(), match.size()));
  return out;
#else
  return scanned_tokens(text);
#endif
}

std::vector<std::string> words_of(const std::string& token) {
  std::vector<std::string> out;
  std::size_t i = 0;
  auto blank = [](char c) { return static_cast<unsigned char>(c) <= 32; };
  while (i < token.size()) {
    while (i < token.size() && blank(token[i])) ++i;
    std::size_t j = i;
    while (j < token.size() && !blank(token[j])) ++j;
    if (j > i + 4 && exe_ends_at(token, j) && j - i != token.size()) out.push_back(token.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string latin1_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) append_utf8(out, static_cast<unsigned char>(c));
  return out;
}

std::string utf16_text(std::string_view bytes, bool big_endian) {
  std::string out;
  auto unit = [&](std::size_t at) -> std::uint32_t {
    auto b0 = static_cast<unsigned char>(bytes[at]);
    auto b1 = static_cast<unsigned char>(bytes[at + 1]);
    return big_endian ? (b0 << 8) | b1 : (b1 << 8) | b0;
  };
  const std::size_t units = bytes.size() / 2;
  for (std::size_t k = 0; k < units; ++k) {
    std::uint32_t u = unit(2 * k);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (k + 1 < units) {
        std::uint32_t low = unit(2 * (k + 1));
        if (low >= 0xDC00 && low <= 0xDFFF) {
          append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
          ++k;
        }
      }
      continue;  // a lone high surrogate is left out
    }
    if (u >= 0xDC00 && u <= 0xDFFF) continue;  // a lone low surrogate too
    append_utf8(out, u);
  }
  return out;
}

}  // namespace tavrin::optimize::exe_tokens
