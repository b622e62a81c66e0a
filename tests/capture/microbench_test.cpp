// The micro-benchmarks: direction-aware percent change, the noise estimate
// over quick suites, which probes a full suite runs, and the failure values
// of the instruments that reach outside the process.
#include "capture/microbench.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/sim_fixture.h"
#include "support/stepping_clock.h"
#include "tavrin/platform/sim/network_control.h"
#include "tavrin/platform/sim/system_control.h"

namespace tavrin::capture::microbench {
namespace {

namespace sim = tavrin::platform::sim;

// Checks the micro-benchmark figures and the conditions under which they are taken. Percent change
// and noise thresholds are tested on plain numbers, while the suite tests inject instruments
// through counted, whose counter shows whether the heavy probes ran. Free memory and power state
// are set on the simulated PC before a suite is run. Instruments that depend on a capture tool or
// the network are given failing sources to show what they answer then. The frame capture hook is
// shared state, so the test that replaces it puts the earlier one back.
TEST(Microbench, PercentChangeFollowsEachMetricsDirection) {
  // Latency improves downwards, so the sign is turned: 20 to 25 is 25 % worse and gives -25.
  EXPECT_EQ(pct_change("net_latency", 20, 25), -25.0);
  EXPECT_EQ(pct_change("cpu", 100, 103), 3.0);
  // A zero or absent earlier value leaves nothing to divide by, and the change is reported as 0.0.
  EXPECT_EQ(pct_change("mem_bw", 0, 12), 0.0);
  EXPECT_EQ(pct_change("fps", std::nullopt, 12), 0.0);
  EXPECT_EQ(pct_change("net", 20, 15), 25.0);
  // Going from -50 to -40 is a rise of 10 on a base of 50. Dividing by the signed value would turn
  // this gain into a loss.
  EXPECT_EQ(pct_change("responsiveness", -50, -40), 20.0);  // against |before|
}

// The threshold is twice the variation in percent, with a floor of 3.0, so steady metrics still
// need a visible change.
TEST(Microbench, NoiseRecordFloorsAndScalesTheThreshold) {
  const Json flat = noise_record({Json{{"cpu", 100}}, Json{{"cpu", 100}}, Json{{"cpu", 100}}});
  EXPECT_EQ(flat["cpu"], (Json{{"mean", 100.0}, {"stdev", 0.0}, {"threshold_pct", 3.0}}));
  // 97.5 and 102.5: stdev 2.5 on a mean of 100, a 2.5 % variation.
  const Json spread = noise_record({Json{{"mem_bw", 97.5}}, Json{{"mem_bw", 102.5}}});
  EXPECT_EQ(spread["mem_bw"]["threshold_pct"], 5.0);
  // The deviation is divided by n, not n - 1; the latter would give about 3.54 for these two
  // values.
  EXPECT_EQ(spread["mem_bw"]["stdev"], 2.5);
  // Fewer than two numbers (a truth value is none): the single value, floor 3.0.
  const Json one = noise_record({Json{{"responsiveness", 80.0}}, Json{{"responsiveness", true}}});
  EXPECT_EQ(one["responsiveness"], (Json{{"mean", 80.0}, {"stdev", 0.0}, {"threshold_pct", 3.0}}));
  // A metric that appears in none of the suites still gets an entry, with a mean of 0.
  EXPECT_EQ(one["cpu"]["mean"], 0);
}

// The light instruments return fixed values, and the two heavy ones also count their calls in
// `heavy`, which must outlive the returned instruments.
SuiteInstruments counted(int& heavy) {
  SuiteInstruments s;
  s.cpu = [] { return 100.0; };
  s.mem_bw = [] { return 10.0; };
  s.responsiveness = [] { return 90.0; };
  s.disk_iops = [&heavy] {
    ++heavy;
    return 5000.0;
  };
  s.net_latency = [&heavy] {
    ++heavy;
    return 12.0;
  };
  return s;
}

class MicrobenchSuite : public testing::SimTest {};

TEST_F(MicrobenchSuite, FullSuiteAddsHeavyProbesOnlyWhenAllowed) {
  int heavy = 0;
  platform::sim::set_available_memory(sim().root(), 8'000'000'000ull);
  const Json full = suite(false, counted(heavy));
  EXPECT_TRUE(full.contains("disk_iops") && full.contains("net_latency"));
  // One call for each of the two heavy probes. The total is checked again at the end, where an
  // unchanged 2 proves that no later suite ran them, even unreported.
  EXPECT_EQ(heavy, 2);
  EXPECT_FALSE(suite(true, counted(heavy)).contains("disk_iops"));

  // Little free memory or running on battery: no heavy probes.
  platform::sim::set_available_memory(sim().root(), 1'000'000'000ull);
  const Json pressed = suite(false, counted(heavy));
  EXPECT_FALSE(pressed.contains("disk_iops") || pressed.contains("net_latency"));
  // Memory goes back to plenty first, so that battery power is the one remaining reason to leave
  // the heavy probes out.
  platform::sim::set_available_memory(sim().root(), 8'000'000'000ull);
  platform::SystemPowerStatus battery;
  // Zero is the Windows value for a disconnected mains supply.
  battery.ac_line_status = 0;
  battery.battery_flag = 1;
  battery.battery_life_percent = 60;
  platform::sim::set_power_status(sim().root(), battery);
  const Json unplugged = suite(false, counted(heavy));
  EXPECT_FALSE(unplugged.contains("disk_iops") || unplugged.contains("net_latency"));
  EXPECT_EQ(heavy, 2);
}

TEST_F(MicrobenchSuite, NoiseRunsAtLeastTwoPassesAndPropagatesARefusal) {
  int heavy = 0, passes = 0;
  const Json noise = measure_noise(
      1, [&] { ++passes; }, counted(heavy));
  // One requested pass is raised to two, because a spread needs at least two values. The check
  // runs once per pass, so it doubles as the pass counter.
  EXPECT_EQ(passes, 2);
  EXPECT_EQ(noise["cpu"]["threshold_pct"], 3.0);
  // Noise is estimated from quick suites, so the heavy probes stay untouched.
  EXPECT_EQ(heavy, 0);
  passes = 0;
  EXPECT_THROW(measure_noise(
                   3,
                   [&] {
                     if (++passes == 2) throw std::invalid_argument("A game started.");
                   },
                   counted(heavy)),
               std::invalid_argument);
  // The refusal in the second pass ends the measurement, and the third pass is not started.
  EXPECT_EQ(passes, 2);
}

TEST_F(MicrobenchSuite, OutsideInstrumentsAnswerTheirFailureValue) {
  const FrameCapture unqualified = [](const CaptureRequest&) {
    CaptureResult r;
    r.captured = true;
    r.metrics = Json{{"fps_avg", 144.0}, {"fps_p1", 90.0}};  // finished, but not qualified evidence
    return r;
  };
  // The setter returns the hook it replaces, which is kept to be reinstated below.
  const FrameCapture before = set_frame_capture(unqualified);
  EXPECT_EQ(frame_metrics(), Json::object());
  EXPECT_EQ(frame_fps(1), 0.0);
  try {
    // Unlike frame_fps, which answers 0.0, smoothness raises an error when there is no qualified
    // capture.
    frame_smoothness(1);
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "No valid frame measurement was captured.");
  }
  // An exception in the capture tool is absorbed as well and becomes the same 0.0.
  set_frame_capture([](const CaptureRequest&) -> CaptureResult { throw std::runtime_error("tool gone"); });
  EXPECT_EQ(frame_fps(1), 0.0);
  set_frame_capture(before);

  // The network instrument measures the resolver on port 443: its mean
  // connect time, and 0.0 when every connect failed.
  {
    testing::ScopedSteppingClock stepping;
    sim::set_latency_targets(sim().root(), {{"1.1.1.1", 443, 14.5, {}}});
    EXPECT_EQ(net_latency(), 14.5);
    // Ten connects of 14.5 ms, each with a 50 ms pause, make 645 ms on the stepping clock.
    EXPECT_EQ(stepping.clock().elapsed_ns(), std::int64_t{10} * (14'500'000 + 50'000'000));
    // With the target now on port 80, nothing answers on 443 and each connect uses up its full 1.5
    // s timeout.
    sim::set_latency_targets(sim().root(), {{"1.1.1.1", 80, 14.5, {}}});
    EXPECT_EQ(net_latency(), 0.0);
    // The clock is not reset between the two measurements, so the expected time is the first 0.645
    // s plus ten times 1.55 s.
    EXPECT_EQ(stepping.clock().elapsed_ns(),
              std::int64_t{10} * (14'500'000 + 50'000'000) + std::int64_t{10} * (1'500'000'000 + 50'000'000));
  }
}

TEST_F(MicrobenchSuite, TimedInstrumentsMeasureThisMachine) {
  // Real work gives figures that vary with the machine, so just lower bounds can be checked.
  EXPECT_GE(cpu_throughput(20), 4.0);  // at least one batch of 4000
  EXPECT_GT(memory_bandwidth(4), 0.0);
}

}  // namespace
}  // namespace tavrin::capture::microbench
