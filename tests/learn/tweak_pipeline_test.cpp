// The competitor-tweak test pipeline with fake harnesses: a dry run walks the
// preconditions and stops before the first mutation, refusals end where they
// are met and are stored as evidence, a named authorisation is required, and
// every rollback is verified before a result may feed learning.
#include "learn/tweak_pipeline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/log_capture.h"
#include "learn/tweak_evidence.h"
#include "support/sim_fixture.h"

namespace tavrin::learn::tweak_pipeline {
namespace {

using ::testing::Contains;

// Builds a record that passes every precondition in the runs below, then lays `extra` over it key
// by key, so a test names just the field it wants to break. The merge is shallow: a value in
// `extra` replaces the whole default, and a null is stored as null instead of removing the key.
// good_tweak({{"public_source", nullptr}}) therefore still has the key, with nothing in it.
Json good_tweak(const Json& extra = Json::object()) {
  Json t = {{"tweak_id", "hpet-off"},
            {"public_source", "https://example.org/optimizer/tweaks#hpet"},
            {"competitor", "Other Optimizer"},
            {"source_date", "2025-03-01"},
            {"affected_component", "timer"},
            {"exact_action", "bcdedit /deletevalue useplatformclock"},
            {"rollback_method", "bcdedit /set useplatformclock true"},
            {"reversible", true},
            {"actions_known", true}};
  for (const auto& [k, v] : extra.items()) t[k] = v;
  return t;
}

// Keeps the report's order, so comparing the whole vector checks the sequence and also that no
// extra step was recorded.
std::vector<std::string> step_ids(const RunReport& r) {
  std::vector<std::string> out;
  for (const auto& s : r.steps) out.emplace_back(s.step);
  return out;
}

// Finds the first step with this id and returns a reference into `r`, so the report has to outlive
// the use. Calling it on a temporary, as in step_of(run(...), "apply").detail, works because the
// temporary lives to the end of the full expression.
const StepResult& step_of(const RunReport& r, std::string_view id) {
  for (const auto& s : r.steps)
    if (s.step == id) return s;
  // A missing step throws with its id, which fails the test by name; a blank StepResult would show
  // up as a puzzling text mismatch instead.
  throw std::out_of_range(std::string(id));
}

// A harness whose every operation works and whose A/B test measured a clear gain.
struct FakeMachine {
  // Stands for the state of the PC: apply sets it and restore clears it. A false value at the end
  // of a run shows that nothing was applied or that the change was taken back.
  bool modified = false;
  bool apply_answer = true;
  // This changes the answer alone. With false, restore has still run and cleared `modified`; the
  // pipeline just gets no confirmation of it.
  bool verify_restored_answer = true;
  bool health_throws = false;
  // Holds the state-handling operations in call order. baseline_aa, ab_test and health do not
  // write to it, so an empty list says nothing about whether those were asked.
  std::vector<std::string> calls;

