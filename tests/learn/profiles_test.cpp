// Learned profiles on the simulated PC: the import checks, the applied flag
// mirrored in the protected recovery store, apply and revert through the
// processor and input modules by change operation, and the read answers.
#include "learn/profiles.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/change_journal.h"
#include "learn/learning.h"
#include "learn/learning_phase.h"
#include "optimize/cpu_module.h"
#include "optimize/input_lag.h"
#include "optimize/power_module.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/sim/system_control.h"

namespace tavrin::learn::profiles {
namespace {

// A real module that records the settings of every restore it is asked for.
// With `settled_ok`, an ok apply answers one verified line: the stock PC
// already holds two of the power tweak's sub-settings, whose "[SKIPPED]" lines
// would otherwise refuse it as not fully applied.
class Recording : public core::Module {
 public:
  explicit Recording(std::shared_ptr<core::Module> inner) : inner_(std::move(inner)) {}
  // The inner module runs even when its report is replaced, so its changes to the simulated PC are
  // real and still have to be reverted.
  core::StepReport apply(const Json& settings) override {
    ++applies;
    core::StepReport r = inner_->apply(settings);
    // Takes effect only if the inner apply was ok, and comes before the fixed answer; a failed
    // apply is never turned into a verified one.
    if (settled_ok && r.ok) return core::StepReport::line(core::Outcome::applied, "Change verified", true);
    if (answer) return *answer;
    return r;
  }
  core::StepReport restore(const Json& settings) override {
    // Noted before the call is passed on, so a restore that fails or throws still shows up in the
    // list.
    restores.push_back(settings);
    return inner_->restore(settings);
  }
  int applies = 0;
  bool settled_ok = false;
  std::optional<core::StepReport> answer;  // answered in place of the module's own report
  std::vector<Json> restores;

 private:
  std::shared_ptr<core::Module> inner_;
};

// Passes the import checks as it stands, so a refusal in a test comes from the one field that test
// edits.
Json valid_import() {
  return Json{
      {"schema_version", 1},
      {"profile_id", "abcdef012345"},
      {"kept",
       Json::array({Json{{"tweak", "power_ultimate"}, {"metric", "responsiveness"}, {"delta_pct", 3.5}}})},
      {"deferred", Json::array({"gpu_tweaks"})},
      {"baseline", Json{{"responsiveness", 100.0}}},
      {"final", Json{{"responsiveness", 104.0}}}};
}

class Profiles : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    // Seeded before the engine is created, so that its draws repeat from run to run.
    learning::LearningEngine::seed_draws_for_testing(7);
    engine_ = std::make_unique<learning::LearningEngine>();
    cpu_ = std::make_shared<Recording>(std::make_shared<optimize::cpu_module::CPUModule>());
    power_ = std::make_shared<Recording>(std::make_shared<optimize::power_module::PowerModule>());
    input_ = std::make_shared<Recording>(std::make_shared<optimize::input_lag::InputLagModule>());
    // The registry shares the wrappers with the fixture's own pointers, which lets a test read
    // what the profile code asked of each module.
    modules_ = {{"cpu", cpu_}, {"power", power_}, {"input", input_}};
  }
  void TearDown() override {
    // The administrator check is set outside the fixture, so one left by a test would carry over
    // into the next.
    set_admin_check(nullptr);
    // The engine goes before the base class takes down the simulated PC it was created on.
    engine_.reset();
    SimTest::TearDown();
  }
  // Applies one learning-pass tweak as a trial of its own, as the learning
  // phase does, and answers its receipt {module, id}.
  Json trial(const std::string& module, const std::string& tweak) {
    auto op = core::change_journal::ChangeOperation::fresh();
    // While the scope is open, the changes made by the module belong to this operation. Its id in
    // the receipt is what a later revert hands back to find them.
    core::change_journal::OperationScope scope(&op);
    EXPECT_TRUE(modules_.at(module)->apply(learning_phase::tweak_settings(tweak)).ok);
    return Json{{"module", module}, {"id", op.id}};
  }
  void make_lockable(const std::string& key) {
    // Evidence from several sessions: five gains of 2.0 spread over three boots, three of them in
    // the first. The combination check below completes what the engine needs to call the tweak
    // lockable.
    for (const char* session : {"boot:100", "boot:100", "boot:100", "boot:200", "boot:300"})
      engine_->record_tweak_outcome(key, 2.0, nullptr, session);
    engine_->record_combination_check({key}, true, nullptr, "beneficial");
    // A failed assertion leaves only this helper, not the test that called it.
    ASSERT_TRUE(engine_->lockable(key));
  }
  // Saves a learning pass with two kept tweaks and one deferred. Only the receipts vary, because
  // they decide what a revert can do. The profile counts as applied from the moment it is saved,
  // since the pass has already made its changes.
  std::string save_pass(const Json& receipts) {
    return save(
        Json{{"responsiveness", 100.0}}, Json{{"responsiveness", 103.0}},
        Json::array({Json{{"tweak", "cpu_timer_priority"}, {"metric", "responsiveness"}, {"delta_pct", 2.0}},
                     Json{{"tweak", "power_ultimate"}, {"metric", "responsiveness"}, {"delta_pct", 1.0}}}),
        Json::array({"gpu_tweaks"}), Json::object(), Json{{"level", "medium"}}, receipts);
  }

