// Game mode's privileged steps for a play session: the program's own timer
// request, the system-wide timer switch and the multimedia class scheduler
// (MMCSS) profile, each answering an honest step record. Writability is
// probed, never assumed from elevation: a key this process may not write reads
// "needs_admin", an undecidable probe "unknown", and neither writes anything
// or passes for success. The registry values go through game_recovery's
// journal; the timer request lives in process memory and ends with the
// process, as Windows drops it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/action_results.h"
#include "core/cadence_governor.h"
#include "core/lock_order.h"
#include "core/module.h"
#include "core/requirement.h"
#include "game/demand_state.h"
#include "game/game_recovery.h"
#include "game/stutter_watch.h"
#include "observe/cpu_topology.h"
#include "observe/process_cpu_sampler.h"
#include "observe/resource_sampling.h"
#include "tavrin/platform/processes.h"

// The frame capture's runtime (its clocks and waits), which tests replace.
namespace tavrin::capture {
struct CaptureRuntime;
class PlaySessionView;
}  // namespace tavrin::capture

namespace tavrin::game::game_mode {

using core::Json;
namespace rq = core::requirement;

inline constexpr std::uint32_t kGameTimerRequest = 6000;  // 0.6 ms, in 100 ns units
inline constexpr int kFirstGlobalTimerBuild = 22621;      // Windows 11 22H2
inline constexpr const char* kGlobalTimerAction =
    "System-wide timer resolution (GlobalTimerResolutionRequests)";
inline constexpr const char* kMmcssApplyAction = "MMCSS game profile";
// The exit reason of a game still running when the watcher is stopped.
inline constexpr const char* kManualStop = "Manual stop";
inline constexpr const char* kMmcssRestoreAction = "MMCSS restore to captured originals";
inline constexpr int kMmcssApply = 3;
inline constexpr int kMmcssRestore = 4;

// A refused or failed change of the program's timer request.
class TimerRequestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What one privileged step answers. The state decides; its name and its tag
// ("[OK]", "[NEEDS ADMIN]", ...) are renderings of it. Members left empty are
// not part of the record.
struct StepRecord {
  std::optional<bool> ok;
  rq::State state = rq::State::unknown;
  std::optional<std::string> action;
  std::string reason;
  std::optional<std::string> message;
  std::optional<int> attempted;
  std::optional<int> applied;
  std::optional<bool> recovery_pending;
  std::optional<bool> blocking;
  std::optional<bool> needs_admin;
  bool writes = false;  // carries the (empty) list of writes

