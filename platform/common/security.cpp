// SDDL parsing and formatting, and SID strings. Backend-independent: the sim
// keeps descriptors as these values, the win32 backend converts at its edge.
#include "tavrin/platform/security.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <optional>

namespace tavrin::platform {

namespace {

// Both pointers refer to string literals, so alias_sid can hand out sid without copying. The sid
// text must be in the form canonical_sid produces, because sid_alias compares it character by
// character.
struct Alias {
  const char* alias;
  const char* sid;
};

// The well-known aliases that stand for one fixed SID (domain-relative ones
// such as "DA" or "LA" need the machine's domain SID and are not accepted).
constexpr std::array<Alias, 38> kAliases{{
    {"WD", "S-1-1-0"},      {"CO", "S-1-3-0"},      {"CG", "S-1-3-1"},      {"OW", "S-1-3-4"},
    {"NU", "S-1-5-2"},      {"IU", "S-1-5-4"},      {"SU", "S-1-5-6"},      {"AN", "S-1-5-7"},
    {"ED", "S-1-5-9"},      {"PS", "S-1-5-10"},     {"AU", "S-1-5-11"},     {"RC", "S-1-5-12"},
    {"SY", "S-1-5-18"},     {"LS", "S-1-5-19"},     {"NS", "S-1-5-20"},     {"WR", "S-1-5-33"},
    {"BA", "S-1-5-32-544"}, {"BU", "S-1-5-32-545"}, {"BG", "S-1-5-32-546"}, {"PU", "S-1-5-32-547"},
    {"AO", "S-1-5-32-548"}, {"SO", "S-1-5-32-549"}, {"PO", "S-1-5-32-550"}, {"BO", "S-1-5-32-551"},
    {"RE", "S-1-5-32-552"}, {"RU", "S-1-5-32-554"}, {"RD", "S-1-5-32-555"}, {"NO", "S-1-5-32-556"},
    {"MU", "S-1-5-32-558"}, {"LU", "S-1-5-32-559"}, {"CY", "S-1-5-32-569"}, {"ER", "S-1-5-32-573"},
    {"AC", "S-1-15-2-1"},   {"LW", "S-1-16-4096"},  {"ME", "S-1-16-8192"},  {"HI", "S-1-16-12288"},
    {"SI", "S-1-16-16384"}, {"AA", "S-1-5-32-579"},
}};

// One row of the SDDL keyword tables below. Parsers match text exactly, so lower case is refused,
// unlike the SID aliases, which go through iequal.
struct Token {
  const char* text;
  std::uint32_t value;
};

// Single rights, in ascending bit order (the order Windows writes them in).
constexpr std::array<Token, 17> kRightTokens{{
    {"CC", 0x1},
    {"DC", 0x2},
    {"LC", 0x4},
    {"SW", 0x8},
    {"RP", 0x10},
    {"WP", 0x20},
    {"DT", 0x40},
    {"LO", 0x80},
    {"CR", 0x100},
    {"SD", 0x10000},
    {"RC", 0x20000},
    {"WD", 0x40000},
    {"WO", 0x80000},
    {"GA", 0x10000000},
    {"GX", 0x20000000},
    {"GW", 0x40000000},
    {"GR", 0x80000000},
}};

// Composite rights, tried first when formatting.
constexpr std::array<Token, 11> kCompositeRights{{
    {"FA", rights::file_all_access},
    {"FR", rights::file_generic_read},
    {"FW", rights::file_generic_write},
    {"FX", rights::file_generic_execute},
    {"KA", rights::key_all_access},
    {"KR", rights::key_read},
    {"KW", rights::key_write},
    {"KX", rights::key_execute},
    {"NR", 0x1},  // mandatory-label rights: parse only (they alias CC/DC/LC when formatting)
    {"NW", 0x2},
    {"NX", 0x4},
}};

// These are bits that parse_tokens combines. "FA" means failed access here but is a rights token
// in kCompositeRights; the field being parsed decides which table applies.
constexpr std::array<Token, 7> kFlagTokens{{
    {"OI", ace_flag::object_inherit},
    {"CI", ace_flag::container_inherit},
    {"NP", ace_flag::no_propagate_inherit},
    {"IO", ace_flag::inherit_only},
    {"ID", ace_flag::inherited},
    {"SA", ace_flag::successful_access},
    {"FA", ace_flag::failed_access},
}};

// Values here are whole ACE types, not bits, so they are compared for equality and not combined.
constexpr std::array<Token, 7> kTypeTokens{{
    {"A", ace_type::access_allowed},
    {"D", ace_type::access_denied},
    {"AU", ace_type::system_audit},
    {"AL", ace_type::system_alarm},
    {"OA", ace_type::access_allowed_object},
    {"OD", ace_type::access_denied_object},
    {"ML", ace_type::system_mandatory_label},
}};

// The cast to unsigned char matters: std::toupper is undefined for negative values other than EOF,
// which a signed char can hold.
char upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (upper(a[i]) != upper(b[i])) return false;
  return true;
}

// An unsigned number in decimal or "0x" hex that fits `max`.
std::optional<std::uint64_t> parse_number(std::string_view s, std::uint64_t max) {
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  // Twenty digits is the decimal width of the largest 64-bit value. Leading zeros count towards
  // the limit.
  if (s.empty() || s.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return std::nullopt;
    // Tests before multiplying, so v cannot wrap. With max 4294967295 and v = 429496729 in base
    // 10, a next digit of 5 gives a limit of 429496729 and passes, while 6 gives 429496728 and
    // fails.
    if (v > (max - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) return std::nullopt;
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  return v;
}

// Canonical form of a "S-1-..." string, or nullopt.
std::optional<std::string> canonical_sid(std::string_view s) {
  // Five characters is the shortest form, as in "S-1-1". A lower-case "s" is accepted and comes
  // out as "S".
  if (s.size() < 5 || upper(s[0]) != 'S' || s[1] != '-') return std::nullopt;
  std::vector<std::string_view> parts;
  std::size_t start = 2;
  while (true) {
    std::size_t dash = s.find('-', start);
    // Empty parts are kept, so "S-1-5-" ends in an empty part that parse_number refuses below.
    parts.push_back(s.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  // Revision, identifier authority, then at most 15 sub-authorities.
  if (parts.size() < 2 || parts.size() > 17) return std::nullopt;
  if (parts[0] != "1") return std::nullopt;
  // The identifier authority is a 48-bit number.
  auto authority = parse_number(parts[1], 0xFFFFFFFFFFFFull);
  if (!authority) return std::nullopt;
  std::string out = "S-1-";
  // An authority above 32 bits is written as twelve hex digits, so 0x100000000 becomes
  // "0x000100000000". Smaller ones become decimal, even when the input was hex.
  if (*authority > 0xFFFFFFFFull) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%012llX", static_cast<unsigned long long>(*authority));
    out += buf;
  } else {
    out += std::to_string(*authority);
  }
  for (std::size_t i = 2; i < parts.size(); ++i) {
    auto sub = parse_number(parts[i], 0xFFFFFFFFull);
    if (!sub) return std::nullopt;
    out += '-';
    // Printing the parsed number removes leading zeros and hex spelling: "S-1-0x5-032-544" becomes
    // "S-1-5-32-544".
    out += std::to_string(*sub);
  }
  return out;
}

// Returns nullptr for an unknown alias, so callers must test the result. Case is ignored: "ba"
// finds the same SID as "BA".
const char* alias_sid(std::string_view alias) {
  for (const Alias& a : kAliases)
    if (iequal(alias, a.alias)) return a.sid;
  return nullptr;
}

// Concatenated two-letter tokens ("OICI", "GRGX") from `table`; nullopt when a
// pair is unknown.
template <std::size_t N>
std::optional<std::uint32_t> parse_tokens(std::string_view s, const std::array<Token, N>& table) {
  // An empty string passes and yields 0, which lets an ACE leave its flags field blank.
  if (s.size() % 2 != 0) return std::nullopt;
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < s.size(); i += 2) {
    std::string_view pair = s.substr(i, 2);
    bool found = false;
    for (const Token& t : table) {
      if (pair == t.text) {
        v |= t.value;
        found = true;
        break;
      }
    }
    if (!found) return std::nullopt;
  }
  return v;
}

// Takes either one number or a run of two-letter tokens, chosen by the first character; the two
// cannot be mixed. "GRSD" gives 0x80000000 | 0x10000 = 0x80010000.
std::optional<std::uint32_t> parse_rights(std::string_view s) {
  if (s.empty()) return 0u;
  if (s[0] >= '0' && s[0] <= '9') {
    auto n = parse_number(s, 0xFFFFFFFFull);
    if (!n) return std::nullopt;
    return static_cast<std::uint32_t>(*n);
  }
  if (s.size() % 2 != 0) return std::nullopt;
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < s.size(); i += 2) {
    std::string_view pair = s.substr(i, 2);
    // Stays empty unless one of the two tables knows the pair, which tells an unknown token from a
    // valid one.
    std::optional<std::uint32_t> bits;
    for (const Token& t : kCompositeRights)
      if (pair == t.text) bits = t.value;
    for (const Token& t : kRightTokens)
      if (pair == t.text) bits = t.value;
    if (!bits) return std::nullopt;
    v |= *bits;
  }
  return v;
}

// A GUID field of an object ACE: empty, or "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx".
bool valid_guid(std::string_view g) {
  if (g.empty()) return true;
  if (g.size() != 36) return false;
  for (std::size_t i = 0; i < g.size(); ++i) {
    bool dash = (i == 8 || i == 13 || i == 18 || i == 23);
    // Fails both when a dash is missing from one of the four positions and when one stands
    // elsewhere.
    if (dash != (g[i] == '-')) return false;
    if (!dash && !std::isxdigit(static_cast<unsigned char>(g[i]))) return false;
  }
  return true;
}

// Takes the text between the parentheses. Fields are stored as they are parsed, so after an error
// ace may be half filled and must be discarded, as parse_acl does by returning before its
// push_back.
WinError parse_ace(std::string_view body, Ace& ace) {
  std::vector<std::string_view> f;
  std::size_t start = 0;
  while (true) {
    std::size_t semi = body.find(';', start);
    f.push_back(body.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  // Empty fields count: "A;;GA;;;WD" splits into "A", "", "GA", "", "" and "WD". A seventh field,
  // as in a conditional ACE, is refused.
  if (f.size() != 6) return err::invalid_acl;
  bool typed = false;
  for (const Token& t : kTypeTokens) {
    if (f[0] == t.text) {
      ace.type = static_cast<std::uint8_t>(t.value);
      typed = true;
    }
  }
  if (!typed) return err::invalid_acl;
  auto flags = parse_tokens(f[1], kFlagTokens);
  if (!flags) return err::invalid_acl;
  ace.flags = static_cast<std::uint8_t>(*flags);
  auto mask = parse_rights(f[2]);
  if (!mask) return err::invalid_acl;
  ace.mask = *mask;
  bool object = ace.type == ace_type::access_allowed_object || ace.type == ace_type::access_denied_object;
  if (!valid_guid(f[3]) || !valid_guid(f[4])) return err::invalid_acl;
  // GUIDs belong to the two object ACE types. On another type a filled GUID field is an error, not
  // something to ignore.
  if (!object && (!f[3].empty() || !f[4].empty())) return err::invalid_acl;
  ace.object_type = std::string(f[3]);
  ace.inherited_object_type = std::string(f[4]);
  // Accepts an alias or a full SID and stores the canonical text, so "SY" is kept as "S-1-5-18".
  auto sid = sid_from_string(f[5]);
  if (!sid.ok()) return sid.error;
  ace.sid = sid.value;
  return err::success;
}

// Parses the flags and ACEs of a "D:" or "S:" section.
WinError parse_acl(std::string_view text, bool& is_null, std::vector<Ace>& aces, std::uint16_t& control,
                   bool dacl) {
  std::size_t i = 0;
  // Flags may come in whatever order and may repeat, since they set bits. No keyword here is a
  // prefix of another, so the order of the tests does not affect the result.
  while (i < text.size() && text[i] != '(') {
    std::string_view rest = text.substr(i);
    if (rest.starts_with("NO_ACCESS_CONTROL")) {
      is_null = true;
      // 17 is the length of "NO_ACCESS_CONTROL"; the two must change together.
      i += 17;
    } else if (rest.starts_with("P")) {
      control |= dacl ? sd_control::dacl_protected : sd_control::sacl_protected;
      i += 1;
    } else if (rest.starts_with("AI")) {
      control |= dacl ? sd_control::dacl_auto_inherited : sd_control::sacl_auto_inherited;
      i += 2;
    } else if (rest.starts_with("AR")) {
      control |= dacl ? sd_control::dacl_auto_inherit_req : sd_control::sacl_auto_inherit_req;
      i += 2;
    } else {
      return err::invalid_security_descr;
    }
  }
  while (i < text.size()) {
    // Once the first ACE has begun, the rest must be ACEs placed back to back, with no spaces or
    // flags between them.
    if (text[i] != '(') return err::invalid_security_descr;
    std::size_t close = text.find(')', i);
    if (close == std::string_view::npos) return err::invalid_acl;
    Ace ace;
    if (WinError e = parse_ace(text.substr(i + 1, close - i - 1), ace)) return e;
    aces.push_back(std::move(ace));
    i = close + 1;
  }
  // A NULL ACL has no list to hold ACEs.
  if (is_null && !aces.empty()) return err::invalid_acl;
  return err::success;
}

std::string hex_mask(std::uint32_t mask) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", mask);
  return buf;
}

std::string format_ace(const Ace& a) {
  std::string out = "(";
  const char* type = nullptr;
  for (const Token& t : kTypeTokens)
    if (t.value == a.type) type = t.text;
  // A type without a token is written as a hex number rather than left out.
  out += type ? std::string(type) : hex_mask(a.type);
  out += ";";
  for (const Token& t : kFlagTokens)
    if (a.flags & t.value) out += t.text;
  // Collects the bits that have a token, so that leftover flag bits can be written in hex instead
  // of being lost.
  std::uint8_t known = 0;
  for (const Token& t : kFlagTokens) known = static_cast<std::uint8_t>(known | t.value);
  if (a.flags & ~known) out += hex_mask(a.flags & ~known);
  std::string mask = mask_to_sddl(a.mask);
  // Label ACEs give the low three bits their own names: a mask of 0x3 prints as "NRNW" here, where
  // mask_to_sddl gives "CCDC". A zero mask or one with higher bits keeps the mask_to_sddl text.
  if (a.type == ace_type::system_mandatory_label && a.mask != 0 && (a.mask & ~0x7u) == 0) {
    mask.clear();
    for (const Token& t : kCompositeRights)
      if (t.text[0] == 'N' && (a.mask & t.value)) mask += t.text;
  }
  out += ";" + mask + ";" + a.object_type + ";" + a.inherited_object_type + ";";
  std::string alias = sid_alias(a.sid);
  // sid_alias also returns an empty string for text that is not a SID, so such text is written
  // unchanged.
  out += alias.empty() ? a.sid : alias;
  return out + ")";
}

// Writes the flags in the fixed order P, AR, AI; parse_acl does not depend on that order.
std::string format_acl(char letter, bool is_null, const std::vector<Ace>& aces, bool prot, bool auto_req,
                       bool auto_inh) {
  std::string out(1, letter);
  out += ":";
  if (prot) out += "P";
  if (auto_req) out += "AR";
  if (auto_inh) out += "AI";
  if (is_null) out += "NO_ACCESS_CONTROL";
  for (const Ace& a : aces) out += format_ace(a);
  return out;
}

std::string format_sid(const std::string& s) {
  std::string alias = sid_alias(s);
  return alias.empty() ? s : alias;
}

}  // namespace

Result<std::string> sid_from_string(std::string_view text) {
  // Two characters can only be an alias, as a full SID needs at least five.
  if (text.size() == 2) {
    if (const char* s = alias_sid(text)) return Result<std::string>::success(s);
    return Result<std::string>::failure(err::invalid_sid);
  }
  auto c = canonical_sid(text);
  if (!c) return Result<std::string>::failure(err::invalid_sid);
  return Result<std::string>::success(*c);
}

// Stricter than sid_from_string: the text must already be canonical. Aliases, "s-1-5-18" and
// "S-1-5-018" all give false.
bool sid_valid(std::string_view s) {
  auto c = canonical_sid(s);
  return c && *c == s;
}

namespace {
// True when `s` is a SID string in exactly the form canonical_sid gives back
// ("S-1-", a decimal authority up to 2^32-1, decimal sub-authorities, no
// leading zeros), so it can be compared as text without being rebuilt. Access
// checks compare SIDs for every ACE, nearly always in this form.
bool plainly_canonical(std::string_view s) {
  if (!s.starts_with("S-1-")) return false;
  s.remove_prefix(4);
  int parts = 0;
  while (true) {
    std::size_t dash = s.find('-');
    std::string_view part = s.substr(0, dash);
    // Ten digits is the width of 4294967295 and keeps v far from 64-bit overflow. A lone "0"
    // passes, while "05" has to be rebuilt.
    if (part.empty() || part.size() > 10 || (part.size() > 1 && part[0] == '0')) return false;
    std::uint64_t v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // Sixteen parts are the authority and 15 sub-authorities. canonical_sid allows 17 because it
    // also counts the revision, so the two limits must move together.
    if (v > 0xFFFFFFFFull || ++parts > 16) return false;
    if (dash == std::string_view::npos) return true;
    s.remove_prefix(dash + 1);
  }
}
}  // namespace

bool sid_equal(std::string_view a, std::string_view b) {
  // The shortcut needs both sides in plain form. Otherwise both are rebuilt, so "s-1-5-18" equals
  // "S-1-5-18". Aliases are not resolved, and two identical malformed strings compare unequal.
  if (plainly_canonical(a) && plainly_canonical(b)) return a == b;
  auto ca = canonical_sid(a);
  auto cb = canonical_sid(b);
  return ca && cb && *ca == *cb;
}

// The entries of canonical must already be in canonical form, as they are compared as text; s
// alone is rebuilt when needed.
bool sid_in(std::string_view s, std::span<const std::string> canonical) {
  // Declared outside the block because s may point into it during the search below.
  std::optional<std::string> rebuilt;
  if (!plainly_canonical(s)) {
    rebuilt = canonical_sid(s);
    if (!rebuilt) return false;
    s = *rebuilt;
  }
  for (const std::string& c : canonical)
    if (c == s) return true;
  return false;
}

std::string sid_alias(std::string_view s) {
  auto c = canonical_sid(s);
  if (!c) return {};
  for (const Alias& a : kAliases)
    if (*c == a.sid) return a.alias;
  return {};
}

std::uint32_t map_generic_mask(std::uint32_t mask, const GenericMapping& m) {
  // Generic bits are removed first and then replaced by the mapped rights, so a mask of 0x80010000
  // keeps 0x10000 and gains m.read. Other bits pass through.
  std::uint32_t out =
      mask & ~(rights::generic_read | rights::generic_write | rights::generic_execute | rights::generic_all);
  if (mask & rights::generic_read) out |= m.read;
  if (mask & rights::generic_write) out |= m.write;
  if (mask & rights::generic_execute) out |= m.execute;
  if (mask & rights::generic_all) out |= m.all;
  return out;
}

// The two presence flags decide the present bits, whatever control holds for them, so the ACL
// fields and the reported bits cannot disagree.
std::uint16_t SecurityDescriptor::control_bits() const {
  std::uint16_t c =
      static_cast<std::uint16_t>(control & ~(sd_control::dacl_present | sd_control::sacl_present));
  if (dacl_present) c |= sd_control::dacl_present;
  if (sacl_present) c |= sd_control::sacl_present;
  return static_cast<std::uint16_t>(c | sd_control::self_relative);
}

Result<SecurityDescriptor> sddl_to_security_descriptor(std::string_view sddl, std::uint32_t revision) {
  using R = Result<SecurityDescriptor>;
  if (revision != 1) return R::failure(err::unknown_revision);
  if (sddl.empty()) return R::failure(err::invalid_parameter);
  SecurityDescriptor sd;
  bool seen_o = false, seen_g = false;
  std::size_t i = 0;
  while (i < sddl.size()) {
    if (i + 1 >= sddl.size() || sddl[i + 1] != ':') return R::failure(err::invalid_security_descr);
    char section = sddl[i];
    std::size_t start = i + 2;
    // A section runs to the next "X:" marker. SIDs and ACE bodies hold no ':'.
    std::size_t colon = sddl.find(':', start);
    // The character before the next colon is that section's letter, so this section ends there. In
    // "O:BAG:SY" start is 2 and the next colon is at 5, which makes end 4 and the body "BA".
    std::size_t end = colon == std::string_view::npos ? sddl.size() : colon - 1;
    // Catches a colon directly after the marker, as in "O::", where the subtraction puts end
    // before start.
    if (end < start) return R::failure(err::invalid_security_descr);
    std::string_view body = sddl.substr(start, end - start);
    switch (section) {
      case 'O':
      case 'G': {
        // Owner and group share this code but may each appear once, in either order.
        bool& seen = section == 'O' ? seen_o : seen_g;
        if (seen) return R::failure(err::invalid_security_descr);
        seen = true;
        auto sid = sid_from_string(body);
        if (!sid.ok()) return R::failure(sid.error);
        (section == 'O' ? sd.owner : sd.group) = sid.value;
        break;
      }
      case 'D':
        if (sd.dacl_present) return R::failure(err::invalid_security_descr);
        // Set before the body is parsed, so a bare "D:" means a DACL that is present and empty.
        // That differs from a NULL one, which needs NO_ACCESS_CONTROL.
        sd.dacl_present = true;
        if (WinError e = parse_acl(body, sd.dacl_null, sd.dacl, sd.control, true)) return R::failure(e);
        break;
      case 'S':
        if (sd.sacl_present) return R::failure(err::invalid_security_descr);
        sd.sacl_present = true;
        if (WinError e = parse_acl(body, sd.sacl_null, sd.sacl, sd.control, false)) return R::failure(e);
        break;
      default:
        return R::failure(err::invalid_security_descr);
    }
    i = end;
  }
  return R::success(std::move(sd));
}

std::string mask_to_sddl(std::uint32_t mask) {
  // A composite must equal the whole mask; if two share a value, the first in the table is used.
  // The "N" tokens are skipped because they mean something else outside label ACEs.
  for (const Token& t : kCompositeRights)
    if (t.value == mask && t.text[0] != 'N') return t.text;
  std::uint32_t covered = 0;
  std::string out;
  for (const Token& t : kRightTokens) {
    if (mask & t.value) {
      covered |= t.value;
      out += t.text;
    }
  }
  // One bit without a token sends the whole mask to hex: 0x201 becomes "0x201", not "CC" with a
  // remainder. Zero becomes "0x0", since an empty field would not show it.
  if (covered != mask || mask == 0) return hex_mask(mask);
  return out;
}

// A part is written when info asks for it and the descriptor has it, so a missing owner or ACL is
// skipped without an error. The control bits become P, AR and AI through conversion to bool.
std::string security_descriptor_to_sddl(const SecurityDescriptor& sd, std::uint32_t info) {
  std::string out;
  if ((info & security_info::owner) && !sd.owner.empty()) out += "O:" + format_sid(sd.owner);
  if ((info & security_info::group) && !sd.group.empty()) out += "G:" + format_sid(sd.group);
  if ((info & security_info::dacl) && sd.dacl_present)
    out += format_acl('D', sd.dacl_null, sd.dacl, sd.control & sd_control::dacl_protected,
                      sd.control & sd_control::dacl_auto_inherit_req,
                      sd.control & sd_control::dacl_auto_inherited);
  if ((info & security_info::sacl) && sd.sacl_present)
    out += format_acl('S', sd.sacl_null, sd.sacl, sd.control & sd_control::sacl_protected,
                      sd.control & sd_control::sacl_auto_inherit_req,
                      sd.control & sd_control::sacl_auto_inherited);
  return out;
}

}  // namespace tavrin::platform
