// The cost of the benchmark session history as it grows: a store of `count`
// sessions (default 10,000) on a sim root, one page of list_sessions and the
// start-up sweep over it, each beside a bare pass over the same files in the
// same run (the folder listed and every file read through the link-safe
// reader), and their ratios.
//
//   bench_benchmark_sessions [count]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/flows/bench_slot.h"
#include "capture/benchmark_sessions.h"
#include "common/bench_sim.h"
#include "core/safe_delete.h"
#include "support/sim_files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/winpath.h"

namespace {

namespace bs = tavrin::capture::benchmark_sessions;
namespace pf = tavrin::platform;
using tavrin::core::Json;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// A complete session of the size a verification flow leaves: five runs of
// observer-like data.
Json session_doc(const std::string& id, int i) {
  Json runs = Json::array();
  for (int r = 0; r < 5; ++r)
    runs.push_back(Json{{"run_id", "run-" + std::to_string(r)},
                        {"recorded_at", 1.8e9 + i + r * 0.1},
                        {"data",
                         {{"score", 90.5 + r},
                          {"p99_ms", 4.25},
                          {"observer", {{"cpu_pct", 12.5}, {"gpu_pct", 40.0}, {"clock_sag", nullptr}}}}}});
  return Json{{"schema", 1},
              {"id", id},
              {"kind", "responsiveness"},
              {"role", "baseline"},
              {"state", "complete"},
              {"started_at", 1.8e9 + i},
              {"ended_at", 1.8e9 + i + 30},
              {"config", {{"trigger", "api_benchmark_run"}}},
              {"runs", runs},
              {"classifications", Json::array()},
              {"exclusions", Json::array()},
              {"artifacts", Json::array()},
              {"eligible_for_learning", false}};
}

// The bare pass: the folder listed and every ".json" file read once.
std::size_t bare_pass(const std::string& dir) {
  std::size_t bytes = 0;
  auto listed = pf::files().list_directory(dir);
  if (!listed.ok()) return 0;
  for (const pf::FindData& entry : listed.value) {
    if (entry.name.size() < 5 || entry.name.compare(entry.name.size() - 5, 5, ".json") != 0) continue;
    bytes += tavrin::core::safe_delete::read_file_within(pf::winpath::join(dir, entry.name), dir).size();
  }
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  if (count < 1) {
    std::fprintf(stderr, "usage: bench_benchmark_sessions [count >= 1]\n");
    return 2;
  }
  return tavrin::bench::with_sim("benchmark_sessions", [&](tavrin::bench::BenchSim&) {
    const std::string dir = bs::store_dir();
    for (int i = 0; i < count; ++i) {
      const std::string id = "s" + std::to_string(i);
      tavrin::testing::put(pf::winpath::join(dir, id + ".json"), *bs::document_text(session_doc(id, i)));
    }
    bs::list_sessions(bs::MAX_PAGE, 0);  // builds the index once

    auto t0 = Clock::now();
    const Json page = bs::list_sessions(bs::MAX_PAGE, 0);
    const double list_ms = ms_since(t0);
    t0 = Clock::now();
    const std::size_t bytes = bare_pass(dir);
    const double bare_list_ms = ms_since(t0);

    t0 = Clock::now();
    tavrin::app::bench_slot::sweep_orphaned_benchmark_sessions();
    const double sweep_ms = ms_since(t0);
    t0 = Clock::now();
    bare_pass(dir);
    const double bare_sweep_ms = ms_since(t0);

    std::printf("sessions: %d (%zu bytes of session files and index), total listed %lld\n", count, bytes,
                page.value("total", 0LL));
    std::printf(
        "list_sessions page of %d: %.1f ms; bare listing and read of every file: %.1f ms; ratio %.2f\n",
        bs::MAX_PAGE, list_ms, bare_list_ms, list_ms / bare_list_ms);
    std::printf("start-up sweep: %.1f ms; bare listing and read of every file: %.1f ms; ratio %.2f\n",
                sweep_ms, bare_sweep_ms, sweep_ms / bare_sweep_ms);
    return 0;
  });
}
