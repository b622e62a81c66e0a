/*
 * Ties module keys to the change journals behind them and walks those journals for rows left
 * unfinished and for scanned settings whose present value a journal row owns. Lookups start from
 * one static table, by key through owners_of or whole through all_owners. interrupted_status and
 * tavrin_owned handle a failing journal per owner, so the other owners' results still stand, while
 * unfinished lets the error through to its caller.
 */
#include "optimize/module_journals.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "core/text.h"
#include "optimize/advanced.h"
#include "optimize/audio.h"
#include "optimize/boot_elements.h"
#include "optimize/cpu_module.h"
#include "optimize/input_lag.h"
#include "optimize/os_tweaks.h"
#include "optimize/power_module.h"
#include "optimize/storage.h"

namespace tavrin::optimize::module_journals {

namespace cj = core::change_journal;

namespace {

// Holding a function instead of pointers means that building the table calls no owner(); the calls
// happen on lookup. A lambda in the table must capture nothing, or it no longer converts to this
// plain function pointer.
struct ModuleOwners {
  std::string_view module;
  std::vector<cj::ChangeOwner*> (*owners)();
};

// Which journals a module's Restore undoes: the processor module restores its
// registry values and its boot options.
const std::vector<ModuleOwners>& table() {
  // Built on the first call, which the language makes thread-safe, so use of it does not depend on
  // the order in which other globals are initialised.
  static const std::vector<ModuleOwners> t = {
      {os_tweaks::kModuleKey, [] { return std::vector<cj::ChangeOwner*>{&os_tweaks::owner()}; }},
      {cpu_module::kModuleKey,
       [] {
         // Two journals for one key: callers have to loop over the returned list and not take its
         // first element alone.
         return std::vector<cj::ChangeOwner*>{&cpu_module::owner(), &boot_elements::owner()};
       }},
      {power_module::kModuleKey, [] { return std::vector<cj::ChangeOwner*>{&power_module::owner()}; }},
      {input_lag::kModuleKey, [] { return std::vector<cj::ChangeOwner*>{&input_lag::owner()}; }},
      {audio::kModuleKey, [] { return std::vector<cj::ChangeOwner*>{&audio::owner()}; }},
      {advanced::kModuleKey, [] { return std::vector<cj::ChangeOwner*>{&advanced::owner()}; }},
      {storage::kModuleKey, [] { return std::vector<cj::ChangeOwner*>{&storage::owner()}; }},
  };
  return t;
}

// Windows treats registry paths, value names and service names as case-insensitive, so both sides
// are folded before comparing.
bool same_name(std::string_view a, std::string_view b) {
  return core::text::lower(a) == core::text::lower(b);
}

// Whether a resource's watched setting is the surface row's value.
bool watches(const cj::OwnedResource& res, const tweak_scan::TweakSurfaceEntry& entry) {
  for (const cj::WatchTarget& t : res.watch_targets) {
    if (entry.is_service()) {
      if (t.kind == "svc" && same_name(t.name, entry.service)) return true;
      // Windows keeps a service's start type in the Start value of its key below the services key,
      // so a resource that watches this value covers the service row too.
      if (t.kind == "reg" && t.hive == tweak_scan::HKLM &&
          same_name(t.path, std::string(tweak_scan::SERVICES_KEY) + "\\" + entry.service) &&
          same_name(t.name, "Start"))
        return true;
    } else if (t.kind == "reg" && t.hive == entry.hive && same_name(t.path, entry.path) &&
               same_name(t.name, entry.name)) {
      return true;
    }
  }
  return false;
}

}  // namespace

// The key is compared exactly, case included. An unknown key gives an empty list, which
// interrupted_status reports as not interrupted, with no rows.
std::vector<cj::ChangeOwner*> owners_of(std::string_view module_key) {
  for (const ModuleOwners& m : table())
    if (m.module == module_key) return m.owners();
  return {};
}

// Duplicates are dropped by address, and an owner keeps the place of its first appearance in the
// table.
std::vector<cj::ChangeOwner*> all_owners() {
  std::vector<cj::ChangeOwner*> out;
  for (const ModuleOwners& m : table())
    for (cj::ChangeOwner* o : m.owners())
      if (std::find(out.begin(), out.end(), o) == out.end()) out.push_back(o);
  return out;
}

void to_json(Json& j, const UnfinishedRow& row) {
  j = Json{{"owner", row.owner}, {"key", row.key}, {"stage", row.stage}};
}

// A row yields at most one record: with both marks set it is listed as "restore" only, and a
// pending row without intents is not listed.
std::vector<UnfinishedRow> unfinished(const cj::ChangeOwner& owner) {
  std::vector<UnfinishedRow> out;
  const cj::JournalDocument doc = owner.journal(false).document();
  for (const cj::JournalEntry& e : doc.entries) {
    if (!e.row) continue;
    // A restore under way is the later of the two marks: it is what the
    // next Restore finishes.
    if (e.row->restoring)
      out.push_back({owner.name(), e.key, "restore"});
    else if (e.row->pending && !e.row->intents.empty())
      out.push_back({owner.name(), e.key, "change"});
  }
  return out;
}

Json interrupted_status(std::string_view module_key) {
  std::vector<UnfinishedRow> rows;
  Json unreadable = Json::array();
  for (cj::ChangeOwner* owner : owners_of(module_key)) {
    try {
      // unfinished returns its whole list before the first push, so an owner that throws adds no
      // partial rows, only its name.
      for (UnfinishedRow& r : unfinished(*owner)) rows.push_back(std::move(r));
    } catch (...) {
      unreadable.push_back(owner->name());
    }
  }
  const bool interrupted = !rows.empty();
  return Json{{"interrupted", interrupted},
              {"message", interrupted ? Json(kInterruptedMessage) : Json(nullptr)},
              {"rows", rows},
              {"unreadable", std::move(unreadable)}};
}

std::set<std::string> tavrin_owned(const std::vector<tweak_scan::TweakSurfaceEntry>& surface,
                                   const std::vector<cj::ChangeOwner*>& owners) {
  std::set<std::string> out;
  for (cj::ChangeOwner* owner : owners) {
    try {
      const cj::JournalDocument doc = owner->journal(false).document();
      const auto resources = owner->resources();
      for (const cj::JournalEntry& e : doc.entries) {
        if (!e.row) continue;
        auto res = resources->find(e.key);
        if (res == resources->end()) continue;
        std::vector<const tweak_scan::TweakSurfaceEntry*> rows;
        // Ids already proven are left out, so a resource is read only while it can still add
        // something.
        for (const tweak_scan::TweakSurfaceEntry& entry : surface)
          if (!out.count(entry.id) && watches(res->second, entry)) rows.push_back(&entry);
        if (rows.empty()) continue;
        // A resource without a reader, or one whose read throws, leaves this empty and so proves
        // no ownership; the walk goes on with the next entry.
        std::optional<Json> current;
        try {
          if (res->second.read) current = res->second.read();
        } catch (...) {
          current.reset();
        }
        if (!current || !cj::owned(*e.row, *current)) continue;
        // One resource can watch several surface rows, and a single accepted read marks them
        // together.
        for (const tweak_scan::TweakSurfaceEntry* entry : rows) out.insert(entry->id);
      }
    } catch (...) {
      // A journal that cannot be read proves nothing either way.
    }
  }
  // Ids found before a journal failed stay in the result.
  return out;
}

}  // namespace tavrin::optimize::module_journals
