// Restore everything's replays of the NVIDIA Power management mode snapshot
// and the AMD Anti-Lag snapshot older builds left in the data folder, over the
// simulated drivers: each module's reader judges the file, a preview changes
// nothing, and a run goes through the module's older-snapshot revert.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/safe_write.h"
#include "gpu/amd_settings.h"
#include "gpu/nvidia_settings.h"
#include "protect/restore_everything.h"
#include "protect/restore_wording.h"
#include "protect/store_replays.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/gpu_control.h"

namespace tavrin::protect::restore_everything {
namespace {

namespace nvs = tavrin::gpu::nvidia_settings;
namespace amd = tavrin::gpu::amd_settings;
namespace gpuc = tavrin::platform::sim::gpu_control;

// Takes raw text and not Json, so a test can also leave a file that does not parse.
void put(const std::string& path, const std::string& text) {
  core::safe_write::write_bytes(path, text, core::safe_write::Fsync::off, true);
}
// Any failed attribute query counts as absent, not just a missing file.
bool there(const std::string& path) { return platform::files().get_file_attributes(path).ok(); }

// ---- NVIDIA Power management mode ------------------------------------------------------------

class PowerModeReplay : public testing::SimTest {
 protected:
  // The module is reset once the simulated machine exists and again before it goes, so nothing it
  // holds passes from one test to the next.
  void SetUp() override {
    SimTest::SetUp();
    nvs::reset_for_testing();
  }
  void TearDown() override {
    nvs::reset_for_testing();
    SimTest::TearDown();
  }
};

// An explicit value with no default beside it. The leading 0 is the type for a DWORD; the "not a
// DWORD" case below uses 1.
gpuc::DrsSetting explicit_mode(std::uint32_t v) { return gpuc::DrsSetting{0, v, std::nullopt}; }
// The reverse of explicit_mode(): no explicit value, only a default of 2, which the replay must
// report as the driver default and not by the name of mode 2.
const gpuc::DrsSetting kDefaultMode{0, std::nullopt, 2};

// The verdict compares three values: the recorded prior, the 1 the older build had set, and what
// the driver holds now. With a prior of 5, a current 5 is already back, a 1 would be restored, and
// a 0 or 7 counts as changed since.
TEST_F(PowerModeReplay, ThePreviewJudgesTheSnapshotAsTheModuleDoes) {
  ReplayContext ctx;
  EXPECT_TRUE(replay_nvidia_power_snapshot(true, ctx).empty());  // no snapshot, no row

  struct Case {
    const char* what;
    Json file;
    // nullopt means the driver has no such setting stored at all.
    std::optional<gpuc::DrsSetting> driver;
    ItemState state;
    std::string detail;
    // Filled only for the cases changed since, where the row tells the user what the driver holds
    // instead.
    std::optional<std::string> now;
  };
  // A prior of 5 is shown to the user as "Optimal power".
  const Json optimal = {{"prev_value", 5}};
  // With was_default set the prev_value of 1 is not the target. Going back means the driver
  // default, so a driver with no stored setting counts as already back.
  const Json by_default = {{"prev_value", 1}, {"was_default", true}};
  // A boolean prior is refused even though true could be read as 1. A value without a known name,
  // such as 7, is shown as its number.
  const std::vector<Case> cases = {
      {"a boolean prior", Json{{"prev_value", true}}, explicit_mode(1), REVIEW,
       "Tavrin's record of the original value is damaged (no usable prior value), so it will not guess. "
       "Check Power management mode in NVIDIA Control Panel.",
       std::nullopt},
      {"not a DWORD", optimal, gpuc::DrsSetting{1, 1, std::nullopt}, FAILED, UNREADABLE, std::nullopt},
      {"already back", optimal, explicit_mode(5), ALREADY, "Already back to its original value.",
       std::nullopt},
      {"changed since", optimal, explicit_mode(0), CHANGED, CHANGED_TEXT, "Adaptive"},
      {"changed to an odd value", optimal, explicit_mode(7), CHANGED, CHANGED_TEXT, "7"},
      {"the default now, an explicit prior", optimal, kDefaultMode, CHANGED, CHANGED_TEXT, "driver default"},
      {"would restore", optimal, explicit_mode(1), WOULD_RESTORE, "Tavrin will put back Optimal power.",
       std::nullopt},
      {"a default prior", by_default, explicit_mode(1), WOULD_RESTORE,
       "Tavrin will put back the driver default.", std::nullopt},
      {"a default prior, back", by_default, std::nullopt, ALREADY, "Already back to its original value.",
       std::nullopt},
  };
  for (const Case& c : cases) {
    // Each case overwrites both the snapshot and the driver setting, so the cases do not depend on
    // their order.
    put(nvs::snap_path(), c.file.dump());
    gpuc::set_drs_setting(nvs::PREFERRED_PSTATE_ID, c.driver);
    const std::vector<RestoreItem> rows = replay_nvidia_power_snapshot(true, ctx);
    // The count is asserted first because rows[0] on an empty vector would be undefined.
    ASSERT_EQ(rows.size(), 1u) << c.what;
    EXPECT_EQ(rows[0].id, "nvidia:power_mode");
    EXPECT_EQ(rows[0].source, "nvidia");
    EXPECT_EQ(rows[0].group, "NVIDIA driver");
    EXPECT_EQ(rows[0].label, "NVIDIA Power Management Mode");
    EXPECT_EQ(rows[0].state, c.state) << c.what;
    EXPECT_EQ(rows[0].detail, c.detail) << c.what;
    EXPECT_EQ(rows[0].now, c.now) << c.what;
    EXPECT_TRUE(there(nvs::snap_path())) << c.what;  // a preview keeps the file
    EXPECT_EQ(gpuc::drs_setting(nvs::PREFERRED_PSTATE_ID), c.driver) << c.what;
  }
  // Checked once after the loop, so a session left open by any case, the unreadable one included,
  // would show here.
  EXPECT_EQ(gpuc::nvapi_calls().open_sessions, 0);
}

// The steps share one driver and one data folder, and some start from the state the step before
// them left.
TEST_F(PowerModeReplay, ARunPutsThePriorBackOrKeepsTheRecord) {
  ReplayContext ctx;
  put(nvs::snap_path(), R"({"prev_value": 5})");
  gpuc::set_drs_setting(nvs::PREFERRED_PSTATE_ID, explicit_mode(1));
  std::vector<RestoreItem> rows = replay_nvidia_power_snapshot(false, ctx);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].state, RESTORED) << rows[0].detail;
  EXPECT_EQ(rows[0].detail, "Restored to Optimal power.");
  // The driver itself is read back here, so the row's text is not the only proof of the restore.
  EXPECT_EQ(gpuc::drs_setting(nvs::PREFERRED_PSTATE_ID)->value, 5u);
  EXPECT_FALSE(there(nvs::snap_path()));

