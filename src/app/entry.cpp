#include "app/entry.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <utility>

#include "app/assembly.h"
#include "app/compat.h"
#include "app/crash_trace.h"
#include "app/desktop/desktop_ui.h"
#include "app/desktop/launcher.h"
#include "app/desktop/window_main.h"
#include "app/elevation.h"
#include "app/external_link.h"
#include "app/flows/bench_slot.h"
#include "app/flows/game_events.h"
#include "app/flows/learned_profile.h"
#include "app/frame_capture_hooks.h"
#include "app/game_mode_hooks.h"
#include "app/game_recovery_hooks.h"
#include "app/log_setup.h"
#include "app/memory_preparation_hooks.h"
#include "app/process_control_hooks.h"
#include "app/recovery_owners.h"
#include "app/restart_setup_hooks.h"
#include "app/routes/game_art_updates.h"
#include "app/routes/mode_api.h"
#include "app/routes/report_api.h"
#include "app/routes/restore_everything_api.h"
#include "app/routes/window_api.h"
#include "app/runtime_shutdown.h"
#include "app/runtime_startup.h"
#include "app/sentinel_hooks.h"
#include "app/server/control_plane.h"
#include "app/server/dashboard_pages.h"
#include "app/server/http.h"
#include "app/server/http_server.h"
#include "app/server/live_pushes.h"
#include "app/server/socketio.h"
#include "app/settings/automation_consent.h"
#include "app/settings/consent.h"
#include "app/settings/ui_preferences.h"
#include "app/singleton.h"
#include "art/game_art_worker.h"
#include "core/admin_state.h"
#include "core/cadence_governor.h"
#include "core/changegate_client.h"
#include "core/log_hook.h"
#include "core/logging.h"
#include "core/measure_state.h"
#include "core/mode_manager.h"
#include "core/paths.h"
#include "core/runtime_lease.h"
#include "core/text.h"
#include "diag/admin_diagnostics.h"
#include "game/game_library.h"
#include "game/game_mode.h"
#include "game/watchdog.h"
#include "gpu/frame_cap_test.h"
#include "net/routing_dependency_check.h"
#include "net/routing_features.h"
#include "net/routing_recovery.h"
#include "net/routing_runtime.h"
#include "observe/cpu_temperature.h"
#include "observe/hardware_sensors.h"
#include "observe/monitoring.h"
#include "optimize/cleaning.h"
#include "optimize/storage_scan.h"
#include "process/process_control_service.h"
#include "process/protection_panel.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"
#include "update/remote_config.h"
#include "update/report_upload.h"
#include "update/session_report.h"
#include "update/update_install.h"

