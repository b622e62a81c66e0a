/*
 * Reads, changes and writes back JSON lists of process receipts, keeping no copy of them between
 * calls. A change made through OperationStore loads the phase file, edits a vector of rows and
 * hands it to commit, which writes the whole document, notifies the observer and reads the file
 * back to compare. The free functions at the end do the same for the legacy list without the
 * read-back, and turn failures into a warning and, where they return a result, false. A legacy
 * entry moves over in two steps: confirm_legacy stores a phase receipt and consumes the entry's
 * id, then retire_legacy_source takes the entry out of the old file. The private helpers load,
 * commit and retire_source take no lock, so their callers must already hold store_lock.
 */
#include "process/suspend_store.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <set>

#include "core/feature_journal.h"
#include "core/file_commit.h"
#include "core/file_presence.h"
#include "core/json_text.h"
#include "core/log_hook.h"
#include "core/recovery_store.h"
#include "core/runtime_lease.h"
#include "core/safe_delete.h"
#include "core/safe_write.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::process::suspend_store {

namespace pf = tavrin::platform;
namespace wp = tavrin::platform::winpath;

namespace {

// Serialises every read-modify-write of the three files in this process.
std::recursive_mutex& store_lock() {
  // The mutex must be recursive: create calls entries, and retire_legacy_source calls update,
  // while the same thread already holds it.
  static std::recursive_mutex m;
  return m;
}

#ifdef TAVRIN_DEV_BUILD
std::optional<std::string>& override_path() {
  static std::optional<std::string> p;
  return p;
}
bool overridden() { return override_path().has_value(); }
#else
// A constant false lets the shared code test for an override without its own #ifdef.
constexpr bool overridden() { return false; }
#endif

// Holds the one observer of the process; an empty function means that nobody is told.
WriteObserver& observer() {
  static WriteObserver o;
  return o;
}

// The clock counts nanoseconds, so 1500000000 becomes 1.5. The result goes into `saved_at`.
double now_seconds() { return static_cast<double>(pf::clock().wall_ns()) / 1e9; }

void warn(std::string message) {
  core::log_hook::emit(core::log_hook::Level::warning, "suspend_store", std::move(message));
}

// Joins the store folder and `name`. The recovery store checks the path on each call, for reads as
// well as writes, unless a development override is set.
std::string file_path(const std::string& name, bool create) {
  const std::string folder = store_folder(create);
  const std::string path = wp::join(folder, name);
  if (!overridden()) core::recovery_store::validate_file(path);
  return path;
}

// The bytes of `path` up to MAX_BYTES and one more, or nullopt when absent: a
// longer file is told apart without reading it whole.
std::optional<std::string> read_bytes(const std::string& path) {
  if (!core::file_present(path)) return std::nullopt;
  try {
    return core::safe_delete::read_file_within(path, wp::parent(path), std::nullopt, MAX_BYTES);
  } catch (const std::invalid_argument&) {
    // Stands in for content the reader rejected: 262145 spaces are one byte over MAX_BYTES, so
    // phase_document and legacy_document raise their size error before they parse anything.
    return std::string(MAX_BYTES + 1, ' ');
  }
}

// Takes text that is already serialised. A caller that limits the size, as commit does, must
// measure these same bytes.
void write_stored(const std::string& path, const std::string& bytes) {
  if (overridden()) {
    core::safe_write::write_bytes(path, bytes, core::safe_write::Fsync::strict, true);
  } else {
    // The protected writer expects the result of a JSON dump, so one is filled in by hand around
    // the finished text instead of serialising the document again.
    core::JsonWriteResult encoded;
    encoded.ok = true;
    encoded.text = bytes;
    encoded.compact_size = bytes.size();
    core::recovery_store::atomic_protected_text(path, encoded);
  }
}

// Runs while the caller holds store_lock. An exception from the observer is not turned into a
// StoreError here or in commit.
void written(const std::string& path) {
  if (observer()) observer()(path);
}

// A missing file counts as deleted; other failures are thrown.
void delete_file(const std::string& path) {
  if (!core::file_present(path)) return;
  if (overridden()) {
    pf::WinError rc = pf::files().delete_file(path);
    // The file can vanish between the presence test and the delete, so a not-found code is
    // accepted as the wanted outcome.
    if (rc != pf::err::success && !pf::err::not_found(rc)) throw core::OsError(rc, path);
    return;
  }
  auto r = core::safe_delete::remove_file_within(path, wp::parent(path));
  if (!r.done) throw std::runtime_error(r.reason);
}

// True for signed and unsigned JSON integers; false for booleans and for 2.0, which JSON holds as
// a float.
bool is_int(const Json& v) { return v.is_number_integer(); }

bool has_operation_id(const Json& row) { return row.is_object() && row.contains("operation_id"); }

std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// Gives nullopt for non-integers and for values above INT64_MAX: 9223372036854775807 passes,
// 9223372036854775808 does not. Comparing the result with a plain number is therefore false for
// bad input, without a separate type test.
std::optional<std::int64_t> int_of(const Json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

// A document as read back compares equal to what was meant to be written only
// in its read-back form (sorted keys, the reader's integer kinds).
Json canonical(const Json& v) { return core::as_read_back(v, true); }

std::string folded(const std::string& s) {
  std::string out = s;
  // The unsigned char parameter is required, because std::tolower has undefined behaviour for
  // negative values other than EOF, which bytes above 127 become where char is signed.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// --- legacy file helpers ---

std::string legacy_path(bool create) {
#ifdef TAVRIN_DEV_BUILD
  if (overridden()) return *override_path();
#endif
  return file_path(LEGACY_FILE, create);
}

std::optional<Json> read_legacy() {
  auto bytes = read_bytes(legacy_path(false));
  if (!bytes) return std::nullopt;
  return legacy_document(*bytes);
}

// Collects every top-level key except `entries`. As `saved_at` is among them, two files with the
// same entries but different save times are different generations.
Json generation_of(const Json& document) {
  Json g = Json::object();
  for (auto it = document.begin(); it != document.end(); ++it)
    if (it.key() != "entries") g[it.key()] = it.value();
  return g;
}

// Writes the legacy list: an empty list deletes the file. Like every write of
// the store it needs the runtime lease.
void write_legacy(const Json& entries, const Json& game_pid, const Json& game_name) {
  // The test comes before the empty-list branch, so deleting the file through this function needs
  // the lease too.
  if (!runtime_lease_held()) throw StoreError(text::lease_required);
  // An empty list is never written here. The observer is not called for the deletion.
  if (entries.empty()) {
    try {
      delete_file(legacy_path(false));
    } catch (const std::exception& e) {
      warn(std::string("suspend_store.clear failed: ") + e.what());
      throw;
    }
    return;
  }
  // The document is built anew, so top-level keys other than these six are dropped and a schema 2
  // list becomes schema 1. The fresh `saved_at` also gives every remaining entry a new
  // legacy_receipt_id.
  Json doc = Json::object();
  doc["schema"] = LEGACY_SCHEMA;
  doc["saved_at"] = now_seconds();
  doc["owner_pid"] = pf::processes().current_process_id();
  doc["game_pid"] = game_pid;
  doc["game_name"] = game_name;
  doc["entries"] = entries;
  const std::string target = legacy_path(true);
  try {
    write_stored(target, stored_text(doc));
  } catch (const std::exception& e) {
    warn(std::string("suspend_store: write failed: ") + e.what());
    throw;
  }
  written(target);
}

// An entry without a text `owner` belongs to game mode, so saving or clearing for "game_mode" also
// covers entries that name no owner.
std::string owner_of(const Json& entry) {
  if (entry.is_object() && entry.contains("owner") && entry["owner"].is_string())
    return entry["owner"].get<std::string>();
  return "game_mode";
}

// Finds rows that carry an operation_id in the legacy list. save and clear leave the whole file
// untouched when there is one.
bool any_operation_id(const Json& entries) {
  return std::any_of(entries.begin(), entries.end(), [](const Json& e) { return has_operation_id(e); });
}

// Brings an entry to object form: 1234 becomes {pid 1234, name null, create_time null, owner}. The
// `owner` argument replaces any owner the entry already names.
Json normalised_entry(const Json& entry, const std::string& owner) {
  Json e;
  if (entry.is_object()) {
    e = entry;
  } else {
    e = Json::object();
    e["pid"] = entry;
    e["name"] = nullptr;
    e["create_time"] = nullptr;
  }
  e["owner"] = owner;
  return e;
}

}  // namespace

// update refuses these keys even when the new value equals the old one. `revision` is listed
// because update alone raises it; `legacy_retired` is not, since retire_legacy_source sets it
// through update.
const std::vector<std::string>& immutable_keys() {
  static const std::vector<std::string> keys = {
      "operation_id",    "revision", "pid",  "name",     "create_ticks",
      "owner",           "origin",   "kind", "property", "legacy_receipt_id",
      "change_operation"};
  return keys;
}

bool runtime_lease_held() { return core::protected_files::holds_runtime_lease(); }

std::string store_folder(bool create) {
#ifdef TAVRIN_DEV_BUILD
  if (override_path()) return wp::parent(*override_path());
#endif
  return core::recovery_store::directory(create);
}

// The lock keeps the observer from being replaced while another thread is inside a store operation
// that may be calling it.
WriteObserver set_write_observer(WriteObserver o) {
  std::lock_guard<std::recursive_mutex> g(store_lock());
  WriteObserver previous = std::move(observer());
  observer() = std::move(o);
  return previous;
}

#ifdef TAVRIN_DEV_BUILD
void set_store_path(std::optional<std::string> path) {
  std::lock_guard<std::recursive_mutex> g(store_lock());
  override_path() = std::move(path);
}
#endif

// --- Documents ---------------------------------------------------------------

Json empty_phase_document() {
  Json d = Json::object();
  d["schema"] = SCHEMA;
  d["entries"] = Json::array();
  d["legacy_consumed"] = Json::array();
  return d;
}

// Everything that reads a phase file relies on these checks: once a document has passed, its
// entries are objects, its consumed ids are texts, and a present `retired_count` can be read
// through int_of without testing for nullopt.
Json phase_document(std::string_view bytes) {
  if (bytes.size() > MAX_BYTES) throw StoreError(text::too_large);
  Json doc;
  core::JsonReadOptions ro;
  ro.max_bytes = MAX_BYTES;
  if (!core::parse_json(bytes, doc, ro).ok) throw StoreError(text::bad_schema);
  if (!doc.is_object() || !doc.contains("schema") || !is_int(doc["schema"]) ||
      int_of(doc["schema"]) != SCHEMA)
    throw StoreError(text::bad_schema);
  if (!doc.contains("entries") || !doc["entries"].is_array()) throw StoreError(text::bad_schema);
  for (const Json& e : doc["entries"])
    if (!e.is_object()) throw StoreError(text::bad_schema);
  if (doc.contains("legacy_consumed")) {
    if (!doc["legacy_consumed"].is_array()) throw StoreError(text::bad_schema);
    for (const Json& e : doc["legacy_consumed"])
      if (!e.is_string()) throw StoreError(text::bad_schema);
  } else {
    // Filling in the missing list lets callers iterate over it and copy it without a test. A
    // missing `retired_count` stays missing, so its readers supply 0 themselves.
    doc["legacy_consumed"] = Json::array();
  }
  if (doc.contains("retired_count")) {
    auto n = int_of(doc["retired_count"]);
    if (!n || *n < 0) throw StoreError(text::bad_schema);
  }
  return doc;
}

std::string stored_text(const Json& document) {
  core::JsonWriteOptions o;
  o.sort_keys = true;
  o.allow_nan = false;
  core::JsonWriteResult r = core::dump_json(document, o);
  if (!r.ok) throw std::invalid_argument(r.message.empty() ? r.reason : r.message);
  return r.text;
}

// Throws std::invalid_argument rather than StoreError, so a caller of entries() must expect both
// kinds when the legacy file is damaged.
Json legacy_document(std::string_view bytes) {
  if (bytes.size() > MAX_BYTES) throw std::invalid_argument(text::legacy_too_large);
  Json doc;
  core::JsonReadOptions ro;
  ro.max_bytes = MAX_BYTES;
  if (!core::parse_json(bytes, doc, ro).ok) throw std::invalid_argument(text::legacy_bad_shape);
  if (!doc.is_object() || !doc.contains("schema") || !is_int(doc["schema"]))
    throw std::invalid_argument(text::legacy_bad_shape);
  auto schema = int_of(doc["schema"]);
  if (schema != 1 && schema != 2) throw std::invalid_argument(text::legacy_bad_shape);
  if (!doc.contains("entries") || !doc["entries"].is_array())
    throw std::invalid_argument(text::legacy_bad_shape);
  for (const Json& e : doc["entries"])
    if (!e.is_object()) throw std::invalid_argument(text::legacy_bad_shape);
  return doc;
}

// The id must come out the same in every run, because consumed ids are kept in the phase file.
// Sorted keys make it independent of key order. Changing these options or the hashed content would
// make entries that were already consumed appear again.
std::string legacy_receipt_id(const Json& generation, const Json& entry) {
  core::JsonWriteOptions o;
  o.sort_keys = true;
  o.allow_nan = false;
  o.ensure_ascii = true;
  core::JsonWriteResult r = core::dump_json(Json::array({generation, entry}), o);
  if (!r.ok) throw std::invalid_argument(text::legacy_bad_shape);
  return std::string(LEGACY_PREFIX) + core::feature_journal::sha256_hex(r.text);
}

std::vector<Json> legacy_rows(const Json& document) {
  const Json generation = generation_of(document);
  std::vector<Json> out;
  for (const Json& e : document["entries"]) {
    Json row = e;
    // The hash is taken from the untouched entry `e`, not from `row`, so the added id is never
    // part of its own input. Two identical entries in one file get the same id.
    row["legacy_receipt_id"] = legacy_receipt_id(generation, e);
    out.push_back(std::move(row));
  }
  return out;
}

// --- OperationStore ----------------------------------------------------------

OperationStore::OperationStore(std::string filename, LeaseCheck lease_check)
    : filename_(std::move(filename)), lease_check_(std::move(lease_check)) {
  // Limiting the names to the two constants also keeps arbitrary file names out of path().
  if (filename_ != SUSPENSION_FILE && filename_ != SETTINGS_FILE)
    throw std::invalid_argument(text::unknown_store);
  // An explicitly passed empty function would throw std::bad_function_call when invoked, so it is
  // replaced by the default check.
  if (!lease_check_) lease_check_ = runtime_lease_held;
}

std::string OperationStore::path(bool create) const { return file_path(filename_, create); }

// A missing file reads as an empty document, while a damaged one throws. No change can therefore
// overwrite a file that could not be read.
Json OperationStore::load() const {
  auto bytes = read_bytes(path(false));
  if (!bytes) return empty_phase_document();
  return phase_document(*bytes);
}

void OperationStore::check_lease() const {
  if (!lease_check_()) throw StoreError(text::lease_required);
}

// Replaces the whole phase document. An argument left out keeps the value now on disk, so update
// and remove need not pass the consumed ids or the retired count. A not_verified error comes after
// the write, so the new content may already be on disk.
void OperationStore::commit(const std::vector<Json>& entries, const std::optional<Json>& legacy_consumed,
                            const std::optional<std::int64_t>& retired_count) {
  check_lease();
  const Json current = load();
  Json doc = Json::object();
  doc["schema"] = SCHEMA;
  doc["entries"] = Json(entries);
  doc["legacy_consumed"] = legacy_consumed ? *legacy_consumed : current["legacy_consumed"];
  doc["retired_count"] = retired_count
                             ? *retired_count
                             : (current.contains("retired_count") ? *int_of(current["retired_count"]) : 0);
  doc["saved_at"] = now_seconds();
  std::string bytes;
  try {
    bytes = stored_text(doc);
  } catch (const std::invalid_argument&) {
    // Reached for a value that cannot be serialised, such as NaN in a row. Nothing has been
    // written at this point.
    throw StoreError(text::not_persisted);
  }
  // The cap is on the bytes stored, so whatever is written reads back under it.
  if (bytes.size() > MAX_BYTES) throw StoreError(text::too_large);
  const std::string target = path(true);
  try {
    write_stored(target, bytes);
  } catch (const std::exception&) {
    throw StoreError(text::not_persisted);
  }
  written(target);
  Json back;
  try {
    // Reading through load applies the full schema check to what was stored, so a row that is not
    // an object also ends in not_verified.
    back = load();
  } catch (const std::exception&) {
    throw StoreError(text::not_verified);
  }
  const std::int64_t back_retired = back.contains("retired_count") ? *int_of(back["retired_count"]) : 0;
  // Both sides pass through canonical, since key order and integer kinds may differ after a read
  // without any loss. `saved_at` is not compared.
  if (canonical(back["entries"]) != canonical(doc["entries"]) ||
      canonical(back["legacy_consumed"]) != canonical(doc["legacy_consumed"]) ||
      back_retired != doc["retired_count"].get<std::int64_t>())
    throw StoreError(text::not_verified);
}

std::vector<Json> OperationStore::phase_entries() const {
  std::lock_guard<std::recursive_mutex> g(store_lock());
  const Json doc = load();
  return std::vector<Json>(doc["entries"].begin(), doc["entries"].end());
}

namespace {
// The retired count of a phase document read by phase_document (0 when it has none).
std::int64_t retired_in(const Json& doc) {
  return doc.contains("retired_count") ? *int_of(doc["retired_count"]) : 0;
}
}  // namespace

std::vector<Json> OperationStore::entries() const {
  std::int64_t retired = 0;
  return entries(retired);
}

std::vector<Json> OperationStore::entries(std::int64_t& retired_count) const {
  std::lock_guard<std::recursive_mutex> g(store_lock());
  const Json doc = load();
  retired_count = retired_in(doc);
  std::vector<Json> out(doc["entries"].begin(), doc["entries"].end());
  if (!suspensions()) return out;
  auto legacy = read_legacy();
  if (!legacy) return out;
  // Only entries of the current generation can match. After the legacy file is rewritten with a
  // new `saved_at`, an entry consumed earlier has a new id and is listed again.
  std::set<std::string> consumed;
  for (const Json& c : doc["legacy_consumed"]) consumed.insert(c.get<std::string>());
  for (Json& row : legacy_rows(*legacy))
    if (!consumed.count(row["legacy_receipt_id"].get<std::string>())) out.push_back(std::move(row));
  return out;
}

std::int64_t OperationStore::retired_count() const {
  std::lock_guard<std::recursive_mutex> g(store_lock());
  return retired_in(load());
}

// Checks the id, then the conflict, then trims history, and writes once at the end, so a refused
// record leaves the file as it was. The new record is not in `rows` while history is trimmed and
// does not count towards the limit.
Json OperationStore::create(const Json& record, const RowPredicate& conflict, const RowPredicate& retired,
                            std::size_t history_limit) {
  std::lock_guard<std::recursive_mutex> g(store_lock());
  if (!record.is_object()) throw StoreError(text::bad_schema);
  const Json doc = load();
  std::vector<Json> rows(doc["entries"].begin(), doc["entries"].end());
  const Json id = record.contains("operation_id") ? record["operation_id"] : Json();
  for (const Json& r : rows)
    if (r.contains("operation_id") && r["operation_id"] == id) throw StoreError(text::identity_exists);
  if (conflict) {
    // Going through entries() rather than `rows` lets an unconsumed legacy entry block a new
    // suspension as well.
    for (const Json& r : entries())
      if (conflict(r)) throw StoreError(text::already_owned);
  }
  // Staying empty tells commit to keep the stored count.
  std::optional<std::int64_t> retired_total;
  if (!suspensions() && retired) {
    std::vector<std::size_t> matching;
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (retired(rows[i])) matching.push_back(i);
    if (matching.size() > history_limit) {
      // Rows are appended in order, so the first matches are the oldest. With 66 matches and a
      // limit of 64, drop is 2: the first two matching rows go, and a stored count of 5 becomes 7.
      // Rows that do not match keep their place.
      const std::size_t drop = matching.size() - history_limit;
      std::set<std::size_t> dropped(matching.begin(), matching.begin() + static_cast<std::ptrdiff_t>(drop));
      std::vector<Json> kept;
      for (std::size_t i = 0; i < rows.size(); ++i)
        if (!dropped.count(i)) kept.push_back(std::move(rows[i]));
      rows = std::move(kept);
      const std::int64_t before = doc.contains("retired_count") ? *int_of(doc["retired_count"]) : 0;
      retired_total = before + static_cast<std::int64_t>(drop);
    }
  }
  rows.push_back(record);
  commit(rows, std::nullopt, retired_total);
  return record;
}

namespace {

// The place of the row holding `operation_id`; two rows holding it are a
// damaged store.
std::optional<std::size_t> row_of(const std::vector<Json>& rows, const std::string& operation_id) {
  std::optional<std::size_t> at;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i].contains("operation_id") || rows[i]["operation_id"] != operation_id) continue;
    // The scan continues after the first match so that a duplicate is found before either row is
    // changed.
    if (at) throw StoreError(text::duplicate);
    at = i;
  }
  return at;
}

}  // namespace

