#include "tavrin/platform/winpath.h"

#include <algorithm>
#include <array>

namespace tavrin::platform::winpath {

namespace {
bool is_sep(char c) { return c == '\\' || c == '/'; }
char up(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

constexpr std::string_view kLongPrefix = "\\\\?\\";
constexpr std::string_view kLongUncPrefix = "\\\\?\\UNC\\";

bool starts_with_folded(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

// "C:" followed by the end or a separator: what a long prefix may be stripped from.
bool is_drive_spec(std::string_view s) {
  return s.size() >= 2 && is_letter(s[0]) && s[1] == ':' && (s.size() == 2 || is_sep(s[2]));
}

// "C:\" or "\\?\C:\" exactly, with a letter for the drive.
bool is_drive_root(std::string_view n) {
  if (n.starts_with(kLongPrefix)) n.remove_prefix(kLongPrefix.size());
  return n.size() == 3 && is_letter(n[0]) && n[1] == ':' && n[2] == '\\';
}

// How much of a normalised path is its root, the separator after it included
// when there is one. Every function that splits a path asks this one rule:
//   "C:\"                          a drive letter, colon and separator
//   "\\server\share\"              the first two components of a UNC path
//   "\\?\C:\", "\\?\Volume{...}\"  the same two for a long or device form
//   "\\?\UNC\server\share\"       the long form of a UNC path
// A drive-relative "C:x" and a rooted "\x" have none (0).
size_t root_size(std::string_view n) {
  if (n.size() >= 2 && n[0] == '\\' && n[1] == '\\') {
    size_t start = starts_with_folded(n, kLongUncPrefix) ? kLongUncPrefix.size() : 2;
    size_t s1 = n.find('\\', start);
    if (s1 == std::string_view::npos) return n.size();
    size_t s2 = n.find('\\', s1 + 1);
    return s2 == std::string_view::npos ? n.size() : s2 + 1;
  }
  if (n.size() >= 3 && is_letter(n[0]) && n[1] == ':' && n[2] == '\\') return 3;
  return 0;
}
}  // namespace

std::string fold(std::string_view s) {
  std::string out;
  fold_into(s, out);
  return out;
}

const std::string& fold_into(std::string_view s, std::string& out) {
  out.assign(s);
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

namespace {

// Whether normalize would answer `p` as it stands: backslashes only, none
// doubled but a leading pair, none at the end. Anything else takes the long way.
bool plainly_normal(std::string_view p) {
  if (p.empty() || p.back() == '\\') return p.empty();
  if (p.find('/') != std::string_view::npos) return false;
  // A doubled separator is normal only as the leading pair, with no third one.
  const std::size_t doubled = p.find("\\\\", p.starts_with("\\\\") ? 1 : 0);
  return doubled == std::string_view::npos;
}

}  // namespace

std::string normalize(std::string_view p) {
  if (plainly_normal(p)) return std::string(p);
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
  // Drop a trailing separator, except the one of a drive root ("C:\" or
  // "\\?\C:\"): without it the path names the volume, not its root folder.
  if (out.size() > 1 && out.back() == '\\' && out != "\\\\" && !is_drive_root(out)) out.pop_back();
  return out;
}

std::string strip_long_prefix(std::string_view p) {
  if (!p.starts_with(kLongPrefix) && p.find('/') == std::string_view::npos) return normalize(p);
  std::string n(p);
  for (char& c : n)
    if (c == '/') c = '\\';
  if (starts_with_folded(n, kLongUncPrefix)) return normalize("\\\\" + n.substr(kLongUncPrefix.size()));
  // Only a drive follows the prefix in a plain path; "\\?\Volume{...}\" and
  // the other device forms have no shorter spelling and keep it.
  if (n.starts_with(kLongPrefix) && is_drive_spec(std::string_view(n).substr(kLongPrefix.size())))
    return normalize(n.substr(kLongPrefix.size()));
  return normalize(n);
}

bool is_drive_absolute(std::string_view p) {
  return p.size() >= 3 && is_letter(p[0]) && p[1] == ':' && is_sep(p[2]);
}

bool is_absolute(std::string_view p) {
  return is_drive_absolute(p) || (p.size() >= 2 && is_sep(p[0]) && is_sep(p[1]));
}

char drive_letter(std::string_view p) {
  // What strip_long_prefix leaves begins with the letter: after a long
  // prefix only when a drive follows it, otherwise at the very start.
  if (p.size() >= 4 && is_sep(p[0]) && is_sep(p[1]) && p[2] == '?' && is_sep(p[3])) {
    std::string_view rest = p.substr(4);
    return is_drive_spec(rest) ? up(rest[0]) : '\0';
  }
  if (p.size() >= 2 && is_letter(p[0]) && p[1] == ':') return up(p[0]);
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
  std::string n = normalize(p);
  size_t size = root_size(n);
  if (size == 0) return {};
  std::string r = strip_long_prefix(n.substr(0, size));
  if (r.back() != '\\') r += '\\';
  return r;
}

std::vector<std::string> components(std::string_view p) {
  std::string n = normalize(p);
  std::vector<std::string> out;
  size_t i = root_size(n);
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
  size_t size = root_size(n);
  if (size > 0 && n.size() <= size) return {};
  size_t pos = n.find_last_of('\\');
  if (pos == std::string::npos) return {};
  // The parent is the root itself: keep its separator ("C:\", not "C:").
  if (pos < size) return n.substr(0, size);
  return n.substr(0, pos);
}

std::string filename(std::string_view p) {
  std::string n = normalize(p);
  if (n.size() <= root_size(n)) return {};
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
  // Control characters and the ones Windows reserves in names.
  static constexpr auto bad = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 32; ++c) table[static_cast<std::size_t>(c)] = true;
    for (char c : std::string_view("\\/:*?\"<>|")) table[static_cast<unsigned char>(c)] = true;
    return table;
  }();
  return std::none_of(name.begin(), name.end(), [](char c) { return bad[static_cast<unsigned char>(c)]; });
}

}  // namespace tavrin::platform::winpath
