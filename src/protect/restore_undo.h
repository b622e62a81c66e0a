// Smart Optimize undo: puts back exactly the changes one run kept, newest
// change first, through each optimization module's own operation-scoped
// restore, and reports one row per setting in the shape of a restore
// everything result (reason "smart_optimize_undo"). A dry run only checks
// each setting and calls no module.
//
// Takes OPTIMIZE_LOCK without waiting, and nothing else: the recovery
// coordinator lock is not taken, the admission generation is not
// invalidated and no preference is switched off. Runs on its caller's thread.
#pragma once

#include <optional>

#include "core/json_text.h"
#include "optimize/all_modules.h"
#include "protect/restore_everything.h"

namespace tavrin::protect::restore_everything {

inline constexpr std::size_t MAX_UNDO_CHANGES = 64;

// Whether `changes` is a list of at most 64 maps, each with a text `module`,
// a non-empty text `operation` and a list `settings` of maps with text
// `owner` and `key`.
bool valid_changes(const core::Json& changes);

// Undoes `changes` (a run's kept changes, in the order it made them) through
// the modules of `modules`.
RestoreResult undo_run(const core::Json& changes, const optimize::ModuleTable& modules, bool dry_run = false,
                       const std::optional<ApplicationAdapter>& application = std::nullopt);

}  // namespace tavrin::protect::restore_everything
