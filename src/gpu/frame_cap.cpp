/*
 * Sets, reports and reverts the NVIDIA driver's global Max Frame Rate, and passes an operation to
 * the installed AMD backend when the NVIDIA library does not load and that backend says it is
 * present. An ordinary apply and the guided test's arm share apply_checked, which goes through its
 * refusals before it opens the undo record and changes the setting through it. The test arm skips
 * the measured-benefit gate but runs inside the change gate's admission. A revert tries the
 * protected record first and falls back to the older snapshot file when there is none. Refusals
 * come back as JSON with "ok" false and a "reason"; the backend and the two test hooks are shared
 * state under g_seams_mutex.
 */
#include "gpu/frame_cap.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "core/changegate.h"
#include "core/feature_journal.h"
#include "core/log_hook.h"
#include "core/paths.h"
#include "core/safe_delete.h"
#include "core/text.h"
#include "gpu/frame_cap_test.h"
#include "gpu/nvidia_settings.h"
#include "observe/hardware_advisor.h"
#include "optimize/optimizer_detect.h"
#include "process/exclusions.h"
#include "process/process_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::gpu::frame_cap {

namespace cj = core::change_journal;
namespace fj = core::feature_journal;
namespace nv = gpu::nvidia_settings;
namespace wp = tavrin::platform::winpath;
using core::log_hook::Level;

namespace {

constexpr const char* kLogger = "frame_cap";
constexpr const char* kDisplayName = "Max Frame Rate";
constexpr const char* kManualCheck =
    "Manual check: NVIDIA Control Panel > Manage 3D Settings > Max Frame Rate.";

void log(Level level, const std::string& text) { core::log_hook::emit(level, kLogger, text); }

// Gives "Error" for an exception with no text, so the brackets in the sentences built from it are
// not left empty.
std::string error_text(const std::exception& e) {
  std::string text = e.what();
  return text.empty() ? "Error" : text;
}

Json refusal(const std::string& reason) { return Json{{"ok", false}, {"reason", reason}}; }

// Puts the quote on both sides of each name: a.exe and b.exe with ' become 'a.exe', 'b.exe'. An
// empty quote gives a bare comma list, and no names give an empty string.
std::string joined(const std::vector<std::string>& names, const std::string& quote) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + quote + n + quote;
  return out;
}

// Guards the three statics below. Their accessors hand out plain references and take no lock, so a
// caller must hold this one before calling them.
std::mutex g_seams_mutex;  // a leaf lock, held only to copy
// The statics live inside functions so that each is built on first use, whichever source file
// calls in first during start-up.
std::shared_ptr<AmdBackend>& installed_amd() {
  static std::shared_ptr<AmdBackend> backend;
  return backend;
}
std::optional<bool>& phase0_override() {
  static std::optional<bool> v;
  return v;
}
std::function<void()>& before_admission() {
  static std::function<void()> hook;
  return hook;
}

// A test override wins in both directions: false switches the automation off even where
// PHASE0_VERIFIED is true. Without an override the constant decides.
bool phase0_verified() {
  std::lock_guard<std::mutex> g(g_seams_mutex);
  return phase0_override().value_or(PHASE0_VERIFIED);
}

// The predicate has an upper bound only, so a value below MIN_CAP_FPS passes it. The range for a
// new cap is enforced in apply_checked.
cj::OwnedResource frl_resource() {
  return nv::drs_resource(nv::FRL_FPS_ID, [](std::uint32_t v) { return v <= nv::FRL_FPS_MAX; });
}

cj::Journal open_record(bool create) { return fj::journal(RECORD_OWNER, create, owned_resources()); }

std::string fps_text(std::int64_t v) { return std::to_string(v); }

// The driver read of the status record.
void add_driver_read(Json& out) {
  // When the session cannot be opened or the read fails, only "readable" and "reason" are added.
  // The cap fields are then missing from the record, not null, and a consumer has to test
  // "readable" first.
  try {
    nv::Session s;
    const nv::DwordRead r = nv::read_dword(s, nv::FRL_FPS_ID);
    if (r.state == nv::DwordState::error) {
      out["readable"] = false;
      out["reason"] = "Could not read the frame-limiter setting \u2014 will not write.";
      return;
    }
    const bool present = r.state == nv::DwordState::present;
    // A setting that is present but holds FRL_FPS_DISABLED is no cap: "cap_enabled" is false and
    // "current_cap_fps" null, while "raw_value" still shows the stored number.
    const bool enabled = present && *r.value != nv::FRL_FPS_DISABLED;
    out["readable"] = true;
    out["cap_enabled"] = enabled;
    out["current_cap_fps"] = enabled ? Json(*r.value) : Json(nullptr);
    out["raw_state"] = present ? "present" : "absent";
    out["raw_value"] = present ? Json(*r.value) : Json(nullptr);
    out["is_predefined"] = present ? Json(r.predefined.value_or(false)) : Json(nullptr);
  } catch (const nv::SessionError& e) {
    out["readable"] = false;
    out["reason"] = e.what();
  }
}

