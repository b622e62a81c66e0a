/*
 * Lets a user settle saved process receipts in two steps. A status call lists the pending
 * receipts; issuing then examines one, decides whether it is to be restored, cleaned up or
 * retired, and returns a random token tied to the session, kind, ID, exact row and live target.
 * Applying spends that token, repeats the checks against fresh data and only then calls the
 * coordinator, which does the actual work. Issuing and applying share the grant table under one
 * lock and turn standard exceptions into failed answers with a reason.
 */
#include "process/process_recovery.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <utility>

#include "core/base64.h"
#include "core/text.h"
#include "observe/proc_snapshot.h"
#include "observe/process_identity.h"
#include "process/process_control.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/random.h"

namespace tavrin::process::process_recovery {

namespace {

namespace pf = tavrin::platform;
namespace po = process_ownership;
using observe::IdentityState;

// The text becomes the reason or error entry returned to the caller, so write each message for the
// person reading the panel.
class Refused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

bool gone_or_reused(IdentityState s) { return s == IdentityState::gone || s == IdentityState::reused; }

// An absent key reads as null, so comparisons such as field(row, "cleanup_only") == true are
// simply false instead of throwing.
Json field(const Json& row, const char* key) {
  auto it = row.find(key);
  return it == row.end() ? Json() : *it;
}

// Presence of the key decides: a row whose operation_id is null is not legacy.
bool legacy_row(const Json& row) { return !row.contains("operation_id"); }

std::string folded(const std::string& s) { return core::text::casefold(s).value_or(core::text::lower(s)); }

std::string new_grant_token() {
  // A short read is refused, so a token is never built from fewer than 32 random bytes.
  const std::vector<std::uint8_t> bytes = pf::random().bytes(32);
  if (bytes.size() != 32) throw Refused("secure_random_unavailable");
  return core::base64url_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

// Reads the identity by handle, then the process listing, then the identity again. If pid 40 ends
// and is reused in between, the two handle readings differ and the call throws instead of mixing
// two processes.
Json review_identity(const Json& pid) {
  observe::LiveOperations ops = process_control::operations();
  Json first = ops.identify(pid);
  // A legacy row saved the listing's float creation time; the handle's own
  // reading may round or lag differently, so the listing's is the one shown.
  const observe::proc_snapshot::ProcessSnapshot listing = observe::proc_snapshot::snapshot();
  if (!listing.ok || !listing.processes)
    throw observe::LiveProcessError(listing.reason.value_or("process_listing_unavailable"));
  const std::uint32_t n = first["pid"].get<std::uint32_t>();
  auto row = std::find_if(listing.processes->begin(), listing.processes->end(),
                          [n](const observe::proc_snapshot::ProcessRecord& r) { return r.pid == n; });
  if (row == listing.processes->end()) throw observe::ProcessGone("process_gone");
  if (!row->create_time) throw observe::LiveProcessError("process_identity_unavailable");
  const Json again = ops.identify(pid);
  if (!observe::same_identity(first, again)) throw std::invalid_argument("pid_identity_changed");
  // Replaced only after the comparison, so that both sides of it hold the handle's own reading.
  first["create_time"] = *row->create_time;
  return first;
}

// Once the coordinator has answered, its result is passed on whole, even when it failed; the other
// two forms cover a refusal and a freshly issued token.
Json ReviewAnswer::to_json() const {
  if (result) return result->to_json();
  if (!ok) return {{"ok", false}, {"reason", reason}};
  return {{"ok", true}, {"token", token}, {"warning", warning}, {"mode", mode}};
}

Json ReviewStatus::to_json() const {
  return {{"ok", ok},
          {"pending", pending},
          {"remaining", remaining ? Json(*remaining) : Json()},
          {"errors", errors},
          {"retired_count", retired_count}};
}

// Without a clock, monotonic seconds are used (2500000000 ns gives 2.5), so a change of the system
// time cannot lengthen or shorten a grant. A supplied clock must count in seconds too.
ProcessRecovery::ProcessRecovery(po::ProcessOwnership& coordinator, Identify identify,
                                 po::IdentityCheck identity_state, Origin origin, po::NativeCall resume,
                                 po::ReadSetting read, po::WriteSetting write, LegacyState legacy_state,
                                 Clock clock)
    : coordinator_(coordinator),
      identify_(std::move(identify)),
      identity_state_(std::move(identity_state)),
      origin_(std::move(origin)),
      resume_(std::move(resume)),
      read_(std::move(read)),
      write_(std::move(write)),
      legacy_state_(std::move(legacy_state)),
      clock_(clock ? std::move(clock)
                   : Clock([] { return static_cast<double>(pf::clock().monotonic_ns()) / 1e9; })) {}

po::PendingAnswer ProcessRecovery::snapshot(const std::string& kind) {
  // Must come first: the choice below would treat any unknown kind as a setting.
  if (kind != "suspension" && kind != "setting") throw Refused("Unknown process recovery kind");
  po::PendingAnswer a = kind == "suspension" ? coordinator_.pending() : coordinator_.settings_pending();
  if (!a.ok) throw Refused("Protected process recovery records are unavailable");
  return a;
}

Json ProcessRecovery::find(const std::string& kind, const Json& recovery_id) {
  // The type is tested before get_ref, which throws on a non-string. Accepted IDs are 1 to 256
  // bytes long.
  if (!recovery_id.is_string() || recovery_id.get_ref<const std::string&>().empty() ||
      recovery_id.get_ref<const std::string&>().size() > 256)
    throw Refused("A saved recovery ID is required");
  const po::PendingAnswer a = snapshot(kind);
  Json found;
  int matches = 0;
  for (const Json& row : a.pending)
    if (field(row, "recovery_id") == recovery_id) {
      found = row;
      ++matches;
    }
  // Zero matches means the receipt has gone, two or more that the ID is ambiguous; neither case
  // may pick a row.
  if (matches != 1) throw Refused("The recovery record changed; refresh the panel");
  return found;
}

// A receipt made by another run may be handled only once that run has ended, since it could still
// act on the receipt itself. Rows without a valid origin pass, because there is nothing to check
// them against.
void ProcessRecovery::origin_allowed(const Json& row) {
  const Json origin = field(row, "origin");
  if (!observe::valid_identity(origin)) return;
  try {
    if (observe::same_identity(origin_(), origin)) return;
  } catch (...) {
    // the running program cannot be told: the origin must prove itself ended
  }
  // Any state other than gone or reused, including one that cannot be determined, refuses.
  if (!gone_or_reused(identity_state_(origin)))
    throw Refused("The originating Tavrin is still running or cannot be verified");
}

ReviewStatus ProcessRecovery::status() {
  ReviewStatus out;
  std::optional<Json> me;
  try {
    // If this fails, no row is reported as active_owned; the listing itself goes on.
    me = origin_();
  } catch (...) {
  }
  for (const std::string kind : {"suspension", "setting"}) {
    // Each kind is read separately: when one store fails, the rows of the other are still listed,
    // but ok is false.
    try {
      const po::PendingAnswer a = snapshot(kind);
      out.retired_count += a.retired_count;
      for (const Json& row : a.pending) {
        const bool valid = po::ProcessOwnership::valid_receipt(kind, row);
        const bool cleanup = field(row, "cleanup_only") == true;
        const bool requested = field(row, "recovery_requested") == true;
        const bool own =
            me && observe::valid_identity(field(row, "origin")) && observe::same_identity(*me, row["origin"]);
        // Only these fields leave the receipt, and absent ones appear as null.
        Json r;
        for (const char* k : {"recovery_id", "name", "pid", "revision", "phase", "owner", "property",
                              "confirmation_required", "cleanup_only", "recovery_requested"})
          r[k] = field(row, k);
        r["kind"] = kind;
        // True for a change this running program made that is in force and has no cleanup or
        // recovery outstanding.
        r["active_owned"] = valid && field(row, "phase") == "applied" && !cleanup && !requested && own;
        // Matches the refusal in issue_locked: a malformed row can get a token only if it is a
        // legacy suspension.
        r["manual_review_only"] = !valid && !(kind == "suspension" && legacy_row(row));
        out.pending.push_back(std::move(r));
      }
    } catch (const std::exception& e) {
      out.errors.emplace_back(e.what());
    }
  }
  out.ok = out.errors.empty();
  // Left empty after an error, as the count would then be partial.
  if (out.ok) out.remaining = out.pending.size();
  return out;
}

ReviewAnswer ProcessRecovery::issue(const std::string& session, const std::string& kind,
                                    const Json& recovery_id) {
  std::lock_guard guard(mu_);
  try {
    return issue_locked(session, kind, recovery_id);
  } catch (const std::exception& e) {
    ReviewAnswer a;
    a.reason = e.what();
    return a;
  }
}

ReviewAnswer ProcessRecovery::issue_locked(const std::string& session, const std::string& kind,
                                           const Json& recovery_id) {
  if (session.empty()) throw Refused("A UI session is required");
  const Json row = find(kind, recovery_id);
  origin_allowed(row);
  const bool valid = po::ProcessOwnership::valid_receipt(kind, row);
  const bool legacy = kind == "suspension" && legacy_row(row);
  if (!valid && !legacy) throw Refused("This malformed record requires manual recovery review");

  std::string mode;
  std::optional<Json> target;
  // Tested first because the undo is already done, so the process need not be looked at.
  if (field(row, "cleanup_only") == true) {
    mode = "cleanup";
  } else if (!legacy && observe::valid_identity(row)) {
    const IdentityState s = identity_state_(row);
    if (gone_or_reused(s)) {
      mode = "cleanup";
    } else if (s == IdentityState::same) {
      // The pid may have been reused since the state check, so the identity just read is compared
      // with the saved one before it becomes the target.
      target = identify_(field(row, "pid"));
      if (!observe::same_identity(row, *target)) throw Refused("The saved process instance changed");
      mode = "restore";
    } else {
      throw Refused("The exact saved process is unavailable");
    }
  } else if (legacy) {
    const IdentityState s = legacy_state_(row);
    if (gone_or_reused(s)) {
      mode = "retire_legacy";
    } else if (s == IdentityState::same) {
      target = identify_(field(row, "pid"));
      const Json wanted = field(row, "create_time");
      const Json live = field(*target, "create_time");
      // Times must be equal as doubles with no tolerance: 100.25 does not match 100.26. Only the
      // saved name is folded, so identify_ must supply its name already folded.
      const bool exact = wanted.is_number() && std::isfinite(wanted.get<double>()) && live.is_number() &&
                         live.get<double>() == wanted.get<double>() && field(row, "name").is_string() &&
                         folded(row["name"].get<std::string>()) == field(*target, "name");
      if (!exact) throw Refused("Legacy process identity does not exactly match");
      mode = "restore";
    } else {
      throw Refused("Legacy process identity cannot be verified");
    }
  } else {
    throw Refused("This malformed record requires manual recovery review");
  }

  const double now = clock_();
  // Expired grants are dropped before counting, so they cannot block new ones. A grant expiring
  // exactly now counts as expired, as it does in apply_locked.
  std::erase_if(grants_, [now](const auto& kv) { return kv.second.expires <= now; });
  if (grants_.size() >= MAX_RECOVERY_GRANTS)
    throw Refused("Too many pending confirmations; wait and refresh");
  std::string token = new_grant_token();
  // The whole row and target are kept, so that apply_locked can tell whether what the user
  // confirmed is still what is there.
  grants_[token] =
      Grant{session, kind, recovery_id.get<std::string>(), row, target, mode, now + RECOVERY_CONFIRM_TTL_S};

  ReviewAnswer a;
  a.ok = true;
  a.token = std::move(token);
  a.mode = mode;
  if (mode != "restore")
    a.warning = "Remove the completed or stale recovery receipt without changing a running app.";
  else if (kind == "suspension" && field(row, "confirmation_required") == true)
    a.warning =
        "Restore this saved process change? An uncertain earlier resume may also have changed another "
        "tool\u2019s suspension. Close any other process-management tool before continuing.";
  else
    a.warning = "Restore the process state Tavrin recorded? Any newer external setting will be preserved.";
  return a;
}

ReviewAnswer ProcessRecovery::apply(const std::string& session, const std::string& kind,
                                    const Json& recovery_id, const Json& token) {
  std::lock_guard guard(mu_);
  try {
    return apply_locked(session, kind, recovery_id, token);
  } catch (const std::exception& e) {
    ReviewAnswer a;
    a.reason = e.what();
    return a;
  }
}

ReviewAnswer ProcessRecovery::apply_locked(const std::string& session, const std::string& kind,
                                           const Json& recovery_id, const Json& token) {
  if (!token.is_string()) throw Refused("A fresh confirmation is required");
  auto it = grants_.find(token.get<std::string>());
  std::optional<Grant> grant;
  if (it != grants_.end()) {
    grant = std::move(it->second);
    grants_.erase(it);  // spent whatever follows
  }
  // The missing grant is tested first, which makes the later dereferences valid. Unknown, expired
  // and mismatched tokens all get the same message.
  if (!grant || grant->expires <= clock_() || grant->session != session || grant->kind != kind ||
      Json(grant->recovery_id) != recovery_id)
    throw Refused("The confirmation expired or changed; confirm again");
  const Json row = find(kind, recovery_id);
  // The whole row is compared, so a change to any field, such as phase or revision, voids the
  // confirmation.
  if (row != grant->row) throw Refused("The recovery receipt changed; refresh and confirm again");
  origin_allowed(row);
  // A restore must find the same live process again, and a cleanup based on a vanished process
  // must prove that again. A cleanup_only row needs neither, and for retire_legacy the state check
  // is handed to the coordinator below.
  if (grant->target) {
    Json now;
    try {
      now = identify_(field(row, "pid"));
    } catch (...) {
      throw Refused("The confirmed process instance changed");
    }
    if (!observe::same_identity(*grant->target, now)) throw Refused("The confirmed process instance changed");
  } else if (grant->mode == "cleanup" && field(row, "cleanup_only") != true) {
    if (!gone_or_reused(identity_state_(row)))
      throw Refused("The saved process state is no longer proved stale");
  }

  ReviewAnswer a;
  const std::string id = grant->recovery_id;
  const Json revision = field(grant->row, "revision");
  if (grant->mode == "retire_legacy") {
    a.result = coordinator_.retire_legacy(id, legacy_state_, true);
  } else if (kind == "suspension") {
    // Cleanup takes this path too, with confirmed_identity empty because its grant has no target.
    po::ResumeOptions options;
    options.confirmed = true;
    options.confirmed_identity = grant->target;
    try {
      options.origin = origin_();
    } catch (...) {
    }
    // A receipt without a revision leaves the option unset instead of passing a null to compare
    // with.
    if (!revision.is_null()) options.expected_revision = revision;
    a.result = coordinator_.resume(id, identity_state_, resume_, options);
  } else {
    a.result =
        coordinator_.restore_setting(id, identity_state_, read_, write_, true,
                                     revision.is_null() ? std::nullopt : std::optional<Json>(revision));
  }
  a.ok = a.result->ok;
  a.reason = a.result->reason;
  return a;
}

}  // namespace tavrin::process::process_recovery
