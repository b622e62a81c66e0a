/*
 * Keeps the registry as one JSON document in a state file: hives holding keys by folded name, with
 * values, descriptors, faults and the boot count beside them. Callers name a key with a KeyPath
 * and run a function on the document through read_doc or one of the with_doc calls, which seed it
 * from the machine profile on first use and save it when it changed. Access is computed by walking
 * from the hive to the key and collecting inherited entries. Written text is cached per key id, so
 * a change that names its key must stay on the path to it.
 */
#include "registry_store.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>

#include "cached_state.h"
#include "compact_json.h"
#include "identity.h"
#include "sim_context.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/session_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::platform::sim::regstore {

namespace {

std::string fold(const std::string& s) { return winpath::fold(s); }

// ---- Security descriptors: the SDDL subset the registry model needs --------

struct Ace {
  bool allow = true;
  std::string flags;   // as written ("CI", "OICI", "CIID" ...)
  std::string rights;  // as written ("KA", "KR", "0x20019" ...)
  std::string sid;     // as written ("SY", "S-1-5-21-...")
  std::uint32_t mask = 0;
  bool has(const char* f) const {
    // Steps by two because flags are letter pairs: in "OICI" it compares OI and CI, and does not
    // find the "IC" that straddles them.
    for (size_t i = 0; i + 1 < flags.size(); i += 2)
      if (flags.compare(i, 2, f) == 0) return true;
    return false;
  }
};

// No DACL and an empty DACL are opposites: without one, granted_access gives everybody full
// access, while a present one without entries grants nothing beyond the owner's rights.
struct Descriptor {
  std::string owner, group;
  bool dacl_present = false;
  bool protect = false;
  std::vector<Ace> aces;
};

// The SID an SDDL alias stands for, or `s` itself.
std::string_view alias_of(std::string_view s) {
  static constexpr std::pair<std::string_view, std::string_view> aliases[] = {
      {"SY", "S-1-5-18"},     {"BA", "S-1-5-32-544"}, {"BU", "S-1-5-32-545"}, {"AU", "S-1-5-11"},
      {"WD", "S-1-1-0"},      {"IU", "S-1-5-4"},      {"LS", "S-1-5-19"},     {"NS", "S-1-5-20"},
      {"CO", "S-1-3-0"},      {"OW", "S-1-3-4"},      {"AC", "S-1-15-2-1"},   {"RC", "S-1-5-12"},
      {"BG", "S-1-5-32-546"}, {"PU", "S-1-5-32-547"}, {"SU", "S-1-5-6"},      {"NU", "S-1-5-2"},
  };
  for (const auto& [a, sid] : aliases)
    if (s == a) return sid;
  // The view points into the caller's text here, so it must not outlive it.
  return s;
}

// Reads either a hex mask or a run of two-letter rights: "0x20019" is taken as a number, and
// "KRSD" becomes key_read with delete_access. Empty text gives a mask of 0, and an unknown pair
// fails the whole text.
std::optional<std::uint32_t> parse_rights(const std::string& r) {
  if (r.size() > 2 && r[0] == '0' && (r[1] == 'x' || r[1] == 'X')) {
    // std::stoul throws when there are no digits or the number is too large; both become "cannot
    // read".
    try {
      return static_cast<std::uint32_t>(std::stoul(r.substr(2), nullptr, 16));
    } catch (...) {
      return std::nullopt;
    }
  }
  if (r.size() % 2) return std::nullopt;
  std::uint32_t m = 0;
  for (size_t i = 0; i < r.size(); i += 2) {
    std::string t = r.substr(i, 2);
    // The letters are rights here. WD and RC also occur in alias_of, where they name SIDs.
    if (t == "KA" || t == "GA")
      m |= reg::key_all_access;
    else if (t == "KR" || t == "GR" || t == "KX" || t == "GX")
      m |= reg::key_read;
    else if (t == "KW" || t == "GW")
      m |= reg::key_write;
    else if (t == "RC")
      m |= reg::read_control;
    else if (t == "SD")
      m |= reg::delete_access;
    else if (t == "WD")
      m |= reg::write_dac;
    else if (t == "WO")
      m |= reg::write_owner;
    else if (t == "CC")
      m |= reg::key_query_value;
    else if (t == "DC")
      m |= reg::key_set_value;
    else if (t == "LC")
      m |= reg::key_create_sub_key;
    else if (t == "SW")
      m |= reg::key_enumerate_sub_keys;
    else if (t == "RP")
      m |= reg::key_notify;
    else if (t == "WP")
      m |= reg::key_create_link;
    else
      return std::nullopt;
  }
  return m;
}

// Parses "O:..G:..D:<flags>(ace)(ace)". Answers nullopt for text it cannot read.
std::optional<Descriptor> parse_sddl(const std::string& s) {
  Descriptor d;
  size_t i = 0;
  // Moves the shared cursor `i` past a SID. A part letter ends it only when a colon follows,
  // because SIDs contain these letters too: "SYG:BA" stops at the G before the colon and gives
  // "SY".
  auto read_sid = [&](std::string& out) {
    size_t j = i;
    while (j < s.size() &&
           !(j + 1 < s.size() && s[j + 1] == ':' && (s[j] == 'G' || s[j] == 'D' || s[j] == 'S')))
      ++j;
    out = s.substr(i, j - i);
    i = j;
  };
  while (i < s.size()) {
    if (i + 1 >= s.size() || s[i + 1] != ':') return std::nullopt;
    char part = s[i];
    i += 2;
    if (part == 'O') {
      read_sid(d.owner);
    } else if (part == 'G') {
      read_sid(d.group);
    } else if (part == 'D' || part == 'S') {
      // A SACL is read for its form, but its flags and entries do not reach the result.
      bool dacl = part == 'D';
      if (dacl) d.dacl_present = true;
      // Control flags run until the first entry or until the next part's letter and colon.
      while (i < s.size() && s[i] != '(' && !(i + 1 < s.size() && s[i + 1] == ':')) {
        if (s.compare(i, 1, "P") == 0) {
          if (dacl) d.protect = true;
          // These two are accepted and dropped, as effective() works out inheritance from the tree
          // itself.
          i += 1;
        } else if (s.compare(i, 2, "AI") == 0 || s.compare(i, 2, "AR") == 0) {
          i += 2;
        } else if (s.compare(i, 17, "NO_ACCESS_CONTROL") == 0) {
          if (dacl) d.dacl_present = false;
          i += 17;
        } else {
          return std::nullopt;
        }
      }
      while (i < s.size() && s[i] == '(') {
        size_t end = s.find(')', i);
        if (end == std::string::npos) return std::nullopt;
        std::vector<std::string> f;
        std::string cur;
        // Empty fields are kept, so "(A;CI;KR;;;BU)" splits into six: A, CI, KR, two empty ones
        // and BU.
        for (size_t k = i + 1; k < end; ++k) {
          if (s[k] == ';') {
            f.push_back(cur);
            cur.clear();
          } else {
            cur += s[k];
          }
        }
        // The last field has no semicolon after it and must be added by hand.
        f.push_back(cur);
        i = end + 1;
        if (!dacl) continue;  // audit entries do not decide access
        // Plain allow and deny entries are the kinds understood. The fourth and fifth fields are
        // not looked at.
        if (f.size() != 6 || (f[0] != "A" && f[0] != "D") || f[5].empty()) return std::nullopt;
        auto m = parse_rights(f[2]);
        if (!m) return std::nullopt;
        Ace a;
        a.allow = f[0] == "A";
        a.flags = f[1];
        a.rights = f[2];
        a.sid = f[5];
        a.mask = *m;
        d.aces.push_back(std::move(a));
      }
    } else {
      return std::nullopt;
    }
  }
  return d;
}

std::string print_ace(const Ace& a, bool inherited) {
  std::string flags = a.flags;
  // An entry written as "CI" comes out as "CIID" on a key that inherits it; one that already has
  // ID is left alone.
  if (inherited && !a.has("ID")) flags += "ID";
  return "(" + std::string(a.allow ? "A" : "D") + ";" + flags + ";" + a.rights + ";;;" + a.sid + ")";
}

// Walks from the hive root to `p`, answering the ACEs that apply to the key,
// and the owner/group of the nearest key with a descriptor of its own.
struct Effective {
  bool null_dacl = false;
  // ace, inherited; each ace lies in a descriptor of `held`
  std::vector<std::pair<const Ace*, bool>> aces;
  // Owns the descriptors that `aces` points into. The per-thread cache may drop them at any time,
  // so without this the pointers would dangle.
  std::vector<std::shared_ptr<const Descriptor>> held;
  std::string owner = "SY", group = "SY";
  // Points into the document and is valid while that is unchanged. It is set even when the text
  // cannot be parsed, and stays null when the key has no descriptor of its own.
  const std::string* own_sddl = nullptr;
};

// parse_sddl, remembering the last texts read on this thread: every access
// check reads the descriptors of the same few keys.
// nullptr for a text it cannot read.
std::shared_ptr<const Descriptor> parsed_sddl(const std::string& text) {
  // One list per thread, so no lock is needed.
  static thread_local std::vector<std::pair<std::string, std::shared_ptr<const Descriptor>>> recent;
  for (const auto& [t, d] : recent)
    if (t == text) return d;
  // Drops the text that was added first, not the one least recently used. Callers hold shared
  // pointers, so a dropped descriptor lives on while it is in use.
  if (recent.size() >= 16) recent.erase(recent.begin());
  std::optional<Descriptor> d = parse_sddl(text);
  // Unreadable texts are remembered as null too and are not parsed again.
  recent.emplace_back(text, d ? std::make_shared<const Descriptor>(std::move(*d)) : nullptr);
  return recent.back().second;
}

// Goes down one level at a time with the entries the levels above pass on. If the hive or a key on
// the way is missing, it returns no entries, so callers should first make sure the key exists.
Effective effective(const json& doc, const KeyPath& p) {
  Effective e;
  const json* node = nullptr;
  auto hives = doc.find("hives");
  if (hives == doc.end() || !hives->contains(p.hive)) return e;
  node = &(*hives)[p.hive];
  // What the current key passes to its children, pointing into descriptors
  // held for the walk (and kept with the answer).
  std::vector<const Ace*> inheritable;
  std::string folded;
  bool null_dacl = false;
  // Level 0 is the hive, so a path of two parts is walked in three steps.
  for (size_t level = 0;; ++level) {
    auto own = node->find("sddl");
    const bool last = level == p.parts.size();
    if (own != node->end()) {
      // A descriptor that cannot be read applies no entry and passes on
      // what was passed to it.
      if (std::shared_ptr<const Descriptor> d = parsed_sddl(own->get_ref<const std::string&>())) {
        if (!d->owner.empty()) e.owner = d->owner;
        if (!d->group.empty()) e.group = d->group;
        // Overwritten by each readable descriptor. A key without one keeps what was set above it,
        // so open access reaches down until a descriptor with a DACL ends it.
        null_dacl = !d->dacl_present;
        if (last) {
          // The key's own entries come before the inherited ones, and granted_access decides in
          // that order. Inherit-only entries are meant for the children and are left out.
          for (const auto& a : d->aces)
            if (!a.has("IO")) e.aces.emplace_back(&a, a.has("ID"));
          if (!d->protect)
            for (const Ace* a : inheritable) e.aces.emplace_back(a, true);
          e.held.push_back(std::move(d));
        } else {
          std::vector<const Ace*> next;
          // Entries marked CI go on to the children, the nearer key's before those from further
          // up. A protected descriptor cuts off what came from above.
          for (const auto& a : d->aces)
            if (a.has("CI")) next.push_back(&a);
          if (!d->protect) next.insert(next.end(), inheritable.begin(), inheritable.end());
          inheritable = std::move(next);
          // Moving the shared pointer does not move the descriptor, so the entry pointers just
          // collected stay valid.
          e.held.push_back(std::move(d));
        }
      }
      if (last) e.own_sddl = &own->get_ref<const std::string&>();
    } else if (last) {
      for (const Ace* a : inheritable) e.aces.emplace_back(a, true);
    }
    if (last) {
      e.null_dacl = null_dacl;
      return e;
    }
    auto keys = node->find("keys");
    if (keys == node->end()) return e;
    auto child = keys->find(winpath::fold_into(p.parts[level], folded));
    if (child == keys->end()) return e;
    node = &*child;
  }
}

// Ids are handed out in rising order and are not reused after a delete. Handles rely on this to
// notice a key that was recreated, and KeyTexts to tell keys apart.
std::uint64_t next_id(json& doc) {
  std::uint64_t id = doc.value("next_id", std::uint64_t{1});
  doc["next_id"] = id + 1;
  return id;
}

// Removes volatile keys below `node` with everything under them; `node` itself is not tested. The
// walk continues from the iterator that erase returns, as the old one is invalid.
void strip_volatile(json& node) {
  auto keys = node.find("keys");
  if (keys == node.end()) return;
  for (auto it = keys->begin(); it != keys->end();) {
    if (it->value("vol", false)) {
      it = keys->erase(it);
    } else {
      strip_volatile(*it);
      ++it;
    }
  }
}

}  // namespace

