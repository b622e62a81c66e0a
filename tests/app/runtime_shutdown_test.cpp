// The shutdown gate: admission across its states, the ordered preparation with
// fakes of every service it stops, the one-at-a-time cleanup, and the quit worker.
#include "app/runtime_shutdown.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "app/desktop/launcher.h"
#include "core/changegate.h"
#include "core/log_hook.h"
#include "core/module.h"
#include "core/throw_trace.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/sim/time_control.h"

namespace tavrin::app {
namespace {

using namespace std::chrono_literals;

// Every service of the preparation, each call logged with the step that makes it.
// Everything starts out blocking; a test unblocks what it wants.
struct World : ShutdownApplication,
               MemoryPreparationShutdown,
               AdmissionBoundary,
               CpuTemperatureShutdown,
               StorageScanShutdown,
               ProcessControlShutdown,
               FrameCaptureShutdown,
               GameRecoveryShutdown,
               GameModeShutdown,
               ArtWorkerShutdown {
  // The `w` pointers in these nested fakes have no default value, so a fake can be called once the
  // World constructor has set it. The three measurements share step 11, and each one alone is
  // enough to block it.
  struct Run : MeasurementRun {
    World* w;
    int step;
    bool is_running = true;
    bool running() override {
      w->call(step);
      return is_running;
    }
  };
  // Setting `ready` alone lets step 13 pass. The second value then stays true, and the completed
  // preparation lists the warning about unverified network recovery.
  struct Routing : RoutingShutdown {
    World* w;
    State state{false, true};
    State prepare_shutdown(double timeout) override {
      w->call(13);
      // The timeout is checked inside the fake, so a preparation that passed another value fails
      // the test even when its answer is right.
      EXPECT_EQ(timeout, 1.0);
      return state;
    }
  };
  // While the first value of `answer` is false, its text becomes the reason of the blocked attempt
  // word for word.
  struct Worker : StoppableWorker {
    World* w;
    int step;
    StopAnswer answer;
    StopAnswer stop() override {
      w->call(step);
      return answer;
    }
  };

  World() {
    smart.w = abtest.w = learning.w = this;
    smart.step = abtest.step = learning.step = 11;
    routing.w = this;
    watchdog_worker.w = restorer.w = sentinel.w = this;
    watchdog_worker.step = restorer.step = sentinel.step = 15;
    watchdog_worker.answer = {false, "Watchdog is busy."};
    restorer.answer = {false, "The restore worker is finishing its current operation."};
    sentinel.answer = {false, "Sentinel is finishing its current scan."};
  }

  // Watchdog, game mode and art worker are left out because the preparation asks the application
  // for them. Passing an empty ShutdownServices instead of this set stands for services that were
  // not loaded.
  ShutdownServices services() {
    ShutdownServices s;
    s.memory_preparation = this;
    s.admission_boundary = this;
    s.smart_optimize = &smart;
    s.abtest = &abtest;
    s.learning_phase = &learning;
    s.routing = &routing;
    s.cpu_temperature = this;
    s.storage_scan = this;
    s.sentinel_restorer = &restorer;
    s.sentinel_engine = &sentinel;
    s.process_control = this;
    s.frame_capture = this;
    s.game_recovery = this;
    return s;
  }

  // Preparations also run on an async thread or the quit worker, so the log needs the lock. It is
  // released again on return, which lets the hook in `prepare_shutdown` block without holding up
  // other calls.
  void call(int step) {
    std::lock_guard g(m);
    steps.push_back(step);
  }
  // Takes the highest step rather than the latest, and gives 0 when no step was logged.
  int last_step() {
    std::lock_guard g(m);
    int top = 0;
    for (int s : steps) top = std::max(top, s);
    return top;
  }
  // `invalidations` and `scan_stops` are left alone, so they add up over all attempts of a test.
  void clear() {
    std::lock_guard g(m);
    steps.clear();
    cancels.clear();
  }

  // ShutdownApplication
  StoppableWorker* watchdog() override { return &watchdog_worker; }
  // A null game mode makes the preparation pass over steps 16 to 20 altogether.
  GameModeShutdown* game_mode() override { return has_game_mode ? this : nullptr; }
  ArtWorkerShutdown* art_worker() override { return this; }
  bool benchmark_slot_busy() override {
    call(12);
    return slot_busy;
  }
  // MemoryPreparationShutdown
  void cancel(const std::string& reason) override {
    // Kept apart from `steps` because the cancel comes ahead of the numbered work: it is expected
    // even from an attempt that stops at step 4 and from a repeat on a gate that is already ready.
    std::lock_guard g(m);
    cancels.push_back(reason);
  }
  bool prepare_shutdown(double) override {
    call(9);
    // Runs in the middle of a preparation, after step 9 is logged and before it is answered. A
    // test can use it to question the gate, hold the preparation on a future, or throw out of the
    // step.
    if (inside_memory_prepare) inside_memory_prepare();
    return memory_ready;
  }
  // AdmissionBoundary
  void invalidate() override {
    call(8);
    ++invalidations;
  }
  // CpuTemperatureShutdown
  void stop() override { call(14); }
  // StorageScanShutdown
  void stop_and_join() override {
    // Neither stop of step 14 returns an answer, so no entry of the ordered test blocks here; a
    // counter shows that the scan was stopped.
    call(14);
    ++scan_stops;
  }
  // ProcessControlShutdown
  RestoreStatus restore_temporary_settings_current() override {
    call(21);
    return restore;
  }
  ResumeStatus resume_paused_current() override {
    call(24);
    return resume;
  }
  // FrameCaptureShutdown
  FrameCaptureShutdown::Status cleanup_pending(double) override {
    call(22);
    return capture;
  }
  // GameRecoveryShutdown
  GameRecoveryShutdown::Result recover_pending() override {
    call(23);
    return recovery;
  }
  // GameModeShutdown
  StopAnswer stop_watching() override {
    // A refusal here does not block. `watching` stays false through the whole ordered test, and
    // its text ends up among the warnings.
    call(16);
    return watching;
  }
  bool watcher_alive() override {
    // Step 17 asks about the watcher and the frame health helper. Either one still alive blocks
    // it, with the same reason.
    call(17);
    return watcher;
  }
  bool frame_health_alive() override {
    call(17);
    return frame_health;
  }
  bool has_suspended_apps() override {
    // This stays true in the ordered test; step 18 passes once `resume_suspended_apps` succeeds.
    // The pair for lowered priorities at step 19 works the same way.
    call(18);
    return suspended;
  }
  bool resume_suspended_apps() override {
    call(18);
    return resumed;
  }
  bool has_lowered_priorities() override {
    call(19);
    return lowered;
  }
  bool restore_lowered_priorities() override {
    call(19);
    return priorities_restored;
  }
  bool drain_resource_learning(double timeout) override {
    call(20);
    EXPECT_EQ(timeout, 2.0);
    // An undrained history blocks step 20 only while the save is still alive. With `drained` false
    // and `save_alive` false the preparation goes on and reports the loss as a warning.
    return drained;
  }
  bool resource_save_alive() override {
    call(20);
    return save_alive;
  }
  // ArtWorkerShutdown
  bool stop(double) override {
    call(25);
    return art_stopped;
  }

  std::mutex m;
  std::vector<int> steps;
  std::vector<std::string> cancels;
  int invalidations = 0;
  int scan_stops = 0;
  std::function<void()> inside_memory_prepare;

  bool has_game_mode = true;
  bool memory_ready = false;
  Run smart, abtest, learning;
  bool slot_busy = true;
  Routing routing;
  Worker watchdog_worker, restorer, sentinel;
  StopAnswer watching{false, "Game mode watcher stopped; resource history has not finished saving"};
  bool watcher = true, frame_health = false;
  bool suspended = true, resumed = false;
  bool lowered = true, priorities_restored = false;
  bool drained = false, save_alive = true;
  RestoreStatus restore{false, std::nullopt, std::nullopt};
  FrameCaptureShutdown::Status capture{false, true, true};
  GameRecoveryShutdown::Result recovery{false, "Close Game X first.", std::nullopt};
  ResumeStatus resume{true, 1};
  bool art_stopped = false;
};

class ShutdownGateTest : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    // The sink captures this fixture, so TearDown must put the previous one back before the
    // fixture is destroyed. Records can arrive from the quit worker's thread, hence the lock
    // around `log_`.
    previous_sink_ = core::log_hook::set_sink([this](const core::log_hook::Record& r) {
      std::lock_guard g(log_m_);
      log_.push_back(r);
    });
  }
  void TearDown() override {
    core::log_hook::set_sink(previous_sink_);
    SimTest::TearDown();
  }
  bool logged(core::log_hook::Level level, const std::string& text) {
    std::lock_guard g(log_m_);
    for (const auto& r : log_)
      if (r.level == level && r.message == text) return true;
    return false;
  }

