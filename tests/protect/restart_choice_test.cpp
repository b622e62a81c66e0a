// The one restart prompt shared by the restart setup and Smart Optimize: the
// combined status, and the one choice with its refusals, on the simulated PC
// with Smart Optimize's persisted last run waiting for a restart.
#include "protect/restart_choice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "core/changegate.h"
#include "core/mode_manager.h"
#include "core/module.h"
#include "learn/smart_optimize.h"
#include "learn/smart_run_store.h"
#include "protect/recovery_catalog.h"
#include "protect/restart_setup.h"
#include "protect/restart_setup_runtime.h"
#include "protect/restart_setup_windows.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/sim/system_control.h"

namespace tavrin::protect::restart_choice {
namespace {

namespace rt = restart_setup_runtime;
namespace sim = tavrin::platform::sim;
namespace cg = core::changegate;
namespace mm = core::mode_manager;

// SetUp registers these two by address as the change gate's fixed answers: the PC is not closing
// and the service is switched on.
bool no() { return false; }
bool yes() { return true; }

// Builds a last run in which one result of three still waits. The merge skips kept_one by its
// outcome and undone_one because it was restored, although its outcome is needs_restart. Without a
// choice the restart_choice key is absent, not null.
Json smart_pending(const std::string& boot, const char* choice = nullptr) {
  Json r = {{"running", false},
            {"started", 1766917200.5},
            {"restart_required", true},
            {"restart_boot", boot},
            {"results",
             Json::array({Json{{"tweak", "disable_hpet"},
                               {"outcome", "needs_restart"},
                               {"message", "Saved; measured after a restart."},
                               {"restored", false}},
                          Json{{"tweak", "kept_one"}, {"outcome", "kept"}, {"restored", false}},
                          Json{{"tweak", "undone_one"}, {"outcome", "needs_restart"}, {"restored", true}}})}};
  if (choice) r["restart_choice"] = choice;
  return r;
}

class RestartChoice : public testing::SimTest {
 protected:
  // Atomic because the runtime's worker asks for these through app() while the test thread changes
  // them.
  std::atomic<bool> consent{true}, game{false};