  std::unique_ptr<learning::LearningEngine> engine_;
  std::shared_ptr<Recording> cpu_, power_, input_;
  ModuleRegistry modules_;
};

TEST_F(Profiles, ImportChecksEveryFieldBeforeWritingAnything) {
  // The six rows also repeat one tweak, so the answer shows that the length of the list is checked
  // before duplicates.
  Json six = Json::array();
  for (int i = 0; i < 6; ++i) six.push_back(Json{{"tweak", "power_ultimate"}});
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    std::string reason;
  };
  // Types are checked strictly: neither true nor the text "1" passes for schema version 1, and a
  // null is not the same as a field left out. In the last case the padding alone is 1,048,576
  // bytes, so the rest of the body takes it over the limit.
  const std::vector<Case> cases = {
      {"empty", [](Json& d) { d = Json::object(); }, "Unsupported profile schema"},
      {"bool schema", [](Json& d) { d["schema_version"] = true; }, "Unsupported profile schema"},
      {"text schema", [](Json& d) { d["schema_version"] = "1"; }, "Unsupported profile schema"},
      {"six kept", [&](Json& d) { d["kept"] = six; }, "Invalid measured-winner list"},
      {"duplicate",
       [](Json& d) {
         d["kept"].push_back(Json{{"tweak", "power_ultimate"}});
       },
       "Duplicate optimizations in profile"},
      {"unknown", [](Json& d) { d["kept"][0]["tweak"] = "power_plan"; }, "Unknown optimization in profile"},
      {"bool delta", [](Json& d) { d["kept"][0]["delta_pct"] = true; }, "Invalid measured change"},
      {"number metric", [](Json& d) { d["kept"][0]["metric"] = 3; }, "Invalid measurement name"},
      {"null locked", [](Json& d) { d["kept"][0]["locked"] = nullptr; }, "Invalid locked-winner flag"},
      {"list noise", [](Json& d) { d["noise"] = Json::array(); }, "Invalid profile field: noise"},
      {"null deferred", [](Json& d) { d["deferred"] = nullptr; }, "Invalid deferred optimization list"},
      {"unknown deferred", [](Json& d) { d["deferred"] = Json::array({"x"}); },
       "Invalid deferred optimization list"},
      {"over 1 MB", [](Json& d) { d["padding"] = std::string(1048576, 'a'); }, "Profile exceeds 1 MB"},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so that edits do not add up.
    Json body = valid_import();
    c.edit(body);
    const Json r = import_profile(body);
    EXPECT_EQ(r, (Json{{"ok", false}, {"message", "Import refused: " + c.reason}})) << c.name;
  }
  // Read after all the refusals, so a single case that stored something before failing would show
  // here.
  EXPECT_EQ(load(), Json::object());
  EXPECT_EQ(saved_status()["saved"], false);
}

