// Situational learning of a play session: the session runtime built at each
// session begin, the per-tick observations of the game and its background
// hogs, the join of those observations with the session's frame windows into
// situation rows, the runtime's status for the dashboard and the evidence
// reset. Everything here observes; nothing changes the PC.
//
// Lock order: PUBLICATION_LOCK, then the runtime's own lock, then the
// evidence store's; state_lock_ is a leaf taken after PUBLICATION_LOCK and
// never held while the runtime is called.
#include <algorithm>
#include <cmath>
#include <exception>
#include <set>

#include "capture/capture_evidence.h"
#include "capture/invalid_trial.h"
#include "core/changegate.h"
#include "core/log_hook.h"
#include "core/mode_manager.h"
#include "core/text.h"
#include "core/winexec.h"
#include "game/game_mode.h"
#include "process/process_control.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/system_info.h"

namespace tavrin::game::game_mode {

namespace pf = platform;
namespace pc = process::process_control;
namespace gate = core::changegate;
using core::log_hook::Level;

namespace {

constexpr const char* kSituationalLogger = "game_mode";
constexpr const char* kEvidenceReset = "Learning evidence was reset";
// Serves as a collector state as well as display text: pause_learning_observation compares the
// collector's state with it, so changing the wording in one place only would break that test.
constexpr const char* kPausedForBudget = "paused for CPU budget";
constexpr const char* kNoRuntime = "Start a game to collect workload evidence";
constexpr const char* kRecordingOff = "Situational recording is off.";
constexpr const char* kSessionEnded = "The game session ended. Saved workload history is available below.";
// The leading space is needed because this is appended directly to kSessionEnded.
constexpr const char* kRecoveryStillPending = " Background-app recovery is still pending.";
constexpr const char* kNoActiveGame = "No active game";
constexpr const char* kInstanceChanged = "The active game instance changed; start a new measurement run.";
constexpr const char* kContextUnavailable = "Configuration context unavailable";
// Ends in a colon and a space because active_evidence_context appends the caught exception's text
// to it.
constexpr const char* kMachineUnreadable =
    "The machine configuration could not be read, so this reading has no evidence scope; the pair was "
    "discarded: ";

void situ_log(Level level, std::string message) {
  core::log_hook::emit(level, kSituationalLogger, std::move(message));
}

// Wall time in seconds as a double. Observation bounds are taken from it and compared directly
// with the frame windows' start_ts and end_ts, so both must stay on the same clock and unit.
double situ_wall_now() { return static_cast<double>(pf::clock().wall_ns()) / 1e9; }

// Gives nullopt for a non-number, NaN or infinity, so a missing reading stays distinct from a real
// zero.
std::optional<double> situ_number(const Json& v) {
  if (!capture::number(v)) return std::nullopt;
  const double d = v.get<double>();
  return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
}

bool situ_labelled(const Json& health) { return health == "healthy" || health == "degraded"; }

}  // namespace

// ---- The runtime ---------------------------------------------------------------------------------

std::shared_ptr<SituationSession> GameModeEngine::situation_runtime() const {
  // Copying the shared_ptr under the lock lets the caller use the runtime after the lock is
  // released, and keeps it alive if another session replaces it meanwhile.
  std::lock_guard g(state_lock_);
  return situation_runtime_;
}

std::vector<Json> GameModeEngine::session_situations() const {
  std::lock_guard g(state_lock_);
  return {session_situations_.begin(), session_situations_.end()};
}

// Builds the runtime with no lock held, since begin_session may load the store, and publishes it
// only afterwards. Without an engine or a pid the session simply runs without one.
void GameModeEngine::begin_situation_runtime(const std::string& game, const std::string& sid,
                                             std::optional<std::uint32_t> pid, std::optional<double> created,
                                             const std::optional<Json>& target) {
  const std::shared_ptr<SituationLearner> engine = situational();
  if (!engine || !pid) return;
  std::shared_ptr<SituationSession> runtime;
  try {
    // The first call loads the evidence store (on this thread, once).
    runtime = engine->begin_session(game, sid, *pid, created, target ? *target : Json());
  } catch (const std::exception& e) {
    situ_log(Level::warning, std::string("Situational session runtime unavailable: ") + e.what());
    return;
  }
  std::lock_guard publication(capture::PUBLICATION_LOCK);
  // The session may have changed while begin_session ran. A stale pass or a different session id
  // leaves the member untouched, and the new runtime is released with the local pointer.
  if (pass_stale()) return;
  std::lock_guard g(state_lock_);
  if (session_id_ == sid) situation_runtime_ = std::move(runtime);
}

// ---- Observations --------------------------------------------------------------------------------

std::vector<std::string> GameModeEngine::background_hogs(std::uint32_t game_pid,
                                                         const std::optional<PassProcesses>& procs) const {
  std::vector<std::string> out;
  // Without the pass's snapshot there is no CPU reading of any process, and
  // a process without one counts as idle: none is a hog.
  if (!procs) return out;
  // Readings are divided by the logical processor count to get a share of the whole machine: with
  // 8 processors, a reading of 200 becomes 25. The floor of 1 keeps the division valid if the
  // count comes back as zero or cannot be read.
  std::uint32_t logical = 1;
  try {
    logical = std::max<std::uint32_t>(1, pf::system().get_active_processor_count());
  } catch (...) {
    logical = 1;
  }
  for (const PassProcess& p : *procs) {
    try {
      if (p.name.empty() || p.pid == game_pid || pc::is_protected_name(p.name)) continue;
      const double share = p.cpu_pct && std::isfinite(*p.cpu_pct) ? *p.cpu_pct / logical : 0.0;
      // Each process is judged alone, so two processes of one name are not summed, and a name can
      // appear twice. collect_situation removes such duplicates when it joins.
      if (share >= SITU_HOG_MIN_PCT) out.push_back(p.name);
    } catch (...) {
      // A process that cannot be judged is skipped.
    }
  }
  return out;
}

// Runs once per tick in three steps: append the sample as an observation, feed the runtime its
// pending windows, then turn eligible frame windows into situation rows. The later steps work on a
// copied observation list, so state_lock_ is free while the runtime and the engine are called.
void GameModeEngine::collect_situation(Json sample) {
  const double now = situ_wall_now();
  std::optional<std::string> sid;
  Json observations = Json::array();
  std::shared_ptr<SituationSession> runtime;
  {
    std::lock_guard g(state_lock_);
    sid = session_id_;
    runtime = situation_runtime_;
    Json observation = sample;
    // Each observation starts where the previous one ended, so the kept list has no gaps. Ticks at
    // 100, 102 and 105 give [100,100], [100,102] and [102,105]; the first has no length because
    // nothing earlier was observed.
    observation["start_ts"] = situation_observations_.empty()
                                  ? Json(now)
                                  : situation_observations_.back().value("end_ts", Json(now));
    observation["end_ts"] = now;
    situation_observations_.push_back(std::move(observation));
    while (situation_observations_.size() > MAX_SITUATION_OBSERVATIONS) situation_observations_.pop_front();
    for (const Json& o : situation_observations_) observations.push_back(o);
  }

  // The windows the collector published since the last tick, each joined with
  // these observations; a context change in between drops the rest.
  if (runtime) {
    // take_pending reports the generation its windows belong to. The runtime's lock is taken per
    // window, so the generation has to be compared again each time before observing.
    std::uint64_t generation = 0;
    const std::vector<Json> taken = runtime->take_pending(generation);
    for (const Json& window : taken) {
      std::lock_guard guard(runtime->lock());
      if (runtime->observation_generation() != generation) break;
      (void)runtime->observe(window, observations, now);
    }
  }

  const std::shared_ptr<SituationLearner> engine = situational();
  // Without an engine or a session no row can be made, but the observation stored above remains
  // available to later ticks.
  if (!engine || !sid) return;
  std::set<std::string> joined;
  {
    std::lock_guard g(state_lock_);
    // A working copy, extended below as rows are added, so a capture id that occurs twice in the
    // list is joined once and state_lock_ need not be held during the loop.
    joined = situation_capture_ids_;
  }
  for (const Json& window : eligible_frame_metrics()) {
    const std::string capture_id = window.value("capture_id", std::string());
    if (joined.count(capture_id)) continue;
    const double start = *situ_number(window["start_ts"]);
    const double end = *situ_number(window["end_ts"]);
    // The observations covering the window, which must cover all of it,
    // each with every process's CPU read and none stretched by a slow tick.
    std::vector<const Json*> covering;
    for (const Json& o : observations) {
      const std::optional<double> os = situ_number(o.value("start_ts", Json()));
      const std::optional<double> oe = situ_number(o.value("end_ts", Json()));
      // Strict comparisons leave out an observation that merely touches the window, ending exactly
      // at its start or starting exactly at its end.
      if (os && oe && *os<end&& * oe> start) covering.push_back(&o);
    }
    if (covering.empty()) continue;
    // As the observations are contiguous, checking the first and last is enough to show full
    // coverage. A window of 101 to 104 is covered by [100,102] and [102,105]. One ending at 106 is
    // skipped without recording its id, so a later tick can still join it once an observation
    // reaches that far.
    if (*situ_number((*covering.front())["start_ts"]) > start) continue;
    if (*situ_number((*covering.back())["end_ts"]) < end) continue;
    bool sound = true;
    for (const Json* o : covering)
      sound = sound && o->value("coverage_complete", Json()) == Json(true) &&
              *situ_number((*o)["end_ts"]) - *situ_number((*o)["start_ts"]) <= MAX_OBSERVATION_S;
    if (!sound) continue;

    const std::optional<std::string> health = engine->frame_health(window);
    if (!health || !situ_labelled(Json(*health))) continue;
    // The row starts from the current tick's sample. Only the fields assigned below describe the
    // window itself; other fields keep this tick's values.
    Json join = sample;
    join["health"] = *health;
    join["capture_id"] = capture_id;
    join["session_id"] = *sid;
    join["start_ts"] = window["start_ts"];
    join["end_ts"] = window["end_ts"];
    // The union of the hogs seen in any covering observation. The set removes duplicates and sorts
    // the names, so the order in which processes were listed does not affect the joined record.
    std::set<std::string> hogs;
    for (const Json* o : covering)
      if (const auto it = o->find("hogs"); it != o->end() && it->is_array())
        for (const Json& h : *it)
          if (h.is_string()) hogs.insert(h.get<std::string>());
    join["hogs"] = Json(std::vector<std::string>(hogs.begin(), hogs.end()));
    for (const char* key : {"cpu", "gpu", "ram"}) {
      // Mean weighted by the seconds each observation overlaps the window. For 101 to 104, a cpu
      // of 40 over [100,102] overlaps 1 s and 70 over [102,105] overlaps 2 s, giving (40 + 140) /
      // 3 = 60. A missing reading adds neither value nor weight, and with no readings the field is
      // null, not zero.
      double sum = 0, weight = 0;
      for (const Json* o : covering) {
        const std::optional<double> v = situ_number(o->value(key, Json()));
        const double overlap =
            std::min(end, *situ_number((*o)["end_ts"])) - std::max(start, *situ_number((*o)["start_ts"]));
        if (!v || overlap <= 0) continue;
        sum += *v * overlap;
        weight += overlap;
      }
      join[key] = weight > 0 ? Json(sum / weight) : Json();
    }

    const Json row = engine->fingerprint(join);
    if (!row.is_object() || !situ_labelled(row.value("health", Json()))) continue;
    std::lock_guard publication(capture::PUBLICATION_LOCK);
    std::lock_guard g(state_lock_);
    // The locks were free during the join, so the session may have changed. Every remaining window
    // would carry the same old sid, hence a return and not a continue.
    if (session_id_ != sid) return;
    session_situations_.push_back(row);
    while (session_situations_.size() > MAX_SESSION_SITUATIONS) session_situations_.pop_front();
    situation_capture_ids_.insert(capture_id);
    joined.insert(capture_id);
    // Keeps the id set bounded by rebuilding it from the rows still held. The local joined set is
    // not trimmed, so windows handled earlier in this loop are still recognised.
    if (situation_capture_ids_.size() > MAX_SITUATION_CAPTURE_IDS) {
      situation_capture_ids_.clear();
      for (const Json& kept : session_situations_)
        if (const Json id = kept.value("capture_id", Json()); id.is_string())
          situation_capture_ids_.insert(id.get<std::string>());
    }
  }
}

// Health of the last eligible window. No engine, no window and any exception all give nullopt, so
// a caller cannot tell a failure from missing data.
std::optional<std::string> GameModeEngine::frame_health_hint() const {
  try {
    const std::shared_ptr<SituationLearner> engine = situational();
    if (!engine) return std::nullopt;
    const std::vector<Json> windows = eligible_frame_metrics();
    if (windows.empty()) return std::nullopt;
    return engine->frame_health(windows.back());
  } catch (...) {
    return std::nullopt;
  }
}

// With a sid, acts only if that session is still current, and otherwise returns before
// finish_stutter_watch as well; without one, it acts on whatever session is present. Engine state
// is cleared under the locks first, and the runtime is told after they are released.
void GameModeEngine::pause_learning_observation(const std::string& reason,
                                                const std::optional<std::string>& sid) {
  std::shared_ptr<SituationSession> runtime;
  {
    std::lock_guard publication(capture::PUBLICATION_LOCK);
    {
      std::lock_guard g(state_lock_);
      if (sid && session_id_ != sid) return;
    }
    // state_lock_ is released for this call and taken again below, while PUBLICATION_LOCK stays
    // held throughout. A session change that takes PUBLICATION_LOCK therefore cannot slip in
    // between the check and the clearing.
    signal_frame_health_locked();
    std::lock_guard g(state_lock_);
    frame_health_sample_.reset();
    session_proc_.reset();
    // Dropping the history makes the next observation start at its own timestamp. The paused time
    // is thus never covered, and a window reaching back into it fails the coverage test in
    // collect_situation.
    situation_observations_.clear();
    runtime = situation_runtime_;
  }
  if (runtime) {
    try {
      std::lock_guard guard(runtime->lock());
      // A collector already paused for budget keeps that more specific state. The runtime is
      // invalidated in either case, under the same hold of its lock.
      if (runtime->collector().value("state", Json()) != Json(kPausedForBudget))
        runtime->set_collector(Json{{"state", "paused"}, {"reason", reason}});
      runtime->invalidate(reason);
    } catch (const std::exception& e) {
      situ_log(Level::warning, std::string("Situational observation could not pause: ") + e.what());
    }
  }
  finish_stutter_watch();
}

// ---- Contexts ------------------------------------------------------------------------------------

Json GameModeEngine::situational_context(const std::string& path) {
  // Takes the engine's context and folds the current settings into its key. A context that is not
  // ready, or has no string key, is returned unchanged, and a standard exception becomes a context
  // with ready set to false and the error as its reason.
  try {
    const std::shared_ptr<SituationLearner> engine = situational();
    if (!engine) return Json{{"version", 1}, {"ready", false}, {"reason", kContextUnavailable}};
    const std::optional<std::string> game = active_game_name();
    const std::shared_ptr<SessionLearner> learner = learning();
    const Json environment = learner ? learner->environment() : Json();
    Json context = engine->resolve_context(game.value_or(std::string()), path, environment);
    if (!context.is_object() || context.value("ready", Json()) != Json(true) ||
        !context.value("key", Json()).is_string())
      return context;
    // Lowercased and sorted so that case and order do not alter the key: "Foo.exe, bar.exe" and
    // "BAR.EXE, foo.exe" both become "bar.exe, foo.exe".
    std::vector<std::string> suspend;
    for (const std::string& name : suspend_list()) suspend.push_back(core::text::lower(name));
    std::sort(suspend.begin(), suspend.end());
    const Json profile = active_profile();
    auto profile_field = [&profile](const char* key) {
      return profile.is_object() ? profile.value(key, Json()) : Json();
    };
    // These values are part of the evidence key, so measurements taken under different settings
    // are kept apart. Adding, removing or renaming a field here changes the digest input for every
    // context, and evidence keyed before such a change would no longer match.
    const Json settings{{"_pin_affinity", pin_affinity()},
                        {"_probalance", probalance()},
                        {"_suspend_enabled", suspend_enabled()},
                        {"_trim_on_launch", trim_on_launch()},
                        {"_auto_optimize", false},
                        {"_smoothness_enabled", smoothness_enabled()},
                        {"suspend_list", suspend},
                        {"mode", core::mode_manager::mode()},
                        {"profile",
                         {{"bias", profile_field("bias")},
                          {"affinity", profile_field("affinity")},
                          {"touch_process", profile_field("touch_process")}}}};
    context["key"] = engine->digest(Json::array({context["key"], settings}));
    return context;
  } catch (const std::exception& e) {
    return Json{{"version", 1}, {"ready", false}, {"reason", e.what()}};
  }
}

// Returns a full key when the context is ready, a "partial:" key when it is not, or a null key
// with a reason when there is no usable target. An unreadable machine environment is the
// exception: it throws ContextChanged, so callers must handle that too.
Json GameModeEngine::active_evidence_context() {
  std::optional<std::uint32_t> pid;
  std::optional<std::string> game, sid;
  Json session_target;
  {
    // Pid, game, session and target are read under one hold of the locks so that they describe the
    // same moment.
    std::lock_guard publication(capture::PUBLICATION_LOCK);
    std::lock_guard g(state_lock_);
    pid = active_game_pid_;
    game = active_game_name_;
    sid = session_id_;
    if (session_target_) session_target = *session_target_;
  }
  if (!pid || !game)
    return Json{{"key", nullptr}, {"partial", true}, {"reason", kNoActiveGame}, {"game", nullptr}};
  const Json sid_json = sid ? Json(*sid) : Json();
  auto keyless = [&](const std::string& reason) {
    return Json{{"key", nullptr}, {"partial", true},   {"reason", reason},
                {"game", *game},  {"target", nullptr}, {"session_id", sid_json}};
  };

  Json target, context;
  try {
    // The process is identified afresh and compared with the target stored for the session. The
    // creation time is included because a pid can be reused by a later process.
    const Json id = pc::operations().identify(Json(*pid));
    target = Json{{"pid", *pid},
                  {"created", id.at("create_time")},
                  {"name", core::text::lower(id.at("name").get<std::string>())},
                  {"path", id.at("path")}};
    if (!sid || !capture::same_target(target, session_target)) return keyless(kInstanceChanged);
    context = situational_context(target["path"].get<std::string>());
  } catch (const std::exception& e) {
    return keyless(e.what());
  }
  if (context.is_object() && context.value("ready", Json()) == Json(true) &&
      context.value("key", Json()).is_string())
    return Json{{"key", context["key"]}, {"partial", false}, {"reason", nullptr},
                {"game", *game},         {"target", target}, {"session_id", *sid}};

  // No ready context: a partial key of the game, the machine and the
  // executable, which the observation-only rule recognises by its prefix.
  Json image;
  // Path, size and last write time identify the executable, so an updated game file gets a
  // different partial key. If they cannot be read the image is null, and the key is still built
  // from the game and environment.
  try {
    const std::string path = target["path"].get<std::string>();
    const std::string real = core::winexec::canonical(path);
    const auto attributes = pf::files().get_file_attributes(path);
    if (!real.empty() && attributes.ok())
      image = Json::array(
          {real, attributes.value.size, pf::filetime_to_unix_ns(attributes.value.last_write_time)});
  } catch (...) {
    image = Json();
  }
  Json environment;
  try {
    const std::shared_ptr<SessionLearner> learner = learning();
    if (!learner) throw std::runtime_error("no learning engine is attached");
    environment = learner->environment();
  } catch (const std::exception& e) {
    throw capture::ContextChanged(std::string(kMachineUnreadable) + e.what());
  }
  std::string key;
  try {
    const std::shared_ptr<SituationLearner> engine = situational();
    if (!engine) throw std::runtime_error("no situation engine is attached");
    // The game name is lowercased only for the digest; the returned context keeps its original
    // case.
    key = std::string("partial:") +
          engine->digest(
              Json{{"game", core::text::lower(*game)}, {"environment", environment}, {"image", image}});
  } catch (const std::exception& e) {
    return keyless(e.what());
  }
  const Json why = context.is_object() ? context.value("reason", Json()) : Json();
  return Json{
      {"key", key},    {"partial", true},  {"reason", why.is_string() ? why : Json(kContextUnavailable)},
      {"game", *game}, {"target", target}, {"session_id", *sid}};
}

// ---- Status and reset ----------------------------------------------------------------------------

Json GameModeEngine::situational_runtime_status() {
  // Reports the runtime's own status while its session is live and recording is on. Otherwise the
  // same status is returned with its live fields overwritten, which leaves the remaining fields
  // readable after the game ends.
  std::shared_ptr<SituationSession> runtime;
  bool live = false;
  {
    std::lock_guard publication(capture::PUBLICATION_LOCK);
    std::lock_guard g(state_lock_);
    runtime = situation_runtime_;
    // Live means the engine is watching and both session id and pid still match the runtime, so a
    // runtime left from an earlier session is reported as ended.
    live = runtime && watching_.load() && session_id_ == runtime->session_id() &&
           active_game_pid_ == runtime->pid();
  }
  if (!runtime) return Json{{"reason", kNoRuntime}};
  Json out = runtime->status();
  const std::shared_ptr<SituationLearner> engine = situational();
  const bool recording = engine && engine->enabled();
  if (live && recording) return out;
  // Recording being off takes precedence over the session having ended, and the pending recovery
  // note is added only to the latter.
  std::string why = !recording ? kRecordingOff : kSessionEnded;
  if (recording && !out.value("recall", Json()).is_null()) why += kRecoveryStillPending;
  out["reason"] = why;
  out["collector"] = Json{{"state", recording ? "stopped" : "disabled"}, {"reason", why}};
  out["current"] = nullptr;
  out["stable_windows"] = 0;
  out["evidence"] = Json::array();
  return out;
}

// The work is wrapped by policy_change and invoked at once by the trailing call. Returns true only
// if no step threw and both the resource history and, when an engine exists, the evidence store
// were saved.
bool GameModeEngine::reset_situational_evidence() {
  return gate::policy_change([this] {
    std::shared_ptr<SituationSession> runtime;
    {
      std::lock_guard publication(capture::PUBLICATION_LOCK);
      std::lock_guard g(state_lock_);
      ++intervention_generation_;
      runtime = situation_runtime_;
    }
    bool saved = true;
    try {
      // A runtime is optional here: stored evidence can be reset with no game session present.
      if (runtime) runtime->reset_evidence(kEvidenceReset);
      (void)release_situational_recall(kEvidenceReset);
      const std::shared_ptr<SituationLearner> engine = situational();
      {
        std::lock_guard g(state_lock_);
        // The joined capture ids stay: a window from before the reset never
        // comes back as a row.
        session_situations_.clear();
      }
      // The resource history is cleared and saved first, then the store.
      const bool resources_saved = reset_resource_evidence(kEvidenceReset);
      // The store is cleared even when saving the resource history failed; that failure only turns
      // the result false.
      if (engine) {
        engine->clear_evidence();
        saved = engine->flush_evidence();
      }
      saved = saved && resources_saved;
    } catch (const std::exception& e) {
      situ_log(Level::warning, std::string("Situational evidence reset failed: ") + e.what());
      // Steps completed before the exception are not rolled back, so false can mean a partly
      // finished reset.
      saved = false;
    }
    return saved;
  })();
}

}  // namespace tavrin::game::game_mode
