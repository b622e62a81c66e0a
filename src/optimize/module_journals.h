// The change journals behind each optimization module, read for what the
// dashboard tells a person: a change that was begun and never finished (the
// program was killed or the PC lost power between the journal's record and
// its settled read-back, or in the middle of a restore), and which managed
// settings hold a value that a live row of this program's journals owns right
// now. Only reads: nothing is written, no store is created.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/change_owner.h"
#include "core/json_text.h"
#include "optimize/tweak_scan.h"

namespace tavrin::optimize::module_journals {

using core::Json;

// What a module's card says while one of its journals holds an unfinished row.
inline constexpr const char* kInterruptedMessage =
    "An operation of this module was interrupted before it finished: Tavrin was closed or stopped in the "
    "middle of a change. Restore puts back what stood before.";

// The journal owners whose changes a module's Apply makes and its Restore
// undoes; empty for a key without journaled changes.
std::vector<core::change_journal::ChangeOwner*> owners_of(std::string_view module_key);

// Every owner of owners_of, each once, in module order.
std::vector<core::change_journal::ChangeOwner*> all_owners();

// One row left unfinished: a change recorded and not read back settled
// ("change"), or a restore under way ("restore").
struct UnfinishedRow {
  std::string owner;
  std::string key;
  std::string stage;
};
void to_json(Json& j, const UnfinishedRow& row);

// The unfinished rows of `owner`'s journal, in document order. A missing
// journal has none; one that cannot be read raises its error.
std::vector<UnfinishedRow> unfinished(const core::change_journal::ChangeOwner& owner);

// {"interrupted": bool, "message": text or null, "rows": [UnfinishedRow],
//  "unreadable": [owner ...]} for the module; never throws (a journal that
// cannot be read is listed under "unreadable" and counts as no interruption).
Json interrupted_status(std::string_view module_key);

// The ids of the surface rows whose live value a row of one of `owners`
// journals owns now (the row's resource watches that registry value or
// service, and the journal's own ownership rule accepts the value read now).
// Journals that cannot be read are skipped; never throws.
std::set<std::string> tavrin_owned(const std::vector<tweak_scan::TweakSurfaceEntry>& surface,
                                   const std::vector<core::change_journal::ChangeOwner*>& owners);

}  // namespace tavrin::optimize::module_journals
