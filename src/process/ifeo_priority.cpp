/*
 * Undoes stored CPU priority records by writing back the registry value each one holds as its
 * prior. A request passes the name and administrator checks, then runs as one restore of the
 * change owner, whose steps load the store, judge the record, compare the live value, write, read
 * back and finally drop the record. UndoCall carries the data from step to step and brings the
 * outcome back to clear_priority. The store file is rewritten whole from the copy taken in the
 * first step, so the module lock has to span the entire restore. Setting a priority validates its
 * arguments and then refuses, and status reports the records beside their live values.
 */
#include "process/ifeo_priority.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/change_owner.h"
#include "core/elevation.h"
#include "core/file_commit.h"
#include "core/log_hook.h"
#include "core/paths.h"
#include "core/safe_delete.h"
#include "core/safe_write.h"
#include "core/text.h"
#include "process/process_control.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::process::ifeo_priority {

namespace {

namespace cj = core::change_journal;
namespace pf = platform;
namespace wp = platform::winpath;
using core::Outcome;

constexpr const char* kOwner = "ifeo_priority";
constexpr const char* kResource = "cpu_priority_class";
constexpr const char* kInvalidStore = "Invalid IFEO ownership store";
constexpr const char* kInvalidRecord = "Invalid restoration record";

// Held by clear_priority from before the store is read until it is rewritten. Without it two undos
// on different threads could load the same records, and the later write would bring back the
// record the earlier one had removed.
std::recursive_mutex& module_lock() {
  static std::recursive_mutex m;
  return m;
}

void log(core::log_hook::Level level, const std::string& message) {
  core::log_hook::emit(level, kOwner, message);
}

// The path is relative to HKLM, and the name goes in as it stands. A name that comes from outside
// must pass valid_exe first, because a backslash in it would lead to a different key.
std::string perf_options_path(std::string_view exe) {
  return std::string(IFEO_KEY) + "\\" + std::string(exe) + "\\PerfOptions";
}

// True for signed and unsigned JSON integers, false for floats, booleans and strings: 2 passes,
// while 2.0 and true do not.
bool plain_integer(const Json& v) { return v.is_number_integer(); }

// A registry state as a record must hold it: a real boolean `exists` and, when
// it exists, an integer `value` and the type REG_DWORD.
bool well_formed_state(const Json& s) {
  if (!s.is_object() || !s.contains("exists") || !s["exists"].is_boolean()) return false;
  // A state that says the value was absent needs no value or type, so {"exists": false} is
  // complete by itself.
  if (!s["exists"].get<bool>()) return true;
  return s.contains("value") && plain_integer(s["value"]) && s.contains("type") && plain_integer(s["type"]) &&
         s["type"].get<std::int64_t>() == REG_DWORD;
}

// Call this only with a state from read_raw or one that passed well_formed_state; the member is
// read without a test for its presence or type.
bool exists(const Json& s) { return s["exists"].get<bool>(); }

// A well-formed stored state as the registry read gives it: `exists` and,
// when it exists, `value` and `type`. Compared in this form, a record that
// carries other members is undone and read back by what it says about the
// value, rather than written and then failing a read-back it could never pass.
Json registry_state(const Json& s) {
  if (!exists(s)) return Json{{"exists", false}};
  return Json{{"exists", true}, {"value", s["value"]}, {"type", s["type"]}};
}

}  // namespace

// The shape is tested first because registry_state reads its members unchecked.
std::optional<Json> comparable_state(const Json& stored) {
  if (!well_formed_state(stored)) return std::nullopt;
  return registry_state(stored);
}

