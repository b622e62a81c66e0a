/*
 * Carries a fixed set of Windows settings changes through one saved operation that can span a
 * restart: capture the originals, apply, restart where needed, check what is active, then accept a
 * measurement. Each coordinator call runs inside guarded, which holds the lock and turns errors
 * into a view, and starts from a freshly read and checked record. The record's phase decides which
 * call may go on, and save proves each new record by reading it back. begin, verify_after_restart
 * and mark_restored all end in settings_check once no restart is outstanding.
 */
#include "protect/restart_setup.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "core/change_journal.h"

namespace tavrin::protect::restart_setup {

// Also the order in which begin works when no selection is given, and its size is the most rows a
// record may hold.
const std::vector<std::string> ACTION_IDS = {"memory_integrity", "game_mode", "windowed_optimizations",
                                             "visual_effects"};
const std::vector<std::pair<std::string, std::string>> ACTION_LABELS = {
    {"memory_integrity", "Memory integrity"},
    {"game_mode", "Windows Game Mode"},
    {"windowed_optimizations", "Windowed game optimizations"},
    {"visual_effects", "Reduced appearance effects"},
};
const std::vector<std::string> PHASES = {"ready",    "verifying", "pending_restart", "awaiting_measurement",
                                         "complete", "failed"};
const std::vector<std::string> ROW_STATES = {"captured",       "apply_pending", "applied", "active",
                                             "already_active", "skipped",       "failed"};

// Only original_unreadable and adapter_error use the detail. guarded relies on the text without a
// detail being the start of the text with one.
std::string text(Reason reason, std::string_view detail) {
  switch (reason) {
    case Reason::none:
      return "";
    case Reason::not_authorized:
      return "Setup was not authorized or has already been started";
    case Reason::bad_selection:
      return "Choose only fixed setup actions, without duplicates";
    case Reason::baseline_required:
      return "A qualified pre-change baseline is required";
    case Reason::boot_unavailable:
      return "A reliable boot identity is unavailable";
    case Reason::policy_unavailable:
      return "Action policy is unavailable";
    case Reason::original_unreadable:
      return "Exact original is unreadable: " + std::string(detail);
    case Reason::reboot_policy_changed:
      return "Action restart policy changed before apply";
    case Reason::not_saved:
      return "Setup intent was not durably saved and verified";
    case Reason::too_large:
      return "Setup record exceeds its size limit";
    case Reason::invalid_record:
      return "Invalid setup record";
    case Reason::invalid_operation:
      return "Invalid setup operation";
    case Reason::boot_missing:
      return "Setup boot identity is missing";
    case Reason::invalid_action:
      return "Invalid setup action";
    case Reason::target_mismatch:
      return "Setup target no longer matches its fixed action";
    case Reason::stored_unreadable:
      return "Setup original is unreadable";
    case Reason::stored_missing:
      return "Setup original is missing";
    case Reason::restart_unverified:
      return "A full Windows restart has not been verified";
    case Reason::bad_choice:
      return "Choose Restart now or Later";
    case Reason::no_restart_request:
      return "No new restart request is available";
    case Reason::restart_unconfirmed:
      return "Restart request was not confirmed; restart Windows manually";
    case Reason::evidence_unavailable:
      return "Comparable qualified before/after evidence is unavailable";
    case Reason::bad_preference:
      return "Setup preference must be true or false";
    case Reason::restore_unverified:
      return "Exact restoration has not been verified";
    case Reason::adapter_error:
      return std::string(detail);
    case Reason::changed_outside:
      return "Setting changed outside this setup";
    case Reason::policy_changed:
      return "Policy changed";
    case Reason::apply_unverified:
      return "Apply not verified";
    case Reason::stopped_before:
      return "Setup stopped before this action was applied";
    case Reason::activation_verified:
      return "Activation verified";
    case Reason::state_unverified:
      return "Target or active Windows state could not be verified";
  }
  return "";
}

namespace {

bool known_in(const std::vector<std::string>& list, const Json& value) {
  return value.is_string() && std::find(list.begin(), list.end(), value.get<std::string>()) != list.end();
}

// Returns a reference into the object, or to one shared null when the key is missing, so callers
// can test a field without checking for it first. The reference must not outlive the object.
const Json& field(const Json& object, const char* key) {
  static const Json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

bool is_true(const Json& v) { return v.is_boolean() && v.get<bool>(); }

bool text_is(const Json& v, std::string_view expected) {
  return v.is_string() && v.get<std::string>() == expected;
}

bool valid_boot(const Json& v) {
  return v.is_string() && !v.get<std::string>().empty() &&
         characters(v.get<std::string>()) <= kMaxBootIdentity;
}

bool lower_hex_32(const Json& v) {
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool non_empty_text(const Json& v) { return v.is_string() && !v.get<std::string>().empty(); }

// A positive finite number that is no boolean.
bool positive_number(const Json& v) {
  if (!v.is_number()) return false;
  const double d = v.get<double>();
  return std::isfinite(d) && d > 0;
}

// A failed operation stays open, so it can be verified again after the user has put things right.
bool open_phase(const Json& phase) {
  return text_is(phase, "pending_restart") || text_is(phase, "verifying") || text_is(phase, "failed");
}

bool any_needs_reboot(const Json& record) {
  const Json& rows = field(record, "rows");
  if (!rows.is_array()) return false;
  return std::any_of(rows.begin(), rows.end(),
                     [](const Json& r) { return is_true(field(r, "needs_reboot")); });
}

bool has_prior(const Json& row) {
  return row.is_object() && row.contains("prior") && !row["prior"].is_null();
}

bool baseline_ok(const Json& b) {
  return b.is_object() && non_empty_text(field(b, "evidence_id")) && non_empty_text(field(b, "metric")) &&
         positive_number(field(b, "value")) && field(b, "context").is_object() &&
         is_true(field(b, "qualified"));
}

// Ties a measurement to the saved baseline: it needs an id of its own, must name the baseline's id
// and metric, and must repeat its value and context. With a baseline value of 60, a "before" of
// 60.5 is refused.
bool evidence_ok(const Json& e, const Json& b) {
  if (!e.is_object() || !baseline_ok(b) || !is_true(field(e, "qualified"))) return false;
  const Json& id = field(e, "evidence_id");
  if (!non_empty_text(id) || id == b["evidence_id"]) return false;
  if (!text_is(field(e, "baseline_id"), b["evidence_id"].get<std::string>())) return false;
  if (!text_is(field(e, "metric"), b["metric"].get<std::string>())) return false;
  if (!positive_number(field(e, "before")) || !positive_number(field(e, "after"))) return false;
  if (e["before"].get<double>() != b["value"].get<double>()) return false;
  return e.contains("context") && same(e["context"], b["context"]);
}

// The optional fields are written as explicit nulls, so later code can index them directly in a
// new record.
Json base_record(const char* phase, bool enabled) {
  Json r = Json::object();
  r["schema"] = 1;
  r["operation_id"] = nullptr;
  r["phase"] = phase;
  r["enabled"] = enabled;
  r["restored"] = false;
  r["boot"] = nullptr;
  r["verified_boot"] = nullptr;
  r["mode"] = "apply";
  r["rows"] = Json::array();
  r["baseline"] = nullptr;
  r["restart_choice"] = nullptr;
  return r;
}

}  // namespace

std::size_t characters(std::string_view s) {
  std::size_t n = 0;
  // Counts every byte except UTF-8 continuation bytes, which have the form 10xxxxxx. A two-byte
  // letter stored as C3 A9 counts once: C3 is counted and A9 is not.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// ---- The canonical form ------------------------------------------------------------------

std::string canonical(const Json& value) {
  // Sorted keys and compact output give equal records equal text, which same and save rely on. NaN
  // has no JSON form and is refused.
  core::JsonWriteOptions options;
  options.sort_keys = true;
  options.compact = true;
  options.ensure_ascii = false;
  options.allow_nan = false;
  const core::JsonWriteResult written = core::dump_json(value, options);
  if (!written.ok) throw SetupError(Reason::invalid_record);
  // The limit is on the bytes of the written text, not on its characters.
  if (written.text.size() > kMaxCanonicalBytes) throw SetupError(Reason::too_large);
  return written.text;
}

Json canonical_copy(const Json& value) {
  const std::string t = canonical(value);
  Json out;
  if (!core::parse_json(t, out).ok) throw SetupError(Reason::invalid_record);
  return out;
}

// A value that cannot be written in canonical form equals nothing, not even itself, so a doubtful
// reading counts as a mismatch and not as a proof.
bool same(const Json& a, const Json& b) {
  try {
    return canonical(a) == canonical(b);
  } catch (const SetupError&) {
    return false;
  }
}

Json default_record() { return base_record("ready", true); }
// Shown by guarded when the stored record cannot be read. It is failed and switched off, and is
// not saved from there.
Json fallback_record() { return base_record("failed", false); }

// ---- The record rules ----------------------------------------------------------------------

Json check_record(const Json& stored, const std::function<Json(const std::string& id)>& target_of) {
  Json r;
  try {
    // The checks run on a canonical copy, which is also what is returned, so the caller's value
    // stays as it was.
    r = canonical_copy(stored);
  } catch (const SetupError& e) {
    // Too large keeps its own reason; any other failure to write the record in canonical form is
    // an invalid record.
    if (e.reason == Reason::too_large) throw;
    throw SetupError(Reason::invalid_record);
  }
  const auto fail = [](Reason reason) { throw SetupError(reason); };
  if (!r.is_object()) fail(Reason::invalid_record);
  const Json& schema = field(r, "schema");
  const Json& rows = field(r, "rows");
  if (!schema.is_number_integer() || schema.get<std::int64_t>() != 1 ||
      !known_in(PHASES, field(r, "phase")) || !field(r, "enabled").is_boolean() ||
      !field(r, "restored").is_boolean() ||
      !(text_is(field(r, "mode"), "apply") || text_is(field(r, "mode"), "restore")) || !rows.is_array() ||
      rows.size() > ACTION_IDS.size())
    fail(Reason::invalid_record);

  const Json& operation = field(r, "operation_id");
  if (!operation.is_null() && !lower_hex_32(operation)) fail(Reason::invalid_operation);

  const Json& boot = field(r, "boot");
  const Json& verified = field(r, "verified_boot");
  const Json& choice = field(r, "restart_choice");
  // Once an operation exists it must carry the boot it started in. A verified boot must differ
  // from that one: boot "A" with verified boot "A" is refused, because it proves no restart.
  const bool boot_ok = operation.is_null() ? (boot.is_null() || valid_boot(boot)) : valid_boot(boot);
  const bool verified_ok =
      verified.is_null() || (!operation.is_null() && valid_boot(verified) && verified != boot);
  if (!boot_ok || !verified_ok || (operation.is_null() && !rows.empty()) ||
      !(choice.is_null() || text_is(choice, "now") || text_is(choice, "later")))
    fail(Reason::boot_missing);

  std::set<std::string> seen;
  for (const Json& row : rows) {
    // The order matters: the id is known to be a valid text before it is read for the duplicate
    // test, and both reboot fields are known to be booleans before they are compared. A row cannot
    // need a reboot that its action does not call for.
    if (!row.is_object() || !known_in(ACTION_IDS, field(row, "id")) ||
        !seen.insert(row["id"].get<std::string>()).second || !known_in(ROW_STATES, field(row, "state")) ||
        !field(row, "reboot").is_boolean() || !field(row, "attempted").is_boolean() ||
        !field(row, "needs_reboot").is_boolean() || !field(row, "context").is_object() ||
        (is_true(row["needs_reboot"]) && !is_true(row["reboot"])))
      fail(Reason::invalid_action);
  }
  // A stored target must still equal the fixed one the adapter gives for that id, so a changed
  // record cannot lead the setup to another value.
  for (const Json& row : rows)
    if (row.contains("target") && !same(row["target"], target_of(row["id"].get<std::string>())))
      fail(Reason::target_mismatch);
  // A null original means it could not be read, which is kept apart from an original that is
  // absent.
  for (const Json& row : rows)
    if (row.contains("prior") && row["prior"].is_null()) fail(Reason::stored_unreadable);
  // Only a skipped row may lack its original or target; any other row needs both for the later
  // checks.
  for (const Json& row : rows)
    if (!text_is(row["state"], "skipped") && (!row.contains("prior") || !row.contains("target")))
      fail(Reason::stored_missing);
  return r;
}

// ---- The coordinator -------------------------------------------------------------------------

RestartSetup::RestartSetup(SetupAdapter& adapter, SetupStore store)
    : adapter_(adapter), store_(std::move(store)) {}

// An empty store is a fresh start, not an error. Any other record must pass check_record before a
// caller sees it.
Json RestartSetup::read_record() {
  Json stored = store_.load ? store_.load() : Json();
  if (stored.is_null()) return default_record();
  return check_record(stored, [this](const std::string& id) { return adapter_.target(id); });
}

void RestartSetup::save(const Json& record) {
  // This text is what the read-back must match exactly, so a store that drops or changes a field
  // counts as not saved.
  const std::string wanted = canonical(record);
  Json copy;
  (void)core::parse_json(wanted, copy);
  bool saved = false;
  try {
    saved = store_.save && store_.save(copy);
  } catch (const std::exception&) {
    saved = false;
  }
  if (!saved) throw SetupError(Reason::not_saved);
  std::string back;
  try {
    // Reading back goes through read_record, so a record that breaks the record rules fails here
    // and not at the next start.
    back = canonical(read_record());
  } catch (const std::exception&) {
    throw SetupError(Reason::not_saved);
  }
  if (back != wanted) throw SetupError(Reason::not_saved);
}

// Throws instead of returning an empty identity, so no record is saved with a boot that later
// checks could not compare.
std::string RestartSetup::boot_now() {
  std::optional<std::string> boot;
  try {
    if (store_.boot_identity) boot = store_.boot_identity();
  } catch (const std::exception&) {
    boot.reset();
  }
  if (!boot || !valid_boot(Json(*boot))) throw SetupError(Reason::boot_unavailable);
  return *boot;
}

Json RestartSetup::policy_of(const std::string& id) {
  const Json answer = adapter_.policy(id);
  // Both answers must be real booleans. A missing "allowed" is an error here and is not taken as a
  // refusal.
  if (!answer.is_object() || !field(answer, "allowed").is_boolean() ||
      !field(answer, "reboot").is_boolean() || (answer.contains("context") && !answer["context"].is_object()))
    throw SetupError(Reason::policy_unavailable);
  try {
    return canonical_copy(answer);
  } catch (const SetupError&) {
    throw SetupError(Reason::policy_unavailable);
  }
}

SetupView RestartSetup::view(const Json& record, Reason reason, std::string_view detail,
                             bool preference_saved) {
  SetupView out;
  out.outcome = reason;
  // The derived fields go into a copy, so they do not end up in the record that is saved.
  Json v = canonical_copy(record);
  Json labels = Json::object();
  for (const auto& [id, label] : ACTION_LABELS) labels[id] = label;
  v["labels"] = labels;
  const bool given = reason != Reason::none;
  v["ok"] = !text_is(field(v, "phase"), "failed") && !given;
  v["preference_saved"] = preference_saved;
  const bool reboot = any_needs_reboot(v);
  const bool unproved = field(v, "verified_boot").is_null();
  const bool open = open_phase(field(v, "phase"));
  // A restart is required while an open operation has a row that needs it and no new boot is
  // proven. With one such row in pending_restart this is true; once verified_boot is set it turns
  // false and can_verify turns true.
  const bool required = unproved && open && reboot;
  v["restart_required"] = required;
  // After "now" the button goes off although the restart is still required, so the same request is
  // not made twice.
  v["can_restart"] = required && !text_is(field(v, "restart_choice"), "now");
  v["can_verify"] = !field(v, "operation_id").is_null() && open && (!unproved || !reboot);
  const Json& measurement = field(v, "measurement");
  const bool measured = !measurement.is_null() && !measurement.empty();
  v["measured"] = measured;
  if (given) v["reason"] = reason == Reason::adapter_error ? std::string(detail) : text(reason, detail);
  out.data = std::move(v);
  return out;
}

template <class Body>
SetupView RestartSetup::guarded(Body&& body, bool status) {
  // Held for the whole body, so reading, changing and saving the record is one step for other
  // callers using this lock. settings_check takes no lock itself and must be called from inside a
  // body.
  std::lock_guard<SetupLock> guard(lock_);
  Reason reason = Reason::adapter_error;
  std::string detail;
  try {
    return body();
  } catch (const SetupError& e) {
    reason = e.reason;
    // view builds the full text again from reason and detail, so the fixed beginning is cut off
    // here. "Exact original is unreadable: game_mode" leaves "game_mode"; otherwise the beginning
    // would appear twice.
    detail = reason == Reason::original_unreadable ? std::string(e.what()).substr(text(reason).size())
                                                   : std::string(e.what());
  } catch (const std::exception& e) {
    detail = e.what();
  } catch (...) {
    detail = "Unexpected restart setup error";
  }
  if (detail.empty() && reason == Reason::adapter_error) detail = "Unexpected restart setup error";
  SetupView out;
  try {
    // Reads the store again, because the body may have stopped halfway with changes that were not
    // saved.
    out = view(read_record(), reason, detail);
  } catch (...) {
    out = view(fallback_record(), reason, detail);
  }
  // Reached only after an error: a status that could not be read properly offers neither a restart
  // nor a check.
  if (status) {
    out.data["can_restart"] = false;
    out.data["can_verify"] = false;
  }
  return out;
}

SetupView RestartSetup::status() {
  return guarded([&] { return view(read_record()); }, true);
}

SetupView RestartSetup::begin(const BeginOptions& options) { return begin(Json(ACTION_IDS), options); }

SetupView RestartSetup::begin(const Json& selected_ids, const BeginOptions& options) {
  return guarded([&] {
    Json record = read_record();
    // An operation id that is already set refuses a second begin, so the captured originals cannot
    // be replaced by values this setup wrote.
    if (!is_true(options.consent) || !is_true(record["enabled"]) || is_true(record["restored"]) ||
        !record["operation_id"].is_null())
      throw SetupError(Reason::not_authorized);
    std::set<std::string> seen;
    if (!selected_ids.is_array() || selected_ids.empty()) throw SetupError(Reason::bad_selection);
    for (const Json& id : selected_ids)
      if (!known_in(ACTION_IDS, id) || !seen.insert(id.get<std::string>()).second)
        throw SetupError(Reason::bad_selection);

    record["operation_id"] = core::change_journal::ChangeOperation::fresh().id;
    record["phase"] = "verifying";
    // The identity at the start is kept so that verify_after_restart can tell a real restart from
    // the same session.
    record["boot"] = boot_now();
    record["verified_boot"] = nullptr;
    Json baseline = nullptr;
    // A baseline may be left out, but one that is given must be qualified; otherwise begin stops
    // before anything is captured.
    if (!options.baseline.is_null()) {
      try {
        baseline = canonical_copy(options.baseline);
      } catch (const SetupError& e) {
        if (e.reason == Reason::too_large) throw;
        throw SetupError(Reason::baseline_required);
      }
      if (!baseline_ok(baseline)) throw SetupError(Reason::baseline_required);
    }
    record["baseline"] = baseline;

    Json rows = Json::array();
    for (const Json& selected : selected_ids) {
      const std::string id = selected.get<std::string>();
      const Json policy = policy_of(id);
      Json row = Json::object();
      row["id"] = id;
      row["state"] = "skipped";
      row["reboot"] = policy["reboot"];
      row["attempted"] = false;
      row["needs_reboot"] = false;
      row["context"] = policy.contains("context") ? policy["context"] : Json::object();
      row["reason"] = field(policy, "reason").is_string() ? policy["reason"] : Json("");
      // An action the policy forbids stays in the record as skipped, without an original or
      // target, so the view can still give its reason.
      if (is_true(policy["allowed"])) {
        const Json prior = adapter_.capture(id);
        // One unreadable original stops the whole setup, while no setting has been written yet.
        if (prior.is_null()) throw SetupError(Reason::original_unreadable, id);
        row["state"] = "captured";
        row["prior"] = canonical_copy(prior);
        row["target"] = canonical_copy(adapter_.target(id));
      }
      rows.push_back(std::move(row));
    }
    record["rows"] = std::move(rows);
    save(record);  // every original is durable before any write

    for (Json& row : record["rows"]) {
      if (text_is(row["state"], "skipped")) continue;
      const std::string id = row["id"].get<std::string>();
      // Asked again because the policy may have changed since the capture. An action no longer
      // allowed is skipped and its original dropped, since nothing was written for it.
      const Json policy = policy_of(id);
      if (!is_true(policy["allowed"])) {
        row["state"] = "skipped";
        row["reason"] =
            non_empty_text(field(policy, "reason")) ? policy["reason"] : Json(text(Reason::policy_changed));
        row.erase("prior");
        row.erase("target");
        save(record);
        continue;
      }
      // The rows already handled stay saved; this one stays captured, and settings_check later
      // reports it as stopped before it was applied.
      if (policy["reboot"] != row["reboot"]) throw SetupError(Reason::reboot_policy_changed);
      // A value that no longer matches the saved original was changed by something else. Writing
      // over it would make the original wrong for a later restore, so the setup stops.
      if (!same(adapter_.capture(id), row["prior"])) {
        row["state"] = "failed";
        row["reason"] = text(Reason::changed_outside);
        record["phase"] = "failed";
        save(record);
        return view(record);
      }
      const bool reboot = is_true(row["reboot"]);
      // The setting already has its target value, so nothing is written and attempted stays false.
      // It may still need a restart: a reboot action that is set but not active becomes applied
      // with needs_reboot true.
      if (same(row["prior"], row["target"])) {
        const bool active =
            is_true(adapter_.active(id, canonical_copy(row["target"]), canonical_copy(row["context"])));
        row["state"] = active ? "already_active" : "applied";
        row["needs_reboot"] = reboot && !active;
      } else {
        // Saved before the write, so if the program ends during apply, the record still says that
        // this action was attempted.
        row["state"] = "apply_pending";
        row["attempted"] = true;
        row["needs_reboot"] = reboot;
        record["phase"] = reboot ? "pending_restart" : "verifying";
        save(record);
        const Json answer = adapter_.apply(id);
        const bool done = answer.is_object() && is_true(field(answer, "ok"));
        // Both the adapter's ok and a matching read-back are needed. The adapter's own message is
        // used only when it did not report ok.
        if (!done || !same(adapter_.capture(id), row["target"])) {
          // A write reported done that does not read back is no success of the adapter's words.
          const Json& message = field(answer, "message");
          row["state"] = "failed";
          row["reason"] = !done && non_empty_text(message) ? message : Json(text(Reason::apply_unverified));
          record["phase"] = "failed";
          save(record);
          return view(record);
        }
        row["state"] = "applied";
      }
      save(record);
    }
    // Worked out again over all rows, because the phase set in the loop follows the last written
    // row. A reboot action followed by one without a reboot would otherwise end as verifying.
    record["phase"] = any_needs_reboot(record) ? "pending_restart" : "verifying";
    save(record);
    if (text_is(record["phase"], "pending_restart")) return view(record);
    return settings_check(record);
  });
}

// Checks each row that is not skipped against its target, or against its original in restore mode,
// and needs both the stored value and the active state to agree. Rows that failed before are
// checked again and can recover.
SetupView RestartSetup::settings_check(Json& record) {
  record["phase"] = "verifying";
  save(record);
  const bool restore = text_is(record["mode"], "restore");
  bool activated = false;
  bool failed = false;
  for (Json& row : record["rows"]) {
    if (text_is(row["state"], "skipped")) continue;
    const std::string id = row["id"].get<std::string>();
    // Still captured in apply mode means begin stopped before reaching this row, so there is no
    // change to check.
    if (!restore && text_is(row["state"], "captured")) {
      row["state"] = "failed";
      row["reason"] = text(Reason::stopped_before);
    } else {
      const Json& check = restore ? row["prior"] : row["target"];
      const bool verified =
          same(adapter_.capture(id), check) &&
          is_true(adapter_.active(id, canonical_copy(check), canonical_copy(row["context"])));
      if (verified) {
        row["state"] = text_is(row["state"], "already_active") ? "already_active" : "active";
        row["reason"] = text(Reason::activation_verified);
        // Only rows this setup wrote count. If every setting was already active, there is no
        // before and after to measure and the phase goes straight to complete.
        if (is_true(row["attempted"])) activated = true;
      } else {
        row["state"] = "failed";
        row["reason"] = text(Reason::state_unverified);
      }
    }
    if (text_is(row["state"], "failed")) failed = true;
  }
  // One failed row fails the whole operation. Without a failure, a restore or a run that changed
  // nothing is complete, and a real change waits for a measurement.
  record["phase"] = failed ? "failed" : (restore || !activated) ? "complete" : "awaiting_measurement";
  save(record);
  return view(record);
}

SetupView RestartSetup::verify_after_restart() {
  return guarded([&] {
    Json record = read_record();
    if (record["operation_id"].is_null() || !open_phase(record["phase"])) return view(record);
    // A boot proven earlier is kept, so checking again after a failure does not ask for another
    // restart.
    if (any_needs_reboot(record) && record["verified_boot"].is_null()) {
      const std::string boot = boot_now();
      // The same identity as at the start means Windows has not restarted. Nothing is saved, and
      // the operation stays open for a later try.
      if (text_is(record["boot"], boot)) return view(record, Reason::restart_unverified);
      record["verified_boot"] = boot;
      save(record);
    }
    return settings_check(record);
  });
}

SetupView RestartSetup::choose_restart(const Json& choice) {
  return guarded([&] {
    Json record = read_record();
    if (!text_is(choice, "now") && !text_is(choice, "later")) throw SetupError(Reason::bad_choice);
    // Uses the same rule that switches the button, so a choice is refused exactly when the view
    // would not offer it.
    if (!is_true(view(record).data["can_restart"])) throw SetupError(Reason::no_restart_request);
    record["restart_choice"] = choice;
    // Saved before the request, because Windows may shut down before anything after it can run.
    save(record);
    if (text_is(choice, "later")) return view(record);
    const Json answer = adapter_.request_restart();
    if (answer.is_object() && is_true(field(answer, "ok"))) return view(record);
    // Only a clear false takes the choice back. With an unclear answer a restart may already be on
    // its way, so "now" stays and no second request is offered.
    if (answer.is_object() && field(answer, "ok").is_boolean()) {  // exactly false: the user may choose again
      record["restart_choice"] = nullptr;
      save(record);
    }
    return view(record, Reason::restart_unconfirmed);
  });
}

SetupView RestartSetup::record_measurement(const Json& evidence) {
  return guarded([&] {
    Json record = read_record();
    Json copy;
    try {
      copy = canonical_copy(evidence);
    } catch (const SetupError& e) {
      if (e.reason == Reason::too_large) throw;
      throw SetupError(Reason::evidence_unavailable);
    }
    // The phase becomes complete below, so only one measurement is taken for each operation.
    if (!text_is(record["phase"], "awaiting_measurement") || !evidence_ok(copy, field(record, "baseline")))
      throw SetupError(Reason::evidence_unavailable);
    record["measurement"] = std::move(copy);
    record["measurement_scope"] = "batch";
    record["phase"] = "complete";
    save(record);
    return view(record);
  });
}

// Changes only the preference: phase, rows and any pending restart stay as they are, but a later
// begin is refused while it is false.
SetupView RestartSetup::set_enabled(const Json& enabled) {
  return guarded([&] {
    Json record = read_record();
    if (!enabled.is_boolean()) throw SetupError(Reason::bad_preference);
    record["enabled"] = enabled;
    save(record);
    return view(record, Reason::none, {}, true);
  });
}

SetupView RestartSetup::disable() { return set_enabled(false); }

// Writes no setting itself. It expects the originals to be back already, proves that by reading
// each one, and then turns the record to restore mode.
SetupView RestartSetup::mark_restored() {
  return guarded([&] {
    Json record = read_record();
    // A repeated call changes nothing and does not ask for another restart.
    if (is_true(record["restored"])) return view(record);
    for (Json& row : record["rows"]) {
      const bool prior = has_prior(row);
      // A single mismatch stops here before the save, so the stored record stays in its old mode.
      if (prior && !same(adapter_.capture(row["id"].get<std::string>()), row["prior"]))
        throw SetupError(Reason::restore_unverified);
      // Only a reboot action that was written, and whose original is known, needs a restart to
      // take its old value back. With attempted false the row needs none.
      row["needs_reboot"] = is_true(row["reboot"]) && is_true(row["attempted"]) && prior;
    }
    record["enabled"] = false;
    record["restored"] = true;
    record["mode"] = "restore";
    // The restore needs a restart of its own, so the current boot becomes the new starting point
    // and the earlier proof is cleared.
    record["boot"] = boot_now();
    record["verified_boot"] = nullptr;
    record["restart_choice"] = nullptr;
    // The measurement described the applied settings, which are no longer in place.
    record.erase("measurement");
    record.erase("measurement_scope");
    record["phase"] = any_needs_reboot(record) ? "pending_restart" : "verifying";
    save(record);
    if (text_is(record["phase"], "pending_restart")) return view(record);
    return settings_check(record);
  });
}

}  // namespace tavrin::protect::restart_setup
