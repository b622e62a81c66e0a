// The blocked A/B test on the simulated PC: the power, processor and input
// modules measured by a scripted scorer whose reading follows which groups
// are applied, through owned trials that restore every pair.
#include "learn/abtest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/module.h"
#include "learn/action_catalog.h"
#include "learn/evidence_context.h"
#include "learn/experiment.h"
#include "learn/learning.h"
#include "learn/tweak_evidence.h"
#include "optimize/cpu_module.h"
#include "optimize/input_lag.h"
#include "optimize/power_module.h"
#include "support/measurement_services.h"
#include "support/sim_fixture.h"

namespace tavrin::learn::abtest {
namespace {

using std::chrono::seconds;

// A real module with a switch the scorer reads (is its group applied now?)
// and faults a test turns on: the n-th apply fails, the n-th restore fails.
class Tracked : public core::Module {
 public:
  explicit Tracked(std::shared_ptr<core::Module> inner) : inner_(std::move(inner)) {}

  std::string name() const override { return inner_->name(); }
  Json status() override { return inner_->status(); }
  core::StepReport apply(const Json& settings) override {
    // The count goes up before the check, so calls are numbered from 1 and a failed call still
    // uses up its number. A simulated failure returns before the wrapped module is touched and
    // leaves active as it was.
    const int n = ++applies;
    if (n == fail_apply_at)
      return core::StepReport::line(core::Outcome::failed, "Simulated apply failure", false);
    core::StepReport r = inner_->apply(settings);
    active = true;
    return r;
  }
  core::StepReport restore(const Json& settings) override {
    // The fault hits one numbered call only. With fail_restore_at = 1 the first restore fails, and
    // a second one, numbered 2, reaches the wrapped module.
    const int n = ++restores;
    if (n == fail_restore_at)
      return core::StepReport::line(core::Outcome::failed, "Simulated restore failure", false);
    core::StepReport r = inner_->restore(settings);
    // A restore that did not succeed keeps the switch on, so the scorer goes on adding this
    // group's effect, as it would on a PC whose settings are still changed.
    if (r.ok) active = false;
    return r;
  }

  // Atomic because the run applies, restores and scores on its own thread while the test body
  // reads these values.
  std::atomic<bool> active{false};
  std::atomic<int> applies{0}, restores{0};
  // Call numbers starting at 1; the default 0 matches no call and so turns the fault off.
  int fail_apply_at = 0, fail_restore_at = 0;

 private:
  std::shared_ptr<core::Module> inner_;
};

// Holds the three wrapped modules, the learning engine and the scripted scorer that ties them
// together: a run applies a module, the module's switch goes on, and the next score moves by that
// group's gain. Tests steer a run through the plain fields, which the installed callbacks read at
// call time.
class AbTest : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    // Seeded before the engine exists, so its draws start from the same point in each test.
    learning::LearningEngine::seed_draws_for_testing(7);
    engine_ = std::make_unique<learning::LearningEngine>();
    power_ = std::make_shared<Tracked>(std::make_shared<optimize::power_module::PowerModule>());
    cpu_ = std::make_shared<Tracked>(std::make_shared<optimize::cpu_module::CPUModule>());
    input_ = std::make_shared<Tracked>(std::make_shared<optimize::input_lag::InputLagModule>());
    install();
  }
  void TearDown() override {
    // Released first, because a scorer still spinning on this flag would keep the run from going
    // idle. The run works with the engine and with callbacks that capture this fixture, so it must
    // be idle before the services are removed and the engine is destroyed.
    release = true;
    EXPECT_TRUE(wait_until_idle(seconds(60)));
    set_services(nullptr);
    engine_.reset();
    SimTest::TearDown();
  }

  // The scorer: 100 plus each applied group's effect, with a small jitter.
  double score() {
    // Held through the fail_reading call too, so a hook must not call score() or take this mutex
    // itself.
    std::lock_guard lock(mutex_);
    ++readings_;
    // The reading is counted before it can fail, so readings_ == 0 in a test means that no scoring
    // was even tried. The exception's text ends up in the run's message when no A/A pair is
    // usable.
    if (fail_reading && fail_reading(*this)) throw experiment::InvalidTrial("The reading failed");
    // The jitter is fixed by the reading's number and repeats every seven readings: reading 1
    // gives 37 % 7 - 3 = -1 and so 99.95, reading 2 gives 74 % 7 - 3 = 1 and so 100.05. It stays
    // within 0.15 of the base, far below the gains of 10.
    double v = 100.0 + 0.05 * static_cast<double>((readings_ * 37) % 7 - 3);
    if (power_->active) v += power_gain;
    if (cpu_->active) v += cpu_gain;
    if (input_->active) v += input_gain;
    return v;
  }

