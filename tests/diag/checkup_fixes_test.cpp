// The checkup fix on the simulated PC's power schemes through the power
// module: the offer and its supersession, the journaled switch to Balanced
// with its record written first, the exact refusals, the final admission
// that a game starting mid-apply trips, and the undo of exactly the
// operation the checkup issued.
#include "diag/checkup_fixes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

#include "core/changegate.h"
#include "core/module.h"
#include "core/recovery_store.h"
#include "optimize/power_module.h"
#include "protect/pristine.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/registry_control.h"
#include "tavrin/platform/sim/time_control.h"

namespace tavrin::diag::checkup_fixes {
namespace {

namespace pf = platform;
namespace pm = optimize::power_module;

const std::string kBalanced = "381b4222-f694-41f0-9685-ff5bb260df2e";
const std::string kSaver = "a1841308-3541-4fab-bc81-f71556f20b4a";
// A third plan, neither the one the fix starts from nor the one it sets. The tests use it to stand
// for a change made by somebody else.
const std::string kHigh = "8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c";

// The fixable finding comes second, after one that has no fix, so the tests can see that an offer
// attaches to the right entry.
Json fix_listing() {
  return Json{{"ok", true},
              {"recommendations", Json::array({Json{{"finding_id", "memory.low"}},
                                               Json{{"finding_id", std::string(FIXABLE_FINDING)}}})}};
}

class CheckupFix : public testing::SimTest {
 protected:
  std::string profile() const override { return "power-saver-active"; }
  // The service answer and the pending offer outlive a single test, so both are set up afresh here
  // and cleared again in TearDown before the simulated PC goes away.
  void SetUp() override {
    SimTest::SetUp();
    core::changegate::register_answer(core::changegate::Answer::service_active, [] { return true; });
    core::recovery_store::directory(true);
    modules.add("power", std::make_shared<pm::PowerModule>());
    reset_for_testing();
    app.detection_ready = [] { return std::optional<bool>(true); };
    // The flag is read on each call, so a test can start or stop a game after the application
    // object has been set up.
    app.game_active = [this] { return std::optional<bool>(game); };
    app.benchmark_busy = [] { return std::optional<bool>(false); };
  }
  void TearDown() override {
    core::changegate::register_answer(core::changegate::Answer::service_active, nullptr);
    reset_for_testing();
    SimTest::TearDown();
  }
  std::string active() { return pm::active_guid().value_or("<none>"); }
  // Writes the active plan straight into the simulated registry, past the power module and its
  // journal, as a change from outside would arrive.
  void switch_by_hand(const std::string& guid) {
    pf::sim::RegistryControl(sim().root())
        .poke(pf::RootKey::local_machine, pm::POWER_SCHEMES_KEY, "ActivePowerScheme",
              pf::reg::sz_value(guid));
  }
  // Makes a new offer on each call, which cancels the previous one. It needs Power Saver to be
  // active, because otherwise there is no fix entry to read an id from.
  std::string offered_id() {
    const Json out = offer(fix_listing());
    return out["recommendations"][1]["fix"]["id"].get<std::string>();
  }
  Json apply_id(const Json& id) {
    return apply(FIXABLE_FINDING, Json{{"fix_id", id}, {"confirmed", true}}, modules, app);
  }

