#include "kernel_objects_sddl.h"

#include <cctype>
#include <cstdio>
#include <utility>

namespace tavrin::platform::sim::kobj_sd {

namespace {

constexpr std::uint32_t kReadControl = 0x00020000;
constexpr std::uint32_t kWriteDac = 0x00040000;
constexpr std::uint32_t kSynchronize = 0x00100000;
constexpr std::uint32_t kGenericAll = 0x10000000;
constexpr std::uint32_t kGenericExecute = 0x20000000;
constexpr std::uint32_t kGenericWrite = 0x40000000;
constexpr std::uint32_t kGenericRead = 0x80000000;

struct Alias {
  const char* code;
  const char* sid;
};
constexpr Alias kSidAliases[] = {
    {"SY", "S-1-5-18"},     {"BA", "S-1-5-32-544"}, {"BU", "S-1-5-32-545"}, {"BG", "S-1-5-32-546"},
    {"PU", "S-1-5-32-547"}, {"WD", "S-1-1-0"},      {"AU", "S-1-5-11"},     {"IU", "S-1-5-4"},
    {"LS", "S-1-5-19"},     {"NS", "S-1-5-20"},     {"AN", "S-1-5-7"},      {"RC", "S-1-5-12"},
    {"CO", "S-1-3-0"},      {"CG", "S-1-3-1"},      {"OW", "S-1-3-4"},      {"SU", "S-1-5-6"},
    {"AC", "S-1-15-2-1"},
};

struct Right {
  const char* code;
  std::uint32_t mask;
};
// Composite rights first: the formatter prefers them when a mask matches exactly.
constexpr Right kComposite[] = {
    {"FA", 0x001F01FF}, {"FR", 0x00120089}, {"FW", 0x00120116}, {"FX", 0x001200A0},
    {"KA", 0x000F003F}, {"KR", 0x00020019}, {"KW", 0x00020006}, {"KX", 0x00020019},
};
constexpr Right kSingle[] = {
    {"GA", kGenericAll},  {"GR", kGenericRead}, {"GW", kGenericWrite}, {"GX", kGenericExecute},
    {"RC", kReadControl}, {"SD", 0x00010000},   {"WD", kWriteDac},     {"WO", 0x00080000},
    {"CC", 0x1},          {"DC", 0x2},          {"LC", 0x4},           {"SW", 0x8},
    {"RP", 0x10},         {"WP", 0x20},         {"DT", 0x40},          {"LO", 0x80},
    {"CR", 0x100},
};

struct Flag {
  const char* code;
  std::uint8_t bit;
};
constexpr Flag kAceFlags[] = {{"OI", 0x1},  {"CI", 0x2},  {"NP", 0x4}, {"IO", 0x8},
                              {"ID", 0x10}, {"SA", 0x40}, {"FA", 0x80}};

struct AceType {
  const char* code;
  std::uint8_t type;
};
constexpr AceType kAceTypes[] = {{"A", 0}, {"D", 1}, {"AU", 2}, {"OA", 5}, {"OD", 6}, {"ML", 0x11}};

bool valid_sid(std::string_view s) {
  // S-1-<authority>(-<subauthority>){0,15}
  if (s.size() < 5 || (s[0] != 'S' && s[0] != 's') || s[1] != '-' || s[2] != '1' || s[3] != '-') return false;
  int parts = 0;
  size_t i = 4;
  while (i <= s.size()) {
    size_t j = i;
    while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
    if (j == i || j - i > 10) return false;
    ++parts;
    if (j == s.size()) break;
    if (s[j] != '-') return false;
    i = j + 1;
  }
  return parts >= 1 && parts <= 16;
}

std::optional<std::string> parse_sid(std::string_view s) {
  if (s.size() == 2) {
    for (const auto& a : kSidAliases)
      if (s == a.code) return std::string(a.sid);
    return std::nullopt;
  }
  if (!valid_sid(s)) return std::nullopt;
  std::string out(s);
  out[0] = 'S';
  return out;
}

std::string format_sid(const std::string& sid) {
  for (const auto& a : kSidAliases)
    if (sid == a.sid) return a.code;
  return sid;
}

std::optional<std::uint32_t> parse_rights(std::string_view s) {
  if (s.empty()) return 0u;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    std::uint64_t v = 0;
    for (size_t i = 2; i < s.size(); ++i) {
      char c = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
      if (d < 0 || i > 9) return std::nullopt;
      v = v * 16 + static_cast<std::uint64_t>(d);
    }
    return static_cast<std::uint32_t>(v);
  }
  if (std::isdigit(static_cast<unsigned char>(s[0]))) {
    std::uint64_t v = 0;
    for (char c : s) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
      if (v > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
  }
  if (s.size() % 2 != 0) return std::nullopt;
  std::uint32_t mask = 0;
  for (size_t i = 0; i < s.size(); i += 2) {
    std::string_view code = s.substr(i, 2);
    bool found = false;
    for (const auto& r : kComposite)
      if (code == r.code) mask |= r.mask, found = true;
    for (const auto& r : kSingle)
      if (!found && code == r.code) mask |= r.mask, found = true;
    if (!found) return std::nullopt;
  }
  return mask;
}

std::string format_rights(std::uint32_t mask) {
  for (const auto& r : kComposite)
    if (mask == r.mask) return r.code;
  std::string out;
  std::uint32_t left = mask;
  for (const auto& r : kSingle) {
    if (left & r.mask) {
      out += r.code;
      left &= ~r.mask;
    }
  }
  if (left == 0 && !out.empty()) return out;
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", mask);
  return buf;
}

std::optional<Ace> parse_ace(std::string_view body) {
  std::vector<std::string_view> f;
  size_t start = 0;
  for (size_t i = 0; i <= body.size(); ++i) {
    if (i == body.size() || body[i] == ';') {
      f.push_back(body.substr(start, i - start));
      start = i + 1;
    }
  }
  if (f.size() != 6) return std::nullopt;
  Ace ace;
  bool known = false;
  for (const auto& t : kAceTypes)
    if (f[0] == t.code) ace.type = t.type, known = true;
  if (!known) return std::nullopt;
  for (size_t i = 0; i < f[1].size(); i += 2) {
    if (i + 2 > f[1].size()) return std::nullopt;
    std::string_view code = f[1].substr(i, 2);
    bool ok = false;
    for (const auto& fl : kAceFlags)
      if (code == fl.code) ace.flags |= fl.bit, ok = true;
    if (!ok) return std::nullopt;
  }
  auto mask = parse_rights(f[2]);
  if (!mask) return std::nullopt;
  ace.mask = *mask;
  // Object GUIDs only make sense on directory-service objects.
  if (!f[3].empty() || !f[4].empty()) return std::nullopt;
  auto sid = parse_sid(f[5]);
  if (!sid) return std::nullopt;
  ace.sid = std::move(*sid);
  return ace;
}

bool is_section_start(std::string_view s, size_t i) {
  return i + 1 < s.size() && s[i + 1] == ':' && (s[i] == 'O' || s[i] == 'G' || s[i] == 'D' || s[i] == 'S');
}

}  // namespace

const GenericMapping mutex_mapping{kReadControl | 0x1, kReadControl, kReadControl | kSynchronize, 0x001F0001};
const GenericMapping event_mapping{kReadControl | 0x1, kReadControl | 0x2, kReadControl | kSynchronize,
                                   0x001F0003};

std::optional<Descriptor> parse(std::string_view s) {
  Descriptor sd;
  bool seen_o = false, seen_g = false, seen_d = false, seen_s = false;
  size_t i = 0;
  while (i < s.size()) {
    if (!is_section_start(s, i)) return std::nullopt;
    char kind = s[i];
    i += 2;
    if (kind == 'O' || kind == 'G') {
      size_t j = i;
      while (j < s.size() && !is_section_start(s, j)) ++j;
      // A SID never holds a colon, so the next section starts one letter before it.
      auto sid = parse_sid(s.substr(i, j - i));
      if (!sid) return std::nullopt;
      bool& seen = (kind == 'O') ? seen_o : seen_g;
      if (seen) return std::nullopt;
      seen = true;
      (kind == 'O' ? sd.owner : sd.group) = std::move(*sid);
      i = j;
      continue;
    }
    bool& seen = (kind == 'D') ? seen_d : seen_s;
    if (seen) return std::nullopt;
    seen = true;
    size_t j = i;
    while (j < s.size() && s[j] != '(' && !is_section_start(s, j)) ++j;
    std::string_view flags = s.substr(i, j - i);
    bool null_acl = false, prot = false, ai = false;
    for (size_t k = 0; k < flags.size();) {
      if (flags.substr(k, 17) == "NO_ACCESS_CONTROL") {
        null_acl = true;
        k += 17;
      } else if (flags[k] == 'P') {
        prot = true;
        k += 1;
      } else if (flags.substr(k, 2) == "AI" || flags.substr(k, 2) == "AR") {
        ai = ai || flags[k + 1] == 'I';
        k += 2;
      } else {
        return std::nullopt;
      }
    }
    std::vector<Ace> aces;
    i = j;
    while (i < s.size() && s[i] == '(') {
      size_t close = s.find(')', i);
      if (close == std::string_view::npos) return std::nullopt;
      auto ace = parse_ace(s.substr(i + 1, close - i - 1));
      if (!ace) return std::nullopt;
      aces.push_back(std::move(*ace));
      i = close + 1;
    }
    if (null_acl && !aces.empty()) return std::nullopt;
    if (kind == 'D') {
      sd.has_dacl = !null_acl;
      sd.dacl_protected = prot;
      sd.dacl_auto_inherited = ai;
      sd.dacl = std::move(aces);
    }
    // The SACL is accepted and not kept: nothing reads audit entries back.
  }
  return sd;
}

std::string format(const Descriptor& sd, std::uint32_t info) {
  std::string out;
  if ((info & 0x1) && !sd.owner.empty()) out += "O:" + format_sid(sd.owner);
  if ((info & 0x2) && !sd.group.empty()) out += "G:" + format_sid(sd.group);
  if (info & 0x4) {
    out += "D:";
    if (!sd.has_dacl) return out + "NO_ACCESS_CONTROL";
    if (sd.dacl_protected) out += "P";
    if (sd.dacl_auto_inherited) out += "AI";
    for (const auto& a : sd.dacl) {
      out += "(";
      const char* type = "A";
      for (const auto& t : kAceTypes)
        if (t.type == a.type) type = t.code;
      out += type;
      out += ";";
      for (const auto& f : kAceFlags)
        if (a.flags & f.bit) out += f.code;
      out += ";" + format_rights(a.mask) + ";;;" + format_sid(a.sid) + ")";
    }
  }
  return out;
}

std::uint32_t map_access(std::uint32_t access, const GenericMapping& m) {
  std::uint32_t out = access & 0x0FFFFFFF;
  if (access & kGenericRead) out |= m.read;
  if (access & kGenericWrite) out |= m.write;
  if (access & kGenericExecute) out |= m.execute;
  if (access & kGenericAll) out |= m.all;
  return out;
}

void map_generic(Descriptor& sd, const GenericMapping& m) {
  for (auto& a : sd.dacl)
    if (!(a.flags & 0x8)) a.mask = map_access(a.mask, m);
}

namespace {
// The SIDs of the caller's token. Administrators is enabled only in an elevated
// token; a filtered one carries it for deny entries alone.
bool token_has(const Caller& who, const std::string& sid, bool for_deny) {
  if (sid == who.user_sid) return true;
  static const char* const kEveryToken[] = {"S-1-1-0", "S-1-2-0", "S-1-5-11", "S-1-5-4", "S-1-5-32-545"};
  for (const char* s : kEveryToken)
    if (sid == s) return true;
  if (sid == "S-1-5-32-544") return for_deny || who.elevated || who.user_sid == "S-1-5-18";
  return false;
}
}  // namespace

bool access_check(const Descriptor& sd, const Caller& who, std::uint32_t desired) {
  if (!sd.has_dacl) return true;
  std::uint32_t remaining = desired;
  // The owner may always read and rewrite the descriptor.
  if (!sd.owner.empty() && token_has(who, sd.owner, false)) remaining &= ~(kReadControl | kWriteDac);
  for (const auto& a : sd.dacl) {
    if (remaining == 0) break;
    if (a.flags & 0x8) continue;  // inherit-only: not for this object
    if (a.type == 0 && token_has(who, a.sid, false)) {
      remaining &= ~a.mask;
    } else if (a.type == 1 && token_has(who, a.sid, true)) {
      if (a.mask & remaining) return false;
    }
  }
  return remaining == 0;
}

}  // namespace tavrin::platform::sim::kobj_sd
