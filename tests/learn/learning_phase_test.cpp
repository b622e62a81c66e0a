// The learning phase on the simulated PC: the processor and power modules
// (and stand-ins for the network, input and graphics modules) tried one at a
// time through owned trials, measured by scripted instruments whose readings
// follow which tweaks are applied, and the learned profile the pass saves.
#include "learn/learning_phase.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "capture/invalid_trial.h"
#include "core/capacity.h"
#include "core/module.h"
#include "learn/action_catalog.h"
#include "learn/experiment.h"
#include "learn/learning.h"
#include "learn/profiles.h"
#include "optimize/cpu_module.h"
#include "optimize/input_lag.h"
#include "optimize/power_module.h"
#include "support/leased_fixture.h"
#include "support/measurement_services.h"
#include "tavrin/platform/sim/system_control.h"

namespace tavrin::learn::learning_phase {
namespace {

using std::chrono::seconds;

// A real module with a switch the instruments read (is its tweak applied
// now?). An ok apply answers one verified line (the stock PC already holds
// some sub-settings, whose "[SKIPPED]" lines would refuse the tweak as not
// fully applied). A stand-in applies `own` settings in place of the given
// ones, so a second instance of a real module can play a missing one.
class PhaseTracked : public core::Module {
 public:
  // A null `own` means the settings given to apply are passed through unchanged.
  explicit PhaseTracked(std::shared_ptr<core::Module> inner, Json own = nullptr)
      : inner_(std::move(inner)), own_(std::move(own)) {}

  std::string name() const override { return inner_->name(); }
  Json status() override { return inner_->status(); }
  // Counts every attempt, then leaves in one of three ways: a claimed success with no write, the
  // inner module's failure handed back unchanged, or a real change. Only the last one switches
  // `active` on and runs the hook.
  core::StepReport apply(const Json& settings) override {
    ++applies;
    // Everything already in place: the module writes and verifies nothing.
    if (write_nothing) return core::StepReport::line(core::Outcome::applied, "Already set", true);
    core::StepReport r = inner_->apply(own_.is_null() ? settings : own_);
    if (!r.ok) return r;
    active = true;
    // Runs inside the pass, after `active` is set and before the pass has the answer, so a test
    // can react at the exact moment a tweak takes effect.
    if (on_apply) on_apply();
    return core::StepReport::line(core::Outcome::applied, "Change verified", true);
  }
  core::StepReport restore(const Json& settings) override {
    ++restores;
    // Leaves `active` on, as the tweak is in fact still applied.
    if (fail_restore) return core::StepReport::line(core::Outcome::failed, "Registry write refused", false);
    core::StepReport r = inner_->restore(settings);
    // Cleared only after a successful restore, so the instruments go on showing the tweak's effect
    // until it is really undone.
    if (r.ok) active = false;
    return r;
  }

  // The pass works in the background while the test thread sets and reads these, hence the
  // atomics.
  std::atomic<bool> active{false}, write_nothing{false}, fail_restore{false};
  std::atomic<int> applies{0}, restores{0};
  std::function<void()> on_apply;

 private:
  std::shared_ptr<core::Module> inner_;
  Json own_;
};

class LearningPhase : public testing::LeasedSimTest {
 protected:
  // Process-wide state is cleared first: the phase's own status and flags, and the remembered
  // capacity profile. The fixed seed makes the engine's random draws repeat from run to run. The
  // services come last because their instruments read the modules created here.
  void SetUp() override {
    LeasedSimTest::SetUp();
    reset_for_tests();
    core::capacity::forget_profile_for_testing();
    learning::LearningEngine::seed_draws_for_testing(7);
    engine_ = std::make_unique<learning::LearningEngine>();
    cpu_ = std::make_shared<PhaseTracked>(std::make_shared<optimize::cpu_module::CPUModule>());
    power_ = std::make_shared<PhaseTracked>(std::make_shared<optimize::power_module::PowerModule>());
    input_ = std::make_shared<PhaseTracked>(std::make_shared<optimize::input_lag::InputLagModule>());
    // The network module is not part of this build: a second input module
    // stands in for it (the input tweak itself is never applied).
    network_ = std::make_shared<PhaseTracked>(std::make_shared<optimize::input_lag::InputLagModule>(),
                                              tweak_settings("input_latency"));
    // Its tweak is deferred by the pass and never applied, so any module will do to fill the
    // place.
    gpu_ = std::make_shared<PhaseTracked>(std::make_shared<optimize::input_lag::InputLagModule>());
    install();
  }
  void TearDown() override {
    // A pass still running would use the engine, the modules and the fixture's lambdas, so nothing
    // may be torn down before it is idle.
    EXPECT_TRUE(wait_until_idle(seconds(120)));
    // Drops the services whose lambdas capture this fixture.
    set_services(nullptr);
    reset_for_tests();
    core::capacity::forget_profile_for_testing();
    engine_.reset();
    LeasedSimTest::TearDown();
  }

