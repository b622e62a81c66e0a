// The checkup's finding maker and run: the fourteen keys in order, severity,
// confidence and band, step numbering, evidence bounds and redaction, and the
// run's order, counts and crash handling.
#include "diag/diagnostic_checks.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/log_hook.h"
#include "core/user_redaction.h"
#include "diag/machine_checks.h"
#include "support/sim_fixture.h"

namespace tavrin::diag {
namespace {

// Adds nothing to SimTest. It gives these tests a group name and runs them against the simulated
// machine, which the last test needs because it runs the real check table.
class DiagnosticChecks : public testing::SimTest {};

// Sets just the three fields the tests depend on. Whatever else shows up in a finding built from
// it comes from the defaults of FindingRequest or from finding() itself, so a test can change one
// field and see its effect alone.
FindingRequest base() {
  FindingRequest r;
  r.check_id = "demo";
  r.slug = "one";
  r.problem = "A problem.";
  return r;
}

TEST_F(DiagnosticChecks, AFindingHasExactlyTheFourteenKeysInOrder) {
  const Json f = finding(base());
  std::vector<std::string> keys;
  // The comparison by position relies on this Json type iterating in insertion order; with a type
  // that sorts its keys the order of the record could not be checked.
  for (auto it = f.begin(); it != f.end(); ++it) keys.push_back(it.key());
  // Fatal on a mismatch, because the loop below indexes REQUIRED_FINDING_KEYS with positions taken
  // from keys.
  ASSERT_EQ(keys.size(), REQUIRED_FINDING_KEYS.size());
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(keys[i], REQUIRED_FINDING_KEYS[i]);
  EXPECT_EQ(f["finding_id"], "demo.one");
  // From here on the values are defaults, since base() leaves these fields alone. Missing cause
  // and verification texts become empty strings, while a missing disruption warning or recovery
  // text becomes null.
  EXPECT_EQ(f["severity"], "warning");
  EXPECT_EQ(f["confidence"], 0.5);
  EXPECT_EQ(f["probable_cause"], "");
  EXPECT_EQ(f["verification_step"], "");
  EXPECT_TRUE(f["disruption_warning"].is_null());
  EXPECT_TRUE(f["recovery_instructions"].is_null());
  EXPECT_EQ(f["automatic_action"], false);
  EXPECT_EQ(f["admin_required_for_repair"], false);
}

TEST_F(DiagnosticChecks, SeverityAndConfidenceAreNormalised) {
  struct Case {
    // Held as Json so that the table can feed in strings and null as well as numbers.
    Json confidence;
    double stored;
    const char* band;
  };
  // Numbers outside 0 to 1 are clamped (1.7 to 1.0, -3 to 0.0), a numeric string is parsed, and
  // "x" and null fall to 0.0. The band is chosen before rounding: 0.746 is stored as 0.75 but
  // stays medium, because 0.746 is below the high limit of 0.75. The medium band already includes
  // 0.4, while 0.39 is low.
  const Case cases[] = {{1.7, 1.0, "high"},  {0.75, 0.75, "high"},    {0.4, 0.4, "medium"},
                        {0.39, 0.39, "low"}, {"x", 0.0, "low"},       {"0.8", 0.8, "high"},
                        {-3, 0.0, "low"},    {0.746, 0.75, "medium"}, {Json(nullptr), 0.0, "low"}};
  for (const Case& c : cases) {
    FindingRequest r = base();
    r.confidence = c.confidence;
    const Json f = finding(r);
    EXPECT_DOUBLE_EQ(f["confidence"].get<double>(), c.stored) << c.confidence.dump();
    EXPECT_EQ(f["confidence_band"], c.band) << c.confidence.dump();
  }
  for (const char* s : {"info", "warning", "serious", "critical"}) {
    FindingRequest r = base();
    r.severity = s;
    EXPECT_EQ(finding(r)["severity"], s);
  }
  FindingRequest r = base();
  // An unknown severity is replaced by warning instead of being passed through, so the run's
  // sorting and counting meet only known names.
  r.severity = "fatal";
  EXPECT_EQ(finding(r)["severity"], "warning");
}

TEST_F(DiagnosticChecks, StepsAreNumberedUnlessTheyAlreadyAre) {
  FindingRequest r = base();
  // A step counts as numbered when it starts with digits and a dot; a blank after the dot is not
  // required, and digits alone ("4 not numbered") are not enough. The number added is the step's
  // place in the list, so the second step gets 2 even though the one before it says 3.
  r.repair_steps = {"3. Already numbered.", "Restart Windows.", "12.No blank.", "4 not numbered"};
  const Json f = finding(r);
  EXPECT_EQ(f["repair_steps"], Json::array({"3. Already numbered.", "2. Restart Windows.", "12.No blank.",
                                            "4. 4 not numbered"}));
}

TEST_F(DiagnosticChecks, EvidenceIsBounded) {
  // Empty items are dropped before the limit of eight is applied. Were the limit applied first,
  // the two blanks would use up places and the list would end at a6 instead of a8.
  std::vector<std::string> items = {"", "a1", "a2", "", "a3", "a4", "a5", "a6", "a7", "a8", "a9", "a10"};
  EXPECT_EQ(bound_evidence(items),
            (std::vector<std::string>{"a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8"}));
  const std::string long_text = std::string(120, 'x') + "\r\n" + std::string(121, 'y');  // 241 without the CR
  const std::vector<std::string> cut = bound_evidence({long_text});
  ASSERT_EQ(cut.size(), 1u);
  // The CR is gone and the line feed counts as a character: 120 + 1 + 119 makes the 240 that are
  // kept, and the ellipsis is added on top of them.
  EXPECT_EQ(cut[0], std::string(120, 'x') + "\n" + std::string(119, 'y') + "\u2026");
  // Characters, not bytes: 240 two-byte letters stay whole.
  std::string umlauts;
  for (int i = 0; i < 240; ++i) umlauts += "\u00e4";
  EXPECT_EQ(bound_evidence({umlauts})[0], umlauts);
  // One letter over the limit is enough to cut: the 241st is replaced by the ellipsis.
  EXPECT_EQ(bound_evidence({umlauts + "\u00e4"})[0], umlauts + "\u2026");
}

TEST_F(DiagnosticChecks, EveryTextOfAFindingIsRedacted) {
  FindingRequest r = base();
  const std::string p = "C:\\Users\\Someone\\AppData";
  // The same path goes into the text fields, so a field that finding() forgot to redact would
  // still show the user name.
  r.problem = r.probable_cause = r.verification = p;
  r.evidence = {p};
  r.repair_steps = {p};
  r.disruption_warning = r.recovery_instructions = p;
  const Json f = finding(r);
  // Only the user name is replaced; the rest of the path stays, so the text remains useful for
  // finding the folder.
  const std::string want = "C:\\Users\\<user>\\AppData";
  for (const char* key :
       {"problem", "probable_cause", "verification_step", "disruption_warning", "recovery_instructions"})
    EXPECT_EQ(f[key], want) << key;
  EXPECT_EQ(f["evidence"][0], want);
  // Redaction and numbering both apply to a step, and neither disturbs the other.
  EXPECT_EQ(f["repair_steps"][0], "1. " + want);
  // The reason of an unavailable check does not pass through finding(), so unavailable() has to
  // redact it itself.
  EXPECT_EQ(unavailable("x", "in " + p).reason, "in " + want);
}

// Builds an available result from severity and confidence pairs. The slugs f0, f1 and so on record
// the original position, which lets the sorting test read from an id where a finding stood before
// the run moved it.
DiagnosticCheckResult fake(std::string_view id, std::vector<std::pair<std::string, double>> findings) {
  std::vector<Json> made;
  int n = 0;
  for (const auto& [severity, confidence] : findings) {
    FindingRequest r;
    r.check_id = std::string(id);
    r.slug = "f" + std::to_string(n++);
    r.problem = "p";
    r.severity = severity;
    r.confidence = confidence;
    made.push_back(finding(r));
  }
  return ok(id, std::move(made));
}

// The numbers work together with those of second(): both hold a warning at 0.95, which forces a
// tie, and the info at 0.9 must still sort below the serious finding at 0.7, because severity
// outranks confidence.
DiagnosticCheckResult first() { return fake("first", {{"warning", 0.95}, {"info", 0.9}}); }
DiagnosticCheckResult second() { return fake("second", {{"serious", 0.7}, {"warning", 0.95}}); }
DiagnosticCheckResult healthy() { return ok("healthy", {}); }
DiagnosticCheckResult crashes() { throw std::runtime_error("disk on fire"); }
DiagnosticCheckResult not_here() { return unavailable("not_here", "nothing readable"); }

TEST_F(DiagnosticChecks, TheRunSortsCountsAndContainsACrash) {
  std::vector<core::log_hook::Record> logged;
  // The sink holds a reference to the local vector, so it must be taken out again before the
  // vector dies. The earlier sink is kept for that.
  auto previous = core::log_hook::set_sink([&](const core::log_hook::Record& r) { logged.push_back(r); });
  // The crashing check stands second, so the three after it show that the run goes on past an
  // exception.
  const CheckEntry table[] = {{"first", &first},
                              {"crashes", &crashes},
                              {"second", &second},
                              {"healthy", &healthy},
                              {"not_here", &not_here}};
  const DiagnosticRun run = run_checks(table);
  // Restored before the first assertion, since a failing ASSERT leaves the test at once and would
  // skip it.
  core::log_hook::set_sink(previous);

  std::vector<std::string> order;
  for (const Json& f : run.findings) order.push_back(f["finding_id"]);
  // Severity first, then confidence; equal ones keep the table's order.
  EXPECT_EQ(order, (std::vector<std::string>{"second.f0", "first.f0", "second.f1", "first.f1"}));
  const Json j = run;
  // The crash counts as unavailable along with not_here, which makes 3 + 2 = 5. A severity without
  // findings, here critical, gets no entry instead of a zero.
  EXPECT_EQ(j["counts"], Json::parse(R"({"checks": 5, "available": 3, "unavailable": 2, "findings": 4,
                                         "by_severity": {"serious": 1, "warning": 2, "info": 1}})"));
  std::vector<std::string> ids;
  for (auto it = j["checks"].begin(); it != j["checks"].end(); ++it) ids.push_back(it.key());
  EXPECT_EQ(ids, (std::vector<std::string>{"first", "crashes", "second", "healthy", "not_here"}));
  const Json& crashed = j["checks"]["crashes"];
  EXPECT_EQ(crashed["available"], false);
  // Null, not false: a check that did not finish says nothing about health.
  EXPECT_TRUE(crashed["healthy"].is_null());
  EXPECT_EQ(crashed["reason"], "check crashed: disk on fire");
  EXPECT_EQ(j["checks"]["healthy"]["healthy"], true);
  // A single finding makes a check unhealthy whatever its severity; first() holds nothing above a
  // warning.
  EXPECT_EQ(j["checks"]["first"]["healthy"], false);
  EXPECT_FALSE(j["checks"]["healthy"].contains("reason"));
  EXPECT_EQ(j["automatic_action"], false);
  // Only the exception is logged. not_here reports itself unavailable in the normal way and leaves
  // no record.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, core::log_hook::Level::warning);
  EXPECT_EQ(logged[0].message, "diagnostic check 'crashes' crashed: disk on fire");
}

TEST_F(DiagnosticChecks, ARunOfUnavailableChecksHasNoFindings) {
  const CheckEntry table[] = {{"not_here", &not_here}, {"crashes", &crashes}};
  const Json j = run_checks(table);
  // With nothing found the keys are still there, as an empty array and an empty object, so a
  // reader of the report needs no null handling for them.
  EXPECT_EQ(j["findings"], Json::array());
  EXPECT_EQ(j["counts"]["by_severity"], Json::object());
  EXPECT_EQ(j["counts"]["available"], 0);
  EXPECT_EQ(j["counts"]["unavailable"], 2);
}

TEST_F(DiagnosticChecks, TheWholeCheckupRunsTheNineteenChecksInOrder) {
  const Json j = run_all_checks();
  // Fatal, because the loop below uses i to index CHECKS.
  ASSERT_EQ(j["checks"].size(), 19u);
  std::size_t i = 0;
  for (auto it = j["checks"].begin(); it != j["checks"].end(); ++it, ++i) {
    EXPECT_EQ(it.key(), CHECKS[i].id);
    EXPECT_EQ(it.value()["check_id"], CHECKS[i].id);
  }
  EXPECT_EQ(j["counts"]["checks"], 19);
  // How many checks can answer depends on what the simulated machine offers, so only the sum is
  // fixed.
  EXPECT_EQ(j["counts"]["available"].get<int>() + j["counts"]["unavailable"].get<int>(), 19);
  // "%Y-%m-%d %H:%M:%S".
  const std::string t = j["generated_utc"];
  // Ten characters of date, a blank and eight of time make 19; the positions tested next are the
  // first dash, that blank and the last colon.
  ASSERT_EQ(t.size(), 19u);
  EXPECT_EQ(t[4], '-');
  EXPECT_EQ(t[10], ' ');
  EXPECT_EQ(t[16], ':');
  EXPECT_EQ(j["checks"]["disk_space"]["available"], true);
  // The game runtime check runs on the stock PC with the checkup's own maker.
  EXPECT_EQ(j["checks"]["game_runtimes"]["available"], true);
  EXPECT_TRUE(j["checks"]["game_runtimes"]["detail"].contains("vc"));
  for (const Json& f : j["findings"]) EXPECT_EQ(f.size(), 14u);
}

}  // namespace
}  // namespace tavrin::diag
