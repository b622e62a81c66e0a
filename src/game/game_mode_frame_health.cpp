// The passive frame-health worker of a play session (thread
// "TavrinFrameHealth"): one short frame window of the game per governed gap,
// pinned to the session id and the session's exact target. The capture
// permission is minted afresh and verified before every window, and any doubt
// ends the worker. A window is captured as a verification capture, so the
// capture itself refreshes no cache; the worker then marks it passive (or
// intervention, when an owned pause or resume landed during it) and publishes
// it itself, guarded by its own currency, so a window that outlives its
// session is never published as this session's evidence.
//
// The worker is only ever signalled, never joined by the engine's sequences;
// a new start first stops the old one and waits for it to end.
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <thread>

#include "capture/capture_evidence.h"
#include "capture/presentmon.h"
#include "capture/presentmon_run.h"
#include "core/cadence_governor.h"
#include "core/capacity.h"
#include "core/log_hook.h"
#include "game/game_mode.h"
#include "observe/capture_policy.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"

namespace tavrin::game::game_mode {

namespace pf = platform;
namespace gov = core::cadence_governor;
using core::log_hook::Level;

namespace {

constexpr const char* kFrameHealthLogger = "game_mode";
constexpr const char* kFrameHealthThread = "TavrinFrameHealth";
constexpr const char* kFrameHealthLoop = "frame_health:";
constexpr const char* kCollectionNotStarted = "Frame collection could not start: ";
constexpr const char* kAssessmentRequired =
    "A complete, current game assessment is required before frame capture.";
constexpr const char* kPermissionMismatch = "Capture permission does not match this exact play session.";
constexpr const char* kPermissionNotRenewed =
    "Capture permission was not renewed in time, so frame capture stopped.";
constexpr const char* kPermissionRenewFailed =
    "Capture permission could not be renewed, so frame capture stopped.";

void fh_log(Level level, std::string message) {
  core::log_hook::emit(level, kFrameHealthLogger, std::move(message));
}

// Wall-clock seconds, used for the `ts` of a published sample. Deadlines and collector times use
// `fh_mono_now`, because a corrected system clock must not shorten or stretch a permission.
double fh_wall_now() { return static_cast<double>(pf::clock().wall_ns()) / 1e9; }
double fh_mono_now() { return static_cast<double>(pf::clock().monotonic_ns()) / 1e9; }

// The anti-cheat products a capture permission names; `unknown` without any.
std::string fh_detected(const Json& policy) {
  // Takes entries in two shapes, an object with a `name` or a plain string, and skips anything
  // else. For example `[{"name":"A"}, "B", 5]` gives `A, B`.
  std::string out;
  if (policy.is_object())
    if (auto it = policy.find("detected"); it != policy.end() && it->is_array())
      for (const Json& d : *it) {
        const Json name = d.is_object() ? d.value("name", Json()) : d;
        if (!name.is_string() || name.get<std::string>().empty()) continue;
        if (!out.empty()) out += ", ";
        out += name.get<std::string>();
      }
  return out.empty() ? "unknown" : out;
}

}  // namespace

// One worker: what it was started for, its stop event and its thread.
struct GameModeEngine::FrameHealthWorker {
  // What the worker runs: nothing decided yet, the periodic sampler or the
  // continuous collector (under PUBLICATION_LOCK, then state_lock_).
  enum class Kind { starting, periodic, collector };
  std::string game;
  std::string session_id;
  std::uint32_t pid = 0;
  // The watch generation at the start. It tells this worker's watch from a later one even if
  // session id and pid were equal.
  std::uint64_t generation = 0;
  std::shared_ptr<SituationSession> runtime;
  // The stop event the loop, the sleep and the capture listen to. The thread's lambda takes no
  // token of its own, so a stop requested on `thread` itself would reach none of them.
  std::stop_source stop;
  std::jthread thread;
  // Set last, by `finish_frame_health`. Until then the worker counts as alive and blocks a new
  // start.
  std::atomic<bool> done{false};
  Kind kind = Kind::starting;
};

// True only while this worker is still the installed one and nothing it was started for has
// changed. The worker also calls this while it already holds PUBLICATION_LOCK, around publishing,
// so that lock has to allow re-entry by the same thread. The lock order is PUBLICATION_LOCK first,
// then `state_lock_`, as everywhere in this file where both are taken.
bool GameModeEngine::frame_health_current(const FrameHealthWorker& worker) const {
  std::lock_guard publication(capture::PUBLICATION_LOCK);
  std::lock_guard g(state_lock_);
  return watching_.load() && !worker.stop.stop_requested() && fh_.get() == &worker &&
         watch_generation_.load() == worker.generation && session_id_ == worker.session_id &&
         active_game_pid_ == worker.pid && situation_runtime_ == worker.runtime;
}

const char* capture_hold_name(CaptureHold hold) {
  switch (hold) {
    case CaptureHold::held:
      return "held";
    case CaptureHold::refused:
      return "refused";
    case CaptureHold::lapsed:
      return "lapsed";
    case CaptureHold::unverified:
      return "unverified";
    case CaptureHold::none:
      break;
  }
  return "none";
}

// The caller holds `state_lock_` and passes in a verification made beforehand, so the check itself
// does not run under the lock.
void GameModeEngine::keep_capture_policy_locked(const Json& policy,
                                                std::pair<bool, std::optional<std::string>> check,
                                                double renew_by) {
  frame_capture_policy_ = policy;
  // Starts from an empty record, so a failure noted for the previous permission does not make the
  // new one look lapsed.
  frame_capture_keep_ = CaptureKeep{};
  frame_capture_keep_.verified = check.first;
  frame_capture_keep_.why = check.second.value_or("");
  frame_capture_keep_.renew_by = renew_by;
}

// Judges the kept permission from a copy taken under the lock. The order of the tests decides
// which answer wins: an unverified policy is reported as unverified even if it also refuses
// capture, and a refusal hides any recorded failure or passed deadline.
std::pair<CaptureHold, std::string> GameModeEngine::capture_hold() const {
  std::optional<Json> policy;
  CaptureKeep keep;
  {
    std::lock_guard g(state_lock_);
    policy = frame_capture_policy_;
    keep = frame_capture_keep_;
  }
  if (!policy) return {CaptureHold::none, ""};
  if (!keep.verified) return {CaptureHold::unverified, keep.why};
  if (!capture::policy_allowed(*policy)) return {CaptureHold::refused, ""};
  if (keep.failure) return {CaptureHold::lapsed, *keep.failure};
  // Written as a negated comparison so that a NaN deadline counts as lapsed. With `renew_by` 100,
  // a reading of 100.0 is still held and 100.1 is lapsed; an infinite deadline does not lapse.
  if (!(fh_mono_now() <= keep.renew_by)) return {CaptureHold::lapsed, kPermissionNotRenewed};
  return {CaptureHold::held, ""};
}

// Builds the status from one consistent snapshot of the session fields, then asks about capture
// availability with no engine lock held. An exception from that query is turned into an
// unavailable answer, so the status can still be shown.
Json GameModeEngine::frame_health() const {
  Json out{{"active", false}, {"game", nullptr}, {"available", false}, {"reason", nullptr}};
  std::optional<std::uint32_t> pid;
  std::optional<std::string> game;
  std::optional<Json> sample, policy;
  {
    std::lock_guard publication(capture::PUBLICATION_LOCK);
    std::lock_guard g(state_lock_);
    pid = active_game_pid_;
    game = active_game_name_;
    sample = frame_health_sample_;
    policy = frame_capture_policy_;
  }
  out["active"] = pid.has_value();
  out["game"] = game ? Json(*game) : Json();
  try {
    const capture::Availability a = capture::availability();
    out["available"] = a.available;
    // A reason is given only when capture is unavailable; otherwise the field is null.
    out["reason"] = a.available || !a.reason ? Json() : Json(*a.reason);
  } catch (...) {
    out["available"] = false;
    out["reason"] = "presentmon unavailable";
  }
  out["sample"] = sample ? *sample : Json();
  out["capture_policy"] = policy ? *policy : Json();
  // `capture_hold` takes its own, later snapshot, so the state can be slightly newer than the
  // policy placed in the same answer.
  const auto [hold, why] = capture_hold();
  out["capture_state"] =
      Json{{"state", capture_hold_name(hold)}, {"reason", why.empty() ? Json() : Json(why)}};
  return out;
}

// Retired workers count too: one that was replaced or signalled may still be finishing. A worker
// whose thread is just being created also counts, since its `done` is still false.
bool GameModeEngine::frame_health_alive() const {
  std::lock_guard publication(capture::PUBLICATION_LOCK);
  std::lock_guard g(state_lock_);
  if (fh_ && !fh_->done.load()) return true;
  for (const auto& w : fh_finished_)
    if (!w->done.load()) return true;
  return false;
}

// The caller holds PUBLICATION_LOCK; `state_lock_` is taken here. The worker stays in `fh_` after
// the signal, but `frame_health_current` is false for it from now on, so it can publish nothing
// more.
void GameModeEngine::signal_frame_health_locked() {
  std::lock_guard g(state_lock_);
  if (fh_) fh_->stop.request_stop();
}

void GameModeEngine::finish_frame_health(FrameHealthWorker& worker) {
  {
    std::lock_guard publication(capture::PUBLICATION_LOCK);
    std::lock_guard g(state_lock_);
    // The end time is stored before `done` is set, so whoever sees the worker as done also finds
    // the time it ended.
    last_collector_end_ = fh_mono_now();
  }
  worker.done = true;
}

// Returns true only if a running periodic worker was signalled. A worker still in `starting`, a
// collector, a finished worker or an empty slot is left alone and gives false.
bool GameModeEngine::stop_periodic_frame_health() {
  std::lock_guard publication(capture::PUBLICATION_LOCK);
  std::lock_guard g(state_lock_);
  if (!fh_ || fh_->done.load() || fh_->kind != FrameHealthWorker::Kind::periodic) return false;
  fh_->stop.request_stop();
  return true;
}

// A caller that clears the kept permission has to do so after this call, as the game's exit does.
// The worker stores a new permission only if it finds no stop under the same locks: either it
// stored first and the clear removes it, or it sees the stop and stores nothing.
void GameModeEngine::stop_frame_health() {
  std::lock_guard publication(capture::PUBLICATION_LOCK);
  signal_frame_health_locked();
}

void GameModeEngine::join_finished_frame_health() {
  std::vector<std::shared_ptr<FrameHealthWorker>> ended;
  {
    std::lock_guard publication(capture::PUBLICATION_LOCK);
    std::lock_guard g(state_lock_);
    for (auto it = fh_finished_.begin(); it != fh_finished_.end();) {
      if ((*it)->done.load()) {
        // Moved out of the shared list under the locks, so the joins below run with no lock held.
        ended.push_back(std::move(*it));
        it = fh_finished_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Each has left its loop: the join returns at once.
  for (const auto& w : ended)
    if (w->thread.joinable() && w->thread.get_id() != std::this_thread::get_id()) w->thread.join();
}

// Unlike `join_finished_frame_health`, this waits for running workers too, so it can last until a
// capture in progress has reacted to its cancel token. It must be called with neither lock held: a
// worker needs both in `finish_frame_health` before it can end, and the join would otherwise
// deadlock.
void GameModeEngine::stop_and_join_frame_health() {
  std::vector<std::shared_ptr<FrameHealthWorker>> all;
  {
    std::lock_guard publication(capture::PUBLICATION_LOCK);
    std::lock_guard g(state_lock_);
    // Emptying the slot already makes the worker no longer current, even before its stop is
    // requested below.
    if (fh_) all.push_back(std::move(fh_));
    fh_.reset();
    for (auto& w : fh_finished_) all.push_back(std::move(w));
    fh_finished_.clear();
  }
  for (const auto& w : all) {
    w->stop.request_stop();
    // A thread cannot join itself, so a call that arrives on a worker's own thread only signals
    // that worker.
    if (w->thread.joinable() && w->thread.get_id() != std::this_thread::get_id()) w->thread.join();
  }
}

// A null sample clears the stored one, so readers see "no sample" rather than a JSON null kept as
// a value.
void GameModeEngine::set_frame_health_sample(const Json& sample) {
  std::lock_guard g(state_lock_);
  if (sample.is_null())
    frame_health_sample_.reset();
  else
    frame_health_sample_ = sample;
}

void GameModeEngine::set_frame_capture_policy(const Json& policy) {
  // The collector renews its stream's permission every pass.
  auto check = observe::verify_capture_policy(policy);
  std::lock_guard g(state_lock_);
  keep_capture_policy_locked(policy, std::move(check), fh_mono_now() + FH_RENEWAL_GRACE_S);
}

// Does nothing without a situation runtime, so callers need not test for one first.
void GameModeEngine::set_collector_state(const char* state, const std::string& reason) {
  const std::shared_ptr<SituationSession> runtime = situation_runtime();
  if (!runtime) return;
  try {
    runtime->set_collector(Json{{"state", state}, {"reason", reason}});
  } catch (...) {
    // The state is shown to the player only; the worker's decision stands.
  }
}

// Runs the collector on the calling thread and returns when it has ended. True means that the
// worker has had its turn as collector, even if the collector threw; the caller must then finish
// and not fall back to periodic windows. False means that the worker stays, or becomes, a periodic
// sampler, or was already stopped.
bool GameModeEngine::become_situation_collector(FrameHealthWorker& worker, std::stop_token stop) {
  const std::shared_ptr<SituationLearner> engine = situational();
  const bool on = engine && worker.runtime && engine->enabled();
  {
    // The kind changes under the lock the tick's stop of a periodic worker
    // takes, so a worker the tick stopped never becomes the collector and a
    // collector is never stopped as a periodic worker.
    std::lock_guard publication(capture::PUBLICATION_LOCK);
    std::lock_guard g(state_lock_);
    if (!on || worker.stop.stop_requested()) {
      // Only the first decision moves the kind out of `starting`; the periodic loop asks again
      // before each window and then finds it already periodic.
      if (worker.kind == FrameHealthWorker::Kind::starting) worker.kind = FrameHealthWorker::Kind::periodic;
      return false;
    }
    worker.kind = FrameHealthWorker::Kind::collector;
  }
  try {
    // The wait handed to the collector returns true when the sleep was cut short, the reverse of
    // `sleep_ns`, whose false result ends the periodic loop further down.
    engine->run_collector(*this, worker.game, stop, worker.runtime, [stop](double seconds) {
      // A negative, NaN or infinite wait becomes zero, since converting a non-finite value to an
      // integer is undefined. So 0.25 sleeps 250000000 ns, and -1 does not sleep.
      const double pause = std::isfinite(seconds) && seconds > 0 ? seconds : 0.0;
      return !pf::clock().sleep_ns(static_cast<std::int64_t>(pause * 1e9), stop);
    });
  } catch (const std::exception& e) {
    const std::string why = std::string(kCollectionNotStarted) + e.what();
    try {
      // The runtime's lock is held over both calls, so a reader that takes it does not see the new
      // state without the invalidation. `worker.runtime` is not null here, because the collector
      // was chosen only with a runtime present.
      std::lock_guard guard(worker.runtime->lock());
      worker.runtime->set_collector(Json{{"state", "unavailable"}, {"reason", why}});
      worker.runtime->invalidate(why);
    } catch (...) {
      // The runtime keeps its last state; the log says why.
    }
    fh_log(Level::warning, std::string("Situational collector could not start: ") + e.what());
  }
  return true;
}

// Works in three stages: a snapshot of the session under the locks, the slow permission and
// availability checks without them, and a second look under the locks before the worker is
// installed. A call without a watched session, a session id and a pid changes nothing. A refused
// start returns quietly and leaves its reason in the kept permission or the collector state.
void GameModeEngine::start_frame_health(const std::string& game_name, const Json& capture_policy) {
  std::optional<std::string> sid;
  std::optional<std::uint32_t> pid;
  std::uint64_t generation = 0;
  Json target;
  std::shared_ptr<SituationSession> runtime;
  auto check = observe::verify_capture_policy(capture_policy);
  {
    std::lock_guard publication(capture::PUBLICATION_LOCK);
    std::lock_guard g(state_lock_);
    sid = session_id_;
    pid = active_game_pid_;
    generation = watch_generation_.load();
    runtime = situation_runtime_;
    if (session_target_) target = *session_target_;
    if (!watching_.load() || !sid || !pid) return;
    if (fh_starting_ || (fh_ && !fh_->done.load())) {
      // The next start, once this worker has ended, runs the new one.
      if (fh_) fh_->stop.request_stop();
      return;
    }
    // The worker mints its own permission as it starts.
    keep_capture_policy_locked(capture_policy, std::move(check), fh_mono_now() + FH_RENEWAL_GRACE_S);
    // A start refused below is tried again by the situational tick, no
    // sooner than 30 s from now.
    last_collector_start_ = fh_mono_now();
  }
  // The refusing policy was already kept above, so the status can show it although no worker
  // exists.
  if (!capture::policy_allowed(capture_policy)) {
    const Json why = capture_policy.is_object() ? capture_policy.value("reason", Json()) : Json();
    set_collector_state("blocked", why.is_string() && !why.get<std::string>().empty()
                                       ? why.get<std::string>()
                                       : std::string(kAssessmentRequired));
    fh_log(Level::warning,
           "Passive frame-health capture SUPPRESSED (anti-cheat: " + fh_detected(capture_policy) + ")");
    return;
  }
  try {
    const auto [verified, why] = observe::verify_capture_policy(capture_policy);
    // A valid permission is not enough: it must also name the target of the session as it was in
    // the snapshot. A permission for another process is recorded as unverified, which
    // `capture_hold` reports ahead of any other state.
    if (!verified || !capture::same_target(capture_policy.value("target", Json()), target)) {
      {
        std::lock_guard g(state_lock_);
        frame_capture_keep_.verified = false;
        frame_capture_keep_.why = kPermissionMismatch;
      }
      set_collector_state("blocked", kPermissionMismatch);
      fh_log(Level::info,
             "Frame-health capture not started: Capture permission does not match this exact play session.");
      return;
    }
    const capture::Availability available = capture::availability();
    if (!available.available) {
      {
        // Nothing renews the launch's decision while capture cannot run
        // here; the card names the machine's own reason.
        std::lock_guard g(state_lock_);
        // The deadline would otherwise pass with no worker to renew it, and the state would turn
        // into `lapsed`, hiding the machine's own reason.
        frame_capture_keep_.renew_by = std::numeric_limits<double>::infinity();
      }
      set_collector_state("unavailable", available.reason.value_or("Frame capture is unavailable."));
      fh_log(Level::info, "Frame-health capture not started: " +
                              available.reason.value_or("Frame capture is unavailable."));
      return;
    }
  } catch (const std::exception& e) {
    set_collector_state("unavailable",
                        std::string("Frame capture availability could not be checked: ") + e.what());
    fh_log(
        Level::info,
        std::string("Frame-health capture not started: Frame capture availability could not be checked: ") +
            e.what());
    return;
  }

  auto worker = std::make_shared<FrameHealthWorker>();
  worker->game = game_name;
  worker->session_id = *sid;
  worker->pid = *pid;
  worker->generation = generation;
  worker->runtime = runtime;
  const std::shared_ptr<SituationLearner> situation_engine = situational();
  bool opening = false;
  {
    std::lock_guard publication(capture::PUBLICATION_LOCK);
    std::lock_guard g(state_lock_);
    const Json now_target = session_target_ ? *session_target_ : Json();
    // The session may have ended, changed or gained another worker during the unlocked checks. Any
    // difference from the snapshot drops this start, because the permission was checked for the
    // earlier state.
    if (!watching_.load() || session_id_ != sid || active_game_pid_ != pid ||
        watch_generation_.load() != generation || situation_runtime_ != runtime || now_target != target ||
        fh_starting_ || (fh_ && !fh_->done.load()))
      return;
    // Only a worker that is already done can still be here. It is retired instead of joined, since
    // the locks are held; the join comes at the end of this function.
    if (fh_) {
      fh_->stop.request_stop();
      fh_finished_.push_back(std::move(fh_));
    }
    // Must be set before the thread exists: the loop first asks `frame_health_current`, which
    // compares against `fh_`, and would end at once if it were not installed. A stop requested
    // before the thread runs is kept in the stop source and seen then.
    fh_ = worker;
    // Keeps other starts out until `thread` has been assigned. A very short worker could be done
    // before that, and a second start could then retire and join it while its thread object is
    // still being written.
    fh_starting_ = true;
    // A sample from an earlier worker must not be shown as this one's.
    frame_health_sample_.reset();
    last_collector_start_ = fh_mono_now();
    opening = runtime && situation_engine && situation_engine->enabled();
  }
  if (opening) set_collector_state("opening", "Opening frame collection");
  try {
    // The lambda owns a reference to the worker, so its fields outlive removal from `fh_` and from
    // the retired list for as long as the thread runs.
    worker->thread = std::jthread([this, worker] { frame_health_loop(worker, worker->stop.get_token()); });
  } catch (const std::exception& e) {
    worker->stop.request_stop();
    // No thread will run to mark this worker as done, so it is done here. Otherwise later starts
    // would keep waiting for it and `frame_health_alive` would stay true.
    finish_frame_health(*worker);
    {
      std::lock_guard publication(capture::PUBLICATION_LOCK);
      std::lock_guard g(state_lock_);
      if (fh_ == worker) fh_.reset();
    }
    set_collector_state("unavailable", std::string(kCollectionNotStarted) + e.what());
    fh_log(Level::warning, std::string("Frame-health worker could not start: ") + e.what());
  }
  {
    std::lock_guard publication(capture::PUBLICATION_LOCK);
    std::lock_guard g(state_lock_);
    // If another worker holds the slot by now, the flag is not this start's to clear.
    if (fh_ == worker || !fh_) fh_starting_ = false;
  }
  join_finished_frame_health();
}

void GameModeEngine::frame_health_loop(const std::shared_ptr<FrameHealthWorker>& worker,
                                       std::stop_token stop) {
  try {
    (void)pf::processes().set_current_thread_description(kFrameHealthThread);
    // The session can end between the installation and the thread's first step. This return, like
    // the one after the collector, bypasses the end of the function and so has to finish the
    // worker itself.
    if (!frame_health_current(*worker)) {
      finish_frame_health(*worker);
      return;
    }
    // Read once and kept for the worker's whole life. Each later permission is compared with this
    // target, so a game replaced under the same name ends the worker instead of being sampled.
    const Json target = session_target();
    // With situational recording on, the worker is the continuous situation
    // collector; otherwise it samples periodically.
    if (become_situation_collector(*worker, stop)) {
      finish_frame_health(*worker);
      return;
    }
    double base = FH_INTERVAL_S;
    try {
      if (core::capacity::is_low()) base = FH_LOW_TIER_INTERVAL_S;
    } catch (...) {
      base = FH_INTERVAL_S;
    }
    gov::LoopSpec spec;
    spec.kind = gov::LoopKind::declared;
    spec.est_cost_s = FH_DECLARED_COST_S;
    spec.ceiling_s = FH_CEILING_S;
    // The session id in the loop's name keeps the registrations of different sessions apart. An
    // injected governor from the services is preferred to the global one.
    gov::GovernedLoop loop(kFrameHealthLoop + worker->session_id, base, spec,
                           services_.governor ? *services_.governor : gov::GOVERNOR);
    if (!loop.registered())
      fh_log(
          Level::warning,
          "frame-health cadence governor unavailable \u2014 using the fixed 240s gap: the governor refused "
          "the registration");
    const capture::CaptureRuntime runtime =
        services_.capture_runtime ? *services_.capture_runtime : capture::CaptureRuntime{};
    while (frame_health_current(*worker)) {
      // Recording switched on meanwhile: the collector takes over.
      if (become_situation_collector(*worker, stop)) break;
      // The permission, minted afresh for this window.
      try {
        // Asks by the worker's own pid, not by whatever game is active now.
        const Json policy = observe::capture_policy_for_target(worker->game, Json(worker->pid));
        const auto [verified, why] = observe::verify_capture_policy(policy);
        {
          // Held through this window and the gap after it, which renews the
          // deadline again before it sleeps.
          // A worker that was stopped meanwhile (the game's exit clears the
          // permission right after stopping it) keeps nothing.
          std::lock_guard publication(capture::PUBLICATION_LOCK);
          std::lock_guard g(state_lock_);
          if (!worker->stop.stop_requested() && fh_.get() == worker.get())
            keep_capture_policy_locked(policy, {verified, why},
                                       fh_mono_now() + FH_WINDOW_S + FH_RENEWAL_GRACE_S);
        }
        std::optional<std::string> blocked;
        // The first matching reason wins: the policy's own refusal, then a failed verification,
        // then a target that is no longer the same. Any of them ends the worker; it does not wait
        // and try again.
        if (!capture::policy_allowed(policy))
          blocked = policy.value("reason", Json()).is_string()
                        ? policy["reason"].get<std::string>()
                        : std::string("Capture permission was withdrawn.");
        else if (!verified)
          blocked = why.value_or("Capture permission was withdrawn.");
        else if (!capture::same_target(policy.value("target", Json()), target))
          blocked = "The admitted game exited or was replaced.";
        if (blocked) {
          // A refusal needs no failure note, since `capture_hold` reports it from the policy
          // itself. An allowed and verified policy for another target would still look held, so
          // the note is what turns it into `lapsed` with the reason.
          if (capture::policy_allowed(policy)) {
            std::lock_guard g(state_lock_);
            frame_capture_keep_.failure = *blocked;
          }
          fh_log(Level::warning,
                 "frame-health sampler stopped \u2014 capture policy became blocked (" + *blocked + ")");
          break;
        }
      } catch (const std::exception& e) {
        {
          std::lock_guard g(state_lock_);
          // The permission stored last may still be inside its deadline; the failure makes it
          // lapse now rather than when that time runs out.
          frame_capture_keep_.failure = kPermissionRenewFailed;
        }
        fh_log(Level::warning,
               std::string("frame-health policy recheck failed \u2014 failing closed: ") + e.what());
        break;
      }

      // Read before the window and compared after it. If it was 7 and is still 7, the sample is
      // passive; if a pause or resume raised it to 8, the sample is marked as intervention.
      const std::uint64_t intervention = intervention_generation();
      capture::CaptureRequest request;
      request.seconds = FH_WINDOW_S;
      request.process = worker->game;
      request.verification = true;
      request.session_id = worker->session_id;
      request.expected_target = target;
      request.cancel = stop;
      const capture::CaptureResult result = capture::capture(request, runtime);
      // A window that ended after a stop or a session change is dropped before its result is
      // looked at.
      if (!frame_health_current(*worker)) break;

      try {
        if (result.captured && result.metrics.is_object()) {
          Json metrics = result.metrics;
          metrics["evidence_kind"] =
              std::string(intervention_generation() == intervention ? capture::kEvidencePassive
                                                                    : capture::kEvidenceIntervention);
          metrics["ts"] = fh_wall_now();
          // Held over the check, the publishing and the storing. The exit signals the stop and
          // clears the sample under this same lock, so it cannot slip in between and have a late
          // sample stored after its clearing. `state_lock_` is taken only afterwards, since the
          // currency check takes it as well.
          std::lock_guard publication(capture::PUBLICATION_LOCK);
          if (frame_health_current(*worker) &&
              capture::publish_metrics(metrics, false, [&] { return frame_health_current(*worker); })) {
            std::lock_guard g(state_lock_);
            frame_health_sample_ = std::move(metrics);
          }
        } else {
          fh_log(Level::debug, "frame-health window not captured: " + result.reason);
        }
      } catch (const std::exception& e) {
        // A failed sample costs just this window and the loop goes on, unlike a failed permission
        // check, which ends it.
        fh_log(Level::warning, std::string("frame-health sample failed: ") + e.what());
      }

      const double gap = loop.registered() ? loop.interval() : FH_INTERVAL_S;
      // A NaN, infinite, zero or negative interval falls back to the fixed one; a zero gap would
      // run windows back to back.
      const double seconds = std::isfinite(gap) && gap > 0 ? gap : FH_INTERVAL_S;
      {
        std::lock_guard g(state_lock_);
        // The earlier deadline covered only the window and the grace time, and would lapse during
        // a long gap. With a gap of 240 s begun at 1000, it moves to 1240 plus the grace time,
        // past the moment of the next permission check.
        frame_capture_keep_.renew_by = fh_mono_now() + seconds + FH_RENEWAL_GRACE_S;
      }
      if (!pf::clock().sleep_ns(static_cast<std::int64_t>(seconds * 1e9), stop)) break;
    }
  } catch (const std::exception& e) {
    fh_log(Level::warning, std::string("frame-health sample failed: ") + e.what());
  } catch (...) {
    // An exception that left the thread function would terminate the whole process, so even an
    // unknown type is caught and logged.
    fh_log(Level::warning, "frame-health sample failed: unknown error");
  }
  // Reached from each break and both handlers. Without it `done` would stay false and no later
  // worker could start.
  finish_frame_health(*worker);
}

}  // namespace tavrin::game::game_mode
