// The performance telemetry coordinator: continuous telemetry of one running
// game. It combines one live frame stream and one benchmark observer on one
// clock under one overhead budget, and owns only the coordination: the stream
// reads frames on its own thread and the observer samples on its own, and the
// tick merely harvests what they gathered into two bounded in-memory rings.
// Around that it keeps the capture mode (frames are default-deny), steps its
// own sampling down and up with the overhead ladder, pins event windows so the
// rings cannot age them out, and on demand answers episodes, the frame-time
// shape and a bottleneck report, all on the caller's thread. Nothing is
// persisted. The running application does not construct it.
//
// Locks: each ring has its own; `pins_mu_` guards the tracked children and the
// open pins; `state_mu_` guards the stream reference, the stream reason, the
// ladder and the mode fields, which the loop and callers both change. All are
// leaf locks: no stream start or stop, observer call or native work is done
// while one is held. `tick_mu_` only serializes ticks (and the meter they read).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/benchmark_observer.h"
#include "capture/diagnose_only.h"
#include "capture/presentmon.h"
#include "capture/presentmon_stream.h"
#include "capture/self_meter.h"
#include "capture/telemetry_ladder.h"
#include "core/json_text.h"

namespace tavrin::capture::telemetry_coordinator {

using core::Json;

inline constexpr int TELEMETRY_SCHEMA = 1;
inline constexpr const char* THREAD_NAME = "TavrinTelemetry";
inline constexpr const char* GOVERNOR_LOOP = "telemetry";
inline constexpr double EVENT_PIN_BEFORE_S = 60;
inline constexpr double EVENT_PIN_AFTER_S = 30;
inline constexpr const char* BUDGET_STOP_REASON =
    "Continuous capture stopped to stay within the overhead budget.";
inline constexpr const char* BUDGET_STOP_PENDING = "Collector cleanup pending after budget stop.";
inline constexpr const char* STOP_PENDING = "Frame collector cleanup remains pending.";
inline constexpr const char* FRAME_SHAPE_UNAVAILABLE =
    "A healthy current frame collector and comparable diagnostic clock are required.";

using Sample = benchmark_observer::Sample;

struct TelemetryOptions {
  std::optional<std::string> tier;  // a capacity tier name; absent: the capacity service
  std::function<double()> clock;    // ms; absent: the QPC clock, and frames must align to it
  benchmark_observer::BenchmarkObserver* observer = nullptr;  // used unchanged; absent: one is made at start
  double cpu_budget_pct = telemetry_ladder::CPU_BUDGET_PCT;
  // How the frame stream the coordinator starts gets its permissions and clocks.
  StreamRuntime stream_runtime;
  // Monotonic seconds of the overhead ladder's windows; absent: steady time.
  std::function<double()> ladder_clock;
  // The self-overhead reading of a tick; absent: the meter's own reading.
  std::function<self_meter::SelfMeterReading()> meter_reading;
  // What the observer the coordinator makes reads; the platform's when empty.
  benchmark_observer::Readers observer_readers;
};

// A window pinned around one event: what both rings held before it, copied
// when pinned, and once closed what arrived after it.
struct EventPin {
  std::uint64_t id = 0;
  Json label;
  double at_qpc_ms = 0;
  double start_qpc_ms = 0;
  double end_qpc_ms = 0;
  Json clock;
  std::vector<FrameRecord> frames_before;
  std::vector<Sample> system_before;
  bool frame_clock_available = false;
  bool closed = false;
  std::vector<FrameRecord> frames_after;
  std::vector<Sample> system_after;
  double after_s_actual = 0;
  bool truncated = false;
  Json metrics;
  // The EventPin record; the after-part only once closed.
  Json record() const;
};

class TelemetryCoordinator {
 public:
  explicit TelemetryCoordinator(TelemetryOptions options = {});
  // Stops a started coordinator that was not stopped.
  ~TelemetryCoordinator();
  TelemetryCoordinator(const TelemetryCoordinator&) = delete;
  TelemetryCoordinator& operator=(const TelemetryCoordinator&) = delete;

  // Once per coordinator (a second call raises std::logic_error). A refused
  // frame stream is no failure: system telemetry runs on.
  Json start(std::uint32_t pid, const std::optional<std::string>& process_name = std::nullopt,
             const Json& capture_policy = Json(), const Json& exclusion_policy = Json());
  Json stop(double timeout_s = 5.0);
  // One harvest: {frames, state, qpc_ms}.
  Json tick();

  int base_interval_ms() const { return base_ms_; }
  double effective_interval_ms() const;
  bool target_alive() const;
  Json refresh_children();
  std::shared_ptr<EventPin> pin_event(Json label, std::optional<double> at_qpc_ms = std::nullopt);
  EventPin& close_event(EventPin& pin);
  Json status() const;