// The checked apply shared by apply (gate required) and the test arm.
Json apply_checked(std::int64_t fps, bool conflict_override, const std::optional<std::string>& game_exe,
                   bool require_gate) {
  // The first refusal wins, so this order decides which reason the user sees. Protection comes
  // first and applies to the test arm as well.
  if (std::optional<Json> refused = protection_refusal(game_exe)) return *refused;
  if (!phase0_verified())
    return refusal("Phase-0 hardware verification is not recorded \u2014 automation disabled.");
  if (require_gate) {
    const Json gate = ab_gate(fps);
    // An answer without "passed" counts as not passed, so an incomplete gate result keeps the cap
    // off.
    if (gate.value("passed", false) != true) {
      const Json detail = gate.value("detail", Json(PENDING_TEXT));
      return Json{{"ok", false},
                  {"blocked_by", "ab_gate"},
                  {"reason",
                   "The cap is not enabled yet: the measured A/B benefit gate is still pending on this "
                   "machine. " +
                       (detail.is_string() ? detail.get<std::string>() : std::string(PENDING_TEXT))}};
    }
  }
  // The range must be checked before the cast to 32 bits further down, or a negative or very large
  // fps would wrap into some other cap.
  if (fps < MIN_CAP_FPS || fps > MAX_CAP_FPS)
    return refusal("cap must be an integer between 30 and 1023 FPS");
  if (std::optional<Json> refused = limiter_refusal(conflict_override)) return *refused;
  if (!nv::load()) return refusal(nv::NO_DRIVER);
  std::string looked;  // why the data folder could not be looked at, when it could not
  // Starts as true so that a failed look at the data folder refuses as if a snapshot were there,
  // with the error added to the sentence. With an older cap in place, the live value may be that
  // cap and not the user's own setting.
  bool older = true;
  try {
    older = frl_snapshot_present();
  } catch (const std::exception& e) {
    looked = " (" + error_text(e) + ")";
  }
  if (older)
    return Json{{"ok", false},
                {"blocked_by", "older_snapshot"},
                {"reason",
                 "An earlier Tavrin frame cap is still on record. Press Revert to put back the value it "
                 "replaced, then set the cap again." +
                     looked}};
  // The record is opened before anything is written: if it cannot be created, the driver setting
  // is still untouched and the refusal can say so.
  std::optional<cj::Journal> record;
  try {
    record.emplace(open_record(true));
  } catch (const std::exception& e) {
    return refusal("Nothing was changed. Tavrin could not save the record it needs to undo this change (" +
                   error_text(e) + ").");
  }
  // The target goes in as a state object, so 141 FPS is {"state": "value", "value": 141}. The
  // write itself happens inside change(), not through a session opened here.
  const cj::ChangeResult r =
      record->change(RECORD_KEY, Json{{"state", "value"}, {"value", static_cast<std::uint32_t>(fps)}});
  // A failed change may already have reached the driver, so it is rolled back at once. The restore
  // names this key alone and uses the journal opened above.
  if (!r.ok) {
    const std::string detail = nv::untagged(r.message);
    log(Level::warning, "frame-cap apply did not verify (" + detail + ") \u2014 rolling back");
    const fj::FeatureRestoreReport back =
        fj::restore(RECORD_OWNER, std::set<std::string>{RECORD_KEY}, &*record, {{RECORD_KEY, kDisplayName}});
    // Both flags are needed: a restore that is ok but not complete is reported as not rolled back,
    // and the user is told that the record was kept.
    const bool undone = back.ok && back.complete;
    return Json{{"ok", false},
                {"rolled_back", undone},
                {"reason", "The cap did not verify (" + detail +
                               "); rolled back: " + (undone ? "True" : "False") + ". " +
                               (undone ? "The limiter is as it was before."
                                       : "Tavrin kept its record so the limiter can be restored.")}};
  }
  log(Level::info, "frame cap set: " + fps_text(fps) + " FPS");
  return Json{
      {"ok", true},
      {"cap_fps", fps},
      {"note", "Max Frame Rate set to " + fps_text(fps) +
                   " FPS. This can lower input latency and smooth frame pacing at the refresh ceiling. It "
                   "lowers maximum FPS by design; it does not increase FPS."}};
}

