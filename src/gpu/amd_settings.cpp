/*
 * Turns Radeon Anti-Lag on and puts it back through the ADLX driver library, handling Radeon Chill
 * alongside it as part of the same recorded state. apply() and revert() start with load(), take
 * the operation guard, and do their driver work in short Session objects that open ADLX, pick one
 * GPU and release everything on exit. Changes go through a feature journal, which reaches the
 * driver through the callbacks of antilag_resource(): read_state() and write_state(), each opening
 * a Session of its own. revert() uses the journal entry if there is one and otherwise replays an
 * older snapshot file. The loaded library is shared under SESSION_LOCK; the cached vendor and the
 * wait override sit under g_state_mutex.
 */
#include "gpu/amd_settings.h"

#include <exception>
#include <nlohmann/json.hpp>
#include <set>

#include "core/base_commands.h"
#include "core/feature_journal.h"
#include "core/log_hook.h"
#include "core/paths.h"
#include "core/safe_delete.h"
#include "core/text.h"
#include "core/winexec.h"
#include "gpu/amd_frame_cap.h"
#include "gpu/nvidia_settings.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::gpu::amd_settings {

namespace cj = core::change_journal;
namespace fj = core::feature_journal;
namespace pf = tavrin::platform;
namespace wp = tavrin::platform::winpath;
using core::log_hook::Level;
using pf::AdlxFeature;
using pf::AdlxHandle;

// Guards the loaded library and is held for the whole life of a Session. The Session constructor
// takes it and then reaches loaded_library() and load(), which take it again on the same thread,
// so this lock has to stay re-entrant.
SessionLock SESSION_LOCK("amd_settings._SESSION_LOCK");
OpLock OP_LOCK("amd_settings._OP_LOCK");

namespace {

constexpr const char* kLogger = "amd_settings";
constexpr const char* kRestoredNote =
    "Restored AMD Radeon Anti-Lag and Radeon Chill to their exact prior state.";
constexpr const char* kFrtcName = "AMD Frame Rate Target Control";
constexpr const char* kUnreadableRead =
    "read of the current Anti-Lag state failed \u2014 aborted before writing (safe)";

void debug(const std::string& text) { core::log_hook::emit(Level::debug, kLogger, text); }
void info(const std::string& text) { core::log_hook::emit(Level::info, kLogger, text); }

// An exception whose text is empty still yields "Error", so a reason shown to the user is not left
// blank.
std::string error_text(const std::exception& e) {
  std::string text = e.what();
  return text.empty() ? "Error" : text;
}

Json refusal(const std::string& reason) { return Json{{"ok", false}, {"reason", reason}}; }
// Differs from refusal() by the blocked_by tag, which lets a caller tell which existing record or
// problem stands in the way without parsing the sentence.
Json blocked(const char* by, const std::string& reason) {
  return Json{{"ok", false}, {"blocked_by", by}, {"reason", reason}};
}

// Two fields give three states: not tried yet, tried and loaded, and tried and failed (attempted
// is true, library is null). load() relies on the last one to avoid trying again.
struct Loaded {
  bool attempted = false;
  std::shared_ptr<pf::AdlxLibrary> library;
};
// Callers must hold SESSION_LOCK while they use the returned reference; the function does no
// locking itself.
Loaded& loaded() {
  static Loaded l;
  return l;
}

std::mutex g_state_mutex;  // a leaf lock, held only to copy
std::optional<std::string>& vendor_cache() {
  static std::optional<std::string> v;
  return v;
}
// Empty means that op_wait() uses its default. Access needs g_state_mutex, as for vendor_cache().
std::optional<std::chrono::milliseconds>& op_wait_override() {
  static std::optional<std::chrono::milliseconds> v;
  return v;
}

// Returns a shared_ptr copy, so a caller keeps the library alive even if the global one is dropped
// later. The lock spans both load() and the read, so the pointer belongs to the load that was just
// checked.
std::shared_ptr<pf::AdlxLibrary> loaded_library() {
  std::lock_guard<SessionLock> g(SESSION_LOCK);
  return load() ? loaded().library : nullptr;
}

// Changes ASCII letters and leaves other bytes alone, which keeps the result independent of the
// locale and avoids passing negative char values to toupper.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string version_text(std::uint64_t v) {
  return std::to_string((v >> 48) & 0xFFFF) + "." + std::to_string((v >> 32) & 0xFFFF) + "." +
         std::to_string((v >> 16) & 0xFFFF) + "." + std::to_string(v & 0xFFFF);
}

// A missing text becomes an explicit JSON null, so the key stays present; valid_adapter() rejects
// an adapter with a key left out.
Json opt_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// apply() passes true so that a journal can be created; revert() passes false because it needs one
// that already exists.
cj::Journal open_record(bool create) { return fj::journal(RECORD_OWNER, create, owned_resources()); }

