// Continuous situation collection: while situational learning is on, a
// running game's frames are measured in 10-second windows from one long-lived
// capture stream pinned to the game process, and each finished, qualified
// window is handed to the play session's runtime (its `pending` queue) and to
// the shared frame-metrics publication. A CPU guard ends the collection when
// the program and the capture tool's child together spend more than 0.5 % of
// the machine's CPU on it for three windows in a row: the guard protects the
// game from the measurement, it promises no frame rate.
//
// The collector has no thread of its own. It rides game mode's frame-health
// worker (`TavrinFrameHealth`): the worker builds one SituationCollector for
// its play session, calls open() once, then step() once per pass, waiting on
// its stop event for the seconds step() answers, until step() answers
// nothing; it then calls close() (also when it is asked to stop early). The
// free function run() is exactly that loop. A collector is single use: it
// opens its own stream and always stops it.
//
//   SituationCollector c(host, game, runtime);
//   if (c.open())
//     while (auto wait = c.step()) if (stop.wait_for(*wait)) break;
//   c.close(stop_requested ? CloseReason::stopped : CloseReason::ended);
//
// Lock order: capture::PUBLICATION_LOCK, then the runtime's lock, then the
// evidence store's lock (inside the runtime). The collector's state record
// (the runtime's `collector`) is written under the runtime's lock alone. The
// stream's rows are read through its own short internal lock. Nothing
// blocking (no file, no system query, no join, no listener) runs under either
// lock; the store is saved with no lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "capture/capture_evidence.h"
#include "capture/presentmon.h"
#include "capture/presentmon_run.h"
#include "capture/presentmon_stream.h"
#include "core/json_text.h"
#include "learn/situation_runtime.h"

namespace tavrin::learn::situation_collector {

using core::Json;
using situation_runtime::SessionRuntime;

inline constexpr double WINDOW_S = 10.0;
inline constexpr std::size_t MAX_ROWS = 12000;
inline constexpr std::size_t MIN_ROWS = 60;
inline constexpr double CPU_BUDGET_MACHINE_PCT = 0.5;
inline constexpr std::size_t STREAM_RING_ROWS = 8192;
inline constexpr std::size_t DRAIN_ROWS = 4096;
inline constexpr double PASS_S = 1.0;
inline constexpr double MIN_WAIT_S = 0.05;
inline constexpr double CONTEXT_REFRESH_S = 5.0;
inline constexpr double STORE_SAVE_S = 60.0;
inline constexpr double STORE_RETRY_S = 30.0;
inline constexpr int CPU_STRIKES = 3;

// The collector's states (the runtime's `collector.state`).
enum class State {
  opening,
  blocked,
  collecting,
  disabled,
  game_ended,
  unavailable,
  paused_for_cpu_budget,
  cleanup_pending,
};
// "opening", "blocked", "collecting", "disabled", "game ended", "unavailable",
// "paused for CPU budget", "cleanup pending".
std::string_view state_name(State state);

// The plain-language reasons the collector gives the runtime and its states.
enum class Reason {
  not_admitted,         // "The collector did not admit this exact play session."
  permission_expired,   // "Capture permission expired"
  pacing_changed,       // "The declared frame-pacing target changed"
  discarded,            // "Discarded a dropped or malformed window"
  over_rows,            // "Frame-rate data exceeded the collection budget"
  interval_incomplete,  // "The collection interval is incomplete"
  no_metrics,           // "Waiting for a usable completed frame collection"
  fell_behind,          // "Watcher fell behind frame collection"
  cpu_paused,           // "Collection paused after three windows exceeded its CPU budget"
  unavailable,          // "Frame collection is unavailable"
  stopped,              // "Continuous collector stopped"
};
std::string_view reason_text(Reason reason);

// One window's metrics from frame rows, or null. Pure. Null unless `start`
// and `end` are finite, >= 0, end > start, and 60 to 12000 rows are given;
// rows of the dominant swap chain only (when rows carry one); null when fewer
// than 60 remain or a kept row lacks a finite frame time >= 0.001 ms or a
// finite `ts` >= 0. The record is stream_metrics' with
// `event_clock_diagnostic` and `gpu_work_ms` (the mean GPU busy time per
// frame, null unless every kept row has one) added.
Json summarize_window(std::span<const capture::FrameRecord> records, double start, double end,
                      capture::ColumnSet columns = {}, const Json& target_fps = Json(),
                      double open_run_ms = 0.0);

// What the collector reads and writes of game mode. Game mode implements it;
// every call answers from memory without waiting, except situational_context
// and target_fps, which are called with no lock held.
class CollectorHost {
 public:
  virtual ~CollectorHost() = default;
  // Whether game mode watches; its session id, active game pid and session
  // runtime; its watch generation.
  virtual bool watching() const = 0;
  virtual std::optional<std::string> session_id() const = 0;
  virtual std::optional<std::uint32_t> active_game_pid() const = 0;
  virtual std::shared_ptr<SessionRuntime> session_runtime() const = 0;
  virtual std::uint64_t watch_generation() const = 0;
  // The situation engine is attached and its opt-in is on.
  virtual bool situational_enabled() const = 0;
  // Bumped by game mode whenever it changes something that could disturb a
  // measurement.
  virtual std::uint64_t intervention_generation() const = 0;
  // A suspend probe runs (never, in this system).
  virtual bool probe_active() const { return false; }
  // The configuration context with game mode's settings folded into its key,
  // for the game's executable.
  virtual Json situational_context(const std::string& exe_path) = 0;
  // The player's declared frame-pacing target of the game (a number), or null.
  virtual Json target_fps(const std::string& game) = 0;
  // Game mode's latest frame-health sample (the window with `ts` its end), or
  // null to clear it. Called with PUBLICATION_LOCK held (and, on publication,
  // the runtime's lock): memory only.
  virtual void set_frame_health(const Json& sample) = 0;
  // Game mode's current capture policy (a copy of the stream's).
  virtual void set_capture_policy(const Json& policy) = 0;
};

// The collector's clocks and sources; a test sets its own.
struct CollectorRuntime {
  capture::SecondsClock mono;  // default: capture::monotonic_seconds
  capture::SecondsClock wall;  // default: capture::wall_seconds
  // Capture permissions (default: capture::default_policy).
  capture::PolicySource policy;
  // The CPU seconds (user and system) the program's own process and the
  // capture child `child_pid` (when known) have used; nullopt when they cannot
  // be read. Default: the two processes' times from the platform.
  std::function<std::optional<double>(std::optional<std::uint32_t> child_pid)> cpu_seconds;
  // Logical processors of the machine (0: read from the platform; 1 when unknown).
  unsigned processors = 0;
  // The stream's ring size and how many rows one pass takes.
  std::size_t ring_rows = STREAM_RING_ROWS;
  std::size_t drain_rows = DRAIN_ROWS;
  // The worker's stop request: a requested stop makes the collection no
  // longer current.
  std::stop_token stop;
};

// How close() was reached.
enum class CloseReason { ended, stopped, failed };

class SituationCollector {
 public:
  // Opens the handles of the program's own process and of the runtime's game
  // process: throws std::runtime_error when either cannot be opened (the one
  // failure that reaches the caller, before the `opening` state).
  SituationCollector(CollectorHost& host, std::string game, std::shared_ptr<SessionRuntime> runtime,
                     CollectorRuntime rt = {});
  ~SituationCollector();
  SituationCollector(const SituationCollector&) = delete;
  SituationCollector& operator=(const SituationCollector&) = delete;

