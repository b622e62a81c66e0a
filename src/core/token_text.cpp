/*
 * Cuts a ";"-separated text into spans, keeps the spans a caller's function recognises, and
 * rebuilds the text around one of them. A span holds offsets into the exact text it was found in,
 * so it must be looked up again after every change.
 */
#include "core/token_text.h"

namespace tavrin::core::token_text {

std::vector<Span> segments(std::string_view text) {
  std::vector<Span> out;
  std::size_t start = 0;
  // The bound is inclusive so that "A=1;" also yields the empty segment at 4.
  while (start <= text.size()) {
    std::size_t end = text.find(';', start);
    if (end == std::string_view::npos) end = text.size();
    out.push_back({start, start, end});
    if (end == text.size()) break;
    start = end + 1;
  }
  return out;
}

std::vector<Span> find(std::string_view text,
                       const std::function<std::optional<std::size_t>(std::string_view segment)>& value_at) {
  std::vector<Span> out;
  for (const Span& s : segments(text))
    if (const std::optional<std::size_t> at = value_at(text.substr(s.start, s.end - s.start)))
      out.push_back({s.start, s.start + *at, s.end});
  return out;
}

std::string set(const std::string& text, const std::optional<Span>& at, std::string_view name,
                std::string_view value) {
  if (at) return text.substr(0, at->value_start) + std::string(value) + text.substr(at->end);
  std::string out = text;
  if (!out.empty() && out.back() != ';') out += ';';
  return out + std::string(name) + "=" + std::string(value) + ";";
}

std::string remove(const std::string& text, const Span& at, bool added_separator) {
  std::size_t start = at.start;
  std::size_t end = at.end;
  if (end < text.size() && text[end] == ';') ++end;
  // With "A=1;B=2;" and B cut, end is 8 and start drops from 4 to 3, leaving "A=1".
  if (added_separator && end == text.size() && start > 0 && text[start - 1] == ';') --start;
  return text.substr(0, start) + text.substr(end);
}

}  // namespace tavrin::core::token_text