namespace {

template <std::size_t N>
bool holds_one_of(const Json& s, const std::array<int, N>& values) {
  // Compared at 64 bits, so a large stored number cannot match by losing its upper half:
  // 4294967298 stays itself here, while cut to 32 bits it would equal 2.
  const std::int64_t v = s["value"].get<std::int64_t>();
  return std::find(values.begin(), values.end(), v) != values.end();
}

std::string_view message_of(IfeoOutcome outcome) {
  switch (outcome) {
    case IfeoOutcome::compatibility_review_required:
      return "Persistent IFEO priority changes are withheld pending game-specific compatibility review.";
    case IfeoOutcome::original_value_unknown:
      return "This legacy entry has no original value. Manual review is required; nothing was deleted.";
    case IfeoOutcome::protected_process:
      return "Tavrin does not change priorities for Windows system processes. Nothing was changed.";
    case IfeoOutcome::record_needs_review:
      return "This priority record holds a value Tavrin never sets. Manual review is required; nothing was "
             "changed.";
    case IfeoOutcome::externally_changed:
      return "The current value no longer matches Tavrin ownership. Nothing was changed.";
    // Outcomes without a fixed text give an empty view, which lets clear_priority fall back to the
    // restore report's message, and to_json leave the member out if that is empty too.
    default:
      return {};
  }
}

// A message passed in wins over the outcome's fixed text; an empty one counts as none given.
IfeoAnswer refusal(IfeoOutcome outcome, std::string message = {}) {
  IfeoAnswer a;
  a.outcome = outcome;
  a.message = message.empty() ? std::string(message_of(outcome)) : std::move(message);
  return a;
}

// One undo under way: the record as stored stands as its receipt.
struct UndoCall : cj::ReceiptCall {
  std::string key;  // the stored (lower-case) name
  // Starts as pending, so a restore that ends before settle is not taken for a success.
  IfeoOutcome outcome = IfeoOutcome::recovery_pending;
  std::string message;
  // The whole store as capture loaded it; settle removes one entry and writes the rest back.
  Json records;
  Json original;  // the record's states, as registry_state gives them
  Json applied;
  bool at_original = false;

  // Fills both sides of the answer: outcome and message are read by clear_priority, while the
  // base's reason and the given end go to the change owner.
  cj::ReceiptStep refuse(IfeoOutcome o, Outcome end) {
    outcome = o;
    message = std::string(message_of(o));
    reason = std::string(reason_of(o));
    return cj::ReceiptStep::stop(end);
  }
};

// The downcast holds because clear_priority passes an UndoCall to restore, and the steps run on
// that object.
UndoCall& undo(cj::ReceiptCall& call) { return static_cast<UndoCall&>(call); }

cj::ReceiptSteps undo_steps() {
  cj::ReceiptSteps s;
  s.capture = [](cj::ReceiptCall& c) {
    UndoCall& call = undo(c);
    // The store is read afresh for this undo, so a record that went away after clear_all took its
    // list ends as not_owned.
    call.records = load_managed();
    if (!call.records.contains(call.key)) return call.refuse(IfeoOutcome::not_owned, Outcome::skipped);
    const Json& record = call.records[call.key];
    const IfeoOutcome verdict = check_record(call.key, record);
    // Any verdict but cleared stops before the registry is read. A malformed record raises inside
    // check_record instead, so the two conversions below work on states whose members are known to
    // be there.
    if (verdict != IfeoOutcome::cleared) return call.refuse(verdict, Outcome::refused);
    call.original = registry_state(record["original"]);
    call.applied = registry_state(record["applied"]);
    const Json current = read_raw(call.key);
    // The prior is compared before the applied value. A record with 2 in both therefore counts as
    // already restored and causes no write.
    if (current == call.original) {
      call.at_original = true;  // nothing to write: only the record goes
    } else if (current != call.applied) {
      // With prior 2 and applied 3, a live 6 matches neither, so somebody else has set it since.
      // The value and the record both stay as they are.
      return call.refuse(IfeoOutcome::externally_changed, Outcome::changed_outside);
    }
    return cj::ReceiptStep::next();
  };
  // Nothing more to save: the record capture just read from the file is the
  // undo's intent, committed and read back, and it stays there until settle
  // removes it. An undo cut short after its write therefore leaves the record
  // with its prior in force, which the next try only forgets.
  s.save_intent = [](cj::ReceiptCall&) { return cj::ReceiptStep::next(); };
  s.apply = [](cj::ReceiptCall& c) {
    UndoCall& call = undo(c);
    if (call.at_original) return cj::ReceiptStep::next();
    const std::string path = perf_options_path(call.key);
    // Opens the key without creating it, so an undo cannot bring back a PerfOptions key that was
    // removed in the meantime; that case raises.
    auto key = pf::registry().open_key(pf::reg::hklm, path, pf::reg::key_set_value);
    if (!key.ok()) throw core::OsError(key.error, "HKLM\\" + path);
    const Json& original = call.original;
    // A prior that did not exist is restored by deleting the value and leaving its key. Otherwise
    // the number goes back as a DWORD; the cast loses nothing because check_record admitted just
    // the small numbers in PRIOR_VALUES.
    pf::WinError e =
        exists(original)
            ? pf::registry().set_value(
                  key.value, VALUE_NAME, REG_DWORD,
                  pf::reg::dword_bytes(static_cast<std::uint32_t>(original["value"].get<std::int64_t>())))
            : pf::registry().delete_value(key.value, VALUE_NAME);
    if (e != pf::err::success) throw core::OsError(e, "HKLM\\" + path + "\\" + VALUE_NAME);
    return cj::ReceiptStep::next();
  };
  // Runs for a skipped write as well, so the record is dropped only after the registry has been
  // seen to hold the prior in a second read.
  s.verify = [](cj::ReceiptCall& c) {
    UndoCall& call = undo(c);
    if (read_raw(call.key) != call.original) throw std::runtime_error("Restoration readback failed");
    return cj::ReceiptStep::next();
  };
  s.settle = [](cj::ReceiptCall& c) {
    UndoCall& call = undo(c);
    // Erasing from the copy made in capture is correct only while the module lock has been held
    // since then. The text is built before write_text is entered, so a failure to serialise leaves
    // the file untouched.
    call.records.erase(call.key);
    core::safe_write::write_text(managed_path(), managed_text(call.records), "utf-8", true,
                                 core::safe_write::Fsync::strict);
    // Set after the write has returned. Until then the outcome stays pending and the record is
    // still the way back.
    call.outcome = IfeoOutcome::cleared;
    return cj::ReceiptStep::next();
  };
  // Keeps the error text for the caller's answer and resets the outcome, so that a failed undo is
  // reported as pending.
  s.failed = [](cj::ReceiptCall& c, const std::string& error) {
    UndoCall& call = undo(c);
    log(core::log_hook::Level::warning, "IFEO recovery pending: " + error);
    call.outcome = IfeoOutcome::recovery_pending;
    call.message = error;
    return Outcome::failed;
  };
  return s;
}

// Built on first use and kept for the life of the process; the language makes that first
// construction happen once even when threads race for it.
cj::ChangeOwner& owner() {
  static cj::ChangeOwner o(kOwner, {}, cj::OwnerOptions().with_receipts([] {
    cj::ReceiptMap m;
    cj::ReceiptResource r;
    r.restore = undo_steps();  // no change steps: setting always refuses
    m.emplace(kResource, std::move(r));
    return m;
  }));
  return o;
}

}  // namespace

