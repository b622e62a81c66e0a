// Entry point of a run on this machine against the simulated PC: installs the
// sim backend, puts the program's resource folder in place on it, and runs the
// application shell — single instance, loopback server with the dashboard and
// its live pushes, the runtime start-up — until SIGINT or SIGTERM asks it to
// quit, which goes through the shutdown gate like every quit. There is no
// native window here: the dashboard address, with its one-use capability, is
// printed on standard output (never logged) for a browser to open.
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <stop_token>
#include <string>
#include <thread>

#include "app/control_plane.h"
#include "app/dashboard_pages.h"
#include "app/desktop_ui.h"
#include "app/http.h"
#include "app/live_pushes.h"
#include "app/runtime_shutdown.h"
#include "app/runtime_startup.h"
#include "app/server_start.h"
#include "app/singleton.h"
#include "app/socketio.h"
#include "app/status_api.h"
#include "app/ui_preferences.h"
#include "core/cadence_governor.h"
#include "core/changegate_client.h"
#include "core/log_hook.h"
#include "core/logging.h"
#include "core/measure_state.h"
#include "core/mode_manager.h"
#include "core/paths.h"
#include "core/runtime_lease.h"
#include "observe/monitoring.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/sim.h"

#ifndef TAVRIN_HOST_RESOURCE_DIR
#define TAVRIN_HOST_RESOURCE_DIR ""
#endif

using namespace tavrin;
using namespace tavrin::app;

namespace {

void log(core::log_hook::Level level, std::string message) {
  core::log_hook::emit(level, "main", std::move(message));
}

// Blocks until SIGINT or SIGTERM.
void wait_for_quit_signal() {
  boost::asio::io_context ioc;
  boost::asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([](const boost::system::error_code&, int) {});
  ioc.run();
}

// Closes the gate and repeats the shutdown preparation once a second until it
// answers ready, logging each new reason to wait.
void drain_shutdown_gate() {
  GATE.begin();
  std::string last;
  for (;;) {
    ShutdownAnswer a = GATE.prepare(nullptr);
    if (a.ready) return;
    if (a.reason != last) log(core::log_hook::Level::info, "Quit pending: " + a.reason);
    last = a.reason;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    std::fprintf(stderr, "tavrin: unknown option %s (this build takes none)\n", argv[1]);
    return 2;
  }
  std::string error;
  auto p = platform::sim::make_platform({platform::sim::default_sim_root()}, &error);
  if (!p) {
    std::fprintf(stderr, "tavrin: cannot prepare the simulated PC: %s\n", error.c_str());
    return 1;
  }
  platform::install(std::move(p));
  core::logging::use_console();
  core::logging::install_hooks();

  const std::string resource_dir = core::paths::resource_dir();
  if (platform::sim::install_host_folder(TAVRIN_HOST_RESOURCE_DIR, resource_dir) != platform::err::success) {
    std::fprintf(stderr, "tavrin: cannot install the dashboard's files from %s\n", TAVRIN_HOST_RESOURCE_DIR);
    return 1;
  }

  if (!singleton::try_acquire()) {
    singleton::signal_existing();
    std::printf("Tavrin is already running; asked it to come to the front.\n");
    return 0;
  }
  singleton::start_focus_listener();

  // The admission library asks the program whether it is closing and whether
  // the mode lets the system change the PC unasked. The service switch stays
  // unanswered, which the library counts as off.
  core::changegate::register_answer(core::changegate::Answer::is_closing, &app::is_closing);
  core::mode_manager::register_answer();

  LauncherState state = make_launcher_state(pick_port());
  publish_launch_environment(state);

  Application app;
  SocketIoServer push;
  LocalControlPlane plane(take_launch_environment(), GATE);
  plane.install(app);
  plane.install(push);
  push.install(app);
  desktop_ui::install_routes(app);
  ui_preferences::register_route(app);
  // The live statistics come from the monitor. No game mode engine is part of
  // this build: its demand record says so, and whether a game runs stays unknown.
  StatsSources stats;
  stats.monitor_snapshot = [] { return observe::MONITOR.snapshot(); };
  stats.demand_status = [] {
    return core::Json{{"game", nullptr}, {"reason", "game detection is not part of this build"}};
  };
  status_api::install_routes(app, stats.monitor_snapshot);
  LivePushes pushes(socketio_sink(push), plane, stats, core::measure_state::state(),
                    core::cadence_governor::GOVERNOR);
  pushes.install(push);
  pushes.subscribe_measuring();
  PageSources page_sources;
  page_sources.ui_preferences = [] { return ui_preferences::to_json(ui_preferences::snapshot()); };
  DashboardPages pages(plane, resource_dir, page_sources);
  pages.install(app);

  RuntimeHooks hooks;
  hooks.run_admitted = [](const std::function<void()>& body) { return GATE.operation(body)(); };
  hooks.acquire_runtime_lease = [] { return core::protected_files::acquire_runtime_lease(0); };
  hooks.start_monitor_push_loop = [&] { pushes.start_monitor_loop(); };
  hooks.set_ui_active_probe = [&] {
    observe::MONITOR.set_ui_active_probe([&] { return pushes.ui_active(); });
  };
  hooks.migrate_legacy_dev_data = [] { return core::paths::migrate_legacy_dev_data(); };
  hooks.stored_mode = [] { return core::mode_manager::mode(); };
  RuntimeStartup startup(std::move(hooks));

  ServerThread steps;
  steps.load_app = [&]() -> Application& { return app; };
  steps.run_if_admitted = [](const std::function<void()>& body) {
    body();  // the start-up takes its own admission of the gate
    return true;
  };
  steps.start_runtime = [&] { startup.start_runtime(); };
  std::stop_source stop_server;
  std::thread server(
      [&] { core::logging::run_guarded([&] { start_server(steps, state.port, stop_server.get_token()); }); });

  std::string url = dashboard_url(state, [&] { return plane.issue_dashboard_capability(); });
  std::printf("Tavrin is running against the simulated PC at %s\nDashboard: %s\n",
              platform::sim::default_sim_root().c_str(), url.c_str());
  std::fflush(stdout);

  wait_for_quit_signal();
  log(core::log_hook::Level::info, "quit requested \u2014 shutting down");
  drain_shutdown_gate();
  stop_server.request_stop();
  server.join();
  singleton::release();
  return 0;
}
