// The stutter watch of a kernel anti-cheat session and its reactions. In such
// a game no frame is captured, so the engine feeds one system reading per
// watcher pass to the session's watch and, when the player allowed it,
// reacts once per confirmed moment: it lowers busy background apps through
// ProBalance's own pass, or defers memory preparation. The stutter lock
// guards the watch, its reading source and the last snapshot; it is released
// before any reaction runs, so no reaction holds it together with the
// admission or the ProBalance lock.
#include <exception>

#include "core/changegate.h"
#include "core/log_hook.h"
#include "game/game_mode.h"
#include "process/memory_preparation_runtime.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"

namespace tavrin::game::game_mode {

namespace sw = stutter_watch;
namespace gate = core::changegate;
using core::log_hook::Level;

namespace {

constexpr const char* kStutterLogger = "game_mode";

void stutter_log(Level level, std::string message) {
  core::log_hook::emit(level, kStutterLogger, std::move(message));
}

// Wall time in seconds as a double, so it can stand in for a reading's ts in stutter_tick:
// 1,500,000,000 ns becomes 1.5.
double stutter_wall_now() { return static_cast<double>(platform::clock().wall_ns()) / 1e9; }

}  // namespace

// Only a JSON true counts; no active game, a missing anticheat object or a value such as 1 answers
// false. It takes state_lock_ itself, and callers here already hold stutter_lock_, so the order is
// stutter_lock_ first, then state_lock_.
bool GameModeEngine::kernel_ac_session() const {
  std::lock_guard g(state_lock_);
  if (!active_game_pid_ || !active_profile_.is_object()) return false;
  auto ac = active_profile_.find("anticheat");
  if (ac == active_profile_.end() || !ac->is_object()) return false;
  auto kernel = ac->find("kernel_anticheat");
  return kernel != ac->end() && *kernel == Json(true);
}

// Works in three steps: pick the watch and sample under the stutter lock, take the lock again and
// check that nothing changed before observing, then react with no lock held.
void GameModeEngine::stutter_tick(const std::optional<PassProcesses>& procs) {
  std::shared_ptr<sw::SessionWatch> watch;
  std::string session;
  std::uint32_t game = 0;
  std::uint64_t generation = 0;
  sw::StutterReading reading;
  {
    std::lock_guard g(stutter_lock_);
    std::optional<std::uint32_t> pid;
    std::optional<std::string> name, session_id;
    {
      // Copied under one lock, so pid, name and session id belong to the same moment.
      std::lock_guard s(state_lock_);
      pid = active_game_pid_;
      name = active_game_name_;
      session_id = session_id_;
    }
    if (!pid || !session_id || !kernel_ac_session()) return;
    // A new session id gets a fresh watch, while an existing sampler is kept.
    if (!stutter_ || stutter_->session_id() != *session_id)
      stutter_ = std::make_shared<sw::SessionWatch>(name.value_or(""), *session_id);
    // A sampler that cannot be made or read costs this pass only; the next pass tries again.
    try {
      if (!stutter_sampler_)
        stutter_sampler_ =
            services_.stutter_sampler ? services_.stutter_sampler() : std::make_shared<sw::StutterSampler>();
      watch = stutter_;
      session = *session_id;
      game = *pid;
      // Taken before the sample, so a watcher stopped or restarted while sampling shows up as a
      // different generation below.
      generation = watch_generation();
      reading = stutter_sampler_->sample();
    } catch (const std::exception& e) {
      stutter_log(Level::debug, std::string("stutter watch sample failed: ") + e.what());
      return;
    }
  }
  std::vector<sw::WatchEvent> events;
  {
    std::lock_guard g(stutter_lock_);
    bool watching = false;
    {
      std::lock_guard w(watch_lock_);
      watching = watching_ && watch_generation_ == generation;
    }
    std::optional<std::uint32_t> pid;
    std::optional<std::string> session_id;
    {
      std::lock_guard s(state_lock_);
      pid = active_game_pid_;
      session_id = session_id_;
    }
    // The reading is dropped if the session moved on meanwhile. If the game ended during the
    // sample, pid is empty, which never equals game.
    if (stutter_ != watch || !watching || session_id != session || pid != game) return;
    events = watch->observe(reading.to_json());
  }
  // A reading without a positive timestamp is dated with the current wall time.
  const double now = reading.ts > 0 ? reading.ts : stutter_wall_now();
  for (const sw::WatchEvent& event : events)
    for (const std::string& action : sw::actions_for(event.new_signals))
      stutter_react_once(watch, event.moment, action, now, procs);
}

// Once an action is due, each path for the two known actions notes an outcome on the moment; an
// unknown action that passes the checks leaves no note.
void GameModeEngine::stutter_react_once(const std::shared_ptr<sw::SessionWatch>& watch,
                                        const std::shared_ptr<sw::StutterMoment>& moment,
                                        const std::string& action, double now,
                                        const std::optional<PassProcesses>& procs) {
  if (!watch->due(action, now)) return;
  // Read before the switches, so the generation given to the gate is not newer than the answers
  // they gave.
  const gate::Generation generation = gate::generation();
  if (!stutter_react_.load()) {
    watch->note_reaction(moment, action, "off", now);
    return;
  }
  // A situational recall owns the background apps while it runs.
  if (situational_recall_active() || !auto_mutations_allowed()) {
    watch->note_reaction(moment, action, "not_allowed", now);
    return;
  }
  // Nothing is trimmed here: the runtime is only told of game activity, and the outcome is noted
  // as deferred.
  if (action == "trim_memory") {
    try {
      (void)process::memory_preparation_runtime::note_game_activity("stutter");
      watch->note_reaction(moment, action, "deferred", now);
    } catch (const std::exception& e) {
      stutter_log(Level::warning, std::string("Memory preparation deferral failed: ") + e.what());
      watch->note_reaction(moment, action, "failed", now);
    }
    return;
  }
  if (action != "lower_background") return;
  try {
    // The last callable reads the switch and the permission afresh, since either can change after
    // the checks above.
    const std::optional<int> lowered = gate::automatic(
        generation, [&] { return lower_busy_background(procs, "likely stutter"); },
        [&] { return stutter_react_.load() && auto_mutations_allowed(); });
    // No result means the gate did not let the pass run; 0 lowered apps reads as nothing, 3 as
    // done.
    const char* outcome = !lowered ? "not_allowed" : *lowered == 0 ? "nothing" : "done";
    watch->note_reaction(moment, action, outcome, now);
  } catch (const std::exception& e) {
    stutter_log(Level::warning, "stutter reaction " + action + " failed: " + e.what());
    watch->note_reaction(moment, action, "failed", now);
  }
}

// Takes both objects out under the lock, so a later tick cannot reach them. A second call finds
// neither and leaves stutter_last_ as it was.
void GameModeEngine::finish_stutter_watch() {
  std::shared_ptr<sw::StutterSampler> sampler;
  {
    std::lock_guard g(stutter_lock_);
    std::shared_ptr<sw::SessionWatch> watch = std::move(stutter_);
    sampler = std::move(stutter_sampler_);
    stutter_.reset();
    stutter_sampler_.reset();
    if (watch) {
      // Closed before the snapshot, so stutter_last_ keeps the session in its closed state.
      watch->close();
      stutter_last_ = watch->snapshot();
    }
  }
  if (!sampler) return;
  try {
    sampler->close();
  } catch (...) {
    // Closing only forgets the previous CPU times.
  }
}

Json GameModeEngine::stutter_status() const {
  std::lock_guard g(stutter_lock_);
  std::optional<Json> live;
  if (stutter_) live = stutter_->snapshot();
  const bool kernel = kernel_ac_session();
  // The running session wins over the last finished one. With neither, game and session are left
  // out and moments is an empty array.
  const std::optional<Json> shown = live ? live : stutter_last_;
  Json out{{"label", sw::LABEL},
           {"react", stutter_react_.load()},
           {"active", stutter_ != nullptr},
           {"kernel_game_running", kernel}};
  if (shown) {
    out["game"] = shown->value("game", Json(""));
    out["session"] = *shown;
  }
  out["moments"] = shown ? shown->value("moments", Json::array()) : Json::array();
  out["frame_data"] = false;
  out["source"] = sw::SOURCE;
  return out;
}

}  // namespace tavrin::game::game_mode
