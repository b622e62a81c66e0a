// The module journals as the dashboard reads them on the simulated PC: a
// change cut off between its saved intent and its write is reported as
// interrupted until Restore has put it back, and a value that Tavrin's live
// journal rows hold counts as Tavrin's own in the diagnosis headline.
#include "optimize/module_journals.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "optimize/optimizer_detect.h"
#include "optimize/os_tweaks.h"
#include "optimize/tweak_scan.h"
#include "support/sim_fixture.h"

namespace tavrin::optimize::module_journals {
namespace {

namespace cj = core::change_journal;

class ModuleJournals : public testing::SimTest {
 protected:
  void SetUp() override {
    testing::SimTest::SetUp();
    os_tweaks::reset_bcd_cache_for_testing();
  }
  void TearDown() override {
    os_tweaks::set_resource_hook({});
    os_tweaks::reset_bcd_cache_for_testing();
    testing::SimTest::TearDown();
  }
  os_tweaks::OSTweaksModule os;
};

// What a kill right after the journal saved its intent leaves: the write never
// came, and nothing was read back settled.
void cut_off_every_write() {
  os_tweaks::set_resource_hook([](cj::ResourceMap& m) {
    for (auto& [key, res] : m) {
      auto cut = std::make_shared<bool>(false);
      res.read = [read = res.read, cut]() -> std::optional<core::Json> {
        if (*cut) return std::nullopt;
        return read();
      };
      res.write = [cut](const core::Json&, const std::optional<core::Json>&) {
        *cut = true;
        return cj::WriteResult::done();
      };
    }
  });
}

TEST_F(ModuleJournals, ACutOffChangeIsInterruptedUntilRestorePutsItBack) {
  const core::Json calm = interrupted_status("os");
  EXPECT_FALSE(calm["interrupted"].get<bool>());
  EXPECT_TRUE(calm["message"].is_null());

  cut_off_every_write();
  (void)os.apply(core::Json::array({"disable_telemetry"}));
  os_tweaks::set_resource_hook({});

  const core::Json cut = interrupted_status("os");
  ASSERT_TRUE(cut["interrupted"].get<bool>()) << cut.dump();
  EXPECT_EQ(cut["message"], kInterruptedMessage);
  ASSERT_FALSE(cut["rows"].empty());
  for (const auto& row : cut["rows"]) {
    EXPECT_EQ(row["owner"], os_tweaks::kOwner);
    EXPECT_EQ(row["stage"], "change");
  }
  // Another module's journals know nothing of it; a key without journals has none.
  EXPECT_FALSE(interrupted_status("cpu")["interrupted"].get<bool>());
  EXPECT_FALSE(interrupted_status("tools")["interrupted"].get<bool>());

  const core::StepReport back = os.restore(nullptr);
  EXPECT_TRUE(back.ok) << back.message;
  EXPECT_FALSE(interrupted_status("os")["interrupted"].get<bool>());
}

TEST_F(ModuleJournals, ValuesOurLiveRowsHoldAreOursInTheHeadline) {
  const std::vector<std::string> tweaks = {"disable_telemetry", "disable_xbox_services", "enable_game_mode",
                                           "mmcss_no_lazy", "disable_cortana"};
  ASSERT_TRUE(os.apply(core::Json(tweaks)).ok);
  const std::set<std::string> own = tavrin_owned(tweak_scan::TWEAK_SURFACE, all_owners());
  ASSERT_FALSE(own.empty());
  const optimizer_detect::Diagnosis d = optimizer_detect::diagnose();
  EXPECT_EQ(std::set<std::string>(d.tavrin_own.begin(), d.tavrin_own.end()), own);
  for (const std::string& id : own) {
    const tweak_scan::ScanRow* row = nullptr;
    for (const auto& r : d.scan.settings)
      if (r.id == id) row = &r;
    ASSERT_NE(row, nullptr) << id;
    EXPECT_EQ(row->state, tweak_scan::OPTIMIZED) << id;
  }
  EXPECT_EQ(d.headline, optimizer_detect::HEADLINE_OWN);

  // Once restored nothing is ours any more, and the PC is stock again.
  ASSERT_TRUE(os.restore(nullptr).ok);
  EXPECT_TRUE(tavrin_owned(tweak_scan::TWEAK_SURFACE, all_owners()).empty());
  EXPECT_EQ(optimizer_detect::diagnose().headline, optimizer_detect::HEADLINE_STOCK);
}

// The headline over a scan whose rows are in the given states, with the
// given rows Tavrin's own.
TEST(DiagnosisHeadline, OwnRowsCountNeitherAsForeignNorAsEarlierTuning) {
  struct Case {
    std::vector<std::string> states;
    std::set<std::string> own;
    const char* headline;
  };
  const std::string o = tweak_scan::OPTIMIZED;
  const std::string m = tweak_scan::MODIFIED;
  const std::string s = tweak_scan::STOCK;
  const std::vector<Case> cases = {
      {{o, o, o, o, s}, {}, optimizer_detect::HEADLINE_PRIOR},
      {{o, o, o, o, s}, {"r0", "r1", "r2", "r3"}, optimizer_detect::HEADLINE_OWN},
      {{o, o, o, o, o}, {"r0"}, optimizer_detect::HEADLINE_PRIOR},
      {{o, o, o, o, o}, {"r0", "r1"}, optimizer_detect::HEADLINE_OWN},
      {{m, m, o, s, s}, {"r2"}, optimizer_detect::HEADLINE_FOREIGN},
      {{m, m, o, s, s}, {"r0"}, optimizer_detect::HEADLINE_OWN},
      {{s, s, s, s, s}, {}, optimizer_detect::HEADLINE_STOCK},
      // A row that is ours but stock says nothing of the others.
      {{s, o, s, s, s}, {"r0"}, optimizer_detect::HEADLINE_STOCK},
  };
  for (const Case& c : cases) {
    tweak_scan::TweakScanReport scan;
    int non_stock = 0;
    int modified = 0;
    for (std::size_t i = 0; i < c.states.size(); ++i) {
      tweak_scan::ScanRow row;
      row.id = "r" + std::to_string(i);
      row.state = c.states[i];
      scan.settings.push_back(row);
      if (row.state != s) ++non_stock;
      if (row.state == m) ++modified;
    }
    scan.prior_tweaks_detected = non_stock >= 4;
    scan.foreign_optimizer_signal = modified >= 2;
    std::string label;
    for (const auto& st : c.states) label += st + " ";
    for (const auto& id : c.own) label += "+" + id;
    EXPECT_EQ(optimizer_detect::headline_for(scan, {}, c.own), c.headline) << label;
  }
}

}  // namespace
}  // namespace tavrin::optimize::module_journals
