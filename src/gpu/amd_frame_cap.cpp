/*
 * Reads, sets and restores the AMD driver's frame-rate target, with Anti-Lag and Chill carried
 * beside it as one JSON state. Backend::apply goes through apply_checked, a chain of refusals that
 * ends in one journal change and, if that fails, a rollback; revert later restores from the same
 * record. frtc_resource offers read_all and write_state to the journal as its reader and writer.
 * Both apply and revert hold an as::OpGuard during their driver work. The verified switch holds
 * back apply and the reading in status, but not the resource, so a recorded state can still be
 * written back.
 */
#include "gpu/amd_frame_cap.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "core/feature_journal.h"
#include "core/log_hook.h"
#include "gpu/frame_cap_gate.h"
#include "gpu/nvidia_settings.h"
#include "observe/gpu_inventory.h"

namespace tavrin::gpu::amd_frame_cap {

namespace cj = core::change_journal;
namespace fj = core::feature_journal;
namespace as = gpu::amd_settings;
namespace fc = gpu::frame_cap;
namespace pf = tavrin::platform;
using core::log_hook::Level;

namespace {

constexpr const char* kLogger = "amd_frame_cap";
constexpr const char* kRestoredNote =
    "Restored Frame Rate Target Control, Anti-Lag and Chill to their exact prior state.";

void log(Level level, const std::string& text) { core::log_hook::emit(level, kLogger, text); }

// An exception with empty text becomes "Error", so the sentences that put this text in brackets do
// not end up with nothing there.
std::string error_text(const std::exception& e) {
  std::string text = e.what();
  return text.empty() ? "Error" : text;
}

Json refusal(const std::string& reason) { return Json{{"ok", false}, {"reason", reason}}; }

std::mutex g_seams_mutex;
// Callers hold g_seams_mutex while they use the returned reference; the function does not lock by
// itself.
std::optional<bool>& verified_override() {
  static std::optional<bool> v;
  return v;
}
bool verified() {
  std::lock_guard<std::mutex> g(g_seams_mutex);
  return verified_override().value_or(REAL_RADEON_VERIFIED);
}

Json not_verified() {
  return Json{{"ok", false}, {"blocked_by", "not_verified"}, {"reason", NOT_VERIFIED_ADVICE}};
}

// The combined state of an open session, and the driver's range.
struct Read {
  std::optional<Json> state;
  // Can be set while the state is empty: read_in stores the range before valid_state judges the
  // record, and Backend::status still uses it to check the suggestion.
  std::optional<pf::AdlxIntRange> range;
};

// One feature's recorded value: nullopt (unreadable), null (unsupported) or a boolean.
std::optional<Json> feature_value(std::optional<bool> supported,
                                  const std::function<std::optional<bool>()>& on) {
  if (!supported) return std::nullopt;
  // Null and nullopt must stay apart. Null is recorded and makes write_state skip the feature,
  // while nullopt makes the whole read fail.
  if (!*supported) return Json(nullptr);
  const std::optional<bool> v = on();
  if (!v) return std::nullopt;
  return Json(*v);
}

Read read_in(Session& s) {
  Read out;
  // An optional compared with true fails for both false and nullopt, so an unsupported target and
  // an unreadable answer both end with an empty result.
  if (s.frtc_supported() != true) return out;
  const std::optional<bool> on = s.frtc_enabled();
  const std::optional<std::int32_t> fps = s.frtc_fps();
  const std::optional<pf::AdlxIntRange> range = s.frtc_range();
  if (!on || !fps || !range) return out;
  // One unreadable companion feature spoils the whole read, because a record without its value
  // could not restore the three settings together.
  const std::optional<Json> al = feature_value(s.antilag_supported(), [&] { return s.antilag_enabled(); });
  if (!al) return out;
  const std::optional<Json> chill = feature_value(s.chill_supported(), [&] { return s.chill_enabled(); });
  if (!chill) return out;
  out.range = range;
  Json state = {{"adapter", as::adapter_of(s.identity())},
                {"frtc", *on},
                {"fps", *fps},
                {"anti_lag", *al},
                {"chill", *chill}};
  if (valid_state(state)) out.state = std::move(state);
  return out;
}

struct ReadAll {
  std::optional<Json> state;
  std::optional<pf::AdlxIntRange> range;
  std::optional<std::string> name;
};

// Opens a session of its own for each call, so a read after a write does not reuse the writer's
// interfaces. The flag lets the journal's resource read while the switch is off; apply and status
// pass false.
ReadAll read_all(bool allow_unverified) {
  ReadAll out;
  if (!as::load()) return out;
  try {
    Session s(allow_unverified);
    Read r = read_in(s);
    out.state = std::move(r.state);
    out.range = r.range;
    out.name = s.identity().name;
  } catch (const std::exception& e) {
    log(Level::debug, "amd-frame-cap: read failed: " + error_text(e));
    // Returns a new empty result rather than out, which may already be partly filled when the
    // exception comes.
    return ReadAll{};
  }
  return out;
}

// Sets the target's frame-rate target in an order that never caps at a wrong
// target: on, the target first; off, off first.
std::optional<std::string> write_frtc(Session& s, bool on, std::int32_t fps, bool now_on,
                                      std::int32_t now_fps) {
  // Values that already match are not written again. From off at 60 to on at 141, the target
  // becomes 141 before the cap is enabled; enabling first would hold games to 60 for a moment.
  // From on at 141 to off at 60, the cap goes off before 60 is stored.
  if (on) {
    if (fps != now_fps && !s.set_frtc_fps(fps)) return "the driver rejected the frame-rate target";
    if (!now_on && !s.set_frtc_enabled(true)) return "the driver rejected turning the frame cap on";
  } else {
    if (now_on && !s.set_frtc_enabled(false)) return "the driver rejected turning the frame cap off";
    if (fps != now_fps && !s.set_frtc_fps(fps)) return "the driver rejected the frame-rate target";
  }
  return std::nullopt;
}

// Best effort: the setters' results are dropped, and the caller reports failure either way.
// Nothing is compared with the current values, since the driver may have moved them by itself.
// Anti-Lag and Chill come last because writing the frame-rate target can switch them.
void put_back(Session& s, const Json& start) {
  try {
    const bool on = start["frtc"].get<bool>();
    const std::int32_t fps = start["fps"].get<std::int32_t>();
    if (on) {
      (void)s.set_frtc_fps(fps);
      (void)s.set_frtc_enabled(true);
    } else {
      (void)s.set_frtc_enabled(false);
      (void)s.set_frtc_fps(fps);
    }
    if (!start["anti_lag"].is_null()) (void)s.set_antilag(start["anti_lag"].get<bool>());
    if (!start["chill"].is_null()) (void)s.set_chill(start["chill"].get<bool>());
  } catch (const std::exception& e) {
    log(Level::warning, "amd-frame-cap: putting the driver back failed: " + error_text(e));
  }
}

// Writes a recorded state, both when a cap is set and when one is undone. The session is opened
// with the override, so undoing works while the switch is off. Exceptions turn into a failed
// result instead of reaching the journal.
cj::WriteResult write_state(const Json& target) {
  if (!valid_state(target)) return cj::WriteResult::failed("Invalid recorded AMD frame-cap state");
  if (!as::load()) return cj::WriteResult::failed(as::unavailable_reason());
  try {
    Session s(true);
    // Checked before the first write, so a state recorded on one adapter is not applied to
    // another.
    if (!as::same_adapter(as::adapter_of(s.identity()), target["adapter"]))
      return cj::WriteResult::failed("a different AMD adapter is active now; its settings were not changed");
    // This reading serves twice: it tells write_frtc which calls are needed, and it is the
    // baseline for noticing settings the driver changed on its own.
    const Read start = read_in(s);
    if (!start.state) return cj::WriteResult::failed("the Frame Rate Target Control state could not be read");
    const Json& st = *start.state;
    if (std::optional<std::string> e =
            write_frtc(s, target["frtc"].get<bool>(), target["fps"].get<std::int32_t>(),
                       st["frtc"].get<bool>(), st["fps"].get<std::int32_t>()))
      return cj::WriteResult::failed(*e);
    for (const char* key : {"anti_lag", "chill"}) {
      // Null means the feature was unsupported when the state was recorded, so there is no value
      // to write.
      if (target[key].is_null()) continue;
      const bool anti_lag = std::string(key) == "anti_lag";
      // Read live rather than taken from the baseline, because write_frtc, or the Anti-Lag change
      // one pass earlier, may have flipped it.
      const std::optional<bool> now = anti_lag ? s.antilag_enabled() : s.chill_enabled();
      if (!now) return cj::WriteResult::failed("the Anti-Lag or Radeon Chill state could not be read");
      const bool want = target[key].get<bool>();
      if (*now == want) continue;
      // The value was right at the start and is wrong now, so one of the writes above moved it.
      // With Anti-Lag on in both baseline and target but off now, setting it again could disturb
      // the cap, so all three go back. If the baseline already differed, as when a restore turns
      // Anti-Lag on again, the change is wanted and is written below.
      if (st[key] == Json(want)) {
        put_back(s, st);
        return cj::WriteResult::failed(
            "the driver changed Radeon Anti-Lag or Chill when the frame cap changed, so Tavrin put all three "
            "back");
      }
      if (!(anti_lag ? s.set_antilag(want) : s.set_chill(want)))
        return cj::WriteResult::failed("the driver rejected the Anti-Lag or Radeon Chill change");
    }
    return cj::WriteResult::done();
  } catch (const std::exception& e) {
    return cj::WriteResult::failed(error_text(e));
  }
}

// Runs the checks in a fixed order: switch, protected apps, A/B gate, number, other limiters,
// driver, lock, current state, driver range, Chill, journal. A refusal from any of them comes
// before the first driver write, which happens inside record->change. Both callers pass
// json_integer as true; they differ in require_gate and in the game they name.
Json apply_checked(std::int64_t fps, bool conflict_override, const std::optional<std::string>& game_exe,
                   bool require_gate, bool json_integer) {
  if (!verified()) return not_verified();
  if (std::optional<Json> refused = fc::protection_refusal(game_exe, WHERE)) return *refused;
  if (require_gate) {
    const Json gate = fc::check_gate(
        fps, [] { return fc::read_gate(AB_GATE_FILE); }, [] { return gpu_identity(); });
    // A gate answer without "passed" counts as not passed.
    if (gate.value("passed", false) != true) {
      const Json detail = gate.value("detail", Json(fc::PENDING_TEXT));
      return Json{{"ok", false},
                  {"blocked_by", "ab_gate"},
                  {"reason",
                   "The cap is not enabled yet: the measured A/B benefit gate is still pending on this "
                   "machine. " +
                       (detail.is_string() ? detail.get<std::string>() : std::string(fc::PENDING_TEXT))}};
    }
  }
  // These are the fixed limits, 30 to 1000, tested before the driver is loaded; the driver's own
  // range is applied further down, once it has been read.
  if (!json_integer || fps < MIN_CAP_FPS || fps > MAX_FPS_SANE)
    return refusal("cap must be a whole number of at least 30 FPS");
  if (std::optional<Json> refused = fc::limiter_refusal(conflict_override)) return *refused;
  if (!as::load()) return refusal(as::unavailable_reason());
  // Taken before the state is read and held to the end, so the state that is checked, recorded and
  // changed belongs to one guarded operation, rollback included.
  as::OpGuard op;
  if (!op.held()) return refusal(as::BUSY);
  try {
    const ReadAll now = read_all(false);
    if (!now.state || !now.range)
      return refusal("Frame Rate Target Control could not be read on this Radeon, so nothing was changed.");
    const std::int64_t low = std::max<std::int64_t>(now.range->min_value, MIN_CAP_FPS);
    const std::int64_t high = now.range->max_value;
    const std::int64_t step = now.range->step;
    // Steps count from the driver's minimum, not from the raised lower limit. With a minimum of
    // 15, a maximum of 300 and a step of 5, low is 30; 60 passes because 45 divides by 5, and 62
    // is refused because 47 leaves 2. A step of 0 or 1 skips the remainder, which also avoids
    // dividing by zero.
    if (fps < low || fps > high || (step > 1 && (fps - now.range->min_value) % step != 0))
      return refusal("This Radeon's driver accepts caps from " + std::to_string(low) + " to " +
                     std::to_string(high) + " FPS. Nothing was changed.");
    // Only a recorded true blocks; null, for a card without Chill, goes on.
    if ((*now.state)["chill"] == Json(true))
      return Json{{"ok", false},
                  {"blocked_by", "radeon_chill"},
                  {"reason",
                   "Radeon Chill is on, and it limits the frame rate itself. Two limiters in one driver "
                   "interact unpredictably, so turn Chill off in AMD Software first. Nothing was changed."}};
    // Declared outside the inner try because the same journal is needed for the change and for a
    // rollback. If it cannot be built, the cap is refused while the driver is still untouched.
    std::optional<cj::Journal> record;
    try {
      record.emplace(fj::journal(RECORD_OWNER, true, as::owned_resources()));
    } catch (const std::exception& e) {
      return refusal("Nothing was changed. Tavrin could not save the record it needs to undo this change (" +
                     error_text(e) + ").");
    }
    // The target is the full current state with two fields replaced. Anti-Lag and Chill are
    // therefore demanded exactly as they were, which lets write_state notice when the driver flips
    // them.
    Json target = *now.state;
    target["frtc"] = true;
    target["fps"] = fps;
    const cj::ChangeResult r = record->change(RECORD_KEY, target);
    if (!r.ok) {
      const std::string detail = nvidia_settings::untagged(r.message);
      log(Level::warning, "amd-frame-cap: apply did not verify (" + detail + "); rolling back");
      // Restores this one key through the journal that made the change, so other records of the
      // same owner are not part of the rollback.
      const fj::FeatureRestoreReport back = fj::restore(RECORD_OWNER, std::set<std::string>{RECORD_KEY},
                                                        &*record, {{RECORD_KEY, SETTING_NAME}});
      // Both flags are needed; otherwise the answer tells the user that the record was kept and
      // how to check by hand.
      const bool undone = back.ok && back.complete;
      Json out = refusal(
          "The cap did not verify (" + detail + "); rolled back: " + (undone ? "True" : "False") + ". " +
          (undone ? std::string("Frame Rate Target Control, Anti-Lag and Chill are as they were.")
                  : std::string("Tavrin kept its record so they can be restored. ") + MANUAL));
      out["rolled_back"] = undone;
      return out;
    }
    log(Level::info, "amd-frame-cap: Frame Rate Target Control set to " + std::to_string(fps) +
                         " FPS (prior state recorded)");
    return Json{
        {"ok", true},
        {"cap_fps", fps},
        {"note", "Frame Rate Target Control set to " + std::to_string(fps) +
                     " FPS. This can lower input latency and smooth frame pacing at the refresh ceiling. It "
                     "lowers maximum FPS by design; it does not increase FPS. AMD documents it for "
                     "full-screen games."}};
  } catch (const std::exception& e) {
    return refusal(error_text(e));
  }
}

Json common() {
  return Json{{"vendor", "amd"},
              {"backend", "adlx_frtc"},
              {"real_radeon_verified", verified()},
              {"phase0_verified", verified()},
              {"setting_name", SETTING_NAME}};
}

// An unreadable record counts as absent here, whereas Backend::cap_record_present passes the
// nullopt on.
bool frtc_recorded() { return as::frame_cap_record().value_or(false); }

}  // namespace

// ---- The session ------------------------------------------------------------------------

Session::Session(bool allow_unverified) : amd_settings::Session(verified() || allow_unverified) {}

std::optional<std::int32_t> Session::frtc_fps() {
  std::int32_t v = 0;
  // The null test comes first, so without the interface no driver call is made and the answer is
  // nullopt.
  if (!frtc_ || lib().frtc_get_fps(frtc_, v) != as::ADLX_OK) return std::nullopt;
  return v;
}

std::optional<pf::AdlxIntRange> Session::frtc_range() {
  pf::AdlxIntRange r;
  if (!frtc_ || lib().frtc_get_fps_range(frtc_, r) != as::ADLX_OK) return std::nullopt;
  return r;
}

bool Session::set_frtc_fps(std::int32_t fps) {
  return frtc_ && lib().frtc_set_fps(frtc_, fps) == as::ADLX_OK;
}

// ---- The record -------------------------------------------------------------------------

bool valid_state(const Json& state) {
  // Exactly five members, all of them named below, so a record with an extra key is rejected too.
  // The presence test must precede the lookups, because indexing a const JSON object with a
  // missing key is undefined.
  if (!state.is_object() || state.size() != 5) return false;
  for (const char* key : {"adapter", "frtc", "fps", "anti_lag", "chill"})
    if (!state.contains(key)) return false;
  if (!as::valid_adapter(state["adapter"]) || !state["frtc"].is_boolean()) return false;
  const Json& fps = state["fps"];
  // A stored 60.0 fails, as it is not an integer type. The comparison uses 64 bits, so a large
  // number is refused here and cannot wrap when it is later read as 32 bits. Zero is allowed,
  // unlike in a requested cap, because the state describes what the driver held.
  if (!fps.is_number_integer() || fps.get<std::int64_t>() < 0 || fps.get<std::int64_t>() > MAX_FPS_SANE)
    return false;
  for (const char* key : {"anti_lag", "chill"})
    if (!(state[key].is_boolean() || state[key].is_null())) return false;
  return true;
}

// Both callbacks open their own session with the override on, so they do not depend on the
// verified switch. The writer ignores its second argument and reads the current state itself.
cj::OwnedResource frtc_resource() {
  cj::OwnedResource r;
  r.read = []() -> std::optional<Json> { return read_all(true).state; };
  r.write = [](const Json& target, const std::optional<Json>&) { return write_state(target); };
  return r;
}

// ---- The identity and the suggestion ----------------------------------------------------

fc::GpuIdentity gpu_identity() {
  try {
    const Json inv = observe::gpu_inventory::snapshot();
    std::vector<Json> amd;
    for (const Json& a : inv.value("adapters", Json::array())) {
      if (!a.contains("name") || !a["name"].is_string()) continue;
      std::string name = a["name"].get<std::string>();
      // The cast to unsigned char is needed because tolower is undefined for negative values,
      // which a plain char can hold for non-ASCII bytes.
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      // Accepts "radeon" anywhere in the name, or "amd" at its very start; rfind with position 0
      // is a prefix test.
      if (name.find("radeon") != std::string::npos || name.rfind("amd", 0) == 0) amd.push_back(a);
    }
    // With two matching adapters there is no telling which one a gate record belongs to, so the
    // identity stays empty, just as with none.
    if (amd.size() == 1) {
      const Json driver = amd[0].value("driver_version", Json(nullptr));
      // A version stored as a number is used in its JSON text form; a missing or null one gives an
      // empty text and thus no identity.
      std::string text = driver.is_string() ? driver.get<std::string>()
                         : driver.is_null() ? ""
                                            : driver.dump();
      if (!text.empty()) return fc::GpuIdentity{amd[0]["name"].get<std::string>(), text};
    }
  } catch (const std::exception& e) {
    log(Level::debug, "amd-frame-cap: identity unreadable: " + error_text(e));
  }
  return fc::GpuIdentity{};
}

// Without a range the suggestion passes unchanged. With a driver range of 40 to 300, a suggestion
// of 36 is replaced by null and a note, while 141 stays.
Json suggestion(const std::optional<pf::AdlxIntRange>& range) {
  Json s = fc::suggested_cap();
  if (range && s.contains("suggested_fps") && s["suggested_fps"].is_number_integer()) {
    const std::int64_t v = s["suggested_fps"].get<std::int64_t>();
    if (v < std::max<std::int64_t>(MIN_CAP_FPS, range->min_value) || v > range->max_value) {
      s["suggested_fps"] = nullptr;
      s["note"] = "The suggested cap is outside this driver's range; enter a cap manually.";
    }
  }
  return s;
}

// ---- The backend ------------------------------------------------------------------------

bool Backend::present() {
  try {
    return as::load();
  } catch (const std::exception&) {
    return false;
  }
}

// Builds the answer in stages and may stop early: no driver, switch off, or state unreadable. The
// later keys are then absent, so a reader has to look at "available" first and "readable" second.
Json Backend::status() {
  Json out = common();
  if (!as::load()) {
    out["available"] = false;
    out["reason"] = as::unavailable_reason();
    out["advice"] = fc::NO_DRIVER_ADVICE;
    return out;
  }
  if (!verified()) {
    out["available"] = false;
    out["reason"] = "not_verified";
    out["advice"] = NOT_VERIFIED_ADVICE;
    out["snapshot_present"] = frtc_recorded();
    return out;
  }
  Json protection = fc::protected_apps();
  // A list of protected apps that could not be read blocks just as a non-empty one does.
  protection["blocks_apply"] = !protection["apps"].empty() || protection["readable"] != true;
  out["available"] = true;
  out["ab_gate"] = ab_gate(std::nullopt);
  out["conflicts"] = fc::limiter_conflicts();
  out["protection"] = std::move(protection);
  out["snapshot_present"] = frtc_recorded();
  const ReadAll r = read_all(false);
  out["suggestion"] = suggestion(r.range);
  if (!r.state) {
    out["readable"] = false;
    out["reason"] = "Could not read Frame Rate Target Control on this Radeon, so Tavrin will not write.";
    return out;
  }
  const Json& st = *r.state;
  out["readable"] = true;
  out["cap_enabled"] = st["frtc"];
  // Null while the cap is off, although "target_fps" still shows the stored number: off at 60
  // gives null here and 60 there.
  out["current_cap_fps"] = st["frtc"] == Json(true) ? st["fps"] : Json(nullptr);
  out["target_fps"] = st["fps"];
  out["fps_range"] =
      r.range ? Json{{"min", r.range->min_value}, {"max", r.range->max_value}, {"step", r.range->step}}
              : Json(nullptr);
  // An unsupported Chill reads as false here, while "anti_lag_enabled" passes null through.
  out["chill_enabled"] = st["chill"] == Json(true);
  out["anti_lag_enabled"] = st["anti_lag"];
  out["adapter"] = r.name ? Json(*r.name) : Json(nullptr);
  return out;
}

Json Backend::apply(std::int64_t fps, bool conflict_override, const std::optional<std::string>& game_exe) {
  return apply_checked(fps, conflict_override, game_exe, true, true);
}

Json Backend::apply_test_arm(std::int64_t fps, bool conflict_override, const frame_cap_test::Session& test) {
  // The A/B gate is skipped for the test arm, since a pending gate would refuse it as well; the
  // switch and the remaining checks in apply_checked still apply.
  return fc::run_test_arm(test,
                          [&] { return apply_checked(fps, conflict_override, std::nullopt, false, true); });
}

// Does not ask the verified switch, so a recorded cap can be undone while new ones are refused.
Json Backend::revert() {
  if (!as::load()) return refusal(as::unavailable_reason());
  Json entries;
  try {
    entries = fj::entries(RECORD_OWNER);
  } catch (const std::exception& e) {
    return refusal("Nothing was changed. Tavrin could not read its protected record (" + error_text(e) +
                   ").");
  }
  // Looked up before the guard is taken, so the plain case of no record is answered without
  // waiting on or disturbing another operation.
  if (!entries.contains(RECORD_KEY))
    return refusal(
        std::string("Tavrin has no record of an AMD frame cap it set, so there is nothing to restore. ") +
        MANUAL);
  as::OpGuard op;
  if (!op.held()) return refusal(as::BUSY);
  std::optional<nvidia_settings::RecordedRestore> back;
  try {
    back = nvidia_settings::restore_recorded(RECORD_OWNER, RECORD_KEY, as::owned_resources(), SETTING_NAME,
                                             kRestoredNote);
  } catch (const std::exception& e) {
    return refusal("Nothing was changed. Tavrin could not read its protected record (" + error_text(e) +
                   ").");
  }
  // The record was seen before the guard was held and may have gone since, so its absence is
  // handled a second time.
  if (!back)
    return refusal(
        std::string("Tavrin has no record of an AMD frame cap it set, so there is nothing to restore. ") +
        MANUAL);
  // When the rows show a skip for another adapter, that explanation replaces the general sentence.
  std::string sentence = as::other_adapter_skip(back->rows) ? std::string(as::OTHER_ADAPTER) : back->sentence;
  if (back->done) {
    log(Level::info, "amd-frame-cap: restored from the protected record");
    return Json{{"ok", true}, {"note", sentence}, {"report", back->rows}};
  }
  return Json{{"ok", false}, {"reason", sentence + " " + MANUAL}, {"report", back->rows}};
}

Json Backend::ab_gate(std::optional<std::int64_t> fps) {
  return fc::check_gate(
      fps, [] { return fc::read_gate(AB_GATE_FILE); }, [] { return gpu_identity(); });
}

Json Backend::record_ab_gate(const Json& pairs, const Json& thresholds, const std::string& game,
                             const std::optional<fc::GpuIdentity>& ident, const Json& cap_fps) {
  // Writes to the same file that ab_gate and apply_checked read, so a newly recorded result counts
  // at the next apply.
  return fc::record_gate(
      pairs, thresholds, game, ident, cap_fps, [] { return gpu_identity(); },
      [](const Json& record) { fc::write_gate(record, AB_GATE_FILE); });
}

// Keeps nullopt apart from false, so the caller can tell an unreadable record from none.
std::optional<bool> Backend::cap_record_present() { return as::frame_cap_record(); }

void install() { fc::set_amd_backend(std::make_shared<Backend>()); }

// Takes the same mutex as verified, which looks the value up on each call, so a change counts from
// the next check on.
void set_verified_for_testing(std::optional<bool> v) {
  std::lock_guard<std::mutex> g(g_seams_mutex);
  verified_override() = v;
}

}  // namespace tavrin::gpu::amd_frame_cap
