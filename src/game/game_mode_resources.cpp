// Resource learning during a play session and the demand panel.
//
// Each watcher pass of a session hands one machine-wide sample (CPU, memory,
// the busiest GPU 3D engine) to the resource learner, but only while
// situational recording is on, exactly one game runs and the session's
// process is confirmed; every other pass pauses learning with the reason the
// status shows. Saves run on one worker thread, "TavrinResourceSave", at most
// once a minute unless forced, outside the resource lock.
//
// The demand panel only reads: it takes its own lock first and merely tries
// the resource lock, the learner's lock and the runtime's lock, so a push or
// a request never waits on a save or a tick.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <limits>
#include <system_error>
#include <thread>

#include "capture/capture_evidence.h"
#include "core/log_hook.h"
#include "core/text.h"
#include "game/game_mode.h"
#include "observe/game_catalog.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"

namespace tavrin::game::game_mode {

namespace pf = platform;
using core::log_hook::Level;

namespace {

constexpr const char* kResourceLogger = "game_mode";
constexpr const char* kResourceSaveThread = "TavrinResourceSave";
constexpr double kResourceSaveSpacingS = 60.0;
constexpr double kResourceDrainMaxS = 5.0;
constexpr double kResourceSampleLifetimeS = 20.0;

double resource_wall_now() { return static_cast<double>(pf::clock().wall_ns()) / 1e9; }
double resource_mono_now() { return static_cast<double>(pf::clock().monotonic_ns()) / 1e9; }

void resource_log(Level level, const std::string& message) {
  core::log_hook::emit(level, kResourceLogger, message);
}

std::optional<double> demand_number(const Json& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end() || !it->is_number() || it->is_boolean()) return std::nullopt;
  const double v = it->get<double>();
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

std::string demand_text(const Json& record, const char* key) {
  const auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::vector<std::string> demand_names(const Json& record, const char* key) {
  std::vector<std::string> out;
  const auto it = record.find(key);
  if (it == record.end() || !it->is_array()) return out;
  for (const Json& v : *it)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

}  // namespace

// One save worker: its thread, and whether it has finished its loop.
struct GameModeEngine::ResourceSaveWorker {
  std::thread thread;
  // Kept beside the thread because std::thread::get_id() gives an empty id after a join, while the
  // self-join checks still compare against this one. It is written under resource_lock_ before the
  // new loop can get past its own first lock of it.
  std::thread::id id;
  bool done = false;  // under resource_lock_
  std::mutex done_mu;
  std::condition_variable done_cv;
  bool exited = false;  // under done_mu: the loop returned
};

// --- the demand panel ---

void GameModeEngine::set_runtime_demand_source(RuntimeDemandSource source) {
  std::lock_guard g(learning_lock_);
  runtime_demand_ = std::move(source);
}

// Collects the fields the engine itself owns without needing resource_lock_, so demand_status can
// fall back on it while another thread holds that lock. state_lock_ is held just for the copy and
// watch_lock_ is merely tried; a busy watch lock leaves the count at 0, so single_game comes out
// false.
demand_state::DemandInputs GameModeEngine::demand_inputs_unlocked() {
  demand_state::DemandInputs in;
  const std::shared_ptr<SituationLearner> situ = situational();
  in.enabled = situ && situ->enabled();
  std::optional<std::uint32_t> pid, session_pid;
  std::optional<double> created;
  {
    std::lock_guard g(state_lock_);
    in.game = active_game_name_.value_or("");
    in.session_id = session_id_.value_or("");
    pid = active_game_pid_;
    session_pid = session_process_pid_;
    created = session_process_created_s_;
  }
  in.active = watching_.load() && !in.game.empty() && !in.session_id.empty();
  int running = 0;
  {
    std::unique_lock watch(watch_lock_, std::try_to_lock);
    if (watch.owns_lock())
      running = running_game_count_;
    else
      in.problem = true;
  }
  // Game and session id are cleared together, so half an identity is not reported, and enabled
  // goes off, which makes demand_inputs skip the learner. A problem found above survives the
  // return.
  if (!in.active) {
    in.game.clear();
    in.session_id.clear();
    in.enabled = false;
    return in;
  }
  in.pid = pid;
  in.created = created;
  in.single_game = running == 1 && pid && pid == session_pid;
  return in;
}

// Runs with demand_lock_ and resource_lock_ held by demand_status, since it reads
// resource_learner_ and resource_problem_ and rewrites demand_live_. It layers three sources: the
// engine's fields, then the learner's live snapshot, then the runtime's view. A source that fails
// sets problem and leaves its fields at their defaults.
demand_state::DemandInputs GameModeEngine::demand_inputs() {
  demand_state::DemandInputs in = demand_inputs_unlocked();
  if (in.active && in.enabled) {
    in.problem = in.problem || resource_problem_.has_value();
    if (resource_learner_) {
      // The snapshot is copied only when the learner's stamp moved: an
      // unchanged stamp means the fields read last time still hold.
      std::optional<std::uint64_t> stamp;
      // The stamp is read before the snapshot. If the learner moves on in between, the newer
      // fields are filed under the older stamp, and the next read sees a different stamp and
      // copies again; the reverse order could keep old fields under a new stamp.
      try {
        stamp = resource_learner_->live_stamp();
      } catch (...) {
        stamp.reset();
      }
      // The learner's address is compared too, because another learner could carry the same
      // number. A failed stamp read leaves the old copy in place: stamp 7, then no stamp, then 7
      // again reuses the fields without a second snapshot.
      const bool kept = stamp && demand_live_ && demand_live_->learner == resource_learner_.get() &&
                        demand_live_->stamp == *stamp;
      if (!stamp) {
        in.problem = true;
      } else if (!kept) {
        demand_live_.reset();
        Json live;
        try {
          live = resource_learner_->live_snapshot();
        } catch (...) {
          live = nullptr;
        }
        if (live.is_object()) {
          DemandLive fields;
          fields.learner = resource_learner_.get();
          fields.stamp = *stamp;
          if (const auto r = demand_number(live, "resource_revision"); r && *r >= 0)
            fields.resource_revision = static_cast<std::uint64_t>(*r);
          if (live.contains("resource_game")) {
            fields.live = true;
            fields.resource_game = demand_text(live, "resource_game");
            fields.resource_session = demand_text(live, "resource_session");
            fields.resource_state = demand_text(live, "resource_state");
            fields.observed_at = demand_number(live, "observed_at");
            fields.window_start = demand_number(live, "window_start");
            fields.coverage = demand_names(live, "coverage");
            fields.pressure = demand_names(live, "pressure");
          }
          demand_live_ = std::move(fields);
        }
      }
      if (stamp && !demand_live_) {
        in.problem = true;
      } else if (stamp) {
        const DemandLive& fields = *demand_live_;
        in.resource_revision = fields.resource_revision;
        if (fields.live) {
          in.resource_game = fields.resource_game;
          in.resource_session = fields.resource_session;
          if (!fields.resource_state.empty()) in.resource_state = fields.resource_state;
          in.observed_at = fields.observed_at;
          in.window_start = fields.window_start;
          in.coverage = fields.coverage;
          in.pressure = fields.pressure;
        }
      }
    }
  }
  RuntimeDemandSource source;
  {
    std::lock_guard g(learning_lock_);
    source = runtime_demand_;
  }
  std::optional<RuntimeDemandView> view;
  try {
    view = source ? source() : runtime_demand_view();
  } catch (...) {
    in.problem = true;
    return in;
  }
  if (!view) return in;
  if (view->busy) {
    in.problem = true;
    return in;
  }
  // The view belongs to the engine's session when the game (ignoring case), session id, pid and
  // creation time agree. A runtime left from an earlier session fails here even if the same game
  // was started again, because the session id differs.
  const bool same = in.active && core::text::lower(view->game) == core::text::lower(in.game) &&
                    view->session_id == in.session_id && view->pid == in.pid && view->created == in.created;
  // A recall that belongs to another session, or that stands while recording is off, counts as
  // pending recovery. rfind with position 0 is a prefix test, so a matching session whose reason
  // begins with "Recovery pending" sets this flag and recall_active together.
  in.recovery_pending =
      view->has_recall && (!same || !in.enabled || view->reason.rfind("Recovery pending", 0) == 0);
  in.recall_active = view->has_recall && same && in.enabled;
  // With no active session the engine's names are empty, so the panel takes them from the runtime
  // that still holds the recall.
  if (in.recovery_pending && !in.active) {
    in.game = view->game;
    in.session_id = view->session_id;
  }
  if (same && in.enabled) {
    // The runtime's own policy comes first and the engine's frame_capture_policy_ is the fallback.
    // Either one is discarded unless its target has this session's pid and creation time, so a
    // permission issued for an earlier process with a reused pid does not show up here.
    Json policy = view->capture_policy;
    if (!policy.is_object()) {
      std::lock_guard g(state_lock_);
      if (frame_capture_policy_) policy = *frame_capture_policy_;
    }
    if (policy.is_object()) {
      const Json target = policy.value("target", Json());
      const std::optional<double> target_pid =
          target.is_object() ? demand_number(target, "pid") : std::nullopt;
      const std::optional<double> target_created =
          target.is_object() ? demand_number(target, "created") : std::nullopt;
      if (!in.pid || !in.created || target_pid != std::optional<double>(static_cast<double>(*in.pid)) ||
          target_created != in.created)
        policy = nullptr;
    }
    in.frame_end = view->current_end;
    // Health describes one window, so it applies when the last history record ends exactly at
    // current_end. With current_end 500.0 and a last record ending at 495.0 the result is
    // "unknown".
    in.frame_health = view->current_end && view->last_history_end == view->current_end
                          ? (view->last_history_health.empty() ? "unknown" : view->last_history_health)
                          : "unknown";
    in.context_ready = view->context_ready;
    in.context_checked = view->context_checked;
    in.collector_state = view->collector_state.empty() ? "unavailable" : view->collector_state;
    if (policy.is_object()) {
      if (const auto it = policy.find("allowed"); it != policy.end() && it->is_boolean())
        in.policy_allowed = it->get<bool>();
      in.policy_issued = demand_number(policy, "issued_at");
    }
  }
  return in;
}

// The default source for demand_inputs. It gives nullopt without a runtime, and a view with just
// busy set when the runtime's lock is taken; otherwise the fields are read under one hold of that
// lock and belong together. Reason, policy and history are filled in for recall runtimes alone.
std::optional<RuntimeDemandView> GameModeEngine::runtime_demand_view() {
  const std::shared_ptr<SituationSession> session = situation_runtime();
  if (!session) return std::nullopt;
  RuntimeDemandView view;
  std::unique_lock runtime(session->lock(), std::try_to_lock);
  if (!runtime.owns_lock()) {
    view.busy = true;
    return view;
  }
  view.game = session->game();
  view.session_id = session->session_id();
  view.pid = session->pid();
  view.created = session->created();
  view.has_recall = session->recall_active();
  const Json context = session->context();
  view.context_ready = context.is_object() && context.value("ready", Json()) == Json(true);
  view.context_checked = demand_number(context, "checked_at");
  const Json collector = session->collector();
  view.collector_state = demand_text(collector, "state");
  if (const auto recall = std::dynamic_pointer_cast<SituationRecallRuntime>(session)) {
    view.reason = recall->reason();
    view.capture_policy = recall->policy();
    view.current_end = recall->current_end();
    const Json last = recall->last_history();
    view.last_history_end = demand_number(last, "end_ts");
    view.last_history_health = demand_text(last, "health");
  }
  return view;
}

// Pausing comes first so the open session is broken off and the sampler dropped before the history
// is emptied. resource_lock_ is released before clear(), which saves, and is taken a second time
// inside pause_resource_learning, so it has to be a recursive mutex. No learner counts as success.
bool GameModeEngine::reset_resource_evidence(const std::string& reason) {
  std::shared_ptr<ResourceLearner> learner;
  {
    std::lock_guard g(resource_lock_);
    pause_resource_learning(reason);
    learner = resource_learner_locked();
  }
  if (!learner) return true;
  try {
    // Clearing saves the emptied history.
    return learner->clear();
  } catch (const std::exception& e) {
    resource_log(Level::warning, std::string("Resource history could not be cleared: ") + e.what());
    return false;
  }
}

Json GameModeEngine::demand_status() {
  std::lock_guard demand(demand_lock_);
  demand_state::DemandInputs in;
  {
    std::unique_lock resources(resource_lock_, std::try_to_lock);
    if (resources.owns_lock()) {
      in = demand_inputs();
    } else {
      // Only the engine's own fields, and the busy lock as the problem.
      in = demand_inputs_unlocked();
      in.problem = true;
    }
  }
  return demand_cache_.read(in, resource_wall_now(), resource_mono_now());
}

// --- resource learning ---

void GameModeEngine::attach_resource_learning(std::function<std::shared_ptr<ResourceLearner>()> factory) {
  std::lock_guard g(resource_lock_);
  resource_factory_ = std::move(factory);
}

// Needs resource_lock_. The learner is built on first use and then kept, so attaching another
// factory later does not replace it; a factory that returned null is asked again on the next call.
std::shared_ptr<ResourceLearner> GameModeEngine::resource_learner_locked() {
  if (!resource_learner_ && resource_factory_) resource_learner_ = resource_factory_();
  return resource_learner_;
}

void GameModeEngine::set_resource_sources_for_testing(observe::ResourceSources sources) {
  std::lock_guard g(resource_lock_);
  resource_sources_ = std::move(sources);
}

void GameModeEngine::fail_resource_save_start_for_testing(bool fail) {
  std::lock_guard g(resource_lock_);
  resource_start_fails_ = fail;
}

void GameModeEngine::set_running_game_count_for_testing(int count) {
  std::lock_guard g(watch_lock_);
  running_game_count_ = count;
  running_game_count_seen_.store(count);
}

void GameModeEngine::set_session_process_for_testing(std::uint32_t pid, std::optional<double> created_s,
                                                     std::optional<std::int64_t> created_ticks) {
  std::lock_guard publication(capture::PUBLICATION_LOCK);
  std::lock_guard g(state_lock_);
  session_process_pid_ = pid;
  session_process_created_s_ = created_s;
  session_process_created_ = created_ticks;
}

std::optional<observe::ResourceSample> GameModeEngine::latest_resource_sample() const {
  std::lock_guard g(resource_lock_);
  if (!resource_latest_sample_ || !resource_latest_at_) return std::nullopt;
  const double age = resource_mono_now() - *resource_latest_at_;
  if (age < 0.0 || age > kResourceSampleLifetimeS) return std::nullopt;
  return resource_latest_sample_;
}

// One pass in three steps: copy the identity and check the conditions, read the counters without
// resource_lock_, then check again under the lock before handing the sample over. The session may
// change during the reading, and the second check keeps the sample out of the wrong one.
void GameModeEngine::sample_resource_learning(const PassProcesses& procs) {
  std::optional<std::string> sid, game;
  std::optional<std::uint32_t> pid, session_pid;
  std::optional<std::int64_t> created_ticks;
  const std::shared_ptr<SituationLearner> situ = situational();
  const std::uint64_t generation = watch_generation_.load();
  {
    std::lock_guard g(state_lock_);
    sid = session_id_;
    game = active_game_name_;
    pid = active_game_pid_;
    session_pid = session_process_pid_;
    created_ticks = session_process_created_;
  }
  int running = 0;
  {
    std::lock_guard g(watch_lock_);
    running = running_game_count_;
  }
  std::shared_ptr<observe::SystemResourceSampler> sampler;
  {
    std::lock_guard g(resource_lock_);
    if (!situ || !situ->enabled() || !sid || !game || !watching_.load()) {
      pause_resource_learning("Resource recording is paused");
      return;
    }
    if (running != 1) {
      pause_resource_learning("More than one game is running; resource attribution is paused");
      return;
    }
    // The pid must still belong to the process the session began with, so creation time and name
    // must match as well. If pid 4120 was reused by another program, its creation time differs and
    // learning pauses; a missing creation time on either side also fails.
    bool confirmed = false;
    if (pid && session_pid == pid)
      for (const PassProcess& p : procs)
        if (p.pid == *pid)
          confirmed = p.created && created_ticks && *p.created == *created_ticks &&
                      core::text::lower(p.name) == core::text::lower(*game);
    if (!confirmed) {
      pause_resource_learning("Game session identity could not be confirmed");
      return;
    }
    sampler = resource_sampler_;
  }
  // The system reading runs outside the lock.
  std::shared_ptr<ResourceLearner> learner;
  observe::ResourceSample sample;
  try {
    if (!sampler) {
      std::lock_guard g(resource_lock_);
      if (!resource_sampler_)
        resource_sampler_ = std::make_shared<observe::SystemResourceSampler>(
            resource_sources_ ? *resource_sources_ : observe::ResourceSources{});
      sampler = resource_sampler_;
    }
    sample = sampler->sample();
    std::lock_guard g(resource_lock_);
    learner = resource_learner_locked();
    if (!learner) throw std::runtime_error("no resource learner is part of this build");
  } catch (const std::exception& e) {
    pause_resource_learning(std::string("System counters unavailable: ") + e.what());
    return;
  }
  {
    std::lock_guard g(resource_lock_);
    std::optional<std::string> sid_now;
    std::optional<std::uint32_t> pid_now;
    {
      std::lock_guard s(state_lock_);
      sid_now = session_id_;
      pid_now = active_game_pid_;
    }
    const std::optional<std::uint64_t> scan = scan_generation();
    // A change of session, pid, learner, sampler or watcher generation since the first copy makes
    // the pass drop its sample quietly. Comparing the sampler also catches a pause during the
    // reading, because pausing resets resource_sampler_.
    if (situational() != situ || !situ->enabled() || !watching_.load() || resource_sampler_ != sampler ||
        resource_learner_ != learner || sid_now != sid || pid_now != pid ||
        watch_generation_.load() != generation || (scan && *scan != generation))
      return;
    try {
      // An accepted sample clears the problem text, which is how the status recovers after a
      // pause. A refused one also drops the previous sample, so an old reading is not shown as
      // current.
      if (learner->observe(*game, *sid, sample)) {
        resource_latest_sample_ = sample;
        resource_latest_at_ = resource_mono_now();
        resource_problem_.reset();
      } else {
        resource_latest_sample_.reset();
        resource_latest_at_.reset();
        resource_problem_ = "Waiting for valid system counter readings";
      }
    } catch (const std::exception& e) {
      pause_resource_learning(std::string("System counters unavailable: ") + e.what());
      return;
    }
    queue_resource_flush();
  }
}

// Drops the latest sample and the sampler, tells the learner, and records the reason for the
// status. With finish set the learner's finish() is called for the session, otherwise
// break_session() with the reason. It uses resource_learner_ as it stands, so pausing does not
// build a learner.
void GameModeEngine::pause_resource_learning(const std::string& reason, bool finish) {
  bool had_sampler = false;
  {
    std::lock_guard g(resource_lock_);
    resource_latest_sample_.reset();
    resource_latest_at_.reset();
    if (resource_sampler_) {
      had_sampler = true;
      try {
        resource_sampler_->close();
      } catch (...) {
      }
      resource_sampler_.reset();
    }
    std::optional<std::string> sid;
    {
      std::lock_guard s(state_lock_);
      sid = session_id_;
    }
    if (resource_learner_ && sid) {
      try {
        if (finish)
          resource_learner_->finish(*sid);
        else
          resource_learner_->break_session(*sid, reason);
      } catch (const std::exception& e) {
        resource_log(Level::warning, std::string("Resource learning could not pause: ") + e.what());
      }
    }
    resource_problem_ = reason;
  }
  // A forced save follows when there was a sampler to drop or the session finished. Passes that
  // pause again and again while a condition fails find no sampler, so they do not force a save
  // each time.
  if (had_sampler || finish) queue_resource_flush(true);
}

// The workers are collected under resource_lock_ but joined without it: a running worker needs
// that lock to end its loop, so a caller that holds it here would wait forever.
void GameModeEngine::join_resource_workers_at_exit() {
  std::vector<std::shared_ptr<ResourceSaveWorker>> workers;
  {
    std::lock_guard g(resource_lock_);
    if (resource_flush_thread_) workers.push_back(resource_flush_thread_);
    for (auto& w : resource_finished_) workers.push_back(w);
    resource_finished_.clear();
  }
  for (auto& w : workers)
    if (w->thread.joinable() && w->id != std::this_thread::get_id()) w->thread.join();
}

void GameModeEngine::resource_recording_changed() { pause_resource_learning("Recording preference changed"); }

// Requests are folded into one flag and one worker. If a worker exists, setting the flag is
// enough: on its normal exit the loop tests the flag and removes itself in the same hold of
// resource_lock_, so a request cannot fall between the last test and the exit.
void GameModeEngine::queue_resource_flush(bool force) {
  join_finished_resource_workers();
  std::lock_guard g(resource_lock_);
  if (!resource_learner_) return;
  const double now = resource_mono_now();
  // After a save queued at 100 s, an unforced request at 130 s is dropped, not postponed, and one
  // at 160 s goes through. A forced request skips the test and restarts the spacing.
  if (!force && resource_last_queued_ > 0.0 && now - resource_last_queued_ < kResourceSaveSpacingS) return;
  resource_last_queued_ = now;
  resource_save_pending_ = true;
  if (resource_flush_thread_) return;
  auto worker = std::make_shared<ResourceSaveWorker>();
  try {
    if (resource_start_fails_)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    // The worker is registered before its thread starts, and the lock is held until the id is
    // written, so the new loop blocks at its first lock until both are in place. If the start
    // fails, the registration is undone and a later request can try again.
    resource_flush_thread_ = worker;
    // The lambda holds its own reference to the worker and resource_finished_ keeps another until
    // the join. Without that, the last reference could go while the thread is still joinable, and
    // std::thread's destructor would end the process.
    worker->thread = std::thread([this, worker] { resource_save_loop(worker); });
    worker->id = worker->thread.get_id();
  } catch (const std::exception&) {
    resource_flush_thread_.reset();
    resource_problem_ = "Resource history could not start its save worker.";
  }
}

void GameModeEngine::resource_save_loop(const std::shared_ptr<ResourceSaveWorker>& worker) {
  (void)pf::processes().set_current_thread_description(kResourceSaveThread);
  auto finish_worker = [&](std::optional<std::string> problem) {
    // Under the resource lock: the worker forgets itself and is joined later.
    if (problem) resource_problem_ = std::move(problem);
    worker->done = true;
    if (resource_flush_thread_ == worker) resource_flush_thread_.reset();
    resource_finished_.push_back(worker);
  };
  for (;;) {
    std::shared_ptr<ResourceLearner> learner;
    {
      std::lock_guard g(resource_lock_);
      if (!resource_save_pending_ || !resource_learner_) {
        finish_worker(std::nullopt);
        break;
      }
      // The flag is cleared before the flush, so a request that arrives during the save sets it
      // again and gets another round, which covers data added after the save began.
      resource_save_pending_ = false;
      learner = resource_learner_;
    }
    try {
      (void)learner->flush();
    } catch (const std::exception& e) {
      std::lock_guard g(resource_lock_);
      finish_worker(std::string("Resource history could not be saved: ") + e.what());
      break;
    } catch (...) {
      std::lock_guard g(resource_lock_);
      finish_worker(std::string("Resource history could not be saved: unknown error"));
      break;
    }
  }
  // This comes after the loop's last use of resource_lock_ and has its own mutex, so
  // drain_resource_learning can wait for the exit without holding resource_lock_.
  std::lock_guard done(worker->done_mu);
  worker->exited = true;
  worker->done_cv.notify_all();
}

// A worker seen in this list has made its last use of resource_lock_, so joining it is brief and
// does not deadlock even when the caller still holds the lock, as sample_resource_learning does. A
// worker that gets here itself is kept, since a thread cannot join itself.
void GameModeEngine::join_finished_resource_workers() {
  std::vector<std::shared_ptr<ResourceSaveWorker>> finished;
  {
    std::lock_guard g(resource_lock_);
    std::vector<std::shared_ptr<ResourceSaveWorker>> kept;
    for (auto& w : resource_finished_) {
      if (w->id == std::this_thread::get_id())
        kept.push_back(std::move(w));
      else
        finished.push_back(std::move(w));
    }
    resource_finished_ = std::move(kept);
  }
  for (auto& w : finished)
    if (w->thread.joinable()) w->thread.join();
}

bool GameModeEngine::resource_save_alive() const {
  std::lock_guard g(resource_lock_);
  if (resource_flush_thread_) return true;
  for (const auto& w : resource_finished_) {
    std::lock_guard done(w->done_mu);
    if (!w->exited) return true;
  }
  return false;
}

bool GameModeEngine::drain_resource_learning(double timeout_s) {
  queue_resource_flush(true);
  std::shared_ptr<ResourceSaveWorker> worker;
  {
    std::lock_guard g(resource_lock_);
    worker = resource_flush_thread_;
  }
  if (worker && worker->id != std::this_thread::get_id()) {
    // The wait is kept within 0 to 5 s: 10 becomes 5, -1 becomes 0, and NaN or infinity becomes 0.
    // On a timeout the worker goes on and is joined by a later call.
    const double wait = std::clamp(std::isfinite(timeout_s) ? timeout_s : 0.0, 0.0, kResourceDrainMaxS);
    std::unique_lock done(worker->done_mu);
    if (!worker->done_cv.wait_for(done, std::chrono::duration<double>(wait),
                                  [&] { return worker->exited; })) {
      resource_log(Level::warning, "Resource history save is still pending at watcher stop");
      return false;
    }
  }
  join_finished_resource_workers();
  std::shared_ptr<ResourceLearner> learner;
  {
    std::lock_guard g(resource_lock_);
    learner = resource_learner_;
    if (!learner) return true;
    if (resource_save_pending_) return false;
  }
  try {
    const Json status = learner->status(std::nullopt, std::nullopt);
    const auto error = status.find("storage_error");
    const auto pending = status.find("save_pending");
    return !(error != status.end() && !error->is_null()) &&
           !(pending != status.end() && pending->is_boolean() && pending->get<bool>());
  } catch (...) {
    return false;
  }
}

Json GameModeEngine::resource_learning_status(const std::optional<std::string>& game) {
  std::lock_guard g(resource_lock_);
  std::optional<std::string> sid, active;
  {
    std::lock_guard s(state_lock_);
    sid = session_id_;
    active = active_game_name_;
  }
  int running = 0;
  {
    std::lock_guard w(watch_lock_);
    running = running_game_count_;
  }
  const bool live = watching_.load() && sid && active;
  // Without a requested game the active one is meant. The session id goes to the learner just when
  // the requested game is the active one, so another game's history is not mixed with the current
  // session.
  const bool same = !game || (active && core::text::lower(*game) == core::text::lower(*active));
  Json status = Json::object();
  if (std::shared_ptr<ResourceLearner> learner = resource_learner_locked()) {
    try {
      status = learner->status(game ? game : active, live && same ? sid : std::nullopt);
    } catch (const std::exception& e) {
      status = Json{{"storage_error", e.what()}};
    }
  }
  if (!status.is_object()) status = Json::object();
  std::optional<std::string> chosen = game ? game : active;
  if (!chosen && status.contains("game") && status["game"].is_string())
    chosen = status["game"].get<std::string>();
  std::string label = chosen.value_or("");
  if (chosen)
    for (const auto& [exe, profile] : observe::GAME_PROFILES)
      if (core::text::lower(exe) == core::text::lower(*chosen)) label = profile.label;
  status["game_label"] = chosen ? Json(label) : Json();

  const std::shared_ptr<SituationLearner> situ = situational();
  std::string state, reason;
  // The first matching case wins: recording off, no session for this game, a problem or several
  // games, no reading yet, a stale reading, then the learner's own state. The result overwrites
  // state and reason in the learner's status at the end.
  if (!situ || !situ->enabled()) {
    state = "disabled";
    reason = "Turn on situational recording to learn from system-resource pressure.";
  } else if (!live || !same) {
    state = "idle";
    reason = game ? "Saved resource history. Start this game to collect new readings."
                  : "Start a game to collect system-resource readings.";
  } else if (running > 1 || resource_problem_) {
    state = "unavailable";
    reason = resource_problem_.value_or("More than one game is running; attribution is paused.");
  } else {
    const Json latest = status.value("latest", Json());
    const std::optional<double> ts = latest.is_object() ? demand_number(latest, "ts") : std::nullopt;
    if (!ts) {
      state = "warming_up";
      reason = "Waiting for the first system-resource readings.";
    } else {
      // ts is compared with wall time. With ts at 1000 s, a read at 1015 s gives age 15 and uses
      // the learner's state, and 1025 s gives stale. If the clock was set back, a negative age is
      // also stale and age_seconds shows 0.
      const double age = resource_wall_now() - *ts;
      if (age < 0.0 || age > kResourceSampleLifetimeS) {
        state = "stale";
        reason = "System-resource readings are stale; waiting for the game watcher.";
      } else {
        const std::string said = demand_text(status, "state");
        if (said == "warming_up" || said == "resource_pressure") {
          state = said;
          reason = demand_text(status, "reason");
        } else {
          state = "monitoring";
          reason =
              "Recording system-resource pressure during this game. These readings do not measure FPS or "
              "identify match phases.";
        }
      }
      status["age_seconds"] = std::max(0.0, age);
    }
  }
  const auto error = status.find("storage_error");
  if (error != status.end() && !error->is_null()) reason += " Resource history storage needs attention.";
  status["state"] = state;
  status["reason"] = reason;
  return status;
}

}  // namespace tavrin::game::game_mode
