// The situational tick of a live session: when every gate allows it, recall
// a previously measured adjustment for the workload running now (pause one
// background app through the owned pause) and watch that the frame rate does
// not suffer; end the recall after two slower windows (holding that
// adjustment for a day), after 120 s, or when a gate or the workload changes.
//
// The gates need a coverage-qualified frame window, which the collectors of
// this system never produce, so in this system every tick ends in
// observation only; the machinery stays built and is tested with opened
// gates. The tick never raises to the watcher: an error reads as a closed
// gate, a skipped candidate or a failed pause.
#include <cmath>
#include <exception>
#include <limits>

#include "capture/capture_evidence.h"
#include "capture/fps_scorer.h"
#include "core/log_hook.h"
#include "core/text.h"
#include "game/game_mode.h"
#include "observe/anticheat.h"
#include "observe/capture_policy.h"
#include "process/process_catalogs.h"
#include "process/process_control.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"

namespace tavrin::game::game_mode {

namespace pf = platform;
namespace pc = process::process_control;
using core::log_hook::Level;

namespace {

// The texts below go out twice where they are used: as the runtime's reason and as the text of the
// recorded event.
constexpr const char* kObservationOnly =
    "Observation only: current permissions or context do not allow changes";
constexpr const char* kApplied = "Applied a previously measured adjustment for this workload";
constexpr const char* kHeld = "Stopped recall after two slower windows; held this adjustment for 24 hours";
constexpr const char* kReturned = "Returned background app to its original state";
constexpr const char* kRecoveryPending = "Recovery pending: background app could not be resumed";
// Measured on the monotonic clock from the start of the pause, while the 180 s spacing below
// counts from the moment a recall was released, not from when it began.
constexpr double kRecallMaxS = 120.0;
constexpr double kRecallSpacingS = 180.0;
constexpr double kContextFreshS = 15.0;
// A window is slower when its fps_p1 falls below 85 % of the baseline taken at the start: with a
// baseline of 60 the limit is 51, so 50 counts and 51 does not.
constexpr double kSlowerFactor = 0.85;
constexpr double kJudgeDelayS = 5.0;
constexpr int kSlowerWindows = 2;
constexpr std::size_t kMaxCandidates = 16;
constexpr double kCollectorRestartS = 30.0;
// Compared for exact equality with the collector's state string, so the wording must stay
// identical to what the collector reports.
constexpr const char* kCpuBudgetPaused = "paused for CPU budget";
// FILETIME ticks of 1970-01-01.
constexpr std::int64_t kUnixEpochTicks = 116444736000000000;

// Durations use this clock, which a change of the system time does not move; the wall clock below
// is for values compared with recorded timestamps such as start_ts and checked_at.
double recall_mono_now() { return static_cast<double>(pf::clock().monotonic_ns()) / 1e9; }
double recall_wall_now() { return static_cast<double>(pf::clock().wall_ns()) / 1e9; }

// A missing key, a value that is no number, NaN and infinity all come back empty, so callers
// handle one case of "no usable value" and their comparisons never see NaN.
std::optional<double> recall_number(const Json& record, const char* key) {
  if (!record.is_object()) return std::nullopt;
  const auto it = record.find(key);
  if (it == record.end() || !it->is_number() || it->is_boolean()) return std::nullopt;
  const double v = it->get<double>();
  return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
}

}  // namespace

void GameModeEngine::set_recall_runtime_source(RecallRuntimeSource source) {
  std::lock_guard g(learning_lock_);
  recall_source_ = std::move(source);
}

// An empty function means no measurement blocks the gates.
void GameModeEngine::set_measurement_running(std::function<bool()> running) {
  std::lock_guard g(learning_lock_);
  measurement_running_ = std::move(running);
}

// While set, the function replaces the whole gate check, including the re-check; an empty one
// brings the built-in check back.
void GameModeEngine::set_situational_gates_for_testing(std::function<bool(bool)> gates) {
  std::lock_guard g(learning_lock_);
  gates_for_testing_ = std::move(gates);
}

// Copies the source under learning_lock_ and calls it after the lock is released, so a source may
// use engine methods that take that lock. An exception becomes a null runtime, which closes the
// gates and ends the tick without a step.
std::shared_ptr<SituationRecallRuntime> GameModeEngine::recall_runtime() const {
  RecallRuntimeSource source;
  {
    std::lock_guard g(learning_lock_);
    source = recall_source_;
  }
  try {
    // The session's own runtime unless a test put another in its place.
    if (!source) return std::dynamic_pointer_cast<SituationRecallRuntime>(situation_runtime());
    return source();
  } catch (...) {
    return nullptr;
  }
}

// Asked by the ProBalance pass before it lowers anything. No runtime means no recall, but an error
// while reading it answers true: when in doubt, ProBalance leaves the background apps alone.
bool GameModeEngine::situational_recall_active() const {
  const std::shared_ptr<SituationRecallRuntime> rt = recall_runtime();
  if (!rt) return false;
  try {
    std::lock_guard runtime(rt->recall_lock());
    return !rt->recall().is_null();
  } catch (...) {
    return true;
  }
}

int GameModeEngine::situational_applied() const {
  std::lock_guard g(state_lock_);
  return situational_applied_;
}

int GameModeEngine::apply_situational_mitigations(const std::string&, std::uint32_t) { return 0; }

bool GameModeEngine::record_probe_pair(const Json&) { return false; }

void GameModeEngine::probe_tick(const PassProcesses&) {
  // The probe slot is always empty in this system.
}

// The test function is copied out and called without learning_lock_ held. An exception from either
// path counts as a closed gate.
bool GameModeEngine::situational_gates(bool recheck_context) {
  try {
    std::function<bool(bool)> override_gates;
    {
      std::lock_guard g(learning_lock_);
      override_gates = gates_for_testing_;
    }
    if (override_gates) return override_gates(recheck_context);
    return situational_gates_checked(recall_runtime(), recheck_context);
  } catch (...) {
    return false;
  }
}

// Runs the cheap engine checks first, then ties the runtime's facts to the live game process, then
// checks the window, the collector, the context and the capture policy. The first failure closes
// the gate. The caller must not hold learning_lock_, watch_lock_ or the runtime's lock, since each
// is taken here for a short block.
bool GameModeEngine::situational_gates_checked(const std::shared_ptr<SituationRecallRuntime>& rt,
                                               bool recheck_context) {
  if (!rt) return false;
  const std::shared_ptr<SituationLearner> situ = situational();
  if (!situ || !situ->enabled() || !auto_mutations_allowed() || !capture::fps_scorer::audit_opt_in() ||
      !probe_allowed())
    return false;
  {
    std::lock_guard w(watch_lock_);
    // No running game or a second one closes the gate; exactly one must be counted.
    if (running_game_count_ != 1) return false;
  }
  std::function<bool()> measuring;
  {
    std::lock_guard g(learning_lock_);
    // Copied under the lock and called outside it, so the callback cannot block on learning_lock_.
    measuring = measurement_running_;
  }
  if (measuring && measuring()) return false;
  const std::optional<std::uint32_t> pid = active_game_pid();
  const std::optional<std::string> game = active_game_name();
  if (!pid || !game) return false;

  // The runtime's facts under its lock; the checks that reach process
  // control run outside it.
  std::uint32_t rt_pid = 0;
  std::optional<double> rt_created;
  std::string rt_game;
  Json window, collector, context, policy;
  {
    // One lock for all seven reads, so the process, window, context and policy belong to the same
    // moment of the runtime.
    std::lock_guard runtime(rt->recall_lock());
    rt_pid = rt->recall_pid();
    rt_created = rt->recall_created();
    rt_game = rt->recall_game();
    window = rt->latest_window();
    collector = rt->collector_state();
    context = rt->context_state();
    policy = rt->policy();
  }
  // Windows reuses process ids, so an equal pid is not enough: the creation time must match as
  // well. It is compared exactly, so both sides have to come from the same unit and conversion.
  if (*pid != rt_pid || !rt_created) return false;
  const Json identity = pc::operations().identify(Json(*pid));
  const std::optional<double> live_created = recall_number(identity, "create_time");
  if (!live_created || *live_created != *rt_created) return false;

  // Only a window whose event clock was validated counts; this system's
  // collectors never mark one, so the gate stays closed here.
  if (!capture::is_coverage_qualified(window)) return false;

  if (!collector.is_object() || collector.value("state", Json()) != Json("collecting")) return false;
  if (!context.is_object() || context.value("ready", Json()) != Json(true)) return false;
  const std::optional<double> checked = recall_number(context, "checked_at");
  // A check 10 s old passes and one 16 s old fails. A timestamp in the future, as after the system
  // clock was set back, gives a negative age and fails too.
  const double age = checked ? recall_wall_now() - *checked : -1.0;
  if (!checked || age < 0.0 || age > kContextFreshS) return false;

  const auto [verified, why] = observe::verify_capture_policy(policy);
  (void)why;
  // The comparisons want explicit values: a policy without kernel_anticheat yields null, which is
  // not false, and closes the gate just as true would.
  if (!verified || !policy.is_object() || policy.value("allowed", Json()) != Json(true) ||
      policy.value("kernel_anticheat", Json()) != Json(false) || observe::is_supervised_policy(policy))
    return false;
  // The policy must have been issued for this very process. The name is compared with the
  // lowercased game name, so the target has to store it in lower case. is_object() has to stand
  // before target.value(), which throws on anything but an object.
  const Json target = policy.value("target", Json());
  if (recall_number(target, "pid") != std::optional<double>(static_cast<double>(rt_pid)) ||
      recall_number(target, "created") != rt_created || !target.is_object() ||
      target.value("name", Json()) != Json(core::text::lower(rt_game)))
    return false;

  if (!pc::action_allowed(*game, "priority").allowed) return false;
  // The fresh re-check of the executable's context is not part of this
  // build's collectors: a re-check fails closed.
  if (recheck_context) return false;
  return true;
}

// Asks whether a candidate chosen earlier still fits the present: context and scenario of a fresh
// binding must equal those stored in expected_binding, while other fields of the binding may
// differ. The built-in gates refuse a re-check, so true is possible only with gates set for
// testing.
bool GameModeEngine::situational_pause_allowed(const Json& candidate) {
  try {
    if (!situational_gates(true)) return false;
    const std::shared_ptr<SituationRecallRuntime> rt = recall_runtime();
    if (!rt) return false;
    Json binding;
    {
      std::lock_guard runtime(rt->recall_lock());
      binding = rt->binding(recall_wall_now(), 2);
    }
    const Json expected = candidate.value("expected_binding", Json());
    return binding.is_object() && expected.is_object() &&
           binding.value("context", Json()) == expected.value("context", Json()) &&
           binding.value("scenario", Json()) == expected.value("scenario", Json());
  } catch (...) {
    return false;
  }
}

// Turns the process list into records that probe_set_suspended can act on. A process must be on
// the user's suspend list and pass every exclusion; the order of the list is kept, which later
// decides between several good candidates.
std::vector<Json> GameModeEngine::situational_candidates(const PassProcesses& procs) {
  std::vector<Json> out;
  const std::shared_ptr<SituationRecallRuntime> rt = recall_runtime();
  if (!rt) return out;
  std::set<std::string> listed;
  for (const std::string& name : suspend_list()) listed.insert(core::text::lower(name));
  std::set<std::uint32_t> paused;
  {
    // Collects the pids that are paused already, so a recall never claims, and later resumes, a
    // pause that something else set.
    std::lock_guard g(suspend_lock_);
    for (const Json& row : suspended_pids_)
      if (row.contains("pid") && row["pid"].is_number_unsigned())
        paused.insert(row["pid"].get<std::uint32_t>());
  }
  const std::optional<std::uint32_t> game_pid = active_game_pid();
  std::uint32_t own_pid = 0;
  try {
    // If this fails, own_pid stays 0 and the comparison below excludes pid 0 alone.
    own_pid = pf::processes().current_process_id();
  } catch (...) {
  }
  Json binding;
  {
    std::lock_guard runtime(rt->recall_lock());
    // Taken once and stored in each candidate, so that all of them are judged against the same
    // context and scenario.
    binding = rt->binding(recall_wall_now(), 2);
  }
  for (const PassProcess& p : procs) {
    if (out.size() >= kMaxCandidates) break;
    try {
      const std::string lower = core::text::lower(p.name);
      if (!listed.count(lower) || pc::is_protected_name(p.name) || process::NEVER_SUSPEND.count(lower))
        continue;
      if (paused.count(p.pid) || p.pid == game_pid || p.pid == own_pid) continue;
      if (observe::is_anticheat_name(lower)) continue;
      if (!pc::action_allowed(p.name, "probe").allowed) continue;
      // Without a creation time the record could not tell this process from a later one with the
      // same pid.
      if (!p.created) continue;
      // Converts 100 ns ticks since 1601 to Unix seconds: 116444736015000000 less the epoch leaves
      // 15000000 ticks, which is 1.5 s.
      const double create_time = static_cast<double>(*p.created - kUnixEpochTicks) / 1e7;
      out.push_back(Json{{"name", p.name},
                         {"pid", p.pid},
                         {"situational", true},
                         {"expected_binding", binding},
                         {"create_time", create_time},
                         {"initially_suspended", false}});
    } catch (...) {
      // A process that cannot be judged is no candidate.
    }
  }
  return out;
}

// Resumes the paused app and only then clears the recall. True means that nothing is left paused
// by it, also when there was no recall; false means the recall is still on record. The caller must
// not hold the runtime's lock, which is taken here twice, with the resume between the two.
bool GameModeEngine::release_situational_recall(const std::string& reason) {
  const std::shared_ptr<SituationRecallRuntime> rt = recall_runtime();
  if (!rt) return true;
  Json recall;
  {
    std::lock_guard runtime(rt->recall_lock());
    recall = rt->recall();
  }
  if (!recall.is_object()) return true;
  const Json candidate = recall.value("candidate", Json());
  const std::string app = candidate.value("name", std::string());
  bool resumed = false;
  try {
    resumed = probe_set_suspended(candidate, false);
  } catch (...) {
    resumed = false;
  }
  std::lock_guard runtime(rt->recall_lock());
  // The recall is kept on failure: a later tick can then try the release again, and
  // situational_recall_active goes on holding ProBalance back.
  if (!resumed) {
    rt->set_reason(kRecoveryPending);
    rt->record_event("recovery_pending", kRecoveryPending, Json{{"app", app}, {"verified", false}});
    return false;
  }
  rt->set_recall(nullptr);
  // The 180 s spacing starts here, so a recall that ran its full 120 s is still followed by the
  // whole pause.
  rt->set_last_recall(recall_mono_now());
  rt->set_reason(reason);
  rt->record_event("restored", reason, Json{{"app", app}, {"verified", true}});
  return true;
}

// Starts the frame collector again when it is not running. True covers both a start and the cases
// with nothing to do; false means the session changed underneath, and the tick stops. Without a
// session it returns true, so a runtime supplied by a test still gets its tick.
bool GameModeEngine::situational_collector_upkeep() {
  const std::shared_ptr<SituationSession> session = situation_runtime();
  if (!session) return true;
  const std::shared_ptr<SituationLearner> situ = situational();
  // A periodic worker started while recording was off: stopped now, so the
  // next start runs the collector. A worker that already runs the collector
  // is never touched here, however recently it started.
  if (situ && situ->enabled()) (void)stop_periodic_frame_health();
  const Json collector = session->collector();
  const Json state = collector.is_object() ? collector.value("state", Json()) : Json();
  // The CPU guard's pause holds for the rest of the play session.
  if (state.is_string() && state.get<std::string>() == kCpuBudgetPaused) return true;
  std::optional<double> last_start, last_end;
  bool starting = false;
  {
    // PUBLICATION_LOCK comes before state_lock_ at each place here that needs both; taking them
    // the other way round could deadlock.
    std::lock_guard publication(capture::PUBLICATION_LOCK);
    std::lock_guard g(state_lock_);
    starting = fh_starting_;
    last_start = last_collector_start_;
    last_end = last_collector_end_;
  }
  if (starting || frame_health_alive()) return true;
  // No sooner than 30 s after the last start and after the last worker ended.
  const double now = recall_mono_now();
  // With a start at 100 s and an end at 110 s, a restart has to wait until 140 s. An empty time
  // sets no limit.
  for (const std::optional<double>& at : {last_start, last_end})
    if (at && now - *at < kCollectorRestartS) return true;
  // The session must still be the engine's, before and after the permission
  // is minted.
  auto current = [&](std::uint64_t& generation, std::optional<std::string>& sid) {
    // Fills both outputs even when it returns false. The caller compares them across two calls,
    // which catches a session that was stopped and begun anew in between, although each call alone
    // would succeed.
    std::lock_guard publication(capture::PUBLICATION_LOCK);
    std::lock_guard g(state_lock_);
    generation = watch_generation_.load();
    sid = session_id_;
    return watching_.load() && situation_runtime_ == session && session_id_ == session->session_id() &&
           active_game_pid_ == session->pid();
  };
  std::uint64_t before = 0, after = 0;
  std::optional<std::string> sid_before, sid_after;
  if (!current(before, sid_before)) return false;
  {
    // A refused start waits its 30 s as well.
    std::lock_guard publication(capture::PUBLICATION_LOCK);
    std::lock_guard g(state_lock_);
    last_collector_start_ = now;
  }
  // Called without the locks, so the session may change meanwhile; the second check keeps a policy
  // for the old game from starting a collector.
  const Json policy = observe::capture_policy_for_target(session->game(), Json(session->pid()));
  if (!current(after, sid_after) || after != before || sid_after != sid_before) return false;
  start_frame_health(session->game(), policy);
  return true;
}

// With a recall on record, the tick judges it and keeps or releases it; without one, it looks for
// an app to pause. One tick never does both, so a new recall begins at the earliest on a later
// tick.
RecallStep GameModeEngine::situational_tick(const PassProcesses& procs) {
  try {
    if (!situational_collector_upkeep()) return RecallStep::no_runtime;
    const std::shared_ptr<SituationRecallRuntime> rt = recall_runtime();
    if (!rt) return RecallStep::no_runtime;
    // Both clocks are read once, so started_at and started_monotonic of a new recall describe the
    // same moment, although the pause itself takes time.
    const double now_wall = recall_wall_now();
    const double now_mono = recall_mono_now();
    Json binding, recall;
    {
      std::lock_guard runtime(rt->recall_lock());
      binding = rt->binding(now_wall, 2);
      recall = rt->recall();
    }
    // Evaluated with the runtime's lock released, because the gate check takes it itself.
    const bool gates = situational_gates(false);
    const std::string game = active_game_name().value_or("");

    if (recall.is_object()) {
      const Json candidate = recall.value("candidate", Json());
      const std::string app = candidate.value("name", std::string());
      const bool matches = binding.is_object() &&
                           binding.value("context", Json()) == recall.value("context", Json()) &&
                           binding.value("scenario", Json()) == recall.value("scenario", Json());
      bool allowed = false;
      try {
        // The list is read again on each tick: taking the app off it, or a denied permission, ends
        // the pause.
        bool listed = false;
        for (const std::string& name : suspend_list())
          if (core::text::lower(name) == core::text::lower(app)) listed = true;
        allowed = listed && pc::action_allowed(app, "suspend").allowed;
      } catch (...) {
        allowed = false;
      }
      bool slower_twice = false;
      {
        std::lock_guard runtime(rt->recall_lock());
        // Each capture is judged once, and only if it began at least 5 s after the recall: for a
        // start at 1000, a window from 1005 counts and one from 1004 does not. Frames from before
        // the pause took hold thus stay out.
        const Json window = rt->latest_window();
        const Json capture_id = window.is_object() ? window.value("capture_id", Json()) : Json();
        const std::optional<double> start = recall_number(window, "start_ts");
        const std::optional<double> started_at = recall_number(recall, "started_at");
        if (matches && !capture_id.is_null() && capture_id != recall.value("last_capture", Json()) && start &&
            started_at && *start >= *started_at + kJudgeDelayS) {
          const std::optional<double> low = recall_number(window, "fps_p1");
          const double baseline = recall_number(recall, "baseline_fps").value_or(0.0);
          // A baseline of 0, stored when no reading existed, can never be undercut, so such a
          // recall ends by time, gates or workload alone. A window without fps_p1 counts as not
          // slower.
          const bool slower = low && *low >= 0.001 && *low < kSlowerFactor * baseline;
          const int before = static_cast<int>(recall_number(recall, "regressed_windows").value_or(0.0));
          recall["last_capture"] = capture_id;
          // The slow windows must follow each other: slow, good, slow leaves the count at 1. The
          // changed record is written back below, since the next tick starts from the runtime's
          // copy.
          recall["regressed_windows"] = slower ? before + 1 : 0;
          rt->set_recall(recall);
          slower_twice = slower && before + 1 >= kSlowerWindows;
        }
      }
      if (slower_twice) {
        // The hold is entered before the release, and its failure is only logged: the app must be
        // resumed either way. The inner scope frees the lock, which the release needs again.
        try {
          std::lock_guard runtime(rt->recall_lock());
          rt->hold_recall(game, recall.value("context", Json()), recall.value("scenario", Json()), app);
        } catch (const std::exception& e) {
          core::log_hook::emit(Level::warning, "game_mode", std::string("Recall hold failed: ") + e.what());
        }
        return release_situational_recall(kHeld) ? RecallStep::held : RecallStep::recovery_pending;
      }
      // A recall without a readable start time is released at once, as its age could not be
      // limited. Started at 500, it is kept at 619 and returned at 620.
      const std::optional<double> started = recall_number(recall, "started_monotonic");
      if (!gates || !matches || !allowed || !started || now_mono - *started >= kRecallMaxS)
        return release_situational_recall(kReturned) ? RecallStep::returned : RecallStep::recovery_pending;
      return RecallStep::kept;
    }

    double last_recall = -std::numeric_limits<double>::infinity();
    {
      std::lock_guard runtime(rt->recall_lock());
      last_recall = rt->last_recall();
    }
    if (!gates) {
      std::lock_guard runtime(rt->recall_lock());
      rt->set_reason(kObservationOnly);
      rt->record_event("skipped", kObservationOnly, Json::object());
      return RecallStep::observing;
    }
    if (!binding.is_object() || now_mono - last_recall < kRecallSpacingS) return RecallStep::waiting;
    {
      std::lock_guard runtime(rt->recall_lock());
      // One decision per window: its end is stored before the candidates are looked at, so a tick
      // that finds none, or whose pause fails, waits for a new window instead of trying again on
      // the same data.
      const std::optional<double> current = rt->current_end();
      if (current == rt->last_decision_window()) return RecallStep::waiting;
      rt->set_last_decision_window(current);
    }

    const std::vector<Json> candidates = situational_candidates(procs);
    Json evidence = Json::array();
    std::optional<std::size_t> chosen;
    {
      std::lock_guard runtime(rt->recall_lock());
      // Goes on after a choice has been made, so the evidence lists every verdict obtained. The
      // first candidate with a measured improvement and no block wins; an absent
      // recall_blocked_until reads as null, which means not blocked.
      for (std::size_t i = 0; i < candidates.size(); ++i) {
        const std::string app = candidates[i].value("name", std::string());
        Json verdict;
        try {
          verdict = rt->verdict(game, binding.value("context", Json()), binding.value("scenario", Json()),
                                core::text::lower(app));
        } catch (...) {
          continue;
        }
        if (!verdict.is_object()) continue;
        verdict["name"] = app;
        if (!chosen && verdict.value("verdict", Json()) == Json("measured_improvement") &&
            verdict.value("recall_blocked_until", Json()).is_null())
          chosen = i;
        evidence.push_back(std::move(verdict));
      }
      rt->set_evidence(evidence);
    }
    if (!chosen) return RecallStep::no_candidate;
    const Json& candidate = candidates[*chosen];
    // Looked up by name because evidence omits candidates without a verdict, so its positions need
    // not match those of candidates.
    Json justified;
    for (const Json& v : evidence)
      if (v.value("name", Json()) == candidate.value("name", Json())) justified = v;
    // The pause comes before any record of it and runs without the runtime's lock. If it fails, no
    // recall is stored and none is counted.
    if (!probe_set_suspended(candidate, true)) return RecallStep::pause_failed;

    double baseline = 0.0;
    // Held to the end of the function, so readers see the recall, its reason and its event
    // together. state_lock_ is taken inside it; code holding state_lock_ must therefore not wait
    // for this lock.
    std::lock_guard runtime(rt->recall_lock());
    if (const std::optional<double> low = recall_number(rt->latest_window(), "fps_p1")) baseline = *low;
    // Begins as a copy of the binding, which gives the recall the context and scenario that later
    // ticks compare. last_capture and regressed_windows are not set yet and read as null and 0.
    Json started = binding;
    started["candidate"] = candidate;
    started["started_monotonic"] = now_mono;
    started["started_at"] = now_wall;
    started["baseline_fps"] = baseline;
    started["evidence"] = justified;
    rt->set_recall(started);
    {
      std::lock_guard g(state_lock_);
      ++situational_applied_;
    }
    rt->set_reason(kApplied);
    rt->record_event("applied", kApplied,
                     Json{{"app", candidate.value("name", Json())}, {"verdict", justified}});
    return RecallStep::applied;
  } catch (const std::exception& e) {
    core::log_hook::emit(Level::warning, "game_mode", std::string("Situational tick failed: ") + e.what());
    return RecallStep::observing;
  }
}

}  // namespace tavrin::game::game_mode
