// What the frame-capture tool's stand-in writes on the default machine, read
// the way the program reads the tool's CSV: through the one column map, for
// both column sets, so the capture paths meet a file they can use.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/csv_record.h"
#include "capture/presentmon.h"
#include "support/presentmon_standin.h"
#include "support/sim_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/known_folders.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/presentmon_control.h"
#include "tavrin/platform/sim/sim.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::capture {
namespace {

namespace pmc = platform::sim::presentmon_control;

// SkylineRally.exe on the default machine (platform/sim/profiles/processes.json):
// about 144 frames a second, no hitch in its first nine seconds.
constexpr std::uint32_t kStandinGamePid = 8344;

// A capture file as the timed capture reads it: the header through the column
// map, then every later line as a record of it.
struct StandinCapture {
  ResolvedHeader header;
  std::size_t rows = 0;
  std::vector<FrameRecord> records;
};

StandinCapture read_standin_capture(std::string_view text) {
  StandinCapture c;
  CsvRecordSplitter splitter;
  const auto header_line = next_line(text);
  if (!header_line) return c;
  c.header = resolve_header(splitter.split(*header_line));
  while (const auto line = next_line(text)) {
    ++c.rows;
    if (auto record = record_from_cells(c.header.keys, splitter.split(*line)))
      c.records.push_back(std::move(*record));
  }
  return c;
}

class StandinCaptureTest : public testing::SimTest {
 protected:
  std::string profile() const override { return platform::sim::default_profile; }
};

TEST_F(StandinCaptureTest, ATimedRunOfEitherColumnSetResolvesThroughTheColumnMapRowForRow) {
  const std::string temp = platform::known_folders().get_temp_path().value;
  testing::mkdirs(temp);
  const std::string file = platform::winpath::join(temp, "__tavrin_pm_standin.csv");
  struct Case {
    pmc::Columns columns;
    std::vector<FrameKey> carried;      // keys the header must give
    std::vector<FrameKey> not_carried;  // keys that set has no column for
  };
  const std::vector<Case> cases = {
      {pmc::Columns::v2,
       {FrameKey::app, FrameKey::pid, FrameKey::frametime_ms, FrameKey::qpc_ms, FrameKey::frame_type,
        FrameKey::gpu_busy_ms, FrameKey::gpu_wait_ms, FrameKey::cpu_busy_ms, FrameKey::until_displayed_ms,
        FrameKey::input_latency_ms},
       {FrameKey::time_s}},
      {pmc::Columns::v1,
       {FrameKey::app, FrameKey::pid, FrameKey::frametime_ms, FrameKey::qpc_ms, FrameKey::time_s,
        FrameKey::until_displayed_ms},
       {FrameKey::frame_type, FrameKey::gpu_busy_ms}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.columns == pmc::Columns::v1 ? "1.x" : "2.x");
    pmc::Output out;
    out.columns = c.columns;
    out.speed = 0;
    pmc::set_output(sim().root(), out);
    constexpr std::uint32_t seconds = 5;
    const testing::PresentMonRun run = testing::run_presentmon(
        sim().root(), testing::presentmon_timed_args(
                          seconds, file, "Tavrin_1_00000000000000000000000000000000", kStandinGamePid));
    ASSERT_EQ(run.exit_code, 0u) << run.err;
    const StandinCapture capture = read_standin_capture(testing::text_of(file).value_or(""));
    ASSERT_TRUE(capture.header.keys) << "the header is unusable";
    for (FrameKey k : c.carried) EXPECT_TRUE(capture.header.columns_available.contains(k)) << key_name(k);
    for (FrameKey k : c.not_carried)
      EXPECT_FALSE(capture.header.columns_available.contains(k)) << key_name(k);
    // Every row is a frame of the target, about five seconds of them.
    EXPECT_EQ(capture.records.size(), capture.rows);
    EXPECT_GE(capture.records.size(), 700u);
    EXPECT_LE(capture.records.size(), 740u);
    for (const FrameRecord& r : capture.records) {
      ASSERT_EQ(r.integer(FrameKey::pid), kStandinGamePid);
      ASSERT_EQ(r.text(FrameKey::app), std::optional<std::string_view>("SkylineRally.exe"));
    }
    const FrameMetrics m = stream_metrics(capture.records, capture.header.columns_available);
    ASSERT_TRUE(m.contains("fps_avg")) << m.dump(1);
    EXPECT_NEAR(m["fps_avg"].get<double>(), 144.0, 3.0);
  }
}

}  // namespace
}  // namespace tavrin::capture