// The recorded state read in a fresh session; nullopt when unreadable.
std::optional<Json> read_state() {
  if (!load()) return std::nullopt;
  try {
    Session s;
    const std::optional<bool> supported = s.antilag_supported();
    // Comparing the optional with true rejects both "not supported" and "the query failed". Either
    // way there is no state worth recording.
    if (supported != true) return std::nullopt;
    const std::optional<bool> enabled = s.antilag_enabled();
    const std::optional<bool> chill_supported = s.chill_supported();
    if (!enabled || !chill_supported) return std::nullopt;
    // Null stands for "this GPU has no Chill support", which is different from false, "supported
    // but off". write_state() leaves Chill alone when it finds null. If Chill is supported but
    // cannot be read, the whole read fails, so no half-known state gets recorded.
    Json chill = nullptr;
    if (*chill_supported) {
      const std::optional<bool> on = s.chill_enabled();
      if (!on) return std::nullopt;
      chill = *on;
    }
    return Json{{"adapter", adapter_of(s.identity())}, {"anti_lag", *enabled}, {"chill", chill}};
  } catch (const std::exception& e) {
    debug("ADLX: state read failed: " + error_text(e));
    return std::nullopt;
  }
}

// Brings the driver to a recorded state and writes just the values that differ. With a target of
// anti_lag true and chill false, and both currently off, a single set_antilag(true) is sent. It
// does not undo a first write when the second fails; it reports the failure, and apply() then asks
// the journal to restore.
cj::WriteResult write_state(const Json& target) {
  // Checking the shape first is what allows the unchecked get<bool>() calls and key lookups
  // further down.
  if (!valid_state(target)) return cj::WriteResult::failed("Invalid recorded AMD settings state");
  if (!load()) return cj::WriteResult::failed(unavailable_reason());
  try {
    Session s;
    // The adapter is compared before any write, so a state recorded for one card is not put on
    // another after a hardware or driver change.
    if (!same_adapter(adapter_of(s.identity()), target["adapter"]))
      return cj::WriteResult::failed("a different AMD adapter is active now; its settings were not changed");
    const std::optional<bool> al = s.antilag_enabled();
    if (!al) return cj::WriteResult::failed("the Anti-Lag state could not be read");
    const bool want_al = target["anti_lag"].get<bool>();
    if (*al != want_al && !s.set_antilag(want_al))
      return cj::WriteResult::failed("the driver rejected the Anti-Lag change");
    if (!target["chill"].is_null()) {
      // Chill is read after the Anti-Lag write, so the comparison sees any effect that write had
      // on it.
      const std::optional<bool> chill = s.chill_enabled();
      if (!chill) return cj::WriteResult::failed("the Radeon Chill state could not be read");
      const bool want_chill = target["chill"].get<bool>();
      if (*chill != want_chill && !s.set_chill(want_chill))
        return cj::WriteResult::failed("the driver rejected the Radeon Chill change");
    }
    return cj::WriteResult::done();
  } catch (const std::exception& e) {
    return cj::WriteResult::failed(error_text(e));
  }
}

// Spells values the Python way: None, True, False and single-quoted strings. Numbers and other
// values use their JSON form. The result goes into refusal messages.
std::string literal(const Json& v) {
  if (v.is_string()) return "'" + v.get<std::string>() + "'";
  if (v.is_null()) return "None";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return v.dump();
}

// The recovery hint is appended directly, so each head has to end with a space.
Json legacy_refusal(const std::string& head) { return refusal(head + MANUAL_RECOVERY); }

