/*
 * Runs one long-lived helper process per game and turns its CSV output into frame records that
 * captures and telemetry read while the game plays. start() checks the capture permission, spawns
 * the helper under an owned collector, enters the stream in a registry keyed by game pid and
 * starts its threads. The reader thread feeds stdout to the parser, whose sink puts good rows in a
 * ring and counts bad ones; a second thread keeps the end of stderr, and a third re-checks the
 * permission unless it is a supervised one. PUBLICATION_LOCK guards the collection generation,
 * which moves whenever a window in progress can no longer be trusted, and info_lock_ guards the
 * descriptive fields; where both are held, PUBLICATION_LOCK is taken first. A stream is used once:
 * after stop() or a failed spawn a new object is needed.
 */
#include "capture/presentmon_stream.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <map>
#include <system_error>
#include <utility>

#include "capture/presentmon_owned.h"
#include "capture/trace_inventory.h"
#include "core/log_hook.h"
#include "core/number_format.h"
#include "core/text.h"
#include "core/winexec.h"
#include "observe/capture_policy.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"

namespace tavrin::capture {

namespace {

namespace pf = tavrin::platform;
using core::log_hook::Level;

constexpr const char* kStreamLogger = "presentmon";
constexpr const char* kNotGranted = "Frame streaming is off \u2014 anti-cheat capture policy not granted";
constexpr const char* kUnverified =
    "Frame streaming is off \u2014 the capture policy did not come from "
    "anticheat.presentmon_capture_policy(): ";
constexpr const char* kUsed = "This collector has already been used.";
constexpr const char* kIntegrity = "PresentMon integrity check failed";
constexpr const char* kCollectorBusy =
    "An owned collector for this target is still active or pending cleanup.";
constexpr const char* kReaderEnded = "Reader ended; owned helper and trace cleanup require confirmation.";
constexpr const char* kStopPending = "Stop requested; cleanup is not yet confirmed.";
constexpr const char* kNoOwnership = "Collector ownership is unavailable.";
constexpr const char* kStoppedByTavrin = "stopped by Tavrin";
constexpr const char* kVerifyFailed =
    "anti-cheat capture policy could not be verified as minted by anticheat: ";
// Seconds the collector gets to clean up when start() fails after acquiring it; start() blocks its
// caller for that cleanup.
constexpr double kStartFailBudget = 3.0;

void log(Level level, const std::string& text) { core::log_hook::emit(level, kStreamLogger, text); }

// Answers an empty string for a policy that is no object or has no text reason, so callers test
// for empty and put in their own wording.
std::string reason_of(const Json& policy) {
  if (!policy.is_object() || !policy.contains("reason") || !policy["reason"].is_string()) return {};
  return policy["reason"].get<std::string>();
}

// " (detected: a, b)" for the products a permission lists, "" for none.
std::string detected_suffix(const Json& policy) {
  // A missing, non-array or empty list adds nothing to the message.
  if (!policy.is_object() || !policy.contains("detected") || !policy["detected"].is_array() ||
      policy["detected"].empty())
    return {};
  std::string names;
  for (const Json& d : policy["detected"]) {
    if (!names.empty()) names += ", ";
    // An entry may be a plain string or an object with a name; anything else, an empty string
    // included, becomes a question mark. The list ["A", {"name": "B"}, 5] gives " (detected: A, B,
    // ?)".
    if (d.is_string() && !d.get_ref<const std::string&>().empty())
      names += d.get<std::string>();
    else if (d.is_object() && d.contains("name") && d["name"].is_string())
      names += d["name"].get<std::string>();
    else
      names += "?";
  }
  return " (detected: " + names + ")";
}

// Function-local statics are built on first use, so the lock and the map are ready even for a
// caller that runs during static initialization.
std::mutex& registry_lock() {
  static std::mutex lock;
  return lock;
}
// Holds a shared reference to each registered stream, so a stream whose starter let go of it lives
// on until stop() removes it. Read or change it only under registry_lock().
std::map<std::uint32_t, StreamPtr>& registry() {
  static std::map<std::uint32_t, StreamPtr> map;
  return map;
}

}  // namespace

// One vector element per argument; quoting is left to build_command_line. The pid limits the trace
// to one process, and the exit flag makes the helper end with the game, which closes its stdout
// and so ends the reader thread.
std::vector<std::string> stream_argv(const std::string& tool, std::uint32_t pid,
                                     const std::string& session_name) {
  return {tool,
          "--output_stdout",
          "--no_console_stats",
          "--process_id",
          std::to_string(pid),
          "--qpc_time_ms",
          "--terminate_on_proc_exit",
          "--session_name",
          session_name};
}

// Receives each classified row from the parser on the thread that feeds it. Kept rows go to the
// ring without touching the generation; the other kinds go through latch(), so a window that spans
// one of them no longer matches the generation it began with.
class PresentMonStream::RowSink : public StreamTextReader::Sink {
 public:
  explicit RowSink(PresentMonStream& s) : s_(s) {}
  void row(RowKind kind, FrameRecord& record, std::string_view app) override {
    switch (kind) {
      case RowKind::kept:
        // The record is stamped on arrival with both clocks: wall time is what recent() and the
        // staleness check compare against.
        s_.ring_.push(std::move(record), s_.runtime_.wall(), s_.runtime_.mono());
        return;
      case RowKind::malformed:
        s_.latch([&] { ++s_.rows_malformed_; });
        return;
      case RowKind::foreign:
        s_.latch([&] { ++s_.rows_foreign_; });
        return;
      case RowKind::renamed: {
        const std::string name(app);
        s_.latch([&] {
          // Taken inside latch(), so PUBLICATION_LOCK is already held. Taking the two in the
          // opposite order elsewhere could deadlock.
          std::lock_guard lock(s_.info_lock_);
          s_.mismatch_ = name;
        });
        return;
      }
    }
  }

