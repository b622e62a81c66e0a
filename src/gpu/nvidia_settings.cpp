/*
 * Reads and changes one NVIDIA driver setting, the power management mode, in the driver's global
 * base profile, and can put its earlier state back. The library is loaded on first need; after
 * that a Session opens the driver database, the small read, write, default and save helpers work
 * inside it, and its destructor closes it. New changes go through the feature journal, which
 * reaches the driver through the read and write functions built by drs_resource. Undo tries the
 * journal's record first and falls back to an older snapshot file, which is replayed by hand and
 * deleted only once the setting reads as restored. SESSION_LOCK guards the loaded library and the
 * sessions, and a write counts only after save_session succeeds in the same session.
 */
#include "gpu/nvidia_settings.h"

#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "core/feature_journal.h"
#include "core/file_commit.h"
#include "core/log_hook.h"
#include "core/paths.h"
#include "core/safe_delete.h"
#include "core/winexec.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::gpu::nvidia_settings {

namespace cj = core::change_journal;
namespace fj = core::feature_journal;
namespace pf = tavrin::platform;
namespace wp = tavrin::platform::winpath;
using core::log_hook::Level;

// Re-entrancy is needed here: a Session takes this lock, then loaded_library and load take it
// again on the same thread. A plain mutex would block on the second take.
SessionLock SESSION_LOCK("nvidia_settings._SESSION_LOCK");

