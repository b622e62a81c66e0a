// The benchmark observer: priming, the sample record, the grid, stages and
// windows, pause, start and stop with the cadence governor, safe_observe, and
// the providers' failure rules, on a fake world of readers and on the sim.
#include "capture/benchmark_observer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/cadence_governor.h"
#include "core/com_thread.h"
#include "core/log_capture.h"
#include "observe/cpu_temperature.h"
#include "observe/gpu_telemetry_sampler.h"
#include "support/forwarding_clock.h"
#include "support/observer_world.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/sim/devices_control.h"
#include "tavrin/platform/sim/frames_control.h"
#include "tavrin/platform/sim/system_control.h"
#include "tavrin/platform/sim/wmi_control.h"

namespace tavrin::capture::benchmark_observer {
namespace {

namespace gov = core::cadence_governor;
namespace gt = observe::gpu_telemetry;

// Polls the predicate about every 2 ms on the real steady clock, not the simulated PC's. The
// predicate runs before the time is checked, so it gets at least one try, and a condition that
// comes true during the last sleep still passes. The long default bounds a failing test and costs
// a passing one nothing.
template <class Pred>
bool eventually(Pred pred, double seconds = 30) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A gate a reader waits at until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  // Read by the test without the mutex, hence atomic. It counts calls between entering and leaving
  // wait(), so a test can tell that a reader is really stuck (1) and later that it has come out
  // (0).
  std::atomic<int> waiting{0};
  void wait() {
    ++waiting;
    std::unique_lock lock(mu);
    // The predicate covers spurious wake-ups and a release that came before the wait. Nothing sets
    // open back to false, so a reader that arrives later passes straight through.
    cv.wait(lock, [&] { return open; });
    --waiting;
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  // Opens the gate and gives the abandoned call time to leave its worker
  // before the simulated PC goes away.
  void release_and_settle() {
    release();
    // A count of zero only shows that the reader has left wait(); it still has to return through
    // the code that called it. The fixed sleep afterwards covers that last stretch, which no
    // counter shows.
    EXPECT_TRUE(eventually([&] { return waiting.load() == 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
};

using namespace testing::observer_world;

// A GPU clock reader that always answers.
gt::ReaderChoice fake_gpu_reader() {
  gt::ReaderChoice c;
  c.available = true;
  c.source = "nvml";
  // A reading every 50 ms puts about five into each 250 ms sampling slot, so a sample can
  // aggregate several of them.
  c.interval_s = 0.05;
  c.governor_kind = "poll";
  c.read = [] {
    gt::GpuTelemetryReading g;
    g.available = true;
    g.source = "nvml";
    g.clock_mhz = 1800;
    g.clock_max_mhz = 2000;
    g.clock_pct_of_max = 90.0;
    g.power_limit_pct = 50.0;
    g.temp_c = 61;
    // One flag stays clear and the other set in every reading, so their shares over a window must
    // come out as exactly 0 % and 100 %. The lifecycle test checks both.
    g.thermal_flag = false;
    g.power_cap_flag = true;
    return g;
  };
  return c;
}

bool governor_has(const std::string& name) {
  for (const auto& l : gov::status().loops)
    if (l.name == name) return true;
  return false;
}

// Gives -1 for a loop that is not registered, which keeps it apart from a registered loop that has
// reported nothing yet.
long long governor_reports(const std::string& name) {
  for (const auto& l : gov::status().loops)
    if (l.name == name) return l.reports;
  return -1;
}

// Counts this process's threads whose description equals the name exactly. A provider worker is
// named with the sampling thread's name plus a suffix, so the two kinds are counted apart.
int threads_named(const std::string& name) {
  auto t = platform::processes().process_threads();
  int n = 0;
  for (const auto& e : t.value) n += e.description == name ? 1 : 0;
  return n;
}

class ObserverTest : public testing::SimTest {
 protected:
  void TearDown() override {
    // The service is a global that outlives a single test. It is reset before the base fixture
    // tears down, while the simulated PC is still there, so nothing it cached reaches the next
    // test.
    observe::cpu_temperature::SERVICE.reset_for_testing();
    testing::SimTest::TearDown();
  }
};

// ---- The sample record ------------------------------------------------------------

TEST_F(ObserverTest, TheFirstCallPrimesAndTheSecondCarriesEveryKeyWithRealDeltas) {
  BenchmarkObserver obs(fake_options());
  // Rates and deltas need an earlier reading to subtract from, so the first call only stores
  // baselines and returns null. It still costs time, which is why overhead() counts it although no
  // sample is kept.
  EXPECT_EQ(obs.sample_once(), nullptr);
  EXPECT_TRUE(obs.samples().empty());
  EXPECT_EQ(obs.latest_snapshot(), nullptr);
  EXPECT_EQ(obs.overhead()["samples"], 1);

  Sample s = obs.sample_once();
  ASSERT_NE(s, nullptr);
  std::vector<std::string> keys;
  for (const auto& [k, v] : s->items()) keys.push_back(k);
  // The vectors are compared element by element, so this fixes the order of the keys as well as
  // their presence. A new field in the record has to be added here at the same position.
  std::vector<std::string> want = {"t", "stage", "cpu_pct", "mem", "disk", "net", "gpu", "temps"};
  for (const auto& [name, unit] : SYSTEM_METRIC_UNITS()) want.push_back(name);
  want.push_back("sys_counters");
  for (const auto& [name, unit] : observe::FLAT_UNITS()) want.push_back(name);
  want.insert(want.end(), {"gpu_clocks", "top_procs"});
  EXPECT_EQ(keys, want);

  EXPECT_EQ((*s)["t"], 100.0);
  EXPECT_EQ((*s)["cpu_pct"], 75.0);
  EXPECT_EQ((*s)["mem"], (Json{{"available", true}, {"percent", 75.0}, {"available_mb", 4000.0}}));
  EXPECT_EQ((*s)["disk"]["read_bytes"], 1000);
  EXPECT_EQ((*s)["disk"]["write_bytes"], 2000);
  EXPECT_EQ((*s)["disk"]["busy_ms"], 10.0);
  EXPECT_EQ((*s)["net"]["packets_recv"], 1);
  EXPECT_EQ((*s)["gpu"], (Json{{"available", true}, {"usage_3d_pct", 42.0}}));
  EXPECT_EQ((*s)["temps"]["cpu"], (Json{{"available", true}, {"c", 55.0}}));
  EXPECT_EQ((*s)["temps"]["gpu"]["reason"], kNoGpuTempSource);
  EXPECT_EQ((*s)["dpc_time_pct"], 1.5);
  EXPECT_EQ((*s)["sys_counters"]["available"], true);
  EXPECT_EQ((*s)["top_procs"], Json::array());

  // Shared, not copied.
  EXPECT_EQ(obs.latest_snapshot(), s);
  EXPECT_EQ(obs.samples().back(), s);
}

TEST_F(ObserverTest, TheRingDropsTheOldestSampleFirst) {
  ObserverOptions o = fake_options();
  auto n = std::make_shared<int>(0);
  // Each reading of the clock is half a second after the one before, so sample times rise strictly
  // however often the observer asks. The counter is shared because the lambda is copied into the
  // options.
  o.clock = [n] { return 100.0 + 0.5 * (*n)++; };
  o.readers.process_listing = [] { return std::vector<ListedProcess>{}; };  // no walk of the sim's table
  BenchmarkObserver obs(std::move(o));
  (void)obs.sample_once();
  Sample third;
  Sample last;
  // Two more samples than the ring holds, after the priming call. Samples 0 and 1 must be pushed
  // out, which leaves the one from i == 2 as the oldest kept.
  for (std::size_t i = 0; i < MAX_SAMPLES + 2; ++i) {
    last = obs.sample_once();
    ASSERT_NE(last, nullptr);
    if (i == 2) third = last;
  }
  const std::vector<Sample> kept = obs.samples();
  ASSERT_EQ(kept.size(), MAX_SAMPLES);
  EXPECT_EQ(kept.front(), third);
  EXPECT_EQ(kept.back(), last);
  for (std::size_t i = 1; i < kept.size(); ++i)
    ASSERT_GT((*kept[i])["t"].get<double>(), (*kept[i - 1])["t"].get<double>()) << i;
  // The summary reads every retained sample (all in one unattributed stage).
  const Json stages = obs.summary()["stages"];
  ASSERT_EQ(stages.size(), 1u);
  EXPECT_EQ(stages.begin().value()["samples"], MAX_SAMPLES);
}

TEST_F(ObserverTest, OverheadBeforeAnyCallHasNoAverages) {
  BenchmarkObserver obs(fake_options(500));
  // With no calls made, the average and the duty cycle have nothing to divide by and are null
  // rather than zero, so a reader can tell "not measured" from "free". The counters start at plain
  // zero.
  EXPECT_EQ(obs.overhead(), (Json{{"samples", 0},
                                  {"total_s", 0.0},
                                  {"avg_ms", nullptr},
                                  {"interval_ms", 500.0},
                                  {"duty_cycle", nullptr},
                                  {"missed_deadlines", 0},
                                  {"skipped_intervals", 0}}));
}

TEST_F(ObserverTest, IntervalAndTopCountAreFloored) {
  // An interval of 100 ms is raised to 250 ms, and 1234.9 is cut to 1234 whole milliseconds, not
  // rounded. NaN and a missing interval both fall back to the capacity default, here 750 ms. A top
  // count of 0 or -3 becomes 1, and a missing one becomes 5.
  struct Case {
    std::optional<double> interval_ms;
    std::optional<long long> top_n;
    double interval_s;
    int top;
  } cases[] = {
      {100, 0, 0.25, 1}, {1234.9, 7, 1.234, 7}, {std::nan(""), -3, 0.75, 1}, {std::nullopt, {}, 0.75, 5}};
  for (const auto& c : cases) {
    ObserverOptions o = fake_options();
    o.interval_ms = c.interval_ms;
    o.top_n = c.top_n;
    // The "mid" tier asks for 750 ms and the floor is 500 ms, so a fallback shows up as 0.75 s and
    // can't be mistaken for the 250 ms minimum.
    o.capacity = {[] { return std::string("mid"); }, [] { return 500; }};
    BenchmarkObserver obs(std::move(o));
    EXPECT_DOUBLE_EQ(obs.interval_s(), c.interval_s);
    EXPECT_EQ(obs.top_n(), c.top);
  }
}

TEST_F(ObserverTest, TheDefaultCadenceIsTheLargerOfTierAndFloor) {
  // The larger value wins in both directions: "mid" wants 750 and beats a floor of 500, but loses
  // to a floor of 2000. "high" with a floor of 100 still gives 500, so a low floor can't speed
  // sampling up past the tier. An unknown tier behaves like "high" here.
  struct Case {
    std::string tier;
    int floor;
    int want;
  } cases[] = {{"minimal", 500, 2000}, {"low", 500, 1000},   {"mid", 500, 750},   {"high", 500, 500},
               {"odd", 500, 500},      {"high", 1500, 1500}, {"mid", 2000, 2000}, {"high", 100, 500}};
  for (const auto& c : cases)
    EXPECT_EQ(sample_interval_ms({[&] { return c.tier; }, [&] { return c.floor; }}), c.want) << c.tier;

  // A tier lookup that throws must not stop the observer: the error is logged once and the
  // interval falls back to 500 ms.
  testing::LogCapture log;
  EXPECT_EQ(
      sample_interval_ms({[]() -> std::string { throw std::runtime_error("no facts"); }, [] { return 500; }}),
      500);
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"benchmark_observer: capacity tier unavailable: no facts"});
}

TEST(ObserverSchedule, SamplesStayOnTheGridAndEverySkipIsCounted) {
  // Interval 500 ms; the sample starts at its due time D = 10 and takes `e`.
  struct Case {
    // Each expected start leaves an idle gap at least as long as the sample took. With e = 0.25
    // the sample ends at 10.25 and 10.5 is just far enough. With e = 0.3 the earliest is 10.6, so
    // slot 10.5 is skipped and 11.0 used. With e = 1.2 the earliest is 12.4, so 10.5, 11.0, 11.5
    // and 12.0 are skipped and 12.5 is next.
    double e;
    double next_start;
    long long skips;
  } cases[] = {{0.2, 10.5, 0}, {0.25, 10.5, 0}, {0.3, 11.0, 1}, {1.2, 12.5, 4}};
  for (const auto& c : cases) {
    Schedule s;
    s.next_due = 10.0;
    long long skipped = 0;
    const double wait = s.advance(10.0 + c.e, c.e, 0.5, skipped);
    // The wait is relative to the sample's end, so the end time is added back to compare against
    // the grid. The tolerance absorbs floating-point error only.
    EXPECT_NEAR(10.0 + c.e + wait, c.next_start, 1e-9) << c.e;
    EXPECT_EQ(skipped, c.skips) << c.e;
  }
}

TEST_F(ObserverTest, StagesTagSamplesAndWindows) {
  BenchmarkObserver obs(fake_options());
  (void)obs.sample_once();
  obs.mark_stage("timer_240");
  EXPECT_EQ((*obs.sample_once())["stage"], "timer_240");
  // A window that names its own stage keeps it, even though "timer_240" is current. Later windows
  // without one take the stage that is current when they are attached: null for "b" and "network"
  // for "c".
  obs.attach_presentmon(Json{{"capture_id", "a"}, {"stage", "presentmon_capture"}});
  obs.mark_stage(std::nullopt);
  EXPECT_EQ((*obs.sample_once())["stage"], nullptr);
  obs.attach_presentmon(Json{{"capture_id", "b"}});
  // Not an object, so it is dropped without an error. That is why four calls leave three windows.
  obs.attach_presentmon(Json::array({1, 2}));
  obs.stage_start("network");
  obs.attach_presentmon(Json{{"capture_id", "c"}});
  obs.stage_stop("network");
  // After stage_stop the tag is a marker of its own and not null, so samples taken between stages
  // can be told from samples taken when no stage was set.
  EXPECT_EQ((*obs.sample_once())["stage"], kBetweenStages);

  const auto w = obs.presentmon_windows();
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0]["stage"], "presentmon_capture");
  EXPECT_EQ(w[1]["stage"], nullptr);
  EXPECT_EQ(w[2]["stage"], "network");
}

// ---- Lifecycle -------------------------------------------------------------------------

TEST_F(ObserverTest, StartTwiceRunsOneThreadAndStopLeavesTheGovernor) {
  ObserverOptions o = fake_options(250);
  o.readers.gpu_availability = [] {
    gt::Availability a;
    a.available = true;
    return a;
  };
  o.readers.open_gpu_reader = fake_gpu_reader;
  BenchmarkObserver obs(std::move(o));
  {
    // Stopping an observer that was never started must do nothing, and merely constructing one
    // must not register a loop with the governor.
    BenchmarkObserver never(fake_options());
    never.stop();
    EXPECT_FALSE(governor_has(kGovernorLoop));
  }
  obs.start();
  obs.start();
  ASSERT_TRUE(eventually([&] { return threads_named(kThreadName) >= 1; }));
  // The wait above is satisfied by one thread. The pause gives a wrongly started second thread
  // time to appear before the exact count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(threads_named(kThreadName), 1);
  EXPECT_TRUE(governor_has(kGovernorLoop));
  EXPECT_TRUE(governor_has(gt::GOVERNOR_LOOP));
  for (const auto& l : gov::status().loops)
    if (l.name == kGovernorLoop) {
      EXPECT_EQ(l.kind, gov::LoopKind::exempt);
    }
  ASSERT_TRUE(eventually([&] { return obs.samples().size() >= 2; }));
  // Waited for separately, because seeing two samples does not prove that the loop has already
  // reported to the governor.
  EXPECT_TRUE(eventually([&] { return governor_reports(kGovernorLoop) >= 1; }));
  const Sample s = obs.latest_snapshot();
  EXPECT_EQ((*s)["gpu_clocks"]["available"], true);
  EXPECT_EQ((*s)["gpu_clock_mhz"], 1800.0);
  EXPECT_EQ((*s)["gpu_power_cap_pct"], 100.0);
  EXPECT_EQ((*s)["gpu_thermal_flag_pct"], 0.0);
  EXPECT_EQ((*s)["temps"]["gpu"], (Json{{"available", true}, {"c", 61.0}}));  // from the telemetry
  obs.stop();
  EXPECT_FALSE(obs.is_running());
  EXPECT_FALSE(governor_has(kGovernorLoop));
  EXPECT_FALSE(governor_has(gt::GOVERNOR_LOOP));
  // Polled rather than checked once, since the thread may stay in the process listing for a moment
  // after stop() returns.
  EXPECT_TRUE(eventually([&] { return threads_named(kThreadName) == 0; }));

  // Scoped use stops however the scope is left.
  try {
    // Also shows that a stopped observer can be started again. The exception unwinds through the
    // scope object, whose destructor has to do the stopping.
    ObserverScope scope(obs);
    EXPECT_TRUE(obs.is_running());
    throw std::runtime_error("measurement failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(obs.is_running());
}

// The platform's clock with no wait on an address, as a backend without one:
// everything else is the installed clock's.
class ClockWithoutAddressWaits final : public testing::ForwardingClock {
 public:
  using ForwardingClock::ForwardingClock;
  // Answering not_supported at once is what pushes the observer onto its condition variable. An
  // answer that looked like a normal wake-up would not select that path.
  platform::WinError wait_on_address(const std::atomic<std::uint32_t>&, std::uint32_t,
                                     std::int64_t) override {
    return platform::err::not_supported;
  }
  void wake_by_address_all(const std::atomic<std::uint32_t>&) override {}
};

TEST_F(ObserverTest, AStopEndsTheWaitForTheNextSlotAtOnce) {
  // A slot far longer than the stop's time-out: the stop must wake the
  // waiting thread, on a wait on an address and on the condition variable
  // a platform without one leaves.
  for (const bool address_waits : {true, false}) {
    SCOPED_TRACE(address_waits ? "wait on an address" : "condition variable");
    // The platform's own clock goes back however this pass is left.
    struct Swap {
      // Owns the real clock while the replacement is installed. It is declared outside the block
      // that holds the observer, so the observer is destroyed first and its thread does not see
      // the clock change underneath it.
      std::unique_ptr<platform::Clock> inner;
      ~Swap() {
        if (inner) platform::current().clock = std::move(inner);
      }
    } swap;
    if (!address_waits) {
      swap.inner = std::move(platform::current().clock);
      // The replacement refers to the clock object that swap.inner now owns. Moving the unique_ptr
      // back later does not move that object, so the reference stays good for as long as the
      // replacement lives.
      platform::current().clock = std::make_unique<ClockWithoutAddressWaits>(*swap.inner);
    }
    {
      // The slot is 60 s and the stop allows 5 s, so a thread that slept its slot out could not
      // end in time. The missing "did not stop" warning is what proves the wake-up worked.
      BenchmarkObserver obs(fake_options(60'000));
      obs.start();
      ASSERT_TRUE(eventually([&] { return threads_named(kThreadName) == 1; }));
      // Gives the thread time to get past its start and into the wait for the next slot, which is
      // the state under test.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      testing::LogCapture log;
      obs.stop(5.0);
      EXPECT_FALSE(obs.is_running());
      for (const auto& m : log.messages()) EXPECT_EQ(m.find("did not stop"), std::string::npos) << m;
      // Only the priming can have happened by now. A sample here would mean that the stop's
      // wake-up was taken for a slot falling due.
      EXPECT_TRUE(obs.samples().empty());
    }
  }
}

TEST_F(ObserverTest, WhilePausedNothingIsSampledOrReportedAndPauseDoesNotWaitForAHang) {
  // Gate and flag are shared pointers copied into the reader, because an abandoned call can still
  // be using them after the observer has given up on it. The flag starts off so that the first
  // samples get through.
  auto gate = std::make_shared<Gate>();
  auto hang = std::make_shared<std::atomic<bool>>(false);
  ObserverOptions o = fake_options(250);
  o.readers.gpu_usage = [gate, hang] {
    if (hang->load()) gate->wait();
    return 10.0;
  };
  BenchmarkObserver obs(std::move(o));
  obs.start();
  ASSERT_TRUE(eventually([&] { return obs.samples().size() >= 1; }));
  // A time-out of zero asks for the pause without waiting for a running sample, so one more may
  // still arrive. The counts are therefore taken after a sleep.
  obs.pause_sampling(0.0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let a sample in flight finish
  const auto count = obs.samples().size();
  const auto reports = governor_reports(kGovernorLoop);
  // Spans three 250 ms slots, so a loop that ignored the pause would have added samples and
  // governor reports.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_EQ(obs.samples().size(), count);
  EXPECT_EQ(governor_reports(kGovernorLoop), reports);

  hang->store(true);
  obs.resume_sampling();
  ASSERT_TRUE(eventually([&] { return gate->waiting.load() == 1; }));
  obs.pause_sampling(0.05);
  EXPECT_EQ(gate->waiting.load(), 1);  // returned while the reader still hangs
  gate->release_and_settle();
  obs.stop();
}

TEST_F(ObserverTest, AStopThatTimesOutKeepsTheThreadAndStartWaitsForItToEnd) {
  auto gate = std::make_shared<Gate>();
  auto hang = std::make_shared<std::atomic<bool>>(false);
  ObserverOptions o = fake_options(250);
  o.readers.temps = [gate, hang] {
    if (hang->load()) gate->wait();
    return Json{{"cpu_c", 50}, {"gpu_c", nullptr}};
  };
  BenchmarkObserver obs(std::move(o));
  obs.start();
  hang->store(true);
  ASSERT_TRUE(eventually([&] { return gate->waiting.load() == 1; }));
  testing::LogCapture log;
  // The time-out is much shorter than the time the hung reader is given, so the stop has to return
  // with the thread still alive.
  obs.stop(0.2);
  bool warned = false;
  for (const auto& m : log.messages())
    warned |= m ==
              "benchmark_observer: sampler thread did not stop within 0.2s - reference kept so start() "
              "refuses a duplicate";
  EXPECT_TRUE(warned);
  // The thread is still owned after the time-out. Forgetting it would let the next start() run a
  // second sampler beside it.
  EXPECT_TRUE(obs.is_running());
  obs.start();  // refused: the old thread still runs
  // The stop takes the loop off the governor even when it times out, and a refused start must not
  // put it back. The loop returns only with the start that succeeds below.
  EXPECT_FALSE(governor_has(kGovernorLoop));
  // The temperature call misses its deadline, the thread sees its stop and ends.
  ASSERT_TRUE(eventually([&] { return !obs.is_running(); }));
  obs.start();
  EXPECT_TRUE(governor_has(kGovernorLoop));
  EXPECT_TRUE(obs.is_running());
  gate->release_and_settle();
  obs.stop();
}

TEST_F(ObserverTest, AReaderThatHangsInTheRunningLoopIsLeftBehindAndTheSamplingGoesOn) {
  auto gate = std::make_shared<Gate>();
  auto hang = std::make_shared<std::atomic<bool>>(false);
  ObserverOptions o = fake_options(250);
  o.readers.gpu_usage = [gate, hang] {
    if (hang->load()) gate->wait();
    return 10.0;
  };
  BenchmarkObserver obs(std::move(o));
  obs.start();
  ASSERT_TRUE(eventually([&] { return obs.samples().size() >= 1; }));
  const std::string worker_name = std::string(kThreadName) + "-" + kGpu3d;
  // Taken before the hang, so the later comparison measures only the change. Afterwards there must
  // be exactly one more thread with this name and still a single one with the sampling thread's
  // name.
  const int workers = threads_named(worker_name);  // the warm-up's worker
  hang->store(true);
  ASSERT_TRUE(eventually([&] { return gate->waiting.load() == 1; }));
  auto sample_with = [&](const std::string& reason) -> Sample {
    // A successful gpu block has no reason, so the lookup uses an empty default instead of failing
    // on the missing key. The match returned is the oldest sample with that reason.
    for (const auto& s : obs.samples())
      if ((*s)["gpu"].value("reason", "") == reason) return s;
    return nullptr;
  };
  // The sample in flight is finished without the reader, the others read as usual.
  ASSERT_TRUE(eventually([&] { return sample_with("provider deadline exceeded (1.5s)") != nullptr; }));
  const Sample missed = sample_with("provider deadline exceeded (1.5s)");
  EXPECT_EQ((*missed)["temps"]["cpu"], (Json{{"available", true}, {"c", 55.0}}));
  EXPECT_EQ((*missed)["sys_counters"]["available"], true);
  EXPECT_EQ((*missed)["cpu_pct"], 75.0);
  // The run goes on, with the reader disabled and its thread left to it.
  ASSERT_TRUE(eventually(
      [&] { return sample_with("disabled for this run: provider deadline exceeded (1.5s)") != nullptr; }));
  EXPECT_GE(obs.overhead()["missed_deadlines"].get<long long>(), 1);
  EXPECT_EQ(threads_named(kThreadName), 1);
  EXPECT_EQ(threads_named(worker_name), workers + 1);
  EXPECT_TRUE(obs.is_running());
  // The reader is still blocked here and stays so until the gate opens below. A stop that joined
  // its thread would hang the test.
  obs.stop();  // never waits for the thread the reader holds
  EXPECT_FALSE(obs.is_running());
  EXPECT_EQ(gate->waiting.load(), 1);
  gate->release_and_settle();
  // It ends once the reader returns, as the stopped workers do.
  EXPECT_TRUE(eventually([&] { return threads_named(worker_name) == 0; }));
}

TEST_F(ObserverTest, AThreadLeftInAReaderLeavesWhenItReturnsAfterALaterHandOff) {
  // Two readers hang in turn, so the watchdog gives up on two calls: the
  // first thread must still know it was left behind when its reader returns.
  auto gpu_gate = std::make_shared<Gate>();
  auto temps_gate = std::make_shared<Gate>();
  auto gpu_hangs = std::make_shared<std::atomic<bool>>(false);
  auto temps_hang = std::make_shared<std::atomic<bool>>(false);
  ObserverOptions o = fake_options(250);
  o.readers.gpu_usage = [gpu_gate, gpu_hangs] {
    if (gpu_hangs->load()) gpu_gate->wait();
    return 10.0;
  };
  o.readers.temps = [temps_gate, temps_hang] {
    if (temps_hang->load()) temps_gate->wait();
    return Json{{"cpu_c", 50}, {"gpu_c", nullptr}};
  };
  BenchmarkObserver obs(std::move(o));
  obs.start();
  ASSERT_TRUE(eventually([&] { return obs.samples().size() >= 1; }));
  gpu_hangs->store(true);
  ASSERT_TRUE(eventually([&] { return gpu_gate->waiting.load() == 1; }));
  // The first call must be given up before the second reader starts to hang. That fixes the order
  // of the two hand-offs and leaves both threads stuck at once.
  ASSERT_TRUE(eventually([&] { return obs.overhead()["missed_deadlines"].get<long long>() >= 1; }));
  temps_hang->store(true);
  ASSERT_TRUE(eventually([&] { return temps_gate->waiting.load() == 1; }));
  ASSERT_TRUE(eventually([&] { return obs.overhead()["missed_deadlines"].get<long long>() >= 2; }));
  const std::size_t before = obs.samples().size();
  // The first reader comes back: its thread leaves and one sampling thread goes on.
  gpu_gate->release_and_settle();
  // Counted after the first reader has returned. If its thread had resumed sampling instead of
  // leaving, there would be two threads with this name.
  EXPECT_EQ(threads_named(kThreadName), 1);
  ASSERT_TRUE(eventually([&] { return obs.samples().size() >= before + 2; }));
  EXPECT_TRUE(obs.is_running());
  obs.stop();
  // The second reader is still blocked. It has to leave before the fixture takes the simulated PC
  // away.
  temps_gate->release_and_settle();
}

TEST_F(ObserverTest, SafeObserveSwallowsAndLogsFailures) {
  // A null observer is an accepted argument: the callable is not run and the result is empty.
  // Otherwise a callable with a value returns that value and a void one returns true, so an empty
  // result means the call did not succeed.
  EXPECT_FALSE(
      safe_observe(nullptr, "mark_stage", [](BenchmarkObserver& o) { o.mark_stage("x"); }).has_value());
  BenchmarkObserver obs(fake_options());
  EXPECT_EQ(safe_observe(&obs, "interval_s", [](BenchmarkObserver& o) { return o.interval_s(); }), 0.25);
  EXPECT_EQ(safe_observe(&obs, "mark_stage", [](BenchmarkObserver& o) { o.mark_stage("x"); }), true);
  testing::LogCapture log;
  auto r = safe_observe(&obs, "summary", [](BenchmarkObserver&) -> int { throw std::runtime_error("boom"); });
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(log.messages(), std::vector<std::string>{"benchmark observer .summary() failed (ignored): boom"});
}

// ---- Providers ---------------------------------------------------------------------------

TEST_F(ObserverTest, TwoFailuresThenASuccessStayEnabledAndThreeInARowDisable) {
  auto script =
      std::make_shared<std::vector<bool>>(std::vector<bool>{false, false, true, false, false, false, true});
  // Counts the calls, so each error message carries the number of the call that failed. Calls 0
  // and 1 fail, call 2 succeeds and clears the run of failures, then 3, 4 and 5 fail and disable
  // the provider. Entry 6 would succeed, but must not be reached.
  auto n = std::make_shared<int>(0);
  ObserverOptions o = fake_options();
  o.readers.gpu_usage = [script, n] {
    const int i = (*n)++;
    if (!(*script)[static_cast<std::size_t>(i)]) throw std::runtime_error("no engine " + std::to_string(i));
    return 33.0;
  };
  BenchmarkObserver obs(std::move(o));
  (void)obs.sample_once();  // the warm-up is call 0 and fails
  EXPECT_EQ((*obs.sample_once())["gpu"]["reason"], "runtime_error: no engine 1");
  EXPECT_EQ((*obs.sample_once())["gpu"]["usage_3d_pct"], 33.0);
  EXPECT_EQ((*obs.sample_once())["gpu"]["reason"], "runtime_error: no engine 3");
  EXPECT_EQ((*obs.sample_once())["gpu"]["reason"], "runtime_error: no engine 4");
  // Capturing starts just before the third failure in a row, so the single message shows that the
  // provider is disabled by this failure and not by an earlier one.
  testing::LogCapture log;
  EXPECT_EQ((*obs.sample_once())["gpu"]["reason"], "runtime_error: no engine 5");
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"benchmark_observer: provider 'gpu_3d' disabled for this run: "
                                     "runtime_error: no engine 5"});
  EXPECT_EQ((*obs.sample_once())["gpu"]["reason"], "disabled for this run: runtime_error: no engine 5");
  EXPECT_EQ(*n, 6);  // never called again
}

TEST_F(ObserverTest, OneMissedDeadlineDisablesAtOnce) {
  auto gate = std::make_shared<Gate>();
  auto hang = std::make_shared<std::atomic<bool>>(false);
  ObserverOptions o = fake_options();
  o.readers.gpu_usage = [gate, hang] {
    if (hang->load()) gate->wait();
    return 1.0;
  };
  BenchmarkObserver obs(std::move(o));
  (void)obs.sample_once();
  hang->store(true);
  // Unlike an exception, which is tolerated twice in a row, one missed deadline is enough: the
  // very next sample already reports the provider as disabled.
  EXPECT_EQ((*obs.sample_once())["gpu"]["reason"], "provider deadline exceeded (1.5s)");
  EXPECT_EQ((*obs.sample_once())["gpu"]["reason"],
            "disabled for this run: provider deadline exceeded (1.5s)");
  gate->release_and_settle();
}

TEST(ProviderWorkerTest, ADeadlineAbandonsTheCallAndRefusesTheNextWhileItRuns) {
  testing::ScopedSim sim;
  auto gate = std::make_shared<Gate>();
  ProviderWorker w("gpu_3d");
  EXPECT_EQ(w.call([] { return Json(5.0); }, 0.5).value, 5.0);
  CallResult late = w.call(
      [gate] {
        gate->wait();
        return Json(1.0);
      },
      0.5);
  EXPECT_FALSE(late.ok);
  EXPECT_EQ(late.reason, "provider deadline exceeded (0.5s)");
  // The worker is still inside the abandoned call, so a new call is refused instead of queued
  // behind it. The reason differs from that of a call which ran out of time itself.
  EXPECT_EQ(w.call([] { return Json(2.0); }, 0.5).reason,
            "provider deadline exceeded (previous call still running)");
  gate->release();
  // Calls keep being refused until the abandoned one returns, so polling for a successful call
  // also waits for that. No settling sleep is needed.
  ASSERT_TRUE(eventually([&] { return w.call([] { return Json(3.0); }, 0.5).ok; }));
  EXPECT_EQ(w.call([]() -> Json { throw ReaderError("bad row"); }, 0.5).reason, "ReaderError: bad row");
}

TEST_F(ObserverTest, CountersThatGoBackwardsDiscardOneWindow) {
  namespace ps = platform::sim;
  ObserverOptions o = fake_options();
  o.readers.net = nullptr;  // the machine's own interface table
  BenchmarkObserver obs(std::move(o));
  // Sets sent and received octets alike and derives packets as octets / 100. Going from 10,000 to
  // 15,000 must therefore give 5,000 bytes and 50 packets each way.
  auto set = [&](std::uint64_t octets) {
    ps::set_interfaces(sim().root(), {{"Ethernet", 6, false, octets, octets, octets / 100, octets / 100},
                                      {"Filter", 6, true, 999, 999, 9, 9}});
  };
  set(10'000);
  (void)obs.sample_once();
  set(15'000);
  EXPECT_EQ((*obs.sample_once())["net"], (Json{{"available", true},
                                               {"bytes_sent", 5000},
                                               {"bytes_recv", 5000},
                                               {"packets_sent", 50},
                                               {"packets_recv", 50}}));
  set(1'000);
  EXPECT_EQ(
      (*obs.sample_once())["net"],
      (Json{{"available", false}, {"reason", "net counter went backwards (reset/wrap) - window discarded"}}));
  set(2'000);
  // The low reading of 1,000 was discarded as a window but kept as the new baseline, so the next
  // window is 2,000 - 1,000 = 1,000. Keeping the old baseline of 15,000 would have made this
  // window go backwards too.
  EXPECT_EQ((*obs.sample_once())["net"]["bytes_recv"], 1000);
  ps::fail_interface_table(sim().root(), 5);
  EXPECT_EQ((*obs.sample_once())["net"]["reason"], "net counters failed: GetIfTable2 failed (error 5)");
}

TEST_F(ObserverTest, DiskCountersWithoutTimesHaveNoBusyTime) {
  ObserverOptions o = fake_options();
  auto n = std::make_shared<std::uint64_t>(0);
  o.readers.disk = [n] {
    *n += 4096;
    // Byte counts grow by 4,096 a call while the two times are missing. Only busy_ms may become
    // null; the rest of the disk block stays available.
    return std::optional(DiskTotals{*n, *n, std::nullopt, std::nullopt});
  };
  BenchmarkObserver obs(std::move(o));
  (void)obs.sample_once();
  EXPECT_EQ((*obs.sample_once())["disk"],
            (Json{{"available", true}, {"read_bytes", 4096}, {"write_bytes", 4096}, {"busy_ms", nullptr}}));
}

TEST_F(ObserverTest, TemperaturesOutsideTheSensorRangeAreUnavailable) {
  // Both limits are excluded: 150.0 and -50.0 are rejected. 149.96 is accepted and then shown as
  // 150.0, so the range is checked before rounding. A JSON true is not taken as the number 1.
  struct Case {
    Json cpu;
    Json want;
  } cases[] = {
      {150.0, {{"available", false}, {"reason", "no temperature sensor reading"}}},
      {-50.0, {{"available", false}, {"reason", "no temperature sensor reading"}}},
      {149.96, {{"available", true}, {"c", 150.0}}},
      {true, {{"available", false}, {"reason", "no temperature sensor reading"}}},
  };
  for (const auto& c : cases) {
    ObserverOptions o = fake_options();
    o.readers.temps = [v = c.cpu] { return Json{{"cpu_c", v}, {"gpu_c", nullptr}}; };
    BenchmarkObserver obs(std::move(o));
    (void)obs.sample_once();
    EXPECT_EQ((*obs.sample_once())["temps"]["cpu"], c.want) << c.cpu;
  }
}

TEST_F(ObserverTest, WithoutPdhEveryFlatMetricIsNullWithTheBackEndsReason) {
  ObserverOptions o = fake_options();
  o.readers.pdh_capabilities = [] { return Json{{"available", false}, {"reason", "PDH.dll not loadable"}}; };
  BenchmarkObserver obs(std::move(o));
  // Capturing starts before the priming call, so a message logged while the back end is being
  // chosen is not missed.
  testing::LogCapture log;
  (void)obs.sample_once();
  for (int i = 0; i < 2; ++i) {
    Sample s = obs.sample_once();
    EXPECT_EQ((*s)["sys_counters"]["available"], false);
    EXPECT_EQ((*s)["sys_counters"]["reason"], "PDH.dll not loadable");
    for (const auto& [name, unit] : SYSTEM_METRIC_UNITS()) {
      EXPECT_TRUE((*s)[name].is_null()) << name;
      EXPECT_EQ((*s)["sys_counters"][name]["reason"], "PDH.dll not loadable");
      // The unit is given even when there is no value, so a consumer can label the metric without
      // knowing whether it was read.
      EXPECT_EQ((*s)["sys_counters"][name]["unit"], unit);
    }
  }
  const auto m = log.messages();
  EXPECT_NE(std::find(m.begin(), m.end(),
                      "benchmark_observer: sys using the 'none' back end (PDH.dll not loadable)"),
            m.end());
  // Missing PDH for the system counters does not count as a fault for the process back end, which
  // reports its own choice and a null reason.
  const Json proc = obs.telemetry_backends()["proc"];
  EXPECT_EQ(proc["backend"], "ntquery");
  EXPECT_TRUE(proc["reason"].is_null());
}

TEST_F(ObserverTest, WithoutAnNvidiaReaderTheGpuClockBlockSaysWhy) {
  BenchmarkObserver obs(fake_options());
  obs.start();
  Sample s = obs.sample_once();
  obs.stop();
  // This is the first explicit call, yet it must return a record, so the baselines have to be in
  // place once start() has returned.
  ASSERT_NE(s, nullptr);
  EXPECT_EQ((*s)["gpu_clocks"]["available"], false);
  EXPECT_EQ((*s)["gpu_clocks"]["reason"], "no NVIDIA GPU on this machine");
  for (const auto& [name, unit] : observe::FLAT_UNITS()) EXPECT_TRUE((*s)[name].is_null()) << name;
  EXPECT_EQ((*s)["temps"]["gpu"], (Json{{"available", false}, {"reason", kNoGpuTempSource}}));
}

TEST_F(ObserverTest, ASampleWhileTheGpuSamplerIsPausedCarriesItsReason) {
  // With a 5 s slot the observer's own loop is not expected to sample during this short test, so
  // the record comes from the explicit call.
  ObserverOptions o = fake_options(5000);
  o.readers.gpu_availability = [] {
    gt::Availability a;
    a.available = true;
    return a;
  };
  o.readers.open_gpu_reader = fake_gpu_reader;
  BenchmarkObserver obs(std::move(o));
  obs.start();
  obs.pause_sampling(1.0);
  // An explicit call still produces a record during a pause. Only the GPU clock block is
  // unavailable, and its reason tells a pause apart from a missing GPU.
  Sample s = obs.sample_once();
  obs.resume_sampling();
  obs.stop();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ((*s)["gpu_clocks"]["available"], false);
  EXPECT_EQ((*s)["gpu_clocks"]["reason"], observe::PAUSED_REASON);
}

// ---- On the simulated PC's own readers -------------------------------------------------

TEST_F(ObserverTest, TheMachinesReadersShareOneCollectPerTick) {
  // Starts from default options instead of the fake ones, so the readers run against the simulated
  // PC. Only the GPU availability check is replaced.
  ObserverOptions o;
  o.interval_ms = 250;
  o.readers.gpu_availability = fake_world().gpu_availability;
  BenchmarkObserver obs(std::move(o));
  (void)obs.sample_once();
  std::this_thread::sleep_for(std::chrono::milliseconds(250));  // past the counters' coalescing window
  Sample a = obs.sample_once();
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  Sample b = obs.sample_once();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE((*b)["cpu_pct"].is_number());
  EXPECT_EQ((*b)["mem"]["available"], true);
  EXPECT_EQ((*b)["disk"]["available"], true);
  EXPECT_EQ((*b)["net"]["available"], true);
  EXPECT_EQ((*b)["gpu"]["available"], true) << (*b)["gpu"].dump();
  const Json backends = obs.telemetry_backends();
  EXPECT_EQ(backends["gpu"]["backend"], "pdh") << backends.dump();
  if (backends["sys"]["backend"] == "pdh") {
    // The sequence number identifies the counter collection a value came from. One tick lies
    // between the two samples, so a difference of 1 means one shared collection; separate ones for
    // GPU and system counters would give 2.
    const Json& ra = (*a)["sys_counters"]["commit_pct"];
    const Json& rb = (*b)["sys_counters"]["commit_pct"];
    ASSERT_TRUE(ra["collect_seq"].is_number()) << ra.dump();
    // The GPU reading's collect is the only one of the tick: the counters rode it.
    EXPECT_EQ(rb["collect_seq"].get<long long>() - ra["collect_seq"].get<long long>(), 1);
  }
}

TEST_F(ObserverTest, AWmiQueryWithNoRowsIsAnIdleGpu) {
  namespace ps = platform::sim;
  ObserverOptions o = fake_options();
  // With no GPU reader injected and PDH reported as unavailable, the observer has to use its WMI
  // query, which is what this test exercises.
  o.readers.gpu_usage = nullptr;
  o.readers.pdh_capabilities = [] { return Json{{"available", false}, {"reason", "no PDH here"}}; };
  BenchmarkObserver obs(std::move(o));
  (void)obs.sample_once();
  EXPECT_EQ((*obs.sample_once())["gpu"], (Json{{"available", true}, {"usage_3d_pct", 23.0}}));
  ps::set_wmi_rows(sim().root(), "root\\cimv2", "Win32_PerfFormattedData_GPUPerformanceCounters_GPUEngine",
                   {});
  // A query that works but returns no rows counts as 0 % usage, not as a failed reading.
  EXPECT_EQ((*obs.sample_once())["gpu"], (Json{{"available", true}, {"usage_3d_pct", 0.0}}));
  // Only one query is made to fail. A single failure leaves the provider enabled, so the next
  // sample has to query again and succeed.
  ps::fail_wmi_query(sim().root(), "Win32_PerfFormattedData_GPUPerformanceCounters_GPUEngine", 0x80041001, 1);
  EXPECT_EQ((*obs.sample_once())["gpu"]["reason"], "ReaderError: WMI GPU engine query failed: 0x80041001");
  EXPECT_EQ((*obs.sample_once())["gpu"]["usage_3d_pct"], 0.0);  // reconnected
}

TEST_F(ObserverTest, PresentingProcessesDriveTheGpuEngineRowsAndAHungQueryDisablesTheReader) {
  namespace ps = platform::sim;
  ObserverOptions o = fake_options();
  o.readers.gpu_usage = nullptr;
  o.readers.gpu_engines_by_pid = nullptr;
  o.readers.pdh_capabilities = [] { return Json{{"available", false}, {"reason", "no PDH here"}}; };
  BenchmarkObserver obs(std::move(o));
  ps::FrameModel game;
  // A busy ratio of 0.97 must appear as 97 % both in the sample and in the engine rows of this
  // process. It is set before the priming call, so the first real sample already sees it.
  game.gpu_busy_ratio = 0.97;
  ASSERT_TRUE(ps::set_frame_model(sim().root(), 6312, game));
  (void)obs.sample_once();
  EXPECT_EQ((*obs.sample_once())["gpu"]["usage_3d_pct"], 97.0);
  (void)core::com_thread::ensure_com();
  const Json rows = read_gpu_engines_by_pid_wmi();
  EXPECT_EQ(rows["rows_by_pid"]["6312"], Json::array({97}));
  EXPECT_EQ(rows["complete"], true);

  // The query hangs for 2.0 s against a deadline of 1.5 s, so about half a second of it is left
  // when the call is abandoned. The sleep of one second at the end covers that.
  ps::hang_wmi_query(sim().root(), "Win32_PerfFormattedData_GPUPerformanceCounters_GPUEngine", 2.0, 1);
  EXPECT_EQ((*obs.sample_once())["gpu"]["reason"], "provider deadline exceeded (1.5s)");
  EXPECT_EQ((*obs.sample_once())["gpu"]["reason"],
            "disabled for this run: provider deadline exceeded (1.5s)");
  // The abandoned query is still inside the simulated PC: let it return before the PC goes.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
}

TEST_F(ObserverTest, ProcessorTimesThatGoBackwardsGiveNoCpuFigureForThatWindow) {
  ObserverOptions o = fake_options();
  o.readers.cpu_times = nullptr;  // the machine's GetSystemTimes
  BenchmarkObserver obs(std::move(o));
  (void)obs.sample_once();
  // The figure is a share of the processor time that passed between two readings, so some time has
  // to pass for there to be anything to divide by.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE((*obs.sample_once())["cpu_pct"].is_number());
  platform::sim::rewind_processor_times(sim().root(), 60.0);
  EXPECT_TRUE((*obs.sample_once())["cpu_pct"].is_null());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The rewound reading has become the baseline, so one window after the jump gives a figure
  // again. The load itself isn't fixed here, so only the valid range of 0 to 100 is checked.
  const Json pct = (*obs.sample_once())["cpu_pct"];
  ASSERT_TRUE(pct.is_number());
  EXPECT_GE(pct.get<double>(), 0.0);
  EXPECT_LE(pct.get<double>(), 100.0);
}

}  // namespace
}  // namespace tavrin::capture::benchmark_observer