  // Already back: the run consumes the snapshot and writes nothing.
  put(nvs::snap_path(), R"({"prev_value": 5})");
  // The driver still holds the 5 that the first step restored, so the prior and the current value
  // agree.
  rows = replay_nvidia_power_snapshot(false, ctx);
  EXPECT_EQ(rows[0].state, ALREADY);
  EXPECT_FALSE(there(nvs::snap_path()));

  // Changed since: nothing is written and the record stays.
  put(nvs::snap_path(), R"({"prev_value": 5})");
  // 2 is neither the prior 5 nor the older build's 1, so someone else chose it and it must survive
  // the run.
  gpuc::set_drs_setting(nvs::PREFERRED_PSTATE_ID, explicit_mode(2));
  rows = replay_nvidia_power_snapshot(false, ctx);
  EXPECT_EQ(rows[0].state, CHANGED);
  EXPECT_EQ(rows[0].now, "Driver controlled");
  // The whole setting is compared, which also catches a write that changed its type or default.
  EXPECT_EQ(gpuc::drs_setting(nvs::PREFERRED_PSTATE_ID), explicit_mode(2));
  EXPECT_TRUE(there(nvs::snap_path()));

  // A write that does not stick keeps the record.
  gpuc::set_drs_setting(nvs::PREFERRED_PSTATE_ID, explicit_mode(1));
  // The snapshot is the one the step before kept. The value is back at 1 and could be restored, so
  // only the save stands in the way.
  gpuc::set_drs_save_sticks(false);
  rows = replay_nvidia_power_snapshot(false, ctx);
  EXPECT_EQ(rows[0].state, FAILED);
  // rfind with position 0 matches only at the start, so this is a prefix test. The cause inside
  // the brackets is left open.
  EXPECT_EQ(rows[0].detail.rfind("Tavrin could not restore it (", 0), 0u) << rows[0].detail;
  EXPECT_NE(rows[0].detail.find("). Its record was kept."), std::string::npos) << rows[0].detail;
  EXPECT_TRUE(there(nvs::snap_path()));
  // Sessions must be closed on the failing path as well.
  EXPECT_EQ(gpuc::nvapi_calls().open_sessions, 0);
}