// Uses the revision as an optimistic check: a caller holding revision 3 succeeds only while the
// row is still at 3, and gets back a row at 4. A second caller still holding 3 then fails as
// stale, as does one whose row is gone.
Json OperationStore::update(const std::string& operation_id, std::int64_t revision, const Json& changes) {
  std::lock_guard<std::recursive_mutex> g(store_lock());
  const Json doc = load();
  std::vector<Json> rows(doc["entries"].begin(), doc["entries"].end());
  const std::optional<std::size_t> at = row_of(rows, operation_id);
  if (!at || !rows[*at].contains("revision") || int_of(rows[*at]["revision"]) != revision)
    throw StoreError(text::stale);
  if (!changes.is_object()) throw StoreError(text::immutable);
  for (const std::string& k : immutable_keys())
    if (changes.contains(k)) throw StoreError(text::immutable);
  Json& row = rows[*at];
  // The merge is shallow: a nested object in `changes` replaces the old one whole, and null is
  // stored as a value rather than removing the key.
  for (auto it = changes.begin(); it != changes.end(); ++it) row[it.key()] = it.value();
  row["revision"] = revision + 1;
  Json out = row;
  commit(rows);
  return out;
}

bool OperationStore::remove(const std::string& operation_id, std::int64_t revision) {
  std::lock_guard<std::recursive_mutex> g(store_lock());
  const Json doc = load();
  std::vector<Json> rows(doc["entries"].begin(), doc["entries"].end());
  const std::optional<std::size_t> at = row_of(rows, operation_id);
  // Cleanup can be repeated after an interruption: when the row is already gone, nothing is
  // written and the lease is not checked.
  if (!at) return true;
  if (!rows[*at].contains("revision") || int_of(rows[*at]["revision"]) != revision)
    throw StoreError(text::stale_cleanup);
  rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(*at));
  commit(rows);
  return true;
}

