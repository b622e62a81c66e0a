// One owner of journaled changes: what a module, a receipt store, game mode,
// a preset or a profile uses to change a setting of the PC and to put it back.
//
// An owner names its journal (the recovery store's "<owner>_owned_changes.json")
// and says once how the resources of the settings it may change are built.
// The map is built on first use and kept, so no change or restore rebuilds it;
// every journal the owner opens shares it. Every change goes through `change`
// (a registry value of the owner's catalogue through `registry_write`), every
// undo through `restore`, so the journal's rules hold for all of them: the
// prior saved before the write, the write verified by reading it back, the
// value put back exactly, a value something else changed since left alone.
//
// A new owner keeps one instance for the process, beside its catalogue:
//
//   namespace cj = core::change_journal;
//   const cj::RegistryCatalog& catalog() {
//     static const cj::RegistryCatalog c = {{"priority", {HKLM, kKey, "Priority"}}};
//     return c;
//   }
//   cj::ChangeOwner& owner() {
//     static cj::ChangeOwner o("my_owner", [] { return cj::registry_resources(catalog()); },
//                              cj::OwnerOptions().with_catalog(catalog()).answer_no_record()
//                                  .select_only(cj::only_keys));
//     return o;
//   }
//
//   cj::ChangeResult r = owner().change("priority", cj::registry_target(38));
//   if (r.outcome == core::Outcome::changed_outside) ...   // decide on the outcome, show r.message
//   core::StepReport back = owner().restore(settings);    // {"only": [...]} or {"_operation": "<id>"}
//
// Answers, never exceptions: a journal that cannot be opened (the recovery
// store refused, as in an unelevated process) is the record_unavailable
// outcome "Recovery record unavailable: <why>". Only `journal` raises, for the
// callers that answer that case in words of their own. Thread-safe; the
// journal's lock serialises each change and each restore.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/action_results.h"
#include "core/change_journal.h"
#include "core/registry_value.h"
#include "core/registry_write.h"

namespace tavrin::core::change_journal {

// How `restore(settings)` answers when the owner has no record at all and no
// operation was named: restore as usual ("[SKIPPED] No owned changes to
// restore"), or say that older captures were kept for review (kNoRecordAnswer).
enum class NoRecord { restore, skip };

inline constexpr const char* kNoRecordAnswer =
    "[SKIPPED] No protected recovery record. Older captures were retained for manual review and were not "
    "replayed.";

// The journal keys a restore's {"only": [ids]} selects, from the ids (each a
// text) and the owner's resources.
using OnlySelection =
    std::function<std::set<std::string>(const std::vector<std::string>& ids, const ResourceMap& resources)>;
// The ids are journal keys: those the owner has.
std::set<std::string> only_keys(const std::vector<std::string>& ids, const ResourceMap& resources);
// The ids name rows: every key "<id>" or "<id>:...".
std::set<std::string> only_rows(const std::vector<std::string>& ids, const ResourceMap& resources);

// A setting this owner changes that another owner changes too, under a key of
// its own: one owner holds it at a time. While the other owner's journal keeps
// a row for it, a change here writes nothing and answers the skipped outcome
// with held_by(that owner); restoring the other owner frees it.
struct SharedSetting {
  std::string key;        // this owner's key of the setting
  std::string owner;      // the other owner
  std::string owner_key;  // its key of the same setting
};

// "Held by the <owner> changes; restore those first": the reason of a change
// that another owner's live row kept from writing.
std::string held_by(std::string_view owner);

// ---- Changes recorded by a receipt of their own ---------------------------------
//
// An owned change to another process keeps its record in a phase receipt of
// its own store rather than in a row of the owner's journal: the receipt is
// saved before the native change and advanced only once the result is known.
// It is made and undone through the same owner (`change(key, call)` and
// `restore(key, settings, call)`), which runs the receipt resource's steps in
// the journal's order, so no change writes before its prior is saved, none is
// taken as done before it was read back, and none is undone over a value
// something else set since:
//
//   capture      the value in force (the prior), or the receipt to undo and
//                the value in force; may end the change (unreadable, already
//                there, not the system's own any more)
//   save_intent  the receipt with the prior, or the undo intent, committed and
//                read back before anything is written
//   recheck      the value in force again: moved meanwhile, left alone
//   apply        the native write, or the prior written back; ends when it was
//                provably not attempted (the intent taken back) or uncertain
//                (the receipt kept)
//   verify       the value read back
//   settle       the receipt advanced: in force, or removed
//
// Each step goes on or ends the change with its outcome; a step left empty
// goes on. The resource keeps its own answer in the call; the helper answers
// the outcome beside the call's reason.

// What a receipt step answers: go on, or end here with `end`.
struct ReceiptStep {
  std::optional<Outcome> end;

