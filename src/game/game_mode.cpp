/*
 * Runs the timer and MMCSS steps around a play session and turns their outcomes into StepRecords,
 * which to_json renders. Applying goes through a write probe first: a key that is denied or
 * undecided yields a record built here, and game_recovery is not called. Otherwise game_recovery
 * does the registry work and StepRecord::of translates its answer. Restores skip the probe and go
 * straight to game_recovery. The timer step has two halves in a fixed order, the process's own
 * request and then the system-wide switch, and a failure in the first shapes the record of the
 * whole step.
 */
#include "game/game_mode.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "core/elevation.h"
#include "core/log_hook.h"
#include "core/module.h"
#include "core/registry_value.h"
#include "core/registry_write.h"
#include "core/timer_request.h"
#include "core/winexec.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/timer.h"

namespace tavrin::game::game_mode {

namespace pf = platform;
namespace reg = platform::reg;
namespace cj = core::change_journal;
using core::log_hook::Level;

namespace {

constexpr const char* kLogger = "game_mode";

void log(Level level, std::string message) { core::log_hook::emit(level, kLogger, std::move(message)); }

namespace tq = core::timer_request;

// Serialises the program's game timer request. The request itself is game
// mode's wish in the process-wide holder, which Windows sees together with
// the processor module's (the finest of them is in force).
std::recursive_mutex g_game_timer_lock;

std::string tag_of(rq::State state) { return std::string(rq::state_tag(state)); }

// Builds the record of a step stopped by the probe. The zero counts are set on purpose: they
// appear in the JSON as 0, where empty ones would be left out.
StepRecord refused_step(rq::State state, const std::string& action, const std::string& reason,
                        const std::string& detail) {
  StepRecord r;
  r.action = action;
  r.state = state;
  r.ok = false;
  r.needs_admin = state == rq::State::needs_admin;
  r.attempted = 0;
  r.applied = 0;
  r.reason = reason;
  r.message = tag_of(state) + " " + action + ": " + detail;
  r.writes = true;
  return r;
}

std::string registry_error(pf::WinError code) { return "[WinError " + std::to_string(code) + "]"; }

}  // namespace

StepRecord StepRecord::of(const game_recovery::Result& g) {
  StepRecord r;
  r.ok = g.ok;
  // A failed recovery answer becomes unavailable, never unknown or needs_admin. The action stays
  // empty here, so a caller that wants it in the record sets it afterwards, as write_mmcss does.
  r.state = g.ok ? rq::State::can_run : rq::State::unavailable;
  r.reason = g.message;
  r.message = g.message;
  r.attempted = g.attempted;
  r.applied = g.applied;
  r.recovery_pending = g.recovery_pending();
  r.blocking = g.blocking;
  r.needs_admin = false;
  r.writes = true;
  return r;
}

void to_json(Json& j, const StepRecord& r) {
  j = Json::object();
  if (r.action) j["action"] = *r.action;
  // Tests presence, not truth: a stored false is still written as "ok": false, and only an empty
  // member is omitted. The other optional members work the same way.
  if (r.ok) j["ok"] = *r.ok;
  j["state"] = rq::to_string(r.state);
  j["tag"] = rq::state_tag(r.state);
  j["reason"] = r.reason;
  if (r.message) j["message"] = *r.message;
  if (r.attempted) j["attempted"] = *r.attempted;
  if (r.applied) j["applied"] = *r.applied;
  if (r.recovery_pending) j["recovery_pending"] = *r.recovery_pending;
  if (r.blocking) j["blocking"] = *r.blocking;
  if (r.needs_admin) j["needs_admin"] = *r.needs_admin;
  if (r.writes) j["writes"] = Json::array();
}

// ---- The program's timer request ---------------------------------------------------------------

bool game_process_timer(std::optional<std::int64_t> request) {
  // Held from reading the current wish to changing it, so two callers cannot both compare against
  // the same old value.
  std::lock_guard guard(g_game_timer_lock);
  const std::optional<std::uint32_t> held = tq::wish(tq::Owner::game);
  // Compared by hand: GCC's flow analysis reads the optional-to-optional
  // comparison as using an unset value.
  const bool same =
      request.has_value() == held.has_value() && (!request || *request == static_cast<std::int64_t>(*held));
  // An unchanged wish makes no call. Releasing when nothing is held also ends here, as does asking
  // for 6000 while 6000 is held.
  if (same) return true;
  // Must come before the narrowing cast below: 4294973296 would wrap to 6000 in 32 bits and pass
  // as a valid request.
  if (request && (*request < 1 || *request > 100000)) throw TimerRequestError("Invalid timer request");
  const std::optional<std::uint32_t> wanted =
      request ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*request)) : std::nullopt;
  const tq::Answer answer = tq::want(tq::Owner::game, wanted);
  if (answer.failure == tq::Failure::release) throw TimerRequestError("Game timer release failed");
  if (answer.failure == tq::Failure::request) throw TimerRequestError("Game timer request failed");
  return true;
}