std::string_view reason_of(IfeoOutcome outcome) {
  switch (outcome) {
    case IfeoOutcome::cleared:
      return "cleared";
    case IfeoOutcome::invalid_exe:
      return "invalid_exe";
    case IfeoOutcome::invalid_level:
      return "invalid_level";
    case IfeoOutcome::compatibility_review_required:
      return "compatibility_review_required";
    case IfeoOutcome::needs_admin:
      return "needs_admin";
    case IfeoOutcome::not_owned:
      return "not_owned";
    case IfeoOutcome::original_value_unknown:
      return "original_value_unknown";
    case IfeoOutcome::protected_process:
      return "protected_process";
    case IfeoOutcome::record_needs_review:
      return "record_needs_review";
    case IfeoOutcome::externally_changed:
      return "externally_changed";
    case IfeoOutcome::recovery_pending:
      return "recovery_pending";
    case IfeoOutcome::ownership_store_unavailable:
      return "ownership_store_unavailable";
  }
  // Reached for a number outside the enumeration, which is then reported as pending and not as
  // cleared.
  return "recovery_pending";
}

Json IfeoAnswer::to_json() const {
  if (ok) return Json{{"ok", true}, {"exe", exe}};
  Json j{{"ok", false}, {"reason", reason_of(outcome)}};
  if (!message.empty()) j["message"] = message;
  return j;
}

// Tests the trimmed name but hands back no trimmed copy, so a caller that goes on to use the name
// must trim it too, as clear_priority does.
bool valid_exe(std::string_view name) {
  return process_control::is_safe_exe_name(core::text::trim_view(name));
}

