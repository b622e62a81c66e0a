// The player's FPS capture of a running game: the capture gate first (no
// capture without a fresh anti-cheat permission for that very target), then
// one capture window under the benchmark slot with its own observer, the
// window recorded as a "before" or "after" side of the frame-rate proof when
// a role was given, and the verification of a window that looks abnormal.
// A window recorded while an app the player asked to close was running, or
// one the verification found abnormal, is kept out of the proof.
//
// The slot is held from the claim to the release on the requesting route's
// thread; whatever fails inside, the session ends terminal and the slot is
// released (which resumes the apps paused for the benchmark) before the
// failure goes on to the route.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/flows/benchmark_verification.h"
#include "app/flows/fps_capture_gate.h"
#include "app/flows/fps_request.h"
#include "core/json_text.h"

namespace tavrin::app::fps_capture {

using core::Json;

inline constexpr const char* kNoTargetReason =
    "No detectable game process to assess \u2014 launch the game (or pass its exe name while it is running) "
    "and retry.";

using fps_request::FpsRequest;

enum class FpsOutcome {
  blocked,   // the gate refused: nothing ran
  busy,      // another flow holds the slot (or the runtime is closing)
  answered,  // the capture's answer, a missing capture tool's included
};

struct FpsAnswer {
  FpsOutcome outcome = FpsOutcome::blocked;
  Json body;                                     // blocked and answered
  std::optional<std::string> active_session_id;  // busy
};

// The whole flow. Throws what the capture, the recording or the
// verification throws, after the clean-up.
FpsAnswer capture_fps(const FpsRequest& request, const benchmark_verification::FlowServices& services = {});

}  // namespace tavrin::app::fps_capture
