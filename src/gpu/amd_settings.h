// AMD's Radeon driver settings through AMD's ADLX runtime (amdadlx64.dll),
// which AMD's display driver installs: loaded once per process from System32
// by its absolute path (only when administrators alone can replace it); no
// file of AMD's is part of the system. Every read and every write is one short
// ADLX session on the first AMD adapter, torn down on every path: every
// interface released, the last acquired first, and the runtime terminated.
//
// The one feature here is Radeon Anti-Lag, which lowers input latency and
// steadies frame times, never told as a frame-rate gain. Anti-Lag and Radeon
// Chill switch each other off inside the driver, so the state recorded before
// the write holds both (owner "amd_settings", key "radeon_antilag", bound to
// the adapter's identity), and a restore writes Anti-Lag first and Chill
// second. Older builds kept an unprotected amd_settings_snapshot.json in the
// data folder; it is only read, replayed and deleted here.
//
// No thread of its own. OP_LOCK (level 4, a 30 s timed wait) serialises the
// AMD changes and restores, this module's and the frame-rate target's of
// amd_frame_cap; SESSION_LOCK (re-entrant, level 6) is held for the loading,
// the version query and the whole of every session. Lock order: the change
// admission lock (the guided test's arm only), OP_LOCK, the change journal's
// lock, SESSION_LOCK. Every operation answers a record and never raises.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/change_journal.h"
#include "core/json_text.h"
#include "core/lock_order.h"
#include "core/timed_mutex.h"
#include "tavrin/platform/gpu_vendor.h"

namespace tavrin::gpu::amd_settings {

using core::Json;

inline constexpr const char* DLL_NAME = "amdadlx64.dll";
inline constexpr std::int32_t ADLX_OK = 0;
inline constexpr std::uint64_t ADLX_INIT_VERSION = std::uint64_t{1} << 48;
inline constexpr int SNAPSHOT_SCHEMA_VERSION = 1;
inline constexpr const char* SETTING_ID = "adlx.3dsettings.antilag.enable";
inline constexpr const char* SETTING_NAME = "AMD Radeon Anti-Lag";
inline constexpr const char* RECORD_OWNER = "amd_settings";
inline constexpr const char* RECORD_KEY = "radeon_antilag";
inline constexpr const char* FRTC_RECORD_KEY = "radeon_frtc";
inline constexpr const char* SNAPSHOT_FILE = "amd_settings_snapshot.json";
inline constexpr std::size_t MAX_SNAPSHOT_BYTES = 4194304;
inline constexpr const char* MODE =
    "dynamic-load of the driver-installed ADLX runtime (nothing of AMD's is bundled)";
inline constexpr const char* MANUAL_RECOVERY =
    "Manual recovery: open AMD Software: Adrenalin Edition > Gaming > Graphics and set Radeon Anti-Lag (and "
    "Radeon Chill, if you use it) back to your preferred state.";
inline constexpr const char* BUSY = "another AMD settings operation is in progress";
inline constexpr const char* OTHER_ADAPTER =
    "The record was made on a different adapter than the AMD GPU active now, so nothing was written and the "
    "record was kept.";
inline constexpr std::array<const char*, 4> ADAPTER_KEYS = {"vendor_id", "device_id", "revision_id",
                                                            "subsystem_id"};

// ---- Locks ------------------------------------------------------------------------------

using SessionLock = core::RankedRecursiveMutex<core::LockRank::driver_session>;
extern SessionLock SESSION_LOCK;

// The AMD operation lock: taken only with a timed wait (op_wait(), 30 s).
class OpLock {
 public:
  explicit OpLock(const char* name) : name_(name) {}
  bool try_lock_for(std::chrono::milliseconds wait);
  void unlock();

 private:
  core::TimedMutex mutex_;
  const char* name_;
};
extern OpLock OP_LOCK;
// The wait for OP_LOCK (30 s unless a test shortened it).
std::chrono::milliseconds op_wait();

// Holds OP_LOCK for a scope when it could be taken in time.
class OpGuard {
 public:
  OpGuard() : held_(OP_LOCK.try_lock_for(op_wait())) {}
  ~OpGuard() {
    if (held_) OP_LOCK.unlock();
  }
  OpGuard(const OpGuard&) = delete;
  OpGuard& operator=(const OpGuard&) = delete;
  bool held() const { return held_; }

