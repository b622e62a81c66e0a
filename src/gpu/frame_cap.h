// The driver frame cap: NVIDIA's Max Frame Rate on the driver's global base
// profile, written through the driver-settings sessions of nvidia_settings. A
// cap lowers the maximum frame rate; what it can buy is lower input latency
// and steadier pacing at the refresh ceiling, and every text says so.
//
// Because the base profile is global, every apply runs its gates in this
// order before a single write: protected games (any game the user protected
// from optimization refuses the cap), the hardware verification switch, the
// A/B evidence gate (frame_cap_gate.h) for this adapter, driver and cap, the
// cap range, other running frame limiters (unless overridden), the NVIDIA
// driver, an older frame-limit snapshot still waiting for its revert; then the
// read-first, record-first write through the feature journal (owner
// "frame_cap", key "frame_rate_limit"), verified in a fresh session. Revert is
// never gated: the exact prior state can always be put back.
//
// On a PC without the NVIDIA driver where AMD's Radeon backend is present,
// status, apply, the guided test's arm, revert and the gate go to that backend
// (AmdBackend); on any other PC the cap is advice only.
//
// No thread of its own. Writes run on request handlers, the guided test's
// thread and restore everything; the change journal's lock serialises the
// journaled writes and SESSION_LOCK of nvidia_settings every driver access.
// The test arm's whole checked apply runs inside the admission lock (lock
// order: admission lock, change journal lock, driver session lock). Every
// operation answers a record and never raises.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/change_journal.h"
#include "core/json_text.h"
#include "gpu/frame_cap_gate.h"

namespace tavrin::gpu::frame_cap_test {
// The guided test's session (frame_cap_test.h), which the test arm asks.
struct Session;
}  // namespace tavrin::gpu::frame_cap_test

