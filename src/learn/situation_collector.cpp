/*
 * Runs one play session's frame collection: it opens a stream on the game process, gathers rows
 * into timed windows and publishes each window's metrics to the session runtime and the host. run
 * drives it: open admits the exact process, step repeats one pass until it returns nothing, and
 * close stops the stream and flushes the store. Rows go from the stream cursor into a buffer, then
 * through summarize_window, qualification and publish_window. The runtime's context, pending queue
 * and state record are shared and are touched under its lock. Where the publication lock is also
 * needed, it is taken first.
 */
#include "learn/situation_collector.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "core/number_format.h"
#include "observe/capture_policy.h"
#include "observe/proc_snapshot.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/system_info.h"

namespace tavrin::learn::situation_collector {

namespace {

namespace pf = platform;
using capture::FrameKey;
using capture::FrameRecord;

// NaN fails as well as a missing value, so callers need no separate test for either.
bool sc_finite_at_least(std::optional<double> v, double minimum) {
  return v && std::isfinite(*v) && *v >= minimum;
}

// The CPU seconds (user and system) of one process handle, or nothing.
std::optional<double> sc_process_cpu(const pf::ProcessHandle& h) {
  // Process times count in units of 100 ns, so 25,000,000 kernel and user ticks together become
  // 2.5 seconds.
  const auto t = h.times();
  if (!t.ok()) return std::nullopt;
  return static_cast<double>(t.value.kernel + t.value.user) / 1e7;
}

// Adds this program's CPU time to that of the optional child process. Without its own time there
// is no total, but a child that cannot be opened or read simply adds nothing.
std::optional<double> sc_default_cpu(std::optional<std::uint32_t> child) {
  auto self = pf::processes().open_process(pf::process_query_limited_information,
                                           pf::processes().current_process_id());
  if (!self.ok()) return std::nullopt;
  std::optional<double> total = sc_process_cpu(self.value);
  if (!total) return std::nullopt;
  if (child) {
    auto h = pf::processes().open_process(pf::process_query_limited_information, *child);
    if (h.ok())
      if (auto c = sc_process_cpu(h.value)) *total += *c;
  }
  return total;
}

// Never returns 0, because the CPU share is divided by this count. A failed or zero reading counts
// as one processor.
unsigned sc_processors() {
  try {
    const std::uint32_t n = pf::system().get_active_processor_count();
    if (n > 0) return n;
  } catch (...) {
  }
  return 1;
}

// A copy of the row with every non-finite real replaced by null.
FrameRecord sc_finite_row(const FrameRecord& row) {
  FrameRecord out = row;
  for (FrameKey k : row.keys())
    if (auto v = row.real(k); v && !std::isfinite(*v)) out.set_null(k);
  return out;
}

// Lets the caller find out whether cleaning is needed before it pays for copying a row.
bool sc_row_has_non_finite(const FrameRecord& row) {
  for (FrameKey k : row.keys())
    if (auto v = row.real(k); v && !std::isfinite(*v)) return true;
  return false;
}

}  // namespace

// The switch has no default, so a compiler that checks enumerations can report a state added
// without a text. The last state breaks out to the final return, which also covers a value outside
// the enumeration.
std::string_view state_name(State state) {
  switch (state) {
    case State::opening:
      return "opening";
    case State::blocked:
      return "blocked";
    case State::collecting:
      return "collecting";
    case State::disabled:
      return "disabled";
    case State::game_ended:
      return "game ended";
    case State::unavailable:
      return "unavailable";
    case State::paused_for_cpu_budget:
      return "paused for CPU budget";
    case State::cleanup_pending:
      break;
  }
  return "cleanup pending";
}

// These texts reach the state record and the runtime's invalidation reason. As in state_name, the
// last case leaves through the final return.
std::string_view reason_text(Reason reason) {
  switch (reason) {
    case Reason::not_admitted:
      return "The collector did not admit this exact play session.";
    case Reason::permission_expired:
      return "Capture permission expired";
    case Reason::pacing_changed:
      return "The declared frame-pacing target changed";
    case Reason::discarded:
      return "Discarded a dropped or malformed window";
    case Reason::over_rows:
      return "Frame-rate data exceeded the collection budget";
    case Reason::interval_incomplete:
      return "The collection interval is incomplete";
    case Reason::no_metrics:
      return "Waiting for a usable completed frame collection";
    case Reason::fell_behind:
      return "Watcher fell behind frame collection";
    case Reason::cpu_paused:
      return "Collection paused after three windows exceeded its CPU budget";
    case Reason::unavailable:
      return "Frame collection is unavailable";
    case Reason::stopped:
      break;
  }
  return "Continuous collector stopped";
}

// Returns null when the window cannot be judged: a non-finite or reversed time range, too few or
// too many rows, or too few on the dominant swap chain. A single row of that chain with an
// unusable frame time or timestamp rejects the whole window instead of being skipped, so a summary
// never rests on a silently thinned set.
Json summarize_window(std::span<const FrameRecord> records, double start, double end,
                      capture::ColumnSet columns, const Json& target_fps, double open_run_ms) {
  if (!std::isfinite(start) || !std::isfinite(end) || start < 0 || end <= start) return Json();
  if (records.size() < MIN_ROWS || records.size() > MAX_ROWS) return Json();
  const std::optional<std::string> chain = capture::dominant_swap_chain(records);
  // The rows of the chain, checked where they lie; a copy is made only when
  // a row holds a non-finite real, which becomes null there.
  std::size_t kept = 0;
  bool any_non_finite = false;
  std::vector<double> qpc;
  qpc.reserve(records.size());
  double gpu_sum = 0;
  bool gpu_complete = true;
  // Without a dominant chain every row counts. With one, a row that names no chain is left out.
  auto of_chain = [&](const FrameRecord& r) {
    if (!chain) return true;
    const auto c = r.text(FrameKey::swap_chain);
    return c && *c == *chain;
  };
  for (const FrameRecord& r : records) {
    if (!of_chain(r)) continue;
    if (!sc_finite_at_least(r.real(FrameKey::frametime_ms), 0.001) || !sc_finite_at_least(r.ts, 0.0))
      return Json();
    ++kept;
    any_non_finite = any_non_finite || sc_row_has_non_finite(r);
    const auto q = r.real(FrameKey::qpc_ms);
    // A missing clock value is stored as NaN, not dropped, so that the entries stay in step with
    // the kept rows.
    qpc.push_back(q && std::isfinite(*q) ? *q : std::numeric_limits<double>::quiet_NaN());
    const auto g = r.real(FrameKey::gpu_busy_ms);
    // One row without a valid GPU time makes the average null, since a mean over only some of the
    // rows would look like a complete one.
    if (sc_finite_at_least(g, 0.0))
      gpu_sum += *g;
    else
      gpu_complete = false;
  }
  if (kept < MIN_ROWS) return Json();
  Json metrics;
  if (any_non_finite) {
    // Only this path copies rows, and it copies just those of the chosen chain. The usual path
    // hands over the caller's span untouched.
    std::vector<FrameRecord> cleaned;
    cleaned.reserve(kept);
    for (const FrameRecord& r : records)
      if (of_chain(r)) cleaned.push_back(sc_row_has_non_finite(r) ? sc_finite_row(r) : r);
    metrics = capture::stream_metrics(cleaned, columns, chain, target_fps, open_run_ms);
  } else {
    metrics = capture::stream_metrics(records, columns, chain, target_fps, open_run_ms);
  }
  if (!metrics.is_object() || metrics.empty()) return Json();
  metrics["event_clock_diagnostic"] = capture::event_clock_diagnostic(std::span<const double>(qpc));
  // The divisor is the number of kept rows, not of all records: 600 ms over 120 kept rows gives 5
  // ms.
  metrics["gpu_work_ms"] = gpu_complete ? Json(gpu_sum / static_cast<double>(kept)) : Json();
  return metrics;
}

// Publishes one window if the runtime still has the observation generation, context key and ready
// flag the window was collected under. Returns false with nothing queued when these differ, the
// queue is full or publish_metrics refuses. The metric is queued and shown as frame health only
// after that call accepts it.
bool publish_window(CollectorHost& host, SessionRuntime& runtime, const Json& metric,
                    const capture::PublicationGuard& guard, std::uint64_t observation_generation,
                    const Json& context_key, bool context_ready) {
  // The publication lock comes before the runtime lock, the same order as in step. Reversing it in
  // one place could deadlock two threads.
  std::lock_guard publication(capture::PUBLICATION_LOCK);
  std::lock_guard g(runtime.lock());
  const Json key = runtime.context.is_object() ? runtime.context.value("key", Json()) : Json();
  const bool ready = runtime.context.is_object() && runtime.context.value("ready", false) == true;
  // The comparison is made with both locks held, so the context read here is still the one in
  // force when the metric is queued.
  if (runtime.observation_generation != observation_generation || key != context_key ||
      ready != context_ready)
    return false;
  // A full queue means its reader is not keeping up. The new window is refused and the runtime
  // invalidated, and the queued entries are not replaced one by one here.
  if (runtime.pending.size() >= SessionRuntime::MAX_PENDING) {
    runtime.invalidate(std::string(reason_text(Reason::fell_behind)));
    return false;
  }
  if (!capture::publish_metrics(metric, false, guard)) return false;
  runtime.pending.push_back(metric);
  Json sample = metric;
  // The health sample carries the window's end as its timestamp, or null if the metric has none.
  // The queued metric itself is left unchanged.
  sample["ts"] = metric.value("end_ts", Json());
  host.set_frame_health(sample);
  return true;
}

// ---- The collection ------------------------------------------------------------------

struct SituationCollector::Impl {
  CollectorHost& host;
  std::string game;
  std::shared_ptr<SessionRuntime> runtime;
  CollectorRuntime rt;
  pf::ProcessHandle self;
  pf::ProcessHandle process;

