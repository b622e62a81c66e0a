// The change journal: how the system owns a change to the PC.
//
// For each owner (a module or feature: `cpu`, `network`, `game_runtime` ...) one
// document records, per changed setting, the value that stood before the system
// first changed it (`prior`), the value that is the system's own now
// (`expected`) and every change in between (`intents`). Its rules:
// - the intent and the prior value are saved before anything is written, and a
//   setting whose current value cannot be read is never changed;
// - the write runs inside the sentinel's write scope for the settings it
//   watches, so the sentinel takes the system's own write as its reference;
// - every write is read back; one that did not verify keeps its record;
// - a restore puts back exactly the recorded value, a service's running state
//   after everything else, and leaves alone (and reports) a setting that
//   something outside the system changed after the system's own write;
// - readers and writers come from code (a caller-given catalog of resources),
//   never from the document: a recorded key without a resource is never written.
//
// The document: {"schema": 1, "entries": {key: OwnedChangeRow}}, where a row is
// {"prior", "expected", "intents": [{"operation", "before", "after"}],
// "pending", optional "restoring", optional "detail"}. The journal works on
// the typed JournalDocument; JSON text is read and written only at the file's
// edge, in exactly the form the file has always had.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
// The journal's records hold JSON values by value (receipts, rows), so its users
// need the full type.
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/action_results.h"
#include "core/file_identity.h"
#include "core/json_text.h"
#include "core/lock_order.h"
#include "core/registry_value.h"
#include "core/registry_write.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/registry.h"

namespace tavrin::core {

using Json = nlohmann::ordered_json;

// A journal that cannot be made or a document that cannot be used.
class JournalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace change_journal {

inline constexpr std::size_t kMaxDocumentBytes = 4194304;
inline constexpr std::size_t kMaxIntents = 128;

// ---- Resources -----------------------------------------------------------------

// A sentinel-watched setting that a write can change: a registry value
// ("reg", hive, key path, value name) or a service ("svc", service name).
struct WatchTarget {
  std::string kind;  // "reg" or "svc"
  platform::RootKey hive = platform::RootKey::local_machine;
  std::string path;
  std::string name;  // the value name, or the service name

  static WatchTarget reg(platform::RootKey hive, std::string path, std::string name) {
    return {"reg", hive, std::move(path), std::move(name)};
  }
  static WatchTarget svc(std::string service) {
    return {"svc", platform::RootKey::local_machine, {}, std::move(service)};
  }
  bool operator==(const WatchTarget&) const = default;
};

// What a resource's writer answers: the write was made, or the reason it was
// not, which the journal reports while it keeps its record. A writer answers
// its failures rather than raising them (one that still raises counts as
// failed with the exception's text).
struct WriteResult {
  bool made = true;
  std::string reason;  // why not, when not made

  static WriteResult done() { return {}; }
  static WriteResult failed(std::string reason) { return {false, std::move(reason)}; }
};

// What a caller hands the journal for one key.
struct OwnedResource {
  // The current value, or nullopt when it cannot be read right now. An
  // exception counts as unreadable.
  std::function<std::optional<Json>()> read;
  // Makes the setting equal to `target`. `detail` is the recorded detail when
  // the resource takes one and the target is the row's prior, nullopt
  // otherwise.
  std::function<WriteResult(const Json& target, const std::optional<Json>& detail)> write;
  std::vector<WatchTarget> watch_targets;
  // Extra state kept with the first change (may answer nullopt).
  std::function<std::optional<Json>()> detail;
  bool takes_detail = false;
  // When a restore finds the row's prior already in place (a change cut off
  // before its value was set): given the recorded detail, removes what that
  // change made and left holding nothing. Never raises; may be empty.
  std::function<void(const Json& detail)> tidy;
};

using ResourceMap = std::map<std::string, OwnedResource>;

// ---- Receipts and operations ------------------------------------------------------

struct ChangeReceipt {
  std::string owner;
  std::string key;
  Json before;
  Json after;
  bool verified = false;
};
void to_json(Json& j, const ChangeReceipt& r);

// The batch of changes made by one operation.
struct ChangeOperation {
  std::string id;  // 32 lower-case hex digits (a version-4 UUID without dashes)
  std::vector<ChangeReceipt> receipts;

  // A fresh operation with a new random identifier. Raises JournalError when the
  // random source fails.
  static ChangeOperation fresh();
};

// The operation in force on this thread (the `tavrin_change_operation` slot),
// nullptr when none.
ChangeOperation* current_operation();

// Sets `op` as this thread's operation for its lifetime and puts the previous
// one back on every path out.
class [[nodiscard]] OperationScope {
 public:
  explicit OperationScope(ChangeOperation* op);
  ~OperationScope();
  OperationScope(const OperationScope&) = delete;
  OperationScope& operator=(const OperationScope&) = delete;