  void install() {
    auto s = std::make_shared<Services>();
    // The flags are passed as callbacks, not as values, so a test can change game_active or
    // elevated after SetUp without installing the services again.
    testing::stub_measurement_services(
        *s, [this] { return game_active; }, [this] { return opted_in; }, [this] { return elevated; });
    s->resolve = [this] {
      capture::fps_scorer::Choice c;
      c.metric = "responsiveness";
      c.score.call = [this] { return score(); };
      c.meta = Json{{"measurement_version", "test"}};
      return c;
    };
    set_services(s);
  }

  bool power_active() const { return power_->active; }
  ModuleRegistry modules() { return {{"power", power_}, {"cpu", cpu_}, {"input", input_}}; }

  // Starts a run, blocks until it has ended and returns its final status. Hooks that capture a
  // test's locals by reference depend on this wait. The checks are EXPECT because ASSERT returns
  // without a value and cannot be used in a function that returns Json.
  Json run() {
    const auto [ok, message, conflict] = start(modules(), *engine_);
    EXPECT_TRUE(ok) << message;
    EXPECT_EQ(message, kStarted);
    EXPECT_TRUE(wait_until_idle(seconds(120)));
    return status();
  }

  // The pointer leads into st, so st must be a named object that outlives it. A group without a
  // result gives nullptr, which callers assert on before they read through it.
  static const Json* result_of(const Json& st, const std::string& tweak) {
    for (const Json& r : st["results"])
      if (r.value("tweak", "") == tweak) return &r;
    return nullptr;
  }

  // What the modules report of their settings (the processor's live clock aside).
  Json statuses() {
    Json cpu = cpu_->status();
    // A live reading can differ between two calls although no setting changed, and would break the
    // comparison of before and after.
    cpu.erase("freq_mhz");
    return Json{{"power", power_->status()}, {"cpu", cpu}, {"input", input_->status()}};
  }

  std::unique_ptr<learning::LearningEngine> engine_;
  std::shared_ptr<Tracked> power_, cpu_, input_;
  std::mutex mutex_;
  int readings_ = 0;
  // Asked once for each reading; true makes that reading fail. Left empty, it is skipped.
  std::function<bool(const AbTest&)> fail_reading;
  // Points on a base of 100, so they read as percentages: +10 is a clear gain, 0 no effect and -10
  // a clear loss. These defaults give one beneficial, one neutral and one harmful group.
  double power_gain = 10.0, cpu_gain = 0.0, input_gain = -10.0;
  bool game_active = false, opted_in = false, elevated = true;
  // A handshake with a scorer that blocks: it sets entered once it is inside a reading and waits
  // there for release.
  std::atomic<bool> release{false}, entered{false};
};

TEST_F(AbTest, StartRefusesAGameWithoutTheAuditAndAnUnelevatedProcess) {
  game_active = true;
  EXPECT_EQ(start(modules(), *engine_), measurement::conflict(kGameRunning));
  game_active = false;
  // The game flag is cleared first, so that the missing elevation is the only reason left to
  // refuse.
  elevated = false;
  EXPECT_EQ(start(modules(), *engine_), measurement::refused(kNeedsAdmin));
  EXPECT_FALSE(status()["running"].get<bool>());
  EXPECT_EQ(readings_, 0);
}

TEST_F(AbTest, AnotherOptimizationHoldingTheLockMeasuresNothing) {
  {
    // The inner scope keeps the lock until the run is idle. The start itself still succeeds; the
    // run then finds the lock taken and reports it through its status, not through start's result.
    core::TryLockGuard other(core::OPTIMIZE_LOCK);
    ASSERT_TRUE(other.owns_lock());
    const auto [ok, message, conflict] = start(modules(), *engine_);
    ASSERT_TRUE(ok);
    ASSERT_TRUE(wait_until_idle(seconds(30)));
  }
  const Json st = status();
  EXPECT_FALSE(st["running"].get<bool>());
  EXPECT_TRUE(st["partial"].get<bool>());
  EXPECT_EQ(st["message"], core::kOptimizationBusy);
  EXPECT_EQ(readings_, 0);
  EXPECT_EQ(power_->applies + cpu_->applies + input_->applies, 0);
}

