// The experiment primitives: which readings count, which action results count
// as applied and verified, restorations that become RecoveryFailed, and owned
// trials driving a small journaled module through their own change operation.
#include "learn/experiment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/change_owner.h"
#include "core/recovery_store.h"
#include "core/runtime_lease.h"
#include "learn/idle_trials.h"
#include "process/process_control.h"
#include "process/process_control_service.h"
#include "support/process_times.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/sim/processes_control.h"

namespace tavrin::learn::experiment {
namespace {

namespace cj = core::change_journal;

// A journaled module of two settings held in memory: apply writes each key of
// the settings record through the one journaled-change helper, restore hands
// its record to the helper. `sticky` makes a key's write not stick.
class TwoSettings : public core::Module {
 public:
  // The keys present here decide which resources the module owns, since resources() builds its map
  // from them. Both start at 0, which is the value a restore should bring back in the tests below.
  std::map<std::string, core::Json> values{{"a", core::Json(0)}, {"b", core::Json(0)}};
  std::map<std::string, bool> sticky;
  bool restore_raises = false;

  // The callback holds this, and so do the closures that resources() makes, so an instance must
  // not be copied or moved while its owner is in use.
  TwoSettings()
      : owner_(
            "trial_test", [this] { return resources(); }, cj::OwnerOptions().select_only(cj::only_keys)) {}

  core::StepReport apply(const core::Json& settings) override {
    std::string lines;
    bool ok = true;
    core::Outcome overall = core::Outcome::applied;
    // A failed key does not stop the loop; later keys are still attempted. The report is then not
    // ok, its text holds one message per key, and its outcome is that of the last failure. Empty
    // settings give an ok report with no text.
    for (const auto& [key, target] : settings.items()) {
      const cj::ChangeResult r = owner_.change(key, target);
      lines += (lines.empty() ? "" : "\n") + r.message;
      ok = ok && r.ok;
      if (!r.ok) overall = r.outcome;
    }
    return core::StepReport{ok, lines, overall};
  }
  core::StepReport restore(const core::Json& settings) override {
    // Thrown before the owner is asked to do anything, so the module's values stay as they were.
    // It is a plain runtime_error, which leaves the conversion to RecoveryFailed to the code under
    // test.
    if (restore_raises) throw std::runtime_error("journal locked");
    return owner_.restore(settings);
  }