// Accepts a record only if it describes the same process as the legacy entry and is still at its
// first phase. The settings store gathers no candidates and so ends in legacy_absent.
Json OperationStore::confirm_legacy(const std::string& legacy_id, const Json& record) {
  std::lock_guard<std::recursive_mutex> g(store_lock());
  const Json doc = load();
  std::set<std::string> consumed;
  for (const Json& c : doc["legacy_consumed"]) consumed.insert(c.get<std::string>());
  std::vector<Json> candidates;
  if (suspensions()) {
    if (auto legacy = read_legacy()) {
      for (Json& row : legacy_rows(*legacy))
        if (!has_operation_id(row) && row["legacy_receipt_id"] == legacy_id && !consumed.count(legacy_id))
          candidates.push_back(std::move(row));
    }
  }
  // Zero candidates means the id is unknown, already consumed, or belongs to a row with an
  // operation_id. Two means identical entries, which cannot be told apart.
  if (candidates.size() != 1) throw StoreError(text::legacy_absent);
  const Json& entry = candidates[0];
  std::vector<Json> rows(doc["entries"].begin(), doc["entries"].end());
  // Must stay first in the chain of tests: it proves that `record` is an object, and value()
  // throws on anything else.
  bool id_free = record.is_object() && record.contains("operation_id") && record["operation_id"].is_string();
  if (id_free)
    for (const Json& r : rows)
      if (r.contains("operation_id") && r["operation_id"] == record["operation_id"]) id_free = false;
  // Only the legacy name is lowercased, so the record must already hold the lowercase form:
  // "Game.exe" in the list matches "game.exe" in the record, but not "Game.exe".
  const bool matches = id_free && record.contains("pid") && entry.contains("pid") &&
                       record["pid"] == entry["pid"] && record.contains("name") &&
                       record["name"].is_string() && entry.contains("name") && entry["name"].is_string() &&
                       record["name"].get<std::string>() == folded(entry["name"].get<std::string>()) &&
                       record.value("kind", Json()) == "suspension" &&
                       record.value("phase", Json()) == "prepared";
  if (!matches) throw StoreError(text::legacy_mismatch);
  Json stored = record;
  stored["legacy_receipt_id"] = legacy_id;
  rows.push_back(stored);
  Json consumed_list = doc["legacy_consumed"];
  consumed_list.push_back(legacy_id);
  // The new receipt and the consumed id go out in one write, so the entry is never listed twice or
  // missing from both lists between two writes.
  commit(rows, consumed_list);
  return stored;
}

