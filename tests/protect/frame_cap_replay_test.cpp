// Restore everything's replay of an older build's nvidia_frl_snapshot.json:
// the frame cap's one reader judges the file, the preview says what a run
// would do, and a run goes through the frame cap's older-snapshot revert.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/safe_write.h"
#include "gpu/frame_cap.h"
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

namespace cap = tavrin::gpu::frame_cap;
namespace nvs = tavrin::gpu::nvidia_settings;
namespace gpuc = tavrin::platform::sim::gpu_control;

// The snapshot file and the simulated driver are the shared state here. A test writes a record
// with put, sets the driver's value, replays, then checks the row, the driver and whether the file
// is still there.
class FrameCapReplay : public testing::SimTest {
 protected:
  // The simulated PC has to exist before the NVIDIA settings module is reset, and TearDown mirrors
  // this by resetting before the simulation goes. State held by that module therefore does not
  // pass from one test to the next.
  void SetUp() override {
    SimTest::SetUp();
    nvs::reset_for_testing();
  }
  void TearDown() override {
    nvs::reset_for_testing();
    SimTest::TearDown();
  }
  // Uses the path the frame cap module itself gives, so the test and the reader cannot differ
  // about where the record lives. A second call replaces the earlier file.
  static void put(const Json& doc) {
    core::safe_write::write_bytes(cap::snap_path(), doc.dump(), core::safe_write::Fsync::off, true);
  }
  static bool there() { return platform::files().get_file_attributes(cap::snap_path()).ok(); }
};

