/*
 * Routes an owner's changes and undos either through its journal file or through receipt steps
 * that keep their record elsewhere. Both routes start from a lazily built map guarded by one
 * mutex; journal work goes on to a Journal opened for the call, while receipt work runs a fixed
 * step sequence over a caller-supplied ReceiptCall. A journaled change first looks for another
 * owner's live row, and does so under the journal lock it then writes under. Process-wide hooks
 * can alter the maps before they are used, so they have to be set before the first use.
 */
#include "core/change_owner.h"

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/json_values.h"
#include "core/recovery_store.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::core::change_journal {

namespace {

RestoreReport unavailable_restore(const std::exception& e) {
  RestoreReport r;
  r.reason = e.what();
  // Assigns the StepReport part alone, so the bare error text already in `reason` survives beside
  // the prefixed message.
  static_cast<StepReport&>(r) =
      StepReport::line(Outcome::record_unavailable, record_unavailable(r.reason), false);
  return r;
}

StepReport selection_refused(const char* text) { return StepReport::line(Outcome::failed, text, false); }

// The function-local static is constructed on first use, so a hook can be set during static
// initialisation of another file. Nothing locks it, which is why it must not be replaced while an
// owner is working.
OwnerResourceHook& owner_resource_hook() {
  static OwnerResourceHook hook;
  return hook;
}

ReceiptResourceHook& receipt_resource_hook() {
  static ReceiptResourceHook hook;
  return hook;
}

// Runs `steps` in their order until one ends; settle going on is applied. A
// step that raises ends through `failed` (failed itself when it has none).
ChangeResult run_receipt_steps(const ReceiptSteps& steps, ReceiptCall& call) {
  // Without a saved intent there is nothing to recover a native write from.
  if (!steps.save_intent || !steps.apply)
    return ChangeResult::of(Outcome::refused, "A receipt change needs its intent saved before its write");
  // Change and undo share this table, so reordering it alters both. The intent has to precede
  // apply, or a crash during the write would leave no record of the prior value.
  const ReceiptStepFn ReceiptSteps::*const order[] = {&ReceiptSteps::capture, &ReceiptSteps::save_intent,
                                                      &ReceiptSteps::recheck, &ReceiptSteps::apply,
                                                      &ReceiptSteps::verify,  &ReceiptSteps::settle};
  std::optional<Outcome> end;
  try {
    for (const ReceiptStepFn ReceiptSteps::*step : order) {
      const ReceiptStepFn& fn = steps.*step;
      // Set before the call, so an apply that raises halfway already counts as begun. An error in
      // capture, save_intent or recheck leaves it false, and `failed` can tell the two cases
      // apart.
      if (step == &ReceiptSteps::apply) call.native_called = true;
      if (!fn) continue;
      end = fn(call).end;
      if (end) break;
    }
    if (!end) end = Outcome::applied;
  } catch (const std::exception& e) {
    call.reason = e.what();
    // The error argument is a reference to call.reason itself: a handler that rewrites the reason
    // must finish with the error text first. What it leaves there becomes the reason of the
    // result.
    end = steps.failed ? steps.failed(call, call.reason) : Outcome::failed;
  } catch (...) {
    call.reason = "Unknown error";
    end = steps.failed ? steps.failed(call, call.reason) : Outcome::failed;
  }
  return ChangeResult::of(*end, call.reason);
}

}  // namespace

// Ids without a resource are dropped silently and duplicates collapse. An empty result makes the
// journal restore answer "Unknown restore selection".
std::set<std::string> only_keys(const std::vector<std::string>& ids, const ResourceMap& resources) {
  std::set<std::string> keys;
  for (const std::string& id : ids)
    if (resources.count(id)) keys.insert(id);
  return keys;
}

