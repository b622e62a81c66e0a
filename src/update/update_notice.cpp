#include "update/update_notice.h"

#include <algorithm>

#include "core/version.h"
#include "update/release_channel.h"
#include "update/remote_config.h"

namespace tavrin::update::update_notice {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

// A decimal number without leading zeros (a lone 0 allowed).
bool plain_number(std::string_view s) { return all_digits(s) && (s.size() == 1 || s[0] != '0'); }

// Dot-separated identifiers of letters, digits and "-", each non-empty.
bool identifiers(std::string_view s, std::vector<std::string>* out) {
  if (s.empty()) return false;
  for (;;) {
    const std::size_t dot = s.find('.');
    const std::string_view id = s.substr(0, dot);
    if (id.empty() || !std::all_of(id.begin(), id.end(), ident_char)) return false;
    if (out) out->emplace_back(id);
    if (dot == std::string_view::npos) return true;
    s.remove_prefix(dot + 1);
  }
}

// -1, 0 or 1 for two numbers given as digits without leading zeros.
int compare_numbers(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a < b ? -1 : a == b ? 0 : 1;
}

int compare_identifier(const std::string& a, const std::string& b) {
  const bool na = all_digits(a);
  const bool nb = all_digits(b);
  if (na && nb) return compare_numbers(a, b);
  if (na != nb) return na ? -1 : 1;  // a number is lower than any text
  return a < b ? -1 : a == b ? 0 : 1;
}

}  // namespace

std::optional<Version> parse(std::string_view text) {
  return parse_exact(release_channel::strip_blanks(text));
}

std::optional<Version> parse_exact(std::string_view text) {
  if (text.empty() || text.size() > release_channel::MAX_VERSION_LEN) return std::nullopt;
  std::string_view core = text;
  if (const std::size_t plus = core.find('+'); plus != std::string_view::npos) {
    if (!identifiers(core.substr(plus + 1), nullptr)) return std::nullopt;
    core = core.substr(0, plus);
  }
  Version v;
  if (const std::size_t dash = core.find('-'); dash != std::string_view::npos) {
    if (!identifiers(core.substr(dash + 1), &v.prerelease)) return std::nullopt;
    for (const std::string& id : v.prerelease)
      if (all_digits(id) && !plain_number(id)) return std::nullopt;
    core = core.substr(0, dash);
  }
  std::vector<std::string_view> numbers;
  for (;;) {
    const std::size_t dot = core.find('.');
    numbers.push_back(core.substr(0, dot));
    if (dot == std::string_view::npos) break;
    core.remove_prefix(dot + 1);
  }
  if (numbers.size() < 2 || numbers.size() > 3) return std::nullopt;
  for (std::string_view n : numbers)
    if (!plain_number(n)) return std::nullopt;
  v.major = numbers[0];
  v.minor = numbers[1];
  v.patch = numbers.size() == 3 ? std::string(numbers[2]) : "0";
  return v;
}

bool compare(std::string_view current, std::string_view latest) {
  const std::optional<Version> c = parse(current);
  const std::optional<Version> l = parse(latest);
  return c && l && newer(*c, *l);
}

bool newer(const Version& current, const Version& latest) {
  const Version* c = &current;
  const Version* l = &latest;
  for (auto field : {&Version::major, &Version::minor, &Version::patch}) {
    const int order = compare_numbers((*l).*field, (*c).*field);
    if (order != 0) return order > 0;
  }
  if (c->prerelease.empty()) return false;  // a release is never superseded by its own number
  if (l->prerelease.empty()) return true;   // the release beats its pre-releases
  const std::size_t n = std::min(c->prerelease.size(), l->prerelease.size());
  for (std::size_t i = 0; i < n; ++i) {
    const int order = compare_identifier(l->prerelease[i], c->prerelease[i]);
    if (order != 0) return order > 0;
  }
  return l->prerelease.size() > c->prerelease.size();
}

void to_json(core::Json& j, const UpdateNotice& n) {
  j = core::Json::object();
  j["update_available"] = n.update_available;
  j["latest"] = n.latest;
  j["current"] = n.current;
}

UpdateNotice status() noexcept {
  UpdateNotice n;
  try {
    n.current = core::TAVRIN_VERSION;
    n.latest = remote_config::latest_version();
    n.update_available = compare(n.current, n.latest);
  } catch (...) {
    n.latest.clear();
    n.update_available = false;
  }
  return n;
}

}  // namespace tavrin::update::update_notice