  // The record of a game_recovery answer.
  static StepRecord of(const game_recovery::Result& r);
};
void to_json(Json& j, const StepRecord& r);

// The modules whose values the privileged steps also write: the MMCSS
// profile's values are the operating-system module's too, the system-wide
// timer flag and the timer request the processor module's. A launch or exit
// runs each step under that module's change lock (waited for with its bound,
// never inside an admission).
inline constexpr const char* kMmcssModule = "os";
inline constexpr const char* kTimerModule = "cpu";
// The record of a step that did not run because the module's change lock
// stayed held; `restore` marks a restore whose values stay journaled.
StepRecord module_busy_step(const std::string& action, bool restore);

// Sets the program's own timer request to `request` (100 ns units, 1 to
// 100000), or releases it when absent. True, or raises TimerRequestError:
// "Invalid timer request", "Game timer release failed" (the request stays
// recorded as held) or "Game timer request failed" (the previous request put
// back where Windows takes it). The request is game mode's wish in the
// process-wide holder (core/timer_request): Windows is asked for the finest of
// it and the processor module's, and its release puts the module's back.
bool game_process_timer(std::optional<std::int64_t> request = std::nullopt);
// Game mode's request held now, if any.
std::optional<std::uint32_t> game_timer_requested();

// The launch's timer step (apply) and the exit's (restore).
StepRecord set_timer_resolution(std::uint32_t resolution_100ns, bool restore = false);

// True only for a record whose `ok` is exactly true.
bool restore_verified(const Json& result);
bool restore_verified(const StepRecord& result);

// Whether the MMCSS keys may be written by this process now; no side effects.
std::pair<rq::State, std::string> mmcss_requirement();

// The MMCSS step: kMmcssApply applies the game profile, kMmcssRestore puts
// back the captured originals (never gated by the probe).
StepRecord write_mmcss(int index, const std::string& action);
StepRecord apply_mmcss_game_profile();
StepRecord restore_mmcss_profile();

// For each row of MMCSS_PROFILE: what the registry holds now, never a default.
Json mmcss_observed();

// Forgets the held request without a call, as a new process starts. For tests.
void reset_timer_for_testing();

// ---------------------------------------------------------------------------
// The game mode engine: whether a game is being played, the player's switches
// and the three preference files of the data folder ("game_mode_prefs.json",
// "suspend_categories.json", "learned_games.json"), and the gate every
// automatic change of the engine asks. Construction reads the files and
// starts nothing: no thread, no process inspection, no change to the PC.

inline constexpr double MAX_SUSPEND_SECONDS = 21600.0;
inline constexpr double WATCHER_JOIN_TIMEOUT_S = 5.0;
inline constexpr double SITU_HOG_MIN_PCT = 3.0;
// The passive frame-health worker: one window of FH_WINDOW_S every
// FH_INTERVAL_S (twice that on the low and minimal tiers), declared to the
// governor at FH_DECLARED_COST_S a window and stretched to FH_CEILING_S.
inline constexpr double FH_WINDOW_S = 30.0;
inline constexpr double FH_INTERVAL_S = 240.0;
inline constexpr double FH_LOW_TIER_INTERVAL_S = 480.0;
inline constexpr double FH_DECLARED_COST_S = 0.5;
inline constexpr double FH_CEILING_S = 900.0;
// How long past its worker's next renewal a capture permission still counts
// as held: the mint, the capture tool's start and a late wake-up.
inline constexpr double FH_RENEWAL_GRACE_S = 30.0;

// What game mode holds of the session's capture permission. A permission
// proves itself for seconds only, but the worker that keeps it renews it once
// a window: until then the decision it carries is the one in force.
enum class CaptureHold {
  none,        // no permission is stored
  held,        // an allowing permission within its renewal period
  refused,     // the permission says no: its reason is the permission's own
  lapsed,      // an allowing permission that was not renewed in time, or could not be
  unverified,  // the stored permission did not verify as game mode's own when it was stored
};
// "none", "held", "refused", "lapsed" or "unverified".
const char* capture_hold_name(CaptureHold hold);
// What the launch asks of the game process: the "high" priority class.
inline constexpr std::uint32_t GAME_PRIORITY_CLASS = 128;
// Session samples kept (the newest).
inline constexpr std::size_t MAX_SESSION_SAMPLES = 2048;
// Situational learning of a session: per-tick observations and situation
// rows kept (the newest), the joined capture ids remembered, and the longest
// observation that still covers a frame window.
inline constexpr std::size_t MAX_SITUATION_OBSERVATIONS = 512;
inline constexpr std::size_t MAX_SESSION_SITUATIONS = 512;
inline constexpr std::size_t MAX_SITUATION_CAPTURE_IDS = 1024;
inline constexpr double MAX_OBSERVATION_S = 35.0;
// The privileged steps of a launch, as the records name them.
inline constexpr const char* kPrivilegedMmcss = "mmcss";
inline constexpr const char* kPrivilegedTimer = "timer_resolution_global";
inline constexpr const char* kRecoveryStatus = "Session evidence was captured before final exit recovery";
inline constexpr const char* PREFS_FILE = "game_mode_prefs.json";
inline constexpr const char* LEARNED_GAMES_FILE = "learned_games.json";
inline constexpr const char* SUSPEND_CATEGORIES_FILE = "suspend_categories.json";
// A preference file past this size is damaged, not read.
inline constexpr std::size_t MAX_PREFS_BYTES = 65536;

inline constexpr const char* kMemorySwitchShape = "Choose whether memory preparation is enabled.";
inline constexpr const char* kMemorySwitchNotSaved = "The memory preparation choice could not be saved.";
inline constexpr const char* kMemorySwitchOversized = "The saved game preferences are oversized.";
inline constexpr const char* kMemorySwitchUnverified =
    "The saved memory preparation choice could not be verified.";

// The apps of every category enabled by default, in catalog order (17 names,
// all of "updaters").
std::vector<std::string> default_suspend_list();

// The registry keys the elevation report checks, all under HKLM.
struct RegistrySurface {
  std::string_view id;
  std::string_view label;
  std::string_view module;
  std::string_view key;
  std::string_view why;
};
extern const std::array<RegistrySurface, 5> REGISTRY_SURFACE;

// The steps that need no administrator rights, and why (all of game_mode).
struct UnprivilegedSurface {
  std::string_view id;
  std::string_view label;
  std::string_view module;
  std::string_view why;
};
extern const std::array<UnprivilegedSurface, 4> UNPRIVILEGED_SURFACE;

// The boot-configuration settings the report names (module cpu).
struct BcdSurface {
  std::string_view id;
  std::string_view label;
  std::string_view module;
};
extern const std::array<BcdSurface, 2> BCD_SURFACE;

// Whether a process looks like a game by its install location: a non-empty
// path holding one of the game-library markers, for a name the broad
// launcher-or-helper rule does not match.
bool looks_like_game(std::string_view exe_path, std::string_view exe_name);

// The answer of the memory preparation switch.
struct MemorySwitchAnswer {
  bool ok = false;
  bool preference_saved = false;
  bool enabled = false;
  std::optional<std::string> reason;
};
void to_json(Json& j, const MemorySwitchAnswer& a);

// ProBalance: a background process counts as busy from this share of one
// logical processor in the current pass; it is then lowered to below normal.
inline constexpr double PROBALANCE_BUSY_PCT = 12.0;
inline constexpr const char* PROBALANCE_OWNER = "probalance";
inline constexpr const char* GAME_SETTINGS_OWNER = "game_settings";

// One process of a watcher pass's snapshot, with its CPU use over the pass
// (percent of one logical processor; absent when it is not known).
struct PassProcess {
  std::uint32_t pid = 0;
  std::string name;
  std::optional<double> cpu_pct;
  // The process's CPU time so far (kernel and user, seconds) and creation
  // time (FILETIME ticks), as the pass's snapshot read them.
  std::optional<double> cpu_time_s = std::nullopt;
  std::optional<std::int64_t> created = std::nullopt;
};
using PassProcesses = std::vector<PassProcess>;

// What the engine asks of the learning engine, which sits in the layer above
// and is handed to it by the program. Every call may raise; the engine logs
// and goes on.
class SessionLearner {
 public:
  virtual ~SessionLearner() = default;
  // The environment fingerprint (cached by the learning engine).
  virtual Json environment() = 0;
  virtual void set_game_context(const std::string& game, const Json& context) = 0;
  virtual std::optional<Json> observe_game_session(const std::string& game, const Json& cpu_avg,
                                                   const Json& gpu_avg, const Json& ram_avg) = 0;
  virtual std::optional<Json> observe_bottleneck(const std::string& game, const Json& gpu_busy_ratio,
                                                 const Json& qualification_version) = 0;
  virtual std::optional<Json> observe_frametime(const std::string& game, const Json& regime,
                                                const Json& fps_p1, const Json& qualification_version) = 0;
  // The learned bias and its confidence (no bias: nothing learned yet).
  virtual std::pair<std::optional<std::string>, double> learned_bias(const std::string& game) = 0;
};

class GameModeEngine;

// One play session's situational runtime (the learning layer's session
// runtime behind the application's adapter): its frame windows, workload,
// collector state, recall and timeline. Its lock is the runtime's own: taken
// after PUBLICATION_LOCK and before the evidence store's. Every member takes
// it, and it is re-entrant, so a caller may hold it around several members.
class SituationSession {
 public:
  using Lock = core::RankedRecursiveMutex<core::LockRank::situation_runtime>;
  virtual ~SituationSession() = default;
  virtual Lock& lock() const = 0;
  virtual std::string game() const = 0;
  virtual std::string session_id() const = 0;
  virtual std::uint32_t pid() const = 0;
  virtual std::optional<double> created() const = 0;
  // Takes and empties the windows the collector published and not yet
  // observed; `generation` is the observation generation at that moment.
  virtual std::vector<Json> take_pending(std::uint64_t& generation) = 0;
  virtual std::uint64_t observation_generation() const = 0;
  // Joins one frame window with the per-tick observations covering it; false
  // (with the runtime's reason) when it is refused. Never raises.
  virtual bool observe(const Json& frame, const Json& observations, double now) = 0;
  virtual void invalidate(const std::string& reason) = 0;
  // The collector's state map ({state, reason?}).
  virtual Json collector() const = 0;
  virtual void set_collector(const Json& collector) = 0;
  // The configuration context ({ready, key, reason, checked_at, ...}).
  virtual Json context() const = 0;
  // Whether a recalled adjustment is in place.
  virtual bool recall_active() const = 0;
  virtual Json status() const = 0;
  virtual Json report_snapshot() const = 0;
  // The evidence reset of this runtime: a new evidence epoch, invalidated
  // with `reason`, every buffer and the workload totals emptied, and its
  // evidence store cleared.
  virtual void reset_evidence(const std::string& reason) = 0;
};

// The situation engine (subsystem 9) as the engine asks it; the application
// hands in an adapter, as for the learning engine. Every call but enabled()
// may raise; the engine logs and goes on. What an adapter leaves out answers
// as a situation engine that knows nothing: no label, no row, no runtime.
class SituationLearner {
 public:
  virtual ~SituationLearner() = default;
  // The player's opt-in for situational learning, read without waiting.
  virtual bool enabled() const = 0;
  // "healthy" or "degraded" for a frame window, or nothing.
  virtual std::optional<std::string> frame_health(const Json&) const { return std::nullopt; }
  // The situation row of one joined sample, in its JSON form.
  virtual Json fingerprint(const Json&) const { return Json::object(); }
  // Folds one session's situation rows for `game`; the episodes accepted.
  virtual int commit(const std::string&, const Json&) { return 0; }
  // A new session runtime on the one evidence store
  // ("situational_evidence.json" in the data folder, loaded on first use).
  virtual std::shared_ptr<SituationSession> begin_session(const std::string& /*game*/,
                                                          const std::string& /*session_id*/,
                                                          std::uint32_t /*pid*/,
                                                          std::optional<double> /*created*/,
                                                          const Json& /*target*/) {
    return nullptr;
  }
  // Empties the evidence store (loading it first when none exists yet).
  virtual void clear_evidence() {}
  // Saves the evidence store; false when the save failed.
  virtual bool flush_evidence() { return true; }
  // The configuration context of `game` (executable name) from its
  // executable `path` and the learning engine's environment fingerprint;
  // failures are its `reason`, never raised.
  virtual Json resolve_context(const std::string& /*game*/, const std::string& /*path*/,
                               const Json& /*environment*/) {
    return Json{{"version", 1}, {"ready", false}, {"reason", "Configuration context unavailable"}};
  }
  // SHA-256 hex of the canonical JSON of `value` (the evidence keys' hash).
  virtual std::string digest(const Json& /*value*/) const {
    throw std::logic_error("no situation engine is attached");
  }
  // The continuous situation collector of `runtime`, for `game`, on the
  // calling thread (the frame-health worker's) until the collection ends or
  // `stop` is requested; `wait(seconds)` sleeps on the worker's stop event
  // and answers true when it was set. Raises only when the collection
  // cannot start.
  virtual void run_collector(GameModeEngine& /*engine*/, const std::string& /*game*/,
                             std::stop_token /*stop*/, const std::shared_ptr<SituationSession>& /*runtime*/,
                             const std::function<bool(double seconds)>& /*wait*/) {
    throw std::logic_error("no situation collector is attached");
  }
};

// --- live-session resource learning and the demand panel ---------------
// Resource learning (subsystem 9) as the engine asks it: the learner of
// system-resource pressure per play session, handed in by the application.
// Calls may raise; the engine catches.
class ResourceLearner {
 public:
  virtual ~ResourceLearner() = default;
  // Feeds one system sample; false when it was refused.
  virtual bool observe(const std::string& game, const std::string& session_id,
                       const observe::ResourceSample& sample) = 0;
  virtual void break_session(const std::string& session_id, const std::string& reason) = 0;
  virtual void finish(const std::string& session_id) = 0;
  // The demand panel's small input, taken without waiting: null while busy.
  virtual Json live_snapshot() = 0;
  // The revision of what live_snapshot shows, taken without waiting: nothing
  // while busy. Every change of the live state moves it, so an unchanged
  // stamp lets the demand panel keep the snapshot it took before.
  virtual std::optional<std::uint64_t> live_stamp() = 0;
  virtual Json status(const std::optional<std::string>& game,
                      const std::optional<std::string>& session_id) = 0;
  // Forgets the history and saves; false when the save failed.
  virtual bool clear() = 0;
  // Saves when anything changed; false when the save failed.
  virtual bool flush() = 0;
};

// What the demand panel reads of the play session's situational runtime,
// taken without waiting for the runtime's lock.
struct RuntimeDemandView {
  bool busy = false;  // the runtime's lock was held elsewhere: nothing else is set
  std::string game;
  std::string session_id;
  std::optional<std::uint32_t> pid;
  std::optional<double> created;
  bool has_recall = false;
  std::string reason;
  Json capture_policy;                // the runtime's own, null when it has none
  std::optional<double> current_end;  // end of the current stable window
  std::optional<double> last_history_end;
  std::string last_history_health;
  bool context_ready = false;  // the context's `ready` is exactly true
  std::optional<double> context_checked;
  std::string collector_state = "unavailable";
};
// Absent: no runtime exists.
using RuntimeDemandSource = std::function<std::optional<RuntimeDemandView>()>;

// What the situational tick's recall reads and writes of the session's
// runtime, each under the runtime's own lock (re-entrant: the tick holds it
// around several calls). Verdicts and holds go to the runtime's evidence
// store. Calls may raise; the tick fails closed.
class SituationRecallRuntime {
 public:
  using Lock = core::RankedRecursiveMutex<core::LockRank::situation_runtime>;
  virtual ~SituationRecallRuntime() = default;
  virtual Lock& recall_lock() const = 0;
  virtual std::string recall_game() const = 0;
  virtual std::string recall_session_id() const = 0;
  virtual std::uint32_t recall_pid() const = 0;
  virtual std::optional<double> recall_created() const = 0;
  // The workload binding with at least `minimum_stable` windows, or null.
  virtual Json binding(double now, int minimum_stable) const = 0;
  // The latest joined frame window, or null.
  virtual Json latest_window() const = 0;
  // The end of the current stable window.
  virtual std::optional<double> current_end() const = 0;
  virtual std::optional<double> last_decision_window() const = 0;
  virtual void set_last_decision_window(std::optional<double> end) = 0;
  // The recall in place (null: none).
  virtual Json recall() const = 0;
  virtual void set_recall(const Json& recall) = 0;
  // Monotonic seconds of the last recall's end (minus infinity at first).
  virtual double last_recall() const = 0;
  virtual void set_last_recall(double at) = 0;
  virtual std::string reason() const = 0;
  virtual void set_reason(const std::string& reason) = 0;
  // Appends a timeline event; a repeat of the last one is dropped.
  virtual void record_event(const std::string& kind, const std::string& reason, const Json& details) = 0;
  virtual void set_evidence(const Json& evidence) = 0;
  virtual Json collector_state() const = 0;
  virtual Json context_state() const = 0;
  virtual Json policy() const = 0;
  virtual Json verdict(const std::string& game, const Json& context, const Json& scenario,
                       const std::string& app) = 0;
  virtual void hold_recall(const std::string& game, const Json& context, const Json& scenario,
                           const std::string& app) = 0;
  virtual void invalidate_runtime(const std::string& reason) = 0;
  // The newest history entry ({end_ts, health, ...}), or null.
  virtual Json last_history() const = 0;
};
using RecallRuntimeSource = std::function<std::shared_ptr<SituationRecallRuntime>()>;

// The outcome of one situational tick, beside the runtime's reason text.
enum class RecallStep {
  no_runtime,
  observing,         // the gates are closed: observation only
  waiting,           // no binding, the spacing after the last recall, or a window already decided
  no_candidate,      // no candidate with a measured improvement
  pause_failed,      // the owned pause of the chosen candidate did not apply
  applied,           // a recall started
  kept,              // a recall stays in place
  held,              // two slower windows: ended and held for 24 hours
  returned,          // ended: the app was returned to its original state
  recovery_pending,  // ended, but the app could not be resumed
};

// What the engine asks of the layers above the game library.
struct EngineServices {
  // The automation consent's answer for one part ("launch_changes"); absent
  // counts as not allowed.
  std::function<bool(const std::string& part)> consent_allowed;
  // The watcher's base pause (empty: the capacity tier's game-watch
  // interval); one that throws counts as a tier that cannot be read.
  std::function<double()> watch_interval_s;
  // The cadence governor the watcher reports to (null: the process-wide one).
  core::cadence_governor::CadenceGovernor* governor = nullptr;
  // How long a start or stop waits for a previous watcher to end.
  double join_timeout_s = WATCHER_JOIN_TIMEOUT_S;
  // The stutter watch's reading source (empty: the system's own sampler).
  std::function<std::shared_ptr<stutter_watch::StutterSampler>()> stutter_sampler;
  // The GPU utilisation of a session sample: the busiest 3D engine in
  // percent, absent when not measured (empty: the shared GPU query, used
  // only when its reading has rows and is complete).
  std::function<std::optional<double>()> gpu_usage;
  // The clocks and waits of the frame-health worker's captures (null: the
  // frame capture's own).
  std::shared_ptr<const capture::CaptureRuntime> capture_runtime;
};

// What start_watching and stop_watching answer.
struct WatchAnswer {
  bool ok = false;
  std::string message;
  bool operator==(const WatchAnswer&) const = default;
};

// A game-event listener: (kind, data), its result ignored. Kinds: "launch"
// (the profile's label), "exit" (the reason), "session_committed" (the play
// session's summary) and "learned" (the executable name).
using GameEventListener = std::function<void(std::string_view kind, const Json& data)>;

// The module's display name and description.
inline constexpr const char* kModuleName = "Game Mode Engine";
inline constexpr const char* kModuleDescription =
    "Auto-applies performance profile on game launch, reverts on exit";
// What apply appends when a choice it was given holds for this run only.
inline constexpr const char* kSuspendChoiceUnsaved =
    " Background-app pause choice saved for this session only: Tavrin could not write its settings file.";
inline constexpr const char* kMemoryChoiceDisabled =
    " Memory preparation remains disabled for this session: ";
inline constexpr const char* kMemoryChoiceUnverified = "The choice could not be saved and verified.";

// The game mode engine is also the optimization module "gamemode": its apply
// starts watching, its restore stops it (ending a running game), and its
// status is the record the dashboard's game mode panel renders. The module
// itself writes no system setting; the per-game measures are the launch's.
class GameModeEngine : public core::Module {
 public:
  // Every field at its initial value, then the learned games, the suspend
  // categories and the switches from the data folder. Never throws for a
  // file: a damaged one is logged and keeps the initial values.
  explicit GameModeEngine(EngineServices services = {});
  // Stops a running watcher and waits for its thread.
  ~GameModeEngine() override;
  GameModeEngine(const GameModeEngine&) = delete;
  GameModeEngine& operator=(const GameModeEngine&) = delete;

