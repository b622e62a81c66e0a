// The application's bookkeeping of the game configuration presets: the
// game-preset lock under which every decision about a title's own settings
// file is made (the automatic apply after a session, the restore route, restore
// everything's replay), the library cards of a title, and the records the
// cards carry about the title's file.
//
// A title of the catalog may list several executables that share one settings
// file, so a record about that file belongs to every library card of the title.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_text.h"
#include "core/lock_order.h"

namespace tavrin::app::config_presets {

using PresetLock = core::RankedMutex<core::LockRank::config_preset>;
// _CONFIG_PRESET_LOCK: taken before the admission lock; the library's and the
// configuration store's own locks come inside it.
extern PresetLock CONFIG_PRESET_LOCK;

// (executable, library entry) of each of the title's executables that has a
// card, in catalog order; a failed look-up is logged and skipped. None for an
// unknown title.
std::vector<std::pair<std::string, core::Json>> config_preset_entries(std::string_view title);

// Stores `record` on the card of `exe`; a refusal, and a record kept only in
// memory, are logged as warnings. Answers whether the library took it.
bool record_config_preset(std::string_view exe, const core::Json& record, std::string_view label);

// After a successful restore: every card of the title whose record says
// "applied" or "backup_only" gets a copy of it marked "restored" with
// `restored_at` now. Never throws.
void note_config_preset_restored(std::string_view title, const core::Json& result);

// Whether the player allowed the automatic part (automation consent); any
// failure counts as not allowed.
bool automatic_part_allowed(std::string_view part);

// POST /api/config-tuner/restore: the title's restore under the lock, then the
// cards' bookkeeping when it succeeded; the restore's record.
core::Json restore_title(std::string_view title);

}  // namespace tavrin::app::config_presets