  std::uint64_t watch_generation = 0;
  std::vector<FrameRecord> rows;
  std::int64_t cursor = 0;
  double next_context = 0;
  double next_save = 0;
  // Starts below any monotonic time, so the first save is not held back. A failed flush moves it
  // forward.
  double retry_until = -1;
  std::uint64_t intervention = 0;
  // Length of the over-budget run still open when the last window closed. It is passed to the next
  // summary so that a run crossing the border is not cut in two.
  double carried_ms = 0.0;
  // True until a window has been summarized after a start or reset, because a run seen in the
  // first window may have begun before collection did.
  bool carried_truncated = true;
  Json target_fps;
  std::optional<std::pair<double, double>> last_cpu;  // (cpu seconds, monotonic)
  int strikes = 0;
  std::int64_t malformed = 0;
  // The runtime context the current window is measured against: set by take_reference, compared by
  // reference_moved and checked a last time in publish_window.
  std::uint64_t ref_generation = 0;
  Json ref_key;
  bool ref_ready = false;
  Json admitted;
  std::string exe_path;
  std::optional<std::uint32_t> child;
  std::unique_ptr<capture::CollectionWindow> window;

  Impl(CollectorHost& h, std::string g, std::shared_ptr<SessionRuntime> r, CollectorRuntime c)
      : host(h), game(std::move(g)), runtime(std::move(r)), rt(std::move(c)) {}