TEST_F(FrameCapReplay, ThePreviewAndTheRunAgreeWithTheRevert) {
  ReplayContext ctx;
  EXPECT_TRUE(replay_nvidia_frame_cap_snapshot(true, ctx).empty());  // no snapshot, no row

  // A record that passes the reader's checks: the setting was 60 before and Tavrin asked for 141.
  // The card name has to match the simulated PC's card, or the later cases would end as "another
  // card".
  const Json base = {{"schema_version", 1},
                     {"setting_id", 277041154},
                     {"gpu", "NVIDIA GeForce RTX 4060 Laptop GPU"},
                     {"prior_value", 60},
                     {"requested_fps", 141}};
  struct Case {
    const char* what;
    Json file;
    gpuc::DrsSetting driver;
    ItemState state;
    std::string detail;
  };
  // 141 equals the record's requested_fps, so the driver still holds the cap Tavrin set. That is
  // the condition for a restore.
  const gpuc::DrsSetting capped{0, 141, 0};
  // Works on a copy, so one case cannot alter the next. A key that base lacks, such as
  // prior_state, is added.
  auto with = [&](const char* key, const Json& v) {
    Json d = base;
    d[key] = v;
    return d;
  };
  // In the first four cases the file alone forces REVIEW, though the driver holds the expected
  // 141. In the others the driver's value decides: 60 is the prior, 90 is neither prior nor cap,
  // 141 is the cap. An "absent" prior_state outranks the prior_value of 60 still in the file.
  const std::vector<Case> cases = {
      {"another schema", with("schema_version", 2), capped, REVIEW,
       "Tavrin's record of the original value is damaged (the record's format is not supported), so it will "
       "not "
       "guess. Check Max Frame Rate in NVIDIA Control Panel."},
      {"another setting", with("setting_id", 1), capped, REVIEW,
       "Tavrin's record of the original value is damaged (the record is for a different setting), so it will "
       "not "
       "guess. Check Max Frame Rate in NVIDIA Control Panel."},
      {"no requested cap", with("requested_fps", nullptr), capped, REVIEW,
       "Tavrin's record of the original value is damaged (the cap Tavrin set is not recorded), so it will "
       "not "
       "guess. Check Max Frame Rate in NVIDIA Control Panel."},
      {"another card", with("gpu", "NVIDIA GeForce RTX 3080"), capped, REVIEW,
       "Tavrin's record belongs to a different graphics card (NVIDIA GeForce RTX 3080), so it will not apply "
       "it. "
       "Check Max Frame Rate in NVIDIA Control Panel."},
      {"already back", base, gpuc::DrsSetting{0, 60, 0}, ALREADY,
       "Already back to its original value (60 FPS)."},
      {"changed since", base, gpuc::DrsSetting{0, 90, 0}, CHANGED, CHANGED_TEXT},
      {"would restore", base, capped, WOULD_RESTORE, "Tavrin will put back 60 FPS."},
      {"no cap before", with("prior_state", "absent"), capped, WOULD_RESTORE, "Tavrin will put back no cap."},
  };
  for (const Case& c : cases) {
    put(c.file);
    gpuc::set_drs_setting(nvs::FRL_FPS_ID, c.driver);
    const std::vector<RestoreItem> rows = replay_nvidia_frame_cap_snapshot(true, ctx);
    // Stops the test here on an empty result, since the checks below index the first row.
    ASSERT_EQ(rows.size(), 1u) << c.what;
    EXPECT_EQ(rows[0].id, "nvidia:frame_cap");
    EXPECT_EQ(rows[0].group, "NVIDIA driver");
    EXPECT_EQ(rows[0].label, "NVIDIA Max Frame Rate");
    EXPECT_EQ(rows[0].state, c.state) << c.what;
    EXPECT_EQ(rows[0].detail, c.detail) << c.what;
    EXPECT_TRUE(there()) << c.what;  // a preview keeps the file
    EXPECT_EQ(gpuc::drs_setting(nvs::FRL_FPS_ID), c.driver) << c.what;
  }
  // The last case's file survived its preview, so asking again still gives one row.
  EXPECT_EQ(replay_nvidia_frame_cap_snapshot(true, ctx).size(), 1u);

  // The run: the prior written back through the revert, the file consumed.
  put(base);
  gpuc::set_drs_setting(nvs::FRL_FPS_ID, capped);
  std::vector<RestoreItem> rows = replay_nvidia_frame_cap_snapshot(false, ctx);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].state, RESTORED) << rows[0].detail;
  EXPECT_EQ(rows[0].detail, "Restored to 60 FPS.");
  EXPECT_EQ(gpuc::drs_setting(nvs::FRL_FPS_ID), (gpuc::DrsSetting{0, 60, 0}));
  EXPECT_FALSE(there());

  // Already back: a run consumes the snapshot and writes nothing.
  put(with("prior_predefined", true));
  // No value in the driver counts as the original state here: prior_predefined makes the prior "no
  // cap", even though the record still carries 60.
  gpuc::set_drs_setting(nvs::FRL_FPS_ID, gpuc::DrsSetting{0, std::nullopt, 0});
  rows = replay_nvidia_frame_cap_snapshot(false, ctx);
  EXPECT_EQ(rows[0].detail, "Already back to its original value (no cap).");
  EXPECT_FALSE(there());

  // A restore that does not stick keeps the record.
  put(base);
  gpuc::set_drs_setting(nvs::FRL_FPS_ID, capped);
  // The driver goes on holding 141 after the write. The revert finds this by reading the value
  // back, so the failure text names 141.
  gpuc::set_drs_save_sticks(false);
  rows = replay_nvidia_frame_cap_snapshot(false, ctx);
  EXPECT_EQ(rows[0].state, FAILED);
  EXPECT_EQ(
      rows[0].detail,
      "Tavrin could not restore it (restore did not verify (read back 141) \u2014 snapshot kept. Manual "
      "check: NVIDIA Control Panel > Max Frame Rate.). Its record was kept.");
  // The 60 needed for another try is in this file, so a failed restore must not consume it.
  EXPECT_TRUE(there());
}

class FrameCapReplayNoDriver : public FrameCapReplay {
 protected:
  // Selects a simulated PC without the NVIDIA driver; the rest of the fixture is unchanged.
  std::string profile() const override { return "amd-desktop"; }
};

TEST_F(FrameCapReplayNoDriver, WithoutTheDriverTheRecordIsKept) {
  put(Json{{"schema_version", 1}, {"setting_id", 277041154}, {"prior_value", 60}, {"requested_fps", 141}});
  ReplayContext ctx;
  // A real run, since a preview would keep the file in any case.
  const std::vector<RestoreItem> rows = replay_nvidia_frame_cap_snapshot(false, ctx);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].state, REVIEW);
  EXPECT_EQ(
      rows[0].detail,
      "The NVIDIA driver is not available now, so this setting cannot be checked. Tavrin kept its record.");
  EXPECT_TRUE(there());
}

}  // namespace
}  // namespace tavrin::protect::restore_everything