TEST_F(AbTest, ASecondStartWhileARunRunsIsRefused) {
  // Keeps the first run inside its first reading until the test lets go, so the second start
  // surely meets a running one. The hook then fails the reading, and the run is left for TearDown
  // to wait on.
  fail_reading = [this](const AbTest&) {
    entered = true;
    while (!release) std::this_thread::yield();
    return true;
  };
  ASSERT_TRUE(start(modules(), *engine_).ok);
  while (!entered) std::this_thread::yield();
  EXPECT_TRUE(status()["running"].get<bool>());
  EXPECT_EQ(start(modules(), *engine_), measurement::refused(kAlreadyRunning));
  release = true;
}

TEST_F(AbTest, AnAaBlockWithoutAUsablePairChangesNothing) {
  // Without one good A/A pair there is no noise level to judge a group against, so the run has to
  // end before its first apply.
  fail_reading = [](const AbTest&) { return true; };
  const Json st = run();
  EXPECT_EQ(st["message"], std::string(kNoUsableAaPair) + "The reading failed");
  EXPECT_TRUE(st["partial"].get<bool>());
  EXPECT_EQ(st["aa"]["pairs"], 0);
  EXPECT_EQ(st["aa"]["dropped"], AA_PAIRS);
  EXPECT_EQ(power_->applies + cpu_->applies + input_->applies, 0);
}

TEST_F(AbTest, ARunClassifiesRecordsCombinesAndLeavesEverySettingAsFound) {
  // Taken before the run and compared at the end, this shows that the simulated PC has the same
  // reported settings, whatever the wrappers' own switches say.
  const Json before = statuses();
  const Json st = run();
  ASSERT_FALSE(st.contains("error")) << st.dump();
  EXPECT_FALSE(st["running"].get<bool>());
  EXPECT_FALSE(st.contains("current"));
  EXPECT_EQ(st["metric"], "responsiveness");
  // The idle metric belongs to no game, so its evidence has a null context key and the boot as its
  // session.
  EXPECT_EQ(st["context"]["key"], nullptr);
  EXPECT_TRUE(st["session_id"].get<std::string>().starts_with("boot:"));
  // Tested plus skipped keys: the plan defers what the idle check cannot see.
  EXPECT_EQ(st["total"], action_catalog::AB_JOBS.size() - st["deferred"].size());
  EXPECT_EQ(st["done"], st["total"]);
  EXPECT_EQ(st["aa"]["pairs"], AA_PAIRS);
  EXPECT_EQ(st["aa"]["basis"], kAaBasis);
  EXPECT_EQ(st["aa"]["unit"], "score");
  EXPECT_TRUE(st["aa"]["half_width"].is_number());

  const Json* power = result_of(st, "power_plan");
  const Json* cpu = result_of(st, "cpu_tweaks");
  const Json* input = result_of(st, "input_lag");
  ASSERT_TRUE(power && cpu && input) << st["results"].dump();
  // The GPU and network groups have no module here: nothing is recorded for them.
  EXPECT_EQ(st["results"].size(), 3u);
  EXPECT_EQ((*power)["classification"], "beneficial") << power->dump();
  EXPECT_EQ((*cpu)["classification"], "neutral") << cpu->dump();
  EXPECT_EQ((*input)["classification"], "harmful") << input->dump();
  for (const Json* r : {power, cpu, input}) {
    // Two pairs ran in each order of the arms, 2 + 2 = BLOCK_PAIRS, so a slow drift of the score
    // does not favour one arm.
    EXPECT_EQ((*r)["order_balance"], Json::array({2, 2}));
    EXPECT_EQ((*r)["pairs"], BLOCK_PAIRS);
    EXPECT_EQ((*r)["verdict"], (*r)["classification"]);
    EXPECT_EQ((*r)["delta"], (*r)["delta_pct"]);
  }
  // The jitter cannot break this tolerance: at worst 110.15 is set against 99.85, which is a gain
  // of about 10.3 percent.
  EXPECT_NEAR((*power)["delta_pct"].get<double>(), 10.0, 0.5);
  EXPECT_EQ(power_->applies, BLOCK_PAIRS + MIN_USABLE_PAIRS);  // its block, then the combination
  // A neutral group stays out of the combination, so its own block is all that applies it.
  EXPECT_EQ(cpu_->applies, BLOCK_PAIRS);

  const Json& combination = st["combination"];
  EXPECT_EQ(combination["groups"], Json::array({"power_plan"}));
  EXPECT_EQ(combination["classification"], "beneficial");
  EXPECT_TRUE(combination["ok"].get<bool>());
  EXPECT_TRUE(combination["recorded"].get<bool>());
  EXPECT_FALSE(st["partial"].get<bool>());

  const Json tweaks = engine_->model()["tweaks"];
  ASSERT_TRUE(tweaks.contains("power_plan")) << tweaks.dump();
  EXPECT_EQ(tweaks["power_plan"]["gates"].back(), "beneficial");
  // A neutral outcome is stored as evidence too, although it earns no place in the combination.
  EXPECT_TRUE(tweaks.contains("cpu_tweaks"));

  EXPECT_EQ(statuses(), before);
  EXPECT_FALSE(power_->active || cpu_->active || input_->active);
}

