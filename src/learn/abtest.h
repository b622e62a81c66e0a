// The blocked A/B test: measures what each tweak group of the action
// catalog's AB_JOBS does to the chosen metric. One A/A block per run (the
// same state measured against itself, which gives the harness's own noise),
// then for every group a block of four pairs, two treatment-first and two
// control-first in random order, where each pair applies the group once as an
// owned trial and restores it once, verified; finally one combination block
// over every group the run found beneficial, applied together. Every block is
// classified by the tweak-evidence gate and what was measured is recorded in
// the learning engine.
//
// The test changes nothing lasting: every pair restores what it applied, so a
// finished run leaves the system as it found it, unless a restoration failed,
// which stops every further application at once (recovery pending; the
// change journal keeps the receipts).
//
// One worker thread per run, started by `start`, holding OPTIMIZE_LOCK (taken
// without waiting) for the whole run. The module's lock serialises start's
// test-and-set of `running` and every update and copy of the status record.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "capture/fps_scorer.h"
#include "core/json_text.h"
#include "core/module.h"
#include "learn/measurement_services.h"

namespace tavrin::learn::learning {
class LearningEngine;
}

namespace tavrin::learn::abtest {

using core::Json;

inline constexpr int BLOCK_PAIRS = 4;
inline constexpr int AA_PAIRS = 4;
inline constexpr int MIN_USABLE_PAIRS = 3;

inline constexpr const char* kAlreadyRunning = "An A/B test is already running.";
inline constexpr const char* kGameRunning =
    "A game is running. Tavrin won't run its synthetic benchmark mid-match (it would cost you frames). "
    "Enable "
    "the in-game FPS audit to measure real frames instead, or close the game first.";
inline constexpr const char* kNeedsAdmin =
    "A/B testing needs Tavrin running as administrator (it applies real optimizations).";
inline constexpr const char* kStarted = "A/B test started — measuring each optimization group.";
inline constexpr const char* kNoUsableAaPair =
    "Nothing could be measured: the A/A block produced no usable pair, so no setting was changed. ";
inline constexpr const char* kNoReading = "no reading succeeded";
inline constexpr const char* kNoContextPrefix = "No evidence context for the active game: ";
inline constexpr const char* kRetestReason =
    "not yet lockable: needs 3 independent sessions, a held-out confirmation and gated evidence";
inline constexpr const char* kAaBasis = "difference of unchanged-vs-unchanged pairs";

// The module registry a run measures with: module key -> optimization module.
using ModuleRegistry = std::map<std::string, std::shared_ptr<core::Module>>;

// What a run reads of the rest of the system. An absent member takes the
// default: the game mode engine, the frame scorer's opt-in, idle guard and
// scorer, and the process's administrator rights.
using Services = measurement::Services;
// Replaces the services and answers the previous ones.
std::shared_ptr<const Services> set_services(std::shared_ptr<const Services> services);

// (success, message): refused while a run runs, while a game runs without the
// in-game audit opt-in, and without administrator rights; otherwise the
// worker starts on `modules` and `learning`, which must outlive the run.
measurement::StartAnswer start(ModuleRegistry modules, learning::LearningEngine& learning);

// A deep copy of the status record.
Json status();
// The status record's `running`.
bool running();

// Waits until no run is running, up to `timeout`; answers whether none is.
bool wait_until_idle(std::chrono::milliseconds timeout);

}  // namespace tavrin::learn::abtest