 private:
  cj::ResourceMap resources() {
    cj::ResourceMap m;
    for (const auto& [key, v] : values) {
      cj::OwnedResource r;
      // Reads the live value through this instead of capturing v, so a read after a write sees the
      // new value. The key is copied because the closure is used after the loop has moved on.
      r.read = [this, k = key]() -> std::optional<core::Json> { return values.at(k); };
      r.write = [this, k = key](const core::Json& t, const std::optional<core::Json>&) {
        // A key marked sticky drops the write yet still reports done, so the failure can only be
        // noticed by reading the value back. Indexing sticky with a new key adds it as false,
        // which means writes work by default.
        if (!sticky[k]) values[k] = t;
        return cj::WriteResult::done();
      };
      m[key] = r;
    }
    return m;
  }
  cj::ChangeOwner owner_;
};

// Used by the tests that drive the module's change owner. The measure, require_success and restore
// tests only judge values and closures, so they are plain tests without this fixture.
class Experiment : public testing::SimTest {};

TEST(ExperimentMeasure, AcceptsOnlyFinitePositiveNumbersAndPassesScoreFailuresThrough) {
  const double inf = std::numeric_limits<double>::infinity();
  // Values that a loose conversion might let through: true could pass as 1 and "3" as 3. Zero is
  // the excluded boundary, and infinity and NaN are numbers but not finite.
  for (const core::Json& bad : {core::Json(true), core::Json(0), core::Json(-1.5), core::Json(inf),
                                core::Json(std::nan("")), core::Json("3"), core::Json(nullptr)}) {
    try {
      measure([&] { return bad; });
      ADD_FAILURE() << bad.dump();
    } catch (const InvalidTrial& e) {
      EXPECT_STREQ(e.what(), kInvalidMeasurement);
    }
  }
  // There is no lower threshold above zero, and an integer score comes back as a double.
  EXPECT_DOUBLE_EQ(measure([] { return 0.001; }), 0.001);
  EXPECT_DOUBLE_EQ(measure([] { return 7; }), 7.0);
  // The score function's own failure keeps its kind.
  EXPECT_THROW(measure([]() -> core::Json { throw DeferredTrial("x", Deferral::needs_restart); }),
               DeferredTrial);
  EXPECT_THROW(measure([]() -> core::Json { throw std::out_of_range("game started"); }), std::out_of_range);

  // (103 - 100) / 100 gives 3 percent. A baseline of 0 is refused because the change is divided by
  // it, and the second argument is held to the same rule against booleans.
  EXPECT_DOUBLE_EQ(percent_delta(100, 103), 3.0);
  EXPECT_THROW(percent_delta(0, 5), InvalidTrial);
  EXPECT_THROW(percent_delta(5, true), InvalidTrial);
}

TEST(ExperimentRequireSuccess, JudgesRecordsReportsAndAnythingElse) {
  const core::Json good = {{"ok", true}, {"verified", true}, {"pending", false}};
  // Comparing addresses shows that the caller gets its own record back by reference and not a
  // copy.
  EXPECT_EQ(&require_success(good), &good);
  struct Refused {
    core::Json result;
    std::string message;
  };
  // Being ok and verified is not enough: a needed restart or a partial result still refuses. The
  // flag must be the boolean true, so 1 fails. The record's own message is used when it has one,
  // otherwise kNotApplied, and shapes that are not records get kUnknownReceipt.
  const std::vector<Refused> records = {
      {{{"ok", true}, {"verified", true}, {"reboot_required", true}, {"message", "Restart to finish"}},
       "Restart to finish"},
      {{{"ok", true}, {"verified", true}, {"partial", true}}, kNotApplied},
      {{{"ok", 1}, {"verified", true}}, kNotApplied},
      {{{"ok", true}}, kNotApplied},
      {core::Json::array({true, "[OK] done"}), kUnknownReceipt},
      {core::Json("ok"), kUnknownReceipt},
  };
  for (const Refused& c : records) {
    try {
      require_success(c.result);
      ADD_FAILURE() << c.result.dump();
    } catch (const InvalidTrial& e) {
      EXPECT_EQ(e.what(), c.message) << c.result.dump();
    }
  }

  // The ok flag is true, yet the one skipped line spoils the whole report. The complete text
  // becomes the error, so the reader can see which step was skipped.
  const core::StepReport mixed{true, "[OK] Power plan set\n[SKIPPED] Already at requested value"};
  try {
    require_success(mixed);
    ADD_FAILURE();
  } catch (const InvalidTrial& e) {
    EXPECT_EQ(e.what(), mixed.message);
  }
  for (const char* pending :
       {"[OK] Set; reboot required", "[OK] Written, not verified", "[OK] Reset to Windows default"}) {
    EXPECT_THROW(require_success(core::StepReport{true, pending}), InvalidTrial) << pending;
  }
  // Empty text with ok true passes because no line contradicts the flag. With ok false there is no
  // text to pass on, so the fixed message is used.
  EXPECT_NO_THROW(require_success(core::StepReport{true, ""}));
  EXPECT_NO_THROW(require_success(core::StepReport{true, "[OK] Change verified"}));
  try {
    require_success(core::StepReport{false, ""});
    ADD_FAILURE();
  } catch (const InvalidTrial& e) {
    EXPECT_STREQ(e.what(), kNotApplied);
  }

  core::ActionOutcome outcome = core::describe(core::StepReport{true, "[OK] Change verified"});
  EXPECT_NO_THROW(require_success(outcome));
  // Only this flag changes. The text still reads as verified, so the flag has to be enough to
  // refuse.
  outcome.reboot_required = true;
  EXPECT_THROW(require_success(outcome), InvalidTrial);
}

TEST(ExperimentRestore, EveryFailureBecomesRecoveryFailedWithItsCause) {
  try {
    restore([]() -> core::StepReport { throw std::runtime_error("registry locked"); });
    ADD_FAILURE();
  } catch (const RecoveryFailed& e) {
    EXPECT_EQ(std::string(e.what()), std::string(kRecoveryPrefix) + "registry locked");
    // Rethrowing the stored cause proves that the original exception type survives the conversion,
    // not just its text.
    EXPECT_THROW(std::rethrow_exception(e.cause()), std::runtime_error);
  }
  try {
    // Nothing is thrown by the action here. A report that claims success but skipped a step must
    // also count as a failed recovery.
    restore([] { return core::StepReport{true, "[OK] a\n[SKIPPED] b"}; });
    ADD_FAILURE();
  } catch (const RecoveryFailed& e) {
    EXPECT_EQ(std::string(e.what()), std::string(kRecoveryPrefix) + "[OK] a\n[SKIPPED] b");
  }
  EXPECT_EQ(restore([] { return core::StepReport{true, "[OK] Restored"}; }).message, "[OK] Restored");
}

TEST_F(Experiment, AnOwnedTrialUndoesExactlyItsOwnChanges) {
  TwoSettings module;
  // Both trials share the module and the name, so only their operation ids can separate the
  // changes of one from those of the other.
  OwnedTrial first(module, "power");
  OwnedTrial second(module, "power");
  EXPECT_EQ(first.operation().id.size(), 32u);
  EXPECT_NE(first.operation().id, second.operation().id);
  EXPECT_TRUE(first.operation().receipts.empty());

  const core::ActionOutcome applied = first.apply({{"a", 1}});
  EXPECT_TRUE(applied.ok);
  // An assertion that stops the test, because the next line indexes the first receipt.
  ASSERT_EQ(first.operation().receipts.size(), 1u);
  EXPECT_TRUE(first.operation().receipts[0].verified);
  second.apply({{"b", 2}});
  EXPECT_EQ(cj::current_operation(), nullptr);

  // The first trial takes a from 1 back to 0 and must leave b at 2. Restoring by module instead of
  // by operation would have reset both.
  EXPECT_EQ(restore(first).message, "[OK] This trial was restored and verified");
  EXPECT_EQ(module.values.at("a"), 0);
  EXPECT_EQ(module.values.at("b"), 2) << "the other trial's change stays";
  EXPECT_TRUE(restore(second).ok);
  EXPECT_EQ(module.values.at("b"), 0);
}

TEST_F(Experiment, AFailedApplyLeavesTheCurrentOperationAsItWas) {
  TwoSettings module;
  // Declared before the scope that points to it, so it is still alive when that scope ends.
  cj::ChangeOperation outer = cj::ChangeOperation::fresh();
  const cj::OperationScope scope(&outer);

  // Every setting already at the treatment value: nothing verified changed.
  OwnedTrial already(module, "power");
  try {
    already.apply({{"a", 0}});
    ADD_FAILURE();
  } catch (const DeferredTrial& e) {
    EXPECT_EQ(e.outcome(), Deferral::already_applied);
    EXPECT_STREQ(e.what(), kNothingVerified);
  }
  EXPECT_EQ(cj::current_operation(), &outer);
  EXPECT_TRUE(restore(already).ok) << "restoring a trial that changed nothing succeeds";

  // A write that does not stick: the module's outcome is not ok.
  module.sticky["b"] = true;
  OwnedTrial refused(module, "power");
  EXPECT_THROW(refused.apply({{"b", 5}}), InvalidTrial);
  EXPECT_EQ(cj::current_operation(), &outer);
  EXPECT_TRUE(outer.receipts.empty()) << "nothing of the trial lands in the outer operation";

  // A raising restore inside the trial becomes RecoveryFailed through `restore`.
  module.restore_raises = true;
  // The trial's own restore lets the module's exception through unchanged; only the free restore
  // function turns it into RecoveryFailed.
  EXPECT_THROW(refused.restore(), std::runtime_error);
  EXPECT_THROW(restore(refused), RecoveryFailed);
}

TEST_F(Experiment, APairedIdleBlockRunsOnOwnedTrialsAndRestoresEachOne) {
  TwoSettings module;
  // The reading follows the setting: 80 while a is 0 and 85 once the treatment is applied, a rise
  // of 6.25 percent. Without a real apply and restore around the readings, the two sides would not
  // differ.
  const capture::idle_measurement::Read read = [&]() -> core::Json {
    return module.values.at("a") == 0 ? 80.0 : 85.0;
  };
  const auto result = capture::idle_measurement::trial_block(
      owned_idle_trials(module, "power"), {{"a", 1}}, read, [] {}, 1.0);
  EXPECT_EQ(result.classification, "beneficial");
  EXPECT_EQ(module.values.at("a"), 0) << "every trial was restored";

  // Already at the treatment value: the first apply is deferred, the trial restored.
  EXPECT_THROW(capture::idle_measurement::trial_block(
                   owned_idle_trials(module, "power"), {{"a", 0}}, read, [] {}, 1.0),
               DeferredTrial);
  // A reading that is no measurement while applied; the restore that cannot
  // be confirmed takes its place.
  module.restore_raises = true;
  // This has to be the last step of the test: the restore throws before undoing anything, so a
  // keeps its treatment value.
  const capture::idle_measurement::Read zero_when_applied = [&]() -> core::Json {
    return module.values.at("a") == 0 ? 80.0 : 0.0;
  };
  EXPECT_THROW(capture::idle_measurement::trial_block(
                   owned_idle_trials(module, "power"), {{"a", 1}}, zero_when_applied, [] {}, 1.0),
               RecoveryFailed);
}

}  // namespace
}  // namespace tavrin::learn::experiment

