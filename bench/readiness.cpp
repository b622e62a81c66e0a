// The readiness report the dashboard polls, on the simulated PC:
//   bench_readiness [rounds=15]
// readiness_report() with its table readers answering fixed readings (one
// PDH answer for the dpc, memory, storage and thermal readers, the boot
// summary through its cache, the stored-run readers over a fixed set)
// beside the compact JSON dump of the report it produced, 200 of each per
// round, taken in turns. Target <= 3x. Medians of the rounds and their ratio.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/bench_sim.h"
#include "core/json_text.h"
#include "diag/readiness.h"
#include "diag/readiness_runs.h"

namespace rd = tavrin::diag::readiness;
using tavrin::core::Json;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

Json metric(double v) { return {{"value", v}, {"available", true}, {"reason", nullptr}}; }

void install_fixed_readers() {
  rd::PdhAnswer pdh;
  pdh.metrics = {{"dpc_time_pct", metric(0.42)},
                 {"interrupt_time_pct", metric(0.1)},
                 {"mem_available_mb", metric(12000)},
                 {"hard_faults_per_s", metric(4)},
                 {"disk_read_latency_ms", metric(0.4)},
                 {"thermal_throttle_reasons", metric(0)},
                 {"thermal_passive_limit_pct", metric(100)}};
  const Json chosen = {
      {"runs",
       Json::array({{{"timer_240", {{"stall_p99_ms", 1.2}}},
                     {"network",
                      {{"internet", {{"jitter_consecutive_ms", 1.4}, {"p95_ms", 18}, {"loss_pct", 0}}}}}}})},
      {"measured_at", 1.8e9},
      {"origin", "measure_now"}};
  const Json summary = {{"sources", {{"kernel_boot", {{"available", true}, {"reason", nullptr}}}}},
                        {"latest", {{"post_boot_ms", 12300}}},
                        {"degradation", {{"available", true}, {"count", 0}}},
                        {"post", {{"fw_post_ms", 8000}}}};
  auto& t = rd::readers();
  t["timer"] = [chosen] { return rd::timer_reading(chosen); };
  t["network"] = [chosen] { return rd::network_reading(chosen); };
  t["dpc"] = [pdh] { return rd::dpc_reading(pdh); };
  t["memory"] = [pdh] { return rd::memory_reading(pdh, 34359738368.0, "", nullptr); };
  t["storage"] = [pdh] { return rd::storage_reading(pdh, false); };
  t["thermal"] = [pdh] {
    return rd::thermal_reading(
        [] {
          return Json{{"sessions", Json::array()}};
        },
        [](const std::string&) { return std::optional<Json>(); }, pdh);
  };
  t["boot"] = [summary] { return rd::cached_boot_reading([summary] { return summary; }); };
  rd::play_session_reader() = [] {
    return Json{{"available", false}, {"limit_code", "presentmon_absent"}, {"reason", "not bundled"}};
  };
  rd::context_reader() = [] { return Json(nullptr); };
}

double median(std::vector<double> v) { return tavrin::bench::median(std::move(v)); }

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  return tavrin::bench::with_sim("readiness", [&](tavrin::bench::BenchSim&) {
    install_fixed_readers();
    constexpr int kCalls = 200;
    std::vector<double> report_ms, dump_ms;
    std::size_t sink = 0;
    Json report = rd::readiness_report();
    for (int r = 0; r < rounds; ++r) {
      auto t0 = Clock::now();
      for (int i = 0; i < kCalls; ++i) report = rd::readiness_report();
      report_ms.push_back(ms_since(t0));
      t0 = Clock::now();
      for (int i = 0; i < kCalls; ++i) sink += report.dump().size();
      dump_ms.push_back(ms_since(t0));
    }
    const double a = median(report_ms), b = median(dump_ms);
    std::printf(
        "%d readiness reports: %.3f ms; %d compact dumps of the report: %.3f ms; ratio %.2f (target <= 3)\n",
        kCalls, a, kCalls, b, b > 0 ? a / b : 0.0);
    std::printf("(%zu bytes dumped)\n", sink);
    rd::reset_readers();
    return 0;
  });
}