  ShutdownGate gate_;
  World world_;
  std::mutex log_m_;
  std::vector<core::log_hook::Record> log_;
  core::log_hook::Sink previous_sink_;
};

TEST_F(ShutdownGateTest, AdmissionFollowsTheGateStates) {
  // Open: both admissions count; release never goes below zero.
  EXPECT_FALSE(gate_.is_closing());
  EXPECT_TRUE(gate_.admit());
  EXPECT_TRUE(gate_.admit_recovery());
  EXPECT_EQ(gate_.admitted(), 2);
  gate_.release();
  gate_.release();
  gate_.release();
  EXPECT_EQ(gate_.admitted(), 0);

  // Closing: new work is refused, recovery still admitted.
  gate_.begin();
  EXPECT_TRUE(gate_.is_closing());
  EXPECT_FALSE(gate_.admit());
  EXPECT_TRUE(gate_.admit_recovery());
  gate_.release();

  // Preparing: both refused while the cleanup runs, recovery again once it ended.
  std::optional<bool> recovery_during, admit_during;
  world_.inside_memory_prepare = [&] {
    recovery_during = gate_.admit_recovery();
    admit_during = gate_.admit();
  };
  // `memory_ready` is still false, so this attempt ends at step 9 and the gate goes back to
  // admitting recovery.
  ShutdownAnswer a = gate_.prepare(&world_, world_.services());
  EXPECT_FALSE(a.ready);
  // An empty optional does not equal false, so these two checks also fail if the hook was not run.
  EXPECT_EQ(recovery_during, false);
  EXPECT_EQ(admit_during, false);
  EXPECT_TRUE(gate_.admit_recovery());
  gate_.release();

  // Ready: terminal, both refused, the preparation answers at once.
  world_.has_game_mode = false;
  world_.slot_busy = false;
  world_.art_stopped = true;
  world_.watchdog_worker.answer = {true, "Watchdog stopped"};
  // A second gate reaches the terminal state without a call to `begin()`. With empty services,
  // what remains to pass is what the application provides, and the lines above have set each of
  // those to pass.
  ShutdownGate fresh;
  ShutdownAnswer done = fresh.prepare(&world_, ShutdownServices{});
  // Drops what the first preparation logged, so the checks on steps and cancels below see the
  // repeat alone.
  world_.clear();
  ASSERT_TRUE(done.ready);
  EXPECT_TRUE(fresh.ready());
  EXPECT_FALSE(fresh.admit());
  EXPECT_FALSE(fresh.admit_recovery());
  // The full services are passed while `memory_ready` is false: a repeat that ran its steps again
  // would be blocked at step 9 instead of answering ready.
  ShutdownAnswer again = fresh.prepare(&world_, world_.services());
  EXPECT_TRUE(again.ready);
  EXPECT_EQ(again.reason, "Shutdown cleanup completed.");
  EXPECT_FALSE(again.warnings.has_value());
  // Only the cancel of memory preparation runs once ready.
  EXPECT_EQ(world_.last_step(), 0);
  EXPECT_EQ(world_.cancels, std::vector<std::string>{"Tavrin is stopping."});
}

