#include "app/assembly.h"

#include <cstdio>
#include <cstdlib>

#include "app/compat.h"
#include "app/desktop/launcher.h"
#include "app/entry.h"
#include "app/external_link.h"
#include "app/flows/benchmark_run.h"
#include "app/flows/fps_capture_gate.h"
#include "app/game_mode_hooks.h"
#include "app/resource_learning_hooks.h"
#include "app/routes/benchmark_api.h"
#include "app/routes/consent_api.h"
#include "app/routes/elevated_diagnostics_api.h"
#include "app/routes/exclusions_api.h"
#include "app/routes/game_library_api.h"
#include "app/routes/game_mode_api.h"
#include "app/routes/gpu_api.h"
#include "app/routes/gpu_driver_api.h"
#include "app/routes/input_lag_api.h"
#include "app/routes/learning_api.h"
#include "app/routes/mode_api.h"
#include "app/routes/module_api.h"
#include "app/routes/multiplayer_check_api.h"
#include "app/routes/process_control_api.h"
#include "app/routes/remediation_api.h"
#include "app/routes/report_api.h"
#include "app/routes/restore_everything_api.h"
#include "app/routes/routing_api.h"
#include "app/routes/sentinel_api.h"
#include "app/routes/sentinel_restore_api.h"
#include "app/routes/session_report_api.h"
#include "app/routes/status_api.h"
#include "app/routes/storage_api.h"
#include "app/routes/system_api.h"
#include "app/routes/ui_preferences_api.h"
#include "app/routes/update_api.h"
#include "app/routes/vouch_card_api.h"
#include "app/runtime_shutdown.h"
#include "app/settings/automation_consent.h"
#include "capture/benchmark_fps.h"
#include "capture/fps_scorer.h"
#include "capture/presentmon.h"
#include "core/requirement.h"
#include "diag/health.h"
#include "diag/remediation.h"
#include "game/game_library.h"
#include "game/game_mode.h"
#include "game/watchdog.h"
#include "gpu/gpu_driver.h"
#include "gpu/gpu_module.h"
#include "learn/abtest.h"
#include "learn/evidence_context.h"
#include "learn/learning.h"
#include "learn/learning_phase.h"
#include "learn/situational.h"
#include "learn/smart_optimize.h"
#include "learn/smart_run_store.h"
#include "net/network_module.h"
#include "observe/hardware_advisor.h"
#include "optimize/advanced.h"
#include "optimize/audio.h"
#include "optimize/cleaning.h"
#include "optimize/cpu_module.h"
#include "optimize/input_lag.h"
#include "optimize/os_tweaks.h"
#include "optimize/power_module.h"
#include "optimize/storage.h"
#include "optimize/tools_manager.h"
#include "process/working_set_trim.h"
#include "protect/pristine.h"
#include "protect/recovery_catalog.h"
#include "protect/restore_everything.h"
#include "protect/restore_wording.h"
#include "protect/sentinel.h"
#include "protect/sentinel_restore.h"
#include "update/updater.h"
#include "update/vouch_attribution.h"