// The checks run from shape to content: version and presence of both states, then their form, then
// the name, then the values. A later check relies on the earlier ones, since the value test reads
// members that the form test has proved present.
IfeoOutcome check_record(std::string_view exe, const Json& record) {
  // A missing version reads as null, which differs from 2, so an unversioned record is treated as
  // one without a known prior; so is one with any other version.
  if (!record.is_object() || record.value("version", Json()) != Json(RECORD_VERSION) ||
      !record.contains("original") || !record["original"].is_object() || !record.contains("applied") ||
      !record["applied"].is_object())
    return IfeoOutcome::original_value_unknown;
  const Json& original = record["original"];
  const Json& applied = record["applied"];
  if (!well_formed_state(original) || !well_formed_state(applied)) throw std::runtime_error(kInvalidRecord);
  if (process_control::is_protected_name(exe)) return IfeoOutcome::protected_process;
  // The applied value must exist and be 5, 2, 6 or 3; the prior may be absent, one of those, or 1.
  // Prior 1 with applied 3 passes, while prior 3 with applied 1 goes to review.
  if (!exists(applied) || !holds_one_of(applied, LEVEL_VALUES) ||
      (exists(original) && !holds_one_of(original, PRIOR_VALUES)))
    return IfeoOutcome::record_needs_review;
  return IfeoOutcome::cleared;
}

Json records_from_text(std::string_view text) {
  Json doc;
  core::JsonReadOptions options;
  options.max_bytes = MAX_MANAGED_BYTES;
  const core::JsonReadResult r = core::parse_json(text, doc, options);
  if (!r.ok) throw std::runtime_error(r.message.empty() ? r.reason : r.message);
  if (!doc.is_object()) throw std::runtime_error(kInvalidStore);
  // One bad entry rejects the whole document. Passing over it would be a loss, since settle writes
  // back just the records that were loaded.
  for (auto it = doc.begin(); it != doc.end(); ++it)
    if (!valid_exe(it.key()) || !it.value().is_object()) throw std::runtime_error(kInvalidStore);
  return doc;
}

std::string managed_text(const Json& records) {
  const core::JsonWriteResult w = core::dump_json(records);
  if (!w.ok) throw std::invalid_argument(w.message);
  return w.text;
}

std::string managed_path() { return wp::join(core::paths::data_dir(), MANAGED_NAME); }

Json load_managed() {
  const std::string path = managed_path();
  const auto attributes = pf::files().get_file_attributes(path);
  // Only a missing file means an empty store. Any other error raises, so that a store which cannot
  // be reached is not reported as having no records.
  if (!attributes.ok()) {
    if (pf::err::not_found(attributes.error)) return Json::object();
    throw core::OsError(attributes.error, path);
  }
  return records_from_text(
      core::safe_delete::read_file_within(path, wp::parent(path), std::nullopt, MAX_MANAGED_BYTES));
}

// Asks for query rights alone, so status can read live values without the right to change them.
Json read_raw(std::string_view exe) {
  const std::string path = perf_options_path(exe);
  auto key = pf::registry().open_key(pf::reg::hklm, path, pf::reg::key_query_value);
  if (!key.ok()) {
    if (pf::err::not_found(key.error)) return Json{{"exists", false}};
    throw core::OsError(key.error, "HKLM\\" + path);
  }
  auto v = pf::registry().query_value(key.value, VALUE_NAME);
  if (!v.ok()) {
    if (pf::err::not_found(v.error)) return Json{{"exists", false}};
    throw core::OsError(v.error, "HKLM\\" + path + "\\" + VALUE_NAME);
  }
  // A value of another type, or one that does not decode, keeps its real type and gets a null
  // value. It cannot equal a well-formed record state, so the undo treats it as changed from
  // outside.
  const auto dword = v.value.type == REG_DWORD ? pf::reg::decode_dword(v.value.data) : std::nullopt;
  return Json{{"exists", true}, {"value", dword ? Json(*dword) : Json(nullptr)}, {"type", v.value.type}};
}

