// The fidelity contract: blocks that cannot hide a downgrade, validators that
// refuse every shape they do not understand with the one kind of failure,
// conclusions that answer a reason instead of failing, and grades whose
// unparseable forms are never actionable.
#include "learn/evidence_tier.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrin::learn::evidence_tier {
namespace {

// Neither list is empty, so a case built on one of them never trips the rule against a measurement
// without sources. The frames rows use the first and the counters rows the second.
const Json kOneSource = Json::array({"frame_capture"});
const Json kCounters = Json::array({"pdh"});

// The exact message `fidelity` refuses with, or "" when it builds.
std::string refusal(const Json& tier, const Json& sources, const Json& effect, const Json& attribution,
                    const FidelityOptions& options = {}) {
  // Only InvalidFidelity is caught. Any other exception type escapes and fails the test, so each
  // expected message below also proves that the refusal was of the one permitted kind. An empty
  // string stands for success, so a refusal with an empty message would look like a built block.
  try {
    fidelity(tier, sources, effect, attribution, options);
    return "";
  } catch (const InvalidFidelity& e) {
    return e.what();
  }
}

TEST(EvidenceTier, AFramesBlockIsStampedWithEveryFieldAndItsOwnSources) {
  // A separate, mutable copy, because the test changes the caller's array after the block is
  // built.
  Json sources = kOneSource;
  const Json block = fidelity("t1_frames_etw", sources, "presentmon.frametime", "process");
  // Comparing the dumped text pins the whole block: an extra key, or an absent field left out
  // instead of written as null, fails here. It is also stricter than Json equality, which treats 1
  // and 1.0 as the same number.
  EXPECT_EQ(block.dump(), Json({{"schema", 1},
                                {"tier", "t1_frames_etw"},
                                {"attested", "none"},
                                {"sources", {"frame_capture"}},
                                {"effect_signal", "presentmon.frametime"},
                                {"attribution", "process"},
                                {"capture_mode", nullptr},
                                {"capture_reason", nullptr},
                                {"policy_verified", nullptr},
                                {"limit_code", nullptr},
                                {"degraded_from", nullptr}})
                              .dump());
  // Growing the caller's array must not reach the finished block. If the block shared the array,
  // its recorded sources could change after they had been validated.
  sources.push_back("late_addition");
  EXPECT_EQ(block["sources"], kOneSource);
}

TEST(EvidenceTier, CrossFieldRulesRefuseInOrderWithTheirSentences) {
  struct Case {
    const char* name;
    Json tier;
    Json sources;
    Json effect;
    // Designated initialisers must follow the member order of FidelityOptions, so in the cases
    // below policy_verified comes before limit_code, and limit_code before degraded_from. Fields
    // that a case leaves out keep their defaults.
    FidelityOptions options;
    std::string message;
  };
  // Each case expects one full sentence, so it pins which rule answers as well as the fact of
  // refusal. Read together, the cases also show combinations that cannot exist. A frames row with
  // policy_verified false is refused by rule 7 when it has no limit code, and by rule 2 when it
  // carries capture_policy_unverified. The blocked_kernel_ac mode on a frames row is caught the
  // same way: rule 8 demands a limit, and rule 2 forbids one.
  const std::vector<Case> cases = {
      {"an effect signal outside the set",
       "t1_frames_etw",
       kOneSource,
       "fps",
       {},
       "effect_signal='fps' is not one of presentmon.frametime, user_marker"},
      {"rule 1: a downgrade without a limit code",
       "t2_system_counters",
       kCounters,
       nullptr,
       {},
       "tier 't2_system_counters' is below 't1_frames_etw' and no limit_code was given — an unexplained "
       "downgrade "
       "is the silent absence this contract exists to prevent"},
      {"rule 2: frames with a limit",
       "t1_frames_etw",
       kOneSource,
       nullptr,
       {.limit_code = "not_elevated"},
       "tier 't1_frames_etw' carries limit_code='not_elevated': frames were captured, so nothing limited "
       "them"},
      {"rule 2 comes before rule 7",
       "t1_frames_etw",
       kOneSource,
       nullptr,
       {.policy_verified = false, .limit_code = "capture_policy_unverified"},
       "tier 't1_frames_etw' carries limit_code='capture_policy_unverified': frames were captured, so "
       "nothing "
       "limited them"},
      {"rule 3: nothing collected, yet a source",
       "t0_none",
       kCounters,
       nullptr,
       {.limit_code = "user_opted_out"},
       "tier 't0_none' means nothing was collected, but 1 source(s) were listed"},
      {"rule 4: a measurement without a producer",
       "t2_system_counters",
       Json::array(),
       nullptr,
       {.limit_code = "not_elevated"},
       "tier 't2_system_counters' claims a measurement but lists no sources — a number with no producer "
       "cannot "
       "be traced"},
      {"rule 5: frame times from counters",
       "t2_system_counters",
       kCounters,
       "presentmon.frametime",
       {.limit_code = "presentmon_absent"},
       "effect_signal='presentmon.frametime' requires tier 't1_frames_etw'; no system counter produces a "
       "frame "
       "time"},
      {"rule 6: a marker signal without the attestation",
       "t1_frames_etw",
       kOneSource,
       "user_marker",
       {},
       "effect_signal='user_marker' requires attested='user_marker' — the signal IS the attestation"},
      {"rule 7: an unverified policy under another limit",
       "t2_system_counters",
       kCounters,
       nullptr,
       {.policy_verified = false, .limit_code = "not_elevated"},
       "policy_verified is False but limit_code is 'not_elevated'; an unverifiable capture policy must be "
       "recorded as 'capture_policy_unverified'"},
      {"rule 7 shows an absent limit",
       "t1_frames_etw",
       kOneSource,
       nullptr,
       {.policy_verified = false},
       "policy_verified is False but limit_code is None; an unverifiable capture policy must be recorded as "
       "'capture_policy_unverified'"},
      {"rule 8: blocked by anti-cheat, another remedy",
       "t2_system_counters",
       kCounters,
       nullptr,
       {.capture_mode = "blocked_kernel_ac", .limit_code = "not_elevated"},
       "capture_mode='blocked_kernel_ac' with limit_code='not_elevated': the anti-cheat is what blocked "
       "capture, "
       "so any other limit would offer the user a remedy that cannot work"},
      {"rule 8: blocked by anti-cheat on a frames row",
       "t1_frames_etw",
       kOneSource,
       nullptr,
       {.capture_mode = "blocked_kernel_ac"},
       "capture_mode='blocked_kernel_ac' with limit_code=None: the anti-cheat is what blocked capture, so "
       "any "
       "other limit would offer the user a remedy that cannot work"},
      {"rule 9: anti-cheat limit under a policy that did not block",
       "t2_system_counters",
       kCounters,
       nullptr,
       {.capture_mode = "verified_allowlist", .limit_code = "kernel_anticheat"},
       "capture_mode='verified_allowlist' with limit_code='kernel_anticheat': the policy did not block on an "
       "anti-cheat"},
      {"rule 10: degraded from itself",
       "t2_system_counters",
       kCounters,
       nullptr,
       {.limit_code = "unknown", .degraded_from = "t2_system_counters"},
       "degraded_from='t2_system_counters' is not stronger than tier='t2_system_counters'; nothing degraded"},
      {"rule 10: degraded from a weaker tier",
       "t2_system_counters",
       kCounters,
       nullptr,
       {.limit_code = "unknown", .degraded_from = "t0_none"},
       "degraded_from='t0_none' is not stronger than tier='t2_system_counters'; nothing degraded"},
  };
  // The attribution is held at a valid value, so it is never the cause of a refusal. The case name
  // is streamed because several messages differ by only a few words.
  for (const Case& c : cases)
    EXPECT_EQ(refusal(c.tier, c.sources, c.effect, "machine", c.options), c.message) << c.name;
}

TEST(EvidenceTier, FieldValidatorsRefuseEveryShapeTheyDoNotUnderstand) {
  // One character over the 128 allowed for a source id. The matching case puts it second in its
  // list, so the message must say sources[1], which shows that positions count from zero.
  const std::string long_id(129, 'a');
  Json many = Json::array();
  // The names run from source0 to source32 and are all different, so the list can fail on its
  // length of 33 but not on the duplicate check.
  for (int i = 0; i < 33; ++i) many.push_back("source" + std::to_string(i));
  // Attribution varies here in place of the effect signal, because this table tests single fields
  // and not how they combine.
  struct Case {
    const char* name;
    Json tier;
    Json sources;
    Json attribution;
    FidelityOptions options;
    std::string message;
  };
  // Some cases fix the order of the checks as well as the wording. The tier 't9' comes with
  // sources given as text, and the tier is what gets reported. The id " \t " is reported as empty
  // and not as holding a control character, so trimming comes first, while the tab inside
  // "frame\tcapture" survives trimming and is refused. Likewise " pdh " is a duplicate of "pdh"
  // only once it is trimmed. The bytes "caf\xc3" end in the middle of a UTF-8 sequence, and that
  // failure must still arrive as InvalidFidelity.
  const std::vector<Case> cases = {
      {"tier not text", 2, kOneSource, "process", {}, "tier must be a string, got int"},
      {"unknown tier",
       "t3_magic",
       kOneSource,
       "process",
       {},
       "tier='t3_magic' is not one of t0_none, t1_frames_etw, t2_system_counters"},
      {"tier checked before sources",
       "t9",
       "frame_capture",
       "process",
       {},
       "tier='t9' is not one of t0_none, t1_frames_etw, t2_system_counters"},
      {"attestation",
       "t1_frames_etw",
       kOneSource,
       "process",
       {.attested = "friend"},
       "attested='friend' is not one of none, user_marker"},
      {"attribution absent",
       "t1_frames_etw",
       kOneSource,
       nullptr,
       {},
       "attribution must be a string, got NoneType"},
      {"sources as text",
       "t1_frames_etw",
       "frame_capture",
       "process",
       {},
       "sources must be a list or tuple, got str (a str would iterate as characters, a dict as keys, a "
       "generator "
       "would empty)"},
      {"sources as a map",
       "t1_frames_etw",
       Json{{"frame_capture", true}},
       "process",
       {},
       "sources must be a list or tuple, got dict (a str would iterate as characters, a dict as keys, a "
       "generator "
       "would empty)"},
      {"33 sources", "t1_frames_etw", many, "process", {}, "sources has 33 entries; the limit is 32"},
      {"129 characters",
       "t1_frames_etw",
       Json::array({"ok", long_id}),
       "process",
       {},
       "sources[1] is 129 characters; the limit is 128"},
      {"a tab inside",
       "t1_frames_etw",
       Json::array({"frame\tcapture"}),
       "process",
       {},
       "sources[0] contains a control character (U+0009)"},
      {"a blank", "t1_frames_etw", Json::array({" \t "}), "process", {}, "sources[0] is empty"},
      {"not text", "t1_frames_etw", Json::array({7}), "process", {}, "sources[0] must be a string, got int"},
      {"repeated after trimming",
       "t1_frames_etw",
       Json::array({"pdh", " pdh "}),
       "process",
       {},
       "sources[1]='pdh' is a duplicate — a source listed twice makes provenance untraceable"},
      {"capture mode",
       "t1_frames_etw",
       kOneSource,
       "process",
       {.capture_mode = "sometimes"},
       "capture_mode='sometimes' is not one of blocked_kernel_ac, no_kernel_ac, verified_allowlist"},
      {"reason with a bell",
       "t1_frames_etw",
       kOneSource,
       "process",
       {.capture_reason = "beep\x07"},
       "capture_reason contains a control character (U+0007)"},
      {"reason with DEL",
       "t1_frames_etw",
       kOneSource,
       "process",
       {.capture_reason = "x\x7f"},
       "capture_reason contains a control character (U+007F)"},
      {"reason of 513 characters",
       "t1_frames_etw",
       kOneSource,
       "process",
       {.capture_reason = std::string(513, 'r')},
       "capture_reason is 513 characters; the limit is 512"},
      {"limit code",
       "t2_system_counters",
       kCounters,
       "process",
       {.limit_code = "bad_luck"},
       "limit_code='bad_luck' is not one of capture_over_budget, capture_policy_unverified, "
       "kernel_anticheat, "
       "not_elevated, presentmon_absent, unknown, user_opted_out"},
      {"degraded from a number",
       "t2_system_counters",
       kCounters,
       "process",
       {.limit_code = "unknown", .degraded_from = 2},
       "degraded_from must be a string, got int"},
      {"policy as text",
       "t2_system_counters",
       kCounters,
       "process",
       {.policy_verified = "true", .limit_code = "unknown"},
       "policy_verified must be True, False or None (absent), got str 'true' — a string or number here would "
       "be "
       "coerced silently"},
      {"policy as a number",
       "t2_system_counters",
       kCounters,
       "process",
       {.policy_verified = 1, .limit_code = "unknown"},
       "policy_verified must be True, False or None (absent), got int 1 — a string or number here would be "
       "coerced silently"},
      {"text that is not UTF-8",
       "t1_frames_etw",
       kOneSource,
       "process",
       {.capture_reason = "caf\xc3"},
       "fidelity() refused an input it could not interpret: unicode_error: capture_reason is not well-formed "
       "UTF-8"},
  };
  // The effect signal is null throughout, so none of the effect rules can answer in place of the
  // field under test.
  for (const Case& c : cases)
    EXPECT_EQ(refusal(c.tier, c.sources, nullptr, c.attribution, c.options), c.message) << c.name;
}

TEST(EvidenceTier, WhatTheRulesAllowIsBuilt) {
  // Each round adds one character of two bytes. Accepting the result proves that the 128 limit
  // counts characters: a byte count would see 256 and refuse an id that is exactly at the limit.
  const std::string wide_id = [] {
    std::string s;
    for (int i = 0; i < 128; ++i) s += "\xc3\xa9";  // 128 characters, 256 bytes
    return s;
  }();
  // There is no message field, since the only expected answer is the empty string that refusal()
  // gives for a block that was built.
  struct Case {
    const char* name;
    Json tier;
    Json sources;
    Json effect;
    FidelityOptions options;
  };
  // Many of these are the nearest permitted neighbours of refused cases, so a check that becomes
  // too strict fails here. 32 sources pass where 33 do not, degrading from t1_frames_etw passes
  // where degrading from an equal or weaker tier does not, and user_marker passes once the
  // attestation matches, even on a counters row. A reason may hold line feeds, carriage returns
  // and tabs, although a tab inside a source id is refused.
  const std::vector<Case> cases = {
      {"unverified policy on a counters row",
       "t2_system_counters",
       kCounters,
       nullptr,
       {.policy_verified = false, .limit_code = "capture_policy_unverified"}},
      {"a line feed in the reason",
       "t1_frames_etw",
       kOneSource,
       nullptr,
       {.capture_reason = "first line\nsecond line\r\n\tindented"}},
      {"degraded from frames",
       "t2_system_counters",
       kCounters,
       nullptr,
       {.limit_code = "capture_over_budget", .degraded_from = "t1_frames_etw"}},
      {"nothing collected", "t0_none", Json::array(), nullptr, {.limit_code = "user_opted_out"}},
      {"a user's marker",
       "t2_system_counters",
       kCounters,
       "user_marker",
       {.attested = "user_marker", .limit_code = "not_elevated"}},
      {"blocked by anti-cheat",
       "t2_system_counters",
       kCounters,
       nullptr,
       {.capture_mode = "blocked_kernel_ac", .limit_code = "kernel_anticheat"}},
      {"128 characters of two bytes", "t1_frames_etw", Json::array({wide_id}), nullptr, {}},
      {"32 sources",
       "t1_frames_etw",
       [] {
         Json s = Json::array();
         // Produces s0 to s31, exactly the limit of 32. The names must differ, or the duplicate
         // check would refuse the list first.
         for (int i = 0; i < 32; ++i) s.push_back("s" + std::to_string(i));
         return s;
       }(),
       nullptr,
       {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(refusal(c.tier, c.sources, c.effect, "mixed", c.options), "") << c.name;

  // Spaces and tabs around an id are removed from what is stored, not merely ignored during
  // validation, and the caller's order of sources is kept.
  const Json trimmed =
      fidelity("t1_frames_etw", Json::array({"  pdh\t", "frame_capture"}), nullptr, "display");
  EXPECT_EQ(trimmed["sources"], Json::array({"pdh", "frame_capture"}));
  // An accepted line feed must be stored as given. Replacing or dropping it would still pass the
  // table above, which only checks that the block builds.
  const Json reason = fidelity("t1_frames_etw", kOneSource, nullptr, "display", {.capture_reason = "a\nb"});
  EXPECT_EQ(reason["capture_reason"], "a\nb");
}

TEST(EvidenceTier, TiersCompareByRankNotByTheirText) {
  EXPECT_LT(TIER_FRAMES_ETW, TIER_SYSTEM);  // the text sorts the stronger tier first
  // Code that compares tier strings directly would rank counters above frames, so strength has to
  // be compared through rank_of.
  EXPECT_GT(*rank_of(TIER_FRAMES_ETW), *rank_of(TIER_SYSTEM));
  // The weakest tier has a real rank of 0, while an unknown tier has no rank at all. A caller that
  // treats a zero rank as missing would confuse the two. The prefix "t1" has no rank either, so
  // lookup needs the full id.
  EXPECT_EQ(rank_of(TIER_NONE), 0);
  EXPECT_EQ(rank_of("t1"), std::nullopt);
  // The addresses are compared, not the contents: both names must refer to one object. An equal
  // copy would pass a content check today and could drift apart later.
  EXPECT_EQ(&FRAME_DEPENDENT_CAPABILITIES, &capture::FRAME_DEPENDENT_CAPABILITIES);
  EXPECT_EQ(&SYSTEM_ONLY_CAPABILITIES, &capture::SYSTEM_ONLY_CAPABILITIES);
}

TEST(EvidenceTier, AllowsAnswersAReasonForEveryRecordAndConclusion) {
  // Three records made by fidelity() itself: frames without an effect signal, frames with one, and
  // counters. The first two differ only in that signal, so a different answer between them must
  // come from it.
  const Json frames = fidelity("t1_frames_etw", kOneSource, nullptr, "process");
  const Json frames_with_effect = fidelity("t1_frames_etw", kOneSource, "presentmon.frametime", "process");
  const Json counters =
      fidelity("t2_system_counters", kCounters, nullptr, "machine", {.limit_code = "not_elevated"});
  struct Case {
    Json record;
    Json conclusion;
    bool ok;
    std::string reason;
  };
  // The reason is checked for permitted conclusions too, and it depends on the tier:
  // bottleneck.memory_pressure is allowed on both rows but with different sentences. A record
  // holding only a tier shows that a missing effect_signal counts as none recorded. Malformed
  // records, and conclusions that are unknown or not text, get ok false and a reason, never an
  // exception.
  const std::vector<Case> cases = {
      {counters, "bottleneck.memory_pressure", true,
       "all three signals are PDH counters, so this class is fully satisfiable without a single frame"},
      {frames, "bottleneck.memory_pressure", true, "all three signals are PDH counters"},
      {frames, "validated_improvement", false,
       "'validated_improvement' is a claim about a DEGRADATION, and this row recorded no effect signal to "
       "attribute one to"},
      {frames_with_effect, "validated_improvement", true,
       "a before/after comparison has a metric to compare"},
      {Json{{"tier", "t1_frames_etw"}}, "hog_frame_correlation", false,
       "'hog_frame_correlation' is a claim about a DEGRADATION, and this row recorded no effect signal to "
       "attribute one to"},
      {counters, "situational_profile", false,
       "refused by policy, not by arithmetic: without frame_shape the matcher still reaches 0.75 coverage "
       "and "
       "satisfies MIN_GROUPS, so a match is computable — but it would mean 'same game, similar machine "
       "state, "
       "similar background apps', which is a situation and not a PERFORMANCE situation"},
      {counters, "bottleneck.vram_limited", false,
       "same missing producers as at the frames tier, so 1 readable signal and a score of 0"},
      {Json::array({frames}), "frametime_baseline", false, "not a fidelity record: list"},
      {frames, 5, false, "conclusion must be a string, got int"},
      {frames, "bottleneck.luck", false, "'bottleneck.luck' is not a conclusion this contract defines"},
      {Json{{"tier", 2}}, "resource_baseline", false, "the record's tier is int, not a tier id"},
      {Json::object(), "resource_baseline", false, "the record's tier is NoneType, not a tier id"},
      {Json{{"tier", "t9_dreams"}}, "resource_baseline", false,
       "'t9_dreams' is not a tier this contract defines"},
  };
  for (const Case& c : cases) {
    const Allowed a = allows(c.record, c.conclusion);
    // The label shows only the conclusion, so the three resource_baseline cases print the same
    // one. The reason check below tells them apart.
    EXPECT_EQ(a.ok, c.ok) << c.conclusion.dump();
    EXPECT_EQ(a.reason, c.reason) << c.conclusion.dump();
  }

  // Nothing collected permits nothing, whatever the row says otherwise.
  const Json none = {{"tier", "t0_none"}, {"effect_signal", "presentmon.frametime"}};
  // Walking the whole CONCLUSIONS table means that a row added later is covered without touching
  // this test. The record is written by hand because fidelity() refuses a frame time signal on any
  // tier but t1_frames_etw. The tier has to decide before the effect signal is considered.
  for (const ConclusionRow& row : CONCLUSIONS) {
    const Allowed a = allows(none, std::string(row.conclusion));
    EXPECT_FALSE(a.ok) << row.conclusion;
    EXPECT_EQ(a.reason, "nothing was collected at this tier") << row.conclusion;
  }
}

TEST(EvidenceTier, GradesParseExactlyAndAnythingElseIsTheInvalidRecord) {
  // The text splits at the hyphen into grade and qualifier. The qualifier here is the string
  // "null", which the dump shows in quotes, unlike the JSON null that fills the same field of the
  // invalid record below.
  const Json e3_null = grade_info("E3-null");
  EXPECT_EQ(e3_null.dump(), Json({{"valid", true},
                                  {"grade", "E3"},
                                  {"qualifier", "null"},
                                  {"actionable", false},
                                  {"label", "Measured elsewhere"},
                                  {"ui_label", "E3: measured elsewhere (source, date), measured: no effect"},
                                  {"meaning",
                                   "measured by a named independent third party on stated hardware and date, "
                                   "with numbers; quoted as a band with that hardware's conditions"}})
                                .dump());
  struct Case {
    Json grade;
    bool actionable;
    std::string ui_label;
  };
  // A qualifier can withdraw permission to act: E1 is actionable, and E1-negative is not. It does
  // not grant any by itself, since E2-conditional is actionable while E4-conditional stays
  // inactionable. E5 is a valid stated grade, and its label lacks the "(grade not stated)" ending
  // that unparseable input receives.
  const std::vector<Case> valid = {
      {"E1", true, "E1: proven here"},
      {"E2-conditional", true, "E2: observed here, under the stated condition"},
      {"E4-conditional", false, "E4: documented, unmeasured, under the stated condition"},
      {"E1-negative", false, "E1: proven here, measured regression"},
      {"E5", false, "E5: unverified"},
  };
  for (const Case& c : valid) {
    EXPECT_TRUE(grade_info(c.grade).valid) << c.grade;
    EXPECT_EQ(grade_actionable(c.grade), c.actionable) << c.grade;
    EXPECT_EQ(grade_label(c.grade), c.ui_label) << c.grade;
  }

  // The displayed label begins with E5, but the grade field stays null. A reader of the record can
  // therefore tell a grade that was never stated from a stated E5.
  const Json invalid = {{"valid", false},
                        {"grade", nullptr},
                        {"qualifier", nullptr},
                        {"actionable", false},
                        {"label", "Unverified"},
                        {"ui_label", "E5: unverified (grade not stated)"},
                        {"meaning", "no grade was stated, so nothing is claimed"}};
  // Parsing does no repair: wrong case, a leading space, an empty or second qualifier, and a grade
  // past E5 are all refused. So are values that are not text, including an array holding a good
  // grade.
  for (const Json& bad : {Json("e3"), Json("E3-"), Json("E6"), Json(" E3"), Json(3), Json(),
                          Json("E3-null-x"), Json("E3-Null"), Json(Json::array({"E3"}))}) {
    EXPECT_EQ(Json(grade_info(bad)).dump(), invalid.dump()) << bad.dump();
    // The two shortcuts are checked on the same input, so neither can be more lenient than
    // grade_info.
    EXPECT_FALSE(grade_actionable(bad)) << bad.dump();
    EXPECT_EQ(grade_label(bad), "E5: unverified (grade not stated)") << bad.dump();
  }
}

}  // namespace
}  // namespace tavrin::learn::evidence_tier
