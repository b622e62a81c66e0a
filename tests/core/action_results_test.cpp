/*
 * Tests how the text and flag of a step's report become a state, and how many steps become one
 * summary. describe classes a single report by its ok flag and by the tags and wording of its
 * message; summary counts the classes, collects the failed steps and names those that need a
 * restart. Steps come either as bare label and text pairs or as Results, which keep each step's
 * own flag, and the same text can be counted differently in the two forms.
 */
#include "core/action_results.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json_text.h"

namespace tavrin::core {
namespace {

// Each row gives a flag, a message and the expected class. One bad line outweighs the good ones,
// so an [OK] line followed by a [FAILED] line is failed. Restart wording is noted separately from
// the state, which is why a failed step can also ask for a reboot. Lower-case [unsupported] is not
// taken as that tag, so with a false flag it classes as failed.
TEST(Describe, ClassesReports) {
  struct Case {
    // Kept as Json rather than bool, so that 1, "true" and null can be passed and shown not to
    // count as success.
    Json ok;
    Json message;
    const char* state;
    // Expected for both ok and verified of the outcome: true for applied, skipped and
    // awaiting_restart, false for the other states in the table.
    bool trusted;
    bool reboot;
  } cases[] = {
      {true, "", "applied", true, false},
      {false, "", "failed", false, false},
      {true, nullptr, "applied", true, false},
      {true, "[OK] Change verified\n[FAILED] Second step", "failed", false, false},
      // Tags are found after leading blanks and in any letter case.
      {true, "   [failed] Indented step", "failed", false, false},
      {true, "\t[Needs Admin] Tabbed step", "failed", false, false},
      {true, "[NEEDS_ADMIN] Underscore spelling", "failed", false, false},
      {true, "[OK] Change verified\nA Restart Required to finish", "awaiting_restart", true, true},
      {true, "[OK] Done, reboot to apply", "awaiting_restart", true, true},
      {false, "[FAILED] x, needs restart", "failed", false, true},
      {true, "[SKIPPED] Already at requested value", "skipped", true, false},
      {true, "[SKIPPED] One\n[OK] Two", "applied", true, false},
      {true, "[OK] The previous value is unknown", "unverified", false, false},
      {true, "[OK] Written but not verified", "unverified", false, false},
      {true, "[unverifiable] Read-back refused", "unverified", false, false},
      {false, "[UNSUPPORTED] Not on this PC", "unsupported", false, false},
      {true, "[UNAVAILABLE] Feature missing", "unsupported", false, false},
      {false, "[unsupported] Not on this PC", "failed", false, false},
      // Uncertain wording comes before an unsupported tag.
      {false, "[UNSUPPORTED] Unknown hardware", "unverified", false, false},
      {false, "[REFUSED] No longer admitted", "failed", false, false},
      {true, "[REFUSED] No longer admitted", "applied", true, false},
      {true, "[BLOCKED] Protected\n[WARN] note\n[KEPT] caches\n[INFO] hint", "applied", true, false},
      // Only the boolean true is success.
      {1, "[OK] Change verified", "failed", false, false},
      {"true", "[OK] Change verified", "failed", false, false},
      {nullptr, "[OK] Change verified", "failed", false, false},
  };
  for (const auto& c : cases) {
    const auto o = describe(c.ok, c.message);
    // Names the row in a failure message by its two inputs, since the rows have no names.
    const std::string what = c.ok.dump() + " " + c.message.dump();
    EXPECT_EQ(to_string(o.state), c.state) << what;
    EXPECT_EQ(o.ok, c.trusted) << what;
    EXPECT_EQ(o.verified, o.ok) << what;
    EXPECT_EQ(o.reboot_required, c.reboot) << what;
    // A message that is not a string, such as null, comes out as empty text.
    EXPECT_EQ(o.message, c.message.is_string() ? c.message.get<std::string>() : "") << what;
    EXPECT_FALSE(o.label.has_value());
  }
  EXPECT_EQ(to_string(describe(StepReport{true, "[OK] x"}).state), "applied");
  EXPECT_EQ(to_string(describe(StepReport{false, "[OK] x"}).state), "failed");
}

// Code decides on outcomes and the dashboard classes their lines: an outcome
// counts as a bad step exactly when describe finds its line bad.
TEST(Outcomes, BadTagsAgreeWithDescribe) {
  // Walks the enum by number, which needs Outcome to run without gaps from 0 and unknown to stay
  // its last value. An outcome added after unknown would not be tested.
  for (int i = 0; i <= static_cast<int>(Outcome::unknown); ++i) {
    const auto o = static_cast<Outcome>(i);
    const std::string line = tagged(o, "step");
    EXPECT_EQ(line.substr(0, tag_of(o).size()), tag_of(o));
    // The flag passed is true, so the tag in the line is the only thing that can make describe
    // call it bad.
    EXPECT_EQ(describe(Json(true), Json(line)).ok, !bad_tag(o)) << to_string(o);
    EXPECT_EQ(StepReport::line(o, "step", succeeded(o)).message, line);
  }
  // Built from a flag and a text, a report takes its outcome from the flag: the same [OK] text
  // gives applied with true and failed with false.
  EXPECT_EQ((StepReport{true, "[OK] x"}.outcome), Outcome::applied);
  EXPECT_EQ((StepReport{false, "[OK] x"}.outcome), Outcome::failed);
}

// Bare pairs carry no flag, so the text alone decides, and a text without an [OK] line is a
// failure even when all its lines say skipped. In the NEEDS row, pair b has nothing between the
// words and pair c has a dash that is one character but three bytes in UTF-8. Its literal is split
// because the A of ADMIN would otherwise be read as part of the hexadecimal escape.
TEST(Summary, RollsUpPairs) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    Pairs pairs;
    // The counts may add up to more than the number of steps: the GPU row has one pair and counts
    // it as both unsupported and failed.
    int applied, skipped, unsupported, failed;
    // Each failure is the label, a colon and the whole text, including lines that were fine by
    // themselves.
    std::vector<std::string> failures;
    std::vector<std::string> needs_reboot;
    // False for an empty list as well, so a run that did nothing is not reported as a success.
    bool ok;
  } cases[] = {
      {"empty", {}, 0, 0, 0, 0, {}, {}, false},
      {"ok and error",
       {{"CPU", "[OK] Timer set"}, {"Power", "error: plan missing"}},
       1,
       0,
       0,
       1,
       {"Power: error: plan missing"},
       {},
       false},
      {"no [OK] line is a failure",
       {{"Disk", "[SKIPPED] a\n[SKIPPED] b"}},
       0,
       0,
       0,
       1,
       {"Disk: [SKIPPED] a\n[SKIPPED] b"},
       {},
       false},
      {"unsupported counts as failed too",
       {{"GPU", "[OK] a\n[UNSUPPORTED] b"}},
       0,
       0,
       1,
       1,
       {"GPU: [OK] a\n[UNSUPPORTED] b"},
       {},
       false},
      {"restart",
       {{"Boot", "[OK] Set, reboot to finish"}, {"OS", "[OK] Done"}},
       2,
       0,
       0,
       0,
       {},
       {"Boot"},
       true},
      {"NEEDS joined to ADMIN by any one character",
       {{"a", "[OK] x\n[NEEDS ADMIN] y"},
        {"b", "[OK] x\n[NEEDSADMIN] y"},
        {"c",
         "[OK] x\n[NEEDS\xe2\x80\x94"
         "ADMIN] y"}},
       0,
       0,
       0,
       3,
       {"a: [OK] x\n[NEEDS ADMIN] y", "b: [OK] x\n[NEEDSADMIN] y",
        "c: [OK] x\n[NEEDS\xe2\x80\x94"
        "ADMIN] y"},
       {},
       false},
      {"error: only at the very start of a line",
       {{"Net", "[OK] Set\n  error: ignored"}},
       1,
       0,
       0,
       0,
       {},
       {},
       true},
      {"upper-case ERROR: counts",
       {{"Net", "[OK] Set\nERROR: broke"}},
       0,
       0,
       0,
       1,
       {"Net: [OK] Set\nERROR: broke"},
       {},
       false},
  };
  for (const auto& c : cases) {
    const auto s = summary(c.pairs);
    EXPECT_EQ(s.applied_count, c.applied) << c.name;
    EXPECT_EQ(s.skipped_count, c.skipped) << c.name;
    EXPECT_EQ(s.unsupported_count, c.unsupported) << c.name;
    EXPECT_EQ(s.failed_count, c.failed) << c.name;
    EXPECT_EQ(s.failures, c.failures) << c.name;
    EXPECT_EQ(s.needs_reboot, c.needs_reboot) << c.name;
    EXPECT_EQ(s.ok, c.ok) << c.name;
    // Stops here on a wrong size, because the loop below indexes steps by the number of pairs. The
    // labels must also keep the order of the pairs.
    ASSERT_EQ(s.steps.size(), c.pairs.size()) << c.name;
    for (std::size_t i = 0; i < c.pairs.size(); ++i) EXPECT_EQ(s.steps[i].label, c.pairs[i].first) << c.name;
  }
}

