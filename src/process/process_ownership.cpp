/*
 * Suspends processes and changes their priority or affinity so that the act can be undone later,
 * even by another run. A receipt is saved before the native call and then moves through its phases
 * until the act is undone and the row is removed. The public methods take the lock, pack their
 * arguments into an OwnedCall and hand it to owner_, which works through the receipt steps built
 * here; the steps leave their answer in the call. Two stores hold the receipts, while sets in
 * memory remember which operations this run applied, was asked to undo, or only has to remove.
 * Recovery reads the stores again and undoes what an ended run left, asking for a confirmation
 * where the receipt alone cannot tell what happened.
 */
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
namespace cj = core::change_journal;
using suspend_store::OperationStore;
using suspend_store::StoreError;

// The sets of live, completed and requested operations are kept in this object and not in the
// files. A second coordinator over the same files would take this one's prepared and resuming
// receipts for leftovers of an ended run.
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
// A prefix: the settle step of a pause appends the text of the store error to it.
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

// "prepared" means the intent is saved but the act is not known to have worked, "applied" that it
// worked, "resuming" that an undo was begun, and "completed" that only the removal of the row is
// owed. "superseded" marks a setting receipt given up because another value was found in force. A
// row with any other phase fails valid_receipt.
const std::set<std::string>& phases() {
  static const std::set<std::string> p = {"prepared", "applied", "resuming", "completed", "superseded"};
  return p;
}

