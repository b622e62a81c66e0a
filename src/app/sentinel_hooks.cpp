/*
 * Adapts the process-wide sentinel engine to the interfaces of the mode transition and the
 * shutdown, and connects it to the change journal and the game mode engine. install publishes the
 * adapters and the journal scopes; register_runtime_hooks adds the event listener and the
 * rebaseline signal, and needs the game mode engine to exist by then.
 */
#include "app/sentinel_hooks.h"

#include <stdexcept>
#include <string_view>

#include "core/change_journal.h"
#include "game/game_mode.h"
#include "protect/sentinel.h"
#include "protect/sentinel_restore.h"

namespace tavrin::app::sentinel_hooks {

namespace {

namespace sentinel = protect::sentinel;

class EngineService final : public mode_api::SentinelEngineService {
 public:
  StopAnswer start() override {
    sentinel::Answer a = sentinel::build_engine().start();
    return {a.ok, std::move(a.message)};
  }
  StopAnswer stop(double timeout_s) override {
    sentinel::Answer a = sentinel::build_engine().stop(timeout_s);
    return {a.ok, std::move(a.message)};
  }
  core::Json status() override { return sentinel::build_engine().status(); }
};

class EngineShutdown final : public StoppableWorker {
 public:
  StopAnswer stop() override {
    sentinel::SentinelEngine* engine = sentinel::ENGINE.load();
    // The pointer is read instead of calling build_engine, so quitting does not create an engine
    // just to stop it; none built counts as stopped.
    if (!engine) return {true, sentinel::kStopped};
    sentinel::Answer a = engine->stop(2.0);
    return {a.ok, std::move(a.message)};
  }
};

}  // namespace

mode_api::SentinelEngineService& engine_service() {
  // Allocated once on first use and never deleted, so the reference handed out stays valid even
  // while static objects are destroyed at exit.
  static auto* service = new EngineService;
  return *service;
}

StoppableWorker& engine_shutdown() {
  static auto* shutdown = new EngineShutdown;
  return *shutdown;
}

void install() {
  sentinel::SentinelEngine& engine = sentinel::build_engine();
  core::change_journal::install_sentinel_scopes(&engine);
  // The current set is read, changed and written back so that the other services in it keep their
  // values.
  mode_api::ProtectionServices services = mode_api::protection_services();
  services.engine = &engine_service();
  mode_api::set_protection_services(services);
  update_loaded_services([](ShutdownServices& s) { s.sentinel_engine = &engine_shutdown(); });
}

void register_runtime_hooks() {
  game::game_mode::GameModeEngine* game_mode = game::game_mode::GAME_MODE.load();
  if (!game_mode) throw std::runtime_error("the game mode engine is not built");
  sentinel::SentinelEngine& engine = sentinel::build_engine();
  game_mode->on_game_event([](std::string_view kind, const core::Json& data) {
    // The pointer is loaded for each event instead of captured, and an event that finds none is
    // dropped.
    if (sentinel::SentinelEngine* e = sentinel::ENGINE.load()) (void)e->handle_game_event(kind, data);
  });
  if (!engine.on_rebaseline("auto_restorer_flap_reset",
                            [] { (void)protect::sentinel_restore::build_restorer().clear_flap_state(); }))
    throw std::runtime_error("the rebaseline signal was refused");
}

bool journal_hooks_installed() {
  sentinel::SentinelEngine* engine = sentinel::ENGINE.load();
  return engine != nullptr && core::change_journal::installed_sentinel_scopes() == engine;
}

}  // namespace tavrin::app::sentinel_hooks