// Runs on the AMD machine, where the NVIDIA driver is not available.
class PowerModeReplayNoDriver : public PowerModeReplay {
 protected:
  std::string profile() const override { return "amd-desktop"; }
};

// Even a real run may only report here: without the driver nothing can be compared, and deleting
// the snapshot would lose the prior value for good.
TEST_F(PowerModeReplayNoDriver, WithoutTheDriverTheRecordIsKept) {
  put(nvs::snap_path(), R"({"prev_value": 5})");
  const std::vector<RestoreItem> rows = replay_nvidia_power_snapshot(false, ReplayContext{});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].state, REVIEW);
  EXPECT_EQ(
      rows[0].detail,
      "The NVIDIA driver is not available now, so this setting cannot be checked. Tavrin kept its record.");
  EXPECT_TRUE(there(nvs::snap_path()));
}

// ---- AMD Radeon Anti-Lag and Chill -----------------------------------------------------------

class AntiLagReplay : public testing::SimTest {
 protected:
  std::string profile() const override { return "amd-desktop"; }
  void SetUp() override {
    SimTest::SetUp();
    amd::reset_for_testing();
  }
  void TearDown() override {
    // A count of 0 switches a planned failure off, so a read failure set for one test cannot reach
    // the next.
    for (const char* m : {"anti_lag.IsEnabled", "chill.IsEnabled"}) gpuc::fail_adlx(m, 0);
    amd::reset_for_testing();
    SimTest::TearDown();
  }
  // Replaces the whole adapter list with one card. The default device id matches the one in
  // snapshot(), so a record is accepted unless a test changes either side.
  static void radeon(bool anti_lag, bool chill, const char* device = "0x747e") {
    gpuc::AmdAdapter a;
    a.anti_lag = anti_lag;
    a.chill = chill;
    a.device_id = device;
    gpuc::set_amd_adapters({a});
  }
  // The prev argument is the Anti-Lag state before the older build turned it on. A null chill_prev
  // leaves the key out altogether, which stands for a record that says nothing about Chill.
  static Json snapshot(bool prev, const Json& chill_prev = nullptr) {
    Json s = {{"schema_version", 1},
              {"setting_id", "adlx.3dsettings.antilag.enable"},
              {"prev_value", prev},
              {"adapter",
               {{"vendor_id", "0x1002"},
                {"device_id", "0x747e"},
                {"revision_id", "0xc8"},
                {"subsystem_id", "0xe454"}}}};
    if (!chill_prev.is_null()) s["chill_prev_enabled"] = chill_prev;
    return s;
  }
  // No interface may stay held and no initialisation may stay open after a replay, whether it
  // succeeded, failed or refused.
  static void expect_torn_down() {
    const gpuc::AdlxCalls c = gpuc::adlx_calls();
    EXPECT_EQ(c.held, 0);
    EXPECT_EQ(c.initialised, 0);
  }
  struct Row {
    std::string id;
    ItemState state;
    std::string detail;
    // Defaults to nullopt, so that only the rows changed since have to name a current value.
    std::optional<std::string> now = std::nullopt;
  };
  static void expect_rows(const std::vector<RestoreItem>& got, const std::vector<Row>& want,
                          const char* what) {
    // This assertion leaves only the helper, not the calling test, but it keeps the loop below
    // from indexing past a shorter result. Rows are compared in order, with Anti-Lag before Chill.
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].id, want[i].id) << what;
      EXPECT_EQ(got[i].source, "amd") << what;
      EXPECT_EQ(got[i].group, "AMD driver") << what;
      EXPECT_EQ(got[i].label, got[i].id == "amd:chill" ? "AMD Radeon Chill" : "AMD Radeon Anti-Lag");
      EXPECT_EQ(got[i].state, want[i].state) << what << " " << got[i].detail;
      EXPECT_EQ(got[i].detail, want[i].detail) << what;
      EXPECT_EQ(got[i].now, want[i].now) << what;
    }
  }
};

