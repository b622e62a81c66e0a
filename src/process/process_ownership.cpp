#include "process/process_ownership.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <utility>

#include "core/feature_journal.h"
#include "core/json_text.h"
#include "observe/process_identity.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/random.h"

namespace tavrin::process::process_ownership {

namespace pf = tavrin::platform;
using suspend_store::OperationStore;
using suspend_store::StoreError;

ProcessOwnership COORDINATOR;

namespace {

// Reasons of the coordinator's answers.
namespace why {
constexpr const char* unsupported_setting = "Unsupported or unreadable process setting";
constexpr const char* bounded_owner = "A bounded process operation owner is required";
constexpr const char* unknown_owner = "Unknown suspension owner";
constexpr const char* ownership_changed = "Recovery ownership changed";
constexpr const char* not_suspended = "Native suspension was not attempted";
constexpr const char* suspend_uncertain = "Suspension did not report verified success";
constexpr const char* applied_failed = "Applied receipt failed: ";
constexpr const char* revision_changed = "Recovery receipt revision changed";
constexpr const char* live_missing = "Known live suspension receipt is missing";
constexpr const char* identity_changed = "Confirmed exact process identity changed";
constexpr const char* needs_review = "Legacy or uncertain process ownership needs explicit recovery review";
constexpr const char* malformed = "Malformed phased receipt";
constexpr const char* legacy_target = "Confirmed target does not match legacy receipt";
constexpr const char* legacy_time =
    "Legacy creation time does not exactly match the fresh process observation";
constexpr const char* identity_unavailable = "Exact target identity is unavailable";
constexpr const char* resume_uncertain_intent = "Resume intent or previous native operation is uncertain";
constexpr const char* resume_not_attempted = "Native resume was not attempted";
constexpr const char* resume_uncertain = "Native resume did not report verified success";
constexpr const char* lifetime_missing = "Known current-lifetime process ownership receipt is missing";
constexpr const char* not_source = "This is not a source legacy receipt";
constexpr const char* retire_review = "Legacy receipt retirement needs explicit review";
constexpr const char* legacy_alive = "Legacy target is alive or cannot be verified";
constexpr const char* origin_alive = "The originating Tavrin process is alive or cannot be verified";
constexpr const char* multiple_owners = "Multiple owners need settings recovery";
constexpr const char* prior_unresolved = "Prior settings recovery is unresolved";
constexpr const char* restore_requested = "Settings restoration has already been requested";
constexpr const char* changed_outside = "The process setting changed outside Tavrin";
constexpr const char* changed_saving = "Setting changed while saving its receipt";
constexpr const char* write_not_attempted = "Native setting write was not attempted";
constexpr const char* write_uncertain = "Setting write did not report verified success";
constexpr const char* applied_not_verified = "Applied setting did not verify";
constexpr const char* setting_live_missing = "Known live setting receipt is missing";
constexpr const char* no_original = "No verified settings original";
constexpr const char* external_preserved = "External change preserved";
constexpr const char* target_unavailable = "Exact target identity unavailable";
constexpr const char* setting_uncertain = "Prior setting operation is uncertain";
constexpr const char* changed_restoring = "Setting changed while saving restore intent";
constexpr const char* held_handle_preserved = "External change preserved by held-handle comparison";
constexpr const char* restore_not_attempted = "Native setting restoration was not attempted";
constexpr const char* restore_not_verified = "Setting restoration did not verify";
constexpr const char* settings_owner_alive = "Settings owner still alive or unknown";
}  // namespace why

const std::set<std::string>& phases() {
  static const std::set<std::string> p = {"prepared", "applied", "resuming", "completed", "superseded"};
  return p;
}

bool is_hex32(const Json& v) {
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string phase_of(const Json& row) {
  return row.is_object() && row.contains("phase") && row["phase"].is_string()
             ? row["phase"].get<std::string>()
             : std::string();
}

std::int64_t revision_of(const Json& row) {
  return row.is_object() && row.contains("revision") && row["revision"].is_number_integer()
             ? row["revision"].get<std::int64_t>()
             : 0;
}

std::string id_of(const Json& row) {
  return row.is_object() && row.contains("operation_id") && row["operation_id"].is_string()
             ? row["operation_id"].get<std::string>()
             : std::string();
}

// The exact identity a receipt names.
Json identity_of(const Json& row) {
  Json id = Json::object();
  for (const char* k : {"pid", "name", "create_ticks"})
    if (row.is_object() && row.contains(k)) id[k] = row[k];
  return id;
}

bool gone_or_reused(IdentityState s) { return s == IdentityState::gone || s == IdentityState::reused; }

std::string folded(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string new_operation_id() {
  unsigned char bytes[16];
  pf::WinError rc = pf::random().gen_random(bytes, sizeof bytes);
  if (rc != 0) throw std::runtime_error("Random operation identity unavailable");
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // variant
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

OwnershipResult answer(bool ok, OwnershipState state, std::string reason, const Json& record = Json()) {
  OwnershipResult r;
  r.ok = ok;
  r.state = state;
  r.reason = std::move(reason);
  r.record = record;
  if (record.is_object()) r.operation_id = receipt_key(record);
  return r;
}

const Json* find_one(const std::vector<Json>& rows, const std::string& key, Json& holder) {
  const Json* found = nullptr;
  for (const Json& r : rows) {
    if (receipt_key(r) != key) continue;
    if (found) throw StoreError(suspend_store::text::duplicate);
    found = &r;
  }
  if (!found) return nullptr;
  holder = *found;
  return &holder;
}

bool same_target(const Json& a, const Json& b) {
  return observe::same_identity(identity_of(a), identity_of(b));
}

bool revision_matches(const std::optional<Json>& expected, const Json* row) {
  if (!expected) return true;
  if (!expected->is_number_integer() || expected->get<std::int64_t>() < 1) return false;
  return row && row->contains("revision") && (*row)["revision"].is_number_integer() &&
         (*row)["revision"].get<std::int64_t>() == expected->get<std::int64_t>();
}

}  // namespace

// --- small types -------------------------------------------------------------

std::string_view to_string(NativeResult result) {
  switch (result) {
    case NativeResult::verified:
      return "verified";
    case NativeResult::not_attempted:
      return "not_attempted";
    case NativeResult::uncertain:
      break;
  }
  return "uncertain";
}

NativeResult from_live(const observe::LiveActionResult& result) {
  if (result.ok) return result.attempted == false ? NativeResult::uncertain : NativeResult::verified;
  if (result.attempted.has_value() && !*result.attempted) return NativeResult::not_attempted;
  return NativeResult::uncertain;
}

std::string_view to_string(OwnershipState state) {
  switch (state) {
    case OwnershipState::applied:
      return "applied";
    case OwnershipState::complete:
      return "complete";
    case OwnershipState::skipped:
      return "skipped";
    case OwnershipState::superseded:
      return "superseded";
    case OwnershipState::recovery_pending:
      return "recovery_pending";
    case OwnershipState::confirmation_required:
      return "confirmation_required";
    case OwnershipState::cleanup_pending:
      break;
  }
  return "cleanup_pending";
}

bool OwnershipResult::pending() const {
  return state != OwnershipState::complete && state != OwnershipState::skipped &&
         state != OwnershipState::superseded;
}

Json OwnershipResult::to_json() const {
  Json j = Json::object();
  j["ok"] = ok;
  j["state"] = std::string(to_string(state));
  j["reason"] = reason;
  j["operation_id"] = operation_id ? Json(*operation_id) : Json();
  j["pending"] = pending();
  j["record"] = record;
  if (paused) j["paused"] = *paused == Paused::unknown ? Json() : Json(*paused == Paused::yes);
  if (resumed) j["resumed"] = *resumed;
  return j;
}

core::StepReport step_report(const OwnershipResult& result) {
  using core::Outcome;
  Outcome o = Outcome::failed;
  switch (result.state) {
    case OwnershipState::applied:
      o = Outcome::applied;
      break;
    case OwnershipState::complete:
      o = result.ok ? Outcome::applied : Outcome::failed;
      break;
    case OwnershipState::skipped:
      o = result.ok ? Outcome::skipped : Outcome::failed;
      break;
    case OwnershipState::superseded:
      o = Outcome::changed_outside;
      break;
    case OwnershipState::recovery_pending:
      o = Outcome::unverified;
      break;
    case OwnershipState::confirmation_required:
      o = Outcome::kept;
      break;
    case OwnershipState::cleanup_pending:
      o = Outcome::partial;
      break;
  }
  std::string text = result.reason.empty() ? std::string(to_string(result.state)) : result.reason;
  return core::StepReport::line(o, text, result.ok);
}

Json PendingAnswer::to_json(bool settings) const {
  Json j = Json::object();
  j["ok"] = ok;
  j["pending"] = Json(pending);
  j["remaining"] = remaining ? Json(*remaining) : Json();
  if (!ok) j["reason"] = reason;
  if (settings && ok) {
    j["superseded"] = Json(superseded);
    j["retired_count"] = retired_count;
    j["archived_retired_count"] = archived_retired_count;
  }
  return j;
}

Json setting_value(std::string_view property, const Json& value) {
  if (property == "priority") {
    static const std::set<std::int64_t> classes = {32, 64, 128, 256, 16384, 32768};
    if (value.is_number_integer() && classes.count(value.get<std::int64_t>()))
      return Json(value.get<std::int64_t>());
  } else if (property == "affinity") {
    if (value.is_array() && !value.empty()) {
      std::set<std::int64_t> cpus;
      for (const Json& v : value) {
        if (!v.is_number_integer() || v.get<std::int64_t>() < 0 || v.get<std::int64_t>() > 65535)
          throw std::invalid_argument(why::unsupported_setting);
        cpus.insert(v.get<std::int64_t>());
      }
      return Json(std::vector<std::int64_t>(cpus.begin(), cpus.end()));
    }
  }
  throw std::invalid_argument(why::unsupported_setting);
}

std::string receipt_key(const Json& row) {
  if (row.is_object() && row.contains("operation_id") && row["operation_id"].is_string())
    return row["operation_id"].get<std::string>();
  if (row.is_object() && row.contains("legacy_receipt_id") && row["legacy_receipt_id"].is_string())
    return row["legacy_receipt_id"].get<std::string>();
  core::JsonWriteOptions o;
  o.sort_keys = true;
  o.allow_nan = false;
  core::JsonWriteResult r = core::dump_json(row, o);
  return std::string(suspend_store::LEGACY_PREFIX) +
         core::feature_journal::sha256_hex(r.ok ? r.text : row.dump());
}

bool ProcessOwnership::valid_receipt(std::string_view kind, const Json& row) {
  if (kind != "suspension" && kind != "setting") return false;
  if (!row.is_object()) return false;
  if (!observe::valid_identity(identity_of(row)) || !row.contains("origin") ||
      !observe::valid_identity(row["origin"]))
    return false;
  if (!row.contains("receipt_version") || !row["receipt_version"].is_number_integer() ||
      row["receipt_version"].get<std::int64_t>() != suspend_store::RECEIPT_VERSION)
    return false;
  if (row.value("kind", Json()) != kind) return false;
  if (!is_hex32(row.value("operation_id", Json()))) return false;
  if (!row.contains("revision") || !row["revision"].is_number_integer() ||
      row["revision"].get<std::int64_t>() < 1)
    return false;
  if (!row.contains("owner") || !row["owner"].is_string() || row["owner"].get<std::string>().empty())
    return false;
  if (!phases().count(phase_of(row))) return false;
  if (kind == "setting") {
    if (!row.contains("property") || !row["property"].is_string()) return false;
    const std::string property = row["property"].get<std::string>();
    try {
      setting_value(property, row.value("original", Json()));
      setting_value(property, row.value("expected", Json()));
      if (row.contains("previous_expected")) setting_value(property, row["previous_expected"]);
    } catch (const std::invalid_argument&) {
      return false;
    }
  }
  return true;
}

// --- the coordinator -----------------------------------------------------------

ProcessOwnership::ProcessOwnership()
    : suspensions_(suspend_store::SUSPENSION_FILE), settings_(suspend_store::SETTINGS_FILE) {}

ProcessOwnership::ProcessOwnership(OperationStore suspensions, OperationStore settings)
    : suspensions_(std::move(suspensions)), settings_(std::move(settings)) {}

void ProcessOwnership::forget(const std::string& id) {
  completed_.erase(id);
  live_applied_.erase(id);
  live_settings_.erase(id);
  recovery_requested_.erase(id);
}

Json ProcessOwnership::new_receipt(const Json& identity, const std::string& owner, const Json& origin,
                                   const std::string& kind, const Json& fields) const {
  if (owner.empty() || owner.size() > 64) throw std::invalid_argument(why::bounded_owner);
  Json r = observe::exact_identity(identity);
  r["origin"] = observe::exact_identity(origin);
  r["receipt_version"] = suspend_store::RECEIPT_VERSION;
  r["kind"] = kind;
  r["owner"] = owner;
  r["operation_id"] = new_operation_id();
  r["revision"] = 1;
  r["phase"] = "prepared";
  r["recovery_requested"] = false;
  for (auto it = fields.begin(); it != fields.end(); ++it) r[it.key()] = it.value();
  return r;
}

OwnershipResult ProcessOwnership::failed_change(OperationStore& store, const Json& receipt,
                                                bool native_called, bool existed, const std::string& error) {
  if (receipt.is_object() && !native_called && !existed) {
    try {
      const std::string id = id_of(receipt);
      bool saved = false;
      for (const Json& r : store.phase_entries())
        if (id_of(r) == id) saved = true;
      if (!saved) return answer(false, OwnershipState::skipped, error);
    } catch (const std::exception&) {
      // The store cannot show that nothing was saved.
    }
  }
  return answer(false, OwnershipState::recovery_pending, error, receipt);
}

OwnershipResult ProcessOwnership::cleanup(OperationStore& store, const Json& row) {
  const std::string id = receipt_key(row);
  completed_[id] = row;
  try {
    Json holder;
    const Json* stored = find_one(store.phase_entries(), id, holder);
    if (!stored) {
      forget(id);
      return answer(true, OwnershipState::complete, "", row);
    }
    const std::string kind = store.suspensions() ? "suspension" : "setting";
    if (!valid_receipt(kind, *stored) || !same_target(*stored, row)) throw StoreError(why::ownership_changed);
    Json current = *stored;
    if (phase_of(current) != "completed")
      current = store.update(id, revision_of(current), Json{{"phase", "completed"}});
    store.remove(id, revision_of(current));
    forget(id);
    return answer(true, OwnershipState::complete, "", current);
  } catch (const std::exception& e) {
    return answer(false, OwnershipState::cleanup_pending, e.what(), row);
  }
}

OwnershipResult ProcessOwnership::supersede(const Json& row, bool ok, const std::string& reason) {
  Json updated = settings_.update(id_of(row), revision_of(row), Json{{"phase", "superseded"}});
  live_settings_.erase(id_of(row));
  recovery_requested_.erase(id_of(row));
  return answer(ok, OwnershipState::superseded, reason, updated);
}

OwnershipResult ProcessOwnership::pause(const Json& identity, const std::string& owner,
                                        const NativeCall& suspend, const NativeCall& resume,
                                        const Json& origin, const Json& metadata) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  Json receipt;
  try {
    if (owner != "game_mode" && owner != "benchmark_pause") throw std::invalid_argument(why::unknown_owner);
    Json fields = Json::object();
    if (metadata.is_object())
      for (const char* k : {"session_id", "create_time", "paused_at"})
        if (metadata.contains(k)) fields[k] = metadata[k];
    receipt = new_receipt(identity, owner, origin, "suspension", fields);
    const Json pid = receipt["pid"];
    suspensions_.create(
        receipt, [pid](const Json& row) { return row.is_object() && row.value("pid", Json()) == pid; });
  } catch (const std::exception& e) {
    OwnershipResult r = failed_change(suspensions_, receipt, false, false, e.what());
    r.paused = Paused::no;
    return r;
  }
  const std::string id = id_of(receipt);
  try {
    const NativeResult done = suspend(Json(receipt));
    if (done == NativeResult::not_attempted) {
      OwnershipResult r = cleanup(suspensions_, receipt);
      r.ok = false;
      r.reason = why::not_suspended;
      r.paused = Paused::no;
      return r;
    }
    if (done == NativeResult::uncertain) {
      OwnershipResult r = answer(false, OwnershipState::recovery_pending, why::suspend_uncertain, receipt);
      r.paused = Paused::unknown;
      return r;
    }
    live_applied_.insert(id);
    Json applied;
    try {
      applied = suspensions_.update(id, revision_of(receipt), Json{{"phase", "applied"}});
    } catch (const std::exception& e) {
      // The process is suspended but that fact is not saved: undo it at once.
      ResumeOptions o;
      OwnershipResult back = resume_locked(
          id, [](const Json&) { return IdentityState::same; }, resume, o);
      OwnershipResult r = answer(false, back.state, std::string(why::applied_failed) + e.what(), back.record);
      r.operation_id = id;
      r.paused = back.resumed.value_or(false) ? Paused::no : Paused::yes;
      return r;
    }
    OwnershipResult r = answer(true, OwnershipState::applied, "", applied);
    r.paused = Paused::yes;
    return r;
  } catch (const std::exception& e) {
    OwnershipResult r = answer(false, OwnershipState::recovery_pending, e.what(), receipt);
    r.paused = Paused::unknown;
    return r;
  }
}

OwnershipResult ProcessOwnership::resume(const std::string& operation_id, const IdentityCheck& identity_state,
                                         const NativeCall& resume, const ResumeOptions& options) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  return resume_locked(operation_id, identity_state, resume, options);
}

OwnershipResult ProcessOwnership::resume_locked(const std::string& operation_id,
                                                const IdentityCheck& identity_state, const NativeCall& resume,
                                                const ResumeOptions& options) {
  std::string id = operation_id;
  Json known;
  auto with_resumed = [](OwnershipResult r, bool resumed) {
    r.resumed = resumed;
    return r;
  };
  try {
    recovery_requested_.insert(id);
    Json holder;
    const Json* row = find_one(suspensions_.entries(), id, holder);
    if (row) known = *row;
    if (!revision_matches(options.expected_revision, row))
      return with_resumed(answer(false, OwnershipState::recovery_pending, why::revision_changed, known),
                          false);
    if (auto it = completed_.find(id); it != completed_.end())
      return with_resumed(cleanup(suspensions_, Json(it->second)), false);
    if (!row) {
      if (live_applied_.count(id))
        return with_resumed(answer(false, OwnershipState::recovery_pending, why::live_missing), false);
      recovery_requested_.erase(id);
      return with_resumed(answer(true, OwnershipState::complete, ""), false);
    }
    Json receipt = *row;
    const bool valid = valid_receipt("suspension", receipt);
    if (valid && options.confirmed_identity && !same_target(*options.confirmed_identity, receipt))
      return with_resumed(answer(false, OwnershipState::recovery_pending, why::identity_changed, receipt),
                          false);
    if (!valid) {
      if (!(options.confirmed && options.confirmed_identity && options.origin))
        return with_resumed(answer(false, OwnershipState::confirmation_required, why::needs_review, receipt),
                            false);
      if (receipt.contains("operation_id"))
        return with_resumed(answer(false, OwnershipState::recovery_pending, why::malformed, receipt), false);
      const Json& ci = *options.confirmed_identity;
      const bool same_name =
          ci.is_object() && ci.contains("name") && ci["name"].is_string() && receipt.contains("name") &&
          receipt["name"].is_string() &&
          folded(ci["name"].get<std::string>()) == folded(receipt["name"].get<std::string>());
      if (!ci.is_object() || !ci.contains("pid") || !receipt.contains("pid") || ci["pid"] != receipt["pid"] ||
          !same_name)
        return with_resumed(answer(false, OwnershipState::recovery_pending, why::legacy_target, receipt),
                            false);
      const Json saved_time = receipt.value("create_time", Json());
      const Json live_time = ci.value("create_time", Json());
      // Exactly equal floats: a legacy row names a process by its listing time
      // alone, and any difference may be another process.
      if (!saved_time.is_number() || !live_time.is_number() || !std::isfinite(saved_time.get<double>()) ||
          !std::isfinite(live_time.get<double>()) || saved_time.get<double>() != live_time.get<double>())
        return with_resumed(answer(false, OwnershipState::recovery_pending, why::legacy_time, receipt),
                            false);
      const std::string owner = receipt.contains("owner") && receipt["owner"].is_string()
                                    ? receipt["owner"].get<std::string>()
                                    : "game_mode";
      Json fresh = new_receipt(ci, owner, *options.origin, "suspension", Json::object());
      receipt = suspensions_.confirm_legacy(receipt_key(*row), fresh);
      known = receipt;
      recovery_requested_.erase(id);
      id = id_of(receipt);
      recovery_requested_.insert(id);
    }
    if (receipt.contains("legacy_receipt_id") && receipt.value("legacy_retired", Json(false)) != true) {
      receipt = suspensions_.retire_legacy_source(receipt);
      known = receipt;
    }
    if (phase_of(receipt) == "completed") return with_resumed(cleanup(suspensions_, receipt), false);
    const IdentityState state = identity_state(identity_of(receipt));
    if (gone_or_reused(state)) return with_resumed(cleanup(suspensions_, receipt), false);
    if (state != IdentityState::same)
      return with_resumed(answer(false, OwnershipState::recovery_pending, why::identity_unavailable, receipt),
                          false);
    if (phase_of(receipt) != "applied" && !live_applied_.count(id) && !options.confirmed)
      return with_resumed(
          answer(false, OwnershipState::confirmation_required, why::resume_uncertain_intent, receipt), false);
    const std::string before = phase_of(receipt);
    receipt = suspensions_.update(id, revision_of(receipt),
                                  Json{{"phase", "resuming"}, {"recovery_requested", true}});
    known = receipt;
    const bool was_live = live_applied_.erase(id) > 0;
    const NativeResult done = resume(Json(receipt));
    if (done == NativeResult::not_attempted) {
      receipt = suspensions_.update(id, revision_of(receipt), Json{{"phase", before}});
      if (was_live) live_applied_.insert(id);
      return with_resumed(answer(false, OwnershipState::recovery_pending, why::resume_not_attempted, receipt),
                          false);
    }
    if (done == NativeResult::uncertain)
      return with_resumed(
          answer(false, OwnershipState::confirmation_required, why::resume_uncertain, receipt), false);
    return with_resumed(cleanup(suspensions_, receipt), true);
  } catch (const std::exception& e) {
    return with_resumed(answer(false, OwnershipState::recovery_pending, e.what(), known), false);
  }
}

PendingAnswer ProcessOwnership::read_pending(OperationStore& store, const std::set<std::string>& live) {
  PendingAnswer a;
  try {
    const std::vector<Json> rows = store.entries();
    std::set<std::string> stored;
    for (const Json& r : rows) stored.insert(receipt_key(r));
    for (const std::string& id : live)
      if (!stored.count(id) && !completed_.count(id)) throw StoreError(why::lifetime_missing);
    const std::string kind = store.suspensions() ? "suspension" : "setting";
    for (const Json& r : rows) {
      const bool valid = valid_receipt(kind, r);
      if (!store.suspensions() && valid && phase_of(r) == "superseded") {
        a.superseded.push_back(r);
        continue;
      }
      const std::string key = receipt_key(r);
      Json p = r;
      p["recovery_id"] = key;
      p["recovery_requested"] =
          r.value("recovery_requested", Json(false)) == true || recovery_requested_.count(key) > 0;
      const bool in_completed = completed_.count(key) > 0;
      p["cleanup_only"] = in_completed || (valid && phase_of(r) == "completed");
      const std::string phase = phase_of(r);
      p["confirmation_required"] =
          !in_completed && (!valid || ((phase == "prepared" || phase == "resuming") && !live.count(key)));
      a.pending.push_back(std::move(p));
    }
    a.remaining = a.pending.size();
    if (!store.suspensions()) {
      a.archived_retired_count = store.retired_count();
      a.retired_count = a.archived_retired_count + static_cast<std::int64_t>(a.superseded.size());
    }
    a.ok = true;
  } catch (const std::exception& e) {
    a = PendingAnswer();
    a.reason = e.what();
  }
  return a;
}

PendingAnswer ProcessOwnership::pending() {
  std::lock_guard<std::recursive_mutex> g(mu_);
  return read_pending(suspensions_, live_applied_);
}

OwnershipResult ProcessOwnership::retire_legacy(const std::string& operation_id,
                                                const IdentityCheck& legacy_state, bool confirmed) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  try {
    Json holder;
    const Json* row = find_one(suspensions_.entries(), operation_id, holder);
    if (!row) return answer(true, OwnershipState::complete, "");
    if (row->contains("operation_id") || !row->contains("legacy_receipt_id"))
      return answer(false, OwnershipState::recovery_pending, why::not_source, *row);
    if (!confirmed) return answer(false, OwnershipState::confirmation_required, why::retire_review, *row);
    if (!gone_or_reused(legacy_state(*row)))
      return answer(false, OwnershipState::recovery_pending, why::legacy_alive, *row);
    suspensions_.discard_legacy_source(operation_id);
    return answer(true, OwnershipState::complete, "", *row);
  } catch (const std::exception& e) {
    return answer(false, OwnershipState::recovery_pending, e.what());
  }
}

RecoveryAnswer ProcessOwnership::recover(const IdentityCheck& identity_state, const NativeCall& resume,
                                         const std::set<std::string>& confirmed_operations,
                                         const std::optional<std::string>& owner) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  RecoveryAnswer out;
  std::vector<Json> rows;
  try {
    rows = suspensions_.entries();
  } catch (const std::exception&) {
    // Answered by the pending read below.
  }
  for (const Json& row : rows) {
    if (owner && row.value("owner", Json()) != *owner) continue;
    const std::string key = receipt_key(row);
    if (valid_receipt("suspension", row) && phase_of(row) == "applied" && !completed_.count(key) &&
        !gone_or_reused(identity_state(row["origin"]))) {
      out.results.push_back(answer(false, OwnershipState::recovery_pending, why::origin_alive, row));
      continue;
    }
    ResumeOptions o;
    o.confirmed = confirmed_operations.count(key) > 0;
    out.results.push_back(resume_locked(key, identity_state, resume, o));
  }
  PendingAnswer p = read_pending(suspensions_, live_applied_);
  out.ok = p.ok && p.remaining == std::size_t{0};
  out.remaining = p.remaining;
  out.pending = p.pending;
  for (const OwnershipResult& r : out.results)
    if (r.resumed.value_or(false)) ++out.resumed;
  return out;
}