// Compares the whole part before the first colon: id "a" picks "a" and "a:x" but not "ab:x". A key
// without a colon is compared entire, and an id that itself contains a colon matches nothing.
std::set<std::string> only_rows(const std::vector<std::string>& ids, const ResourceMap& resources) {
  const std::set<std::string> wanted(ids.begin(), ids.end());
  std::set<std::string> keys;
  for (const auto& [key, resource] : resources)
    if (wanted.count(key.substr(0, key.find(':')))) keys.insert(key);
  return keys;
}

void set_owner_resource_hook(OwnerResourceHook hook) { owner_resource_hook() = std::move(hook); }

void show_owner_resources(const std::string& owner, ResourceMap& resources) {
  if (owner_resource_hook()) owner_resource_hook()(owner, resources);
}

void set_receipt_resource_hook(ReceiptResourceHook hook) { receipt_resource_hook() = std::move(hook); }

std::string record_unavailable(std::string_view why) {
  return "Recovery record unavailable: " + std::string(why);
}

ChangeOwner::ChangeOwner(std::string owner, std::function<ResourceMap()> build, OwnerOptions options)
    : owner_(std::move(owner)), build_(std::move(build)), options_(std::move(options)) {}

// Concurrent first callers wait on the mutex, so the map is built once. The builder and the hook
// run with that mutex held and must not ask this owner for its resources or receipts. If either
// raises, nothing is stored and the next call tries again.
std::shared_ptr<const ResourceMap> ChangeOwner::resources() const {
  std::lock_guard lock(mu_);
  if (!resources_) {
    ResourceMap built = build_ ? build_() : ResourceMap{};
    if (owner_resource_hook()) owner_resource_hook()(owner_, built);
    resources_ = std::make_shared<const ResourceMap>(std::move(built));
  }
  return resources_;
}

// Drops this owner's references without building anything. Callers that already hold a map keep it
// alive through their shared_ptr.
void ChangeOwner::rebuild_resources() {
  std::lock_guard lock(mu_);
  resources_.reset();
  receipts_.reset();
}

std::shared_ptr<const ReceiptMap> ChangeOwner::receipt_resources() const {
  std::lock_guard lock(mu_);
  if (!receipts_) {
    ReceiptMap built = options_.receipts ? options_.receipts() : ReceiptMap{};
    if (receipt_resource_hook()) receipt_resource_hook()(owner_, built);
    receipts_ = std::make_shared<const ReceiptMap>(std::move(built));
  }
  return receipts_;
}

ChangeResult ChangeOwner::change(const std::string& key, ReceiptCall& call) const {
  // Held for the whole change: a rebuild cannot take the steps away under it.
  const std::shared_ptr<const ReceiptMap> map = receipt_resources();
  auto it = map->find(key);
  if (it == map->end()) return ChangeResult::of(Outcome::failed, "Unknown receipt resource \"" + key + "\"");
  // A call object reused from an earlier change could still say that apply had begun, and `failed`
  // would then misjudge an early error.
  call.native_called = false;
  return run_receipt_steps(it->second.change, call);
}