// Restores from the older snapshot file instead of the journal. The file is checked completely
// before the operation guard is taken, and the snapshot's adapter is compared with the live one
// before any write. Each refusal returns before the removal step, so the file stays available for
// another try.
Json replay_snapshot() {
  const std::string path = snap_path();
  bool present = false;
  try {
    present = nvidia_settings::older_snapshot_present(path);
  } catch (const std::exception&) {
    present = false;
  }
  if (!present)
    return legacy_refusal(
        "no snapshot found \u2014 nothing recorded to restore (apply() never ran, or this was already "
        "reverted). ");
  Json snap;
  try {
    snap = read_snapshot(path);
  } catch (const std::exception&) {
    return legacy_refusal(
        "snapshot file is corrupt \u2014 refusing to guess a value to restore; the file was kept for "
        "inspection. ");
  }
  const auto [valid, why] = validate_snapshot(snap);
  if (!valid) return legacy_refusal("snapshot rejected (" + why + ") \u2014 refusing to guess. ");
  OpGuard op;
  if (!op.held()) return refusal(BUSY);
  // validate_snapshot() has already required prev_value to be a boolean, so this get cannot throw.
  const bool prev = snap["prev_value"].get<bool>();
  const bool chill_back = snap.contains("chill_prev_enabled") && snap["chill_prev_enabled"] == Json(true);
  try {
    {
      Session s;
      const Json live = adapter_of(s.identity());
      for (const char* key : ADAPTER_KEYS) {
        // Fields that the snapshot lacks or holds as null are not compared, since they say nothing
        // about the card. validate_snapshot() has insisted on a device_id.
        const Json recorded = snap["adapter"].value(key, Json(nullptr));
        if (!recorded.is_null() && recorded != live[key])
          return legacy_refusal(std::string("snapshot was taken on a different adapter (") + key +
                                ": snapshot " + literal(recorded) + " vs current " + literal(live[key]) +
                                ") \u2014 refusing to apply it. ");
      }
      const std::optional<bool> now = s.antilag_enabled();
      if (!now) return legacy_refusal("revert did not verify on read-back. ");
      // There are three outcomes. If Anti-Lag already has its prior value, the write is skipped
      // but the Chill step below still runs. If the recorded change is still in place, it is
      // undone. If the user has switched it since, the function refuses and keeps the record.
      const SnapshotState state = snapshot_state(snap, *now);
      if (state == SnapshotState::changed_since)
        return legacy_refusal(
            "Radeon Anti-Lag was changed after an earlier version of Tavrin changed it, so Tavrin left it as "
            "it "
            "is now and kept its record of the original. ");
      if (state == SnapshotState::older_builds) {
        if (!s.set_antilag(prev)) return legacy_refusal("the driver rejected SetEnabled during revert. ");
        // A read that fails gives an empty optional, which also compares unequal to prev, so an
        // unreadable result counts as not verified.
        if (s.antilag_enabled() != prev) return legacy_refusal("revert did not verify on read-back. ");
      }
      // Chill is switched back on only when Anti-Lag's prior state was off. Anti-Lag goes first,
      // and it is read once more after the Chill write, because enabling one feature may disturb
      // the other.
      if (chill_back && !prev) {
        const std::optional<bool> chill = s.chill_enabled();
        if (!chill)
          return legacy_refusal(
              "Anti-Lag was restored, but the Radeon Chill state could not be read to finish the revert. ");
        if (!*chill) {
          if (!s.set_chill(true))
            return legacy_refusal("Anti-Lag was restored, but re-enabling Radeon Chill failed. ");
          if (s.chill_enabled() != true)
            return legacy_refusal("Anti-Lag was restored, but the Radeon Chill restore did not verify. ");
          if (s.antilag_enabled() != prev)
            return legacy_refusal("Radeon Chill restore knocked Anti-Lag out of its prior state. ");
        }
      }
    }
    (void)core::safe_delete::remove_file_within(path, wp::parent(path));
  } catch (const std::exception& e) {
    return refusal(error_text(e));
  }
  const char* word = prev ? "enabled" : "disabled";
  info(std::string("ADLX: Radeon Anti-Lag reverted to ") + word);
  return Json{{"ok", true},
              {"note", std::string("Restored AMD Radeon Anti-Lag to its prior state (") + word + ")."}};
}

}  // namespace

// ---- Locks ------------------------------------------------------------------------------

bool OpLock::try_lock_for(std::chrono::milliseconds wait) {
  core::lock_order::before_lock(this, core::LockRank::feature_operation, name_, false);
  if (!mutex_.try_lock_for(wait)) return false;
  core::lock_order::acquired(this, core::LockRank::feature_operation, name_);
  return true;
}

void OpLock::unlock() {
  // Reported while this thread still owns the mutex; after the unlock another thread could already
  // be registering itself as the holder.
  core::lock_order::released(this);
  mutex_.unlock();
}

// Returns the test override if one is set, otherwise 30000 ms, which is 30 seconds. The value is
// copied out, so the mutex is not held during the wait itself.
std::chrono::milliseconds op_wait() {
  std::lock_guard<std::mutex> g(g_state_mutex);
  return op_wait_override().value_or(std::chrono::milliseconds(30000));
}

// ---- The runtime ------------------------------------------------------------------------

bool load() {
  std::lock_guard<SessionLock> g(SESSION_LOCK);
  Loaded& l = loaded();
  if (l.attempted) return l.library != nullptr;
  // Set before the attempt, so that an early return or an exception below also counts as the one
  // try.
  l.attempted = true;
  try {
    const nvidia_settings::LibraryPath where = nvidia_settings::system32_library(DLL_NAME);
    // A non-empty refused text means there is no usable path; it is logged and treated like a
    // failed load.
    if (!where.refused.empty()) {
      debug("ADLX load failed: " + where.refused);
      return false;
    }
    const std::string& path = where.path;
    auto lib = pf::gpu_vendor().load_adlx(path);
    if (!lib.ok()) {
      debug("ADLX load failed: could not load " + path + ": [WinError " + std::to_string(lib.error) + "]");
      return false;
    }
    l.library = std::move(lib.value);
    return true;
  } catch (const std::exception& e) {
    debug("ADLX load failed: " + error_text(e));
    l.library.reset();
    return false;
  }
}

// Scans the probe output line by line, ignoring case. An AMD id wins at once, wherever it stands;
// otherwise NVIDIA is preferred over Intel. So a VEN_8086 line followed by a VEN_10DE line gives
// "nvidia", and adding a VEN_1002 line at the end turns that into "amd".
std::string vendor_of_probe(std::string_view output) {
  bool nvidia = false, intel = false;
  std::size_t at = 0;
  // With <=, empty output still makes one pass, finds a blank line and ends as "unknown". The last
  // line needs no newline: end becomes the size, and at then moves one past it, which stops the
  // loop.
  while (at <= output.size()) {
    std::size_t end = output.find('\n', at);
    if (end == std::string_view::npos) end = output.size();
    std::string line = upper(core::text::trim(output.substr(at, end - at)));
    at = end + 1;
    if (line.empty()) continue;
    if (line.find("VEN_1002") != std::string::npos || line.find("VEN_1022") != std::string::npos)
      return "amd";
    if (line.find("VEN_10DE") != std::string::npos) nvidia = true;
    if (line.find("VEN_8086") != std::string::npos) intel = true;
  }
  return nvidia ? "nvidia" : intel ? "intel" : "unknown";
}