  // --- the optimization module ---
  std::string name() const override;
  std::string description() const override;
  std::string icon() const override;
  // {watching, active_game_pid, suspended_count, suspend_enabled,
  // trim_on_launch, auto_optimize, auto_optimize_available,
  // auto_optimize_reason, controlled_probe_available, controlled_probe_reason,
  // auto_detect, learned_games, game_list, suspend_list, suspend_categories,
  // suspend_categories_enabled, active_profile, pin_affinity, probalance,
  // smoothness, probalance_active, frame_health, capture_policy,
  // situational_enabled, situational_runtime, situational_applied, probe,
  // cpu_topology}. Never fails on a missing piece.
  Json status() override;
  // Switches game mode on: `suspend_enabled` and `trim_on_launch` when they
  // are real booleans, `custom_games` (each through add_game) and a non-empty
  // `custom_suspend_list` (through the suspend filter), then start_watching;
  // a choice that holds for this run only is told after the watcher's answer.
  core::StepReport apply(const Json& settings) override;
  std::optional<std::vector<std::string>> option_keys() const override;
  // Switches it off: stop_watching's answer.
  core::StepReport restore(const Json& settings) override;
  // Every built-in game profile as {exe (lower case), label, ...}, sorted by
  // label in code-point order (equal labels keep the catalog's order).
  Json list_profiles() const;
  // The anti-cheat scan of the running processes among the watched names.
  Json live_anticheat_scan() const;
  // Applies the launch profile on this program's own process as the game
  // `game_name` when no game is active, else reverts the active one with
  // "Manual revert"; false when a privileged step needed administrator.
  core::StepReport manual_trigger(const std::string& game_name = "Manual");
  // The advisory report of which changes can run as this process; opens a
  // few registry keys for write access and reads the install folder's
  // security, and writes nothing.
  Json elevation_report(bool include_tools = true) const;
  // What an elevated autostart would need of the install folder and who
  // decides it; changes nothing.
  static Json elevated_autostart_requirements();
  // {elevated, pid, summary}.
  static Json elevation_state();
  // {hybrid, pcore_count, logical, pinning_useful} of the processor's
  // topology; {hybrid, pinning_useful} both false when it cannot be read
  // (a failed read counts no logical processor).
  static Json affinity_summary();
  static Json affinity_summary(const observe::cpu_topology::CpuTopology& topology);