TEST_F(AbTest, AGroupAlreadyAppliedIsNotMeasuredAndLeavesTheRunWhole) {
  optimize::power_module::PowerModule direct;
  // Applied through a separate module object, so the wrapper's count and switch know nothing of it
  // and only the simulated PC shows the settings as already in place.
  ASSERT_TRUE(direct.apply(action_catalog::AB_JOBS[0].options).ok);
  const Json st = run();
  const Json* power = result_of(st, "power_plan");
  ASSERT_TRUE(power) << st.dump();
  EXPECT_EQ((*power)["classification"], "inconclusive");
  EXPECT_EQ((*power)["outcome"], "already_applied");
  EXPECT_EQ((*power)["reasons"][0], "Not measured: already_applied");
  // One application is enough to learn that nothing changes; the remaining pairs are not run.
  EXPECT_EQ(power_->applies, 1);
  EXPECT_FALSE(engine_->model()["tweaks"].contains("power_plan"));
  EXPECT_FALSE(st.contains("combination"));
  // A group that was already applied is a complete answer, not a gap, so the run does not count as
  // partial.
  EXPECT_FALSE(st["partial"].get<bool>()) << st.dump();
}

TEST_F(AbTest, AFailedApplicationMakesTheBlockUnstable) {
  // The second of the block's four applications fails, which costs one treatment pair. The block
  // is then unstable as a whole and its good pairs are not recorded either.
  cpu_->fail_apply_at = 2;
  const Json st = run();
  const Json* cpu = result_of(st, "cpu_tweaks");
  ASSERT_TRUE(cpu);
  EXPECT_EQ((*cpu)["classification"], "unstable") << cpu->dump();
  EXPECT_EQ((*cpu)["dropped"]["treatment"], 1);
  EXPECT_TRUE(st["partial"].get<bool>());
  EXPECT_FALSE(engine_->model()["tweaks"].contains("cpu_tweaks"));
}

TEST_F(AbTest, ALossOnTheTreatmentArmCannotPromote) {
  bool failed_once = false;
  fail_reading = [&](const AbTest&) {
    // Fails just the first reading taken while the power group is applied; the assignment both
    // sets the flag and returns true. The other pairs still show the gain of 10, yet a loss on the
    // treatment side alone must hold the verdict back.
    if (!failed_once && power_active()) return failed_once = true;
    return false;
  };
  const Json st = run();
  const Json* power = result_of(st, "power_plan");
  ASSERT_TRUE(power);
  EXPECT_EQ((*power)["classification"], "inconclusive") << power->dump();
  EXPECT_EQ(
      (*power)["reasons"][0],
      "differential loss: 1 treatment vs 0 control pair(s) dropped; loss linked to the treatment cannot "
      "promote");
  EXPECT_FALSE(st.contains("combination"));
  EXPECT_FALSE(engine_->model()["tweaks"].contains("power_plan"));
}