 private:
  ChangeOperation* previous_;
};

// Appends a receipt to the running operation, if any (code that makes changes
// outside a journal reports them in the same form).
void append_receipt(const ChangeReceipt& receipt);

// ---- Sentinel scopes ----------------------------------------------------------------

// A scope the sentinel opens around one journal write or keep. Its exit work
// runs in the destructor; `landed` is set by the journal when the write really
// changed the setting (the sentinel then adopts the live values).
class SentinelScope {
 public:
  virtual ~SentinelScope() = default;
  bool landed = false;
};

// What the sentinel offers the journal. Installed by the sentinel when it loads;
// without one every scope is empty.
class SentinelScopes {
 public:
  virtual ~SentinelScopes() = default;
  // Holds the targets' settings for one write; never raises.
  virtual std::unique_ptr<SentinelScope> tavrin_write(const std::vector<WatchTarget>& targets) = 0;
  // Holds the settings and durably adopts their live values before the body;
  // raises when the adoption cannot be saved.
  virtual std::unique_ptr<SentinelScope> keep_current(const std::vector<WatchTarget>& targets) = 0;
};

// Installs `scopes` (nullptr = none) and answers the one it replaces. The
// object must outlive its installation.
SentinelScopes* install_sentinel_scopes(SentinelScopes* scopes);
// The scopes installed now (nullptr = none).
SentinelScopes* installed_sentinel_scopes();

// ---- The document ---------------------------------------------------------------------------

// One change of a setting: the operation it was made in (none outside one),
// the value it found and the value it wrote.
struct ChangeIntent {
  std::optional<std::string> operation;
  Json before;
  Json after;
};

// What the journal knows of one setting: the value that stood before the
// system first changed it, the value that is the system's own now, every
// change in between (oldest first, at most kMaxIntents), and the marks of a
// write or a restore under way.
struct OwnedChangeRow {
  Json prior;
  Json expected;
  std::vector<ChangeIntent> intents;
  bool pending = false;           // the last write has not been read back settled
  std::optional<Json> restoring;  // the value a restore under way puts back
  std::optional<Json> detail;     // what the resource kept with the first change
  // Where the row's latest change stands among the document's changes (1 the
  // oldest): the document's own key order says nothing about when a row was
  // made. Rows written before it was kept have none and count as the oldest.
  std::optional<std::uint64_t> sequence;
};

// The row's JSON object, its members in the order the journal has always
// written them: prior, expected, intents, detail, pending, restoring, sequence.
void to_json(Json& j, const OwnedChangeRow& row);
// The row a JSON value holds. JournalError ("Recovery entry is not a record")
// for any value that is not exactly the object the journal writes: those four
// members and the three optional ones, intents of exactly operation (text or
// null), before and after, a boolean pending and a whole sequence number.
void from_json(const Json& j, OwnedChangeRow& row);

// One member of "entries": the setting's key and its row, or, when the value
// there is no row, that value as it was found. Such an entry is reported,
// never written to, and written back to the file exactly as it stands.
struct JournalEntry {
  std::string key;
  std::optional<OwnedChangeRow> row;
  Json unusable;
};

// The document of one owner, its entries in document order.
struct JournalDocument {
  std::vector<JournalEntry> entries;
  // Members the document holds besides "schema" and "entries", kept as found.
  Json others = Json::object();
  // Every object's members in key order, as reading back a file written with
  // sorted keys gives them (the recovery store's form); otherwise in the order
  // the journal made them.
  bool key_order = false;

