/*
 * Byte-level text helpers, with the platform called only for Unicode folding and UTF-8 validation.
 * The repair and trim functions build on needs_utf8_repair and on views into the caller's text.
 * Failures come back as values, such as nullopt from casefold.
 */
#include "core/text.h"

#include <algorithm>
#include <cctype>

#include "tavrin/platform/locale.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/utf16.h"

namespace tavrin::core::text {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<std::string> casefold(std::string_view s) {
  if (s.empty()) return std::string();
  auto folded = platform::locale().fold_case(s);
  if (!folded.ok()) return std::nullopt;
  return std::move(folded.value);
}

bool needs_utf8_repair(std::string_view s) {
  // Pure ASCII is valid UTF-8, so it skips the platform check.
  return !std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }) &&
         !platform::utf16::valid_utf8(s);
}

std::string repair_utf8(std::string_view s) {
  if (!needs_utf8_repair(s)) return std::string(s);
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length; 0 marks a byte that cannot start one.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n && i + n <= s.size() && platform::utf16::valid_utf8(s.substr(i, n))) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      // Advancing one byte keeps valid text after a broken sequence: E2 82 41 becomes two U+FFFD
      // and "A".
      ++i;
    }
  }
  return out;
}

// The result points into `s` and is valid only as long as its storage.
std::string_view trim_view(std::string_view s, std::string_view blanks) {
  const std::size_t first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const std::size_t last = s.find_last_not_of(blanks);
  return s.substr(first, last - first + 1);
}

// `e` must hold an exception, since rethrowing a null pointer is undefined.
std::string error_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown error";
  }
}

bool is_guid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (std::isxdigit(static_cast<unsigned char>(s[i])) == 0) {
      return false;
    }
  }
  return true;
}

}  // namespace tavrin::core::text
