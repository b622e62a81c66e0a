// The driver replays of restore everything: the snapshots older builds kept
// of NVIDIA's Power management mode and Max Frame Rate and of AMD's Radeon
// Anti-Lag and Chill. Each one judges its file with its module's own reader,
// checks the setting in one short driver session that is closed before the
// module's older-snapshot revert opens its own, and leaves the writing, the
// verification and the deletion of the snapshot to that revert.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/json_text.h"
#include "gpu/amd_settings.h"
#include "gpu/frame_cap.h"
#include "gpu/nvidia_settings.h"
#include "protect/restore_wording.h"
#include "protect/store_replays.h"

namespace tavrin::protect::restore_everything {
namespace {

// Turns each driver snapshot found on disk into report rows: none when there is no snapshot,
// otherwise one for the setting and, for AMD, possibly a second for Chill. A row starts as REVIEW
// and keeps that state when the record is damaged, the driver does not load or the card is a
// different one. Past those checks the live value is compared with the recorded one, and that
// comparison picks the state. A revert is called only in a real run, either to consume the
// snapshot of a setting already back or to undo a value that is still the one Tavrin set.
constexpr const char* kNvidiaGroup = "NVIDIA driver";
constexpr const char* kNvidiaMissing =
    "The NVIDIA driver is not available now, so this setting cannot be checked. Tavrin kept its record.";

// ---- NVIDIA Power management mode ---------------------------------------------------------

std::string mode_name(std::uint32_t value) {
  // A number without a name here is shown as digits, so a mode of 3 reads "3" and the row can
  // still be written.
  switch (value) {
    case 0:
      return "Adaptive";
    case 1:
      return "Prefer maximum performance";
    case 2:
      return "Driver controlled";
    case 4:
      return "Consistent performance";
    case 5:
      return "Optimal power";
    default:
      return std::to_string(value);
  }
}

// The default flag is tested first, so the stored number is ignored whenever the flag is set.
std::string prior_name(const gpu::nvidia_settings::OlderPrior& prior) {
  return prior.driver_default ? std::string("the driver default") : mode_name(prior.value);
}

// What a read shows as the mode now: its name, or "driver default" when the
// profile holds no value of its own.
std::string mode_now(const gpu::nvidia_settings::DwordRead& read) {
  // A missing predefined flag counts as false, so the value is taken as the profile's own. A
  // present 1 flagged as predefined therefore reads "driver default", not "Prefer maximum
  // performance".
  if (read.state == gpu::nvidia_settings::DwordState::present && !read.predefined.value_or(false))
    return mode_name(*read.value);
  return "driver default";
}

// A refusal of a module's revert, for the failed row.
std::string refusal_of(const Json& back) {
  // The null fallback lets an absent key, a non-string and an empty string all fall through to the
  // next choice: an empty reason with the message "busy" gives "busy".
  const Json reason = back.value("reason", Json(nullptr));
  if (reason.is_string() && !reason.get<std::string>().empty()) return reason.get<std::string>();
  const Json message = back.value("message", Json(nullptr));
  if (message.is_string() && !message.get<std::string>().empty()) return message.get<std::string>();
  return "no reason was given";
}

// The sentence promises that the record is still there, so use it only for a revert that keeps the
// snapshot when it fails.
std::string could_not_restore(const Json& back) {
  return "Tavrin could not restore it (" + refusal_of(back) + "). Its record was kept.";
}

// ---- NVIDIA Max Frame Rate ------------------------------------------------------------

// A cap as the rows show it: "no cap" for 0 or none, else "<n> FPS".
std::string cap_text(std::optional<std::uint32_t> v) {
  // The empty case is tested before the dereference. 0 gives "no cap" and 60 gives "60 FPS".
  return !v || *v == 0 ? std::string("no cap") : std::to_string(*v) + " FPS";
}

// Why the frame cap's reader refused a snapshot, as the damaged-record row says it.
std::string frl_fault_text(const gpu::frame_cap::FrlSnapshot& snap) {
  using F = gpu::frame_cap::SnapshotFault;
  // With no default label, a compiler can warn when a new fault is added but not worded here.
  switch (snap.fault) {
    case F::unreadable:
      return snap.error.empty() ? std::string("the record cannot be read") : snap.error;
    case F::schema:
      return "the record's format is not supported";
    case F::prior:
      return "the original value is missing or invalid";
    case F::requested:
      return "the cap Tavrin set is not recorded";
    case F::not_object:
    case F::setting:
    case F::none:
      break;
  }
  return "the record is for a different setting";
}

// ---- AMD Radeon Anti-Lag and Chill ----------------------------------------------------------

constexpr const char* kAmdGroup = "AMD driver";
// Ends the AMD review details; the text before it supplies the separating space.
constexpr const char* kAmdCheck = "Check Radeon Anti-Lag in AMD Software.";

// What one ADLX session read for the replay; every value none after an exception.
struct AmdReading {
  // None means the value was not read, which callers must keep apart from false, meaning off.
  std::optional<bool> anti_lag;
  std::optional<bool> chill;
  Json adapter;
};

// Chill is queried only on request, because an exception from that query discards the Anti-Lag
// value too and would fail a record that never involved Chill.
AmdReading read_amd(bool with_chill) {
  namespace amd = tavrin::gpu::amd_settings;
  AmdReading out;
  try {
    amd::Session s;
    out.anti_lag = s.antilag_enabled();
    out.adapter = amd::adapter_of(s.identity());
    if (with_chill) out.chill = s.chill_enabled();
  } catch (...) {
    // A fresh object drops whatever was read before the exception. Keeping Anti-Lag without its
    // adapter would make a failed identity read look like a different card.
    return AmdReading{};
  }
  return out;
}

// Whether a field the snapshot's adapter holds (not null) differs from the card's.
bool other_card(const Json& recorded, const Json& live) {
  namespace amd = tavrin::gpu::amd_settings;
  // A record without an adapter object has nothing to compare, so it counts as the same card.
  if (!recorded.is_object()) return false;
  for (const char* key : amd::ADAPTER_KEYS) {
    const Json want = recorded.value(key, Json(nullptr));
    if (want.is_null()) continue;
    // A field the live adapter lacks reads as null, so it differs from any recorded value. Null
    // recorded fields were skipped above and match anything.
    if (!live.is_object() || live.value(key, Json(nullptr)) != want) return true;
  }
  return false;
}

}  // namespace

std::vector<RestoreItem> replay_nvidia_power_snapshot(bool dry_run, const ReplayContext&) {
  namespace nv = tavrin::gpu::nvidia_settings;
  const std::string path = nv::snap_path();
  if (!nv::older_snapshot_present(path)) return {};
  RestoreItem r =
      item("nvidia:power_mode", "nvidia", kNvidiaGroup, "NVIDIA Power Management Mode", REVIEW, "");
  const nv::OlderSnapshot snap = nv::read_older_snapshot(path);
  // This check also guards the later dereferences of the prior value.
  if (!snap.prior) {
    r.detail = "Tavrin's record of the original value is damaged (" + snap.error +
               "), so it will not guess. Check Power management mode in NVIDIA Control Panel.";
    return {r};
  }
  if (!nv::load()) {
    r.detail = kNvidiaMissing;
    return {r};
  }
  nv::DwordRead now;
  try {
    nv::Session s;
    now = nv::read_dword(s, nv::PREFERRED_PSTATE_ID);
  } catch (...) {
    now = nv::DwordRead{};
  }
  const std::string original = prior_name(*snap.prior);
  // Only still_prefer_max leaves the switch, so the code below it may overwrite the mode knowing
  // it is still the one Tavrin set.
  switch (nv::legacy_state(*snap.prior, now)) {
    case nv::OlderState::unreadable:
      r.state = FAILED;
      r.detail = UNREADABLE;
      return {r};
    case nv::OlderState::already_back:
      r.state = ALREADY;
      r.detail = "Already back to its original value.";
      // The row describes the setting, which is already right, so the revert's result does not
      // alter it.
      if (!dry_run) (void)nv::revert(true);  // finds it back and consumes the snapshot
      return {r};
    case nv::OlderState::changed_since:
      r.state = CHANGED;
      r.detail = CHANGED_TEXT;
      r.now = mode_now(now);
      return {r};
    case nv::OlderState::still_prefer_max:
      break;
  }
  // A dry run stops only after every read and comparison, so it reports the same findings as a
  // real run up to the write.
  if (dry_run) {
    r.state = WOULD_RESTORE;
    r.detail = "Tavrin will put back " + original + ".";
    return {r};
  }
  const Json back = nv::revert(true);
  // A reply without an "ok" field counts as a failure.
  if (back.value("ok", false) != true) {
    r.state = FAILED;
    r.detail = could_not_restore(back);
    return {r};
  }
  r.state = RESTORED;
  r.detail = "Restored to " + original + ".";
  return {r};
}

// Compares the live cap with two recorded numbers. With an original of 60 and a requested cap of
// 120, a live 60 is ALREADY, 120 is restored, and 144 is CHANGED and shown as "144 FPS".
std::vector<RestoreItem> replay_nvidia_frame_cap_snapshot(bool dry_run, const ReplayContext&) {
  namespace fc = tavrin::gpu::frame_cap;
  namespace nv = tavrin::gpu::nvidia_settings;
  if (!fc::frl_snapshot_present()) return {};
  RestoreItem r = item("nvidia:frame_cap", "frame_cap", kNvidiaGroup, "NVIDIA Max Frame Rate", REVIEW, "");
  const fc::FrlSnapshot snap = fc::read_frl_snapshot(fc::snap_path());
  if (!snap.usable()) {
    r.detail = "Tavrin's record of the original value is damaged (" + frl_fault_text(snap) +
               "), so it will not guess. Check Max Frame Rate in NVIDIA Control Panel.";
    return {r};
  }
  if (!nv::load()) {
    r.detail = kNvidiaMissing;
    return {r};
  }
  const fc::GpuIdentity ident = fc::gpu_identity();
  // An unknown card must stop here, before the comparison with the recorded one; an empty name
  // counts as unknown.
  if (!ident.gpu || ident.gpu->empty()) {
    r.state = FAILED;
    r.detail =
        "Tavrin could not read which graphics card this is, so it did not change anything. Its record was "
        "kept.";
    return {r};
  }
  // The card is compared only when the snapshot recorded one.
  if (snap.gpu && *snap.gpu != *ident.gpu) {
    r.detail = "Tavrin's record belongs to a different graphics card (" + *snap.gpu +
               "), so it will not apply it. Check Max Frame Rate in NVIDIA Control Panel.";
    return {r};
  }
  nv::DwordRead now;
  try {
    nv::Session s;
    now = nv::read_dword(s, nv::FRL_FPS_ID);
  } catch (const std::exception&) {
    now = nv::DwordRead{};
  }
  // This must come before the tests below, where a value that is not present counts as no cap.
  // Otherwise a failed read could pass for an original of "no cap" and the snapshot would be
  // consumed.
  if (now.state == nv::DwordState::error) {
    r.state = FAILED;
    r.detail = UNREADABLE;
    return {r};
  }
  const bool present = now.state == nv::DwordState::present;
  // A predefined value is the driver's own, so it counts as no cap even though a number is
  // present.
  const bool no_cap_now = !present || now.predefined.value_or(false);
  const std::string original = snap.no_cap_before ? std::string("no cap") : cap_text(snap.prior_value);
  // When there was no cap before, the absence of one is enough. Otherwise the live number must
  // equal the recorded one, and testing present first protects the dereference.
  if (snap.no_cap_before ? no_cap_now : present && *now.value == snap.prior_value) {
    r.state = ALREADY;
    r.detail = "Already back to its original value (" + original + ").";
    if (!dry_run) (void)fc::revert(true);  // consumes the snapshot
    return {r};
  }
  // The 64-bit type holds every unsigned 32-bit value unchanged, so the comparison cannot wrap.
  if (!(present && static_cast<std::int64_t>(*now.value) == snap.requested_fps)) {
    r.state = CHANGED;
    r.detail = CHANGED_TEXT;
    // The no-cap test comes first, so a predefined number is not reported as a cap somebody chose.
    r.now = no_cap_now ? std::string("no cap") : cap_text(now.value);
    return {r};
  }
  if (dry_run) {
    r.state = WOULD_RESTORE;
    r.detail = "Tavrin will put back " + original + ".";
    return {r};
  }
  const Json back = fc::revert(true);
  if (back.value("ok", false) != true) {
    r.state = FAILED;
    r.detail =
        "Tavrin could not restore it (" + back.value("reason", std::string()) + "). Its record was kept.";
    return {r};
  }
  r.state = RESTORED;
  r.detail = "Restored to " + original + ".";
  return {r};
}

// Builds the Anti-Lag row, adds a Chill row when the record calls for one, then settles both with
// a single revert.
std::vector<RestoreItem> replay_amd_antilag_snapshot(bool dry_run, const ReplayContext&) {
  namespace amd = tavrin::gpu::amd_settings;
  namespace nv = tavrin::gpu::nvidia_settings;
  const std::string path = amd::snap_path();
  if (!nv::older_snapshot_present(path)) return {};
  RestoreItem al = item("amd:anti_lag", "amd", kAmdGroup, "AMD Radeon Anti-Lag", REVIEW, "");
  Json snap;
  std::string why;
  // A read exception and a failed validation both end as text in why. A valid record clears it, so
  // leftover validator text is not taken for damage.
  try {
    snap = amd::read_snapshot(path);
    bool valid = false;
    std::tie(valid, why) = amd::validate_snapshot(snap);
    if (valid) why.clear();
  } catch (const std::exception& e) {
    why = short_text(e);
  }
  if (!why.empty()) {
    al.detail =
        "Tavrin's record of the original value is damaged (" + why + "), so it will not guess. " + kAmdCheck;
    return {al};
  }
  if (!amd::load()) {
    al.detail =
        "The AMD driver is not available now, so this setting cannot be checked. Tavrin kept its record.";
    return {al};
  }
  // Validation has to come first, since get throws when the value is not a boolean.
  const bool prev = snap["prev_value"].get<bool>();
  // Chill matters only if Anti-Lag was off before and the flag is exactly true; an absent, null or
  // false flag adds no second row.
  const bool chill_recorded = !prev && snap.value("chill_prev_enabled", Json(nullptr)) == Json(true);
  const AmdReading now = read_amd(chill_recorded);  // closed before any revert opens its own
  if (!now.anti_lag) {
    al.state = FAILED;
    al.detail = UNREADABLE;
    return {al};
  }
  if (other_card(snap["adapter"], now.adapter)) {
    al.detail =
        std::string("Tavrin's record belongs to a different graphics card, so it will not apply it. ") +
        kAmdCheck;
    return {al};
  }
  const std::string original = prev ? "on" : "off";
  const bool al_back = *now.anti_lag == prev;
  // Past this return, a setting that is not back can only be off before and on now, the one case
  // where turning it off again undoes Tavrin's change.
  if (!al_back && !*now.anti_lag) {  // off now, on before: somebody turned it off
    al.state = CHANGED;
    al.detail = CHANGED_TEXT;
    al.now = "off";
    return {al};
  }
  const std::string al_already = "Already back to its original value (" + original + ").";
  std::vector<RestoreItem> rows;
  al.state = al_back ? ALREADY : WOULD_RESTORE;
  al.detail = al_back ? al_already : "Tavrin will turn it back " + original + ".";
  rows.push_back(al);
  if (chill_recorded) {
    RestoreItem chill = item("amd:chill", "amd", kAmdGroup, "AMD Radeon Chill", FAILED, UNREADABLE);
    // Returning here avoids any revert, so the snapshot stays. An Anti-Lag row that is already
    // back keeps its ALREADY state, while one still to be restored fails along with Chill.
    if (!now.chill) {
      if (!al_back) {
        rows[0].state = FAILED;
        rows[0].detail =
            "Tavrin restores Anti-Lag and Radeon Chill together, and Chill cannot be read right now, so "
            "nothing was changed and the record was kept.";
      }
      rows.push_back(chill);
      return rows;
    }
    chill.state = *now.chill ? ALREADY : WOULD_RESTORE;
    chill.detail = *now.chill ? "Already back on, as it was before."
                              : "Tavrin will turn it back on (turning Anti-Lag on had turned it off).";
    rows.push_back(chill);
  }
  bool all_back = true;
  // One pending row is enough to need the revert: with Anti-Lag already off but Chill still off,
  // the rows are ALREADY and WOULD_RESTORE.
  for (const RestoreItem& r : rows) all_back = all_back && r.state == ALREADY;
  // WOULD_RESTORE is final only in a dry run; in a real run the loop below replaces it.
  if (dry_run) return rows;
  if (all_back) {
    (void)amd::revert(true);  // finds both back and consumes the snapshot
    return rows;
  }
  const Json back = amd::revert(true);
  const bool ok = back.value("ok", false) == true;
  for (RestoreItem& r : rows) {
    // A setting found already back keeps its row, even if the shared revert fails.
    if (r.state == ALREADY) continue;
    r.state = ok ? RESTORED : FAILED;
    if (!ok)
      r.detail = could_not_restore(back);
    else
      r.detail = r.id == "amd:chill" ? std::string("Turned it back on.") : "Turned it back " + original + ".";
  }
  return rows;
}

}  // namespace tavrin::protect::restore_everything
