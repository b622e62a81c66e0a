// Whole-machine CPU, memory and GPU between two watcher ticks on a simulated
// PC: the first sample measures only memory, a short continuous window
// measures all three, a long gap or a clock that ran backwards restarts the
// windows (and rests the GPU for a minute), and a GPU reading without 3D rows
// or over too short a window is null.
#include "observe/resource_sampling.h"

#include <gtest/gtest.h>

#include "support/sim_fixture.h"
#include "tavrin/platform/sim/pdh_control.h"
#include "tavrin/platform/sim/time_control.h"

namespace tavrin::observe {
namespace {

namespace pc = platform::sim::pdh_control;

class ResourceSamplerTest : public testing::SimTest {
 protected:
  void SetUp() override {
    testing::SimTest::SetUp();
    platform::sim::clock_control().set_manual(true);
  }
  void advance(double s) { platform::sim::clock_control().advance_ns(static_cast<std::int64_t>(s * 1e9)); }
};

TEST_F(ResourceSamplerTest, TheFirstSampleMeasuresOnlyMemoryAndTheNextOneEverything) {
  SystemResourceSampler s;
  ResourceSample first = s.sample();
  EXPECT_FALSE(first.cpu_pct);
  EXPECT_FALSE(first.gpu_pct);
  ASSERT_TRUE(first.memory_pct);
  EXPECT_GT(*first.memory_pct, 0.0);
  EXPECT_LT(*first.memory_pct, 100.0);
  advance(3.0);
  ResourceSample second = s.sample();
  ASSERT_TRUE(second.cpu_pct);
  EXPECT_GE(*second.cpu_pct, 0.0);
  EXPECT_LE(*second.cpu_pct, 100.0);
  ASSERT_TRUE(second.gpu_pct);
  EXPECT_GT(*second.gpu_pct, 0.0);
  EXPECT_NEAR(second.ts - first.ts, 3.0, 1e-6);
  EXPECT_EQ(second.to_json().size(), 4u);

  // A 25 s gap: no CPU window, and the GPU warms up again.
  advance(25.0);
  ResourceSample gap = s.sample();
  EXPECT_FALSE(gap.cpu_pct);
  EXPECT_FALSE(gap.gpu_pct);
  EXPECT_TRUE(gap.memory_pct);
  advance(3.0);
  ResourceSample after = s.sample();
  EXPECT_TRUE(after.cpu_pct);
  EXPECT_TRUE(after.gpu_pct);

  // A reused sampler starts over.
  s.close();
  advance(3.0);
  EXPECT_FALSE(s.sample().cpu_pct);
}

TEST_F(ResourceSamplerTest, AClockThatRanBackwardsRestsTheGpuForAMinute) {
  double mono = 1000.0, wall = 1.8e9;
  ResourceSources src;
  src.clock = [&] { return mono; };
  src.wall_clock = [&] { return wall; };
  SystemResourceSampler s(src);
  auto step = [&](double to, double by) {
    mono = to;
    wall += by;
    advance(by);
    return s.sample();
  };
  s.sample();
  EXPECT_TRUE(step(1003.0, 3.0).gpu_pct);
  EXPECT_FALSE(step(990.0, 3.0).gpu_pct);  // backwards: GPU rests until 1050
  for (double t : {1005.0, 1020.0, 1035.0, 1049.0}) EXPECT_FALSE(step(t, 15.0).gpu_pct) << t;
  EXPECT_FALSE(step(1051.0, 2.0).gpu_pct);  // rest over: the first collect warms up
  EXPECT_TRUE(step(1054.0, 3.0).gpu_pct);
}

TEST_F(ResourceSamplerTest, AGpuReadingWithoutRowsOrOverAShortWindowIsNull) {
  {
    pc::script("\\GPU Engine(*)\\Utilization Percentage",
               {pc::Tick{{{"pid_1_luid_0x0_0x1_phys_0_eng_1_engtype_Copy", 12.0}}}});
    SystemResourceSampler s;
    s.sample();
    advance(3.0);
    auto r = s.sample();
    EXPECT_FALSE(r.gpu_pct);  // no 3D engine row: nothing measured
    EXPECT_TRUE(r.cpu_pct);
    pc::script("\\GPU Engine(*)\\Utilization Percentage", {});
  }
  {
    SystemResourceSampler s;
    s.sample();
    advance(3.0);
    ASSERT_TRUE(s.sample().gpu_pct);
    advance(0.05);
    EXPECT_FALSE(s.sample().gpu_pct);
  }
  {
    SystemResourceSampler s;
    s.sample();
    advance(3.0);
    ASSERT_TRUE(s.sample().gpu_pct);
    pc::fail_collect(0xC0000BBA, 1);  // a GPU failure rests it for a minute
    advance(3.0);
    EXPECT_FALSE(s.sample().gpu_pct);
    for (int i = 0; i < 3; ++i) {
      advance(15.0);
      EXPECT_FALSE(s.sample().gpu_pct);
    }
    advance(15.0);
    EXPECT_FALSE(s.sample().gpu_pct);  // warms up again
    advance(3.0);
    EXPECT_TRUE(s.sample().gpu_pct);
  }
}

}  // namespace
}  // namespace tavrin::observe