  // The lambdas capture `this`, so the machine must outlive each run that uses the harness. They
  // read the answer flags when called, not when the harness is built, so a flag set after
  // harness() still takes effect.
  Harness harness() {
    Harness h;
    h.capture_state = [this](const Json&) {
      calls.push_back("capture_state");
      // The same value must come back to restore, which compares it; this shows that the pipeline
      // hands the captured state through unchanged.
      return Json{{"useplatformclock", "absent"}};
    };
    h.apply = [this](const Json&) {
      calls.push_back("apply");
      // Set before the answer is returned, so an apply that reports failure still leaves the
      // machine changed. The precautionary rollback test depends on this: its final check of
      // `modified` would prove nothing otherwise.
      modified = true;
      return apply_answer;
    };
    h.verify_applied = [this](const Json&) {
      calls.push_back("verify_applied");
      return true;
    };
    h.restore = [this](const Json&, const Json& state) {
      calls.push_back("restore");
      // EXPECT and not ASSERT, because a fatal gtest assertion expands to a bare `return;`, which
      // does not compile in a lambda that returns bool.
      EXPECT_EQ(state, Json({{"useplatformclock", "absent"}}));
      modified = false;
      return true;
    };
    h.verify_restored = [this](const Json&, const Json&) {
      calls.push_back("verify_restored");
      return verify_restored_answer;
    };
    // A noise of 1.0 on a baseline of 100.0 gives the A/B numbers below something to stand out
    // from: their lower bound of 4.5 lies well above it.
    h.baseline_aa = [] { return Json{{"noise", 1.0}, {"baseline", 100.0}}; };
    // The interval runs from 4.5 to 7.0 with its mean at the midpoint, 5.75, so it lies wholly
    // above zero. As the orientation counts an improvement as positive, the authorised run expects
    // "beneficial" with high confidence from these figures.
    h.ab_test = [](const Json&) {
      return Json{{"pairs", 5},
                  {"mean_delta", 5.75},
                  {"ci_low", 4.5},
                  {"ci_high", 7.0},
                  {"lower_bound", 4.5},
                  {"clears_zero", true},
                  {"orientation", "improvement_positive"},
                  {"metric_direction", "higher"}};
    };
    h.health = [this]() -> Json {
      // The exception's text is what the check_health step is expected to show as its detail.
      if (health_throws) throw std::runtime_error("event log unreadable");
      return Json{{"crashes", 0}, {"errors", 0}};
    };
    return h;
  }
};

// Tests in this class count stored evidence from zero, for example one record after one run, so
// they rely on starting with an empty evidence store.
class TweakPipelineTest : public testing::SimTest {
 protected:
  // Gives everything a mutating run needs: a harness, dry_run off, the authorisation flag and a
  // name. Tests take one piece away from it to see which refusal follows. The options hold lambdas
  // bound to `m`, so `m` must outlive them.
  RunOptions authorized(FakeMachine& m) {
    RunOptions o;
    o.harness = m.harness();
    o.dry_run = false;
    o.authorized = true;
    o.authorized_by = "Dana (QA)";
    return o;
  }
};

// Starts with default options, which mean a dry run without a harness, then repeats the walk with
// a harness to see which of its operations a dry run may touch.
TEST_F(TweakPipelineTest, ADryRunWalksThePreconditionsAndStopsAtTheFirstMutation) {
  const RunReport r = run(good_tweak());
  // Ten preconditions come first and the eleventh entry is "apply" itself: the step at which the
  // run stops is recorded too, carrying the explanation, and stopped_at names it.
  EXPECT_EQ(step_ids(r),
            (std::vector<std::string>{"discover", "record_source", "normalize", "dedupe", "applicability",
                                      "risk_analysis", "inspect_change", "confirm_state_recordable",
                                      "backup_and_rollback_plan", "baseline_aa", "apply"}));
  // Stopping short is no verdict on the tweak, so the run is not completed and its classification
  // stays null.
  EXPECT_FALSE(r.completed);
  EXPECT_EQ(r.stopped_at, "apply");
  EXPECT_EQ(step_of(r, "apply").detail,
            "STOPPED before mutating the machine (dry run). Remaining steps: apply, verify_applied, ab_test, "
            "check_health, restore, verify_rollback, analyse, classify, store_evidence, update_learning");
  EXPECT_EQ(r.reason,
            "walked every precondition and stopped at the first mutating step (dry run). Pass dry_run=False, "
            "authorized=True and authorized_by=... to proceed.");
  EXPECT_EQ(step_of(r, "confirm_state_recordable").detail, "dry run: not captured");
  EXPECT_EQ(step_of(r, "baseline_aa").detail,
            "no A/A interval available — every verdict will cap at inconclusive");
  EXPECT_EQ(step_of(r, "dedupe").detail, "no equivalence recorded");
  // The path is absent here, not empty. A dry run that reaches a verdict reports an empty string
  // instead, as the refusal table in the next test shows.
  EXPECT_FALSE(r.evidence_path.has_value());
  EXPECT_TRUE(r.classification.is_null());
  EXPECT_TRUE(tweak_evidence::load_all().empty());

  // The harness's A/A interval is asked for in a dry run too; nothing mutates.
  FakeMachine m;
  RunOptions o;
  o.harness = m.harness();
  const RunReport with_harness = run(good_tweak(), o);
  EXPECT_EQ(step_of(with_harness, "baseline_aa").detail, "A/A noise 1.0");
  // The harness offers capture_state, yet a dry run does not call it. baseline_aa does not log
  // itself, so the "A/A noise 1.0" detail is the evidence that it was asked.
  EXPECT_TRUE(m.calls.empty());
  // The JSON form keeps its shape when there is nothing to say: a step without data has an empty
  // object, and a missing evidence path becomes null.
  const Json j = with_harness;
  EXPECT_EQ(j["steps"][0],
            Json::parse(R"({"step": "discover", "ok": true, "detail": "tweak hpet-off", "data": {}})"));
  EXPECT_TRUE(j["evidence_path"].is_null());
}

// Two kinds of refusal are told apart. A record that is unusable or has no source ends without a
// classification; one that is inapplicable, blocked, unreviewed or undocumented gets a
// classification and counts as completed.
TEST_F(TweakPipelineTest, RefusalsEndWhereTheyAreMet) {
  struct Case {
    const char* name;
    Json tweak;
    Json system;
    bool authorized;
    const char* stopped_at;
    const char* reason;
    Json classification;
    // Absent means that the run ended without a verdict. An empty string means that a verdict was
    // reached but no record was written, since these are dry runs.
    std::optional<std::string> evidence_path;
  };
  // A null system means that no descriptor was supplied. The "blocked" case turns on a type:
  // `reversible` is the text "true", not the boolean, and the gate does not accept it.
  const Case cases[] = {
      {"unusable", Json{{"public_source", "x"}}, nullptr, false, "discover", "the tweak record is unusable",
       nullptr, std::nullopt},
      {"no source", good_tweak({{"public_source", nullptr}}), nullptr, false, "record_source",
       "a tweak with no cited source is a rumour, not a candidate", nullptr, std::nullopt},
      {"not applicable", good_tweak({{"required_hardware", "nvidia"}}), Json{{"hardware", "AMD Radeon"}},
       false, "applicability", "not applicable to this system", "incompatible", ""},
      {"blocked", good_tweak({{"reversible", "true"}}), nullptr, false, "risk_analysis",
       "blocked by a safety gate", "unsafe_to_test", ""},
      {"review, unauthorized", good_tweak({{"requires_restart", true}}), nullptr, false, "risk_analysis",
       "needs manual review and no authorization was given", "unsafe_to_test", ""},
      {"undocumented", good_tweak({{"exact_action", ""}}), nullptr, false, "inspect_change",
       "the exact action is undocumented, so it cannot be inspected before running", "unsafe_to_test", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions o;
    o.system = c.system;
    o.authorized = c.authorized;
    // dry_run keeps its default here, which is why six refusals leave the evidence store empty in
    // the check after the loop.
    const RunReport r = run(c.tweak, o);
    EXPECT_EQ(r.stopped_at, c.stopped_at);
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(r.classification, c.classification);
    // Completion follows from the classification: a refusal that could be classified is a finished
    // result, one that could not is a run cut short.
    EXPECT_EQ(r.completed, !c.classification.is_null());
    EXPECT_EQ(r.evidence_path, c.evidence_path);
  }
  EXPECT_TRUE(tweak_evidence::load_all().empty());
  const RunReport blocked = run(good_tweak({{"reversible", "true"}}));
  EXPECT_FALSE(step_of(blocked, "risk_analysis").ok);
  EXPECT_EQ(step_of(blocked, "risk_analysis").detail, "verdict=block");
  EXPECT_EQ(step_of(blocked, "risk_analysis").data["safety"]["blocking_rules"], Json::array({"reversible"}));
  RunOptions amd;
  amd.system = {{"hardware", "AMD"}};
  const RunReport foreign = run(good_tweak({{"required_hardware", "nvidia"}}), amd);
  EXPECT_EQ(step_of(foreign, "applicability").detail,
            "NOT APPLICABLE: hardware requirement nvidia not met by AMD");

  // A refusal of a real run is stored as evidence.
  RunOptions real;
  // Neither a harness nor an authorisation is given. The gate refuses before either is needed, so
  // the stored record comes from the refusal alone.
  real.dry_run = false;
  const RunReport stored = run(good_tweak({{"hides_actions", "maybe"}}), real);
  ASSERT_TRUE(stored.evidence_path.has_value());
  EXPECT_FALSE(stored.evidence_path->empty());
  const Json records = tweak_evidence::load_all();
  // Has to be fatal: indexing a const JSON array past its end is undefined behaviour, so
  // records[0] may be read only once the size is known.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["classification"], "unsafe_to_test");
  EXPECT_EQ(records[0]["tweak_source"], "https://example.org/optimizer/tweaks#hpet");
  EXPECT_EQ(records[0]["safety"]["verdict"], "block");
  // Null means that no rollback took place, which differs from one that ran and could not be
  // verified ("NOT VERIFIED").
  EXPECT_TRUE(records[0]["rollback_result"].is_null());
}

TEST_F(TweakPipelineTest, OnlyANamedAuthorisationMutates) {
  FakeMachine m;
  RunOptions o = authorized(m);
  // Two spaces make a non-empty string but no name. The expected detail quotes the value, so that
  // the blanks can be seen in the report.
  o.authorized_by = "  ";
  RunReport r = run(good_tweak(), o);
  EXPECT_EQ(r.stopped_at, "apply");
  EXPECT_EQ(r.reason, "an authorization with no named authorizer is not one");
  EXPECT_EQ(step_of(r, "apply").detail, "authorized=True but authorized_by is '  ', not a name");
  o.authorized_by = nullptr;
  EXPECT_EQ(step_of(run(good_tweak(), o), "apply").detail,
            "authorized=True but authorized_by is None, not a name");
  o.authorized_by = "Dana";
  // The reverse case: a proper name does not stand in for the flag.
  o.authorized = false;
  r = run(good_tweak(), o);
  EXPECT_THAT(r.reason, ::testing::HasSubstr("(not authorized)"));
  EXPECT_FALSE(m.modified);
  // Each of the three runs got as far as recording the state and none reached apply. Capturing
  // comes before the authorisation check, so a refused run that is not a dry run still reads the
  // machine.
  EXPECT_EQ(m.calls, (std::vector<std::string>{"capture_state", "capture_state", "capture_state"}));

  // Without a way to capture the state there is nothing to undo to.
  RunOptions bare = authorized(m);
  // An empty std::function is how a harness lacks an operation. The run is fully authorised and
  // still ends at confirm_state_recordable, before apply.
  bare.harness->capture_state = nullptr;
  r = run(good_tweak(), bare);
  EXPECT_EQ(r.stopped_at, "confirm_state_recordable");
  EXPECT_EQ(r.reason, "original state cannot be recorded, so the change would not be undoable");
}

TEST_F(TweakPipelineTest, AnAuthorisedRunMeasuresRollsBackAndFeedsLearning) {
  FakeMachine m;
  const RunReport r = run(good_tweak(), authorized(m));
  EXPECT_TRUE(r.completed);
  EXPECT_EQ(r.reason, "completed");
  EXPECT_EQ(r.classification, "beneficial");
  // stopped_at names the last step even when the run went through to the end, so `completed` is
  // the field that tells success from a stop.
  EXPECT_EQ(r.stopped_at, "update_learning");
  std::vector<std::string> all(STEPS.begin(), STEPS.end());
  // Compares against the pipeline's own STEPS list, so a step that is skipped, repeated or out of
  // order fails here.
  EXPECT_EQ(step_ids(r), all);
  for (const auto& s : r.steps) EXPECT_TRUE(s.ok) << s.step << ": " << s.detail;
  EXPECT_EQ(step_of(r, "ab_test").detail, "5 pairs");
  EXPECT_EQ(step_of(r, "classify").detail, "beneficial (high confidence)");
  EXPECT_EQ(step_of(r, "update_learning").detail, "fed to the learning system");
  EXPECT_FALSE(m.modified);
  // The state is captured before apply, and the restore is verified after it ran. The A/B test and
  // the health check leave no entry, as the fake does not log them.
  EXPECT_EQ(m.calls, (std::vector<std::string>{"capture_state", "apply", "verify_applied", "restore",
                                               "verify_restored"}));
  ASSERT_TRUE(r.evidence_path.has_value());
  EXPECT_EQ(step_of(r, "store_evidence").detail, *r.evidence_path);
  const Json records = tweak_evidence::load_all();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["rollback_result"], "verified");
  EXPECT_EQ(records[0]["confidence"], "high");
  EXPECT_EQ(records[0]["authorized_by"], "Dana (QA)");
  EXPECT_EQ(records[0]["change_applied"], "bcdedit /deletevalue useplatformclock");
  EXPECT_EQ(records[0]["comparison"]["pairs"], 5);
  EXPECT_TRUE(records[0]["verdict_reasons"].is_array());
}

// A failed apply may have changed something, so the pipeline restores and verifies anyway, and
// skips the measurement.
TEST_F(TweakPipelineTest, ARejectedApplyIsRolledBackAsAPrecaution) {
  FakeMachine m;
  m.apply_answer = false;
  const RunReport r = run(good_tweak(), authorized(m));
  EXPECT_EQ(r.classification, "inconclusive");
  EXPECT_EQ(r.reason, "apply failed; precautionary rollback attempted");
  // The step list ends with the rollback. No store_evidence step is listed, although a record is
  // stored, as the checks below show.
  EXPECT_EQ(step_ids(r).back(), "verify_rollback");
  EXPECT_EQ(step_of(r, "restore").detail, "(precautionary: apply reported failure)");
  EXPECT_TRUE(step_of(r, "verify_rollback").ok);
  EXPECT_FALSE(m.modified);
  const Json records = tweak_evidence::load_all();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["classification"], "inconclusive");
  EXPECT_TRUE(records[0]["rollback_result"].is_null());