// The form used to store and compare fault targets: Software and Abc under HKLM become
// HKLM\SOFTWARE\ABC.
std::string KeyPath::folded() const {
  std::string s = hive;
  for (const auto& p : parts) s += "\\" + fold(p);
  return s;
}

// Keeps the spelling the path was given with, so two texts may differ for the same key.
std::string KeyPath::text() const {
  std::string s = hive;
  for (const auto& p : parts) s += "\\" + p;
  return s;
}

Identity current_identity(const SimContext& ctx) {
  std::shared_ptr<const SimIdentity> held = current_process_identity(ctx);
  // A reference into `held`, which keeps the identity alive until the fields are copied.
  const SimIdentity& who = *held;
  Identity id;
  id.user_sid = who.account.sid;
  id.sids.push_back(who.account.sid);
  for (const auto& g : who.groups) {
    // A disabled group is left out altogether, so neither allow nor deny entries for it apply.
    if (!g.enabled) continue;
    id.sids.push_back(g.sid);
    if (g.sid == "S-1-5-32-544") id.admin = true;
  }
  if (who.account.sid == "S-1-5-18") id.admin = true;
  return id;
}

// Collects the account SIDs over the token cases, plain and elevated, because elevation may run
// under another account, which then needs a hive too. Duplicates are dropped and the order is
// kept.
std::vector<std::string> user_hive_sids(const SimContext& ctx) {
  std::vector<std::string> out;
  for (const auto& c : token_cases()) {
    for (bool elevated : {false, true}) {
      std::string sid = process_identity(ctx, {c, elevated}).account.sid;
      if (std::find(out.begin(), out.end(), sid) == out.end()) out.push_back(sid);
    }
  }
  return out;
}

