// The responsiveness benchmark: its records from known samples, the stall
// rule and score model 2, the tier's sample counts, a run's field order with
// and without an observer (one whose calls all raise included), the machine
// readings, and the noise estimate.
#include "capture/benchmark.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/capacity.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/sim/network_control.h"
#include "tavrin/platform/sim/system_control.h"
#include "tavrin/platform/sim/time_control.h"

namespace tavrin::capture::benchmark {
namespace {

// A binary gigabyte (2^30 bytes), used to size the simulated machine. The run's own
// mem_available_gb counts in units of 10^9 instead: further down, 6'500'000'000 bytes reads as
// 6.5.
constexpr std::uint64_t kGB = 1024ull * 1024 * 1024;

// Returns the keys in stored order, so comparing the result with a list checks the field order as
// well as the field set. A new field inserted in the middle of a record fails these tests even if
// every value is right.
std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> k;
  for (const auto& [key, v] : j.items()) k.push_back(key);
  return k;
}

TEST(BenchmarkRecords, PercentileSeriesAndTimerRecord) {
  std::vector<double> ramp;
  for (int i = 0; i < 300; ++i) ramp.push_back(i);
  // The percentile is an actual sample, not an interpolation: for 300 samples the pick is index
  // 297 (0.99 x 300), whereas interpolating over 0.99 x 299 would give 296.01. Empty input gives 0
  // and a single sample is its own percentile.
  EXPECT_DOUBLE_EQ(percentile(ramp, 99), 297.0);
  EXPECT_DOUBLE_EQ(percentile({}, 99), 0.0);
  EXPECT_DOUBLE_EQ(percentile({5}, 99), 5.0);

  std::vector<double> fifty(50, 4.2);
  EXPECT_EQ(downsample(Json(fifty)).size(), 50u);
  EXPECT_TRUE(downsample(Json::array()).empty());
  // Entries that are not numbers are dropped, truth values included, and the rest are rounded to
  // three decimals.
  EXPECT_EQ(downsample(Json::array({1.23456, true, "x", nullptr, 2})), Json::array({1.235, 2.0}));
  std::vector<double> four_hundred;
  for (int i = 0; i < 400; ++i) four_hundred.push_back(i);
  // Above 60 samples the series is cut into 60 buckets of uneven size, each reduced to its mean.
  // With 400 samples a bucket is 6.67 wide, so the first holds six values and the last, starting
  // at 59 x 6.67 = 393.3, holds seven.
  const Json series = downsample(Json(four_hundred));
  ASSERT_EQ(series.size(), 60u);
  EXPECT_DOUBLE_EQ(series[0].get<double>(), 2.5);     // indices 0..5
  EXPECT_DOUBLE_EQ(series[59].get<double>(), 396.0);  // indices 393..399

  std::vector<double> samples(400, 4.2);
  samples[0] = 9.0;  // one late wake-up, outside the 15 % band
  const Json t = timer_record(240, samples);
  EXPECT_EQ(keys_of(t), (std::vector<std::string>{"target_fps", "target_ms", "avg_ms", "p99_ms", "max_ms",
                                                  "jitter_ms", "consistency_pct", "stall_p99_ms", "series_ms",
                                                  "series_frames", "series_bucket"}));
  // The target is 1000 / 240 = 4.1667 ms, so 4.2 ms is inside the band and 399 of 400 samples
  // count: 99.75 %, shown as 99.8. The late sample sorts to index 399, beyond the p99 pick at
  // index 396, so it moves max_ms but leaves the stall at 4.2 - 4.1667 = 0.033.
  EXPECT_EQ(t["target_ms"], 4.167);
  EXPECT_EQ(t["max_ms"], 9.0);
  EXPECT_EQ(t["consistency_pct"], 99.8);
  EXPECT_EQ(t["stall_p99_ms"], 0.033);
  EXPECT_EQ(t["series_frames"], 400);
  EXPECT_EQ(t["series_bucket"], 6.7);
  EXPECT_EQ(timer_record(144, {})["series_bucket"], 0.0);
  EXPECT_EQ(timer_record(144, {})["target_ms"], 6.944);

  // The samples are in milliseconds, as max_ms shows by returning 1.5 unchanged, although the
  // average and p99 are reported in microseconds.
  const Json spin = spin_record({0.0001, 0.0002, 1.5});
  EXPECT_EQ(keys_of(spin), (std::vector<std::string>{"avg_us", "p99_us", "max_ms", "samples"}));
  EXPECT_EQ(spin["max_ms"], 1.5);
  EXPECT_EQ(spin["samples"], 3);
}

TEST(BenchmarkScore, StallRuleAndScoreModelTwo) {
  EXPECT_DOUBLE_EQ(stall_p99_ms({{"p99_ms", 5.0}, {"target_ms", 4.167}}), 5.0 - 4.167);
  EXPECT_DOUBLE_EQ(stall_p99_ms({{"p99_ms", 4.0}, {"target_ms", 4.167}}), 0.0);
  // A recorded stall wins over the one derived from p99 and target, even when it is negative and
  // is then raised to zero; deriving it here would have given 4.833.
  EXPECT_DOUBLE_EQ(stall_p99_ms({{"stall_p99_ms", -0.5}, {"p99_ms", 9.0}, {"target_ms", 4.167}}), 0.0);
  // The truth value is skipped, so the stall is derived after all, with the missing target taken
  // as 0: 5.0 - 0 = 5.0.
  EXPECT_DOUBLE_EQ(stall_p99_ms({{"stall_p99_ms", true}, {"p99_ms", 5.0}}), 5.0)
      << "a truth value is no stall";
  EXPECT_DOUBLE_EQ(stall_p99_ms(Json::object()), 0.0);

  // The cases fit 0.6 x consistency plus a stall part worth 40 points at no stall, 20 at 1 ms and
  // nothing from 2 ms on. The last one derives its stall of 1 ms from p99 and target: 30 + 20 =
  // 50.
  EXPECT_EQ(composite_score({{"consistency_pct", 100}, {"stall_p99_ms", 0}}), 100);
  EXPECT_EQ(composite_score({{"consistency_pct", 87}, {"stall_p99_ms", 2.0}}), 52);    // 52.2
  EXPECT_EQ(composite_score({{"consistency_pct", 87.5}, {"stall_p99_ms", 9.0}}), 52);  // 52.5, ties to even
  EXPECT_EQ(composite_score({{"consistency_pct", 50}, {"p99_ms", 5.167}, {"target_ms", 4.167}}), 50);
}

class Benchmark : public testing::SimTest {
 protected:
  // The capacity profile is remembered outside the fixture, so it is dropped here to keep one
  // test's machine from deciding the sample counts of the next.
  void TearDown() override {
    core::capacity::forget_profile_for_testing();
    SimTest::TearDown();
  }
  // The profile is forgotten last, after both sizes are set, so that the next lookup works from
  // the new machine and not from the one before it.
  void use_machine(int cores, double ram_gb) {
    platform::sim::set_machine_size(sim().root(), cores, static_cast<std::uint64_t>(ram_gb * kGB));
    platform::sim::set_available_memory(sim().root(), static_cast<std::uint64_t>(ram_gb * kGB));
    core::capacity::forget_profile_for_testing();
  }

