/*
 * Judges from a tweak's own record, and a system descriptor if given, whether the tweak may be
 * tested. evaluate() reads hazard flags, required answers, the rollback claim, applicability and
 * review flags in that order, collecting findings instead of stopping at the first. The verdict
 * comes from the rule lists: a blocking rule outweighs a review rule, and applicability is kept
 * apart from both. Doubtful input counts against the tweak, whether it is an unreadable flag, a
 * missing answer or an unverifiable requirement. partition() applies the same judgement to a list
 * and sorts it by verdict.
 */
#include "learn/tweak_safety.h"

#include <cmath>

#include "core/json_values.h"
#include "core/log_hook.h"
#include "core/text.h"

namespace tavrin::learn::tweak_safety {

namespace {

constexpr const char* kLogger = "tweak_safety";

const Json& null_json() {
  // Static, so field() can return a reference for an absent key that stays valid after the call.
  static const Json n = nullptr;
  return n;
}

// The member `key` of a map, or null.
const Json& field(const Json& map, std::string_view key) {
  if (!map.is_object()) return null_json();
  auto it = map.find(key);
  return it == map.end() ? null_json() : *it;
}

// A hazard or review flag: the top level when the key is there, else the
// nested `safety` map.
const Json& flag_value(const Json& tweak, std::string_view flag) {
  // Presence decides, so a top-level null also counts as there and the nested map is not
  // consulted.
  if (tweak.contains(flag)) return tweak.at(std::string(flag));
  return field(field(tweak, "safety"), flag);
}

// A requirement's or a system field's values: a list's items, or the value alone.
std::vector<std::string> values_of(const Json& v) {
  std::vector<std::string> out;
  // The list [10, 11] gives "10" and "11"; the single value "Windows 11" gives one text.
  if (v.is_array()) {
    for (const auto& item : v) out.push_back(render(item));
  } else {
    out.push_back(render(v));
  }
  return out;
}

// Links a key of the tweak to the system key that must satisfy it, with the label used in
// messages.
struct Requirement {
  const char* need;
  const char* have;
  const char* label;
};
// Checked in this order, and the first unmet entry supplies the reason.
constexpr Requirement kRequirements[] = {
    {"required_hardware", "hardware", "hardware"},
    {"required_software", "software", "software"},
    {"compatible_os", "os_version", "OS version"},
    {"compatible_games", "game", "game"},
};

// Why the tweak does not apply to `system`, or none when it does. An
// unverifiable requirement does not apply.
std::optional<std::string> not_applicable(const Json& tweak, const Json& system) {
  if (!system.is_null() && !system.is_object())
    return "the supplied system descriptor is a " + core::kind_name(system) +
           ", not a mapping, so no requirement could be checked";
  // A tweak without requirements applies even when no system is known. The known_incompatible
  // check is passed over here, as it has no system texts to search.
  if (system.is_null()) {
    for (const auto& r : kRequirements)
      if (declared(tweak, r.need))
        return std::string(
            "the tweak declares requirements but no system was supplied to check them against");
    return std::nullopt;
  }
  for (const auto& r : kRequirements) {
    if (!declared(tweak, r.need)) continue;
    const Json& need = field(tweak, r.need);
    // A system that does not state the field cannot prove the requirement, so silence counts as
    // not met.
    if (!declared(system, r.have))
      return std::string(r.label) + " requirement " + render(need) + " could not be verified";
    // The system's values are lowercased and joined with spaces, so one search covers them all:
    // ["A1", "B2"] becomes "a1 b2".
    std::string have;
    for (const auto& v : values_of(field(system, r.have))) {
      if (!have.empty()) have += ' ';
      have += core::text::lower(v);
    }
    bool met = false;
    // One match is enough, and it is a substring match. With compatible_os ["10", "11"] and
    // os_version "Windows 11", "10" is not found but "11" is, so the requirement is met.
    for (const auto& want : values_of(need))
      met = met || have.find(core::text::lower(want)) != std::string::npos;
    if (!met)
      return std::string(r.label) + " requirement " + render(need) + " not met by " +
             render(field(system, r.have));
  }
  const Json& incompatible = field(tweak, "known_incompatible");
  // Other types, null included, name no condition and are ignored.
  if (incompatible.is_array() || incompatible.is_string()) {
    std::vector<std::string> texts;  // every text value of the system, in order
    // Looks at texts directly under the system map and inside its lists; numbers and nested maps
    // are not searched.
    for (const auto& [k, v] : system.items()) {
      if (v.is_string()) texts.push_back(core::text::lower(v.get<std::string>()));
      if (v.is_array())
        for (const auto& item : v)
          if (item.is_string()) texts.push_back(core::text::lower(item.get<std::string>()));
    }
    // Each condition is sought inside each text separately, ignoring case: "overlay" matches a
    // software entry "Game Overlay" and makes the tweak inapplicable.
    for (const auto& condition : values_of(incompatible)) {
      const std::string folded = core::text::lower(condition);
      for (const auto& t : texts)
        if (t.find(folded) != std::string::npos) return "known incompatible condition present: " + condition;
    }
  }
  return std::nullopt;
}

}  // namespace

// The returned names also serve as the keys of the map partition() builds, so both must stay in
// step.
std::string_view to_string(Verdict verdict) {
  switch (verdict) {
    case Verdict::block:
      return BLOCK;
    case Verdict::manual_review:
      return MANUAL_REVIEW;
    case Verdict::allow:
      break;
  }
  return ALLOW;
}

std::string render(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  // The replace handler substitutes invalid UTF-8 instead of throwing, so a badly encoded record
  // can still be named in a message.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Asks whether a value is present and not empty: null, false, 0, "", [] and {} count as
// undeclared. A text such as "no" counts as declared, unlike in read_flag().
bool declared(const Json& record, std::string_view key) {
  const Json& v = field(record, key);
  switch (v.type()) {
    case Json::value_t::null:
      return false;
    case Json::value_t::boolean:
      return v.get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return v.get<double>() != 0;
    case Json::value_t::string:
    case Json::value_t::array:
    case Json::value_t::object:
      // The second test is needed because empty() on a JSON string is false even for a text of no
      // characters.
      return !v.empty() && !(v.is_string() && v.get<std::string>().empty());
    default:
      return true;
  }
}

// Reads a hazard or review flag three ways, so that an odd value is not mistaken for a clear one.
// An absent flag arrives as null and reads as clear.
FlagReading read_flag(const Json& value) {
  if (value.is_null()) return FlagReading::clear;
  if (value.is_boolean()) return value.get<bool>() ? FlagReading::flagged : FlagReading::clear;
  if (value.is_string()) {
    // Case and surrounding blanks do not matter: " Yes " becomes "yes" and is flagged, while
    // "maybe" cannot be interpreted.
    const std::string t = core::text::lower(core::text::trim(value.get<std::string>()));
    if (t.empty() || t == "false" || t == "no" || t == "0") return FlagReading::clear;
    if (t == "true" || t == "yes" || t == "1") return FlagReading::flagged;
    return FlagReading::uninterpretable;
  }
  if (value.is_number()) {
    const double d = value.get<double>();
    return d == 0 ? FlagReading::clear : FlagReading::flagged;  // NaN is not zero
  }
  // Lists and maps end here, even empty ones.
  return FlagReading::uninterpretable;
}

void to_json(Json& j, const SafetyResult& r) {
  j = Json::object();
  j["tweak_id"] = r.tweak_id;
  j["verdict"] = std::string(to_string(r.verdict));
  Json reasons = Json::array();
  // Only the text is written, not the reason's kind. The cause of an inapplicable tweak is found
  // here too, as it has no member of its own.
  for (const auto& reason : r.reasons) reasons.push_back(reason.text);
  j["reasons"] = std::move(reasons);
  j["blocking_rules"] = r.blocking_rules;
  j["review_rules"] = r.review_rules;
  j["applicable"] = r.applicable;
  j["testable"] = r.testable;
}

SafetyResult evaluate(const Json& tweak_in, const Json& system) {
  static const Json empty = Json::object();
  // A record that is not a map is judged as an empty one, so each required answer counts as
  // undeclared.
  const Json& tweak = tweak_in.is_object() ? tweak_in : empty;
  SafetyResult r;
  r.tweak_id = declared(tweak, "tweak_id") ? render(tweak.at("tweak_id"))
               : declared(tweak, "name")   ? render(tweak.at("name"))
                                           : std::string("<unnamed>");
  // Adds the rule and its reason together, so a block never appears without an explanation.
  auto block = [&](std::string_view flag, std::string text) {
    r.blocking_rules.emplace_back(flag);
    r.reasons.push_back({ReasonKind::blocked, std::move(text)});
  };
  for (const Rule& rule : HARD_RULES) {
    const Json& v = flag_value(tweak, rule.flag);
    switch (read_flag(v)) {
      case FlagReading::clear:
        break;
      case FlagReading::flagged:
        block(rule.flag, "BLOCKED: " + std::string(rule.text));
        break;
      case FlagReading::uninterpretable:
        // An unreadable value such as "maybe" blocks like a flagged one, but the reason quotes it
        // so the record can be corrected.
        block(rule.flag, "BLOCKED: " + std::string(rule.text) + " — declared as " + render(v) +
                             ", which this gate cannot interpret, so it is treated as the hazard");
        break;
    }
  }
  for (const Rule& rule : REQUIRED_POSITIVE) {
    const Json& v = field(tweak, rule.flag);
    // Only the JSON value true passes. The text "yes" or the number 1 blocks here, although
    // read_flag() would accept either as set.
    if (v.is_boolean() && v.get<bool>()) continue;
    if (v.is_null()) {
      block(rule.flag, "BLOCKED: " + std::string(rule.text) +
                           " (undeclared — an unanswered safety question is a refusal, not a pass)");
    } else {
      block(rule.flag, "BLOCKED: " + std::string(rule.text));
    }
  }
  // Applies only to a claim of exactly true, and uses declared(), so an empty rollback text is no
  // method either.
  if (field(tweak, "reversible") == Json(true) && !declared(tweak, "rollback_method")) {
    block("rollback_method",
          "BLOCKED: claims to be reversible but names no rollback method; an unverifiable claim of "
          "reversibility is "
          "worth less than an honest 'no'");
  }
  try {
    r.not_applicable = not_applicable(tweak, system);
  } catch (...) {
    // A check that failed counts as not applicable, which also keeps the tweak from being
    // testable.
    r.not_applicable = "the requirements could not be checked";
  }
  r.applicable = !r.not_applicable;
  if (r.not_applicable)
    r.reasons.push_back({ReasonKind::not_applicable, "NOT APPLICABLE: " + *r.not_applicable});
  for (const Rule& rule : REVIEW_RULES) {
    // An uninterpretable value asks for review just like a flagged one.
    if (read_flag(flag_value(tweak, rule.flag)) == FlagReading::clear) continue;
    r.review_rules.emplace_back(rule.flag);
    r.reasons.push_back({ReasonKind::review, "REVIEW: " + std::string(rule.text)});
  }
  // Depends on the rule lists alone, so an inapplicable tweak can still have the verdict allow;
  // callers must read applicable as well.
  r.verdict = !r.blocking_rules.empty() ? Verdict::block
              : !r.review_rules.empty() ? Verdict::manual_review
                                        : Verdict::allow;
  // A tweak awaiting review remains testable here; demanding the authorization is left to the
  // caller.
  r.testable = r.verdict != Verdict::block && r.applicable;
  if (r.verdict == Verdict::block) {
    std::string flags;
    for (const auto& f : r.blocking_rules) flags += (flags.empty() ? "" : ", ") + f;
    core::log_hook::emit(core::log_hook::Level::info, kLogger,
                         "tweak_safety: " + r.tweak_id + " BLOCKED (" + flags + ")");
  }
  return r;
}

Json partition(const Json& tweaks, const Json& system) {
  Json out = Json::object();
  out[std::string(ALLOW)] = Json::array();
  out[std::string(MANUAL_REVIEW)] = Json::array();
  out[std::string(BLOCK)] = Json::array();
  // The three keys already exist, so a caller can index them even when the input is not a list.
  if (!tweaks.is_array()) return out;
  for (const auto& t : tweaks) {
    const SafetyResult r = evaluate(t, system);
    Json entry = Json::object();
    entry["tweak"] = t;
    entry["safety"] = r;
    // Sorted by verdict only: an inapplicable tweak with no findings lands under allow, with
    // applicable false in its safety entry.
    out[std::string(to_string(r.verdict))].push_back(std::move(entry));
  }
  return out;
}

}  // namespace tavrin::learn::tweak_safety