// Accepts lower-case digits only, the form new_operation_id writes: 16 bytes give 32 digits.
// Upper-case letters or hyphens make the id invalid.
bool is_hex32(const Json& v) {
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Rows come from a file and may lack fields or hold other types, so these readers answer a neutral
// value instead of throwing. The empty text is not among phases(), so such a row fails
// valid_receipt.
std::string phase_of(const Json& row) {
  return row.is_object() && row.contains("phase") && row["phase"].is_string()
             ? row["phase"].get<std::string>()
             : std::string();
}

// Zero stands for a missing or non-integer revision. It can't be mistaken for a real one, because
// new receipts start at 1 and valid_receipt refuses anything lower.
std::int64_t revision_of(const Json& row) {
  return row.is_object() && row.contains("revision") && row["revision"].is_number_integer()
             ? row["revision"].get<std::int64_t>()
             : 0;
}

// Unlike receipt_key this gives the empty text for a legacy row, so use it only where the row is
// known to be a phased receipt.
std::string id_of(const Json& row) {
  return row.is_object() && row.contains("operation_id") && row["operation_id"].is_string()
             ? row["operation_id"].get<std::string>()
             : std::string();
}

// The exact identity a receipt names.
Json identity_of(const Json& row) {
  Json id = Json::object();
  // Missing fields are left out, not filled in, so an incomplete row yields an incomplete identity
  // for valid_receipt to judge.
  for (const char* k : {"pid", "name", "create_ticks"})
    if (row.is_object() && row.contains(k)) id[k] = row[k];
  return id;
}

// Both states mean that the process named by the receipt no longer exists, even if its pid now
// belongs to another one, so there is nothing left to undo. An identity that could not be
// determined does not count, and its receipt must be kept.
bool gone_or_reused(IdentityState s) { return s == IdentityState::gone || s == IdentityState::reused; }

// The lambda takes an unsigned char because tolower is undefined for negative values other than
// EOF, which bytes above 127 would be as a signed char.
std::string folded(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Throws when no random bytes are to be had. Receipts are built in the capture step, before
// anything is saved or any native call is made, so the failure leaves nothing to undo.
std::string new_operation_id() {
  unsigned char bytes[16];
  pf::WinError rc = pf::random().gen_random(bytes, sizeof bytes);
  if (rc != 0) throw std::runtime_error("Random operation identity unavailable");
  // Keeps the low four bits and sets the high ones: 0xff becomes 0x4f, so the thirteenth digit of
  // the id is 4.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  // Keeps the low six bits and sets the top two to 10: 0xff becomes 0xbf.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // variant
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

// The operation id is filled in only when a record is given, through receipt_key, so answers about
// legacy rows carry a usable id too. With a null record it stays absent unless the caller sets it.
OwnershipResult answer(bool ok, OwnershipState state, std::string reason, const Json& record = Json()) {
  OwnershipResult r;
  r.ok = ok;
  r.state = state;
  r.reason = std::move(reason);
  r.record = record;
  if (record.is_object()) r.operation_id = receipt_key(record);
  return r;
}

// Copies the match into holder and returns a pointer to that copy, because callers pass a
// temporary vector that is gone after the call. The search runs on after a match, so that two rows
// with one key raise an error instead of the first being picked.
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

// Compares pid, name and create_ticks only; owner, phase and the other fields play no part. The
// ticks keep a reused pid from passing for the old process.
bool same_target(const Json& a, const Json& b) {
  return observe::same_identity(identity_of(a), identity_of(b));
}

// Without an expected revision anything matches, even a missing row. With one, the row must exist
// and carry exactly that number: a decision taken on revision 3 is refused once the row is at 4. A
// non-integer or a value below 1 matches nothing.
bool revision_matches(const std::optional<Json>& expected, const Json* row) {
  if (!expected) return true;
  if (!expected->is_number_integer() || expected->get<std::int64_t>() < 1) return false;
  return row && row->contains("revision") && (*row)["revision"].is_number_integer() &&
         (*row)["revision"].get<std::int64_t>() == expected->get<std::int64_t>();
}

// The outcome an answer is rendered with and the helper reports.
core::Outcome outcome_of(const OwnershipResult& result) {
  using core::Outcome;
  switch (result.state) {
    case OwnershipState::applied:
      return Outcome::applied;
    // A complete answer with ok false comes from a native call that was not attempted: its receipt
    // was removed, but the requested change did not happen.
    case OwnershipState::complete:
      return result.ok ? Outcome::applied : Outcome::failed;
    case OwnershipState::skipped:
      return result.ok ? Outcome::skipped : Outcome::failed;
    case OwnershipState::superseded:
      return Outcome::changed_outside;
    case OwnershipState::recovery_pending:
      return Outcome::unverified;
    case OwnershipState::confirmation_required:
      return Outcome::kept;
    // Nothing more is owed on the process itself, but the receipt's row could not be removed, so
    // the outcome is partial.
    case OwnershipState::cleanup_pending:
      break;
  }
  return Outcome::partial;
}

// The owner of the coordinator's changes and its receipt resources.
constexpr const char* kOwner = "process_ownership";
constexpr const char* kSuspension = "suspension";
constexpr const char* kSetting = "setting";

// The restore selection of one receipt.
Json only(const std::string& id) { return Json{{"only", Json::array({id})}}; }

// The change operation whose batch a receipt joined, or the empty text.
std::string batch_of(const Json& row) {
  return row.is_object() && row.contains("change_operation") && row["change_operation"].is_string()
             ? row["change_operation"].get<std::string>()
             : std::string();
}

// A change now in force that joined the running operation's batch is one of
// its verified changes (`before` and `after` the values it changed between;
// for a pause, whether the process was suspended).
void report_to_operation(const Json& receipt, const Json& before, const Json& after) {
  // The batch is compared as well, because a reused setting receipt keeps the operation it was
  // created in. A setting first changed in operation A and again in B still belongs to A's batch
  // and is not reported to B.
  const cj::ChangeOperation* op = cj::current_operation();
  if (!op || batch_of(receipt) != op->id) return;
  cj::ChangeReceipt r;
  r.owner = kOwner;
  r.key = receipt.value("kind", std::string()) + ":" + id_of(receipt);
  r.before = before;
  r.after = after;
  r.verified = true;
  cj::append_receipt(r);
}

// One pause, resume, setting change or restore under way: the caller's
// arguments, what the steps learn, and the answer they leave.
struct OwnedCall : cj::ReceiptCall {
  // The change.
  const Json* identity = nullptr;
  // The pointers refer to the arguments of the public method that built this call on its stack, so
  // no step may keep them after the call ends. A change leaves the undo's pointers null and an
  // undo leaves the change's null; a step may read only those its own method sets.
  const Json* origin = nullptr;
  const Json* metadata = nullptr;
  std::string owner;
  std::string property;
  const Json* value = nullptr;
  const NativeCall* suspend = nullptr;
  const NativeCall* resume = nullptr;
  const ReadSetting* read = nullptr;
  const WriteSetting* write = nullptr;
  // The undo.
  const IdentityCheck* identity_state = nullptr;
  const ResumeOptions* options = nullptr;
  bool confirmed = false;
  std::optional<Json> expected_revision;
  // Learnt on the way.
  std::string current;  // the receipt's key
  Json receipt;         // the receipt as last saved or read
  Json known;           // the receipt an error answers with
  Json target;          // the exact identity of a change
  Json wanted;          // the value the write puts in force (the original, for an undo)
  Json live;            // the value in force when the change began
  std::string before;   // the phase before the undo
  // Whether a setting receipt for this target and property was already stored. A failed write then
  // rolls that receipt back, whereas a receipt made by this call is removed.
  bool existed = false;
  // Whether the undo took the id out of the live set, so that it can be put back when the native
  // call turns out not to have been attempted.
  bool was_live = false;
  std::optional<OwnershipResult> result;

  // The outcome and the reason are taken before the result is moved away. An explicit outcome
  // overrides the one derived from the state, as when a change finds its value already in force.
  core::Outcome ended(OwnershipResult r, std::optional<core::Outcome> outcome = std::nullopt) {
    const core::Outcome o = outcome.value_or(outcome_of(r));
    reason = r.reason;
    result = std::move(r);
    return o;
  }
  // Ends the sequence with an answer. The settle steps use it for success too, so it does not mean
  // failure.
  cj::ReceiptStep stop(OwnershipResult r, std::optional<core::Outcome> outcome = std::nullopt) {
    return cj::ReceiptStep::stop(ended(std::move(r), outcome));
  }
  // The answer the steps left; a helper that ran none of them answers its own reason.
  template <class Report>
  OwnershipResult finish(const Report& report) {
    if (result) return *result;
    return answer(false, OwnershipState::recovery_pending, report.message);
  }
};

// The cast is unchecked. It holds because pause, resume_locked, change_setting and restore_setting
// all start their sequence with an OwnedCall; another kind of ReceiptCall would be undefined
// behaviour here.
OwnedCall& owned(cj::ReceiptCall& call) { return static_cast<OwnedCall&>(call); }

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

// Success counts as verified unless the result also says that nothing was attempted, a
// contradiction taken as uncertain. Failure counts as not attempted only when the result says so
// outright; an absent flag stays uncertain, since the process may have been touched.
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

// Goes by the state and not by ok. An applied change is pending because its undo is still owed,
// while a refused change whose receipt was removed is complete and not pending although ok is
// false.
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
  // Three cases for the reader: the key is missing when the call says nothing about a pause, null
  // when the pause is uncertain, and true or false when it is known.
  if (paused) j["paused"] = *paused == Paused::unknown ? Json() : Json(*paused == Paused::yes);
  if (resumed) j["resumed"] = *resumed;
  return j;
}

// A successful answer often has no reason, so the name of the state stands in: a plain successful
// pause reads "applied".
core::StepReport step_report(const OwnershipResult& result) {
  const core::Outcome o = outcome_of(result);
  std::string text = result.reason.empty() ? std::string(to_string(result.state)) : result.reason;
  return core::StepReport::line(o, text, result.ok);
}

Json PendingAnswer::to_json(bool settings) const {
  Json j = Json::object();
  j["ok"] = ok;
  j["pending"] = Json(pending);
  // Null after a failed read, so that an unreadable store is not taken for one with nothing left
  // in it.
  j["remaining"] = remaining ? Json(*remaining) : Json();
  if (!ok) j["reason"] = reason;
  if (settings && ok) {
    j["superseded"] = Json(superseded);
    j["retired_count"] = retired_count;
    j["archived_retired_count"] = archived_retired_count;
  }
  return j;
}

// Brings a value into one form so that two of them can be compared with ==, and throws for an
// unknown property or an unusable value. The steps pass both read and stored values through it
// before they compare them.
Json setting_value(std::string_view property, const Json& value) {
  if (property == "priority") {
    static const std::set<std::int64_t> classes = {32, 64, 128, 256, 16384, 32768};
    if (value.is_number_integer() && classes.count(value.get<std::int64_t>()))
      return Json(value.get<std::int64_t>());
  } else if (property == "affinity") {
    if (value.is_array() && !value.empty()) {
      // The set sorts the processors and drops repeats, so [2, 0, 2] becomes [0, 2] and the order
      // in which they were listed cannot look like a change.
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

// Names a row by its operation id, else by its legacy id, else by a hash of its contents. The hash
// lasts only while the row is unchanged: editing a row without an id gives it a new key, and a
// confirmation for the old key no longer finds it.
std::string receipt_key(const Json& row) {
  if (row.is_object() && row.contains("operation_id") && row["operation_id"].is_string())
    return row["operation_id"].get<std::string>();
  if (row.is_object() && row.contains("legacy_receipt_id") && row["legacy_receipt_id"].is_string())
    return row["legacy_receipt_id"].get<std::string>();
  core::JsonWriteOptions o;
  // Sorted keys make the hash independent of the order in which the members were written.
  o.sort_keys = true;
  // Makes the writer refuse a NaN; the hash is then taken over the plain dump, so such a row still
  // gets a key.
  o.allow_nan = false;
  core::JsonWriteResult r = core::dump_json(row, o);
  return std::string(suspend_store::LEGACY_PREFIX) +
         core::feature_journal::sha256_hex(r.ok ? r.text : row.dump());
}

// Decides whether a row may be acted on as it stands. One that fails is legacy or damaged: the
// suspension undo then wants a confirmed identity, and the setting undo writes nothing.
bool ProcessOwnership::valid_receipt(std::string_view kind, const Json& row) {
  if (kind != "suspension" && kind != "setting") return false;
  if (!row.is_object()) return false;
  // The origin has to be complete because recover, recover_settings and settle_prepared index
  // row["origin"] directly once a row has passed.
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
    // setting_value serves as the check. A missing original or expected arrives as null and
    // throws, so a receipt without a value to go back to is invalid. previous_expected is there
    // only after a reused receipt was changed again, so its absence is fine.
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
    : ProcessOwnership(OperationStore(suspend_store::SUSPENSION_FILE),
                       OperationStore(suspend_store::SETTINGS_FILE)) {}

// The step functions capture this, so the object must stay at one address for as long as owner_
// can run them.
ProcessOwnership::ProcessOwnership(OperationStore suspensions, OperationStore settings)
    : owner_(kOwner, {}, cj::OwnerOptions().with_receipts([this] { return receipt_steps(); })),
      suspensions_(std::move(suspensions)),
      settings_(std::move(settings)) {}

cj::ReceiptMap ProcessOwnership::receipt_steps() {
  cj::ReceiptMap m;
  // Suspensions list all entries, because a legacy row can be undone after confirmation. Settings
  // list phased entries only, the same set setting_restore searches.
  auto keys = [](OperationStore& store, bool phase_only) {
    return [&store, phase_only] {
      std::vector<std::string> ids;
      for (const Json& r : phase_only ? store.phase_entries() : store.entries())
        ids.push_back(receipt_key(r));
      return ids;
    };
  };
  m[kSuspension] = {suspension_change(), suspension_restore(), keys(suspensions_, false)};
  m[kSetting] = {setting_change(), setting_restore(), keys(settings_, true)};
  return m;
}

// Call this only once the row has left the store. An id left in a live set without a stored row
// makes read_pending fail for the whole store.
void ProcessOwnership::forget(const std::string& id) {
  completed_.erase(id);
  live_applied_.erase(id);
  live_settings_.erase(id);
  recovery_requested_.erase(id);
}

Json ProcessOwnership::new_receipt(const Json& identity, const std::string& owner, const Json& origin,
                                   const std::string& kind, const Json& fields) const {
  // The owner must be 1 to 64 bytes long; the check runs before any id is drawn.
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
  // A change made inside a running change operation joins its batch: undoing
  // that operation undoes it too.
  if (const cj::ChangeOperation* op = cj::current_operation()) r["change_operation"] = op->id;
  // Copied last, so a field replaces a default of the same name. The callers here pass only
  // session_id, create_time, paused_at and property, none of which is set above.
  for (auto it = fields.begin(); it != fields.end(); ++it) r[it.key()] = it.value();
  return r;
}

// Decides whether an error left something to recover. Only a new receipt, with no native call made
// and no row of its id in the store, can be answered as skipped; in all other cases the receipt is
// returned as pending.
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

// Closes a receipt that has nothing left to undo. It does not throw on a store error but answers
// cleanup_pending, and the row stays in completed_ so that a later call retries the removal alone.
OwnershipResult ProcessOwnership::cleanup(OperationStore& store, const Json& row) {
  const std::string id = receipt_key(row);
  // Recorded before the store is touched. If the removal fails, the restore steps find the id here
  // and return to this method instead of making the native call a second time.
  completed_[id] = row;
  try {
    Json holder;
    const Json* stored = find_one(store.phase_entries(), id, holder);
    // The row is already gone, so the aim is reached and only the memory needs clearing.
    if (!stored) {
      forget(id);
      return answer(true, OwnershipState::complete, "", row);
    }
    const std::string kind = store.suspensions() ? "suspension" : "setting";
    // The stored row must still be a valid receipt for the same process; a row that was exchanged
    // under this id is not deleted.
    if (!valid_receipt(kind, *stored) || !same_target(*stored, row)) throw StoreError(why::ownership_changed);
    Json current = *stored;
    // "completed" is saved before the removal so that a later run, which lacks completed_, also
    // knows that only the removal is owed. A process resumed here would otherwise look as if it
    // still needed resuming.
    if (phase_of(current) != "completed")
      current = store.update(id, revision_of(current), Json{{"phase", "completed"}});
    // Uses the revision of the row that update returned, not the one the caller passed in.
    store.remove(id, revision_of(current));
    forget(id);
    return answer(true, OwnershipState::complete, "", current);
  } catch (const std::exception& e) {
    return answer(false, OwnershipState::cleanup_pending, e.what(), row);
  }
}

// Gives a setting up to whoever changed it: the receipt stays as history and the value in force is
// left alone. The change steps pass ok false because the requested value was not set, the undo
// steps true because nothing is left to restore. The store is updated first, so a failed update
// leaves the sets in memory as they were.
OwnershipResult ProcessOwnership::supersede(const Json& row, bool ok, const std::string& reason) {
  Json updated = settings_.update(id_of(row), revision_of(row), Json{{"phase", "superseded"}});
  live_settings_.erase(id_of(row));
  recovery_requested_.erase(id_of(row));
  return answer(ok, OwnershipState::superseded, reason, updated);
}

OwnershipResult ProcessOwnership::pause(const Json& identity, const std::string& owner,
                                        const NativeCall& suspend, const NativeCall& resume,
                                        const Json& origin, const Json& metadata) {
  // Held through the native call and all store writes, so another thread cannot act on a receipt
  // between two phases. The mutex is recursive because recover_settings and restore_operation call
  // restore_setting while they hold it.
  std::lock_guard<std::recursive_mutex> g(mu_);
  OwnedCall c;
  c.identity = &identity;
  c.owner = owner;
  c.suspend = &suspend;
  c.resume = &resume;
  c.origin = &origin;
  c.metadata = &metadata;
  return c.finish(owner_.change(kSuspension, c));
}

OwnershipResult ProcessOwnership::resume(const std::string& operation_id, const IdentityCheck& identity_state,
                                         const NativeCall& resume, const ResumeOptions& options) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  return resume_locked(operation_id, identity_state, resume, options);
}

// The caller must hold mu_. The settle step of a pause also comes here, in the middle of its own
// sequence, to take back a suspension it could not record.
OwnershipResult ProcessOwnership::resume_locked(const std::string& operation_id,
                                                const IdentityCheck& identity_state, const NativeCall& resume,
                                                const ResumeOptions& options) {
  OwnedCall c;
  c.identity_state = &identity_state;
  c.resume = &resume;
  c.options = &options;
  OwnershipResult r = c.finish(owner_.restore(kSuspension, only(operation_id), c));
  // Gives the caller a definite value even when the steps left none, as when the helper ended
  // before running any of them.
  if (!r.resumed) r.resumed = false;
  return r;
}

// There is no verify step: the suspend callback's own result says whether the process is
// suspended, and anything less than verified stops the sequence in apply.
cj::ReceiptSteps ProcessOwnership::suspension_change() {
  cj::ReceiptSteps s;
  s.capture = [this](cj::ReceiptCall& call) {
    OwnedCall& c = owned(call);
    if (c.owner != "game_mode" && c.owner != "benchmark_pause")
      throw std::invalid_argument(why::unknown_owner);
    Json fields = Json::object();
    // Only these three keys are taken from the metadata; others are dropped without an error, and
    // metadata that is not an object is ignored.
    if (c.metadata->is_object())
      for (const char* k : {"session_id", "create_time", "paused_at"})
        if (c.metadata->contains(k)) fields[k] = (*c.metadata)[k];
    c.receipt = new_receipt(*c.identity, c.owner, *c.origin, "suspension", fields);
    return cj::ReceiptStep::next();
  };
  s.save_intent = [this](cj::ReceiptCall& call) {
    OwnedCall& c = owned(call);
    const Json pid = c.receipt["pid"];
    // The conflict test goes by pid alone, whatever the name, ticks, owner or phase of the stored
    // row. That is stricter than same_target, so even an unresolved legacy row for this pid counts
    // as a conflict.
    suspensions_.create(
        c.receipt, [pid](const Json& row) { return row.is_object() && row.value("pid", Json()) == pid; });
    return cj::ReceiptStep::next();
  };
  s.apply = [this](cj::ReceiptCall& call) {
    OwnedCall& c = owned(call);
    // The receipt is stored by now, still as "prepared". If the program ends during this call, the
    // next run finds the row and can ask whether the process is suspended.
    const NativeResult done = (*c.suspend)(Json(c.receipt));
    // Nothing was suspended, so the receipt can go. The answer is then turned into a failure, but
    // its state still tells whether the removal worked.
    if (done == NativeResult::not_attempted) {
      OwnershipResult r = cleanup(suspensions_, c.receipt);
      r.ok = false;
      r.reason = why::not_suspended;
      r.paused = Paused::no;
      return c.stop(std::move(r), core::Outcome::refused);
    }
    // The process may be suspended or not. The row stays "prepared", which a later undo does not
    // act on without a confirmation or a look at the process.
    if (done == NativeResult::uncertain) {
      OwnershipResult r = answer(false, OwnershipState::recovery_pending, why::suspend_uncertain, c.receipt);
      r.paused = Paused::unknown;
      return c.stop(std::move(r));
    }
    return cj::ReceiptStep::next();
  };
  s.settle = [this](cj::ReceiptCall& call) {
    OwnedCall& c = owned(call);
    const std::string id = id_of(c.receipt);
    // Inserted before the phase is saved, because the undo below would otherwise meet a "prepared"
    // receipt that is not live and ask for a confirmation instead of resuming the process.
    live_applied_.insert(id);
    Json applied;
    try {
      applied = suspensions_.update(id, revision_of(c.receipt), Json{{"phase", "applied"}});
    } catch (const std::exception& e) {
      // The process is suspended but that fact is not saved: undo it at once.
      ResumeOptions o;
      // The identity check is fixed to "same" because the suspend has just been verified on this
      // very target. The original error stays in the reason, while state and record come from the
      // undo.
      OwnershipResult back = resume_locked(
          id, [](const Json&) { return IdentityState::same; }, *c.resume, o);
      OwnershipResult r = answer(false, back.state, std::string(why::applied_failed) + e.what(), back.record);
      // Set by hand, since the undo may come back without a record to take the id from.
      r.operation_id = id;
      r.paused = back.resumed.value_or(false) ? Paused::no : Paused::yes;
      return c.stop(std::move(r));
    }
    report_to_operation(applied, Json(false), Json(true));
    OwnershipResult r = answer(true, OwnershipState::applied, "", applied);
    r.paused = Paused::yes;
    return c.stop(std::move(r));
  };
  s.failed = [this](cj::ReceiptCall& call, const std::string& error) {
    OwnedCall& c = owned(call);
    // Without a native call the process cannot have been paused by this sequence. It only remains
    // to find out whether the row reached the store before the error.
    if (!c.native_called) {
      OwnershipResult r = failed_change(suspensions_, c.receipt, false, false, error);
      r.paused = Paused::no;
      return c.ended(std::move(r));
    }
    // An error after the native call began says nothing about whether it took effect, so the pause
    // is reported as unknown and the receipt is kept.
    OwnershipResult r = answer(false, OwnershipState::recovery_pending, error, c.receipt);
    r.paused = Paused::unknown;
    return c.ended(std::move(r));
  };
  return s;
}

cj::ReceiptSteps ProcessOwnership::suspension_restore() {
  // Makes each stopping path say whether the process was resumed by this call. Only the settle
  // step passes true; a receipt closed because its process is gone passes false.
  auto resumed = [](OwnedCall& c, OwnershipResult r, bool done) {
    r.resumed = done;
    return c.stop(std::move(r));
  };
  cj::ReceiptSteps s;
  // Finds the receipt to undo (converting a confirmed legacy row) and decides
  // whether the native resume may run at all.
  s.capture = [this, resumed](cj::ReceiptCall& call) {
    OwnedCall& c = owned(call);
    const ResumeOptions& options = *c.options;
    // A reference to c.current, so the new id assigned after a legacy conversion is the one the
    // later steps use.
    std::string& id = c.current;
    id = c.id;
    // Noted before anything can fail, so read_pending shows the request even when the store cannot
    // be written.
    recovery_requested_.insert(id);
    Json holder;
    const Json* row = find_one(suspensions_.entries(), id, holder);
    if (row) c.known = *row;
    // Comes before the completed and missing-row cases, so a caller with an outdated revision does
    // not even trigger a removal.
    if (!revision_matches(options.expected_revision, row))
      return resumed(c, answer(false, OwnershipState::recovery_pending, why::revision_changed, c.known),
                     false);
    // Only the removal is owed. The row is copied because cleanup erases this very map entry
    // through forget and still uses its argument afterwards.
    if (auto it = completed_.find(id); it != completed_.end())
      return resumed(c, cleanup(suspensions_, Json(it->second)), false);
    // A missing row normally means there is nothing left to undo. If this run applied the pause,
    // the receipt was lost and the process may still be suspended, so that is answered as pending.
    if (!row) {
      if (live_applied_.count(id))
        return resumed(c, answer(false, OwnershipState::recovery_pending, why::live_missing), false);
      recovery_requested_.erase(id);
      return resumed(c, answer(true, OwnershipState::complete, ""), false);
    }
    Json& receipt = c.receipt;
    receipt = *row;
    const bool valid = valid_receipt("suspension", receipt);
    if (valid && options.confirmed_identity && !same_target(*options.confirmed_identity, receipt))
      return resumed(c, answer(false, OwnershipState::recovery_pending, why::identity_changed, receipt),
                     false);
    if (!valid) {
      // A legacy row lacks the fields that would identify its process exactly, so the
      // confirmation, the identity the user confirmed and the origin of this run are all required.
      if (!(options.confirmed && options.confirmed_identity && options.origin))
        return resumed(c, answer(false, OwnershipState::confirmation_required, why::needs_review, receipt),
                       false);
      // Legacy rows have no operation id. A row that has one and still fails validation is a
      // damaged receipt and must not be converted.
      if (receipt.contains("operation_id"))
        return resumed(c, answer(false, OwnershipState::recovery_pending, why::malformed, receipt), false);
      const Json& ci = *options.confirmed_identity;
      // The names are compared without regard to case, as Windows treats executable names.
      const bool same_name =
          ci.is_object() && ci.contains("name") && ci["name"].is_string() && receipt.contains("name") &&
          receipt["name"].is_string() &&
          folded(ci["name"].get<std::string>()) == folded(receipt["name"].get<std::string>());
      if (!ci.is_object() || !ci.contains("pid") || !receipt.contains("pid") || ci["pid"] != receipt["pid"] ||
          !same_name)
        return resumed(c, answer(false, OwnershipState::recovery_pending, why::legacy_target, receipt),
                       false);
      const Json saved_time = receipt.value("create_time", Json());
      const Json live_time = ci.value("create_time", Json());
      // Exactly equal floats: a legacy row names a process by its listing time
      // alone, and any difference may be another process.
      if (!saved_time.is_number() || !live_time.is_number() || !std::isfinite(saved_time.get<double>()) ||
          !std::isfinite(live_time.get<double>()) || saved_time.get<double>() != live_time.get<double>())
        return resumed(c, answer(false, OwnershipState::recovery_pending, why::legacy_time, receipt), false);
      // A legacy row without an owner is taken over as a "game_mode" one.
      const std::string owner = receipt.contains("owner") && receipt["owner"].is_string()
                                    ? receipt["owner"].get<std::string>()
                                    : "game_mode";
      // Built from the confirmed identity and not from the legacy row, because a valid receipt
      // needs creation ticks and an origin.
      Json fresh = new_receipt(ci, owner, *options.origin, "suspension", Json::object());
      receipt = suspensions_.confirm_legacy(receipt_key(*row), fresh);
      c.known = receipt;
      recovery_requested_.erase(id);
      id = id_of(receipt);
      recovery_requested_.insert(id);
    }
    // Done before the native resume. The test also catches a receipt converted by an earlier call
    // whose legacy source was not yet retired.
    if (receipt.contains("legacy_receipt_id") && receipt.value("legacy_retired", Json(false)) != true) {
      receipt = suspensions_.retire_legacy_source(receipt);
      c.known = receipt;
    }
    // An earlier call already finished the undo; resuming again could lift a suspension that
    // someone else has made since.
    if (phase_of(receipt) == "completed") return resumed(c, cleanup(suspensions_, receipt), false);
    const IdentityState state = (*c.identity_state)(identity_of(receipt));
    // The suspended process has ended, so the receipt is closed without a native call, which could
    // otherwise hit a new process under the same pid.
    if (gone_or_reused(state)) return resumed(c, cleanup(suspensions_, receipt), false);
    if (state != IdentityState::same)
      return resumed(c, answer(false, OwnershipState::recovery_pending, why::identity_unavailable, receipt),
                     false);
    // "prepared" and "resuming" leave open whether the suspension is still in force, and a resume
    // too many could lift another program's suspension. They go ahead only when this run itself
    // verified the suspend or the caller confirmed.
    if (phase_of(receipt) != "applied" && !live_applied_.count(id) && !options.confirmed)
      return resumed(
          c, answer(false, OwnershipState::confirmation_required, why::resume_uncertain_intent, receipt),
          false);
    return cj::ReceiptStep::next();
  };
  s.save_intent = [this](cj::ReceiptCall& call) {
    OwnedCall& c = owned(call);
    c.before = phase_of(c.receipt);
    // Saved before the native resume. If the program ends in between, the next run finds
    // "resuming" and asks, instead of resuming on its own a second time.
    c.receipt = suspensions_.update(c.current, revision_of(c.receipt),
                                    Json{{"phase", "resuming"}, {"recovery_requested", true}});
    c.known = c.receipt;
    // From here on the result of the resume is open. An id left in the live set would let the next
    // call past the phase test in capture.
    c.was_live = live_applied_.erase(c.current) > 0;
    return cj::ReceiptStep::next();
  };
  s.apply = [this, resumed](cj::ReceiptCall& call) {
    OwnedCall& c = owned(call);
    const NativeResult done = (*c.resume)(Json(c.receipt));
    // The process was not touched, so the earlier phase and the live mark are put back and a later
    // call can try again under the same conditions.
    if (done == NativeResult::not_attempted) {
      c.receipt = suspensions_.update(c.current, revision_of(c.receipt), Json{{"phase", c.before}});
      if (c.was_live) live_applied_.insert(c.current);
      return resumed(c, answer(false, OwnershipState::recovery_pending, why::resume_not_attempted, c.receipt),
                     false);
    }
    // The row stays "resuming" and is no longer live, so the next attempt needs a confirmation.
    if (done == NativeResult::uncertain)
      return resumed(
          c, answer(false, OwnershipState::confirmation_required, why::resume_uncertain, c.receipt), false);
    return cj::ReceiptStep::next();
  };
  s.settle = [this, resumed](cj::ReceiptCall& call) {
    OwnedCall& c = owned(call);
    // The resume itself was verified, so resumed is true even when cleanup fails and the answer is
    // cleanup_pending.
    return resumed(c, cleanup(suspensions_, c.receipt), true);
  };
  s.failed = [](cj::ReceiptCall& call, const std::string& error) {
    OwnedCall& c = owned(call);
    // c.known is the row as last read or saved, and null if the error came before any row was
    // found.
    OwnershipResult r = answer(false, OwnershipState::recovery_pending, error, c.known);
    r.resumed = false;
    return c.ended(std::move(r));
  };
  return s;
}

// Lists what is still owed in one store. One error fails the whole listing: a shortened list with
// a small count would look like a finished recovery.
PendingAnswer ProcessOwnership::read_pending(OperationStore& store, const std::set<std::string>& live) {
  PendingAnswer a;
  try {
    // The rows and the retired count come from one read of the file.
    std::int64_t retired = 0;
    const std::vector<Json> rows = store.entries(retired);
    std::set<std::string> stored;
    for (const Json& r : rows) stored.insert(receipt_key(r));
    // A live id with neither a row nor a completed mark means a receipt of this run has vanished
    // from the file, while its change may still be in force.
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
      // The extra fields go onto a copy for the caller and are not written to the store.
      Json p = r;
      p["recovery_id"] = key;
      p["recovery_requested"] =
          r.value("recovery_requested", Json(false)) == true || recovery_requested_.count(key) > 0;
      const bool in_completed = completed_.count(key) > 0;
      // Tells the caller that the native side is finished and only the row is left to remove.
      p["cleanup_only"] = in_completed || (valid && phase_of(r) == "completed");
      const std::string phase = phase_of(r);
      // A "prepared" row left by an ended run needs a confirmation, the same row does not while
      // its key is live, and an "applied" one does not either. An invalid row needs one unless its
      // removal is already owed.
      p["confirmation_required"] =
          !in_completed && (!valid || ((phase == "prepared" || phase == "resuming") && !live.count(key)));
      a.pending.push_back(std::move(p));
    }
    a.remaining = a.pending.size();
    if (!store.suspensions()) {
      a.archived_retired_count = retired;
      // With 5 archived and 2 superseded rows still in the file the count is 7.
      a.retired_count = a.archived_retired_count + static_cast<std::int64_t>(a.superseded.size());
    }
    a.ok = true;
  } catch (const std::exception& e) {
    // Throws away lists that were only partly filled, so a failed read has no rows and no count.
    a = PendingAnswer();
    a.reason = e.what();
  }
  return a;
}

PendingAnswer ProcessOwnership::pending() {
  std::lock_guard<std::recursive_mutex> g(mu_);
  return read_pending(suspensions_, live_applied_);
}

// Drops a legacy row without resuming anything, which is right only once its process is gone. A
// row that is already missing counts as done.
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
    // The whole row is passed, not identity_of(row), because a legacy row may lack the ticks and
    // has to be judged by its other fields.
    if (!gone_or_reused(legacy_state(*row)))
      return answer(false, OwnershipState::recovery_pending, why::legacy_alive, *row);
    suspensions_.discard_legacy_source(operation_id);
    return answer(true, OwnershipState::complete, "", *row);
  } catch (const std::exception& e) {
    return answer(false, OwnershipState::recovery_pending, e.what());
  }
}

// Settles a pause cut off between its receipt and its end by looking at the process. No value
// means that this row is not for it, or that the facts can't be told, and recover then goes the
// usual way.
std::optional<OwnershipResult> ProcessOwnership::settle_prepared(const Json& row,
                                                                 const IdentityCheck& identity_state,
                                                                 const NativeCall& resume,
                                                                 const SuspendedCheck& suspended) {
  const std::string key = receipt_key(row);
  if (!suspended || !valid_receipt("suspension", row) || phase_of(row) != "prepared" ||
      completed_.count(key) || live_applied_.count(key))
    return std::nullopt;
  // Only a pause whose run has ended, or one of this run that is not under
  // way (the lock is held), is settled here.
  const IdentityState origin = identity_state(row["origin"]);
  // "Same" only says that the originating process is alive, so its pid must also be ours. Another
  // running instance has a different pid; its pause may be under way right now and is left alone.
  const bool own_run = origin == IdentityState::same &&
                       row["origin"].value("pid", Json()) == Json(pf::processes().current_process_id());
  if (!gone_or_reused(origin) && !own_run) return std::nullopt;
  const IdentityState target = identity_state(identity_of(row));
  // Nothing is left to resume, so the receipt is closed.
  if (gone_or_reused(target)) return cleanup(suspensions_, row);
  if (target != IdentityState::same) return std::nullopt;
  std::optional<bool> now;
  try {
    now = suspended(row);
  } catch (const std::exception&) {
    // A probe that throws is treated like one that cannot tell.
    now.reset();
  }
  if (!now) return std::nullopt;
  if (!*now) {
    // Still running: the suspend never took effect, and nothing is to be undone.
    OwnershipResult r = cleanup(suspensions_, row);
    r.resumed = false;
    return r;
  }
  // The observed suspension takes the place of the user's confirmation. The identity and the
  // revision tie it to the row just examined: if the store holds another revision by now, the
  // resume is refused.
  ResumeOptions o;
  o.confirmed = true;
  o.confirmed_identity = identity_of(row);
  o.expected_revision = row["revision"];
  return resume_locked(key, identity_state, resume, o);
}

RecoveryAnswer ProcessOwnership::recover(const IdentityCheck& identity_state, const NativeCall& resume,
                                         const std::set<std::string>& confirmed_operations,
                                         const std::optional<std::string>& owner,
                                         const SuspendedCheck& suspended) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  RecoveryAnswer out;
  std::vector<Json> rows;
  try {
    rows = suspensions_.entries();
  } catch (const std::exception&) {
    // Answered by the pending read below.
  }
  for (const Json& row : rows) {
    // The owner limits which rows are acted on, not what is counted at the end: with one row of
    // another owner left, remaining is 1 and ok is false.
    if (owner && row.value("owner", Json()) != *owner) continue;
    const std::string key = receipt_key(row);
    // A confirmed row skips the look at the process and goes straight to the resume.
    if (!confirmed_operations.count(key)) {
      std::optional<OwnershipResult> settled;
      try {
        settled = settle_prepared(row, identity_state, resume, suspended);
      } catch (const std::exception& e) {
        // The error becomes this row's answer, so one bad row does not keep the others from being
        // recovered.
        settled = answer(false, OwnershipState::recovery_pending, e.what(), row);
      }
      if (settled) {
        out.results.push_back(std::move(*settled));
        continue;
      }
    }
    // An applied pause belongs to the run that made it for as long as that run may be alive, and
    // this run's own pauses are left alone for the same reason. An origin that can't be checked
    // counts as alive.
    if (valid_receipt("suspension", row) && phase_of(row) == "applied" && !completed_.count(key) &&
        !gone_or_reused(identity_state(row["origin"]))) {
      out.results.push_back(answer(false, OwnershipState::recovery_pending, why::origin_alive, row));
      continue;
    }
    // Neither an identity nor an origin is passed, so a legacy row is answered with
    // confirmation_required here even when its key was confirmed.
    ResumeOptions o;
    o.confirmed = confirmed_operations.count(key) > 0;
    out.results.push_back(resume_locked(key, identity_state, resume, o));
  }
  // Read again after the loop, so the counts show what the store holds now and not what the
  // results suggest.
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
  OwnedCall c;
  c.identity = &identity;
  c.property = property;
  c.value = &value;
  c.read = &read;
  c.write = &write;
  c.origin = &origin;
  c.owner = owner;
  return c.finish(owner_.change(kSetting, c));
}

OwnershipResult ProcessOwnership::restore_setting(const std::string& operation_id,
                                                  const IdentityCheck& identity_state,
                                                  const ReadSetting& read, const WriteSetting& write,
                                                  bool confirmed,
                                                  const std::optional<Json>& expected_revision) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  OwnedCall c;
  c.identity_state = &identity_state;
  c.read = &read;
  c.write = &write;
  c.confirmed = confirmed;
  c.expected_revision = expected_revision;
  return c.finish(owner_.restore(kSetting, only(operation_id), c));
}

