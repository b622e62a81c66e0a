// Smart Optimize on the simulated PC: the power, processor and input modules
// measured by a scripted idle scorer whose reading follows which groups are
// applied, through owned trials; a stand-in graphics module whose change
// needs a restart; the last run kept in the recovery store.
#include "learn/smart_optimize.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "capture/idle_measurement.h"
#include "core/module.h"
#include "core/recovery_store.h"
#include "learn/action_catalog.h"
#include "learn/evidence_context.h"
#include "learn/experiment.h"
#include "learn/learning.h"
#include "learn/smart_run_store.h"
#include "optimize/cpu_module.h"
#include "optimize/input_lag.h"
#include "optimize/power_module.h"
#include "support/leased_fixture.h"
#include "support/measurement_services.h"
#include "support/sim_files.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::learn::smart_optimize {
namespace {

using std::chrono::seconds;

// A real module with a switch the scorer reads (is its group applied now?).
// As the graphics stand-in it applies the input group's settings and says
// the change takes effect after a restart.
class SmartTracked : public core::Module {
 public:
  // With needs_restart set, apply takes the path that saves the settings and asks for a restart;
  // without it the inner module's own report comes back untouched.
  explicit SmartTracked(std::shared_ptr<core::Module> inner, bool needs_restart = false)
      : inner_(std::move(inner)), needs_restart_(needs_restart) {}

  std::string name() const override { return inner_->name(); }
  Json status() override { return inner_->status(); }
  core::StepReport apply(const Json& settings) override {
    ++applies;
    // Runs after the count and before any setting is written, so a hook that calls stop() lands
    // while this apply is still in progress.
    if (on_apply) on_apply();
    // Everything already in place: the module writes and verifies nothing.
    if (already) return core::StepReport::line(core::Outcome::applied, "Already set", true);
    // The active flag is raised whatever the inner report says, whereas restore clears it only on
    // an ok report. A refused restoration therefore leaves the group counted as applied.
    if (!needs_restart_) {
      core::StepReport r = inner_->apply(settings);
      active = true;
      return r;
    }
    // The settings passed in are ignored here, because the wrapped module is the input one and
    // could not use those of the graphics group.
    core::StepReport r = inner_->apply(action_catalog::AB_JOBS[4].options);
    active = true;
    // Only the message text carries the restart notice; the outcome and the ok flag stay as the
    // inner module reported them.
    r.message += "\n[INFO] Saved; restart required before it takes effect";
    return r;
  }
  core::StepReport restore(const Json& settings) override {
    ++restores;
    // Returns before the inner module is reached, so the settings and the active flag stay as they
    // were. The attempt counts in both restores and failed_restores.
    if (fail_restore) {
      ++failed_restores;
      return core::StepReport::line(core::Outcome::failed, "Registry write refused", false);
    }
    core::StepReport r = inner_->restore(settings);
    if (r.ok) active = false;
    return r;
  }

  // Atomic because start() returns while the run is still going: the scorer and the run touch
  // these while the test thread may read or set them.
  std::atomic<bool> active{false};
  std::atomic<int> applies{0};
  std::atomic<int> restores{0};
  std::atomic<int> failed_restores{0};
  std::atomic<bool> already{false};
  std::atomic<bool> fail_restore{false};
  // A plain function object with no lock, so set it before the run starts.
  std::function<void()> on_apply;

