// The capture gate of the FPS routes: which game a frame capture would
// record and whether its anti-cheat permission allows it, decided afresh on
// every call. It fails closed: a target that cannot be identified answers
// "no assessment", never "no anti-cheat", and no request field bypasses it.
//
// With a process name the gate walks the running processes and assesses the
// first whose image name matches the name case-insensitively. Without one it
// asks game mode for the game it reports active (its frame health) and that
// game's pid (its status); without a game mode engine no game is active, and
// the caller must name its process.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json_text.h"

namespace tavrin::app::fps_capture_gate {

// What the gate reads of the game mode engine: its frame_health() record
// ({"active", "game", ...}) and its status() record ({"active_game_pid", ...}).
// Either empty: the engine is absent (no active game).
struct GameModeReads {
  std::function<core::Json()> frame_health;
  std::function<core::Json()> status;
};
// The process-wide reads the gate uses when a request names no process; set
// where the program wires its engines. Empty until then.
void set_game_mode_reads(GameModeReads reads);
GameModeReads game_mode_reads();

struct CaptureGate {
  bool assessment_available = false;    // a target was identified and assessed
  std::optional<std::string> target;    // the process name assessed (or asked for)
  core::Json capture_policy = nullptr;  // the signed policy, or null
  // Whether the policy lets the capture run.
  bool allows_capture() const;
  // {"assessment_available", "target", "capture_policy"}.
  core::Json to_json() const;
};

// The gate for `process` as a request gives it: a text is stripped of
// surrounding blanks; anything else, or an empty text, asks game mode
// (`game`, by default the process-wide reads). Never throws.
CaptureGate fps_capture_gate(const core::Json& process);
CaptureGate fps_capture_gate(const core::Json& process, const GameModeReads& game);

}  // namespace tavrin::app::fps_capture_gate