TEST_F(Profiles, AnImportIsStoredWithoutReceiptsAndNotApplied) {
  Json body = valid_import();
  // Receipts and an applied flag describe changes made where the profile came from. Kept here,
  // they could send a revert after operations that do not belong to this PC.
  body["operation_id"] = std::string(32, 'a');
  body["recovery_operations"] = Json::array({Json{{"module", "cpu"}, {"id", std::string(32, 'b')}}});
  body["applied"] = true;
  EXPECT_EQ(import_profile(body), (Json{{"ok", true}, {"message", kImported}}));
  const Json stored = load();
  EXPECT_FALSE(stored.contains("operation_id"));
  EXPECT_FALSE(stored.contains("recovery_operations"));
  // The body says true; an import always starts as not applied.
  EXPECT_EQ(stored["applied"], false);
  EXPECT_EQ(stored["kept"], body["kept"]);
  EXPECT_FALSE(marked_applied("abcdef012345"));
  // A plain file planted in the data folder is not enough to be re-applied.
  body["applied"] = true;
  // Written past the import to show the two sources apart: saved_status believes the file and
  // answers true, while marked_applied goes by the protected store, which has no such mark.
  core::change_journal::atomic_json(profile_path(), body);
  EXPECT_EQ(saved_status()["applied"], true);
  EXPECT_FALSE(marked_applied("abcdef012345"));
}

TEST_F(Profiles, ALearningPassProfileIsRevertedNewestFirstThenReappliedAndRevertedByOperation) {
  const Json first = trial("cpu", "cpu_timer_priority");
  const Json second = trial("input", "input_latency");
  const std::string id = save_pass(Json::array({first, second}));
  // Saving sets the mark in the protected store as well as in the file.
  EXPECT_TRUE(marked_applied(id));
  EXPECT_EQ(import_profile(valid_import())["message"],
            "Import refused: Restore the applied profile before importing a replacement");
  EXPECT_EQ(apply_profile(modules_, engine_.get())["message"],
            "A profile is already applied. Restore its changes before applying another profile.");

  Json r = revert(modules_);
  EXPECT_EQ(r["message"], "Profile restoration verified.") << r.dump();
  // The trials ran cpu first, then input, and are undone in reverse, so a later change is removed
  // before the one it was made on top of.
  EXPECT_EQ(r["reverted"], Json::array({"input", "cpu"}));
  ASSERT_EQ(input_->restores.size(), 1u);
  // Each module gets the id of its own trial, so only the changes of that operation are undone.
  EXPECT_EQ(input_->restores[0], (Json{{"_operation", second["id"]}}));
  EXPECT_EQ(cpu_->restores[0], (Json{{"_operation", first["id"]}}));
  EXPECT_FALSE(marked_applied(id));

  // The saved profile still lists its winners, but the engine has no evidence for them yet, and
  // the list alone is not enough.
  EXPECT_EQ(apply_profile(modules_, engine_.get())["message"],
            "No current measured winners to apply. Run learning again to refresh the evidence.");
  make_lockable("cpu_timer_priority");
  make_lockable("power_ultimate");
  power_->settled_ok = true;
  r = apply_profile(modules_, engine_.get());
  EXPECT_EQ(r["message"], "Re-applied 2 learned optimization(s).") << r.dump();
  EXPECT_EQ(r["applied"], Json::array({"cpu_timer_priority", "power_ultimate"}));
  const Json stored = load();
  EXPECT_EQ(stored["applied"], true);
  // Modules are listed in the order they were tried. The revert below walks the list backwards,
  // and input is missing because no kept tweak belongs to it.
  EXPECT_EQ(stored["attempted_modules"], Json::array({"cpu", "power"}));
  ASSERT_TRUE(stored["operation_id"].is_string());
  EXPECT_TRUE(marked_applied(id));

  r = revert(modules_);
  EXPECT_EQ(r["message"], "Profile restoration verified.") << r.dump();
  // Unlike the separate trials, one apply is a single operation, so both modules are restored with
  // the same id.
  EXPECT_EQ(power_->restores.back(), (Json{{"_operation", stored["operation_id"]}}));
  EXPECT_EQ(cpu_->restores.back(), (Json{{"_operation", stored["operation_id"]}}));
  EXPECT_EQ(r["reverted"], Json::array({"power", "cpu"}));
  EXPECT_EQ(input_->restores.size(), 1u);  // not part of the apply
}