  // The stub fills in every service first, and the assignments after it replace those the tests
  // steer or count. The lambdas read the fixture's fields at call time, so a test can change a
  // gain or a condition without installing again.
  void install() {
    auto s = std::make_shared<Services>();
    testing::stub_measurement_services(
        *s, [this] { return game_active.load(); }, [] { return false; }, [this] { return elevated.load(); });
    s->is_game_active = [this]() -> std::optional<bool> {
      // Lets a test answer "unknown" or throw, which the plain flag can't express.
      if (game_question) return game_question();
      return game_active;
    };
    s->require_idle_benchmark = [this] {
      ++idle_checks;
      // Throws the same exception type a real trial uses when it becomes invalid, so the pass
      // takes its normal stop path.
      if (refuse_idle && refuse_idle()) throw capture::InvalidTrial("A game is running now");
    };
    s->create_restore_point = [this](const std::string& description) {
      restore_point_description = description;
      // Remembers whether the request came before any instrument was read, that is, before the
      // baseline.
      restore_point_before_reading = readings == 0;
      // The restore point always fails here, so every finished pass also shows that it can go on
      // without one.
      return core::StepReport::line(core::Outcome::failed, "System Protection is off", false);
    };
    s->capture_pristine = [this] {
      ++pristine_captures;
      return true;
    };
    s->on_battery = [] { return false; };
    s->cpu_temperature = [this]() -> std::optional<double> { return temperature; };
    s->cpu_load = []() -> std::optional<double> { return 5.0; };
    capture::microbench::SuiteInstruments in;
    in.cpu = [this] { return reading(1000.0); };
    in.mem_bw = [this] { return reading(20.0); };
    in.disk_iops = [this] { return reading(5000.0); };
    in.responsiveness = [this] {
      // The gains add up on a base of 100, so a gain of 3.0 is also 3 %. The shift applies only
      // during validation, which lets the final suite disagree with the single trials.
      double v = 100.0;
      if (cpu_->active) v += cpu_gain;
      if (power_->active) v += power_gain;
      if (network_->active) v += network_responsiveness;
      if (validating()) v += final_shift;
      return reading(v);
    };
    // Lower is better here, so the gain is subtracted: 20 ms becomes 16 ms with the default of 4.
    in.net_latency = [this] { return reading(network_->active ? 20.0 - network_gain_ms : 20.0); };
    s->instruments = in;
    set_services(s);
  }

  // Reads the phase from the public status, so the instruments follow the pass without a hook
  // inside it.
  bool validating() const { return status().value("phase", Json()) == Json("validate"); }
  double reading(double v) {
    ++readings;
    if (on_reading) on_reading();
    return v;
  }

  // Each call builds a new registry around the same shared modules, so state left by one pass is
  // seen by the next and by a later revert.
  ModuleRegistry modules() {
    return {{"cpu", cpu_}, {"power", power_}, {"input", input_}, {"network", network_}, {"gpu", gpu_}};
  }

  // Runs one whole pass and returns its final status. A refused start fails the test, but the
  // status is returned all the same.
  Json run(int budget = 30) {
    const auto [ok, message, conflict] = start(modules(), *engine_, budget);
    EXPECT_TRUE(ok) << message;
    EXPECT_TRUE(wait_until_idle(seconds(120)));
    return status();
  }

