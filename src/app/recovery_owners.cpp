#include "app/recovery_owners.h"

#include "app/sentinel_hooks.h"

#include <mutex>
#include <optional>

#include "core/feature_journal.h"
#include "game/config_tuner.h"
#include "game/game_recovery.h"
#include "game/launch_smoothness.h"
#include "gpu/amd_frame_cap.h"
#include "gpu/amd_settings.h"
#include "gpu/frame_cap.h"
#include "gpu/gpu_preference.h"
#include "gpu/nvidia_settings.h"
#include "learn/profiles.h"
#include "net/hosts_file.h"
#include "optimize/cleaning.h"
#include "protect/journal_replay.h"
#include "protect/recovery_catalog.h"
#include "protect/restart_setup_windows.h"

namespace tavrin::app::recovery_owners {

namespace {

namespace restore = protect::restore_everything;
namespace fj = core::feature_journal;

// Game settings files: the replay asks the presets whether the title's game
// runs, for the file's protected record, for its exact-file restore and to
// mark a file put back.
restore::GameHooks game_record_hooks() {
  restore::GameHooks hooks;
  hooks.game_running = [](const std::string& title) -> std::optional<bool> {
    return game::config_tuner::game_running(title).first;  // raises when the list cannot be read
  };
  hooks.file_record = [](const std::string&, const std::string& file) {
    return game::config_tuner::file_record(file);
  };
  hooks.exact_restore_file = [](const std::string& title, const std::string& file, const core::Json& record) {
    return game::config_tuner::exact_restore_file(title, file, record);
  };
  hooks.mark_restored = [](const std::string&, const std::string& file, const core::Json& record) {
    game::config_tuner::mark_restored(file, record);
  };
  return hooks;
}

}  // namespace

void install() {
  // The sentinel engine and its journal hooks first: every journaled write of
  // this process (a start-up recovery, the headless restore) is then the
  // system's own, and the protected baseline follows it.
  sentinel_hooks::install();
  // Game mode's multimedia scheduling values and its timer switch.
  protect::recovery_catalog::set_registry_catalog(game::game_recovery::OWNER,
                                                  [] { return game::game_recovery::CATALOG; });
  // The feature journal's owners whose code lives above protection.
  gpu::nvidia_settings::register_feature_owner();
  gpu::frame_cap::register_feature_owner();
  gpu::amd_settings::register_feature_owner();
  gpu::amd_frame_cap::install();
  game::config_tuner::register_feature_owner();
  game::launch_smoothness::register_feature_owner();
  optimize::cleaning::register_startup_owner();
  net::network::register_hosts_owner();
  gpu::gpu_preference::register_feature_owner();
  protect::restart_setup_windows::register_feature_owner();
  restore::set_game_hooks(game_record_hooks());
  // The learned profile's applied mark is cleared under learning's own lock.
  restore::set_profile_lock([](const std::function<void()>& body) {
    std::lock_guard<learn::profiles::ProfileLock> guard(learn::profiles::PROFILE_LOCK);
    body();
  });
}

std::vector<std::string> installed() {
  std::vector<std::string> out;
  if (sentinel_hooks::journal_hooks_installed()) out.emplace_back("hooks:sentinel");
  if (protect::recovery_catalog::has_registry_catalog(game::game_recovery::OWNER))
    out.emplace_back("catalog:game_runtime");
  for (const char* owner : {"nvidia_settings", "frame_cap", "game_config", "launch_smoothness",
                            "startup_items", "hosts_file", "gpu_preference", "restart_setup", "amd_settings"})
    if (fj::registered(owner)) out.push_back(std::string("feature:") + owner);
  if (gpu::frame_cap::amd_backend_installed()) out.emplace_back("backend:amd_frame_cap");
  if (restore::game_hooks_set()) out.emplace_back("replay:game_records");
  if (restore::profile_lock_set()) out.emplace_back("replay:profile_lock");
  return out;
}

std::string installed_line() {
  std::string line;
  for (const std::string& name : installed()) line += (line.empty() ? "" : ", ") + name;
  return line.empty() ? "none" : line;
}

}  // namespace tavrin::app::recovery_owners