// Takes one entry out of the legacy file by its id and verifies the result. An entry that is
// already gone counts as done, which lets an interrupted retirement be repeated.
void OperationStore::retire_source(const std::string& source_id, std::optional<std::uint32_t> expected_pid) {
  check_lease();
  auto first = read_legacy();
  if (!first) {
    return;
  }
  std::vector<Json> rows = legacy_rows(*first);
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (rows[i]["legacy_receipt_id"] == source_id) found.push_back(i);
  if (found.size() > 1) throw StoreError(text::source_ambiguous);
  if (found.empty()) {
    // The id is gone, yet an entry with the same pid remains: the file was rewritten and the ids
    // changed with it. Treating that as already retired would leave a live entry behind, so it is
    // refused.
    if (expected_pid) {
      for (const Json& r : rows)
        if (r.contains("pid") && r["pid"] == *expected_pid) throw StoreError(text::source_rewritten);
    }
    return;
  }
  // The second read catches a change made to the file since the first one, which writing `copy`
  // would otherwise undo.
  auto second = read_legacy();
  if (!second || canonical(*second) != canonical(*first)) throw StoreError(text::source_changed);
  // Copying the document keeps `saved_at` and the other top-level keys, so the remaining entries
  // keep their ids, unlike after write_legacy. Removing the last entry leaves a file with an empty
  // list instead of deleting it.
  Json copy = *first;
  copy["entries"].erase(found[0]);
  const std::string target = legacy_path(true);
  try {
    write_stored(target, stored_text(copy));
  } catch (const std::exception&) {
    throw StoreError(text::source_not_verified);
  }
  written(target);
  std::optional<Json> back;
  try {
    back = read_legacy();
  } catch (const std::exception&) {
    throw StoreError(text::source_not_verified);
  }
  if (!back || canonical(*back) != canonical(copy)) throw StoreError(text::source_not_verified);
}