  // --- the player's switches; each setter is a policy change ---
  // Retired: switches nothing on; answers false.
  bool set_auto_optimize(const Json& enabled, std::function<void()> callback = {});
  void set_auto_detect(bool enabled);
  // The save's success (true when not persisting).
  bool set_pin_affinity(bool enabled, bool persist = true);
  bool set_probalance(bool enabled, bool persist = true);
  bool set_smoothness(bool enabled, bool persist = true);
  // Only the boolean true turns reactions on.
  void set_stutter_react(const Json& enabled);
  bool set_suspend_enabled(bool enabled, bool persist = true);
  // A list of names, filtered; anything but a list empties the suspend list.
  void set_suspend_list(const Json& names);
  // Enables exactly the known keys given; answers the derived suspend list.
  std::vector<std::string> set_suspend_categories(const Json& keys, bool persist = true);
  // The memory preparation switch: cancels a running preparation, saves with
  // the strict flush and reads the file back; a save that fails or cannot be
  // verified turns the switch off.
  MemorySwitchAnswer set_memory_preparation_enabled(const Json& enabled);

  // Watches a name as a game (refusing unsafe and protected names); true when
  // it is watched afterwards.
  bool add_game(std::string_view exe_name);
  // Remembers a game that discovery found: watched from now on, kept in
  // learned_games.json, and told to the listeners as `learned` the first
  // time. Launcher names, unsafe and protected names are ignored. Only the
  // watcher calls it.
  void learn_game(const std::string& exe_name);

  // --- game events ---
  // Appends a listener; listeners are never removed.
  void on_game_event(GameEventListener listener);
  // Calls every listener in registration order on the calling thread; one
  // that fails is skipped silently and the next still runs. Holds no engine
  // lock while a listener runs.
  void notify(std::string_view kind, const Json& data) const noexcept;

  // --- the game watcher ---
  // Starts the background thread "GameModeWatcher": its first detection pass
  // runs at once, then one pass per governed pause.
  WatchAnswer start_watching();
  // Stops it; a game still active ends with "Manual stop" on this thread.
  WatchAnswer stop_watching();
  // Whether a watcher thread still runs (the current one, or one still
  // finishing its last pass after a stop).
  bool watcher_alive() const;
  // One detection pass, on the calling thread (the watcher's work; the bench
  // times it directly).
  void detection_pass();

