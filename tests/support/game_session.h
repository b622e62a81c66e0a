// A simulated PC on which game mode plays a whole session: the admission
// answers of GameModeSimTest, the runtime lease and the recovery store its
// owned changes need, the manual clock (the frame-health gaps and the
// six-hour backstop are moved by hand), the engine's play session as frame
// capture reads it, and a capture runtime on a fast clock so a frame window
// takes a few tens of real milliseconds. A learner that records what the
// engine folds into it stands in for the learning engine above. Header only,
// for the game mode test programs.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capture/collector_lifetime.h"
#include "capture/presentmon_run.h"
#include "capture/presentmon_stream.h"
#include "core/cadence_governor.h"
#include "core/log_capture.h"
#include "core/recovery_store.h"
#include "core/runtime_lease.h"
#include "game/game_mode.h"
#include "game/game_recovery.h"
#include "observe/cpu_topology.h"
#include "process/process_control.h"
#include "process/process_control_service.h"
#include "support/game_mode_fixture.h"
#include "support/process_times.h"
#include "support/sim_files.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/presentmon_control.h"
#include "tavrin/platform/sim/processes_control.h"
#include "tavrin/platform/sim/time_control.h"

namespace tavrin::testing {

// Every call the engine made of the learning engine, in order.
class RecordingLearner : public game::game_mode::SessionLearner {
 public:
  using Json = core::Json;
  struct Call {
    std::string what;
    std::string game;
    Json args;
  };
  Json environment() override { return Json{{"os", "10.0.22631"}, {"cpu", "sim"}}; }
  void set_game_context(const std::string& game, const Json& context) override {
    note("set_game_context", game, context);
  }
  std::optional<Json> observe_game_session(const std::string& game, const Json& cpu, const Json& gpu,
                                           const Json& ram) override {
    note("observe_game_session", game, Json::array({cpu, gpu, ram}));
    return Json::object();
  }
  std::optional<Json> observe_bottleneck(const std::string& game, const Json& ratio,
                                         const Json& version) override {
    note("observe_bottleneck", game, Json::array({ratio, version}));
    return regime ? std::optional<Json>(Json{{"bias", *regime}}) : std::optional<Json>(Json::object());
  }
  std::optional<Json> observe_frametime(const std::string& game, const Json& regime_arg, const Json& fps_p1,
                                        const Json& version) override {
    note("observe_frametime", game, Json::array({regime_arg, fps_p1, version}));
    return Json::object();
  }
  std::pair<std::optional<std::string>, double> learned_bias(const std::string& game) override {
    note("learned_bias", game, Json());
    return {bias, 0.75};
  }
  std::vector<Call> calls() {
    std::lock_guard g(lock_);
    return calls_;
  }
  std::vector<Call> calls_of(const std::string& what) {
    std::vector<Call> out;
    for (Call& c : calls())
      if (c.what == what) out.push_back(std::move(c));
    return out;
  }

  std::optional<std::string> bias;    // what learned_bias answers
  std::optional<std::string> regime;  // the bias observe_bottleneck answers

 private:
  void note(const char* what, const std::string& game, Json args) {
    std::lock_guard g(lock_);
    calls_.push_back({what, game, std::move(args)});
  }
  std::mutex lock_;
  std::vector<Call> calls_;
};

// A capture runtime whose clocks run `scale` times faster than real time;
// its wall clock starts at the platform's wall clock, so the windows it
// frames lie after a session begun now and end before `advance` has moved
// the manual clock past them.
inline capture::CaptureRuntime fast_session_runtime(double scale = 60.0) {
  capture::CaptureRuntime rt;
  const auto origin = std::chrono::steady_clock::now();
  const double wall0 = static_cast<double>(platform::clock().wall_ns()) / 1e9;
  auto elapsed = [origin, scale] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - origin).count() * scale;
  };
  rt.mono = [elapsed] { return 1000.0 + elapsed(); };
  rt.wall = [elapsed, wall0] { return wall0 + elapsed(); };
  rt.wait_child = [scale](const platform::ProcessHandle& child, double seconds) {
    return child.wait(static_cast<std::uint32_t>(seconds * 1000.0 / scale)) !=
           platform::ProcessHandle::wait_timeout;
  };
  rt.sleep = [scale](double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds / scale));
  };
  rt.deadline_slack_s = 30.0 * scale;
  return rt;
}

