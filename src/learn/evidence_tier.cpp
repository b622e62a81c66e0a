/*
 * Builds fidelity records, which say how strong a measurement is and where it came from, and
 * answers which conclusions such a record supports and what a recommendation grade means.
 * `fidelity` checks the fields one by one, then checks them against each other, and refuses a
 * contradictory combination with InvalidFidelity. `allows` looks up the record's tier rank in the
 * conclusion's row of permissions. The query functions are noexcept and turn bad input into an
 * answer, whereas the builder throws. No mutable state is shared, so the calls need no order
 * beyond building a record before asking about it.
 */
#include "learn/evidence_tier.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <new>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_values.h"
#include "core/text.h"
#include "tavrin/platform/utf16.h"

namespace tavrin::learn::evidence_tier {
namespace {

using core::kind_name;
using core::message_literal;

// Text that is not well-formed UTF-8 has no characters to count or check: an
// input the builder cannot interpret, which it turns into its own refusal.
class UnreadableText : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

template <std::size_t N>
bool member_of(const std::array<std::string_view, N>& set, std::string_view value) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

// Whether `v` is the text `s`.
bool is(const Json& v, std::string_view s) { return v.is_string() && v.get_ref<const std::string&>() == s; }

// Marked noreturn so that checkers such as `one_of` and `strict_boolean` can end in a refusal
// without a return value.
[[noreturn]] void refuse(const std::string& message) { throw InvalidFidelity(message); }

// A text value as text; anything else is refused by its kind.
std::string text_of(const std::string& field, const Json& value) {
  if (!value.is_string()) refuse(field + " must be a string, got " + kind_name(value));
  const std::string& s = value.get_ref<const std::string&>();
  // Checked before any counting, because `characters` relies on well-formed input. The separate
  // exception type lets `fidelity` report this as "unicode_error".
  if (!platform::utf16::valid_utf8(s)) throw UnreadableText(field + " is not well-formed UTF-8");
  return s;
}

// Characters (code points) of well-formed UTF-8.
std::size_t characters(std::string_view s) {
  // Counts the bytes that are not continuation bytes (10xxxxxx). An "é" is stored as C3 A9: the
  // first byte counts, the second does not, giving 1.
  return static_cast<std::size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Bytes of 128 and above pass, so the parts of multi-byte characters are not mistaken for control
// characters.
bool control(unsigned char c) { return c < 32 || c == 127; }

void refuse_control(const std::string& field, unsigned char c) {
  char code[8];
  // Four hex digits and the terminator fit the buffer; a tab, value 9, is shown as U+0009.
  std::snprintf(code, sizeof code, "%04X", static_cast<unsigned>(c));
  refuse(field + " contains a control character (U+" + code + ")");
}

void refuse_length(const std::string& field, std::size_t length, std::size_t limit) {
  refuse(field + " is " + std::to_string(length) + " characters; the limit is " + std::to_string(limit));
}

template <std::size_t N>
std::string one_of(const std::string& field, const Json& value, const std::array<std::string_view, N>& set) {
  std::string s = text_of(field, value);
  if (member_of(set, s)) return s;
  // Sorted so that the message does not depend on the order of the table.
  std::vector<std::string> sorted(set.begin(), set.end());
  std::sort(sorted.begin(), sorted.end());
  std::string members;
  for (const std::string& m : sorted) members += (members.empty() ? "" : ", ") + m;
  refuse(field + "=" + message_literal(value) + " is not one of " + members);
}

std::string identifier(const std::string& field, const Json& value) {
  // Trimming precedes the checks and the trimmed text is what gets returned, so surrounding blanks
  // count neither toward the limit nor as a difference between two ids.
  const std::string s = core::text::trim(text_of(field, value));
  if (s.empty()) refuse(field + " is empty");
  if (const std::size_t n = characters(s); n > MAX_ID_LEN) refuse_length(field, n, MAX_ID_LEN);
  for (const char c : s)
    if (control(static_cast<unsigned char>(c))) refuse_control(field, static_cast<unsigned char>(c));
  return s;
}

// Unlike an identifier, this text is kept untrimmed, may be empty, and may hold line breaks and
// tabs.
std::string free_text(const std::string& field, const Json& value) {
  std::string s = text_of(field, value);
  if (const std::size_t n = characters(s); n > MAX_TEXT_LEN) refuse_length(field, n, MAX_TEXT_LEN);
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (control(u) && c != '\n' && c != '\r' && c != '\t') refuse_control(field, u);
  }
  return s;
}

Json strict_boolean(const std::string& field, const Json& value) {
  // Null is kept as it is, because "not known" must stay distinct from false: the policy rule in
  // `build` reacts to false alone.
  if (value.is_null() || value.is_boolean()) return value;
  refuse(field + " must be True, False or None (absent), got " + kind_name(value) + " " +
         message_literal(value) + " — a string or number here would be coerced silently");
}

Json clean_sources(const Json& value) {
  if (!value.is_array())
    refuse("sources must be a list or tuple, got " + kind_name(value) +
           " (a str would iterate as characters, a dict as keys, a generator would empty)");
  // The size is checked before the entries, so an oversized list is refused without examining
  // them.
  if (value.size() > MAX_SOURCES)
    refuse("sources has " + std::to_string(value.size()) + " entries; the limit is " +
           std::to_string(MAX_SOURCES));
  Json out = Json::array();
  std::set<std::string> seen;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const std::string field = "sources[" + std::to_string(i) + "]";
    std::string id = identifier(field, value[i]);
    // Duplicates are judged on the cleaned ids, so "a" and " a" collide.
    if (!seen.insert(id).second)
      refuse(field + "=" + message_literal(Json(id)) +
             " is a duplicate — a source listed twice makes provenance untraceable");
    out.push_back(std::move(id));
  }
  return out;
}

// A given (non-null) value checked by `check`, or null.
template <typename Check>
Json optional_field(const Json& value, Check check) {
  return value.is_null() ? Json() : Json(check(value));
}

// The order matters: type_error derives from nlohmann's general exception class and would be
// reported as "json_error" if that were tested first.
std::string failure_kind(const std::exception& e) {
  if (dynamic_cast<const UnreadableText*>(&e)) return "unicode_error";
  if (dynamic_cast<const nlohmann::json::type_error*>(&e)) return "type_error";
  if (dynamic_cast<const nlohmann::json::exception*>(&e)) return "json_error";
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "memory_error";
  return "runtime_error";
}

// Fields are first checked alone, so the cross-field rules below can rely on known values. The
// first broken rule raises, which means the order of the rules decides which message is reported
// when several are broken.
Json build(const Json& tier_value, const Json& sources_value, const Json& effect_value,
           const Json& attribution_value, const FidelityOptions& o) {
  const std::string tier = one_of("tier", tier_value, TIERS);
  const std::string attested = one_of("attested", o.attested, ATTESTATIONS);
  const std::string attribution = one_of("attribution", attribution_value, ATTRIBUTIONS);
  Json sources = clean_sources(sources_value);
  const Json effect =
      optional_field(effect_value, [](const Json& v) { return one_of("effect_signal", v, EFFECT_SIGNALS); });
  const Json mode =
      optional_field(o.capture_mode, [](const Json& v) { return one_of("capture_mode", v, CAPTURE_MODES); });
  const Json reason =
      optional_field(o.capture_reason, [](const Json& v) { return free_text("capture_reason", v); });
  const Json limit =
      optional_field(o.limit_code, [](const Json& v) { return one_of("limit_code", v, LIMITS); });
  const Json degraded =
      optional_field(o.degraded_from, [](const Json& v) { return one_of("degraded_from", v, TIERS); });
  const Json verified = strict_boolean("policy_verified", o.policy_verified);

  // The dereference relies on TIER_RANK having a row for each member of TIERS; a tier added to one
  // table must be added to the other.
  const int rank = *rank_of(tier);
  const int frames_rank = *rank_of(TIER_FRAMES_ETW);
  const std::string tier_text = message_literal(Json(tier));
  if (rank < frames_rank && limit.is_null())
    refuse("tier " + tier_text +
           " is below 't1_frames_etw' and no limit_code was given — an unexplained downgrade "
           "is the silent absence this contract exists to prevent");
  // Together with the rule above, a limit is required below the frames rank and forbidden exactly
  // at it. A tier ranked higher would be free to carry one or not.
  if (rank == frames_rank && !limit.is_null())
    refuse("tier " + tier_text + " carries limit_code=" + message_literal(limit) +
           ": frames were captured, so nothing limited them");
  if (tier == TIER_NONE && !sources.empty())
    refuse("tier 't0_none' means nothing was collected, but " + std::to_string(sources.size()) +
           " source(s) were listed");
  // With the previous rule this ties the source list to the tier: it is empty for 't0_none' and
  // non-empty otherwise.
  if (tier != TIER_NONE && sources.empty())
    refuse("tier " + tier_text +
           " claims a measurement but lists no sources — a number with no producer cannot be "
           "traced");
  if (is(effect, EFFECT_FRAMETIME) && rank < frames_rank)
    refuse(
        "effect_signal='presentmon.frametime' requires tier 't1_frames_etw'; no system counter produces a "
        "frame "
        "time");
  // The rule runs one way: a record attested by a user marker may still carry another effect
  // signal or none.
  if (is(effect, EFFECT_USER_MARKER) && attested != ATTEST_USER_MARKER)
    refuse("effect_signal='user_marker' requires attested='user_marker' — the signal IS the attestation");
  // An absent verdict passes. A false one needs a limit code, which the frames rank forbids, so
  // policy_verified=false with tier 't1_frames_etw' is refused whichever limit is given.
  if (verified.is_boolean() && !verified.get<bool>() && !is(limit, LIMIT_POLICY_UNVERIFIED))
    refuse("policy_verified is False but limit_code is " + message_literal(limit) +
           "; an unverifiable capture policy must be recorded as 'capture_policy_unverified'");
  // A missing limit is refused here too, since null matches neither code. The policy code is
  // accepted beside the anti-cheat one because the previous rule demands it when verification
  // failed.
  if (is(mode, "blocked_kernel_ac") && !is(limit, LIMIT_KERNEL_ANTICHEAT) &&
      !is(limit, LIMIT_POLICY_UNVERIFIED))
    refuse("capture_mode='blocked_kernel_ac' with limit_code=" + message_literal(limit) +
           ": the anti-cheat is what blocked capture, so any other limit would offer the user a remedy that "
           "cannot "
           "work");
  // The converse of the rule above: a mode that did not block on an anti-cheat cannot name one as
  // its limit.
  if ((is(mode, "no_kernel_ac") || is(mode, "verified_allowlist")) && is(limit, LIMIT_KERNEL_ANTICHEAT))
    refuse("capture_mode=" + message_literal(mode) +
           " with limit_code='kernel_anticheat': the policy did not block on an anti-cheat");
  // Equal ranks are refused as well, so naming the record's own tier as the one it degraded from
  // fails.
  if (!degraded.is_null() && *rank_of(degraded.get<std::string>()) <= rank)
    refuse("degraded_from=" + message_literal(degraded) + " is not stronger than tier=" + tier_text +
           "; nothing degraded");

  // Absent optional fields are written as null, so a built record has the same set of keys
  // whatever was given.
  return Json{{"schema", FIDELITY_SCHEMA},   {"tier", tier},
              {"attested", attested},        {"sources", std::move(sources)},
              {"effect_signal", effect},     {"attribution", attribution},
              {"capture_mode", mode},        {"capture_reason", reason},
              {"policy_verified", verified}, {"limit_code", limit},
              {"degraded_from", degraded}};
}

// The pointer refers into the CONCLUSIONS table itself, so the caller has nothing to free; null
// means the name is unknown.
const ConclusionRow* conclusion_row(std::string_view conclusion) {
  for (const ConclusionRow& row : CONCLUSIONS)
    if (row.conclusion == conclusion) return &row;
  return nullptr;
}

Allowed answer(bool ok, std::string reason) { return Allowed{ok, std::move(reason)}; }

}  // namespace

