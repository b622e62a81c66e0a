// The counter layer's steady-state tick on the simulated PC: the shared
// query's collect plus read_system_metrics() and gpu_usage() in one tick, as
// the benchmark observer and the monitor make it. Printed beside a reference
// run of the bare collect on the same query, as a ratio, with the PDH calls a
// tick makes (one collect serves every reader of a tick).
//
// Then the GPU telemetry sampler over the sim's NVML reader for a few
// seconds of real time, printing its own overhead (calls, wall and thread CPU
// per call) beside the declared cost of one nvidia-smi run, the fallback's
// constant, as a ratio.
//
// Then the CPU temperature service's read() in a loop for a few seconds each
// while the stand-in helper answers at once, while it takes 3 s an answer and
// while it hangs, printing the per-call cost and its ratios: a caller never
// waits on the helper.
//
// Then the native process snapshot in its steady state against the walk of
// the general process list.
//
// Last, what the live-statistics push pays every tick: MONITOR.snapshot()
// with its GPU cache warm, and full_sensor_snapshot() (the sensor routes),
// each per call, beside the bare shared-query collect as a ratio.
//
// Usage: bench_observe_bench [ticks=400] [sampler_seconds=3] [snapshots=300]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "../tests/observe/cpu_helper_fixture.h"
#include "common/bench_sim.h"
#include "observe/cpu_temperature.h"
#include "observe/gpu_telemetry.h"
#include "observe/gpu_telemetry_sampler.h"
#include "observe/hardware_sensors.h"
#include "observe/monitoring.h"
#include "observe/proc_snapshot.h"
#include "observe/shared_queries.h"
#include "observe/snapshot_validation.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/pdh_control.h"
#include "tavrin/platform/sim/sensors_control.h"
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

// The native process snapshot's steady state: snapshot(lean=true) in a loop
// once the layout self-check has passed, one native call per snapshot on a
// reused buffer, printed as snapshots per second beside the fallback walk of
// the general process list (a handle per process) as a ratio.
int snapshot_section(int snapshots) {
  namespace ps = observe::proc_snapshot;
  const auto probe = ps::probe(true);
  if (!probe.available) {
    std::fprintf(stderr, "snapshot: fast path refused: %s\n", probe.reason.value_or("").c_str());
    return 1;
  }
  auto rate = [&](auto&& take) {
    const auto start = Steady::now();
    for (int i = 0; i < snapshots; ++i) take();
    return snapshots / std::chrono::duration<double>(Steady::now() - start).count();
  };
  std::uint64_t grows_before = 0;
  {
    std::lock_guard lk(ps::module_lock());
    grows_before = ps::validated_reader()->grow_events();
  }
  bool all_ok = true;
  const double fast = rate([&] { all_ok = ps::snapshot(false, true).ok && all_ok; });
  const double fallback = rate([&] { all_ok = ps::fallback_snapshot().ok && all_ok; });
  std::uint64_t grows_after = 0;
  std::size_t bytes = 0;
  {
    std::lock_guard lk(ps::module_lock());
    grows_after = ps::validated_reader()->grow_events();
    bytes = ps::validated_reader()->last_bytes();
  }
  std::printf("snapshot(lean): %9.0f snapshots/s  (%zu bytes a call, %llu buffer growths in %d snapshots)\n",
              fast, bytes, static_cast<unsigned long long>(grows_after - grows_before), snapshots);
  std::printf("reference: process-list walk %9.0f snapshots/s\n", fallback);
  std::printf("ratio snapshot / process-list walk %9.2f\n", fast / fallback);
  return all_ok && grows_after == grows_before ? 0 : 1;
}

