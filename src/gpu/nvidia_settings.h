// NVIDIA's driver settings (NVAPI's DRS): the system's only road into the
// driver's profile database. nvapi64.dll is loaded once per process from
// System32 by its absolute path (only when administrators alone can replace
// it), its ten entry points resolved by interface id; every read and every
// write is one short driver-settings session of the global base profile, so a
// write reaches every game and per-application profiles are never touched.
//
// The one feature here, Power management mode set to prefer maximum
// performance, is a clock-stability setting, never told as a frame-rate gain.
// It is changed read-first and record-first through the feature journal
// (owner "nvidia_settings", key "preferred_pstate"), verified in a fresh
// session, and reverted to exactly the recorded prior (a value somebody
// changed since is left alone). Older builds kept their prior in the data
// folder's nvidia_pstate_snapshot.json instead: this module holds its one
// reader and the classification of a read against it, which apply, revert and
// restore everything share.
//
// No thread of its own. SESSION_LOCK (re-entrant, level 6 of the lock order)
// is held for the loading and for the whole of every session, so sessions
// never overlap in the process; the change journal takes it inside its own
// lock, never the reverse. Every operation answers a record and never raises.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/change_journal.h"
#include "core/json_text.h"
#include "core/lock_order.h"
#include "tavrin/platform/gpu_vendor.h"

namespace tavrin::gpu::nvidia_settings {

using core::Json;

inline constexpr std::uint32_t PREFERRED_PSTATE_ID = 274197361;  // 0x1057EB71, Power management mode
inline constexpr std::uint32_t PREFERRED_PSTATE_PREFER_MAX = 1;
inline constexpr std::uint32_t PREFERRED_PSTATE_OPTIMAL_POWER = 5;
inline constexpr std::uint32_t FRL_FPS_ID = 277041154;  // 0x10835002, Max Frame Rate (frames per second)
inline constexpr std::uint32_t FRL_FPS_DISABLED = 0;
inline constexpr std::uint32_t FRL_FPS_MAX = 1023;
inline constexpr std::uint32_t NVDRS_DWORD_TYPE = 0;
inline constexpr std::int32_t NVAPI_OK = 0;
inline constexpr std::int32_t NVAPI_SETTING_NOT_FOUND = -164;
inline constexpr const char* RECORD_OWNER = "nvidia_settings";
inline constexpr const char* RECORD_KEY = "preferred_pstate";
inline constexpr const char* SNAPSHOT_FILE = "nvidia_pstate_snapshot.json";
inline constexpr std::size_t MAX_SNAPSHOT_BYTES = 4194304;

inline constexpr const char* NO_DRIVER = "No NVIDIA driver (nvapi64.dll) found on this system";
inline constexpr const char* PREFER_MAX_NOTE =
    "Set NVIDIA Power Management to Prefer Maximum Performance: a clock stability setting that holds the GPU "
    "at its high clock between scenes. Measured 0% FPS difference vs Optimal Power (TheFPSReview, "
    "2019-12-04), so not higher average FPS; Tavrin will measure clocks.sm dips inside your next capture to "
    "show whether the clock actually held.";

// One entry point: its key and its interface id.
struct Iface {
  const char* key;
  std::uint32_t id;
};
// IFACE, in resolution order: Initialize, Unload, DRS_CreateSession,
// DRS_LoadSettings, DRS_GetBaseProfile, DRS_GetSetting, DRS_SetSetting,
// DRS_SaveSettings, DRS_RestoreProfileDefaultSetting, DRS_DestroySession.
const std::array<Iface, 10>& IFACE();

// The driver-settings session lock.
using SessionLock = core::RankedRecursiveMutex<core::LockRank::driver_session>;
extern SessionLock SESSION_LOCK;

// The System32 path of a vendor's driver library that may be loaded into the
// elevated process, or why not ("\"<path>\" is not under System32", "... could
// not be proven replaceable only by administrators/SYSTEM"); a missing file is
// left to the loader (126).
struct LibraryPath {
  std::string path;
  std::string refused;  // empty when the path may be loaded
};
LibraryPath system32_library(std::string_view dll);

// Loads the library and resolves the ten entry points, once per process; a
// failure stays a failure until the process ends.
bool load();
// {"available": bool, "reason": null or NO_DRIVER}.
Json available();

// A session that could not be opened; what() is its text ("nvapi
// unavailable", "NvAPI_Initialize failed", "DRS_CreateSession failed",
// "DRS_LoadSettings failed", "DRS_GetBaseProfile failed").
class SessionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One driver-settings session of the base profile: opened with SESSION_LOCK
// held (SessionError when it cannot be), destroyed and the lock released on
// every path out.
class Session {
 public:
  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  platform::NvapiLibrary& library() const { return *lib_; }
  platform::NvdrsSession session() const { return session_; }
  platform::NvdrsProfile profile() const { return profile_; }

