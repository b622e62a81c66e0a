/*
 * Checks how LearningEngine turns measured gains into verdicts, skips, locks, plans, rankings and
 * data to share. A fixture test starts with a new engine that saves to the model file in the data
 * directory. It then either feeds gains through record_tweak_outcome and reads the records back,
 * or writes a hand-made document with load() and queries the engine built on it. Global records
 * live under "tweaks", scoped ones under "tweaks_by_context", and records or whole contexts taken
 * out of use move to "archived_tweaks". Random draws are seeded before the engine is built, and
 * log messages are collected through a sink for counting.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/log_hook.h"
#include "core/paths.h"
#include "learn/learning.h"
#include "learn/suspend_probe.h"
#include "support/sim_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/gpu_control.h"
#include "tavrin/platform/sim/tools_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::learn::learning {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A well-formed context key. RefusedInputChangesNothing shows what is turned away: a key as short
// as "ctx-1", one with a slash, or a value that is not text.
const std::string kTweakContext = "ctx-0123456789abcdef";
// The "partial:" form is accepted as a context, but records under it are observation only: they
// reach no settled verdict and cannot be given a combination check.
const std::string kTweakPartial = "partial:0123456789abcdef";

// Returns the keys in the document's own iteration order, so an ElementsAre on the result pins the
// order of the fields as well as which fields exist.
std::vector<std::string> tweak_keys_of(const Json& doc) {
  std::vector<std::string> out;
  for (auto it = doc.begin(); it != doc.end(); ++it) out.push_back(it.key());
  return out;
}

// Holds the engine by pointer so that load() can replace it in the middle of a test. The log sink
// captures this fixture, so it must be gone before the members it writes to are destroyed.
class LearningTweaksTest : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    // The sink goes in before the engine is built, so messages logged by the constructor are
    // collected too. The sink it replaces is kept for TearDown.
    previous_ = core::log_hook::set_sink([this](const core::log_hook::Record& r) {
      std::lock_guard g(mutex_);
      lines_.push_back(r.message);
    });
    // The seed is set through a static function, not on one engine, so it is fixed again for each
    // test; draws made by an earlier test then have no effect on this one.
    LearningEngine::seed_draws_for_testing(20240611);
    engine_ = std::make_unique<LearningEngine>();
  }
  void TearDown() override {
    // Undoes SetUp in reverse: the engine goes while its sink is still in place, then the old sink
    // returns before mutex_ and lines_ die, and the base fixture is taken down last.
    engine_.reset();
    core::log_hook::set_sink(std::move(previous_));
    SimTest::TearDown();
  }
  LearningEngine& engine() { return *engine_; }
  // The engine built without a path saves to this file as well, which is why tests can read path()
  // after recording without having called load().
  std::string path() const { return platform::winpath::join(core::paths::data_dir(), MODEL_FILE); }
  // Seconds as a floating-point number, the unit of "updated_at", so a test can age a record by
  // subtracting seconds: t - 86400 is one day old.
  double now() const { return static_cast<double>(platform::clock().wall_ns()) / 1e9; }

  // A new engine on a model file holding `doc`.
  void load(const Json& doc) {
    // The old engine is dropped before the file is replaced, and the new one reads the file when
    // it is built. Calls to current() inside the argument still work, because the argument is
    // evaluated before this body runs and the old engine is alive until then.
    engine_.reset();
    testing::put(path(), core::dump_json(doc).text);
    engine_ = std::make_unique<LearningEngine>(path());
  }
  // A record as the engine writes it, current on this machine.
  Json current(const std::string& verdict, int trials, double updated_at) {
    Json gains = Json::array();
    // The window keeps at most 12 gains while "trials" goes on counting, so 3 trials give 3 gains
    // and 13 would give 12.
    for (int i = 0; i < std::min(trials, 12); ++i) gains.push_back(2.0);
    // The environment and both version numbers are what make the record count as current; a test
    // that needs a stale one changes a single part, such as the driver in "env" or the age. It
    // asks the engine for the environment, so an engine must exist when this runs.
    return Json{{"trials", trials},          {"gains", gains},
                {"avg_gain", 2.0},           {"se", 0.5},
                {"effectiveness", 0.2},      {"verdict", verdict},
                {"env", engine().cur_env()}, {"evidence_version", 3},
                {"action_version", 4},       {"updated_at", updated_at}};
  }
  Json record_of(const std::string& key, const std::string& context = "") {
    // A copy of the model is held here because the lookups below work on it until the function
    // returns.
    const Json m = engine().model();
    // An empty context means the global table. One branch is an existing object and the other a
    // temporary, so the expression yields a new value, and binding it to a const reference keeps
    // that value alive to the end of the function. An unknown context gives an empty table, and an
    // absent key a null record.
    const Json& table = context.empty() ? m["tweaks"] : m["tweaks_by_context"].value(context, Json::object());
    return table.value(key, Json());
  }
  int count_lines(const std::string& text) {
    // Takes the same lock as the sink, so a message that arrives during the count cannot change
    // the vector under it. The comparison is on the whole message, not on a part of it.
    std::lock_guard g(mutex_);
    return static_cast<int>(std::count(lines_.begin(), lines_.end(), text));
  }

 private:
  std::unique_ptr<LearningEngine> engine_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
  core::log_hook::Sink previous_;
};

TEST_F(LearningTweaksTest, VerdictsFollowTheWindowOfGains) {
  // Marks an expectation that a case leaves out. NaN compares unequal to everything, itself
  // included, so the checks below must use isnan and not ==.
  constexpr double kAny = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::vector<double> gains;
    std::string verdict;
    double ci95 = kAny, confidence = kAny;
  };
  // The verdict needs three gains and depends on spread as well as mean. For {5, 1, 3} the mean is
  // 3 and the deviation 2, so the half-width is 2 / sqrt(3) * 4.303 = 4.97; the range from -1.97
  // to 7.97 is too wide to call, although the mean is well above the floor. For {0.1, -0.1, 0.0}
  // the half-width is 0.25 around zero, which is narrow enough to rule an effect out.
  const Case cases[] = {
      {{2.0, 2.0, 2.0}, "helps", 0.0, 1.0},
      {{1.0, 1.0, 1.0}, "no_effect"},  // 1.0 is not above the noise floor
      {{1.5, 1.5, 1.5}, "helps"},
      {{0.1, -0.1, 0.0}, "no_effect", 0.25},
      {{5, 1, 3}, "inconclusive", 4.97},
      {{-3, -3, -2}, "hurts"},
      {{2.5, 3.0, 2.0, 2.8}, "helps", 0.68},
      {{2.0, 2.0}, "learning"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A context per case gives each its own window; under one shared key the gains of earlier
    // cases would be averaged into later ones. It also leaves the global record untouched for the
    // single-gain check below.
    const std::string context = "verdict-case-" + std::to_string(n++);
    std::optional<Json> r;
    // Only the record returned for the last gain is judged, since the verdict is worked out again
    // at each observation.
    for (double g : c.gains) r = engine().record_tweak_outcome("power_plan", g, context);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["verdict"], c.verdict) << context;
    if (!std::isnan(c.ci95)) {
      EXPECT_DOUBLE_EQ((*r)["ci95"].get<double>(), c.ci95) << context;
    }
    if (!std::isnan(c.confidence)) {
      EXPECT_DOUBLE_EQ((*r)["confidence"].get<double>(), c.confidence) << context;
    }
  }
  // One gain: the noise floor stands in for the spread.
  const Json one = *engine().record_tweak_outcome("power_plan", 3.0);
  EXPECT_EQ(one["verdict"], "learning");
  EXPECT_EQ(one["std"], 0.0);
  EXPECT_EQ(one["se"], 3.0);
  // One sample uses the widest factor in the table: 12.706 * 3.0 = 38.118, rounded to 38.12.
  EXPECT_EQ(one["ci95"], 38.12);
  EXPECT_EQ(one["confidence"], 0.33);
  EXPECT_EQ(one["effectiveness"], 0.3);
  EXPECT_EQ(one["metric"], "responsiveness");
  EXPECT_THAT(tweak_keys_of(one),
              ElementsAre("trials", "gains", "gates", "avg_gain", "std", "se", "ci95", "effectiveness",
                          "confidence", "verdict", "observation_only", "helps_sessions", "confirmed_held_out",
                          "sessions", "env", "evidence_version", "action_version", "unit", "interval_kind",
                          "confidence_kind", "updated_at", "metric"));
  EXPECT_EQ(one["env"], engine().cur_env());
  // The returned record and the stored one must be equal, so a caller can use the return value
  // without reading the model again.
  EXPECT_EQ(engine().model()["tweaks"]["power_plan"], one);
}

TEST_F(LearningTweaksTest, ANonBeneficialGateBlocksHelpsWhileItIsInTheWindow) {
  // The null third argument selects the global table; the last argument is the gate label. Three
  // gains of 2.0 would be "helps" on their own, as the verdict cases show, so the result here
  // comes from the label alone.
  engine().record_tweak_outcome("power_plan", 2.0, nullptr, "boot:1", "harmful");
  engine().record_tweak_outcome("power_plan", 2.0, nullptr, "boot:1");
  Json r = *engine().record_tweak_outcome("power_plan", 2.0, nullptr, "boot:1", "beneficial");
  EXPECT_EQ(r["verdict"], "inconclusive");
  // Lists just the labels that block. A missing label and "beneficial" do not, so one "harmful"
  // among three entries is enough to hold the verdict back.
  EXPECT_EQ(r["verdict_gate_block"], Json::array({"harmful"}));
  EXPECT_EQ(r["gates"], (Json::array({"harmful", nullptr, "beneficial"})));
  // Observations 4 to 12 fill the window to exactly 12, with the harmful label still in its first
  // place.
  for (int i = 4; i <= 12; ++i) r = *engine().record_tweak_outcome("power_plan", 2.0, nullptr, "boot:1");
  EXPECT_EQ(r["verdict"], "inconclusive");
  // The 13th observation drops the oldest gain and its gate label.
  r = *engine().record_tweak_outcome("power_plan", 2.5, nullptr, "boot:1");
  EXPECT_EQ(r["trials"], 13);
  EXPECT_EQ(r["gains"].size(), 12u);
  EXPECT_EQ(r["gains"].back(), 2.5);
  ASSERT_EQ(r["gates"].size(), 12u);
  // Gains and labels move together: the labels were harmful, null, beneficial and so on, and after
  // the drop the second observation's null comes first and "beneficial" second.
  EXPECT_EQ(r["gates"][0], nullptr);
  EXPECT_EQ(r["gates"][1], "beneficial");
  EXPECT_EQ(r["verdict"], "helps");
  EXPECT_FALSE(r.contains("verdict_gate_block"));
}

TEST_F(LearningTweaksTest, ALockNeedsThreeSessionsAHeldOutConfirmationAndACombinationCheck) {
  // Three gains from one boot settle the tweak but count as a single session. Settled means there
  // is no need to test again; lockable asks for more.
  for (int i = 0; i < 3; ++i) engine().record_tweak_outcome("power_plan", 2.0, nullptr, "boot:100");
  Json r = record_of("power_plan");
  EXPECT_EQ(r["helps_sessions"], Json::array({"boot:100"}));
  EXPECT_TRUE(engine().is_settled("power_plan"));
  EXPECT_FALSE(engine().lockable("power_plan"));

  r = *engine().record_tweak_outcome("power_plan", 2.5, nullptr, "boot:200");
  // The gain from boot:200 comes from a session that had no part in reaching "helps", which is
  // what confirms the verdict.
  EXPECT_EQ(r["confirmed_held_out"], true);
  r = *engine().record_tweak_outcome("power_plan", 2.0, nullptr, "boot:300");
  EXPECT_EQ(r["helps_sessions"], (Json::array({"boot:100", "boot:200", "boot:300"})));
  EXPECT_FALSE(engine().lockable("power_plan"));  // no combination check yet
  // A failed check on a combination does not open the lock, and it names cpu_tweaks, which has no
  // record, to show that the check creates none.
  engine().record_combination_check({"power_plan", "cpu_tweaks"}, false);
  EXPECT_FALSE(engine().lockable("power_plan"));
  engine().record_combination_check({"power_plan"}, true, nullptr, "beneficial");
  EXPECT_TRUE(engine().lockable("power_plan"));
  EXPECT_EQ(record_of("power_plan")["combination_gate"], "beneficial");
  EXPECT_FALSE(engine().model()["tweaks"].contains("cpu_tweaks"));  // keys without a record are skipped
  EXPECT_EQ(engine().settled_helps(), std::vector<std::string>{"power_plan"});
  // The average covers all five gains: (2.0 + 2.0 + 2.0 + 2.5 + 2.0) / 5 = 2.1.
  EXPECT_EQ(engine().plan_run({"power_plan"})["settled"]["power_plan"],
            (Json{{"verdict", "helps"}, {"avg_gain", 2.1}, {"trials", 5}, {"lockable", true}}));

  // A winner that falls back loses its sessions and must be confirmed again.
  for (int i = 0; i < 6; ++i) engine().record_tweak_outcome("power_plan", -2.0, nullptr, "boot:400");
  r = record_of("power_plan");
  EXPECT_NE(r["verdict"], "helps");
  EXPECT_TRUE(r["helps_sessions"].is_null());
  EXPECT_EQ(r["confirmed_held_out"], false);
  EXPECT_FALSE(engine().lockable("power_plan"));
}

TEST_F(LearningTweaksTest, AFrameLockAlsoNeedsBeneficialGatesAndAQualifiedCheck) {
  // The same pattern as in the global lock test: three gains in one session to reach the verdict,
  // then two more sessions. The differences are the "beneficial" label on each observation and the
  // trailing version 1, which frame readings need to be accepted.
  const char* sessions[] = {"play:1", "play:1", "play:1", "play:2", "play:3"};
  const double gains[] = {2.0, 2.0, 2.0, 2.5, 2.0};
  for (int i = 0; i < 5; ++i)
    engine().record_tweak_outcome("power_plan:fps", gains[i], kTweakContext, sessions[i], "beneficial", 1);
  EXPECT_TRUE(engine().is_settled("power_plan:fps", kTweakContext));
  // Without the version argument the check is ignored for a frame key, even though its outcome and
  // gate are good; nothing is written to the record.
  engine().record_combination_check({"power_plan:fps"}, true, kTweakContext, "beneficial");
  EXPECT_FALSE(
      record_of("power_plan:fps", kTweakContext).contains("combination_ok"));  // an unqualified check
  engine().record_combination_check({"power_plan:fps"}, true, kTweakContext, "beneficial", 1);
  EXPECT_EQ(record_of("power_plan:fps", kTweakContext)["combination_qualification_version"], 1);
  EXPECT_TRUE(engine().lockable("power_plan:fps", kTweakContext));
  EXPECT_FALSE(engine().lockable("power_plan:fps"));  // another table
  // An observation without a gate label keeps "helps" but no longer proves every block.
  engine().record_tweak_outcome("power_plan:fps", 2.0, kTweakContext, "play:4", nullptr, 1);
  // Verdict and lock treat a missing label differently. It does not block "helps", but a frame
  // lock needs "beneficial" on every gain in the window, and one of these six now lacks it.
  EXPECT_EQ(engine().verdict_for("power_plan:fps", kTweakContext), "helps");
  EXPECT_FALSE(engine().lockable("power_plan:fps", kTweakContext));
}

TEST_F(LearningTweaksTest, APartialContextOnlyObserves) {
  // Four equal gains in four sessions would be more than enough for "helps" in an ordinary
  // context, so the partial key alone accounts for the result.
  for (const char* session : {"boot:1", "boot:2", "boot:3", "boot:4"})
    engine().record_tweak_outcome("power_plan", 2.0, kTweakPartial, session);
  const Json r = record_of("power_plan", kTweakPartial);
  EXPECT_EQ(r["verdict"], "inconclusive");
  EXPECT_EQ(r["observation_only"], true);
  EXPECT_TRUE(r["helps_sessions"].is_null());
  EXPECT_FALSE(engine().is_settled("power_plan", kTweakPartial));
  EXPECT_THAT(engine().settled_helps(kTweakPartial), IsEmpty());

  // Model and file text are both saved beforehand, so a change in memory or a rewritten file would
  // show up.
  const Json before = engine().model();
  const std::string file = testing::text_of(path()).value();
  engine().record_combination_check({"power_plan"}, true, kTweakPartial, "beneficial");
  EXPECT_EQ(engine().model(), before);
  EXPECT_EQ(testing::text_of(path()).value(), file);
  EXPECT_EQ(engine().context_tweaks()[kTweakPartial][0]["partial"], true);
}

TEST_F(LearningTweaksTest, RefusedInputChangesNothing) {
  // One accepted record first gives the comparisons something to protect, and proves that the key,
  // context and version used here are valid; the frame cases below then differ from it in one
  // argument each.
  ASSERT_TRUE(engine().record_tweak_outcome("gpu_tweaks:fps", 2.0, kTweakContext, "play:1", nullptr, 1));
  const Json before = engine().model();
  const std::string file = testing::text_of(path()).value();
  struct Case {
    const char* what;
    std::string key;
    // Declared as Json so that a case can pass a value of the wrong type, which a double or a
    // string parameter would not let through.
    Json gain, context, version;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Text and truth values are refused even where they could be converted: "2.0" is not read as
  // 2.0, and true counts neither as a gain of 1 nor as version 1. NaN does have a number type and
  // has to be caught by a separate finiteness check.
  const Case cases[] = {
      {"an in-game-only bare key", "gpu_tweaks", 2.0, nullptr, nullptr},
      {"an unqualified frame reading", "gpu_tweaks:fps", 2.0, kTweakContext, nullptr},
      {"a truth value for a version", "gpu_tweaks:fps", 2.0, kTweakContext, true},
      {"an old qualification version", "gpu_tweaks:fps", 2.0, kTweakContext, 0},
      {"a gain that is no number", "power_plan", "2.0", nullptr, nullptr},
      {"a truth value for a gain", "power_plan", true, nullptr, nullptr},
      {"a gain that is not finite", "power_plan", nan, nullptr, nullptr},
      {"an unknown key", "z", 2.0, nullptr, nullptr},
      {"an empty key", "", 2.0, nullptr, nullptr},
      {"a short context key", "power_plan", 2.0, "ctx-1", nullptr},
      {"a context key with a slash", "power_plan", 2.0, "ctx/0123456789", nullptr},
      {"a context key that is no text", "power_plan", 2.0, 12345678, nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(engine().record_tweak_outcome(c.key, c.gain, c.context, "play:1", nullptr, c.version))
        << c.what;
    // Checked after each case and not once at the end, so a failure names the input that got
    // through.
    EXPECT_EQ(engine().model(), before) << c.what;
  }
  // The file is compared as text, so even a save that left the same values in another layout would
  // fail.
  EXPECT_EQ(testing::text_of(path()).value(), file);
  EXPECT_EQ(before["tweaks_by_context"][kTweakContext]["gpu_tweaks:fps"]["frame_qualification_version"], 1);
  EXPECT_EQ(before["tweaks_by_context"][kTweakContext]["gpu_tweaks:fps"]["metric"], "fps");
}

TEST_F(LearningTweaksTest, StaleRecordsNeverSettleAndAreArchivedAtTheirNextObservation) {
  const double t = now();
  // Each record below has a definite verdict and 3 trials, so it would settle but for one
  // property: its age, its driver, a future stamp or the frame qualification.
  Json other_env = current("helps", 3, t);
  other_env["env"]["display_drivers"] = Json::array({{{"DriverVersion", "32.0.15.9999"}}});
  Json old_frame = current("helps", 3, t);
  old_frame["frame_qualification_version"] = 0;
  load(Json{{"tweaks",
             {{"power_plan", current("hurts", 3, t - 8 * 86400)},
              {"cpu_tweaks", current("hurts", 3, t - 86400)},
              {"power_ultimate", other_env},
              {"cpu_timer_priority", current("no_effect", 3, t + 60)}}},
            {"tweaks_by_context", {{kTweakContext, {{"power_plan:fps", old_frame}}}}}});

  EXPECT_FALSE(engine().is_settled("power_plan"));  // a week after it ruled the tweak out
  EXPECT_TRUE(engine().is_settled("cpu_tweaks"));
  EXPECT_FALSE(engine().is_settled("power_ultimate"));      // another display driver
  EXPECT_FALSE(engine().is_settled("cpu_timer_priority"));  // stamped in the future
  EXPECT_FALSE(engine().is_settled("power_plan:fps", kTweakContext));
  EXPECT_EQ(engine().recommended_skip(), std::vector<std::string>{"cpu_tweaks"});
  const Json plan = engine().plan_run({"power_plan", "cpu_tweaks", "power_ultimate"});
  // An expired "hurts" goes back to being tested, so the two stale keys are planned and only
  // cpu_tweaks is skipped.
  EXPECT_EQ(plan["skip"], Json::array({"cpu_tweaks"}));
  EXPECT_EQ(plan["test"].size(), 2u);
  EXPECT_EQ(engine().verdict_for("power_ultimate"), "helps");  // staleness is not considered
  EXPECT_EQ(engine().verdict_for("network_latency"), "unknown");
  for (const Json& row : engine().ranked_tweaks())
    EXPECT_EQ(row["stale"], row["tweak"] != "cpu_tweaks") << row["tweak"];

  // A trial count of 1, not 4, shows that the new gain starts a new record; gains measured under
  // other conditions are not mixed into its average.
  Json r = *engine().record_tweak_outcome("power_plan", 1.5);
  EXPECT_EQ(r["trials"], 1);
  r = *engine().record_tweak_outcome("power_ultimate", 1.5);
  EXPECT_EQ(r["trials"], 1);
  r = *engine().record_tweak_outcome("power_plan:fps", 1.5, kTweakContext, "play:1", "beneficial", 1);
  EXPECT_EQ(r["trials"], 1);
  const Json archive = engine().model()["archived_tweaks"];
  // Global records are archived under their plain key, and scoped ones under context, "|" and key,
  // so the same tweak can be archived from several tables without a clash.
  ASSERT_EQ(archive["power_plan"].size(), 1u);
  EXPECT_FALSE(archive["power_plan"][0].contains("archived_reason"));  // only no longer current
  EXPECT_EQ(archive["power_plan"][0]["trials"], 3);
  EXPECT_EQ(archive["power_ultimate"].size(), 1u);
  EXPECT_EQ(archive[kTweakContext + "|power_plan:fps"][0]["archived_reason"], "unqualified_frame_capture");
  // Both global records were archived as stale, and that does not count here.
  EXPECT_EQ(engine().archived_unscoped_count(), 0);
}

TEST_F(LearningTweaksTest, PlanningTestsFourPerPassAndCoolsDownRepeatedInconclusives) {
  const std::vector<std::string> six = {"power_plan",         "cpu_tweaks",         "power_ultimate",
                                        "cpu_timer_priority", "optimization_suite", "network_latency"};
  Json plan = engine().plan_run(six);
  EXPECT_THAT(tweak_keys_of(plan), ElementsAre("skip", "test", "settled", "deferred"));
  EXPECT_THAT(plan["skip"], IsEmpty());
  // Six candidates with no evidence split into four to test and two deferred. The test checks
  // counts and not names, because it does not rely on which four are picked.
  EXPECT_EQ(plan["test"].size(), 4u);
  ASSERT_EQ(plan["deferred"].size(), 2u);
  for (const Json& d : plan["deferred"])
    EXPECT_EQ(d["reason"], "Four comparisons per pass; eligible for a later pass.");
  std::set<std::string> all;
  for (const Json& k : plan["test"]) all.insert(k.get<std::string>());
  for (const Json& d : plan["deferred"]) all.insert(d["tweak"].get<std::string>());
  // A set drops duplicates, so six distinct names prove that no candidate was lost or listed
  // twice.
  EXPECT_EQ(all.size(), 6u);

  // The cooldown needs both enough trials and a recent result. With 12 trials 300 seconds ago the
  // tweak waits; with 11 trials at the same age it is tested, and so is one with 12 trials 700
  // seconds ago, since that is past the 600-second limit.
  const double t = now();
  load(Json{{"tweaks_by_context",
             {{kTweakContext,
               {{"power_plan", current("inconclusive", 12, t - 300)},
                {"cpu_tweaks", current("inconclusive", 11, t - 300)},
                {"power_ultimate", current("inconclusive", 12, t - 700)}}}}}});
  plan = engine().plan_run({"power_plan", "cpu_tweaks", "power_ultimate"}, kTweakContext);
  ASSERT_EQ(plan["deferred"].size(), 1u);
  EXPECT_EQ(plan["deferred"][0],
            (Json{{"tweak", "power_plan"},
                  {"reason", "Inconclusive after repeated trials; cooling down for 10 minutes."}}));
  EXPECT_EQ(plan["test"].size(), 2u);
}

TEST_F(LearningTweaksTest, ThompsonDrawsFavourMeasuredWinnersAndRepeatUnderOneSeed) {
  const double t = now();
  Json winner = current("helps", 12, t);
  // Means of 40 and -40 with small errors lie so far apart that a draw for the tweak without a
  // record is expected to land between them. This is what lets the test name the first and last
  // place.
  winner["avg_gain"] = 40.0;
  winner["se"] = 0.1;
  Json loser = current("hurts", 12, t);
  loser["avg_gain"] = -40.0;
  load(Json{{"tweaks", {{"cpu_tweaks", loser}, {"power_plan", winner}}}});
  const std::vector<std::string> keys = {"cpu_tweaks", "power_ultimate", "power_plan"};
  LearningEngine::seed_draws_for_testing(7);
  const auto first = engine().thompson_order(keys);
  EXPECT_EQ(first.front(), "power_plan");
  EXPECT_EQ(first.back(), "cpu_tweaks");
  // Drawing moves the generator on, so the seed must be set again before the second call for the
  // two orders to be comparable.
  LearningEngine::seed_draws_for_testing(7);
  EXPECT_EQ(engine().thompson_order(keys), first);
  // Every key of the global table is settled: nothing is left to explore.
  EXPECT_FALSE(engine().next_to_explore());
}

TEST_F(LearningTweaksTest, TheThirtyThirdContextEvictsTheTableWithTheOldestNewestRecord) {
  Json contexts = Json::object();
  // Fills the table to its limit, with context i stamped 100 + i, so going by these stamps alone
  // context-00 would be the oldest.
  for (int i = 0; i < MAX_CONTEXTS; ++i) {
    char key[32];
    std::snprintf(key, sizeof key, "context-%02d", i);
    contexts[key] = Json{{"power_plan", {{"updated_at", 100.0 + i}}}};
  }
  // A context is judged by its newest record. This one raises context-00 from 100 to 9999, which
  // leaves context-01, at 101, as the one to evict.
  contexts["context-00"]["cpu_tweaks"] = Json{{"updated_at", 9999.0}};  // its newest is recent
  load(Json{{"tweaks_by_context", contexts}});
  ASSERT_TRUE(engine().record_tweak_outcome("power_plan", 2.0, kTweakContext));
  const Json m = engine().model();
  // The size stays at the limit: one table went out and the new context came in.
  EXPECT_EQ(m["tweaks_by_context"].size(), static_cast<std::size_t>(MAX_CONTEXTS));
  EXPECT_FALSE(m["tweaks_by_context"].contains("context-01"));
  EXPECT_TRUE(m["tweaks_by_context"].contains("context-00"));
  // A whole evicted context goes into one archive entry under its name and "|*", with its records
  // unchanged inside, unlike a single archived record, which has its own key.
  const Json& slot = m["archived_tweaks"]["context-01|*"];
  ASSERT_EQ(slot.size(), 1u);
  EXPECT_THAT(tweak_keys_of(slot[0]), ElementsAre("archived_reason", "archived_at", "tweaks"));
  EXPECT_EQ(slot[0]["archived_reason"], "context_evicted");
  EXPECT_EQ(slot[0]["tweaks"], contexts["context-01"]);
  EXPECT_EQ(engine().archived_contexts_count(), 1);
  ASSERT_TRUE(engine().record_tweak_outcome("power_plan", 2.0, "ctx-another-one"));
  EXPECT_EQ(engine().archived_contexts_count(), 2);
}

TEST_F(LearningTweaksTest, UnknownKeysAreHiddenLoggedOnceAndKept) {
  const double t = now();
  Json strong = current("helps", 3, t);
  // Ranked by effectiveness: 0.6 puts power_plan ahead of cpu_tweaks at 0.2, although the file
  // lists cpu_tweaks first and both have the same average gain.
  strong["effectiveness"] = 0.6;
  load(Json{
      {"tweaks", {{"z", {{"trials", 1}}}, {"cpu_tweaks", current("helps", 3, t)}, {"power_plan", strong}}},
      {"tweaks_by_context",
       {{kTweakContext, {{"zz:fps", {{"trials", 1}}}, {"power_plan", {{"trials", 1}}}}}}}});
  const Json rows = engine().ranked_tweaks();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["tweak"], "power_plan");
  const std::vector<std::string> fields = tweak_keys_of(rows[0]);
  // Only the two ends of the row are pinned, so fields of the record in between can change without
  // breaking this test.
  EXPECT_THAT(std::vector<std::string>(fields.begin(), fields.begin() + 3),
              ElementsAre("tweak", "stale", "trials"));
  EXPECT_THAT(std::vector<std::string>(fields.end() - 4, fields.end()),
              ElementsAre("effective_gain", "scope", "instrument", "scope_label"));
  EXPECT_EQ(rows[0]["effective_gain"], 2.0);
  EXPECT_EQ(rows[0]["scope"], "idle");
  EXPECT_EQ(rows[0]["instrument"], "idle check");
  EXPECT_EQ(rows[0]["scope_label"], "");
  // Two more passes over the same model; the counts below stay at 1, so the message is logged once
  // for a key and not at each listing.
  engine().ranked_tweaks();
  engine().summary();
  EXPECT_EQ(
      count_lines("learned_model.json carries unknown trial key 'z' - hidden from the optimization list (add "
                  "it to KNOWN_TRIAL_KEYS if it is a new engine key)"),
      1);
  EXPECT_EQ(count_lines("learned_model.json carries unknown trial key 'zz:fps' under context '" +
                        kTweakContext + "' - hidden from the evidence list"),
            1);
  // Recording another tweak makes the engine rewrite the file. The unknown keys must come through
  // that save, so evidence written under a key this build does not know is not lost.
  engine().record_tweak_outcome("power_ultimate", 1.0);
  Json doc;
  ASSERT_TRUE(core::parse_json(testing::text_of(path()).value(), doc).ok);
  EXPECT_TRUE(doc["tweaks"].contains("z"));
  EXPECT_TRUE(doc["tweaks_by_context"][kTweakContext].contains("zz:fps"));
}

TEST_F(LearningTweaksTest, ContextRowsPutMeasuredRecordsFirstBestFirst) {
  // The weaker tweak is recorded first, so the order found below must come from the gains, 4.0
  // before 1.0, and not from insertion.
  engine().record_tweak_outcome("power_plan:fps", 1.0, kTweakContext, "play:1", nullptr, 1);
  engine().record_tweak_outcome("cpu_tweaks:fps", 4.0, kTweakContext, "play:1", nullptr, 1);
  Json model = engine().model();
  // An empty record is added by hand to a copy of the model, which load() then writes back.
  model["tweaks_by_context"][kTweakContext]["power_ultimate"] = Json::object();
  load(model);
  const Json rows = engine().context_tweaks()[kTweakContext];
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["tweak"], "cpu_tweaks:fps");
  EXPECT_EQ(rows[1]["tweak"], "power_plan:fps");
  // A record without fields is still listed, with neutral values in place of what is missing. It
  // comes last because it has no measured gain, and it is stale because nothing in it shows that
  // it is current.
  EXPECT_EQ(rows[2], (Json{{"tweak", "power_ultimate"},
                           {"verdict", "learning"},
                           {"trials", 0},
                           {"sessions", 0},
                           {"lockable", false},
                           {"avg_gain", nullptr},
                           {"partial", false},
                           {"stale", true},
                           {"frame_qualified", nullptr}}));
  EXPECT_EQ(rows[0]["sessions"], 1);
  EXPECT_EQ(rows[0]["frame_qualified"], true);
  EXPECT_EQ(rows[0]["stale"], false);
}

TEST_F(LearningTweaksTest, EffectiveGainBlendsAFleetPriorWithTheWindow) {
  load(Json{
      {"tweaks",
       {{"power_plan", {{"trials", 3}, {"gains", {1.0, 2.0, 3.0}}}},
        {"cpu_tweaks", {{"trials", 3}, {"gains", {1.0, 2.0, 3.0}}, {"prior_n", 3}, {"prior_mean", 6.0}}},
        {"power_ultimate", {{"trials", 0}, {"gains", Json::array()}, {"prior_n", 3}, {"prior_mean", 1.25}}},
        {"network_latency", {{"trials", 0}, {"gains", Json::array()}}}}}});
  EXPECT_EQ(engine().effective_gain("power_plan"), 2.0);
  // Weighted by counts: three own gains with mean 2.0 and a prior of weight 3 at 6.0 give (3 * 2.0
  // + 3 * 6.0) / 6 = 4.0.
  EXPECT_EQ(engine().effective_gain("cpu_tweaks"), 4.0);
  // With no gains of its own the prior stands alone; with neither, as for the next key, there is
  // no value at all, which differs from a gain of 0.
  EXPECT_EQ(engine().effective_gain("power_ultimate"), 1.25);
  EXPECT_FALSE(engine().effective_gain("network_latency"));
  EXPECT_FALSE(engine().effective_gain("optimization_suite"));

  // A seeded record is never current and never settles anything.
  engine().apply_fleet_priors(
      Json{{"optimization_suite", {{"avg_gain", 3.456}}}, {"power_plan", {{"avg_gain", 9.0}}}});
  const Json seeded = record_of("optimization_suite");
  // The incoming average is rounded to two decimals, and the weight of 3 is set by the engine, as
  // the input carries none.
  EXPECT_EQ(seeded["prior_mean"], 3.46);
  EXPECT_EQ(seeded["prior_n"], 3);
  EXPECT_EQ(seeded["verdict"], "fleet");
  EXPECT_EQ(seeded["source"], "fleet");
  EXPECT_FALSE(engine().is_settled("optimization_suite"));
  // An existing record takes the prior beside its own trials, which are not replaced.
  EXPECT_EQ(record_of("power_plan")["prior_mean"], 9.0);
  EXPECT_FALSE(record_of("power_plan").contains("source"));  // it has trials of its own
}

TEST_F(LearningTweaksTest, AnEmptyModelSummarisesToZerosAndLearning) {
  const Json s = engine().summary();
  EXPECT_THAT(tweak_keys_of(s), ElementsAre("machine_id", "games_learned", "games_confident",
                                            "total_sessions", "games", "tweaks", "context_tweaks",
                                            "archived_unscoped", "archived_retyped", "archived_contexts",
                                            "recommended_skip", "explore_next", "history", "history_stats"));
  // The machine id exists before anything has been recorded or saved.
  EXPECT_EQ(s["machine_id"], engine().model()["machine_id"]);
  for (const char* zero : {"games_learned", "games_confident", "total_sessions", "archived_unscoped",
                           "archived_retyped", "archived_contexts"})
    EXPECT_EQ(s[zero], 0) << zero;
  for (const char* empty : {"games", "tweaks", "context_tweaks", "recommended_skip", "history"})
    EXPECT_TRUE(s[empty].empty()) << empty;
  EXPECT_TRUE(s["explore_next"].is_null());
  // With no history the result is a full set of zeros, not a null, so a reader finds the same
  // fields as with data. The verdict is "learning", as for a window with too few gains.
  EXPECT_EQ(s["history_stats"], (Json{{"n", 0},
                                      {"mean", 0.0},
                                      {"std", 0.0},
                                      {"se", 0.0},
                                      {"ci95", 0.0},
                                      {"noise_floor", 1.0},
                                      {"confidence", 0},
                                      {"confidence_kind", "consistency_heuristic"},
                                      {"interval_kind", "two_sided_95_descriptive"},
                                      {"unit", "percent_change"},
                                      {"verdict", "learning"}}));
  EXPECT_FALSE(testing::exists(path()));  // a question never saves
}

TEST_F(LearningTweaksTest, TheSummaryCarriesGamesHistoryAndItsStatistics) {
  Json history = Json::array();
  // Seven gains of 1.0 and six of 2.0 add up to 19.
  for (int i = 0; i < 13; ++i) history.push_back(Json{{"t", 1700000000 + i}, {"gain", 1.0 + (i % 2)}});
  history.push_back(Json{{"t", 1700000100}});  // no gain: counts 0
  load(Json{{"games",
             {{"quiet.exe", {{"sessions", 1}, {"cpu_avg", 10.5}, {"gpu_avg", 80.0}, {"gpu_sessions", 0}}},
              {"busy.exe",
               {{"sessions", 9},
                {"cpu_avg", 41.5},
                {"gpu_avg", 88.5},
                {"learned_bias", "gpu"},
                {"confidence", 0.75},
                {"measured_qualification_version", 1},
                {"br_n", 4},
                {"br_mean", 0.93}}}}},
            {"history", history},
            {"history_unit", "percent_change"}});
  const Json s = engine().summary();
  EXPECT_EQ(s["games_learned"], 2);
  EXPECT_EQ(s["games_confident"], 1);
  EXPECT_EQ(s["total_sessions"], 10);
  ASSERT_EQ(s["games"].size(), 2u);
  // The game with more sessions comes first. Averages are rounded half to even: 41.5 becomes 42
  // and 88.5 becomes 88. The measured fields come from "br_n" and "br_mean"; the measured bias is
  // null because the record stores none.
  EXPECT_EQ(s["games"][0], (Json{{"game", "busy.exe"},
                                 {"bias", "gpu"},
                                 {"confidence", 0.75},
                                 {"sessions", 9},
                                 {"cpu_avg", 42},
                                 {"gpu_avg", 88},
                                 {"measured_bias", nullptr},
                                 {"measured_confidence", 0},
                                 {"measured_frame_qualified", true},
                                 {"measured_sessions", 4},
                                 {"gpu_busy_ratio", 0.93}}));
  // The stored 80.0 is held back, because "gpu_sessions" says that no session measured it.
  EXPECT_TRUE(s["games"][1]["gpu_avg"].is_null());
  const Json& stats = s["history_stats"];
  EXPECT_EQ(stats["n"], 14);
  // The entry without a gain is in the divisor: 19 / 14 = 1.36. The squared deviations add up to
  // about 5.21, so the deviation is sqrt(5.21 / 13) = 0.63, and dividing by sqrt(14) gives 0.17.
  EXPECT_EQ(stats["mean"], 1.36);
  EXPECT_EQ(stats["std"], 0.63);
  EXPECT_EQ(stats["se"], 0.17);
  // 13 degrees of freedom: the conservative table's 2.179 (the probe's would be 2.16).
  EXPECT_EQ(stats["ci95"], 0.37);
  EXPECT_EQ(s["history"], history);
}

TEST(LearningTCrit, TheConservativeTableStaysApartFromTheProbes) {
  struct Case {
    long long n;
    double t;
  };
  // The argument is the sample count, so the degrees of freedom are one less. Between table rows
  // the next lower row is used, which gives the larger factor: 15 samples have 14 degrees and take
  // the row for 12, 2.179, and 16 samples reach the row for 15. Counts below 2 take the largest
  // factor.
  const Case cases[] = {{0, 12.706}, {1, 12.706}, {2, 12.706}, {3, 4.303},  {12, 2.201},
                        {13, 2.179}, {15, 2.179}, {16, 2.131}, {21, 2.086}, {61, 2.0},
                        {120, 2.0},  {121, 1.98}, {5000, 1.98}};
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(t_crit(c.n), c.t) << c.n;
  // The two functions count differently: 14 samples here and 13 degrees of freedom there describe
  // the same case, yet the factors differ.
  EXPECT_NE(t_crit(14), suspend_probe::t_crit_95(13));
  EXPECT_TRUE(known_trial_key("gpu_tweaks:fps"));
  EXPECT_FALSE(known_trial_key(""));
  EXPECT_FALSE(known_trial_key("z:power_plan"));
}

// nvidia-smi's own sentences at exit 0 name no GPU: the family is unknown,
// as the advisor reads no name from them; a real name in any line form counts.
TEST_F(LearningTweaksTest, TheGpuFamilyIsUnknownForTheToolsOwnSentences) {
  // This adapter's name would give "nvidia-rtx-40", which no case expects, so an answer taken from
  // it and not from the tool's output would fail.
  platform::sim::gpu_control::set_gpus({{.name = "NVIDIA GeForce RTX 4070"}});
  const std::pair<const char*, const char*> cases[] = {
      {"NVIDIA-SMI has failed because it couldn't communicate with the NVIDIA driver. Make sure that the "
       "latest NVIDIA driver is installed and running.\r\n",
       "unknown"},
      {"Failed to initialize NVML: Driver/library version mismatch\r\nNVML library version: 550.54\r\n",
       "unknown"},
      // A virtual machine's display driver with no NVIDIA device behind it.
      {"No devices were found\r\n", "unknown"},
      {"Unable to determine the device handle for GPU0000:00:05.0: Unknown Error\r\n", "unknown"},
      {"NVIDIA GeForce RTX 3080 Ti\r\n", "nvidia-rtx-30"},
      {"NVIDIA TITAN V\n", "nvidia-other"},
  };
  for (const auto& [output, family] : cases) {
    // The output changes while the engine stays the same, so the descriptor has to ask the tool
    // again at each call.
    platform::sim::script_tool(sim().root(), "nvidia-smi", {output, "", 0});
    EXPECT_EQ(engine().cohort_descriptor()["gpu_family"], family) << output;
  }
  // A usable name does not count when the tool reports failure through its exit code, here 9.
  platform::sim::script_tool(sim().root(), "nvidia-smi", {"NVIDIA GeForce RTX 4070\n", "", 9});
  EXPECT_EQ(engine().cohort_descriptor()["gpu_family"], "unknown");
}

TEST_F(LearningTweaksTest, FleetMethodsDescribeTheCohortAndShareOnlyCoarseGains) {
  struct Case {
    std::vector<std::string> names;
    std::string family;
  };
  // With two cards the first one decides the family, so the GTX 1660 wins over the RTX 4090. An
  // NVIDIA name without a known series falls to "nvidia-other", and no card at all gives
  // "unknown".
  const Case cases[] = {
      {{"NVIDIA GeForce RTX 4070"}, "nvidia-rtx-40"},
      {{"NVIDIA GeForce GTX 1660 SUPER", "NVIDIA GeForce RTX 4090"}, "nvidia-gtx-16"},
      {{"NVIDIA TITAN V"}, "nvidia-other"},
      {{}, "unknown"},
  };
  for (const Case& c : cases) {
    std::vector<platform::sim::gpu_control::Gpu> gpus;
    for (const std::string& name : c.names) gpus.push_back({.name = name});
    platform::sim::gpu_control::set_gpus(gpus);
    const Json cohort = engine().cohort_descriptor();
    EXPECT_EQ(cohort["gpu_family"], c.family) << (c.names.empty() ? "none" : c.names[0]);
    // The key joins the three parts with "|", so machines group together only if processor class,
    // graphics family and memory tier all agree.
    EXPECT_EQ(cohort["key"], cohort["cpu_class"].get<std::string>() + "|" + c.family + "|" +
                                 cohort["ram_tier"].get<std::string>());
  }
  EXPECT_NE(engine().cohort_descriptor()["cpu_class"], "unknown");
  EXPECT_NE(engine().cohort_descriptor()["ram_tier"], "unknown");

  // Seven trials land in the bucket from 6 to 10, while the single trial of cpu_tweaks falls below
  // the sharing limit.
  for (int i = 0; i < 7; ++i) engine().record_tweak_outcome("power_plan", 2.0);
  engine().record_tweak_outcome("cpu_tweaks", 2.0);
  const Json share = engine().fleet_share_payload();
  EXPECT_THAT(tweak_keys_of(share), ElementsAre("cohort", "tweaks", "contract"));
  EXPECT_EQ(share["contract"],
            "cohort-grouped; low-N cells suppressed; gains DP-lite-noised + rounded; no "
            "machine_id/host/game/path/timestamp");
  ASSERT_EQ(share["tweaks"].size(), 1u);  // one trial is a cell too small to share
  const Json& row = share["tweaks"]["power_plan"];
  EXPECT_EQ(row["trials_bucket"], "6-10");
  // The shared gain is noised and rounded, so it is compared within a margin of 0.55 and not for
  // equality.
  EXPECT_NEAR(row["avg_gain"].get<double>(), 2.0, 0.55);
  // The other payload keeps exact counts and does not drop small cells, so the single trial is
  // still in it.
  EXPECT_EQ(engine().fleet_payload()["tweaks"]["cpu_tweaks"]["trials"], 1);
}

}  // namespace
}  // namespace tavrin::learn::learning