OwnershipResult ProcessOwnership::change_setting(const Json& identity, const std::string& property,
                                                 const Json& value, const ReadSetting& read,
                                                 const WriteSetting& write, const Json& origin,
                                                 const std::string& owner) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  Json receipt;
  bool existed = false, native = false;
  try {
    const Json target = observe::exact_identity(identity);
    const Json wanted = setting_value(property, value);
    std::vector<Json> same;
    for (const Json& r : settings_.phase_entries())
      if (same_target(r, target) && r.value("property", Json()) == property && phase_of(r) != "superseded")
        same.push_back(r);
    if (same.size() > 1) throw StoreError(why::multiple_owners);
    if (!same.empty()) {
      receipt = same[0];
      existed = true;
    }
    Json fresh =
        existed ? Json() : new_receipt(target, owner, origin, "setting", Json{{"property", property}});
    Json live;
    try {
      live = setting_value(property, read(existed ? receipt : fresh));
    } catch (const std::exception& e) {
      return answer(existed ? false : false,
                    existed ? OwnershipState::recovery_pending : OwnershipState::skipped, e.what(), receipt);
    }
    const std::string id = existed ? id_of(receipt) : id_of(fresh);
    if (existed) {
      if (!valid_receipt("setting", receipt) || phase_of(receipt) != "applied")
        return answer(false, OwnershipState::recovery_pending, why::prior_unresolved, receipt);
      if (receipt.value("recovery_requested", Json(false)) == true || recovery_requested_.count(id))
        return answer(false, OwnershipState::recovery_pending, why::restore_requested, receipt);
      if (live != setting_value(property, receipt["expected"]))
        return supersede(receipt, false, why::changed_outside);
    }
    if (live == wanted) return answer(true, OwnershipState::skipped, "", receipt);
    if (existed) {
      receipt =
          settings_.update(id, revision_of(receipt),
                           Json{{"phase", "prepared"}, {"expected", wanted}, {"previous_expected", live}});
    } else {
      fresh["original"] = live;
      fresh["expected"] = wanted;
      receipt = fresh;
      const Json pid = target["pid"];
      settings_.create(
          receipt,
          [target, property](const Json& r) {
            return same_target(r, target) && r.value("property", Json()) == property &&
                   phase_of(r) != "superseded";
          },
          [](const Json& r) { return valid_receipt("setting", r) && phase_of(r) == "superseded"; });
    }
    if (setting_value(property, read(receipt)) != live) return supersede(receipt, false, why::changed_saving);
    Json request = receipt;
    request["write_from"] = live;
    native = true;
    const NativeResult done = write(request, wanted);
    if (done == NativeResult::not_attempted) {
      if (existed) {
        receipt =
            settings_.update(id, revision_of(receipt),
                             Json{{"phase", "applied"}, {"expected", live}, {"previous_expected", live}});
        return answer(false, OwnershipState::applied, why::write_not_attempted, receipt);
      }
      OwnershipResult r = cleanup(settings_, receipt);
      r.ok = false;
      r.reason = why::write_not_attempted;
      return r;
    }
    if (done == NativeResult::uncertain)
      return answer(false, OwnershipState::recovery_pending, why::write_uncertain, receipt);
    if (setting_value(property, read(receipt)) != wanted)
      return answer(false, OwnershipState::recovery_pending, why::applied_not_verified, receipt);
    live_settings_.insert(id);
    receipt = settings_.update(id, revision_of(receipt), Json{{"phase", "applied"}});
    return answer(true, OwnershipState::applied, "", receipt);
  } catch (const std::exception& e) {
    return failed_change(settings_, receipt, native, existed, e.what());
  }
}