  double mono() const { return rt.mono(); }

  // The collection is still this play session's, whatever the opt-in says.
  bool session_current() const {
    if (rt.stop.stop_requested()) return false;
    if (!host.watching()) return false;
    if (host.session_id() != runtime->session_id) return false;
    if (host.active_game_pid() != runtime->pid) return false;
    if (host.session_runtime().get() != runtime.get()) return false;
    return host.watch_generation() == watch_generation;
  }
  // Kept apart from session_current so that step can tell an opt-in switched off, which it reports
  // as disabled, from a session that is no longer this one.
  bool current() const { return session_current() && host.situational_enabled(); }

  // Builds the record before taking the lock and replaces the old one whole, so details of an
  // earlier state, such as a CPU share, do not linger.
  void set_state(State s, Json extra = Json::object()) {
    Json record{{"state", std::string(state_name(s))}};
    for (auto it = extra.begin(); it != extra.end(); ++it) record[it.key()] = it.value();
    std::lock_guard g(runtime->lock());
    runtime->collector = std::move(record);
  }
  void set_state(State s, const std::string& reason) { set_state(s, Json{{"reason", reason}}); }
  void invalidate(const std::string& reason) { runtime->invalidate(reason); }
  void invalidate(Reason reason) { invalidate(std::string(reason_text(reason))); }