  // State `opening`, then the capture permission, the stream (started with
  // it), the admitted target and the first window; state `collecting`. False
  // when the collection is not current or could not start (its state says
  // why); close() is still to be called. Never throws.
  bool open();

  // One pass. Answers the seconds to wait before the next pass (1.0 s less
  // the pass's own time, at least 0.05 s), or nothing when the collection
  // ended (its state says why). Never throws: an unexpected failure is state
  // `unavailable` and the end.
  std::optional<double> step();

  // Every way out, once (later calls do nothing): invalidates the runtime
  // ("Continuous collector stopped"), clears game mode's frame-health sample
  // while its session is still this runtime's, stops the stream (state
  // `cleanup pending` when its clean-up is unfinished) and saves the
  // evidence store. Never throws.
  void close(CloseReason why = CloseReason::ended);

  // Whether the collection ended (step() would answer nothing).
  bool ended() const { return ended_; }
  // A copy of the collector's state record (the runtime's `collector`).
  Json status() const;
  // The stream, while open (tests and the bench look at it).
  const capture::StreamPtr& stream() const { return stream_; }

 private:
  struct Impl;
  // Step 9 of a pass: finishes, qualifies and publishes the window, then the
  // CPU guard. False when the collection ends.
  bool finish_window();

  std::unique_ptr<Impl> impl_;
  capture::StreamPtr stream_;
  bool ended_ = false;
  bool closed_ = false;
};

// The collection on the calling thread: open, one step per pass until the
// collection ends or `stop` is requested (`wait` sleeps for the seconds given
// and answers true when stop was requested meanwhile), close. Returns when the
// collection ends for any reason. Throws only what the constructor throws.
void run(CollectorHost& host, const std::string& game, std::stop_token stop,
         std::shared_ptr<SessionRuntime> runtime, const std::function<bool(double seconds)>& wait,
         CollectorRuntime rt = {});

// Commits one window: under PUBLICATION_LOCK and then the runtime's lock,
// refuses a window begun under another observation generation or context
// (key, ready), invalidates the runtime with "Watcher fell behind frame
// collection" when 16 windows wait, publishes through the shared publication
// with `guard`, appends the window to `pending` and sets game mode's latest
// frame-health sample. True when published.
bool publish_window(CollectorHost& host, SessionRuntime& runtime, const Json& metric,
                    const capture::PublicationGuard& guard, std::uint64_t observation_generation,
                    const Json& context_key, bool context_ready);

}  // namespace tavrin::learn::situation_collector