// Runs the PowerShell probe without holding the mutex, because starting a process is slow and
// g_state_mutex is meant for copying. Two threads may therefore both probe; the first to store its
// answer wins and both return that one.
std::string gpu_vendor() {
  {
    std::lock_guard<std::mutex> g(g_state_mutex);
    if (vendor_cache()) return *vendor_cache();
  }
  std::string vendor = "unknown";
  try {
    const core::CommandResult r =
        core::run_ps("Get-CimInstance Win32_VideoController | ForEach-Object { $_.PNPDeviceID }");
    // A probe that fails leaves "unknown", which is cached like any other answer, so the probe is
    // not repeated on later calls.
    if (r.ok) vendor = vendor_of_probe(r.output);
  } catch (const std::exception& e) {
    debug("ADLX: vendor probe failed: " + error_text(e));
  }
  std::lock_guard<std::mutex> g(g_state_mutex);
  if (!vendor_cache()) vendor_cache() = vendor;
  return *vendor_cache();
}

// Reports whether ADLX can be used and, if not, why. The vendor probe is needed only when the
// library did not load; a loaded library is taken as proof of an AMD driver, which spares the
// PowerShell start.
Json available() {
  if (load()) {
    std::uint64_t version = 0;
    bool ok = false;
    try {
      // The library pointer lives in shared state, so it is used under the same lock that load()
      // and reset_for_testing() take.
      std::lock_guard<SessionLock> g(SESSION_LOCK);
      ok = loaded().library->query_full_version(version) == ADLX_OK;
    } catch (const std::exception&) {
      ok = false;
    }
    if (ok)
      return Json{{"available", true},   {"vendor", "amd"},
                  {"runtime", DLL_NAME}, {"runtime_version", version_text(version)},
                  {"mode", MODE},        {"reason", nullptr}};
    return Json{
        {"available", false},
        {"vendor", "amd"},
        {"runtime", DLL_NAME},
        {"mode", MODE},
        {"reason",
         "ADLX runtime loaded but ADLXQueryFullVersion failed \u2014 the AMD driver install looks broken; "
         "reinstall it."}};
  }
  const std::string vendor = gpu_vendor();
  std::string reason;
  if (vendor == "amd")
    reason =
        "AMD GPU present but the ADLX runtime (amdadlx64.dll) is missing \u2014 the AMD driver is too old or "
        "incomplete; update AMD Software: Adrenalin Edition.";
  else if (vendor == "nvidia" || vendor == "intel")
    reason = "Primary GPU vendor is " + upper(vendor) + ", not AMD \u2014 AMD settings do not apply here.";
  else
    reason = "No AMD driver (amdadlx64.dll) found on this system.";
  return Json{
      {"available", false}, {"vendor", vendor}, {"runtime", nullptr}, {"mode", MODE}, {"reason", reason}};
}

// Meant to be called after load() has returned false. If ADLX turns out to be available, reason is
// null and the result is an empty string.
std::string unavailable_reason() {
  const Json a = available();
  return a["reason"].is_string() ? a["reason"].get<std::string>() : std::string();
}

// ---- The session ------------------------------------------------------------------------

Json adapter_of(const Identity& i) {
  return Json{{"vendor_id", opt_text(i.vendor_id)},
              {"device_id", opt_text(i.device_id)},
              {"revision_id", opt_text(i.revision_id)},
              {"subsystem_id", opt_text(i.subsystem_id)}};
}

// A destructor does not run for an object whose constructor threw, so a failure halfway through
// open() has to be cleaned up here. The member hold_ is still released by normal unwinding, after
// teardown() has finished.
Session::Session(bool frtc) : hold_(SESSION_LOCK) {
  try {
    open(frtc);
  } catch (...) {
    teardown();
    throw;
  }
}

Session::~Session() { teardown(); }

// Notes a non-null handle for release in teardown() and returns it unchanged, so a call can be
// tested for null and registered in one expression. Handles that do not pass through here are not
// released.
AdlxHandle Session::acquire(AdlxHandle h) {
  if (h) held_.push_back(h);
  return h;
}