// This is a plain pointer, which is why the cases wrap the next piece in std::string before they
// join them.
const char* kDamaged = "Tavrin's record of the original value is damaged (";
const std::string kAmdCheck = "), so it will not guess. Check Radeon Anti-Lag in AMD Software.";

TEST_F(AntiLagReplay, ThePreviewReadsOneSessionAndChangesNothing) {
  ReplayContext ctx;
  EXPECT_TRUE(replay_amd_antilag_snapshot(true, ctx).empty());  // no snapshot, no row

  struct Case {
    const char* what;
    std::string file;
    bool anti_lag, chill;
    // nullptr when no method is to fail.
    const char* failing;  // an ADLX method that fails
    std::vector<Row> rows;
  };
  Json other_card = snapshot(false, true);
  // radeon() sets up device 0x747e, so 0x73bf makes the record belong to another card.
  other_card["adapter"]["device_id"] = "0x73bf";
  Json null_revision = snapshot(false, true);
  // A null field in the record says nothing about the card, so it must neither match nor reject
  // it.
  null_revision["adapter"]["revision_id"] = nullptr;
  Json schema2 = snapshot(false);
  schema2["schema_version"] = 2;
  // The setting the older build made is Anti-Lag on. A prior of off with Anti-Lag on now would be
  // restored, and off now is already back; a prior of on that reads off was changed by someone
  // else. A record that is damaged or from another card gives a single Anti-Lag row, even if it
  // also names Chill. When Chill cannot be read, Anti-Lag is held back too, unless it is already
  // off.
  const std::vector<Case> cases = {
      {"another schema",
       schema2.dump(),
       true,
       false,
       nullptr,
       {{"amd:anti_lag", REVIEW, kDamaged + std::string("snapshot schema 2 unsupported") + kAmdCheck}}},
      {"not JSON",
       "{",
       true,
       false,
       nullptr,
       {{"amd:anti_lag", REVIEW, kDamaged + std::string("snapshot file is corrupt") + kAmdCheck}}},
      {"another card",
       other_card.dump(),
       true,
       false,
       nullptr,
       {{"amd:anti_lag", REVIEW,
         "Tavrin's record belongs to a different graphics card, so it will not apply it. Check Radeon "
         "Anti-Lag in AMD Software."}}},
      {"Anti-Lag unreadable",
       snapshot(false, true).dump(),
       true,
       false,
       "anti_lag.IsEnabled",
       {{"amd:anti_lag", FAILED, UNREADABLE}}},
      {"turned off since",
       snapshot(true).dump(),
       false,
       false,
       nullptr,
       {{"amd:anti_lag", CHANGED, CHANGED_TEXT, "off"}}},
      {"both to restore, a null field not compared",
       null_revision.dump(),
       true,
       false,
       nullptr,
       {{"amd:anti_lag", WOULD_RESTORE, "Tavrin will turn it back off."},
        {"amd:chill", WOULD_RESTORE,
         "Tavrin will turn it back on (turning Anti-Lag on had turned it off)."}}},
      {"both back",
       snapshot(false, true).dump(),
       false,
       true,
       nullptr,
       {{"amd:anti_lag", ALREADY, "Already back to its original value (off)."},
        {"amd:chill", ALREADY, "Already back on, as it was before."}}},
      {"Chill unreadable",
       snapshot(false, true).dump(),
       true,
       false,
       "chill.IsEnabled",
       {{"amd:anti_lag", FAILED,
         "Tavrin restores Anti-Lag and Radeon Chill together, and Chill cannot be read right now, so nothing "
         "was changed and the record was kept."},
        {"amd:chill", FAILED, UNREADABLE}}},
      {"Chill unreadable, Anti-Lag back",
       snapshot(false, true).dump(),
       false,
       false,
       "chill.IsEnabled",
       {{"amd:anti_lag", ALREADY, "Already back to its original value (off)."},
        {"amd:chill", FAILED, UNREADABLE}}},
      {"no Chill in the record",
       snapshot(false).dump(),
       true,
       false,
       nullptr,
       {{"amd:anti_lag", WOULD_RESTORE, "Tavrin will turn it back off."}}},
  };
  for (const Case& c : cases) {
    put(amd::snap_path(), c.file);
    radeon(c.anti_lag, c.chill);
    // The failure is set only around this one replay and cleared right after it, so the next case
    // starts with a working driver.
    if (c.failing) gpuc::fail_adlx(c.failing, 1);
    expect_rows(replay_amd_antilag_snapshot(true, ctx), c.rows, c.what);
    if (c.failing) gpuc::fail_adlx(c.failing, 0);
    EXPECT_TRUE(there(amd::snap_path())) << c.what;
    // The list of writes is not cleared between cases, so it must stay empty over the whole loop.
    EXPECT_TRUE(gpuc::adlx_calls().writes.empty()) << c.what;
    expect_torn_down();
  }
}

