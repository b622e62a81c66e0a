// The ";"-separated token lists of the DirectX per-application values under
// HKCU Software\Microsoft\DirectX\UserGpuPreferences ("A=1;B=2;"): where a
// token stands, and the one way a value is set in them or a token cut out,
// so every owner of a token keeps every other token exactly as written.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::core::token_text {

// One token: its segment's first character, its value's first character
// (right after the "=") and one past the value's last (a ";" or the end).
struct Span {
  std::size_t start = 0;
  std::size_t value_start = 0;
  std::size_t end = 0;
};

// The ";"-separated segments of `text` in order, as [start, end) spans (an
// empty text is one empty segment); `value_start` is `start`.
std::vector<Span> segments(std::string_view text);

// The tokens of `text`: every segment for which `value_at` answers where its
// value begins (an offset into the segment, past its "="), in order.
std::vector<Span> find(std::string_view text,
                       const std::function<std::optional<std::size_t>(std::string_view segment)>& value_at);

// `text` with the value of the token at `at` replaced (its name part kept as
// written) or, without one, a ";" appended unless the text is empty or ends
// in one, then `name`, "=", `value` and ";".
std::string set(const std::string& text, const std::optional<Span>& at, std::string_view name,
                std::string_view value);

// `text` without the token at `at` and the ";" right after it; with
// `added_separator` (the text it was added to did not end in ";"), also the
// ";" before it when the cut reaches the end and does not begin at the start.
std::string remove(const std::string& text, const Span& at, bool added_separator);

}  // namespace tavrin::core::token_text