// Settles the list of ids first, then undoes them one by one with the same call object. An undo
// that fails does not stop the ones after it.
RestoreReport ChangeOwner::restore(const std::string& key, const Json& settings, ReceiptCall& call) const {
  const std::shared_ptr<const ReceiptMap> map = receipt_resources();
  auto it = map->find(key);
  if (it == map->end()) {
    RestoreReport r;
    static_cast<StepReport&>(r) =
        StepReport::line(Outcome::failed, "Unknown receipt resource \"" + key + "\"", false);
    return r;
  }
  const ReceiptResource& resource = it->second;
  std::vector<std::string> ids;
  if (settings.is_object() && settings.contains("only")) {
    const Json& only = settings["only"];
    // An empty list is refused rather than taken as no selection, which would undo every stored
    // receipt.
    bool valid = only.is_array() && !only.empty();
    if (valid)
      for (const Json& id : only) valid = valid && id.is_string();
    if (!valid) {
      RestoreReport r;
      static_cast<StepReport&>(r) = selection_refused("Invalid restore selection");
      return r;
    }
    // The ids are not compared with the store: an unknown one still enters the restore steps, and
    // a repeated one runs them twice.
    for (const Json& id : only) ids.push_back(id.get<std::string>());
  } else {
    try {
      // An answer from the call wins even when its list is empty; the resource's own store is
      // asked only on nullopt.
      if (std::optional<std::vector<std::string>> own = call.stored_receipts())
        ids = std::move(*own);
      else if (resource.receipts)
        ids = resource.receipts();
    } catch (const std::exception& e) {
      RestoreReport r;
      r.reason = e.what();
      static_cast<StepReport&>(r) = StepReport::line(Outcome::unreadable, r.reason, false);
      return r;
    }
    if (ids.empty()) {
      if (options_.no_record == NoRecord::skip) {
        RestoreReport r;
        static_cast<StepReport&>(r) = StepReport{true, kNoRecordAnswer, Outcome::skipped};
        return r;
      }
      return nothing_to_restore();
    }
  }
  RestoreReport report;
  report.ok = true;
  report.outcome = Outcome::applied;
  for (const std::string& id : ids) {
    // The call is shared by all ids, so these fields are reset per id. Without the clear, an undo
    // that sets no reason would report the previous one's.
    call.id = id;
    call.native_called = false;
    call.reason.clear();
    const ChangeResult r = run_receipt_steps(resource.restore, call);
    report.keys.push_back({id, r.outcome, r.reason});
    if (!report.message.empty()) report.message += "\n";
    report.message += r.message;
    // The first result that is not ok decides the overall outcome: with applied, failed, refused
    // the report says failed, while `keys` still lists all three.
    if (!r.ok && report.ok) {
      report.ok = false;
      report.outcome = r.outcome;
    }
  }
  return report;
}

std::string ChangeOwner::path(bool create) const {
  // holder_of builds the other owner's file name with the same suffix, so the two must change
  // together.
  return platform::winpath::join(recovery_store::directory(create), owner_ + "_owned_changes.json");
}

Journal ChangeOwner::journal(bool create) const {
  Journal j = Journal::sharing(owner_, resources(), path(create));
  j.is_protected = true;
  return j;
}

// Works on a copy of the map, so resources added here belong to this journal and the shared map
// stays as built. Keys that resource_for does not know are left out without an error.
Journal ChangeOwner::journal_for(const std::set<std::string>& keys, bool create) const {
  Journal j = journal(create);
  if (!options_.resource_for) return j;
  ResourceMap map = j.resources();
  bool added = false;
  for (const std::string& key : keys) {
    if (map.count(key)) continue;
    if (std::optional<OwnedResource> r = options_.resource_for(key)) {
      // The hook takes a map, so the single resource is wrapped in one and taken out again. A hook
      // must leave the key in place, or `at` raises.
      if (owner_resource_hook()) {
        ResourceMap one;
        one.emplace(key, std::move(*r));
        owner_resource_hook()(owner_, one);
        r = std::move(one.at(key));
      }
      map.emplace(key, std::move(*r));
      added = true;
    }
  }
  if (added) j.set_resources(std::move(map));
  return j;
}

std::string held_by(std::string_view owner) {
  return "Held by the " + std::string(owner) + " changes; restore those first";
}

// Shared settings are tried in the order they were declared, and the first owner found holding the
// key is returned. The other journal is opened with an empty resource map because it is only read.
std::optional<std::string> ChangeOwner::holder_of(const std::string& key) const {
  for (const SharedSetting& s : options_.shared) {
    if (s.key != key) continue;
    const std::string path =
        platform::winpath::join(recovery_store::directory(false), s.owner + "_owned_changes.json");
    if (!platform::files().get_file_attributes(path).ok()) continue;  // no record: nothing held
    Journal other(s.owner, {}, path);
    other.is_protected = true;
    const JournalDocument doc = other.document();
    // An entry without a row does not hold the setting.
    if (const JournalEntry* e = doc.find(s.owner_key); e && e->row) return s.owner;
  }
  return std::nullopt;
}

