// The telemetry's capture mode and the answers that depend on it. The mode is
// "full" only when a genuine capture policy of this process allows frame
// streaming; a forgotten, refused, hand-built or stale policy all give
// "diagnose_only", where system telemetry keeps running and everything that
// needs frames is structurally absent. The improvement verdict never allows a
// claim: even with frames flowing, qualifying the tool's event clock over a
// full window needs a native validation this system does not perform.
// Pure apart from verifying the policy's signature.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "capture/presentmon.h"
#include "core/json_text.h"

namespace tavrin::capture::diagnose_only {

using core::Json;

inline constexpr const char* MODE_FULL = "full";
inline constexpr const char* MODE_DIAGNOSE_ONLY = "diagnose_only";
// The episode types that need frames, in sorted order.
inline constexpr std::array<const char*, 3> FRAME_DEPENDENT_EVENT_TYPES = {
    "loading_transition", "single_hitch", "sustained_degradation"};
inline constexpr std::size_t MIN_VALIDATION_FRAMES = 30;
inline constexpr std::size_t MODE_HISTORY = 32;
inline constexpr const char* DIAGNOSE_ONLY_HEADLINE = "Diagnose-only — frame capture unavailable";
inline constexpr const char* DIAGNOSE_ONLY_BODY =
    "Diagnosing likely causes from system telemetry. Improvements cannot be verified on this title because "
    "frame "
    "capture is unavailable, so no performance claim will be made here.";
inline constexpr const char* DEFAULT_REQUIRES = "frame capture (PresentMon ETW)";
inline constexpr const char* NO_POLICY_REASON =
    "no anti-cheat capture policy was supplied; frame capture is default-deny";
inline constexpr const char* ALLOWS_REASON = "capture policy allows frame streaming";
inline constexpr const char* NATIVE_VALIDATION_REASON =
    "Full-window event-clock qualification requires native validation.";
inline constexpr const char* DIAGNOSTICS_REQUIRED =
    "A healthy collector and comparable diagnostic clock are required.";

// Whether a measured-improvement claim is allowed right now, and why not. As
// a truth value it is `can`.
class ValidationVerdict {
 public:
  // Raises std::invalid_argument for a negative verdict without a reason.
  ValidationVerdict(bool can, std::string reason, std::string mode, std::optional<bool> frames_available,
                    std::string requires_text = DEFAULT_REQUIRES);
  explicit operator bool() const { return can_; }
  bool can() const { return can_; }
  const std::string& reason() const { return reason_; }
  const std::string& mode() const { return mode_; }
  const std::string& requires_text() const { return requires_; }
  std::optional<bool> frames_available() const { return frames_available_; }
  // {can_validate_improvement, reason, mode, requires, frames_available}.
  Json record() const;

 private:
  bool can_;
  std::string reason_;
  std::string mode_;
  std::string requires_;
  std::optional<bool> frames_available_;
};

// The mode a policy decides: verified, present and `allowed` true gives
// "full"; anything else "diagnose_only" with the verifier's reason when it
// did not verify, else the policy's own reason (or the default-deny text).
struct ModeDecision {
  bool allowed = false;
  std::string mode;
  std::string reason;
};
ModeDecision decide_mode(const Json& policy);

// What the coordinator knows when it answers: its mode and reason, whether a
// stream is attached and healthy, the stream's own reason and the frames in
// the ring.
struct FrameState {
  std::string mode = MODE_FULL;
  std::optional<std::string> mode_reason;
  bool stream_exists = false;
  bool stream_healthy = false;
  std::optional<std::string> stream_reason;
  std::size_t frames_buffered = 0;
};

// The verdict, strictest obstacle first: diagnose-only, no stream, an
// unhealthy stream, too few frames, and otherwise the missing native validation.
ValidationVerdict can_validate_improvement(const FrameState& state);

// {mode, retained, lost, lost_reason, frame_capture {permitted, streaming, reason}}.
Json capabilities(const FrameState& state);

// {headline, body, detail, mode, can_validate_improvement, claims_verified_improvement}.
Json user_facing(const FrameState& state);

// What episode detection reads: the coordinator's state, whether frame
// diagnostics are available now (mode, comparable clock, healthy stream), the
// system ring's samples, the frame ring's frames, the policy overrides and
// the regime baseline.
struct EventWindow {
  FrameState state;
  bool frame_diagnostics = false;
  Json samples = Json::array();
  std::span<const FrameRecord> frames;
  Json overrides = Json::object();
  std::optional<double> regime_baseline_ms;
};

// {schema, mode, diagnose_only, policy_version, system, frames, episodes,
// summary, validation}. System episodes are always detected; without frame
// diagnostics `frames.episodes` is null (never an empty list, which would read
// as a game that ran perfectly) and no frame-dependent episode is merged.
Json detect_events(const EventWindow& w);

}  // namespace tavrin::capture::diagnose_only
