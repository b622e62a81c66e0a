// The application's engines and route families, assembled in one place: the
// program's entry and the dashboard test server both build the modules and
// install the routes through these two functions, so the dashboard is always
// tested against the routes the program serves.
#pragma once

#include <functional>

#include "app/flows/benchmark_verification.h"
#include "app/server/http.h"

namespace tavrin::app::assembly {

// Registers the builder of every engine of this build under its name of the
// engine order (entry::register_engine_builder); entry::complete_modules_import
// then builds them. Registering again replaces the builders, builds nothing.
void register_engines();

// What the route families read that differs between the program and a test
// host.
struct RouteSources {
  // The monitor's snapshot (GET /api/status); required.
  std::function<core::Json()> monitor_snapshot;
  // The measurements of the benchmark and frame-capture flows; empty members
  // are the real ones (a test host paces them).
  benchmark_verification::FlowServices benchmark_flows = {};
  // The demand record with its `game_key`, as the `stats` push carries it
  // (GET /api/games/library); empty: the record of a build without it.
  std::function<core::Json()> demand_payload = {};
};

// Installs the route families on `app`: status and sensors, mode, system
// checkup, modules, input, GPU, storage, routing, exclusion rules, UI preferences, game mode and the game
// library. The engines must be built before (the mode routes take the retired watchdog).
void install_route_families(Application& app, const RouteSources& sources);

// Hands the update service what it needs of the application: the graceful
// quit, whether the shutdown gate is closing, and the end of the process once
// Setup has the clean-exit receipt (`exit_process`; empty: flushed, then
// std::_Exit). install_route_families installs the program's.
void install_update_hooks(std::function<void(int)> exit_process = {});

}  // namespace tavrin::app::assembly