 private:
  std::unique_lock<SessionLock> hold_;
  std::shared_ptr<platform::NvapiLibrary> lib_;
  platform::NvdrsSession session_ = 0;
  platform::NvdrsProfile profile_ = 0;
};

// How a DWORD read ended: present (a DWORD with its value), absent (the
// profile holds no value: -164) or error (another status, or a setting of
// another type, whose value is never interpreted).
enum class DwordState { present, absent, error };
struct DwordRead {
  DwordState state = DwordState::error;
  std::optional<std::uint32_t> value;
  std::optional<bool> predefined;
};

// The zero-filled NVDRS_SETTING of a read: version and setting id.
std::vector<std::uint8_t> read_record(std::uint32_t setting_id);
// The record of a DWORD write: version, id, DWORD type and current value.
std::vector<std::uint8_t> write_record(std::uint32_t setting_id, std::uint32_t value);
// What a DRS_GetSetting status and its record say.
DwordRead decode_read(std::int32_t status, const std::vector<std::uint8_t>& record);

DwordRead read_dword(const Session& s, std::uint32_t setting_id);

// (ok, detail "<call> -> <status>").
struct CallResult {
  bool ok = false;
  std::string detail;
};
// In the session only; nothing reaches the driver before save_session.
CallResult write_dword(const Session& s, std::uint32_t setting_id, std::uint32_t value);
CallResult save_session(const Session& s);
// The profile's own value removed, the driver default applying again (needs save_session).
CallResult restore_default_setting(const Session& s, std::uint32_t setting_id);

// read_dword of Power management mode: ok only for "present".
struct PstateRead {
  bool ok = false;
  std::optional<std::uint32_t> value;
  std::optional<bool> predefined;
};
PstateRead read_pstate(const Session& s);

// The feature-journal resource of one DWORD of the base profile, each read
// and each write in a session of its own. Recorded states: {"state": "value",
// "value": n} and {"state": "absent"} (no explicit value, or the predefined
// one); an unreadable state reads as nullopt. `valid` tests a value before it
// is written back.
core::change_journal::OwnedResource drs_resource(std::uint32_t setting_id,
                                                 std::function<bool(std::uint32_t)> valid = {});
// The owner hook: {"preferred_pstate": drs_resource(PREFERRED_PSTATE_ID)}.
core::change_journal::ResourceMap owned_resources(const Json& entries = nullptr);
// Registers the owner's hooks with the feature journal (idempotent).
void register_feature_owner();

// A journal message without its "[FAILED] " and "[UNVERIFIED] " tags.
std::string untagged(std::string text);

// The recorded `key` of the feature owner `owner` put back exactly through
// the feature journal (its resources `resources`, its row named
// `display_name`): nullopt when nothing of it is recorded; else the report's
// rows, its sentence (`restored_note` when all came back) and whether it is
// complete. Raises when the record cannot be read.
struct RecordedRestore {
  Json rows;
  std::string sentence;
  bool done = false;
};
std::optional<RecordedRestore> restore_recorded(const std::string& owner, const std::string& key,
                                                const core::change_journal::ResourceMap& resources,
                                                const std::string& display_name,
                                                const std::string& restored_note);

// Whether the protected record holds any entry (an unreadable one counts as
// none) or the older snapshot file exists.
bool restore_available();
// <data folder>\nvidia_pstate_snapshot.json
std::string snap_path();

// ---- The older snapshot -----------------------------------------------------------------

// The prior an older build recorded: an explicit value, or the driver default
// (was_default true, which wins over a prev_value beside it).
struct OlderPrior {
  bool driver_default = false;
  std::uint32_t value = 0;  // when not driver_default
};
// What the file holds: usable (its prior), or the reason it is not.
struct OlderSnapshot {
  std::optional<OlderPrior> prior;
  std::string error;  // when not usable
};
// The snapshot of a file's text.
OlderSnapshot parse_older_snapshot(std::string_view text);
// The file, read link-safe and capped; its read failure is the error.
OlderSnapshot read_older_snapshot(const std::string& path);
// Whether a directory entry of that name (a link included) is there; an
// entry that cannot be looked at counts as there.
bool older_snapshot_present(const std::string& path);

// A read of the setting against the older prior.
enum class OlderState { already_back, still_prefer_max, changed_since, unreadable };
OlderState legacy_state(const OlderPrior& prior, const DwordRead& read);

// ---- The operations ---------------------------------------------------------------------

// The status record: {"available": false, "reason"}; {"available": true,
// "readable": false, "reason"}; or {"available": true, "readable": true,
// "prefer_max_active", "current_value", "is_default", "restore_available"}.
Json status();
// Power management mode to prefer maximum performance.
Json apply();
// The recorded prior put back, or (without a record, or with `legacy_only`)
// the older snapshot replayed.
Json revert(bool legacy_only = false);

// Forgets the loaded library (tests run many machines in one process).
void reset_for_testing();

}  // namespace tavrin::gpu::nvidia_settings