// A record without a legacy id, or one already marked, comes back unchanged and without a lease
// check, so callers can pass any receipt.
Json OperationStore::retire_legacy_source(const Json& record) {
  std::lock_guard<std::recursive_mutex> g(store_lock());
  if (!record.is_object() || !record.contains("legacy_receipt_id") ||
      !record["legacy_receipt_id"].is_string() || record.value("legacy_retired", Json(false)) == true)
    return record;
  check_lease();
  const std::string id = text_of(record.value("operation_id", Json()));
  const Json doc = load();
  // The stored receipt must match in both id and revision before the old file is touched;
  // otherwise a stale caller could remove the source of a receipt that has moved on.
  int count = 0;
  for (const Json& r : doc["entries"])
    if (r.contains("operation_id") && r["operation_id"] == id && r.contains("revision") &&
        record.contains("revision") && r["revision"] == record["revision"])
      ++count;
  if (count != 1) throw StoreError(text::legacy_stale);
  // A pid that is missing or outside 0 to 4294967295 stays empty, which turns off the
  // rewritten-file test in retire_source.
  std::optional<std::uint32_t> pid;
  if (auto p = int_of(record.value("pid", Json())); p && *p >= 0 && *p <= UINT32_MAX)
    pid = static_cast<std::uint32_t>(*p);
  // The source goes first and the mark second. A stop between the two leaves the receipt unmarked,
  // and a repeat normally finds the entry gone and only sets the mark.
  retire_source(record["legacy_receipt_id"].get<std::string>(), pid);
  return update(id, *int_of(record["revision"]), Json{{"legacy_retired", true}});
}

