// powercfg.exe over the power schemes mirrored in the registry, as Windows keeps
// them: HKLM\SYSTEM\CurrentControlSet\Control\Power\User\PowerSchemes holds
// "ActivePowerScheme" and one subkey per scheme with its "FriendlyName"; a
// value the scheme sets itself sits under <scheme>\<subgroup>\<setting> as
// "ACSettingIndex" / "DCSettingIndex", and a setting without one answers the
// default of the built-in scheme it is (Balanced's for any other scheme).
// The built-in schemes can be duplicated even when they are not listed, as the
// hidden Ultimate Performance scheme of a Home edition can.
//
// The commands: /l, /q, /setacvalueindex, /setdcvalueindex, /setactive,
// /duplicatescheme, /delete and /h (hibernation over "HibernateEnabled", which
// needs an elevated caller). With the registry's install language other than
// 0409 the listing and the query print their German form. Scripted answers
// (for one command: the tool name "powercfg:<command>") come from script_tool.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tavrin/platform/registry.h"
#include "tavrin/platform/sim/registry_control.h"
#include "tavrin/platform/sim/sim.h"
#include "tool.h"

namespace tavrin::platform::sim::tools {

namespace {

constexpr const char* kSchemes = "SYSTEM\\CurrentControlSet\\Control\\Power\\User\\PowerSchemes";
constexpr const char* kLanguage = "SYSTEM\\CurrentControlSet\\Control\\Nls\\Language";
constexpr const char* kNoSuchScheme = "The power scheme, subgroup or setting specified does not exist.\r\n";

struct Builtin {
  const char* guid;
  const char* name;
  const char* german;
};
// Balanced, Power saver, High performance, Ultimate Performance: the column of
// each one's defaults below.
constexpr Builtin kBuiltins[] = {
    {"381b4222-f694-41f0-9685-ff5bb260df2e", "Balanced", "Ausbalanciert"},
    {"a1841308-3541-4fab-bc81-f71556f20b4a", "Power saver", "Energiesparmodus"},
    {"8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c", "High performance", "H\u00f6chstleistung"},
    {"e9a42b02-d5df-448d-aa00-03f14749eb61", "Ultimate Performance", "Ultimative Leistung"},
};

struct Setting {
  const char* sub_alias;  // "" when the subgroup has none
  const char* sub_guid;
  const char* sub_name;
  const char* alias;
  const char* guid;
  const char* name;
  std::uint32_t min, max;
  const char* unit;
  std::uint32_t defaults[4];
};
constexpr Setting kSettings[] = {
    {"SUB_PROCESSOR",
     "54533251-82be-4824-96c1-47b60b740d00",
     "Processor power management",
     "PROCTHROTTLEMIN",
     "893dee8e-2bef-41e0-89c6-b55d0929964c",
     "Minimum processor state",
     0,
     100,
     "%",
     {5, 5, 100, 100}},
    {"SUB_PROCESSOR",
     "54533251-82be-4824-96c1-47b60b740d00",
     "Processor power management",
     "CPMINCORES",
     "0cc5b647-c1df-4637-891a-dec35c318583",
     "Processor performance core parking min cores",
     0,
     100,
     "%",
     {10, 10, 100, 100}},
    {"SUB_PROCESSOR",
     "54533251-82be-4824-96c1-47b60b740d00",
     "Processor power management",
     "IDLEDISABLE",
     "5d76a2ca-e8c0-402f-a133-2158492d58ad",
     "Processor idle disable",
     0,
     1,
     "",
     {0, 0, 0, 0}},
    {"",
     "2a737441-1930-4402-8d77-b2bebba308a3",
     "USB settings",
     "",
     "48e6b7a6-50f5-4782-a5d4-53bb8f07e226",
     "USB selective suspend setting",
     0,
     1,
     "",
     {1, 1, 1, 0}},
    {"SUB_PCIEXPRESS",
     "501a4d13-42af-4429-9fd1-a8218c268e20",
     "PCI Express",
     "ASPM",
     "ee12f906-d277-404b-b6da-e5fa1a576df5",
     "Link State Power Management",
     0,
     2,
     "",
     {1, 2, 0, 0}},
    {"SUB_DISK",
     "0012ee47-9041-4b5d-9b77-535fba8b1442",
     "Hard disk",
     "DISKIDLE",
     "6738e2c4-e8a5-4a42-b16a-e040e769756e",
     "Turn off hard disk after",
     0,
     0xFFFFFFFFu,
     "Seconds",
     {1200, 600, 1200, 0}},
};

bool iequals(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

bool is_guid(const std::string& s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

std::string hex8(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

class Store {
 public:
  explicit Store(const SimContext& ctx) : ctx_(ctx), control_(ctx.root) {}

  bool german() const {
    auto v = control_.peek(RootKey::local_machine, kLanguage, "InstallLanguage");
    return v && (v->type == reg::type_sz || v->type == reg::type_expand_sz) &&
           reg::decode_sz(v->data) != "0409";
  }

  std::string active() const {
    auto v = control_.peek(RootKey::local_machine, kSchemes, "ActivePowerScheme");
    if (!v || (v->type != reg::type_sz && v->type != reg::type_expand_sz)) return {};
    return lower(reg::decode_sz(v->data));
  }

  // The listed schemes (the subkeys of the scheme key), in the registry's order.
  std::vector<std::string> listed() const {
    std::vector<std::string> out;
    auto p = make_platform({ctx_.root, ctx_.profile_name});
    if (!p || !p->registry) return out;
    auto key = p->registry->open_key(RootKey::local_machine, kSchemes, reg::key_read);
    if (!key.ok()) return out;
    for (std::uint32_t i = 0;; ++i) {
      auto name = p->registry->enum_key(key.value, i);
      if (!name.ok()) break;
      if (is_guid(name.value)) out.push_back(lower(name.value));
    }
    return out;
  }

  bool exists(const std::string& guid) const {
    return control_.key_exists(RootKey::local_machine, path(guid));
  }

  std::string name(const std::string& guid, bool german_names) const {
    auto v = control_.peek(RootKey::local_machine, path(guid), "FriendlyName");
    if (v && (v->type == reg::type_sz || v->type == reg::type_expand_sz)) {
      const std::string n = reg::decode_sz(v->data);
      if (german_names)
        for (const auto& b : kBuiltins)
          if (n == b.name) return b.german;
      return n;
    }
    if (const Builtin* b = builtin(guid)) return german_names ? b->german : b->name;
    return {};
  }

  // A scheme GUID or alias; "" when it names none.
  std::string resolve_scheme(const std::string& arg) const {
    if (iequals(arg, "SCHEME_CURRENT")) return active();
    if (iequals(arg, "SCHEME_BALANCED")) return kBuiltins[0].guid;
    if (iequals(arg, "SCHEME_MAX")) return kBuiltins[1].guid;
    if (iequals(arg, "SCHEME_MIN")) return kBuiltins[2].guid;
    return is_guid(arg) ? lower(arg) : std::string{};
  }

  std::uint32_t index(const std::string& scheme, const Setting& s, bool ac) const {
    auto v = control_.peek(RootKey::local_machine, setting_path(scheme, s),
                           ac ? "ACSettingIndex" : "DCSettingIndex");
    if (v && v->type == reg::type_dword)
      if (auto d = reg::decode_dword(v->data)) return *d;
    return s.defaults[column(scheme)];
  }

  void set_index(const std::string& scheme, const Setting& s, bool ac, std::uint32_t value) {
    control_.poke(RootKey::local_machine, setting_path(scheme, s), ac ? "ACSettingIndex" : "DCSettingIndex",
                  reg::dword_value(value));
  }

  void set_active(const std::string& guid) {
    control_.poke(RootKey::local_machine, kSchemes, "ActivePowerScheme", reg::sz_value(guid));
  }

  void create(const std::string& guid, const std::string& name) {
    control_.poke(RootKey::local_machine, path(guid), "FriendlyName", reg::sz_value(name));
  }

  void remove(const std::string& guid) { control_.remove_key(RootKey::local_machine, path(guid)); }

  static const Builtin* builtin(const std::string& guid) {
    for (const auto& b : kBuiltins)
      if (guid == b.guid) return &b;
    return nullptr;
  }

 private:
  static std::string path(const std::string& guid) { return std::string(kSchemes) + "\\" + guid; }
  static std::string setting_path(const std::string& scheme, const Setting& s) {
    return path(scheme) + "\\" + s.sub_guid + "\\" + s.guid;
  }
  static std::size_t column(const std::string& guid) {
    for (std::size_t i = 0; i < 4; ++i)
      if (guid == kBuiltins[i].guid) return i;
    return 0;
  }

  const SimContext& ctx_;
  RegistryControl control_;
};

bool sub_matches(const std::string& arg, const Setting& s) {
  return (s.sub_alias[0] && iequals(arg, s.sub_alias)) || lower(arg) == s.sub_guid;
}
bool setting_matches(const std::string& arg, const Setting& s) {
  return (s.alias[0] && iequals(arg, s.alias)) || lower(arg) == s.guid;
}

int no_such(Invocation& inv) {
  inv.out = kNoSuchScheme;
  return 1;
}

int invalid(Invocation& inv) {
  inv.out = "Invalid Parameters -- try \"/?\" for help\r\n";
  return 1;
}

int list(Invocation& inv, const Store& store) {
  const bool de = store.german();
  const std::string active = store.active();
  std::string out =
      de ? "\r\nVorhandene Energieschemas (* Aktiv)\r\n" : "\r\nExisting Power Schemes (* Active)\r\n";
  out += "-----------------------------------\r\n";
  for (const std::string& g : store.listed()) {
    out += (de ? "GUID des Energieschemas: " : "Power Scheme GUID: ") + g + "  (" + store.name(g, de) + ")";
    if (g == active) out += " *";
    out += "\r\n";
  }
  inv.out = out;
  return 0;
}

int query_scheme(Invocation& inv, const Store& store) {
  const auto& a = inv.args;
  if (a.size() > 4) return invalid(inv);
  const std::string scheme = store.resolve_scheme(a.size() > 1 ? a[1] : "SCHEME_CURRENT");
  if (scheme.empty() || !store.exists(scheme)) return no_such(inv);
  std::vector<const Setting*> picked;
  for (const auto& s : kSettings)
    if ((a.size() < 3 || sub_matches(a[2], s)) && (a.size() < 4 || setting_matches(a[3], s)))
      picked.push_back(&s);
  if (picked.empty()) return no_such(inv);
  const bool de = store.german();
  std::string out = (de ? "GUID des Energieschemas: " : "Power Scheme GUID: ") + scheme + "  (" +
                    store.name(scheme, de) + ")\r\n";
  const char* last_sub = "";
  for (const Setting* s : picked) {
    if (std::strcmp(last_sub, s->sub_guid) != 0) {
      out += std::string(de ? "  GUID der Untergruppe: " : "  Subgroup GUID: ") + s->sub_guid + "  (" +
             s->sub_name + ")\r\n";
      if (s->sub_alias[0])
        out += std::string(de ? "    GUID-Alias: " : "    GUID Alias: ") + s->sub_alias + "\r\n";
      last_sub = s->sub_guid;
    }
    out += std::string(de ? "    Energieeinstellungs-GUID: " : "    Power Setting GUID: ") + s->guid + "  (" +
           s->name + ")\r\n";
    if (s->alias[0]) out += std::string(de ? "      GUID-Alias: " : "      GUID Alias: ") + s->alias + "\r\n";
    if (de) {
      out += "      Minimaler m\u00f6glicher Einstellungswert: " + hex8(s->min) + "\r\n";
      out += "      Maximaler m\u00f6glicher Einstellungswert: " + hex8(s->max) + "\r\n";
      out += "      Einheiten f\u00fcr m\u00f6gliche Einstellungen: " + std::string(s->unit) + "\r\n";
      out += "    Index der aktuellen AC-Energieeinstellung: " + hex8(store.index(scheme, *s, true)) + "\r\n";
      out +=
          "    Index der aktuellen DC-Energieeinstellung: " + hex8(store.index(scheme, *s, false)) + "\r\n";
    } else {
      out += "      Minimum Possible Setting: " + hex8(s->min) + "\r\n";
      out += "      Maximum Possible Setting: " + hex8(s->max) + "\r\n";
      out += "      Possible Settings increment: 0x00000001\r\n";
      out += "      Possible Settings units: " + std::string(s->unit) + "\r\n";
      out += "    Current AC Power Setting Index: " + hex8(store.index(scheme, *s, true)) + "\r\n";
      out += "    Current DC Power Setting Index: " + hex8(store.index(scheme, *s, false)) + "\r\n";
    }
    out += "\r\n";
  }
  inv.out = out;
  return 0;
}

std::optional<std::uint32_t> parse_index(const std::string& s) {
  if (s.empty()) return std::nullopt;
  unsigned long long v = 0;
  std::size_t i = 0;
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    i = 2;
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return std::nullopt;
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

int set_index(Invocation& inv, Store& store, bool ac) {
  const auto& a = inv.args;
  if (a.size() != 5) return invalid(inv);
  const std::string scheme = store.resolve_scheme(a[1]);
  if (scheme.empty() || !store.exists(scheme)) return no_such(inv);
  const Setting* found = nullptr;
  for (const auto& s : kSettings)
    if (sub_matches(a[2], s) && setting_matches(a[3], s)) found = &s;
  if (!found) return no_such(inv);
  auto value = parse_index(a[4]);
  if (!value || *value < found->min || *value > found->max) return invalid(inv);
  store.set_index(scheme, *found, ac, *value);
  return 0;
}

int set_active(Invocation& inv, Store& store) {
  if (inv.args.size() != 2) return invalid(inv);
  const std::string scheme = store.resolve_scheme(inv.args[1]);
  if (scheme.empty() || !store.exists(scheme)) return no_such(inv);
  store.set_active(scheme);
  return 0;
}

std::string fresh_guid() {
  unsigned char b[16] = {};
  if (FILE* f = std::fopen("/dev/urandom", "rb")) {
    if (std::fread(b, 1, sizeof b, f) != sizeof b) std::memset(b, 0x5a, sizeof b);
    std::fclose(f);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  char out[48];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return out;
}

int duplicate(Invocation& inv, Store& store) {
  const auto& a = inv.args;
  if (a.size() < 2 || a.size() > 3) return invalid(inv);
  const std::string source = store.resolve_scheme(a[1]);
  if (source.empty() || (!store.exists(source) && !Store::builtin(source))) return no_such(inv);
  std::string target = a.size() == 3 ? lower(a[2]) : fresh_guid();
  if (!is_guid(target)) return invalid(inv);
  if (store.exists(target) || Store::builtin(target)) {
    inv.out = "Unable to create a new power scheme. The specified power scheme GUID already exists.\r\n";
    return 1;
  }
  const std::string name = store.name(source, false);
  store.create(target, name);
  for (const auto& s : kSettings) {
    store.set_index(target, s, true, store.index(source, s, true));
    store.set_index(target, s, false, store.index(source, s, false));
  }
  inv.out = "Power Scheme GUID: " + target + "  (" + name + ")\r\n";
  return 0;
}

int delete_scheme(Invocation& inv, Store& store) {
  if (inv.args.size() != 2) return invalid(inv);
  const std::string scheme = store.resolve_scheme(inv.args[1]);
  if (scheme.empty() || !store.exists(scheme)) return no_such(inv);
  if (scheme == store.active()) {
    inv.out = "Unable to delete the active power scheme.\r\n";
    return 1;
  }
  store.remove(scheme);
  return 0;
}

int hibernate(Invocation& inv) {
  const auto& a = inv.args;
  if (a.size() != 2) return unknown_command(inv);
  const std::string v = lower(a[1]);
  if (v != "on" && v != "off") return unknown_command(inv);
  if (!caller_elevated(inv.ctx)) {
    inv.out = "You do not have permission to enable or disable the Hibernate feature.\r\n";
    return 1;
  }
  RegistryControl(inv.ctx.root)
      .poke(RootKey::local_machine, "SYSTEM\\CurrentControlSet\\Control\\Power", "HibernateEnabled",
            reg::dword_value(v == "on" ? 1u : 0u));
  return 0;
}

}  // namespace

int powercfg(Invocation& inv) {
  const auto& a = inv.args;
  if (a.empty()) return unknown_command(inv);
  const std::string& c = a[0];
  if (is_option(c, "h") || is_option(c, "hibernate")) return hibernate(inv);
  Store store(inv.ctx);
  if (is_option(c, "l") || is_option(c, "list")) return a.size() == 1 ? list(inv, store) : invalid(inv);
  if (is_option(c, "q") || is_option(c, "query")) return query_scheme(inv, store);
  if (is_option(c, "setacvalueindex")) return set_index(inv, store, true);
  if (is_option(c, "setdcvalueindex")) return set_index(inv, store, false);
  if (is_option(c, "setactive") || is_option(c, "s")) return set_active(inv, store);
  if (is_option(c, "duplicatescheme")) return duplicate(inv, store);
  if (is_option(c, "delete") || is_option(c, "d")) return delete_scheme(inv, store);
  return unknown_command(inv);
}

}  // namespace tavrin::platform::sim::tools