// How a read shows in the revert's sentence.
std::string shown(const nv::DwordRead& r) {
  if (r.state == nv::DwordState::present) return std::to_string(*r.value);
  return r.state == nv::DwordState::absent ? "absent" : "error";
}

// An absent setting and a present one marked predefined both count as the default. When it is not
// known whether the value is predefined, it counts as the user's own.
bool is_default(const nv::DwordRead& r) {
  return r.state == nv::DwordState::absent ||
         (r.state == nv::DwordState::present && r.predefined.value_or(false));
}

// With a prior of 120, only a present 120 matches. With no cap before, the number is ignored and
// the read must be the default. An error read matches in neither case.
bool back_to_prior(const FrlSnapshot& snap, const nv::DwordRead& r) {
  if (snap.no_cap_before) return is_default(r);
  return r.state == nv::DwordState::present && *r.value == snap.prior_value;
}

// Replays the older file only while the live value is still the one that version set. With prior
// 120 and requested 141: live 120 deletes the file and writes nothing; live 141 writes 120, saves,
// reads back and then deletes; live 90 is left alone, the file stays and "changed_since" is true.
Json revert_legacy() {
  std::string path;
  bool present = false;
  try {
    path = snap_path();
    present = frl_snapshot_present();
  } catch (const std::exception& e) {
    return refusal("The older snapshot could not be looked at (" + error_text(e) +
                   "), so nothing was changed.");
  }
  if (!present)
    return refusal(std::string("no snapshot found \u2014 nothing recorded to restore. ") + kManualCheck);
  const FrlSnapshot snap = read_frl_snapshot(path);
  // These four faults mean the file cannot be read as a record of this setting, so they end the
  // revert at once. The prior and requested faults wait until the GPU has been compared, so a
  // snapshot from another GPU is reported as that.
  if (snap.fault == SnapshotFault::unreadable || snap.fault == SnapshotFault::not_object ||
      snap.fault == SnapshotFault::schema || snap.fault == SnapshotFault::setting)
    return refusal(
        std::string(
            "snapshot is corrupt or from a different setting \u2014 refusing to guess; the file was kept "
            "for inspection. ") +
        kManualCheck);
  const GpuIdentity ident = gpu_identity();
  if (!ident.gpu || ident.gpu->empty())
    return refusal(
        std::string(
            "could not read the current GPU identity \u2014 refusing to restore; the snapshot was kept. ") +
        kManualCheck);
  // The names must match exactly. A snapshot without a GPU name has nothing to compare and goes
  // on.
  if (snap.gpu && *snap.gpu != *ident.gpu)
    return refusal("snapshot was recorded on '" + *snap.gpu + "' but this GPU is '" + *ident.gpu +
                   "' \u2014 refusing to write a foreign value. The snapshot was kept.");
  // A different driver version is only logged, unlike a different GPU, because the stored number
  // is plain FPS. Nothing is logged when either version is unknown.
  if (snap.driver && ident.driver && !ident.driver->empty() && *snap.driver != *ident.driver)
    log(Level::info, "frame-cap revert across driver change (" + *snap.driver + " -> " + *ident.driver +
                         "); FRL encoding is a raw FPS value, proceeding");
  if (snap.fault == SnapshotFault::prior)
    return refusal(
        std::string(
            "the snapshot's original cap is missing or invalid, so Tavrin will not guess; the file was "
            "kept. ") +
        kManualCheck);
  if (snap.fault == SnapshotFault::requested)
    return refusal(
        std::string("the snapshot does not say which cap that version set, so Tavrin cannot tell whether you "
                    "changed it since; nothing was changed and the file was kept. ") +
        kManualCheck);
  try {
    {
      // The inner scope ends this session before the verifying one is opened, so the read-back
      // comes from a fresh session and not from the one that made the change.
      nv::Session s;
      const nv::DwordRead now = nv::read_dword(s, nv::FRL_FPS_ID);
      if (now.state == nv::DwordState::error)
        return refusal(
            "Max Frame Rate could not be read right now, so nothing was changed and the snapshot was kept. "
            "Try "
            "again later.");
      // Tested before the comparison with requested_fps. If prior and requested are both 60, a
      // live 60 is already right and needs no write.
      if (back_to_prior(snap, now)) {
        (void)core::safe_delete::remove_file_within(path, wp::parent(path));
        return Json{{"ok", true}, {"note", "Max Frame Rate is already back to your prior state."}};
      }
      // Compared as 64-bit because requested_fps comes from the file without a range check. A
      // stored -1 then matches nothing, where a cast to 32 bits would turn it into 4294967295.
      if (!(now.state == nv::DwordState::present &&
            static_cast<std::int64_t>(*now.value) == snap.requested_fps)) {
        Json out = refusal(
            "Max Frame Rate was changed after an earlier version of Tavrin set it, so Tavrin left it as it "
            "is "
            "now and kept its record of the original.");
        out["changed_since"] = true;
        return out;
      }
      // With no cap before, prior_value was never filled in, so the setting goes back to its
      // default and no number is written.
      const nv::CallResult put = snap.no_cap_before ? nv::restore_default_setting(s, nv::FRL_FPS_ID)
                                                    : nv::write_dword(s, nv::FRL_FPS_ID, snap.prior_value);
      if (!put.ok) return refusal("restore failed (" + put.detail + ") \u2014 snapshot kept");
      // The change has to be saved before the session ends. A failure here or in the write returns
      // before the file is deleted, so the revert can be tried again.
      const nv::CallResult saved = nv::save_session(s);
      if (!saved.ok) return refusal("restore save failed (" + saved.detail + ") \u2014 snapshot kept");
    }
    nv::Session fresh;
    const nv::DwordRead after = nv::read_dword(fresh, nv::FRL_FPS_ID);
    // The snapshot is deleted only after this check passes. Deleting it earlier would lose the
    // sole copy of the prior value when the driver did not keep the change.
    if (!back_to_prior(snap, after) || after.state == nv::DwordState::error)
      return refusal("restore did not verify (read back " + shown(after) +
                     ") \u2014 snapshot kept. Manual check: NVIDIA Control Panel > Max Frame Rate.");
  } catch (const nv::SessionError& e) {
    return refusal(std::string(e.what()) + " \u2014 snapshot kept");
  }
  (void)core::safe_delete::remove_file_within(path, wp::parent(path));
  log(Level::info, "frame cap reverted to prior state");
  return Json{{"ok", true}, {"note", "Restored your exact prior Max Frame Rate state."}};
}

