// The start-up re-apply of the learned profile: every gate in its order, the
// protected applied record as the one thing that lets it act, and its log lines.
#include "app/flows/learned_profile.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/change_journal.h"
#include "core/log_hook.h"
#include "learn/profiles.h"
#include "support/sim_fixture.h"

namespace tavrin::app::learned_profile {
namespace {

using core::Json;

// Every gate starts open. The service lambdas read mode_, consent_ and game_ when they are called,
// so a test closes one gate by changing its member, without rebinding services_.
class LearnedProfileReapply : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    // The sink captures this, so the earlier sink is kept for TearDown to put back before the
    // fixture's members are gone. Only records of the "app" logger are collected, which lets tests
    // compare the whole list.
    previous_ = core::log_hook::set_sink([this](const core::log_hook::Record& r) {
      std::lock_guard<std::mutex> guard(mu_);
      if (r.logger == "app") lines_.push_back(r.message);
    });
    services_.is_admin = [] { return true; };
    services_.auto_mutations_allowed = [this] { return mode_ == "active"; };
    services_.mode = [this] { return mode_; };
    // Consent is given for "launch_changes" alone. A query under another part name gets false even
    // while consent_ is true.
    services_.allowed = [this](const std::string& part) { return part == "launch_changes" && consent_; };
    services_.is_game_active = [this] { return game_; };
    services_.is_closing = [] { return false; };
    services_.apply = [this] {
      ++applies_;
      return Json{{"ok", true}, {"message", "Re-applied 1 learned optimization(s)."}};
    };
  }
  void TearDown() override {
    core::log_hook::set_sink(previous_);
    SimTest::TearDown();
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> guard(mu_);
    return lines_;
  }
  // Empty inputs are enough here, since the tests need only the applied state that a save leaves
  // behind. Returns the new profile's id.
  std::string save_applied() {
    return learn::profiles::save(Json::object(), Json::object(), Json::array(), Json::array(), Json::object(),
                                 Json::object());
  }

  ReapplyServices services_;
  std::string mode_ = "active";
  bool consent_ = true, game_ = false;
  int applies_ = 0;

 private:
  core::log_hook::Sink previous_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(LearnedProfileReapply, AnAppliedProfileIsReappliedUnderEveryGate) {
  save_applied();
  reapply_learned_profile("startup", services_);
  EXPECT_EQ(applies_, 1);
  EXPECT_EQ(lines(), std::vector<std::string>{"Re-applied learned profile (startup): Re-applied 1 learned "
                                              "optimization(s)."});
}

TEST_F(LearnedProfileReapply, EachGateStopsItWithItsOwnLine) {
  save_applied();
  mode_ = "sentinel";
  reapply_learned_profile("startup", services_);
  EXPECT_EQ(lines().back(), "mode gate: learned-profile re-apply suppressed (startup, mode=sentinel)");
  // Each earlier gate is opened again before the next one closes, so the newest line can come only
  // from the gate under test.
  mode_ = "active";
  consent_ = false;
  reapply_learned_profile("startup", services_);
  EXPECT_EQ(lines().back(),
            "learned-profile re-apply suppressed (startup): the player has not allowed automatic changes");
  consent_ = true;
  game_ = true;
  // The count is compared because lines().back() would still show the consent refusal from the
  // step before.
  const std::size_t before = lines().size();
  reapply_learned_profile("startup", services_);
  EXPECT_EQ(lines().size(), before);  // a running game ends it quietly
  EXPECT_EQ(applies_, 0);

  game_ = false;
  // This replacement throws without counting. The exception has to be caught inside the re-apply
  // and turned into a log line, or it would escape and fail the test.
  services_.apply = []() -> Json { throw std::runtime_error("boom"); };
  reapply_learned_profile("startup", services_);
  EXPECT_EQ(lines().back(), "Re-apply learned profile failed (startup): boom");
}

TEST_F(LearnedProfileReapply, OnlyAProfileThisProgramMarkedAppliedCounts) {
  const std::string id = save_applied();
  // set_applied returns the previous state, so true here proves that the save had marked the
  // profile applied.
  ASSERT_EQ(learn::profiles::set_applied(false), std::optional<bool>(true));  // the user reverted it
  reapply_learned_profile("startup", services_);
  EXPECT_EQ(applies_, 0);

  // A profile file planted as applied, with no protected record to match.
  Json planted = learn::profiles::load();
  planted["applied"] = true;
  planted["profile_id"] = "planted00000";
  // Writes the file directly, bypassing save and set_applied, so the file says applied while the
  // protected record does not.
  core::change_journal::atomic_json(learn::profiles::profile_path(), planted);
  reapply_learned_profile("startup", services_);
  EXPECT_EQ(applies_, 0);
  // Both refusals are silent, unlike those of the mode and consent gates.
  EXPECT_TRUE(lines().empty());
  (void)id;
}

}  // namespace
}  // namespace tavrin::app::learned_profile