namespace {

constexpr const char* kLogger = "nvidia_settings";
constexpr const char* kUnreadable =
    "Could not read the driver setting (ABI/driver mismatch) \u2014 will not write.";
// Shown when apply finds the older snapshot file. Changing the setting then would leave two
// records of a prior value, and the newer one would hold the value Tavrin itself had set.
constexpr const char* kOlderSnapshot =
    "An earlier Tavrin change to this setting is still on record. Press Revert to put back the value it "
    "replaced, then apply again.";
constexpr const char* kRestoredNote =
    "Restored NVIDIA Power Management to the state it had before Tavrin changed it.";
constexpr const char* kDisplayName = "Power Management mode";
constexpr const char* kNoOlderRecord =
    "Nothing to restore: Tavrin has no record of changing NVIDIA Power Management on this PC, so nothing was "
    "changed.";
constexpr const char* kCheckPanel =
    "Check NVIDIA Control Panel > Manage 3D Settings > Power management mode.";

// The NVDRS_SETTING fields this module reads and writes (little-endian,
// 4-byte aligned): version, settingName (4096 bytes), settingId, settingType,
// settingLocation, isCurrentPredefined, isPredefinedValid, predefinedValue
// and currentValue (4100 bytes each).
constexpr std::size_t kIdOff = 4100;
// The offsets follow from the layout above: 4 + 4096 = 4100 for the id, then type at 4104,
// location at 4108 and isCurrentPredefined at 4112. isPredefinedValid is at 4116 and
// predefinedValue at 4120, so currentValue starts at 4120 + 4100 = 8220.
constexpr std::size_t kTypeOff = 4104;
constexpr std::size_t kPredefinedFlagOff = 4112;
constexpr std::size_t kCurrentValueOff = 8220;

// Stores the lowest byte first whatever the host's byte order: 0x1057EB71 becomes 71 EB 57 10.
// There is no bounds check, so the caller must pass a buffer of at least off + 4 bytes.
void put32(std::vector<std::uint8_t>& b, std::size_t off, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) b[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The inverse of put32, with the same precondition on the buffer size. The cast before the shift
// keeps the arithmetic unsigned, so a top byte of 0x80 or more does not shift into a sign bit.
std::uint32_t get32(const std::vector<std::uint8_t>& b, std::size_t off) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(b[off + i]) << (8 * i);
  return v;
}

// The library, once loaded; guarded by SESSION_LOCK.
struct Loaded {
  // Set before the first try, so a null library with attempted true means loading failed and is
  // not tried again.
  bool attempted = false;
  std::shared_ptr<pf::NvapiLibrary> library;
};
// Hands out a plain reference without locking; the caller must hold SESSION_LOCK for as long as it
// uses it.
Loaded& loaded() {
  static Loaded l;
  return l;
}

// Holds the lock across both the load and the copy of the pointer, so reset_for_testing on another
// thread cannot empty the state between them. The returned shared pointer keeps the library object
// alive for its holder even after such a reset.
std::shared_ptr<pf::NvapiLibrary> loaded_library() {
  std::lock_guard<SessionLock> g(SESSION_LOCK);
  return load() ? loaded().library : nullptr;
}

// Whether a directory entry of that name is there (a link counts); one that
// cannot be looked at counts as there.
bool entry_present(const std::string& path) {
  auto a = pf::files().get_file_attributes(path);
  if (a.ok()) return true;
  // Doubt counts as present because both uses are stricter that way: system32_library then demands
  // proof of administrator control, and apply refuses to start while an older snapshot may exist.
  return !pf::err::not_found(a.error);
}

void debug(const std::string& text) { core::log_hook::emit(Level::debug, kLogger, text); }
void info(const std::string& text) { core::log_hook::emit(Level::info, kLogger, text); }

std::string error_text(const std::exception& e) {
  std::string text = e.what();
  return text.empty() ? "Error" : text;
}

Json absent_state() { return Json{{"state", "absent"}}; }
Json value_state(std::uint32_t v) { return Json{{"state", "value"}, {"value", v}}; }

// An integer (not a boolean) 0..4294967295.
std::optional<std::uint32_t> dword_of(const Json& v) {
  // A JSON boolean or a float such as 1.0 stops here. Non-negative parsed numbers are held as
  // unsigned and take the next branch, where 4294967295 passes and 4294967296 is refused; the
  // signed branch below refuses -1.
  if (!v.is_number_integer()) return std::nullopt;
  if (v.is_number_unsigned()) {
    const std::uint64_t u = v.get<std::uint64_t>();
    if (u > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<std::uint32_t>(u);
  }
  const std::int64_t i = v.get<std::int64_t>();
  if (i < 0 || i > 0xFFFFFFFFll) return std::nullopt;
  return static_cast<std::uint32_t>(i);
}

// The common refusal record. Many callers pass the same sentence twice, while apply and revert
// also use short fixed codes such as "older_snapshot" as the reason.
Json failure(const std::string& reason, const std::string& message) {
  return Json{{"ok", false}, {"reason", reason}, {"message", message}};
}

// The record for a change, with this module's resource whatever is registered.
cj::Journal open_record(bool create) { return fj::journal(RECORD_OWNER, create, owned_resources()); }

// How a read is shown in a sentence.
std::string shown(const DwordRead& r) {
  // A predefined value is shown as the default even though it has a number: an explicit 5 gives
  // "5", while a predefined 5 gives "the driver default".
  if (r.state == DwordState::present && !r.predefined.value_or(false)) return std::to_string(*r.value);
  if (r.state == DwordState::present || r.state == DwordState::absent) return "the driver default";
  return "no readable value";
}

// Replays the older snapshot: read the file, classify the present setting against it, write and
// save the prior, then check the result in a second session. The file is the only copy of that
// prior, so it is removed only when the setting is found already back or reads back as restored.
// In the other outcomes it stays, and a later revert can try again.
Json revert_legacy() {
  const std::string path = snap_path();
  if (!older_snapshot_present(path)) return failure(kNoOlderRecord, kNoOlderRecord);
  const OlderSnapshot snap = read_older_snapshot(path);
  if (!snap.prior) {
    const std::string text = "The older snapshot file could not be used (" + snap.error +
                             "), so nothing was changed. " + kCheckPanel;
    return failure(text, text);
  }
  const OlderPrior& prior = *snap.prior;
  std::string description;
  try {
    Session s;
    const DwordRead read = read_dword(s, PREFERRED_PSTATE_ID);
    // Only still_prefer_max goes on to write. A value that is neither the prior nor prefer-maximum
    // was set by something else and must not be overwritten.
    switch (legacy_state(prior, read)) {
      case OlderState::unreadable: {
        const std::string text =
            "NVIDIA Power Management could not be read right now, so nothing was changed and Tavrin kept its "
            "older record. Try again later.";
        return failure(text, text);
      }
      case OlderState::already_back:
        (void)core::safe_delete::remove_file_within(path, wp::parent(path));
        // The setting already matches the prior, so the file has no further use. Removing it also
        // lets apply work again, since apply refuses while the file is there.
        return Json{
            {"ok", true},
            {"note",
             "NVIDIA Power Management is already back to the value it had before Tavrin changed it."}};
      case OlderState::changed_since: {
        const std::string text =
            "NVIDIA Power Management was changed after an earlier version of Tavrin changed it, so Tavrin "
            "left it "
            "as it is now and kept its record of the original.";
        Json out = failure(text, text);
        out["changed_since"] = true;
        return out;
      }
      case OlderState::still_prefer_max:
        break;
    }
    // Two ways back, because a default is not a number: a prior that was not set is restored by
    // removing the profile's own value, an explicit one by writing it. Writing a number in the
    // first case would leave an explicit setting where there was none.
    CallResult put = prior.driver_default ? restore_default_setting(s, PREFERRED_PSTATE_ID)
                                          : write_dword(s, PREFERRED_PSTATE_ID, prior.value);
    description = prior.driver_default ? "driver default (it was not set before)"
                                       : "prior value (" + std::to_string(prior.value) + ")";
    // Returning here skips save_session, so the edit stays within the session that is about to be
    // destroyed.
    if (!put.ok) return failure(put.detail + " (revert)", "Could not revert: " + put.detail);
    CallResult saved = save_session(s);
    if (!saved.ok) return failure(saved.detail, "Could not revert: " + saved.detail);
  } catch (const SessionError& e) {
    return failure(e.what(), std::string("Could not revert: ") + e.what());
  }
  // The saved value, read again in a fresh session before the older record goes.
  DwordRead after;
  try {
    Session s;
    after = read_dword(s, PREFERRED_PSTATE_ID);
  } catch (const SessionError&) {
    // The default DwordRead is in the error state, which legacy_state classifies as unreadable. A
    // failed second session therefore fails the check below and the older record is kept.
    after = DwordRead{};
  }
  // With a prior of 5 only a read of 5 passes here, and with a default prior only an absent or
  // predefined read does. A successful save status alone is not taken as proof.
  if (legacy_state(prior, after) != OlderState::already_back) {
    const std::string text = "NVIDIA Power Management did not read back as restored (it reads " +
                             shown(after) + " now), so Tavrin kept its older record. " + kCheckPanel;
    return failure(text, text);
  }
  (void)core::safe_delete::remove_file_within(path, wp::parent(path));
  info("NVAPI: Power Management reverted to " + description + " (older snapshot)");
  return Json{{"ok", true}, {"note", "Restored NVIDIA Power Management to its " + description + "."}};
}

}  // namespace

const std::array<Iface, 10>& IFACE() {
  namespace nc = pf::nvapi_codes;
  static const std::array<Iface, 10> table = {{
      {"Initialize", nc::id_initialize},
      {"Unload", nc::id_unload},
      {"DRS_CreateSession", nc::id_drs_create_session},
      {"DRS_LoadSettings", nc::id_drs_load_settings},
      {"DRS_GetBaseProfile", nc::id_drs_get_base_profile},
      {"DRS_GetSetting", nc::id_drs_get_setting},
      {"DRS_SetSetting", nc::id_drs_set_setting},
      {"DRS_SaveSettings", nc::id_drs_save_settings},
      {"DRS_RestoreProfileDefaultSetting", nc::id_drs_restore_profile_default_setting},
      {"DRS_DestroySession", nc::id_drs_destroy_session},
  }};
  return table;
}

// Reports a refusal as text instead of throwing. The check on the path's form comes first, so a
// path outside System32 is refused before the file itself is looked at.
LibraryPath system32_library(std::string_view dll) {
  // Only the copy in System32, and only when administrators alone can
  // replace it: the process runs elevated.
  LibraryPath out;
  out.path = core::winexec::system32_tool({dll});
  if (!wp::is_drive_absolute(out.path) || !core::winexec::under_system32(out.path)) {
    out.refused = "\"" + out.path + "\" is not under System32";
    return out;
  }
  // A file that is there is loaded only when administrators alone can
  // replace it; a missing one is answered by the loader (126).
  if (entry_present(out.path) && !core::winexec::is_admin_controlled(out.path))
    out.refused = "\"" + out.path + "\" could not be proven replaceable only by administrators/SYSTEM";
  return out;
}

bool load() {
  std::lock_guard<SessionLock> g(SESSION_LOCK);
  Loaded& l = loaded();
  if (l.attempted) return l.library != nullptr;
  // Marked before the work starts, so each failure below, an exception included, is final until
  // the state is reset.
  l.attempted = true;
  try {
    const LibraryPath where = system32_library("nvapi64.dll");
    if (!where.refused.empty()) {
      debug("NVAPI load failed: " + where.refused);
      return false;
    }
    const std::string& path = where.path;
    auto lib = pf::gpu_vendor().load_nvapi(path);
    if (!lib.ok()) {
      debug("NVAPI load failed: could not load " + path + ": [WinError " + std::to_string(lib.error) + "]");
      return false;
    }
    // All the entry points must resolve before the library is published in the shared state.
    // Otherwise a session could open and then fail halfway for want of one function, for example
    // the save.
    for (const Iface& entry : IFACE()) {
      if (!lib.value->query_interface(entry.id)) {
        debug(std::string("NVAPI interface ") + entry.key + " not resolved");
        return false;
      }
    }
    l.library = std::move(lib.value);
    return true;
  } catch (const std::exception& e) {
    debug("NVAPI load failed: " + error_text(e));
    l.library.reset();
    return false;
  }
}

Json available() {
  if (load()) return Json{{"available", true}, {"reason", nullptr}};
  return Json{{"available", false}, {"reason", NO_DRIVER}};
}

// Takes the lock first and then opens the driver database step by step. A constructor that throws
// never gets its destructor run, so the two failures after drs_create_session destroy the session
// by hand. The lock and the library pointer are members already built by then and are released by
// the unwinding.
Session::Session() : hold_(SESSION_LOCK) {
  lib_ = loaded_library();
  if (!lib_) throw SessionError("nvapi unavailable");
  if (lib_->initialize() != NVAPI_OK) throw SessionError("NvAPI_Initialize failed");
  if (lib_->drs_create_session(session_) != NVAPI_OK) throw SessionError("DRS_CreateSession failed");
  if (lib_->drs_load_settings(session_) != NVAPI_OK) {
    (void)lib_->drs_destroy_session(session_);
    throw SessionError("DRS_LoadSettings failed");
  }
  if (lib_->drs_get_base_profile(session_, profile_) != NVAPI_OK) {
    (void)lib_->drs_destroy_session(session_);
    throw SessionError("DRS_GetBaseProfile failed");
  }
}

// Runs only for a fully opened session, so lib_ is set. The members are destroyed after this body
// in reverse order of declaration, which puts hold_ last: the driver session is gone before
// another thread can get the lock.
Session::~Session() { (void)lib_->drs_destroy_session(session_); }

// The buffer has the exact size decode_read insists on later, and the version field at offset 0
// tells the driver which structure layout it is given.
std::vector<std::uint8_t> read_record(std::uint32_t setting_id) {
  std::vector<std::uint8_t> record(pf::nvapi_codes::setting_bytes, 0);
  put32(record, 0, pf::nvapi_codes::setting_version);
  put32(record, kIdOff, setting_id);
  return record;
}

// Builds on the read record, so the name, location and predefined fields stay zero and only the
// type and current value are added.
std::vector<std::uint8_t> write_record(std::uint32_t setting_id, std::uint32_t value) {
  std::vector<std::uint8_t> record = read_record(setting_id);
  put32(record, kTypeOff, NVDRS_DWORD_TYPE);
  put32(record, kCurrentValueOff, value);
  return record;
}

DwordRead decode_read(std::int32_t status, const std::vector<std::uint8_t>& record) {
  // Not found is tested before the general status check, since it is an answer rather than a
  // failure: it means the default applies and can be recorded as a state to return to.
  if (status == NVAPI_SETTING_NOT_FOUND) return {DwordState::absent, std::nullopt, std::nullopt};
  if (status != NVAPI_OK || record.size() != pf::nvapi_codes::setting_bytes) return {};
  // A setting of another type keeps different data at the value offset, so its bytes are not read
  // as a number. The empty result is the error state.
  if (get32(record, kTypeOff) != NVDRS_DWORD_TYPE) return {};
  return {DwordState::present, get32(record, kCurrentValueOff), get32(record, kPredefinedFlagOff) != 0};
}

DwordRead read_dword(const Session& s, std::uint32_t setting_id) {
  std::vector<std::uint8_t> record = read_record(setting_id);
  const std::int32_t status = s.library().drs_get_setting(s.session(), s.profile(), setting_id, record);
  return decode_read(status, record);
}

// The detail text is filled on success as well, for example "DRS_SetSetting -> 0", so callers must
// test ok and not whether the text is empty.
CallResult write_dword(const Session& s, std::uint32_t setting_id, std::uint32_t value) {
  const std::int32_t status =
      s.library().drs_set_setting(s.session(), s.profile(), write_record(setting_id, value));
  return {status == NVAPI_OK, "DRS_SetSetting -> " + std::to_string(status)};
}

CallResult save_session(const Session& s) {
  const std::int32_t status = s.library().drs_save_settings(s.session());
  return {status == NVAPI_OK, "DRS_SaveSettings -> " + std::to_string(status)};
}

CallResult restore_default_setting(const Session& s, std::uint32_t setting_id) {
  const std::int32_t status =
      s.library().drs_restore_profile_default_setting(s.session(), s.profile(), setting_id);
  return {status == NVAPI_OK, "RestoreProfileDefaultSetting -> " + std::to_string(status)};
}

PstateRead read_pstate(const Session& s) {
  const DwordRead r = read_dword(s, PREFERRED_PSTATE_ID);
  if (r.state != DwordState::present) return {};
  return {true, r.value, r.predefined};
}

// Builds the pair of functions through which the journal sees one setting. Both capture the id and
// the check by value, so they outlive this call, and both turn a SessionError into a result,
// nullopt or a failed write, so it does not pass through the journal.
cj::OwnedResource drs_resource(std::uint32_t setting_id, std::function<bool(std::uint32_t)> valid) {
  cj::OwnedResource res;
  res.read = [setting_id]() -> std::optional<Json> {
    try {
      Session s;
      const DwordRead r = read_dword(s, setting_id);
      if (r.state == DwordState::error) return std::nullopt;
      // A predefined value is recorded as absent, without its number. Undoing then removes the
      // profile's own value again, so the setting keeps following the driver's default.
      if (r.state == DwordState::absent || r.predefined.value_or(false)) return absent_state();
      return value_state(*r.value);
    } catch (const SessionError&) {
      return std::nullopt;
    }
  };
  // The target comes from a stored record and is checked in full before a session opens: {"state":
  // "value", "value": 5} writes 5, {"state": "absent"} restores the default, and anything else
  // fails without touching the driver. The optional detail is ignored because the state alone
  // describes a DWORD.
  res.write = [setting_id, valid](const Json& target, const std::optional<Json>&) -> cj::WriteResult {
    if (!target.is_object()) return cj::WriteResult::failed("Invalid recorded driver state");
    const Json state = target.value("state", Json(nullptr));
    std::optional<std::uint32_t> value;
    if (state == "value") {
      value = dword_of(target.value("value", Json(nullptr)));
      if (!value || (valid && !valid(*value)))
        return cj::WriteResult::failed("Invalid recorded driver value");
    } else if (state != "absent") {
      return cj::WriteResult::failed("Invalid recorded driver state");
    }
    try {
      Session s;
      const CallResult put =
          value ? write_dword(s, setting_id, *value) : restore_default_setting(s, setting_id);
      if (!put.ok) return cj::WriteResult::failed(put.detail);
      // Without this save the change would be lost with the session, so a failed save is reported
      // as a failed write even though the step before it succeeded.
      const CallResult saved = save_session(s);
      if (!saved.ok) return cj::WriteResult::failed(saved.detail);
      return cj::WriteResult::done();
    } catch (const SessionError& e) {
      return cj::WriteResult::failed(e.what());
    }
  };
  return res;
}

// The entries are ignored because this owner has a single fixed key; a recorded key with another
// name gets no resource from here.
cj::ResourceMap owned_resources(const Json&) { return {{RECORD_KEY, drs_resource(PREFERRED_PSTATE_ID)}}; }

void register_feature_owner() {
  fj::OwnerHooks hooks;
  hooks.resources = [](const Json& entries) { return owned_resources(entries); };
  fj::register_owner(RECORD_OWNER, std::move(hooks));
}

std::string snap_path() { return wp::join(core::paths::data_dir(), SNAPSHOT_FILE); }

bool restore_available() {
  // An unreadable record counts as none at this point, and the older file is still looked for.
  if (fj::has_record(RECORD_OWNER).value_or(false)) return true;
  try {
    return older_snapshot_present(snap_path());
  } catch (const std::exception&) {
    return false;  // no data folder
  }
}

// ---- The older snapshot -----------------------------------------------------------------

OlderSnapshot parse_older_snapshot(std::string_view text) {
  Json doc;
  core::JsonReadOptions options;
  options.max_bytes = MAX_SNAPSHOT_BYTES;
  const core::JsonReadResult read = core::parse_json(text, doc, options);
  if (!read.ok) return {std::nullopt, "not valid JSON (" + read.reason + ")"};
  if (!doc.is_object()) return {std::nullopt, "not a JSON object"};
  auto was_default = doc.find("was_default");
  if (was_default != doc.end() && was_default->is_boolean() && was_default->get<bool>())
    return {OlderPrior{true, 0}, ""};
  auto prev = doc.find("prev_value");
  if (prev != doc.end())
    if (std::optional<std::uint32_t> v = dword_of(*prev)) return {OlderPrior{false, *v}, ""};
  return {std::nullopt, "no usable prior value"};
}

OlderSnapshot read_older_snapshot(const std::string& path) {
  std::string text;
  try {
    text = core::safe_delete::read_file_within(path, wp::parent(path), std::nullopt, MAX_SNAPSHOT_BYTES);
  } catch (const std::invalid_argument&) {
    return {std::nullopt, "the file is larger than expected"};
  } catch (const std::exception& e) {
    return {std::nullopt, error_text(e)};
  }
  return parse_older_snapshot(text);
}

bool older_snapshot_present(const std::string& path) { return entry_present(path); }

// The order of the tests decides. With a prior of 5, a read of 5 is already back, 1 is still
// prefer-maximum, and 3 or an absent value was changed since. With a prior of 1, a read of 1 is
// already back, because that test comes before the prefer-maximum one.
OlderState legacy_state(const OlderPrior& prior, const DwordRead& read) {
  if (read.state == DwordState::error) return OlderState::unreadable;
  const bool is_default = read.state == DwordState::absent || read.predefined.value_or(false);
  // An explicit prior is compared by number alone, so a predefined 5 also matches a prior of 5. A
  // default prior looks only at whether the value is absent or predefined, whatever its number.
  if (prior.driver_default ? is_default : (read.state == DwordState::present && *read.value == prior.value))
    return OlderState::already_back;
  if (read.state == DwordState::present && *read.value == PREFERRED_PSTATE_PREFER_MAX)
    return OlderState::still_prefer_max;
  return OlderState::changed_since;
}

// ---- The operations ---------------------------------------------------------------------

Json status() {
  if (!load()) return Json{{"available", false}, {"reason", NO_DRIVER}};
  PstateRead p;
  try {
    // The session sits in its own block so that SESSION_LOCK is free before restore_available asks
    // the journal below. The journal takes its own lock first and this one inside it; holding them
    // the other way round could deadlock.
    Session s;
    p = read_pstate(s);
  } catch (const SessionError& e) {
    return Json{{"available", true}, {"readable", false}, {"reason", e.what()}};
  }
  if (!p.ok) return Json{{"available", true}, {"readable", false}, {"reason", kUnreadable}};
  return Json{{"available", true},
              {"readable", true},
              {"prefer_max_active", *p.value == PREFERRED_PSTATE_PREFER_MAX},
              {"current_value", *p.value},
              {"is_default", p.predefined.value_or(false)},
              {"restore_available", restore_available()}};
}

// Refuses early while an older snapshot is on record, then opens the record before touching the
// driver, so nothing changes unless it can be undone. The journal makes the change through
// drs_resource; if that fails, the recorded state is put back at once.
Json apply() {
  if (!load()) return Json{{"ok", false}, {"reason", NO_DRIVER}};
  try {
    if (older_snapshot_present(snap_path())) return failure("older_snapshot", kOlderSnapshot);
  } catch (const std::exception& e) {
    // A folder or path that cannot be looked at blocks the change just as a snapshot found there
    // does, with the cause added in brackets.
    return failure("older_snapshot", kOlderSnapshot + std::string(" (") + error_text(e) + ")");
  }
  std::optional<cj::Journal> record;
  try {
    record.emplace(open_record(true));
  } catch (const fj::RecordUnavailable& e) {
    return failure("record_unavailable",
                   "Nothing was changed. Tavrin could not save the record it needs to undo this change (" +
                       error_text(e) + ").");
  }
  const cj::ChangeResult r = record->change(RECORD_KEY, value_state(PREFERRED_PSTATE_PREFER_MAX));
  if (!r.ok) {
    const std::string reason = untagged(r.message);
    // A failed change may still have reached the driver, for example when it was written but not
    // confirmed, so the undo runs here without waiting for the user. It uses the journal already
    // open and is limited to this one key.
    const fj::FeatureRestoreReport back =
        fj::restore(RECORD_OWNER, std::set<std::string>{RECORD_KEY}, &*record, {{RECORD_KEY, kDisplayName}});
    // Both flags are needed before the answer says the setting is as it was; otherwise it says the
    // record is kept for a later revert.
    const bool undone = back.ok && back.complete;
    const std::string text = "The change did not complete (" + reason + "). " +
                             (undone ? "The setting is as it was before."
                                     : "Tavrin kept its record so the setting can be restored.");
    Json out = failure(text, text);
    out["rolled_back"] = undone;
    return out;
  }
  // Success without a receipt is how the journal's answer shows that nothing had to be written, so
  // no change is claimed.
  if (!r.receipt)
    return Json{{"ok", true}, {"changed", false}, {"note", "Already set to Prefer Maximum Performance."}};
  info("NVAPI: Power Management set to Prefer Maximum Performance (prior state recorded)");
  return Json{{"ok", true}, {"changed", true}, {"note", PREFER_MAX_NOTE}};
}

// The protected record has priority: once it holds an entry, its outcome is final for this call,
// even when the restore failed, and the older file is not tried. The snapshot is replayed only
// when nothing is recorded or legacy_only is set.
Json revert(bool legacy_only) {
  if (!load()) return Json{{"ok", false}, {"reason", NO_DRIVER}};
  if (!legacy_only) {
    std::optional<RecordedRestore> back;
    try {
      back = restore_recorded(RECORD_OWNER, RECORD_KEY, owned_resources(), kDisplayName, kRestoredNote);
    } catch (const std::exception& e) {
      // An unreadable record is not treated as an empty one. Falling through to the older file
      // could restore a value that the hidden record supersedes.
      return failure(
          "record_unreadable",
          "Nothing was changed. Tavrin could not read its protected record (" + error_text(e) + ").");
    }
    if (back) {
      if (back->done) {
        info("NVAPI: Power Management restored from the protected record");
        return Json{{"ok", true}, {"note", back->sentence}, {"report", back->rows}};
      }
      Json out = failure(back->sentence, back->sentence);
      out["report"] = back->rows;
      return out;
    }
  }
  return revert_legacy();
}

// Searches afresh after each removal, so repeated tags anywhere in the text go: "[FAILED]
// [UNVERIFIED] busy" becomes "busy".
std::string untagged(std::string text) {
  for (const std::string tag : {"[FAILED] ", "[UNVERIFIED] "})
    for (std::size_t at = text.find(tag); at != std::string::npos; at = text.find(tag))
      text.erase(at, tag.size());
  return text;
}

std::optional<RecordedRestore> restore_recorded(const std::string& owner, const std::string& key,
                                                const cj::ResourceMap& resources,
                                                const std::string& display_name,
                                                const std::string& restored_note) {
  // Tells "nothing recorded" apart from a failed restore before a journal is opened; revert relies
  // on that difference to choose the older snapshot.
  if (!fj::entries(owner).contains(key)) return std::nullopt;
  cj::Journal record = fj::journal(owner, false, resources);
  const fj::FeatureRestoreReport report =
      fj::restore(owner, std::set<std::string>{key}, &record, {{key, display_name}});
  RecordedRestore out;
  out.rows = Json::array();
  for (const fj::FeatureRestoreRow& r : report.rows) out.rows.push_back(Json(r));
  out.sentence = fj::summary(report, restored_note, "Nothing to restore.");
  // Complete is required as well as ok, so a restore that leaves part of the record unrestored is
  // not reported as done.
  out.done = report.ok && report.complete;
  return out;
}

void reset_for_testing() {
  std::lock_guard<SessionLock> g(SESSION_LOCK);
  // Clears the attempted flag together with the library, so the next load starts afresh even after
  // a failure.
  loaded() = Loaded{};
}

}  // namespace tavrin::gpu::nvidia_settings
