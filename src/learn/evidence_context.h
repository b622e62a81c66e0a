// What an evidence record is scoped to and what counts as one independent
// session, for every producer of measured evidence (the A/B test, Smart
// Optimize, the learning phase and the frame-rate scorer):
//
// - Frame evidence belongs to the running game's context. Its key names the
//   game, its readable configuration and its declared frame-rate target, so a
//   winner found at one target is never reused at another. One play session
//   is one session, however far apart its readings are.
// - Idle and machine-level evidence belongs to the global table (key null),
//   and one boot of the PC is one session: several runs in one boot sample the
//   same machine state and never count as several sessions toward a lock.
//
// The checks a run makes around every measured pair raise only ContextChanged,
// an InvalidTrial, so every handler of an invalid trial handles it too; the
// A/B test tells it apart to charge the drop to the whole pair. The module
// keeps no state: it reads game mode's evidence context of the active game
// and the game library's declared target on the calling thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "capture/invalid_trial.h"
#include "core/json_text.h"

namespace tavrin::learn::evidence_context {

using core::Json;

// The run's pinned context no longer holds. The type is frame capture's own,
// which sits below learning and raises it from the scorer; this is its home
// for every learning caller.
using ContextChanged = capture::ContextChanged;

inline constexpr const char* UNKNOWN_BOOT = "boot:unknown";

inline constexpr const char* kTargetUnreadable =
    "The declared target could not be re-read; the block was discarded";
inline constexpr const char* kTargetChanged =
    "The declared target changed during the run; the block was discarded";
inline constexpr const char* kConfigurationChanged =
    "Configuration changed during the trial; the pair was discarded";
inline constexpr const char* kRunChanged =
    "The admitted game or play session changed; restart this experiment.";
inline constexpr const char* kReadingNotQualified =
    "The frame reading is not qualified evidence from this admitted run.";

// What the module reads of game mode and the game library, for tests. With
// sources set, an absent member reads as: no active game, no play session, no
// declared target.
struct Sources {
  // Game mode's evidence context of the active game: {key, partial, reason,
  // game, target, session_id}; may raise ContextChanged.
  std::function<Json()> active_evidence_context;
  // The current play session's id.
  std::function<std::optional<std::string>()> play_session_id;
  // The game library's declared frame-rate target of a game (none when
  // unset); raises when the library cannot be read.
  std::function<std::optional<int>(const std::string& game)> target_fps;
};
// Replaces the sources and answers the previous ones (null: the defaults,
// which read the process's game mode engine and game library).
std::shared_ptr<const Sources> set_sources(std::shared_ptr<const Sources> sources);

// The scoped key: SHA-256 hex of the canonical JSON of [the game mode key
// without "partial:", {"target_fps": target}], with "partial:" put back in
// front of a partial key.
std::string scoped_key(std::string_view game_mode_key, const Json& target_fps);

// The evidence scope of a run measuring `metric`. For any metric but "fps"
// the empty scope (key null: the global table). For "fps", game mode's answer
// with the scoped key and `target_fps` (the target given, or read here: an
// unreadable one is null and logged), or game mode's keyless answer unchanged.
Json evidence_context(std::string_view metric, const std::optional<Json>& target = std::nullopt);

// Raises ContextChanged when a run of "fps" no longer measures what it
// pinned: the declared target unreadable or changed, the configuration key
// changed, or the game instance or play session changed.
void require_same_context(std::string_view metric, const Json& pinned);

// Raises ContextChanged unless the pinned play session is non-empty text equal
// to the current one and the pinned target is an exact instance with a name
// and a path, the same as the current one. `current` is read from game mode
// when absent.
void require_same_run(const Json& pinned, const std::optional<Json>& current = std::nullopt);

// Raises ContextChanged unless `vector` is a qualified frame reading of the
// pinned play session and game instance.
void require_vector_run(const Json& vector, const Json& pinned);

// The session identity of evidence of `metric`: the play session id for
// "fps" (a fresh 32-hex id when there is none, shared by no other reading),
// "boot:<boot time in whole seconds since the epoch>" otherwise, or
// UNKNOWN_BOOT when the boot time cannot be read.
std::string session_id(std::string_view metric);

// Hands the frame-rate scorer this module's pin and checks.
void install_scorer_context();

}  // namespace tavrin::learn::evidence_context