  JournalEntry* find(const std::string& key);
  const JournalEntry* find(const std::string& key) const;
  // Appends the row of `key` (its place in key order once the document is kept).
  JournalEntry& add(const std::string& key, OwnedChangeRow row);
  void erase(const std::string& key);
  // The sequence number the next change takes: above every row's.
  std::uint64_t next_sequence() const;
  // The keys of the entries, the latest change first by the rows' sequence
  // numbers; rows without one (and entries that are no row) after those with
  // one, in reverse document order.
  std::vector<std::string> newest_first() const;
};

// The document's JSON value: {"schema": 1, "entries": {...}} and any other
// members, in key order when the document is in that form.
void to_json(Json& j, const JournalDocument& doc);
// The document a JSON value holds. JournalError ("Recovery file has an
// unsupported shape") unless it is an object with "schema" the integer 1 and
// an object "entries"; an entry that is no row is kept as found.
JournalDocument document_from_json(const Json& j, bool key_order);

// The text each row of a protected journal's document has as its member of
// "entries" in the protected write, with that text's compact size: a change
// writes again only the row it changed and copies the others' text.
struct RowText {
  std::string text;
  std::size_t compact = 0;
  // The row's first `intents` intents as the start of their list's text ("["
  // and the intents, without the closing bracket) and its compact size: a
  // change appends an intent, and the ones before it are copied.
  std::size_t intents = 0;
  std::string intents_head;
  std::size_t intents_head_compact = 0;
};
using RowTexts = std::map<std::string, RowText>;

// The recovery store's text of `doc` (sorted keys, no non-finite numbers),
// with the compact size its limit is measured on. The member text of every row
// but `changed` is taken from `rows` when it is there; `rows` then holds the
// text of every row of `doc`. A document with members besides "schema" and
// "entries" is written whole.
JsonWriteResult protected_text(const JournalDocument& doc, RowTexts& rows, const std::string& changed = {});

// ---- The ownership rule and values -------------------------------------------------------

// Equality of journal values: records field by field (any order), lists element
// by element, texts exactly, numbers by value; a boolean is no number.
bool values_equal(const Json& a, const Json& b);

// `value` lies between `a` and `b`: all three records with the same fields and
// each field of `value` equal to that field of `a` or of `b`.
bool between(const Json& value, const Json& a, const Json& b);

// Whether `current` is still the system's own under `row`: its `expected`, a
// value between `expected` and a restore under way, or, while the last write is
// pending, the value that write replaced (or one between it and its target).
bool owned(const OwnedChangeRow& row, const Json& current);
// The same rule for a row as JSON: a value that is not an object, or has no
// `expected`, owns nothing.
bool owned(const Json& row, const Json& current);

// The journal's plain atomic JSON writer: compact, ASCII, keys in the order the
// value holds them, non-finite numbers refused, at most 4 MiB, strict flush,
// missing folders created. Raises on failure.
void atomic_json(const std::string& path, const Json& data);

// ---- The journal -------------------------------------------------------------------------

// The journal lock: re-entrant, level 5 of the global lock order.
using JournalLock = RankedRecursiveMutex<LockRank::change_journal>;
extern JournalLock LOCK;

using Precondition = std::function<bool(const Json& current)>;

// The reason of a change that found its target in place.
inline constexpr const char* kAlreadyThere = "Already at requested value";

// How one change ended: applied (written and verified), already (nothing to
// write), refused (its precondition said no), unreadable (the value before it
// could not be read), changed_outside (the row no longer owns the value),
// unverified (written, not confirmed; the record is kept) or failed. `message`
// is its step line, `tagged(outcome, reason)`.
struct ChangeResult {
  bool ok = false;  // applied or already
  std::string message;
  std::optional<ChangeReceipt> receipt;
  Outcome outcome = Outcome::failed;
  std::string reason;

  static ChangeResult of(Outcome outcome, std::string reason, std::optional<ChangeReceipt> receipt = {});
};

// How a restore ended for one key: applied ("[OK] Restored <key>") or why not
// ("[FAILED] <key>: <reason>").
struct RestoredKey {
  std::string key;
  Outcome outcome = Outcome::failed;
  std::string reason;
};

// A restore's report: its step lines (one per key it reached, in the order
// restored) and, for code that decides on it, each key's outcome. The outcome
// of the whole is skipped when there was nothing to restore, applied when every
// key was restored, otherwise that of the first key that was not (unreadable
// when the record itself could not be read).
struct RestoreReport : StepReport {
  std::vector<RestoredKey> keys;
  // Why nothing was restored at all (the record could not be read); empty otherwise.
  std::string reason;

  const RestoredKey* find(const std::string& key) const;
  // The whole, or one of its keys, ended as `outcome`.
  bool ended(Outcome outcome) const;
};

// The report of a restore that found nothing to restore: (true, "[SKIPPED] No
// owned changes to restore").
RestoreReport nothing_to_restore();

// The row one change made, and how many of its intents it had before.
struct ChangedRow {
  std::string key;
  std::size_t kept_intents = 0;
};

class Journal {
 public:
  // Without `path` the document is "<recovery store>\<owner>owned_changes.json"
  // and the store is ensured (created when missing). Raises JournalError
  // ("Invalid journal owner") for a bad owner, and the store's error.
  explicit Journal(std::string owner, ResourceMap resources = {},
                   std::optional<std::string> path = std::nullopt);
  // A journal over a resource map shared with others (an owner's, built once).
  static Journal sharing(std::string owner, std::shared_ptr<const ResourceMap> resources,
                         std::optional<std::string> path = std::nullopt);

  const std::string& owner() const { return owner_; }

  // The readers and writers of the journal's keys: a recorded key without one
  // is never written.
  const ResourceMap& resources() const { return *resources_; }
  void set_resources(ResourceMap resources);

  std::string path;
  // The document lives in the recovery store and is validated before every read.
  bool is_protected = false;

  // The document; a missing file is the empty document. Raises JournalError or
  // the store's validation error.
  JournalDocument document() const;
  // The same as its JSON value (what reading the file gives).
  Json load() const;

