// The stutter watch: for a play session of a game protected by kernel-level
// anti-cheat, where no frame is ever captured, it marks moments that often
// come with stutter from system readings alone (total CPU, the busiest CPU
// thread, the busiest GPU engine, memory in use, hard page faults). It never
// reads, estimates, shows or stores a frame rate; everything it produces
// carries LABEL.
//
// StutterSampler takes one reading; SessionWatch turns readings into moments
// for one play session and keeps the bookkeeping of the reactions the game
// mode engine runs for them (a cool-down per action, a cap per session).
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_text.h"
#include "observe/resource_sampling.h"

namespace tavrin::observe {
class SystemPdhQuery;
}

namespace tavrin::game::stutter_watch {

using core::Json;

inline constexpr const char* LABEL = "Based on CPU/GPU/RAM, not frame data";
inline constexpr const char* SOURCE = "cpu_gpu_ram";

struct Thresholds {
  double gpu_pct = 97.0;
  double cpu_max_core_pct = 95.0;
  double cpu_thread_total_below = 85.0;
  double cpu_pct = 90.0;
  double memory_pct = 90.0;
  double hard_faults_per_s = 200.0;
};
inline constexpr Thresholds THRESHOLDS{};

// The signals and the reading's fields, in the order used everywhere.
inline constexpr std::array<std::string_view, 5> SIGNALS = {"gpu_pinned", "cpu_thread", "cpu_busy",
                                                            "memory_pressure", "paging"};
inline constexpr std::array<std::string_view, 5> FIELDS = {"cpu_pct", "cpu_max_core_pct", "gpu_pct",
                                                           "memory_pct", "hard_faults_per_s"};

inline constexpr int MIN_SAMPLES = 2;
inline constexpr int CLEAR_SAMPLES = 2;
inline constexpr double MAX_GAP_S = 20.0;
inline constexpr std::size_t MAX_MOMENTS = 40;
inline constexpr double REACT_COOLDOWN_S = 120.0;
inline constexpr std::size_t MAX_REACTIONS = 6;

// The text of a signal, an action or an outcome; "" for a code it does not
// know. The advice of a signal is "" for every signal but gpu_pinned.
std::string_view signal_text(std::string_view signal);
std::string_view action_text(std::string_view action);
std::string_view outcome_text(std::string_view outcome);
std::string_view advice(std::string_view signal);
// The action a signal allows; "" for gpu_pinned (advice only).
std::string_view reaction_for(std::string_view signal);

// The allowed actions of `signals`, in the signals' order, without repeats,
// skipping signals that allow none.
std::vector<std::string> actions_for(const std::vector<std::string>& signals);

// One reading: the wall-clock time and the five fields, each absent when it
// could not be read (an absent value never counts as high).
struct StutterReading {
  double ts = 0.0;
  std::array<std::optional<double>, 5> values;  // in FIELDS order

  std::optional<double> field(std::string_view name) const;
  Json to_json() const;
};

// A reading as the watch accepts it: a map whose `ts` is a finite number
// (never a boolean) from 1 to 1e12, each field a number from 0 to 100 (0 to
// 1e9 for hard_faults_per_s) or null; absent when `ts` is not usable or all
// five fields are null.
std::optional<StutterReading> clean(const Json& sample);

struct Reaction {
  std::string action;
  std::string outcome;
  double ts = 0.0;
};

// One moment: a run of readings with at least one confirmed signal.
struct StutterMoment {
  std::string id;  // 12 lower-case hexadecimal characters
  std::string game;
  std::string session_id;
  double start_ts = 0.0;
  double end_ts = 0.0;
  bool open = true;
  std::vector<std::string> signals;
  std::array<std::optional<double>, 5> peak;  // in FIELDS order
  std::vector<Reaction> reactions;

  Json to_json() const;
};

// What one accepted reading brought: the moment it touched and the signals
// just confirmed on it. The moment is the watch's live record: hand it back
// to note_reaction only, show it to other threads only through snapshot().
struct WatchEvent {
  std::shared_ptr<StutterMoment> moment;
  std::vector<std::string> new_signals;
};

class SessionWatch {
 public:
  SessionWatch(std::string game, std::string session_id);
  SessionWatch(const SessionWatch&) = delete;
  SessionWatch& operator=(const SessionWatch&) = delete;

  const std::string& game() const { return game_; }
  const std::string& session_id() const { return session_id_; }

  // Feeds one reading; at most one event. A reading clean() refuses answers
  // nothing and changes nothing.
  std::vector<WatchEvent> observe(const Json& sample);
  // Whether `action` may run at `now` (seconds): never once MAX_REACTIONS
  // have run, else when it never ran or ran at least REACT_COOLDOWN_S ago.
  bool due(std::string_view action, double now) const;
  // Records the outcome of one action on a moment (which may be absent);
  // only "done" counts as a run.
  void note_reaction(const std::shared_ptr<StutterMoment>& moment, std::string_view action,
                     std::string_view outcome, double now);
  // Closes the open moment, if any.
  void close();
  // A deep copy, safe to hand to other threads.
  Json snapshot() const;

 private:
  std::string new_id() const;
  void close_open_locked();

  const std::string game_;
  const std::string session_id_;
  mutable std::mutex mu_;
  std::array<int, 5> streaks_{};
  int clear_count_ = 0;
  std::optional<double> last_ts_;
  std::size_t samples_ = 0;
  std::vector<std::shared_ptr<StutterMoment>> moments_;
  std::shared_ptr<StutterMoment> open_;
  std::vector<std::pair<std::string, double>> runs_;
  std::optional<StutterReading> latest_;
};

// Where a sampler reads from; every member may be left empty for the
// system's own. A source signals a failed read by throwing.
struct SamplerSources {
  std::function<observe::SystemCpuTimes()> cpu_times;  // cumulative since boot
  std::function<double()> memory_percent;              // physical memory in use
  // The counter query (default: the process-wide shared system query).
  std::function<std::shared_ptr<observe::SystemPdhQuery>()> query;
  std::function<double()> clock;       // monotonic seconds
  std::function<double()> wall_clock;  // Unix seconds
};

// Takes one reading per call. Used by one thread at a time (the engine
// serialises it); total CPU comes from the system's cumulative CPU times,
// never from a shared percentage counter whose baseline others reset.
class StutterSampler {
 public:
  explicit StutterSampler(SamplerSources sources = {});
  // Never raises: a value that cannot be read is absent.
  StutterReading sample();
  // Forgets the previous CPU times.
  void close();

 private:
  std::optional<double> total_cpu(double mono);

  SamplerSources src_;
  std::optional<observe::SystemCpuTimes> previous_;
  std::optional<double> previous_mono_;
};

}  // namespace tavrin::game::stutter_watch
