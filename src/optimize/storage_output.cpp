#include "optimize/storage_output.h"

#include <cctype>
#include <set>

#include "core/text.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::optimize::storage {

namespace {

namespace wp = tavrin::platform::winpath;

bool is_word(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

}  // namespace

std::optional<int> parse_fsutil_value(const std::string& output, int maximum) {
  std::set<std::int64_t> seen;
  for (std::size_t at = output.find('='); at != std::string::npos; at = output.find('=', at + 1)) {
    std::size_t p = at + 1;
    while (p < output.size() && (output[p] == ' ' || output[p] == '\t')) ++p;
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