TEST_F(ShutdownGateTest, EachStepAnswersItsReasonInOrder) {
  // This admission is held on purpose; it blocks the first attempt at step 4 until the first entry
  // releases it.
  ASSERT_TRUE(gate_.admit());
  ShutdownServices loaded = world_.services();
  core::TryLockGuard optimization(core::OPTIMIZE_LOCK);
  ASSERT_TRUE(optimization.owns_lock());
  // Moved into an optional so that an entry can give the lock back with `reset()` halfway through
  // the test instead of at the end of the scope.
  std::optional<core::TryLockGuard> held(std::move(optimization));

  // A game-event worker that is still writing saved game history.
  std::latch named(1), finish(1);
  // The gate is given no handle to this thread; its description is what marks it as a history
  // worker. The first latch makes the test wait until the name is set, the second keeps the thread
  // alive until step 26 has been seen to block.
  std::thread history([&] {
    (void)platform::processes().set_current_thread_description(
        "GameLibraryEvidence");  // set-up step; the case checks what matters
    named.count_down();
    finish.wait();
  });
  named.wait();

  // Each entry: what blocks the attempt, the step that blocks, its reason, and
  // how to unblock it for the next attempt.
  struct Step {
    int step;
    std::string reason;
    std::function<void()> unblock;
  };
  // The entries build on each other and must stay in step order, since each unblock prepares the
  // state the next attempt runs into. That makes 25 blocked attempts, followed by one that
  // completes.
  std::vector<Step> steps = {
      {4, "Finishing the current operation before quitting.", [&] { gate_.release(); }},
      {9, "Finishing the current memory preparation call before quitting.",
       [&] { world_.memory_ready = true; }},
      {10, "Finishing optimization and restoration before quitting.", [&] { held.reset(); }},
      {11, "Finishing the current measurement before quitting.", [&] { world_.smart.is_running = false; }},
      {11, "Finishing the current measurement before quitting.", [&] { world_.abtest.is_running = false; }},
      {11, "Finishing the current measurement before quitting.", [&] { world_.learning.is_running = false; }},
      {12, "Finishing the active benchmark before quitting.", [&] { world_.slot_busy = false; }},
      {13, "Finishing the owned network tunnel cleanup.", [&] { world_.routing.state.ready = true; }},
      {15, "Watchdog is busy.",
       [&] {
         world_.watchdog_worker.answer = {true, "Watchdog stopped"};
       }},
      {15, "The restore worker is finishing its current operation.",
       [&] {
         world_.restorer.answer = {true, "Auto-restore worker stopped; backlog cleared"};
       }},
      {15, "Sentinel is finishing its current scan.",
       [&] {
         world_.sentinel.answer = {true, "Sentinel stopped"};
       }},
      {17, "Stopping game monitoring and its capture helper.",
       [&] {
         // Swaps one blocker for the other, so the next attempt shows that frame health alone is
         // enough to hold step 17.
         world_.watcher = false;
         world_.frame_health = true;
       }},
      {17, "Stopping game monitoring and its capture helper.", [&] { world_.frame_health = false; }},
      {18, "Restoring paused background apps before quitting.", [&] { world_.resumed = true; }},
      {19, "Restoring background app priorities before quitting.",
       [&] { world_.priorities_restored = true; }},
      {20, "Saving resource-learning history before quitting.", [&] { world_.save_alive = false; }},
      {21, "Temporary process settings need recovery review before quitting.",
       [&] {
         // Still blocks: an empty second value is not taken as zero. The next entry sets it to 0,
         // and step 21 then passes with a warning while the third value is still 2.
         world_.restore = {true, std::nullopt, 2};
       }},
      {21, "Temporary process settings need recovery review before quitting.",
       [&] {
         world_.restore = {true, 0, 2};
       }},
      {22, "Owned frame collector cleanup is still pending.",
       [&] {
         // Clearing the second value is not enough. Step 22 passes when the first one turns true,
         // and the third, still true, goes with a warning about prior recovery.
         world_.capture = {false, false, true};
       }},
      {22, "Owned frame collector cleanup is still pending.",
       [&] {
         world_.capture = {true, false, true};
       }},
      {23, "Close Game X first.",
       [&] {
         // With an empty message the attempt falls back on the general reason that the next entry
         // expects.
         world_.recovery = {false, "", true};
       }},
      {23, "Restoring owned game settings before quitting.",
       [&] {
         // The first value is still false, but a false third value lets step 23 pass. The message
         // becomes a warning, with the advice to run as administrator added to it.
         world_.recovery = {false, "Game settings recovery is pending: denied.", false};
       }},
      {24, "Restoring paused benchmark apps before quitting.",
       [&] {
         // The first value was true before as well; the count has to drop from 1 to 0 for step 24
         // to pass.
         world_.resume = {true, 0};
       }},
      {25, "Finishing game artwork storage before quitting.", [&] { world_.art_stopped = true; }},
      {26, "Finishing saved game history before quitting.",
       [&] {
         finish.count_down();
         // Joined, not just released, so that the named thread is gone before the last attempt
         // looks for it.
         history.join();
       }},
  };

  for (const Step& s : steps) {
    // Without this the cancels would pile up, and the comparison with a single entry below would
    // fail from the second attempt on.
    world_.clear();
    ShutdownAnswer a = gate_.prepare(&world_, loaded);
    EXPECT_FALSE(a.ready) << s.reason;
    EXPECT_EQ(a.reason, s.reason) << "at step " << s.step;
    // A blocked attempt carries no warnings, even once step 13 has passed with one; they come with
    // the completed answer.
    EXPECT_FALSE(a.warnings.has_value());
    // Nothing of a later step ran.
    EXPECT_LE(world_.last_step(), s.step) << s.reason;
    EXPECT_EQ(world_.cancels, std::vector<std::string>{"Tavrin is stopping."});
    EXPECT_FALSE(gate_.ready());
    // The loop uses EXPECT so that this runs even after a mismatch. Leaving early would destroy
    // the history thread while it is still joinable, which terminates the process.
    s.unblock();
  }

  world_.clear();
  ShutdownAnswer done = gate_.prepare(&world_, loaded);
  EXPECT_TRUE(done.ready);
  EXPECT_EQ(done.reason, "Shutdown cleanup completed.");
  // The warnings come in the order of the steps that raise them: 13, 16, 20, 21, 22 and 23.
  const std::vector<std::string> warnings = {
      "Prior network recovery is unverified. The protected recovery copy is retained.",
      "Game mode watcher stopped; resource history has not finished saving",
      "Recent resource history could not be saved; existing saved history is preserved.",
      "Prior process settings need recovery review; their protected records are retained.",
      "Prior frame collector recovery is unresolved; protected records are retained for review.",
      "Game settings recovery is pending: denied. Run Tavrin as administrator to review prior recovery "
      "records.",
  };
  ASSERT_TRUE(done.warnings.has_value());
  EXPECT_EQ(*done.warnings, warnings);
  for (const auto& w : warnings) EXPECT_TRUE(logged(core::log_hook::Level::warning, "Shutdown: " + w)) << w;
  EXPECT_TRUE(gate_.ready());
  EXPECT_GE(world_.invalidations, 1);
  EXPECT_GE(world_.scan_stops, 1);
}