RecoveryAnswer ProcessOwnership::restore_operation(const std::string& operation,
                                                   const IdentityCheck& identity_state,
                                                   const NativeCall& resume, const ReadSetting& read,
                                                   const WriteSetting& write) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  RecoveryAnswer out;
  out.ok = true;
  // Without this test the empty text would equal batch_of for all receipts made outside an
  // operation, and they would all be undone.
  if (operation.empty()) return out;
  std::vector<Json> settings, suspensions;
  // Both stores are read before the first undo, so an unreadable file ends the call with nothing
  // changed. remaining then stays absent.
  try {
    settings = settings_.phase_entries();
    suspensions = suspensions_.phase_entries();
  } catch (const std::exception& e) {
    out.ok = false;
    out.results.push_back(answer(false, OwnershipState::recovery_pending, e.what()));
    return out;
  }
  // Newest first: a later receipt on one setting recorded what an earlier one
  // wrote as its original.
  for (auto row = settings.rbegin(); row != settings.rend(); ++row) {
    if (batch_of(*row) != operation || phase_of(*row) == "superseded") continue;
    // No confirmation is passed on: a receipt in an uncertain phase is not forced but counted
    // among those left.
    out.results.push_back(restore_setting(id_of(*row), identity_state, read, write));
  }
  for (auto row = suspensions.rbegin(); row != suspensions.rend(); ++row) {
    if (batch_of(*row) != operation) continue;
    OwnershipResult r = resume_locked(id_of(*row), identity_state, resume, ResumeOptions{});
    if (r.resumed.value_or(false)) ++out.resumed;
    out.results.push_back(std::move(r));
  }
  // Goes by the state, not by ok: one complete, one superseded and one recovery_pending result
  // leave 1, and the operation is not fully undone.
  std::size_t left = 0;
  for (const OwnershipResult& r : out.results)
    if (r.pending()) ++left;
  out.remaining = left;
  out.ok = left == 0;
  return out;
}

