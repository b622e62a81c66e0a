// The application's side of the game watcher.
#include "app/game_mode_hooks.h"

#include <functional>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "core/log_hook.h"
#include "core/paths.h"
#include "game/game_library.h"
#include "game/game_mode.h"
#include "learn/learning.h"
#include "learn/situation_collector.h"
#include "learn/situation_runtime.h"
#include "learn/situational.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::app {

StopAnswer GameModeStop::stop_watching() {
  const game::game_mode::WatchAnswer a = engine_.stop_watching();
  return {a.ok, a.message};
}

bool GameModeStop::watcher_alive() { return engine_.watcher_alive(); }

bool GameModeStop::frame_health_alive() { return engine_.frame_health_alive(); }

bool GameModeStop::has_suspended_apps() { return engine_.held_suspended() > 0; }

bool GameModeStop::resume_suspended_apps() {
  try {
    return engine_.resume_suspended_apps();
  } catch (...) {
    // The receipts stay; the preparation asks again.
    return false;
  }
}

bool GameModeStop::has_lowered_priorities() { return engine_.probalance_active() > 0; }

bool GameModeStop::restore_lowered_priorities() {
  try {
    return engine_.restore_probalance();
  } catch (...) {
    // The entries stay; the preparation asks again.
    return false;
  }
}

bool GameModeStop::drain_resource_learning(double timeout_s) {
  try {
    return engine_.drain_resource_learning(timeout_s);
  } catch (...) {
    // Counts as unsaved; the preparation asks again.
    return false;
  }
}

bool GameModeStop::resource_save_alive() { return engine_.resource_save_alive(); }

protect::restore_everything::Activity restore_game_activity(const game::game_mode::GameModeEngine& engine) {
  using protect::restore_everything::Activity;
  const std::optional<bool> running = engine.game_running_now();
  // No value means the engine could not tell, and that must not be read as idle: empty gives
  // unknown, true gives running, false gives idle.
  if (!running) return Activity::unknown;
  return *running ? Activity::running : Activity::idle;
}

void add_manual_games() {
  game::game_mode::GameModeEngine* engine = game::game_mode::GAME_MODE.load();
  // Without a built engine there is no list to add to, so the call does nothing.
  if (!engine) return;
  // The library re-checks each name against a fresh read of the exclusion
  // rules; the engine refuses unsafe and protected names once more.
  for (const std::string& exe : game::game_library::manually_added_exes()) engine->add_game(exe);
}

namespace {

// Passes the game mode engine's learning calls straight to the learning engine, adding no state or
// locking of its own. It holds a plain reference, so the learning engine must outlive each
// shared_ptr that session_learner hands out.
class LearnerLink final : public game::game_mode::SessionLearner {
 public:
  explicit LearnerLink(learn::learning::LearningEngine& engine) : engine_(engine) {}
  core::Json environment() override { return engine_.cur_env(); }
  void set_game_context(const std::string& game, const core::Json& context) override {
    engine_.set_game_context(game, context);
  }
  std::optional<core::Json> observe_game_session(const std::string& game, const core::Json& cpu_avg,
                                                 const core::Json& gpu_avg,
                                                 const core::Json& ram_avg) override {
    return engine_.observe_game_session(game, cpu_avg, gpu_avg, ram_avg);
  }
  std::optional<core::Json> observe_bottleneck(const std::string& game, const core::Json& gpu_busy_ratio,
                                               const core::Json& qualification_version) override {
    return engine_.observe_bottleneck(game, gpu_busy_ratio, qualification_version);
  }
  std::optional<core::Json> observe_frametime(const std::string& game, const core::Json& regime,
                                              const core::Json& fps_p1,
                                              const core::Json& qualification_version) override {
    return engine_.observe_frametime(game, regime, fps_p1, qualification_version);
  }
  std::pair<std::optional<std::string>, double> learned_bias(const std::string& game) override {
    return engine_.get_learned_bias(game);
  }

 private:
  learn::learning::LearningEngine& engine_;
};

}  // namespace

std::shared_ptr<game::game_mode::SessionLearner> session_learner(learn::learning::LearningEngine& engine) {
  return std::make_shared<LearnerLink>(engine);
}

