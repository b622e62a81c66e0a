/*
 * Re-applies a saved profile by passing a chain of gates and then calling the profile store's
 * apply. The start function runs this on one file-level thread and the join function waits for it;
 * both take the same mutex. Each gate is a callable in ReapplyServices, with empty ones filled
 * from the process before the first is asked. The gates that can change while the thread runs are
 * asked again under the admission lock, which stays held through the apply. Exceptions end up as a
 * warning line, not in the caller.
 */
#include "app/flows/learned_profile.h"

#include <exception>
#include <mutex>
#include <thread>

#include "app/runtime_shutdown.h"
#include "app/settings/automation_consent.h"
#include "core/changegate.h"
#include "core/elevation.h"
#include "core/log_hook.h"
#include "core/mode_manager.h"
#include "game/game_mode.h"
#include "learn/learning.h"
#include "learn/profiles.h"
#include "optimize/all_modules.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"

namespace tavrin::app::learned_profile {

namespace {

using core::Json;
using core::log_hook::Level;

constexpr const char* kReapplyLogger = "app";
constexpr const char* kConsentPart = "launch_changes";

void reapply_log(Level level, const std::string& text) { core::log_hook::emit(level, kReapplyLogger, text); }

learn::profiles::ModuleRegistry reapply_modules() {
  learn::profiles::ModuleRegistry modules;
  for (auto& [key, module] : optimize::ALL_MODULES.entries()) modules[key] = module;
  return modules;
}

// The services with every empty member filled with the process's own.
ReapplyServices with_defaults(ReapplyServices s) {
  if (!s.is_admin) s.is_admin = [] { return core::is_admin(); };
  if (!s.auto_mutations_allowed)
    s.auto_mutations_allowed = [] { return core::mode_manager::auto_mutations_allowed(); };
  if (!s.mode) s.mode = [] { return core::mode_manager::mode(); };
  if (!s.allowed) s.allowed = [](const std::string& part) { return automation_consent::allowed(part); };
  if (!s.is_game_active)
    s.is_game_active = [] {
      game::game_mode::GameModeEngine* engine = game::game_mode::GAME_MODE.load();
      return engine != nullptr && engine->is_game_active();
    };
  if (!s.is_closing) s.is_closing = [] { return app::is_closing(); };
  if (!s.apply)
    s.apply = [] {
      return learn::profiles::apply_profile(reapply_modules(), learn::learning::LEARNING.load());
    };
  return s;
}

// A consent check that throws counts as a refusal, so an unreadable answer never lets changes
// through.
bool consent_given(const ReapplyServices& s) {
  try {
    return s.allowed(kConsentPart);
  } catch (...) {
    return false;
  }
}

void reapply_gated(const std::string& reason, const ReapplyServices& s) {
  const Json status = learn::profiles::saved_status();
  // A key that is missing or holds something other than a boolean reads as false, so a damaged
  // status stops the re-apply instead of throwing.
  const auto flag = [&status](const char* key) {
    auto it = status.find(key);
    return it != status.end() && it->is_boolean() && it->get<bool>();
  };
  if (!flag("saved") || !flag("applied")) return;
  const auto found = status.find("profile_id");
  const Json id = found == status.end() ? Json() : *found;
  // The status alone is not enough: its profile_id must be a string that marked_applied also
  // confirms. A null or numeric id ends here, before get<std::string>() could throw.
  if (!id.is_string() || !learn::profiles::marked_applied(id.get<std::string>())) return;
  if (!s.is_admin()) return;
  // If the mode gate throws, or mode() does while the log line is built, the re-apply ends without
  // a log line.
  try {
    if (!s.auto_mutations_allowed()) {
      reapply_log(Level::info,
                  "mode gate: learned-profile re-apply suppressed (" + reason + ", mode=" + s.mode() + ")");
      return;
    }
  } catch (...) {
    return;
  }
  if (!consent_given(s)) {
    reapply_log(Level::info, "learned-profile re-apply suppressed (" + reason +
                                 "): the player has not allowed automatic changes");
    return;
  }
  if (s.is_game_active()) return;
  Json answer;
  {
    // The answers above may be stale by the time this lock is won, so they are asked again while
    // it is held. Closing is tested only here. Releasing the lock before apply() would let the
    // state change between test and write.
    std::lock_guard<core::changegate::AdmissionLock> admitted(core::changegate::LOCK);
    if (s.is_closing() || !s.auto_mutations_allowed() || !consent_given(s) || s.is_game_active()) return;
    answer = s.apply();
  }
  // An answer without a message logs an empty text; a message that is not a string is logged as
  // its JSON text.
  Json message = "";
  if (answer.is_object() && answer.contains("message")) message = answer["message"];
  reapply_log(Level::info, "Re-applied learned profile (" + reason +
                               "): " + (message.is_string() ? message.get<std::string>() : message.dump()));
}

}  // namespace

void reapply_learned_profile(const std::string& reason, const ReapplyServices& services) {
  try {
    reapply_gated(reason, with_defaults(services));
  } catch (const std::exception& e) {
    reapply_log(Level::warning, "Re-apply learned profile failed (" + reason + "): " + e.what());
  } catch (...) {
    reapply_log(Level::warning, "Re-apply learned profile failed (" + reason + "): unknown error");
  }
}

namespace {

// The start-up re-apply's thread: joined before the program's platform goes,
// so a re-apply still running at the end never reaches a platform that is
// no longer there.
std::mutex reapply_thread_lock;
std::thread reapply_thread;

}  // namespace

void start_learned_profile_reapply() {
  std::lock_guard lock(reapply_thread_lock);
  // Assigning to a std::thread that is still joinable terminates the process, so an earlier run is
  // waited for first. A second start therefore blocks until the first run ends.
  if (reapply_thread.joinable()) reapply_thread.join();
  reapply_thread = std::thread([] {
    (void)tavrin::platform::processes().set_current_thread_description("LearnedProfileReapply");
    reapply_learned_profile("startup");
    (void)tavrin::platform::processes().set_current_thread_description("");
  });
}

void join_learned_profile_reapply() {
  std::lock_guard lock(reapply_thread_lock);
  if (reapply_thread.joinable()) reapply_thread.join();
}

}  // namespace tavrin::app::learned_profile
