// The durable receipts of every owned change to another process: suspensions
// (game mode's background pauses and the user's benchmark pauses) and the
// temporary priority and affinity settings. A receipt is written before the
// native change and removed only after the change was undone or proved moot, so
// a crash at any point leaves a record the next start can act on or show for
// review.
//
// Two phase files, one per kind, lie in the administrator-only recovery folder;
// every write needs the runtime lease, goes through the protected writer and is
// verified by reading the file back. The list file of older versions
// ("suspended_pids.json") is never acted on by itself: its entries are shown
// for review and removed one confirmed entry at a time.
//
// One re-entrant module lock serialises every read-modify-write of the three
// files in this process; the runtime lease keeps other instances out. The
// store keeps nothing in memory between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::process::suspend_store {

using Json = nlohmann::ordered_json;

inline constexpr int SCHEMA = 2;
inline constexpr int RECEIPT_VERSION = 2;
inline constexpr int LEGACY_SCHEMA = 1;
// The largest phase or legacy file, in the bytes stored on disk.
inline constexpr std::size_t MAX_BYTES = 262144;
// Superseded setting receipts kept as history after each new setting receipt.
inline constexpr std::size_t HISTORY_LIMIT = 64;

inline constexpr const char* SUSPENSION_FILE = "suspended_process_operations.json";
inline constexpr const char* SETTINGS_FILE = "process_settings_operations.json";
inline constexpr const char* LEGACY_FILE = "suspended_pids.json";
inline constexpr const char* LEGACY_PREFIX = "legacy:";

// The fixed texts of the store's failures.
namespace text {
inline constexpr const char* unknown_store = "Unknown process ownership store";
inline constexpr const char* too_large = "Process ownership store exceeds its limit";
inline constexpr const char* bad_schema = "Unknown or malformed process ownership schema";
inline constexpr const char* lease_required = "The protected Tavrin runtime lease is required";
inline constexpr const char* not_persisted = "Process ownership phase was not persisted";
inline constexpr const char* not_verified = "Process ownership phase did not verify";
inline constexpr const char* identity_exists = "Operation identity already exists";
inline constexpr const char* already_owned = "This process is already owned or needs recovery";
inline constexpr const char* duplicate = "Duplicate operation identity";
inline constexpr const char* stale = "Stale process ownership revision";
inline constexpr const char* immutable = "Immutable operation identity cannot change";
inline constexpr const char* stale_cleanup = "Stale process cleanup revision";
inline constexpr const char* legacy_too_large = "Suspension recovery record exceeds its limit";
inline constexpr const char* legacy_bad_shape = "Suspension recovery record has an invalid shape";
inline constexpr const char* legacy_absent = "Legacy recovery receipt is absent or ambiguous";
inline constexpr const char* legacy_mismatch = "Confirmed legacy target does not match its receipt";
inline constexpr const char* legacy_stale = "Stale legacy recovery revision";
inline constexpr const char* source_ambiguous = "Legacy source receipt is ambiguous";
inline constexpr const char* source_changed = "Legacy source changed during recovery";
inline constexpr const char* source_not_verified = "Legacy source retirement did not verify";
inline constexpr const char* source_rewritten = "A rewritten legacy source needs separate recovery review";
}  // namespace text

// Every persistence, revision or ownership failure of the store. It says
// nothing about the native state of any process.
class StoreError : public std::runtime_error {
 public:
  explicit StoreError(const std::string& message) : std::runtime_error(message) {}
};

// Keys that never change after a receipt is created.
const std::vector<std::string>& immutable_keys();

// True while this process holds the runtime lease.
bool runtime_lease_held();

// --- Documents, apart from the file layer -----------------------------------

// A phase document validated from the bytes of its file: StoreError too_large
// past MAX_BYTES, bad_schema for anything that is not a schema-2 object with a
// list of objects as `entries`, a list of texts as `legacy_consumed` and a
// non-negative integer (not a truth value) as `retired_count`; NaN, Infinity
// and damaged JSON are bad_schema too.
Json phase_document(std::string_view bytes);
// The empty phase document {schema 2, entries [], legacy_consumed []}.
Json empty_phase_document();
// The exact bytes the protected writer stores for `document` (sorted keys,
// ", " and ": "); std::invalid_argument for a non-finite number.
std::string stored_text(const Json& document);