// An integer (not a boolean) as a 64-bit value.
std::optional<std::int64_t> int_of(const Json& v) {
  // Fractions, strings and null give nullopt, even 60.0. The parser stores non-negative integers
  // as unsigned, so 9223372036854775808 gets this far and is refused below because it would turn
  // negative as a signed value.
  if (!v.is_number_integer()) return std::nullopt;
  if (v.is_number_unsigned()) {
    const std::uint64_t u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  return v.get<std::int64_t>();
}

// Missing, non-string and empty text all give nullopt, which lets the revert treat each of them as
// "not recorded" and skip the comparison.
std::optional<std::string> nonempty_text(const Json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// ---- Backend choice ---------------------------------------------------------------------

std::shared_ptr<AmdBackend> set_amd_backend(std::shared_ptr<AmdBackend> backend) {
  std::lock_guard<std::mutex> g(g_seams_mutex);
  // The swap leaves the previous backend in the parameter, which is returned. A test can put it
  // back later, and the lock is already released when the caller drops it. Null uninstalls.
  std::swap(installed_amd(), backend);
  return backend;
}

bool amd_backend_installed() {
  std::lock_guard<std::mutex> g(g_seams_mutex);
  return installed_amd() != nullptr;
}

std::shared_ptr<AmdBackend> amd_backend() {
  try {
    // NVIDIA comes first: once its library loads, an installed AMD backend is not used. An
    // exception also gives null, and the callers then take their NVIDIA path.
    if (nv::load()) return nullptr;
    std::shared_ptr<AmdBackend> backend;
    {
      // Only the pointer is copied under the lock. present() runs outside it, and the copy keeps
      // the backend alive if another thread replaces it meanwhile.
      std::lock_guard<std::mutex> g(g_seams_mutex);
      backend = installed_amd();
    }
    return backend && backend->present() ? backend : nullptr;
  } catch (const std::exception& e) {
    log(Level::debug, "frame-cap: AMD backend check failed: " + error_text(e));
    return nullptr;
  }
}

// ---- The gates --------------------------------------------------------------------------

Json protected_apps() {
  // A failed read leaves "apps" empty, which looks the same as nobody being protected. Callers
  // must test "readable" before they draw anything from the list.
  Json out = {{"readable", true}, {"apps", Json::array()}, {"why", nullptr}};
  try {
    const process::exclusions::RuleListing listing = process::exclusions::list_rules();
    if (listing.store_problem) {
      out["readable"] = false;
      out["why"] = "exclusion_store_unreadable:" + *listing.store_problem;
      return out;
    }
    std::vector<std::string> names;
    for (const process::exclusions::ExclusionRule& r : listing.rules)
      if (r.protect_from_optimization && !r.name.empty()) names.push_back(r.name);
    // Sorted so that the names appear in the same order in sentences and logs, whatever order the
    // rules are stored in.
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) out["apps"].push_back(n);
  } catch (const std::exception& e) {
    log(Level::warning, "frame-cap: exclusion rule scan failed: " + error_text(e));
    out["readable"] = false;
    out["why"] = "protection_check_unavailable:" + error_text(e);
  }
  return out;
}

// Answers nullopt when nothing stands in the way. A named game is checked first for a more precise
// reason, but passing that check is not enough: the cap is global, so one protected app among the
// rules refuses it for every game.
std::optional<Json> protection_refusal(const std::optional<std::string>& game_exe, std::string_view where) {
  if (game_exe) {
    const std::string game = core::text::trim(*game_exe);
    if (game.empty()) return refusal("game_exe must be a non-empty string");
    // Stays empty while there is no objection. A check that throws fills it too, so a protection
    // state that cannot be determined refuses the change.
    std::string why;
    try {
      const process::process_control::Protection p = process::process_control::protection(game, true);
      if (p.is_protected) why = p.text();
    } catch (const std::exception& e) {
      why = "protection_check_unavailable:" + error_text(e);
    }
    if (!why.empty()) {
      log(Level::info, "frame-cap apply refused: '" + game + "' is protected (" + why + ")");
      return Json{{"ok", false},
                  {"blocked_by", "exclusion_policy"},
                  {"rule_reason", why},
                  {"reason",
                   "'" + game + "' is protected from optimization by your exclusion policy (" + why +
                       ") \u2014 the frame cap will not be changed for it. Remove the exclusion rule for '" +
                       game + "' to change this."}};
    }
  }
  const Json prot = protected_apps();
  if (prot["readable"] != true) {
    // Both paths in protected_apps that clear "readable" also set "why" to text. Keep that
    // pairing, because get<std::string>() throws on null.
    const std::string why = prot["why"].get<std::string>();
    log(Level::warning, "frame-cap apply refused: exclusion rules unreadable (" + why + ")");
    return Json{{"ok", false},
                {"blocked_by", "exclusion_policy"},
                {"rule_reason", why},
                {"reason", "your exclusion rules could not be read (" + why +
                               ") \u2014 refusing to change the global frame cap while protection state is "
                               "unknown."}};
  }
  if (!prot["apps"].empty()) {
    const std::vector<std::string> names = prot["apps"].get<std::vector<std::string>>();
    log(Level::info, "frame-cap apply refused: protected games " + joined(names, "'"));
    return Json{
        {"ok", false},
        {"blocked_by", "exclusion_policy"},
        {"scope", "global"},
        {"protected_games", prot["apps"]},
        {"rule_reason", "user_protected"},
        {"reason", "the frame cap is written to " + std::string(where) +
                       ", so it would affect every game \u2014 including " + joined(names, "'") +
                       ", which your exclusion policy protects from optimization. A global cap cannot "
                       "coexist with protected games; remove the protection rule(s) to use it."}};
  }
  return std::nullopt;
}

// Running limiters block an apply, while installed ones are only reported. Tools outside
// LIMITER_IDS are passed over.
Json limiter_conflicts() {
  Json running = Json::array();
  Json installed = Json::array();
  try {
    for (const optimize::optimizer_detect::OptimizerDetection& d : optimize::optimizer_detect::detect()) {
      if (std::find(LIMITER_IDS.begin(), LIMITER_IDS.end(), d.id) == LIMITER_IDS.end()) continue;
      (d.running ? running : installed).push_back(d.name);
    }
  } catch (const std::exception& e) {
    log(Level::debug, "limiter fingerprint scan failed: " + error_text(e));
    // Drops whatever was collected before the failure, so a failed scan reports no conflicts and
    // does not block, unlike a failed protection check.
    running = Json::array();
    installed = Json::array();
  }
  // Worked out before the return statement moves the list away; reading it afterwards would find a
  // moved-from value.
  const bool blocks = !running.empty();
  return Json{{"running", std::move(running)}, {"installed", std::move(installed)}, {"blocks_apply", blocks}};
}

std::optional<Json> limiter_refusal(bool conflict_override) {
  const Json conflicts = limiter_conflicts();
  if (conflicts["running"].empty()) return std::nullopt;
  const std::string names = joined(conflicts["running"].get<std::vector<std::string>>(), "");
  // The override lifts this one refusal and is logged. The other refusals of apply_checked do not
  // look at it.
  if (conflict_override) {
    log(Level::warning, "frame-cap apply: user override with " + names + " running");
    return std::nullopt;
  }
  return Json{{"ok", false},
              {"blocked_by", "limiter_conflict"},
              {"conflicts", conflicts},
              {"reason", names + " is running. If its own frame limiter is enabled, two limiters interact "
                                 "unpredictably. Close it, or confirm explicitly to apply anyway."}};
}

Json suggested_cap() {
  std::optional<int> hz, max_hz;
  try {
    std::tie(hz, max_hz) = observe::hardware_advisor::read_refresh();
  } catch (const std::exception&) {
    hz.reset();
  }
  // A rate outside 30 to 1000 Hz is treated like a failed read, so no cap is worked out from an
  // implausible number.
  if (!hz || *hz < 30 || *hz > 1000)
    return Json{{"refresh_hz", nullptr},
                {"suggested_fps", nullptr},
                {"note", "Could not read the display refresh rate \u2014 enter a cap manually."}};
  // Three below the refresh rate, held within the allowed range: 144 Hz gives 141 and 60 Hz gives
  // 57, while 31 Hz would give 28 and is raised to 30.
  const int cap = std::max(30, std::min(*hz - 3, static_cast<int>(MAX_CAP_FPS)));
  return Json{{"refresh_hz", *hz},
              {"max_refresh_hz", max_hz ? Json(*max_hz) : Json(nullptr)},
              {"suggested_fps", cap},
              {"note", "Reported refresh " + std::to_string(*hz) + " Hz \u2192 suggested cap " +
                           std::to_string(cap) + " FPS (a few below the ceiling keeps VRR engaged)."}};
}

// ---- The operations ---------------------------------------------------------------------

Json status() {
  if (!nv::load()) {
    if (std::shared_ptr<AmdBackend> amd = amd_backend()) return amd->status();
    return Json{
        {"available", false}, {"vendor", "none"}, {"reason", nv::NO_DRIVER}, {"advice", NO_DRIVER_ADVICE}};
  }
  Json protection = protected_apps();
  // Unreadable rules block as well, although "apps" is empty then. This mirrors the two global
  // refusals in protection_refusal, so the status agrees with what an apply would answer.
  protection["blocks_apply"] = !protection["apps"].empty() || protection["readable"] != true;
  Json out = {{"available", true},
              {"vendor", "nvidia"},
              {"phase0_verified", phase0_verified()},
              {"ab_gate", check_gate()},
              {"conflicts", limiter_conflicts()},
              {"protection", std::move(protection)},
              {"suggestion", suggested_cap()},
              {"snapshot_present", restore_available()}};
  // Comes last and only adds fields, so a failed driver read still leaves the gate, conflicts,
  // protection and suggestion in the answer.
  add_driver_read(out);
  return out;
}

Json apply(std::int64_t fps, bool conflict_override, const std::optional<std::string>& game_exe) {
  if (std::shared_ptr<AmdBackend> amd = amd_backend()) return amd->apply(fps, conflict_override, game_exe);
  return apply_checked(fps, conflict_override, game_exe, true);
}

Json apply_test_arm(std::int64_t fps, bool conflict_override, const frame_cap_test::Session& test) {
  if (std::shared_ptr<AmdBackend> amd = amd_backend())
    return amd->apply_test_arm(fps, conflict_override, test);
  // Without a game name the protection check still covers all protected apps. The gate is the only
  // check of apply_checked that is switched off here.
  return run_test_arm(test, [&] { return apply_checked(fps, conflict_override, std::nullopt, false); });
}

Json run_test_arm(const frame_cap_test::Session& test, const std::function<Json()>& write) {
  if (!frame_cap_test::is_current(test))
    return Json{{"ok", false},
                {"blocked_by", "not_a_test"},
                {"reason", "The test cap is set only while Tavrin's guided frame-cap test is running."}};
  std::string code;
  std::optional<Json> written;
  try {
    // Read before the hook and the admission, so the generation handed to execute() stands for
    // this moment and not for the moment of the write.
    const core::changegate::Generation generation = core::changegate::generation();
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> g(g_seams_mutex);
      hook = before_admission();
    }
    // Called on a copy with g_seams_mutex released. The mutex is not recursive, so a hook that
    // used one of the setters here would otherwise deadlock.
    if (hook) hook();
    const auto admitted = core::changegate::execute(
        generation,
        [&] {
          // The test session is asked again during admission, since it may have changed after the
          // first check above. The refusal code leaves the lambda through the captured variable.
          const std::string refused = frame_cap_test::arm_refusal(test);
          if (!refused.empty()) code = refused;
          return refused.empty();
        },
        [&] { return write(); });
    if (admitted.admitted && admitted.result) written = *admitted.result;
  } catch (const std::exception& e) {
    // A refusal code already set is kept, because it says more about the cause than the later
    // exception.
    if (code.empty()) code = error_text(e);
  }
  // The result of the write is passed on unchanged, so an admitted arm can still answer "ok" false
  // with the reason from apply_checked.
  if (written) return *written;
  // Reached with neither a result, a refusal code nor an exception text, so the admission was
  // turned down outside the lambda.
  if (code.empty()) code = "policy_changed";
  const std::optional<std::string> sentence = frame_cap_test::reason_sentence(code);
  return Json{{"ok", false},
              {"blocked_by", "admission"},
              {"admission", code},
              {"reason", "The test cap was not set: " + sentence.value_or(code)}};
}

