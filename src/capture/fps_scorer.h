// Before-and-after scorer selection: which number a run compares before and
// after a change. With frame capture possible, a game really presenting and
// the player's stored opt-in to the in-game audit, it is the game's 1 % low
// frame rate from one qualified capture; otherwise the idle responsiveness
// score, measured only while no game runs. One run keeps one scorer for every
// reading. The module owns the opt-in (off by default), the idle guard every
// responsiveness reading passes and the noise estimate of the chosen metric.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include "capture/invalid_trial.h"

#include "core/json_text.h"

namespace tavrin::capture::fps_scorer {

using core::Json;

inline constexpr const char* OPTIN_FILE = "fps_audit_optin.json";
inline constexpr std::size_t OPTIN_MAX_BYTES = 4096;
inline constexpr const char* MEASUREMENT_VERSION = "timer240-paired-v1";

inline constexpr const char* kEnabledNotBoolean = "enabled must be true or false";
inline constexpr const char* kActivityUnchecked =
    "Game activity could not be checked. The responsiveness benchmark was not started.";
inline constexpr const char* kGameRunning =
    "A game is running. Close it before using the responsiveness benchmark; unavailable FPS capture does not "
    "permit a synthetic test during play.";
inline constexpr const char* kActivityUnknown =
    "Game activity is unknown. The responsiveness benchmark was not started.";
inline constexpr const char* kFpsNoiseShort = "Not enough valid measurements to estimate FPS variability.";
inline constexpr const char* kContextUnpinned = "The evidence context of this run could not be pinned.";
inline constexpr const char* kNoFrameReading = "No valid frame measurement was captured.";

// --- the opt-in ---

// On exactly when `text` (at most OPTIN_MAX_BYTES) is a JSON object whose
// `enabled` is the JSON value true; anything else is off.
bool opt_in_from_text(std::string_view text);
// The stored opt-in, respecting the session opt-out; any error means off.
bool audit_opt_in();
// Saves {"enabled": <value>} (strict flush, link-safe) and answers the opt-in
// as read back. std::invalid_argument for anything but a truth value; a file
// error propagates, and turning it off keeps it off for this process even then.
bool set_audit_opt_in(const Json& enabled);
void reset_session_optout_for_testing();

// --- what the scorer reads of the game mode engine and the evidence context ---

// The game mode engine's calls. Without an engine: no active game, no passive
// windows and no declared target.
struct GameModeEngine {
  // true / false, or absent when the engine cannot tell; raises when unreadable.
  std::function<std::optional<bool>()> is_game_active;
  std::function<std::optional<std::uint32_t>()> active_game_pid;
  std::function<std::optional<std::string>()> active_game_name;
  // FrameMetrics of the eligible passive windows of the current play session.
  std::function<std::vector<Json>()> eligible_frame_metrics;
  // The game library's declared frame-rate target of an image name (null = none).
  std::function<Json(const std::string& process)> target_fps;
};
std::shared_ptr<const GameModeEngine> set_game_mode_engine(std::shared_ptr<const GameModeEngine> engine);

// The evidence context of a run: pinned once, checked around every reading.
struct EvidenceContext {
  // The run record {key, game, session_id, target, target_fps}; raises
  // ContextChanged when it cannot be pinned.
  std::function<Json(const std::string& metric, const std::string& process, const Json& target_fps)> pin;
  std::function<void(const Json& run)> require_same_context;
  // The reading must be qualified evidence of this very session and target.
  std::function<void(const Json& run, const Json& reading)> require_vector_run;
};
std::shared_ptr<const EvidenceContext> set_evidence_context(std::shared_ptr<const EvidenceContext> context);

// The frame-capture tool's availability and the capture policy of a game
// (by default the timed capture's availability and policy).
struct CaptureGate {
  std::function<bool()> tool_available;
  std::function<bool(const std::string& name, std::uint32_t pid)> policy_allowed;
};
std::shared_ptr<const CaptureGate> set_capture_gate(std::shared_ptr<const CaptureGate> gate);

// --- the scorer ---

// (true, image name) when an in-game audit is possible and consented now.
std::pair<bool, std::optional<std::string>> fps_active();
// Raises InvalidTrial unless the engine positively reports no game.
void require_idle_benchmark();

// A score operation: no argument, a positive real, raises on an invalid
// reading. The FPS one carries the game's image name.
struct ScoreFn {
  std::function<double()> call;
  std::optional<std::string> tavrin_process;
  double operator()() const { return call(); }
};

struct Choice {
  ScoreFn score;
  std::string metric;  // "fps" or "responsiveness"
  Json meta;           // ScorerMeta without vector_fn
  // The whole FrameMetrics of the last successful FPS reading (absent before
  // the first, and for responsiveness).
  std::function<std::optional<Json>()> vector_fn;
};
Choice resolve(int fps_seconds = 15);

// FpsNoise over frame values: {threshold, mean, stdev, passes, source};
// raises InvalidTrial kFpsNoiseShort under two values.
Json fps_noise(const std::vector<double>& values, const std::string& source);
// FpsNoise for "fps", the idle A/A calibration otherwise.
Json noise(const ScoreFn& score, const std::string& metric);

}  // namespace tavrin::capture::fps_scorer