  // Whether the engine may change the PC without a click now.
  bool auto_mutations_allowed() const noexcept;
  // The watch generation a watcher thread was started for, kept per thread
  // (empty: the calling thread is no watcher).
  static void set_scan_generation(std::optional<std::uint64_t> generation) noexcept;
  static std::optional<std::uint64_t> scan_generation() noexcept;

  // Drops the local bookkeeping of one durably recovered process operation.
  void forget_completed_process_operation(const Json& operation_id);

  // Trims the working sets of admitted background processes other than
  // `exclude_pid` (by default the active game) through process control's
  // one trim; answers how many were trimmed. Never throws.
  int trim_working_sets(std::optional<std::uint32_t> exclude_pid = std::nullopt) const noexcept;

  // --- ProBalance, core pinning and the stutter watch ---
  // The ProBalance step of a watcher pass: admitted as an automatic
  // operation at the moment it runs, then the lowering pass under the
  // ProBalance lock. Answers how many priorities it lowered.
  int probalance_tick(const std::optional<PassProcesses>& procs);
  // The lowering pass; the caller holds the ProBalance lock. With
  // `require_switch` false it runs while ProBalance is off (a stutter
  // reaction). Without a snapshot it enumerates the processes itself, which
  // gives no CPU readings and so lowers nothing.
  int probalance_tick_locked(const std::optional<PassProcesses>& procs,
                             const std::string& reason = "ProBalance", bool require_switch = true);
  // A stutter reaction's lowering pass (the switch not required).
  int lower_busy_background(const std::optional<PassProcesses>& procs, const std::string& reason);
  // Puts every lowered priority back through its receipt; true when nothing
  // remains lowered. An entry whose restore is still pending stays.
  bool restore_probalance();
  // How many background priorities are lowered now.
  std::size_t probalance_active() const;
  // Pins the game to the processors of `policy` ("pcores" on a hybrid
  // processor, "physical"), an automatic operation; true when pinned.
  bool apply_game_affinity(std::uint32_t pid, std::optional<std::string> policy);
  // The stutter step of a watcher pass while a game is active.
  void stutter_tick(const std::optional<PassProcesses>& procs);
  // Ends the session's stutter watch, keeping its last snapshot.
  void finish_stutter_watch();
  // The stutter watch's status record.
  Json stutter_status() const;
  // Whether the active game's profile says kernel anti-cheat.
  bool kernel_ac_session() const;

  // Tests: an engine that counts as watching while the test runs its
  // detection passes itself (no thread runs).
  void watch_without_thread_for_testing();
  // Tests: the active game, its play session and its profile as a launch
  // would leave them, on an engine that counts as watching (no thread runs).
  void set_session_for_testing(std::optional<std::uint32_t> pid, std::optional<std::string> name,
                               std::optional<std::string> session_id, Json profile = Json::object());

  // --- reads ---
  bool watching() const { return watching_.load(); }
  bool is_game_active() const;
  // Whether a game runs now, from the live processes rather than from the
  // watcher: the active game, or a running process the watcher's detection
  // would take for a game (the watched names and, with auto-detection, an
  // install location that looks like a game), whether or not the watcher is
  // started. nullopt when the process list cannot be read. Never throws.
  std::optional<bool> game_running_now() const;
  bool detection_ready() const;
  std::optional<std::uint32_t> active_game_pid() const;
  // The creation time (seconds since 1970) the play session recorded for the
  // active game's process; nullopt without one, or when the session's process
  // is not the active game.
  std::optional<double> active_game_created_s() const;
  std::optional<std::string> active_game_name() const;
  std::uint64_t watch_generation() const;
  // The count of running recognised games the last watcher pass left, read
  // without the engine's locks (a copy the pass publishes beside its own).
  int running_game_count() const { return running_game_count_seen_.load(); }
  // The memory-preparation facts, from cached state only.
  Json memory_preparation_context();
  // The trim-on-launch switch.
  bool trim_on_launch() const { return trim_on_launch_.load(); }

  bool probalance() const { return probalance_.load(); }
  bool suspend_enabled() const { return suspend_enabled_.load(); }
  bool pin_affinity() const { return pin_affinity_.load(); }
  bool smoothness_enabled() const { return smoothness_enabled_.load(); }
  bool stutter_react() const { return stutter_react_.load(); }
  bool auto_detect() const { return auto_detect_.load(); }
  std::vector<std::string> game_exe_list() const;
  std::vector<std::string> learned_games() const;
  std::vector<std::string> suspend_list() const;
  std::vector<std::string> suspend_categories() const;

  // The learning engine (subsystem 9), attached once by the package
  // initialiser before any watcher starts; may stay absent, and every user
  // checks.
  void attach_learning(std::shared_ptr<SessionLearner> learner);
  std::shared_ptr<SessionLearner> learning() const;
  // The situation engine, attached by the package initialiser right after the
  // learning engine; may stay absent.
  void attach_situational(std::shared_ptr<SituationLearner> situational);
  std::shared_ptr<SituationLearner> situational() const;

  // --- launch, exit and the play session ---
  // Pauses the listed background apps of this session (an automatic
  // operation, admitted when it runs).
  void suspend_background_apps(std::uint32_t game_pid);
  // Resumes every owned pause; true when none is left.
  bool resume_suspended_apps();
  // The owned pause (want true) or resume of one app: a record with `pid`,
  // `name` and `create_time` (seconds since 1970). A pause is admitted.
  bool probe_set_suspended(const Json& candidate, bool want);
  bool probe_change_suspended(const Json& candidate, bool want);
  // Puts back the live changes of a running session without ending it;
  // true only when every one is verified back.
  bool release_live_session(const std::string& reason);
  // The watcher's sample of the active game, once per pass.
  void sample_session(std::uint32_t pid, const std::optional<PassProcesses>& procs);
  // The qualified passive frame windows of this exact play session, oldest
  // first (copies).
  std::vector<Json> eligible_frame_metrics() const;
  // {active, game, available, reason, sample, capture_policy, capture_state}:
  // capture_state is {state, reason} of capture_hold() below.
  Json frame_health() const;
  // The state of the stored capture permission now, with the sentence why
  // it is not held (empty when it is, or when the permission speaks for
  // itself: a refusal carries its own reason).
  std::pair<CaptureHold, std::string> capture_hold() const;
  // Starts the session's frame-health worker with a capture permission.
  void start_frame_health(const std::string& game_name, const Json& capture_policy);
  // Signals the worker to stop; never joins it.
  void stop_frame_health();
  // Whether a frame-health worker thread still runs.
  bool frame_health_alive() const;
  // The situation collector's hand-back: the latest frame-health sample
  // (null clears it) and the capture permission of its stream. Memory only;
  // callable under PUBLICATION_LOCK and a runtime's lock.
  void set_frame_health_sample(const Json& sample);
  void set_frame_capture_policy(const Json& policy);
  // Records a privileged step's result ("unknown" for none) with `step` and
  // `at`; answers the (possibly replaced) result. Never throws.
  Json record_privileged(const std::string& step_id, const std::optional<Json>& result) noexcept;
  // {elevated, steps, needs_admin_steps, any_needs_admin, hint}.
  Json privileged_results() const;
  // The established play session's identity, or the empty identity.
  Json advisor_identity() const;
  std::optional<std::string> session_id() const;
  // The current play session's capture target, or null.
  Json session_target() const;
  // Whether automatic changes were allowed at this session's launch.
  std::optional<bool> mode_allowed_at_launch() const;
  // Whether the situational probes may pause apps in this session.
  bool probe_allowed() const;
  // The active game's profile as the launch resolved it.
  Json active_profile() const;
  // The intervention generation: every owned pause or resume advances it.
  std::uint64_t intervention_generation() const;