bool OperationStore::discard_legacy_source(const std::string& source_id) {
  std::lock_guard<std::recursive_mutex> g(store_lock());
  // No receipt vouches for a pid here, so a missing id simply counts as removed.
  retire_source(source_id, std::nullopt);
  return true;
}

// --- The legacy list ---------------------------------------------------------

std::optional<Json> load() {
  std::lock_guard<std::recursive_mutex> g(store_lock());
  return read_legacy();
}

// Other owners' entries stay and come first. If the file holds pids 10 and 11 for game_mode and 12
// for benchmark_pause, saving [20] for game_mode leaves 12, 20. An empty list removes the owner's
// entries, and the file too when no others remain.
bool save(const Json& entries, const Json& game_pid, const Json& game_name, const std::string& owner) {
  std::lock_guard<std::recursive_mutex> g(store_lock());
  try {
    if (!entries.is_array()) throw std::invalid_argument("entries must be a list");
    Json fresh = Json::array();
    for (const Json& e : entries) {
      if (has_operation_id(e)) throw std::invalid_argument("phased receipts are not legacy entries");
      fresh.push_back(normalised_entry(e, owner));
    }
    auto doc = read_legacy();
    if (doc && any_operation_id((*doc)["entries"]))
      throw std::invalid_argument("phased receipts are not legacy entries");
    Json kept = Json::array();
    if (doc)
      for (const Json& e : (*doc)["entries"])
        if (owner_of(e) != owner) kept.push_back(e);
    for (Json& e : fresh) kept.push_back(std::move(e));
    Json gp = game_pid, gn = game_name;
    // The game fields describe game mode's session, so another owner's save carries over the
    // stored values and ignores the arguments.
    if (owner != "game_mode") {
      gp = doc ? doc->value("game_pid", Json()) : Json();
      gn = doc ? doc->value("game_name", Json()) : Json();
    }
    write_legacy(kept, gp, gn);
    return true;
  } catch (const std::exception& e) {
    warn(std::string("suspend_store.save failed: ") + e.what());
    return false;
  }
}