 private:
  PresentMonStream& s_;
};

// The name is lowercased once here because stream_for() compares it with a lowercased query. The
// session name joins Tavrin's own pid and a new capture id, so process 4120 gets "Tavrin_4120_"
// and the id. The parser is built from the process_name_ member, which must therefore stay
// declared before reader_.
PresentMonStream::PresentMonStream(std::uint32_t pid, std::optional<std::string> process_name,
                                   std::size_t max_rows, StreamRuntime runtime)
    : pid_(pid),
      process_name_(process_name ? std::optional<std::string>(core::text::lower(*process_name))
                                 : std::nullopt),
      session_name_(claim_session_name("Tavrin_" + std::to_string(pf::processes().current_process_id()) +
                                       "_" + new_capture_id())),
      runtime_(std::move(runtime)),
      ring_(max_rows),
      reader_(pid, process_name_),
      sink_(std::make_unique<RowSink>(*this)) {
  // Empty hooks get the real clocks and policy source here, so the rest of the code calls them
  // without checking.
  if (!runtime_.policy) runtime_.policy = default_policy;
  if (!runtime_.mono) runtime_.mono = monotonic_seconds;
  if (!runtime_.wall) runtime_.wall = wall_seconds;
}

PresentMonStream::~PresentMonStream() {
  for (std::jthread* t : {&reader_thread_, &error_thread_, &policy_thread_}) {
    if (!t->joinable()) continue;
    t->request_stop();
    // The last owner may be one of the stream's own threads.
    if (t->get_id() == std::this_thread::get_id()) t->detach();
  }
  // A read blocked on a pipe returns once cancelled; retry until both
  // readers are out (a cancel may land just before a read begins).
  std::unique_lock lock(exited_lock_);
  // At most 500 waits of 10 ms, about five seconds. Each wait releases exited_lock_, which the
  // readers need to set their exit flags. The jthread members still join afterwards, so the pipes
  // and buffers outlive a reader that was not detached.
  for (int i = 0; i < 500; ++i) {
    const bool reader_out = !reader_thread_.joinable() || reader_exited_.load();
    const bool error_out = !error_thread_.joinable() || error_exited_.load();
    if (reader_out && error_out) break;
    out_.cancel_io();
    err_.cancel_io();
    exited_cv_.wait_for(lock, std::chrono::milliseconds(10));
  }
}

// Makes the change and the generation step under one hold of PUBLICATION_LOCK, so code holding
// that lock sees both or neither. The callback must not take PUBLICATION_LOCK itself.
void PresentMonStream::latch(const std::function<void()>& change) {
  std::lock_guard lock(PUBLICATION_LOCK);
  change();
  ++generation_;
}

// The first reason stays. Paths that know the real cause, such as a revoked permission, assign
// exit_reason_ directly before they stop the stream, and the later general texts then leave it
// alone.
void PresentMonStream::set_exit_reason_if_empty(const std::string& reason) {
  std::lock_guard lock(info_lock_);
  if (!exit_reason_ || exit_reason_->empty()) exit_reason_ = reason;
}

// Records the reason for health() and builds the answer. Keys in extra are merged last, so one
// that repeats a base key replaces it.
Json PresentMonStream::fail_start(const std::string& reason, Json extra) {
  {
    std::lock_guard lock(info_lock_);
    exit_reason_ = reason;
  }
  Json j{{"started", false}, {"reason", reason}};
  for (auto& [k, v] : extra.items()) j[k] = v;
  return j;
}

// The order is from cheap refusals to owned resources: permission, availability, tool lookup,
// fresh permission, then the one-use mark, the collector, a last permission check and the spawn. A
// refusal before the one-use mark leaves the object startable; after it, another call answers that
// the collector was used. The stream must be held by a shared_ptr, since shared_from_this() is
// called on success.
Json PresentMonStream::start(const std::optional<Json>& policy) {
  // The permission handed in must be allowed and genuine.
  if (!policy || !policy_allowed(*policy)) {
    policy_blocked_ = true;
    std::string reason = policy ? reason_of(*policy) : std::string();
    if (reason.empty()) reason = kNotGranted + (policy ? detected_suffix(*policy) : std::string());
    log(Level::info, "PresentMon stream SUPPRESSED by capture policy: " + reason);
    return fail_start(reason, {{"policy_blocked", true}});
  }
  const auto [verified, why] = observe::verify_capture_policy(*policy);
  if (!verified) {
    policy_blocked_ = true;
    const std::string reason = kUnverified + why.value_or(std::string());
    log(Level::warning, "PresentMon stream REFUSED an unverified capture policy: " + reason);
    return fail_start(reason, {{"policy_blocked", true}, {"policy_unverified", true}});
  }
  // A supervised policy skips both fresh permission checks below and gets no watcher thread, so
  // the policy handed in stands for the whole run unless enforce_policy() is called from
  // elsewhere.
  supervised_ = observe::is_supervised_policy(*policy);
  if (supervised_)
    log(Level::warning, "PresentMon stream runs under an operator-supervised test policy: " +
                            policy->value("supervision_reason", std::string()));
  policy_blocked_ = false;
  {
    std::lock_guard lock(info_lock_);
    // This copy's target is the identity that enforce_policy() compares later permissions with.
    capture_policy_ = *policy;
  }

  const Availability av = availability();
  if (!av.available) {
    Json extra{{"available", av.available}, {"has_binary", av.has_binary}, {"is_admin", av.is_admin}};
    // The reason is dereferenced unchecked, so an unavailable answer must carry one.
    return fail_start(*av.reason, extra);
  }
  (void)startup_sweep();
  const std::optional<std::string> tool = find_binary();
  if (!tool) return fail_start(kIntegrity);

  // The permission handed in may be old by now, so it is asked for again for this pid. If the
  // source throws, the policy for an empty input takes its place and has to pass the same two
  // checks.
  Json fresh = *policy;
  if (!supervised_) {
    try {
      fresh = runtime_.policy(process_name_, Json(pid_));
    } catch (const std::exception& e) {
      fresh = observe::presentmon_capture_policy(Json::object());
    }
    if (!policy_allowed(fresh) || !observe::verify_capture_policy(fresh).first) {
      policy_blocked_ = true;
      std::string reason = reason_of(fresh);
      if (reason.empty()) reason = kNotGranted;
      return fail_start(reason, {{"policy_blocked", true}});
    }
  }

  // The exchange lets one of several concurrent callers through. A stop() that came before the
  // start also ends here, so a stream already told to stop does not spawn a helper.
  if (started_.exchange(true) || stop_requested_.load() || watch_.valid())
    return {{"started", false}, {"reason", kUsed}};

  CollectorPtr collector = new_owner(pid_, session_name_);
  if (!collector->acquire()) {
    // The refused collector is kept so that stop() can still ask for its cleanup and health() can
    // report it as pending.
    collector_ = collector;
    return fail_start(kCollectorBusy, {{"cleanup_pending", true}});
  }
  collector_ = collector;
  const std::vector<std::string> argv = stream_argv(*tool, pid_, session_name_);

  if (!supervised_) {
    // Checked again after the collector is acquired and just before the spawn, because the game
    // may have exited and its pid been reused meanwhile. The new permission must name the target
    // of the one handed in, and replaces it as the stored policy.
    const Json kept_target = policy->value("target", Json());
    auto [again, refusal] = fresh_target(process_name_, kept_target, runtime_.policy);
    if (!again) {
      (void)collector_->cleanup(kStartFailBudget);
      policy_blocked_ = true;
      return fail_start(*refusal, {{"policy_blocked", true}});
    }
    std::lock_guard lock(info_lock_);
    capture_policy_ = *again;
  }

  try {
    // Announced before the process exists, so the collector already knows of a spawn if a later
    // step throws.
    collector_->begin_spawn();
    pf::ProcessStartInfo start;
    start.application_name = *tool;
    start.command_line = pf::build_command_line(argv);
    start.environment = core::winexec::pinned_child_env();
    start.creation_flags = pf::create_no_window;
    start.std_output = pf::StdStream::pipe;
    start.std_error = pf::StdStream::pipe;
    auto created = pf::processes().create_process(start);
    if (!created.ok())
      throw std::runtime_error("CreateProcess failed (error " + std::to_string(created.error) + ")");
    // A second handle with just wait and query rights, used for liveness while the collector owns
    // the process. It is opened before the process handle is moved away, because the pid is read
    // from that handle.
    auto watch = pf::processes().open_process(pf::process_synchronize | pf::process_query_limited_information,
                                              created.value.process.pid());
    out_ = std::move(created.value.std_output);
    err_ = std::move(created.value.std_error);
    // Attached before the watch result is checked: if the watch failed, the throw below leads to
    // cleanup() by a collector that owns the running helper, instead of leaving it without an
    // owner.
    collector_->attach(std::move(created.value.process));
    if (!watch.ok())
      throw std::runtime_error("the helper could not be watched (error " + std::to_string(watch.error) + ")");
    watch_ = std::move(watch.value);
  } catch (const std::exception& e) {
    log(Level::warning, std::string("PresentMon stream failed to start: ") + e.what());
    (void)collector_->cleanup(kStartFailBudget);
    return fail_start(std::string("spawn failed: ") + e.what());
  }

  {
    std::lock_guard lock(info_lock_);
    started_ts_ = runtime_.wall();
    started_mono_ = runtime_.mono();
  }
  {
    std::lock_guard lock(registry_lock());
    // Registered before the threads start, so the registry's reference keeps the object alive for
    // the reader threads, which capture a raw this. An older stream under the same pid is
    // replaced.
    registry()[pid_] = shared_from_this();
  }

  try {
    // The pipes, the watch handle and the start times are set by now; the threads use them from
    // their first step.
    reader_thread_ = std::jthread([this](std::stop_token stop) { reader_loop(stop); });
    error_thread_ = std::jthread([this](std::stop_token stop) { error_loop(stop); });
    if (!supervised_) {
      // The watcher holds the stream only while it checks: a stop it makes
      // may drop the registry's hold, and the stream then ends with the check.
      const std::uint32_t pid = pid_;
      // Copied into the thread, so each check compares with the target at the start even after
      // enforce_policy() has stored a newer policy.
      const Json remembered = capture_policy().value("target", Json());
      policy_thread_ = std::jthread([weak = weak_from_this(), pid, remembered](std::stop_token stop) {
        (void)pf::processes().set_current_thread_description("pm-policy-" + std::to_string(pid));
        while (!stop.stop_requested()) {
          if (!pf::clock().sleep_ns(static_cast<std::int64_t>(STREAM_POLICY_CHECK_S * 1e9), stop)) return;
          const StreamPtr stream = weak.lock();
          if (!stream || !stream->policy_step(remembered)) return;
        }
      });
    }
  } catch (const std::system_error& e) {
    const std::string reason = std::string("Reader startup failed: ") + e.what();
    {
      std::lock_guard lock(info_lock_);
      exit_reason_ = reason;
    }
    // The helper already runs and one thread may too, so the full stop() path is used. Its answer
    // describes the cleanup; the two start keys are then added over it.
    Json j = stop(kStartFailBudget);
    j["started"] = false;
    j["reason"] = reason;
    return j;
  }
  return {{"started", true}, {"reason", nullptr}, {"session_name", session_name_}};
}

// The parser is fed by the reader thread, so the header facts are copied under info_lock_ once, at
// the call in which the header completes. Other threads read the copies instead of the parser.
void PresentMonStream::consume(std::string_view bytes) {
  const bool had_header = reader_.header_done();
  reader_.feed(bytes, *sink_);
  if (!had_header && reader_.header_done()) {
    std::lock_guard lock(info_lock_);
    columns_ = reader_.columns_available();
    encoding_ = reader_.encoding();
    header_error_ = reader_.header_error();
  }
  if (!had_header && reader_.header_error())
    log(Level::warning, "PresentMon stream: " + *reader_.header_error());
}

// Flushes what the parser still holds, such as a last line without a newline, unless the header
// was rejected. The encoding is copied even when no header ever came, so health() can still show
// it.
void PresentMonStream::end_of_output(std::optional<std::string> error) {
  if (!reader_.header_error()) {
    const bool had_header = reader_.header_done();
    reader_.finish(*sink_);
    std::lock_guard lock(info_lock_);
    if (!had_header) encoding_ = reader_.encoding();
    if (!had_header && reader_.header_done()) {
      columns_ = reader_.columns_available();
      header_error_ = reader_.header_error();
    }
  }
  if (error) {
    set_exit_reason_if_empty("reader error: " + *error);
    std::lock_guard lock(info_lock_);
    reader_error_ = *error;
  }
  // Latched after the last rows were delivered, so whoever sees the reader as done has the final
  // rows in the ring. The generation step also invalidates a window that was still open.
  latch([&] { reader_done_ = true; });
  if (collector_) collector_->request_cleanup(kReaderEnded);
  set_exit_reason_if_empty(stop_requested_.load() ? kStoppedByTavrin : "target exited");
}

void PresentMonStream::reader_loop(std::stop_token stop) {
  (void)pf::processes().set_current_thread_description("pm-stream-" + std::to_string(pid_));
  std::optional<std::string> error;
  std::string block(STREAM_READ_BLOCK, '\0');
  while (!stop.stop_requested()) {
    const auto r = out_.read(block.data(), block.size());
    if (!r.ok()) {
      // A broken pipe means the helper closed its end, and an aborted operation comes from
      // cancel_io() in the destructor. Both are normal ends and leave no reader error.
      if (r.error != pf::err::broken_pipe && r.error != pf::err::operation_aborted)
        error = "ReadFile failed (error " + std::to_string(r.error) + ")";
      break;
    }
    if (r.value == 0) break;
    consume(std::string_view(block.data(), r.value));
    if (reader_.header_error()) break;
  }
  end_of_output(error);
  {
    // The flag is set under the lock the waiters hold while testing it, so the notification cannot
    // fall between their test and their wait.
    std::lock_guard lock(exited_lock_);
    reader_exited_ = true;
  }
  exited_cv_.notify_all();
}

// Reads stderr for as long as the helper writes to it. Without a reader the pipe would fill and
// the helper would block on its next message, which would stall the frames as well.
void PresentMonStream::error_loop(std::stop_token stop) {
  (void)pf::processes().set_current_thread_description("pm-stream-err-" + std::to_string(pid_));
  StreamDecoder decoder;
  std::string text;
  std::string block(STREAM_READ_BLOCK, '\0');
  // Moves complete lines into the bounded tail and leaves an unfinished one for the next block:
  // "ab\ncd" stores "ab" and keeps "cd". With last set, the remainder is stored too. Blank lines
  // are skipped, and the oldest lines drop out past the limit.
  const auto keep_lines = [&](bool last) {
    std::size_t used = 0;
    for (;;) {
      const std::size_t lf = text.find('\n', used);
      if (lf == std::string::npos) break;
      const std::string line = core::text::trim(std::string_view(text).substr(used, lf - used));
      used = lf + 1;
      if (line.empty()) continue;
      std::lock_guard lock(info_lock_);
      stderr_tail_.push_back(line);
      while (stderr_tail_.size() > STREAM_STDERR_TAIL) stderr_tail_.pop_front();
    }
    text.erase(0, used);
    if (last && !core::text::trim(text).empty()) {
      std::lock_guard lock(info_lock_);
      stderr_tail_.push_back(core::text::trim(text));
      while (stderr_tail_.size() > STREAM_STDERR_TAIL) stderr_tail_.pop_front();
    }
  };
  while (!stop.stop_requested()) {
    const auto r = err_.read(block.data(), block.size());
    if (!r.ok() || r.value == 0) break;
    decoder.feed(std::string_view(block.data(), r.value), text);
    keep_lines(false);
  }
  decoder.finish(text);
  keep_lines(true);
  {
    std::lock_guard lock(exited_lock_);
    error_exited_ = true;
  }
  exited_cv_.notify_all();
}

// One check of the watcher thread; false ends that thread. A source that throws or names another
// target is replaced by the policy for an empty input, so the decision and its wording stay in
// enforce_policy().
bool PresentMonStream::policy_step(const Json& remembered) {
  if (stop_requested_.load() || !is_alive()) return false;
  Json fresh;
  try {
    fresh = runtime_.policy(process_name_, Json(pid_));
  } catch (const std::exception&) {
    fresh = Json();
  }
  if (!fresh.is_object() || fresh.value("target", Json()) != remembered)
    fresh = observe::presentmon_capture_policy(Json::object());
  return !enforce_policy(fresh).value("revoked", false);
}

// Accepts a policy that is allowed, verified and either supervised or for the stored target, and
// stores it. Otherwise it marks the stream blocked, records why and stops a helper that still
// runs. It may run on the policy thread, because stop() asks that thread to end but does not join
// it.
Json PresentMonStream::enforce_policy(const Json& policy) {
  const bool is_allowed = policy_allowed(policy);
  const auto [verified, why] = observe::verify_capture_policy(policy);
  const bool identity = observe::is_supervised_policy(policy) ||
                        same_target(policy.value("target", Json()), capture_policy().value("target", Json()));
  {
    std::lock_guard lock(PUBLICATION_LOCK);
    if (is_allowed && verified && identity) {
      // A check still under way when Tavrin stops the stream: the policy
      // holds, so nothing is refused and the stop stays the exit's reason.
      if (stop_requested_.load()) return {{"revoked", true}, {"reason", kStoppedByTavrin}};
      std::lock_guard info(info_lock_);
      capture_policy_ = policy;
      return {{"revoked", false}};
    }
    // Set together with the generation step before the slower stop begins, so a window cannot be
    // published under the lock as valid while the helper is being ended.
    policy_blocked_ = true;
    ++generation_;
  }
  std::string reason;
  if (is_allowed) {
    // Reached by a policy that says it is allowed. The verifier's own text comes first; without
    // one the policy was genuine, and the target did not match.
    const std::string tail = why                      ? *why
                             : stop_requested_.load() ? "a stop was requested"
                                                      : "the game target changed";
    reason = kVerifyFailed + tail;
    log(Level::warning, "PresentMon stream REFUSING an unverified capture policy mid-session: " + reason);
  } else {
    reason = reason_of(policy);
    if (reason.empty()) reason = "anti-cheat capture policy revoked";
  }
  {
    std::lock_guard lock(info_lock_);
    // Assigned before stop(), which fills in a reason just when there is none; otherwise a revoked
    // stream would be reported as an ordinary stop.
    exit_reason_ = reason;
  }
  if (is_alive()) {
    log(Level::warning, "PresentMon stream STOPPING mid-session: " + reason);
    (void)stop(STREAM_STOP_BUDGET_S);
  }
  return {{"revoked", true}, {"reason", reason}};
}

// Waits up to 100 ms for the exit flag and joins once it is set, when the thread has almost
// nothing left to do. A slower thread stays joinable for the destructor, so stop() is not held up
// by a blocked read. A thread does not join itself.
void PresentMonStream::join_briefly(std::jthread& thread, const std::atomic<bool>& done) {
  if (!thread.joinable() || thread.get_id() == std::this_thread::get_id()) return;
  std::unique_lock lock(exited_lock_);
  if (exited_cv_.wait_for(lock, std::chrono::milliseconds(100), [&] { return done.load(); })) {
    lock.unlock();
    thread.join();
  }
}

// May be called again: the generation moves on the first call alone, while the cleanup is retried
// each time. The caller must hold its own StreamPtr, because the registry's reference may be
// dropped midway and the stream is still used after that.
Json PresentMonStream::stop(double budget_s) {
  {
    std::lock_guard lock(PUBLICATION_LOCK);
    if (!stop_requested_.load()) ++generation_;
    stop_requested_ = true;
  }
  policy_thread_.request_stop();
  if (!watch_.valid() && !collector_) return {{"stopped", true}, {"how", "never-started"}};
  if (!collector_) return {{"stopped", false}, {"cleanup_pending", true}, {"reason", kNoOwnership}};
  collector_->request_cleanup(kStopPending);
  // Runs before the joins because the helper's exit closes its ends of the pipes, which lets both
  // readers finish.
  const CleanupResult cleaned = collector_->cleanup(budget_s);
  join_briefly(reader_thread_, reader_exited_);
  join_briefly(error_thread_, error_exited_);
  // A stream whose cleanup is unconfirmed stays registered, so it can be found and stopped again.
  // The pointer test leaves alone a newer stream that took over the same pid.
  if (cleaned.stopped) {
    std::lock_guard lock(registry_lock());
    auto it = registry().find(pid_);
    if (it != registry().end() && it->second.get() == this) registry().erase(it);
  }
  set_exit_reason_if_empty(kStoppedByTavrin);
  Json j = cleaned.to_json();
  const FrameRing::Stats s = ring_.stats();
  j["rows_seen"] = s.rows_seen;
  j["rows_dropped_by_tavrin"] = s.rows_dropped;
  return j;
}

std::vector<FrameRecord> PresentMonStream::recent(std::optional<double> seconds,
                                                  std::optional<double> since_ts) const {
  // An absolute start wins over a length; with neither, no time limit is applied. At wall time
  // 1000, a length of 20 reads the rows since 980.
  if (since_ts) return ring_.since(since_ts);
  if (seconds) return ring_.since(runtime_.wall() - *seconds);
  return ring_.since(std::nullopt);
}

CursorRead PresentMonStream::after_cursor(std::int64_t cursor, std::size_t limit) const {
  return ring_.after_cursor(cursor, limit);
}

std::optional<std::string> PresentMonStream::dominant_swap_chain() const {
  return ring_.stats().dominant_swap_chain;
}

bool PresentMonStream::is_alive() const {
  // A zero wait that times out means the process still runs. A signalled or failed wait counts as
  // not alive, as does a stream that was never started.
  return watch_.valid() && watch_.wait(0) == pf::ProcessHandle::wait_timeout;
}

// A yes-or-no question: the first reason found settles it, and no health
// record is built (the telemetry tick asks it twice a second).
bool PresentMonStream::is_healthy() const {
  if (!is_alive()) return false;
  const FrameRing::Stats s = ring_.stats();
  std::optional<double> started_mono;
  {
    std::lock_guard lock(info_lock_);
    started_mono = started_mono_;
  }
  const double now = runtime_.wall();
  const std::optional<double> uptime =
      started_mono ? std::optional<double>(runtime_.mono() - *started_mono) : std::nullopt;
  return degraded_reasons(true, s, now, uptime, true).empty();
}

// Answers a copy, as the getters after it do, so the lock is released before the caller uses the
// value.
Json PresentMonStream::capture_policy() const {
  std::lock_guard lock(info_lock_);
  return capture_policy_;
}
ColumnSet PresentMonStream::columns_available() const {
  std::lock_guard lock(info_lock_);
  return columns_;
}
std::optional<std::string> PresentMonStream::exit_reason() const {
  std::lock_guard lock(info_lock_);
  return exit_reason_;
}
std::optional<std::string> PresentMonStream::header_error() const {
  std::lock_guard lock(info_lock_);
  return header_error_;
}
std::optional<std::string> PresentMonStream::identity_mismatch() const {
  std::lock_guard lock(info_lock_);
  return mismatch_;
}
bool PresentMonStream::collector_closed() const { return collector_ && collector_->closed(); }
std::optional<std::uint32_t> PresentMonStream::child_pid() const {
  if (!watch_.valid()) return std::nullopt;
  return watch_.pid();
}

FrameMetrics PresentMonStream::metrics(std::optional<double> seconds, std::optional<double> since_ts) const {
  // The rows and the dominant swap chain come from two separate ring reads, so frames may arrive
  // between them.
  const std::vector<FrameRecord> rows = recent(seconds, since_ts);
  return stream_metrics(rows, columns_available(), dominant_swap_chain());
}

// Lists the reasons by priority, the permission first. With first_only set, add() answers true and
// the list ends at its first entry; otherwise it answers false and each test runs. The texts are
// copied first so that info_lock_ is not held while they are built.
std::vector<std::string> PresentMonStream::degraded_reasons(bool alive, const FrameRing::Stats& s, double now,
                                                            std::optional<double> uptime,
                                                            bool first_only) const {
  std::optional<std::string> exit, header, reader_error, mismatch;
  {
    std::lock_guard lock(info_lock_);
    exit = exit_reason_;
    header = header_error_;
    reader_error = reader_error_;
    mismatch = mismatch_;
  }
  std::vector<std::string> reasons;
  // Adds a reason; true when that is all the caller asked for.
  const auto add = [&](std::string reason) {
    reasons.push_back(std::move(reason));
    return first_only;
  };
  const auto or_text = [](const std::optional<std::string>& t, const char* fallback) {
    return t && !t->empty() ? *t : std::string(fallback);
  };
  if (policy_blocked_.load() && add(or_text(exit, "blocked by anti-cheat capture policy"))) return reasons;
  if (!alive && add(or_text(exit, "process not running"))) return reasons;
  if (header && add(*header)) return reasons;
  if (stop_requested_.load() && add("collector stop requested")) return reasons;
  if (reader_done_.load() && add(or_text(reader_error, "frame reader ended"))) return reasons;
  if (rows_foreign_.load() > 0 && add("foreign process rows received")) return reasons;
  // Covers a stream that has had no row at all; the age test below needs a last row. The uptime
  // limit gives a new helper time to deliver its first frame.
  if (s.rows_seen == 0 && alive && uptime && *uptime > STREAM_STALE_S &&
      add("no frames yet \u2014 is the target presenting?"))
    return reasons;
  if (s.last_row_ts) {
    const double stale = now - *s.last_row_ts;
    if (stale > STREAM_STALE_S) {
      char buf[64];
      // Once past the limit, a gap of 12.34 seconds reads "no frames for 12.3s".
      std::snprintf(buf, sizeof buf, "no frames for %.1fs", stale);
      if (add(buf)) return reasons;
    }
  }
  if (mismatch)
    add("PID " + std::to_string(pid_) + " now reports as '" + *mismatch + "' \u2014 likely PID reuse");
  return reasons;
}

// The ring, the locked fields and the atomics are read one after another, so the record is not a
// single instant: a counter may be slightly newer than the reasons beside it. Values that do not
// exist yet are null rather than zero.
Json PresentMonStream::health() const {
  const bool alive = is_alive();
  const FrameRing::Stats s = ring_.stats();
  std::optional<StreamEncoding> encoding;
  ColumnSet columns;
  std::optional<double> started_mono;
  Json tail = Json::array();
  {
    std::lock_guard lock(info_lock_);
    encoding = encoding_;
    columns = columns_;
    started_mono = started_mono_;
    // The last three lines at most: with ten stored, copying starts at index 7.
    const std::size_t from = stderr_tail_.size() > 3 ? stderr_tail_.size() - 3 : 0;
    for (std::size_t i = from; i < stderr_tail_.size(); ++i) tail.push_back(stderr_tail_[i]);
  }
  const double now = runtime_.wall();
  const bool started = started_mono.has_value();
  const double uptime = started ? runtime_.mono() - started_mono.value_or(0.0) : 0.0;
  const Json reasons =
      degraded_reasons(alive, s, now, started ? std::optional<double>(uptime) : std::nullopt, false);
  const bool any_row = s.last_row_ts.has_value();
  const double stale = any_row ? now - s.last_row_ts.value_or(now) : 0.0;
  const bool collector_pending = collector_ && collector_->pending_reason() && !collector_->closed();
  return {{"alive", alive},
          {"degraded", !reasons.empty()},
          {"reasons", reasons},
          {"policy_blocked", policy_blocked_.load()},
          {"pid", pid_},
          {"process", process_name_ ? Json(*process_name_) : Json()},
          {"session_name", session_name_},
          {"schema", STREAM_SCHEMA},
          {"encoding", encoding ? Json(std::string(encoding_name(*encoding))) : Json()},
          {"columns_available", columns.names()},
          {"rows_seen", s.rows_seen},
          {"rows_dropped_by_tavrin", s.rows_dropped},
          {"rows_malformed", rows_malformed_.load()},
          {"rows_foreign", rows_foreign_.load()},
          {"backlog", s.backlog},
          {"swap_chains", s.swap_chains},
          {"last_frame_qpc_ms", s.last_frame_qpc_ms ? Json(*s.last_frame_qpc_ms) : Json()},
          {"stale_s", any_row ? Json(core::number_format::round_half_even(stale, 2)) : Json()},
          {"uptime_s", started ? Json(core::number_format::round_half_even(uptime, 1)) : Json()},
          {"stderr_tail", tail},
          {"cleanup_pending", collector_pending},
          {"reader_ended", reader_done_.load()},
          {"collection_generation", generation_.load()}};
}

// Tests a window against the generation and malformed count its caller noted earlier; nullopt
// means no fault was found. For an answer that still holds at publication, the caller needs
// PUBLICATION_LOCK, under which the generation changes.
std::optional<std::string> stream_fault(const PresentMonStream& stream, std::int64_t generation,
                                        std::int64_t malformed) {
  if (stream.collection_generation() != generation || stream.stop_requested())
    return "The frame collector was interrupted.";
  if (stream.policy_blocked() || stream.header_error() || stream.reader_done()) {
    if (auto r = stream.exit_reason(); r && !r->empty()) return r;
    if (auto h = stream.header_error()) return h;
    return "The frame reader ended.";
  }
  // Malformed rows count when their number differs from the noted one, while a foreign row or a
  // changed name faults the stream whenever it came.
  if (stream.rows_malformed() != malformed || stream.rows_foreign() > 0 || stream.identity_mismatch())
    return "Frame rows became malformed or belonged to another target.";
  return std::nullopt;
}

// A given pid decides alone: if it is not registered the answer is null, even when the name would
// match. By name, the match with the lowest pid wins, since the map is ordered by pid.
StreamPtr stream_for(const std::optional<std::string>& name, std::optional<std::uint32_t> pid) {
  std::lock_guard lock(registry_lock());
  if (pid) {
    auto it = registry().find(*pid);
    return it == registry().end() ? nullptr : it->second;
  }
  if (!name) return nullptr;
  const std::string wanted = core::text::lower(*name);
  for (const auto& [p, s] : registry())
    if (s->process_name() && *s->process_name() == wanted) return s;
  return nullptr;
}

std::vector<StreamPtr> active_streams() {
  std::lock_guard lock(registry_lock());
  // The caller gets its own references and can call stop() on them without holding the registry
  // lock, which stop() takes itself.
  std::vector<StreamPtr> out;
  for (const auto& [p, s] : registry()) out.push_back(s);
  return out;
}

void reset_streams_for_testing() {
  // Declared outside the locked block so the streams are destroyed after the lock is released.
  // Their destructors wait for threads, and a policy thread inside stop() may need that same lock.
  std::map<std::uint32_t, StreamPtr> gone;
  {
    std::lock_guard lock(registry_lock());
    gone.swap(registry());
  }
}

}  // namespace tavrin::capture
