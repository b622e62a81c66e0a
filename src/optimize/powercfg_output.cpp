#include "optimize/powercfg_output.h"

#include <cctype>

#include "core/text.h"

namespace tavrin::optimize::power_module {

namespace {

constexpr std::string_view kEnglishAcLabel = "Current AC Power Setting Index:";

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

std::optional<std::int64_t> parse_hex(std::string_view digits) {
  if (digits.empty() || digits.size() > 15) return std::nullopt;
  std::int64_t v = 0;
  for (char c : digits) {
    if (!is_hex(c)) return std::nullopt;
    const int d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    v = v * 16 + d;
  }
  return v;
}

// Calls `each` with every line of `text` (without its '\n').
template <typename F>
void for_each_line(std::string_view text, F&& each) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    each(text.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace

bool is_guid(std::string_view text) { return core::text::is_guid(text); }

std::optional<std::string> find_guid(std::string_view line) {
  for (std::size_t i = 0; i + 36 <= line.size(); ++i) {
    const std::string_view window = line.substr(i, 36);
    if (is_guid(window)) return core::text::lower(window);
  }
  return std::nullopt;
}

std::vector<Scheme> parse_scheme_list(std::string_view output) {
  std::vector<Scheme> out;
  for_each_line(output, [&](std::string_view line) {
    auto guid = find_guid(line);
    if (!guid) return;
    Scheme s;
    s.guid = *guid;
    const auto open = line.find('(');
    if (open != std::string_view::npos) {
      const auto close = line.find(')', open + 1);
      if (close != std::string_view::npos) s.name = core::text::trim(line.substr(open + 1, close - open - 1));
    }
    const std::string_view right = core::text::trim_view(line);
    s.active = !right.empty() && right.back() == '*';
    out.push_back(std::move(s));
  });
  return out;
}

std::optional<std::int64_t> parse_ac_value(std::string_view output) {
  // The English label, optional white space, then "0x" and its digits.
  for (std::size_t at = output.find(kEnglishAcLabel); at != std::string_view::npos;
       at = output.find(kEnglishAcLabel, at + 1)) {
    std::size_t p = at + kEnglishAcLabel.size();
    while (p < output.size() && std::isspace(static_cast<unsigned char>(output[p]))) ++p;
    if (output.compare(p, 2, "0x") != 0) continue;
    std::size_t q = p + 2;
    while (q < output.size() && is_hex(output[q])) ++q;
    if (q == p + 2) continue;
    return parse_hex(output.substr(p + 2, q - p - 2));
  }
  // A localized output: the first line with "AC" and "0x" that ends in a number.
  // The first such line decides, also when its number is too long to read.
  bool decided = false;
  std::optional<std::int64_t> found;
  for_each_line(output, [&](std::string_view raw) {
    if (decided) return;
    const std::string_view line = core::text::trim_view(raw);
    if (line.find("AC") == std::string_view::npos || line.find("0x") == std::string_view::npos) return;
    // The line ends in "0x" and at least one hexadecimal digit.
    const std::string_view digits = line.substr(line.rfind("0x") + 2);
    if (digits.empty()) return;
    for (char c : digits)
      if (!is_hex(c)) return;
    decided = true;
    found = parse_hex(digits);
  });
  return found;
}

}  // namespace tavrin::optimize::power_module