bool add_entry(const Json& entry, const std::string& owner) {
  std::lock_guard<std::recursive_mutex> g(store_lock());
  try {
    if (has_operation_id(entry)) throw std::invalid_argument("phased receipts are not legacy entries");
    Json e = normalised_entry(entry, owner);
    auto doc = read_legacy();
    Json kept = Json::array();
    if (doc) {
      for (const Json& row : (*doc)["entries"]) {
        // An entry is replaced only when both pid and owner match. The same pid under another
        // owner stays as a second row, so each owner can release its own pause. Rows with an
        // operation_id are refused only if they hold this pid.
        if (row.value("pid", Json()) == e["pid"]) {
          if (has_operation_id(row)) throw std::invalid_argument("phased receipts are not legacy entries");
          if (owner_of(row) == owner) continue;
        }
        kept.push_back(row);
      }
    }
    kept.push_back(e);
    write_legacy(kept, doc ? doc->value("game_pid", Json()) : Json(),
                 doc ? doc->value("game_name", Json()) : Json());
    return true;
  } catch (const std::exception& e) {
    warn(std::string("suspend_store.add_entry failed: ") + e.what());
    return false;
  }
}

// Returns true when the entry is absent or the file is missing, in which case nothing is written.
// False means that reading or writing failed, or that the matching row has an operation_id.
bool remove_entry(std::uint32_t pid, const std::string& owner) {
  std::lock_guard<std::recursive_mutex> g(store_lock());
  try {
    auto doc = read_legacy();
    if (!doc) return true;
    Json kept = Json::array();
    bool removed = false;
    for (const Json& row : (*doc)["entries"]) {
      if (row.value("pid", Json()) == pid && owner_of(row) == owner) {
        if (has_operation_id(row)) throw std::invalid_argument("phased receipts are not legacy entries");
        removed = true;
        continue;
      }
      kept.push_back(row);
    }
    if (!removed) return true;
    write_legacy(kept, doc->value("game_pid", Json()), doc->value("game_name", Json()));
    return true;
  } catch (const std::exception& e) {
    warn(std::string("suspend_store.remove_entry failed: ") + e.what());
    return false;
  }
}

// Does nothing when the list holds a row with an operation_id, and gives the caller no sign of it.
// The file disappears once no other owner's entries remain.
void clear(const std::string& owner) {
  std::lock_guard<std::recursive_mutex> g(store_lock());
  try {
    auto doc = read_legacy();
    if (!doc || any_operation_id((*doc)["entries"])) return;
    Json kept = Json::array();
    for (const Json& row : (*doc)["entries"])
      if (owner_of(row) != owner) kept.push_back(row);
    write_legacy(kept, doc->value("game_pid", Json()), doc->value("game_name", Json()));
  } catch (const std::exception& e) {
    warn(std::string("suspend_store.clear failed: ") + e.what());
  }
}

void clear_all() {
  std::lock_guard<std::recursive_mutex> g(store_lock());
  try {
    // The list is read before it is deleted, so a file that cannot be read throws here and is kept
    // for review.
    auto doc = read_legacy();
    if (doc && any_operation_id((*doc)["entries"])) return;
    delete_file(legacy_path(false));
  } catch (const std::exception& e) {
    warn(std::string("suspend_store.clear_all failed: ") + e.what());
  }
}

}  // namespace tavrin::process::suspend_store