// Opens ADLX step by step: library, system, GPU list, one GPU, its identity, the 3D settings
// services and then the feature interfaces. A step that later work depends on throws SessionError;
// identity texts and the Chill and frame rate interfaces may be missing.
void Session::open(bool frtc) {
  lib_ = loaded_library();
  if (!lib_) throw SessionError("amdadlx64.dll unavailable");
  const std::int32_t r = lib_->initialize(ADLX_INIT_VERSION, system_);
  // Recorded before the null check on system_, so that an initialise call that succeeded is still
  // paired with terminate() when the session is given up.
  if (r == ADLX_OK) initialised_ = true;
  if (r != ADLX_OK || !system_)
    throw SessionError("ADLXInitialize failed (ADLX_RESULT " + std::to_string(r) + ")");
  if (lib_->get_gpus(system_, list_) != ADLX_OK || !acquire(list_))
    throw SessionError("IADLXSystem::GetGPUs failed");
  if (lib_->list_empty(list_)) throw SessionError("ADLX enumerated no GPUs");
  const std::uint32_t end = lib_->list_end(list_);
  // Takes the first index that yields a GPU and stops there. With indexes 0 and 1, where 0 gives
  // no handle, GPU 1 is used. The settings and the recorded adapter identity both refer to this
  // GPU.
  for (std::uint32_t i = lib_->list_begin(list_); i < end && !gpu_; ++i) {
    AdlxHandle g = 0;
    if (lib_->list_at(list_, i, g) == ADLX_OK && g) gpu_ = acquire(g);
  }
  if (!gpu_) throw SessionError("ADLX GPU list yielded no adapter");
  // A failed query gives nullopt rather than an error. The text is repaired to valid UTF-8 because
  // it ends up in JSON, and nlohmann::json throws by default when dumping invalid UTF-8.
  auto text = [&](pf::AdlxGpuText which) -> std::optional<std::string> {
    std::optional<std::string> t;
    if (lib_->gpu_text(gpu_, which, t) != ADLX_OK || !t) return std::nullopt;
    return core::text::repair_utf8(*t);
  };
  identity_.name = text(pf::AdlxGpuText::name);
  identity_.vendor_id = text(pf::AdlxGpuText::vendor_id);
  identity_.device_id = text(pf::AdlxGpuText::device_id);
  identity_.revision_id = text(pf::AdlxGpuText::revision_id);
  identity_.subsystem_id = text(pf::AdlxGpuText::subsystem_id);
  identity_.subsystem_vendor_id = text(pf::AdlxGpuText::subsystem_vendor_id);
  identity_.pnp_string = text(pf::AdlxGpuText::pnp_string);
  std::int32_t uid = 0;
  if (lib_->gpu_unique_id(gpu_, uid) == ADLX_OK) identity_.unique_id = uid;
  if (lib_->get_3d_settings_services(system_, svc_) != ADLX_OK || !acquire(svc_))
    throw SessionError("Get3DSettingsServices failed");
  if (lib_->get_feature(svc_, AdlxFeature::anti_lag, gpu_, al_) != ADLX_OK || !acquire(al_))
    throw SessionError("GetAntiLag interface failed");
  // Chill is optional: on failure chill_ stays 0, its queries return nullopt and its writes return
  // false. The local handle keeps a value from a failed call out of the member.
  AdlxHandle c = 0;
  if (lib_->get_feature(svc_, AdlxFeature::chill, gpu_, c) == ADLX_OK && c) chill_ = acquire(c);
  // Opened only when the caller asks for it, since the Anti-Lag work does not need this interface.
  if (frtc) {
    AdlxHandle f = 0;
    if (lib_->get_feature(svc_, AdlxFeature::frame_rate_target, gpu_, f) == ADLX_OK && f) frtc_ = acquire(f);
  }
}

// Runs from the destructor and from the constructor's catch block, so no exception may leave it;
// each call into the library is wrapped separately, and one failure does not stop the rest.
// Handles go in reverse order of acquisition, so those obtained from others are released first,
// and terminate() comes last, once no handle is in use.
void Session::teardown() {
  if (lib_) {
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
      try {
        lib_->release(*it);
      } catch (...) {
      }
    }
    held_.clear();
    if (initialised_) {
      try {
        (void)lib_->terminate();
      } catch (...) {
      }
    }
  }
  // Clearing the flag and the handles means a repeated teardown() finds nothing left to release or
  // terminate.
  initialised_ = false;
  system_ = list_ = gpu_ = svc_ = al_ = chill_ = frtc_ = 0;
}

// Gives three answers: true, false, or nullopt when there is no handle or the query failed.
// Callers depend on the difference, because "off" may be acted on while "unknown" must stop a
// write.
std::optional<bool> Session::flag(AdlxFeature feature, AdlxHandle h, bool supported_query) {
  if (!h) return std::nullopt;
  bool v = false;
  const std::int32_t r =
      supported_query ? lib_->is_supported(feature, h, v) : lib_->is_enabled(feature, h, v);
  if (r != ADLX_OK) return std::nullopt;
  return v;
}

// True means that the driver accepted the call, not that the value took effect; replay_snapshot()
// reads the flag back for that reason.
bool Session::set(AdlxFeature feature, AdlxHandle h, bool enable) {
  return h && lib_->set_enabled(feature, h, enable) == ADLX_OK;
}

// ---- The record -------------------------------------------------------------------------

bool same_adapter(const Json& a, const Json& b) {
  if (!a.is_object() || !b.is_object()) return a == b;
  for (const char* key : ADAPTER_KEYS)
    if (a.value(key, Json(nullptr)) != b.value(key, Json(nullptr))) return false;
  return true;
}