namespace tavrin::gpu::frame_cap {

inline constexpr bool PHASE0_VERIFIED = true;
inline constexpr int SNAPSHOT_SCHEMA_VERSION = 1;
// Fingerprint ids of other frame limiters (optimizer detection).
inline constexpr std::array<std::string_view, 2> LIMITER_IDS = {"rtss", "special_k"};
inline constexpr const char* RECORD_OWNER = "frame_cap";
inline constexpr const char* RECORD_KEY = "frame_rate_limit";
// The data folder's snapshot of older builds: only read, replayed and deleted.
inline constexpr const char* SNAPSHOT_FILE = "nvidia_frl_snapshot.json";
inline constexpr std::size_t MAX_SNAPSHOT_BYTES = 4194304;
inline constexpr const char* NO_DRIVER_ADVICE =
    "Tavrin's frame cap works through the NVIDIA or AMD Radeon driver, and neither was found. On Intel "
    "graphics, or on any card, an in-game frame limiter set a few FPS below your refresh rate gives the same "
    "kind of latency benefit.";
inline constexpr const char* DEFAULT_WHERE = "NVIDIA's global profile";

// AMD's Radeon backend of the frame cap, which the Radeon module installs.
class AmdBackend {
 public:
  virtual ~AmdBackend() = default;
  // Whether ADLX loads on this PC.
  virtual bool present() = 0;
  virtual Json status() = 0;
  virtual Json apply(std::int64_t fps, bool conflict_override,
                     const std::optional<std::string>& game_exe) = 0;
  virtual Json apply_test_arm(std::int64_t fps, bool conflict_override,
                              const frame_cap_test::Session& test) = 0;
  virtual Json revert() = 0;
  virtual Json ab_gate(std::optional<std::int64_t> fps) = 0;
  virtual Json record_ab_gate(const Json& pairs, const Json& thresholds, const std::string& game,
                              const std::optional<GpuIdentity>& ident, const Json& cap_fps) = 0;
  virtual std::optional<bool> cap_record_present() = 0;
};

// Installs the Radeon backend (nullptr: none); answers the one replaced.
std::shared_ptr<AmdBackend> set_amd_backend(std::shared_ptr<AmdBackend> backend);
// Whether a Radeon backend is installed (present or not).
bool amd_backend_installed();
// The Radeon backend when it is in use: never with the NVIDIA driver, else
// the installed one when it says it is present.
std::shared_ptr<AmdBackend> amd_backend();

// ---- The operations ---------------------------------------------------------------------

Json status();
Json apply(std::int64_t fps, bool conflict_override = false,
           const std::optional<std::string>& game_exe = std::nullopt);
// The guided test's cap-on arm: the gate skipped, only for the running test.
Json apply_test_arm(std::int64_t fps, bool conflict_override, const frame_cap_test::Session& test);
// The recorded prior put back; without a record (or with `legacy_only`, restore
// everything's replay) the older snapshot replayed.
Json revert(bool legacy_only = false);
// The gate answer of the backend in use.
Json ab_gate(std::optional<std::int64_t> fps = std::nullopt);
Json record_ab_gate(const Json& pairs, const Json& thresholds, const std::string& game,
                    const std::optional<GpuIdentity>& ident = std::nullopt, const Json& cap_fps = nullptr);
// Whether a cap of the system is on record; nullopt when the store cannot be read.
std::optional<bool> cap_record_present();

// {"running": [names], "installed": [names], "blocks_apply"}.
Json limiter_conflicts();
// {"readable", "apps": sorted protected names, "why": null or a reason code}.
Json protected_apps();
// {"refresh_hz", "max_refresh_hz", "suggested_fps", "note"}, or the three of
// an unreadable display.
Json suggested_cap();

// The protected-games gate every apply of every backend runs first: a
// refusal record, or nothing.
std::optional<Json> protection_refusal(const std::optional<std::string>& game_exe,
                                       std::string_view where = DEFAULT_WHERE);
// The other-limiter gate: a refusal record, or nothing.
std::optional<Json> limiter_refusal(bool conflict_override);
// The admission of one test-arm write: `write` runs under the admission lock
// only for the running test, with the generation unchanged and no refusal.
Json run_test_arm(const frame_cap_test::Session& test, const std::function<Json()>& write);

// The owner hook: {"frame_rate_limit": the Max Frame Rate resource}.
core::change_journal::ResourceMap owned_resources(const Json& entries = nullptr);
// Registers the owner's hooks with the feature journal (idempotent).
void register_feature_owner();
// A protected record of the owner exists, or the older snapshot does.
bool restore_available();
// <data folder>\nvidia_frl_snapshot.json
std::string snap_path();

// ---- The older snapshot -----------------------------------------------------------------

// The first check the file failed, in the order the reader checks.
enum class SnapshotFault { none, unreadable, not_object, schema, setting, prior, requested };
struct FrlSnapshot {
  SnapshotFault fault = SnapshotFault::unreadable;
  std::string error;              // the read's own text for unreadable
  bool no_cap_before = false;     // the driver default is the prior
  std::uint32_t prior_value = 0;  // when not no_cap_before
  std::int64_t requested_fps = 0;
  std::optional<std::string> gpu;     // a non-empty adapter name
  std::optional<std::string> driver;  // a non-empty driver version
  bool usable() const { return fault == SnapshotFault::none; }
};
// The snapshot of a file's text (at most MAX_SNAPSHOT_BYTES, NaN refused).
FrlSnapshot parse_frl_snapshot(std::string_view text);
// The file, read link-safe and capped.
FrlSnapshot read_frl_snapshot(const std::string& path);
// Whether a directory entry of that name (a link included) is there.
bool frl_snapshot_present();

// The verification switch as the gates read it (tests only; nullopt: the constant).
void set_phase0_verified_for_testing(std::optional<bool> verified);
// Runs between the test arm's generation read and its admission (tests only).
void set_before_admission_for_testing(std::function<void()> hook);

}  // namespace tavrin::gpu::frame_cap
