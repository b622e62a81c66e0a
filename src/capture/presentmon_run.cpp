/*
 * Turns a request for frame metrics into one published result or a stated refusal. The target is
 * resolved through the policy first; rows then come from a stream already running for that pid, or
 * from a helper process launched for a fixed time whose output file is read back afterwards. Both
 * paths record their span in a CollectionWindow, which any fault invalidates, and meet in
 * finish_capture, where metrics are computed, the target is checked again and publication is
 * guarded. The shared state is the capture lock, the play-session view and the once-per-process
 * sweep flag. A helper has to be cleaned up before its file is read, and its file is deleted last.
 */
#include "capture/presentmon_run.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "capture/frame_trace.h"
#include "capture/presentmon_owned.h"
#include "capture/presentmon_reader.h"
#include "capture/presentmon_stream.h"
#include "capture/trace_inventory.h"
#include "core/elevation.h"
#include "core/log_hook.h"
#include "core/measure_state.h"
#include "core/protected_files.h"
#include "core/recovery_store.h"
#include "core/safe_delete.h"
#include "core/timed_mutex.h"
#include "core/winexec.h"
#include "observe/capture_policy.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/security.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::capture {

namespace {

namespace pf = tavrin::platform;
namespace wp = tavrin::platform::winpath;
namespace bo = benchmark_observer;

constexpr const char* kRunLogger = "presentmon";
constexpr const char* kWithdrawn = "Capture permission was withdrawn.";
constexpr const char* kReplaced = "The admitted game exited or was replaced.";
constexpr const char* kNoExactTarget = "No exact target identity.";
constexpr const char* kTimedCleanupDefault = "Timed collector cleanup requires confirmation.";
constexpr const char* kStreamStopped = "The capture was cancelled or its helper exited.";
// A timed run's file is read back up to this size; a bigger one is over the
// row budget anyway.
constexpr std::size_t kTimedFileLimit = 64u << 20;

// Serialises timed captures within the process. It is a timed lock so that a second caller gives
// up with a busy result after a bounded wait; the stream path returns before taking it.
core::TimedMutex& capture_lock() {
  static core::TimedMutex lock;
  return lock;
}

// Guards view_slot, and is held only to swap or copy the pointer, so no method of a view runs
// under it.
std::mutex& view_lock() {
  static std::mutex lock;
  return lock;
}
// The installed view, null until one is set. Readers take their own shared_ptr copy, so a view
// replaced meanwhile lives until they are done with it.
std::shared_ptr<const PlaySessionView>& view_slot() {
  static std::shared_ptr<const PlaySessionView> view;
  return view;
}

// Whether this process has removed its earlier runs' files yet.
std::mutex& output_sweep_lock() {
  static std::mutex lock;
  return lock;
}
// Read and written only under output_sweep_lock.
bool swept = false;

// The runtime with its defaults filled in.
CaptureRuntime resolved(const CaptureRuntime& in) {
  // Only the empty hooks are filled, so whatever the caller supplied is kept and later code can
  // call these five without checking them.
  CaptureRuntime rt = in;
  if (!rt.mono) rt.mono = monotonic_seconds;
  if (!rt.wall) rt.wall = wall_seconds;
  if (!rt.wait_child)
    rt.wait_child = [](const pf::ProcessHandle& child, double seconds) {
      // Negative seconds become 0, which keeps the unsigned conversion defined; 0.01 s gives 10
      // ms. Any answer but a timeout counts as ended, and the caller then requires a readable exit
      // code of 0.
      const auto ms = static_cast<std::uint32_t>(std::max(0.0, seconds) * 1000.0);
      return child.wait(ms) != pf::ProcessHandle::wait_timeout;
    };
  if (!rt.sleep)
    rt.sleep = [](double seconds) {
      pf::clock().sleep_ns(static_cast<std::int64_t>(std::max(0.0, seconds) * 1e9));
    };
  if (!rt.policy) rt.policy = default_policy;
  return rt;
}

// An empty string counts as absent, just like a missing key, a value of another type or a j that
// is no object, so callers can go straight to their fallback text.
std::optional<std::string> text_field(const Json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  const auto it = j.find(key);
  if (it == j.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// An empty reason falls back to the fixed text of the failure. Kinds for which capture_reason has
// no text, such as policy, window, cleanup and error, need the caller to pass one.
CaptureResult failed(CaptureFailure failure, std::string reason = {}) {
  CaptureResult r;
  r.failure = failure;
  r.reason = reason.empty() ? std::string(capture_reason(failure)) : std::move(reason);
  return r;
}
CaptureResult policy_failed(std::string reason) {
  CaptureResult r = failed(CaptureFailure::policy, std::move(reason));
  r.policy_blocked = true;
  return r;
}
CaptureResult with_source(CaptureResult r, const char* source) {
  r.source = source;
  return r;
}

std::string own_pid() { return std::to_string(pf::processes().current_process_id()); }

// Accepts just the names capture() builds: prefix, decimal digits, an underscore, 32 lower-case
// hex digits, ".csv". For a pid of 4120 the stripped middle is 37 characters long with the
// separator at 4, and 37 - 4 - 1 = 32 passes. This is the filter that decides what the sweep
// deletes, so it must change together with the name built there.
bool capture_file_name(std::string_view name) {
  constexpr std::string_view prefix = "__tavrin_pm_";
  if (!name.starts_with(prefix) || !name.ends_with(".csv")) return false;
  // The subtraction cannot wrap: the prefix ends in an underscore and the suffix starts with a
  // dot, so the two cannot overlap in a name that passed both tests.
  name = name.substr(prefix.size(), name.size() - prefix.size() - 4);
  const std::size_t sep = name.find('_');
  if (sep == 0 || sep == std::string_view::npos || name.size() - sep - 1 != 32) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    // Digits are required before the separator and hex after it; the separator itself matches
    // neither branch. A second underscore falls in the hex part and is refused.
    if (i < sep ? !(c >= '0' && c <= '9') : i > sep && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return false;
  }
  return true;
}

// Removes the output files a crashed earlier run left behind, once per process.
void sweep_stale_files(const std::string& folder) {
  std::lock_guard guard(output_sweep_lock());
  if (swept) return;
  // Set before the listing, so a folder that cannot be listed is not tried again by this process.
  swept = true;
  {
    const auto listing = pf::files().list_directory(folder);
    if (!listing.ok()) return;
    for (const pf::FindData& entry : listing.value)
      if (capture_file_name(entry.name)) {
        // A file that cannot be removed is logged and the loop goes on; a leftover does not stop
        // the capture that triggered the sweep.
        const auto removed = core::safe_delete::remove_file_within(wp::join(folder, entry.name), folder);
        if (!removed.done)
          core::log_hook::emit(core::log_hook::Level::warning, kRunLogger,
                               "stale capture file " + entry.name + " not removed: " + removed.reason);
      }
  }
}

// What either path hands to finish_capture. The window is borrowed and has to outlive the call. An
// empty guard or terminal means that the path has no such condition.
struct Finish {
  CollectionWindow* window;
  CaptureFrames frames;
  ColumnSet columns;
  const char* source;
  std::function<bool()> guard;
  std::function<bool()> terminal;
  Json target;
};

// The common last stage of both paths. The checks run from window to metrics to target to
// collector, and the observer and the result are filled only once publication has succeeded, so a
// refusal leaves neither with metrics.
CaptureResult finish_capture(Finish f, const CaptureRequest& rq, const CaptureRuntime& rt) {
  if (const auto why = f.window->reason()) return with_source(failed(CaptureFailure::window, *why), f.source);
  // The same chain selects the rows for the metrics, the clock diagnostic and the frame trace, so
  // the three describe the same frames.
  const std::optional<std::string> chain = f.frames.window.dominant_swap_chain();
  FrameMetrics metrics = f.frames.window.metrics(f.columns, chain, rq.target_fps);
  if (!metrics.is_object() || metrics.empty()) return with_source(failed(CaptureFailure::too_few), f.source);
  metrics["event_clock_diagnostic"] = f.frames.event_clock(chain);
  // Asked again here because the game may have exited or permission may have been withdrawn since
  // the last check.
  if (auto [fresh, why] = fresh_target(rq.process, f.target, rt.policy); !fresh)
    return with_source(policy_failed(*why), f.source);
  if (f.terminal && !f.terminal())
    return with_source(failed(CaptureFailure::exited_before_publication), f.source);
  const std::string capture_id = new_capture_id();
  // A verification request overrides the caller's evidence_kind callback, and measurement is the
  // kind when neither is given.
  const std::string kind = rq.verification    ? std::string(kEvidenceVerification)
                           : rq.evidence_kind ? rq.evidence_kind()
                                              : std::string(kEvidenceMeasurement);
  const std::optional<Json> qualified = f.window->qualify(metrics, capture_id, rq.process, kind);
  const std::optional<std::string> session = rq.session_id;
  const Json target = f.target;
  // Passed to publish_metrics instead of being evaluated here, so the conditions can be tested at
  // the time of publishing. It combines the play session's state with the path's own guard.
  const auto guard = [&] { return local_run_current(target, session) && (!f.guard || f.guard()); };
  // The tests short-circuit: without an id or qualified metrics, publish_metrics is not called.
  if (capture_id.empty() || !qualified || !publish_metrics(*qualified, rq.verification, guard))
    return with_source(failed(CaptureFailure::commit_refused), f.source);

  const double start_ts = f.window->start_ts();
  const double end_ts = f.window->end_ts().value_or(start_ts);
  bo::safe_observe(rq.observer, "attach_presentmon", [&](bo::BenchmarkObserver& o) {
    o.attach_presentmon(Json{{"capture_id", capture_id},
                             {"process", rq.process ? Json(*rq.process) : Json()},
                             {"duration_s", f.window->seconds()},
                             {"start_ts", start_ts},
                             {"end_ts", end_ts},
                             {"metrics", *qualified},
                             {"source", f.source},
                             {"stage", kCaptureStage}});
  });
  CaptureResult r;
  r.captured = true;
  r.duration_s = f.window->seconds();
  r.process = rq.process;
  r.capture_id = capture_id;
  r.captured_at = end_ts;
  r.source = f.source;
  r.columns_available = f.columns.names();
  r.metrics = *qualified;
  r.frame_times = frame_trace(f.frames.window, chain);
  return r;
}

// A nullopt stage clears the mark; both Closer destructors rely on this.
void mark_stage(bo::BenchmarkObserver* observer, std::optional<std::string> stage) {
  bo::safe_observe(observer, "mark_stage", [&](bo::BenchmarkObserver& o) { o.mark_stage(stage); });
}

// Collects a window from a stream that is already running, by polling its ring with a cursor. No
// process is launched and the stream is left running. A lost row, a stream fault or a cancellation
// invalidates the whole window, so no shortened set of rows is published.
CaptureResult satisfy_from_stream(PresentMonStream& stream, int seconds, const Json& target,
                                  const CaptureRequest& rq, const CaptureRuntime& rt) {
  CollectionWindow window(seconds, target, rq.session_id, rt.mono, rt.wall);
  // The generation and malformed count at the start are the baseline stream_fault is given, both
  // while polling and again in the publication guard. The cursor starts at the current row number,
  // which leaves out rows already in the ring.
  const std::int64_t generation = stream.collection_generation();
  const std::int64_t malformed = stream.rows_malformed();
  std::int64_t cursor = stream.row_counter();
  mark_stage(rq.observer, kCaptureStage);
  core::measure_state::Measurement measuring = core::measure_state::measuring(kMeasuringLabel);
  // Clears the stage and closes the measurement on every way out, exceptions included. Being
  // declared after the measurement it is destroyed first, so its reference is still valid; at
  // function scope it also covers finish_capture.
  struct Closer {
    bo::BenchmarkObserver* observer;
    core::measure_state::Measurement& m;
    ~Closer() {
      mark_stage(observer, std::nullopt);
      m.close();
    }
  } closer{rq.observer, measuring};

  std::vector<FrameRecord> kept;
  const double until = window.start_mono() + seconds;
  for (;;) {
    const double now = rt.mono();
    if (now >= until) break;
    // Checked before the rows are read, so rows from a faulted or stopped stream are not added.
    const auto fault = stream_fault(stream, generation, malformed);
    if (fault || !stream.is_alive() || rq.cancel.stop_requested()) {
      window.invalidate(fault.value_or(kStreamStopped));
      break;
    }
    // The limit is the ring's full size, so one read can return everything held and the default
    // limit cannot leave a backlog between polls.
    CursorRead read = stream.after_cursor(cursor, stream.ring_size());
    cursor = read.cursor;
    // Rows that arrived before the window began are left out; a row without an arrival time cannot
    // be placed and is kept.
    for (FrameRecord& r : read.rows)
      if (!r.arrival_mono || *r.arrival_mono >= window.start_mono()) kept.push_back(std::move(r));
    // A positive dropped count means the ring evicted rows before this cursor reached them,
    // leaving a gap in the frame times. The budget admits exactly STREAM_MAX_ROWS rows; one more
    // ends the collection.
    if (read.dropped > 0 || kept.size() > STREAM_MAX_ROWS) {
      window.invalidate(std::string(capture_reason(CaptureFailure::stream_lost)));
      break;
    }
    // The sleep is cut to the time left: with 0.02 s to go it lasts at most 0.02 s, so polling
    // does not run a full interval past the end.
    rt.sleep(std::min(STREAM_POLL_S, until - now));
  }
  window.finish();
  // Trims rows that arrived after the recorded end, the counterpart of the start test in the loop.
  if (const auto end = window.end_mono())
    std::erase_if(kept, [&](const FrameRecord& r) { return r.arrival_mono && *r.arrival_mono > *end; });
  if (const auto why = window.reason()) {
    // The window gives its reason as text only, so the failure kind is recovered by comparing it
    // with the fixed stream_lost sentence. That sentence must therefore stay distinct from the
    // other reasons.
    const CaptureFailure kind = *why == capture_reason(CaptureFailure::stream_lost)
                                    ? CaptureFailure::stream_lost
                                    : CaptureFailure::stream_fault;
    return with_source(failed(kind, *why), "stream");
  }
  // Catches a helper that exited after the last poll, which the loop could not have noticed.
  if (!stream.is_alive()) {
    window.invalidate(std::string(capture_reason(CaptureFailure::stream_exited)));
    return with_source(failed(CaptureFailure::stream_exited), "stream");
  }
  CaptureFrames frames;
  frames.window.reserve(kept.size());
  frames.qpc_ms.reserve(kept.size());
  for (const FrameRecord& r : kept) frames.push_back(r);
  const std::stop_token cancel = rq.cancel;
  // The lambdas hold the stream by reference, which is sound because finish_capture uses them
  // before this function returns. The stop token is copied.
  Finish f{&window,
           std::move(frames),
           stream.columns_available(),
           "stream",
           [&stream, generation, malformed, cancel] {
             return !stream_fault(stream, generation, malformed) && !cancel.stop_requested();
           },
           [&stream] { return stream.is_alive(); },
           target};
  return finish_capture(std::move(f), rq, rt);
}

}  // namespace

// ---- availability and permissions ----

Json Availability::to_json() const {
  return {{"available", available},
          {"has_binary", has_binary},
          {"is_admin", is_admin},
          {"reason", reason ? Json(*reason) : Json()}};
}

// When both conditions fail, the missing binary is the one reported. A reason is set exactly when
// available is false, and capture() dereferences it on that basis.
Availability availability() {
  Availability a;
  a.has_binary = find_binary().has_value();
  a.is_admin = core::is_admin();
  a.available = a.has_binary && a.is_admin;
  if (!a.has_binary)
    a.reason = kNoBinaryReason;
  else if (!a.is_admin)
    a.reason = kNotAdminReason;
  return a;
}

// Permission needs a literal boolean true; a missing key, a number or a string counts as refusal.
bool policy_allowed(const Json& policy) {
  return policy.is_object() && policy.contains("allowed") && policy["allowed"].is_boolean() &&
         policy["allowed"].get<bool>();
}

Json default_policy(const std::optional<std::string>& process, const Json& pid) {
  return observe::capture_policy_for_target(process, pid);
}

// Asks the policy again and confirms it still names the same target. Exactly one half of the pair
// is set: the policy on success, the reason on refusal, which is why callers dereference the
// reason without testing it.
std::pair<std::optional<Json>, std::optional<std::string>> fresh_target(
    const std::optional<std::string>& process, const Json& target, const PolicySource& policy) {
  const Json pid = target.is_object() ? target.value("pid", Json()) : Json();
  Json fresh;
  // A policy source that throws is a refusal with the exception's text, so a failed lookup does
  // not count as permission.
  try {
    fresh = policy ? policy(process, pid) : default_policy(process, pid);
  } catch (const std::exception& e) {
    return {std::nullopt, std::string(e.what())};
  }
  const auto [ok, why] = observe::verify_capture_policy(fresh);
  if (!ok) return {std::nullopt, why.value_or(kWithdrawn)};
  if (!policy_allowed(fresh)) return {std::nullopt, text_field(fresh, "reason").value_or(kWithdrawn)};
  // Permission alone is not enough: the policy may now allow a different process, whose frames
  // must not be credited to the first.
  if (!same_target(fresh.value("target", Json()), target)) return {std::nullopt, std::string(kReplaced)};
  return {std::move(fresh), std::nullopt};
}

// Returns the view that was installed before, so the caller can put it back. The swap also means
// the old view is not destroyed while the lock is held.
std::shared_ptr<const PlaySessionView> set_play_session_view(std::shared_ptr<const PlaySessionView> view) {
  std::lock_guard lock(view_lock());
  std::swap(view_slot(), view);
  return view;
}

// A request without a session has nothing to match and passes. Otherwise the installed view must
// be watching that same session, and both its active pid and its full target must agree with the
// given one.
bool local_run_current(const Json& target, const std::optional<std::string>& session_id) {
  if (!session_id) return true;
  std::shared_ptr<const PlaySessionView> view;
  {
    // Only the pointer is copied under the lock; the view's methods are called after it is
    // released.
    std::lock_guard lock(view_lock());
    view = view_slot();
  }
  if (!view || !view->watching() || view->session_id() != session_id) return false;
  const auto pid = view->active_game_pid();
  const auto target_pid = target.is_object() && target.contains("pid") && target["pid"].is_number_integer()
                              ? std::optional<std::int64_t>(target["pid"].get<std::int64_t>())
                              : std::nullopt;
  // The pids are compared as 64-bit values, so an out-of-range number in the JSON cannot match by
  // being cut to 32 bits.
  return pid && target_pid && static_cast<std::int64_t>(*pid) == *target_pid &&
         same_target(view->session_target(), target);
}

// ---- results ----

std::string_view capture_reason(CaptureFailure failure) {
  switch (failure) {
    case CaptureFailure::expected_target:
      return "The experiment game exited or was replaced.";
    case CaptureFailure::stream_unavailable:
      return "The owned stream is unavailable or belongs to a different game identity.";
    case CaptureFailure::collector_pending:
      return "An owned collector requires cleanup before replacement.";
    case CaptureFailure::busy:
      return "Another frame capture is in progress.";
    case CaptureFailure::integrity:
      return "PresentMon integrity check failed.";
    case CaptureFailure::collector_active:
      return "An owned collector for this target remains active.";
    case CaptureFailure::cancelled:
      return "The capture was cancelled.";
    case CaptureFailure::exit_code:
      return "The frame helper did not exit successfully.";
    case CaptureFailure::deadline:
      return "The frame helper exceeded its completion deadline.";
    case CaptureFailure::no_header:
      return "The helper returned no usable frame header.";
    case CaptureFailure::malformed:
      return "Malformed or foreign frame rows were received.";
    case CaptureFailure::over_budget:
      return "The frame window exceeded the bounded collection budget.";
    case CaptureFailure::too_few:
      return "Too few frames captured to be meaningful.";
    case CaptureFailure::exited_before_publication:
      return "The frame helper exited before publication.";
    case CaptureFailure::commit_refused:
      return "Collection was invalidated before publication.";
    case CaptureFailure::stream_lost:
      return "Requested frame rows were lost or exceeded the collection budget.";
    case CaptureFailure::stream_exited:
      return "The helper exited at the end of collection.";
    // Kinds without a fixed sentence give an empty view; their text has to come from the caller of
    // failed().
    default:
      return {};
  }
}

// A success and a refusal have different shapes, told apart by "captured". The frame trace is not
// part of the JSON, and a refusal's optional keys appear only when they were set.
Json CaptureResult::to_json() const {
  if (captured)
    return {{"captured", true},
            {"duration_s", duration_s},
            {"process", process ? Json(*process) : Json()},
            {"capture_id", capture_id},
            {"captured_at", captured_at},
            {"source", source ? Json(*source) : Json()},
            {"columns_available", columns_available},
            {"metrics", metrics}};
  Json j{{"captured", false}, {"reason", reason}};
  if (policy_blocked) j["policy_blocked"] = true;
  // Written whenever it holds a value, so an explicit false is reported too, unlike
  // policy_blocked.
  if (cleanup_pending) j["cleanup_pending"] = *cleanup_pending;
  if (source) j["source"] = *source;
  if (availability) {
    j["available"] = availability->available;
    j["has_binary"] = availability->has_binary;
    j["is_admin"] = availability->is_admin;
  }
  return j;
}

// Infinity goes to the upper limit; negative infinity and NaN go to the lower, since NaN > 0 is
// false. A finite value loses its fraction first, so 12.9 is limited as 12. Limiting before the
// cast keeps a huge double from overflowing int.
int clamp_window(double seconds) {
  if (!std::isfinite(seconds)) return seconds > 0 ? CAPTURE_MAX_S : CAPTURE_MIN_S;
  const double whole = std::trunc(seconds);
  return static_cast<int>(std::max<double>(CAPTURE_MIN_S, std::min<double>(whole, CAPTURE_MAX_S)));
}

// The helper ends by itself after the timed span, which the wait loop in capture() counts on. The
// session name and output path must be the ones the caller later cleans up and reads.
std::vector<std::string> timed_argv(const std::string& tool, int seconds, const std::string& output_file,
                                    const std::string& session_name, std::uint32_t pid) {
  return {tool,
          "--timed",
          std::to_string(seconds),
          "--output_file",
          output_file,
          "--no_console_stats",
          "--terminate_after_timed",
          "--session_name",
          session_name,
          "--qpc_time_ms",
          "--track_frame_type",
          "--process_id",
          std::to_string(pid)};
}

// Creates the folder with the store's descriptor, or accepts one that exists. An existing folder
// did not get its descriptor from this call, so its protection is asserted in either case. Throws
// on failure, which capture() turns into an error result.
std::string capture_directory() {
  const std::string folder = wp::join(core::recovery_store::directory(true), kCaptureFolder);
  const auto sd = pf::sddl_to_security_descriptor(core::recovery_store::kStoreSddl);
  if (!sd.ok()) throw core::OsError(sd.error, "", "the capture folder descriptor could not be built");
  pf::SecurityAttributes sa;
  sa.descriptor = sd.value;
  const pf::WinError rc = pf::files().create_directory(folder, &sa);
  if (rc != pf::err::success && rc != pf::err::already_exists) throw core::OsError(rc, folder);
  core::protected_files::assert_protected(folder);
  return folder;
}

void reset_capture_sweep_for_testing() {
  std::lock_guard guard(output_sweep_lock());
  swept = false;
}

// ---- capture ----

CaptureResult capture(const CaptureRequest& rq, const CaptureRuntime& runtime) {
  // Refusals that need no cleanup return directly. Once the lock is held, the work runs in a
  // lambda, so its early returns and exceptions all reach the shared collector and file cleanup at
  // the end.
  const CaptureRuntime rt = resolved(runtime);
  const Availability av = availability();
  if (!av.available) {
    CaptureResult r = failed(CaptureFailure::unavailable, *av.reason);
    r.availability = av;
    return r;
  }
  const int seconds = clamp_window(rq.seconds);

  Json policy;
  try {
    // An expected target narrows the lookup to its pid; without one the policy gets a null pid
    // along with the process name.
    policy = rt.policy(rq.process, rq.expected_target && rq.expected_target->is_object()
                                       ? rq.expected_target->value("pid", Json())
                                       : Json());
  } catch (const std::exception& e) {
    return policy_failed(e.what());
  }
  const auto [verified, why] = observe::verify_capture_policy(policy);
  if (!verified) return policy_failed(why.value_or(kWithdrawn));
  if (!policy_allowed(policy)) return policy_failed(text_field(policy, "reason").value_or(kNoExactTarget));
  const std::optional<Json> normal = normalize_target(policy.value("target", Json()));
  if (!normal || !text_field(*normal, "name") || !text_field(*normal, "path") ||
      !wp::is_absolute((*normal)["path"].get<std::string>()))
    return policy_failed(kNoExactTarget);
  const Json target = *normal;
  const auto pid = static_cast<std::uint32_t>(target["pid"].get<std::int64_t>());
  const std::string name = target["name"].get<std::string>();

  // The policy may have resolved another process than the one the caller started with, so the
  // whole identity is compared, not just the pid.
  if (rq.expected_target && !same_target(*rq.expected_target, target))
    return failed(CaptureFailure::expected_target);

  // A stream owned for this pid is either used or causes a refusal; no second collector is started
  // beside it.
  if (StreamPtr stream = stream_for(std::nullopt, pid)) {
    if (!stream->is_healthy() || !same_target(stream->capture_policy().value("target", Json()), target)) {
      CaptureResult r = failed(CaptureFailure::stream_unavailable);
      r.cleanup_pending = stream->stop_requested();
      return r;
    }
    return satisfy_from_stream(*stream, seconds, target, rq, rt);
  }

  // An earlier collector for this pid that still awaits cleanup blocks a new one.
  if (!pending(CollectorResource{COLLECTOR_RESOURCE, pid}).empty()) {
    CaptureResult r = failed(CaptureFailure::collector_pending);
    r.cleanup_pending = true;
    return r;
  }

  // The wait covers this window's length plus slack, so a running capture of similar length has
  // time to finish. The lock stays held through the cleanup at the end of the function.
  std::unique_lock lock(capture_lock(), std::defer_lock);
  if (!lock.try_lock_for(std::chrono::duration<double>(seconds + CAPTURE_LOCK_SLACK_S)))
    return failed(CaptureFailure::busy);

  // Declared outside the try block so that the final cleanup can see how far the work got: an
  // empty file name or a null collector means that there is nothing of that sort to undo.
  std::string folder;
  std::string file;
  CollectorPtr collector;
  CaptureResult result;
  try {
    folder = capture_directory();
    // Runs before this capture's own file is named and with the capture lock held, so it cannot
    // delete the output of a timed capture in this process.
    sweep_stale_files(folder);
    file = wp::join(folder, "__tavrin_pm_" + own_pid() + "_" + new_capture_id() + ".csv");
    result = [&]() -> CaptureResult {
      // The wait for the lock may have taken longer than the window itself, so the earlier
      // permission is not relied on.
      if (auto [fresh, why] = fresh_target(rq.process, target, rt.policy); !fresh) return policy_failed(*why);
      (void)startup_sweep();
      const std::optional<std::string> tool = find_binary();
      if (!tool) return failed(CaptureFailure::integrity);
      const std::string session = claim_session_name("Tavrin_" + own_pid() + "_" + new_capture_id());
      collector = new_owner(pid, session);
      // Ownership is taken before the helper exists, so a collector still active for this target
      // stops the launch.
      if (!collector->acquire()) {
        CaptureResult r = failed(CaptureFailure::collector_active);
        r.cleanup_pending = true;
        return r;
      }
      const std::vector<std::string> argv = timed_argv(*tool, seconds, file, session, pid);
      // The last check before the launch, after the sweep, the binary lookup and the acquisition
      // have taken their time.
      if (auto [fresh, why] = fresh_target(rq.process, target, rt.policy); !fresh) return policy_failed(*why);

      collector->begin_spawn();
      mark_stage(rq.observer, kCaptureStage);
      core::measure_state::Measurement measuring = core::measure_state::measuring(kMeasuringLabel);
      // The window starts before the process is created, so the helper's start-up counts towards
      // the deadline computed from start_mono.
      CollectionWindow window(seconds, target, rq.session_id, rt.mono, rt.wall);
      // Keeps the first failure kind, while the window keeps the text. Left empty when the window
      // turned invalid by itself, which is then reported as a window failure.
      std::optional<CaptureFailure> invalid;
      const auto invalidate = [&](CaptureFailure kind, std::string reason = {}) {
        if (!invalid) invalid = kind;
        window.invalidate(reason.empty() ? std::string(capture_reason(kind)) : std::move(reason));
      };
      {
        // Here the inner scope ends the stage and the measurement before collector cleanup and
        // file reading begin.
        struct Closer {
          bo::BenchmarkObserver* observer;
          core::measure_state::Measurement& m;
          ~Closer() {
            mark_stage(observer, std::nullopt);
            m.close();
          }
        } closer{rq.observer, measuring};

        pf::ProcessStartInfo start;
        start.application_name = *tool;
        start.command_line = pf::build_command_line(argv);
        start.environment = core::winexec::pinned_child_env();
        start.creation_flags = pf::create_no_window;
        auto created = pf::processes().create_process(start);
        if (!created.ok())
          throw std::runtime_error("the helper could not be started (error " + std::to_string(created.error) +
                                   ")");
        // Our own handle on the child for its waits and exit code, opened
        // while the creation handle keeps its pid from being reused.
        auto watch = pf::processes().open_process(
            pf::process_synchronize | pf::process_query_limited_information, created.value.process.pid());
        // Handed over before the watch handle is tested, so if that failed the collector already
        // owns the running child and the final cleanup can deal with it.
        collector->attach(std::move(created.value.process));
        if (!watch.ok())
          throw std::runtime_error("the helper could not be watched (error " + std::to_string(watch.error) +
                                   ")");
        const pf::ProcessHandle& child = watch.value;

        // With a start of 100, a 10 s window and 5 s of slack, the helper has until 115 to exit.
        const double deadline = window.start_mono() + seconds + rt.deadline_slack_s;
        for (;;) {
          if (rq.cancel.stop_requested()) {
            invalidate(CaptureFailure::cancelled);
            break;
          }
          const double left = deadline - rt.mono();
          // Waits in slices between 0.01 and 2 s: 7.5 s left waits 2, 0.4 waits 0.4, and a passed
          // deadline still waits 0.01. Cancellation and policy are thus looked at again between
          // slices.
          if (rt.wait_child(child, std::min(2.0, std::max(0.01, left)))) {
            const auto code = child.exit_code();
            // An unreadable exit code is treated like a nonzero one, since the file might then be
            // incomplete.
            if (!code.ok() || code.value != 0) invalidate(CaptureFailure::exit_code);
            break;
          }
          if (auto [fresh, why] = fresh_target(rq.process, target, rt.policy); !fresh) {
            invalidate(CaptureFailure::policy, *why);
            break;
          }
          // Tested after the wait, so a helper that exits during the last slice is judged by its
          // exit code and not as late.
          if (rt.mono() >= deadline) {
            invalidate(CaptureFailure::deadline);
            break;
          }
        }
        window.finish();
      }
      // The helper must be confirmed stopped before its file is read; otherwise it could still be
      // writing, and the result reports a pending cleanup instead.
      const CleanupResult cleaned = collector->cleanup(COLLECTOR_CLEANUP_S);
      if (!cleaned.stopped) {
        CaptureResult r = failed(CaptureFailure::cleanup, cleaned.reason.value_or(kTimedCleanupDefault));
        r.cleanup_pending = true;
        return r;
      }
      // A window spoiled during the wait is refused before the file is opened, however good its
      // rows might be.
      if (const auto why = window.reason()) {
        CaptureResult r = failed(invalid.value_or(CaptureFailure::window), *why);
        r.policy_blocked = invalid == CaptureFailure::policy;
        return r;
      }

      std::string bytes;
      try {
        bytes = core::safe_delete::read_file_within(file, folder, std::nullopt, kTimedFileLimit);
      } catch (const std::invalid_argument&) {
        return failed(CaptureFailure::over_budget);
      } catch (const core::PermissionDenied&) {
        return failed(CaptureFailure::no_header);  // no output file: no header either
      }
      TimedFrames read = read_timed_frames(bytes, pid, name);
      switch (read.outcome) {
        case TimedReadOutcome::ok:
          break;
        case TimedReadOutcome::not_utf8:
          return failed(CaptureFailure::error, "PresentMon capture failed: the output is not UTF-8");
        case TimedReadOutcome::no_header:
          return failed(CaptureFailure::no_header);
        case TimedReadOutcome::malformed:
          return failed(CaptureFailure::malformed);
        case TimedReadOutcome::over_budget:
          return failed(CaptureFailure::over_budget);
      }
      const std::stop_token cancel = rq.cancel;
      // No terminal check is given, because a timed helper has already exited by now; only
      // cancellation can still withdraw the result.
      Finish f{&window,
               std::move(read.frames),
               read.columns_available,
               "timed",
               [cancel] { return !cancel.stop_requested(); },
               {},
               target};
      return finish_capture(std::move(f), rq, rt);
    }();
  } catch (const std::exception& e) {
    core::log_hook::emit(core::log_hook::Level::warning, kRunLogger,
                         std::string("PresentMon capture failed: ") + e.what());
    result = failed(CaptureFailure::error, std::string("PresentMon capture failed: ") + e.what());
    if (collector && !collector->closed()) result.cleanup_pending = true;
  }
  // Reached with an open collector after an early return or an exception. An existing pending
  // reason is kept, so the default text does not replace a more specific one.
  if (collector && !collector->closed()) {
    if (!collector->pending_reason()) collector->request_cleanup(kTimedCleanupDefault);
    (void)collector->cleanup(COLLECTOR_CLEANUP_S);
  }
  // Deleted whatever the outcome, and after the collector's cleanup, since a live helper could
  // still hold the file open. If removal fails, the name still matches the sweep's pattern for a
  // later process.
  if (!file.empty()) (void)core::safe_delete::remove_file_within(file, folder);
  return result;
}

}  // namespace tavrin::capture