TEST_F(Profiles, ASettingAlreadyInPlaceCountsAsAppliedAndAnUnconfirmedOneDoesNot) {
  // No profile is saved or imported in this test; the evidence in the engine is enough for an
  // apply.
  make_lockable("cpu_timer_priority");
  make_lockable("power_ultimate");
  // The stock PC already holds some of the power tweak's sub-settings: its
  // report carries "[SKIPPED] Already at requested value" lines.
  Json r = apply_profile(modules_, engine_.get());
  EXPECT_EQ(r["applied"], Json::array({"cpu_timer_priority", "power_ultimate"})) << r.dump();
  EXPECT_EQ(r["failures"], Json::array()) << r.dump();
  EXPECT_EQ(r["ok"], true);
  // Each apply here has to be followed by a revert, because an applied profile blocks the next
  // one.
  ASSERT_EQ(revert(modules_)["message"], "Profile restoration verified.");

  // Nothing but settings already in place, as a second start finds them.
  cpu_->answer = core::StepReport::line(core::Outcome::already, "Already at requested value", true);
  // The fixed answer stays in place for later applies until it is replaced.
  r = apply_profile(modules_, engine_.get());
  EXPECT_EQ(r["applied"], Json::array({"cpu_timer_priority", "power_ultimate"})) << r.dump();
  EXPECT_EQ(r["failures"], Json::array()) << r.dump();
  ASSERT_EQ(revert(modules_)["message"], "Profile restoration verified.");

  // The flag alone does not make a step applied: its outcome decides, whatever
  // its text says.
  for (const core::StepReport& bad :
       {core::StepReport{true, "[OK] Change verified", core::Outcome::unverified},
        core::StepReport{true, "[OK] Change verified", core::Outcome::partial},
        core::StepReport{true, "[OK] Change verified", core::Outcome::skipped},
        core::StepReport{false, "[OK] Change verified", core::Outcome::applied}}) {
    // Three of the reports are ok but have an outcome that does not count; the fourth has the
    // right outcome but is not ok. A step needs both, and the identical text in all four shows
    // that it is not consulted.
    cpu_->answer = bad;
    r = apply_profile(modules_, engine_.get());
    EXPECT_EQ(r["applied"], Json::array({"power_ultimate"})) << r.dump();
    ASSERT_EQ(r["failures"].size(), 1u) << r.dump();
    EXPECT_EQ(r["failures"][0]["tweak"], "cpu_timer_priority");
    // The power tweak still succeeds, so the apply is partial and the failed step does not stop
    // the others.
    EXPECT_EQ(r["partial"], true);
    // Its answer is not checked; it is there to let the next round apply again.
    revert(modules_);
  }
}

TEST_F(Profiles, RevertRefusesBadMetadataAndAnswersEachCase) {
  Json ops = Json::array();
  // The number of receipts is checked before the first one is used, so nothing is restored and the
  // profile stays marked as applied.
  for (int i = 0; i < 129; ++i) ops.push_back(Json{{"module", "cpu"}, {"id", "x"}});
  save_pass(ops);
  EXPECT_EQ(revert(modules_), (Json{{"ok", false}, {"message", "Invalid profile recovery metadata"}}));
  EXPECT_TRUE(cpu_->restores.empty());
  EXPECT_EQ(load()["applied"], true);

  save_pass(Json::array());
  EXPECT_EQ(
      revert(modules_)["message"],
      "This older profile has no operation receipts. Use the individual section recovery controls to review "
      "its changes.");

  save_pass(Json::array({Json{{"module", "os"}, {"id", "abc"}}, 7}));
  Json r = revert(modules_);
  EXPECT_EQ(r["message"], "Profile restoration is incomplete. Review the failed steps.");
  // Receipts are handled from the last to the first, so the bare 7 is reported before the entry
  // for "os". A bad entry does not stop the others from being looked at.
  EXPECT_EQ(r["failures"][0],
            (Json{{"module", "invalid"}, {"ok", false}, {"message", "Invalid recovery entry"}}));
  EXPECT_EQ(r["failures"][1]["message"], "Unknown profile recovery operation");

  set_admin_check([] { return false; });
  // The bad receipts are still saved, yet the answer is about rights: those are checked before the
  // profile's contents.
  EXPECT_EQ(revert(modules_)["message"], "Reverting needs administrator rights.");
  EXPECT_EQ(apply_profile(modules_, engine_.get())["message"],
            "Applying a profile needs administrator rights.");
  set_admin_check(nullptr);
  core::TryLockGuard held(core::OPTIMIZE_LOCK);
  // The lock stays held to the end of the test. Both calls answer at once instead of waiting for
  // it, and the missing engine makes no difference because the lock is tried before it is needed.
  EXPECT_EQ(revert(modules_), (Json{{"ok", false}, {"message", "Another optimization is running."}}));
  EXPECT_EQ(apply_profile(modules_, nullptr),
            (Json{{"ok", false}, {"message", "Another optimization is running."}}));
}