Json revert(bool legacy_only) {
  if (!nv::load()) {
    // A legacy-only request is not handed to the AMD backend, because the snapshot file here
    // belongs to the NVIDIA setting. Without the NVIDIA library it is refused.
    if (!legacy_only)
      if (std::shared_ptr<AmdBackend> amd = amd_backend()) return amd->revert();
    return refusal(nv::NO_DRIVER);
  }
  if (!legacy_only) {
    std::optional<nv::RecordedRestore> back;
    try {
      back = nv::restore_recorded(RECORD_OWNER, RECORD_KEY, owned_resources(), kDisplayName,
                                  "Restored your exact prior Max Frame Rate state.");
    } catch (const std::exception& e) {
      // A record that cannot be read ends the revert. Going on to the older file could replay an
      // outdated value while a newer record exists.
      return refusal("Nothing was changed. Tavrin could not read its protected record (" + error_text(e) +
                     ").");
    }
    // An empty optional means there was no record, and control drops through to the older
    // snapshot. A restore that was tried but not finished is reported with its rows and does not
    // fall through.
    if (back) {
      if (back->done) {
        log(Level::info, "frame cap reverted to prior state (protected record)");
        return Json{{"ok", true}, {"note", back->sentence}, {"report", back->rows}};
      }
      return Json{{"ok", false}, {"reason", back->sentence}, {"report", back->rows}};
    }
  }
  return revert_legacy();
}

