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
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/action_results.h"
#include "core/cadence_governor.h"
#include "core/lock_order.h"
#include "core/requirement.h"
#include "game/game_recovery.h"
#include "game/stutter_watch.h"
#include "observe/process_cpu_sampler.h"

// The learning engine is built after this engine and attached to it; the
// engine only keeps it.
namespace tavrin::learn::learning {
class LearningEngine;
}

namespace tavrin::game::game_mode {

using core::Json;
namespace rq = core::requirement;

inline constexpr std::uint32_t kGameTimerRequest = 6000;  // 0.6 ms, in 100 ns units
inline constexpr int kFirstGlobalTimerBuild = 22621;      // Windows 11 22H2
inline constexpr const char* kGlobalTimerAction =
    "System-wide timer resolution (GlobalTimerResolutionRequests)";
inline constexpr const char* kMmcssApplyAction = "MMCSS game profile";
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

// Sets the program's own timer request to `request` (100 ns units, 1 to
// 100000), or releases it when absent. True, or raises TimerRequestError:
// "Invalid timer request", "Game timer release failed" (the request stays
// recorded as held) or "Game timer request failed" (the previous request put
// back where Windows takes it).
bool game_process_timer(std::optional<std::int64_t> request = std::nullopt);
// The request held now, if any.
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
};
using PassProcesses = std::vector<PassProcess>;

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

class GameModeEngine {
 public:
  // Every field at its initial value, then the learned games, the suspend
  // categories and the switches from the data folder. Never throws for a
  // file: a damaged one is logged and keeps the initial values.
  explicit GameModeEngine(EngineServices services = {});
  // Stops a running watcher and waits for its thread.
  ~GameModeEngine();
  GameModeEngine(const GameModeEngine&) = delete;
  GameModeEngine& operator=(const GameModeEngine&) = delete;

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

  // Tests: the active game, its play session and its profile as a launch
  // would leave them, on an engine that counts as watching (no thread runs).
  void set_session_for_testing(std::optional<std::uint32_t> pid, std::optional<std::string> name,
                               std::optional<std::string> session_id, Json profile = Json::object());

  // --- reads ---
  bool is_game_active() const;
  bool detection_ready() const;
  std::optional<std::uint32_t> active_game_pid() const;
  std::optional<std::string> active_game_name() const;
  std::uint64_t watch_generation() const;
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
  void attach_learning(learn::learning::LearningEngine* engine) { learning_.store(engine); }
  learn::learning::LearningEngine* learning() const { return learning_.load(); }

  // Tests: the paused-app rows and lowered priorities the engine holds
  // (each a record with its `operation_id`).
  void hold_for_testing(std::vector<Json> suspended, std::map<std::uint32_t, Json> lowered);
  std::size_t held_suspended() const;
  std::size_t held_lowered() const;
  std::optional<double> suspend_started_at() const;

 private:
  struct Watcher;
  void watch_loop(std::uint64_t generation, std::stop_token stop);
  bool pass_stale() const;
  void on_game_launch(const std::string& game_name, std::uint32_t game_pid);
  void on_game_exit(const std::string& reason);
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
  std::atomic<learn::learning::LearningEngine*> learning_{nullptr};

  // Watching (the watcher thread sets them).
  mutable std::mutex watch_lock_;
  bool watching_ = false;
  std::uint64_t watch_generation_ = 0;
  bool detection_ready_ = false;
  int running_game_count_ = 0;
  std::optional<Json> memory_discovery_snapshot_;
  std::shared_ptr<Watcher> watcher_;
  // The game-path verdicts of executable paths (the watcher's own).
  std::map<std::string, bool> path_cache_;
  // The image paths of running processes, by (pid, creation time).
  std::map<std::pair<std::uint64_t, std::int64_t>, std::string> image_paths_;
  std::optional<std::int64_t> session_process_created_;
  Json active_profile_;

  // Lists, replaced whole (the watched list only grows), under state_lock_.
  mutable std::mutex state_lock_;
  std::vector<std::string> game_exe_list_;
  std::vector<std::string> learned_games_;
  std::vector<std::string> suspend_list_;
  std::vector<std::string> suspend_categories_;
  std::optional<std::uint32_t> active_game_pid_;
  std::optional<std::string> active_game_name_;
  std::optional<std::string> session_id_;

  std::atomic<bool> auto_detect_{false};
  std::atomic<bool> probalance_{true};
  std::atomic<bool> suspend_enabled_{true};
  std::atomic<bool> pin_affinity_{false};
  std::atomic<bool> smoothness_enabled_{true};
  std::atomic<bool> trim_on_launch_{true};
  std::atomic<bool> stutter_react_{false};

  mutable std::recursive_mutex suspend_lock_;
  std::vector<Json> suspended_pids_;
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
};

// The process-wide engine, published by build_game_mode(); null before.
inline std::atomic<GameModeEngine*> GAME_MODE{nullptr};

// Builds the one engine on its first call (later calls answer it), publishes
// it as GAME_MODE and hands process control its view of it.
GameModeEngine& build_game_mode(EngineServices services = {});

}  // namespace tavrin::game::game_mode
