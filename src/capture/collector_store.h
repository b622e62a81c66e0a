// The protected durable receipts of the owned frame collectors,
// "presentmon_collectors.json" in the current user's recovery store folder: a
// receipt is written before the tool is started and removed only once its
// child has exited and its trace is closed, so a crash at any point leaves a
// record the next start can recover or show for review.
//
// Every write needs the runtime lease, goes through the protected JSON writer
// (sorted keys, its own separators; readers accept any form) and is read back
// before it counts. One re-entrant module lock serialises every
// read-modify-write within the process; the lease keeps other instances out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::capture::collector_store {

using Json = nlohmann::ordered_json;

inline constexpr const char* STORE_FILE = "presentmon_collectors.json";
inline constexpr int SCHEMA = 1;
inline constexpr std::size_t MAX_RECORDS = 128;
inline constexpr std::size_t MAX_BYTES = 524288;

// Why the store refused; rendered by text_of.
enum class Problem : std::uint8_t {
  lease_required,
  too_large,
  invalid,
  resource_owned,
  record_budget,
  stale,
  byte_budget,
  write_not_verified,
  stale_cleanup,
  removal_not_verified,
  unavailable,  // the folder or the file could not be used (the detail says why)
};
std::string_view text_of(Problem problem);

class StoreError : public std::runtime_error {
 public:
  StoreError(Problem problem, const std::string& detail = {})
      : std::runtime_error(detail.empty() ? std::string(text_of(problem)) : detail), problem_(problem) {}
  Problem problem() const { return problem_; }

 private:
  Problem problem_;
};

// True for 32 lower-case hexadecimal digits.
bool valid_operation(std::string_view value);

// True when both hold the same values, whatever the order of their keys (the
// file keeps its keys sorted).
bool same_record(const Json& a, const Json& b);

// The document of the file's bytes: too_large past MAX_BYTES; invalid unless
// an object with `schema` 1 and a `records` object of at most MAX_RECORDS
// records, each keyed by its own `operation` (32 lower-case hex digits) with
// an integer `revision` of at least 1. Pure.
Json collector_document(std::string_view bytes);
// The bytes the protected writer stores for `document`.
std::string stored_text(const Json& document);

using LeaseCheck = std::function<bool()>;
// True while this process holds the runtime lease.
bool runtime_lease_held();

class ProtectedCollectorStore {
 public:
  explicit ProtectedCollectorStore(LeaseCheck lease_check = runtime_lease_held);

  // Copies of the stored receipts; needs no lease. Raises StoreError.
  std::vector<Json> records() const;
  // Stores `receipt`. With `create`, refused when its operation or its
  // resource is already recorded or the record budget is full; without, its
  // revision must be one more than the stored one. Raises StoreError.
  void put(const Json& receipt, bool create = false);
  // Removes the receipt's record; nothing when absent. Raises StoreError.
  void remove(const Json& receipt);

  // The file's path in the recovery store (its folder made when `create`).
  static std::string path(bool create);

 private:
  Json load() const;
  void commit(const std::string& path, const Json& document) const;
  void check_lease() const;

  LeaseCheck lease_check_;
};

}  // namespace tavrin::capture::collector_store