std::optional<int> rank_of(std::string_view tier) {
  for (const TierRank& t : TIER_RANK)
    if (t.tier == tier) return t.rank;
  return std::nullopt;
}

Json fidelity(const Json& tier, const Json& sources, const Json& effect_signal, const Json& attribution,
              const FidelityOptions& options) {
  try {
    return build(tier, sources, effect_signal, attribution, options);
  } catch (const InvalidFidelity&) {
    // Rethrown as it is, so a refusal keeps its own message and is not wrapped by the handler
    // below.
    throw;
  } catch (const std::exception& e) {
    throw InvalidFidelity(std::string("fidelity() refused an input it could not interpret: ") +
                          failure_kind(e) + ": " + e.what());
  } catch (...) {
    throw InvalidFidelity("fidelity() refused an input it could not interpret: unknown_error: unknown error");
  }
}

// Reads only `tier` and `effect_signal` and does not rerun the builder's rules. Each failed step
// returns a refusal with its reason, from the shape of the arguments to the permission for the
// tier.
Allowed allows(const Json& record, const Json& conclusion) noexcept {
  try {
    if (!record.is_object()) return answer(false, "not a fidelity record: " + kind_name(record));
    if (!conclusion.is_string())
      return answer(false, "conclusion must be a string, got " + kind_name(conclusion));
    const std::string& name = conclusion.get_ref<const std::string&>();
    const ConclusionRow* row = conclusion_row(name);
    if (!row)
      return answer(false, message_literal(conclusion) + " is not a conclusion this contract defines");
    const auto tier = record.find("tier");
    const Json none;
    // A missing tier is treated as null, so it gets the same refusal as a tier of the wrong kind.
    const Json& tier_value = tier == record.end() ? none : *tier;
    if (!tier_value.is_string())
      return answer(false, "the record's tier is " + kind_name(tier_value) + ", not a tier id");
    const std::optional<int> rank = rank_of(tier_value.get_ref<const std::string&>());
    if (!rank) return answer(false, message_literal(tier_value) + " is not a tier this contract defines");
    // The rank is used directly as an index, so each rank in TIER_RANK must be a valid position in
    // `by_rank`.
    const Permission& permission = row->by_rank[static_cast<std::size_t>(*rank)];
    if (!permission.allowed) return answer(false, std::string(permission.reason));
    const auto effect = record.find("effect_signal");
    // Tested after the permission, so a tier that is too weak is named as the reason even when the
    // effect signal is missing as well.
    if (member_of(REQUIRES_EFFECT_SIGNAL, name) && (effect == record.end() || effect->is_null()))
      return answer(
          false, message_literal(conclusion) +
                     " is a claim about a DEGRADATION, and this row recorded no effect signal to attribute "
                     "one to");
    return answer(true, std::string(permission.reason));
  } catch (const std::exception& e) {
    // Composing the message allocates and may itself throw; the inner handler keeps that from
    // leaving a noexcept function, which would end the process.
    try {
      return answer(false,
                    "the fidelity record could not be evaluated: " + failure_kind(e) + ": " + e.what());
    } catch (...) {
      return Allowed{};
    }
  } catch (...) {
    return Allowed{};
  }
}