TEST_F(AbTest, AFailedRestorationStopsTheRunWithRecoveryPending) {
  // The first pair's restore fails, so a single application is made and the block ends there.
  // Going on would measure later groups on top of settings that were never put back.
  input_->fail_restore_at = 1;
  const Json st = run();
  EXPECT_TRUE(st["recovery_pending"].get<bool>());
  EXPECT_TRUE(st["partial"].get<bool>());
  EXPECT_FALSE(st.contains("combination"));
  const Json* input = result_of(st, "input_lag");
  ASSERT_TRUE(input) << st.dump();
  EXPECT_EQ(st["results"].back(), *input);  // nothing was measured after it
  EXPECT_TRUE((*input)["restoration_failed"].is_string());
  EXPECT_EQ(st["message"], (*input)["restoration_failed"]);
  EXPECT_TRUE(
      (*input)["reasons"][0].get<std::string>().starts_with("restoration failed; the block stopped: "));
  EXPECT_EQ(input_->applies, 1);
  // Left as it is for recovery: the journal keeps the receipts.
  EXPECT_TRUE(input_->active);
  // The fault was set for restore number 1 only, so this later call gets through and puts the
  // settings back before the fixture is torn down.
  experiment::restore(*input_);
}

TEST_F(AbTest, SettledGroupsAreReportedOrMeasuredAgainWhenNotLockable) {
  // Three equal gains are enough to settle the group, but they all come from one session, so it is
  // not lockable and the run measures it again with a full block.
  for (int i = 0; i < 3; ++i) engine_->record_tweak_outcome("cpu_tweaks", 2.0, nullptr, "boot:100");
  ASSERT_TRUE(engine_->is_settled("cpu_tweaks"));
  const Json st = run();
  ASSERT_EQ(st["retested"].size(), 1u) << st.dump();
  EXPECT_EQ(st["retested"][0], (Json{{"tweak", "cpu_tweaks"}, {"reason", kRetestReason}}));
  EXPECT_EQ(cpu_->applies, BLOCK_PAIRS);
}

TEST_F(AbTest, ASettledLockableGroupIsReportedAndNotApplied) {
  // Unlike three outcomes of a single boot, these five span three boots. Together with the passed
  // combination check below they make the group lockable, and the run then reports the stored
  // verdict in place of a new measurement.
  const char* sessions[] = {"boot:100", "boot:100", "boot:100", "boot:200", "boot:300"};
  for (const char* session : sessions) engine_->record_tweak_outcome("cpu_tweaks", 2.0, nullptr, session);
  engine_->record_combination_check({"cpu_tweaks"}, true, nullptr, "beneficial");
  ASSERT_TRUE(engine_->lockable("cpu_tweaks"));
  const Json st = run();
  const Json* cpu = result_of(st, "cpu_tweaks");
  ASSERT_TRUE(cpu) << st.dump();
  EXPECT_EQ((*cpu)["verdict"], "settled");
  EXPECT_EQ((*cpu)["stored_verdict"], "helps");
  EXPECT_TRUE((*cpu)["lockable"].get<bool>());
  EXPECT_EQ(cpu_->applies, 0);
  EXPECT_TRUE(st["retested"].empty());
}

TEST_F(AbTest, ACombinationWithADroppedPairIsNotRecorded) {
  bool failed_once = false;
  // The power group's block takes four applications; the fifth is the combination's first.
  fail_reading = [&](const AbTest&) {
    // Applications 1 to 4 belong to the group's own block, so the first count above BLOCK_PAIRS is
    // 5, inside the combination. The block itself stays whole and beneficial, and only the
    // combination loses a pair.
    if (!failed_once && power_active() && power_->applies > BLOCK_PAIRS) return failed_once = true;
    return false;
  };
  const Json st = run();
  const Json& combination = st["combination"];
  ASSERT_TRUE(combination.is_object()) << st.dump();
  // One lost pair leaves the combination below its minimum, so it can neither pass nor be stored,
  // however large the gain was.
  EXPECT_EQ(combination["pairs"], MIN_USABLE_PAIRS - 1);
  EXPECT_EQ(combination["classification"], "inconclusive");
  EXPECT_FALSE(combination["recorded"].get<bool>());
  EXPECT_FALSE(combination["ok"].get<bool>());
  EXPECT_FALSE(engine_->model()["tweaks"]["power_plan"].contains("combination_ok"));
}