namespace {

namespace sr = learn::situation_runtime;

// One session's runtime; it keeps the evidence store it was built on alive.
class SessionLink final : public game::game_mode::SituationSession,
                          public game::game_mode::SituationRecallRuntime {
 public:
  using Lock = game::game_mode::SituationSession::Lock;
  // The custom deleter captures the store's shared_ptr, so the store is released only after the
  // runtime that refers to it is deleted. This holds for copies from shared_runtime() too: a
  // collector still holding one keeps both alive after this link is gone.
  SessionLink(const std::shared_ptr<sr::EvidenceStore>& store, const std::string& game,
              const std::string& session_id, std::uint32_t pid, std::optional<double> created,
              const core::Json& target)
      // The runtime refers to its store: the store lives as long as it does.
      : shared_(new sr::SessionRuntime(game, session_id, pid, created, *store, target),
                [store](sr::SessionRuntime* r) { delete r; }),
        runtime_(*shared_) {}

  // This is the same lock that the field accessors below take, so a caller holding it keeps other
  // threads from changing those fields.
  Lock& lock() const override { return runtime_.lock(); }
  std::string game() const override { return runtime_.game; }
  std::string session_id() const override { return runtime_.session_id; }
  std::uint32_t pid() const override { return runtime_.pid; }
  std::optional<double> created() const override { return runtime_.created; }
  // Hands over the pending rows and empties the list under one lock, so a row added by another
  // thread is either in this batch or left for the next. The generation is read under the same
  // lock and so belongs to the batch. With two rows pending at generation 4, the caller gets both
  // rows and 4; a second call straight after gets an empty list.
  std::vector<core::Json> take_pending(std::uint64_t& generation) override {
    std::lock_guard guard(runtime_.lock());
    generation = runtime_.observation_generation;
    std::vector<core::Json> out(runtime_.pending.begin(), runtime_.pending.end());
    runtime_.pending.clear();
    return out;
  }
  std::uint64_t observation_generation() const override {
    return locked(&sr::SessionRuntime::observation_generation);
  }
  bool observe(const core::Json& frame, const core::Json& observations, double now) override {
    return runtime_.observe(frame, observations, core::Json(now));
  }
  void invalidate(const std::string& reason) override { runtime_.invalidate(reason); }
  core::Json collector() const override { return locked(&sr::SessionRuntime::collector); }
  void set_collector(const core::Json& collector) override {
    assign(&sr::SessionRuntime::collector, collector);
  }
  core::Json context() const override { return locked(&sr::SessionRuntime::context); }
  // A null recall means none is active; any other value, even an empty object, counts as active.
  bool recall_active() const override {
    std::lock_guard guard(runtime_.lock());
    return !runtime_.recall.is_null();
  }
  core::Json status() const override { return runtime_.status(); }
  core::Json report_snapshot() const override { return runtime_.report_snapshot(); }
  // Drops what the session has gathered while holding the lock throughout, so no reader using that
  // lock sees cleared frames beside old history. The game, session id, pid and target stay, so the
  // same session carries on from empty evidence.
  void reset_evidence(const std::string& reason) override {
    std::lock_guard guard(runtime_.lock());
    // The epoch moves on before anything is cleared, so work begun under the old number can be
    // told apart from work begun after the reset.
    ++runtime_.epoch;
    runtime_.invalidate(reason);
    runtime_.frames.clear();
    runtime_.pending.clear();
    runtime_.history.clear();
    runtime_.evidence = core::Json::array();
    runtime_.events.clear();
    runtime_.workload_totals = core::Json::object();
    runtime_.seen.clear();
    // Minus infinity stands for no episode yet: at any finite time, say 5.0, the time since the
    // last episode comes out infinite, so a minimum gap counts as passed. A zero here would look
    // like an episode at time 0.
    runtime_.last_episode = -std::numeric_limits<double>::infinity();
    // The store is shared by the sessions of one SituationLink, so this clears more than this
    // session's own evidence.
    runtime_.store.clear();
  }

  // The runtime itself, for the collector.
  std::shared_ptr<sr::SessionRuntime> shared_runtime() const { return shared_; }

  // --- what the situational tick's recall reads and writes ---
  Lock& recall_lock() const override { return runtime_.lock(); }
  std::string recall_game() const override { return runtime_.game; }
  std::string recall_session_id() const override { return runtime_.session_id; }
  std::uint32_t recall_pid() const override { return runtime_.pid; }
  std::optional<double> recall_created() const override { return runtime_.created; }
  core::Json binding(double now, int minimum_stable) const override {
    return runtime_.binding(now, minimum_stable);
  }
  core::Json latest_window() const override { return runtime_.capture(); }
  // Gives the end time of the current window, or nothing when there is no window object or its
  // end_ts is missing or not a number. The type check must come before get<double>(), which throws
  // on a wrong type. For example, an end_ts of 12.5 gives 12.5, and a null end_ts gives nullopt.
  std::optional<double> current_end() const override {
    std::lock_guard guard(runtime_.lock());
    if (!runtime_.current.is_object()) return std::nullopt;
    const core::Json end = runtime_.current.value("end_ts", core::Json());
    return sr::number(end) ? std::optional<double>(end.get<double>()) : std::nullopt;
  }
  std::optional<double> last_decision_window() const override {
    return locked(&sr::SessionRuntime::last_decision_window);
  }
  void set_last_decision_window(std::optional<double> end) override {
    assign(&sr::SessionRuntime::last_decision_window, end);
  }
  core::Json recall() const override { return locked(&sr::SessionRuntime::recall); }
  void set_recall(const core::Json& recall) override { assign(&sr::SessionRuntime::recall, recall); }
  double last_recall() const override { return locked(&sr::SessionRuntime::last_recall); }
  void set_last_recall(double at) override { assign(&sr::SessionRuntime::last_recall, at); }
  std::string reason() const override { return locked(&sr::SessionRuntime::reason); }
  void set_reason(const std::string& reason) override { assign(&sr::SessionRuntime::reason, reason); }
  void record_event(const std::string& kind, const std::string& reason, const core::Json& details) override {
    runtime_.record_event(kind, reason, details);
  }
  void set_evidence(const core::Json& evidence) override { assign(&sr::SessionRuntime::evidence, evidence); }
  core::Json collector_state() const override { return collector(); }
  core::Json context_state() const override { return context(); }
  core::Json policy() const override { return locked(&sr::SessionRuntime::capture_policy); }
  // Asks the evidence store directly, without taking the runtime's lock here; hold_recall below
  // does the same.
  core::Json verdict(const std::string& game, const core::Json& context, const core::Json& scenario,
                     const std::string& app) override {
    return runtime_.store.verdict(game, context, scenario, app);
  }
  void hold_recall(const std::string& game, const core::Json& context, const core::Json& scenario,
                   const std::string& app) override {
    runtime_.store.hold_recall(game, context, scenario, app);
  }
  void invalidate_runtime(const std::string& reason) override { runtime_.invalidate(reason); }
  // An empty history gives null; back() on an empty container would be undefined behaviour.
  core::Json last_history() const override {
    std::lock_guard guard(runtime_.lock());
    return runtime_.history.empty() ? core::Json() : runtime_.history.back();
  }

 private:
  // A copy of one runtime field, and a write of one, each under the runtime's lock.
  template <class T>
  T locked(T sr::SessionRuntime::*field) const {
    // The return value is copied before the guard is destroyed, so the caller gets a complete
    // value of its own. Returning a reference would let it be read after the lock is released.
    std::lock_guard guard(runtime_.lock());
    return runtime_.*field;
  }
  // V is deduced separately from T, so a value that merely converts to the field's type can be
  // passed. Each call locks for one field only: two assigns in a row are not atomic together.
  template <class T, class V>
  void assign(T sr::SessionRuntime::*field, const V& value) {
    std::lock_guard guard(runtime_.lock());
    runtime_.*field = value;
  }

  // Must stay declared before runtime_: members are initialised in declaration order, and runtime_
  // is bound to what this pointer owns.
  std::shared_ptr<sr::SessionRuntime> shared_;
  sr::SessionRuntime& runtime_;
};

// Game mode as the situation collector reads and writes it.
class EngineHost final : public learn::situation_collector::CollectorHost {
 public:
  explicit EngineHost(game::game_mode::GameModeEngine& engine) : engine_(engine) {}
  bool watching() const override { return engine_.watching(); }
  std::optional<std::string> session_id() const override { return engine_.session_id(); }
  std::optional<std::uint32_t> active_game_pid() const override { return engine_.active_game_pid(); }
  std::shared_ptr<sr::SessionRuntime> session_runtime() const override {
    // The local shared_ptr keeps the session alive while it is examined. The cast gives null both
    // for no session and for a session of another class, and either way the collector gets an
    // empty pointer. Otherwise it shares ownership of the runtime, which stays valid if the engine
    // drops the session meanwhile.
    const std::shared_ptr<game::game_mode::SituationSession> session = engine_.situation_runtime();
    const auto* link = dynamic_cast<const SessionLink*>(session.get());
    return link ? link->shared_runtime() : nullptr;
  }
  std::uint64_t watch_generation() const override { return engine_.watch_generation(); }
  bool situational_enabled() const override {
    const std::shared_ptr<game::game_mode::SituationLearner> situation = engine_.situational();
    // No situational learner counts as disabled; the pointer is tested before it is used.
    return situation && situation->enabled();
  }
  std::uint64_t intervention_generation() const override { return engine_.intervention_generation(); }
  core::Json situational_context(const std::string& exe_path) override {
    return engine_.situational_context(exe_path);
  }
  core::Json target_fps(const std::string& game) override {
    const std::optional<int> target = game::game_library::target_fps(game);
    // A game without a target gives null rather than 0, so the collector can tell "not set" from a
    // number; a target of 60 gives 60.
    return target ? core::Json(*target) : core::Json();
  }
  void set_frame_health(const core::Json& sample) override { engine_.set_frame_health_sample(sample); }
  void set_capture_policy(const core::Json& policy) override { engine_.set_frame_capture_policy(policy); }