std::optional<std::uint32_t> game_timer_requested() { return tq::wish(tq::Owner::game); }

void reset_timer_for_testing() {
  std::lock_guard guard(g_game_timer_lock);
  tq::reset_for_testing();
}

StepRecord set_timer_resolution(std::uint32_t resolution_100ns, bool restore) {
  std::optional<std::string> process_error;
  // The error is kept rather than passed on, because a restore must still attempt the system-wide
  // part when releasing the process request fails.
  try {
    game_process_timer(restore ? std::nullopt : std::optional<std::int64_t>(resolution_100ns));
  } catch (const std::exception& e) {
    process_error = e.what();
    log(Level::warning, "Timer resolution error: " + *process_error);
  }

  if (restore) {
    StepRecord r = StepRecord::of(game_recovery::timer_global(true));
    // A failed release overrides even a successful system-wide restore: the record turns to not
    // ok, blocking and pending, while the attempted and applied counts stay those of
    // game_recovery.
    if (process_error) {
      r.ok = false;
      r.state = rq::State::unknown;
      r.blocking = true;
      r.recovery_pending = true;
      r.reason = *process_error;
      r.message = *process_error;
    }
    return r;
  }
  // On apply, a failed process request ends the step before the registry is touched. Recovery is
  // pending only if some request is still held.
  if (process_error) {
    StepRecord r;
    r.ok = false;
    r.state = rq::State::unknown;
    r.reason = *process_error;
    r.recovery_pending = game_timer_requested().has_value();
    return r;
  }

  const int build = core::winexec::os_build();
  // Build 22621 itself continues; 22000 stops here. The process request made above stays in force,
  // and ok is left empty, so restore_verified reads this record as false.
  if (build < kFirstGlobalTimerBuild) {
    StepRecord r;
    r.state = rq::State::unavailable;
    r.reason = "not applicable on this build";
    return r;
  }
  const rq::Writability probe = rq::key_writable(reg::hklm, game_recovery::kSessionManager);
  // The verdict has three values: true goes on, false means needs_admin, and absent means unknown.
  if (!probe.verdict || !*probe.verdict) {
    StepRecord r;
    r.state = probe.verdict ? rq::State::needs_admin : rq::State::unknown;
    r.reason = probe.reason;
    if (probe.verdict) {
      r.needs_admin = true;
      log(Level::info, std::string(kGlobalTimerAction) + " skipped \u2014 " + probe.reason);
    } else {
      log(Level::info, std::string(kGlobalTimerAction) + " not attempted \u2014 " + probe.reason);
    }
    r.message = tag_of(r.state) + " " + kGlobalTimerAction + ": " + probe.reason;
    return r;
  }
  StepRecord r = StepRecord::of(game_recovery::timer_global(false));
  log(r.ok.value_or(false) ? Level::info : Level::warning, r.message.value_or(""));
  return r;
}

StepRecord module_busy_step(const std::string& action, bool restore) {
  StepRecord r;
  r.action = action;
  r.ok = false;
  r.state = rq::State::unknown;
  r.reason = core::kModuleChangeBusy;
  r.message = tag_of(r.state) + " " + action + ": " + core::kModuleChangeBusy;
  // Only a restore leaves changed values behind, so only then are the pending and blocking flags
  // set; for an apply they stay out of the record.
  if (restore) {
    r.recovery_pending = true;
    r.blocking = true;
  }
  log(Level::warning, *r.message);
  return r;
}

bool restore_verified(const Json& result) {
  // The order matters: indexing a const object needs the key to exist, and get<bool> throws on
  // another type. An ok of 1 or "true" therefore answers false.
  return result.is_object() && result.contains("ok") && result["ok"].is_boolean() && result["ok"].get<bool>();
}