bool valid_adapter(const Json& adapter) {
  // The equal size together with finding each expected key rules out both missing and extra
  // fields.
  if (!adapter.is_object() || adapter.size() != ADAPTER_KEYS.size()) return false;
  for (const char* key : ADAPTER_KEYS) {
    auto it = adapter.find(key);
    if (it == adapter.end() || !(it->is_string() || it->is_null())) return false;
  }
  return true;
}

// Accepts exactly the shape that read_state() builds: adapter, anti_lag as a boolean, and chill as
// a boolean or null. write_state() depends on this check before it touches the driver.
bool valid_state(const Json& state) {
  if (!state.is_object() || state.size() != 3) return false;
  if (!state.contains("adapter") || !valid_adapter(state["adapter"])) return false;
  if (!state.contains("anti_lag") || !state["anti_lag"].is_boolean()) return false;
  return state.contains("chill") && (state["chill"].is_boolean() || state["chill"].is_null());
}

// Anti-Lag and the frame cap share one journal owner under separate keys. That is why apply() can
// see a frame cap entry and revert() can restore both in one call. The entries argument is not
// used; the map is the same for each call.
cj::ResourceMap owned_resources(const Json&) {
  return {{RECORD_KEY, antilag_resource()}, {FRTC_RECORD_KEY, amd_frame_cap::frtc_resource()}};
}

// The callbacks hold no session or handle; each call opens its own. The caller must therefore not
// have a Session open around a journal operation, or two ADLX sessions would overlap on one
// thread. The second argument of write is ignored.
cj::OwnedResource antilag_resource() {
  cj::OwnedResource r;
  r.read = [] { return read_state(); };
  r.write = [](const Json& target, const std::optional<Json>&) { return write_state(target); };
  return r;
}

// Gives the journal the same resource map that open_record() uses, so entries of this owner can be
// resolved without going through apply() or revert().
void register_feature_owner() {
  fj::OwnerHooks hooks;
  hooks.resources = [](const Json& entries) { return owned_resources(entries); };
  fj::register_owner(RECORD_OWNER, std::move(hooks));
}

std::string snap_path() { return wp::join(core::paths::data_dir(), SNAPSHOT_FILE); }