 private:
  game::game_mode::GameModeEngine& engine_;
};

// Joins the situation engine to game mode: labels and commits go to the engine, while sessions and
// evidence go to one store owned here. begin_session wraps that store in a SessionLink, and
// run_collector later unwraps the same link to give the collector its runtime. The situation
// engine is held by reference and must outlive this object.
class SituationLink final : public game::game_mode::SituationLearner {
 public:
  SituationLink(learn::situational::SituationEngine& engine, CollectorClocks clocks)
      : engine_(engine), clocks_(std::move(clocks)) {}
  bool enabled() const override { return engine_.enabled(); }
  std::optional<std::string> frame_health(const core::Json& metrics) const override {
    return learn::situational::frame_health(metrics);
  }
  core::Json fingerprint(const core::Json& sample) const override {
    return learn::situational::to_json(learn::situational::fingerprint(sample));
  }
  int commit(const std::string& game, const core::Json& rows) override { return engine_.commit(game, rows); }
  std::shared_ptr<game::game_mode::SituationSession> begin_session(const std::string& game,
                                                                   const std::string& session_id,
                                                                   std::uint32_t pid,
                                                                   std::optional<double> created,
                                                                   const core::Json& target) override {
    // Each session receives the same store, so evidence from one is visible to the next, and
    // clear_evidence affects them all.
    return std::make_shared<SessionLink>(store(), game, session_id, pid, created, target);
  }
  // Goes through store(), so clearing or flushing before the first session still creates the store
  // object.
  void clear_evidence() override { store()->clear(); }
  bool flush_evidence() override { return store()->flush(); }
  core::Json resolve_context(const std::string& game, const std::string& path,
                             const core::Json& environment) override {
    return sr::resolve_context(game, path, environment);
  }
  std::string digest(const core::Json& value) const override { return sr::digest(value); }
  void run_collector(game::game_mode::GameModeEngine& engine, const std::string& game, std::stop_token stop,
                     const std::shared_ptr<game::game_mode::SituationSession>& runtime,
                     const std::function<bool(double)>& wait) override {
    // Only a session made by begin_session carries a runtime the collector can use. A null pointer
    // or another class fails the cast and is reported by an exception, before any collecting
    // starts.
    const auto* link = dynamic_cast<const SessionLink*>(runtime.get());
    if (!link) throw std::runtime_error("the session runtime is not the situation engine's");
    // The host lives on this stack frame and is passed to run by reference, so it is valid only
    // until run returns. It holds the engine by reference as well.
    EngineHost host(engine);
    // The clocks function is called anew for each collection, so each run gets its own
    // CollectorRuntime. An empty function cannot be called, as that would throw
    // std::bad_function_call, so a default-constructed runtime is used instead.
    learn::situation_collector::run(host, game, std::move(stop), link->shared_runtime(), wait,
                                    clocks_ ? clocks_() : learn::situation_collector::CollectorRuntime{});
  }