TEST_F(Profiles, ReadsAnswerWithoutAProfileAndExplainTheKeptRows) {
  // Asked before anything is saved: a missing profile is an ordinary answer with a reason, not an
  // error.
  EXPECT_EQ(get_baseline(),
            (Json{{"exists", false}, {"reason", "No learned profile yet — run the learning phase."}}));
  EXPECT_EQ(explain_changes(), (Json{{"exists", false}, {"reason", "No learned profile yet."}}));
  EXPECT_EQ(export_profile(), (Json{{"exists", false}, {"reason", "No learned profile to export yet."}}));
  EXPECT_EQ(get_history(), (Json{{"runs", Json::array()}}));
  save_pass(Json::array());
  const Json e = explain_changes();
  EXPECT_EQ(e["summary"], "2 optimization(s) kept after on-machine testing; responsiveness 100.0 -> 103.0.");
  // The explanation is looked up by the tweak's name; the saved row holds no such text.
  EXPECT_EQ(e["kept"][1]["why"], rationale().at("power_ultimate"));
  EXPECT_EQ(e["deferred"][0]["tweak"], "gpu_tweaks");
  EXPECT_EQ(export_profile()["schema_version"], 1);
  EXPECT_EQ(saved_status()["kept_count"], 2);
}

TEST_F(Profiles, TheFingerprintChangesWithWholeGigabytesRoundedHalfToEven) {
  platform::sim::set_machine_size(sim().root(), 16, 32'000'000'000ull);
  save_pass(Json::array());
  // Gigabytes are counted in thousands: 32,000,000,000 bytes give 32, where binary units would
  // give about 29.8.
  EXPECT_EQ(load()["fingerprint"]["ram_gb"], 32);
  EXPECT_EQ(saved_status()["fingerprint_changed"], false);
  platform::sim::set_machine_size(sim().root(), 16, 32'500'000'000ull);  // ties to even: 32
  // 32.5 lies halfway and goes to the even 32, so the fingerprint matches. 32.6 below rounds to 33
  // and differs.
  EXPECT_EQ(saved_status()["fingerprint_changed"], false);
  platform::sim::set_machine_size(sim().root(), 16, 32'600'000'000ull);
  EXPECT_EQ(saved_status()["fingerprint_changed"], true);
  EXPECT_EQ(get_baseline()["fingerprint_changed"], true);
}

TEST_F(Profiles, TheHistoryKeepsTheNewestFiftyRuns) {
  std::string last;
  // Two more than the limit, so the two oldest runs have to be dropped.
  for (int i = 0; i < 52; ++i) last = save_pass(Json::array());
  const Json runs = get_history()["runs"];
  ASSERT_EQ(runs.size(), HISTORY_ROWS);
  // New runs are added at the end, so the last row is the newest and trimming takes place at the
  // front.
  EXPECT_EQ(runs.back()["profile_id"], last);
  EXPECT_EQ(runs.back()["responsiveness_before"], 100.0);
  EXPECT_EQ(runs.back()["kept"], 2);
  EXPECT_EQ(runs.back()["confidence"], "medium");
}

}  // namespace
}  // namespace tavrin::learn::profiles
