// The self-overhead meter: a baseline long enough for the counter's quantum,
// an upper bound instead of a measured zero, the cycle source refused on a
// broken clock, and a baseline rebuilt when a child's cost is missing.
#include "capture/self_meter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/log_hook.h"
#include "observe/child_cpu.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/sim/registry_control.h"
#include "tavrin/platform/sim/system_control.h"
#include "tavrin/platform/sim/time_control.h"

namespace tavrin::capture::self_meter {
namespace {

namespace sim = platform::sim;
using std::chrono::milliseconds;

// CPU seconds the test sets, with a fixed quantum.
class DrivenCpu : public CpuTimeSource {
 public:
  // The source keeps the pointer without owning it and reads through it on each call. The test
  // charges CPU by assigning to its variable, which must outlive the meter.
  DrivenCpu(double* seconds, double quantum) : seconds_(seconds), quantum_(quantum) {}
  std::string name() const override { return "driven"; }
  double quantum_s() const override { return quantum_; }
  std::string source() const override { return "driven CPU"; }
  bool biased_low() const override { return false; }
  std::optional<double> cpu_seconds() override { return *seconds_; }

 private:
  double* seconds_;
  double quantum_;
};

class SelfMeterTest : public tavrin::testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    // With a manual clock no time passes between two readings unless advance_s moves it, so the
    // elapsed seconds in the messages are exact.
    sim::clock_control().set_manual(true);
  }
  void set_mhz(std::uint32_t mhz) {
    sim::RegistryControl(sim().root())
        .poke(platform::RootKey::local_machine, "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", "~MHz",
              platform::reg::dword_value(mhz));
  }
  // The cast drops anything below a whole millisecond.
  void advance_s(double s) { sim::clock_control().advance(milliseconds(static_cast<long long>(s * 1000))); }
};

TEST_F(SelfMeterTest, TheFallbackSourceBuildsABaselineLongEnoughForItsQuantum) {
  set_mhz(50);
  // The processor count sets the baseline. One quantum of 0.015625 s spread over 16 processors for
  // T seconds is 1.5625 / (16 * T) percent of the machine, and that falls to 0.025 at T = 3.90625,
  // reported as 3.906.
  sim::set_machine_size(sim().root(), 16, 16ull << 30);
  SelfMeter meter;
  const SelfMeterReading first = meter.read();
  EXPECT_EQ(first.cpu_min_baseline_s, 3.906);
  EXPECT_TRUE(first.cpu_source_biased_low);
  EXPECT_EQ(first.cpu_clock_quantum_s, 0.015625);
  EXPECT_EQ(first.cpu_clock_source, "GetProcessTimes (quantum from GetSystemTimeAdjustment)");
  EXPECT_EQ(
      *first.cpu_source_fallback_reason,
      "~MHz reported 50, outside the plausible band; refusing to scale overhead by a broken denominator");
  // One reading has nothing to be compared with. It opens the baseline and gives the reason for
  // having no figure yet.
  EXPECT_FALSE(first.available);
  EXPECT_EQ(*first.reason,
            "building the 3.9 s CPU baseline — what 15.625 ms clock granularity needs to resolve 0.0250 pp "
            "(0.0 s so "
            "far)");
  ASSERT_TRUE(first.rss_mb);
  advance_s(2.0);
  EXPECT_EQ(*meter.read().reason,
            "building the 3.9 s CPU baseline — what 15.625 ms clock granularity needs to resolve 0.0250 pp "
            "(2.0 s so "
            "far)");
  EXPECT_EQ(*meter.read().cpu_source_fallback_reason, *first.cpu_source_fallback_reason);
  // The total is now 4.0 s, just past 3.906 s. One quantum then weighs 1.5625 / 64, about 0.0244
  // points, which is inside the limit checked below.
  advance_s(2.0);
  const SelfMeterReading ready = meter.read();
  EXPECT_TRUE(ready.available);
  EXPECT_LE(*ready.cpu_pct_resolution_pp, 0.025);
  EXPECT_TRUE(ready.read_bytes_delta);
}

TEST_F(SelfMeterTest, TheCycleSourceUsesTheMinimumWindow) {
  SelfMeter meter;
  const SelfMeterReading r = meter.read();
  // No clock rate is set here, so the default machine's plausible one lets the cycle source stand.
  // Its window is the fixed minimum and owes nothing to a tick length.
  EXPECT_EQ(r.cpu_min_baseline_s, 2.0);
  EXPECT_FALSE(r.cpu_source_biased_low);
  EXPECT_FALSE(r.cpu_source_fallback_reason);
  EXPECT_EQ(r.cpu_clock_source.rfind("QueryProcessCycleTime / HKLM ~MHz ", 0), 0u) << r.cpu_clock_source;
  EXPECT_EQ(*r.reason,
            "building the 2.0 s CPU baseline — the meter's minimum averaging window (0.0 s so far)");
  // Without a fallback the key is left out of the JSON and not written as null.
  EXPECT_FALSE(Json(r).contains("cpu_source_fallback_reason"));
}