  // Records and makes one change. Never raises.
  ChangeResult change(const std::string& key, const Json& target, bool supersede_stale = false,
                      const Precondition& precondition = {});

  // Restores every row, the rows of `keys`, or only the changes of `operation`.
  // Never raises.
  RestoreReport restore(const std::optional<std::set<std::string>>& keys = std::nullopt,
                        const std::optional<std::string>& operation = std::nullopt);

  // Keep: drops the record of a setting that something else changed since,
  // writing nothing.
  StepReport forget(const std::string& key, const Precondition& confirmed = {},
                    const std::function<void()>& before_forget = {});

  // Put back: writes the recorded prior over a value changed since, then drops
  // the record.
  StepReport put_back(const std::string& key, const Precondition& confirmed = {});

 private:
  const OwnedResource* usable_record(const JournalDocument& doc, const std::string& key,
                                     std::optional<StepReport>& refused) const;
  void save(const JournalDocument& doc) const;
  // save() for a change of the row `key` alone: `rows` holds the text of
  // every other row of `doc` it knows (and then exactly those of `doc`).
  void save_row(const JournalDocument& doc, const std::string& key, RowTexts& rows) const;
  // Keeps `doc`, which the last save wrote, for the next load while the file
  // stays the one written. `only`: the one row that can differ from the
  // read-back form, and how many of its intents cannot (every other row and
  // those intents are the kept document's); without it the whole document is
  // put in that form.
  void keep_saved(JournalDocument&& doc, RowTexts&& rows, const std::optional<ChangedRow>& only) const;
  // The document and, for a protected journal read from a file, that file's
  // stamp; with `take` the kept document (and its rows' texts) is moved out
  // rather than copied and a fresh read is not kept (the caller keeps what it
  // saves, or gives back what it left unchanged with keep_unchanged).
  JournalDocument read(bool take, std::optional<file_identity::Stamp>* from, RowTexts* rows = nullptr) const;
  void keep_unchanged(JournalDocument&& doc, const std::optional<file_identity::Stamp>& from,
                      RowTexts&& rows) const;

  Journal(std::string owner, std::shared_ptr<const ResourceMap> resources, std::optional<std::string> path,
          bool);

  std::shared_ptr<const ResourceMap> resources_;
  std::string owner_;
  mutable platform::FileInformation last_written_;
};

// True for a name of ASCII letters, digits and underscores with at least one
// letter or digit.
bool valid_owner(const std::string& owner);

// ---- Registry and service resources ------------------------------------------------------

// A registry value as the journal records it: {"state": "value"|"absent",
// "value": ..., "type": n}; bytes as {"bytes": "<standard Base64>"}.
Json registry_state(const RegistryRead& read);

// The RegistryState to write for `value` with type `kind`.
Json registry_target(const RegistryValue& value, std::uint32_t kind = platform::reg::type_dword);

struct RegistryTarget {
  platform::RootKey hive = platform::RootKey::local_machine;
  std::string path;
  std::string name;
  bool operator==(const RegistryTarget&) const = default;
};

// A registry catalog: resource key -> target, in the owner's order.
using RegistryCatalog = std::vector<std::pair<std::string, RegistryTarget>>;

// The resource of one registry value. Its writer deletes the value for an
// "absent" state (a missing key or value is already absent) and, when the first
// journaled write created the key, removes those created keys again once empty.
OwnedResource registry_resource(platform::RootKey hive, const std::string& path, const std::string& name);

ResourceMap registry_resources(const RegistryCatalog& catalog);

// A journaled registry change answered as a verified write of `value` with
// `kind` at (hive, path, name): applied with code ok when the change was made
// or stood already, unverifiable with readback_failed when it was written but
// not confirmed (the record kept), otherwise rejected with write_failed; the
// reason is the change's message. Without a change (nullopt) the target had
// no recovery definition and nothing was written.
WriteOutcome registry_outcome(const std::optional<ChangeResult>& change, platform::RootKey hive,
                              const std::string& path, const std::string& name, const RegistryValue& value,
                              std::uint32_t kind);

// One journaled registry write under `owner`, answered as a verified write.
// Raises when the owner's journal cannot be made.
WriteOutcome owned_registry_write(const std::string& owner, const RegistryCatalog& catalog,
                                  platform::RootKey hive, const std::string& path, const std::string& name,
                                  const RegistryValue& value, std::uint32_t kind = platform::reg::type_dword);

// How long a running-state change may take to leave its pending state before it
// is read back.
inline constexpr std::int64_t kServiceSettleNs = 5'000'000'000;
inline constexpr std::int64_t kServicePollNs = 100'000'000;

// The resource of one service: "config" is its start type (0-4), any other field
// its running state (4 running or 1 stopped; any pending or paused state is
// unreadable).
OwnedResource service_resource(const std::string& name, const std::string& field);

}  // namespace change_journal
}  // namespace tavrin::core