 private:
  std::shared_ptr<core::Module> inner_;
  bool needs_restart_;
};

// Fixture for a whole run without real measurements. The services it installs read its members
// through lambdas at call time, so a test can set the game, elevation, gains or threshold after
// SetUp and the next start() sees them. The scorer derives its reading from the active flags of
// the tracked modules, which closes the loop between applying a group and measuring it.
class SmartOptimize : public testing::LeasedSimTest {
 protected:
  void SetUp() override {
    LeasedSimTest::SetUp();
    reset_for_tests();
    // The seed is fixed before the engine is built, so the random draws repeat from one run of the
    // test to the next.
    learning::LearningEngine::seed_draws_for_testing(7);
    engine_ = std::make_unique<learning::LearningEngine>();
    power_ = std::make_shared<SmartTracked>(std::make_shared<optimize::power_module::PowerModule>());
    cpu_ = std::make_shared<SmartTracked>(std::make_shared<optimize::cpu_module::CPUModule>());
    input_ = std::make_shared<SmartTracked>(std::make_shared<optimize::input_lag::InputLagModule>());
    // Setting a source returns the one before it, kept so that TearDown can put it back. The
    // lambda takes mutex_ because a test may change boot_ to imitate a restart.
    previous_boot_ = smart_run_store::set_boot_identity_source([this](bool) -> std::optional<std::string> {
      std::lock_guard lock(mutex_);
      return boot_;
    });
    auto s = std::make_shared<Services>();
    testing::stub_measurement_services(
        *s, [this] { return game_active; }, [] { return false; }, [this] { return elevated; });
    // The scorer handed in is not called, so finding the threshold leaves readings_ and the jitter
    // sequence alone.
    s->noise = [this](const capture::fps_scorer::ScoreFn&, const std::string&) {
      return Json{{"threshold", threshold}};
    };
    // The restore point fails by default and the run still goes on to complete; the description is
    // kept for the test to compare.
    s->create_restore_point = [this](const std::string& description) {
      restore_point_description = description;
      return core::StepReport::line(core::Outcome::failed, "System Protection is off", false);
    };
    s->resolve = [this] {
      capture::fps_scorer::Choice c;
      c.metric = "responsiveness";
      // The callback holds a bare this, so the fixture must outlive any run that may still score.
      c.score.call = [this] { return score(); };
      c.meta = Json{{"measurement_version", capture::idle_measurement::VERSION}};
      return c;
    };
    set_services(s);
  }
  void TearDown() override {
    // The wait comes first: the run uses the engine by reference and calls lambdas that point into
    // this fixture, so neither may go away while it is active.
    EXPECT_TRUE(wait_until_idle(seconds(120)));
    set_services(nullptr);
    smart_run_store::set_boot_identity_source(previous_boot_);
    reset_for_tests();
    engine_.reset();
    LeasedSimTest::TearDown();
  }

  // 100 plus each applied group's effect, with a small jitter.
  double score() {
    // Read before mutex_ is taken. The boot identity source locks the same non-recursive mutex, so
    // a status() call that consults it under the lock would deadlock.
    const bool combination = status().value("current", Json()) == Json("combination check");
    std::lock_guard lock(mutex_);
    ++readings_;
    if (combination) ++combination_readings_;
    // The predicate is called with mutex_ held, so it must not lock it again. The reading is still
    // returned after stop(); the run notices the request by itself.
    if (stop_when && stop_when(*this, combination)) stop();
    // The jitter repeats every seven readings and stays within 0.15 of 100. Reading 1 gives 37 % 7
    // = 2, so 2 - 3 = -1 and 99.95; reading 3 gives 111 % 7 = 6, so 3 and 100.15. That is far
    // below the default threshold of 2.
    double v = 100.0 + 0.05 * static_cast<double>((readings_ * 37) % 7 - 3);
    // Leaves the gains out during the combined check, so groups that are still applied look as if
    // they brought nothing together.
    if (combination && flat_combination) return v;
    // With the default gains an applied power group reads about 110 and the processor group
    // changes nothing. The input and graphics modules never affect the reading.
    if (power_->active) v += power_gain;
    if (cpu_->active) v += cpu_gain;
    return v;
  }

  // There is no network entry, and the graphics one appears only when a test has set gpu_ before
  // the call.
  ModuleRegistry modules() {
    ModuleRegistry m = {{"power", power_}, {"cpu", cpu_}, {"input", input_}};
    if (gpu_) m["gpu"] = gpu_;
    return m;
  }

  // Starts a run, waits for it to end and returns the final status. A refused start fails the test
  // here, so tests that expect a refusal call start() directly.
  Json run() {
    const auto [ok, message, conflict] = start(modules(), *engine_);
    EXPECT_TRUE(ok) << message;
    EXPECT_EQ(message, kStarted);
    EXPECT_TRUE(wait_until_idle(seconds(120)));
    return status();
  }

