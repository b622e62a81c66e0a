#include "tavrin/platform/winpath.h"

#include <algorithm>

namespace tavrin::platform::winpath {

namespace {
bool is_sep(char c) { return c == '\\' || c == '/'; }
char up(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
}  // namespace

std::string fold(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = up(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (up(a[i]) != up(b[i])) return false;
  }
  return true;
}

std::string normalize(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  size_t i = 0;
  // Keep a leading double separator (UNC, "\\?\", "\\.\").
  if (p.size() >= 2 && is_sep(p[0]) && is_sep(p[1])) {
    out += "\\\\";
    i = 2;
  }
  bool prev_sep = false;
  for (; i < p.size(); ++i) {
    char c = p[i];
    if (is_sep(c)) {
      if (!prev_sep) out += '\\';
      prev_sep = true;
    } else {
      out += c;
      prev_sep = false;
    }
  }
  // Drop a trailing separator, except the one of a drive root "C:\".
  if (out.size() > 1 && out.back() == '\\') {
    bool drive_root = out.size() == 3 && out[1] == ':';
    bool unc_only = out == "\\\\";
    if (!drive_root && !unc_only) out.pop_back();
  }
  return out;
}

std::string strip_long_prefix(std::string_view p) {
  // The prefix is taken off before normalising: normalising "\\?\C:\" first
  // would drop the drive root's separator as if it were a trailing one.
  std::string n(p);
  for (char& c : n)
    if (c == '/') c = '\\';
  if (n.size() >= 8 && iequals(std::string_view(n).substr(0, 8), "\\\\?\\UNC\\")) {
    return normalize("\\\\" + n.substr(8));
  }
  if (n.size() >= 4 && n.compare(0, 4, "\\\\?\\") == 0) return normalize(n.substr(4));
  return normalize(n);
}

bool is_drive_absolute(std::string_view p) {
  return p.size() >= 3 && is_letter(p[0]) && p[1] == ':' && is_sep(p[2]);
}

bool is_absolute(std::string_view p) {
  return is_drive_absolute(p) || (p.size() >= 2 && is_sep(p[0]) && is_sep(p[1]));
}

char drive_letter(std::string_view p) {
  std::string s = strip_long_prefix(p);
  if (s.size() >= 2 && is_letter(s[0]) && s[1] == ':') return up(s[0]);
  return '\0';
}

std::string join(std::string_view base, std::string_view tail) {
  if (base.empty()) return normalize(tail);
  if (tail.empty()) return normalize(base);
  std::string b(base);
  if (!is_sep(b.back())) b += '\\';
  size_t start = 0;
  while (start < tail.size() && is_sep(tail[start])) ++start;
  return normalize(b + std::string(tail.substr(start)));
}

std::string root(std::string_view p) {
  std::string n = strip_long_prefix(p);
  if (n.size() >= 2 && is_letter(n[0]) && n[1] == ':') {
    return n.size() >= 3 && n[2] == '\\' ? n.substr(0, 3) : std::string();
  }
  if (n.size() >= 2 && n[0] == '\\' && n[1] == '\\') {
    // \\server\share\ is the root of a UNC path.
    size_t s1 = n.find('\\', 2);
    if (s1 == std::string::npos) return n + "\\";
    size_t s2 = n.find('\\', s1 + 1);
    if (s2 == std::string::npos) return n + "\\";
    return n.substr(0, s2 + 1);
  }
  return {};
}

std::vector<std::string> components(std::string_view p) {
  std::string n = strip_long_prefix(p);
  std::string r = root(n);
  std::vector<std::string> out;
  size_t i = r.size();
  while (i < n.size()) {
    size_t j = n.find('\\', i);
    if (j == std::string::npos) j = n.size();
    if (j > i) out.emplace_back(n.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string parent(std::string_view p) {
  std::string n = normalize(p);
  std::string r = root(n);
  if (!r.empty() && (n.size() <= r.size() || (n + "\\") == r)) return {};
  size_t pos = n.find_last_of('\\');
  if (pos == std::string::npos) return {};
  std::string head = n.substr(0, pos);
  if (head.size() + 1 == r.size() || head.size() < r.size()) return r;
  return head;
}

std::string filename(std::string_view p) {
  std::string n = normalize(p);
  std::string r = root(n);
  if (!r.empty() && n.size() <= r.size()) return {};
  size_t pos = n.find_last_of('\\');
  return pos == std::string::npos ? n : n.substr(pos + 1);
}

bool is_within(std::string_view p, std::string_view base) {
  std::string a = fold(strip_long_prefix(p));
  std::string b = fold(strip_long_prefix(base));
  if (a == b) return true;
  if (b.empty()) return false;
  if (b.back() != '\\') b += '\\';
  return a.size() > b.size() && a.compare(0, b.size(), b) == 0;
}

bool is_single_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  static constexpr std::string_view bad = "\\/:*?\"<>|";
  return std::none_of(name.begin(), name.end(), [](char c) {
    return static_cast<unsigned char>(c) < 32 || bad.find(c) != std::string_view::npos;
  });
}

}  // namespace tavrin::platform::winpath
