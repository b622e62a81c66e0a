// The GPU telemetry sampler on the sim's manual clock: its interval floor and
// bounded history, a failing call, pause and resume, the newest reading and
// its age, the per-tick block and flat keys, and a stop while the reader hangs.
#include "observe/gpu_telemetry_sampler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/sim_fixture.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/sim/gpu_control.h"
#include "tavrin/platform/sim/time_control.h"

namespace tavrin::observe {
namespace {

using gpu_telemetry::GpuTelemetryReading;

// Waits in real time (generously) for `pred`; a wait, not a timing assertion.
template <class Pred>
bool eventually(Pred pred) {
  // steady_clock is real time. The simulated clock stands still between ticks, so a deadline
  // measured on it would never arrive.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!pred()) {
    // Checked only after pred has failed, so a condition that already holds succeeds without a
    // sleep.
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Builds an available reading with fixed values. The 66.7 is 2000 / 3000 as a percentage and is
// not recomputed for another clock. Watts, temperature and the slowdown flag stay unset, which the
// block tests use as absent values.
GpuTelemetryReading good(double clock = 2000) {
  GpuTelemetryReading r;
  r.available = true;
  r.source = "nvml";
  r.clock_mhz = clock;
  r.clock_max_mhz = 3000;
  r.clock_pct_of_max = 66.7;
  r.power_limit_pct = 40.0;
  r.thermal_flag = true;
  r.power_cap_flag = false;
  return r;
}

// Fixture for a sampler whose worker thread sleeps on the simulated clock. Each test moves time
// with tick and then polls with eventually, because the reader runs on the worker and not on the
// test thread.
class SamplerTest : public testing::SimTest {
 protected:
  void SetUp() override {
    testing::SimTest::SetUp();
    platform::sim::clock_control().set_manual(true);
  }
  // Lets the worker run its next call: waits until it sleeps, then moves time.
  void tick(double seconds) {
    // Time moved before the worker sleeps would be lost: its sleep would start after the jump and
    // never end. A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(platform::sim::clock_control().wait_for_sleepers(1, std::chrono::seconds(60)));
    platform::sim::clock_control().advance_ns(static_cast<std::int64_t>(seconds * 1e9));
  }
};

// An interval of 0.001 s is raised to 0.02 s and a maximum age of 0 becomes 3.0 s. The sampler is
// never started, so no reader is needed.
TEST_F(SamplerTest, SettingsHaveTheirFloorsAndDefaults) {
  SamplerOptions o;
  o.interval_s = 0.001;
  o.max_age_s = 0.0;
  GpuTelemetrySampler s(o);
  EXPECT_EQ(s.interval_s(), 0.02);
  EXPECT_EQ(s.max_age_s(), 3.0);
  EXPECT_EQ(s.source(), "nvidia-smi");
  EXPECT_EQ(s.declared_cost_s(), 0.06);
  EXPECT_FALSE(s.is_alive());
  // Reports the interval in force, not the one requested.
  EXPECT_EQ(s.overhead()["interval_s"], 0.02);
}

TEST_F(SamplerTest, HistoryKeepsTheNewest900) {
  std::atomic<int> calls{0};
  SamplerOptions o;
  o.interval_s = 0.02;
  // The call number doubles as the clock value, so each stored reading can be told apart later.
  o.reader = [&] { return good(++calls); };
  GpuTelemetrySampler s(o);
  s.start();
  // The first call comes at start, without a tick.
  ASSERT_TRUE(eventually([&] { return calls == 1; }));
  for (int i = 2; i <= 901; ++i) {
    tick(0.02);
    // Waiting for call i before the next tick keeps one time step to one call.
    ASSERT_TRUE(eventually([&] { return calls == i; })) << i;
  }
  // The local counter rises inside the reader, before the sampler has the reading, so the
  // sampler's own count is awaited before the history is examined.
  ASSERT_TRUE(eventually([&] { return s.overhead()["calls"] == 901; }));
  auto h = s.history();
  ASSERT_EQ(h.size(), 900u);
  // 901 readings against a limit of 900 drop exactly one, so the history runs from 2 to 901.
  EXPECT_EQ(h.front().clock_mhz, 2.0) << "the first reading was dropped";
  EXPECT_EQ(h.back().clock_mhz, 901.0);
  s.stop();
}

TEST_F(SamplerTest, AFailingCallIsStoredAndTheNextComesOneIntervalLater) {
  std::atomic<int> calls{0};
  std::atomic<std::uint32_t> worker_tid{0};
  std::vector<std::pair<double, double>> costs;
  // Guards costs, which the worker fills through the callback and the test reads.
  std::mutex costs_mu;
  SamplerOptions o;
  o.interval_s = 1.0;
  o.source = "nvml";
  o.reader = [&] {
    // Taken inside the reader because that is the code that runs on the worker thread.
    worker_tid = platform::processes().current_thread_id();
    // Only the second call fails, so the history shows a good reading on either side of the
    // failure.
    if (++calls == 2) throw std::runtime_error("driver went away");
    return good();
  };
  o.on_reading = [&](double cpu, double wall) {
    std::lock_guard lock(costs_mu);
    costs.emplace_back(cpu, wall);
    // Thrown after the cost is recorded. Three recorded costs at the end show that a throwing
    // callback does not end the worker, and that the failed read was reported too.
    throw std::runtime_error("a failing callback is only logged");
  };
  GpuTelemetrySampler s(o);
  s.start();
  EXPECT_TRUE(s.is_alive());
  for (int i = 2; i <= 3; ++i) {
    // Each step waits for the previous reading to be stored before time moves on, so no interval
    // is skipped.
    ASSERT_TRUE(eventually([&] { return s.history().size() == static_cast<std::size_t>(i - 1); }));
    tick(1.0);
  }
  ASSERT_TRUE(eventually([&] { return s.history().size() == 3; }));
  auto h = s.history();
  EXPECT_TRUE(h[0].available);
  EXPECT_FALSE(h[1].available);
  EXPECT_EQ(h[1].reason, "reader failed: driver went away");
  // The reader threw and returned nothing, so this name comes from the options.
  EXPECT_EQ(h[1].source, "nvml");
  EXPECT_TRUE(h[2].available);
  // Exactly one interval lies between the failed call and the next one: a failure brings no
  // back-off and no immediate retry.
  EXPECT_DOUBLE_EQ(*h[2].t - *h[1].t, 1.0);
  auto oh = s.overhead();
  EXPECT_EQ(oh["failures"], 1);
  // The text stays after the third call succeeded, so it describes the latest failure and not the
  // present state.
  EXPECT_EQ(oh["last_failure"], "reader failed: driver went away");
  EXPECT_EQ(oh["calls"], 3);
  {
    std::lock_guard lock(costs_mu);
    EXPECT_EQ(costs.size(), 3u);
  }
  EXPECT_GE(s.drain_cpu_s(), 0.0);
  // Time has not moved since the first drain, so no further call can have added to the total.
  EXPECT_EQ(s.drain_cpu_s(), 0.0) << "a drain resets";
  EXPECT_EQ(s.drain_wall_s(), 0.0) << "no manual time passes inside a call";

  // Looked up before stop, while the worker thread still exists.
  auto name = platform::processes().thread_description(worker_tid);
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(name.value, THREAD_NAME);
  s.stop();
  EXPECT_FALSE(s.is_alive());
  EXPECT_TRUE(s.stopped());
  // stop is final. A second start throws std::logic_error, and the message tells the caller to
  // open a fresh reader.
  try {
    s.start();
    ADD_FAILURE() << "a stopped sampler never starts again";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "GPU sampler is stopped; open a fresh reader to restart");
  }
}

TEST_F(SamplerTest, PausedMeansNoCallsAndResumeCallsAtOnce) {
  std::atomic<int> calls{0};
  SamplerOptions o;
  o.interval_s = 1.0;
  o.source = "nvml";
  o.reader = [&] {
    ++calls;
    return good();
  };
  GpuTelemetrySampler s(o);
  EXPECT_FALSE(s.latest());
  // A missing reading still gives a block with its reason, so callers need no separate case for
  // it.
  EXPECT_EQ(sample_block(s.latest())["reason"], "no GPU telemetry reading yet");
  s.start();
  ASSERT_TRUE(eventually([&] { return calls == 1 && s.latest(); }));
  s.pause();
  EXPECT_TRUE(s.paused());
  auto q = s.latest();
  ASSERT_TRUE(q);
  // A pause hides the good reading taken just before it, so old values are not shown as current,
  // and there is no age to report.
  EXPECT_FALSE(q->available);
  EXPECT_EQ(q->reason, PAUSED_REASON);
  EXPECT_EQ(q->source, "nvml");
  EXPECT_FALSE(q->age_s);
  // The worker keeps sleeping and waking while paused; without that, tick would find no sleeper.
  // Five intervals pass and the reader is not called.
  for (int i = 0; i < 5; ++i) tick(1.0);
  EXPECT_EQ(calls, 1);
  s.resume();
  // No tick comes before this, so the simulated clock has not moved since resume.
  ASSERT_TRUE(eventually([&] { return calls == 2; }))
      << "resume calls the reader without waiting an interval";
  // calls rises before the reading is stored, so the stored result needs a wait of its own.
  ASSERT_TRUE(eventually([&] { return s.latest().has_value() && s.latest()->available; }));
  s.stop();
}

TEST_F(SamplerTest, TheNewestReadingAgesAndGoesStale) {
  SamplerOptions o;
  // Far longer than the 3.5 s step below, so no second reading can replace the one that is ageing.
  o.interval_s = 60.0;
  o.reader = [] { return good(); };
  GpuTelemetrySampler s(o);
  s.start();
  ASSERT_TRUE(eventually([&] { return s.history().size() == 1; }));
  ASSERT_TRUE(platform::sim::clock_control().wait_for_sleepers(1, std::chrono::seconds(60)));
  platform::sim::clock_control().advance_ns(3'500'000'000);
  auto r = s.latest();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->age_s, 3.5);
  // latest returns nothing beyond the limit, while sample_block turns the same reading into a
  // block that says why.
  EXPECT_FALSE(s.latest(3.0)) << "older than the limit asked";
  auto block = sample_block(r, 3.0);
  EXPECT_EQ(block["available"], false);
  EXPECT_EQ(block["reason"], "stale: the newest GPU telemetry reading is 3.5 s old (limit 3.0 s)");
  for (const auto& [key, unit] : FLAT_UNITS()) EXPECT_TRUE(flat_keys(block)[key].is_null()) << key;
  // The limit belongs to the call and not to the reading: the same 3.5 s that fail at 3.0 pass at
  // 12.0.
  auto fresh = sample_block(r, 12.0);
  EXPECT_EQ(fresh["available"], true);
  EXPECT_EQ(fresh["age_s"], 3.5);
  s.stop();
}

TEST(SampleBlock, KeysFlagsAndAbsentValues) {
  auto r = good();
  r.age_s = 0.4;
  auto block = sample_block(r);
  std::string keys;
  for (auto it = block.begin(); it != block.end(); ++it) keys += it.key() + ",";
  EXPECT_EQ(keys,
            "available,reason,source,age_s,clock_mhz,clock_max_mhz,clock_pct_of_max,power_w,power_limit_w,"
            "power_limit_pct,temp_c,thermal_flag,power_cap_flag,hw_slowdown_flag,reasons_active,");
  EXPECT_EQ(block["available"], true);
  EXPECT_TRUE(block["power_w"].is_null());
  auto flat = flat_keys(block);
  EXPECT_EQ(flat["gpu_clock_mhz"], 2000.0);
  EXPECT_EQ(flat["gpu_clock_pct_of_max"], 66.7);
  EXPECT_EQ(flat["gpu_power_limit_pct"], 40.0);
  // A flag becomes 100 when set and 0 when clear, so it can stand beside the other percentages.
  EXPECT_EQ(flat["gpu_thermal_flag_pct"], 100.0);
  EXPECT_EQ(flat["gpu_power_cap_pct"], 0.0);

  r.clock_mhz.reset();
  EXPECT_TRUE(flat_keys(sample_block(r))["gpu_clock_mhz"].is_null()) << "absent, never 0";

  auto down = gpu_telemetry::unavailable("NVML reader is closed", "nvml");
  auto b = sample_block(down);
  EXPECT_EQ(b["reason"], "NVML reader is closed");
  EXPECT_EQ(b["source"], "nvml");
  GpuTelemetryReading bare;
  // A default reading is unavailable and carries no reason, so the block supplies a general one.
  EXPECT_EQ(sample_block(bare)["reason"], "GPU telemetry unavailable");
  // Input that is not an object still yields the five flat keys.
  EXPECT_EQ(flat_keys(core::Json("not a block")).size(), 5u);
  core::Json fake_flag = block;
  // The types are checked strictly: the number 1 is not taken as a flag, nor true as a clock, and
  // both come out null.
  fake_flag["thermal_flag"] = 1;
  fake_flag["clock_mhz"] = true;
  EXPECT_TRUE(flat_keys(fake_flag)["gpu_thermal_flag_pct"].is_null());
  EXPECT_TRUE(flat_keys(fake_flag)["gpu_clock_mhz"].is_null());
}

TEST(SampleBlock, CarriesTheReadingsOwnValuesAndTheirTypes) {
  // Every field set, so a value taken from the wrong field or turned into
  // another JSON type (whole degrees, the reason bits) shows.
  auto r = good();
  r.power_w = 151.5;
  r.power_limit_w = 380.0;
  r.temp_c = 71;
  r.hw_slowdown_flag = false;
  r.reasons_active = 0x20ULL;
  r.age_s = 0.4;
  const auto block = sample_block(r);
  const auto record = r.to_dict();
  for (const auto& f : BLOCK_FIELDS()) {
    ASSERT_TRUE(block.contains(f)) << f;
    EXPECT_EQ(block[f], record[f]) << f;
    // JSON equality treats 71 and 71.0 as the same number, so the type needs its own check.
    EXPECT_EQ(block[f].type(), record[f].type()) << f;
  }
  EXPECT_TRUE(block["temp_c"].is_number_integer());
  EXPECT_TRUE(block["reasons_active"].is_number_unsigned());
  EXPECT_EQ(block["source"], "nvml");
  EXPECT_TRUE(block["reason"].is_null());
  // The 4 are available, reason, source and age_s; the eleven block fields bring the total to 15.
  EXPECT_EQ(block.size(), 4 + BLOCK_FIELDS().size());
  // Unavailable and stale blocks keep every key, each value null.
  r.age_s = 9.0;
  for (const auto& b : {sample_block(r, 3.0), sample_block(std::nullopt),
                        sample_block(gpu_telemetry::unavailable("closed", "nvml"))}) {
    EXPECT_EQ(b.size(), 4 + BLOCK_FIELDS().size());
    for (const auto& f : BLOCK_FIELDS()) EXPECT_TRUE(b[f].is_null()) << f;
    // A stale block gives the age in its reason text only.
    EXPECT_TRUE(b["age_s"].is_null());
  }
}

TEST_F(SamplerTest, AStopWhileTheReaderHangsLeavesItStalledUntilTheCallReturns) {
  std::mutex mu;
  std::condition_variable cv;
  // These flags are guarded by mu. The reader and closer capture the locals by reference, so the
  // test must not return before the worker has finished with them.
  bool hang = false, released = false, in_call = false;
  std::atomic<int> closes{0};
  SamplerOptions o;
  o.interval_s = 1.0;
  o.reader = [&] {
    std::unique_lock lock(mu);
    // The first call passes straight through; a later one blocks here once the test sets hang,
    // until released is set.
    if (hang) {
      in_call = true;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
    }
    return good();
  };
  o.closer = [&] { ++closes; };
  // Held by pointer so that the sampler can be destroyed while its worker is still blocked.
  auto s = std::make_unique<GpuTelemetrySampler>(o);
  s->start();
  ASSERT_TRUE(eventually([&] { return s->history().size() == 1; }));
  {
    std::lock_guard lock(mu);
    hang = true;
  }
  tick(1.0);
  {
    std::unique_lock lock(mu);
    // Proves that the worker is inside the reader before pause and stop are called; otherwise stop
    // could find it asleep and end it normally.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return in_call; }));
  }
  s->pause(0.05);  // returns after its wait although the call is still in flight
  s->stop(3.0);
  ASSERT_EQ(gpu_telemetry::stalled_workers().size(), 1u);
  // The stalled list holds the same flag the sampler hands out, which ties the entry to this
  // worker.
  EXPECT_EQ(gpu_telemetry::stalled_workers()[0], s->worker_flag());
  EXPECT_EQ(closes, 0) << "the worker closes the reader when its call returns";
  auto refused = gpu_telemetry::open_reader();
  EXPECT_FALSE(refused.available);
  EXPECT_EQ(
      refused.reason,
      "GPU telemetry not opened: 1 earlier GPU telemetry worker is still stopping (a driver query did not "
      "return); restart deferred until it exits");
  // The refusal comes before any library load is attempted, so a hung driver is not approached a
  // second time.
  EXPECT_TRUE(platform::sim::gpu_control::calls().load_paths.empty());
  auto flag = s->worker_flag();
  s.reset();  // the sampler goes; its stalled worker does not hold anything up
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  // The worker takes itself off the list once its call returns, even though its sampler is gone.
  ASSERT_TRUE(eventually([&] { return gpu_telemetry::stalled_workers().empty(); }));
  // The closer runs once, on the worker. Waiting for it also keeps the captured locals alive until
  // their last use.
  ASSERT_TRUE(eventually([&] { return closes == 1; }));
  EXPECT_FALSE(gpu_telemetry::stalled_reason());
}

}  // namespace
}  // namespace tavrin::observe
