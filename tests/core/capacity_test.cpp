/*
 * Pins the rules that turn a machine's processor count and memory into a tier, and the intervals,
 * probe sizes and budgets that go with it. The plain tests hand facts straight to classify, while
 * the CapacityTest cases size a simulated PC and ask the free functions, which read the platform
 * themselves. Those functions share one kept profile, so a new machine size counts only after
 * forget_profile_for_testing. Free memory and power state are not kept and take effect at the next
 * call.
 */
#include "core/capacity.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "log_capture.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/sim/system_control.h"

namespace tavrin::core::capacity {
namespace {

constexpr std::uint64_t GB(double gb) { return static_cast<std::uint64_t>(gb * 1e9); }

// A simulated PC of a chosen size; the kept profile is dropped on both ends so each
// test classifies its own machine.
class CapacityTest : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    forget_profile_for_testing();
  }
  void TearDown() override {
    forget_profile_for_testing();
    SimTest::TearDown();
  }
  // Forgets the profile last, so the next read classifies the new size even when one test walks
  // through several machines. Without free_gb the whole memory counts as free.
  void use_machine(int cores, double ram_gb, std::optional<double> free_gb = std::nullopt) {
    platform::sim::set_machine_size(sim().root(), cores, GB(ram_gb));
    platform::sim::set_available_memory(sim().root(), GB(free_gb.value_or(ram_gb)));
    forget_profile_for_testing();
  }
  // The profile is left alone here, since power is read live and a test may change it in the
  // middle.
  void set_power(std::uint8_t ac_line_status, std::uint8_t battery_flag) {
    platform::SystemPowerStatus p;
    p.ac_line_status = ac_line_status;
    p.battery_flag = battery_flag;
    platform::sim::set_power_status(sim().root(), p);
  }
};

TEST(CapacityClassify, TierTable) {
  struct Case {
    std::optional<int> cores;
    std::optional<double> ram_gb;
    const char* tier;
  };
  // The rows sit on both sides of the limits: 6 processors are "mid" with 8.4 GB and "high" with
  // 8.5, and 8 go from "low" at 4.4 to "mid" at 4.5. The weaker fact decides, so 1 processor with
  // 64 GB stays "minimal".
  const Case cases[] = {
      {2, 3.9, "minimal"},
      {2, 4.0, "low"},
      {4, 16, "mid"},
      {6, 8.4, "mid"},
      {6, 8.5, "high"},
      {16, 2.9, "minimal"},
      {1, 64, "minimal"},
      {8, 4.4, "low"},
      {8, 4.5, "mid"},
      {5, 8.49, "mid"},
      {3, 32, "mid"},
      {std::nullopt, 32, "low"},
      // Unknown memory counts as 8.0 GB: below 8.5 means "mid" even with many processors.
      {16, std::nullopt, "mid"},
  };
  for (const auto& c : cases) {
    SystemFacts f;
    f.logical_processors = c.cores;
    // An absent size must stay unset, because unknown memory has a fallback that a size of 0 would
    // not test.
    if (c.ram_gb) f.total_memory_bytes = GB(*c.ram_gb);
    EXPECT_EQ(classify(f).tier, c.tier)
        << "cores " << c.cores.value_or(-1) << ", GB " << c.ram_gb.value_or(-1);
  }
}

TEST(CapacityClassify, FallbacksAndRounding) {
  auto unknown = classify({});
  EXPECT_EQ(unknown.cores, 2);
  EXPECT_DOUBLE_EQ(unknown.ram_gb, 8.0);
  EXPECT_EQ(unknown.tier, "low");

  SystemFacts f;
  f.logical_processors = 6;
  f.total_memory_bytes = 8'460'000'000;  // rounds to 8.5 but is classified on 8.46
  auto p = classify(f);
  EXPECT_DOUBLE_EQ(p.ram_gb, 8.5);
  EXPECT_EQ(p.tier, "mid");

  f.logical_processors = 0;  // a nonsense count is an unknown one
  EXPECT_EQ(classify(f).cores, 2);
}

TEST(CapacityFloor, ByLogicalProcessors) {
  // The pairs hold both ends of each band: 3 still gives 2000 ms and 4 gives 1500, 7 and 8 part
  // 1500 from 1000, and 11 and 12 part 1000 from 500.
  const std::pair<int, int> cases[] = {{0, 2000}, {3, 2000},  {4, 1500}, {7, 1500},
                                       {8, 1000}, {11, 1000}, {12, 500}, {64, 500}};
  for (auto [cores, floor] : cases) EXPECT_EQ(core_interval_floor_ms(cores), floor) << cores;
}