OwnershipResult ProcessOwnership::restore_setting(const std::string& operation_id,
                                                  const IdentityCheck& identity_state,
                                                  const ReadSetting& read, const WriteSetting& write,
                                                  bool confirmed,
                                                  const std::optional<Json>& expected_revision) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  const std::string id = operation_id;
  Json known;
  try {
    recovery_requested_.insert(id);
    Json holder;
    const Json* row = find_one(settings_.phase_entries(), id, holder);
    if (row) known = *row;
    if (!revision_matches(expected_revision, row))
      return answer(false, OwnershipState::recovery_pending, why::revision_changed, known);
    if (auto it = completed_.find(id); it != completed_.end()) return cleanup(settings_, Json(it->second));
    if (!row) {
      if (live_settings_.count(id))
        return answer(false, OwnershipState::recovery_pending, why::setting_live_missing);
      recovery_requested_.erase(id);
      return answer(true, OwnershipState::complete, "");
    }
    Json receipt = *row;
    if (!valid_receipt("setting", receipt))
      return answer(false, OwnershipState::confirmation_required, why::no_original, receipt);
    const std::string phase = phase_of(receipt);
    if (phase == "superseded") {
      live_settings_.erase(id);
      recovery_requested_.erase(id);
      return answer(true, OwnershipState::superseded, why::external_preserved, receipt);
    }
    if (phase == "completed") return cleanup(settings_, receipt);
    const IdentityState state = identity_state(identity_of(receipt));
    if (gone_or_reused(state)) return cleanup(settings_, receipt);
    if (state != IdentityState::same)
      return answer(false, OwnershipState::recovery_pending, why::target_unavailable, receipt);
    const std::string property = receipt["property"].get<std::string>();
    const Json original = setting_value(property, receipt["original"]);
    const Json live = setting_value(property, read(receipt));
    if (live == original) return cleanup(settings_, receipt);
    std::vector<Json> own = {setting_value(property, receipt["expected"])};
    if ((phase == "prepared" || phase == "resuming") && receipt.contains("previous_expected"))
      own.push_back(setting_value(property, receipt["previous_expected"]));
    if (std::find(own.begin(), own.end(), live) == own.end())
      return supersede(receipt, true, why::external_preserved);
    if (phase != "applied" && !live_settings_.count(id) && !confirmed)
      return answer(false, OwnershipState::confirmation_required, why::setting_uncertain, receipt);
    receipt =
        settings_.update(id, revision_of(receipt), Json{{"phase", "resuming"}, {"recovery_requested", true}});
    known = receipt;
    const Json again = setting_value(property, read(receipt));
    if (again == original) return cleanup(settings_, receipt);
    if (again != live) return supersede(receipt, true, why::changed_restoring);
    const bool was_live = live_settings_.erase(id) > 0;
    Json request = receipt;
    request["write_from"] = live;
    const NativeResult done = write(request, original);
    if (done == NativeResult::not_attempted) {
      const Json now = setting_value(property, read(receipt));
      if (now == original) return cleanup(settings_, receipt);
      if (now != live) return supersede(receipt, true, why::held_handle_preserved);
      receipt = settings_.update(id, revision_of(receipt), Json{{"phase", phase}});
      if (was_live) live_settings_.insert(id);
      return answer(false, OwnershipState::recovery_pending, why::restore_not_attempted, receipt);
    }
    if (done == NativeResult::uncertain || setting_value(property, read(receipt)) != original)
      return answer(false, OwnershipState::recovery_pending, why::restore_not_verified, receipt);
    return cleanup(settings_, receipt);
  } catch (const std::exception& e) {
    return answer(false, OwnershipState::recovery_pending, e.what(), known);
  }
}

