// The learning phase: the per-machine idle tuning pass of about two minutes.
// It creates a System Restore point, takes a full micro-benchmark baseline and
// a per-metric noise floor, then, within its time budget, tries the learning
// pass's tweaks (the action catalog's LEARN_TWEAKS) one at a time: each is
// measured on its own target metric before and after it is applied, kept only
// when the gain clears that metric's threshold, and restored at once
// otherwise, so no unproven tweak is ever stacked under the next one. Winners
// the learning engine allows to lock are re-applied without measuring;
// tweaks that need a restart or that only an in-game measurement can see are
// deferred. The kept configuration is checked against the baseline with a
// second full suite and restored when it does not hold up; the outcomes go to
// the learning engine's global idle table and the result is saved as the
// learned profile (profiles), with the receipts of every trial that changed
// something.
//
// The pass measures idle system proxies only. It refuses to start while a game
// runs or game activity is unknown, and a game that starts mid-pass stops it
// and restores what it applied.
//
// One worker thread per pass, started by `start`, holding OPTIMIZE_LOCK (taken
// without waiting) for the whole pass. The module's lock serialises start's
// test-and-set and every update and copy of the status record; `control`
// writes only the pause and cancel flags, which the worker reads at its
// checkpoints.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "capture/microbench.h"
#include "core/action_results.h"
#include "core/json_text.h"
#include "core/module.h"
#include "learn/measurement_services.h"

namespace tavrin::learn::learning {
class LearningEngine;
}

namespace tavrin::learn::learning_phase {

using core::Json;

inline constexpr int DEFAULT_BUDGET_S = 120;
inline constexpr int MIN_BUDGET_S = 30;
inline constexpr int MAX_BUDGET_S = 300;
inline constexpr double EPSILON = 0.15;
inline constexpr double BUSY_LOAD_PCT = 55.0;
inline constexpr double THERMAL_LIMIT_C = 90.0;
inline constexpr double IDLE_WAIT_S = 8.0;
inline constexpr double PAUSE_POLL_S = 0.4;
inline constexpr int NOISE_PASSES = 3;
inline constexpr const char* RESTORE_POINT_DESCRIPTION = "Tavrin adaptive learning";

inline constexpr const char* kAlreadyRunning = "A learning phase is already running.";
inline constexpr const char* kGameCheckFailed =
    "Game activity could not be checked, so the tuning pass was not started: ";
inline constexpr const char* kGameRunning =
    "A game is running. The tuning pass runs CPU/memory benchmarks that would cost you frames — close the "
    "game first, then tune.";
inline constexpr const char* kGameUnknown = "Game activity is unknown, so the tuning pass was not started.";
inline constexpr const char* kNeedsAdmin =
    "The learning phase needs Tavrin running as administrator (it applies real optimizations).";
inline constexpr const char* kBusy = "Another optimization is already running.";
inline constexpr const char* kGameStarted =
    "A game started, so the tuning pass stopped and reverted what it had applied. Close the game, then tune "
    "again.";
inline constexpr const char* kCancelled = "Cancelled — reverted applied optimizations to baseline.";
inline constexpr const char* kNotSaved =
    "Learning finished but the profile could not be saved; recovery receipts were retained";
inline constexpr const char* kDeferredMessage = "Deferred until a separate restart-aware test is available";
inline constexpr const char* kSkippedBatteryThermal = "skipped: battery/thermal";

// The module registry a pass works with: module key -> optimization module.
using ModuleRegistry = std::map<std::string, std::shared_ptr<core::Module>>;

// What a pass reads of the rest of the system. An absent member takes the
// default: the game mode engine, the process's administrator rights, the
// idle benchmark's precondition, a System Restore point, the capacity
// profile's battery state, the sensor snapshot's processor temperature, a
// 0.3 s sample of the whole system's processor load and the real
// micro-benchmarks. The pristine baseline sits above this library: the
// program installs its capture here, and without one none is taken.
struct Services : measurement::Services {
  std::function<bool()> capture_pristine;
  std::function<bool()> on_battery;
  // Degrees Celsius; absent when not known. May raise (counts as not hot).
  std::function<std::optional<double>()> cpu_temperature;
  // Whole-system load in percent over a short sample; absent when the sample failed.
  std::function<std::optional<double>()> cpu_load;
  std::optional<capture::microbench::SuiteInstruments> instruments;
};
// Replaces the services and answers the previous ones.
std::shared_ptr<const Services> set_services(std::shared_ptr<const Services> services);

// (success, message): refused while a pass runs, while a game runs or game
// activity is unknown or cannot be checked, and without administrator
// rights; otherwise the budget is clamped to 30..300 s and the worker starts
// on `modules` and `learning`, which must outlive the pass.
measurement::StartAnswer start(ModuleRegistry modules, learning::LearningEngine& learning,
                               int budget_s = DEFAULT_BUDGET_S);

// A copy of the status record, `elapsed_s` set while a pass runs.
Json status();
// The status record's `running`.
bool running();

// "pause", "resume" or "cancel" (which also clears the pause); anything else
// changes nothing. Answers {ok: true, paused, cancelling}.
Json control(std::string_view action);
// The actions control acts on: "pause", "resume" and "cancel".
bool known_action(std::string_view action);
inline constexpr const char* kActionRefused = "action must be 'pause', 'resume' or 'cancel'";

// The measurement of a tweak's target: "responsiveness", "cpu_throughput",
// "memory_bandwidth" or "net_latency_ms".
std::string measurement_for(std::string_view target);
// The tweak's id when its measurement is "responsiveness", else "id:measurement".
std::string evidence_key(std::string_view tweak_id, std::string_view target);

// The learning-pass tweak of a key whose part before the first ":" is one of
// its ids: its module id (absent otherwise) and settings (empty otherwise).
std::optional<std::string> tweak_module(std::string_view key);
Json tweak_settings(std::string_view key);

// Waits until no pass is running, up to `timeout`; answers whether none is.
bool wait_until_idle(std::chrono::milliseconds timeout);

// Forgets this process's status record (as at start-up); for tests.
void reset_for_tests();

}  // namespace tavrin::learn::learning_phase