// Found by nlohmann's JSON conversion through the argument's namespace. An absent grade or
// qualifier becomes null and its key stays present.
void to_json(Json& j, const GradeRecord& g) {
  j = Json{{"valid", g.valid},
           {"grade", g.grade ? Json(*g.grade) : Json()},
           {"qualifier", g.qualifier ? Json(*g.qualifier) : Json()},
           {"actionable", g.actionable},
           {"label", g.label},
           {"ui_label", g.ui_label},
           {"meaning", g.meaning}};
}

GradeRecord grade_info(const Json& grade) noexcept {
  try {
    if (!grade.is_string()) return GradeRecord{};
    const std::string& text = grade.get_ref<const std::string&>();
    // The text is split at the first dash: "x-y" gives base "x" and qualifier "y", and "x-y-z"
    // gives qualifier "y-z". Without a dash the whole text is the base.
    const std::size_t dash = text.find('-');
    const std::string_view base = std::string_view(text).substr(0, dash);
    const auto found = std::find_if(RECOMMENDATION_GRADES.begin(), RECOMMENDATION_GRADES.end(),
                                    [&](const Grade& g) { return g.grade == base; });
    if (found == RECOMMENDATION_GRADES.end()) return GradeRecord{};
    const GradeQualifier* qualifier = nullptr;
    if (dash != std::string::npos) {
      const std::string_view q = std::string_view(text).substr(dash + 1);
      for (const GradeQualifier& candidate : GRADE_QUALIFIERS)
        if (candidate.qualifier == q) qualifier = &candidate;
      // An unknown qualifier makes the whole grade invalid; falling back to the base would drop a
      // reservation the caller wrote.
      if (!qualifier) return GradeRecord{};
    }
    GradeRecord r;
    r.valid = true;
    r.grade = std::string(found->grade);
    r.actionable = found->actionable;
    r.label = found->label;
    r.ui_label = found->ui_label;
    r.meaning = found->meaning;
    if (qualifier) {
      r.qualifier = std::string(qualifier->qualifier);
      // The qualifier's own setting, where it has one, overrides the base grade's; otherwise the
      // base value stands.
      if (qualifier->actionable) r.actionable = *qualifier->actionable;
      r.ui_label += qualifier->ui_suffix;
    }
    return r;
  } catch (...) {
    return GradeRecord{};
  }
}

// An unreadable grade yields the default record, so the answer is then that record's `actionable`.
bool grade_actionable(const Json& grade) noexcept { return grade_info(grade).actionable; }

std::string grade_label(const Json& grade) noexcept {
  try {
    return grade_info(grade).ui_label;
  } catch (...) {
    return {};
  }
}

}  // namespace tavrin::learn::evidence_tier