  static ReceiptStep next() { return {}; }
  static ReceiptStep stop(Outcome outcome) { return {outcome}; }
};

// One change or undo of a receipt resource under way. The caller derives its
// own call (the native access of this change, the receipt as last known, its
// answer); the helper sets `id` for an undo and `native_called` once apply
// runs.
struct ReceiptCall {
  virtual ~ReceiptCall() = default;
  std::string id;              // the receipt being undone
  bool native_called = false;  // apply has begun
  std::string reason;          // why the change ended as it did

  // The ids of the receipts a restore that names none undoes, when the call
  // brings a store of its own (one store per caller rather than the one the
  // resource was built over); nullopt: the resource's `receipts`. Raises when
  // the store cannot be read.
  virtual std::optional<std::vector<std::string>> stored_receipts() { return std::nullopt; }
};

using ReceiptStepFn = std::function<ReceiptStep(ReceiptCall& call)>;

// The steps of one direction (a change, or its undo) and how one that raised
// ends: `failed` is given the error's text once a step raised and answers the
// outcome (call.native_called tells whether the native write had begun).
struct ReceiptSteps {
  ReceiptStepFn capture, save_intent, recheck, apply, verify, settle;
  std::function<Outcome(ReceiptCall& call, const std::string& error)> failed;
};

struct ReceiptResource {
  ReceiptSteps change;
  ReceiptSteps restore;
  // The ids of the receipts stored now, in store order: a restore that names
  // none undoes them all (unless the call answers stored_receipts). Raises
  // when the store cannot be read.
  std::function<std::vector<std::string>()> receipts;
};

using ReceiptMap = std::map<std::string, ReceiptResource>;

// Sees every receipt map an owner builds before its first use (the tests count
// and wrap the steps). Set before the first change of any owner; empty: none.
using ReceiptResourceHook = std::function<void(const std::string& owner, ReceiptMap& receipts)>;
void set_receipt_resource_hook(ReceiptResourceHook hook);

// How an owner's journal is used beyond its resources; set through the
// chained calls (OwnerOptions().with_catalog(c).answer_no_record()).
struct OwnerOptions {
  // The registry values `registry_write` may change, each under its key (the
  // resources must hold the same keys).
  RegistryCatalog catalog;
  NoRecord no_record = NoRecord::restore;
  // How {"only": [...]} selects; without one a restore does not look at "only".
  OnlySelection only;
  // An empty "_operation" names no operation.
  bool empty_operation_is_none = true;
  // The resource of a key outside the map (keys that name what they change,
  // such as a power plan's GUID), or nullopt for a key the owner does not know.
  std::function<std::optional<OwnedResource>(const std::string& key)> resource_for;
  // The settings held by one owner at a time.
  std::vector<SharedSetting> shared;

  OwnerOptions& with_catalog(RegistryCatalog c) {
    catalog = std::move(c);
    return *this;
  }
  OwnerOptions& answer_no_record() {
    no_record = NoRecord::skip;
    return *this;
  }
  OwnerOptions& select_only(OnlySelection selection) {
    only = std::move(selection);
    return *this;
  }
  // An empty "_operation" is an operation of its own (one that made nothing).
  OwnerOptions& keep_empty_operation() {
    empty_operation_is_none = false;
    return *this;
  }
  OwnerOptions& shares(std::string key, std::string other_owner, std::string other_key) {
    shared.push_back({std::move(key), std::move(other_owner), std::move(other_key)});
    return *this;
  }
  OwnerOptions& resources_for(std::function<std::optional<OwnedResource>(const std::string& key)> f) {
    resource_for = std::move(f);
    return *this;
  }
  // The resources of changes recorded by receipts of their own, built once
  // beside the journal's resources.
  std::function<ReceiptMap()> receipts;
  OwnerOptions& with_receipts(std::function<ReceiptMap()> build) {
    receipts = std::move(build);
    return *this;
  }
};

// "Recovery record unavailable: <why>", the reason of the record_unavailable outcome.
std::string record_unavailable(std::string_view why);

// Sees every resource any owner hands out (its map when built, and each one
// made through OwnerOptions::resource_for) before a journal uses it: the
// whole-process crash test counts their reads and writes to choose where a
// process dies. Set before the first change of any owner, never while one runs;
// empty: none. Owners whose map is already built keep it until
// rebuild_resources().
using OwnerResourceHook = std::function<void(const std::string& owner, ResourceMap& resources)>;
void set_owner_resource_hook(OwnerResourceHook hook);
// Shows a map built for `owner` outside any ChangeOwner (the recovery replay
// builds its owners' maps from their catalogs) to the same hook.
void show_owner_resources(const std::string& owner, ResourceMap& resources);

class ChangeOwner {
 public:
  ChangeOwner(std::string owner, std::function<ResourceMap()> build, OwnerOptions options = {});
  ChangeOwner(const ChangeOwner&) = delete;
  ChangeOwner& operator=(const ChangeOwner&) = delete;

