/*
 * Runs a background loop that on each tick moves new frame rows from a stream, and the observer's
 * latest snapshot, into two rings trimmed by age. It then reads the program's own CPU cost and
 * feeds it to a ladder, whose steps lengthen the interval or stop the stream. A capture policy
 * decides the mode, and together with clock alignment and stream health this settles whether frame
 * results may be used. Events are pinned by copying ring windows, and reports are built from a pin
 * or from the live rings. Mode, stream, cursor and ladder are guarded by state_mu_, pins and
 * children by pins_mu_, and a whole harvest by tick_mu_. Call start once, before stop, and make
 * calls into the stream on a copied pointer with state_mu_ released.
 */
#include "capture/telemetry_coordinator.h"
#include "core/thread_cpu.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <set>
#include <span>
#include <stdexcept>
#include <utility>

#include "capture/bottleneck_signals.h"
#include "capture/capture_evidence.h"
#include "capture/performance_telemetry.h"
#include "core/cadence_governor.h"
#include "core/log_hook.h"
#include "core/number_format.h"
#include "core/text.h"
#include "process/process_control.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"

namespace tavrin::capture::telemetry_coordinator {

namespace {

namespace tl = telemetry_ladder;
namespace dx = diagnose_only;
namespace bo = benchmark_observer;
using core::log_hook::Level;

constexpr const char* kTelemetryLogger = "performance_telemetry";
constexpr std::size_t kStateHistory = tl::STATE_HISTORY;

void telemetry_log(Level level, const std::string& text) {
  core::log_hook::emit(level, kTelemetryLogger, text);
}

// Default ladder clock, and one of the two times the loop hands to the observer grid. It is
// steady, so a change of the wall clock cannot stretch or shrink the ladder's windows.
double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The creation time of `pid` in seconds, through the held-handle
// identification; nothing when the process cannot be opened or read.
std::optional<double> creation_time_of(std::uint32_t pid) {
  try {
    const Json id = process::process_control::operations().identify(Json(pid));
    const auto it = id.find("create_time");
    // A missing or non-numeric create_time ends as nullopt, just as an exception does.
    // target_alive reads that as not alive, and refresh_children leaves such a process out.
    if (it != id.end() && it->is_number() && !it->is_boolean()) return it->get<double>();
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// A sample's own stamp, `t`: seconds on the observer's clock.
std::optional<double> sample_stamp(const Json& sample) {
  const auto it = sample.find("t");
  if (it == sample.end() || !it->is_number() || it->is_boolean()) return std::nullopt;
  return it->get<double>();
}

Json frames_json(const std::vector<FrameRecord>& frames) {
  Json out = Json::array();
  for (const FrameRecord& f : frames) out.push_back(to_json(f));
  return out;
}

}  // namespace

// The after-side keys and the metrics are written only for a closed pin, so an open pin is told by
// their absence rather than by empty arrays. Null samples are skipped on both sides.
Json EventPin::record() const {
  Json before_samples = Json::array();
  for (const Sample& s : system_before)
    if (s) before_samples.push_back(*s);
  Json out{{"schema", TELEMETRY_SCHEMA},
           {"label", label},
           {"at_qpc_ms", at_qpc_ms},
           {"start_qpc_ms", start_qpc_ms},
           {"end_qpc_ms", end_qpc_ms},
           {"clock", clock},
           {"frames_before", frames_json(frames_before)},
           {"frame_clock_available", frame_clock_available},
           {"system_before", std::move(before_samples)},
           {"closed", closed}};
  if (closed) {
    Json after_samples = Json::array();
    for (const Sample& s : system_after)
      if (s) after_samples.push_back(*s);
    out["frames_after"] = frames_json(frames_after);
    out["system_after"] = std::move(after_samples);
    out["after_s_actual"] = after_s_actual;
    out["truncated"] = truncated;
    out["metrics"] = metrics;
  }
  return out;
}

// The initialisers read options_ because the parameter has been moved from. custom_clock_ feeds
// clock_ and base_ms_ sizes the system ring, and members are initialised in declaration order, so
// the class has to declare these two ahead of the members that use them.
TelemetryCoordinator::TelemetryCoordinator(TelemetryOptions options)
    : options_(std::move(options)),
      custom_clock_(static_cast<bool>(options_.clock)),
      clock_(custom_clock_ ? options_.clock : std::function<double()>(performance_telemetry::qpc_ms)),
      base_ms_(tl::base_interval_ms(options_.tier)),
      frames_(tl::FRAME_RING_MIN_S, tl::FRAME_RING_CAP),
      system_(tl::SYSTEM_RING_MIN_S, tl::system_ring_cap(base_ms_)),
      observer_(options_.observer),
      ladder_(options_.cpu_budget_pct) {
  // Exactly one meter source exists: the caller's meter_reading, or a SelfMeter made here. harvest
  // dereferences meter_ whenever meter_reading is empty, so the two conditions must stay opposite.
  if (!options_.meter_reading) meter_ = std::make_unique<self_meter::SelfMeter>(options_.cpu_budget_pct);
  if (!options_.ladder_clock) options_.ladder_clock = steady_seconds;
}

// stop waits for the loop only up to its timeout and may return with the thread still running. The
// join below has no time limit, because the loop uses members that are about to be destroyed.
TelemetryCoordinator::~TelemetryCoordinator() {
  if (started_ && !stopped_) (void)stop();
  if (thread_.joinable()) {
    thread_.request_stop();
    loop_cv_.notify_all();
    thread_.join();
  }
}

// ---- Mode ----

void TelemetryCoordinator::apply_capture_policy(const Json& policy, const char* source) {
  const dx::ModeDecision d = dx::decide_mode(policy);
  // The decision and the clock reading are made before the lock, so a clock supplied by the caller
  // does not run under state_mu_.
  const double qpc = clock_();
  std::string from;
  bool changed = false;
  {
    std::lock_guard lock(state_mu_);
    policy_evaluated_ = true;
    // A policy that is not an object is stored as null. With policy_evaluated_ set, status then
    // reports it as evaluated and not allowed, which differs from a policy that was never applied.
    last_policy_ = policy.is_object() ? policy : Json();
    from = mode_;
    changed = mode_ != d.mode;
    mode_ = d.mode;
    mode_reason_ = d.reason;
    // The reason is refreshed on every call, but the history and the log record only real changes
    // of mode. Applying the same policy repeatedly therefore does not push older transitions out
    // of the bounded history.
    if (changed) {
      mode_history_.push_back(
          Json{{"from", from}, {"to", d.mode}, {"reason", d.reason}, {"source", source}, {"qpc_ms", qpc}});
      while (mode_history_.size() > dx::MODE_HISTORY) mode_history_.pop_front();
    }
  }
  if (changed)
    telemetry_log(Level::info,
                  "Telemetry mode " + from + " -> " + d.mode + " (" + d.reason + " via " + source + ")");
}

bool TelemetryCoordinator::diagnose_only() const {
  std::lock_guard lock(state_mu_);
  return mode_ == dx::MODE_DIAGNOSE_ONLY;
}

// A clock supplied by the caller is taken to share the frames' time base. Otherwise both the
// mapping taken at start and the present alignment must hold. When this is false, harvest neither
// reads nor trims frames, and frame diagnostics are refused.
bool TelemetryCoordinator::frames_comparable() const {
  return custom_clock_ || (mapping_aligned_ && performance_telemetry::qpc_aligned());
}

// Returns a copy of the shared pointer, so a caller can keep using the stream without the lock
// even if another thread detaches it from stream_ meanwhile.
StreamPtr TelemetryCoordinator::current_stream() const {
  std::lock_guard lock(state_mu_);
  return stream_;
}

ColumnSet TelemetryCoordinator::current_columns() const {
  const StreamPtr s = current_stream();
  return s ? s->columns_available() : ColumnSet{};
}

dx::FrameState TelemetryCoordinator::frame_state() const {
  dx::FrameState st;
  StreamPtr stream;
  {
    std::lock_guard lock(state_mu_);
    st.mode = mode_;
    st.mode_reason = mode_reason_;
    st.stream_reason = stream_reason_;
    stream = stream_;
  }
  // Health and the ring size are asked for after state_mu_ is released, so they may be slightly
  // newer than the mode and the reasons copied under it.
  st.stream_exists = stream != nullptr;
  st.stream_healthy = stream && stream->is_healthy();
  st.frames_buffered = frames_.size();
  return st;
}

bool TelemetryCoordinator::frame_diagnostics_available() const {
  const dx::FrameState st = frame_state();
  // Frames still in the ring do not count on their own: once the stream is gone or unhealthy this
  // turns false, however many are buffered.
  return st.mode != dx::MODE_DIAGNOSE_ONLY && frames_comparable() && st.stream_exists && st.stream_healthy;
}

dx::ValidationVerdict TelemetryCoordinator::can_validate_improvement() const {
  return dx::can_validate_improvement(frame_state());
}

Json TelemetryCoordinator::capabilities() const { return dx::capabilities(frame_state()); }

Json TelemetryCoordinator::user_facing() const { return dx::user_facing(frame_state()); }

Json TelemetryCoordinator::enforce_capture_policy(const Json& capture_policy) {
  // Reads the old mode in a lock of its own, which ends before apply_capture_policy takes
  // state_mu_ itself. The result's changed field compares against this value.
  const std::string before = [&] {
    std::lock_guard lock(state_mu_);
    return mode_;
  }();
  apply_capture_policy(capture_policy, "enforce");
  bool revoked = false;
  bool diagnose = diagnose_only();
  StreamPtr stream = current_stream();
  // Only a diagnose-only decision touches the stream. A policy that leaves the mode full neither
  // stops nor restarts it.
  if (diagnose && stream) {
    try {
      revoked = stream->enforce_policy(capture_policy).value("revoked", Json(false)) == Json(true);
    } catch (const std::exception& e) {
      telemetry_log(Level::warning, std::string("frame stream revocation failed: ") + e.what());
      revoked = true;
    }
    // The stream is dropped only once its collector has closed. Otherwise it stays in stream_, so
    // that resume_frames or stop can still finish the clean-up. The pointer comparison keeps a
    // stream that another thread attached meanwhile from being reset by mistake.
    const bool cleaned = stream->collector_closed();
    std::lock_guard lock(state_mu_);
    if (cleaned && stream_ == stream) stream_.reset();
    stream_reason_ = mode_reason_;
  }
  std::lock_guard lock(state_mu_);
  // Returning to full mode does not bring frames back by itself. frames_resume_requires_policy is
  // true when the mode is full with no stream held, and the caller then has to use resume_frames.
  return Json{{"mode", mode_},
              {"diagnose_only", mode_ == dx::MODE_DIAGNOSE_ONLY},
              {"changed", mode_ != before},
              {"frames_revoked", revoked},
              {"frames_resume_requires_policy", mode_ == dx::MODE_FULL && !stream_},
              {"reason", mode_reason_ ? Json(*mode_reason_) : Json()}};
}

Json TelemetryCoordinator::resume_frames(const Json& capture_policy) {
  auto mode_now = [&] {
    std::lock_guard lock(state_mu_);
    return mode_;
  };
  StreamPtr stream = current_stream();
  // A stream whose stop was requested earlier must finish closing before a new one is made. It
  // gets 3 seconds; if that fails the old stream stays held and the answer carries
  // cleanup_pending, so the caller can try again.
  if (stream && stream->stop_requested()) {
    Json r;
    try {
      r = stream->stop(3.0);
    } catch (const std::exception& e) {
      r = Json{{"stopped", false}, {"reason", e.what()}};
    }
    if (r.value("stopped", Json(false)) == Json(true)) {
      std::lock_guard lock(state_mu_);
      if (stream_ == stream) stream_.reset();
      stream.reset();
    } else {
      return Json{{"resumed", false},
                  {"reason", r.value("reason", Json(STOP_PENDING))},
                  {"cleanup_pending", true},
                  {"mode", mode_now()}};
    }
  }
  // Reads stream_ afresh, so this catches a stream that is running normally as well as one
  // attached while the old one was closing.
  if (current_stream())
    return Json{{"resumed", false}, {"reason", "already streaming"}, {"mode", mode_now()}};
  if (!target_pid_) return Json{{"resumed", false}, {"reason", "no target"}, {"mode", mode_now()}};
  // The mode is updated from the new policy even when the stream then refuses to start, so a
  // refusal is reported with the mode that this policy gave.
  apply_capture_policy(capture_policy, "resume_frames");
  auto fresh = std::make_shared<PresentMonStream>(*target_pid_, target_name_, STREAM_MAX_ROWS,
                                                  options_.stream_runtime);
  // The new stream is started while only this function holds it. It reaches stream_ after success,
  // so a tick cannot read from a half-started stream.
  const Json r =
      fresh->start(capture_policy.is_object() ? std::optional<Json>(capture_policy) : std::nullopt);
  if (r.value("started", Json(false)) != Json(true)) {
    const std::string why = r.value("reason", Json("frame stream refused")).get<std::string>();
    std::lock_guard lock(state_mu_);
    stream_reason_ = why;
    return Json{{"resumed", false},
                {"reason", why},
                {"mode", mode_},
                {"diagnose_only", mode_ == dx::MODE_DIAGNOSE_ONLY}};
  }
  std::lock_guard lock(state_mu_);
  stream_ = std::move(fresh);
  stream_reason_.reset();
  // A new stream counts its rows from the beginning, so the cursor and the last accepted stamp of
  // the old one must go. Raising the generation tells a harvest already under way with the old
  // stream not to write its cursor over these values.
  last_accepted_.reset();
  cursor_ = 0;
  ++attach_generation_;
  return Json{{"resumed", true}, {"mode", mode_}};
}

Json TelemetryCoordinator::detect_events(const Json& overrides,
                                         std::optional<double> regime_baseline_ms) const {
  dx::EventWindow w;
  w.state = frame_state();
  w.frame_diagnostics = frame_diagnostics_available();
  w.samples = samples_json(system_.window());
  const std::vector<FrameRecord> frames = frames_.window();
  w.frames = frames;
  w.overrides = overrides.is_object() ? overrides : Json::object();
  w.regime_baseline_ms = regime_baseline_ms;
  return dx::detect_events(w);
}

std::optional<Json> TelemetryCoordinator::frame_shape_frametimes() const {
  // No value means that frame diagnostics are unavailable. An empty array means that they are
  // available but no buffered frame carries a frame time.
  if (!frame_diagnostics_available()) return std::nullopt;
  Json times = Json::array();
  for (const FrameRecord& f : frames_.window())
    if (const auto ms = f.real(FrameKey::frametime_ms)) times.push_back(*ms);
  return times;
}

// ---- Start, the loop and stop ----

Json TelemetryCoordinator::start(std::uint32_t pid, const std::optional<std::string>& process_name,
                                 const Json& capture_policy, const Json& exclusion_policy) {
  // The flag is never cleared, so a second start throws even after stop. The exchange also lets
  // only one of two concurrent callers through.
  if (started_.exchange(true)) throw std::logic_error("the telemetry coordinator was already started");
  clock_mapping_ = performance_telemetry::clock_mapping();
  mapping_aligned_ = clock_mapping_.value("qpc_aligned", Json(false)) == Json(true);
  target_pid_ = pid;
  // Process ids are reused by the system, so the creation time is kept beside the id. target_alive
  // needs both to tell the same process from a later one with the same number.
  target_create_time_ = creation_time_of(pid);
  if (process_name) target_name_ = core::text::lower(*process_name);

  // An observer is made and started here only when the caller gave none. stop ends only the owned
  // one, so the life of a supplied observer stays with the caller.
  if (observer_ == nullptr) {
    bo::ObserverOptions o;
    o.interval_ms = base_ms_;
    if (exclusion_policy.is_object()) o.exclusion_policy = exclusion_policy;
    o.readers = options_.observer_readers;
    owned_observer_ = std::make_unique<bo::BenchmarkObserver>(std::move(o));
    observer_ = owned_observer_.get();
    (void)bo::safe_observe(observer_, "start", [](bo::BenchmarkObserver& ob) { ob.start(); });
  }

  apply_capture_policy(capture_policy, "start");

  auto stream =
      std::make_shared<PresentMonStream>(pid, process_name, STREAM_MAX_ROWS, options_.stream_runtime);
  Json started;
  // A refusal or an exception does not fail start: the loop still runs and collects system
  // samples, and the result gives started true, frames false and the reason.
  try {
    started = stream->start(capture_policy.is_object() ? std::optional<Json>(capture_policy) : std::nullopt);
  } catch (const std::exception& e) {
    started = Json{{"started", false}, {"reason", e.what()}};
  }
  std::optional<std::string> refusal;
  {
    std::lock_guard lock(state_mu_);
    if (started.value("started", Json(false)) == Json(true)) {
      stream_ = stream;
      cursor_ = 0;
      ++attach_generation_;
    } else {
      const Json why = started.value("reason", Json("frame stream refused"));
      stream_reason_ = why.is_string() ? why.get<std::string>() : why.dump();
      refusal = stream_reason_;
    }
  }

  // Must be cleared before the thread exists. Cleared afterwards, it could overwrite the loop's
  // own final true, and stop would then wait out its whole timeout.
  loop_done_ = false;
  thread_ = std::jthread([this](std::stop_token st) { loop(st); });

  // Taken before the lock because it goes through frame_state, which locks state_mu_ itself.
  const dx::ValidationVerdict verdict = can_validate_improvement();
  std::lock_guard lock(state_mu_);
  return Json{{"started", true},
              {"frames", stream_ != nullptr},
              {"frames_reason", refusal ? Json(*refusal) : Json()},
              {"state", ladder_.state()},
              {"clock", clock_mapping_},
              {"mode", mode_},
              {"diagnose_only", mode_ == dx::MODE_DIAGNOSE_ONLY},
              {"mode_reason", mode_reason_ ? Json(*mode_reason_) : Json()},
              {"validation", verdict.record()}};
}

void TelemetryCoordinator::loop(std::stop_token stop) {
  (void)platform::processes().set_current_thread_description(THREAD_NAME);
  const double base_s = base_ms_ / 1000.0;
  core::cadence_governor::LoopSpec spec;
  spec.kind = core::cadence_governor::LoopKind::poll;
  // The governor may slow the loop to at most eight base intervals; a base of 250 ms would give a
  // ceiling of 2 s.
  spec.ceiling_s = 8 * base_s;
  std::optional<core::cadence_governor::GovernedLoop> governed;
  try {
    governed.emplace(GOVERNOR_LOOP, base_s, spec);
  } catch (const std::exception& e) {
    telemetry_log(Level::warning, std::string("telemetry runs ungoverned: ") + e.what());
  }
  // The observer this coordinator made samples on a grid of its interval,
  // stamped on the platform's monotonic clock: the waits end just after its
  // samples (see ObserverGrid). One given by the caller keeps its own clock.
  std::optional<tl::ObserverGrid> grid;
  if (owned_observer_)
    if (const auto step = bo::safe_observe(observer_, "interval_s",
                                           [](bo::BenchmarkObserver& ob) { return ob.interval_s(); });
        step && *step > 0)
      grid.emplace(*step);
  // One reading of the thread's CPU a tick: a tick is charged what the
  // thread spent since the previous one's end, its wake-up included.
  double cpu_mark = core::thread_cpu_seconds();
  while (!stop.stop_requested()) {
    const auto t0 = std::chrono::steady_clock::now();
    try {
      const Harvest h = harvest();
      if (grid) grid->harvested(h.sample_t);
    } catch (const std::exception& e) {
      telemetry_log(Level::error, std::string("telemetry tick failed: ") + e.what());
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu_now = core::thread_cpu_seconds();
    const double cpu = std::max(0.0, cpu_now - cpu_mark);
    cpu_mark = cpu_now;
    // Computed after the harvest, so a ladder step taken in this tick already sets the coming
    // wait. The longer of the ladder's and the governor's intervals wins.
    double interval = effective_interval_ms() / 1000.0;
    if (governed) interval = std::max(interval, governed->tick(cpu, wall));
    // The tick's own duration is part of its interval. With an interval of 500 ms, a tick of 120
    // ms leaves a wait of 380 ms, while one of 620 ms counts as missed and leaves a wait of zero.
    // The grid may then adjust the result.
    if (wall > interval) ++missed_;
    double wait = std::max(0.0, interval - wall);
    if (grid) wait = grid->wait_s(wait, interval, capture::monotonic_seconds(), steady_seconds());
    std::unique_lock lock(loop_mu_);
    // The predicate is constantly false, so a bare notification does not end the wait. It ends
    // when the time is up or when a stop is requested through the token.
    loop_cv_.wait_for(lock, stop, std::chrono::duration<double>(wait), [] { return false; });
  }
  governed.reset();  // unregisters the loop
  // Set after the governor entry is released, so whoever sees the flag knows that the loop is
  // unregistered and that joining the thread will be short.
  loop_done_ = true;
  loop_cv_.notify_all();
}

// Runs one harvest on the caller's thread. It shares tick_mu_ with the background loop, so the two
// take turns and it may wait for a tick in progress.
Json TelemetryCoordinator::tick() {
  const Harvest h = harvest();
  return Json{{"frames", h.frames}, {"state", h.state}, {"qpc_ms", h.qpc_ms}};
}

TelemetryCoordinator::Harvest TelemetryCoordinator::harvest() {
  // Held for the whole tick. Two harvests at once could read the same rows from the same cursor
  // and put them into the ring twice.
  std::lock_guard serial(tick_mu_);
  const auto t0 = std::chrono::steady_clock::now();
  const double now = clock_();
  ++ticks_;
  const bool comparable = frames_comparable();

  StreamPtr stream;
  std::uint64_t generation = 0;
  std::int64_t cursor = 0;
  std::optional<double> last;
  {
    // The stream, its generation and its cursor are copied in one lock so that they belong
    // together. The lock is then released, because reading a batch should not hold up the status
    // and policy calls.
    std::lock_guard lock(state_mu_);
    stream = stream_;
    generation = attach_generation_;
    cursor = cursor_;
    last = last_accepted_;
  }
  long long accepted = 0;
  if (comparable && stream && stream->is_healthy()) {
    CursorRead batch = stream->after_cursor(cursor);
    // The admissible rows are gathered at the front of the batch, in order,
    // and handed to the ring together.
    std::vector<double> stamps;
    stamps.reserve(batch.rows.size());
    for (FrameRecord& row : batch.rows) {
      // Each row is judged against the last accepted one, including those accepted earlier in this
      // same batch. A rejected row leaves last as it was.
      const std::optional<double> t = tl::admissible_stamp(row, last);
      if (!t) continue;
      last = *t;
      // The number of stamps is the next free slot. With rows 0, 1 and 2 and row 1 rejected, row 0
      // stays in place and row 2 moves to slot 1. The check avoids moving a row onto itself, which
      // could empty it.
      if (stamps.size() != static_cast<std::size_t>(&row - batch.rows.data()))
        batch.rows[stamps.size()] = std::move(row);
      stamps.push_back(*t);
    }
    frames_.add_all(std::span<FrameRecord>(batch.rows.data(), stamps.size()), stamps);
    accepted = static_cast<long long>(stamps.size());
    std::lock_guard lock(state_mu_);
    // If another stream was attached while this batch was read, the generation differs and the
    // cursor is discarded. Otherwise the new stream would be read from a position that belongs to
    // the old one.
    if (attach_generation_ == generation) {
      cursor_ = batch.cursor;
      last_accepted_ = last;
    }
  }

  std::optional<double> sample_t;
  if (const auto s = bo::safe_observe(observer_, "latest_snapshot",
                                      [](bo::BenchmarkObserver& ob) { return ob.latest_snapshot(); });
      s && *s) {
    // Two clocks are in play: the sample's own stamp goes back to the loop for the observer grid,
    // while the ring files the sample under the coordinator's time, the one that trimming and pin
    // windows use.
    sample_t = sample_stamp(**s);
    system_.add(*s, now);
  }

  // Frames are trimmed only on a comparable clock, as their age against now means nothing
  // otherwise. System samples were filed under this clock, so they can be trimmed on every tick.
  if (comparable) frames_.trim(now);
  system_.trim(now);

  self_meter::SelfMeterReading reading;
  // A meter that throws does not end the tick. The reading keeps only the reason, and the ladder
  // is fed no figure instead of a zero that would look like a free tick.
  try {
    reading = options_.meter_reading ? options_.meter_reading() : meter_->read();
  } catch (const std::exception& e) {
    reading.reason = e.what();
  }
  const std::optional<double> figure = self_meter::budget_reading(reading);
  const double mono = options_.ladder_clock();
  std::optional<tl::Step> step;
  std::string state;
  {
    // The ladder decides under the lock, but the step is carried out after it. handle_step takes
    // state_mu_ itself and may spend time stopping the stream.
    std::lock_guard lock(state_mu_);
    last_reading_ = reading;
    step = ladder_.feed(figure, mono);
  }
  if (step) handle_step(*step);
  {
    std::lock_guard lock(state_mu_);
    state = ladder_.state();
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  // A separate load and store are enough here because harvest is the only writer and tick_mu_
  // admits one harvest at a time. Readers such as status need only the atomic load.
  tick_ms_total_.store(tick_ms_total_.load() + ms);
  return Harvest{accepted, std::move(state), now, sample_t};
}

// The caller must hold state_mu_. The oldest entries go first once the history is over its limit.
void TelemetryCoordinator::set_state_locked(const tl::Step& step, double qpc) {
  state_history_.push_back(
      Json{{"from", step.from}, {"to", step.to}, {"reason", step.reason}, {"qpc_ms", qpc}});
  while (state_history_.size() > kStateHistory) state_history_.pop_front();
}

void TelemetryCoordinator::handle_step(const tl::Step& step) {
  if (step.stops_stream) {
    StreamPtr stream;
    {
      std::lock_guard lock(state_mu_);
      // The stream is taken out before the slow stop, so other threads see none attached and do
      // not start reading from one that is closing.
      stream = std::move(stream_);
      stream_.reset();
    }
    if (stream) {
      Json r;
      try {
        r = stream->stop();
      } catch (const std::exception& e) {
        r = Json{{"stopped", false}, {"reason", e.what()}};
      }
      std::lock_guard lock(state_mu_);
      // Only a confirmed stop lets the stream go. In any other case the reason given, or the
      // pending text when it is empty or not a string, is recorded and the stream is put back,
      // unless a new one has taken its place.
      if (r.value("stopped", Json(false)) == Json(true)) {
        stream_reason_ = BUDGET_STOP_REASON;
      } else {
        const Json why = r.value("reason", Json());
        stream_reason_ = why.is_string() && !why.get<std::string>().empty()
                             ? why.get<std::string>()
                             : std::string(BUDGET_STOP_PENDING);
        if (!stream_) stream_ = std::move(stream);  // held, its clean-up pending
      }
    }
  }
  // Read after the stream's stop has returned, so the history entry is stamped when the step was
  // completed, not when the ladder chose it.
  const double qpc = clock_();
  {
    std::lock_guard lock(state_mu_);
    set_state_locked(step, qpc);
  }
  telemetry_log(Level::info, "Telemetry state " + step.from + " -> " + step.to + " (" + step.reason + ")");
}

// The loop wait, the stream's stop and the owned observer's stop are each handed the full timeout,
// so with 5 s the three together may take about 15 s. A later call tries again with whatever is
// still held.
Json TelemetryCoordinator::stop(double timeout_s) {
  if (thread_.joinable()) {
    thread_.request_stop();
    loop_cv_.notify_all();
    std::unique_lock lock(loop_mu_);
    // A negative timeout counts as zero. The wait is bounded because the loop may be in the middle
    // of a slow tick.
    loop_cv_.wait_for(lock, std::chrono::duration<double>(std::max(0.0, timeout_s)),
                      [&] { return loop_done_.load(); });
  }
  const bool loop_ended = loop_done_.load();
  // Joining only after the loop has reported its end keeps this call within its timeout. A thread
  // left running here is joined by the destructor.
  if (loop_ended && thread_.joinable()) thread_.join();

  StreamPtr stream;
  {
    std::lock_guard lock(state_mu_);
    stream = std::move(stream_);
    stream_.reset();
  }
  if (stream) {
    Json r;
    try {
      r = stream->stop(timeout_s);
    } catch (const std::exception& e) {
      r = Json{{"stopped", false}, {"reason", e.what()}};
    }
    if (r.value("stopped", Json(false)) != Json(true)) {
      const Json why = r.value("reason", Json());
      std::lock_guard lock(state_mu_);
      stream_reason_ = why.is_string() && !why.get<std::string>().empty() ? why.get<std::string>()
                                                                          : std::string(STOP_PENDING);
      // A stream that did not stop is kept, so its clean-up can be tried again and the result
      // below reports cleanup_pending.
      if (!stream_) stream_ = std::move(stream);
    }
  }
  if (owned_observer_)
    (void)bo::safe_observe(owned_observer_.get(), "stop",
                           [timeout_s](bo::BenchmarkObserver& ob) { ob.stop(timeout_s); });
  stopped_ = true;

  std::lock_guard lock(state_mu_);
  const bool stopped = !stream_ && loop_ended;
  return Json{{"stopped", stopped},
              {"cleanup_pending", !stopped},
              {"reason", stopped ? Json() : (stream_reason_ ? Json(*stream_reason_) : Json(STOP_PENDING))},
              {"ticks", ticks_.load()},
              {"frames_buffered", frames_.size()},
              {"samples_buffered", system_.size()}};
}

double TelemetryCoordinator::effective_interval_ms() const {
  std::lock_guard lock(state_mu_);
  // The ladder changes under state_mu_, so its multiplier is read there too. A base of 500 ms with
  // a multiplier of 4 gives 2000 ms.
  return base_ms_ * ladder_.multiplier();
}

// ---- Target and children ----

bool TelemetryCoordinator::target_alive() const {
  // Without a recorded creation time the target cannot be told from a later process with the same
  // id, so the answer is false even if something runs under that id.
  if (!target_pid_ || !target_create_time_) return false;
  const std::optional<double> now = creation_time_of(*target_pid_);
  // Exact equality is intended: both values come from creation_time_of, so the same process gives
  // the same number.
  return now && *now == *target_create_time_;
}

Json TelemetryCoordinator::refresh_children() {
  if (!target_pid_) return Json{{"available", true}, {"children", Json::object()}, {"count", 0}};
  // If the walk fails, the function returns before children_ is touched, so the earlier list and
  // its count in status stay as they were.
  const auto walk = platform::processes().snapshot_processes();
  if (!walk.ok())
    return Json{{"available", false},
                {"reason", "the child list of process " + std::to_string(*target_pid_) +
                               " could not be read: error " + std::to_string(walk.error)},
                {"children", Json::object()}};
  // The target's descendants, following parent links outward from it.
  std::set<std::uint32_t> family{*target_pid_};
  std::vector<std::uint32_t> found;
  // One pass is not enough, because a child may be listed before its parent. With target 10 and
  // entries 30 (parent 20) then 20 (parent 10), the first pass finds 20, the second finds 30 and
  // the third adds nothing and ends the loop. Ids already in the family are skipped, so circular
  // parent links cannot keep it going.
  for (bool grew = true; grew;) {
    grew = false;
    for (const platform::ProcessEntry& e : walk.value)
      if (e.pid != 0 && !family.contains(e.pid) && family.contains(e.parent_pid)) {
        family.insert(e.pid);
        found.push_back(e.pid);
        grew = true;
      }
  }
  std::map<std::uint32_t, double> children;
  // A descendant whose creation time cannot be read, for example because it has just ended, is
  // left out, so the count may be smaller than the number found.
  for (std::uint32_t pid : found)
    if (const auto t = creation_time_of(pid)) children[pid] = *t;
  Json out = Json::object();
  for (const auto& [pid, t] : children) out[std::to_string(pid)] = t;
  // Counted here because children is moved into the member just below.
  const std::size_t count = children.size();
  {
    std::lock_guard lock(pins_mu_);
    children_ = std::move(children);
  }
  return Json{{"available", true}, {"children", std::move(out)}, {"count", count}};
}

// ---- Pins ----

std::shared_ptr<EventPin> TelemetryCoordinator::pin_event(Json label, std::optional<double> at_qpc_ms) {
  auto pin = std::make_shared<EventPin>();
  pin->label = std::move(label);
  pin->at_qpc_ms = at_qpc_ms ? *at_qpc_ms : clock_();
  // The window is in milliseconds on the coordinator's clock, while the two spans are in seconds.
  // With a span of 5 s before, an event at 60000 starts its window at 55000.
  pin->start_qpc_ms = pin->at_qpc_ms - EVENT_PIN_BEFORE_S * 1000.0;
  pin->end_qpc_ms = pin->at_qpc_ms + EVENT_PIN_AFTER_S * 1000.0;
  pin->clock = clock_mapping_.is_object() ? clock_mapping_ : Json();
  // These are copies of the ring's contents, so later trimming cannot take the moments before the
  // event away from the pin.
  pin->frames_before = frames_.window(pin->start_qpc_ms, pin->at_qpc_ms);
  pin->system_before = system_.window(pin->start_qpc_ms, pin->at_qpc_ms);
  pin->frame_clock_available = frame_diagnostics_available();
  std::lock_guard lock(pins_mu_);
  pin->id = next_pin_++;
  // The coordinator shares ownership of an open pin until close_event removes it from this list.
  open_pins_.push_back(pin);
  return pin;
}

EventPin& TelemetryCoordinator::close_event(EventPin& pin) {
  const double now = clock_();
  // Frames have to be usable both when the pin was made and now; once lost, the flag is not
  // regained by a stream that recovered in between.
  pin.frame_clock_available = pin.frame_clock_available && frame_diagnostics_available();
  const double end = std::min(now, pin.end_qpc_ms);
  // An event time given in the future can lie after now. There is then nothing after it to
  // collect, and both lists are emptied.
  if (end >= pin.at_qpc_ms) {
    pin.frames_after = frames_.window(pin.at_qpc_ms, end);
    pin.system_after = system_.window(pin.at_qpc_ms, end);
  } else {
    pin.frames_after.clear();
    pin.system_after.clear();
  }
  // An event at 10000 closed at 12500 gives 2.5 s, and one set in the future gives 0. Rounding
  // comes before the comparison, so a shortfall of less than about 5 ms does not mark the pin as
  // truncated: for a span of 10 s, 9.996 becomes 10.
  pin.after_s_actual = core::number_format::round_half_even(std::max(0.0, (end - pin.at_qpc_ms) / 1000.0), 2);
  pin.truncated = pin.after_s_actual < EVENT_PIN_AFTER_S;
  pin.closed = true;
  std::vector<FrameRecord> all = pin.frames_before;
  all.insert(all.end(), pin.frames_after.begin(), pin.frames_after.end());
  // The metrics span both sides of the event and use the columns of the stream attached now, which
  // is an empty set when there is none.
  pin.metrics = stream_metrics(all, current_columns());
  std::lock_guard lock(pins_mu_);
  // This drops the coordinator's share of the pin. The caller has to hold a shared pointer of its
  // own, as the returned reference does not keep the pin alive.
  std::erase_if(open_pins_, [&](const std::shared_ptr<EventPin>& p) { return p.get() == &pin; });
  return pin;
}

// ---- The bottleneck report ----

Json TelemetryCoordinator::samples_json(const std::vector<Sample>& a, const std::vector<Sample>& b) const {
  // Joins the lists in the order given, so passing the samples before an event first keeps the
  // result in time order.
  Json out = Json::array();
  for (const auto* list : {&a, &b})
    for (const Sample& s : *list)
      if (s) out.push_back(*s);
  return out;
}

Json TelemetryCoordinator::classify_bottleneck(const EventPin* pin, std::string_view stat,
                                               const Json& adapters) const {
  bottleneck_signals::ReportWindow w;
  std::vector<FrameRecord> frames;
  // One snapshot supplies the mode, its reason and the validation verdict, so these parts of the
  // report agree with each other.
  const dx::FrameState st = frame_state();
  const bool diagnose = st.mode == dx::MODE_DIAGNOSE_ONLY;
  if (pin != nullptr) {
    frames = pin->frames_before;
    if (pin->closed) frames.insert(frames.end(), pin->frames_after.begin(), pin->frames_after.end());
    w.samples =
        pin->closed ? samples_json(pin->system_before, pin->system_after) : samples_json(pin->system_before);
    // A closed pin keeps the metrics it was closed with. For an open one they are worked out now,
    // from the frames before the event alone.
    w.frame_metrics = pin->closed ? pin->metrics : Json(stream_metrics(frames, current_columns()));
    w.window = Json{{"source", "pin"},
                    {"label", pin->label},
                    {"at_qpc_ms", pin->at_qpc_ms},
                    {"start_qpc_ms", pin->start_qpc_ms},
                    {"end_qpc_ms", pin->end_qpc_ms},
                    {"closed", pin->closed}};
    // The present mode counts as well as the flag stored in the pin, so frames pinned under full
    // mode are withheld once the policy has turned to diagnose-only.
    w.frames_permitted = !diagnose && pin->frame_clock_available;
  } else {
    frames = frames_.window();
    w.samples = samples_json(system_.window());
    w.frame_metrics = stream_metrics(frames, current_columns());
    w.window = Json{{"source", "live_rings"}, {"label", nullptr}, {"at_qpc_ms", clock_()}, {"closed", false}};
    w.frames_permitted = frame_diagnostics_available();
  }
  w.frames = frames;
  w.stat = std::string(stat);
  w.adapters = adapters.is_object() ? adapters : Json::object();
  if (!w.frames_permitted)
    w.frames_reason = diagnose ? st.mode_reason.value_or("") : std::string(dx::DIAGNOSTICS_REQUIRED);
  w.mode = st.mode;
  w.validation = dx::can_validate_improvement(st).record();
  return bottleneck_signals::bottleneck_report(w);
}

// ---- Status ----

Json TelemetryCoordinator::status() const {
  // Everything that takes a lock itself or calls out to the stream, the observer or the system is
  // gathered before state_mu_ is taken for the rest of the function.
  const dx::FrameState st = frame_state();
  const StreamPtr stream = current_stream();
  const bool streaming = stream && stream->is_healthy();
  const Json health = stream ? stream->health() : Json();
  const Json observer_overhead = bo::safe_observe(observer_, "overhead", [](bo::BenchmarkObserver& ob) {
                                   return ob.overhead();
                                 }).value_or(Json());
  const bool alive = target_alive();
  std::size_t children = 0, pins = 0;
  {
    std::lock_guard lock(pins_mu_);
    children = children_.size();
    pins = open_pins_.size();
  }
  const long long ticks = ticks_.load();
  Json target;
  if (target_pid_)
    target = Json{{"pid", *target_pid_},
                  {"create_time", target_create_time_ ? Json(*target_create_time_) : Json()},
                  {"name", target_name_ ? Json(*target_name_) : Json()}};

  std::lock_guard lock(state_mu_);
  // Null means not known, which is the answer until a policy has been applied. Once evaluated,
  // allowed is true only for a JSON true; a missing value, or a policy that was not an object,
  // counts as false.
  Json policy{{"evaluated", policy_evaluated_}, {"allowed", nullptr}, {"policy_mode", nullptr},
              {"kernel_anticheat", nullptr},    {"reason", nullptr},  {"detected", Json::array()}};
  if (policy_evaluated_ && last_policy_.is_object()) {
    policy["allowed"] = last_policy_.value("allowed", Json(false)) == Json(true);
    policy["policy_mode"] = last_policy_.value("mode", Json());
    policy["kernel_anticheat"] = last_policy_.value("kernel_anticheat", Json());
    policy["reason"] = last_policy_.value("reason", Json());
    const Json detected = last_policy_.value("detected", Json::array());
    if (detected.is_array())
      for (const Json& d : detected)
        if (d.is_object() && d.contains("name")) policy["detected"].push_back(d["name"]);
  } else if (policy_evaluated_) {
    policy["allowed"] = false;
  }
  Json self = Json::object();
  if (last_reading_) self_meter::to_json(self, *last_reading_);
  Json state_history = Json::array();
  for (const Json& h : state_history_) state_history.push_back(h);
  Json mode_history = Json::array();
  for (const Json& h : mode_history_) mode_history.push_back(h);
  // No value until the ladder has a statistic to give, and status then shows null instead of a
  // zero that would read as no overhead.
  const std::optional<double> p95 = ladder_.last_statistic();
  // The interval is worked out in place because effective_interval_ms would lock state_mu_, which
  // is held here. The average tick is null before the first tick, which also avoids dividing by
  // zero; 3 ticks that took 4.5 ms in total give 1.5.
  return Json{{"schema", TELEMETRY_SCHEMA},
              {"state", ladder_.state()},
              {"state_history", std::move(state_history)},
              {"mode", mode_},
              {"diagnose_only", mode_ == dx::MODE_DIAGNOSE_ONLY},
              {"mode_reason", mode_reason_ ? Json(*mode_reason_) : Json()},
              {"mode_history", std::move(mode_history)},
              {"capture_policy", std::move(policy)},
              {"capabilities", dx::capabilities(st)},
              {"validation", dx::can_validate_improvement(st).record()},
              {"user_facing", dx::user_facing(st)},
              {"interval_ms", base_ms_ * ladder_.multiplier()},
              {"base_interval_ms", base_ms_},
              {"clock", clock_mapping_.is_object() ? clock_mapping_ : Json()},
              {"qpc_aligned", performance_telemetry::qpc_aligned()},
              {"target", std::move(target)},
              {"target_alive", alive},
              {"children", children},
              {"frames", Json{{"buffered", frames_.size()},
                              {"window_s", tl::FRAME_RING_MIN_S},
                              {"dropped_by_ring", frames_.dropped()},
                              {"permitted", mode_ != dx::MODE_DIAGNOSE_ONLY},
                              {"streaming", streaming},
                              {"reason", stream_reason_ ? Json(*stream_reason_) : Json()},
                              {"health", health}}},
              {"system", Json{{"buffered", system_.size()},
                              {"window_s", tl::SYSTEM_RING_MIN_S},
                              {"dropped_by_ring", system_.dropped()}}},
              {"self", std::move(self)},
              {"overhead", Json{{"budget_pct", ladder_.budget_pct()},
                                {"ticks", ticks},
                                {"missed_deadlines", missed_.load()},
                                {"avg_tick_ms", ticks > 0 ? Json(core::number_format::round_half_even(
                                                                tick_ms_total_.load() / ticks, 3))
                                                          : Json()},
                                {"over_windows", ladder_.over_windows()},
                                {"window_s", tl::OVERHEAD_WINDOW_S},
                                {"windows_closed", ladder_.windows_closed()},
                                {"window_p95_pct", p95 ? Json(*p95) : Json()},
                                {"observer", observer_overhead}}},
              {"pins_open", pins},
              {"persisted", false}};
}

}  // namespace tavrin::capture::telemetry_coordinator