Json ab_gate(std::optional<std::int64_t> fps) {
  if (std::shared_ptr<AmdBackend> amd = amd_backend()) return amd->ab_gate(fps);
  return check_gate(fps);
}

Json record_ab_gate(const Json& pairs, const Json& thresholds, const std::string& game,
                    const std::optional<GpuIdentity>& ident, const Json& cap_fps) {
  if (std::shared_ptr<AmdBackend> amd = amd_backend())
    return amd->record_ab_gate(pairs, thresholds, game, ident, cap_fps);
  return record_gate(pairs, thresholds, game, ident, cap_fps);
}

// Keeps three answers apart, with nullopt for unknown. On the NVIDIA path it looks at the
// protected record only and not, as restore_available does, at the older file.
std::optional<bool> cap_record_present() {
  if (std::shared_ptr<AmdBackend> amd = amd_backend()) return amd->cap_record_present();
  return fj::has_record(RECORD_OWNER);
}

// ---- The record -------------------------------------------------------------------------

cj::ResourceMap owned_resources(const Json&) { return {{RECORD_KEY, frl_resource()}}; }

void register_feature_owner() {
  fj::OwnerHooks hooks;
  hooks.resources = [](const Json& entries) { return owned_resources(entries); };
  fj::register_owner(RECORD_OWNER, std::move(hooks));
}

