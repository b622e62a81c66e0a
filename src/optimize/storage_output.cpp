#include "optimize/storage_output.h"

#include <cctype>
#include <set>

#include "core/text.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::optimize::storage {

namespace {

namespace wp = tavrin::platform::winpath;

bool is_word(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// The length of the value separator at `at`: "=" (older Windows,
// "Disable8dot3 = 2"), ":" (current Windows, "The registry state is: 2 (...)")
// or the full-width colon of an East Asian Windows; 0 for anything else.
std::size_t separator_at(const std::string& s, std::size_t at) {
  if (s[at] == '=' || s[at] == ':') return 1;
  if (s.compare(at, 3, "\xEF\xBC\x9A") == 0) return 3;  // U+FF1A
  return 0;
}

// The length of the blank at `at`: a space, a tab, a no-break space (U+00A0)
// or a narrow one (U+202F); 0 for anything else.
std::size_t blank_at(const std::string& s, std::size_t at) {
  if (s[at] == ' ' || s[at] == '\t') return 1;
  if (s.compare(at, 2, "\xC2\xA0") == 0) return 2;
  if (s.compare(at, 3, "\xE2\x80\xAF") == 0) return 3;
  return 0;
}

}  // namespace

std::optional<int> parse_fsutil_value(const std::string& output, int maximum) {
  // By structure, never by the label's words: every run of digits that
  // follows a separator (blanks allowed between) is a value.
  std::set<std::int64_t> seen;
  for (std::size_t at = 0; at < output.size(); ++at) {
    const std::size_t sep = separator_at(output, at);
    if (sep == 0) continue;
    std::size_t p = at + sep;
    while (p < output.size()) {
      const std::size_t b = blank_at(output, p);
      if (b == 0) break;
      p += b;
    }
    std::size_t q = p;
    while (q < output.size() && std::isdigit(static_cast<unsigned char>(output[q]))) ++q;
    if (q == p) continue;
    // A run too long for any option's value is unreadable, never cut short.
    if (q - p > 9) return std::nullopt;
    seen.insert(std::stoll(output.substr(p, q - p)));
  }
  if (seen.size() != 1 || *seen.begin() > maximum) return std::nullopt;
  return static_cast<int>(*seen.begin());
}

std::map<std::string, bool> parse_trim_status(const std::string& output) {
  std::map<std::string, bool> out;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const std::string line = core::text::lower(std::string_view(output).substr(start, end - start));
    start = end + 1;
    std::string fs;
    if (line.rfind("ntfs", 0) == 0) fs = "NTFS";
    if (line.rfind("refs", 0) == 0) fs = "REFS";
    if (fs.empty()) continue;
    std::size_t p = 4;
    const std::size_t blanks = p;
    while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
    if (p == blanks) continue;
    static const std::string kName = "disabledeletenotify";
    if (line.compare(p, kName.size(), kName) != 0) continue;
    p += kName.size();
    while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
    if (p >= line.size() || line[p] != '=') continue;
    ++p;
    while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
    if (p >= line.size() || (line[p] != '0' && line[p] != '1')) continue;
    if (p + 1 < line.size() && is_word(line[p + 1])) continue;
    out[fs] = line[p] == '0';
  }
  return out;
}

std::optional<std::string> reference_device_id(std::string_view ref) {
  const std::string folded = wp::fold(ref);
  const std::size_t key = folded.find(".DEVICEID=");
  if (key == std::string::npos) return std::nullopt;
  std::size_t i = key + 10;
  if (i >= ref.size() || (ref[i] != '"' && ref[i] != '\'')) return std::nullopt;
  const char quote = ref[i++];
  std::string out;
  for (; i < ref.size(); ++i) {
    if (ref[i] == '\\' && i + 1 < ref.size()) {
      out += ref[++i];
    } else if (ref[i] == quote) {
      return out;
    } else {
      out += ref[i];
    }
  }
  return std::nullopt;
}

}  // namespace tavrin::optimize::storage