TEST_F(ShutdownGateTest, NoApplicationIsReadyWithoutMarkingTheGate) {
  // All services are passed, so a call to one of them would show up in the logged steps.
  ShutdownAnswer a = gate_.prepare(nullptr, world_.services());
  EXPECT_TRUE(a.ready);
  EXPECT_EQ(a.reason, "No application runtime was started.");
  EXPECT_FALSE(gate_.ready());
  EXPECT_TRUE(gate_.is_closing());
  // Nothing past the application check ran.
  EXPECT_EQ(world_.last_step(), 0);
}

TEST_F(ShutdownGateTest, UnloadedServicesAreSkippedAndNoGameModeSkipsItsSteps) {
  world_.has_game_mode = false;
  world_.slot_busy = false;
  world_.art_stopped = true;
  world_.watchdog_worker.answer = {true, "Watchdog stopped"};
  ShutdownAnswer a = gate_.prepare(&world_, ShutdownServices{});
  EXPECT_TRUE(a.ready) << a.reason;
  // A completed preparation returns a list even when it is empty, unlike a blocked attempt or a
  // repeat on a ready gate, which return none.
  ASSERT_TRUE(a.warnings.has_value());
  EXPECT_TRUE(a.warnings->empty());
  std::lock_guard g(world_.m);
  // These are the benchmark slot, the watchdog and the art worker, which are reached through the
  // application and so do not depend on loaded services.
  EXPECT_EQ(world_.steps, (std::vector<int>{12, 15, 25}));
}