 private:
  bool held_;
};

// ---- The runtime ------------------------------------------------------------------------

// Loads the runtime and binds its three exports, once per process; a failure
// stays a failure until the process ends.
bool load();
// {"available", "vendor", "runtime", "runtime_version", "mode", "reason"}.
Json available();
// The availability reason alone (null when available).
std::string unavailable_reason();

// The vendor of an output of the video-controller probe: "amd", "nvidia",
// "intel" or "unknown".
std::string vendor_of_probe(std::string_view output);
// The probe's answer, kept for the process after the first.
std::string gpu_vendor();

// A session that could not be opened; what() is its text.
class SessionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Identity {
  std::optional<std::string> name, vendor_id, device_id, revision_id, subsystem_id, subsystem_vendor_id,
      pnp_string;
  std::optional<std::int32_t> unique_id;
};
// The four adapter fields of an identity, each null when missing.
Json adapter_of(const Identity& identity);

// One ADLX session on the first AMD adapter, opened with SESSION_LOCK held
// (SessionError when it cannot be), torn down and the lock released on every
// path out. Queries answer nullopt when the call failed.
class Session {
 public:
  Session() : Session(false) {}
  virtual ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  std::optional<bool> antilag_supported() { return flag(platform::AdlxFeature::anti_lag, al_, true); }
  std::optional<bool> antilag_enabled() { return flag(platform::AdlxFeature::anti_lag, al_, false); }
  std::optional<bool> chill_supported() { return flag(platform::AdlxFeature::chill, chill_, true); }
  std::optional<bool> chill_enabled() { return flag(platform::AdlxFeature::chill, chill_, false); }
  bool set_antilag(bool enable) { return set(platform::AdlxFeature::anti_lag, al_, enable); }
  bool set_chill(bool enable) { return set(platform::AdlxFeature::chill, chill_, enable); }
  const Identity& identity() const { return identity_; }

 protected:
  // `frtc`: also ask for the frame-rate target interface (amd_frame_cap).
  explicit Session(bool frtc);
  std::optional<bool> flag(platform::AdlxFeature feature, platform::AdlxHandle h, bool supported_query);
  bool set(platform::AdlxFeature feature, platform::AdlxHandle h, bool enable);
  platform::AdlxLibrary& lib() { return *lib_; }
  platform::AdlxHandle frtc_ = 0;

 private:
  void open(bool frtc);
  void teardown();
  platform::AdlxHandle acquire(platform::AdlxHandle h);

  std::unique_lock<SessionLock> hold_;
  std::shared_ptr<platform::AdlxLibrary> lib_;
  std::vector<platform::AdlxHandle> held_;
  bool initialised_ = false;
  platform::AdlxHandle system_ = 0, list_ = 0, gpu_ = 0, svc_ = 0, al_ = 0, chill_ = 0;
  Identity identity_;
};

// ---- The record -------------------------------------------------------------------------

// {"adapter": {the four}, "anti_lag": bool, "chill": bool or null}.
bool valid_state(const Json& state);
// Whether two adapter objects name the same adapter (key order aside).
bool same_adapter(const Json& a, const Json& b);
// The adapter object rule shared with the frame-rate target's state.
bool valid_adapter(const Json& adapter);
core::change_journal::OwnedResource antilag_resource();
// {"radeon_antilag", "radeon_frtc"}.
core::change_journal::ResourceMap owned_resources(const Json& entries = nullptr);
// Registers the owner's hooks with the feature journal (idempotent).
void register_feature_owner();
// A record of radeon_antilag, or the older snapshot file.
bool restore_available();
// A record of radeon_frtc; nullopt when the journal cannot be read.
std::optional<bool> frame_cap_record();
// Whether a skipped row of a restore report was made on another adapter.
bool other_adapter_skip(const Json& rows);

// ---- The older snapshot -----------------------------------------------------------------

// <data folder>\amd_settings_snapshot.json
std::string snap_path();
// The snapshot file's document, read link-safe and capped: the one reader of
// the revert and of restore everything. Raises std::runtime_error ("snapshot
// file is corrupt") for a file that cannot be read or is not JSON.
Json read_snapshot(const std::string& path);
// (valid, why): "ok" or the first failed rule.
std::pair<bool, std::string> validate_snapshot(const Json& snapshot);
// What a live Anti-Lag state says against a valid snapshot: already back (only
// the Chill step may remain), the older build's (to be put back), or changed
// since (left alone).
enum class SnapshotState { already_back, older_builds, changed_since };
SnapshotState snapshot_state(const Json& snapshot, bool anti_lag_now);

// ---- The operations ---------------------------------------------------------------------

Json status();
Json apply();
// The protected record put back (with the frame-rate target's when it is on
// record), or (without one, or with `legacy_only`) the older snapshot replayed.
Json revert(bool legacy_only = false);

// Forgets the loaded runtime and the probe's answer (tests run many machines).
void reset_for_testing();
// Shortens the wait for OP_LOCK (tests only; nullopt: 30 s).
void set_op_wait_for_testing(std::optional<std::chrono::milliseconds> wait);

}  // namespace tavrin::gpu::amd_settings