namespace tavrin::app::assembly {

namespace {

capture::benchmark::ChangeAttribution change_attribution() {
  namespace va = update::vouch_attribution;
  const auto to_vouch = [](const std::vector<capture::benchmark::FpsCredit>& items) {
    std::vector<va::CreditedChange> out;
    for (const auto& c : items) out.push_back({c.id, c.value, c.label});
    return out;
  };
  capture::benchmark::ChangeAttribution a;
  a.current_changes = [] { return va::current_changes(); };
  a.credited = [](const core::Json& before, const core::Json& after) {
    std::vector<capture::benchmark::FpsCredit> out;
    for (va::CreditedChange& c : va::credited(before, after))
      out.push_back({std::move(c.id), std::move(c.value), std::move(c.label)});
    return out;
  };
  a.credit_id = [to_vouch](const std::vector<capture::benchmark::FpsCredit>& items) {
    return va::credit_id(to_vouch(items));
  };
  return a;
}

}  // namespace

void register_engines() {
  using entry::register_engine_builder;
  register_engine_builder("os", [] { optimize::os_tweaks::build_module(); });
  register_engine_builder("gpu", [] { gpu::gpu_module::build_module(); });
  register_engine_builder("network", [] { net::network::build_module(); });
  register_engine_builder("input", [] { optimize::input_lag::build_module(); });
  register_engine_builder("cleaning", [] { optimize::cleaning::build_module(); });
  register_engine_builder("audio", [] { optimize::audio::build_module(); });
  register_engine_builder("cpu", [] {
    // The processor module's background-memory trim is process control's
    // working-set trim, which the module reaches through core's slot; the
    // game mode engine's trim is the same routine, and both exclude the
    // active game the engine hands process control.
    core::requirement::set_working_set_trim(&process::working_set_trim::trim_working_sets);
    optimize::cpu_module::build_module();
  });
  register_engine_builder("power", [] { optimize::power_module::build_module(); });
  register_engine_builder("storage", [] { optimize::storage::build_module(); });
  register_engine_builder("advanced", [] {
    optimize::advanced::build_module({&protect::pristine::exists, &protect::pristine::has_registry_ids});
  });
  register_engine_builder("tools", [] { optimize::tools_manager::build_module(); });
  register_engine_builder("gamemode", [] {
    game::game_mode::EngineServices services;
    services.consent_allowed = [](const std::string& part) { return automation_consent::allowed(part); };
    game::game_mode::GameModeEngine& engine = game::game_mode::build_game_mode(std::move(services));
    // The frame-rate scorer asks the engine whether a game is being played
    // and reads the passive windows of its play session, and the game
    // library for the game's declared frame-rate target.
    auto scorer = std::make_shared<capture::fps_scorer::GameModeEngine>();
    scorer->is_game_active = [&engine] { return std::optional<bool>(engine.is_game_active()); };
    scorer->active_game_pid = [&engine] { return engine.active_game_pid(); };
    scorer->active_game_name = [&engine] { return engine.active_game_name(); };
    scorer->eligible_frame_metrics = [&engine] { return engine.eligible_frame_metrics(); };
    scorer->target_fps = [](const std::string& process) -> core::Json {
      const std::optional<int> target = game::game_library::target_fps(process);
      return target ? core::Json(*target) : core::Json();
    };
    capture::fps_scorer::set_game_mode_engine(std::move(scorer));
    // The FPS capture gate reads the engine's frame health for the active
    // game and takes its pid from the engine's status record.
    fps_capture_gate::GameModeReads reads;
    reads.frame_health = [&engine] { return engine.frame_health(); };
    reads.status = [&engine] { return engine.status(); };
    fps_capture_gate::set_game_mode_reads(std::move(reads));
    // Restore everything waits while a game runs, judged from the live
    // processes as the measurement runs judge it, so stopping the watcher
    // with the game still open does not let it through.
    namespace restore = protect::restore_everything;
    restore::Collaborators collaborators = restore::set_collaborators({});
    collaborators.game = [&engine] { return restore_game_activity(engine); };
    restore::set_collaborators(std::move(collaborators));
  });
  // The monitor is built with the process; what it is handed here are the
  // readings of the subsystems above it: the hardware advisor's latest frame
  // statistics come from frame capture's caches, and the health report's
  // support level from the shell's compatibility report.
  register_engine_builder("MONITOR", [] {
    observe::hardware_advisor::set_frame_metrics_reader(&capture::latest_metrics);
    diag::health::set_compat_reader([] { return core::Json(compat::system_report()); });
  });
  register_engine_builder("WATCHDOG", [] { game::build_watchdog(); });
  // The learning engine reads its model once, here, and is handed to the game
  // mode engine (built before it) before any watcher starts.
  register_engine_builder("LEARNING", [] {
    learn::learning::LearningEngine& learning = learn::learning::build_learning();
    // The frame-rate scorer pins and checks its runs against the evidence
    // context of the game being played.
    learn::evidence_context::install_scorer_context();
    // Restore everything waits while an A/B run changes settings to measure them.
    protect::restore_everything::Collaborators restore = protect::restore_everything::set_collaborators({});
    restore.optimizations.push_back([] {
      return learn::abtest::running() ? protect::restore_everything::Activity::running
                                      : protect::restore_everything::Activity::idle;
    });
    restore.optimizations.push_back([] {
      return learn::smart_optimize::running() ? protect::restore_everything::Activity::running
                                              : protect::restore_everything::Activity::idle;
    });
    restore.optimizations.push_back([] {
      return learn::learning_phase::running() ? protect::restore_everything::Activity::running
                                              : protect::restore_everything::Activity::idle;
    });
    protect::restore_everything::set_collaborators(std::move(restore));
    // The learning phase captures the pristine baseline, which protection
    // keeps, before its first trial.
    auto phase = std::make_shared<learn::learning_phase::Services>();
    phase->capture_pristine = [] { return protect::pristine::capture_if_needed(); };
    learn::learning_phase::set_services(std::move(phase));
    // Smart Optimize compares a pending restart with the recovery catalog's
    // boot identity, which only a full restart of Windows clears.
    learn::smart_run_store::set_boot_identity_source(
        [](bool create) { return protect::recovery_catalog::boot(create); });
    // Its kept changes are named as restore everything names them.
    auto smart = std::make_shared<learn::smart_optimize::Services>();
    smart->describe_setting = [](const std::string& owner, const std::string& key) {
      return protect::restore_everything::describe_setting(owner, key);
    };
    learn::smart_optimize::set_services(std::move(smart));
    if (game::game_mode::GameModeEngine* engine = game::game_mode::GAME_MODE.load())
      engine->attach_learning(session_learner(learning));
    // An "after" benchmark run folds its measured gain into the engine's
    // record of the whole suite.
    benchmark_run::set_outcome_recorder([&learning](const std::string& key, double gain) {
      learning.record_tweak_outcome(key, core::Json(gain));
    });
  });
  // The situation engine loads the player's opt-in here, on the learning
  // engine built just before it, and is handed to the game mode engine.
  register_engine_builder("SITUATIONAL", [] {
    learn::situational::SituationEngine& situational = learn::situational::build_situational();
    if (game::game_mode::GameModeEngine* engine = game::game_mode::GAME_MODE.load())
      engine->attach_situational(situation_learner(situational));
    // Resource learning records only while the situational opt-in is on; the
    // engine makes its learner on first use.
    if (game::game_mode::GameModeEngine* engine = game::game_mode::GAME_MODE.load()) {
      engine->attach_resource_learning([] { return resource_learner(); });
      // The recall's gates stay shut while a measurement run changes settings.
      engine->set_measurement_running([] { return measurement_run_active(); });
    }
  });
}

void install_update_hooks(std::function<void(int)> exit_process) {
  // The update service asks the application for its graceful quit, reads
  // whether the gate is closing, and ends the process once Setup has the
  // clean-exit receipt (at once, flushed, without further teardown).
  if (!exit_process) {
    exit_process = [](int code) {
      std::fflush(nullptr);
      std::_Exit(code);
    };
  }
  update::updater::SERVICE.set_application_hooks(
      update::updater::ApplicationHooks{[](update::updater::QuitRequest quit) {
                                          QuitCallbacks callbacks;
                                          callbacks.before_shutdown = std::move(quit.before_shutdown);
                                          callbacks.on_ready = std::move(quit.on_ready);
                                          callbacks.on_abort = std::move(quit.on_abort);
                                          return request_quit(std::move(callbacks));
                                        },
                                        [] { return is_closing(); }, std::move(exit_process)});
}

void install_route_families(Application& app, const RouteSources& sources) {
  ui_preferences::install_routes(app);
  status_api::install_routes(app, sources.monitor_snapshot);
  // The retired switches turn the game mode engine's launch batch off.
  mode_api::RetiredAutomation retired{&game::build_watchdog(), {}};
  if (game::game_mode::GameModeEngine* engine = game::game_mode::GAME_MODE.load())
    retired.set_auto_optimize = [engine](bool enabled) { engine->set_auto_optimize(core::Json(enabled)); };
  mode_api::install_routes(app, std::move(retired));
  system_api::install_routes(app);
  consent_api::install_routes(app);
  elevated_diagnostics_api::install_routes(app);
  // The recommendations' official links pass the shell's public-link filter.
  diag::remediation::set_link_filter(
      [](std::string_view url) { return external_link::safe_public_url(url); });
  remediation_api::install_routes(app);
  report_api::install_routes(app, sources.benchmark_flows);
  module_api::install_routes(app);
  input_lag_api::install_routes(app);
  // The driver check opens its download through the shell's link opener,
  // and names the benchmark's GPU as it detects the primary adapter.
  gpu::gpu_driver::set_link_opener([](std::string_view url) { return external_link::open_link(url); });
  capture::benchmark::set_gpu_name_reader([] { return gpu::gpu_driver::detect().gpu; });
  gpu_api::install_routes(app);
  gpu_driver_api::install_routes(app);
  storage_api::install_routes(app);
  multiplayer_check_api::install_routes(app);
  // Its visibility hook runs ahead of the request admission.
  routing_api::install_routes(app);
  exclusions_api::install_routes(app);
  restore_everything_api::install_routes(app);
  install_update_hooks();
  update_api::install_routes(app);
  sentinel_api::install_routes(app, protect::sentinel::build_engine());
  sentinel_restore_api::install_routes(app, protect::sentinel_restore::build_restorer());
  // A durable recovery of one process operation drops the engine's own
  // bookkeeping of it.
  process_control_api::Hooks process_hooks;
  if (game::game_mode::GameModeEngine* engine = game::game_mode::GAME_MODE.load())
    process_hooks.forget_completed_process_operation = [engine](const std::string& id) {
      engine->forget_completed_process_operation(core::Json(id));
    };
  process_control_api::install_routes(app, std::move(process_hooks));
  // The FPS result credits only what the protected change record shows; the
  // attribution sits above frame capture and is handed to it here.
  capture::benchmark::set_change_attribution(change_attribution());
  benchmark_api::install_routes(app, sources.benchmark_flows);
  learning_api::install_routes(app, learn::learning::LEARNING.load());
  session_report_api::install_routes(app);
  vouch_card_api::install_routes(app);
  {
    learning_api::SituationalRoutes situational;
    situational.situational = learn::situational::SITUATIONAL.load();
    situational.learning = learn::learning::LEARNING.load();
    situational.game_mode = game::game_mode::GAME_MODE.load();
    situational.normalize_game = [](std::string_view text) {
      const std::optional<std::string> key = game::game_library::normalize(text);
      return key ? core::Json(*key) : core::Json();
    };
    if (game::game_mode::GameModeEngine* engine = situational.game_mode) {
      situational.runtime_status = [engine] { return engine->situational_runtime_status(); };
      situational.reset_evidence = [engine] { return engine->reset_situational_evidence(); };
    }
    learning_api::install_situational_routes(app, std::move(situational));
  }
  game_mode_api::install_routes(app, game::game_mode::GAME_MODE.load());
  game_library_api::Sources library_sources;
  library_sources.demand = sources.demand_payload;
  if (game::game_mode::GameModeEngine* engine = game::game_mode::GAME_MODE.load())
    library_sources.resource_learning_status = [engine](const std::string& game) {
      return engine->resource_learning_status(game);
    };
  game_library_api::install_routes(app, game::game_mode::GAME_MODE.load(), std::move(library_sources));
}

}  // namespace tavrin::app::assembly