  // The pointer leads into the list passed in, so the list must outlive it; do not pass a
  // temporary. Returns null when no row names the tweak, which callers check before they
  // dereference it.
  static const Json* row_of(const Json& list, const std::string& tweak) {
    for (const Json& r : list)
      if (r.value("tweak", "") == tweak) return &r;
    return nullptr;
  }

  // A group proven over three sessions, confirmed held out and by a passed
  // combination check: the next run applies it without measuring it.
  void make_lockable(const std::string& key) {
    // Five gains of 2.0 spread over three distinct sessions, the first session counting three
    // times.
    for (const char* session : {"boot:100", "boot:100", "boot:100", "boot:200", "boot:300"})
      engine_->record_tweak_outcome(key, 2.0, nullptr, session);
    engine_->record_combination_check({key}, true, nullptr, "beneficial");
    // A failed ASSERT in a helper leaves only the helper; the calling test goes on with the
    // failure recorded.
    ASSERT_TRUE(engine_->lockable(key));
  }

  std::string store_file() {
    return platform::winpath::join(core::recovery_store::directory(false), smart_run_store::NAME);
  }

  std::unique_ptr<learning::LearningEngine> engine_;
  std::shared_ptr<SmartTracked> power_, cpu_, input_, gpu_;
  smart_run_store::BootIdentitySource previous_boot_;
  // Guards boot_ and the reading counters, which are used from the scorer and boot callbacks as
  // well as from the test.
  std::mutex mutex_;
  std::string boot_ = std::string(32, 'a');
  int readings_ = 0;
  int combination_readings_ = 0;
  // Asked at each reading; returning true requests a stop. The flag tells whether the reading
  // belongs to the combined check.
  std::function<bool(const SmartOptimize&, bool combination)> stop_when;
  bool flat_combination = false;
  double power_gain = 10.0, cpu_gain = 0.0;
  // Held as Json rather than a double so that a test can hand the run a value of the wrong type.
  Json threshold = 2.0;
  bool game_active = false, elevated = true;
  std::string restore_point_description;
};

// Each condition is set alone, so the refusal can come from no other cause. The whole reply is
// compared, and the reading count proves that the refusals came before any scoring.
TEST_F(SmartOptimize, StartAndStopRefusals) {
  EXPECT_EQ(stop(), (Json{{"ok", true}, {"stopping", false}, {"message", kNotActive}}));
  game_active = true;
  EXPECT_EQ(start(modules(), *engine_), measurement::conflict(kGameRunning));
  game_active = false;
  elevated = false;
  EXPECT_EQ(start(modules(), *engine_), measurement::refused(kNeedsAdmin));
  EXPECT_FALSE(status()["running"].get<bool>());
  EXPECT_EQ(readings_, 0);
}

// Power adds 10 against a threshold of 2 and is kept; the processor group adds 0 and is put back.
// The test then follows that result through the status, the change list, the learned model and the
// stored copy.
TEST_F(SmartOptimize, AnIdleRunKeepsOnlyTheBeneficialGroupAndPersistsTheResult) {
  const Json st = run();
  ASSERT_FALSE(st.contains("error")) << st.dump();
  EXPECT_EQ(restore_point_description, "Tavrin Smart Optimize");
  // The report's outcome is put in front of its message as a bracketed tag.
  EXPECT_EQ(st["restore_point"], (Json{{"ok", false}, {"message", "[FAILED] System Protection is off"}}));
  EXPECT_EQ(st["metric"], "responsiveness");
  EXPECT_FALSE(st["running"].get<bool>());
  // The scorer uses this key to recognise the combined check, so it must be gone once the run has
  // ended.
  EXPECT_FALSE(st.contains("current"));

  const Json* power = row_of(st["results"], "power_plan");
  const Json* cpu = row_of(st["results"], "cpu_tweaks");
  ASSERT_TRUE(power && cpu) << st["results"].dump();
  EXPECT_EQ((*power)["verdict"], "kept");
  EXPECT_EQ((*power)["readings_per_state"], 4);
  EXPECT_EQ((*power)["block"]["classification"], "beneficial");
  // A group with no measurable effect is put back, not left applied: a neutral verdict is not
  // enough to keep it.
  EXPECT_EQ((*cpu)["verdict"], "reverted");
  EXPECT_EQ((*cpu)["block"]["classification"], "neutral");
  EXPECT_EQ(st["kept"].size(), 1u);
  EXPECT_EQ(st["reverted"].size(), 1u);
  for (const char* unseen : {"input_lag", "network_tweaks"}) {
    const Json* row = row_of(st["not_judged"], unseen);
    ASSERT_TRUE(row) << unseen;
    EXPECT_EQ((*row)["reason"], kIdleCannotMeasure);
  }
  ASSERT_TRUE(row_of(st["not_judged"], "gpu_tweaks"));
  EXPECT_EQ((*row_of(st["not_judged"], "gpu_tweaks"))["reason"], kGraphicsUnavailable);
  EXPECT_EQ((*row_of(st["not_judged"], "gpu_tweaks"))["why"],
            "This version of Tavrin has no graphics module, so it changes none of these settings.");
  // Groups that an idle reading cannot judge are not even tried.
  EXPECT_EQ(input_->applies, 0);

  // The kept group's operation and its settings, the input of the undo.
  ASSERT_EQ(st["changes"].size(), 1u);
  const Json& change = st["changes"][0];
  EXPECT_EQ(change["group"], "Power plan");
  EXPECT_EQ(change["module"], "power");
  EXPECT_EQ(change["operation"].get<std::string>().size(), 32u);
  ASSERT_FALSE(change["settings"].empty());
  for (const Json& s : change["settings"]) {
    EXPECT_EQ(s["section"], s["owner"]);
    EXPECT_EQ(s["label"], s["key"]);
  }
  EXPECT_TRUE(power_->active);
  EXPECT_FALSE(cpu_->active);

  EXPECT_TRUE(st["combination"]["ok"].get<bool>()) << st["combination"].dump();
  EXPECT_EQ(st["message"], "Kept 1 group(s), reverted 1, and applied 0 previously learned group(s).");
  EXPECT_TRUE(st["complete"].get<bool>());
  EXPECT_FALSE(st["partial"].get<bool>());
  EXPECT_TRUE(st["final"].is_number());

  const Json tweaks = engine_->model()["tweaks"];
  ASSERT_TRUE(tweaks.contains("power_plan")) << tweaks.dump();
  // The last gate is the one this run recorded; both the kept and the reverted group teach the
  // engine something.
  EXPECT_EQ(tweaks["power_plan"]["gates"].back(), "beneficial");
  ASSERT_TRUE(tweaks.contains("cpu_tweaks"));
  EXPECT_EQ(tweaks["cpu_tweaks"]["gates"].back(), "neutral");

  // After a restart of the program the last run is shown again.
  reset_for_tests();
  const Json again = status();
  EXPECT_EQ(again["message"], st["message"]);
  // The store writes its keys sorted; the values are the run's own.
  EXPECT_EQ(nlohmann::json::parse(again["changes"].dump()), nlohmann::json::parse(st["changes"].dump()));
  EXPECT_FALSE(again["running"].get<bool>());
  EXPECT_TRUE(testing::exists(store_file()));
}

// The pending state is tied to the boot identity, not to the life of the program: it survives
// reset_for_tests() and ends when the identity differs from the stored one.
TEST_F(SmartOptimize, AGraphicsChangeThatNeedsARestartHoldsOffTheNextRunUntilTheBootChanges) {
  gpu_ = std::make_shared<SmartTracked>(std::make_shared<optimize::input_lag::InputLagModule>(), true);
  const Json st = run();
  EXPECT_TRUE(st["restart_required"].get<bool>()) << st.dump();
  // The identity at the time of saving is stored with the run, giving later calls something to
  // compare the current one with.
  EXPECT_EQ(st["restart_boot"], boot_);
  const Json* gpu = row_of(st["results"], "gpu_tweaks");
  ASSERT_TRUE(gpu) << st["results"].dump();
  EXPECT_EQ((*gpu)["outcome"], "needs_restart");
  EXPECT_EQ((*gpu)["message"], kSavedAfterRestart);
  EXPECT_FALSE((*gpu)["restored"].get<bool>());
  EXPECT_EQ(st["changes"].back()["module"], "gpu");

  EXPECT_EQ(start(modules(), *engine_), measurement::refused(kRestartPending));
  // A restart of the program alone changes nothing.
  reset_for_tests();
  EXPECT_EQ(start(modules(), *engine_), measurement::refused(kRestartPending));
  {
    // A different identity stands for a restart of the PC; the lock matches the one in the source
    // lambda.
    std::lock_guard lock(mutex_);
    boot_ = std::string(32, 'b');
  }
  // Asking for the status is enough to settle the matter. The change counts as in effect but
  // unmeasured, since no reading was taken after the restart.
  const Json after = status();
  EXPECT_FALSE(after["restart_required"].get<bool>());
  EXPECT_TRUE(after["restart_completed_unmeasured"].get<bool>());

  note_restart_choice("later");
  // Clearing the in-memory state shows that the choice was written to the store.
  reset_for_tests();
  EXPECT_EQ(status()["restart_choice"], "later");
}

TEST_F(SmartOptimize, AnUndoReportThatIsExactlyOkEndsThePendingRestart) {
  gpu_ = std::make_shared<SmartTracked>(std::make_shared<optimize::input_lag::InputLagModule>(), true);
  ASSERT_TRUE(run()["restart_required"].get<bool>());
  // The text "true" is not the boolean true, so this report must leave the pending restart in
  // place.
  note_undo(Json{{"ok", "true"}});
  EXPECT_TRUE(status()["restart_required"].get<bool>());
  note_undo(Json{{"ok", true}, {"restored", 3}});
  // The status is read back from the store, so both the cleared flag and the undo report must have
  // been saved.
  reset_for_tests();
  const Json st = status();
  EXPECT_FALSE(st["restart_required"].get<bool>());
  EXPECT_EQ(st["undo"]["restored"], 3);
}

// The stop comes at the first reading with the processor group applied. By then the power group
// has been judged and kept, so only the open trial is undone.
TEST_F(SmartOptimize, AStopDuringAPairedBlockRestoresThatTrialAndKeepsEarlierGroups) {
  stop_when = [this](const SmartOptimize&, bool) { return cpu_->active.load(); };
  const Json st = run();
  EXPECT_TRUE(st["cancelled"].get<bool>()) << st.dump();
  EXPECT_EQ(
      st["message"],
      "Optimize stopped at your request. 1 earlier kept group(s) remain applied; use Undo these changes to "
      "restore them.");
  // A stopped run takes no closing measurement, so the key is absent rather than null.
  EXPECT_FALSE(st.contains("final"));
  EXPECT_FALSE(st["complete"].get<bool>());
  EXPECT_TRUE(power_->active);
  EXPECT_FALSE(cpu_->active);
  EXPECT_EQ(st["changes"].size(), 1u);
}

// Here the stop arrives before the groups have been confirmed together, so nothing from the run
// may remain, including the group applied on earlier evidence.
TEST_F(SmartOptimize, AStopDuringTheCombinedCheckRollsEveryKeptAndLockedGroupBack) {
  make_lockable("cpu_tweaks");
  stop_when = [](const SmartOptimize&, bool combination) { return combination; };
  const Json st = run();
  EXPECT_EQ(st["message"], "Optimize stopped at your request. No trial remains applied.") << st.dump();
  EXPECT_TRUE(st["cancelled"].get<bool>());
  EXPECT_FALSE(power_->active);
  EXPECT_FALSE(cpu_->active);
  // One apply means the locked group was put in place directly and never went through a paired
  // block, which the rollback does not change.
  EXPECT_EQ(cpu_->applies, 1);
  EXPECT_TRUE(st["kept"].empty());
  EXPECT_TRUE(st["locked"].empty());
  EXPECT_TRUE(st["changes"].empty());
  // The verdict in the results is rewritten by the rollback; it was kept before the combined
  // check.
  EXPECT_EQ((*row_of(st["results"], "power_plan"))["verdict"], "reverted");
}

// Power passes its own block with a gain of 10, then flat_combination hides that gain when the
// groups are measured together, so the check fails.
TEST_F(SmartOptimize, AFailedCombinedCheckRevertsTheKeptAndLockedGroupsAndLeavesGraphicsUnchanged) {
  gpu_ = std::make_shared<SmartTracked>(std::make_shared<optimize::input_lag::InputLagModule>(), true);
  make_lockable("cpu_tweaks");
  flat_combination = true;
  const Json st = run();
  EXPECT_FALSE(st["combination"]["ok"].get<bool>()) << st.dump();
  EXPECT_TRUE(st["combination"]["restored"].get<bool>());
  EXPECT_FALSE(power_->active);
  EXPECT_FALSE(cpu_->active);
  EXPECT_EQ(cpu_->applies, 1);
  EXPECT_TRUE(st["kept"].empty());
  EXPECT_TRUE(st["locked"].empty());
  const Json* power = row_of(st["results"], "power_plan");
  ASSERT_TRUE(power) << st["results"].dump();
  EXPECT_EQ((*power)["verdict"], "reverted");
  EXPECT_EQ((*power)["reason"], kCombinationFailedReason);
  for (const char* rolled_back : {"power_plan", "cpu_tweaks"}) {
    const Json* row = row_of(st["reverted"], rolled_back);
    ASSERT_TRUE(row) << rolled_back;
    EXPECT_EQ(*row, (Json{{"tweak", rolled_back}, {"reason", kCombinationFailedReason}}));
  }
  // The check's level, then the level again once everything is back.
  EXPECT_EQ(combination_readings_, 6);
  // The flat reading is near 100 with or without the groups, so the active flags above are what
  // show the rollback.
  EXPECT_NEAR(st["final"].get<double>(), 100.0, 1.0);
  const Json* gpu = row_of(st["not_judged"], "gpu_tweaks");
  ASSERT_TRUE(gpu);
  EXPECT_EQ((*gpu)["reason"], kLeftUnchanged);
  // Graphics comes after the combined check, so a failed check means it is never touched and no
  // restart becomes pending.
  EXPECT_EQ(gpu_->applies, 0);
  EXPECT_FALSE(st["restart_required"].get<bool>());
  EXPECT_TRUE(st["changes"].empty());
  EXPECT_TRUE(st["final"].is_number());
  // Both rolled back groups count as reverted, the previously learned one too, which brings the
  // learned count down to 0.
  EXPECT_EQ(st["message"], "Kept 0 group(s), reverted 2, and applied 0 previously learned group(s).");
}

// The combined check has already passed when the hook calls stop(), so this covers the last moment
// at which a stop can still undo the whole run.
TEST_F(SmartOptimize, AStopWhileTheGraphicsGroupIsAppliedRestoresItAndRollsEveryGroupBack) {
  gpu_ = std::make_shared<SmartTracked>(std::make_shared<optimize::input_lag::InputLagModule>(), true);
  gpu_->on_apply = [] { stop(); };
  make_lockable("cpu_tweaks");
  const Json st = run();
  EXPECT_TRUE(st["combination"]["ok"].get<bool>()) << st.dump();
  EXPECT_TRUE(st["cancelled"].get<bool>());
  EXPECT_EQ(st["message"], "Optimize stopped at your request. No trial remains applied.");
  // The apply finishes its work despite the stop, and the restoration follows it.
  EXPECT_EQ(gpu_->applies, 1);
  EXPECT_FALSE(gpu_->active);
  EXPECT_FALSE(power_->active);
  EXPECT_FALSE(cpu_->active);
  EXPECT_TRUE(st["changes"].empty());
  EXPECT_TRUE(st["locked"].empty());
  EXPECT_FALSE(st["restart_required"].get<bool>());
}

// The module reports success without writing, so there is nothing to undo: the group is listed as
// learned but gets no entry in the changes and no restore call.
TEST_F(SmartOptimize, ALockedGroupAlreadyInPlaceIsListedAndAddsNoChange) {
  make_lockable("cpu_tweaks");
  cpu_->already = true;
  const Json st = run();
  ASSERT_EQ(st["locked"].size(), 1u) << st.dump();
  EXPECT_EQ(st["locked"][0]["tweak"], "cpu_tweaks");
  EXPECT_EQ(st["locked"][0]["outcome"], "already_applied");
  EXPECT_TRUE(st["locked"][0]["avg_gain"].is_number());
  ASSERT_EQ(st["changes"].size(), 1u);
  EXPECT_EQ(st["changes"][0]["module"], "power");
  EXPECT_EQ(cpu_->restores, 0);
  EXPECT_EQ(st["message"], "Kept 1 group(s), reverted 0, and applied 1 previously learned group(s).");
  EXPECT_TRUE(st["complete"].get<bool>());
}

// A restoration that cannot be confirmed ends the run at once: what is still
// applied stays applied and listed, for the undo.
TEST_F(SmartOptimize, ARestorationThatFailsEndsTheRunWithRecoveryPending) {
  struct Case {
    const char* name;
    bool flat_combination, power_fails, cpu_fails;
  };
  // In the first case the processor trial cannot be put back after its block. In the second the
  // combined check fails and the kept power group cannot be rolled back.
  for (const Case& c : {Case{"a restoration in a paired block", false, false, true},
                        Case{"the rollback after a failed combined check", true, true, false}}) {
    SCOPED_TRACE(c.name);
    reset_for_tests();
    flat_combination = c.flat_combination;
    // Both cases share the same module objects, so the counters start again from zero.
    power_->failed_restores = cpu_->failed_restores = 0;
    cpu_->fail_restore = c.cpu_fails;
    // The kept group's restoration fails once the run checks the whole.
    stop_when = [this, c](const SmartOptimize&, bool combination) {
      // Raised only now because the paired block also restores the power group. Failing earlier
      // would end the run there, before the group was kept.
      if (combination && c.power_fails) power_->fail_restore = true;
      return false;
    };
    const Json st = run();
    ASSERT_TRUE(st["error"].is_string()) << st.dump();
    EXPECT_TRUE(st["recovery_pending"].get<bool>());
    EXPECT_TRUE(st["partial"].get<bool>());
    EXPECT_FALSE(st["complete"].get<bool>());
    EXPECT_FALSE(st.contains("final"));
    EXPECT_EQ(st["message"], st["error"].get<std::string>() + " 1 earlier kept group(s) remain applied.");
    // In both cases power is the one kept group still applied, and the undo needs its entry in the
    // changes.
    EXPECT_TRUE(power_->active);
    ASSERT_EQ(st["changes"].size(), 1u);
    EXPECT_EQ(st["changes"][0]["module"], "power");
    EXPECT_EQ(st["kept"].size(), 1u);
    if (c.cpu_fails) {
      const Json* cpu = row_of(st["results"], "cpu_tweaks");
      ASSERT_TRUE(cpu) << st["results"].dump();
      EXPECT_EQ((*cpu)["verdict"], "error");
      EXPECT_FALSE((*cpu)["restored"].get<bool>());
    }
    // Tried once: the run does not try a failed restoration again.
    if (c.power_fails) {
      EXPECT_EQ(power_->failed_restores, 1);
    }
    // What the case left applied goes back before the next one.
    power_->fail_restore = cpu_->fail_restore = false;
    stop_when = nullptr;
    power_->restore(Json::object());
    cpu_->restore(Json::object());
    // Cleared by hand because restore lowers the flag only when the inner report is ok, and a
    // leftover flag would add to the next case's readings.
    power_->active = cpu_->active = false;
  }
}

// With the frame audit on, the running game's frames are measured by the
// median path, every group the frames can show included; nothing of it is
// learned.
TEST_F(SmartOptimize, AFrameRunMeasuresEveryFrameGroupAndRecordsNothingIntoLearning) {
  const Json target = testing::played_game_target();
  // Returns the sources that were in place; they are put back once run() has returned, when the
  // run no longer needs them.
  const auto previous = testing::install_play_session_context(target);

  // Replaces the services from SetUp. A running game, which refuses the start in the idle setup,
  // is accepted here together with the audit opt-in.
  auto s = std::make_shared<Services>();
  s->is_game_active = [] { return std::optional<bool>(true); };
  s->audit_opt_in = [] { return true; };
  s->is_admin = [] { return true; };
  s->noise = [](const capture::fps_scorer::ScoreFn&, const std::string&) { return Json{{"threshold", 2.0}}; };
  s->create_restore_point = [](const std::string&) {
    return core::StepReport::line(core::Outcome::applied, "Restore point created", true);
  };
  // The frame choice reuses the fixture's scorer, so the same gains apply: power adds 10 and the
  // input group adds nothing.
  s->resolve = [this, target] { return testing::scripted_frame_choice([this] { return score(); }, target); };
  set_services(s);
  const Json st = run();
  evidence_context::set_sources(previous);

  ASSERT_EQ(st["metric"], "fps") << st.dump();
  EXPECT_EQ(st["context"]["key"], evidence_context::scoped_key("ctx-abc", 144));
  const Json* power = row_of(st["results"], "power_plan");
  ASSERT_TRUE(power) << st["results"].dump();
  EXPECT_EQ((*power)["verdict"], "kept");
  // Three readings per state and no block entry set this path apart from the idle one, which takes
  // four and classifies the block.
  EXPECT_EQ((*power)["readings_per_state"], 3);
  EXPECT_FALSE(power->contains("block"));
  const Json* input = row_of(st["results"], "input_lag");
  const Json* network = row_of(st["results"], "network_tweaks");
  ASSERT_TRUE(input && network) << st["results"].dump();
  EXPECT_EQ((*input)["verdict"], "reverted");
  // No network module in this registry: the group is an error, not a skip.
  EXPECT_EQ((*network)["error"], kModuleUnavailable);
  EXPECT_EQ(row_of(st["not_judged"], "input_lag"), nullptr);
  EXPECT_TRUE(st["combination"]["ok"].get<bool>());

  const Json model = engine_->model();
  // Both the general and the per-context evidence must stay empty, although a group was kept.
  EXPECT_TRUE(model["tweaks"].empty()) << model["tweaks"].dump();
  EXPECT_TRUE(model.value("tweaks_by_context", Json::object()).empty()) << model["tweaks_by_context"].dump();
}

// Covers a value that is not a number, zero, a negative and a number given as text. The start
// succeeds in each case, so the failure shows up in the status.
TEST_F(SmartOptimize, AnInvalidNoiseThresholdFailsTheRun) {
  for (const Json& bad : {Json(std::nan("")), Json(0.0), Json(-1.0), Json("2")}) {
    threshold = bad;
    const Json st = run();
    // NaN is printed as null by dump(), so that is what a failure for the first value shows.
    EXPECT_EQ(st["error"], kBadThreshold) << bad.dump();
    EXPECT_FALSE(st.contains("final"));
    // The counters add up over the loop, so zero here means that none of the runs so far applied a
    // group.
    EXPECT_EQ(power_->applies + cpu_->applies, 0);
  }
}

TEST_F(SmartOptimize, AnotherOptimizationHoldingTheLockPersistsNothing) {
  {
    // The guard must live until the run has ended, hence the wait inside this scope. start() still
    // reports ok because the busy lock is met by the run, not by the start.
    core::TryLockGuard other(core::OPTIMIZE_LOCK);
    ASSERT_TRUE(other.owns_lock());
    ASSERT_TRUE(start(modules(), *engine_).ok);
    ASSERT_TRUE(wait_until_idle(seconds(30)));
  }
  const Json st = status();
  EXPECT_EQ(st["message"], core::kOptimizationBusy);
  EXPECT_FALSE(st["running"].get<bool>());
  EXPECT_EQ(readings_, 0);
  // A run that never got the lock must not replace the stored record of an earlier one; here the
  // store was empty, so no file may appear.
  EXPECT_FALSE(testing::exists(store_file()));
}

}  // namespace
}  // namespace tavrin::learn::smart_optimize