// One applied, one skipped and one unsupported step. The unsupported one is counted a second time
// as failed, so three steps give four counts of 1.
TEST(Summary, UsesTheStepsOfResults) {
  // The identifier given here is what operation() returns; Results made without one have none, as
  // the last check shows.
  Results r("0123456789abcdef0123456789abcdef");
  r.add("CPU", "cpu", {true, "[OK] Timer set"});
  r.add("Storage", "storage", {true, "[SKIPPED] Already at requested value"});
  r.add("Power", "power", {false, "[UNAVAILABLE] No battery plan"});
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r.pairs()[1],
            (std::pair<std::string, std::string>{"Storage", "[SKIPPED] Already at requested value"}));
  EXPECT_EQ(r.operation(), "0123456789abcdef0123456789abcdef");

  // The skipped step is trusted as classed by its own report, where a bare pair
  // without an "[OK]" line would count as failed.
  const auto s = summary(r);
  EXPECT_EQ(s.applied_count, 1);
  EXPECT_EQ(s.skipped_count, 1);
  EXPECT_EQ(s.unsupported_count, 1);
  EXPECT_EQ(s.failed_count, 1);
  EXPECT_EQ(s.failures, std::vector<std::string>{"Power: [UNAVAILABLE] No battery plan"});
  EXPECT_FALSE(s.ok);
  // The same steps as bare pairs lose their flags: Storage has no [OK] line and now fails along
  // with Power, which makes 2.
  EXPECT_EQ(summary(r.pairs()).failed_count, 2);

  const auto text = dump_json(Json(s.steps[0]));
  // Compared as exact text, so the order of the keys and the spacing are fixed too. The label and
  // module given to add follow the fields of the outcome.
  EXPECT_EQ(text.text, R"({"ok": true, "verified": true, "state": "applied", "message": "[OK] Timer set", )"
                       R"("reboot_required": false, "label": "CPU", "module": "cpu"})");
  EXPECT_FALSE(Results().operation().has_value());
}

}  // namespace
}  // namespace tavrin::core