  // Settles the power tweak as one that hurts, so the plan (at most four
  // per pass) tests the other four learning-pass tweaks and skips it.
  void settle_power_as_hurting() {
    // Five losses of 6 %, each in a boot session of its own. The two assertions make sure this
    // really settles the verdict before a test relies on it.
    for (const char* session : {"boot:100", "boot:200", "boot:300", "boot:400", "boot:500"})
      engine_->record_tweak_outcome("power_ultimate", -6.0, nullptr, session);
    ASSERT_TRUE(engine_->is_settled("power_ultimate"));
    ASSERT_EQ(engine_->verdict_for("power_ultimate"), "hurts");
  }
  void make_lockable(const std::string& key) {
    // Five gains spread over three boot sessions, followed by a passed check of the tweak on its
    // own. The assertion confirms that this evidence is enough to lock it.
    for (const char* session : {"boot:100", "boot:100", "boot:100", "boot:200", "boot:300"})
      engine_->record_tweak_outcome(key, 5.0, nullptr, session);
    engine_->record_combination_check({key}, true, nullptr, "beneficial");
    ASSERT_TRUE(engine_->lockable(key));
  }

  // Returns a pointer into `list`, so the list must outlive it. Null means the tweak has no row.
  static const Json* row_of(const Json& list, const std::string& tweak) {
    for (const Json& r : list)
      if (r.value("tweak", "") == tweak) return &r;
    return nullptr;
  }
  static std::set<std::string> tweaks_of(const Json& list) {
    std::set<std::string> out;
    // Accepts both forms a list may take: plain tweak names and rows with a "tweak" field.
    for (const Json& r : list) out.insert(r.is_string() ? r.get<std::string>() : r.value("tweak", ""));
    return out;
  }
  // The input and graphics modules are left out because their tweaks are deferred and never
  // applied.
  bool nothing_applied_now() const { return !cpu_->active && !power_->active && !network_->active; }