PendingAnswer ProcessOwnership::settings_pending() {
  std::lock_guard<std::recursive_mutex> g(mu_);
  return read_pending(settings_, live_settings_);
}

RecoveryAnswer ProcessOwnership::recover_settings(const IdentityCheck& identity_state,
                                                  const ReadSetting& read, const WriteSetting& write,
                                                  const std::set<std::string>& confirmed_operations) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  RecoveryAnswer out;
  std::vector<Json> rows;
  try {
    rows = settings_.phase_entries();
  } catch (const std::exception&) {
    // Answered by the pending read below.
  }
  for (const Json& row : rows) {
    const bool valid = valid_receipt("setting", row);
    if (valid && phase_of(row) == "superseded") continue;
    const std::string key = receipt_key(row);
    // Unlike suspensions, this also holds for receipts whose removal is owed.
    if (valid && phase_of(row) == "applied" && !gone_or_reused(identity_state(row["origin"]))) {
      out.results.push_back(answer(false, OwnershipState::recovery_pending, why::settings_owner_alive, row));
      continue;
    }
    out.results.push_back(
        restore_setting(key, identity_state, read, write, confirmed_operations.count(key) > 0, std::nullopt));
  }
  PendingAnswer p = read_pending(settings_, live_settings_);
  out.ok = p.ok && p.remaining == std::size_t{0};
  out.remaining = p.remaining;
  out.pending = p.pending;
  return out;
}

