// The benchmark observer's own cost beside the readers it drives.
//
// Runs one observer on a fresh simulated PC for the seconds given at its
// default cadence and, meanwhile on the main thread half a slot off the
// observer's grid, the same reads called directly once per tick at the same
// cadence (so that both sides meet the same load on a shared host); then the
// same reads again after the observer has stopped, for as many ticks as it
// took, alone and in parts. What a tick calls directly is everything a sample reads
// (one system-counter read, one GPU reading on the back end the observer
// chose, one CPU temperature read, the system CPU times, memory status, disk
// and network counters) and the lean process snapshot the per-process walk
// takes every tick. Both sides count every CPU second of their threads,
// waits and wake-ups included: for the observer its sampling thread, the
// watchdog over the readers it calls and its provider workers' threads (the
// GPU clock telemetry sampler reports on a governor row of its own and is
// left out, as the governor leaves it out of the observer's row). The priming
// pass of start() is a one-off that builds the shared counter queries the
// direct side then finds built: what it cost the provider workers is printed
// apart (`priming_cpu_ms`) and left out of the observer's ticks, and
// `ratio_with_priming` spreads it over them as earlier runs did. On the
// simulated PC most of both sides is the sim's own work (its process table
// and /proc files, its counters), which both pay alike.
//
//   bench_benchmark_observer [seconds=20] [excluded app name]
//
// With an application name, the sim runs that application (a quarter of one
// processor busy, writing 1 MB/s) and the rule store resource-excludes it, so
// the summary carries the exclusion report.
//
// Prints one JSON document: overhead(), the full summary(), both costs per
// tick and their ratio (the observer's own overhead over everything it
// drives, called beside it; target: at most 1.2), the same reference taken
// after the observer stopped and its ratio, beside them the direct cost of the three
// readers alone and of those with the platform reads of a sample (the
// references of earlier runs, before the per-process walk read a snapshot
// every tick), and the per-process walk's share of one core (its time, which
// bounds its CPU) beside its 1 % budget with the skipped walks.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "capture/benchmark_observer.h"
#include "capture/observer_attribution.h"
#include "common/bench_sim.h"
#include "core/json_text.h"
#include "observe/cpu_temperature.h"
#include "observe/hardware_sensors.h"
#include "observe/proc_snapshot.h"
#include "observe/shared_queries.h"
#include "process/exclusions.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/sim/processes_control.h"

namespace obs = tavrin::capture::benchmark_observer;
using tavrin::core::Json;