  void SetUp() override {
    SimTest::SetUp();
    cg::register_answer(cg::Answer::is_closing, &no);
    cg::register_answer(cg::Answer::service_active, &yes);
    mm::register_answer();
    mm::reset_for_testing();
    restart_setup_windows::register_feature_owner();
    // The store learns the current boot from the same catalogue that smart_waits() stamps into the
    // run, so the saved run counts as belonging to this boot.
    learn::smart_run_store::set_boot_identity_source(
        [](bool create) { return recovery_catalog::boot(create); });
    learn::smart_optimize::reset_for_tests();
    rt::reset_for_testing();
  }
  // Undoes SetUp from the runtime outwards, so the answers and the simulated PC are still there
  // while the runtime is being reset.
  void TearDown() override {
    rt::reset_for_testing();
    learn::smart_optimize::reset_for_tests();
    learn::smart_run_store::set_boot_identity_source({});
    mm::reset_for_testing();
    for (auto which :
         {cg::Answer::is_closing, cg::Answer::service_active, cg::Answer::auto_mutations_allowed})
      cg::register_answer(which, nullptr);
    SimTest::TearDown();
  }
  // An idle PC that allows everything; consent and game are the two answers a test can turn. The
  // lambdas capture this fixture, which is why TearDown resets the runtime.
  rt::Application app() {
    rt::Application a;
    a.run_admitted = [](const std::function<void()>& body) {
      body();
      return true;
    };
    a.is_closing = [] { return false; };
    a.consent_allowed = [this](const std::string&) { return consent.load(); };
    a.benchmark_slot_busy = []() -> std::optional<bool> { return false; };
    a.detection_ready = [] { return true; };
    a.is_game_active = [this] { return game.load(); };
    a.holds_process_changes = [] { return false; };
    return a;
  }
  // The start-up pass runs on a worker, so a test may look at its result after the wait and not
  // before.
  void init() {
    rt::initialize(app(), {});
    ASSERT_TRUE(rt::wait_idle_for_testing());
  }
  // Smart Optimize's last run, waiting for a restart of this boot.
  void smart_waits(const char* choice = nullptr) {
    // Saving and then resetting drops the state held in memory, so the status checked below has to
    // come from the saved run.
    learn::smart_run_store::save(smart_pending(*recovery_catalog::boot(true), choice));
    learn::smart_optimize::reset_for_tests();
    ASSERT_EQ(learn::smart_optimize::status()["restart_required"], true);
  }
};

TEST_F(RestartChoice, MergeAddsSmartOptimizesPendingRestart) {
  const rt::Application a = app();
  Json setup = rt::present(restart_setup::default_record());
  // The combined id is the setup's id, then ":optimize:", then the run's start time. With no setup
  // id the part before the first colon is empty, as checked further down.
  setup["operation_id"] = "0123456789abcdef0123456789abcdef";
  const Json m = merge(setup, smart_pending("b"), &a);
  EXPECT_EQ(m["restart_required"], true);
  EXPECT_EQ(m["phase"], "pending_restart");
  EXPECT_EQ(m["operation_id"], "0123456789abcdef0123456789abcdef:optimize:1766917200.5");
  ASSERT_EQ(m["items"].size(), 1u);
  // The label is the tweak's name with its underscore turned into a space, and needs_restart is
  // shown under the setup's own state name, pending_restart.
  EXPECT_EQ(m["items"][0], (Json{{"id", "disable_hpet"},
                                 {"label", "disable hpet"},
                                 {"state", "pending_restart"},
                                 {"message", "Saved; measured after a restart."}}));
  EXPECT_EQ(m["can_restart"], true);

  EXPECT_EQ(merge(rt::present(restart_setup::default_record()), smart_pending("b"), &a)["operation_id"],
            ":optimize:1766917200.5");
  // Four things each take the restart button away: no application to ask, a choice of "now"
  // already made, a run still going, and an active game.
  EXPECT_EQ(merge(setup, smart_pending("b"), nullptr)["can_restart"], false);
  EXPECT_EQ(merge(setup, smart_pending("b", "now"), &a)["can_restart"], false);
  Json running = smart_pending("b");
  running["running"] = true;
  EXPECT_EQ(merge(setup, running, &a)["can_restart"], false);
  game = true;
  EXPECT_EQ(merge(setup, smart_pending("b"), &a)["can_restart"], false);
  // Without a pending Smart restart the setup's status is unchanged.
  EXPECT_EQ(merge(setup, Json{{"restart_required", false}}, &a), setup);
}

TEST_F(RestartChoice, LaterWithOnlySmartPendingIsSavedAndTheStatusListsItsItems) {
  consent = false;  // the setup itself waits
  init();
  smart_waits();
  const Json s = rt::status();
  EXPECT_EQ(s["restart_required"], true);
  // Without consent the setup adds no items, so this single one is Smart Optimize's.
  EXPECT_EQ(s["items"].size(), 1u);
  const Json later = rt::choose_restart("later");
  EXPECT_EQ(later["ok"], true) << later.dump();
  EXPECT_EQ(later["message"], kSavedForLater);
  EXPECT_EQ(later["status"]["items"].size(), 1u);
  EXPECT_EQ(learn::smart_optimize::status()["restart_choice"], "later");
  EXPECT_TRUE(sim::shutdown_requests(sim().root()).empty());
}

TEST_F(RestartChoice, NowWithOnlySmartPendingRequestsOneRestart) {
  consent = false;
  init();
  smart_waits();
  const Json now = rt::choose_restart("now");
  EXPECT_EQ(now["ok"], true) << now.dump();
  EXPECT_EQ(now["message"], rt::kRestartRequested);
  EXPECT_EQ(sim::shutdown_requests(sim().root()).size(), 1u);
  EXPECT_EQ(learn::smart_optimize::status()["restart_choice"], "now");
  // The saved "now" answers the second request, so Windows is not asked again.
  EXPECT_EQ(rt::choose_restart("now")["message"], kAlreadyRequested);
}

TEST_F(RestartChoice, BothPendingAskTheSetupOnceAndAFailedRequestSetsSmartBackToLater) {
  init();
  // Consent is given here, so the pass has applied settings and the setup waits for a restart of
  // its own.
  ASSERT_EQ(rt::status()["phase"], "pending_restart");
  smart_waits();
  // A nonzero error makes the simulated restart request fail; 0 lets it succeed again.
  sim::set_shutdown_error(sim().root(), 1115);
  const Json failed = rt::choose_restart("now");
  EXPECT_EQ(failed["ok"], false) << failed.dump();
  // Had "now" stayed saved after the failure, the retry below would be answered as already
  // requested.
  EXPECT_EQ(learn::smart_optimize::status()["restart_choice"], "later");
  sim::set_shutdown_error(sim().root(), 0);
  const Json now = rt::choose_restart("now");
  EXPECT_EQ(now["ok"], true) << now.dump();
  // Both sides were waiting, yet one request serves them.
  EXPECT_EQ(sim::shutdown_requests(sim().root()).size(), 1u);
  EXPECT_EQ(learn::smart_optimize::status()["restart_choice"], "now");
}

TEST_F(RestartChoice, TheRefusals) {
  init();
  // The setup itself is waiting at this point; the refusal comes from Smart Optimize having no
  // saved run.
  EXPECT_EQ(choose("now")["message"], kChanged);  // Smart needs no restart
  smart_waits();
  // A word that is neither "now" nor "later" gets the same reply as a busy optimization lock.
  EXPECT_EQ(choose("soon")["message"], rt::kFinishOptimization);
  {
    core::TryLockGuard held(core::OPTIMIZE_LOCK);
    EXPECT_EQ(choose("later")["message"], rt::kFinishOptimization);
  }
  game = true;
  EXPECT_EQ(choose("now")["message"], kNotNow);
  EXPECT_TRUE(sim::shutdown_requests(sim().root()).empty());
}

}  // namespace
}  // namespace tavrin::protect::restart_choice
