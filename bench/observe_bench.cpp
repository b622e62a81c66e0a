// The counter layer's steady-state tick on the simulated PC: the shared
// query's collect plus read_system_metrics() and gpu_usage() in one tick, as
// the benchmark observer and the monitor make it. Printed beside a reference
// run of the bare collect on the same query, as a ratio, with the PDH calls a
// tick makes (one collect serves every reader of a tick).
//
// Usage: bench_observe_bench [ticks=400]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "observe/shared_queries.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/pdh_control.h"
#include "tavrin/platform/sim/sim.h"
#include "tavrin/platform/sim/time_control.h"

using namespace tavrin;
using Steady = std::chrono::steady_clock;

namespace {

namespace pc = platform::sim::pdh_control;

struct Run {
  double us_per_tick = 0.0;
  double collects_per_tick = 0.0;
  double array_calls_per_tick = 0.0;
};

template <class Tick>
Run measure(int ticks, Tick tick) {
  auto& clock = platform::sim::clock_control();
  const pc::Calls before = pc::calls();
  double busy_us = 0.0;
  for (int i = 0; i < ticks; ++i) {
    clock.advance(std::chrono::milliseconds(500));  // the observer's cadence; outside the timing
    const auto start = Steady::now();
    tick();
    busy_us += std::chrono::duration<double, std::micro>(Steady::now() - start).count();
  }
  const pc::Calls after = pc::calls();
  Run r;
  r.us_per_tick = busy_us / ticks;
  r.collects_per_tick = static_cast<double>(after.collects - before.collects) / ticks;
  r.array_calls_per_tick = static_cast<double>(after.array_calls - before.array_calls) / ticks;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int ticks = argc > 1 ? std::max(1, std::stoi(argv[1])) : 400;
  std::filesystem::path root =
      std::filesystem::temp_directory_path() /
      ("tavrin-observe-bench-" + std::to_string(Steady::now().time_since_epoch().count()));
  std::string error;
  auto platform = platform::sim::make_platform({root.string(), "win11-23h2"}, &error);
  if (!platform) {
    std::fprintf(stderr, "sim: %s\n", error.c_str());
    return 1;
  }
  platform::install(std::move(platform));
  int rc = 0;
  try {
    // Built and primed before the clock is driven by hand: the one-time costs
    // are not part of the steady state.
    auto q = observe::shared_system_query();
    platform::sim::clock_control().set_manual(true);
    (void)measure(20, [&] {
      (void)observe::read_system_metrics(false);
      (void)q->gpu_usage();
    });  // warm the buffers

    Run reference = measure(ticks, [&] { (void)q->collect(true); });
    Run tick = measure(ticks, [&] {
      (void)q->gpu_usage();
      (void)observe::read_system_metrics(false);
    });
    std::printf("reference: bare collect            %9.1f us/tick  (%.2f collects, %.2f array calls)\n",
                reference.us_per_tick, reference.collects_per_tick, reference.array_calls_per_tick);
    std::printf("tick: gpu_usage + system metrics   %9.1f us/tick  (%.2f collects, %.2f array calls)\n",
                tick.us_per_tick, tick.collects_per_tick, tick.array_calls_per_tick);
    std::printf("ratio tick / reference             %9.2f\n", tick.us_per_tick / reference.us_per_tick);
    if (tick.collects_per_tick != 1.0) {
      std::fprintf(stderr, "a tick made %.2f collects; every reader of a tick should share one\n",
                   tick.collects_per_tick);
      rc = 1;
    }
    observe::close_shared_query();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench: %s\n", e.what());
    rc = 1;
  }
  platform::install(nullptr);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return rc;
}