  // --- situational learning of the play session ---
  // The situational runtime of the current (or, after the exit, the last)
  // play session; null before the first session with situational learning
  // on. The engine's ticks drain and read it through this one accessor.
  std::shared_ptr<SituationSession> situation_runtime() const;
  // The session's situation rows (JSON form), oldest first.
  std::vector<Json> session_situations() const;
  // The names, in snapshot order and with repeats, of the background
  // processes at SITU_HOG_MIN_PCT of the whole machine's CPU or more (a fresh
  // walk without a snapshot, which reads no CPU and so finds none).
  std::vector<std::string> background_hogs(std::uint32_t game_pid,
                                           const std::optional<PassProcesses>& procs) const;
  // Stops the observation of session `session_id` (the current one when
  // empty; another does nothing) with `reason`.
  void pause_learning_observation(const std::string& reason,
                                  const std::optional<std::string>& session_id = std::nullopt);
  // The situation engine's health label of the newest eligible frame window.
  std::optional<std::string> frame_health_hint() const;
  // The configuration context of the running game from its executable
  // `path`; when ready, its key also covers the engine's switches, the
  // suspend list, the mode and the active profile, so changing any of them
  // starts a new context. Never raises.
  Json situational_context(const std::string& path);
  // The evidence scope of the running game for frame-rate evidence
  // {key, partial, reason, game, target, session_id}: the situational key
  // when the context is ready, else a "partial:" key of the game, the
  // environment and the executable. Raises capture::ContextChanged only when
  // the environment fingerprint cannot be read.
  Json active_evidence_context();
  // The session runtime's status for the dashboard; without a runtime only
  // {reason}; after the session or with recording off its live parts are
  // replaced by what holds then.
  Json situational_runtime_status();
  // Clears the situational evidence (a policy change): the runtime's buffers,
  // the evidence store and the session's rows; false when a save failed,
  // though everything is cleared in memory.
  bool reset_situational_evidence();

  // Tests: the paused-app rows and lowered priorities the engine holds
  // (each a record with its `operation_id`).
  void hold_for_testing(std::vector<Json> suspended, std::map<std::uint32_t, Json> lowered);
  std::size_t held_suspended() const;
  // Copies of the owned pause receipts, oldest first.
  std::vector<Json> suspended_receipts() const;
  // Tests: a suspend list as given, past the filter every setter applies.
  void set_raw_suspend_list_for_testing(std::vector<std::string> names);
  // Tests: runs inside the session summary's enrichment (one that throws
  // makes the enrichment fail).
  void set_enrichment_hook_for_testing(std::function<void()> hook);
  std::size_t held_lowered() const;
  std::optional<double> suspend_started_at() const;

  // --- live-session resource learning and the demand panel ---
  // The demand panel's record of this moment. Never waits for the resource
  // lock, the learner's lock or the runtime's lock: a busy one reads as a
  // problem ("unavailable") and the next read tries again.
  Json demand_status();
  // How the engine makes its resource learner on first use (the
  // application's, on resource_learning.json of the data folder).
  void attach_resource_learning(std::function<std::shared_ptr<ResourceLearner>()> factory);
  // Where the demand panel reads the session's situational runtime.
  void set_runtime_demand_source(RuntimeDemandSource source);
  // A forced save of the resource history, waiting at most `timeout_s`
  // (clamped to 0..5 s) for the save worker, never on the worker's own
  // thread; true only when nothing is left unsaved.
  bool drain_resource_learning(double timeout_s = 2.0);
  // Whether the resource save worker still runs.
  bool resource_save_alive() const;
  // The recording preference changed: resource learning pauses.
  void resource_recording_changed();
  // The resource-learning status of `game` (default: the active game) with
  // `game_label`, `state` and `reason`.
  Json resource_learning_status(const std::optional<std::string>& game = std::nullopt);
  // The latest accepted system sample, while at most 20 s old.
  std::optional<observe::ResourceSample> latest_resource_sample() const;
  // --- the situational tick and its recall ---
  // Where the tick finds the session's runtime (absent: none).
  void set_recall_runtime_source(RecallRuntimeSource source);
  // Whether an A/B test or Smart Optimize run is measuring now (empty: none is).
  void set_measurement_running(std::function<bool()> running);
  // The situational tick of a watcher pass on its snapshot; never raises.
  RecallStep situational_tick(const PassProcesses& procs);
  // Whether a recalled adjustment may be applied now; any error is closed.
  bool situational_gates(bool recheck_context = false);
  // The background apps a recall may pause (at most 16), each a record with
  // `name`, `pid`, `situational`, `expected_binding`, `create_time` and
  // `initially_suspended`.
  std::vector<Json> situational_candidates(const PassProcesses& procs);
  // Ends the recall with `reason`; true when nothing is left paused.
  bool release_situational_recall(const std::string& reason);
  // The retired probe slot: always empty, so the tick does nothing.
  void probe_tick(const PassProcesses& procs);
  // A launch has no measured workload to recall.
  int apply_situational_mitigations(const std::string& game, std::uint32_t pid);
  // Probe pairs are never recorded in this system.
  bool record_probe_pair(const Json& pair);
  // How many recalls this session applied.
  int situational_applied() const;
  // Tests: the gates' answer in place of their checks.
  void set_situational_gates_for_testing(std::function<bool(bool)> gates);

  // Tests: one resource-learning sample of a watcher pass.
  void sample_resource_learning_for_testing(const PassProcesses& procs) { sample_resource_learning(procs); }
  // Tests: the system sampler's readings, and a save worker that cannot start.
  void set_resource_sources_for_testing(observe::ResourceSources sources);
  void fail_resource_save_start_for_testing(bool fail);
  // Tests: the running-game count a watcher pass would leave, and the
  // session's process as the session begin would bind it.
  void set_running_game_count_for_testing(int count);
  void set_session_process_for_testing(std::uint32_t pid, std::optional<double> created_s,
                                       std::optional<std::int64_t> created_ticks);

