// The competitor-tweak safety gate: it fails closed on every declaration it
// cannot read, a nested safety map yields to the top level, applicability is
// checked against the system descriptor, and an inventory keeps every tweak.
#include "learn/tweak_safety.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/log_capture.h"

namespace tavrin::learn::tweak_safety {
namespace {

// A tweak that declares everything a pass needs, with `extra` merged in.
Json declared_tweak(const Json& extra = Json::object()) {
  // No hazard is mentioned here, and the table below expects `allow` for it: leaving out a hazard
  // is accepted, while leaving out `reversible` or `actions_known` is not. Those two and the
  // rollback method are the least a pass needs.
  Json t = {
      {"tweak_id", "t1"}, {"reversible", true}, {"actions_known", true}, {"rollback_method", "reg import"}};
  // Replaces whole values, so a `safety` map given in `extra` goes in as it stands, beside the
  // top-level fields.
  for (const auto& [k, v] : extra.items()) t[k] = v;
  return t;
}

// Keeps the wording alone, in the order of the result, so that the tables can compare it with
// plain strings.
std::vector<std::string> texts(const SafetyResult& r) {
  std::vector<std::string> out;
  for (const auto& reason : r.reasons) out.push_back(reason.text);
  return out;
}

// Runs each declaration through the gate without a system descriptor, so the verdict depends on
// the tweak alone.
TEST(TweakSafety, VerdictsFailClosedOnEveryDeclarationTheGateCannotRead) {
  // Added to a reason when the answer is absent or null. A wrong answer such as the text "true" is
  // an answer, so its reason comes without this ending.
  const std::string undeclared = " (undeclared — an unanswered safety question is a refusal, not a pass)";
  struct Case {
    const char* name;
    Json tweak;
    Verdict verdict;
    std::vector<std::string> reasons;
    std::vector<std::string> blocking;
  };
  // Hazards are read loosely: " Yes " and 2 mean yes, while "no", "0", " FALSE ", 0 and an empty
  // text mean no. A value outside these, such as "maybe" or a list, counts as the hazard and is
  // quoted in the reason. `reversible` is read strictly, so the text "true" does not pass. An
  // unreadable review flag leads to manual review, not to a block.
  const Case cases[] = {
      {"everything declared", declared_tweak(), Verdict::allow, {}, {}},
      {"a restart",
       declared_tweak({{"requires_restart", "yes"}}),
       Verdict::manual_review,
       {"REVIEW: requires a restart"},
       {}},
      {"a review flag it cannot read",
       declared_tweak({{"laptop_risk", "perhaps"}}),
       Verdict::manual_review,
       {"REVIEW: carries laptop-specific risk"},
       {}},
      {"reversible as text",
       declared_tweak({{"reversible", "true"}}),
       Verdict::block,
       {"BLOCKED: cannot be reliably reversed"},
       {"reversible"}},
      {"reversible absent",
       Json{{"tweak_id", "t1"}, {"actions_known", true}},
       Verdict::block,
       {"BLOCKED: cannot be reliably reversed" + undeclared},
       {"reversible"}},
      {"actions_known null",
       declared_tweak({{"actions_known", nullptr}}),
       Verdict::block,
       {"BLOCKED: its exact actions could not be enumerated" + undeclared},
       {"actions_known"}},
      {"a hazard as maybe",
       declared_tweak({{"deletes_system_files", "maybe"}}),
       Verdict::block,
       {"BLOCKED: deletes system files — declared as maybe, which this gate cannot interpret, so it is "
        "treated as "
        "the hazard"},
       {"deletes_system_files"}},
      {"a hazard as a list",
       declared_tweak({{"hides_actions", Json::array({"no"})}}),
       Verdict::block,
       {"BLOCKED: does not disclose its exact actions — declared as [\"no\"], which this gate cannot "
        "interpret, so "
        "it is treated as the hazard"},
       {"hides_actions"}},
      {"a hazard as a number",
       declared_tweak({{"changes_firmware", 2}}),
       Verdict::block,
       {"BLOCKED: changes firmware/BIOS settings automatically"},
       {"changes_firmware"}},
      {"a hazard as yes",
       declared_tweak({{"modifies_boot_configuration", " Yes "}}),
       Verdict::block,
       {"BLOCKED: modifies boot configuration"},
       {"modifies_boot_configuration"}},
      {"hazards declared absent",
       declared_tweak({{"deletes_system_files", "no"},
                       {"hides_actions", "0"},
                       {"changes_firmware", false},
                       {"interferes_with_anticheat", 0},
                       {"disables_system_recovery", " FALSE "},
                       {"unverified_executable", ""}}),
       Verdict::allow,
       {},
       {}},
      {"a nested hazard",
       declared_tweak({{"safety", {{"interferes_with_anticheat", true}}}}),
       Verdict::block,
       {"BLOCKED: interferes with anti-cheat software"},
       {"interferes_with_anticheat"}},
      {"a nested hazard the top level answers",
       declared_tweak(
           {{"interferes_with_anticheat", false}, {"safety", {{"interferes_with_anticheat", true}}}}),
       Verdict::allow,
       {},
       {}},
      {"reversible with no rollback method",
       declared_tweak({{"rollback_method", ""}}),
       Verdict::block,
       {"BLOCKED: claims to be reversible but names no rollback method; an unverifiable claim of "
        "reversibility is "
        "worth less than an honest 'no'"},
       {"rollback_method"}},
      {"not a map",
       Json::array({1, 2}),
       Verdict::block,
       {"BLOCKED: cannot be reliably reversed" + undeclared,
        "BLOCKED: its exact actions could not be enumerated" + undeclared},
       {"reversible", "actions_known"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SafetyResult r = evaluate(c.tweak);
    EXPECT_EQ(r.verdict, c.verdict);
    EXPECT_EQ(texts(r), c.reasons);
    EXPECT_EQ(r.blocking_rules, c.blocking);
    // Holds in each case since no requirement is declared; applicability and verdict are separate
    // answers.
    EXPECT_TRUE(r.applicable);
    // A tweak that needs manual review stays testable; a block is what rules testing out here.
    EXPECT_EQ(r.testable, c.verdict != Verdict::block);
  }
  // The id falls back in steps: without a tweak_id the name is used, and without either a
  // placeholder, so a report has something to show.
  EXPECT_EQ(evaluate(Json::array()).tweak_id, "<unnamed>");
  EXPECT_EQ(evaluate({{"name", "Disable HPET"}}).tweak_id, "Disable HPET");
}

// One warning names both rules that blocked the tweak, the hazard before the missing
// reversibility, so the log explains the refusal without the full result.
TEST(TweakSafety, ABlockIsLoggedWithItsRules) {
  testing::LogCapture logs;
  evaluate(declared_tweak({{"reversible", "true"}, {"deletes_system_files", true}}));
  EXPECT_THAT(logs.messages(),
              ::testing::Contains("tweak_safety: t1 BLOCKED (deletes_system_files, reversible)"));
}

// Besides the match itself, the table covers what happens when a requirement cannot be checked:
// the tweak then counts as not applicable, with a reason that says why.
TEST(TweakSafety, ApplicabilityIsACaseInsensitiveMatchAgainstTheSystem) {
  struct Case {
    const char* name;
    Json requirements;
    Json system;
    // Empty means that the tweak applies; otherwise the exact explanation, without the "NOT
    // APPLICABLE: " prefix that the reason list adds.
    std::optional<std::string> why;
  };
  const Json rtx = {{"hardware", "NVIDIA GeForce RTX 2060 SUPER"}, {"os_version", "Windows 11 23H2"}};
  // A requirement is met when its text occurs somewhere in the system's value, whatever the case:
  // "nvidia" is found in "NVIDIA GeForce RTX 2060 SUPER". Where either side is a list, one
  // matching entry is enough, as with "GeForce" after "amd". known_incompatible works the other
  // way round: finding "laptop" in "Gaming LAPTOP" rules the tweak out. A missing system matters
  // only if something is required.
  const Case cases[] = {
      {"a GPU maker", {{"required_hardware", "nvidia"}}, rtx, std::nullopt},
      {"any of several",
       {{"required_hardware", Json::array({"amd", "GeForce"})}, {"compatible_os", "windows 11"}},
       rtx,
       std::nullopt},
      {"a list of system values",
       {{"required_software", "steam"}},
       {{"software", Json::array({"Discord", "Steam Client"})}},
       std::nullopt},
      {"not met",
       {{"required_hardware", "radeon"}},
       rtx,
       "hardware requirement radeon not met by NVIDIA GeForce RTX 2060 SUPER"},
      {"no system",
       {{"required_hardware", "nvidia"}},
       nullptr,
       "the tweak declares requirements but no system was supplied to check them against"},
      {"no requirement and no system", Json::object(), nullptr, std::nullopt},
      {"a game field missing",
       {{"compatible_games", Json::array({"valorant"})}},
       rtx,
       "game requirement [\"valorant\"] could not be verified"},
      {"a descriptor that is no map",
       {{"required_hardware", "nvidia"}},
       Json::array({"nvidia"}),
       "the supplied system descriptor is a list, not a mapping, so no requirement could be checked"},
      {"a known incompatibility",
       {{"known_incompatible", Json::array({"laptop"})}},
       {{"chassis", "Gaming LAPTOP"}},
       "known incompatible condition present: laptop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SafetyResult r = evaluate(declared_tweak(c.requirements), c.system);
    EXPECT_EQ(r.not_applicable, c.why);
    EXPECT_EQ(r.applicable, !c.why);
    // Not applying is no block: it is untestable here.
    EXPECT_EQ(r.verdict, Verdict::allow);
    EXPECT_EQ(r.testable, !c.why);
    if (c.why) {
      // The vector must match as a whole, so the applicability text is the one and only reason
      // given.
      EXPECT_EQ(texts(r), std::vector<std::string>{"NOT APPLICABLE: " + *c.why});
    }
  }
}

TEST(TweakSafety, APartitionKeepsEveryTweakUnderItsVerdictInOrder) {
  // The four tweaks are mixed on purpose: the two allowed ones stand at either end, with a block
  // and a review between them. For "c", the number 1 counts as a yes to requires_admin.
  const Json tweaks = Json::array({declared_tweak({{"tweak_id", "a"}}),
                                   declared_tweak({{"tweak_id", "b"}, {"deletes_system_files", true}}),
                                   declared_tweak({{"tweak_id", "c"}, {"requires_admin", 1}}),
                                   declared_tweak({{"tweak_id", "d"}})});
  const Json p = partition(tweaks);
  ASSERT_EQ(p.size(), 3u);
  // at() throws for a missing group, where [] on a const object would be undefined behaviour.
  auto ids = [&](const char* verdict) {
    std::vector<std::string> out;
    for (const auto& e : p.at(verdict)) out.push_back(e["tweak"]["tweak_id"].get<std::string>());
    return out;
  };
  // "a" and "d" keep their input order although they were not neighbours.
  EXPECT_EQ(ids("allow"), (std::vector<std::string>{"a", "d"}));
  EXPECT_EQ(ids("manual_review"), std::vector<std::string>{"c"});
  EXPECT_EQ(ids("block"), std::vector<std::string>{"b"});
  // Each entry pairs the original tweak with its full safety result, so the reasons travel with
  // the inventory. "b" is applicable and still not testable, because the block decides that.
  EXPECT_EQ(p["block"][0]["safety"], Json::parse(R"({"tweak_id": "b", "verdict": "block",
      "reasons": ["BLOCKED: deletes system files"], "blocking_rules": ["deletes_system_files"], "review_rules": [],
      "applicable": true, "testable": false})"));
  // Input that is no list gives the three empty groups, so a caller can read each group without
  // checking for it first.
  EXPECT_EQ(partition("not a list"), Json::parse(R"({"allow": [], "manual_review": [], "block": []})"));
}

}  // namespace
}  // namespace tavrin::learn::tweak_safety