TEST_F(ShutdownGateTest, BareRuntimeIsReadyAfterAdvancingTheAdmissionGeneration) {
  // The set of loaded services outlives this test, so a copy is kept and put back after the
  // preparation.
  const ShutdownServices before = loaded_services();
  load_admission_boundary();
  RunningApplication bare;
  // Compared as a difference because the counter may already have moved. An increase of exactly 1
  // means that the boundary was invalidated once.
  const auto generation = core::changegate::generation();
  ShutdownAnswer a = gate_.prepare(&bare, loaded_services());
  update_loaded_services([&](ShutdownServices& s) { s = before; });
  EXPECT_TRUE(a.ready) << a.reason;
  EXPECT_EQ(core::changegate::generation(), generation + 1);
}

TEST_F(ShutdownGateTest, ConcurrentPreparationAndExceptions) {
  // A second preparation while one runs answers at once that cleanup is running.
  std::promise<void> entered;
  std::promise<void> go_on;
  std::shared_future<void> go = go_on.get_future().share();
  world_.inside_memory_prepare = [&] {
    entered.set_value();
    go.wait();
  };
  // The async policy is required: a deferred call would not start before `get()`, and the wait for
  // `entered` would hang.
  auto first = std::async(std::launch::async, [&] { return gate_.prepare(&world_, world_.services()); });
  entered.get_future().wait();
  ShutdownAnswer second = gate_.prepare(&world_, world_.services());
  EXPECT_FALSE(second.ready);
  EXPECT_EQ(second.reason, "Shutdown cleanup is already running.");
  go_on.set_value();
  // Besides checking the answer, `get()` makes sure the first preparation is over before its hook
  // is replaced.
  EXPECT_EQ(first.get().reason, "Finishing the current memory preparation call before quitting.");
  world_.inside_memory_prepare = nullptr;

  // An exception in a step is an answer, not a throw; the cleanup lock is free again.
  world_.inside_memory_prepare = [] { throw std::runtime_error("store unreadable"); };
  ShutdownAnswer failed = gate_.prepare(&world_, world_.services());
  EXPECT_FALSE(failed.ready);
  EXPECT_EQ(failed.reason, "Shutdown cleanup needs attention: store unreadable");
  EXPECT_TRUE(logged(core::log_hook::Level::warning, "Shutdown cleanup is incomplete: store unreadable"));
  world_.inside_memory_prepare = nullptr;
  // If the exception had left the cleanup lock held, this would answer that cleanup is already
  // running.
  EXPECT_EQ(gate_.prepare(&world_, world_.services()).reason,
            "Finishing the current memory preparation call before quitting.");
}

