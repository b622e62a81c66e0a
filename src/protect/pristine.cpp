/*
 * Records how a fixed list of registry settings, service start types and per-interface TCP values
 * stands, and writes those values back on request. Capture turns live registry reads into one JSON
 * file. Restore parses that file, has baseline_integrity judge it as a whole, picks a target for
 * each record and hands it to write_back. That function resolves the key to a place through
 * owned_target, fits the value to a registry type and makes one journal change. The calls share
 * the file on disk, the static catalog and the journal owner, so a restore needs an earlier
 * successful capture.
 */
#include "protect/pristine.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>

#include "core/change_owner.h"
#include "core/json_values.h"
#include "core/log_hook.h"
#include "core/paths.h"
#include "core/registry_value.h"
#include "core/registry_write.h"
#include "core/safe_delete.h"
#include "core/safe_write.h"
#include "core/text.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::protect::pristine {

namespace pf = tavrin::platform;
namespace ts = tavrin::optimize::tweak_scan;
namespace cj = tavrin::core::change_journal;
using core::log_hook::Level;

namespace {

constexpr const char* kLogger = "pristine";
// The baseline is a few kilobytes; anything near this is not one.
constexpr std::size_t kReadLimit = 8u * 1024u * 1024u;
// Capture, the integrity count, restore and the keys owned_target accepts all loop over these
// names, so a name added here enters all four. Restore then accepts only 0, 1 or absent for it.
const char* const kTcpValues[] = {"TcpAckFrequency", "TCPNoDelay"};

void log(Level level, std::string message) { core::log_hook::emit(level, kLogger, std::move(message)); }

// Stands for "no such value" in the file. write_back compares against it before any typing, so the
// marker itself is not written to the registry but becomes a delete.
Json absent() { return Json(ts::ABSENT); }

// The file parsed as JSON of any shape; nothing when it cannot be read or parsed.
std::optional<Json> parse_file() {
  // Covers the path lookup, the read and the parse together: an exception from any of them ends as
  // nothing, so callers need no handling of their own.
  try {
    const std::string folder = core::paths::data_dir();
    std::string text = core::safe_delete::read_file_within(pf::winpath::join(folder, FILE_NAME), folder,
                                                           std::nullopt, kReadLimit);
    Json doc;
    core::JsonReadOptions options;
    options.max_bytes = kReadLimit;
    options.allow_nan = true;             // a forged number simply matches nothing
    options.allow_duplicate_keys = true;  // the last one counts, as JSON readers commonly do
    if (!core::parse_json(text, doc, options).ok) return std::nullopt;
    return doc;
  } catch (...) {
    return std::nullopt;
  }
}

// Exactly one of the two is filled: reason is empty when doc is set, and doc is empty when reason
// is set.
struct Snapshot {
  std::optional<Json> doc;  // an object
  std::string reason;       // no_snapshot or invalid_snapshot when there is none
};

// An absent file and one that does not parse both give no_snapshot. invalid_snapshot is kept for
// valid JSON of another shape, such as a top-level [].
Snapshot read_snapshot() {
  std::optional<Json> doc = parse_file();
  if (!doc) return {std::nullopt, "no_snapshot"};
  if (!doc->is_object()) return {std::nullopt, "invalid_snapshot"};
  return {std::move(doc), ""};
}

// Returns a reference into doc or to a shared empty object, so doc must outlive the result. A
// section that is absent or not an object reads as empty, which lets callers loop over it without
// a check.
const Json& section(const Json& doc, const char* name) {
  static const Json empty = Json::object();
  auto it = doc.find(name);
  return (it != doc.end() && it->is_object()) ? *it : empty;
}

// is_number_integer is true for signed and unsigned numbers alike, so this takes both, and
// booleans too.
bool integral(const Json& j) { return j.is_boolean() || j.is_number_integer(); }

// The unsigned test must come before the general integer one, which is also true for unsigned
// numbers: there, a value above the int64 maximum would wrap to a negative one instead of giving
// nothing.
std::optional<std::int64_t> as_int64(const Json& j) {
  if (j.is_boolean()) return j.get<bool>() ? 1 : 0;
  if (j.is_number_unsigned()) {
    auto u = j.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (j.is_number_integer()) return j.get<std::int64_t>();
  return std::nullopt;
}

// The caller must pass a boolean or a number; for any other kind get<double> throws.
double as_double(const Json& j) { return j.is_boolean() ? (j.get<bool>() ? 1.0 : 0.0) : j.get<double>(); }

// Equality as a plain comparison makes it: numbers by value with a boolean as 1
// or 0, everything else only with its own kind.
bool plain_equal(const Json& a, const Json& b) {
  const bool na = a.is_number() || a.is_boolean(), nb = b.is_number() || b.is_boolean();
  if (na != nb) return false;
  if (!na) return a == b;
  if (integral(a) && integral(b)) {
    // Two unsigned numbers are compared at full width, because as_int64 gives nothing above the
    // int64 maximum and two equal large numbers would then count as different.
    if (a.is_number_unsigned() && b.is_number_unsigned())
      return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    // Handles mixed signedness, such as an unsigned 1 against the signed Json(1). A side that does
    // not fit int64 makes the two unequal.
    auto x = as_int64(a), y = as_int64(b);
    return x && y && *x == *y;
  }
  // Reached when at least one side is a float: 1 equals 1.0, and true equals 1.0 as well.
  return as_double(a) == as_double(b);
}

// A text read as a floating-point number: blanks around it, an optional sign,
// decimal or exponent forms, inf and nan; nothing else.
std::optional<double> text_to_double(const std::string& s) {
  std::string_view t = core::text::trim_view(s);
  // from_chars takes a minus sign but no plus, so one plus is removed first: "+1" reads as 1 and
  // "++1" as nothing.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty() || t.front() == '+') return std::nullopt;
  double out = 0.0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out, std::chars_format::general);
  // The whole text must be used up: "1abc" stops at the a and gives nothing, as does a number out
  // of range such as "1e999".
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return out;
}

// A boolean gives nothing here, since is_number is false for it; value_matches settles booleans
// before it calls this.
std::optional<double> to_double(const Json& j) {
  if (j.is_number()) return j.get<double>();
  if (j.is_string()) return text_to_double(j.get<std::string>());
  return std::nullopt;
}

// A whole number as int() makes one: a truth value as 0 or 1, a float cut
// toward zero, a text of decimal digits with an optional sign.
std::optional<std::int64_t> to_int(const Json& j) {
  if (integral(j)) return as_int64(j);
  if (j.is_number_float()) {
    double d = j.get<double>();
    // The limit lies below 2^63, about 9.22e18, because casting a float outside the int64 range is
    // undefined. Infinity and nan stop here too; 2.9 passes and becomes 2.
    if (!std::isfinite(d) || std::fabs(d) > 9.0e18) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  if (j.is_string()) {
    std::string_view t = core::text::trim_view(j.get_ref<const std::string&>());
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty() || t.front() == '+') return std::nullopt;
    std::int64_t out = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    // A text must be digits to its end: "3" gives 3, while "3.0" stops at the point and gives
    // nothing, although the JSON number 3.0 is accepted above.
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

std::string service_key(const std::string& service) { return std::string(ts::SERVICES_KEY) + "\\" + service; }

std::string tcp_key(const std::string& iface) { return std::string(ts::TCP_IFACE_BASE) + "\\" + iface; }

// The value as the capture records it: the live value, the absent marker when
// there is none, nothing when it cannot be read (so it is left out rather
// than recorded as absent, which a write-back would turn into a delete).
std::optional<Json> read_captured(pf::RootKey hive, const std::string& path, const std::string& name) {
  const core::RegistryRead r = core::read_registry_tristate(hive, path, name);
  if (r.state == core::READ_VALUE) return ts::registry_json(r.value);
  if (r.state == core::READ_ABSENT) return absent();
  return std::nullopt;
}

bool text_type(std::uint32_t type) { return type == pf::reg::type_sz || type == pf::reg::type_expand_sz; }

// The registry value and type a captured value goes back as, given what stands
// now: a text in the present REG_SZ or REG_EXPAND_SZ, a whole number in the
// present REG_DWORD or REG_QWORD within its range; where nothing stands, REG_SZ
// for a text and REG_DWORD for a whole number that fits. Nothing for a present
// value of another family or a number no such type holds.
struct TypedValue {
  core::RegistryValue value;
  std::uint32_t type = pf::reg::type_dword;
};
std::optional<TypedValue> typed_target(const Json& want, const core::RegistryRead& now) {
  const bool present = now.state == core::READ_VALUE;
  // A value that stands but whose type is unknown offers nothing to match, so no type is guessed
  // for it.
  if (present && !now.type) return std::nullopt;
  if (want.is_string()) {
    if (!present) return TypedValue{want.get<std::string>(), pf::reg::type_sz};
    if (!text_type(*now.type)) return std::nullopt;
    return TypedValue{want.get<std::string>(), *now.type};
  }
  // Floats, null, arrays and objects stop here. A boolean goes on as a whole number, so true is
  // written as 1.
  if (!integral(want)) return std::nullopt;
  std::optional<std::uint64_t> n;
  // Unsigned numbers skip as_int64 so that one above the int64 maximum can still go into a
  // REG_QWORD.
  if (want.is_number_unsigned()) {
    n = want.get<std::uint64_t>();
  } else if (std::optional<std::int64_t> i = as_int64(want); i && *i >= 0) {
    n = static_cast<std::uint64_t>(*i);
  }
  // Empty for a negative number, which neither whole-number type is given.
  if (!n) return std::nullopt;
  // With 5000000000 as the wanted value, a present REG_QWORD takes it, but a present REG_DWORD
  // does not, and neither does an empty place, which counts as REG_DWORD. A present type of
  // another kind fails both tests below.
  const std::uint32_t type = present ? *now.type : pf::reg::type_dword;
  if (type == pf::reg::type_dword && *n <= 0xFFFFFFFFull) return TypedValue{*n, type};
  if (type == pf::reg::type_qword) return TypedValue{*n, type};
  return std::nullopt;
}

// The journal's form of an absent value.
Json absent_state() {
  // Goes through registry_state with an empty read instead of building the JSON by hand, so the
  // target has the same form the journal gives a value it finds absent.
  core::RegistryRead none;
  none.state = core::READ_ABSENT;
  return cj::registry_state(none);
}

// The journal owner of every write-back: the tweak surface's registry rows at
// their places, each service row's Start value and the TCP values of the
// interfaces whose names pass the pattern, all from code.
const cj::ChangeOwner& journal_owner() {
  // Built on first use and never deleted, so the reference stays valid until the process ends.
  // owned_resource is passed next to the catalog because the interface keys are not in that list:
  // they depend on the adapters of the machine.
  static const auto* owner = new cj::ChangeOwner(
      JOURNAL_OWNER, [] { return cj::registry_resources(owned_catalog()); },
      cj::OwnerOptions().with_catalog(owned_catalog()).resources_for(owned_resource));
  return *owner;
}

// Puts one value back as one journaled change of the owner: the absent marker
// deletes the value, anything else is written in the type typed_target gives.
// The prior is saved before the write and the write is read back in its type;
// true when the value now stands as wanted (written, or there already).
bool write_back(const std::string& key, const Json& value) {
  // The place is looked up from the key again here, so the file cannot choose where a write lands.
  // A key that resolves to nothing returns false without a log line.
  const std::optional<cj::RegistryTarget> place = owned_target(key);
  if (!place) return false;
  auto refuse = [&](const std::string& why) {
    log(Level::warning, "Pristine write-back of " + key + " changed nothing: " + why);
    return false;
  };
  Json target;
  std::function<bool(const Json&)> same_shape;
  // A delete does not depend on the type that stands now, so this branch neither reads the
  // registry nor sets a precondition.
  if (value == absent()) {
    target = absent_state();
  } else {
    // This one read serves twice: typed_target chooses the type from it, and the precondition
    // below holds the journal to the same state and type.
    const core::RegistryRead now = core::read_registry_tristate(place->hive, place->path, place->name);
    if (now.state == core::READ_UNREADABLE) return refuse("the present value cannot be read");
    // No conversion between families is tried: a captured text where a REG_DWORD stands now is
    // refused, and the caller counts the setting as failed.
    std::optional<TypedValue> typed = typed_target(value, now);
    if (!typed)
      return refuse("the captured value " + core::message_literal(value) +
                    " does not fit the type of the value that stands now");
    target = cj::registry_target(typed->value, typed->type);
    // The type was chosen from what stood: it must still stand when the journal writes.
    const Json state = now.state == core::READ_VALUE ? Json(core::READ_VALUE) : Json(core::READ_ABSENT);
    const Json type = now.state == core::READ_VALUE ? Json(*now.type) : Json(nullptr);
    // Captures copies, so the check does not depend on this function's locals. A current state
    // with no type field and one with a null type both equal Json(nullptr), which is how an absent
    // value passes.
    same_shape = [state, type](const Json& current) {
      return current.is_object() && current.value("state", Json()) == state &&
             current.value("type", Json()) == type;
    };
  }
  cj::ChangeResult r = journal_owner().change(key, target, true,
                                              same_shape ? cj::Precondition(same_shape) : cj::Precondition());
  if (r.ok) return true;
  log(Level::warning, "Pristine write-back of " + key + " failed: " + r.message);
  return false;
}

// The permitted characters leave out the backslash, so a name cannot reach into another registry
// key, and the colon, so "tcp:<interface>:<value>" splits in one way only. An empty name is
// refused because it would name no interface key.
bool interface_name_ok(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '{' || c == '}' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// contaminated stays false here, so a caller must look at available before reading false as a good
// verdict.
IntegrityReport unavailable_report(const std::string& reason) {
  IntegrityReport r;
  r.verdict = "unavailable";
  r.available = false;
  r.reason = reason;
  r.message = "No pristine baseline could be read (" + reason + "), so its trustworthiness is unknown.";
  return r;
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) out += (out.empty() ? "" : ", ") + s;
  return out;
}

}  // namespace

// Built once from the tweak surface and returned by reference, so the journal owner and
// owned_target work from the same rows.
const cj::RegistryCatalog& owned_catalog() {
  static const cj::RegistryCatalog catalog = [] {
    cj::RegistryCatalog out;
    for (const TweakSurfaceEntry& e : ts::TWEAK_SURFACE) {
      // Service keys carry the "svc:" prefix here but not in the file's svc section. restore adds
      // the same prefix before write_back, so the two must change together.
      if (e.is_service())
        out.emplace_back("svc:" + e.id, cj::RegistryTarget{ts::HKLM, service_key(e.service), "Start"});
      else
        out.emplace_back(e.id, cj::RegistryTarget{e.hive, e.path, e.name});
    }
    return out;
  }();
  return catalog;
}

std::optional<cj::RegistryTarget> owned_target(const std::string& key) {
  for (const auto& [k, target] : owned_catalog())
    if (k == key) return target;
  // Only fixed catalog keys match above; from here on the key must start with "tcp:".
  if (key.rfind("tcp:", 0) != 0) return std::nullopt;
  // For "tcp:{A1}:TCPNoDelay" the last colon is at index 8, so the interface is the 4 characters
  // from index 4, "{A1}", and the value name starts at index 9.
  const std::size_t sep = key.rfind(':');
  // Refuses a key with no second colon, where the last one is at 3, and an empty interface, where
  // it is at 4. Without this the length sep - 4 would wrap or be zero.
  if (sep <= 4) return std::nullopt;
  const std::string iface = key.substr(4, sep - 4), name = key.substr(sep + 1);
  if (!interface_name_ok(iface)) return std::nullopt;
  for (const char* v : kTcpValues)
    if (name == v) return cj::RegistryTarget{ts::HKLM, tcp_key(iface), name};
  return std::nullopt;
}

std::optional<cj::OwnedResource> owned_resource(const std::string& key) {
  std::optional<cj::RegistryTarget> t = owned_target(key);
  if (!t) return std::nullopt;
  return cj::registry_resource(t->hive, t->path, t->name);
}

std::string file_path() { return pf::winpath::join(core::paths::data_dir(), FILE_NAME); }

bool exists() { return pf::files().get_file_attributes(file_path()).ok(); }

bool value_matches(const Json& value, const Json& allowed) {
  // Settles equal values of any kind, and it is the only way a boolean can match: true matches 1
  // here but does not reach the text conversion below.
  if (plain_equal(value, allowed)) return true;
  if (value.is_boolean() || allowed.is_boolean() || !allowed.is_number()) return false;
  // Only the captured side is converted, so the text "1" matches an allowed 1. A text that is not
  // a number gives nothing and does not match.
  std::optional<double> v = to_double(value);
  return v && *v == allowed.get<double>();
}

std::string classify_baseline_value(const TweakSurfaceEntry& entry, const std::optional<Json>& value) {
  if (!value) return TRUST_MISSING;
  // Stock comes first so that a setting whose own optimized value is also a Windows default counts
  // as stock and adds no contamination hit.
  for (const Json& s : entry.stock)
    if (value_matches(*value, s)) return TRUST_STOCK;
  if (value_matches(*value, entry.tavrin)) return TRUST_TAVRIN;
  return TRUST_FOREIGN;
}

// The JSON library finds this function by argument-dependent lookup, so it must stay in the
// namespace of the report type. The entry list becomes an object keyed by id.
void to_json(Json& j, const IntegrityReport& r) {
  j = Json::object();
  j["verdict"] = r.verdict;
  j["available"] = r.available;
  j["contaminated"] = r.contaminated;
  j["reason"] = r.reason;
  Json entries = Json::object();
  for (const auto& [id, e] : r.entries) {
    Json rec = Json::object();
    rec["verdict"] = e.verdict;
    rec["baseline"] = e.baseline;
    rec["stock"] = e.stock;
    rec["tavrin"] = e.tavrin;
    rec["sensitive"] = e.sensitive;
    rec["label"] = e.label;
    entries[id] = std::move(rec);
  }
  j["entries"] = std::move(entries);
  j["at_tavrin_value"] = r.at_tavrin_value;
  j["stock_ids"] = r.stock_ids;
  j["foreign_ids"] = r.foreign_ids;
  j["missing_ids"] = r.missing_ids;
  j["decidable"] = r.decidable;
  j["contamination_hits"] = r.contamination_hits;
  j["threshold"] = r.threshold;
  j["message"] = r.message;
}

IntegrityReport baseline_integrity(const std::optional<Json>& snapshot) {
  try {
    Json doc;
    // A caller that already holds the parsed object passes it in, so verdict and values come from
    // the same content; otherwise the file is read here.
    if (snapshot) {
      if (!snapshot->is_object()) return unavailable_report("invalid_snapshot");
      doc = *snapshot;
    } else {
      Snapshot s = read_snapshot();
      if (!s.doc) return unavailable_report(s.reason);
      doc = std::move(*s.doc);
    }
    IntegrityReport r;
    r.available = true;
    const Json& reg = section(doc, "reg");
    const Json& svc = section(doc, "svc");
    for (const TweakSurfaceEntry& e : ts::TWEAK_SURFACE) {
      const Json& part = e.is_service() ? svc : reg;
      const char* field = e.is_service() ? "start" : "value";
      std::optional<Json> value;
      // A record that is not an object, or lacks its field, leaves value empty and is judged
      // missing. A value the capture could not read ends up here, since its record was left out.
      auto rec = part.find(e.id);
      if (rec != part.end() && rec->is_object() && rec->contains(field)) value = (*rec)[field];
      IntegrityEntry entry;
      entry.verdict = classify_baseline_value(e, value);
      entry.baseline = value ? *value : Json(nullptr);
      entry.stock = e.stock;
      entry.tavrin = e.tavrin;
      entry.sensitive = e.sensitive;
      entry.label = e.label;
      // The four verdicts exclude each other, so each row lands in exactly one list. The lists are
      // filled before entry is moved into the report.
      if (entry.verdict == TRUST_TAVRIN) r.at_tavrin_value.push_back(e.id);
      if (entry.verdict == TRUST_STOCK) r.stock_ids.push_back(e.id);
      if (entry.verdict == TRUST_FOREIGN) r.foreign_ids.push_back(e.id);
      if (entry.verdict == TRUST_MISSING) r.missing_ids.push_back(e.id);
      r.entries.emplace_back(e.id, std::move(entry));
    }
    const Json& tcp = section(doc, "tcp");
    // With no interface recorded there is no TCP row at all, so it counts neither as a hit nor as
    // decidable.
    if (!tcp.empty()) {
      int tuned = 0;
      for (const auto& [name, rec] : tcp.items()) {
        (void)name;
        if (!rec.is_object()) continue;
        // An interface counts once, whether one or both of its values are at ours. A value left
        // out of the record is read as the absent marker.
        bool ours = false;
        for (const char* v : kTcpValues)
          if (value_matches(rec.value(v, absent()), Json(TCP_TAVRIN_VALUE))) ours = true;
        if (ours) ++tuned;
      }
      IntegrityEntry entry;
      // All interfaces share one row: a single tuned one turns it to our value, and five tuned
      // ones still add just one contamination hit.
      entry.verdict = tuned > 0 ? TRUST_TAVRIN : TRUST_STOCK;
      // For this row the baseline field holds a text count, such as "1/3 interface(s)", not a
      // captured value.
      entry.baseline =
          std::to_string(tuned) + "/" + std::to_string(tcp.size()) + " interface(s) at Tavrin's value";
      entry.stock = {absent()};
      entry.tavrin = TCP_TAVRIN_VALUE;
      entry.label = ts::TCP_ROW_LABEL;
      (tuned > 0 ? r.at_tavrin_value : r.stock_ids).push_back(ts::TCP_ROW_ID);
      r.entries.emplace_back(ts::TCP_ROW_ID, std::move(entry));
    }
    for (auto* list : {&r.at_tavrin_value, &r.stock_ids, &r.foreign_ids, &r.missing_ids})
      std::sort(list->begin(), list->end());
    r.contamination_hits = static_cast<int>(r.at_tavrin_value.size());
    // Missing rows are left out: 3 hits, 10 stock, 2 foreign and 5 missing rows give 15 decidable.
    r.decidable = r.contamination_hits + static_cast<int>(r.stock_ids.size() + r.foreign_ids.size());
    // The threshold is inclusive: 3 hits are still clean, 4 are contaminated. Foreign values do
    // not count towards it.
    r.contaminated = r.contamination_hits >= CONTAMINATION_THRESHOLD;
    if (r.contaminated) {
      r.verdict = "contaminated";
      r.reason = "at_tavrin_values";
      r.message =
          "The stored pristine baseline is NOT pristine: " + std::to_string(r.contamination_hits) + " of " +
          std::to_string(r.decidable) +
          " captured settings are sitting at Tavrin's own optimized value and are not a Windows default, "
          "so the snapshot was taken on an already-optimized machine. Restoring from it would write "
          "Tavrin's optimizations back instead of the original Windows settings. Affected: " +
          join(r.at_tavrin_value) + ".";
    } else {
      // Clean does not mean no hits: up to three settings may hold our own value, and
      // resolve_restore_target then puts them back as captured.
      r.verdict = "clean";
      r.message = "Baseline looks like a genuine pre-change capture (" +
                  std::to_string(r.contamination_hits) + " of " + std::to_string(r.decidable) +
                  " entries at Tavrin's value, threshold " + std::to_string(CONTAMINATION_THRESHOLD) + ").";
    }
    return r;
  } catch (...) {
    // A content error that throws during the evaluation is reported as invalid_snapshot, which
    // keeps the promise that this function never throws.
    return unavailable_report("invalid_snapshot");
  }
}

bool is_contaminated() {
  IntegrityReport r = baseline_integrity();
  return r.available && r.contaminated;
}

// The order of the stock list matters here: classification and the sensitive check accept any
// entry, but only the first one is ever written.
std::optional<Json> stock_target(const TweakSurfaceEntry& entry) {
  if (entry.stock.empty()) return std::nullopt;
  return entry.stock.front();
}

bool sensitive_value_allowed(const TweakSurfaceEntry& entry, const Json& want) {
  // A sensitive row accepts stock values only, so even our own value from a clean baseline is
  // refused unless the row also lists it as stock.
  if (!entry.sensitive) return true;
  for (const Json& s : entry.stock)
    if (value_matches(want, s)) return true;
  return false;
}

RestoreTarget resolve_restore_target(const TweakSurfaceEntry& entry, const Json& want,
                                     const IntegrityReport& integrity) {
  // Both conditions must hold before a captured value is replaced. With stock 0, our value 1 and 1
  // captured, a contaminated baseline gives 0 from "stock_table", while a clean one gives 1 from
  // "baseline". Stock and foreign values go back as captured either way.
  if (!integrity.contaminated || classify_baseline_value(entry, want) != TRUST_TAVRIN)
    return {true, want, "baseline", ""};
  std::optional<Json> fallback = stock_target(entry);
  // With no default to fall back on, the target is unavailable and the callers leave the setting
  // as it stands, rather than writing our own value back as the original.
  if (!fallback)
    return {false, Json(nullptr), "",
            "baseline holds Tavrin's own value and the catalog lists no Windows default for this setting"};
  return {true, *fallback, "stock_table",
          "baseline recorded Tavrin's own value " + core::message_literal(want) +
              " as pristine; restoring the documented Windows default " + core::message_literal(*fallback) +
              " instead"};
}

bool has_registry_ids(const std::vector<std::string>& ids) {
  std::optional<Json> doc = parse_file();
  if (!doc) return false;
  static const Json empty = Json::object();
  const Json* reg = &empty;
  if (doc->is_object()) {
    auto it = doc->find("reg");
    if (it != doc->end()) {
      // A reg section of the wrong shape fails at once, while an absent one counts as empty and
      // then fails for any requested id.
      if (!it->is_object()) return false;
      reg = &*it;
    }
  }
  for (const std::string& id : ids) {
    auto it = reg->find(id);
    // Only the record is checked, not its value field: an id can pass here and still be reported
    // as unavailable by restore_registry_ids.
    if (it == reg->end() || !it->is_object()) return false;
  }
  return true;
}

bool capture_if_needed() {
  // An existing file is never replaced, even one that does not parse, because a later capture
  // could record settings already changed and pass them off as the original state.
  if (exists()) return false;
  Json snap = Json::object();
  Json reg = Json::object(), svc = Json::object(), tcp = Json::object();
  std::vector<std::string> unreadable;
  for (const TweakSurfaceEntry& e : ts::TWEAK_SURFACE) {
    if (e.is_service()) {
      std::optional<Json> start = read_captured(ts::HKLM, service_key(e.service), "Start");
      if (!start) {
        // Skipping the record keeps "could not be read" apart from "absent". The id is kept for
        // the warning below, in the journal's key form.
        unreadable.push_back("svc:" + e.id);
        continue;
      }
      Json rec = Json::object();
      rec["service"] = e.service;
      rec["start"] = std::move(*start);
      svc[e.id] = std::move(rec);
    } else {
      core::RegistryRead r = ts::read_reg_tristate(e);
      if (r.state == core::READ_UNREADABLE) {
        unreadable.push_back(e.id);
        continue;
      }
      Json rec = Json::object();
      // Hive, path and name are written for information; the write-back takes its place from the
      // catalog row and does not read them.
      rec["hive"] = e.hive == ts::HKLM ? "HKLM" : "HKCU";
      rec["path"] = e.path;
      rec["name"] = e.name;
      rec["value"] = r.state == core::READ_VALUE ? ts::registry_json(r.value) : absent();
      reg[e.id] = std::move(rec);
    }
  }
  {
    auto& registry = pf::registry();
    auto base = registry.open_key(ts::HKLM, ts::TCP_IFACE_BASE, pf::reg::key_read);
    // If the key does not open, tcp is still written, as an empty object.
    if (base.ok()) {
      for (std::uint32_t index = 0;; ++index) {
        auto name = registry.enum_key(base.value, index);
        // Enumeration goes up by index until a call returns no name, which ends the loop.
        if (!name.ok()) break;
        Json rec = Json::object();
        for (const char* v : kTcpValues) {
          if (std::optional<Json> value = read_captured(ts::HKLM, tcp_key(name.value), v))
            rec[v] = std::move(*value);
          else
            unreadable.push_back("tcp:" + name.value + ":" + v);
        }
        // Stored even when a value could not be read. The record then lacks that field, and
        // restore reports just that one value as unavailable.
        tcp[name.value] = std::move(rec);
      }
    }
  }
  if (!unreadable.empty())
    log(Level::warning, "Pristine capture left out " + std::to_string(unreadable.size()) +
                            " value(s) it could not read: " + join(unreadable));
  // Sizes are taken before the moves below, after which the three objects no longer hold their
  // content.
  const std::size_t counts[] = {reg.size(), svc.size(), tcp.size()};
  snap["reg"] = std::move(reg);
  snap["svc"] = std::move(svc);
  snap["tcp"] = std::move(tcp);
  try {
    core::JsonWriteOptions options;
    options.indent = 2;
    // A failed write throws. Both handlers log it and return false, so the caller does not take
    // the capture as done.
    core::safe_write::write_json(file_path(), snap, true, core::safe_write::Fsync::strict, options);
  } catch (const std::exception& e) {
    log(Level::warning, std::string("Pristine capture failed: ") + e.what());
    return false;
  } catch (...) {
    log(Level::warning, "Pristine capture failed: unknown error");
    return false;
  }
  log(Level::info, "Pristine baseline captured (" + std::to_string(counts[0]) + " reg, " +
                       std::to_string(counts[1]) + " svc, " + std::to_string(counts[2]) + " tcp iface).");
  // This check only adds a warning: a contaminated capture stays on disk and the function still
  // returns true. Restore makes its own judgement later.
  try {
    IntegrityReport integrity = baseline_integrity(snap);
    if (integrity.contaminated) log(Level::warning, "Pristine capture is NOT pristine: " + integrity.message);
  } catch (const std::exception& e) {
    log(Level::warning, std::string("Pristine capture integrity check failed: ") + e.what());
  }
  return true;
}

void to_json(Json& j, const RegistryRestoreReport& r) {
  j = Json::object();
  j["ok"] = r.ok;
  // A set reason means the file could not be used, so the short form is written, without the
  // sensitive, contamination and unavailable fields. Readers must not expect those keys then.
  if (!r.reason.empty()) {
    j["reason"] = r.reason;
    j["attempted"] = r.attempted;
    j["restored"] = r.restored;
    j["restored_ids"] = r.restored_ids;
    j["failed"] = r.failed;
    return;
  }
  j["attempted"] = r.attempted;
  j["restored"] = r.restored;
  j["restored_ids"] = r.restored_ids;
  j["failed"] = r.failed;
  j["refused_sensitive"] = r.refused_sensitive;
  j["baseline_contaminated"] = r.baseline_contaminated;
  j["baseline_message"] = r.baseline_message;
  j["restored_from_stock_table"] = r.restored_from_stock_table;
  j["unavailable"] = r.unavailable;
}

RegistryRestoreReport restore_registry_ids(const std::vector<std::string>& ids) {
  // The set drops duplicate ids and gives a sorted order, so each setting is written at most once
  // per call.
  std::set<std::string> kept;
  for (const std::string& id : ids)
    if (const TweakSurfaceEntry* e = ts::find_entry(id); e && !e->is_service()) kept.insert(id);
  RegistryRestoreReport r;
  Snapshot snap = read_snapshot();
  if (!snap.doc) {
    r.reason = snap.reason;
    // With no usable file every kept id counts as failed, while attempted stays 0 and ok stays
    // false.
    r.failed.assign(kept.begin(), kept.end());
    return r;
  }
  // Judges the document already read instead of the file, so the verdict belongs to the very
  // values written below.
  const IntegrityReport integrity = baseline_integrity(*snap.doc);
  const Json& reg = section(*snap.doc, "reg");
  // Counts every kept id before the checks, unlike restore, which counts only the values that
  // reach write_back.
  r.attempted = static_cast<int>(kept.size());
  for (const std::string& id : kept) {
    // The lookup cannot fail here, since kept holds only ids that find_entry has already found.
    const TweakSurfaceEntry& e = *ts::find_entry(id);
    auto rec = reg.find(id);
    // No record at all counts as failed; a record without its value is listed as unavailable
    // instead, with a reason.
    if (rec == reg.end() || !rec->is_object()) {
      r.failed.push_back(id);
      continue;
    }
    if (!rec->contains("value")) {
      r.unavailable.push_back(Json{{"id", id}, {"reason", NO_VALUE_REASON}});
      log(Level::warning, "Pristine restore left " + id + " unchanged: " + NO_VALUE_REASON);
      continue;
    }
    RestoreTarget target = resolve_restore_target(e, (*rec)["value"], integrity);
    if (!target.available) {
      r.unavailable.push_back(Json{{"id", id}, {"reason", target.reason}});
      log(Level::warning, "Pristine restore left " + id + " unchanged: " + target.reason);
      continue;
    }
    // Listed before the write, so an id can appear here and in failed as well.
    if (target.source == "stock_table") {
      r.restored_from_stock_table.push_back(id);
      log(Level::warning, "Pristine restore of " + id + ": " + target.reason);
    }
    // Tests the chosen target, not the captured value, so a sensitive setting whose captured value
    // was replaced by its Windows default passes.
    if (!sensitive_value_allowed(e, target.value)) {
      r.refused_sensitive.push_back(id);
      log(Level::warning, "Pristine restore refused " + id + ": the captured value " +
                              core::message_literal(target.value) +
                              " is not a Windows default of this security setting");
      continue;
    }
    if (write_back(id, target.value)) {
      r.restored_ids.push_back(id);
    } else {
      r.failed.push_back(id);
    }
  }
  r.restored = static_cast<int>(r.restored_ids.size());
  // Refused sensitive values do not clear ok, so a caller that wants to know whether everything
  // was put back must also read refused_sensitive.
  r.ok = r.failed.empty() && r.unavailable.empty();
  r.baseline_contaminated = integrity.contaminated;
  r.baseline_message = integrity.message;
  return r;
}

void to_json(Json& j, const RestoreReport& r) {
  j = Json::object();
  j["ok"] = r.ok;
  // As above, a set reason gives the short form; restored is 0 in it, because nothing was tried.
  if (!r.reason.empty()) {
    j["reason"] = r.reason;
    j["restored"] = r.restored;
    return;
  }
  j["restored"] = r.restored;
  j["attempted"] = r.attempted;
  j["failed"] = r.failed;
  j["ignored"] = r.ignored;
  j["refused_sensitive"] = r.refused_sensitive;
  j["baseline_contaminated"] = r.baseline_contaminated;
  j["baseline_verdict"] = r.baseline_verdict;
  j["baseline_message"] = r.baseline_message;
  j["restored_from_stock_table"] = r.restored_from_stock_table;
  j["unavailable"] = r.unavailable;
}

RestoreReport restore() {
  RestoreReport r;
  Snapshot snap = read_snapshot();
  if (!snap.doc) {
    r.reason = snap.reason;
    return r;
  }
  const IntegrityReport integrity = baseline_integrity(*snap.doc);
  // Contamination does not stop the restore; it only changes which value each setting gets.
  if (integrity.contaminated) log(Level::warning, integrity.message);

  // Walks the file's records, not the catalog, so a setting the capture left out entirely is
  // neither touched nor reported. A failed write does not stop the loop or undo earlier ones.
  for (const auto& [id, rec] : section(*snap.doc, "reg").items()) {
    const TweakSurfaceEntry* e = ts::find_entry(id);
    // An id the catalog does not know, a service id filed under reg and a record of the wrong
    // shape are only counted.
    if (!e || e->is_service() || !rec.is_object()) {
      ++r.ignored;
      continue;
    }
    if (!rec.contains("value")) {
      r.unavailable.push_back(Json{{"id", id}, {"reason", NO_VALUE_REASON}});
      continue;
    }
    RestoreTarget target = resolve_restore_target(*e, rec["value"], integrity);
    if (!target.available) {
      r.unavailable.push_back(Json{{"id", id}, {"reason", target.reason}});
      continue;
    }
    if (target.source == "stock_table") r.restored_from_stock_table.push_back(id);
    if (!sensitive_value_allowed(*e, target.value)) {
      r.refused_sensitive.push_back(id);
      continue;
    }
    // Counted only now, after every check, so attempted is the number of write_back calls.
    ++r.attempted;
    if (write_back(id, target.value)) {
      ++r.restored;
    } else {
      r.failed.push_back(id);
    }
  }

  for (const auto& [id, rec] : section(*snap.doc, "svc").items()) {
    const TweakSurfaceEntry* e = ts::find_entry(id);
    if (!e || !e->is_service() || !rec.is_object()) {
      ++r.ignored;
      continue;
    }
    if (!rec.contains("start")) {
      r.unavailable.push_back(Json{{"id", id}, {"reason", NO_VALUE_REASON}});
      continue;
    }
    RestoreTarget target = resolve_restore_target(*e, rec["start"], integrity);
    if (!target.available) {
      r.unavailable.push_back(Json{{"id", id}, {"reason", target.reason}});
      continue;
    }
    if (target.source == "stock_table") r.restored_from_stock_table.push_back(id);
    // Unlike a registry row, where the absent marker leads to a delete, a service's Start value is
    // never deleted.
    if (target.value == absent()) continue;  // the service did not exist; nothing to put back
    // Accepts looser forms from the file, such as the text "2" or 2.0. A value with no
    // whole-number reading is counted as ignored.
    std::optional<std::int64_t> start = to_int(target.value);
    if (!start) {
      ++r.ignored;
      continue;
    }
    // Windows defines start types 0 (boot) to 4 (disabled); anything outside is refused rather
    // than written.
    if (*start < 0 || *start > 4) {
      r.refused_sensitive.push_back("svc:" + id);
      continue;
    }
    ++r.attempted;
    // Passes the converted number, not the file's own value, so a text "2" is typed as a whole
    // number and can go into a REG_DWORD.
    if (write_back("svc:" + id, Json(*start))) {
      ++r.restored;
    } else {
      r.failed.push_back(id);
    }
  }

  for (const auto& [name, rec] : section(*snap.doc, "tcp").items()) {
    // owned_target would refuse such a name as well; testing here counts it as ignored instead of
    // failed.
    if (!interface_name_ok(name) || !rec.is_object()) {
      ++r.ignored;
      continue;
    }
    for (const char* v : kTcpValues) {
      // Serves both as the journal key for write_back and as the id in the report, so it must keep
      // the form owned_target takes apart.
      const std::string label = "tcp:" + name + ":" + v;
      if (!rec.contains(v)) {
        r.unavailable.push_back(Json{{"id", label}, {"reason", NO_VALUE_REASON}});
        continue;
      }
      Json value = rec[v];
      // These values have no catalog row, so the fallback is made here: on a contaminated baseline
      // a captured 1 becomes the absent marker and the value is deleted. On a clean one the 1 is
      // written back.
      if (integrity.contaminated && value_matches(value, Json(TCP_TAVRIN_VALUE))) {
        value = absent();
        r.restored_from_stock_table.push_back(label);
      }
      // Runs after the replacement above, so that result passes as absent. A captured 2, for
      // instance, is refused.
      if (!value_matches(value, Json(0)) && !value_matches(value, Json(1)) &&
          !value_matches(value, absent())) {
        r.refused_sensitive.push_back(label);
        continue;
      }
      // Both values are whole numbers in Windows: a matching text or truth value goes back as one.
      if (value != absent()) value = value_matches(value, Json(0)) ? Json(0) : Json(1);
      ++r.attempted;
      if (write_back(label, value)) {
        ++r.restored;
      } else {
        r.failed.push_back(label);
      }
    }
  }

  // Refusals are logged once for all three sections, while write_back logs its own failures one by
  // one.
  if (!r.refused_sensitive.empty())
    log(Level::warning, "Pristine restore refused " + std::to_string(r.refused_sensitive.size()) +
                            " value(s) that are not a Windows state: " + join(r.refused_sensitive));
  if (!r.unavailable.empty())
    log(Level::warning, "Pristine restore left " + std::to_string(r.unavailable.size()) +
                            " setting(s) unchanged for want of a trustworthy value.");
  // Ignored records and refused values leave ok true; failed writes and unavailable values clear
  // it.
  r.ok = r.failed.empty() && r.unavailable.empty();
  r.baseline_contaminated = integrity.contaminated;
  r.baseline_verdict = integrity.verdict;
  r.baseline_message = integrity.message;
  return r;
}

}  // namespace tavrin::protect::pristine