  const std::string& name() const { return owner_; }
  const OwnerOptions& options() const { return options_; }

  // The resources, built on the first call and kept.
  std::shared_ptr<const ResourceMap> resources() const;
  // Builds them again on the next use. For tests that wrap an owner's
  // resources; not while the owner changes anything.
  void rebuild_resources();

  // The owner's journal file; with `create` the recovery store is made when
  // missing (a reader that must not create it passes false). Raises the
  // store's error.
  std::string path(bool create = true) const;
  // The owner's journal over the shared resources. Raises JournalError for a
  // bad owner name and the store's error.
  Journal journal(bool create = true) const;
  // The same with the resources of `keys` added where the map has none
  // (through OwnerOptions::resource_for).
  Journal journal_for(const std::set<std::string>& keys, bool create = true) const;

  // The other owner that holds `key` now (a live row in its journal for a
  // shared setting), or nullopt. Raises the store's error.
  std::optional<std::string> holder_of(const std::string& key) const;

  // One journaled change (see Journal::change). A key outside the map is
  // looked up through resource_for. A shared setting another owner holds is
  // not written: the skipped outcome with held_by(that owner).
  ChangeResult change(const std::string& key, const Json& target, bool supersede_stale = false,
                      const Precondition& precondition = {}) const;
  // One journaled write of a registry value of the catalogue, answered as a
  // verified write: applied (an "[OK]" or "[SKIPPED]" reason), unverifiable
  // (written, read-back not confirmed, record kept) or rejected (a target
  // outside the catalogue, a refusal, or the record unavailable).
  WriteOutcome registry_write(platform::RootKey hive, const std::string& path, const std::string& name,
                              const RegistryValue& value,
                              std::uint32_t kind = platform::reg::type_dword) const;

  // The receipt resources, built on the first call and kept.
  std::shared_ptr<const ReceiptMap> receipt_resources() const;
  // One change recorded by a receipt: the steps of the receipt resource `key`
  // in order (see ReceiptSteps), each ending it or going on; settle going on
  // is applied. A key without a receipt resource is failed. Never raises.
  ChangeResult change(const std::string& key, ReceiptCall& call) const;
  // The undo of receipts of the resource `key`: {"only": [ids]} those ids
  // ("[FAILED] Invalid restore selection" unless a non-empty list of texts),
  // anything else every stored receipt; none stored is nothing_to_restore(),
  // or kNoRecordAnswer with NoRecord::skip. Each id runs the resource's
  // restore steps with `call.id` set, in the selection's order. Never raises.
  RestoreReport restore(const std::string& key, const Json& settings, ReceiptCall& call) const;

  // A module's restore: {"_operation": "<id>"} undoes only that operation's
  // changes, {"only": [ids]} only the keys the selection names ("[FAILED]
  // Invalid restore selection" unless a non-empty list of texts, "[FAILED]
  // Unknown restore selection" when it names none), anything else every
  // recorded change; with NoRecord::skip an owner without a record answers
  // kNoRecordAnswer.
  StepReport restore(const Json& settings) const;
  // A restore of chosen keys and operation; with resource_for the recorded
  // keys outside the map are restored through it.
  RestoreReport restore(const std::optional<std::set<std::string>>& keys,
                        const std::optional<std::string>& operation) const;

 private:
  std::string owner_;
  std::function<ResourceMap()> build_;
  OwnerOptions options_;
  mutable std::mutex mu_;
  mutable std::shared_ptr<const ResourceMap> resources_;
  mutable std::shared_ptr<const ReceiptMap> receipts_;
};

}  // namespace tavrin::core::change_journal