// Per-call cost of the monitor's snapshot at steady state (GPU cache warm:
// the GPU block is served from its cache between refreshes, as on most push
// ticks) and of the full sensor snapshot, against one bare collect.
int monitor_section(int calls) {
  auto per_call_us = [&](auto&& fn) {
    double busy = 0.0;
    for (int i = 0; i < calls; ++i) {
      platform::sim::clock_control().advance(std::chrono::milliseconds(50));
      const auto start = Steady::now();
      fn();
      busy += std::chrono::duration<double, std::micro>(Steady::now() - start).count();
    }
    return busy / calls;
  };
  auto q = observe::shared_gpu_query();
  (void)observe::MONITOR.snapshot();  // the first reading, the GPU refresh and the readers' set-up
  (void)observe::MONITOR.snapshot();
  const double reference = per_call_us([&] { (void)q->collect(true); });
  bool filled = true;
  const double monitor = per_call_us([&] {
    const auto s = observe::MONITOR.snapshot();
    filled = filled && s["cpu"]["percent"].is_number();
  });
  (void)observe::hardware_sensors::full_sensor_snapshot();
  const double sensors = per_call_us([&] { (void)observe::hardware_sensors::full_sensor_snapshot(); });
  std::printf("reference: bare collect              %9.1f us/call\n", reference);
  std::printf("MONITOR.snapshot() (GPU cache warm)  %9.1f us/call\n", monitor);
  std::printf("full_sensor_snapshot()               %9.1f us/call\n", sensors);
  std::printf("ratio snapshot / collect %9.2f, sensors / collect %9.2f\n", monitor / reference,
              sensors / reference);
  observe::close_shared_query();
  return filled ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int ticks = argc > 1 ? std::max(1, std::stoi(argv[1])) : 400;
  const double sampler_s = argc > 2 ? std::max(0.5, std::stod(argv[2])) : 3.0;
  const int snapshots = argc > 3 ? std::max(1, std::stoi(argv[3])) : 300;
  return bench::with_sim("observe", [&](bench::BenchSim& sim) {
    int rc = 0;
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

    // The sampler in real time: the reader choice the observer makes, at a
    // fast cadence so a few seconds give enough calls.
    platform::sim::clock_control().set_manual(false);
    auto choice = observe::gpu_telemetry::open_reader();
    if (!choice.available || choice.source != "nvml") {
      std::fprintf(
          stderr, "sampler: NVML reader not chosen: %s\n",
          choice.available ? choice.nvml_reason.value_or("").c_str() : choice.reason.value_or("").c_str());
      rc = 1;
    } else {
      observe::SamplerOptions o;
      o.reader = choice.read;
      o.closer = choice.close;
      o.interval_s = 0.05;
      o.max_age_s = choice.max_age_s;
      o.source = *choice.source;
      o.declared_cost_s = choice.declared_cost_s;
      observe::GpuTelemetrySampler sampler(o);
      sampler.start();
      std::this_thread::sleep_for(std::chrono::duration<double>(sampler_s));
      sampler.stop();
      auto oh = sampler.overhead();
      const double calls = std::max(1.0, oh["calls"].get<double>());
      const double cpu_per_call = oh["cpu_s"].get<double>() / calls;
      std::printf("sampler (nvml, %.0f s): %d calls, %d failures, wall %.3f s, cpu %.4f s\n", sampler_s,
                  oh["calls"].get<int>(), oh["failures"].get<int>(), oh["wall_s"].get<double>(),
                  oh["cpu_s"].get<double>());
      std::printf("per call: wall %9.1f us, cpu %9.1f us\n", 1e6 * oh["wall_s"].get<double>() / calls,
                  1e6 * cpu_per_call);
      std::printf("ratio nvml cpu per call / nvidia-smi declared cost (%.2f s)  %9.5f\n",
                  observe::gpu_telemetry::DECLARED_COST_S,
                  cpu_per_call / observe::gpu_telemetry::DECLARED_COST_S);
      if (oh["calls"].get<int>() == 0 || oh["failures"].get<int>() != 0) rc = 1;
    }
    // The temperature service in real time with the stand-in helper: a
    // caller's read while the helper answers at once (the reference), while
    // it takes 3 s per answer and while it hangs. The reads never wait on it.
    {
      testing::install_cpu_helper(true);
      namespace ct = observe::cpu_temperature;
      auto per_call = [](ct::TemperatureService& svc, double seconds) {
        const auto end = Steady::now() + std::chrono::duration<double>(seconds);
        double total_us = 0.0, worst_us = 0.0;
        long calls = 0;
        while (Steady::now() < end) {
          const auto start = Steady::now();
          (void)svc.read();
          const double us = std::chrono::duration<double, std::micro>(Steady::now() - start).count();
          total_us += us;
          worst_us = std::max(worst_us, us);
          ++calls;
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return std::pair<double, double>{total_us / static_cast<double>(std::max(1L, calls)), worst_us};
      };
      const std::string& sim_root = sim.root();
      ct::TemperatureService quick;
      (void)quick.read();
      (void)quick.wait_settled(std::chrono::seconds(30));
      auto reference = per_call(quick, 2.0);
      quick.close();

      platform::sim::CpuSensorState slow_state;
      slow_state.delay_ms = 3000;
      platform::sim::set_cpu_sensor(sim_root, slow_state);
      ct::TemperatureService slow;
      auto slow_cost = per_call(slow, 2.0);
      slow.close();

      platform::sim::CpuSensorState hang_state;
      hang_state.fault = platform::sim::CpuHelperFault::silent;
      platform::sim::set_cpu_sensor(sim_root, hang_state);
      ct::TemperatureService hung;
      auto hang_cost = per_call(hung, 2.0);
      hung.close();

      std::printf("cpu temperature read, helper quick   %9.2f us/call (worst %.1f us)\n", reference.first,
                  reference.second);
      std::printf("cpu temperature read, helper slow    %9.2f us/call (worst %.1f us)\n", slow_cost.first,
                  slow_cost.second);
      std::printf("cpu temperature read, helper hung    %9.2f us/call (worst %.1f us)\n", hang_cost.first,
                  hang_cost.second);
      std::printf("ratio slow / quick %9.2f, hung / quick %9.2f\n", slow_cost.first / reference.first,
                  hang_cost.first / reference.first);
    }
    if (snapshot_section(snapshots) != 0) rc = 1;
    platform::sim::clock_control().set_manual(true);
    if (monitor_section(std::min(ticks, 200)) != 0) rc = 1;
    return rc;
  });
}