std::string snap_path() { return wp::join(core::paths::data_dir(), SNAPSHOT_FILE); }

bool frl_snapshot_present() { return nv::older_snapshot_present(snap_path()); }

bool restore_available() {
  // An unknown answer counts as no record here, and the older file is then looked for.
  if (fj::has_record(RECORD_OWNER).value_or(false)) return true;
  try {
    return frl_snapshot_present();
  } catch (const std::exception&) {
    return false;  // no data folder
  }
}

// ---- The older snapshot -----------------------------------------------------------------

FrlSnapshot parse_frl_snapshot(std::string_view text) {
  FrlSnapshot out;
  Json doc;
  core::JsonReadOptions options;
  options.max_bytes = MAX_SNAPSHOT_BYTES;
  const core::JsonReadResult read = core::parse_json(text, doc, options);
  if (!read.ok) {
    out.error = "not valid JSON (" + read.reason + ")";
    return out;
  }
  out.fault = SnapshotFault::not_object;
  if (!doc.is_object()) return out;
  // Read before the checks below so that both are filled in even for a snapshot with a later
  // fault. The revert compares the GPU before it reports a bad prior or requested value.
  out.gpu = nonempty_text(doc, "gpu");
  out.driver = nonempty_text(doc, "driver");
  out.fault = SnapshotFault::schema;
  // A missing value, the text "1" and 1.0 all come back from int_of as nullopt, which does not
  // equal the number, so they fail like a wrong version.
  if (int_of(doc.value("schema_version", Json(nullptr))) != SNAPSHOT_SCHEMA_VERSION) return out;
  out.fault = SnapshotFault::setting;
  if (int_of(doc.value("setting_id", Json(nullptr))) != static_cast<std::int64_t>(nv::FRL_FPS_ID)) return out;
  out.fault = SnapshotFault::prior;
  // Either mark is enough. With "prior_predefined" true there was no cap of the user's own, even
  // if a "prior_value" is stored, and that number is then neither read nor checked.
  out.no_cap_before = doc.value("prior_state", Json(nullptr)) == Json("absent") ||
                      doc.value("prior_predefined", Json(nullptr)) == Json(true);
  if (!out.no_cap_before) {
    const std::optional<std::int64_t> prior = int_of(doc.value("prior_value", Json(nullptr)));
    // Checked while still 64-bit, because the cast below would turn a negative or oversized number
    // into a valid-looking cap.
    if (!prior || *prior < 0 || *prior > static_cast<std::int64_t>(nv::FRL_FPS_MAX)) return out;
    out.prior_value = static_cast<std::uint32_t>(*prior);
  }
  out.fault = SnapshotFault::requested;
  const std::optional<std::int64_t> requested = int_of(doc.value("requested_fps", Json(nullptr)));
  if (!requested) return out;
  out.requested_fps = *requested;
  out.fault = SnapshotFault::none;
  return out;
}

FrlSnapshot read_frl_snapshot(const std::string& path) {
  std::string text;
  try {
    // The size limit applies while reading, before any parsing. A failure returns an otherwise
    // default snapshot with the error text instead of throwing, so the revert sees it as a fault
    // to report.
    text = core::safe_delete::read_file_within(path, wp::parent(path), std::nullopt, MAX_SNAPSHOT_BYTES);
  } catch (const std::exception& e) {
    FrlSnapshot out;
    out.error = error_text(e);
    return out;
  }
  return parse_frl_snapshot(text);
}

// ---- Test seams -------------------------------------------------------------------------

void set_phase0_verified_for_testing(std::optional<bool> verified) {
  // Passing nullopt removes the override and lets PHASE0_VERIFIED decide again.
  std::lock_guard<std::mutex> g(g_seams_mutex);
  phase0_override() = verified;
}

void set_before_admission_for_testing(std::function<void()> hook) {
  std::lock_guard<std::mutex> g(g_seams_mutex);
  before_admission() = std::move(hook);
}

}  // namespace tavrin::gpu::frame_cap