// Empty parts are skipped, so leading, trailing and doubled backslashes do no harm: "\A\\B\" gives
// A and B.
std::vector<std::string> split(const std::string& subkey) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : subkey) {
    if (c == '\\') {
      if (!cur.empty()) out.push_back(std::move(cur));
      // Needed after the move, which leaves the string in an unspecified state.
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// Maps the predefined roots onto two hives. HKCU is a branch of HKU, and HKCR is the machine's
// Classes key alone, without a merge of per-user classes.
KeyPath root_path(RootKey root, const std::string& user_sid) {
  switch (root) {
    case RootKey::local_machine:
      return {"HKLM", {}};
    case RootKey::users:
      return {"HKU", {}};
    case RootKey::current_user:
      return {"HKU", {user_sid}};
    case RootKey::classes_root:
      return {"HKLM", {"SOFTWARE", "Classes"}};
    case RootKey::current_config:
      return {"HKLM", {"SYSTEM", "CurrentControlSet", "Hardware Profiles", "Current"}};
  }
  return {"HKLM", {}};
}

// Redirects HKLM\SOFTWARE for 32-bit callers. When both view flags are set, the 64-bit one wins
// and the path stays as it is.
void apply_view(KeyPath& p, std::uint32_t sam) {
  if (!(sam & reg::key_wow64_32key) || (sam & reg::key_wow64_64key)) return;
  if (p.hive != "HKLM" || p.parts.empty() || fold(p.parts[0]) != "SOFTWARE") return;
  if (p.parts.size() >= 2) {
    std::string second = fold(p.parts[1]);
    // A path that already names the 32-bit branch must not be redirected twice, and Classes is
    // treated as shared by both views.
    if (second == "WOW6432NODE" || second == "CLASSES") return;
  }
  p.parts.insert(p.parts.begin() + 1, "WOW6432Node");
}

KeyPath resolve(RootKey root, const std::string& subkey, std::uint32_t view, const std::string& user_sid) {
  KeyPath p = root_path(root, user_sid);
  for (auto& s : split(subkey)) p.parts.push_back(std::move(s));
  apply_view(p, view);
  return p;
}

// Looks the path up by folded names; an empty path gives the hive. The pointer is good until the
// tree is changed around it.
const json* find(const json& doc, const KeyPath& p) {
  auto hives = doc.find("hives");
  if (hives == doc.end()) return nullptr;
  auto h = hives->find(p.hive);
  if (h == hives->end()) return nullptr;
  const json* node = &*h;
  // One buffer serves all the parts, which avoids an allocation for each level.
  std::string folded;
  for (const auto& part : p.parts) {
    auto keys = node->find("keys");
    if (keys == node->end()) return nullptr;
    auto c = keys->find(winpath::fold_into(part, folded));
    if (c == keys->end()) return nullptr;
    node = &*c;
  }
  return node;
}

// Casting const away is allowed because the document passed in is not const.
json* find(json& doc, const KeyPath& p) { return const_cast<json*>(find(static_cast<const json&>(doc), p)); }

// Stores the child under its folded name and keeps the given spelling in "name". A child already
// there would be overwritten with its whole subtree, so callers look for it first.
json& new_child(json& doc, json& parent, const std::string& name, bool is_volatile,
                const std::optional<std::string>& sddl) {
  json node = {{"id", next_id(doc)}, {"name", name}};
  if (is_volatile) node["vol"] = true;
  if (sddl) node["sddl"] = *sddl;
  json& slot = parent["keys"][fold(name)];
  slot = std::move(node);
  return slot;
}

// Returns the key, creating what is missing on the way and leaving existing keys as they are.
json& ensure(json& doc, const KeyPath& p) {
  json& hives = doc["hives"];
  if (!hives.contains(p.hive)) hives[p.hive] = {{"id", next_id(doc)}, {"name", p.hive}};
  json* node = &hives[p.hive];
  std::string folded;
  for (const auto& part : p.parts) {
    json* next = nullptr;
    if (auto keys = node->find("keys"); keys != node->end()) {
      auto c = keys->find(winpath::fold_into(part, folded));
      if (c != keys->end()) next = &*c;
    }
    // A key made under a volatile one becomes volatile too, in line with the rule create_key
    // enforces. It gets no descriptor and so lives by inheritance.
    if (!next) next = &new_child(doc, *node, part, node->value("vol", false), std::nullopt);
    node = next;
  }
  return *node;
}

// Erases the key with everything below it. A hive root has no parent entry and is refused; a
// missing key also gives false.
bool remove(json& doc, const KeyPath& p) {
  if (p.parts.empty()) return false;
  KeyPath parent{p.hive, {p.parts.begin(), p.parts.end() - 1}};
  json* node = find(doc, parent);
  if (!node || !node->contains("keys")) return false;
  return (*node)["keys"].erase(fold(p.parts.back())) > 0;
}

// Names are compared without regard to case, one after another, and the data is decoded into a
// fresh copy, so the result outlives the node.
std::optional<RegValue> get_value(const json& node, const std::string& name) {
  auto values = node.find("values");
  if (values == node.end()) return std::nullopt;
  for (const auto& v : *values) {
    if (winpath::iequals(v["n"].get_ref<const std::string&>(), name))
      return RegValue{v["t"].get<std::uint32_t>(), from_hex(v["d"].get_ref<const std::string&>())};
  }
  return std::nullopt;
}

void put_value(json& node, const std::string& name, const RegValue& v) {
  json& values = node["values"];
  for (auto& e : values) {
    if (winpath::iequals(e["n"].get_ref<const std::string&>(), name)) {
      // Replaced in place: the value keeps its position in enumerations and the spelling it was
      // first written with.
      e["t"] = v.type;
      e["d"] = to_hex(v.data);
      return;
    }
  }
  values.push_back({{"n", name}, {"t", v.type}, {"d", to_hex(v.data)}});
}

bool erase_value(json& node, const std::string& name) {
  auto values = node.find("values");
  if (values == node.end()) return false;
  for (auto it = values->begin(); it != values->end(); ++it) {
    if (winpath::iequals((*it)["n"].get_ref<const std::string&>(), name)) {
      // The iterators are invalid after this, so the function must return at once.
      values->erase(it);
      return true;
    }
  }
  return false;
}

// Replaces the generic bits by the registry rights they stand for. Other bits, maximum_allowed
// among them, pass through unchanged.
std::uint32_t map_generic(std::uint32_t m) {
  std::uint32_t out = m & ~(reg::generic_read | reg::generic_write | reg::generic_execute | reg::generic_all);
  if (m & reg::generic_read) out |= reg::key_read;
  if (m & reg::generic_write) out |= reg::key_write;
  if (m & reg::generic_execute) out |= reg::key_execute;
  if (m & reg::generic_all) out |= reg::key_all_access;
  return out;
}

// Runs the entries in order, and the first one to mention a right decides it. An allow of 0x1
// followed by a deny of 0x3 leaves 0x1 granted and 0x2 denied.
std::uint32_t granted_access(const json& doc, const KeyPath& p, const Identity& id) {
  Effective e = effective(doc, p);
  if (e.null_dacl) return reg::key_all_access;
  const auto& sids = id.sids;
  // Aliases are resolved first, so an entry for "SY" matches an identity that lists S-1-5-18.
  auto holds = [&](const std::string& written) {
    const std::string_view sid = alias_of(written);
    return std::find(sids.begin(), sids.end(), sid) != sids.end();
  };
  std::uint32_t granted = 0, denied = 0;
  for (const auto& [ace, inherited] : e.aces) {
    const Ace& a = *ace;
    if (!holds(a.sid)) continue;
    // A mask written as a number may still hold generic bits.
    std::uint32_t m = map_generic(a.mask);
    if (a.allow)
      granted |= m & ~denied;
    else
      denied |= m & ~granted;
  }
  // The owner may always read and change the descriptor.
  if (holds(e.owner)) granted |= (reg::read_control | reg::write_dac) & ~denied;
  return granted;
}

// A key with its own descriptor answers that text word for word. Otherwise the text is put
// together from the inherited owner, group and entries.
std::string effective_sddl(const json& doc, const KeyPath& p) {
  Effective e = effective(doc, p);
  if (e.own_sddl) return *e.own_sddl;
  std::string s = "O:" + e.owner + "G:" + e.group;
  // Must precede the entry list: without a DACL there is nothing to print.
  if (e.null_dacl) return s + "D:NO_ACCESS_CONTROL";
  s += "D:AI";
  for (const auto& [a, inherited] : e.aces) s += print_ace(*a, inherited);
  return s;
}

bool valid_sddl(const std::string& sddl) { return parse_sddl(sddl).has_value(); }

std::string to_hex(const std::vector<std::uint8_t>& b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (auto c : b) {
    // High half first: 0x2f gives "2" from the shift and "f" from the mask.
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

// Does not fail on bad text: a character that is no hex digit counts as 0, and an odd last digit
// is dropped, so "1g2" gives the single byte 0x10.
std::vector<std::uint8_t> from_hex(const std::string& s) {
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
  };
  std::vector<std::uint8_t> b;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    b.push_back(static_cast<std::uint8_t>(nib(s[i]) << 4 | nib(s[i + 1])));
  return b;
}

// Accepts two forms: a raw one with "type" and "hex", or an object with one member named after the
// type, such as {"REG_DWORD": 1}. Anything else gives nullopt, which seed passes over.
std::optional<RegValue> value_from_profile(const json& spec) {
  if (!spec.is_object()) return std::nullopt;
  if (spec.contains("type") && spec.contains("hex"))
    return RegValue{spec["type"].get<std::uint32_t>(), from_hex(spec["hex"].get<std::string>())};
  if (spec.size() != 1) return std::nullopt;
  auto it = spec.begin();
  const std::string type = it.key();
  const json& v = it.value();
  if (type == "REG_SZ") return reg::sz_value(v.get<std::string>());
  if (type == "REG_EXPAND_SZ") return reg::expand_sz_value(v.get<std::string>());
  if (type == "REG_MULTI_SZ") return reg::multi_sz_value(v.get<std::vector<std::string>>());
  if (type == "REG_DWORD") return reg::dword_value(v.get<std::uint32_t>());
  if (type == "REG_DWORD_BIG_ENDIAN")
    return RegValue{reg::type_dword_big_endian, reg::dword_big_endian_bytes(v.get<std::uint32_t>())};
  if (type == "REG_QWORD") return reg::qword_value(v.get<std::uint64_t>());
  if (type == "REG_BINARY") return reg::binary_value(from_hex(v.get<std::string>()));
  if (type == "REG_NONE") return RegValue{reg::type_none, from_hex(v.get<std::string>())};
  return std::nullopt;
}

KeyPath service_key(const std::string& name) {
  return {"HKLM", {"SYSTEM", "CurrentControlSet", "Services", name}};
}

// Builds a new document from the profile. Services are written after the plain keys, so where both
// set the same value the service entry wins.
void seed(json& doc, const json& section, const json& services, const std::vector<std::string>& user_sids) {
  // The "schema" member is what read_doc and write_doc test to see whether a root has been seeded.
  doc = {{"schema", 1}, {"next_id", 1}, {"boot", 1}, {"hives", json::object()}, {"faults", json::array()}};
  // A profile path names one key, or for HKCU the same key in every user hive.
  auto places = [&](const std::string& full) {
    std::vector<std::pair<KeyPath, std::string>> out;  // key, the hive's user SID
    auto parts = split(full);
    if (parts.empty()) return out;
    std::string root = fold(parts[0]);
    std::vector<std::string> rest(parts.begin() + 1, parts.end());
    if (root == "HKLM" || root == "HKEY_LOCAL_MACHINE") {
      out.push_back({{"HKLM", rest}, ""});
    } else if (root == "HKU" || root == "HKEY_USERS") {
      out.push_back({{"HKU", rest}, ""});
    } else if (root == "HKCU" || root == "HKEY_CURRENT_USER") {
      // HKCU fans out: with two user SIDs, one profile path yields two keys under HKU, each paired
      // with its SID.
      for (const auto& sid : user_sids) {
        KeyPath p{"HKU", {sid}};
        p.parts.insert(p.parts.end(), rest.begin(), rest.end());
        out.push_back({std::move(p), sid});
      }
    }
    return out;
  };
  // The hives must exist even if the profile names no key in them, since a call on a predefined
  // key fails when its node is missing.
  ensure(doc, {"HKLM", {}});
  for (const auto& sid : user_sids) ensure(doc, {"HKU", {sid}});
  auto replace_sid = [&](std::string s, const std::string& sid) {
    // Searches from the start after each replacement, so the SID must not contain the placeholder
    // itself, or the loop would not end.
    for (size_t at; (at = s.find("{sid}")) != std::string::npos;) s.replace(at, 5, sid);
    return s;
  };
  if (auto sec = section.find("security"); sec != section.end()) {
    for (const auto& [path, sddl] : sec->items()) {
      if (!sddl.is_string()) continue;
      for (const auto& [p, sid] : places(path))
        ensure(doc, p)["sddl"] = replace_sid(sddl.get<std::string>(), sid);
    }
  }
  if (auto keys = section.find("keys"); keys != section.end()) {
    for (const auto& [path, values] : keys->items()) {
      if (!values.is_object()) continue;
      for (const auto& [p, sid] : places(path)) {
        json& node = ensure(doc, p);
        for (const auto& [name, spec] : values.items()) {
          if (auto v = value_from_profile(spec)) put_value(node, name, *v);
        }
      }
    }
  }
  if (auto list = services.find("services"); list != services.end() && list->is_object()) {
    for (const auto& [name, svc] : list->items()) {
      if (!svc.is_object()) continue;
      json& node = ensure(doc, service_key(name));
      // These three are written for every service, with defaults for absent fields. The others
      // appear only when the profile has them, so reading one that is absent answers
      // file_not_found.
      put_value(node, "Type", reg::dword_value(svc.value("type", 16u)));
      put_value(node, "Start", reg::dword_value(svc.value("start", 3u)));
      put_value(node, "ErrorControl", reg::dword_value(svc.value("error_control", 1u)));
      if (svc.contains("image_path"))
        put_value(node, "ImagePath", reg::expand_sz_value(svc["image_path"].get<std::string>()));
      if (svc.contains("display_name"))
        put_value(node, "DisplayName", reg::sz_value(svc["display_name"].get<std::string>()));
      if (svc.contains("object_name"))
        put_value(node, "ObjectName", reg::sz_value(svc["object_name"].get<std::string>()));
      if (svc.contains("depends"))
        put_value(node, "DependOnService",
                  reg::multi_sz_value(svc["depends"].get<std::vector<std::string>>()));
      if (svc.value("delayed_auto", false)) put_value(node, "DelayedAutostart", reg::dword_value(1));
    }
  }
}

namespace {

// The installed platform's clocks (which tests drive by hand), or the host's.
std::int64_t clock_wall_ns() {
  // Both clocks follow the same rule, so wall and monotonic time come from one source and can be
  // subtracted in ensure_boot_time.
  if (platform::installed() && platform::current().clock) return platform::clock().wall_ns();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
std::int64_t clock_monotonic_ns() {
  if (platform::installed() && platform::current().clock) return platform::clock().monotonic_ns();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A FILETIME counts steps of 100 ns, ten million to the second.
constexpr std::uint64_t kFiletimeSecond = 10000000;

}  // namespace

// Empty until a restart has found a readable DWORD, which keeps "not known" apart from a stored 0.
std::optional<std::uint32_t> boot_hvci(const json& doc) {
  auto it = doc.find("boot_hvci");
  if (it == doc.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint32_t>();
}

// Sets the boot time once and leaves it alone afterwards. It is wall time minus monotonic time: at
// 1000 s on the wall clock and 40 s on the monotonic one, boot was at 960 s. The result tells
// whether the document changed.
bool ensure_boot_time(json& doc) {
  if (doc.contains("boot_time") && doc["boot_time"].is_number_unsigned()) return false;
  // A negative monotonic reading would put the boot in the future, so it counts as 0.
  const std::int64_t since_boot = std::max<std::int64_t>(0, clock_monotonic_ns());
  doc["boot_time"] = unix_ns_to_filetime(clock_wall_ns() - since_boot);
  return true;
}

std::uint64_t boot_time(const json& doc) { return doc.value("boot_time", std::uint64_t{0}); }

// Volatile keys go first, so the value read below is one that outlived the restart.
void restart(json& doc) {
  if (auto hives = doc.find("hives"); hives != doc.end())
    for (auto& [name, hive] : hives->items()) strip_volatile(hive);
  doc["boot"] = doc.value("boot", std::uint64_t{1}) + 1;
  // Memory Integrity runs, after a restart, as its Enabled value then stood.
  doc.erase("boot_hvci");
  // With the old entry erased, a missing value or one of another type leaves boot_hvci unset
  // instead of stale.
  if (const json* node = find(doc, resolve(RootKey::local_machine, kHvciKey, 0, {})))
    if (auto v = get_value(*node, "Enabled"); v && v->type == reg::type_dword)
      if (auto d = reg::decode_dword(v->data)) doc["boot_hvci"] = *d;
  // Gives an older document without a boot time a starting point for the comparison below.
  ensure_boot_time(doc);
  // The boot time moves on by at least a second even if the clock stands still or went back: with
  // 50000000 stored and the same time now, it becomes 60000000.
  doc["boot_time"] = std::max(boot_time(doc) + kFiletimeSecond, unix_ns_to_filetime(clock_wall_ns()));
}

// These names are stored in the document and compared on lookup. after_touch spells out
// "remove_key" itself, so the two must stay equal.
const char* fault_op_name(RegFaultOp op) {
  switch (op) {
    case RegFaultOp::open_read:
      return "open_read";
    case RegFaultOp::open_write:
      return "open_write";
    case RegFaultOp::query:
      return "query";
    case RegFaultOp::set:
      return "set";
    case RegFaultOp::enumerate:
      return "enumerate";
    case RegFaultOp::substitute:
      return "substitute";
    case RegFaultOp::vanish:
      return "vanish";
    case RegFaultOp::remove_key:
      return "remove_key";
  }
  return "";
}

// Rebuilds the context from the machine state on each call, so a changed profile is picked up.
// Throws when the profile's name is unknown.
SimContext context_of(const std::string& root) {
  SimContext ctx;
  ctx.root = root;
  json machine = ctx.state("machine").read();
  ctx.profile_name = machine.value("profile", std::string("win11-23h2"));
  if (!build_profile(ctx.profile_name, ctx.profile))
    throw std::runtime_error("sim: unknown machine profile " + ctx.profile_name);
  return ctx;
}

namespace {

// The registry document's text, as compact_json writes it, with the text of
// every key kept by the key's id between writes: a change that names the way
// to the one key it touched has only the keys on that way written again, and
// every other key's text is copied as it was. The top-level fields (the
// faults, the next id, the boot count) are written afresh every time. Ids are
// unique in every document the sim writes; a document read with an id twice
// is written whole until it is read again.
class KeyTexts {
 public:
  // `touched`: the way to the key the change touched, or nullopt when the
  // change is not known to stay on one way.
  std::string text(const json& doc, bool fresh, const std::optional<KeyPath>& touched) {
    // A fresh document or an unknown change makes every kept text doubtful, so all are dropped.
    // This is also where a document given up for duplicate ids gets another chance.
    if (fresh || !touched) {
      texts_.clear();
      usable_ = true;
    } else if (texts_.size() > 2 * kept_ + 256) {
      texts_.clear();  // keys that are gone
    } else {
      // The ancestors must go as well, since a key's text contains the text of its subkeys.
      forget_way(doc, *touched);
    }
    if (!usable_ || !doc.is_object()) return compact_json(doc);
    // Stamps the texts made in this pass, which is how append_key notices an id that turns up
    // twice.
    ++write_;
    std::size_t made = 0;
    std::string out;
    out.reserve(last_size_ + 1024);
    append_object(out, doc, "hives", made);
    // A duplicate can come to light halfway through; the text built so far may then be wrong and
    // is thrown away.
    if (!usable_) return compact_json(doc);
    // Equal only when everything kept was made in this pass, that is, after the store was emptied.
    if (texts_.size() == made) kept_ = made;  // a whole new set
    last_size_ = out.size();
    return out;
  }

 private:
  struct Kept {
    std::string text;
    std::uint64_t write = 0;  // the write that made it
  };

  static std::optional<std::uint64_t> id_of(const json& node) {
    if (!node.is_object()) return std::nullopt;
    auto id = node.find("id");
    if (id == node.end() || !id->is_number_unsigned()) return std::nullopt;
    return id->get<std::uint64_t>();
  }

  void forget(const json& node) {
    if (auto id = id_of(node)) texts_.erase(*id);
  }

  // Every key from the hive down to the deepest one of `p` that exists.
  void forget_way(const json& doc, const KeyPath& p) {
    auto hives = doc.find("hives");
    if (hives == doc.end() || !hives->is_object()) return;
    auto h = hives->find(p.hive);
    if (h == hives->end()) return;
    const json* node = &*h;
    forget(*node);
    for (const auto& part : p.parts) {
      auto keys = node->find("keys");
      if (keys == node->end() || !keys->is_object()) return;
      auto c = keys->find(winpath::fold(part));
      // A key just removed ends the walk here. Its old text does no harm, as its id is not handed
      // out again.
      if (c == keys->end()) return;
      node = &*c;
      forget(*node);
    }
  }

  // `object` as compact_json writes it, its member `keys` (an object of
  // keys) through append_members.
  void append_object(std::string& out, const json& object, std::string_view keys, std::size_t& made) {
    out += '{';
    bool first = true;
    for (const auto& [name, value] : object.get_ref<const json::object_t&>()) {
      if (!first) out += ',';
      first = false;
      append_compact_string(out, name);
      out += ':';
      if (name == keys && value.is_object())
        append_members(out, value, made);
      else
        append_compact(out, value);
    }
    out += '}';
  }

  void append_members(std::string& out, const json& keys, std::size_t& made) {
    out += '{';
    bool first = true;
    for (const auto& [name, node] : keys.get_ref<const json::object_t&>()) {
      if (!first) out += ',';
      first = false;
      append_compact_string(out, name);
      out += ':';
      append_key(out, node, made);
    }
    out += '}';
  }

  void append_key(std::string& out, const json& node, std::size_t& made) {
    const std::optional<std::uint64_t> id = id_of(node);
    if (id) {
      // A hit copies the key with its whole subtree, without walking it.
      if (auto it = texts_.find(*id); it != texts_.end()) {
        if (it->second.write == write_) usable_ = false;  // a second key with this id
        out += it->second.text;
        return;
      }
    }
    if (!node.is_object()) {
      append_compact(out, node);
      return;
    }
    const std::size_t start = out.size();
    append_object(out, node, "keys", made);
    if (id) {
      // Cut out of the output after the recursion, so the kept text includes the subkeys.
      texts_[*id] = Kept{out.substr(start), write_};
      ++made;
    }
  }

  std::map<std::uint64_t, Kept> texts_;
  std::size_t kept_ = 0;  // keys in the last whole document written
  std::size_t last_size_ = 0;
  std::uint64_t write_ = 0;
  bool usable_ = true;
};

// One per registry file, used only inside its state-file transaction.
KeyTexts& key_texts(const std::string& host_path) {
  // References into a std::map stay valid when other paths are added.
  static std::map<std::string, KeyTexts> all;
  return all[host_path];
}

// Runs `fn` in a state-file transaction and returns what `fn` returned, which is not the same as
// whether the file was written.
bool write_doc(const SimContext& ctx, std::optional<KeyPath> touched, const std::function<bool(json&)>& fn) {
  bool result = false;
  const std::string path = ctx.state("registry").path();
  cached_update(
      path,
      [&](json& doc) {
        bool seeded = false;
        if (!doc.contains("schema")) {
          seed(doc, ctx.section("registry"), ctx.section("services"), user_hive_sids(ctx));
          seeded = true;
          // Seeding fills the whole tree, so the caller's single path no longer describes the
          // change. `touched` is a by-value parameter because the writer below reads it after this
          // reset.
          touched.reset();
        }
        // A copy from before the call, so that a strike spent by a failing call is saved even
        // though `fn` reports no change.
        json faults_before = doc.value("faults", json::array());
        result = fn(doc);
        return result || seeded || doc.value("faults", json::array()) != faults_before;
      },
      [&](const json& doc, bool fresh) { return key_texts(path).text(doc, fresh, touched); });
  return result;
}

}  // namespace

// For changes that may reach keys in several places: no path is named, so the text of the whole
// tree is made again.
bool with_doc(const SimContext& ctx, const std::function<bool(json&)>& fn) {
  return write_doc(ctx, std::nullopt, fn);
}

// False means unanswered, either because the root is not seeded or because `fn` declined; callers
// then turn to a with_doc call.
bool read_doc(const SimContext& ctx, const std::function<bool(const json&)>& fn) {
  return cached_read(ctx.state("registry").path(), [&](const json& doc) {
    // A root not seeded yet is seeded by the first change.
    return doc.contains("schema") && fn(doc);
  });
}

bool has_faults(const json& doc) {
  auto faults = doc.find("faults");
  // Entries with no strikes left count too, as does a "faults" member that is no array: in doubt
  // the caller takes the slower way.
  return faults != doc.end() && (!faults->is_array() || !faults->empty());
}

// `fn` may change only keys on the way to `touched`, and the top-level fields. A key changed
// elsewhere would be written with its old kept text, and the change would be missing from the
// file.
bool with_doc_at(const SimContext& ctx, const KeyPath& touched, const std::function<bool(json&)>& fn) {
  return write_doc(ctx, touched, fn);
}

// For changes to the top-level fields alone; `fn` must leave the hives as they are.
bool with_doc_top(const SimContext& ctx, const std::function<bool(json&)>& fn) {
  // No hive is named "": the way to forget is empty.
  return write_doc(ctx, KeyPath{}, fn);
}

}  // namespace tavrin::platform::sim::regstore
