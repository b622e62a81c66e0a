/*
 * Gives the restart setup's runtime its view of the application and links its opt-out and closing
 * note to restore everything. The callbacks look up the engine and the running application afresh
 * at each call, so they can be built before either exists. The game-event listener is a separate
 * step, because it needs an engine that is already built.
 */
#include "app/restart_setup_hooks.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app/desktop/launcher.h"
#include "app/runtime_shutdown.h"
#include "app/settings/automation_consent.h"
#include "game/game_mode.h"
#include "protect/restore_everything.h"

namespace tavrin::app {

namespace rt = protect::restart_setup_runtime;
namespace restore = protect::restore_everything;

void load_restart_setup() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Extends the recorded collaborators instead of replacing them, so memory preparation's
    // members survive whichever loader runs first.
    restore::Collaborators c = restore::set_collaborators({});
    c.restart_disable_for_restore = [] {
      const core::Json r = rt::disable_for_restore();
      restore::RestartSetupAnswer a;
      a.ok = r.value("ok", false) == true;
      if (r.contains("message") && r["message"].is_string()) a.message = r["message"].get<std::string>();
      return a;
    };
    c.restart_note_external_restore = [] { rt::note_external_restore(); };
    restore::set_collaborators(std::move(c));
  });
}

rt::Application restart_setup_application() {
  rt::Application a;
  // operation(body) only builds the wrapped callable; the trailing () runs it, and its result
  // becomes the answer of run_admitted.
  a.run_admitted = [](const std::function<void()>& body) { return GATE.operation(body)(); };
  a.is_closing = [] { return GATE.is_closing(); };
  a.consent_allowed = [](const std::string& part) { return automation_consent::allowed(part); };
  a.benchmark_slot_busy = []() -> std::optional<bool> {
    ShutdownApplication* running = running_application();
    // No running application gives an empty answer, meaning unknown, not a free slot.
    if (!running) return std::nullopt;
    return running->benchmark_slot_busy();
  };
  // Without the engine nothing tells that the watcher has looked or that no
  // game runs: the runtime then waits.
  a.detection_ready = [] {
    game::game_mode::GameModeEngine* engine = game::game_mode::GAME_MODE.load();
    return engine && engine->detection_ready();
  };
  a.is_game_active = [] {
    game::game_mode::GameModeEngine* engine = game::game_mode::GAME_MODE.load();
    return !engine || engine->is_game_active();
  };
  a.holds_process_changes = [] {
    game::game_mode::GameModeEngine* engine = game::game_mode::GAME_MODE.load();
    // Either count is enough: 0 held and 2 active still gives true.
    return !engine || engine->held_suspended() > 0 || engine->probalance_active() > 0;
  };
  a.active_game_pid = []() -> std::optional<std::uint32_t> {
    game::game_mode::GameModeEngine* engine = game::game_mode::GAME_MODE.load();
    return engine ? engine->active_game_pid() : std::nullopt;
  };
  // Windows can reuse a process id, so the creation time is what tells two processes with the same
  // id apart.
  a.active_game_created_s = []() -> std::optional<double> {
    game::game_mode::GameModeEngine* engine = game::game_mode::GAME_MODE.load();
    return engine ? engine->active_game_created_s() : std::nullopt;
  };
  return a;
}

void initialize_restart_setup(std::function<void(const core::Json&)> publish) {
  // The collaborators are recorded before the runtime starts; the call does nothing if they
  // already were.
  load_restart_setup();
  rt::initialize(restart_setup_application(), std::move(publish));
}

void register_restart_setup_listener() {
  game::game_mode::GameModeEngine* engine = game::game_mode::GAME_MODE.load();
  // A call made before the engine exists registers nothing and is not repeated from here.
  if (!engine) return;
  engine->on_game_event(
      [](std::string_view kind, const core::Json& data) { rt::handle_game_event(std::string(kind), data); });
}

}  // namespace tavrin::app