TEST_F(SelfMeterTest, OneProcessorCapsTheBaselineAndLogsItOnce) {
  set_mhz(50);
  // With a single processor the same sum asks for 1.5625 / 0.025 = 62.5 s, which is over the cap
  // of 60 s.
  sim::set_machine_size(sim().root(), 1, 16ull << 30);
  int capped = 0;
  // The sink goes in before the meter is built, so a message logged during construction is counted
  // as well.
  const core::log_hook::Sink previous = core::log_hook::set_sink([&](const core::log_hook::Record& rec) {
    if (rec.message.find("capped at 60.0 s") != std::string::npos) ++capped;
  });
  SelfMeter meter;
  EXPECT_EQ(meter.min_baseline_s(), 60.0);
  meter.read();
  meter.read();
  // The sink refers to the local counter, so the previous one must be back before this test
  // returns.
  core::log_hook::set_sink(previous);
  EXPECT_EQ(capped, 1);
}

TEST_F(SelfMeterTest, NoChargedCpuIsAnUpperBoundAndTheHistoryStaysNearTheMinimum) {
  double cpu = 10.0;
  SelfMeter meter(CPU_BUDGET_PCT, std::make_unique<DrivenCpu>(&cpu, 0.015625));
  meter.read();
  advance_s(4.0);
  const SelfMeterReading idle = meter.read();
  ASSERT_TRUE(idle.available);
  // The counter didn't move in 4 s. That shows the cost was below what the clock can resolve, not
  // that it was zero, so the measured figure stays empty and the bound is the resolution over
  // those 4 s, rounded to four decimals.
  EXPECT_FALSE(idle.cpu_pct_of_machine);
  EXPECT_EQ(*idle.cpu_pct_upper_bound, std::round(*meter.resolution_pp(4.0) * 1e4) / 1e4);
  EXPECT_EQ(idle.reason->rfind("below the meter's ", 0), 0u) << *idle.reason;
  // The budget is compared with the upper bound, so a cost too small to measure still counts for
  // the most it could have been.
  EXPECT_EQ(budget_reading(idle), idle.cpu_pct_upper_bound);

  // Readings have been taken at 0 and 4 s, and now one follows every second. Until the reading at
  // 4 s is itself old enough to serve as the start, the one at 0 s has to, and the baseline can
  // run well past the minimum.
  for (int i = 0; i < 10; ++i) {
    advance_s(1.0);
    cpu += 0.01;
    const SelfMeterReading r = meter.read();
    ASSERT_TRUE(r.cpu_baseline_s);
    EXPECT_GE(*r.cpu_baseline_s, meter.min_baseline_s());
    // Once the first long gap has aged out, readings a second apart keep the
    // baseline within a second of the minimum instead of growing.
    if (i >= 4) {
      EXPECT_LT(*r.cpu_baseline_s, meter.min_baseline_s() + 1.01) << i;
    }
  }
  const SelfMeterReading busy = meter.read();
  ASSERT_TRUE(busy.cpu_pct_of_machine);
  // Even a measured figure gets a bound above it, because the counter moves in steps and may lag
  // behind the real cost.
  EXPECT_GT(*busy.cpu_pct_upper_bound, *busy.cpu_pct_of_machine);
  EXPECT_EQ(budget_reading(busy), busy.cpu_pct_upper_bound);
  // No reading gives no budget figure, which keeps it distinct from a cost of zero.
  EXPECT_FALSE(budget_reading(std::nullopt));

  // The counter drops from about 10.1 to 1.0. A CPU total can't fall, so the meter reports a reset
  // and not a negative cost.
  cpu = 1.0;
  advance_s(1.0);
  EXPECT_EQ(*meter.read().reason, "cpu counter reset");
}

TEST_F(SelfMeterTest, AChildWithMissingCostDiscardsTheReadingAndRestartsTheBaseline) {
  double cpu = 1.0;
  SelfMeter meter(CPU_BUDGET_PCT, std::make_unique<DrivenCpu>(&cpu, 0.015625));
  meter.read();
  advance_s(5.0);
  // The baseline must be complete before the child is recorded, or the missing figure below could
  // be put down to a meter still warming up.
  ASSERT_TRUE(meter.read().available);
  observe::child_cpu::record(nullptr);  // a child whose times could not be read
  advance_s(1.0);
  const SelfMeterReading lost = meter.read();
  EXPECT_FALSE(lost.available);
  // Not even an upper bound is given, since a child of unknown cost could have used more than any
  // bound worked out from the rest.
  EXPECT_FALSE(lost.cpu_pct_upper_bound);
  EXPECT_FALSE(lost.cpu_includes_children);
  EXPECT_EQ(*lost.reason, "child CPU measurement incomplete; rebuilding the CPU baseline");
  advance_s(1.0);
  const SelfMeterReading next = meter.read();
  // Seven seconds have passed since the first reading, but the baseline started again at the lost
  // one. Keeping the older readings would spread the unknown cost into later figures.
  EXPECT_FALSE(next.available);
  EXPECT_TRUE(next.cpu_includes_children);
  EXPECT_EQ(next.reason->rfind("building the ", 0), 0u) << *next.reason;
}

}  // namespace
}  // namespace tavrin::capture::self_meter