 private:
  // The one evidence store of the engine's lifetime, loaded on first use.
  std::shared_ptr<sr::EvidenceStore> store() {
    // The lock is held through the construction, so two threads arriving first together cannot
    // build two stores over the same file. If the constructor throws, store_ stays empty and the
    // next call tries again.
    std::lock_guard g(store_lock_);
    // The path is worked out once, when the store is built; a data folder that changes later does
    // not move an existing store.
    if (!store_)
      store_ = std::make_shared<sr::EvidenceStore>(
          platform::winpath::join(core::paths::data_dir(), sr::EVIDENCE_FILE_NAME));
    return store_;
  }

  learn::situational::SituationEngine& engine_;
  CollectorClocks clocks_;
  std::mutex store_lock_;  // leaf: guards store_
  std::shared_ptr<sr::EvidenceStore> store_;
};

}  // namespace

std::shared_ptr<game::game_mode::SituationLearner> situation_learner(
    learn::situational::SituationEngine& engine, CollectorClocks clocks) {
  return std::make_shared<SituationLink>(engine, std::move(clocks));
}

void start_game_watcher() {
  game::game_mode::GameModeEngine* engine = game::game_mode::GAME_MODE.load();
  // With no engine built there is nothing to start, and this case is not logged; only a refusal by
  // an existing engine is.
  if (!engine) return;
  const game::game_mode::WatchAnswer a = engine->start_watching();
  if (!a.ok)
    core::log_hook::emit(core::log_hook::Level::warning, "game_mode",
                         "Game watcher not started: " + a.message);
}

}  // namespace tavrin::app