bool restore_verified(const StepRecord& result) { return result.ok.value_or(false); }

// ---- MMCSS ---------------------------------------------------------------------------------------------

std::pair<rq::State, std::string> mmcss_requirement() {
  std::optional<std::string> undecided;
  for (std::string_view key : rq::MMCSS_KEYS) {
    const rq::Writability w = rq::key_writable(reg::hklm, std::string(key));
    if (w.verdict && !*w.verdict) return {rq::State::needs_admin, w.reason};
    if (!w.verdict && !undecided) undecided = w.reason;
  }
  if (undecided) return {rq::State::unknown, *undecided};
  return {rq::State::can_run, "every MMCSS key is writable by this process"};
}

StepRecord write_mmcss(int index, const std::string& action) {
  // Restore is handled before the probe. Any index other than kMmcssRestore takes the apply path.
  if (index == kMmcssRestore) {
    StepRecord r = StepRecord::of(game_recovery::restore_mmcss());
    r.action = action;
    return r;
  }
  const auto [state, reason] = mmcss_requirement();
  if (state == rq::State::needs_admin) {
    log(Level::info, action + " skipped \u2014 " + reason);
    // The elevation check only picks the wording. Even when it is ok the step stays refused, and
    // the message then gives the probe's reason, as a key can be denied to an elevated process.
    const core::AdminCheck admin = core::require_admin(action);
    return refused_step(state, action, reason, admin.ok ? reason : admin.message);
  }
  if (state == rq::State::unknown) {
    log(Level::info, action + " not attempted \u2014 " + reason);
    return refused_step(state, action, reason, reason);
  }
  StepRecord r = StepRecord::of(game_recovery::apply_mmcss());
  r.action = action;
  return r;
}

StepRecord apply_mmcss_game_profile() { return write_mmcss(kMmcssApply, kMmcssApplyAction); }

StepRecord restore_mmcss_profile() { return write_mmcss(kMmcssRestore, kMmcssRestoreAction); }

Json mmcss_observed() {
  Json out = Json::object();
  pf::Registry& registry = pf::registry();
  for (const rq::MmcssValue& row : rq::MMCSS_PROFILE) {
    Json v = Json::object();
    v["key"] = "HKLM\\" + std::string(row.key);
    v["name"] = row.name;
    v["game_value"] = row.type == reg::type_sz ? Json(std::string(row.game_text)) : Json(row.game_number);
    v["default_value"] =
        row.type == reg::type_sz ? Json(std::string(row.default_text)) : Json(row.default_number);
    auto key = registry.open_key(reg::hklm, std::string(row.key), reg::key_query_value);
    if (!key.ok()) {
      v["value"] = nullptr;
      v["reason"] = pf::err::not_found(key.error)
                        ? std::string("the key does not exist")
                        : "the key could not be opened: " + registry_error(key.error);
      // Null means no comparison could be made, as opposed to false for a value that is absent or
      // differs.
      v["at_game_value"] = nullptr;
      out[std::string(row.name)] = std::move(v);
      continue;
    }
    auto q = registry.query_value(key.value, std::string(row.name));
    // Tested before the general failure, so that an unset value counts as a definite "not at the
    // game value" instead of a read error.
    if (pf::err::not_found(q.error)) {
      v["value"] = nullptr;
      v["reason"] = "the value is not set";
      v["at_game_value"] = false;
    } else if (!q.ok()) {
      v["value"] = nullptr;
      v["reason"] = "the value could not be read: " + registry_error(q.error);
      v["at_game_value"] = nullptr;
    } else {
      core::RegistryRead read;
      read.state = core::ReadState::value;
      read.value = core::decode_registry_value(q.value);
      read.type = q.value.type;
      const Json value = cj::registry_state(read).value("value", Json(nullptr));
      const Json wanted = row.type == reg::type_sz ? Json(std::string(row.game_text)) : Json(row.game_number);
      v["value"] = value;
      v["reason"] = "read from the registry";
      // The type must match too: the text "6" stored where the profile wants the number 6 is not
      // at the game value.
      v["at_game_value"] = q.value.type == row.type && value == wanted;
    }
    // Rows are keyed by value name alone, so a repeated name in MMCSS_PROFILE would replace the
    // earlier row.
    out[std::string(row.name)] = std::move(v);
  }
  return out;
}

}  // namespace tavrin::game::game_mode
