// Smart Optimize, the one-click optimization: a closed loop that leaves the
// PC changed. It measures one group of the action catalog's AB_JOBS at a time
// against the measurement's noise, keeps a group only on an observed gain and
// restores it otherwise, re-applies groups the learning engine has proven and
// may lock, checks the kept configuration as a whole against the starting
// level, and applies the graphics group, whose changes need a restart,
// without a measured verdict. It creates a System Restore point first,
// records every operation it kept (the input of "Undo these changes") and
// keeps its last result in the protected recovery store (smart_run_store).
//
// With the idle responsiveness metric every group is judged by a paired idle
// block (AB, BA, AB, BA) and recorded in the learning engine; with the frame
// metric a group is judged by one before-and-after comparison of medians and
// nothing is recorded, since the A/B test is the only producer of frame
// evidence. Groups the idle check cannot see are not judged in idle runs.
//
// One worker thread per run, holding OPTIMIZE_LOCK (taken without waiting)
// for the whole run. `stop` only raises the stop flag: the worker restores
// what it holds at its next reading or check. The module's lock (re-entrant)
// guards every access to the record and is held while the last run is written.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>
#include "capture/fps_scorer.h"
#include "core/action_results.h"

#include "core/json_text.h"
#include "core/module.h"
#include "learn/measurement_services.h"

namespace tavrin::learn::learning {
class LearningEngine;
}

namespace tavrin::learn::smart_optimize {

using core::Json;

inline constexpr double KEEP_THRESHOLD = 2.0;
inline constexpr const char* RESTORE_POINT_DESCRIPTION = "Tavrin Smart Optimize";

inline constexpr const char* kRestartPending =
    "Restart Windows or undo the pending setup before starting another Optimize run.";
inline constexpr const char* kAlreadyRunning = "Smart Optimize is already running.";
inline constexpr const char* kGameRunning =
    "A game is running. Tavrin won't run its synthetic benchmark mid-match (it would cost you frames). "
    "Enable the in-game FPS audit to measure real frames instead, or close the game first.";
inline constexpr const char* kNeedsAdmin =
    "Smart Optimize needs Tavrin running as administrator (it applies real optimizations).";
inline constexpr const char* kStarted =
    "Smart Optimize started — keeping only the optimizations that measurably help.";
inline constexpr const char* kNotActive = "No Optimize run is active.";
inline constexpr const char* kStopping = "Stopping after the current operation is safely restored.";
inline constexpr const char* kStoppedAtRequest = "Optimize stopped at your request.";
inline constexpr const char* kBadThreshold = "The measurement noise threshold is invalid.";
inline constexpr const char* kNoContextPrefix = "No evidence context for the active game: ";
inline constexpr const char* kIdleCannotMeasure =
    "The idle check cannot measure this group; no settings changed.";
inline constexpr const char* kModuleUnavailable = "The optimization module is unavailable.";
inline constexpr const char* kGraphicsUnavailable = "The graphics module is unavailable.";
inline constexpr const char* kCombinationFailedReason = "Final combined check did not show a benefit.";
inline constexpr const char* kLeftUnchanged = "Left unchanged because the final combined check failed.";
inline constexpr const char* kAppliedUnmeasured = "Applied without a measured verdict.";
inline constexpr const char* kSavedAfterRestart = "Saved; takes effect after a restart. Not measured.";
inline constexpr const char* kRetestReason =
    "not yet lockable: needs 3 independent sessions, a held-out confirmation and a passed combination check";
inline constexpr const char* kReadFailed = "The last Optimize result could not be read: %s";

// The failure that ends a run at the player's request.
class RunStopped : public std::runtime_error {
 public:
  RunStopped() : std::runtime_error(kStoppedAtRequest) {}
};

// The module registry a run works with: module key -> optimization module.
using ModuleRegistry = std::map<std::string, std::shared_ptr<core::Module>>;

// What a run reads of the rest of the system. An absent member takes the
// default: the game mode engine, the frame scorer's opt-in, idle guard,
// scorer and noise estimate, the process's administrator rights, the System
// Restore point, and the owner and key as a setting's section and label.
struct Services : measurement::Services {
  std::function<Json(const capture::fps_scorer::ScoreFn&, const std::string& metric)> noise;
  // (section, label) of a journal owner's key; may raise.
  std::function<std::pair<std::string, std::string>(const std::string& owner, const std::string& key)>
      describe_setting;
};
// Replaces the services and answers the previous ones.
std::shared_ptr<const Services> set_services(std::shared_ptr<const Services> services);

// (success, message): refused while a restart is pending, while a run runs,
// while a game runs without the in-game audit opt-in, and without
// administrator rights; otherwise the worker starts on `modules` and
// `learning`, which must outlive the run.
measurement::StartAnswer start(ModuleRegistry modules, learning::LearningEngine& learning);

// {ok, stopping, message}; changes no setting.
Json stop();

// A deep copy of the run-state record; before any run of this process, the
// last persisted result, with a pending restart ended once the PC restarted.
Json status();
// The record's `running`.
bool running();

// Stores restore everything's undo report; an `ok` of exactly true ends a
// pending restart. Persists.
void note_undo(const Json& result);
// Stores the player's restart choice ("now" or "later"). Persists.
void note_restart_choice(const std::string& choice);

// Waits until no run is running, up to `timeout`; answers whether none is.
bool wait_until_idle(std::chrono::milliseconds timeout);

// Forgets this process's record (as at start-up, nothing run yet); for tests.
void reset_for_tests();

}  // namespace tavrin::learn::smart_optimize