// Meant for display: an absent value, a value that is no DWORD and a failed read all give nothing,
// so one unreadable key does not spoil the list in status.
std::optional<std::int64_t> read_priority(std::string_view exe) {
  try {
    const Json s = read_raw(exe);
    if (s["exists"].get<bool>() && s["value"].is_number_integer()) return s["value"].get<std::int64_t>();
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

bool key_empty(const std::string& path) {
  auto key = pf::registry().open_key(pf::reg::hklm, path, pf::reg::key_read);
  if (!key.ok()) return true;
  auto info = pf::registry().query_info_key(key.value);
  // A key that opens but whose counts cannot be queried is reported as not empty.
  return info.ok() && info.value.subkeys == 0 && info.value.values == 0;
}

IfeoAnswer set_priority(std::string_view exe_name, const Json& level) {
  if (!valid_exe(exe_name)) return refusal(IfeoOutcome::invalid_exe);
  // The type test must come first, because get_ref throws on a JSON value that is not a string.
  const bool known = level.is_string() && std::any_of(PRIORITY.begin(), PRIORITY.end(), [&](const auto& p) {
                       return p.first == level.get_ref<const std::string&>();
                     });
  if (!known) return refusal(IfeoOutcome::invalid_level);
  return refusal(IfeoOutcome::compatibility_review_required);
}

// The name is checked before the rights, so a bad name answers invalid_exe even without
// administrator rights. The lock is taken after both and stays held until the answer is built.
IfeoAnswer clear_priority(std::string_view exe_name) {
  try {
    if (!valid_exe(exe_name)) return refusal(IfeoOutcome::invalid_exe);
    const core::AdminCheck admin = core::require_admin("Restoring a game's priority");
    if (!admin.ok) return refusal(IfeoOutcome::needs_admin, admin.message);
    std::lock_guard guard(module_lock());
    UndoCall call;
    // Records are looked up by the trimmed lower-case name, so " Game.exe " finds the record
    // "game.exe". The success answer still returns the name as the caller wrote it.
    call.key = core::text::lower(core::text::trim_view(exe_name));
    const cj::RestoreReport r = owner().restore(kResource, Json{{"only", Json::array({call.key})}}, call);
    // Both must agree: the owner's report that the restore went through, and settle having marked
    // the record as removed.
    if (r.ok && call.outcome == IfeoOutcome::cleared) {
      IfeoAnswer a;
      a.ok = true;
      a.outcome = IfeoOutcome::cleared;
      a.exe = std::string(exe_name);
      return a;
    }
    // The report can fail after settle has run. A refusal must not carry the reason "cleared", so
    // the outcome goes back to pending.
    if (call.outcome == IfeoOutcome::cleared) call.outcome = IfeoOutcome::recovery_pending;
    return refusal(call.outcome, call.message.empty() ? r.message : call.message);
  } catch (const std::exception& e) {
    log(core::log_hook::Level::warning, std::string("IFEO recovery pending: ") + e.what());
    return refusal(IfeoOutcome::recovery_pending, e.what());
  }
}

Json clear_all() {
  Json records;
  try {
    // The lock covers the load alone; clear_priority takes it again for each record. The loop
    // walks this private copy, so rewriting the file does not disturb the iteration.
    std::lock_guard guard(module_lock());
    records = load_managed();
  } catch (const std::exception& e) {
    return Json{{"ok", false},
                {"reason", reason_of(IfeoOutcome::ownership_store_unavailable)},
                {"message", e.what()}};
  }
  // An empty store leaves this true, giving ok with cleared 0 and no results.
  bool ok = true;
  std::size_t cleared = 0;
  Json results = Json::array();
  for (auto it = records.begin(); it != records.end(); ++it) {
    const IfeoAnswer a = clear_priority(it.key());
    // A refusal does not end the loop. Three records with one refused give ok false, cleared 2 and
    // three results.
    ok = ok && a.ok;
    if (a.ok) ++cleared;
    results.push_back(a.to_json());
  }
  return Json{{"ok", ok}, {"cleared", cleared}, {"results", std::move(results)}};
}

Json status() {
  Json levels = Json::array();
  for (const auto& p : PRIORITY) levels.push_back(p.first);
  try {
    Json managed = Json::array();
    // Read without the module lock, so the list is a snapshot that an undo on another thread may
    // outdate.
    const Json records = load_managed();
    for (auto it = records.begin(); it != records.end(); ++it) {
      const Json& r = it.value();
      const std::optional<std::int64_t> live = read_priority(it.key());
      managed.push_back(Json{{"exe", it.key()},
                             {"level", r.value("level", Json())},
                             {"live_value", live ? Json(*live) : Json(nullptr)},
                             {"recovery_pending", r.value("version", Json()) != Json(RECORD_VERSION)}});
    }
    return Json{{"managed", std::move(managed)},
                {"levels", std::move(levels)},
                {"available", false},
                {"note",
                 "New IFEO changes are withheld pending compatibility review. Legacy entries require manual "
                 "restoration review."}};
  } catch (const std::exception& e) {
    return Json{{"managed", Json::array()},
                {"levels", std::move(levels)},
                {"available", false},
                {"recovery_pending", true},
                {"note", std::string("IFEO ownership store unavailable: ") + e.what()}};
  }
}

}  // namespace tavrin::process::ifeo_priority
