/*
 * Pauses, resumes and closes other processes on behalf of a session, and applies and undoes
 * temporary process settings. A pause or close takes two calls: issue_confirmation identifies the
 * target and stores a token bound to session, pid, name and action, then pause_for_benchmark or
 * graceful_close spends that token and acts on the identity saved with it. Pauses and setting
 * changes go through the shared COORDINATOR, whose pending receipts are what the resume, restore
 * and start-up functions work from. The native callbacks handed to it lead back to perform_live
 * and the live operations, so admission is decided there. TOKEN_LOCK guards the tokens, HOOK_LOCK
 * the replaceable window and probe hooks.
 */
#include "process/process_control_service.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "core/file_commit.h"
#include "core/log_hook.h"
#include "core/text.h"
#include "observe/anticheat.h"
#include "observe/proc_snapshot.h"
#include "observe/process_identity.h"
#include "process/process_recovery.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/random.h"

namespace tavrin::process::process_control {

namespace {

namespace pf = tavrin::platform;
namespace po = process_ownership;
using core::log_hook::Level;
using observe::IdentityState;

void log(Level level, std::string message) {
  core::log_hook::emit(level, "process_control", std::move(message));
}

// Wall time is used only for times that are reported or recorded; token expiry and the close wait
// run on the monotonic clock, so setting the PC's clock neither extends nor cuts them.
double wall_s() { return static_cast<double>(pf::clock().wall_ns()) / 1e9; }
std::string trimmed(std::string_view s) { return std::string(core::text::trim_view(s)); }

// What one confirmation covers. expires_at is the wall time told to the caller, while
// monotonic_expires is the one tested, so the two must be set together. The sequence decides which
// token of a session is the oldest, which the map cannot tell because it is ordered by token text.
struct ConfirmationToken {
  Json identity;  // pid, name (case-folded), path, create_ticks, create_time
  std::string session_id;
  std::string action;
  double issued_at = 0.0;
  double expires_at = 0.0;
  double monotonic_expires = 0.0;
  std::uint64_t sequence = 0;  // the order of issue, under TOKEN_LOCK
};

// Guards TOKENS and TOKENS_ISSUED. It is held only for map work, never while a process is
// identified, so a slow identification does not block other sessions.
std::mutex TOKEN_LOCK;
std::map<std::string, ConfirmationToken> TOKENS;
std::uint64_t TOKENS_ISSUED = 0;  // under TOKEN_LOCK

// Guards the two hooks below. Users copy a hook out under the lock and call it after release, so a
// hook may itself call the setters without a deadlock.
std::mutex HOOK_LOCK;
std::optional<WindowOps> WINDOW_OPS;
std::function<bool(std::uint32_t)> STOPPED_PROBE;

// Whether this process has tried an owned pause or temporary setting. Until
// it has, nothing of this run can be waiting in the receipts, so a receipt
// store this process may not read (an untrusted or refused folder) holds
// back no quit: earlier runs' receipts stay for the start-up review.
std::atomic<bool> OWNED_CHANGE_TRIED{false};

ControlAnswer answer(Json body, ControlOutcome outcome) { return {std::move(body), outcome}; }

// Builds a failed answer. The extra fields go in before the reason, so the reason given here wins
// over one in extra: refusal("token_expired", conflict, {{"closed", false}}) gives ok false,
// closed false, reason "token_expired".
ControlAnswer refusal(std::string_view reason, ControlOutcome outcome = ControlOutcome::refused,
                      Json extra = Json::object()) {
  Json body = {{"ok", false}};
  for (auto& [k, v] : extra.items()) body[k] = v;
  body["reason"] = reason;
  return answer(std::move(body), outcome);
}

// A request's pid: an integer JSON value (never a truth value) that fits a pid.
std::optional<std::uint32_t> pid_of(const Json& pid) {
  // The JSON library counts unsigned values as integers too, but not booleans, fractions or
  // numeric strings, so those all end here.
  if (!pid.is_number_integer()) return std::nullopt;
  if (pid.is_number_unsigned()) {
    const auto v = pid.get<std::uint64_t>();
    // Tested at 64 bits before narrowing: 4294967295 still passes, while 4294967296 is refused
    // instead of wrapping to pid 0.
    if (v > 0xFFFFFFFFULL) return std::nullopt;
    return static_cast<std::uint32_t>(v);
  }
  const auto v = pid.get<std::int64_t>();
  // The signed form needs its own lower bound, since -1 would otherwise narrow to 4294967295 and
  // name some other pid.
  if (v < 0 || v > 0xFFFFFFFFLL) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// Asks for 16 random bytes as 32 hex digits. Any other length counts as a failed random source and
// throws, which issue_confirmation turns into a refusal, so no short token is ever stored.
std::string new_token() {
  std::string token = pf::random().hex(16);
  if (token.size() != 32) throw std::runtime_error("secure_random_unavailable");
  return token;
}

// The outcomes of spending a token. Callers answer every one but ok as a conflict, with the text
// from token_reason.
enum class TokenCheck : std::uint8_t { ok, unknown_or_used, expired, scope_mismatch };
std::string_view token_reason(TokenCheck c) {
  switch (c) {
    case TokenCheck::ok:
      return "";
    case TokenCheck::unknown_or_used:
      return "token_unknown_or_used";
    case TokenCheck::expired:
      return "token_expired";
    case TokenCheck::scope_mismatch:
      return "token_scope_mismatch";
  }
  return "";
}

// Removes the token before any test, so it serves exactly one attempt.
std::pair<TokenCheck, ConfirmationToken> consume_confirmation(const std::string& token,
                                                              const std::string& session_id, const Json& pid,
                                                              const std::string& name,
                                                              std::string_view action) {
  ConfirmationToken record;
  {
    std::lock_guard guard(TOKEN_LOCK);
    // An empty token is never looked up, so a request that carries none is answered like one with
    // an unknown token.
    auto it = token.empty() ? TOKENS.end() : TOKENS.find(token);
    if (it == TOKENS.end()) return {TokenCheck::unknown_or_used, {}};
    // Moving the record out and erasing it happen under one lock, so of two requests carrying the
    // same token only one gets the record. The later tests work on this private copy without the
    // lock.
    record = std::move(it->second);
    TOKENS.erase(it);
  }
  // The instant of expiry already counts as expired, matching the purge in issue_confirmation.
  if (monotonic_s() >= record.monotonic_expires) return {TokenCheck::expired, {}};
  const std::optional<std::uint32_t> p = pid_of(pid);
  // Session, pid, name and action must all match what was confirmed. The stored name is already
  // trimmed and folded, so the given one gets the same treatment: " Game.EXE " matches "game.exe".
  // A mismatch still costs the token, and the caller has to confirm again.
  if (trimmed(session_id) != record.session_id || !p || Json(*p) != record.identity["pid"] ||
      folded(trimmed(name)) != record.identity.value("name", std::string()) || action != record.action)
    return {TokenCheck::scope_mismatch, {}};
  return {TokenCheck::ok, std::move(record)};
}

// Takes the row by value, so the session id is dropped from the outgoing copy while the caller's
// row keeps it. A row that is not an object passes unchanged.
Json without_session(Json row) {
  if (row.is_object()) row.erase("session_id");
  return row;
}

bool same_origin(const Json& row, const Json& origin) {
  // The receipt's origin is the canonical identity (no path): it is the wanted one.
  return row.is_object() && row.contains("origin") && observe::same_identity(row["origin"], origin);
}

// Turns a failed self-identification into "no origin". Callers that want only this run's receipts
// then select none, rather than touching receipts they cannot prove to be their own.
std::optional<Json> current_origin() {
  try {
    return origin_identity();
  } catch (...) {
    return std::nullopt;
  }
}

// The admission of a restore in progress ("resuming"): the built-in catalogues
// and the user's rules no longer apply; the anti-cheat facts still do.
std::pair<bool, std::string> restore_admission(const Json& receipt, const Json& identity) {
  try {
    const std::string name = identity.value("name", std::string());
    const auto path = identity.find("path");
    // The live policy needs an image path. Without one only the name can be judged, so the
    // catalogue of known protected titles decides alone.
    if (path == identity.end() || !path->is_string() || path->get_ref<const std::string&>().empty()) {
      auto [guarded, why] = observe::known_title_protection(name);
      return {!guarded, why};
    }
    // A receipt owned by "game_settings" marks its process as a game even when the game mode
    // engine does not list the name, for example when no engine is running.
    const bool game = receipt.value("owner", std::string()) == "game_settings" || registered_game(name);
    const Json decision = observe::live_process_policy(identity, Json(), game);
    // Only a literal true admits. A missing field or a value of another type falls through to a
    // refusal with the policy's own reason, or the general text when that is empty or not a
    // string.
    if (decision.value("allowed", Json(false)) == Json(true)) return {true, ""};
    const Json reason = decision.value("reason", Json());
    return {false, reason.is_string() && !reason.get_ref<const std::string&>().empty()
                       ? reason.get<std::string>()
                       : "recovery_admission_unavailable"};
  } catch (...) {
    // Any failure while judging refuses the restore, since an unanswered check must not count as
    // permission.
    return {false, "recovery_admission_unavailable"};
  }
}

// Returns the installed hooks if there are any, otherwise a set built on the desktop calls. The
// result is a copy, so one close keeps the same operations from start to end even if the hooks are
// replaced meanwhile.
WindowOps window_ops() {
  {
    std::lock_guard guard(HOOK_LOCK);
    if (WINDOW_OPS) return *WINDOW_OPS;
  }
  WindowOps ops;
  ops.owner = [](platform::WindowId w) { return window_owner(w); };
  ops.top_level_windows = [](std::uint32_t pid) {
    std::vector<platform::WindowId> out;
    try {
      auto windows = pf::desktop().enum_windows();
      // Thrown to reach the handler below, which logs it and leaves the list empty. graceful_close
      // then finds nothing to signal and answers "no_verified_top_level_window".
      if (!windows.ok()) throw std::runtime_error("EnumWindows failed");
      for (platform::WindowId w : windows.value) {
        try {
          if (!pf::desktop().is_window_visible(w)) continue;
          // An owned popup (a dialog, a tool window) is not the application's
          // own window: its owner is asked instead.
          const platform::Result<platform::WindowId> parent = pf::desktop().get_parent(w);
          // A window whose parent cannot be read is skipped like one that has a parent, so only
          // windows known to stand on their own are asked to close.
          if (!parent.ok() || parent.value != 0) continue;
          if (window_owner(w) == pid) out.push_back(w);
        } catch (...) {
          // a window that vanished mid-enumeration is skipped
        }
      }
    } catch (const std::exception& e) {
      log(Level::warning, std::string("process_control: window enumeration failed: ") + e.what());
    }
    return out;
  };
  ops.post_close = [](platform::WindowId w) {
    // Posting only queues the message and does not wait for the window to handle it. True
    // therefore means the request was delivered, not that the window closed; graceful_close
    // watches the process for that.
    const platform::WinError e = pf::desktop().post_message(w, WM_CLOSE, 0, 0);
    if (e == platform::err::success) return true;
    log(Level::debug, "PostMessage WM_CLOSE failed: " + core::error_text(e));
    return false;
  };
  return ops;
}

// The owned pause, telling `seen` how its native suspend ended (when it ran).
OwnershipResult pause_seen(const Json& identity, const std::string& owner, const Json& metadata, bool fresh,
                           std::optional<observe::LiveOutcome>* seen) {
  // Raised before the coordinator is called, so even an attempt that fails halfway makes later
  // calls take an unreadable receipt store seriously.
  OWNED_CHANGE_TRIED = true;
  po::NativeCall suspend = [fresh, seen](const Json& receipt) {
    // Not owned, so perform_live runs both of its admissions. The outcome is noted through `seen`
    // because pause_for_benchmark needs to tell a changed process from other refusals.
    const observe::LiveActionResult r = perform_live(receipt, "suspend", Json(), fresh);
    if (seen) *seen = r.outcome;
    return po::from_live(r);
  };
  return po::COORDINATOR.pause(identity, owner, suspend, owned_resume(), origin_identity(), metadata);
}

// Whether pid is suspended now: every thread waiting as Suspended; nullopt
// when the listing cannot tell or does not list it.
std::optional<bool> suspended_now(std::uint32_t pid) {
  std::function<bool(std::uint32_t)> probe;
  {
    std::lock_guard guard(HOOK_LOCK);
    probe = STOPPED_PROBE;
  }
  try {
    // An installed probe replaces the process listing completely, and an exception from it counts
    // as "cannot tell".
    if (probe) return probe(pid);
    const observe::proc_snapshot::ProcessSnapshot s = observe::proc_snapshot::snapshot();
    // An incomplete listing must not be read as "not suspended", so it gives nullopt. Recovery
    // receives that difference through suspended_check, while stopped() folds it into false.
    if (!s.ok || !s.processes) return std::nullopt;
    for (const observe::proc_snapshot::ProcessRecord& r : *s.processes)
      if (r.pid == pid) return r.suspended;
    return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
}

// Whether pid is stopped now; a listing that cannot tell says no.
bool stopped(std::uint32_t pid) { return suspended_now(pid).value_or(false); }

}  // namespace

// The same question as suspended_now, asked of a receipt. One without an integer pid gives
// nullopt, meaning that nothing can be said about it.
po::SuspendedCheck suspended_check() {
  return [](const Json& receipt) -> std::optional<bool> {
    const Json pid = receipt.value("pid", Json());
    if (!pid.is_number_unsigned() && !pid.is_number_integer()) return std::nullopt;
    return suspended_now(pid.get<std::uint32_t>());
  };
}

// Passing nullopt brings back the desktop-based operations. A close already running keeps the copy
// it took.
void set_window_ops(std::optional<WindowOps> ops) {
  std::lock_guard guard(HOOK_LOCK);
  WINDOW_OPS = std::move(ops);
}

// An empty function brings back the process listing as the source of the answer.
void set_stopped_probe(std::function<bool(std::uint32_t)> probe) {
  std::lock_guard guard(HOOK_LOCK);
  STOPPED_PROBE = std::move(probe);
}

void forget_owned_change_attempts() { OWNED_CHANGE_TRIED = false; }

// Every outstanding confirmation is dropped, so a token presented afterwards gets
// "token_unknown_or_used". The issue counter runs on, which keeps the order of later tokens right.
void clear_confirmations() {
  std::lock_guard guard(TOKEN_LOCK);
  TOKENS.clear();
}

// The last argument marks the resume as owned, which skips admission. Without it, a protection
// rule added after the pause would refuse the resume and leave the process frozen.
po::NativeCall owned_resume() {
  return
      [](const Json& receipt) { return po::from_live(perform_live(receipt, "resume", Json(), false, true)); };
}

po::IdentityCheck identity_check() {
  return [](const Json& identity) { return identity_state(identity); };
}

// The receipt serves as both the identity to open and the source of the property name to read.
po::ReadSetting setting_read() {
  return [](const Json& receipt) {
    return operations().read(receipt, receipt.value("property", std::string()));
  };
}

po::WriteSetting setting_write() {
  return [](const Json& receipt, const Json& value) {
    // The receipt's phase picks the gate. A first change passes the full action admission, while
    // an undo in phase "resuming" uses restore_admission, so a rule the user added since then
    // cannot trap a process in its temporary setting.
    const bool restoring = receipt.value("phase", std::string()) == "resuming";
    observe::LiveOperations ops =
        restoring ? observe::LiveOperations(native_adapter(),
                                            [receipt](const Json& identity, std::string_view) {
                                              return restore_admission(receipt, identity);
                                            })
                  : operations();
    return po::live_write(ops)(receipt, value);
  };
}

OwnershipResult pause_owned(const Json& identity, const std::string& owner, const Json& metadata,
                            bool fresh) {
  return pause_seen(identity, owner, metadata, fresh, nullptr);
}

OwnershipResult resume_owned(const std::string& operation_id, const po::ResumeOptions& options) {
  return po::COORDINATOR.resume(operation_id, identity_check(), owned_resume(), options);
}

OwnershipResult change_temporary_setting(std::uint32_t pid, std::string_view name,
                                         const std::string& property, const Json& value,
                                         const std::string& owner) {
  // Set before the target is even identified, so a refused attempt counts as tried too. That errs
  // towards reading the receipt store rather than assuming it is empty.
  OWNED_CHANGE_TRIED = true;
  try {
    // The property name doubles as the action to admit, so a property outside GATED_ACTIONS is
    // refused as an unknown action. The refusal arrives as an exception and becomes a skipped
    // result with its text as the reason.
    const Json identity = target_identity(pid, name, property);
    return po::COORDINATOR.change_setting(identity, property, value, setting_read(), setting_write(),
                                          origin_identity(), owner);
  } catch (const std::exception& e) {
    OwnershipResult r;
    r.ok = false;
    r.state = process_ownership::OwnershipState::skipped;
    r.reason = e.what();
    return r;
  }
}

OwnershipResult restore_temporary_setting(const std::string& operation_id, bool confirmed,
                                          const std::optional<Json>& expected_revision) {
  return po::COORDINATOR.restore_setting(operation_id, identity_check(), setting_read(), setting_write(),
                                         confirmed, expected_revision);
}

Json SettingsRestore::to_json() const {
  Json j = listing.to_json(true);
  // With an unreadable listing the count is not known, and null keeps a reader from taking it for
  // zero.
  if (!listing.ok) j["remaining"] = nullptr;
  j["prior_remaining"] = prior_remaining ? Json(*prior_remaining) : Json();
  Json rs = Json::array();
  for (const OwnershipResult& r : results) rs.push_back(r.to_json());
  j["results"] = std::move(rs);
  return j;
}

// Undoes the selected pending settings one by one, then reads the list again, because only the
// second reading shows what could not be undone. A failed restore does not stop the others; its
// result is kept with theirs.
SettingsRestore restore_temporary_settings(const std::optional<std::string>& owner, bool current_only) {
  SettingsRestore out;
  const std::optional<Json> origin = current_only ? current_origin() : std::nullopt;
  auto selected = [&](const Json& row) {
    if (owner && row.value("owner", std::string()) != *owner) return false;
    return !current_only || (origin && same_origin(row, *origin));
  };
  po::PendingAnswer first = po::COORDINATOR.settings_pending();
  // When only this run's settings matter and none was tried, an unreadable store can hold none of
  // them. The answer is then ok with 0 remaining, so that it does not hold up a quit.
  if (!first.ok && current_only && !OWNED_CHANGE_TRIED) {
    first.ok = true;
    first.remaining = 0;
    out.listing = std::move(first);
    return out;
  }
  if (!first.ok) {
    out.listing = std::move(first);
    return out;
  }
  // Newest first: a later receipt on the same setting recorded the value an
  // earlier one wrote as its original, so undoing it first hands the earlier
  // one back the value it expects to find.
  for (auto row = first.pending.rbegin(); row != first.pending.rend(); ++row)
    if (selected(*row))
      out.results.push_back(restore_temporary_setting(row->value("recovery_id", std::string())));
  po::PendingAnswer after = po::COORDINATOR.settings_pending();
  if (!after.ok) {
    out.listing = std::move(after);
    return out;
  }
  std::vector<Json> mine;
  std::size_t prior = 0;
  // Splits what is left into the caller's rows and a bare count of the rest. With three rows left
  // and one selected, remaining is 1 and prior_remaining is 2; under an owner filter the rest
  // includes other owners' rows. The test reads the row before it is moved.
  for (Json& row : after.pending) (selected(row) ? mine.push_back(std::move(row)) : void(++prior));
  after.pending = std::move(mine);
  after.remaining = after.pending.size();
  out.prior_remaining = prior;
  out.listing = std::move(after);
  return out;
}

po::RecoveryAnswer restore_operation(const std::string& operation_id) {
  return po::COORDINATOR.restore_operation(operation_id, identity_check(), owned_resume(), setting_read(),
                                           setting_write());
}

std::optional<core::StepReport> restore_operation_report(const std::string& operation_id) {
  // An operation lives in this process only: without an owned change tried
  // here, its batch holds none, and the stores need not be read.
  if (!OWNED_CHANGE_TRIED) return std::nullopt;
  const po::RecoveryAnswer a = restore_operation(operation_id);
  // No results means the operation had no process changes to undo, so there is nothing to report.
  if (a.results.empty()) return std::nullopt;
  core::StepReport report;
  report.ok = a.ok;
  report.outcome = a.ok ? core::Outcome::applied : core::Outcome::partial;
  for (const OwnershipResult& r : a.results) {
    const std::string name = r.record.is_object() && r.record.contains("name") && r.record["name"].is_string()
                                 ? " (" + r.record["name"].get<std::string>() + ")"
                                 : std::string();
    // One line per change. A result still pending gives its reason, or "pending" when it has none;
    // a settled one reads like "Process change undone (game.exe)".
    const std::string line =
        r.pending()
            ? core::tagged(po::step_report(r).outcome, "Process change left for review" + name + ": " +
                                                           (r.reason.empty() ? "pending" : r.reason))
            : core::tagged(core::Outcome::applied, "Process change undone" + name);
    if (!report.message.empty()) report.message += "\n";
    report.message += line;
  }
  return report;
}

// Start-up recovery of what earlier runs left behind: suspensions first, then settings. The
// returned count covers resumed suspensions only, and nothing escapes, so a damaged store cannot
// stop the start.
std::size_t resume_orphaned_suspensions() noexcept {
  std::size_t resumed = 0;
  try {
    po::RecoveryAnswer suspensions =
        po::COORDINATOR.recover(identity_check(), owned_resume(), {}, std::nullopt, suspended_check());
    resumed = suspensions.resumed;
    // A count that is absent is taken as 0 here, since an unreadable store already shows through
    // ok being false.
    if (!suspensions.ok || suspensions.remaining.value_or(0) > 0)
      log(Level::warning, "Process recovery remains pending for explicit review");
  } catch (const std::exception& e) {
    log(Level::warning, "Process recovery remains pending for explicit review");
    log(Level::debug, e.what());
  } catch (...) {
    log(Level::warning, "Process recovery remains pending for explicit review");
  }
  // A separate try block, so a failure while recovering suspensions does not keep the settings
  // from being recovered.
  try {
    po::COORDINATOR.recover_settings(identity_check(), setting_read(), setting_write());
  } catch (...) {
    // left for the review; the next start tries again
  }
  return resumed;
}

ControlAnswer issue_confirmation(const std::string& session_id, const Json& pid, const std::string& name,
                                 const std::string& action) {
  const double now = monotonic_s();
  {
    std::lock_guard guard(TOKEN_LOCK);
    // Expired tokens go first, for all sessions, so they take no place under the two limits
    // checked further down.
    std::erase_if(TOKENS, [now](const auto& kv) { return now >= kv.second.monotonic_expires; });
  }
  const std::string session = trimmed(session_id);
  const std::optional<std::uint32_t> p = pid_of(pid);
  if (session.empty() || (action != "pause" && action != "close") || !is_safe_exe_name(name))
    return refusal("invalid_confirmation_scope");
  if (!p) return refusal("invalid_pid");
  Json identity;
  bool already_suspended = false;
  try {
    // Reads the protection rules fresh instead of from the cache, so a rule the user has just
    // added already refuses this confirmation.
    identity = target_identity(*p, name, action, true);
    already_suspended = stopped(*p);
  } catch (const std::exception& e) {
    return refusal(e.what());
  }
  ConfirmationToken record;
  record.identity = identity;
  // Stored in the form consume_confirmation compares against. Keeping the name as the caller wrote
  // it would make differently cased but equal names fail.
  record.identity["name"] = folded(trimmed(name));
  record.session_id = session;
  record.action = action;
  record.issued_at = wall_s();
  record.expires_at = record.issued_at + CONFIRM_TTL_S;
  // The clock is read again rather than reusing `now`, so time spent identifying the process is
  // not taken off the token's life.
  record.monotonic_expires = monotonic_s() + CONFIRM_TTL_S;
  std::string token;
  try {
    token = new_token();
  } catch (const std::exception& e) {
    return refusal(e.what());
  }
  {
    std::lock_guard guard(TOKEN_LOCK);
    // Makes room within the session: while it holds MAX_PENDING_PER_SESSION tokens or more, the
    // one with the lowest sequence is dropped. Usually that is one pass to drop and one to find
    // the count below the limit. Other sessions' tokens are never dropped here.
    for (;;) {
      auto oldest = TOKENS.end();
      std::size_t own = 0;
      for (auto it = TOKENS.begin(); it != TOKENS.end(); ++it) {
        if (it->second.session_id != session) continue;
        ++own;
        if (oldest == TOKENS.end() || it->second.sequence < oldest->second.sequence) oldest = it;
      }
      if (own < MAX_PENDING_PER_SESSION) break;
      TOKENS.erase(oldest);
    }
    // The limit across all sessions is tested after the session's own clean-up, so a session at
    // its own limit can reuse the place it just freed. The token is stored under the same lock, so
    // parallel requests cannot overshoot.
    if (TOKENS.size() >= MAX_PENDING_CONFIRMATIONS) return refusal("too_many_pending_confirmations");
    record.sequence = ++TOKENS_ISSUED;
    TOKENS.emplace(token, record);
  }
  Json warnings = Json::array();
  for (const DisruptionWarning& w : disruption_warnings(name)) warnings.push_back(w);
  return answer({{"ok", true},
                 {"token", token},
                 {"expires_at", record.expires_at},
                 {"create_time", identity.value("create_time", Json())},
                 {"warnings", std::move(warnings)},
                 {"already_suspended", already_suspended}},
                ControlOutcome::done);
}

ControlAnswer pause_for_benchmark(const std::string& session_id, const Json& pid, const std::string& name,
                                  const std::string& token) {
  // The token is spent here, before the pause is tried, so a failed pause needs a new
  // confirmation.
  auto [check, record] = consume_confirmation(token, session_id, pid, name, "pause");
  if (check != TokenCheck::ok)
    return refusal(token_reason(check), ControlOutcome::conflict, {{"paused", false}});
  // The session id travels with the receipt, which lets resume_paused later pick out the pauses of
  // one session. It is removed again from the record in the answer.
  Json metadata = {{"session_id", record.session_id}};
  if (record.identity.contains("create_time")) metadata["create_time"] = record.identity["create_time"];
  metadata["paused_at"] = wall_s();
  OwnershipResult r;
  std::optional<observe::LiveOutcome> suspended;
  try {
    // Acts on the identity saved with the token, not on the pid in the request, so a process that
    // has since taken over the pid is not the one paused.
    r = pause_seen(record.identity, std::string(PAUSE_OWNER), metadata, true, &suspended);
  } catch (const std::exception& e) {
    return refusal(e.what(), ControlOutcome::refused, {{"paused", false}});
  }
  Json body = r.to_json();
  body["record"] = without_session(body.value("record", Json()));
  body["pid"] = pid;
  body["name"] = name;
  // The process behind the token changed under the pause: a conflict.
  const bool conflict = suspended == observe::LiveOutcome::pid_identity_changed;
  return answer(std::move(body), r.ok ? ControlOutcome::done
                                      : (conflict ? ControlOutcome::conflict : ControlOutcome::refused));
}

ControlAnswer graceful_close(const std::string& session_id, const Json& pid, const std::string& name,
                             const std::string& token, double wait_s) {
  auto [check, record] = consume_confirmation(token, session_id, pid, name, "close");
  if (check != TokenCheck::ok)
    return refusal(token_reason(check), ControlOutcome::conflict, {{"closed", false}});
  const Json& identity = record.identity;
  const std::uint32_t target = identity["pid"].get<std::uint32_t>();

  // A paused process is resumed first: a suspended window cannot answer.
  po::PendingAnswer pending = po::COORDINATOR.pending();
  for (const Json& row : pending.pending) {
    if (row.value("owner", std::string()) != PAUSE_OWNER || row.value("pid", Json()) != Json(target))
      continue;
    // A process that could not be resumed is not asked to close, because it would not process the
    // message. The caller gets a conflict, and the receipt stays pending.
    if (resume_owned(row.value("recovery_id", std::string())).pending())
      return refusal("resume_before_close_pending", ControlOutcome::conflict, {{"closed", false}});
  }

  // A reused pid counts as gone too: another process can only have the number once the confirmed
  // one has ended.
  auto gone = [&] {
    const IdentityState s = identity_state(identity);
    return s == IdentityState::gone || s == IdentityState::reused;
  };
  // If the process ended between confirmation and close, the goal is already reached. This is a
  // success with 0 windows signalled.
  if (gone())
    return answer({{"ok", true}, {"closed", true}, {"stayed_open", false}, {"windows_signaled", 0}},
                  ControlOutcome::done);

  const WindowOps ops = window_ops();
  int signaled = 0;
  const observe::LiveActionResult sequence =
      operations(true).use(identity, "close", [&](observe::LiveTarget& held) -> Json {
        for (platform::WindowId w : ops.top_level_windows(target)) {
          Json now;
          try {
            // The identity is read and admitted again before each window, because closing one
            // window may end the process, and a rule may change while the loop runs. Any failure
            // ends the loop but keeps the count of windows already signalled.
            now = held.identity();
          } catch (...) {
            break;  // the process went away after an earlier window closed
          }
          if (!observe::same_identity(identity, now) || !action_allowed(name, "close", true, now).allowed)
            break;
          // Window handles can be reused as well, so the owner is asked once more right before
          // posting. Only a post that succeeded is counted.
          if (ops.owner(w) == target && ops.post_close(w)) ++signaled;
        }
        return Json(true);
      });
  if (!sequence.ok) {
    Json body = {{"ok", false}, {"closed", false}, {"reason", sequence.reason}};
    if (sequence.attempted) body["attempted"] = *sequence.attempted;
    if (!sequence.detail.empty()) body["detail"] = sequence.detail;
    return answer(std::move(body), sequence.outcome == observe::LiveOutcome::pid_identity_changed
                                       ? ControlOutcome::conflict
                                       : ControlOutcome::refused);
  }
  // Without a delivered request there is nothing to wait for, so this is a refusal rather than
  // "stayed_open".
  if (signaled == 0)
    return refusal("no_verified_top_level_window", ControlOutcome::refused, {{"closed", false}});

  // Limits the wait to between 0 and CLOSE_WAIT_MAX_S. A negative wait becomes 0, which still
  // leaves one look at the process in the loop below.
  const double wait = std::min(CLOSE_WAIT_MAX_S, std::max(0.0, wait_s));
  const std::int64_t deadline = pf::clock().monotonic_ns() + static_cast<std::int64_t>(wait * 1e9);
  while (true) {
    // Checked before the deadline, so a process that ends during the last sleep is still reported
    // as closed.
    if (gone())
      return answer({{"ok", true}, {"closed", true}, {"stayed_open", false}, {"windows_signaled", signaled}},
                    ControlOutcome::done);
    const std::int64_t now = pf::clock().monotonic_ns();
    if (now >= deadline) break;
    // The sleep is cut at the deadline: with 0.1 s left and a longer poll interval, it lasts 0.1 s
    // and the next pass ends the loop.
    pf::clock().sleep_until_ns(std::min(deadline, now + static_cast<std::int64_t>(CLOSE_POLL_S * 1e9)));
  }
  // An app that stays open is a finished request, not a failure: ok is true, closed is false, and
  // nothing here forces the process to end.
  return answer({{"ok", true},
                 {"closed", false},
                 {"stayed_open", true},
                 {"windows_signaled", signaled},
                 {"reason", "stayed_open"},
                 {"detail", "The app stayed open. Continue with it running or cancel the benchmark."}},
                ControlOutcome::done);
}

Json PausedResume::to_json() const {
  Json rows = Json::array();
  for (const Json& r : pending) rows.push_back(r);
  return {{"ok", ok},
          {"resumed", resumed},
          {"remaining", remaining ? Json(*remaining) : Json()},
          {"prior_remaining", prior_remaining},
          {"pending", std::move(rows)}};
}

// Resumes the selected pauses and then lists again to see what is left. Only rows owned by
// PAUSE_OWNER take part; a session id narrows them to that session, and current_only to receipts
// whose origin is this very process.
PausedResume resume_paused(const std::optional<std::string>& session_id, bool current_only) {
  PausedResume out;
  const std::optional<Json> origin = current_only ? current_origin() : std::nullopt;
  auto selected = [&](const Json& row) {
    if (row.value("owner", std::string()) != PAUSE_OWNER) return false;
    if (session_id && row.value("session_id", Json()) != Json(*session_id)) return false;
    return !current_only || (origin && same_origin(row, *origin));
  };
  po::PendingAnswer first = po::COORDINATOR.pending();
  for (const Json& row : first.pending)
    if (selected(row) && resume_owned(row.value("recovery_id", std::string())).resumed.value_or(false))
      ++out.resumed;
  po::PendingAnswer after = po::COORDINATOR.pending();
  // Success depends on the second listing, not on each resume. An unreadable store is accepted
  // only when this run's pauses alone are asked for and no owned change was tried; remaining is
  // then 0, and otherwise it stays unset.
  out.ok = after.ok || (current_only && !OWNED_CHANGE_TRIED);
  if (!after.ok) {
    if (out.ok) out.remaining = 0;
    return out;
  }
  for (const Json& row : after.pending) {
    // Pauses outside the selection, from another session or run, are only counted. Receipts of
    // other owners appear in neither figure.
    if (selected(row))
      out.pending.push_back(without_session(row));
    else if (row.value("owner", std::string()) == PAUSE_OWNER)
      ++out.prior_remaining;
  }
  out.remaining = out.pending.size();
  return out;
}

Json paused_status() {
  po::PendingAnswer a = po::COORDINATOR.pending();
  Json rows = Json::array();
  for (const Json& row : a.pending)
    if (row.value("owner", std::string()) == PAUSE_OWNER) rows.push_back(without_session(row));
  // Taken before the rows are moved into the answer, since the moved-from array could no longer
  // give the count.
  const std::size_t n = rows.size();
  return {{"ok", a.ok},
          {"paused", std::move(rows)},
          {"reason", a.reason},
          {"remaining", a.ok ? Json(n) : Json()}};
}

std::vector<Json> list_paused() {
  const Json status = paused_status();
  return status["paused"].get<std::vector<Json>>();
}

bool suspend_process(std::uint32_t pid, const Json& identity) {
  // The identity has to belong to the pid passed beside it. A mismatch, or an identity that is not
  // an object, answers false before any process is opened.
  if (!identity.is_object() || identity.value("pid", Json()) != Json(pid)) return false;
  return perform_live(identity, "suspend").ok;
}

bool resume_process(std::uint32_t pid, const Json& identity) {
  if (!identity.is_object() || identity.value("pid", Json()) != Json(pid)) return false;
  // Owned, so admission is skipped; this is meant only for undoing a suspension the system made
  // itself.
  return perform_live(identity, "resume", Json(), false, true).ok;
}

process_recovery::ProcessRecovery& recovery_review() {
  // Built on the first call and kept until the program ends, so all callers share one review over
  // the same coordinator. The language makes this first construction thread-safe.
  static process_recovery::ProcessRecovery review(
      po::COORDINATOR, process_recovery::review_identity, identity_check(), [] { return origin_identity(); },
      owned_resume(), setting_read(), setting_write(),
      [](const Json& row) {
        // Receipts are judged here by pid and creation time, so a pid now held by a later process
        // reads as reused instead of matching.
        return pid_identity_state(row.value("pid", Json()), row.value("create_time", Json()));
      });
  return review;
}

// Last resume on the way out. Exceptions stop here because the function is noexcept, and one that
// escaped would end the program in the middle of its shutdown.
void shutdown_resume() noexcept {
  try {
    const PausedResume r = resume_paused();
    if (r.resumed > 0)
      log(Level::info, "Shutdown resume: un-froze " + std::to_string(r.resumed) + " paused app(s)");
  } catch (...) {
    // receipts it cannot settle wait for the next start
  }
}

}  // namespace tavrin::process::process_control