TEST_F(CapacityTest, KnobsFollowTheTier) {
  struct Case {
    int cores;
    double ram_gb;
    const char* tier;
    double monitor_s, game_watch_s;
    int noise, bench200, telemetry_ms, mem_mb;
    double cap, target;
  };
  const Case cases[] = {
      {1, 16, "minimal", 5, 10, 2, 120, 2000, 16, 0.05, 0.03},
      {2, 8, "low", 4, 8, 2, 120, 2000, 32, 0.05, 0.03},
      {4, 16, "mid", 3, 6, 2, 150, 1500, 48, 0.02, 0.01},
      {16, 32, "high", 3, 5, 3, 200, 500, 48, 0.02, 0.01},
  };
  for (const auto& c : cases) {
    // Free memory is pinned at 12 GB so that mem_mb shows each machine's full probe size and not
    // the cap that little free memory puts on it.
    use_machine(c.cores, c.ram_gb, 12.0);
    SCOPED_TRACE(c.tier);
    EXPECT_EQ(tier(), c.tier);
    // The 0.05 duty cap marks the two weakest rows, so a "minimal" machine must answer true to
    // is_low as well.
    EXPECT_EQ(is_low(), c.cap == 0.05);
    EXPECT_EQ(is_minimal(), std::string(c.tier) == "minimal");
    EXPECT_DOUBLE_EQ(monitor_interval_s(), c.monitor_s);
    EXPECT_DOUBLE_EQ(game_watch_interval_s(), c.game_watch_s);
    EXPECT_EQ(noise_passes(), c.noise);
    EXPECT_EQ(bench_frames(200), c.bench200);
    EXPECT_EQ(telemetry_interval_ms(), c.telemetry_ms);
    EXPECT_EQ(mem_probe_mb(), c.mem_mb);
    EXPECT_DOUBLE_EQ(governor_budget().cap_duty, c.cap);
    EXPECT_DOUBLE_EQ(governor_budget().target_duty, c.target);
  }
}

TEST_F(CapacityTest, BenchFramesNeverBelowTheMinimum) {
  use_machine(16, 32, 12.0);  // "high", factor 1.0
  EXPECT_EQ(bench_frames(0), 120);
  EXPECT_EQ(bench_frames(-50), 120);
  EXPECT_EQ(bench_frames(1000), 1000);
  use_machine(4, 16);  // "mid", factor 0.75: the whole part is kept
  // 401 * 0.75 is 300.75, which is cut to 300 and not rounded to 301.
  EXPECT_EQ(bench_frames(401), 300);
}

TEST_F(CapacityTest, ProbeSizeIsCappedByFreeMemory) {
  // With 16 processors the size climbs through 8, 16, 32 and 48 MB as free memory grows. The tier
  // alone does not settle it: 2 processors with 3.9 GB are "minimal" and get 32, while a single
  // processor gets 16.
  const std::tuple<int, double, double, int> cases[] = {
      {16, 32, 1.2, 8},  {16, 32, 1.9, 16}, {16, 32, 3.9, 32}, {16, 32, 4.0, 48},
      {2, 3.9, 3.9, 32}, {2, 8, 1.49, 8},   {2, 16, 12.0, 32}, {1, 16, 12.0, 16},
  };
  for (auto [cores, ram, free, mb] : cases) {
    use_machine(cores, ram, free);
    EXPECT_EQ(mem_probe_mb(), mb) << cores << " cores, free " << free;
  }
}

TEST_F(CapacityTest, StockMachineReadsFromThePlatform) {
  // The stock simulated PC: 8 cores with 2 threads each and 34.3 GB.
  auto p = capacity::profile();
  EXPECT_EQ(p.cores, 16);
  EXPECT_DOUBLE_EQ(p.ram_gb, 34.3);
  EXPECT_EQ(p.tier, "high");
  EXPECT_FALSE(on_battery());  // a desktop: no battery
  EXPECT_FALSE(under_memory_pressure());
  EXPECT_TRUE(heavy_probes_ok());
}

TEST_F(CapacityTest, LiveStateIsReadAtEveryCall) {
  use_machine(8, 16, 8);
  EXPECT_EQ(tier(), "high");
  set_power(1, 8);  // plugged in, charging
  EXPECT_FALSE(on_battery());
  EXPECT_TRUE(heavy_probes_ok());

  set_power(0, 1);  // unplugged
  EXPECT_TRUE(on_battery());
  EXPECT_FALSE(heavy_probes_ok());

  // Back on mains, so that low memory is the one reason left for refusing heavy probes.
  set_power(1, 1);
  platform::sim::set_available_memory(sim().root(), GB(1.4));
  EXPECT_TRUE(under_memory_pressure());
  EXPECT_FALSE(heavy_probes_ok());
  EXPECT_EQ(mem_probe_mb(), 8);

  // The classification itself is kept: the machine's size is read once.
  platform::sim::set_machine_size(sim().root(), 2, GB(2));
  // A fresh classification of 2 processors and 2 GB would give "minimal"; "high" shows that the
  // kept profile answered.
  EXPECT_EQ(tier(), "high");
}

TEST_F(CapacityTest, UnknownPowerStateIsNotBattery) {
  // Battery use needs both a definite unplugged reading and a battery known to be present; each
  // pair here lacks one of them.
  set_power(255, 1);  // a battery, charger state unknown
  EXPECT_FALSE(on_battery());
  set_power(0, 128);  // no battery at all
  EXPECT_FALSE(on_battery());
  set_power(0, 255);  // battery state unknown
  EXPECT_FALSE(on_battery());
}

TEST_F(CapacityTest, MinimalMachineSkipsHeavyProbes) {
  use_machine(2, 3.9, 3.0);
  EXPECT_TRUE(is_minimal());
  EXPECT_FALSE(heavy_probes_ok());
}

TEST_F(CapacityTest, ProfileIsComputedAndLoggedOnce) {
  // The capture must stand before the first profile read, since that read is what writes the
  // message.
  testing::LogCapture log;
  use_machine(6, 8.5);
  EXPECT_EQ(capacity::profile().tier, "high");
  EXPECT_EQ(capacity::profile().cores, 6);
  EXPECT_EQ(tier(), "high");
  auto messages = log.messages();
  // Three reads follow one forget, so a second message would mean that the machine was classified
  // again.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "Capacity tier: high (6 logical cores, 8.5 GB RAM)");
  EXPECT_EQ(log.records()[0].level, log_hook::Level::info);
}

}  // namespace
}  // namespace tavrin::core::capacity