TEST_F(AntiLagReplay, ARunRestoresBothThroughTheRevert) {
  ReplayContext ctx;
  put(amd::snap_path(), snapshot(false, true).dump());
  // The state the older build left behind: Anti-Lag on and, as a result, Chill off.
  radeon(true, false);
  expect_rows(
      replay_amd_antilag_snapshot(false, ctx),
      {{"amd:anti_lag", RESTORED, "Turned it back off."}, {"amd:chill", RESTORED, "Turned it back on."}},
      "restored");
  // Both switches are read from the simulated card, since the rows alone would not prove that the
  // driver changed.
  EXPECT_FALSE(gpuc::amd_adapters().at(0).anti_lag);
  EXPECT_TRUE(gpuc::amd_adapters().at(0).chill);
  EXPECT_FALSE(there(amd::snap_path()));
  expect_torn_down();

  // Both already back: the run consumes the snapshot and writes nothing.
  put(amd::snap_path(), snapshot(false, true).dump());
  // The restore above has already logged writes, so only a growing count would show a new one.
  const std::size_t writes = gpuc::adlx_calls().writes.size();
  expect_rows(replay_amd_antilag_snapshot(false, ctx),
              {{"amd:anti_lag", ALREADY, "Already back to its original value (off)."},
               {"amd:chill", ALREADY, "Already back on, as it was before."}},
              "already");
  EXPECT_EQ(gpuc::adlx_calls().writes.size(), writes);
  EXPECT_FALSE(there(amd::snap_path()));

  // A revert the driver refuses keeps the record; a row already back keeps its text.
  put(amd::snap_path(), snapshot(false, true).dump());
  // Anti-Lag is already off as recorded, while Chill is off although the record says on, so only
  // Chill needs a write.
  radeon(false, false);
  gpuc::fail_adlx("chill.SetEnabled", 1);
  const std::vector<RestoreItem> rows = replay_amd_antilag_snapshot(false, ctx);
  gpuc::fail_adlx("chill.SetEnabled", 0);
  // Both rows are read by index below, so their number has to be certain first.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].state, ALREADY);
  EXPECT_EQ(rows[1].state, FAILED);
  EXPECT_EQ(rows[1].detail.rfind("Tavrin could not restore it (", 0), 0u) << rows[1].detail;
  // One row that failed is enough to keep the whole record, since it is still needed for another
  // try.
  EXPECT_TRUE(there(amd::snap_path()));
  expect_torn_down();
}

TEST_F(AntiLagReplay, WithoutTheRuntimeTheRecordIsKept) {
  // Taking the ADLX library out of the simulated system folder stands for a machine without the
  // AMD runtime.
  ASSERT_EQ(platform::files().delete_file("C:\\Windows\\System32\\amdadlx64.dll"), 0u);
  put(amd::snap_path(), snapshot(false, true).dump());
  // The record also names Chill, yet one row is enough because neither setting can be checked.
  expect_rows(replay_amd_antilag_snapshot(false, ReplayContext{}),
              {{"amd:anti_lag", REVIEW,
                "The AMD driver is not available now, so this setting cannot be checked. Tavrin kept its "
                "record."}},
              "no runtime");
  EXPECT_TRUE(there(amd::snap_path()));
}

}  // namespace
}  // namespace tavrin::protect::restore_everything
