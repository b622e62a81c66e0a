/*
 * Keeps collector receipts in one JSON file that is read whole, changed in memory and written back
 * whole. put and remove follow the same path: take the module lock, check the lease, load, compare
 * revisions, commit, then load again to confirm the result. load turns a missing file into an
 * empty document and sends existing bytes through collector_document, so the later steps can rely
 * on its shape. Refusals carry a Problem, which tells callers a stale revision from a full store
 * or a file that cannot be used.
 */
#include "capture/collector_store.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>

#include "core/file_presence.h"
#include "core/json_text.h"
#include "core/protected_files.h"
#include "core/recovery_store.h"
#include "core/runtime_lease.h"
#include "core/safe_delete.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::capture::collector_store {

namespace pf = tavrin::platform;
namespace wp = tavrin::platform::winpath;

namespace {

// load and commit take no lock themselves; records, put and remove hold this one from the first
// read to the last.
std::recursive_mutex& module_lock() {
  static std::recursive_mutex m;
  return m;
}

// Runs `f`, turning the file layer's failures into the store's.
template <typename F>
auto guarded(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const StoreError&) {
    // StoreError is itself a std::exception, so without this clause the next one would replace its
    // Problem with unavailable. It also lets guarded calls nest, as load does with path.
    throw;
  } catch (const std::exception& e) {
    throw StoreError(Problem::unavailable, e.what());
  }
}

}  // namespace