namespace {

double thread_cpu_s() {
  auto t = tavrin::platform::processes().current_thread_times();
  return t.ok() ? static_cast<double>(t.value.kernel + t.value.user) / 1e7 : 0.0;
}

double round_to(double v, int decimals) {
  const double f = decimals == 3 ? 1e3 : decimals == 2 ? 1e2 : 1e1;
  return static_cast<double>(static_cast<long long>(v * f + 0.5)) / f;
}

// What the direct side calls once per tick beside the three readers.
enum class Beside {
  nothing,
  platform_reads,  // system CPU times, memory status, disk and network counters
  and_snapshot,    // those and the lean native process snapshot the walk takes
};

// The readers once per tick on this thread, on the observer's grid, with what
// `beside` adds, to show how much of the difference is the observer's own work
// and how much is the reads a sample makes beside the three readers.
// `first_due`: the first tick's time (by default one interval from now).
double direct_cpu_per_tick(long long ticks, double interval_s, bool gpu_pdh, Beside beside,
                           std::optional<std::chrono::steady_clock::time_point> first_due = std::nullopt) {
  const double before = thread_cpu_s();
  auto due = first_due.value_or(std::chrono::steady_clock::now() +
                                std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                    std::chrono::duration<double>(interval_s)));
  for (long long i = 0; i < ticks; ++i) {
    if (i > 0)
      due += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(interval_s));
    std::this_thread::sleep_until(due);
    try {
      if (gpu_pdh)
        (void)tavrin::observe::read_gpu_usage();
      else
        (void)obs::read_gpu_usage_wmi();
    } catch (...) {
    }
    (void)tavrin::observe::read_system_metrics(obs::SYSTEM_SCHEDULER_METRICS);
    (void)tavrin::observe::hardware_sensors::read_cpu_temp_detail();
    if (beside == Beside::nothing) continue;
    try {
      (void)obs::read_cpu_times();
      (void)obs::read_memory();
      (void)obs::read_disk_totals();
      (void)obs::read_net_totals();
    } catch (...) {
    }
    if (beside == Beside::and_snapshot) (void)tavrin::observe::proc_snapshot::snapshot(false, true);
  }
  return (thread_cpu_s() - before) / static_cast<double>(ticks);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 20;
  if (argc > 1) {
    char* end = nullptr;
    seconds = std::strtod(argv[1], &end);
    if (end == argv[1] || *end != '\0' || !(seconds >= 1 && seconds <= 3600)) {
      std::fprintf(stderr, "usage: %s [seconds between 1 and 3600]\n", argv[0]);
      return 2;
    }
  }
  const std::string excluded = argc > 2 ? argv[2] : "";
  return tavrin::bench::with_sim("benchmark_observer", [&](tavrin::bench::BenchSim& sim) {
    Json out;
    if (!excluded.empty()) {
      tavrin::platform::sim::SimProcess app;
      app.name = excluded;
      app.image_path = "C:\\Program Files\\Bench\\" + excluded;
      app.busy = 0.25;
      app.write_bytes_per_s = 1'000'000;
      (void)tavrin::platform::sim::add_process(sim.root(), app);
      tavrin::process::exclusions::RuleFields rule;
      rule.name = excluded;
      rule.resource_behavior = "exclude_where_possible";
      const auto edit = tavrin::process::exclusions::upsert_rule(rule);
      if (!edit.ok) {
        std::fprintf(stderr, "benchmark_observer: exclusion rule refused: %s\n", edit.reason().c_str());
        return 1;
      }
    }
    {
      obs::BenchmarkObserver observer;
      const auto started = std::chrono::steady_clock::now();
      observer.start();
      // The priming pass's cost, counted apart (see the top of this file).
      const auto primed = observer.tick_cost();
      const auto sampling = std::chrono::steady_clock::now();
      const double interval = observer.interval_s();
      const bool pdh = observer.telemetry_backends()["gpu"]["backend"] == "pdh";
      // Everything the observer drives, called directly on this thread while
      // the observer runs, half a slot off its grid: both sides meet the
      // same machine at the same time, which a loaded host otherwise turns
      // into most of the difference between two windows run one after the
      // other.
      const auto window = std::chrono::duration<double>(seconds);
      const auto beside_ticks =
          std::max<long long>(1, static_cast<long long>((seconds - interval) / interval));
      const double beside_tick =
          direct_cpu_per_tick(beside_ticks, interval, pdh, Beside::and_snapshot,
                              sampling + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                             std::chrono::duration<double>(interval * 1.5)));
      std::this_thread::sleep_until(started +
                                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(window));
      observer.stop();
      const auto cost = observer.tick_cost();
      const Json backends = observer.telemetry_backends();
      if (cost.ticks == 0) {
        std::fprintf(stderr, "benchmark_observer: no tick was sampled\n");
        return 1;
      }
      const double priming_cpu_s = primed.sampler_cpu_s + primed.provider_cpu_s;
      const double observer_tick =
          (cost.sampler_cpu_s + cost.provider_cpu_s - priming_cpu_s) / static_cast<double>(cost.ticks);
      const double observer_tick_with_priming =
          (cost.sampler_cpu_s + cost.provider_cpu_s) / static_cast<double>(cost.ticks);
      const double direct_tick = direct_cpu_per_tick(cost.ticks, interval, pdh, Beside::nothing);
      const double direct_all_tick = direct_cpu_per_tick(cost.ticks, interval, pdh, Beside::platform_reads);
      const double direct_walk_tick = direct_cpu_per_tick(cost.ticks, interval, pdh, Beside::and_snapshot);
      out["seconds"] = seconds;
      out["overhead"] = observer.overhead();
      out["summary"] = observer.summary();
      const double walk_share = cost.walk_s / seconds;
      out["per_process_walk"] = Json{{"walks", cost.walks},
                                     {"time_s", round_to(cost.walk_s, 3)},
                                     {"share_of_one_core", walk_share},
                                     {"budget_share_of_one_core", obs::WALK_DUTY_LIMIT},
                                     {"within_budget", walk_share <= obs::WALK_DUTY_LIMIT},
                                     {"skipped_walks", backends["proc"].value("walk_skipped_ticks", 0)}};
      out["backends"] = backends;
      out["ticks"] = cost.ticks;
      out["observer_cpu_ms_per_tick"] = round_to(observer_tick * 1e3, 3);
      out["observer_sampler_cpu_ms_per_tick"] = round_to(cost.sampler_cpu_s * 1e3 / cost.ticks, 3);
      out["observer_provider_cpu_ms_per_tick"] =
          round_to((cost.provider_cpu_s - primed.provider_cpu_s) * 1e3 / cost.ticks, 3);
      out["priming_cpu_ms"] = round_to(priming_cpu_s * 1e3, 3);
      const auto ratio = [&](double direct) {
        return direct > 0 ? Json(round_to(observer_tick / direct, 2)) : Json(nullptr);
      };
      // Everything the observer drives in a tick, called directly beside it.
      out["direct_ticks"] = beside_ticks;
      out["direct_cpu_ms_per_tick"] = round_to(beside_tick * 1e3, 3);
      out["ratio"] = ratio(beside_tick);
      out["target"] = 1.2;
      // The same with the priming pass's worker CPU spread over the ticks
      // (how earlier runs counted the observer's side).
      out["ratio_with_priming"] =
          beside_tick > 0 ? Json(round_to(observer_tick_with_priming / beside_tick, 2)) : Json(nullptr);
      // The same called directly after the observer has stopped, for as many
      // ticks (how earlier runs measured the reference).
      out["direct_after_cpu_ms_per_tick"] = round_to(direct_walk_tick * 1e3, 3);
      out["ratio_to_direct_after"] = ratio(direct_walk_tick);
      // The parts of it: the three readers alone, and with the platform reads.
      out["three_readers_cpu_ms_per_tick"] = round_to(direct_tick * 1e3, 3);
      out["ratio_to_three_readers"] = ratio(direct_tick);
      out["three_readers_and_platform_reads_cpu_ms_per_tick"] = round_to(direct_all_tick * 1e3, 3);
      out["ratio_to_three_readers_and_platform_reads"] = ratio(direct_all_tick);
    }
    tavrin::observe::cpu_temperature::SERVICE.close();
    tavrin::observe::close_shared_query();
    std::printf("%s\n", out.dump(2).c_str());
    return 0;
  });
}
