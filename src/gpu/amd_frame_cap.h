// The Radeon backend of the driver frame cap: AMD's Frame Rate Target Control,
// one global driver setting, through the ADLX sessions of amd_settings. The
// driver switches Chill, Anti-Lag and the frame-rate target off for each other,
// so the three are recorded together as one state (owner "amd_settings", key
// "radeon_frtc") before anything is written, verified together in a fresh
// session and restored together and exactly.
//
// The backend is built whole and switched off (REAL_RADEON_VERIFIED false):
// status answers "not_verified" with the advice text and never opens the
// frame-rate target, apply and the guided test's arm refuse before any other
// gate; revert, the A/B gate and its record work, and the journal resource
// opens the frame-rate target whatever the switch says, so a record can
// always be put back.
//
// No thread of its own; OP_LOCK and SESSION_LOCK are amd_settings'. Every
// operation answers a record and never raises.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/change_journal.h"
#include "core/json_text.h"
#include "gpu/amd_settings.h"
#include "gpu/frame_cap.h"

namespace tavrin::gpu::amd_frame_cap {

using core::Json;

inline constexpr bool REAL_RADEON_VERIFIED = false;
inline constexpr const char* RECORD_OWNER = "amd_settings";
inline constexpr const char* RECORD_KEY = "radeon_frtc";
inline constexpr const char* SETTING_NAME = "AMD Frame Rate Target Control";
inline constexpr const char* AB_GATE_FILE = "amd_frame_cap_ab_gate.json";
inline constexpr std::int64_t MIN_CAP_FPS = 30;
inline constexpr std::int64_t MAX_FPS_SANE = 1000;
inline constexpr const char* NOT_VERIFIED_ADVICE =
    "On AMD Radeon cards, Tavrin's frame cap is built but stays off until it has passed a check on a real "
    "Radeon card. Until then you can set a cap yourself in AMD Software: Adrenalin Edition (Gaming > "
    "Graphics > "
    "Frame Rate Target Control), or use the game's own frame limiter a few FPS below your refresh rate.";
inline constexpr const char* MANUAL =
    "Manual check: AMD Software: Adrenalin Edition > Gaming > Graphics > Frame Rate Target Control (and "
    "Radeon "
    "Anti-Lag and Radeon Chill).";
inline constexpr const char* WHERE = "the AMD driver's global Frame Rate Target Control setting";

// An ADLX session that also holds the frame-rate target interface when the
// switch is on or `allow_unverified` is set.
class Session : public amd_settings::Session {
 public:
  explicit Session(bool allow_unverified = false);
  std::optional<bool> frtc_supported() { return flag(platform::AdlxFeature::frame_rate_target, frtc_, true); }
  std::optional<bool> frtc_enabled() { return flag(platform::AdlxFeature::frame_rate_target, frtc_, false); }
  std::optional<std::int32_t> frtc_fps();
  std::optional<platform::AdlxIntRange> frtc_range();
  bool set_frtc_enabled(bool enable) { return set(platform::AdlxFeature::frame_rate_target, frtc_, enable); }
  bool set_frtc_fps(std::int32_t fps);
};

// {"adapter", "frtc", "fps", "anti_lag", "chill"}.
bool valid_state(const Json& state);
core::change_journal::OwnedResource frtc_resource();

// The frame cap's Radeon backend.
class Backend final : public frame_cap::AmdBackend {
 public:
  bool present() override;
  Json status() override;
  Json apply(std::int64_t fps, bool conflict_override, const std::optional<std::string>& game_exe) override;
  Json apply_test_arm(std::int64_t fps, bool conflict_override, const frame_cap_test::Session& test) override;
  Json revert() override;
  Json ab_gate(std::optional<std::int64_t> fps) override;
  Json record_ab_gate(const Json& pairs, const Json& thresholds, const std::string& game,
                      const std::optional<frame_cap::GpuIdentity>& ident, const Json& cap_fps) override;
  std::optional<bool> cap_record_present() override;
};

// Installs the backend into the frame cap (every start path calls it).
void install();

// The Radeon's gate identity from the GPU inventory: both null unless exactly
// one AMD adapter with a driver version is known.
frame_cap::GpuIdentity gpu_identity();
// The suggested cap held to the driver's range.
Json suggestion(const std::optional<platform::AdlxIntRange>& range);

// The switch as the module reads it (tests only; nullopt: the constant).
void set_verified_for_testing(std::optional<bool> verified);

}  // namespace tavrin::gpu::amd_frame_cap