  // Stages that record what they were asked and answer fixed records.
  std::vector<std::pair<int, int>> timer_calls;
  // The timer stage captures this, so the returned stages must not outlive the fixture. Its
  // samples lie exactly on the target interval, which gives full consistency and no stall, and so
  // a score of 100.
  Stages fixed() {
    Stages s;
    s.timer = [this](int fps, int frames) {
      timer_calls.emplace_back(fps, frames);
      return timer_record(fps, std::vector<double>(10, 1000.0 / fps));
    };
    s.spin = [](double) { return spin_record({0.001, 0.002}); };
    s.network = [] { return Json{{"internet", nullptr}}; };
    return s;
  }
};

TEST_F(Benchmark, TakesTheTiersSampleCounts) {
  struct Case {
    int cores;
    double ram_gb;
    int at240, at144;
  };
  // One core is enough for the lowest counts even with 16 GB, the memory that gives 225 and 150 on
  // four cores.
  for (const Case& c :
       {Case{1, 16, 120, 120}, Case{2, 8, 150, 120}, Case{4, 16, 225, 150}, Case{16, 32, 300, 200}}) {
    use_machine(c.cores, c.ram_gb);
    // The rows share one fixture, so the calls of the previous row must go before this run. The
    // comparison also fixes the order: 240 first, then 144.
    timer_calls.clear();
    run_benchmark(nullptr, fixed());
    EXPECT_EQ(timer_calls, (std::vector<std::pair<int, int>>{{240, c.at240}, {144, c.at144}})) << c.cores;
  }
}

TEST_F(Benchmark, ARunHasTheSameFieldsWithOrWithoutAnObserver) {
  platform::sim::set_available_memory(sim().root(), 6'500'000'000ull);
  const Json plain = run_benchmark(nullptr, fixed());
  EXPECT_EQ(keys_of(plain),
            (std::vector<std::string>{"timestamp", "timer_240", "timer_144", "jitter", "network",
                                      "mem_available_gb", "mem_percent", "cpu_freq_mhz", "score",
                                      "score_version", "cpu_freq_max_mhz"}));
  EXPECT_EQ(plain["score"], 100);
  EXPECT_EQ(plain["score_version"], 2);
  EXPECT_EQ(plain["mem_available_gb"], 6.5);
  EXPECT_GT(plain["cpu_freq_max_mhz"].get<long long>(), 0);

  // The real observer, sampling beside the run: no number of the run moves.
  benchmark_observer::BenchmarkObserver observer;
  Json observed;
  {
    // The inner block ends the observer's scope before anything is compared.
    const benchmark_observer::ObserverScope scope(observer);
    observed = run_benchmark(&observer, fixed());
  }
  EXPECT_EQ(keys_of(observed), keys_of(plain));
  // Only values that the fixed stages determine are compared. The timestamp and the machine
  // readings are checked by key alone.
  for (const char* same : {"timer_240", "timer_144", "jitter", "network", "score"})
    EXPECT_EQ(observed[same], plain[same]);
}

TEST_F(Benchmark, AMachineWithoutAClockReportsZeroAndNoMaximum) {
  platform::sim::set_processor_clock(sim().root(), 0);
  const Json run = run_benchmark(nullptr, fixed());
  // An unreadable clock still yields a current value of 0, but the maximum is left out altogether,
  // so readers must test for the key before using it.
  EXPECT_EQ(run["cpu_freq_mhz"], 0);
  EXPECT_FALSE(run.contains("cpu_freq_max_mhz"));
}

TEST_F(Benchmark, TheRealProbesMeasureTheClock) {
  const Json t = measure_timer_precision(240, 5);
  EXPECT_EQ(t["series_frames"], 5);
  EXPECT_GE(t["avg_ms"].get<double>(), 4.0) << "a sleep lasts at least its interval";
  const Json spin = measure_scheduling_jitter(0.005);
  EXPECT_GT(spin["samples"].get<long long>(), 0);

  // The failure switch belongs to the shared clock control, not to this test's simulated root, so
  // it has to be set back to 0 before the later steps use the clock.
  platform::sim::clock_control().fail_performance_counter(1);
  EXPECT_THROW(measure_timer_precision(240, 2), std::runtime_error);
  // The timer stage is left empty, which makes the run use the real probe. Its failure must come
  // out of run_benchmark rather than turn into a record.
  EXPECT_THROW(run_benchmark(nullptr, Stages{{}, [](double) { return Json(); }, [] { return Json(); }}),
               std::runtime_error);
  platform::sim::clock_control().fail_performance_counter(0);

  Stages s = fixed();
  // The score alone needs just the 240 timer. The earlier probes in this test bypass the recording
  // stage, so timer_calls holds this one call.
  const Json alone = measure_responsiveness_score(s);
  EXPECT_EQ(keys_of(alone), (std::vector<std::string>{"score", "score_version", "measurement_version",
                                                      "timer_240", "elapsed_s"}));
  EXPECT_EQ(alone["measurement_version"], "timer240-paired-v1");
  EXPECT_EQ(timer_calls.size(), 1u);
}

// The whole run on the simulated PC with its real stages: the stand-in netsh,
// PowerShell and ping run as child processes, and a thread drives the manual
// clock so that the probes' sleeps and the spin take no real time.
TEST_F(Benchmark, RunsEndToEndWithTheStandInTools) {
  use_machine(1, 16);  // the minimal tier: 120 samples each
  platform::sim::set_wlan(sim().root(), {platform::sim::SimWlanState::connected, "Wi-Fi", "home-5g", 76, {}});
  platform::sim::set_default_route(sim().root(), "192.168.1.1", 3);
  auto& control = platform::sim::clock_control();
  // Manual mode must be on before the driver starts advancing time. Each step is 0.2 ms, so one
  // 4.167 ms sleep takes about 21 steps, and without the driver the probes would wait on a clock
  // that stands still.
  control.set_manual(true);
  std::jthread driver([&control](std::stop_token stop) {
    while (!stop.stop_requested()) {
      control.advance_ns(200'000);
      std::this_thread::yield();
    }
  });
  const Json run = run_benchmark();
  // The driver is stopped and joined before the clock returns to real time, so no step is applied
  // after the switch.
  driver.request_stop();
  driver.join();
  control.set_manual(false);

  EXPECT_EQ(run["timer_240"]["series_frames"], 120);
  EXPECT_EQ(run["timer_144"]["series_frames"], 120);
  EXPECT_GE(run["timer_240"]["avg_ms"].get<double>(), 4.0);
  EXPECT_GT(run["jitter"]["samples"].get<long long>(), 0);
  const Json& net = run["network"];
  EXPECT_EQ(net["internet"]["attempts"], 100);
  EXPECT_EQ(net["internet"]["loss_pct"], 0.0);
  EXPECT_EQ(net["gateway_ms"], 3);
  EXPECT_EQ(net["wifi"]["signal_pct"], 76);
  // Derived from the signal percentage: 76 / 2 - 100 = -62.
  EXPECT_EQ(net["wifi"]["rssi_dbm"], -62);
  EXPECT_EQ(net["link"]["primary"]["name"], "Ethernet");
  EXPECT_EQ(net["link"]["primary"]["basis"], "owns the default route (gateway 192.168.1.1)");
  EXPECT_EQ(net["load"]["reason"], "load phase not run (load_s = 0)");
  // How the driver's steps interleave with the probes varies between runs, so only the range of
  // the score can be checked.
  EXPECT_GE(run["score"].get<int>(), 0);
  EXPECT_LE(run["score"].get<int>(), 100);
}

TEST(BenchmarkNoise, EstimatesEachGatedMetricAndStopsOnARefusal) {
  int n = 0;
  // The scores run 82, 80, 82 and the timer jitter 0.1, 0.2, 0.3, while the other metrics stay
  // constant. The counter lives outside the lambda, so it carries on into the last check of this
  // test.
  const RunFn varied = [&] {
    ++n;
    return Json{{"score", 80 + 2 * (n % 2)},
                {"timer_240", {{"consistency_pct", 90.0}, {"jitter_ms", 0.1 * n}, {"stall_p99_ms", 0.2}}},
                {"jitter", {{"max_ms", 1.0}}}};
  };
  const Json noise = measure_score_noise(3, {}, varied);
  EXPECT_EQ(keys_of(noise),
            (std::vector<std::string>{"passes", "score_version", "metrics", "mean", "stdev", "threshold"}));
  EXPECT_EQ(noise["passes"], 3);
  EXPECT_EQ(keys_of(noise["metrics"]),
            (std::vector<std::string>{"score", "consistency_pct", "timer_jitter_ms", "stall_p99_ms",
                                      "sched_max_ms"}));
  // No spread at all, so the floor of 2.0 becomes the threshold.
  EXPECT_EQ(noise["metrics"]["consistency_pct"]["threshold"], 2.0);
  EXPECT_EQ(noise["metrics"]["timer_jitter_ms"]["mean"], 0.2);
  // The deviation divides by the number of passes (3), not by one less, which would give 0.1 and a
  // threshold of 0.2.
  EXPECT_EQ(noise["metrics"]["timer_jitter_ms"]["threshold"], 0.163);  // 2 x 0.0816
  // The top-level figures repeat those of the score: mean 81.33, deviation 0.943. Twice that is
  // 1.89, which is below the floor, so the threshold is 2.0.
  EXPECT_EQ(noise["mean"], 81.3);
  EXPECT_EQ(noise["stdev"], 0.94);
  EXPECT_EQ(noise["threshold"], 2.0);

  // One run of the two completes: every floor is its threshold.
  int calls = 0;
  const Json one = measure_score_noise(1, {}, [&] {
    if (++calls == 2) throw std::runtime_error("timer failed");
    return Json{{"score", 77}};
  });
  EXPECT_EQ(one["passes"], 1);
  EXPECT_EQ(one["mean"], 77);
  EXPECT_EQ(one["threshold"], 2.0);
  // The completed run carries no scheduling record, so there is no mean to report; the entry
  // stays, with a null mean and its floor as threshold.
  EXPECT_EQ(one["metrics"]["sched_max_ms"],
            (Json{{"mean", nullptr}, {"stdev", 0.0}, {"floor", 0.5}, {"threshold", 0.5}}));

  int checks = 0;
  EXPECT_THROW(measure_score_noise(
                   3,
                   [&] {
                     // Throwing on the second call shows that the check is made more than once
                     // during an estimate. Its exception ends the whole estimate and reaches the
                     // caller.
                     if (++checks == 2) throw std::runtime_error("a game started");
                   },
                   varied),
               std::runtime_error);
}

}  // namespace
}  // namespace tavrin::capture::benchmark