namespace tavrin::app::entry {
namespace {

namespace log_hook = core::log_hook;
using log_hook::Level;

void log(Level level, std::string message) { log_hook::emit(level, "main", std::move(message)); }

using core::text::error_text;

bool has_arg(const std::vector<std::string>& argv, std::string_view arg) {
  for (size_t i = 1; i < argv.size(); ++i)
    if (argv[i] == arg) return true;
  return false;
}

// ---- Consent stores ------------------------------------------------------------

std::mutex& stores_lock() {
  static auto* m = new std::mutex;
  return *m;
}
template <class Result>
ForgetAnswer answer_of(const Result& r) {
  return {r.ok, r.state};
}

// The automatic-changes answer, then the diagnostics-sharing answer.
std::vector<ConsentStore> default_stores() {
  return {{"automation_consent", [] { return answer_of(automation_consent::forget_for_uninstall()); }},
          {"consent", [] { return answer_of(consent::forget_for_uninstall()); }}};
}

std::vector<ConsentStore>& stores_slot() {
  static auto* s = new std::vector<ConsentStore>(default_stores());
  return *s;
}

// ---- Engines -------------------------------------------------------------------

struct Engines {
  std::mutex lock;
  std::map<std::string, std::function<void()>, std::less<>> builders;
  bool built = false;
};
Engines& engines() {
  static auto* e = new Engines;
  return *e;
}

// ---- Quit ----------------------------------------------------------------------

// Closes the gate and repeats the shutdown preparation once a second until it
// answers ready, logging each new reason to wait.
void drain_shutdown_gate() {
  GATE.begin();
  std::string last;
  for (;;) {
    ShutdownAnswer a = GATE.prepare(running_application());
    if (a.ready) return;
    if (a.reason != last) log(Level::info, "Quit pending: " + a.reason);
    last = a.reason;
    // The platform clock, so a simulated PC drives the wait as it drives every other.
    platform::clock().sleep_ns(1'000'000'000);
  }
}

}  // namespace

const std::vector<Worker>& workers() {
  // Workers join this table with their subsystems; each is loaded alone and
  // builds no engine.
  static const std::vector<Worker> table = {
      {std::string(diag::admin_diagnostics::WORKER_FLAG), run_admin_diag_worker},
      // The routing recovery worker: only the routing modules it needs, its
      // exit code the process's.
      {std::string(net::routing::WORKER_FLAG),
       [](const std::vector<std::string>& argv) { return net::routing::run_worker(argv); }},
      // The routing dependency check: nothing resolved, nothing connected.
      {std::string(net::routing_dependency_check::FLAG),
       [](const std::vector<std::string>& argv) { return net::routing_dependency_check::run(argv); }},
      {"--restore-everything", run_restore_everything_cli},
      {"--forget-consent", run_forget_consent_cli},
  };
  return table;
}

std::vector<ConsentStore> set_consent_stores_for_testing(std::vector<ConsentStore> stores) {
  std::lock_guard g(stores_lock());
  std::vector<ConsentStore> previous = std::move(stores_slot());
  stores_slot() = stores.empty() ? default_stores() : std::move(stores);
  return previous;
}

namespace {

namespace restore = protect::restore_everything;

// A record the command makes itself, when the restore did not run or could not finish.
restore::RestoreResult command_record(std::string state, bool dry_run, std::string message) {
  restore::RestoreResult r;
  r.ok = false;
  r.state = std::move(state);
  r.complete = false;
  r.dry_run = dry_run;
  r.reason = "uninstall";
  r.message = std::move(message);
  r.finished_at = static_cast<double>(platform::clock().wall_ns()) / 1e9;
  return r;
}

// Saves the report; false (logged, and why in `error`) when it could not be written.
bool save_restore_report(const restore::RestoreResult& result, std::string* path,
                         std::string* error = nullptr) {
  try {
    std::string written = restore::save_report(result);
    if (path) *path = written;
    return true;
  } catch (...) {
    const std::string why = error_text(std::current_exception());
    log(Level::warning, "restore-everything report could not be written: " + why);
    if (error) *error = why;
    return false;
  }
}

// A non-zero count: a number other than 0, or true.
bool counted(const core::Json& counts, std::string_view key) {
  if (!counts.is_object()) return false;
  auto it = counts.find(key);
  if (it == counts.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  return false;
}

}  // namespace

int restore_everything_exit_code(const restore::RestoreResult& result) {
  if (result.state == "not_run" || result.state == "waiting") return kRestoreDidNotRun;
  if (result.state == "incomplete") return kRestoreIncomplete;
  if (counted(result.counts, "changed_since") || counted(result.counts, "needs_review"))
    return kRestoreLeftAlone;
  if (result.reboot_required) return kRestoreNeedsRestart;
  return kRestoreDone;
}

int run_restore_everything_cli(const std::vector<std::string>& argv) {
  // 1. The crash trace first, as the restore; the logging set-up keeps it.
  crash_trace::Status trace = crash_trace::enable("restore");
  if (!trace.enabled)
    log(Level::warning,
        "crash trace could not start for restore-everything: " + trace.reason.value_or("unknown"));

  // 2. The options, before anything else is set up.
  bool seen_flag = false, dry_run = false, include_autostart = false;
  for (size_t i = 1; i < argv.size(); ++i) {
    bool* slot = argv[i] == "--restore-everything"  ? &seen_flag
                 : argv[i] == "--dry-run"           ? &dry_run
                 : argv[i] == "--include-autostart" ? &include_autostart
                                                    : nullptr;
    if (!slot || *slot) return kRestoreUsage;
    *slot = true;
  }
  if (!seen_flag) return kRestoreUsage;

  // 3. Logging.
  log_setup::setup_logging();

  // 4-6. Elevated, the elevated state secured, and the recovery store free.
  if (!core::admin_state::active()) {
    save_restore_report(
        command_record("not_run", dry_run,
                       "Tavrin needs administrator rights to restore settings. Nothing was changed."),
        nullptr);
    return kRestoreDidNotRun;
  }
  if (!elevation::secure_elevated_state()) return kRestoreDidNotRun;
  if (!core::protected_files::acquire_runtime_lease(0)) {
    save_restore_report(
        command_record("not_run", dry_run,
                       "Tavrin is running. Quit it from its tray icon, then try again. Nothing was "
                       "changed."),
        nullptr);
    return kRestoreDidNotRun;
  }

  // 7. The restore; a failure keeps the records and says so.
  restore::RestoreResult result;
  try {
    restore::RunOptions options;
    options.dry_run = dry_run;
    options.include_autostart = include_autostart;
    options.reason = "uninstall";
    // The headless worker runs no engine: no application, only the logon task,
    // and the same owners as the program's start-up.
    options.autostart = restore_everything_api::autostart_adapter();
    load_recovery_owners();
    load_memory_preparation();  // its opt-out writes the switched-off preference
    load_restart_setup();       // and so does the restart setup's

    result = restore::run(options);
  } catch (...) {
    std::string error = error_text(std::current_exception());
    log(Level::warning, "restore-everything failed: " + error);
    result =
        command_record("incomplete", dry_run, "Restore could not finish (" + error + "). Records were kept.");
  }
  core::protected_files::release_runtime_lease();

  // 8-9. The report, then the code the uninstaller reads.
  // A report that could not be saved does not undo what the restore did: the
  // code still says how the restore ended, and the log and standard error say
  // that the report is missing and why.
  std::string path, why;
  const int code = restore_everything_exit_code(result);
  if (!save_restore_report(result, &path, &why)) {
    log(Level::warning,
        "restore-everything finished: " + result.state + ", but its report could not be saved (" + why + ")");
    std::fprintf(stderr, "Tavrin: restore everything finished (%s), but its report could not be saved: %s\n",
                 result.state.c_str(), why.c_str());
    return code;
  }
  log(Level::info, "restore-everything finished: " + result.state + " (report " + path + ")");
  return code;
}

int run_admin_diag_worker(const std::vector<std::string>& argv) {
  // Console logging only: no log file, no exception hooks, no crash trace,
  // no elevation gate, and never on into the application.
  try {
    core::logging::use_console();
    return diag::admin_diagnostics::run_worker(argv);
  } catch (...) {
    log(Level::warning, "admin-diag worker failed to start: " + error_text(std::current_exception()));
    return diag::admin_diagnostics::kWorkerFailed;
  }
}

int run_forget_consent_cli(const std::vector<std::string>& argv) {
  if (argv.size() != 2 || argv[1] != "--forget-consent") return kForgetUsage;
  log_setup::setup_logging();
  if (!core::admin_state::active()) return kForgetDidNotRun;
  if (!elevation::secure_elevated_state()) return kForgetDidNotRun;
  if (!core::protected_files::acquire_runtime_lease(0)) {
    log(Level::warning, "forget-consent refused: Tavrin is running");
    return kForgetDidNotRun;
  }
  std::vector<ConsentStore> stores;
  {
    std::lock_guard g(stores_lock());
    stores = stores_slot();
  }
  bool failed = false;
  for (const ConsentStore& store : stores) {
    try {
      ForgetAnswer answer = store.forget_for_uninstall();
      log(Level::info, "forget-consent: " + store.module + " " + answer.state);
      if (!answer.ok) failed = true;
    } catch (...) {
      log(Level::warning,
          "forget-consent: " + store.module + " failed: " + error_text(std::current_exception()));
      failed = true;
    }
  }
  core::protected_files::release_runtime_lease();
  return failed ? kForgetIncomplete : kForgetDone;
}

namespace {

// The artwork worker as the quit stops it.
struct ArtWorkerStop final : ArtWorkerShutdown {
  bool stop(double timeout_s) override { return art::game_art_worker::WORKER.stop(timeout_s); }
};

// Start-up step 23: the worker's probes are the game mode engine's (without
// one, idleness is never established), the busy probe is the benchmark slot,
// the refill is the whole library with hidden games; then the whole library
// is queued and the thread started. The start-up guards it as one step.
void start_art_worker() {
  namespace aw = art::game_art_worker;
  game::game_mode::GameModeEngine* engine = game::game_mode::GAME_MODE.load();
  aw::WORKER.configure(
      {{"activity_probe", aw::Probe([engine] { return engine && engine->is_game_active(); })},
       {"ready_probe", aw::Probe([engine] { return engine && engine->detection_ready(); })},
       {"busy_probe", aw::Probe(bench_slot::slot_active)},
       {"refill_probe", aw::RefillProbe([] { return game::game_library::library(true); })},
       {"on_update", aw::UpdateCallback(game_art_updates::on_art_updated)}});
  (void)aw::WORKER.enqueue_all(game::game_library::library(true));
  (void)aw::WORKER.start();
}

// The CPU temperature: the compatibility report reads it through the sensors,
// and the quit's preparation stops the service (which starts on its first read).
void install_cpu_temperature() {
  struct Stop final : CpuTemperatureShutdown {
    void stop() override { observe::cpu_temperature::stop(); }
  };
  static Stop stop;
  compat::set_cpu_temp_reader([] { return observe::hardware_sensors::read_cpu_temp(); });
  update_loaded_services([](ShutdownServices& s) { s.cpu_temperature = &stop; });
}

// The storage scan: the quit's preparation stops its walk and joins it.
void install_storage_scan() {
  struct Stop final : StorageScanShutdown {
    void stop_and_join() override { optimize::storage_scan::stop_and_join(); }
  };
  static Stop stop;
  update_loaded_services([](ShutdownServices& s) { s.storage_scan = &stop; });
}

// The results upload reads the diagnostics consent and the system support
// report, which sit above its library.
void install_results_upload() {
  update::report_upload::Services s;
  s.consent_granted = [] { return consent::granted(); };
  s.consent_state = [] { return consent::get(); };
  s.consent_generation = [] { return consent::generation(); };
  s.consent_dispatch = [](std::uint64_t expected, const std::function<void()>& send) {
    return consent::dispatch(expected, send).first;
  };
  s.system_report = [] {
    core::Json j;
    compat::to_json(j, compat::system_report());
    return j;
  };
  update::report_upload::set_services(std::move(s));
}

}  // namespace

void load_recovery_owners() {
  recovery_owners::install();
  log(Level::info, "Recovery owners installed: " + recovery_owners::installed_line());
}

void register_admission_answers() {
  core::changegate::register_answer(core::changegate::Answer::is_closing, &app::is_closing);
  // The guided frame-cap test notices the quit at its next step and arm.
  gpu::frame_cap_test::Services frame_cap_test;
  frame_cap_test.is_closing = &app::is_closing;
  gpu::frame_cap_test::set_services(std::move(frame_cap_test));
  core::mode_manager::register_answer();
  update::remote_config::register_answer();
}

void register_engine_builder(std::string_view name, std::function<void()> build) {
  bool known = false;
  for (std::string_view n : kEngineOrder) known = known || n == name;
  if (!known) throw std::invalid_argument("unknown engine: " + std::string(name));
  Engines& e = engines();
  std::lock_guard g(e.lock);
  e.builders[std::string(name)] = std::move(build);
}

void complete_modules_import() {
  Engines& e = engines();
  std::lock_guard g(e.lock);
  if (e.built) return;
  e.built = true;
  for (std::string_view name : kEngineOrder) {
    auto it = e.builders.find(name);
    if (it != e.builders.end() && it->second) it->second();
  }
}

bool modules_imported() {
  Engines& e = engines();
  std::lock_guard g(e.lock);
  return e.built;
}

void reset_engines_for_testing() {
  Engines& e = engines();
  std::lock_guard g(e.lock);
  e.builders.clear();
  e.built = false;
}

std::optional<std::string> unknown_option(const std::vector<std::string>& argv) {
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a.empty() || a[0] != '-' || a == elevation::ELEV_MARKER_ARG) continue;
    bool worker = false;
    for (const Worker& w : workers()) worker = worker || w.flag == a;
    if (!worker) return a;
  }
  return std::nullopt;
}

int run(const std::vector<std::string>& argv, const Launcher& launcher) {
  // Every refusal from here on is shown in the desktop shell's message box.
  set_blocking_error_dialog(window_main::show_blocking_dialog);
  for (const Worker& w : workers())
    if (has_arg(argv, w.flag)) return w.run(argv);
  if (auto unknown = unknown_option(argv)) {
    std::fprintf(stderr, "Tavrin: unknown option '%s'. Start Tavrin without options to run it.\n",
                 unknown->c_str());
    return kExitUsage;
  }
  return main(argv, launcher);
}

int main(const std::vector<std::string>& argv, const Launcher& launcher) {
  // The system keeps one trusted reparse test: the cleaning module's.
  crash_trace::set_reparse_test(
      [](std::string_view path) { return optimize::cleaning::is_reparse_point(std::string(path)); });

  // 1. Logging, the uncaught-exception hooks and the crash trace.
  log_setup::setup_logging();

  // 2. The elevation gate: a relaunch, a refusal or an impossible elevation
  // ends the process here, before anything is held.
  if (auto code = elevation::elevation_gate(argv)) return *code;

  // 3. The packaged program waits while an update's setup program runs; one
  // that keeps running past the wait leaves the program unopened.
  if (core::paths::is_frozen() &&
      !update::update_install::wait_for_setup(update::update_install::SETUP_WAIT_S)) {
    show_blocking_error(kSetupRunningMessage);
    return kExitOk;
  }

  // 4. The elevated state and the runtime lease, or the running instance's
  // window. A development run that skipped the gate takes neither here; the
  // runtime start-up takes the lease itself.
  const bool elevated = core::admin_state::active();
  if (elevated) {
    if (!elevation::secure_elevated_state()) return kExitOk;
    if (!acquire_runtime_or_focus()) return kExitOk;
  }
  if (launcher.prepare_resources && !launcher.prepare_resources()) return kExitOk;

  // 5. The engines, once.
  assembly::register_engines();
  complete_modules_import();

  // 6-7. One application per session; a second start hands over the focus.
  if (!singleton::try_acquire()) {
    log(Level::info, "another Tavrin is already running \u2014 focusing it and exiting");
    singleton::signal_existing(kPreferredPort);
    core::protected_files::release_runtime_lease();
    return kExitOk;
  }
  singleton::start_focus_listener();

  register_admission_answers();
  // The quit's preparation advances the admission generation first, so a
  // change admitted before the quit began is refused at its write.
  load_admission_boundary();
  load_recovery_owners();
  load_game_recovery();
  load_process_control();
  load_memory_preparation();
  load_restart_setup();
  install_cpu_temperature();
  install_storage_scan();
  // The running application as the quit sees it; engines record themselves
  // here as the runtime makes them. It lives until the process ends.
  static RunningApplication running;
  static mode_api::WatchdogShutdown watchdog_stop(game::build_watchdog());
  running.watchdog_ = &watchdog_stop;
  running.benchmark_slot_busy_ = bench_slot::slot_active;
  // The quit stops the artwork worker with its 1 s bound and asks again.
  static ArtWorkerStop art_worker_stop;
  running.art_worker_ = &art_worker_stop;
  set_running_application(&running);

  // 8. Port, boot nonce and first capability, into the environment the HTTP
  // application reads when it loads.
  // The port is bound as it is chosen and held from then on, so a second
  // program starting at the same moment cannot take it during the start-up.
  Application app;
  ReservedPort reserved = reserve_port(app);
  LauncherState state = make_launcher_state(reserved.port);
  publish_launch_environment(state);
  log(Level::info, "Tavrin starting on " + state.url);

  crash_trace::install_route_marker(app);  // a fault dump names the route each request thread serves
  SocketIoServer push;
  LocalControlPlane plane(take_launch_environment(), GATE);
  plane.install(app);
  plane.install(push);
  push.install(app);
  desktop_ui::install_routes(app);
  // The live statistics come from the monitor, and whether a game runs from
  // the game mode engine, and so does its demand panel (a build without the
  // engine says so). The demand record's game is keyed as the game library
  // keys it.
  StatsSources stats;
  stats.monitor_snapshot = [] { return observe::MONITOR.snapshot(); };
  stats.demand_status = [] { return no_game_engine_demand(); };
  stats.normalize_game = [](std::string_view text) {
    const std::optional<std::string> key = game::game_library::normalize(text);
    return key ? core::Json(*key) : core::Json();
  };
  if (game::game_mode::GameModeEngine* engine = game::game_mode::GAME_MODE.load()) {
    // Until the watcher has looked once, silence is no evidence that no game
    // runs: the push says unknown.
    stats.is_game_active = [engine]() -> std::optional<bool> {
      if (!engine->detection_ready()) return std::nullopt;
      return engine->is_game_active();
    };
    stats.demand_status = [engine] { return engine->demand_status(); };
    // No routing connection starts while a game is active.
    net::routing::CONTROLLER.set_game_running([engine] { return engine->is_game_active(); });
    // The quit stops the watcher before it puts anything back.
    static GameModeStop game_mode_stop(*engine);
    running.game_mode_ = &game_mode_stop;
  }
  assembly::RouteSources route_sources;
  route_sources.monitor_snapshot = stats.monitor_snapshot;
  // The library answers the same demand record as the `stats` push.
  route_sources.demand_payload = [stats] { return demand_payload(stats); };
  assembly::install_route_families(app, route_sources);
  LivePushes pushes(socketio_sink(push), plane, stats, core::measure_state::state(),
                    core::cadence_governor::GOVERNOR);
  pushes.install(push);
  pushes.subscribe_measuring();
  PageSources page_sources;
  page_sources.routing_visible = net::routing_features::visible;
  page_sources.ui_preferences = [] { return ui_preferences::to_json(ui_preferences::snapshot()); };
  DashboardPages pages(plane, core::paths::resource_dir(), page_sources);
  pages.install(app);

  // The game-event workers push through these pushes while they exist; the
  // guard, destroyed before them, takes the sink away again.
  game_events::Services event_services;
  event_services.push_game_event = [&pushes](std::string_view type, const core::Json& data) {
    pushes.push_game_event(type, data);
  };
  game_events::set_services(std::move(event_services));
  struct EventServicesReset {
    ~EventServicesReset() { game_events::set_services({}); }
  } event_services_reset;
  // The artwork pushes go through the same pushes while they exist.
  game_art_updates::set_push([&pushes](double at) { pushes.push_game_art_updated(at); });
  struct ArtPushReset {
    ~ArtPushReset() { game_art_updates::set_push({}); }
  } art_push_reset;

  RuntimeHooks hooks;
  hooks.register_game_event_callback = [] {
    if (game::game_mode::GameModeEngine* engine = game::game_mode::GAME_MODE.load())
      game_events::register_game_event_callback(*engine);
  };
  hooks.register_session_reports_listener = [] {
    if (game::game_mode::GameModeEngine* engine = game::game_mode::GAME_MODE.load())
      engine->on_game_event(update::session_report::handle_game_event);
  };
  hooks.run_admitted = [](const std::function<void()>& body) { return GATE.operation(body)(); };
  hooks.acquire_runtime_lease = [] { return core::protected_files::acquire_runtime_lease(0); };
  hooks.sweep_report_archives = report_api::sweep_startup_report_archives;
  hooks.start_monitor_push_loop = [&] { pushes.start_monitor_loop(); };
  hooks.configure_memory_preparation = configure_memory_preparation;
  hooks.add_manual_games = add_manual_games;
  // The restart setup publishes through the same pushes; the guard, destroyed
  // before them, takes the callback away again.
  struct RestartSetupPublishReset {
    ~RestartSetupPublishReset() { protect::restart_setup_runtime::stop_publishing(); }
  } restart_setup_publish_reset;
  hooks.initialize_restart_setup = [&pushes] {
    initialize_restart_setup([&pushes](const core::Json& status) { pushes.push_restart_setup(status); });
  };
  hooks.register_restart_setup_listener = register_restart_setup_listener;
  hooks.start_game_watcher = start_game_watcher;
  hooks.start_art_worker = start_art_worker;
  hooks.start_steam_status_prime = game_art_updates::start_steam_status_prime;
  hooks.set_ui_active_probe = [&] {
    observe::MONITOR.set_ui_active_probe([&] { return pushes.ui_active(); });
  };
  hooks.migrate_legacy_dev_data = [] { return core::paths::migrate_legacy_dev_data(); };
  hooks.seed_default_protections = [] { process::protection_panel::seed_default_protections(); };
  hooks.register_sentinel_hooks = sentinel_hooks::register_runtime_hooks;
  hooks.register_mode_transition = mode_api::register_mode_transition;
  hooks.stored_mode = [] { return core::mode_manager::mode(); };
  hooks.start_sentinel_engine = mode_api::start_sentinel_engine_at_boot;
  hooks.start_auto_restorer = mode_api::start_auto_restorer_at_boot;
  hooks.recover_pending_game_settings = recover_pending_game_settings;
  hooks.frame_capture_startup_sweep = frame_capture_startup_sweep;
  hooks.start_benchmark_session_sweep = [] { bench_slot::start_benchmark_session_sweep(); };
  hooks.resume_orphaned_suspensions = [] { process::process_control::resume_orphaned_suspensions(); };
  hooks.start_learned_profile_reapply = learned_profile::start_learned_profile_reapply;
  hooks.start_remote_config_refresh = update::remote_config::start_refresh;
  hooks.start_results_poller = [] {
    install_results_upload();
    update::report_upload::start_poller();
  };
  RuntimeStartup startup(std::move(hooks));

  // 9. The server thread: the HTTP application, the runtime start-up, then
  // serving on the loopback address.
  ServerThread steps;
  steps.load_app = [&]() -> Application& { return app; };
  steps.run_if_admitted = [](const std::function<void()>& body) {
    body();  // the start-up takes its own admission of the gate
    return true;
  };
  steps.start_runtime = [&] { startup.start_runtime(); };
  std::stop_source stop_server;
  std::thread server([&] {
    core::logging::run_guarded([&] {
      if (reserved.server)
        start_server(steps, std::move(reserved.server), stop_server.get_token());
      else
        start_server(steps, state.port, stop_server.get_token());
    });
  });
  auto end_orderly = [&] {
    drain_shutdown_gate();
    stop_server.request_stop();
    server.join();
    learned_profile::join_learned_profile_reapply();
    bench_slot::join_benchmark_session_sweep();
    // The refresh holds nothing that needs finishing: the stop ends its
    // sleep and any fetch in flight at once, and it is given a moment to
    // leave before the platform it reads goes.
    (void)update::remote_config::stop_refresh(1.0);
    // The poller ends at once unless a send is in flight, which its own
    // time-out bounds; it is not waited for longer than the refresh.
    (void)update::report_upload::stop_poller(1.0);
    // The artwork worker ends at its next stage boundary (a quit through the
    // gate has stopped it already).
    (void)art::game_art_worker::WORKER.stop(1.0);
    // The probe reads the pushes, which end with this function.
    observe::MONITOR.set_ui_active_probe({});
    singleton::release();
    return kExitOk;
  };
  CapabilityIssuer issue = [&] { return plane.issue_dashboard_capability(); };

  // 10. The window and its event loop; the process ends through its quit
  // paths (a launcher's own window stand-in returns instead).
  window_main::WindowContext window;
  window.state = &state;
  window.issue = issue;
  window.set_ui_window_visible = [&](bool visible) { pushes.set_ui_window_visible(visible); };
  window.gate = &GATE;
  if (launcher.start_quit_watch) launcher.start_quit_watch();
  bool ran = launcher.run_webview ? launcher.run_webview(state, issue) : window_main::run_webview(window);
  if (ran) {
    log(Level::info, "quit requested \u2014 shutting down");
    return end_orderly();
  }

  // 11. No window at all. An elevated process never falls back to an outside
  // browser: a page that holds a capability for every elevated route must not
  // run where other programs of the user can reach it.
  if (elevated) {
    // Only a missing runtime is offered its download; any other failure was
    // logged with its code and points the user at the log.
    if (!launcher.run_webview && window_main::web_view_start_fault())
      window_main::webview_failed_elevated(window);
    else
      window_main::webview_unavailable_elevated(window);
    return end_orderly();
  }
  if (wait_for_server(state, 60.0)) {
    bool delivered =
        singleton::set_focus_callback([&] { external_link::open_link(dashboard_url(state, issue)); });
    if (!delivered) singleton::request_focus();
  } else {
    show_blocking_error(window_main::kStartFailedMessage);
  }
  window_main::create_tray_icon(window);
  return end_orderly();
}

}  // namespace tavrin::app::entry