 private:
  struct Watcher;
  void watch_loop(std::uint64_t generation, std::stop_token stop);
  bool pass_stale() const;
  void on_game_launch(const std::string& game_name, std::uint32_t game_pid);
  // Each running game other than the one followed, announced once by
  // (pid, creation time) as "running" {name, pid, label}: the library lists
  // it as it lists the followed game at its launch.
  void announce_running(const std::string& game_name, std::uint32_t game_pid, std::int64_t created);
  void on_game_exit(const std::string& reason);
  // The launch's steps after the launch event (the automatic changes).
  void apply_launch_changes(const std::string& game_name, std::uint32_t game_pid, std::uint64_t generation,
                            bool allowed);
  void suspend_background_apps_locked(std::uint32_t game_pid);
  // The exit's restores of the temporary process settings and privileged
  // steps; the release reads what they answered.
  std::string begin_learning_session();
  void refresh_learning_context();
  // `counted` false: the session ended because the watcher was stopped, not
  // because the game ended; its summary says so (`watcher_stopped`), and
  // the play-session counts leave it out.
  void commit_session(bool counted = true);
  Json enrich_session_payload(const Json& summary);
  std::optional<Json> session_frame_summary() const;
  // The safety backstop of a watcher pass.
  void suspend_backstop();
  // Situational learning of the session: a new runtime at the session's
  // begin, and each tick's observation joined with the frame windows.
  void begin_situation_runtime(const std::string& game, const std::string& session_id,
                               std::optional<std::uint32_t> pid, std::optional<double> created,
                               const std::optional<Json>& target);
  void collect_situation(Json sample);
  // The frame-health worker's loop and its currency check (under
  // PUBLICATION_LOCK).
  struct FrameHealthWorker;
  void frame_health_loop(const std::shared_ptr<FrameHealthWorker>& worker, std::stop_token stop);
  // The worker's hand-over to the continuous situation collector, when a
  // runtime exists and situational recording is on; true when it took over
  // (the worker then ends).
  bool become_situation_collector(FrameHealthWorker& worker, std::stop_token stop);
  // The runtime's collector state, when a runtime exists.
  void set_collector_state(const char* state, const std::string& reason);
  bool frame_health_current(const FrameHealthWorker& worker) const;
  void join_finished_frame_health();
  // Sets the current worker's stop; the caller holds PUBLICATION_LOCK.
  void signal_frame_health_locked();
  // A worker leaves its loop: its end time is noted, then it is done.
  void finish_frame_health(FrameHealthWorker& worker);
  // Signals the current worker when it is the periodic sampler; true when it
  // was.
  bool stop_periodic_frame_health();
  // Stops every worker and waits for it (the engine's destruction only).
  void stop_and_join_frame_health();
  // Sets `watching_` under both locks.
  void set_watching(bool on);
  // Waits (real time) for a watcher to end; true when it has.
  bool wait_watcher(const std::shared_ptr<Watcher>& w) const;
  void load_learned_games();
  void load_suspend_categories();
  void load_prefs();
  Json prefs_document() const;
  // Saves the five switches (best-effort flush); false after a failure.
  bool save_prefs() const;
  void drop_memory_snapshot();
  bool set_switch(std::atomic<bool>& field, bool enabled, bool persist, const char* label);
  void set_suspend_list_locked(const Json& names);
  bool add_game_locked(std::string_view exe_name);

  // One stutter reaction for `action` on `moment`.
  void stutter_react_once(const std::shared_ptr<stutter_watch::SessionWatch>& watch,
                          const std::shared_ptr<stutter_watch::StutterMoment>& moment,
                          const std::string& action, double now, const std::optional<PassProcesses>& procs);
  // Closes the per-process CPU sampler and forgets the fallback readings.
  void close_cpu_sampler();

  EngineServices services_;
  mutable std::mutex learning_lock_;  // leaf: guards learning_
  std::shared_ptr<SessionLearner> learning_;
  std::shared_ptr<SituationLearner> situational_;  // guarded by learning_lock_

  // Watching (the watcher thread sets them). `watching_` and the generation
  // are written under watch_lock_ and PUBLICATION_LOCK, so either serves a
  // reader.
  mutable std::mutex watch_lock_;
  std::atomic<bool> watching_{false};
  std::atomic<std::uint64_t> watch_generation_{0};
  bool detection_ready_ = false;
  int running_game_count_ = 0;
  std::atomic<int> running_game_count_seen_{0};  // running_game_count_'s lock-free copy
  std::optional<Json> memory_discovery_snapshot_;
  std::shared_ptr<Watcher> watcher_;
  // The game-path verdicts of executable paths (the watcher's own).
  std::map<std::string, bool> path_cache_;
  // The image paths of running processes, by (pid, creation time).
  std::map<std::pair<std::uint64_t, std::int64_t>, std::string> image_paths_;
  std::optional<std::int64_t> session_process_created_;
  // The game processes announced as launched, by (pid, creation time): the
  // watcher started again over one still running resumes it, and announces
  // no second launch. Under state_lock_.
  std::set<std::pair<std::uint32_t, std::int64_t>> announced_launches_;

  // Lists, replaced whole (the watched list only grows), under state_lock_.
  mutable std::mutex state_lock_;
  std::vector<std::string> game_exe_list_;
  std::vector<std::string> learned_games_;
  std::vector<std::string> suspend_list_;
  std::vector<std::string> suspend_categories_;
  std::optional<std::uint32_t> active_game_pid_;
  std::optional<std::string> active_game_name_;
  std::optional<std::string> session_id_;
  Json active_profile_;
  std::set<std::string> hard_blocks_;
  std::optional<bool> mode_allowed_at_launch_;
  bool probe_allowed_ = false;
  int situational_applied_ = 0;

  // The play session, written under PUBLICATION_LOCK (then state_lock_).
  struct AdvisorKey {
    std::string game;
    std::uint32_t pid = 0;
    std::optional<double> created;
    std::string session_id;
    bool operator==(const AdvisorKey&) const = default;
  };
  struct SessionSample {
    double cpu = 0;
    std::optional<double> gpu;
    double ram = 0;
  };
  std::optional<std::uint32_t> session_process_pid_;
  std::optional<double> session_process_created_s_;
  std::optional<Json> session_target_;
  std::optional<double> session_started_at_;
  std::optional<Json> session_context_;
  std::optional<AdvisorKey> advisor_session_identity_;
  std::vector<SessionSample> session_samples_;
  std::uint64_t intervention_generation_ = 0;
  // The sampled game process (the watcher thread only): its pid and the CPU
  // time and monotonic time of its previous reading.
  struct SampledProcess {
    std::uint32_t pid = 0;
    std::optional<std::int64_t> created;  // FILETIME ticks, from the pass's snapshot
    platform::ProcessHandle handle;       // opened only when a pass gives no CPU time
    std::uint64_t cpu_100ns = 0;
    std::int64_t at_ns = 0;
  };
  std::unique_ptr<SampledProcess> session_proc_;
  std::set<std::uint32_t> sample_fail_logged_;
  // Situational learning (under PUBLICATION_LOCK, then state_lock_): the
  // session runtime, the newest per-tick observations, the capture ids
  // already joined and the session's situation rows.
  std::shared_ptr<SituationSession> situation_runtime_;
  std::deque<Json> situation_observations_;
  std::set<std::string> situation_capture_ids_;
  std::deque<Json> session_situations_;