  optimize::ModuleTable modules;
  Application app;
  bool game = false;
};

TEST_F(CheckupFix, TheOfferAttachesOnlyWhilePowerSaverIsActive) {
  const Json out = offer(fix_listing());
  EXPECT_FALSE(out["recommendations"][0].contains("fix"));
  const Json& fix = out["recommendations"][1]["fix"];
  EXPECT_TRUE(std::regex_match(fix["id"].get<std::string>(), std::regex("[A-Za-z0-9_-]{32}")));
  EXPECT_EQ(fix["changes"],
            Json::parse(R"([{"setting": "Active power plan", "now": "Power Saver", "after": "Balanced"}])"));
  EXPECT_EQ(fix["note"], kNote);
  EXPECT_FALSE(fix_listing()["recommendations"][1].contains("fix"));  // a copy

  const std::string first = fix["id"].get<std::string>();
  const std::string second = offered_id();
  // The second offer, made a line earlier, is what invalidates the first id. The plan has to stay
  // as it was.
  EXPECT_EQ(apply_id(first)["message"], kExpired);  // superseded
  EXPECT_EQ(active(), kSaver);
  (void)second;
  switch_by_hand(kBalanced);
  EXPECT_FALSE(offer(fix_listing())["recommendations"][1].contains("fix"));
}

TEST_F(CheckupFix, ApplySwitchesToBalancedAndUndoPutsPowerSaverBack) {
  const std::string id = offered_id();
  const Json out = apply_id(id);
  ASSERT_EQ(out["ok"], true) << out.dump();
  EXPECT_EQ(out["state"], "fixed");
  EXPECT_EQ(out["verified"], true);
  EXPECT_EQ(out["message"], kFixed);
  const std::string operation = out["operation"].get<std::string>();
  EXPECT_TRUE(std::regex_match(operation, std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(active(), kBalanced);
  // The record maps the operation id to the finding it belongs to. Undo accepts only an id that
  // the checkup issued.
  EXPECT_EQ(read_record()["operations"], (Json{{operation, std::string(FIXABLE_FINDING)}}));
  EXPECT_TRUE(protect::pristine::exists());
  EXPECT_EQ(apply_id(id)["message"], kExpired);  // used up

  // Three refusals: an operation never issued, a missing confirmation, and an id that is not a
  // string. None of them uses up the operation, since the proper undo below still succeeds.
  EXPECT_EQ(undo(FIXABLE_FINDING, Json{{"operation", "0123"}, {"confirmed", true}}, modules, app)["message"],
            kNotIssued);
  EXPECT_EQ(undo(FIXABLE_FINDING, Json{{"operation", operation}}, modules, app)["message"], kConfirmUndo);
  EXPECT_EQ(undo(FIXABLE_FINDING, Json{{"operation", 5}, {"confirmed", true}}, modules, app)["message"],
            kUndoInvalid);
  const Json undone =
      undo(FIXABLE_FINDING, Json{{"operation", operation}, {"confirmed", true}}, modules, app);
  EXPECT_EQ(undone["state"], "undone") << undone.dump();
  EXPECT_EQ(active(), kSaver);
  // A second fix finds the baseline the first one captured and goes ahead.
  ASSERT_TRUE(protect::pristine::exists());
  // The first id is spent, so a new offer is needed. It can be made because the undo brought Power
  // Saver back.
  const Json again = apply_id(offered_id());
  EXPECT_EQ(again["state"], "fixed") << again.dump();
  EXPECT_EQ(active(), kBalanced);
}

TEST_F(CheckupFix, RefusalsAreExactAndLeaveThePlan) {
  // The confirmation must be the boolean true, not the text. The next two calls fail on an extra
  // field and on a finding other than the one offered. Each uses a fresh id, so only the fault
  // under test can cause the refusal.
  EXPECT_EQ(
      apply(FIXABLE_FINDING, Json{{"fix_id", offered_id()}, {"confirmed", "true"}}, modules, app)["message"],
      kProposalRequired);
  EXPECT_EQ(apply(FIXABLE_FINDING, Json{{"fix_id", offered_id()}, {"confirmed", true}, {"x", 1}}, modules,
                  app)["message"],
            kProposalRequired);
  EXPECT_EQ(apply("memory.low", Json{{"fix_id", offered_id()}, {"confirmed", true}}, modules, app)["message"],
            kProposalRequired);

  std::string id = offered_id();
  {
    // The lock is held only inside this block. A busy refusal does not use up the proposal, so the
    // same id gets as far as the game check just below.
    core::TryLockGuard held(core::OPTIMIZE_LOCK);
    ASSERT_TRUE(held.owns_lock());
    EXPECT_EQ(apply_id(id)["message"], kBusy);
  }
  game = true;
  EXPECT_EQ(apply_id(id)["message"], kGameOrMeasurement);  // the proposal still worked until here
  game = false;
  EXPECT_EQ(apply_id(id)["message"], kExpired);  // and is used up

  id = offered_id();
  switch_by_hand(kHigh);
  // The offer was made while Power Saver was active. Another plan in its place means the shown
  // change no longer matches, so the fix is refused and does not overwrite it.
  EXPECT_EQ(apply_id(id)["message"], kPlanChanged);
  // Needed before the next offer, which attaches only while Power Saver is active.
  switch_by_hand(kSaver);

  id = offered_id();
  // Moves the simulated clock just over five minutes, so the offer runs out without the test
  // having to wait.
  pf::sim::clock_control().advance(std::chrono::seconds(301));
  EXPECT_EQ(apply_id(id)["message"], kExpired);
  EXPECT_EQ(active(), kSaver);
}

TEST_F(CheckupFix, AGameStartingBeforeTheWriteIsPutBack) {
  const std::string id = offered_id();
  int asked = 0;
  // The first question is answered no and every later one yes. The early checks pass, and the game
  // is seen only at a later admission, after the apply has begun.
  app.game_active = [&] { return std::optional<bool>(++asked > 1); };  // quiet at the checks only
  const Json out = apply_id(id);
  EXPECT_EQ(out["ok"], false);
  EXPECT_EQ(out["message"].get<std::string>().rfind(kPutBack, 0), 0u) << out.dump();
  EXPECT_EQ(active(), kSaver);
  // The entry stays although the plan was put back, because the record is written ahead of the
  // change.
  EXPECT_EQ(read_record()["operations"].size(), 1u);  // written before anything changed
}

TEST_F(CheckupFix, AFixThePlanMovedAwayFromIsLeftForReview) {
  const Json out = apply_id(offered_id());
  ASSERT_EQ(out["ok"], true);
  switch_by_hand(kHigh);
  const Json undone =
      undo(FIXABLE_FINDING, Json{{"operation", out["operation"]}, {"confirmed", true}}, modules, app);
  // Undo compares the current plan with the Balanced one the fix set. It finds High instead, so it
  // reports the item as changed since and leaves the newer choice active.
  ASSERT_EQ(undone["items"].size(), 1u) << undone.dump();
  EXPECT_EQ(undone["items"][0]["state"], "changed_since");
  EXPECT_EQ(undone["counts"]["changed_since"], 1);
  EXPECT_EQ(active(), kHigh);
}

}  // namespace
}  // namespace tavrin::diag::checkup_fixes