std::string_view text_of(Problem problem) {
  switch (problem) {
    case Problem::lease_required:
      return "The current SID runtime lease is required to mutate collector ownership.";
    case Problem::too_large:
      return "Collector ownership storage exceeds its budget.";
    case Problem::invalid:
      return "Collector ownership storage is invalid or incompatible.";
    case Problem::resource_owned:
      return "A durable collector already owns this resource.";
    case Problem::record_budget:
      return "Collector ownership storage exceeds its record budget.";
    case Problem::stale:
      return "The collector ownership revision is stale.";
    case Problem::byte_budget:
      return "Collector ownership storage exceeds its byte budget.";
    case Problem::write_not_verified:
      return "Collector ownership write was not verified.";
    case Problem::stale_cleanup:
      return "The collector cleanup revision is stale.";
    case Problem::removal_not_verified:
      return "Collector receipt removal was not verified.";
    case Problem::unavailable:
      return "Collector ownership storage is unavailable.";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new Problem lacks its sentence.
  return "Collector ownership storage is unavailable.";
}

bool valid_operation(std::string_view value) {
  return value.size() == 32 && std::all_of(value.begin(), value.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool same_record(const Json& a, const Json& b) {
  try {
    // An ordered_json object compares its keys in insertion order, while plain nlohmann::json
    // sorts them. Parsing both again makes {"a":1,"b":2} equal {"b":2,"a":1}.
    return nlohmann::json::parse(a.dump()) == nlohmann::json::parse(b.dump());
  } catch (...) {
    // dump throws on text that is not valid UTF-8; such a record counts as different.
    return false;
  }
}

Json collector_document(std::string_view bytes) {
  // Tested before parsing, so an oversized file is reported as too_large and not as invalid.
  if (bytes.size() > MAX_BYTES) throw StoreError(Problem::too_large);
  Json doc;
  core::JsonReadOptions ro;
  ro.max_bytes = MAX_BYTES;
  if (!core::parse_json(bytes, doc, ro).ok) throw StoreError(Problem::invalid);
  if (!doc.is_object()) throw StoreError(Problem::invalid);
  auto schema = doc.find("schema");
  // A float 1.0 compares equal to 1, so the type is tested as well as the value.
  if (schema == doc.end() || !schema->is_number_integer() || *schema != SCHEMA)
    throw StoreError(Problem::invalid);
  auto records = doc.find("records");
  if (records == doc.end() || !records->is_object() || records->size() > MAX_RECORDS)
    throw StoreError(Problem::invalid);
  // One bad record refuses the whole document; nothing is skipped or repaired. put and remove look
  // records up by operation, which works only while each key equals its record's own operation.
  for (const auto& [key, record] : records->items()) {
    if (!valid_operation(key) || !record.is_object()) throw StoreError(Problem::invalid);
    auto op = record.find("operation");
    if (op == record.end() || !op->is_string() || op->get<std::string>() != key)
      throw StoreError(Problem::invalid);
    auto rev = record.find("revision");
    if (rev == record.end() || !rev->is_number_integer() || rev->get<std::int64_t>() < 1)
      throw StoreError(Problem::invalid);
  }
  return doc;
}

std::string stored_text(const Json& document) {
  core::JsonWriteOptions o;
  o.sort_keys = true;
  o.allow_nan = false;
  core::JsonWriteResult r = core::dump_json(document, o);
  if (!r.ok) throw StoreError(Problem::invalid);
  return r.text;
}

bool runtime_lease_held() { return core::protected_files::holds_runtime_lease(); }

// An empty function is replaced by the real lease test. Calling an empty one would throw, and
// check_lease would then refuse every write.
ProtectedCollectorStore::ProtectedCollectorStore(LeaseCheck lease_check)
    : lease_check_(lease_check ? std::move(lease_check) : LeaseCheck(runtime_lease_held)) {}

std::string ProtectedCollectorStore::path(bool create) {
  return guarded([&] {
    const std::string p = wp::join(core::recovery_store::directory(create), STORE_FILE);
    core::recovery_store::validate_file(p);
    return p;
  });
}

Json ProtectedCollectorStore::load() const {
  return guarded([&] {
    const std::string p = path(false);
    // No file means no receipts yet, so the first put needs no separate set-up step.
    if (!core::file_present(p)) return Json{{"schema", SCHEMA}, {"records", Json::object()}};
    std::string bytes;
    try {
      bytes = core::safe_delete::read_file_within(p, wp::parent(p), std::nullopt, MAX_BYTES);
    } catch (const std::invalid_argument&) {
      throw StoreError(Problem::too_large);
    }
    return collector_document(bytes);
  });
}

std::vector<Json> ProtectedCollectorStore::records() const {
  std::lock_guard lock(module_lock());
  Json doc = load();
  std::vector<Json> out;
  for (const auto& [key, record] : doc["records"].items()) out.push_back(record);
  return out;
}

void ProtectedCollectorStore::check_lease() const {
  bool held = false;
  try {
    // A check that throws counts as a lease not held, so doubt refuses the write.
    held = lease_check_();
  } catch (...) {
    held = false;
  }
  if (!held) throw StoreError(Problem::lease_required);
}

void ProtectedCollectorStore::commit(const std::string& p, const Json& document) const {
  const std::string bytes = stored_text(document);
  // The budget is on the bytes the file will hold, so whatever is written reads back.
  if (bytes.size() > MAX_BYTES) throw StoreError(Problem::byte_budget);
  guarded([&] {
    // Filled in by hand from the text already measured, so what is written is exactly what the
    // byte budget was tested on.
    core::JsonWriteResult encoded;
    encoded.ok = true;
    encoded.text = bytes;
    encoded.compact_size = bytes.size();
    core::recovery_store::atomic_protected_text(p, encoded);
    return 0;
  });
}

void ProtectedCollectorStore::put(const Json& receipt, bool create) {
  std::lock_guard lock(module_lock());
  check_lease();
  // The same rules collector_document applies to a stored record. A receipt that broke them would
  // make the whole file unreadable at the next load.
  if (!receipt.is_object() || !receipt.contains("operation") || !receipt["operation"].is_string() ||
      !valid_operation(receipt["operation"].get<std::string>()) || !receipt.contains("revision") ||
      !receipt["revision"].is_number_integer() || receipt["revision"].get<std::int64_t>() < 1)
    throw StoreError(Problem::invalid);
  const std::string op = receipt["operation"].get<std::string>();
  Json doc = load();
  Json& records = doc["records"];
  if (create) {
    if (records.contains(op)) throw StoreError(Problem::resource_owned);
    // Two operations may not own one resource, whatever the key order inside it. Records without a
    // resource never clash here.
    for (const auto& [key, record] : records.items())
      if (record.contains("resource") && receipt.contains("resource") &&
          same_record(record["resource"], receipt["resource"]))
        throw StoreError(Problem::resource_owned);
    // Tested before the new record goes in: with 127 stored the put makes 128, the most
    // collector_document accepts, and with 128 it is refused.
    if (records.size() >= MAX_RECORDS) throw StoreError(Problem::record_budget);
  } else {
    // With revision 3 stored only 4 is accepted; a repeated 3, a jump to 5 or a missing record is
    // stale. This stops a caller with an old copy from overwriting a newer one.
    auto it = records.find(op);
    if (it == records.end() || !(*it)["revision"].is_number_integer() ||
        (*it)["revision"].get<std::int64_t>() != receipt["revision"].get<std::int64_t>() - 1)
      throw StoreError(Problem::stale);
  }
  records[op] = receipt;
  // The folder is asked for with create only now, after every check on the receipt has passed.
  const std::string p = path(true);
  commit(p, doc);
  // Compared through same_record because the file sorts its keys and the receipt may not. A throw
  // here comes after the write, so the file may already have changed.
  Json back = load();
  auto it = back["records"].find(op);
  if (it == back["records"].end() || !same_record(*it, receipt))
    throw StoreError(Problem::write_not_verified);
}

void ProtectedCollectorStore::remove(const Json& receipt) {
  std::lock_guard lock(module_lock());
  check_lease();
  if (!receipt.is_object() || !receipt.contains("operation") || !receipt["operation"].is_string())
    throw StoreError(Problem::invalid);
  const std::string op = receipt["operation"].get<std::string>();
  Json doc = load();
  Json& records = doc["records"];
  auto it = records.find(op);
  // An absent record is success, so a cleanup can be repeated.
  if (it == records.end()) return;
  // Here the revision must equal the stored one, not follow it as in put. A receipt without a
  // revision gives null, which matches no stored integer.
  if ((*it)["revision"] != receipt.value("revision", Json())) throw StoreError(Problem::stale_cleanup);
  records.erase(op);
  // Removing the last record leaves the file in place with an empty records object.
  commit(path(true), doc);
  if (load()["records"].contains(op)) throw StoreError(Problem::removal_not_verified);
}

}  // namespace tavrin::capture::collector_store