TEST_F(AbTest, TheCombinationRestoresNewestFirstAndCollectsEveryFailure) {
  // Makes the processor group beneficial as well, so that the combination holds two groups and has
  // a restore order to check.
  cpu_gain = 10.0;
  // Each group's block restores four times; the fifth restore is the combination's.
  power_->fail_restore_at = BLOCK_PAIRS + 1;
  cpu_->fail_restore_at = BLOCK_PAIRS + 1;
  const Json st = run();
  const Json& combination = st["combination"];
  ASSERT_TRUE(combination.is_object()) << st.dump();
  EXPECT_EQ(combination["groups"].size(), 2u);
  EXPECT_TRUE(st["recovery_pending"].get<bool>());
  const std::string failure = combination["restoration_failed"].get<std::string>();
  // The group applied last is restored first; the other is still attempted.
  const std::string last = combination["groups"][1].get<std::string>() == "power_plan" ? "power" : "cpu";
  const std::string first = last == "power" ? "cpu" : "power";
  // The leading separator makes the second search match only an entry that follows another one.
  const auto at_last = failure.find(last + ": "), at_first = failure.find("; " + first + ": ");
  ASSERT_NE(at_last, std::string::npos) << failure;
  ASSERT_NE(at_first, std::string::npos) << failure;
  EXPECT_LT(at_last, at_first) << failure;
  EXPECT_EQ(st["message"], failure);
  EXPECT_EQ(combination["classification"], "inconclusive");
  EXPECT_FALSE(combination["recorded"].get<bool>());
  // One restore beyond the block for each group: the first failure did not stop the second
  // attempt, and neither was tried again.
  EXPECT_EQ(power_->restores, BLOCK_PAIRS + 1);
  EXPECT_EQ(cpu_->restores, BLOCK_PAIRS + 1);
}

// The frame metric: the running game's pinned context, every key qualified
// ":fps", every reading qualified evidence of the pinned play session.
TEST_F(AbTest, WithTheAuditOnAGameIsMeasuredInFramesOfItsPlaySession) {
  const Json target = testing::played_game_target();
  const auto previous = testing::install_play_session_context(target);

  game_active = opted_in = true;
  // A fresh set of services replaces the one from SetUp, whose resolver always answers with the
  // idle metric. The scripted frame choice still draws its values from score(), so the gains work
  // as before.
  auto s = std::make_shared<Services>();
  s->is_game_active = [] { return std::optional<bool>(true); };
  s->audit_opt_in = [] { return true; };
  s->is_admin = [] { return true; };
  s->resolve = [this, target] { return testing::scripted_frame_choice([this] { return score(); }, target); };
  set_services(s);

  const Json st = run();
  // Put back before the first ASSERT, which would leave the test early and keep the play session's
  // sources installed for later tests.
  evidence_context::set_sources(previous);
  ASSERT_FALSE(st.contains("error")) << st.dump();
  EXPECT_EQ(st["metric"], "fps");
  EXPECT_EQ(st["session_id"], "play-1");
  EXPECT_EQ(st["context"]["key"], evidence_context::scoped_key("ctx-abc", 144));
  const Json* power = result_of(st, "power_plan");
  ASSERT_TRUE(power) << st.dump();
  EXPECT_EQ((*power)["classification"], "beneficial") << power->dump();
  EXPECT_EQ((*power)["guardrails"].size(), tweak_evidence::GUARDRAIL_MARGINS.size());
  for (const auto& [key, row] : st["settled"].items()) EXPECT_TRUE(key.ends_with(":fps")) << key;
  // Frame evidence goes to the table of its own context under the qualified key. The bare key must
  // be absent, or frame and idle outcomes would be mixed in one record.
  const Json table = engine_->model()["tweaks_by_context"][st["context"]["key"].get<std::string>()];
  ASSERT_TRUE(table.contains("power_plan:fps")) << engine_->model().dump();
  EXPECT_FALSE(table.contains("power_plan"));
}

}  // namespace
}  // namespace tavrin::learn::abtest
