/*
 * Connects the memory preparation runtime to the game mode engine, the consent and recovery
 * lookups, the quit and restore everything. load_memory_preparation fills the process-wide slots
 * once. configure_memory_preparation binds the engine separately, on every call that finds one
 * built. Calls in both directions are passed straight on, so the working state stays in the
 * runtime and the engine.
 */
#include "app/memory_preparation_hooks.h"

#include <mutex>

#include "app/routes/input_lag_api.h"
#include "app/settings/automation_consent.h"
#include "game/game_mode.h"
#include "process/memory_preparation_runtime.h"
#include "protect/recovery_catalog.h"
#include "protect/restore_everything.h"

namespace tavrin::app {

namespace mpr = process::memory_preparation_runtime;
namespace restore = protect::restore_everything;

namespace {

// Memory preparation's view of the one game mode engine.
class GameModePreparationEngine final : public mpr::PreparationEngine {
 public:
  // Holds a reference without owning it, so the engine must outlive every shared_ptr to this
  // wrapper.
  explicit GameModePreparationEngine(game::game_mode::GameModeEngine& engine) : engine_(engine) {}
  mpr::Json memory_preparation_context() override { return engine_.memory_preparation_context(); }
  mpr::Json set_memory_preparation_enabled(bool enabled) override {
    return engine_.set_memory_preparation_enabled(mpr::Json(enabled));
  }
  mpr::Json trim_on_launch() override { return mpr::Json(engine_.trim_on_launch()); }

 private:
  game::game_mode::GameModeEngine& engine_;
};

}  // namespace

void MemoryPreparationAdapter::cancel(const std::string& reason) { mpr::cancel(reason); }

bool MemoryPreparationAdapter::prepare_shutdown(double timeout_s) { return mpr::prepare_shutdown(timeout_s); }

void load_memory_preparation() {
  static std::once_flag once;
  std::call_once(once, [] {
    mpr::Services services;
    services.boot = [] { return protect::recovery_catalog::boot(true); };
    services.launch_changes = [] { return automation_consent::allowed("launch_changes"); };
    mpr::set_services(std::move(services));

    // Static because the loaded services keep its plain address for as long as the process runs.
    static MemoryPreparationAdapter adapter;
    update_loaded_services([](ShutdownServices& s) { s.memory_preparation = &adapter; });

    // Takes out the recorded collaborators, adds two members and puts the set back, so entries
    // from other loaders such as the restart setup's are kept.
    restore::Collaborators c = restore::set_collaborators({});
    c.memory_cancel = [](const std::string& reason) { mpr::cancel(reason); };
    c.memory_disable_for_restore = [] {
      const mpr::Json r = mpr::disable_for_restore();
      restore::MemoryPreparationAnswer a;
      // A missing "ok" or "busy" reads as false, so an empty answer counts as not done.
      a.ok = r.value("ok", false) == true;
      a.busy = r.value("busy", false) == true;
      if (r.contains("reason") && r["reason"].is_string()) a.reason = r["reason"].get<std::string>();
      return a;
    };
    restore::set_collaborators(std::move(c));
  });
}

void configure_memory_preparation() {
  game::game_mode::GameModeEngine* engine = game::game_mode::GAME_MODE.load();
  if (!engine) return;
  mpr::configure(std::make_shared<GameModePreparationEngine>(*engine),
                 [] { return mpr::Json(input_lag_api::runtime_busy()); });
}

}  // namespace tavrin::app