  // The capture mode and what depends on it.
  bool diagnose_only() const;
  bool frames_permitted() const { return !diagnose_only(); }
  diagnose_only::ValidationVerdict can_validate_improvement() const;
  Json capabilities() const;
  Json user_facing() const;
  Json enforce_capture_policy(const Json& capture_policy);
  Json resume_frames(const Json& capture_policy);
  Json detect_events(const Json& overrides = Json::object(),
                     std::optional<double> regime_baseline_ms = std::nullopt) const;
  // The frame ring's frame times when frame diagnostics are available now,
  // else nothing: the frame-shape features are the situation fingerprint's.
  std::optional<Json> frame_shape_frametimes() const;
  // The BottleneckReport of a pin's window, or of the live rings without one.
  Json classify_bottleneck(const EventPin* pin = nullptr, std::string_view stat = "median",
                           const Json& adapters = Json::object()) const;
  // Frames comparable, mode full, a stream attached and healthy.
  bool frame_diagnostics_available() const;

  std::size_t frames_buffered() const { return frames_.size(); }
  std::size_t samples_buffered() const { return system_.size(); }
  std::size_t system_ring_capacity() const { return system_.cap(); }

 private:
  // What one tick harvested, as tick() answers it.
  struct Harvest {
    long long frames = 0;
    std::string state;
    double qpc_ms = 0;
    std::optional<double> sample_t;  // the harvested sample's own stamp, observer seconds
  };
  Harvest harvest();
  bool frames_comparable() const;
  diagnose_only::FrameState frame_state() const;
  void apply_capture_policy(const Json& policy, const char* source);
  void set_state_locked(const telemetry_ladder::Step& step, double qpc);
  void handle_step(const telemetry_ladder::Step& step);
  void loop(std::stop_token stop);
  StreamPtr current_stream() const;
  ColumnSet current_columns() const;
  Json samples_json(const std::vector<Sample>& a, const std::vector<Sample>& b = {}) const;

  TelemetryOptions options_;
  bool custom_clock_;
  std::function<double()> clock_;
  int base_ms_;
  telemetry_ladder::TimeRing<FrameRecord> frames_;
  telemetry_ladder::TimeRing<Sample> system_;
  std::unique_ptr<benchmark_observer::BenchmarkObserver> owned_observer_;
  benchmark_observer::BenchmarkObserver* observer_ = nullptr;
  std::unique_ptr<self_meter::SelfMeter> meter_;

  // Guarded by state_mu_.
  mutable std::mutex state_mu_;
  StreamPtr stream_;
  std::optional<std::string> stream_reason_;
  std::uint64_t attach_generation_ = 0;
  std::int64_t cursor_ = 0;
  std::optional<double> last_accepted_;
  telemetry_ladder::OverheadLadder ladder_;
  std::deque<Json> state_history_;
  std::string mode_ = diagnose_only::MODE_FULL;
  std::optional<std::string> mode_reason_;
  std::deque<Json> mode_history_;
  bool policy_evaluated_ = false;
  Json last_policy_;
  std::optional<self_meter::SelfMeterReading> last_reading_;

  // Guarded by pins_mu_.
  mutable std::mutex pins_mu_;
  std::map<std::uint32_t, double> children_;
  std::vector<std::shared_ptr<EventPin>> open_pins_;
  std::uint64_t next_pin_ = 1;

  std::mutex tick_mu_;
  std::atomic<long long> ticks_{0};
  std::atomic<long long> missed_{0};
  std::atomic<double> tick_ms_total_{0};
  Json clock_mapping_;
  bool mapping_aligned_ = false;
  std::optional<std::uint32_t> target_pid_;
  std::optional<double> target_create_time_;
  std::optional<std::string> target_name_;
  std::atomic<bool> started_{false};
  std::atomic<bool> stopped_{false};

  std::mutex loop_mu_;
  std::condition_variable_any loop_cv_;
  std::atomic<bool> loop_done_{true};
  std::jthread thread_;
};

// Runs `stop` with the default time-out however the scope is left.
class TelemetryScope {
 public:
  explicit TelemetryScope(TelemetryCoordinator& coordinator) : coordinator_(coordinator) {}
  ~TelemetryScope() { (void)coordinator_.stop(); }
  TelemetryScope(const TelemetryScope&) = delete;
  TelemetryScope& operator=(const TelemetryScope&) = delete;
  TelemetryCoordinator& operator*() { return coordinator_; }
  TelemetryCoordinator* operator->() { return &coordinator_; }

 private:
  TelemetryCoordinator& coordinator_;
};

}  // namespace tavrin::capture::telemetry_coordinator