// Nullopt means that the journal could not be read. apply() treats this as a reason to stop, while
// revert() treats it as no frame cap.
std::optional<bool> frame_cap_record() {
  try {
    return fj::entries(RECORD_OWNER).contains(FRTC_RECORD_KEY);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool restore_available() {
  try {
    if (fj::entries(RECORD_OWNER).contains(RECORD_KEY)) return true;
  } catch (const std::exception&) {
    // an unreadable journal counts as no record; the file decides
  }
  try {
    return nvidia_settings::older_snapshot_present(snap_path());
  } catch (const std::exception&) {
    return false;
  }
}

// Tells whether a restore skipped a row because another GPU is active now: the row must be marked
// skipped, and both its current and prior states must carry an adapter, with the two differing.
// revert() then shows the more specific explanation instead of the general summary.
bool other_adapter_skip(const Json& rows) {
  for (const Json& row : rows) {
    if (row.value("state", std::string()) != "skipped") continue;
    const Json current = row.value("current", Json(nullptr));
    const Json prior = row.value("prior", Json(nullptr));
    if (current.is_object() && prior.is_object() && current.contains("adapter") &&
        prior.contains("adapter") && !same_adapter(current["adapter"], prior["adapter"]))
      return true;
  }
  return false;
}

// ---- The older snapshot -----------------------------------------------------------------

Json read_snapshot(const std::string& path) {
  Json snap;
  try {
    const std::string text =
        core::safe_delete::read_file_within(path, wp::parent(path), std::nullopt, MAX_SNAPSHOT_BYTES);
    core::JsonReadOptions options;
    options.max_bytes = MAX_SNAPSHOT_BYTES;
    if (core::parse_json(text, snap, options).ok) return snap;
  } catch (const std::exception&) {
  }
  throw std::runtime_error("snapshot file is corrupt");
}

// Returns the first problem found, with a reason to show. replay_snapshot() and snapshot_state()
// read prev_value without further checks, so this must succeed before either of them uses the
// snapshot.
std::pair<bool, std::string> validate_snapshot(const Json& snap) {
  if (!snap.is_object()) return {false, "snapshot is not a JSON object"};
  const Json schema = snap.value("schema_version", Json(nullptr));
  // The type is tested before the value is fetched, so a schema version stored as text or missing
  // is reported as unsupported instead of throwing.
  if (!(schema.is_number_integer() && schema.get<std::int64_t>() == SNAPSHOT_SCHEMA_VERSION))
    return {false, "snapshot schema " + literal(schema) + " unsupported"};
  if (snap.value("setting_id", Json(nullptr)) != Json(SETTING_ID))
    return {false, "snapshot is for a different setting"};
  if (!snap.value("prev_value", Json(nullptr)).is_boolean())
    return {false, "snapshot prior value missing/invalid"};
  const Json adapter = snap.value("adapter", Json(nullptr));
  const Json device = adapter.is_object() ? adapter.value("device_id", Json(nullptr)) : Json(nullptr);
  if (!adapter.is_object() || device.is_null() || device == Json(""))
    return {false, "snapshot adapter identity missing"};
  if (snap.contains("chill_prev_enabled")) {
    const Json c = snap["chill_prev_enabled"];
    const bool by_value = c.is_null() || c.is_boolean() ||
                          (c.is_number() && (c.get<double>() == 0.0 || c.get<double>() == 1.0));
    if (!by_value) return {false, "snapshot Chill state invalid"};
  }
  return {true, "ok"};
}

// The recorded change could only turn Anti-Lag on. With prev false and now true, that change is
// still in place and may be undone. With prev true and now false, something else switched it off,
// so it counts as changed since. Equal values mean there is nothing left to write.
SnapshotState snapshot_state(const Json& snap, bool anti_lag_now) {
  const bool prev = snap["prev_value"].get<bool>();
  if (anti_lag_now == prev) return SnapshotState::already_back;
  return anti_lag_now ? SnapshotState::older_builds : SnapshotState::changed_since;
}

// ---- The operations ---------------------------------------------------------------------

Json status() {
  if (!load()) return Json{{"available", false}, {"reason", unavailable_reason()}};
  try {
    std::optional<bool> supported, enabled;
    std::optional<std::string> name;
    {
      // The inner block ends the session, and with it the hold on SESSION_LOCK, before
      // restore_available() goes to the journal and the disk.
      Session s;
      supported = s.antilag_supported();
      if (supported == true) enabled = s.antilag_enabled();
      name = s.identity().name;
    }
    if (!supported)
      return Json{{"available", true},
                  {"readable", false},
                  {"reason", "Could not query Anti-Lag support \u2014 will not write."}};
    if (!*supported)
      return Json{{"available", true},
                  {"readable", true},
                  {"supported", false},
                  {"reason", "Radeon Anti-Lag is not supported on this GPU/driver."}};
    if (!enabled)
      return Json{
          {"available", true},
          {"readable", false},
          {"reason", "Could not read the Anti-Lag state (ABI/driver mismatch) \u2014 will not write."}};
    return Json{{"available", true},
                {"readable", true},
                {"supported", true},
                {"anti_lag_active", *enabled},
                {"current_value", *enabled},
                {"adapter", opt_text(name)},
                {"snapshot_present", restore_available()}};
  } catch (const std::exception& e) {
    return Json{{"available", true}, {"readable", false}, {"reason", error_text(e)}};
  }
}

// Works in two passes. The first session checks that everything needed for an exact revert can be
// read; then the journal is opened and the change is made through it. Until record->change() runs,
// each return leaves the driver settings as they were.
Json apply() {
  if (!load()) return refusal(unavailable_reason());
  OpGuard op;
  if (!op.held()) return refusal(BUSY);
  try {
    // An older snapshot already holds the true original state. Recording a new one on top would
    // save the changed state as the original, so the older record must be reverted first.
    if (nvidia_settings::older_snapshot_present(snap_path()))
      return blocked(
          "older_snapshot",
          "An earlier Tavrin Anti-Lag change is still on record. Press Revert to put back the state it "
          "replaced, then apply again.");
    const std::optional<bool> cap = frame_cap_record();
    if (!cap)
      return blocked(
          "store_problem",
          "Tavrin could not read the AMD recovery record. Nothing was changed. Check storage access and "
          "try again.");
    if (*cap)
      return blocked(
          "frame_cap_record",
          "Tavrin's AMD frame cap is on record. Revert the frame cap first, then turn on Anti-Lag. "
          "Nothing was changed.");
    std::optional<std::string> name;
    {
      Session s;
      const std::optional<bool> supported = s.antilag_supported();
      if (!supported) return refusal("could not query Anti-Lag support \u2014 aborted before writing (safe)");
      if (!*supported)
        return refusal("Radeon Anti-Lag is not supported on this GPU/driver \u2014 nothing was changed.");
      const std::optional<bool> on = s.antilag_enabled();
      if (!on) return refusal(kUnreadableRead);
      const std::optional<bool> chill_supported = s.chill_supported();
      if (!chill_supported)
        return refusal(
            "could not query Radeon Chill (its state is needed for an exact revert) \u2014 aborted before "
            "writing "
            "(safe)");
      // The value is not used here. Reading it proves that the Chill state can be recorded, before
      // anything is written.
      if (*chill_supported && !s.chill_enabled())
        return refusal(
            "could not read the Radeon Chill state (needed for an exact revert) \u2014 aborted before "
            "writing "
            "(safe)");
      // Returns before a journal is opened, so no record is made when there is nothing to change.
      if (*on) return Json{{"ok", true}, {"changed", false}, {"note", "Radeon Anti-Lag is already enabled."}};
      name = s.identity().name;
    }
    std::optional<cj::Journal> record;
    try {
      record.emplace(open_record(true));
    } catch (const std::exception& e) {
      return refusal(
          "could not record the pre-change state \u2014 aborted before writing (safe); without it an exact "
          "revert "
          "would be impossible (" +
          error_text(e) + ")");
    }
    // Read again after the first session has closed, so the target is built from the current
    // adapter and values in the same shape that the journal callbacks use.
    const std::optional<Json> now = read_state();
    if (!now) return refusal(kUnreadableRead);
    Json target = *now;
    target["anti_lag"] = true;
    // Chill is turned off where it exists. A state of anti_lag false and chill true becomes true
    // and false; a null chill stays null and is left alone by write_state().
    if (!target["chill"].is_null()) target["chill"] = false;
    const cj::ChangeResult r = record->change(RECORD_KEY, target);
    if (!r.ok) {
      const std::string detail = nvidia_settings::untagged(r.message);
      // Limited to the Anti-Lag key, so another entry of the same owner is not touched by this
      // rollback.
      const fj::FeatureRestoreReport back = fj::restore(RECORD_OWNER, std::set<std::string>{RECORD_KEY},
                                                        &*record, {{RECORD_KEY, SETTING_NAME}});
      // Both flags are needed before the user is told that the old state is back; otherwise the
      // message points to the kept record.
      const bool undone = back.ok && back.complete;
      Json out = refusal(
          "the change did not verify on read-back (" + detail + "). " +
          (undone ? std::string("Anti-Lag and Chill are as they were before.")
                  : std::string("Tavrin kept its record so they can be restored. ") + MANUAL_RECOVERY));
      out["rolled_back"] = undone;
      return out;
    }
    // Success without a receipt is treated as no change made, for instance when Anti-Lag was
    // already on by the time the journal looked.
    if (!r.receipt)
      return Json{{"ok", true}, {"changed", false}, {"note", "Radeon Anti-Lag is already enabled."}};
    info("ADLX: Radeon Anti-Lag enabled on " + name.value_or("AMD GPU") + " (prior state recorded)");
    return Json{
        {"ok", true},
        {"changed", true},
        {"note",
         "Enabled AMD Radeon Anti-Lag. This reduces input latency and improves frame-time consistency by "
         "pacing CPU work just ahead of the GPU \u2014 it does not increase average FPS."}};
  } catch (const std::exception& e) {
    return refusal(error_text(e));
  }
}

// Tries the journal first. Once an Anti-Lag entry exists there, its result is final and the older
// snapshot is not consulted. Without an entry, or when legacy_only is set, replay_snapshot() takes
// over.
Json revert(bool legacy_only) {
  if (!load()) return refusal(unavailable_reason());
  if (!legacy_only) {
    Json entries;
    try {
      entries = fj::entries(RECORD_OWNER);
    } catch (const std::exception& e) {
      return refusal("Nothing was changed. Tavrin could not read its protected record (" + error_text(e) +
                     ").");
    }
    if (entries.contains(RECORD_KEY)) {
      std::set<std::string> keys = {RECORD_KEY};
      std::map<std::string, std::string> names = {{RECORD_KEY, SETTING_NAME}};
      // A recorded frame cap is restored in the same call as Anti-Lag.
      if (frame_cap_record().value_or(false)) {
        keys.insert(FRTC_RECORD_KEY);
        names[FRTC_RECORD_KEY] = kFrtcName;
      }
      OpGuard op;
      if (!op.held()) return refusal(BUSY);
      Json rows = Json::array();
      std::string sentence;
      bool done = false;
      try {
        cj::Journal record = open_record(false);
        const fj::FeatureRestoreReport report = fj::restore(RECORD_OWNER, keys, &record, names);
        for (const fj::FeatureRestoreRow& row : report.rows) rows.push_back(Json(row));
        sentence = fj::summary(report, kRestoredNote, "Nothing to restore.");
        done = report.ok && report.complete;
      } catch (const std::exception& e) {
        return refusal("Nothing was changed. Tavrin could not read its protected record (" + error_text(e) +
                       ").");
      }
      // The rows carry the adapters, so a skip caused by another GPU can be named here in place of
      // the general summary.
      if (other_adapter_skip(rows)) sentence = OTHER_ADAPTER;
      if (done) {
        info("ADLX: Anti-Lag/Chill restored from the protected record");
        return Json{{"ok", true}, {"note", sentence}, {"report", rows}};
      }
      return Json{{"ok", false}, {"reason", sentence + " " + MANUAL_RECOVERY}, {"report", rows}};
    }
  }
  return replay_snapshot();
}

// Takes the two locks one after the other, not nested, so no order between them is created. The
// wait override is left as it is.
void reset_for_testing() {
  {
    std::lock_guard<SessionLock> g(SESSION_LOCK);
    loaded() = Loaded{};
  }
  std::lock_guard<std::mutex> g(g_state_mutex);
  vendor_cache().reset();
}

// Passing nullopt brings back the default wait of op_wait().
void set_op_wait_for_testing(std::optional<std::chrono::milliseconds> wait) {
  std::lock_guard<std::mutex> g(g_state_mutex);
  op_wait_override() = wait;
}

}  // namespace tavrin::gpu::amd_settings