namespace tavrin::learn::experiment {
namespace {

namespace pc = process::process_control;

// A module whose apply pauses one process through process control and whose
// own restore has nothing journaled.
class PausesOne : public core::Module {
 public:
  std::uint32_t pid = 0;
  core::StepReport apply(const core::Json&) override {
    // The process is identified first, and the pause is requested for that identity, not for the
    // bare pid.
    const process::process_ownership::OwnershipResult r =
        pc::pause_owned(pc::operations().identify(core::Json(pid)), "game_mode");
    return core::StepReport::line(r.ok ? core::Outcome::applied : core::Outcome::failed, "Paused", r.ok);
  }
  core::StepReport restore(const core::Json&) override {
    // Reports success without resuming anything, so the resume that the test observes cannot have
    // come from here.
    return core::StepReport::line(core::Outcome::applied, "Nothing journaled", true);
  }
};

class TrialProcesses : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    // The base setup comes first and the lease is taken before the recovery directory is
    // requested. Teardown reverses this: it resumes paused processes while the lease is still
    // held, then releases the lease, then ends the base fixture. It also runs after a failed
    // assertion, so a test that stops early still reaches the resume.
    ASSERT_TRUE(core::protected_files::acquire_runtime_lease());
    core::recovery_store::directory(true);
  }
  void TearDown() override {
    pc::resume_paused(std::nullopt, false);
    core::protected_files::release_runtime_lease();
    SimTest::TearDown();
  }
};

TEST_F(TrialProcesses, AProcessPausedInsideATrialCountsAsItsChangeAndIsResumedByItsRestore) {
  platform::sim::SimProcess p;
  p.name = "chat.exe";
  p.image_path = "C:\\Apps\\chat.exe";
  p.creation_ticks = testing::kProcessCreatedTicks;
  PausesOne module;
  module.pid = platform::sim::add_process(sim().root(), p);
  OwnedTrial trial(module, "gamemode");
  EXPECT_TRUE(trial.apply(core::Json::object()).ok);
  ASSERT_EQ(trial.operation().receipts.size(), 1u);
  // The receipt names process_ownership, not the module, so a trial also collects changes
  // journaled by other owners while it applies. The suspend count then goes from 1 back to 0
  // through the trial's restore alone.
  EXPECT_EQ(trial.operation().receipts[0].owner, "process_ownership");
  EXPECT_EQ(platform::sim::process_state(sim().root(), module.pid)->suspend_count, 1u);
  EXPECT_TRUE(restore(trial).ok);
  EXPECT_EQ(platform::sim::process_state(sim().root(), module.pid)->suspend_count, 0u);
}

}  // namespace
}  // namespace tavrin::learn::experiment