TEST_F(ShutdownGateTest, OperationRunsOnlyWhenAdmittedAndAlwaysReleases) {
  int runs = 0;
  // The wrapper returns false both for a refusal and for a body that returns false, so `runs` is
  // what tells them apart.
  auto op = gate_.operation([&](int n) {
    ++runs;
    EXPECT_EQ(gate_.admitted(), 1);
    if (n < 0) throw std::runtime_error("bad");
    return n > 0;
  });
  EXPECT_TRUE(op(1));
  EXPECT_FALSE(op(0));
  EXPECT_THROW(op(-1), std::runtime_error);
  EXPECT_EQ(gate_.admitted(), 0);
  auto void_op = gate_.operation([&] { ++runs; });
  EXPECT_TRUE(void_op());
  gate_.begin();
  EXPECT_FALSE(op(1));
  EXPECT_FALSE(void_op());
  // The runs are `op(1)`, `op(0)`, the throwing `op(-1)` and the first `void_op()`. The two calls
  // after `begin()` add none.
  EXPECT_EQ(runs, 4);
  EXPECT_EQ(gate_.admitted(), 0);
}

class QuitWorkerTest : public ShutdownGateTest {
 protected:
  void TearDown() override {
    // The worker uses the gate, the fakes and the log sink of this fixture, so it has to end
    // before any of them is taken down.
    EXPECT_TRUE(wait_for_quit_worker(10s));
    set_running_application(nullptr);
    ShutdownGateTest::TearDown();
  }
};

