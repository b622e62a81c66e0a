/*
 * Supplies the product's one fixed row of names and addresses, and two helpers that check a
 * version text and trim white space. The row is built on first use and handed out as copies, so
 * callers cannot change the shared one. The helpers allocate nothing; strip_blanks returns a view
 * into its argument, which must outlive the result.
 */
#include "update/release_channel.h"

#include <stdexcept>

namespace tavrin::update::release_channel {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Moves `at` past one or more digits; false when there is none.
bool digits(std::string_view s, std::size_t& at) {
  const std::size_t from = at;
  while (at < s.size() && is_digit(s[at])) ++at;
  return at > from;
}

// Takes in the separators 0x1C to 0x1F, which C's isspace leaves out. The zero-width space 0x200B
// is not in the set.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point that starts at `at` and its length in bytes (0: not UTF-8).
std::size_t decode_at(std::string_view s, std::size_t at, char32_t& out) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // `at` must be inside the text. The lead byte gives the length, and each further byte adds six
  // bits: E3 80 80 starts with 3 and becomes 0x3000. `out` is written only on success.
  const unsigned char lead = b(at);
  std::size_t n = lead < 0x80           ? 1
                  : (lead >> 5) == 0x6  ? 2
                  : (lead >> 4) == 0xE  ? 3
                  : (lead >> 3) == 0x1E ? 4
                                        : 0;
  if (n == 0 || at + n > s.size()) return 0;
  char32_t c = n == 1 ? lead : n == 2 ? (lead & 0x1F) : n == 3 ? (lead & 0x0F) : (lead & 0x07);
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(at + i) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b(at + i) & 0x3F);
  }
  out = c;
  return n;
}

const ProductRow& row() {
  // A local static is initialised once, even when several threads ask first at the same time.
  static const ProductRow r = [] {
    const std::string manifest = "stable.json";
    return ProductRow{std::string(PRODUCT_KEY),
                      "Tavrin",
                      "Tavrin",
                      "tavrin.exe",
                      "tavrin-setup.exe",
                      std::string(PRODUCT_SITE) + "tavrin-setup.exe",
                      "tavrin",
                      "stable",
                      manifest,
                      update_base() + manifest};
  }();
  return r;
}

}  // namespace

std::string update_base() { return "https://" + std::string(UPDATE_HOST) + "/update/"; }

void to_json(core::Json& j, const ProductRow& r) {
  j = core::Json::object();
  j["key"] = r.key;
  j["display_name"] = r.display_name;
  j["file_description"] = r.file_description;
  j["exe_name"] = r.exe_name;
  j["installer_name"] = r.installer_name;
  j["download_url"] = r.download_url;
  j["update_product"] = r.update_product;
  j["update_channel"] = r.update_channel;
  j["manifest_name"] = r.manifest_name;
  j["manifest_url"] = r.manifest_url;
}

ProductRow product(std::string_view key) {
  if (key != PRODUCT_KEY) throw std::out_of_range("unknown product: " + std::string(key));
  return row();
}

ProductRow current() { return row(); }

// "1.12.0-rc1" is read as "1", ".", "12" and then the groups ".0" and "-rc1". "1" fails for want
// of a dot, and "1.2." because its last group is empty.
bool matches_version_re(std::string_view s) noexcept {
  std::size_t at = 0;
  if (!digits(s, at) || at >= s.size() || s[at] != '.') return false;
  ++at;
  if (!digits(s, at)) return false;
  // The optional third number is itself a "." group of digits, so the
  // groups below take it.
  while (at < s.size()) {
    if (s[at] != '-' && s[at] != '.') return false;
    ++at;
    const std::size_t from = at;
    while (at < s.size() && is_alnum(s[at])) ++at;
    if (at == from) return false;
  }
  return true;
}

std::string_view strip_blanks(std::string_view s) noexcept {
  char32_t c = 0;
  while (!s.empty()) {
    const std::size_t n = decode_at(s, 0, c);
    // Bytes that are not UTF-8 end the trimming and stay in the text.
    if (n == 0 || !is_space(c)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // The last code point starts at the last byte that is no continuation byte.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    const std::size_t n = decode_at(s, start, c);
    // The code point must reach exactly to the end. For a space followed by a stray 0x80, the
    // search backs up to the space, whose length of 1 falls short of the end, so nothing is
    // removed.
    if (n == 0 || start + n != s.size() || !is_space(c)) break;
    s.remove_suffix(n);
  }
  return s;
}

}  // namespace tavrin::update::release_channel
