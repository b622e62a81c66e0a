// The latency test against the simulated PC's modelled targets: the default
// targets in order, lost and refused attempts, the statistics and their
// rounding, the pause after every attempt on the clock, and the speed test's
// text lines.
#include "net/latency_test.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "net/network_module.h"
#include "support/sim_fixture.h"
#include "support/stepping_clock.h"
#include "tavrin/platform/sim/network_control.h"

namespace tavrin::net::network {
namespace {

namespace sim = tavrin::platform::sim;
using core::Json;

constexpr std::int64_t kMs = 1'000'000;

class LatencyTest : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    stepping_.emplace();
  }
  void TearDown() override {
    stepping_.reset();
    SimTest::TearDown();
  }
  testing::SteppingClock& clock() { return stepping_->clock(); }
  void targets(std::vector<sim::SimLatencyTarget> t) { sim::set_latency_targets(sim().root(), t); }
  std::vector<LatencyTarget> one() { return {{"1.1.1.1", 80, "Cloudflare DNS"}}; }
  Json run_one(int samples) { return run_native_latency_test(one(), samples)["Cloudflare DNS (1.1.1.1)"]; }
  std::optional<testing::ScopedSteppingClock> stepping_;
};

TEST_F(LatencyTest, TheDefaultTargetsAreMeasuredInOrderWithEveryKeyInOrder) {
  targets({{"1.1.1.1", 80, 12.0, {}}, {"8.8.8.8", 80, 14.0, {}}, {"208.67.222.222", 80, 18.0, {}}});
  const Json r = run_native_latency_test();
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"Cloudflare DNS (1.1.1.1)", "Google DNS (8.8.8.8)",
                                            "OpenDNS (208.67.222.222)"}));
  EXPECT_EQ(r["Google DNS (8.8.8.8)"].dump(),
            R"({"host":"8.8.8.8","port":80,"samples":30,"min_ms":14.0,"avg_ms":14.0,"p50_ms":14.0,)"
            R"("p99_ms":14.0,"max_ms":14.0,"jitter_ms":0.0,"loss_pct":0.0})");
  // 30 connects per target, each followed by the 50 ms pause.
  EXPECT_EQ(clock().elapsed_ns(), 30 * ((12 + 50) + (14 + 50) + (18 + 50)) * kMs);
}

TEST_F(LatencyTest, LostAndRefusedAttemptsCountAsLoss) {
  // Every connect refused: the error record, never zeros; the pause still follows each.
  targets({{"1.1.1.1", 80, 12.0, {-1.0}}});
  EXPECT_EQ(run_one(4), (Json{{"error", "All packets lost / host unreachable"}}));
  EXPECT_EQ(clock().elapsed_ns(), 4 * 50 * kMs);
  // An unmodelled target times out on every connect, after the time-out.
  targets({});
  EXPECT_EQ(run_native_latency_test(one(), 2, 1.5)["Cloudflare DNS (1.1.1.1)"],
            (Json{{"error", "All packets lost / host unreachable"}}));
  EXPECT_EQ(clock().elapsed_ns(), 4 * 50 * kMs + 2 * (1500 + 50) * kMs);
  // One of three lost: two samples, a third of them lost.
  targets({{"1.1.1.1", 80, 12.0, {10.0, std::nullopt, 12.0}}});
  const Json r = run_one(3);
  EXPECT_EQ(r["samples"], 2);
  EXPECT_EQ(r["loss_pct"], 33.3);
  EXPECT_EQ(r["min_ms"], 10.0);
  EXPECT_EQ(r["avg_ms"], 11.0);
  EXPECT_EQ(r["jitter_ms"], 1.41);
}

TEST_F(LatencyTest, PercentilesJitterAndRounding) {
  struct Case {
    std::vector<std::optional<double>> series;
    int samples;
    Json min, avg, p50, p99, max, jitter;
  };
  std::vector<std::optional<double>> hundred;
  for (int i = 100; i >= 1; --i) hundred.push_back(i);
  const std::vector<Case> cases = {
      // One success: no spread, every percentile that one time.
      {{7.25}, 1, 7.25, 7.25, 7.25, 7.25, 7.25, 0.0},
      // 100 samples: the 99th percentile is the slowest, the 50th the 51st fastest.
      {hundred, 100, 1.0, 50.5, 51.0, 100.0, 100.0, 29.01},
      {{12.0, 12.0, 13.1}, 3, 12.0, 12.37, 12.0, 13.1, 13.1, 0.64},
      {{12.0, 12.5, 12.55}, 3, 12.0, 12.35, 12.5, 12.55, 12.55, 0.3},
  };
  for (const Case& c : cases) {
    targets({{"1.1.1.1", 80, 12.0, c.series}});
    const Json r = run_one(c.samples);
    SCOPED_TRACE(r.dump());
    EXPECT_EQ(r["samples"], c.samples);
    EXPECT_EQ(r["min_ms"], c.min);
    EXPECT_EQ(r["avg_ms"], c.avg);
    EXPECT_EQ(r["p50_ms"], c.p50);
    EXPECT_EQ(r["p99_ms"], c.p99);
    EXPECT_EQ(r["max_ms"], c.max);
    EXPECT_EQ(r["jitter_ms"], c.jitter);
    EXPECT_EQ(r["loss_pct"], 0.0);
  }
}

TEST_F(LatencyTest, TheSpeedTestIsOneLinePerDefaultTarget) {
  // 30 samples of the three times, ten each.
  targets({{"1.1.1.1", 80, 12.0, {12.0, 12.5, 12.55}}, {"8.8.8.8", 80, 14.0, {-1.0}}});
  NetworkModule module;
  EXPECT_EQ(module.run_speed_test(),
            "Cloudflare DNS (1.1.1.1): min=12.0ms  avg=12.35ms  P99=12.55ms  jitter=0.25ms  loss=0.0%\n"
            "Google DNS (8.8.8.8): ERROR \u2014 All packets lost / host unreachable\n"
            "OpenDNS (208.67.222.222): ERROR \u2014 All packets lost / host unreachable");
  // The module's latency test takes the 2 s time-out.
  targets({});
  const std::int64_t before = clock().elapsed_ns();
  module.run_latency_test(one(), 1);
  EXPECT_EQ(clock().elapsed_ns() - before, (2000 + 50) * kMs);
}

}  // namespace
}  // namespace tavrin::net::network
