// The telemetry coordinator against the frame-capture tool's stand-in on the
// sim's capturable game: the capture mode a policy decides, the harvest of
// the live stream into the frame ring on one comparable clock, the overhead
// ladder stopping the stream on a fake meter and clock, pins, the target, the
// loop's thread and governor registration, and stop.
#include "capture/telemetry_coordinator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "capture/capability_sets.h"
#include "capture/performance_telemetry.h"
#include "core/cadence_governor.h"
#include "core/capacity.h"
#include "observe/capture_policy.h"
#include "observe/proc_snapshot.h"
#include "support/frame_capture.h"
#include "tavrin/platform/sim/processes_control.h"
#include "tavrin/platform/sim/system_control.h"
#include "tavrin/platform/sim/time_control.h"
#include "tavrin/platform/sim/tools_control.h"

namespace tavrin::capture::telemetry_coordinator {
namespace {

namespace sim = platform::sim;
using testing::kGameName;
using testing::kGamePid;

// Builds coordinators whose meter, ladder clock and observer the test controls. The lambdas handed
// out by options() read the fixture's members at call time, so changing meter_pct_ or ladder_s_ in
// the middle of a test takes effect at the next reading. Each coordinator is a local of its test,
// so it is gone before TearDown releases the observer it points to.
class TelemetryCoordinatorTest : public testing::FrameCaptureTest {
 protected:
  // The performance clock's state belongs to the process, not to a coordinator, and a counter
  // failure sticks to it. Resetting it here and again in TearDown keeps one test's injected
  // failure from making another test's frames incomparable.
  void SetUp() override {
    FrameCaptureTest::SetUp();
    performance_telemetry::reset_clock_for_testing();
    idle_observer_ = std::make_unique<benchmark_observer::BenchmarkObserver>();
  }
  // Undoes SetUp in reverse: the observer goes first, while the simulated system that the base
  // class set up is still there.
  void TearDown() override {
    idle_observer_.reset();
    performance_telemetry::reset_clock_for_testing();
    FrameCaptureTest::TearDown();
  }
  // Options with a stream on the fast clock and an observer that never
  // samples (the system ring stays empty), unless the test wants more.
  TelemetryOptions options() {
    // The options borrow the observer through a raw pointer and capture the fixture, so a
    // coordinator built from them must not outlive the test.
    TelemetryOptions o;
    o.stream_runtime.mono = clock_;
    o.observer = idle_observer_.get();
    // The upper bound equals the reading itself, so the ladder is given one unambiguous figure to
    // hold against its budget.
    o.meter_reading = [this] {
      self_meter::SelfMeterReading r;
      r.available = true;
      r.cpu_pct_of_machine = meter_pct_;
      r.cpu_pct_upper_bound = meter_pct_;
      return r;
    };
    // This clock moves only when a test adds to ladder_s_. However long a test really waits, no
    // ladder window can elapse by itself.
    o.ladder_clock = [this] { return ladder_s_; };
    return o;
  }
  // Counts the recorded tool launches by adding each comparison as 0 or 1, which lets a test prove
  // that a step spawned no further process.
  std::size_t presentmon_calls() {
    std::size_t n = 0;
    for (const auto& call : platform::sim::tool_calls(sim().root())) n += call.tool == "presentmon";
    return n;
  }
  // The policy must come from the policy function: a JSON object written by hand with the same
  // fields does not verify, as the diagnose-only test shows.
  static Json permission() { return observe::capture_policy_for_target(std::string(kGameName)); }
  static Json denial() { return observe::presentmon_capture_policy(Json::object()); }
  // Ticks (in real time, at most ten seconds) until `done` holds.
  template <class F>
  static bool ticked_until(TelemetryCoordinator& c, F done) {
    // Each round ticks before it checks, so a condition that one tick satisfies returns without
    // sleeping. The loop makes 1000 rounds of 10 ms.
    for (int i = 0; i < 1000; ++i) {
      (void)c.tick();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last check after the final sleep, because the coordinator's own thread may have met the
    // condition during it.
    return done();
  }
  // Finds the loop's thread by its description. The count should be 1 while a coordinator runs and
  // 0 after its stop.
  static long telemetry_threads() {
    long n = 0;
    for (const auto& t : platform::processes().process_threads().value) n += t.description == THREAD_NAME;
    return n;
  }
  static bool governed(const char* name) {
    for (const auto& l : core::cadence_governor::status().loops)
      if (l.name == name) return true;
    return false;
  }

  testing::FastClock clock_;
  std::unique_ptr<benchmark_observer::BenchmarkObserver> idle_observer_;
  // Starts below the ladder's 0.5% budget, so no test steps down unless it raises this value.
  double meter_pct_ = 0.1;
  // The starting second is arbitrary; only the differences that tests add to it matter.
  double ladder_s_ = 100.0;
};

// Both sizes are settled by the constructor, so no coordinator is started here.
TEST_F(TelemetryCoordinatorTest, TheTierSizesTheIntervalAndTheSystemRing) {
  struct Case {
    std::optional<std::string> tier;
    int base_ms;
    // The expected sizes fit ten minutes of samples plus 16: 600000 / 2000 + 16 = 316, 600000 /
    // 500 + 16 = 1216 and 600000 / 1500 + 16 = 416.
    std::size_t ring;
  } cases[] = {{"minimal", 2000, 316}, {"ultra", 500, 1216}, {std::nullopt, 1500, 416}};
  // Without a tier: the capacity service's interval, held to a 6-processor PC's floor.
  platform::sim::set_machine_size(sim().root(), 6, 16'000'000'000ull);
  // The capacity profile is remembered once taken, so it has to be forgotten after the machine's
  // size changes, or the row without a tier could be answered for the earlier machine.
  core::capacity::forget_profile_for_testing();
  for (const Case& c : cases) {
    TelemetryOptions o = options();
    o.tier = c.tier;
    const TelemetryCoordinator t(o);
    EXPECT_EQ(t.base_interval_ms(), c.base_ms) << c.tier.value_or("none");
    EXPECT_EQ(t.system_ring_capacity(), c.ring) << c.tier.value_or("none");
    // Before any overhead step the effective interval is the base interval, with no multiplier.
    EXPECT_EQ(t.effective_interval_ms(), c.base_ms);
  }
  // Forgotten again so that later tests do not inherit the 6-processor profile.
  core::capacity::forget_profile_for_testing();
}

TEST_F(TelemetryCoordinatorTest, ATickCopiesTheObserversNewestSampleAndCallsNoReaderOrWalk) {
  // One counter is shared by all the readers below, so a call to any of them during a tick shows
  // up in the comparison at the end.
  int calls = 0;
  benchmark_observer::ObserverOptions oo;
  oo.readers.cpu_times = [&] {
    ++calls;
    return benchmark_observer::CpuTimes{};
  };
  oo.readers.system_counters = [&] {
    ++calls;
    return Json::object();
  };
  oo.readers.temps = [&] {
    ++calls;
    return Json::object();
  };
  oo.readers.gpu_usage = [&] {
    ++calls;
    return 0.0;
  };
  oo.readers.process_listing = [&] {
    ++calls;
    return std::vector<benchmark_observer::ListedProcess>{};
  };
  oo.readers.native_snapshot = [&] {
    ++calls;
    return observe::proc_snapshot::ProcessSnapshot{};
  };
  benchmark_observer::BenchmarkObserver observer(oo);
  (void)observer.sample_once();  // primes
  // The second sample is the one that must succeed, since it leaves the observer holding a newest
  // sample for the ticks to copy.
  ASSERT_TRUE(observer.sample_once());
  TelemetryOptions o = options();
  o.observer = &observer;
  // Declared before the coordinator because the clock captures it by reference and must stay valid
  // until the coordinator is destroyed.
  double ms = 1000;
  o.clock = [&ms] { return ms; };
  TelemetryCoordinator c(o);
  (void)c.start(kGamePid, std::string(kGameName));
  (void)c.stop(3.0);  // the loop ends; the ticks below are the test's own
  // Taken after the loop has ended, so that from here on only the test's own ticks could raise the
  // count.
  const int before = calls;
  ASSERT_GT(before, 0);  // the readers are the ones the observer samples with
  for (int i = 0; i < 5; ++i) {
    // Moves the caller's clock by 500 ms per tick, giving each buffered copy its own time although
    // the observer's sample stays the same.
    ms += 500;
    (void)c.tick();
  }
  EXPECT_EQ(calls, before);
  // A lower bound rather than an exact count, because the loop may have buffered samples of its
  // own before it was stopped.
  EXPECT_GE(c.samples_buffered(), 5u);
}

TEST_F(TelemetryCoordinatorTest, WithoutAGenuinePolicyItRunsDiagnoseOnlyAndWithholdsEveryFrameAnswer) {
  // Two ways to lack permission: no policy at all, and an object that merely claims to be allowed.
  // Both must end in the same mode, with the verifier's reason for each.
  for (const Json& policy : {Json(), Json{{"allowed", true}, {"reason", "trust me"}}}) {
    TelemetryCoordinator c(options());
    const Json r = c.start(kGamePid, std::string(kGameName), policy);
    EXPECT_TRUE(r["started"]);
    EXPECT_FALSE(r["frames"]);
    EXPECT_TRUE(r["frames_reason"].is_string());
    EXPECT_EQ(r["mode"], "diagnose_only");
    EXPECT_EQ(r["mode_reason"], observe::verify_capture_policy(policy).second.value());
    EXPECT_TRUE(c.diagnose_only());
    EXPECT_FALSE(c.frames_permitted());

    const diagnose_only::ValidationVerdict v = c.can_validate_improvement();
    EXPECT_FALSE(v);
    EXPECT_TRUE(v.reason().starts_with("DIAGNOSE-ONLY: frame capture is not permitted on this title — "));
    const Json caps = c.capabilities();
    EXPECT_EQ(caps["lost"].size(), FRAME_DEPENDENT_CAPABILITIES.size());
    EXPECT_EQ(c.user_facing()["claims_verified_improvement"], false);
    // Null says that the episodes are unknown; an empty array would wrongly say that frames were
    // watched and nothing happened.
    EXPECT_TRUE(c.detect_events()["frames"]["episodes"].is_null());
    EXPECT_FALSE(c.frame_shape_frametimes().has_value());

    const Json report = c.classify_bottleneck();
    // Arrays compare in order, so the suppressed signals must be listed alphabetically as well as
    // completely.
    EXPECT_EQ(report["frame_signals_suppressed"],
              (Json{"allows_tearing_frac", "gpu_bound_frac", "gpu_busy_ratio", "gpu_time_ms", "gpu_wait_ms",
                    "sync_interval"}));
    EXPECT_EQ(report["window"]["source"], "live_rings");
    EXPECT_EQ(report["claims_verified_improvement"], false);

    const Json s = c.status();
    EXPECT_EQ(s["persisted"], false);
    EXPECT_EQ(s["capture_policy"]["evaluated"], true);
    // The hand-built policy's own field is reported though it did not verify.
    EXPECT_EQ(s["capture_policy"]["allowed"], policy.is_object());
    EXPECT_EQ(s["frames"]["permitted"], false);
    EXPECT_TRUE(c.stop(3.0)["stopped"]);
  }
}

TEST_F(TelemetryCoordinatorTest, AStartedCoordinatorHarvestsTheStreamOnItsLoopAndStopsCleanly) {
  TelemetryCoordinator c(options());
  const Json r = c.start(kGamePid, std::string(kGameName), permission());
  ASSERT_TRUE(r["frames"]) << r.dump();
  EXPECT_EQ(r["mode"], "full");
  EXPECT_EQ(r["clock"]["source"], performance_telemetry::QPC_SOURCE);
  // Waited for rather than asserted at once, since the new thread may not have taken its
  // description when start returns.
  EXPECT_TRUE(ticked_until(c, [&] { return telemetry_threads() == 1; }));
  EXPECT_TRUE(governed(GOVERNOR_LOOP));
  EXPECT_TRUE(c.target_alive());

  // The loop harvests by itself; a caller's tick may help it along.
  ASSERT_TRUE(ticked_until(c, [&] { return c.frames_buffered() >= 40; }));
  EXPECT_TRUE(c.frame_diagnostics_available());
  const diagnose_only::ValidationVerdict v = c.can_validate_improvement();
  // Streaming frames does not make validation possible. The verdict stays negative, but its reason
  // changes from the missing permission to the native one, and it reports that frames are
  // available.
  EXPECT_FALSE(v);
  EXPECT_EQ(v.reason(), diagnose_only::NATIVE_VALIDATION_REASON);
  EXPECT_EQ(v.frames_available(), std::optional<bool>(true));
  EXPECT_EQ(c.user_facing()["headline"], "Observing frames");
  EXPECT_TRUE(c.detect_events()["frames"]["episodes"].is_array());
  const auto times = c.frame_shape_frametimes();
  ASSERT_TRUE(times.has_value());
  EXPECT_GE(times->size(), 40u);

  const Json s = c.status();
  EXPECT_EQ(s["frames"]["streaming"], true);
  EXPECT_EQ(s["base_interval_ms"], c.base_interval_ms());
  EXPECT_EQ(s["target"]["name"], "skylinerally.exe");
  EXPECT_EQ(s["target_alive"], true);
  EXPECT_GT(s["overhead"]["ticks"].get<long long>(), 0);
  EXPECT_EQ(s["persisted"], false);

  // An event pinned now and closed at once covers nothing after it.
  auto pin = c.pin_event("hitch");
  EXPECT_EQ(c.status()["pins_open"], 1);
  EXPECT_TRUE(pin->frame_clock_available);
  // Classified while open, a pin reads its before-windows only.
  ASSERT_TRUE(ticked_until(c, [&] { return c.frames_buffered() > pin->frames_before.size(); }));
  const Json open_report = c.classify_bottleneck(pin.get());
  EXPECT_EQ(open_report["frames"], pin->frames_before.size());
  EXPECT_EQ(open_report["window"]["closed"], false);
  const EventPin& closed = c.close_event(*pin);
  // The pin was closed well before its 30 s after-window had passed, so it must admit that the
  // window was cut short.
  EXPECT_TRUE(closed.truncated);
  EXPECT_LT(closed.after_s_actual, 30.0);
  EXPECT_EQ(c.status()["pins_open"], 0);
  EXPECT_EQ(c.classify_bottleneck(pin.get())["window"]["source"], "pin");

  const Json stopped = c.stop(3.0);
  EXPECT_TRUE(stopped["stopped"]) << stopped.dump();
  EXPECT_FALSE(stopped["cleanup_pending"]);
  EXPECT_TRUE(stopped["reason"].is_null());
  // Stopping keeps the harvested frames; only the thread, the governor entry and the stream are
  // given up.
  EXPECT_GE(stopped["frames_buffered"].get<std::size_t>(), 40u);
  EXPECT_FALSE(governed(GOVERNOR_LOOP));
  EXPECT_EQ(telemetry_threads(), 0);
  EXPECT_TRUE(active_streams().empty());
}

TEST_F(TelemetryCoordinatorTest, AfterAQpcFailureFramesAreNeverComparableButACallersClockAlwaysIs) {
  {
    // Scoped so that the first coordinator is destroyed before the second one starts on the same
    // game.
    TelemetryCoordinator c(options());
    ASSERT_TRUE(c.start(kGamePid, std::string(kGameName), permission())["frames"]);
    ASSERT_TRUE(ticked_until(c, [&] { return c.frames_buffered() > 0; }));
    // Arms a single failure, which the next counter read uses up. Every check after that relies on
    // the failure being remembered, not on the counter still failing.
    platform::sim::clock_control().fail_performance_counter(1);
    (void)performance_telemetry::qpc_ms();
    const std::size_t before = c.frames_buffered();
    // Gives the running stream time to produce frames that would enter the ring if they were still
    // accepted.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(c.tick()["frames"], 0);
    EXPECT_EQ(c.frames_buffered(), before);  // nothing enters, and nothing is trimmed out
    EXPECT_FALSE(c.frame_diagnostics_available());
    EXPECT_FALSE(c.status()["qpc_aligned"]);
    EXPECT_TRUE(c.stop(3.0)["stopped"]);
  }
  TelemetryOptions o = options();
  double ms = 0;
  // Nothing has reset the performance clock since the failure above, so this half shows that a
  // caller's clock does not depend on it. Each read advances 1 ms, so time never stands still.
  o.clock = [&ms] { return ms += 1.0; };
  TelemetryCoordinator c(o);
  ASSERT_TRUE(c.start(kGamePid, std::string(kGameName), permission())["frames"]);
  EXPECT_TRUE(ticked_until(c, [&] { return c.frames_buffered() > 0; }));
  EXPECT_TRUE(c.frame_diagnostics_available());
  EXPECT_TRUE(c.stop(3.0)["stopped"]);
}

TEST_F(TelemetryCoordinatorTest, TheLadderStopsTheStreamAtItsLastStepAndAStepUpRestartsNothing) {
  TelemetryCoordinator c(options());
  ASSERT_TRUE(c.start(kGamePid, std::string(kGameName), permission())["frames"]);
  ASSERT_TRUE(ticked_until(c, [&] { return c.frames_buffered() > 0; }));
  meter_pct_ = 0.9;
  // Two over-budget windows per step; a tick every 5 s of the ladder's clock.
  for (int i = 0; i < 40 && c.status()["state"] != "periodic_presentmon_fallback"; ++i) {
    ladder_s_ += 5;
    (void)c.tick();
  }
  Json s = c.status();
  ASSERT_EQ(s["state"], "periodic_presentmon_fallback");
  EXPECT_EQ(s["state_history"].size(), 3u);
  EXPECT_EQ(s["state_history"][0]["reason"], "CPU 0.900% over 0.5% budget");
  EXPECT_EQ(s["frames"]["reason"], BUDGET_STOP_REASON);
  EXPECT_EQ(s["frames"]["streaming"], false);
  // At the last step the loop ticks a quarter as often: a base of 1500 ms would become 6000 ms.
  EXPECT_EQ(c.effective_interval_ms(), c.base_interval_ms() * 4.0);
  EXPECT_EQ(c.can_validate_improvement().reason(),
            std::string("no frame stream is running — ") + BUDGET_STOP_REASON);
  // Another 50 s over budget must add no history entry, because there is no step left below this
  // one.
  for (int i = 0; i < 10; ++i) {
    ladder_s_ += 5;
    (void)c.tick();
  }
  EXPECT_EQ(c.status()["state_history"].size(), 3u);

  meter_pct_ = 0.1;
  // Leaves at the first change of state, so the checks that follow see exactly one step up.
  for (int i = 0; i < 20 && c.status()["state"] == "periodic_presentmon_fallback"; ++i) {
    ladder_s_ += 10;
    (void)c.tick();
  }
  s = c.status();
  EXPECT_EQ(s["state"], "minimal");
  EXPECT_EQ(s["frames"]["streaming"], false);
  EXPECT_TRUE(active_streams().empty());
  // Only a fresh policy check brings frames back.
  const Json resumed = c.resume_frames(permission());
  EXPECT_TRUE(resumed["resumed"]) << resumed.dump();
  EXPECT_EQ(c.resume_frames(permission())["reason"], "already streaming");
  // The ring may still hold frames from before the stream stopped, so only growth past this count
  // proves that the resumed stream delivers.
  const std::size_t held = c.frames_buffered();
  EXPECT_TRUE(ticked_until(c, [&] { return c.frames_buffered() > held; }));
  EXPECT_TRUE(c.stop(3.0)["stopped"]);
}

TEST_F(TelemetryCoordinatorTest, ADenialWhileStreamingRevokesFramesAndAnAllowanceAloneStartsNothing) {
  TelemetryCoordinator c(options());
  ASSERT_TRUE(c.start(kGamePid, std::string(kGameName), permission())["frames"]);
  ASSERT_TRUE(ticked_until(c, [&] { return c.frames_buffered() > 0; }));
  Json r = c.enforce_capture_policy(denial());
  EXPECT_EQ(r["mode"], "diagnose_only");
  EXPECT_TRUE(r["changed"]);
  EXPECT_TRUE(r["frames_revoked"]);
  EXPECT_FALSE(r["frames_resume_requires_policy"]);
  // The start itself is not in the history; the denial is its first entry.
  EXPECT_EQ(c.status()["mode_history"].size(), 1u);
  EXPECT_EQ(c.status()["mode_history"][0]["source"], "enforce");

  r = c.enforce_capture_policy(permission());
  EXPECT_TRUE(r["changed"]);
  EXPECT_EQ(r["mode"], "full");
  // The stopped stream may or may not have been let go by now, so the expected value is taken from
  // the status instead of being fixed.
  EXPECT_EQ(r["frames_resume_requires_policy"], c.status()["frames"]["health"].is_null());
  EXPECT_EQ(presentmon_calls(), 1u);  // an allowance alone spawns nothing
  // A stream still held with its stop requested is finished first by resume.
  const Json resumed = c.resume_frames(permission());
  EXPECT_TRUE(resumed["resumed"]) << resumed.dump();
  const std::size_t held = c.frames_buffered();
  EXPECT_TRUE(ticked_until(c, [&] { return c.frames_buffered() > held; }));
  EXPECT_TRUE(c.stop(3.0)["stopped"]);
}

TEST_F(TelemetryCoordinatorTest, AStreamThatCannotBeCleanedUpKeepsStopPending) {
  TelemetryCoordinator c(options());
  ASSERT_TRUE(c.start(kGamePid, std::string(kGameName), permission())["frames"]);
  // Keeps a handle to the coordinator's stream, found by the game's process id, so that the test
  // can end the tool and watch the reader finish.
  StreamPtr s = stream_for(std::nullopt, kGamePid);
  ASSERT_TRUE(s);
  ASSERT_TRUE(ticked_until(c, [&] { return c.frames_buffered() > 0; }));
  auto tool = platform::processes().open_process(platform::process_terminate, *s->child_pid());
  ASSERT_TRUE(tool.ok());
  ASSERT_EQ(tool.value.terminate(1), platform::err::success);
  // Both the child and the reader must be finished before stop is called, which leaves the trace's
  // closure as the one thing the reason can name.
  ASSERT_TRUE(ticked_until(c, [&] { return !s->is_alive() && s->reader_done(); }));
  const Json r = c.stop(1.0);
  EXPECT_FALSE(r["stopped"]);
  EXPECT_TRUE(r["cleanup_pending"]);
  EXPECT_EQ(r["reason"], "Collector cleanup pending: trace closure") << r.dump();
}

TEST_F(TelemetryCoordinatorTest, PinsAndTheTargetRecordOnlyWhatTheyCouldKnow) {
  TelemetryCoordinator c(options());
  (void)c.start(kGamePid, std::string(kGameName));  // no policy: no frame clock
  auto pin = c.pin_event(Json{{"kind", "spike"}}, 1e12);
  EXPECT_FALSE(pin->frame_clock_available);
  // The pin covers 60 s before the event and 30 s after it, here 1e12 - 60000 to 1e12 + 30000 ms.
  EXPECT_EQ(pin->start_qpc_ms, 1e12 - 60000);
  EXPECT_EQ(pin->end_qpc_ms, 1e12 + 30000);
  c.close_event(*pin);
  // The event's time lies far ahead of the clock, so closing now would give a negative span; it is
  // held to 0.
  EXPECT_EQ(pin->after_s_actual, 0.0);
  EXPECT_TRUE(pin->truncated);
  EXPECT_TRUE(pin->frames_after.empty());
  EXPECT_TRUE(pin->system_after.empty());
  EXPECT_FALSE(pin->frame_clock_available);
  const Json rec = pin->record();
  EXPECT_EQ(rec["closed"], true);
  EXPECT_EQ(rec["label"]["kind"], "spike");
  EXPECT_TRUE(c.target_alive());

  // The target's descendants, with their creation times; a walk that fails
  // keeps the children tracked before.
  auto spawn = [&](std::uint32_t parent, const char* name) {
    sim::SimProcess p;
    p.parent_pid = parent;
    p.name = name;
    p.image_path = std::string("C:\\Games\\") + name;
    return sim::add_process(sim().root(), p);
  };
  // Builds a chain from the game to its child to a grandchild, plus a process under another
  // parent. The count of 2 shows that the walk goes deeper than direct children and leaves the
  // stranger out.
  const std::uint32_t child = spawn(kGamePid, "crash.exe");
  const std::uint32_t grandchild = spawn(child, "helper.exe");
  (void)spawn(4, "stranger.exe");
  Json kids = c.refresh_children();
  EXPECT_TRUE(kids["available"]);
  EXPECT_EQ(kids["count"], 2);
  EXPECT_TRUE(kids["children"].contains(std::to_string(child)));
  EXPECT_TRUE(kids["children"][std::to_string(grandchild)].is_number());
  sim::set_snapshot_walk_error(sim().root(), 5);
  kids = c.refresh_children();
  EXPECT_FALSE(kids["available"]);
  EXPECT_TRUE(kids["reason"].is_string());
  EXPECT_TRUE(kids["children"].empty());
  // The failed walk's own answer is empty, yet the status still counts the two descendants found
  // before it.
  EXPECT_EQ(c.status()["children"], 2);
  sim::set_snapshot_walk_error(sim().root(), 0);
  (void)c.stop(3.0);

  // A creation time unreadable at start is never taken for the same process.
  sim::SimProcessFaults faults;
  // Only the creation time is unreadable while the coordinator starts. The fault is lifted
  // afterwards, so the later checks test what was recorded at the start.
  faults.deny_times = true;
  ASSERT_TRUE(sim::set_process_faults(sim().root(), kGamePid, faults));
  TelemetryCoordinator unread(options());
  (void)unread.start(kGamePid, std::string(kGameName));
  ASSERT_TRUE(sim::set_process_faults(sim().root(), kGamePid, {}));
  EXPECT_TRUE(unread.status()["target"]["create_time"].is_null());
  // The process is still running, but a process id can be reused, and without a recorded creation
  // time there is nothing to match it against.
  EXPECT_FALSE(unread.target_alive());
  EXPECT_EQ(unread.stop(3.0)["stopped"], true);
}

}  // namespace
}  // namespace tavrin::capture::telemetry_coordinator