TEST_F(QuitWorkerTest, RefusedPreparationActionLeavesTheGateOpen) {
  // The second action does nothing but throw, so it needs its return type spelled out to fit a
  // function returning bool.
  for (auto before : std::vector<std::function<bool()>>{[] { return false; },
                                                        []() -> bool { throw std::runtime_error("no"); }}) {
    bool ready_called = false;
    ASSERT_TRUE(request_quit({[&] { ready_called = true; }, {}, before, {}}, gate_));
    ASSERT_TRUE(wait_for_quit_worker(10s));
    EXPECT_FALSE(ready_called);
    EXPECT_FALSE(gate_.is_closing());
  }
  EXPECT_TRUE(logged(core::log_hook::Level::warning, "Quit preparation was refused."));
}

TEST_F(QuitWorkerTest, OneWorkerReportsEachNewReasonOnceAndAbortKeepsClosing) {
  auto& clock = platform::sim::clock_control();
  // The worker's pauses now end when the test moves the clock, not when real time passes.
  clock.set_manual(true);
  // The application's benchmark slot is held: the quit waits, once a second.
  world_.has_game_mode = false;
  world_.art_stopped = true;
  world_.watchdog_worker.answer = {true, "Watchdog stopped"};
  world_.slot_busy = true;
  set_running_application(&world_);

  std::mutex m;
  std::vector<std::string> notices;
  std::promise<void> aborted;
  // The ready callback throws although the cleanup succeeded. That leads to the failure path: an
  // error with the stack is logged and the last callback is told, which throws in its turn.
  ASSERT_TRUE(request_quit({[] { throw std::runtime_error("window gone"); },
                            [&](const std::string& r) {
                              std::lock_guard g(m);
                              notices.push_back(r);
                              throw std::runtime_error("ignored");
                            },
                            [] { return true; },
                            [&] {
                              aborted.set_value();
                              throw std::runtime_error("refused too");
                            }},
                           gate_));
  // A second request while the first runs is refused and keeps the first's callbacks.
  EXPECT_FALSE(request_quit({[] { ADD_FAILURE() << "second on_ready"; }, {}, {}, {}}, gate_));
  // The first attempt and the three that follow these advances all find the slot busy. Four
  // refusals with the same reason must give a single notice, even though the notice callback
  // throws.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    ASSERT_TRUE(testing::advance_past_sleep(1s));
  }
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // The worker is asleep on the manual clock at this point, so the plain flag can change without a
  // lock.
  world_.slot_busy = false;
  clock.advance(1s);
  aborted.get_future().wait();
  // The abort callback signals before it throws, so the warning about the refused notification is
  // certain to be logged only after the worker has ended.
  ASSERT_TRUE(wait_for_quit_worker(10s));
  {
    std::lock_guard g(m);
    EXPECT_EQ(notices, std::vector<std::string>{"Finishing the active benchmark before quitting."});
  }
  EXPECT_TRUE(
      logged(core::log_hook::Level::info, "Quit pending: Finishing the active benchmark before quitting."));
  EXPECT_TRUE(logged(core::log_hook::Level::warning, "Shutdown failure notification was refused."));
  std::string failure;
  {
    std::lock_guard g(log_m_);
    // Searching backwards from position 0 makes this a test for the prefix, since the exception
    // text and the stack follow in the same message.
    for (const auto& r : log_)
      if (r.level == core::log_hook::Level::error &&
          r.message.rfind("Safe shutdown failed; Tavrin remains open for recovery.", 0) == 0)
        failure = r.message;
  }
  EXPECT_NE(failure.find("\nwindow gone"), std::string::npos) << failure;
  // The stack the failure was thrown from follows it.
  if (core::throw_trace::available()) {
    EXPECT_NE(failure.find("\n  #0 "), std::string::npos) << failure;
  }
  // The gate stays closing (it is ready now, so nothing more is admitted).
  EXPECT_TRUE(gate_.is_closing());
  EXPECT_FALSE(gate_.admit());

  // After a worker ended, a new quit request starts a new worker, ready at once.
  std::promise<void> ready;
  ASSERT_TRUE(request_quit({[&] { ready.set_value(); }, {}, {}, {}}, gate_));
  ready.get_future().wait();
}

}  // namespace
}  // namespace tavrin::app