  void take_reference() {
    std::lock_guard g(runtime->lock());
    ref_generation = runtime->observation_generation;
    const Json& c = runtime->context;
    ref_key = c.is_object() ? c.value("key", Json()) : Json();
    ref_ready = c.is_object() && c.value("ready", false) == true;
  }
  bool reference_moved() const {
    std::lock_guard g(runtime->lock());
    const Json& c = runtime->context;
    const Json key = c.is_object() ? c.value("key", Json()) : Json();
    const bool ready = c.is_object() && c.value("ready", false) == true;
    return runtime->observation_generation != ref_generation || key != ref_key || ready != ref_ready;
  }

  void new_window() {
    window = std::make_unique<capture::CollectionWindow>(WINDOW_S, admitted, runtime->session_id, rt.mono,
                                                         rt.wall);
  }
  // Empties the buffer, forgets the carried run and opens a new window.
  void restart_window() {
    rows.clear();
    carried_ms = 0.0;
    carried_truncated = true;
    new_window();
  }

  // A host that throws is treated as having no target, so this lookup alone does not end the
  // collection.
  Json read_target_fps() {
    try {
      return host.target_fps(game);
    } catch (...) {
      return Json();
    }
  }

  // A zero wait that times out means the process has not exited. The creation time is then
  // compared to within a microsecond, so that another process with the same id is not taken for
  // the game. Without a recorded creation time the wait alone decides.
  bool game_running() const {
    if (process.wait(0) != pf::ProcessHandle::wait_timeout) return false;
    if (!runtime->created) return true;
    const auto t = process.times();
    if (!t.ok()) return false;
    const double created = observe::proc_snapshot::ticks_to_unix(static_cast<std::int64_t>(t.value.creation));
    return std::fabs(created - *runtime->created) < 1e-6;
  }