// A legacy list document validated from its bytes: std::invalid_argument
// legacy_too_large past MAX_BYTES, legacy_bad_shape for anything but an object
// of schema 1 or 2 with a list of objects as `entries`.
Json legacy_document(std::string_view bytes);
// "legacy:" and the SHA-256 of [generation, entry], the generation being the
// document without its `entries`.
std::string legacy_receipt_id(const Json& generation, const Json& entry);
// Copies of the document's entries, each carrying its `legacy_receipt_id`.
std::vector<Json> legacy_rows(const Json& document);

// --- Phase files -------------------------------------------------------------

using LeaseCheck = std::function<bool()>;
using RowPredicate = std::function<bool(const Json& row)>;

class OperationStore {
 public:
  // std::invalid_argument unknown_store for a name other than the two phase files.
  explicit OperationStore(std::string filename = SUSPENSION_FILE,
                          LeaseCheck lease_check = runtime_lease_held);

  const std::string& filename() const { return filename_; }
  bool suspensions() const { return filename_ == SUSPENSION_FILE; }

  // Copies of the phase receipts, followed (suspension file only) by the
  // legacy entries whose id is not consumed. Raises when a file is unreadable.
  std::vector<Json> entries() const;
  // entries() and retired_count() from one read of the file.
  std::vector<Json> entries(std::int64_t& retired_count) const;
  // The phase receipts alone.
  std::vector<Json> phase_entries() const;
  // Appends `record` and commits. With `conflict`, any row of entries() it
  // holds for blocks the write (already_owned); with `retired` (settings file)
  // only the last `history_limit` rows it holds for stay.
  Json create(const Json& record, const RowPredicate& conflict = {}, const RowPredicate& retired = {},
              std::size_t history_limit = HISTORY_LIMIT);
  // Merges `changes` into the receipt at `revision` and raises its revision by one.
  Json update(const std::string& operation_id, std::int64_t revision, const Json& changes);
  // Removes the receipt at `revision`; true also when it is absent.
  bool remove(const std::string& operation_id, std::int64_t revision);
  std::int64_t retired_count() const;

  // Converts one reviewed legacy entry into the phase receipt `record`.
  Json confirm_legacy(const std::string& legacy_id, const Json& record);
  // Removes the legacy entry behind a converted receipt and marks the receipt
  // `legacy_retired`.
  Json retire_legacy_source(const Json& record);
  // Removes a reviewed legacy entry whose process is gone or reused.
  bool discard_legacy_source(const std::string& source_id);

  // The path of the phase file (validated unless overridden).
  std::string path(bool create = false) const;

 private:
  Json load() const;
  void commit(const std::vector<Json>& entries, const std::optional<Json>& legacy_consumed = std::nullopt,
              const std::optional<std::int64_t>& retired_count = std::nullopt);
  void check_lease() const;
  void retire_source(const std::string& source_id, std::optional<std::uint32_t> expected_pid);

  std::string filename_;
  LeaseCheck lease_check_;
};

// --- The legacy list ---------------------------------------------------------
// Writer failures are logged as warnings and never raise.

// Replaces `owner`'s entries with `entries` (a bare pid becomes {pid, name
// null, create_time null}); refused when any entry holds an operation_id.
bool save(const Json& entries, const Json& game_pid = Json(), const Json& game_name = Json(),
          const std::string& owner = "game_mode");
bool add_entry(const Json& entry, const std::string& owner = "benchmark_pause");
bool remove_entry(std::uint32_t pid, const std::string& owner = "benchmark_pause");
// The document, or nullopt without a file; raises when the file is damaged.
std::optional<Json> load();
void clear(const std::string& owner = "game_mode");
void clear_all();

// A process-wide observer told of every file the store has just written (its
// path), before the write is read back; the crash check stops the process
// there, and tests disturb the file. Installs `observer` (empty = none) and
// returns the one it replaces.
using WriteObserver = std::function<void(const std::string& path)>;
WriteObserver set_write_observer(WriteObserver observer);

// The folder the files live in: the recovery store's, or the override's.
std::string store_folder(bool create);

#ifdef TAVRIN_DEV_BUILD
// A location of the legacy file for development runs; the phase files lie
// beside it, no path is validated and writes go through the link-safe writer.
// nullopt ends the override.
void set_store_path(std::optional<std::string> path);
#endif

}  // namespace tavrin::process::suspend_store