cj::ReceiptSteps ProcessOwnership::setting_change() {
  cj::ReceiptSteps s;
  // The receipt this change reuses or builds, the value in force, and whether
  // there is anything to write.
  s.capture = [this](cj::ReceiptCall& call) {
    OwnedCall& c = owned(call);
    const std::string& property = c.property;
    // The target and the wanted value are checked and brought into their exact form first, so bad
    // input throws before the store is read.
    c.target = observe::exact_identity(*c.identity);
    c.wanted = setting_value(property, *c.value);
    std::vector<Json> same;
    for (const Json& r : settings_.phase_entries())
      if (same_target(r, c.target) && r.value("property", Json()) == property && phase_of(r) != "superseded")
        same.push_back(r);
    // One process and property may have a single open receipt. With two, it could not be told
    // which of them holds the true original.
    if (same.size() > 1) throw StoreError(why::multiple_owners);
    if (!same.empty()) {
      c.receipt = same[0];
      c.existed = true;
    }
    // Built before the value is read because the read callback takes a receipt and finds the
    // target and property in it. Nothing is saved yet.
    Json fresh = c.existed
                     ? Json()
                     : new_receipt(c.target, c.owner, *c.origin, "setting", Json{{"property", property}});
    try {
      // If the value can't be read, a new change is skipped with nothing stored, while an existing
      // receipt stays pending because its original is still owed.
      c.live = setting_value(property, (*c.read)(c.existed ? c.receipt : fresh));
    } catch (const std::exception& e) {
      return c.stop(answer(false, c.existed ? OwnershipState::recovery_pending : OwnershipState::skipped,
                           e.what(), c.receipt),
                    core::Outcome::unreadable);
    }
    c.current = c.existed ? id_of(c.receipt) : id_of(fresh);
    if (c.existed) {
      // Only an applied receipt may be built upon. In any other phase the value in force is
      // uncertain, and a new write would blur what has to be restored.
      if (!valid_receipt("setting", c.receipt) || phase_of(c.receipt) != "applied")
        return c.stop(answer(false, OwnershipState::recovery_pending, why::prior_unresolved, c.receipt));
      // The undo has been asked for, so a new value must not be laid over it.
      if (c.receipt.value("recovery_requested", Json(false)) == true || recovery_requested_.count(c.current))
        return c.stop(answer(false, OwnershipState::recovery_pending, why::restore_requested, c.receipt));
      // Another program has changed the value since. This call gives the receipt up and writes
      // nothing; a later call finds no open receipt and takes the value then in force as its
      // original.
      if (c.live != setting_value(property, c.receipt["expected"]))
        return c.stop(supersede(c.receipt, false, why::changed_outside));
    }
    // Nothing to write. Without an existing receipt none is saved either, so there will be nothing
    // to undo.
    if (c.live == c.wanted)
      return c.stop(answer(true, OwnershipState::skipped, "", c.receipt), core::Outcome::already);
    if (!c.existed) {
      // The value in force now is the one the undo writes back.
      fresh["original"] = c.live;
      fresh["expected"] = c.wanted;
      c.receipt = fresh;
    }
    return cj::ReceiptStep::next();
  };
  // The existing receipt to "prepared" with the new value and the one it
  // replaces, or the new one with its original under the conflict and history
  // rules.
  s.save_intent = [this](cj::ReceiptCall& call) {
    OwnedCall& c = owned(call);
    if (c.existed) {
      // The original is left as it is, so repeated changes still lead back to the first value:
      // with original 32, a change to 128 and then to 64 leaves original 32, expected 64 and
      // previous_expected 128. Keeping 128 lets the undo recognise it if the second write never
      // happened.
      c.receipt = settings_.update(
          c.current, revision_of(c.receipt),
          Json{{"phase", "prepared"}, {"expected", c.wanted}, {"previous_expected", c.live}});
      return cj::ReceiptStep::next();
    }
    const Json target = c.target;
    const std::string property = c.property;
    settings_.create(
        c.receipt,
        [target, property](const Json& r) {
          return same_target(r, target) && r.value("property", Json()) == property &&
                 phase_of(r) != "superseded";
        },
        [](const Json& r) { return valid_receipt("setting", r) && phase_of(r) == "superseded"; });
    return cj::ReceiptStep::next();
  };
  s.recheck = [this](cj::ReceiptCall& call) {
    OwnedCall& c = owned(call);
    // Saving the receipt took time, in which another program may have changed the setting. Writing
    // now would replace its value, and the saved original would be out of date.
    if (setting_value(c.property, (*c.read)(c.receipt)) != c.live)
      return c.stop(supersede(c.receipt, false, why::changed_saving));
    return cj::ReceiptStep::next();
  };
  s.apply = [this](cj::ReceiptCall& call) {
    OwnedCall& c = owned(call);
    Json request = c.receipt;
    // Tells the write callback the only value it may replace. It goes onto a copy, so it does not
    // end up in the stored receipt.
    request["write_from"] = c.live;
    const NativeResult done = (*c.write)(request, c.wanted);
    if (done == NativeResult::not_attempted) {
      if (c.existed) {
        // The earlier change is still in force, so the receipt returns to "applied" with the old
        // value as expected: in the example of 32, 128 and 64 it expects 128 again. Leaving 64
        // there would make the next call see an outside change.
        c.receipt =
            settings_.update(c.current, revision_of(c.receipt),
                             Json{{"phase", "applied"}, {"expected", c.live}, {"previous_expected", c.live}});
        return c.stop(answer(false, OwnershipState::applied, why::write_not_attempted, c.receipt),
                      core::Outcome::refused);
      }
      // A new receipt has nothing to restore when the write was not attempted, so it is removed
      // and the answer turned into a failure.
      OwnershipResult r = cleanup(settings_, c.receipt);
      r.ok = false;
      r.reason = why::write_not_attempted;
      return c.stop(std::move(r), core::Outcome::refused);
    }
    if (done == NativeResult::uncertain)
      return c.stop(answer(false, OwnershipState::recovery_pending, why::write_uncertain, c.receipt));
    return cj::ReceiptStep::next();
  };
  s.verify = [](cj::ReceiptCall& call) {
    OwnedCall& c = owned(call);
    // The setting is read back even after a verified write. On a mismatch the row stays "prepared"
    // and keeps its original for recovery.
    if (setting_value(c.property, (*c.read)(c.receipt)) != c.wanted)
      return c.stop(answer(false, OwnershipState::recovery_pending, why::applied_not_verified, c.receipt));
    return cj::ReceiptStep::next();
  };
  s.settle = [this](cj::ReceiptCall& call) {
    OwnedCall& c = owned(call);
    // Inserted before the phase is saved. If that update fails, the row stays "prepared", but this
    // run can still undo it without a confirmation.
    live_settings_.insert(c.current);
    c.receipt = settings_.update(c.current, revision_of(c.receipt), Json{{"phase", "applied"}});
    // Reports the values of this change, not the receipt's original, which may date from an
    // earlier change of the same setting.
    report_to_operation(c.receipt, c.live, c.wanted);
    return c.stop(answer(true, OwnershipState::applied, "", c.receipt));
  };
  s.failed = [this](cj::ReceiptCall& call, const std::string& error) {
    OwnedCall& c = owned(call);
    return c.ended(failed_change(settings_, c.receipt, c.native_called, c.existed, error));
  };
  return s;
}

