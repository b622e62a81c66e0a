#include "process/working_set_trim.h"

#include "process/game_mode_view.h"
#include "process/process_control.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"

namespace tavrin::process::working_set_trim {

int trim_working_sets(std::optional<std::uint32_t> exclude_pid) noexcept {
  try {
    // One question before the walk: until the user's protection rules have
    // read cleanly, no process may be assumed unprotected.
    if (!process_control::rule_store_trusted()) return 0;
    if (!exclude_pid) {
      if (auto engine = game_mode_view()) exclude_pid = engine->active_game_pid();
    }
    auto walk = platform::processes().snapshot_processes();
    if (!walk.ok()) return 0;
    int trimmed = 0;
    for (const auto& process : walk.value) {
      if (exclude_pid && process.pid == *exclude_pid) continue;
      try {
        const process_control::Json identity =
            process_control::target_identity(process.pid, process.exe_file, "working_set");
        if (process_control::perform_live(identity, "working_set").ok) ++trimmed;
      } catch (...) {
        // Refused, gone, or denied: this process is skipped.
      }
    }
    return trimmed;
  } catch (...) {
    return 0;
  }
}

}  // namespace tavrin::process::working_set_trim