ChangeResult ChangeOwner::change(const std::string& key, const Json& target, bool supersede_stale,
                                 const Precondition& precondition) const {
  try {
    // The look at the other owner's record and this change as one step, so
    // the two owners never both find the setting free.
    std::lock_guard<JournalLock> guard(LOCK);
    if (std::optional<std::string> holder = holder_of(key))
      return ChangeResult::of(Outcome::skipped, held_by(*holder));
    // A key in the shared map needs no lookup through resource_for, which spares copying the map.
    Journal j = resources()->count(key) ? journal() : journal_for({key});
    return j.change(key, target, supersede_stale, precondition);
  } catch (const std::exception& e) {
    return ChangeResult::of(Outcome::record_unavailable, record_unavailable(e.what()));
  }
}

// Searches the catalogue backwards, from registry address to key: the target listed under
// "priority" becomes change("priority", ...). An address not listed makes no change and is
// answered from nullopt.
WriteOutcome ChangeOwner::registry_write(platform::RootKey hive, const std::string& path,
                                         const std::string& name, const RegistryValue& value,
                                         std::uint32_t kind) const {
  const RegistryTarget wanted{hive, path, name};
  const auto& catalog = options_.catalog;
  auto it = std::find_if(catalog.begin(), catalog.end(), [&](const auto& e) { return e.second == wanted; });
  if (it == catalog.end()) return registry_outcome(std::nullopt, hive, path, name, value, kind);
  return registry_outcome(change(it->first, registry_target(value, kind)), hive, path, name, value, kind);
}

StepReport ChangeOwner::restore(const Json& settings) const {
  const std::optional<std::string> operation = operation_of(settings, options_.empty_operation_is_none);
  std::optional<Journal> j;
  try {
    j.emplace(journal());
  } catch (const std::exception& e) {
    return unavailable_restore(e);
  }
  // Comes before the selection is checked, so without a record even a malformed "only" gets this
  // answer. A named operation goes on to the journal instead.
  if (options_.no_record == NoRecord::skip && !operation &&
      !platform::files().get_file_attributes(j->path).ok())
    return StepReport{true, kNoRecordAnswer, Outcome::skipped};
  // Left as nullopt it means no filter by key. An empty set is refused below, so a selection that
  // matched nothing never reaches the journal.
  std::optional<std::set<std::string>> keys;
  if (options_.only && settings.is_object() && settings.contains("only")) {
    const Json& only = settings["only"];
    bool valid = only.is_array() && !only.empty();
    if (valid)
      for (const Json& id : only) valid = valid && id.is_string();
    if (!valid) return selection_refused("Invalid restore selection");
    std::vector<std::string> ids;
    for (const Json& id : only) ids.push_back(id.get<std::string>());
    keys = options_.only(ids, j->resources());
    if (keys->empty()) return selection_refused("Unknown restore selection");
  }
  return j->restore(keys, operation);
}

RestoreReport ChangeOwner::restore(const std::optional<std::set<std::string>>& keys,
                                   const std::optional<std::string>& operation) const {
  std::optional<Journal> j;
  try {
    j.emplace(journal());
    if (options_.resource_for) {
      // The first journal is opened to learn which keys were recorded; the second then has
      // resources for those the shared map lacks, such as keys that resource_for makes on demand.
      std::set<std::string> recorded;
      try {
        for (const JournalEntry& e : j->document().entries) recorded.insert(e.key);
      } catch (const std::exception&) {
        // The restore reads the record again and reports it unreadable.
      }
      j.emplace(journal_for(recorded));
    }
  } catch (const std::exception& e) {
    return unavailable_restore(e);
  }
  return j->restore(keys, operation);
}

}  // namespace tavrin::core::change_journal