class GameSessionTest : public GameModeSimTest {
 protected:
  using Json = core::Json;
  void SetUp() override {
    GameModeSimTest::SetUp();
    if (administrator()) {
      ASSERT_TRUE(core::protected_files::acquire_runtime_lease());
      core::recovery_store::directory(true);
    }
    platform::sim::clock_control().set_manual(true);
    observe::cpu_topology::reset_for_testing();
    game::game_mode::reset_timer_for_testing();
    game::game_recovery::reset_for_testing();
    capture::reset_registry_for_testing();
    capture::reset_streams_for_testing();
    capture::reset_capture_sweep_for_testing();
    presentmon_.speed = 60.0;
    platform::sim::presentmon_control::set_output(sim().root(), presentmon_);
  }
  void TearDown() override {
    // Owned pauses go back first: process control's coordinator outlives the
    // simulated PC.
    platform::sim::clock_control().set_manual(false);
    if (engine_) (void)engine_->resume_suspended_apps();
    if (engine_) (void)capture::set_play_session_view(std::move(previous_view_));
    engine_.reset();
    for (const capture::StreamPtr& s : capture::active_streams()) (void)s->stop(3.0);
    capture::reset_streams_for_testing();
    capture::reset_registry_for_testing();
    (void)process::process_control::restore_temporary_settings(std::nullopt, false);
    process::process_control::forget_owned_change_attempts();
    observe::cpu_topology::reset_for_testing();
    game::game_mode::reset_timer_for_testing();
    if (administrator()) core::protected_files::release_runtime_lease();
    GameModeSimTest::TearDown();
  }

  // Whether the machine's user is an administrator (the lease and the
  // protected store need one).
  virtual bool administrator() const { return true; }
  // The engine of the test, built on first use with the services below; its
  // play session is the one frame capture reads while it lives.
  game::game_mode::GameModeEngine& engine() {
    if (!engine_) {
      engine_ = std::make_unique<game::game_mode::GameModeEngine>(services());
      engine_->watch_without_thread_for_testing();
      engine_->attach_learning(learner);
      previous_view_ = capture::set_play_session_view(game::game_mode::play_session_view(*engine_));
    }
    return *engine_;
  }
  // The engine's services: the test's consent and governor, the fast capture
  // runtime.
  game::game_mode::EngineServices services() {
    game::game_mode::EngineServices s;
    s.consent_allowed = [this](const std::string& part) { return part == "launch_changes" && consent; };
    s.governor = &governor;
    s.gpu_usage = [this] { return gpu; };
    // A kernel anti-cheat session's stutter watch reads no counters here:
    // building them waits on the clock, which the test moves by hand.
    s.stutter_sampler = [] {
      game::stutter_watch::SamplerSources sources;
      sources.query = []() -> std::shared_ptr<observe::SystemPdhQuery> {
        throw std::runtime_error("no counters");
      };
      sources.cpu_times = [] { return observe::SystemCpuTimes{}; };
      sources.memory_percent = [] { return 40.0; };
      return std::make_shared<game::stutter_watch::StutterSampler>(sources);
    };
    s.capture_runtime = std::make_shared<const capture::CaptureRuntime>(fast_session_runtime());
    capture_runtime_ = s.capture_runtime;
    return s;
  }
  // A running process with its image on the simulated disk.
  std::uint32_t spawn(const std::string& name, const std::string& folder = "C:\\Games\\Apps") {
    platform::sim::SimProcess p;
    p.name = name;
    p.image_path = folder + "\\" + name;
    mkdirs(folder);
    put(p.image_path, "MZ");
    p.creation_ticks = kProcessCreatedTicks + 10000000ull * ++spawned_;
    return platform::sim::add_process(sim().root(), p);
  }
  std::optional<platform::sim::SimProcessState> state(std::uint32_t pid) {
    return platform::sim::process_state(sim().root(), pid);
  }
  // Whether the log holds `line`.
  static bool logged(LogCapture& log, const std::string& line) {
    for (const std::string& m : log.messages())
      if (m == line) return true;
    return false;
  }
  // Moves the manual clock on by `seconds`.
  static void advance(double seconds) {
    platform::sim::clock_control().advance(
        std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9)));
  }
  // The same, and further where the fast capture runtime's wall clock has
  // already run past that point (on a slow host its clock gains on the
  // manual one from the engine's creation on), so that every window framed
  // so far has ended by the new now.
  void advance_past_windows(double seconds) {
    double behind = 0.0;
    if (capture_runtime_)
      behind = capture_runtime_->wall() - static_cast<double>(platform::clock().wall_ns()) / 1e9 + 1.0;
    advance(std::max(seconds, behind));
  }

  bool consent = true;
  std::optional<double> gpu = 55.0;  // what a session sample reads of the GPU
  core::cadence_governor::CadenceGovernor governor{0.9, 0.8};
  std::shared_ptr<RecordingLearner> learner = std::make_shared<RecordingLearner>();
  platform::sim::presentmon_control::Output presentmon_;

 private:
  std::unique_ptr<game::game_mode::GameModeEngine> engine_;
  std::shared_ptr<const capture::PlaySessionView> previous_view_;
  std::shared_ptr<const capture::CaptureRuntime> capture_runtime_;
  std::uint64_t spawned_ = 0;
};

}  // namespace tavrin::testing