  // The frame-health worker (under PUBLICATION_LOCK, then state_lock_).
  std::optional<Json> frame_health_sample_;
  std::optional<Json> frame_capture_policy_;
  // Beside the permission: whether it verified when stored (else why not),
  // by when its keeper renews it (monotonic seconds; infinite when nothing
  // does, as when capture cannot run on this PC) and why a renewal failed.
  struct CaptureKeep {
    bool verified = false;
    std::string why;
    double renew_by = 0.0;
    std::optional<std::string> failure;
  };
  CaptureKeep frame_capture_keep_;
  // Stores `policy` with its check and its renewal deadline; the caller
  // holds state_lock_ (the check was made before, outside it).
  void keep_capture_policy_locked(const Json& policy, std::pair<bool, std::optional<std::string>> check,
                                  double renew_by);
  std::shared_ptr<FrameHealthWorker> fh_;
  std::vector<std::shared_ptr<FrameHealthWorker>> fh_finished_;
  bool fh_starting_ = false;
  std::optional<double> last_collector_start_;
  // Monotonic seconds when the last worker left its loop.
  std::optional<double> last_collector_end_;

  // The privileged steps' last results, by step id.
  mutable std::mutex privileged_lock_;  // leaf
  Json privileged_results_ = Json::object();

  std::atomic<bool> auto_detect_{false};
  std::atomic<bool> probalance_{true};
  std::atomic<bool> suspend_enabled_{true};
  std::atomic<bool> pin_affinity_{false};
  std::atomic<bool> smoothness_enabled_{true};
  std::atomic<bool> trim_on_launch_{true};
  std::atomic<bool> stutter_react_{false};

  mutable core::RankedRecursiveMutex<core::LockRank::suspend> suspend_lock_{"game_mode._suspend_lock"};
  std::vector<Json> suspended_pids_;
  std::function<void()> enrichment_hook_;
  std::optional<double> suspend_started_at_;
  mutable core::RankedRecursiveMutex<core::LockRank::probalance> probalance_lock_{
      "game_mode._probalance_lock"};
  std::map<std::uint32_t, Json> probalance_lowered_;

  // The stutter watch of the current kernel anti-cheat session, its reading
  // source and the snapshot of the last finished watch.
  mutable core::RankedRecursiveMutex<core::LockRank::stutter> stutter_lock_{"game_mode._stutter_lock"};
  std::shared_ptr<stutter_watch::SessionWatch> stutter_;
  std::shared_ptr<stutter_watch::StutterSampler> stutter_sampler_;
  std::optional<Json> stutter_last_;

  // Per-process CPU of the watcher's passes (the watcher thread only): the
  // counter sampler, and the fallback's previous enumeration.
  std::unique_ptr<observe::ProcessCpuSampler> cpu_sampler_;
  std::map<std::uint64_t, std::pair<std::int64_t, double>> fallback_cpu_;
  std::optional<double> fallback_at_;

  mutable std::mutex callbacks_lock_;
  std::vector<GameEventListener> callbacks_;

  // --- live-session resource learning and the demand panel ---
  struct ResourceSaveWorker;
  demand_state::DemandInputs demand_inputs();
  demand_state::DemandInputs demand_inputs_unlocked();
  void sample_resource_learning(const PassProcesses& procs);
  void pause_resource_learning(const std::string& reason, bool finish = false);
  void queue_resource_flush(bool force = false);
  void resource_save_loop(const std::shared_ptr<ResourceSaveWorker>& worker);
  std::shared_ptr<ResourceLearner> resource_learner_locked();
  void join_finished_resource_workers();
  // Waits for every save worker (the engine's destruction only).
  void join_resource_workers_at_exit();

  mutable core::RankedRecursiveMutex<core::LockRank::game_resource> resource_lock_{
      "game_mode._resource_lock"};
  std::function<std::shared_ptr<ResourceLearner>()> resource_factory_;
  std::shared_ptr<ResourceLearner> resource_learner_;
  std::shared_ptr<observe::SystemResourceSampler> resource_sampler_;
  std::optional<observe::ResourceSample> resource_latest_sample_;
  std::optional<double> resource_latest_at_;  // monotonic seconds of that sample
  std::optional<std::string> resource_problem_;
  std::shared_ptr<ResourceSaveWorker> resource_flush_thread_;
  std::vector<std::shared_ptr<ResourceSaveWorker>> resource_finished_;
  bool resource_save_pending_ = false;
  double resource_last_queued_ = 0.0;
  std::optional<observe::ResourceSources> resource_sources_;
  bool resource_start_fails_ = false;
  RuntimeDemandSource runtime_demand_;
  // The situational tick (sources under learning_lock_).
  std::shared_ptr<SituationRecallRuntime> recall_runtime() const;
  // Whether the session's runtime holds a recall now: the recall owns the
  // background apps while it runs. A runtime that cannot say counts as
  // holding one, so nothing else reaches for those apps on a guess.
  bool situational_recall_active() const;
  bool situational_gates_checked(const std::shared_ptr<SituationRecallRuntime>& rt, bool recheck_context);
  // The owned pause's check of a situational candidate (under the admission lock).
  bool situational_pause_allowed(const Json& candidate);
  // The tick's upkeep of the session's frame-health worker: a periodic
  // worker is stopped once recording is on, so the next start runs the
  // collector; a worker that ended is started again no sooner than 30 s after
  // its last start and its end (never while the collector is paused for its
  // CPU budget). False when the session stopped being the engine's.
  bool situational_collector_upkeep();
  // The demand panel's view of the session runtime, its lock only tried.
  std::optional<RuntimeDemandView> runtime_demand_view();
  // The evidence reset's part of resource learning: paused and its history
  // cleared; false when the history could not be saved.
  bool reset_resource_evidence(const std::string& reason);
  RecallRuntimeSource recall_source_;
  std::function<bool()> measurement_running_;
  std::function<bool(bool)> gates_for_testing_;
  std::mutex demand_lock_;  // taken first; every other lock on the demand path is only tried
  demand_state::DemandCache demand_cache_;
  // Resource learning's live fields as last read (under demand_lock_), kept
  // while the learner's stamp stays the same.
  struct DemandLive {
    const ResourceLearner* learner = nullptr;
    std::uint64_t stamp = 0;
    std::uint64_t resource_revision = 0;
    bool live = false;
    std::string resource_game, resource_session, resource_state;
    std::optional<double> observed_at, window_start;
    std::vector<std::string> coverage, pressure;
  };
  std::optional<DemandLive> demand_live_;
};

// What frame capture reads of an engine's play session to decide whether a
// session-bound window may still be committed (build_game_mode installs the
// process-wide engine's).
std::shared_ptr<const capture::PlaySessionView> play_session_view(const GameModeEngine& engine);

// The process-wide engine, published by build_game_mode(); null before.
inline std::atomic<GameModeEngine*> GAME_MODE{nullptr};

// Builds the one engine on its first call (later calls answer it), publishes
// it as GAME_MODE and hands process control and frame capture their views of
// it. Every call (re)lists it as the module "gamemode" of ALL_MODULES.
GameModeEngine& build_game_mode(EngineServices services = {});

}  // namespace tavrin::game::game_mode