  // A harness that cannot verify its apply is treated the same; one without restore says so.
  FakeMachine n;
  RunOptions o = authorized(n);
  // Two operations are removed at once: without verify_applied the run takes the failure path, and
  // without restore that path cannot undo anything. The report must then say "not attempted" for
  // the rollback check instead of claiming a result.
  o.harness->verify_applied = nullptr;
  o.harness->restore = nullptr;
  const RunReport unverified = run(good_tweak(), o);
  EXPECT_EQ(unverified.reason, "verify_applied failed; precautionary rollback attempted");
  EXPECT_EQ(step_of(unverified, "verify_applied").detail, "harness has no verify_applied()");
  EXPECT_EQ(step_of(unverified, "restore").detail,
            "harness has no restore() (precautionary: apply reported failure)");
  EXPECT_EQ(step_of(unverified, "verify_rollback").detail, "not attempted");
}

TEST_F(TweakPipelineTest, HealthThatCannotBeCollectedIsNoCleanResult) {
  testing::LogCapture logs;
  FakeMachine m;
  m.health_throws = true;
  const RunReport r = run(good_tweak(), authorized(m));
  // A failing health check does not abort the run. The remaining steps, the restore above all,
  // still take place, and the failure costs the result its verdict.
  EXPECT_TRUE(r.completed);
  // The A/B numbers are the same that gave "beneficial" in the authorised run; the missing health
  // data alone lowers the verdict to inconclusive and the confidence to none.
  EXPECT_EQ(r.classification, "inconclusive");
  EXPECT_FALSE(step_of(r, "check_health").ok);
  EXPECT_EQ(step_of(r, "check_health").detail, "event log unreadable");
  EXPECT_EQ(step_of(r, "classify").detail, "inconclusive (none confidence)");
  EXPECT_FALSE(m.modified);
  const Json records = tweak_evidence::load_all();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(
      records[0]["verdict_reasons"],
      Json::array({"stability and guardrail data could not be collected, so a regression could not have been "
                   "detected; absent evidence is not a clean result"}));
}

TEST_F(TweakPipelineTest, AnUnverifiedRollbackKeepsTheResultOutOfLearning) {
  testing::LogCapture logs;
  FakeMachine m;
  m.verify_restored_answer = false;
  const RunReport r = run(good_tweak(), authorized(m));
  // The measurement keeps its verdict. What the unverified rollback changes is the use of it:
  // update_learning fails and reports the result as withheld.
  EXPECT_EQ(r.classification, "beneficial");
  EXPECT_EQ(step_of(r, "verify_rollback").detail, "THE MACHINE MAY STILL BE MODIFIED");
  EXPECT_FALSE(step_of(r, "update_learning").ok);
  EXPECT_EQ(step_of(r, "update_learning").detail, "withheld: beneficial, rollback unverified");
  const Json records = tweak_evidence::load_all();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["rollback_result"], "NOT VERIFIED");

  // A harness operation that throws is a failed step with a logged warning.
  FakeMachine n;
  RunOptions o = authorized(n);
  // The return type must be spelled out. A lambda that only throws would deduce void, which does
  // not convert to a function returning bool.
  o.harness->verify_restored = [](const Json&, const Json&) -> bool {
    throw std::runtime_error("no answer");
  };
  const RunReport thrown = run(good_tweak(), o);
  EXPECT_FALSE(step_of(thrown, "verify_rollback").ok);
  // `logs` has been capturing since the first run of this test, so the check looks for one message
  // among several rather than for an exact list.
  EXPECT_THAT(logs.messages(), Contains("tweak_pipeline: verify_restored failed: no answer"));
}

}  // namespace
}  // namespace tavrin::learn::tweak_pipeline
