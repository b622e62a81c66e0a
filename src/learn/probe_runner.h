// The live suspend-probe runner: the per-session state machine that measures
// suspend probes during play. One probe pair is two consecutive frame-health
// windows over the same busy background process (the hog): one with it
// running (control) and one with it suspended (treatment), in the
// counterbalanced order the probe scheduler deals. The two 1 % low values of
// a completed pair go to a recording callback.
//
// The runner holds only the state machine: every side effect (suspending and
// resuming the hog, reading captures, recording a pair) goes through a
// callback given at construction, so every path runs with substitutes. It
// has no thread or timer: it advances only when its owner calls `tick` from
// the game watcher's tick. It works on one candidate at a time, makes at most
// `max_pairs` pairs per play session and times a phase out rather than wait
// for ever; whatever happens, the hog goes back to the state it had before the
// pair (suspended when it already was, running otherwise), and a pair that was
// not completed and restored is never recorded.
//
// Threads: the owner's thread alone calls `tick` and `abort`; any thread may
// read `status` (the four fields are guarded by a leaf lock of their own).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_text.h"
#include "core/lock_order.h"
#include "learn/suspend_probe.h"

namespace tavrin::learn::probe_runner {

using core::Json;

inline constexpr int MAX_PAIRS_PER_SESSION = 3;
inline constexpr double PHASE_TIMEOUT_S = 600.0;
inline constexpr double SETTLE_S = 5.0;
// The pairs of one counterbalanced order block.
inline constexpr int ORDER_PAIRS = 6;

// One hog the runner may probe.
struct Candidate {
  std::string name;
  std::uint32_t pid = 0;
  double create_time = 0;
  bool initially_suspended = false;               // it was suspended before the pair
  std::optional<bool> preferred_treatment_first;  // overrides the dealt order
};
void to_json(Json& j, const Candidate& c);

enum class State : std::uint8_t { idle, w1, w2, recovery };
std::string_view to_string(State state);

// Why a pair in flight was dropped; `abort_text` renders the log's words.
enum class AbortReason : std::uint8_t {
  retrying_recovery,  // "retrying recovery"
  tick_error,         // "tick error"
  context_changed,    // "workload or context changed"
  phase_timeout,      // "phase timeout"
  hog_exited,         // "hog exited"
  capture_mismatch,   // "capture does not match the experiment"
  invalid_interval,   // "invalid capture interval"
  no_usable_fps,      // "no usable fps in window"
  toggle_failed,      // "mid-pair toggle failed"
};
std::string_view abort_text(AbortReason reason);

// The side effects, given by whoever builds a runner.
struct Callbacks {
  // Suspends the candidate (want true) or resumes it (false); true when it is
  // now in the wanted state.
  std::function<bool(const Candidate&, bool want)> set_suspended;
  // The (start, end) of the latest completed frame capture, or none. Used only
  // without `capture`.
  std::function<std::optional<std::pair<double, double>>()> capture_span;
  // The latest frame metrics (a map with `fps_p1`), or null. Used only without `capture`.
  std::function<Json()> metric;
  // Stores one completed pair (the learning engine's probe store).
  std::function<void(const std::string& game, const std::string& hog, const Json& pair)> record;
  // Whether the candidate is still the same live process.
  std::function<bool(const Candidate&)> alive;
  // Optional: the latest qualified capture record ({capture_id, session_id,
  // context, scenario, coverage_complete, start_ts, end_ts, fps_p1}) or null.
  std::function<Json()> capture;
  // Optional: the binding of the current workload and context, or null.
  std::function<Json(double now)> binding;
};

struct Options {
  std::optional<suspend_probe::Generator> generator;
  int max_pairs = MAX_PAIRS_PER_SESSION;
  double phase_timeout_s = PHASE_TIMEOUT_S;
  double settle_s = SETTLE_S;
  int order_pairs = ORDER_PAIRS;
};

class ProbeRunner {
 public:
  // Each candidate is admitted by process control for the action "probe"
  // before it is used.
  ProbeRunner(std::string game, Callbacks callbacks, Options options = {});
  ProbeRunner(const ProbeRunner&) = delete;
  ProbeRunner& operator=(const ProbeRunner&) = delete;

  // Advances the machine at `now` (seconds). `candidates` gives the current
  // candidates in order of preference; it is asked only when a new pair could
  // start. Never throws: a failure is logged and aborts the pair.
  void tick(double now, const std::function<std::vector<Candidate>()>& candidates);
  // Drops the pair in flight without recording anything and restores the
  // hog; nothing in `idle`.
  void abort(AbortReason reason);
  // {state, pairs_done, candidate (name or null), treatment_first (or null)}.
  Json status() const;

 private:
  void start_pair(double now, const std::function<std::vector<Candidate>()>& candidates);
  void measure(double now);
  bool restore_original();
  void reset_pair();
  void publish();

  std::string game_;
  Callbacks cb_;
  int max_pairs_;
  double phase_timeout_s_;
  double settle_s_;
  suspend_probe::ProbeScheduler scheduler_;
  std::deque<bool> order_queue_;
  State state_ = State::idle;
  std::optional<double> last_block_start_;
  int pairs_done_ = 0;
  // The pair in flight.
  std::optional<Candidate> candidate_;
  std::optional<bool> treatment_first_;
  Json binding_ = nullptr;
  std::vector<Json> capture_ids_;
  std::optional<double> phase_start_;
  std::optional<double> first_value_;

  // What `status` reads from other threads.
  mutable core::RankedMutex<core::LockRank::leaf> status_lock_{"ProbeRunner status"};
  Json status_;
};

}  // namespace tavrin::learn::probe_runner