cj::ReceiptSteps ProcessOwnership::setting_restore() {
  cj::ReceiptSteps s;
  // Finds the receipt, and whether its original must be written back at all:
  // already in force, changed by someone else, or uncertain without a
  // confirmation.
  s.capture = [this](cj::ReceiptCall& call) {
    OwnedCall& c = owned(call);
    const std::string& id = c.id;
    c.current = id;
    recovery_requested_.insert(id);
    Json holder;
    const Json* row = find_one(settings_.phase_entries(), id, holder);
    if (row) c.known = *row;
    if (!revision_matches(c.expected_revision, row))
      return c.stop(answer(false, OwnershipState::recovery_pending, why::revision_changed, c.known));
    // As in the suspension undo, the row is copied because cleanup erases the map entry it came
    // from.
    if (auto it = completed_.find(id); it != completed_.end())
      return c.stop(cleanup(settings_, Json(it->second)));
    if (!row) {
      // This run made the change, so a missing row means that the original was lost, not that the
      // undo is done.
      if (live_settings_.count(id))
        return c.stop(answer(false, OwnershipState::recovery_pending, why::setting_live_missing));
      recovery_requested_.erase(id);
      return c.stop(answer(true, OwnershipState::complete, ""), core::Outcome::skipped);
    }
    Json& receipt = c.receipt;
    receipt = *row;
    // A receipt that fails validation has no usable original, so nothing is written back, whatever
    // c.confirmed says.
    if (!valid_receipt("setting", receipt))
      return c.stop(answer(false, OwnershipState::confirmation_required, why::no_original, receipt));
    c.before = phase_of(receipt);
    const std::string& phase = c.before;
    if (phase == "superseded") {
      live_settings_.erase(id);
      recovery_requested_.erase(id);
      return c.stop(answer(true, OwnershipState::superseded, why::external_preserved, receipt));
    }
    if (phase == "completed") return c.stop(cleanup(settings_, receipt));
    const IdentityState state = (*c.identity_state)(identity_of(receipt));
    if (gone_or_reused(state)) return c.stop(cleanup(settings_, receipt));
    if (state != IdentityState::same)
      return c.stop(answer(false, OwnershipState::recovery_pending, why::target_unavailable, receipt));
    c.property = receipt["property"].get<std::string>();
    c.wanted = setting_value(c.property, receipt["original"]);
    c.live = setting_value(c.property, (*c.read)(receipt));
    // The original is already in force, whoever restored it, so only the row has to go.
    if (c.live == c.wanted) return c.stop(cleanup(settings_, receipt), core::Outcome::already);
    // The values that Tavrin itself may have left in force. With original 32, previous_expected
    // 128 and expected 64, an interrupted change can have left 128 or 64, and both may be undone,
    // while 256 belongs to someone else. Once the receipt is "applied" only 64 counts, although
    // the older field is still in the row.
    std::vector<Json> own = {setting_value(c.property, receipt["expected"])};
    if ((phase == "prepared" || phase == "resuming") && receipt.contains("previous_expected"))
      own.push_back(setting_value(c.property, receipt["previous_expected"]));
    if (std::find(own.begin(), own.end(), c.live) == own.end())
      return c.stop(supersede(receipt, true, why::external_preserved));
    // The value looks like ours, but the change or an earlier undo was cut off. Without a live
    // mark from this run, the caller has to confirm.
    if (phase != "applied" && !live_settings_.count(id) && !c.confirmed)
      return c.stop(answer(false, OwnershipState::confirmation_required, why::setting_uncertain, receipt));
    return cj::ReceiptStep::next();
  };
  s.save_intent = [this](cj::ReceiptCall& call) {
    OwnedCall& c = owned(call);
    c.receipt = settings_.update(c.current, revision_of(c.receipt),
                                 Json{{"phase", "resuming"}, {"recovery_requested", true}});
    c.known = c.receipt;
    return cj::ReceiptStep::next();
  };
  s.recheck = [this](cj::ReceiptCall& call) {
    OwnedCall& c = owned(call);
    // Read again because saving the intent took time. The original may have come back by itself,
    // which finishes the undo, or a third value may have appeared, which is left in place.
    const Json again = setting_value(c.property, (*c.read)(c.receipt));
    if (again == c.wanted) return c.stop(cleanup(settings_, c.receipt), core::Outcome::already);
    if (again != c.live) return c.stop(supersede(c.receipt, true, why::changed_restoring));
    return cj::ReceiptStep::next();
  };
  // The original written back on the held handle, only over the value the
  // undo found.
  s.apply = [this](cj::ReceiptCall& call) {
    OwnedCall& c = owned(call);
    // The write may end uncertain, and a live mark would then let the next undo go ahead without a
    // confirmation.
    c.was_live = live_settings_.erase(c.current) > 0;
    Json request = c.receipt;
    request["write_from"] = c.live;
    const NativeResult done = (*c.write)(request, c.wanted);
    if (done == NativeResult::not_attempted) {
      // A write that was not attempted may mean that the held-handle comparison found another
      // value, so the setting is read again. If it is the original, the undo is done; if it is a
      // new value, it is kept; if it is unchanged, the write simply did not run.
      const Json now = setting_value(c.property, (*c.read)(c.receipt));
      if (now == c.wanted) return c.stop(cleanup(settings_, c.receipt), core::Outcome::already);
      if (now != c.live) return c.stop(supersede(c.receipt, true, why::held_handle_preserved));
      // Puts back the earlier phase and the live mark, so a later undo starts from the same
      // conditions as this one.
      c.receipt = settings_.update(c.current, revision_of(c.receipt), Json{{"phase", c.before}});
      if (c.was_live) live_settings_.insert(c.current);
      return c.stop(answer(false, OwnershipState::recovery_pending, why::restore_not_attempted, c.receipt),
                    core::Outcome::refused);
    }
    // The row stays "resuming" with its original, so a later call can compare the value in force
    // and finish the undo.
    if (done == NativeResult::uncertain)
      return c.stop(answer(false, OwnershipState::recovery_pending, why::restore_not_verified, c.receipt));
    return cj::ReceiptStep::next();
  };
  s.verify = [](cj::ReceiptCall& call) {
    OwnedCall& c = owned(call);
    // The row is removed only after the original has been read back. Until then it holds the one
    // saved record of that value.
    if (setting_value(c.property, (*c.read)(c.receipt)) != c.wanted)
      return c.stop(answer(false, OwnershipState::recovery_pending, why::restore_not_verified, c.receipt));
    return cj::ReceiptStep::next();
  };
  s.settle = [this](cj::ReceiptCall& call) {
    OwnedCall& c = owned(call);
    return c.stop(cleanup(settings_, c.receipt));
  };
  s.failed = [](cj::ReceiptCall& call, const std::string& error) {
    OwnedCall& c = owned(call);
    return c.ended(answer(false, OwnershipState::recovery_pending, error, c.known));
  };
  return s;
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
    // Superseded rows are history: the outside value stays, and they do not count as remaining.
    if (valid && phase_of(row) == "superseded") continue;
    const std::string key = receipt_key(row);
    // Unlike suspensions, this also holds for receipts whose removal is owed.
    if (valid && phase_of(row) == "applied" && !gone_or_reused(identity_state(row["origin"]))) {
      out.results.push_back(answer(false, OwnershipState::recovery_pending, why::settings_owner_alive, row));
      continue;
    }
    // The confirmation is looked up for each row, so confirming one uncertain setting does not
    // force the others.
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
  // The callbacks made here hold ops by reference, so it must outlive them.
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
    // Separates a comparison that stopped the write from a write that failed, which the returned
    // JSON value alone would not show.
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
    // Tested first, because the lambda's false in this case means that nothing was written. It
    // would otherwise be read as an uncertain write below.
    if (moved) return NativeResult::not_attempted;
    // The call went through but did not report a successful write, so the setting may have changed
    // and has to be treated as uncertain.
    if (r.ok && r.value != Json(true)) return NativeResult::uncertain;
    return from_live(r);
  };
}

// The exact identity of the running program, stored as the origin of new receipts. A later run
// checks it to learn whether the run that made a change is still alive, and the creation ticks
// keep a reused pid from passing for it.
Json own_origin(const observe::LiveOperations& ops) {
  return observe::exact_identity(ops.identify(Json(pf::processes().current_process_id())));
}

}  // namespace tavrin::process::process_ownership