  std::unique_ptr<learning::LearningEngine> engine_;
  std::shared_ptr<PhaseTracked> cpu_, power_, input_, network_, gpu_;
  std::function<std::optional<bool>()> game_question;
  std::function<bool()> refuse_idle;
  std::function<void()> on_reading;
  std::atomic<bool> game_active{false}, elevated{true};
  std::atomic<int> readings{0}, idle_checks{0}, pristine_captures{0};
  // Cool enough for trials to run; the heat test raises it.
  std::optional<double> temperature = 45.0;
  std::string restore_point_description;
  bool restore_point_before_reading = false;
  // With these defaults the processor tweak sits exactly on its 3 % threshold, and the network
  // tweak, 4 ms of 20 or 20 %, is far above its 8 %.
  double cpu_gain = 3.0, power_gain = 5.0, network_responsiveness = 0.0, network_gain_ms = 4.0,
         final_shift = 0.0;
};

// The question about a game can be answered yes, left unknown or fail, and each case gives its own
// message. An unknown answer is refused like a yes, not taken as "no game".
TEST_F(LearningPhase, StartRefusesWithoutStartingAPass) {
  struct Case {
    const char* name;
    std::function<std::optional<bool>()> game;
    bool admin;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"game", [] { return std::optional<bool>(true); }, true, kGameRunning},
      {"unknown", [] { return std::optional<bool>(); }, true, kGameUnknown},
      {"question fails",
       []() -> std::optional<bool> { throw std::runtime_error("the watcher is not answering"); }, true,
       std::string(kGameCheckFailed) + "the watcher is not answering"},
      {"unelevated", [] { return std::optional<bool>(false); }, false, kNeedsAdmin},
  };
  for (const Case& c : cases) {
    game_question = c.game;
    elevated = c.admin;
    // The last field marks a conflict, which is set only when a game is known to be running, not
    // for the other refusals.
    EXPECT_EQ(start(modules(), *engine_),
              (measurement::StartAnswer{false, c.message, c.message == kGameRunning}))
        << c.name;
    EXPECT_FALSE(running()) << c.name;
    EXPECT_EQ(status()["phase"], "idle") << c.name;
  }
  // None of the refusals got as far as a reading or a restore point.
  EXPECT_EQ(readings, 0);
  EXPECT_TRUE(restore_point_description.empty());
}

TEST_F(LearningPhase, TheBudgetIsClampedToThirtyToThreeHundredSeconds) {
  // The pass ends at its first idle check: only the budget is of interest.
  refuse_idle = [] { return true; };
  // 10 is raised to 30 and 1000 lowered to 300, while 45 lies inside the range and is kept.
  for (const auto& [asked, used] : {std::pair{10, 30}, std::pair{1000, 300}, std::pair{45, 45}}) {
    const auto [ok, message, conflict] = start(modules(), *engine_, asked);
    EXPECT_TRUE(ok);
    EXPECT_EQ(message, "Learning phase started — tuning this machine for ~" + std::to_string(used) + "s.");
    // The next turn starts another pass, so this one has to be over first.
    ASSERT_TRUE(wait_until_idle(seconds(60)));
    EXPECT_EQ(status()["budget_s"], used);
  }
}

TEST_F(LearningPhase, AnotherOptimizationHoldingTheLockEndsThePassAtOnce) {
  {
    // Held until the pass is idle. The start itself still answers ok, since it is the pass that
    // finds the lock taken and ends with the busy message.
    core::TryLockGuard other(core::OPTIMIZE_LOCK);
    ASSERT_TRUE(other.owns_lock());
    ASSERT_TRUE(start(modules(), *engine_).ok);
    ASSERT_TRUE(wait_until_idle(seconds(30)));
  }
  const Json st = status();
  EXPECT_FALSE(st["running"].get<bool>());
  EXPECT_EQ(st["message"], kBusy);
  EXPECT_EQ(readings, 0);
  EXPECT_EQ(cpu_->applies + power_->applies + network_->applies, 0);
}

TEST_F(LearningPhase, AFinishedPassKeepsWhatClearsItsThresholdAndSavesTheProfile) {
  // Without this five tweaks would compete for four places, and the test could not know which ones
  // are tried.
  settle_power_as_hurting();
  cpu_gain = 3.0;         // exactly the responsiveness noise floor (3.0): kept
  network_gain_ms = 1.0;  // 20 ms -> 19 ms, 5 %, below its 8 % threshold: restored
  const Json st = run();
  ASSERT_EQ(st["phase"], "done") << st.dump();
  EXPECT_FALSE(st["running"].get<bool>());
  EXPECT_FALSE(st.contains("current"));
  EXPECT_EQ(st["elapsed_s"], 0);
  EXPECT_EQ(restore_point_description, "Tavrin adaptive learning");
  EXPECT_TRUE(restore_point_before_reading);
  // The failed restore point is reported in the status and does not stop the pass.
  EXPECT_EQ(st["restore_point"]["ok"], false);
  EXPECT_NE(st["restore_point"]["message"].get<std::string>().find("System Protection is off"),
            std::string::npos);
  EXPECT_EQ(st["metric"], "responsiveness");
  EXPECT_EQ(st["total"], 4);
  EXPECT_GT(pristine_captures, 0);

  // Kept: the processor tweak at its threshold; the network tweak was
  // restored; the power tweak, settled as hurting, never tried; the input and
  // graphics tweaks deferred, never applied.
  EXPECT_EQ(
      st["kept"],
      Json::array({Json{{"tweak", "cpu_timer_priority"}, {"metric", "responsiveness"}, {"delta_pct", 3.0}}}));
  // The change is stored as an improvement: (20 - 19) / 20 is +5 % although the latency went down.
  // It is a real gain, but it stays below the 8 % this tweak needs.
  EXPECT_EQ(st["reverted"],
            Json::array({Json{{"tweak", "network_latency"}, {"metric", "net"}, {"delta_pct", 5.0}}}));
  // Deferred tweaks are listed apart from the reverted ones, because they were neither applied nor
  // measured.
  EXPECT_EQ(tweaks_of(st["deferred"]), (std::set<std::string>{"input_latency", "gpu_tweaks"}));
  ASSERT_EQ(st["deferred_results"].size(), 2u);
  for (const Json& d : st["deferred_results"])
    EXPECT_EQ(d, (Json{{"tweak", d["tweak"]},
                       {"ok", false},
                       {"message", kDeferredMessage},
                       {"measured", false},
                       {"reboot_required", false},
                       {"applied", false}}));
  EXPECT_EQ(input_->applies + gpu_->applies + power_->applies, 0);
  EXPECT_TRUE(cpu_->active);
  EXPECT_FALSE(network_->active);
  // The margin is the gain divided by the noise floor, 3.0 / 3.0 = 1.0, averaged over the one kept
  // tweak.
  EXPECT_EQ(st["confidence"], (Json{{"level", "low"}, {"avg_margin_over_noise", 1.0}, {"samples", 1}}));
  EXPECT_EQ(st["message"], "Kept 1 tweak(s); responsiveness 100.0 → 103.0 (+3.0%).");

  // The learning engine's global table holds every measured outcome.
  EXPECT_NE(engine_->verdict_for("cpu_timer_priority"), "unknown");
  // The network tweak's evidence is filed under its key and its measurement together, not under
  // the plain tweak name.
  EXPECT_NE(engine_->verdict_for("network_latency:net_latency_ms"), "unknown");

  // The profile carries the receipts of every trial that changed something,
  // the restored one included, in the order the trials were made.
  const Json profile = profiles::load();
  ASSERT_EQ(profile.value("profile_id", Json()), st["profile_id"]);
  EXPECT_TRUE(profiles::marked_applied(st["profile_id"].get<std::string>()));
  EXPECT_EQ(profile["kept"], st["kept"]);
  std::set<std::string> receipt_modules;
  for (const Json& op : profile["recovery_operations"]) {
    receipt_modules.insert(op["module"].get<std::string>());
    EXPECT_TRUE(op["id"].is_string());
  }
  // The network tweak is in the receipts although it was undone, while the skipped and deferred
  // modules have none.
  EXPECT_EQ(receipt_modules, (std::set<std::string>{"cpu", "network"}));

  // Right after the pass a profile is applied: another apply is refused, and
  // restoring it undoes the kept tweaks.
  EXPECT_EQ(profiles::apply_profile(modules(), engine_.get())["message"],
            "A profile is already applied. Restore its changes before applying another profile.");
  // Works from the saved profile's receipts, with no help from the pass that made them.
  const Json reverted = profiles::revert(modules());
  EXPECT_TRUE(reverted["ok"].get<bool>()) << reverted.dump();
  EXPECT_TRUE(nothing_applied_now());
}

// The three cases share one engine and one set of modules, so each has to undo its kept tweaks
// before the next starts.
TEST_F(LearningPhase, TheConfidenceAndMessageFollowWhatWasKept) {
  settle_power_as_hurting();
  struct Case {
    const char* name;
    double cpu, power, network_ms;
    Json confidence;
  };
  // Only the processor gain varies. 3.0 over the floor of 3.0 gives a margin of 1.0 and "low"; 4.0
  // / 3.0 gives 1.33 and "medium".
  const std::vector<Case> cases = {
      {"nothing kept", 0.0, 0.0, 0.0,
       Json{{"level", "n/a"}, {"reason", "no optimizations kept"}, {"samples", 0}}},
      {"low", 3.0, 0.0, 0.0, Json{{"level", "low"}, {"avg_margin_over_noise", 1.0}, {"samples", 1}}},
      {"medium", 4.0, 0.0, 0.0, Json{{"level", "medium"}, {"avg_margin_over_noise", 1.33}, {"samples", 1}}},
  };
  for (const Case& c : cases) {
    cpu_gain = c.cpu;
    power_gain = c.power;
    network_gain_ms = c.network_ms;
    const Json st = run();
    ASSERT_EQ(st["phase"], "done") << c.name << st.dump();
    EXPECT_EQ(st["confidence"], c.confidence) << c.name;
    // The saved profile has to carry the same confidence as the status.
    EXPECT_EQ(profiles::load()["confidence"], c.confidence) << c.name;
    EXPECT_EQ(
        st["message"].get<std::string>().rfind("Kept " + std::to_string(st["kept"].size()) + " tweak(s)", 0),
        0u)
        << c.name;
    // The next pass starts from the stock state.
    profiles::revert(modules());
    ASSERT_TRUE(nothing_applied_now()) << c.name;
  }
}

TEST_F(LearningPhase, ALockedWinnerIsAppliedWithoutMeasuringAndDoesNotCountTowardConfidence) {
  // Proven and lockable: the plan skips it, the pass re-applies it last.
  make_lockable("power_ultimate");
  // With both other gains at zero, nothing that is measured can be kept, so the locked tweak is
  // the only one left.
  cpu_gain = 0.0;
  network_gain_ms = 0.0;
  const Json st = run();
  ASSERT_EQ(st["phase"], "done") << st.dump();
  // There is no delta in the row, because a locked tweak is applied on earlier evidence and not
  // measured in this pass.
  EXPECT_EQ(*row_of(st["kept"], "power_ultimate"),
            (Json{{"tweak", "power_ultimate"}, {"metric", "responsiveness"}, {"locked", true}}));
  EXPECT_TRUE(power_->active);
  // Confidence rests on measured gains alone, so it reads as if nothing had been kept.
  EXPECT_EQ(st["confidence"], (Json{{"level", "n/a"}, {"reason", "no optimizations kept"}, {"samples", 0}}));
}

TEST_F(LearningPhase, ASkipOnBatteryOrHeatRecordsTheReason) {
  settle_power_as_hurting();
  // Only the heat is simulated; the battery service keeps answering false. Both causes share one
  // reason text.
  temperature = 90.0;
  const Json st = run();
  ASSERT_EQ(st["phase"], "done") << st.dump();
  for (const char* id : {"cpu_timer_priority", "network_latency"}) {
    ASSERT_TRUE(row_of(st["reverted"], id)) << id;
    EXPECT_EQ(*row_of(st["reverted"], id), (Json{{"tweak", id}, {"reason", kSkippedBatteryThermal}}));
  }
  // The check comes before the tweak is applied, so a skipped one leaves nothing to undo.
  EXPECT_EQ(cpu_->applies + power_->applies + network_->applies, 0);
}

TEST_F(LearningPhase, AGameStartingBetweenTheReadingsRestoresEverythingAndSavesNoProfile) {
  settle_power_as_hurting();
  // The game starts once a second tweak is applied.
  std::atomic<int> applied{0};
  for (auto* m : {&cpu_, &power_, &network_}) (*m)->on_apply = [&applied] { ++applied; };
  // The first trial passes its idle checks and its tweak is kept. From the second applied tweak on
  // every check throws, so the pass has to undo a finished trial as well as the one under way.
  refuse_idle = [&applied] { return applied >= 2; };
  const Json st = run();
  EXPECT_EQ(st["phase"], "cancelled") << st.dump();
  EXPECT_EQ(st["message"], kGameStarted);
  EXPECT_EQ(st["kept"], Json::array());
  bool stopped = false;
  // The interrupted tweak's row carries the text of the refusal behind "stopped: ".
  for (const Json& r : st["reverted"])
    if (r.value("reason", "") == "stopped: A game is running now") stopped = true;
  EXPECT_TRUE(stopped) << st["reverted"].dump();
  EXPECT_TRUE(nothing_applied_now());
  EXPECT_EQ(profiles::load(), Json::object());
  EXPECT_FALSE(st.contains("profile_id"));
}

TEST_F(LearningPhase, AGameStartingDuringValidationEndsInErrorWithEverythingRestored) {
  settle_power_as_hurting();
  // Every check passes until the trials are done, so the refusal meets tweaks that were already
  // accepted. At this stage the pass ends as "error", not as "cancelled".
  refuse_idle = [this] { return validating(); };
  const Json st = run();
  EXPECT_EQ(st["phase"], "error") << st.dump();
  EXPECT_EQ(st["message"], "A game is running now");
  EXPECT_EQ(st["error"], "A game is running now");
  EXPECT_EQ(st["kept"], Json::array());
  EXPECT_TRUE(nothing_applied_now());
  EXPECT_EQ(profiles::load(), Json::object());
}

TEST_F(LearningPhase, AKeptNetworkTweakWithoutHeavyProbesFailsTheFinalCheck) {
  settle_power_as_hurting();
  // Memory pressure: the full suite takes no network latency reading.
  platform::sim::set_available_memory(sim().root(), 1000000000ull);
  // The capacity profile is remembered once read, so it must be forgotten for the lower memory to
  // be noticed.
  core::capacity::forget_profile_for_testing();
  const Json st = run();
  ASSERT_EQ(st["phase"], "done") << st.dump();
  // The baseline has no latency value either, so the final check has nothing to compare for the
  // network tweak.
  EXPECT_FALSE(st["baseline"].contains("net_latency"));
  EXPECT_EQ(
      st["message"],
      "Kept config didn't hold up on re-test (net_latency_ms: unmeasured) — restored the state before this "
      "learning run.");
  // The network tweak passed its own trial, but a kept metric that can't be measured again counts
  // as not holding up.
  EXPECT_EQ(st["kept"], Json::array());
  EXPECT_TRUE(row_of(st["reverted"], "network_latency"));
  // The processor tweak is undone too: the configuration is accepted or restored as a whole.
  EXPECT_TRUE(row_of(st["reverted"], "cpu_timer_priority"));
  EXPECT_TRUE(nothing_applied_now());
  // The profile is still saved, with nothing kept.
  EXPECT_EQ(profiles::load()["kept"], Json::array());
}

TEST_F(LearningPhase, AFinalSuiteBelowTheBaselineRestoresTheKeptTweaks) {
  settle_power_as_hurting();
  network_gain_ms = 0.0;
  // The final reading is 100 + 3 - 20 = 83 against a baseline of 100, although the processor tweak
  // gained 3 % in its own trial.
  final_shift = -20.0;
  const Json st = run();
  ASSERT_EQ(st["phase"], "done") << st.dump();
  EXPECT_EQ(st["kept"], Json::array());
  EXPECT_NE(st["message"].get<std::string>().find("(responsiveness: -"), std::string::npos) << st["message"];
  EXPECT_TRUE(nothing_applied_now());
}

TEST_F(LearningPhase, CancelDuringThePauseWaitRestoresEveryKeptTweak) {
  settle_power_as_hurting();
  // The first applied tweak pauses the pass; the test cancels it in its wait.
  std::atomic<bool> paused_once{false};
  for (auto* m : {&cpu_, &power_, &network_})
    (*m)->on_apply = [&paused_once] {
      // The exchange lets only the first applied tweak pause the pass; a later one would not pause
      // it again.
      if (!paused_once.exchange(true)) control("pause");
    };
  ASSERT_TRUE(start(modules(), *engine_).ok);
  // Waits for the phase itself and not just the flag, because the pass finishes the current trial
  // before it stops to wait.
  ASSERT_TRUE(testing::eventually([] { return status()["phase"] == "paused"; }));
  const Json paused = status();
  EXPECT_TRUE(paused["running"].get<bool>());
  EXPECT_TRUE(paused["elapsed_s"].is_number_integer());
  // The trial that asked for the pause has completed and its tweak is kept, so the cancel below
  // has something to restore.
  EXPECT_FALSE(paused["kept"].empty());
  // Cancelling also lifts the pause; otherwise the pass would stay in its wait and never get to
  // its cleanup.
  EXPECT_EQ(control("cancel"), (Json{{"ok", true}, {"paused", false}, {"cancelling", true}}));
  ASSERT_TRUE(wait_until_idle(seconds(60)));
  const Json st = status();
  EXPECT_EQ(st["phase"], "cancelled");
  EXPECT_EQ(st["message"], kCancelled);
  EXPECT_EQ(st["kept"], Json::array());
  EXPECT_TRUE(nothing_applied_now());
  EXPECT_EQ(profiles::load(), Json::object());
}

TEST_F(LearningPhase, ATweakThatChangesNothingIsAFailureOfItsOwnAndThePassGoesOn) {
  settle_power_as_hurting();
  // The module reports a verified success without touching anything, so the pass ends up with no
  // change it could own or undo.
  cpu_->write_nothing = true;
  const Json st = run();
  ASSERT_EQ(st["phase"], "done") << st.dump();
  const Json* cpu = row_of(st["reverted"], "cpu_timer_priority");
  ASSERT_TRUE(cpu) << st.dump();
  EXPECT_EQ((*cpu)["reason"].get<std::string>().rfind("error: ", 0), 0u) << *cpu;
  // No restore is tried, since there is no recorded change to take back.
  EXPECT_EQ(cpu_->restores, 0);
  // The failure stays with its own tweak, and the other trial runs and is kept as usual.
  EXPECT_TRUE(row_of(st["kept"], "network_latency"));
  const Json profile = profiles::load();
  for (const Json& op : profile["recovery_operations"]) EXPECT_NE(op["module"], "cpu");
}

TEST_F(LearningPhase, ARestorationThatCannotBeConfirmedEndsThePassWithoutAProfile) {
  settle_power_as_hurting();
  network_gain_ms = 1.0;  // below its threshold: the pass restores it, which fails
  network_->fail_restore = true;
  const Json st = run();
  EXPECT_EQ(st["phase"], "error") << st.dump();
  // Only the start is compared: the recovery prefix is fixed and the details follow it.
  EXPECT_EQ(st["message"].get<std::string>().rfind(experiment::kRecoveryPrefix, 0), 0u) << st["message"];
  EXPECT_EQ(st["error"], st["message"]);
  EXPECT_FALSE(st["running"].get<bool>());
  // A profile is not saved while the state of the PC is uncertain.
  EXPECT_EQ(profiles::load(), Json::object());
  // Nothing more is changed: what was kept stays applied for the recovery paths.
  EXPECT_EQ(cpu_->restores, 0);
  EXPECT_TRUE(network_->active);
  network_->fail_restore = false;
}

TEST_F(LearningPhase, ControlAnswersTheFlagsAndIgnoresAnUnknownAction) {
  // "stop" is not a known action. The answer is still ok, but neither flag moves.
  EXPECT_EQ(control("stop"), (Json{{"ok", true}, {"paused", false}, {"cancelling", false}}));
  EXPECT_EQ(control("pause"), (Json{{"ok", true}, {"paused", true}, {"cancelling", false}}));
  // These calls work without a running pass: they only set flags, and each answer shows the flags
  // after the change.
  EXPECT_EQ(control("resume"), (Json{{"ok", true}, {"paused", false}, {"cancelling", false}}));
  EXPECT_EQ(control("cancel"), (Json{{"ok", true}, {"paused", false}, {"cancelling", true}}));
  // A new pass clears both flags.
  refuse_idle = [] { return true; };
  // The cancel flag is still set from the call above, so this run also shows that it doesn't carry
  // over into a new pass.
  run();
  // An empty action changes nothing, which makes it a way to read the flags.
  EXPECT_EQ(control(""), (Json{{"ok", true}, {"paused", false}, {"cancelling", false}}));
}

TEST(LearningPhaseTables, EvidenceKeysAndTweakLookups) {
  EXPECT_EQ(measurement_for("responsiveness"), "responsiveness");
  EXPECT_EQ(measurement_for("composite"), "responsiveness");
  EXPECT_EQ(measurement_for("cpu"), "cpu_throughput");
  EXPECT_EQ(measurement_for("mem_bw"), "memory_bandwidth");
  EXPECT_EQ(measurement_for("net"), "net_latency_ms");
  // An unknown target falls back to responsiveness.
  EXPECT_EQ(measurement_for("other"), "responsiveness");
  for (const action_catalog::LearnTweak& t : action_catalog::LEARN_TWEAKS) {
    const std::string key = evidence_key(t.key, t.target);
    // Only the network tweak gets a suffix naming its measurement; for the others the evidence key
    // is the tweak key itself.
    EXPECT_EQ(key, t.key == "network_latency" ? "network_latency:net_latency_ms" : t.key);
    // The lookups take the evidence key, suffix included, so callers needn't strip it first.
    EXPECT_EQ(tweak_module(key), t.module);
    EXPECT_EQ(tweak_settings(key), t.options);
  }
  // An unknown tweak has no module and gets an empty settings object, not null.
  EXPECT_EQ(tweak_module("power_plan"), std::nullopt);
  EXPECT_EQ(tweak_settings("power_plan"), Json::object());
}

}  // namespace
}  // namespace tavrin::learn::learning_phase