// --- callbacks over live targets ---------------------------------------------

NativeCall live_suspend(const observe::LiveOperations& ops) {
  return [&ops](const Json& receipt) { return from_live(ops.perform(identity_of(receipt), "suspend")); };
}

NativeCall live_resume(const observe::LiveOperations& ops) {
  return [&ops](const Json& receipt) {
    return from_live(ops.perform(identity_of(receipt), "resume", Json(), true));
  };
}

IdentityCheck live_identity_state(const observe::LiveOperations& ops) {
  return [&ops](const Json& identity) { return ops.identity_state(identity); };
}

ReadSetting live_read(const observe::LiveOperations& ops) {
  return [&ops](const Json& receipt) {
    return ops.read(identity_of(receipt), receipt.value("property", std::string()));
  };
}

WriteSetting live_write(const observe::LiveOperations& ops) {
  return [&ops](const Json& receipt, const Json& value) {
    const std::string property = receipt.value("property", std::string());
    bool moved = false;
    observe::LiveActionResult r =
        ops.use(identity_of(receipt), property, [&](observe::LiveTarget& target) -> Json {
          // The value is compared on the held handle itself: a change made by
          // another program since the receipt was saved is never overwritten.
          if (setting_value(property, target.read(property)) !=
              setting_value(property, receipt["write_from"])) {
            moved = true;
            return Json(false);
          }
          return Json(target.perform(property, value));
        });
    if (moved) return NativeResult::not_attempted;
    if (r.ok && r.value != Json(true)) return NativeResult::uncertain;
    return from_live(r);
  };
}

Json own_origin(const observe::LiveOperations& ops) {
  return observe::exact_identity(ops.identify(Json(pf::processes().current_process_id())));
}

}  // namespace tavrin::process::process_ownership