  bool recall_active() const {
    std::lock_guard g(runtime->lock());
    return !runtime->recall.is_null();
  }
};

SituationCollector::SituationCollector(CollectorHost& host, std::string game,
                                       std::shared_ptr<SessionRuntime> runtime, CollectorRuntime rt) {
  // Checked before anything else because the rest of the constructor and close dereference the
  // runtime. The constructor also throws when either process cannot be opened.
  if (!runtime) throw std::invalid_argument("a collection needs its play session's runtime");
  // Clocks, policy, CPU reader and processor count are replaced only where the caller left them
  // empty, so a caller can supply its own.
  if (!rt.mono) rt.mono = capture::monotonic_seconds;
  if (!rt.wall) rt.wall = capture::wall_seconds;
  if (!rt.policy) rt.policy = capture::default_policy;
  if (!rt.cpu_seconds) rt.cpu_seconds = sc_default_cpu;
  if (rt.processors == 0) rt.processors = sc_processors();
  impl_ = std::make_unique<Impl>(host, std::move(game), std::move(runtime), std::move(rt));
  auto self = pf::processes().open_process(pf::process_query_limited_information,
                                           pf::processes().current_process_id());
  if (!self.ok()) throw std::runtime_error("the program's own process could not be opened");
  // The synchronize right is what allows game_running to wait on this handle.
  auto process = pf::processes().open_process(pf::process_query_limited_information | pf::process_synchronize,
                                              impl_->runtime->pid);
  if (!process.ok()) throw std::runtime_error("the game process could not be opened");
  impl_->self = std::move(self.value);
  impl_->process = std::move(process.value);
  // Remembered so that session_current fails as soon as the host moves on to another watch
  // generation.
  impl_->watch_generation = host.watch_generation();
}

SituationCollector::~SituationCollector() { close(CloseReason::stopped); }

Json SituationCollector::status() const {
  std::lock_guard g(impl_->runtime->lock());
  return impl_->runtime->collector;
}

// Returns true only when the stream runs on exactly the process this session belongs to. Each
// failure marks the collector ended, so a later step returns nothing. A stream that was already
// created is left for close to stop.
bool SituationCollector::open() {
  Impl& c = *impl_;
  try {
    if (!c.current()) {
      ended_ = true;
      return false;
    }
    const double now = c.mono();
    // Makes the context refresh due on the first step, while the first timed save waits a full
    // interval.
    c.next_context = now;
    c.next_save = now + STORE_SAVE_S;
    c.intervention = c.host.intervention_generation();
    c.target_fps = c.read_target_fps();
    // The reference, like the intervention count and target above, is taken before the stream
    // starts. A change during the start is then noticed by the first step, which restarts the
    // window.
    c.take_reference();

    c.set_state(State::opening);
    const Json policy = c.rt.policy(c.game, Json(c.runtime->pid));
    capture::StreamRuntime srt;
    srt.policy = c.rt.policy;
    srt.mono = c.rt.mono;
    srt.wall = c.rt.wall;
    stream_ = std::make_shared<capture::PresentMonStream>(c.runtime->pid, c.game, c.rt.ring_rows, srt);
    // Checked again because reading the policy and building the stream take time in which the
    // session may have ended.
    if (!c.current()) {
      ended_ = true;
      return false;
    }
    const Json started = stream_->start(policy);
    if (!started.value("started", false)) {
      c.set_state(State::blocked, started.value("reason", std::string()));
      ended_ = true;
      return false;
    }
    const Json stream_policy = stream_->capture_policy();
    const std::optional<Json> admitted =
        capture::normalize_target(stream_policy.is_object() ? stream_policy.value("target", Json()) : Json());
    Json runtime_target;
    {
      std::lock_guard g(c.runtime->lock());
      runtime_target = c.runtime->target;
    }
    // The admitted target must match the runtime in process id, creation time and full target. A
    // runtime without a creation time is refused, since the id alone does not identify a process.
    const bool exact = admitted && (*admitted)["pid"] == c.runtime->pid && c.runtime->created &&
                       std::fabs((*admitted)["created"].get<double>() - *c.runtime->created) < 1e-6 &&
                       capture::same_target(*admitted, runtime_target);
    if (!exact) {
      c.set_state(State::blocked, std::string(reason_text(Reason::not_admitted)));
      ended_ = true;
      return false;
    }
    c.admitted = *admitted;
    // The executable as the permission names it (the admitted target is case-folded).
    const Json named = stream_policy.value("target", Json());
    c.exe_path = named.is_object() && named.value("path", Json()).is_string()
                     ? named["path"].get<std::string>()
                     : c.admitted.value("path", std::string());
    c.new_window();
    c.child = stream_->child_pid();
    // The baseline for later passes: only malformed rows counted after this point discard a
    // window.
    c.malformed = stream_->rows_malformed();
    c.set_state(State::collecting,
                Json{{"window_seconds", WINDOW_S}, {"cpu_budget_machine_pct", CPU_BUDGET_MACHINE_PCT}});
    return true;
  } catch (const std::exception& e) {
    c.set_state(State::unavailable, std::string(e.what()));
    c.invalidate(Reason::unavailable);
  } catch (...) {
    c.set_state(State::unavailable, std::string("unexpected failure"));
    c.invalidate(Reason::unavailable);
  }
  ended_ = true;
  return false;
}

// Makes one pass and returns the seconds to wait before the next, or nothing once the collection
// is over. The checks that can end it come before rows are read, and an exception ends it too,
// after recording its text as the state.
std::optional<double> SituationCollector::step() {
  if (ended_ || !stream_) return std::nullopt;
  Impl& c = *impl_;
  auto end = [&]() -> std::optional<double> {
    ended_ = true;
    return std::nullopt;
  };
  try {
    const double pass_start = c.mono();
    if (!c.session_current()) return end();
    // 1. The opt-in.
    if (!c.host.situational_enabled()) {
      c.set_state(State::disabled);
      return end();
    }
    // 2. The game itself.
    if (c.host.active_game_pid() != c.runtime->pid || !c.game_running()) {
      c.set_state(State::game_ended);
      return end();
    }
    // 3. The capture permission.
    const Json policy = stream_->capture_policy();
    {
      // Runtime and host receive the same policy under one publication lock, so a publisher cannot
      // slip in between the two updates. It is stored before it is verified, so a refused policy
      // is on record too.
      std::lock_guard publication(capture::PUBLICATION_LOCK);
      {
        std::lock_guard g(c.runtime->lock());
        c.runtime->capture_policy = policy;
      }
      c.host.set_capture_policy(policy);
    }
    if (!observe::verify_capture_policy(policy).first) {
      c.set_state(State::blocked, std::string(reason_text(Reason::permission_expired)));
      return end();
    }
    // 4. The stream.
    const std::optional<std::string> fault =
        capture::stream_fault(*stream_, stream_->collection_generation(), c.malformed);
    if (!stream_->is_alive() || fault) {
      // The stream's own exit reason is preferred, then the fault found, then a general text, so
      // the blocked state does not go without an explanation.
      std::string why = stream_->exit_reason().value_or("");
      if (why.empty()) why = fault.value_or("The frame reader ended.");
      c.set_state(State::blocked, why);
      return end();
    }
    // 5. The configuration context and the declared target.
    const double now = c.mono();
    if (now >= c.next_context) {
      // Set before the host is asked, so an answer that is not an object is retried only after a
      // full interval and the previous context stays.
      c.next_context = now + CONTEXT_REFRESH_S;
      Json context = c.host.situational_context(c.exe_path);
      if (context.is_object()) {
        context["checked_at"] = c.rt.wall();
        c.runtime->update_context(context);
      }
      Json fps = c.read_target_fps();
      if (fps != c.target_fps) {
        // Rows and the carried run were judged against the old target, so neither may enter a
        // window measured with the new one.
        c.restart_window();
        c.target_fps = std::move(fps);
        c.invalidate(Reason::pacing_changed);
      }
    }
    // 6. A reset: what the buffer holds is no longer comparable.
    bool reset_pass = false;
    // Comes after the context refresh so that a change made by that refresh is caught in the same
    // pass, before more rows are added.
    if (c.reference_moved()) {
      c.restart_window();
      c.take_reference();
      reset_pass = true;
    }
    // 7. New rows.
    capture::CursorRead read = stream_->after_cursor(c.cursor, c.rt.drain_rows);
    // The cursor moves on even when the rows are thrown away below, so discarded rows are not read
    // again.
    c.cursor = read.cursor;
    const std::uint64_t intervention = c.host.intervention_generation();
    const std::int64_t malformed = stream_->rows_malformed();
    const bool lost = read.dropped > 0;
    const bool moved = intervention != c.intervention;
    const bool bad = malformed != c.malformed || stream_->rows_foreign() > 0 || stream_->identity_mismatch();
    if (lost || moved || bad) {
      c.restart_window();
      c.intervention = intervention;
      c.malformed = malformed;
      // An intervention alone restarts the window without invalidating the runtime. Lost or bad
      // rows do both.
      if (lost || bad) c.invalidate(Reason::discarded);
    } else if (!reset_pass) {
      const double start = c.window->start_mono();
      // Rows that arrived before the window opened belong to no current window and are skipped. A
      // row without an arrival time is kept.
      for (FrameRecord& r : read.rows)
        if (!r.arrival_mono || *r.arrival_mono >= start) c.rows.push_back(std::move(r));
    }
    // 8. The window's row budget.
    if (c.rows.size() > MAX_ROWS) {
      c.restart_window();
      c.invalidate(Reason::over_rows);
    }
    // 9. A finished window.
    if (c.mono() - c.window->start_mono() >= WINDOW_S) {
      if (auto r = finish_window(); !r) return end();
    }
    // 10. The evidence store.
    const double after = c.mono();
    auto& store = c.runtime->store;
    // Saves when the timer is due or there are unsaved pairs, but not during the pause after a
    // failed save. Without that pause, unsaved pairs would cause a new attempt on every pass.
    if (after >= c.retry_until && (after >= c.next_save || store.pair_revision() > store.saved_revision())) {
      const bool saved = store.flush();
      c.next_save = after + STORE_SAVE_S;
      if (!saved) c.retry_until = after + STORE_RETRY_S;
    }
    // Time spent in the pass is taken off the wait to keep a steady rhythm. A pass longer than
    // PASS_S still waits MIN_WAIT_S, so the loop does not spin.
    return std::max(MIN_WAIT_S, PASS_S - (c.mono() - pass_start));
  } catch (const std::exception& e) {
    c.set_state(State::unavailable, std::string(e.what()));
    c.invalidate(Reason::unavailable);
  } catch (...) {
    c.set_state(State::unavailable, std::string("unexpected failure"));
    c.invalidate(Reason::unavailable);
  }
  return end();
}

// Closes the window, summarizes and publishes it, opens the next one and then checks the CPU cost.
// False tells step to end the collection. A window that merely gives no metrics is not such a
// case: it invalidates the runtime and collection goes on.
bool SituationCollector::finish_window() {
  Impl& c = *impl_;
  c.window->finish();
  const double end_mono = c.window->end_mono().value_or(c.mono());
  std::vector<FrameRecord> taken;
  taken.reserve(c.rows.size());
  for (FrameRecord& r : c.rows)
    if (!r.arrival_mono || *r.arrival_mono <= end_mono) taken.push_back(std::move(r));
  c.rows.clear();
  const std::int64_t generation = stream_->collection_generation();
  const double start_ts = c.window->start_ts();
  const double end_ts = c.window->end_ts().value_or(start_ts);
  Json metrics =
      summarize_window(taken, start_ts, end_ts, stream_->columns_available(), c.target_fps, c.carried_ms);
  // Summarizing takes time, so the session and opt-in are checked again before anything is derived
  // from the result.
  if (!c.current()) return false;
  if (metrics.is_object()) {
    if (!c.target_fps.is_null()) metrics["over_budget_run_truncated"] = c.carried_truncated;
    // The open run is a hand-over between windows and is removed from the published metrics. If a
    // window ends 40 ms into a run, 40 goes into carried_ms and reaches the next summary as
    // open_run_ms.
    const Json open = metrics.value("over_budget_run_open_ms", Json());
    metrics.erase("over_budget_run_open_ms");
    c.carried_ms = open.is_number() ? open.get<double>() : 0.0;
    c.carried_truncated = false;
    // Frames drawn during a probe or recall are marked as intervention evidence, which keeps them
    // apart from ordinary play.
    const bool intervention = c.host.probe_active() || c.recall_active();
    const std::optional<Json> qualified =
        c.window->qualify(metrics, capture::new_capture_id(), c.game,
                          intervention ? capture::kEvidenceIntervention : capture::kEvidencePassive);
    if (!qualified) {
      const std::string why =
          c.window->reason().value_or(std::string(reason_text(Reason::interval_incomplete)));
      c.invalidate(why);
      c.set_state(State::unavailable, why);
      return false;
    }
    Json window = *qualified;
    window["context_key"] = c.ref_key;
    window["intervention_generation"] = c.intervention;
    // Permission is asked for again right before publishing, because it may have lapsed since the
    // check at the start of the pass.
    const auto [fresh, refusal] = capture::fresh_target(c.game, c.admitted, c.rt.policy);
    if (!fresh) {
      const std::string why = refusal.value_or(std::string(reason_text(Reason::permission_expired)));
      c.set_state(State::blocked, why);
      c.invalidate(why);
      return false;
    }
    // The guard captures these counts by value, so it compares the live ones with what held for
    // this window.
    const std::uint64_t intervention_seen = c.intervention;
    const std::int64_t malformed_seen = c.malformed;
    capture::PublicationGuard guard = [&c, this, intervention_seen, generation, malformed_seen] {
      return c.current() && c.host.intervention_generation() == intervention_seen &&
             !capture::stream_fault(*stream_, generation, malformed_seen);
    };
    if (stream_->is_alive())
      publish_window(c.host, *c.runtime, window, guard, c.ref_generation, c.ref_key, c.ref_ready);
  } else {
    // With no usable summary the length of any open run is unknown, so the next window starts from
    // zero and is marked truncated.
    c.carried_ms = 0.0;
    c.carried_truncated = true;
    c.invalidate(Reason::no_metrics);
  }
  c.new_window();
  // The CPU guard.
  const std::optional<double> cpu = c.rt.cpu_seconds(c.child);
  const double now = c.mono();
  // If no reading is available, the previous one and the strikes stay as they are, and the next
  // share covers the longer span.
  if (cpu) {
    // The first reading only sets a baseline, because a share needs two.
    if (c.last_cpu) {
      const double elapsed = std::max(0.001, now - c.last_cpu->second);
      // Share of the whole machine, not of one core: 0.8 CPU seconds over 10 seconds on 8
      // processors is 0.8 / 10 * 100 / 8 = 1 percent. The floor on elapsed prevents a division by
      // zero.
      const double share = (*cpu - c.last_cpu->first) / elapsed * 100.0 / std::max(1u, c.rt.processors);
      // Strikes must be consecutive: one window within budget sets the count back to 0.
      c.strikes = share > CPU_BUDGET_MACHINE_PCT ? c.strikes + 1 : 0;
      const double shown = core::number_format::round_half_even(share, 4);
      c.set_state(State::collecting, Json{{"window_seconds", WINDOW_S},
                                          {"cpu_budget_machine_pct", CPU_BUDGET_MACHINE_PCT},
                                          {"cpu_machine_pct", shown},
                                          {"consecutive_over_budget", c.strikes}});
      if (c.strikes >= CPU_STRIKES) {
        c.set_state(State::paused_for_cpu_budget, Json{{"cpu_machine_pct", shown}});
        c.invalidate(Reason::cpu_paused);
        c.last_cpu = {*cpu, now};
        return false;
      }
    }
    c.last_cpu = {*cpu, now};
  }
  return true;
}

// Runs once, whether called by run or by the destructor, and lets no exception out of its two
// guarded parts.
void SituationCollector::close(CloseReason why) {
  if (closed_) return;
  closed_ = true;
  ended_ = true;
  Impl& c = *impl_;
  try {
    (void)why;
    c.invalidate(Reason::stopped);
    {
      std::lock_guard publication(capture::PUBLICATION_LOCK);
      // Frame health is cleared only while the host still holds this runtime. Otherwise the values
      // of a newer session would be wiped.
      if (c.host.session_runtime().get() == c.runtime.get()) c.host.set_frame_health(Json());
    }
    if (stream_) {
      const Json stopped = stream_->stop();
      if (stopped.value("cleanup_pending", false) == true)
        c.set_state(State::cleanup_pending, stopped.value("reason", std::string()));
    }
  } catch (const std::exception& e) {
    c.set_state(State::unavailable, std::string(e.what()));
  } catch (...) {
  }
  // A separate try block, so the store is flushed even when stopping the stream has thrown.
  try {
    (void)c.runtime->store.flush();
  } catch (...) {
  }
}

// Owns the collector for the whole session. Exceptions from its constructor reach the caller,
// while failures inside open and step become states and end the loop.
void run(CollectorHost& host, const std::string& game, std::stop_token stop,
         std::shared_ptr<SessionRuntime> runtime, const std::function<bool(double seconds)>& wait,
         CollectorRuntime rt) {
  rt.stop = stop;
  SituationCollector collector(host, game, std::move(runtime), std::move(rt));
  if (collector.open()) {
    while (const std::optional<double> pause = collector.step()) {
      if (stop.stop_requested()) break;
      // The wait callback returns true to end the loop. Without one the thread simply sleeps, so a
      // stop request is noticed only after the pause.
      if (wait ? wait(*pause) : false) break;
      if (!wait) std::this_thread::sleep_for(std::chrono::duration<double>(*pause));
    }
  }
  collector.close(stop.stop_requested() ? CloseReason::stopped : CloseReason::ended);
}

}  // namespace tavrin::learn::situation_collector
