// The situation collector's work for one finished window, beside the frame
// statistics of the same rows.
//
//   bench_situation_collector [fps]
//       builds one 10 s window of frame rows at `fps` frames a second
//       (default 144) as the live stream hands them over, and times, in turns,
//       the frame statistics of those rows alone (stream_metrics over the
//       dominant swap chain) and the collector's per-window work:
//       summarize_window, qualification by a collection window, publication
//       (the runtime's pending queue, the shared frame caches, game mode's
//       frame-health sample) and the runtime's observe of the drained window.
//       Prints one JSON line: rows, the CPU medians of both in milliseconds,
//       their ratio (target: at most 3) and the collector's CPU per window as
//       a share of its own budget (0.5 % of an 8-processor machine over the
//       10 s window: 0.4 CPU seconds).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "capture/capture_evidence.h"
#include "capture/presentmon.h"
#include "common/bench_sim.h"
#include "core/paths.h"
#include "learn/situation_collector.h"
#include "learn/situation_runtime.h"
#include "support/situation_host.h"
#include "tavrin/platform/winpath.h"

namespace cap = tavrin::capture;
namespace sc = tavrin::learn::situation_collector;
namespace sr = tavrin::learn::situation_runtime;
using cap::FrameKey;
using cap::FrameRecord;
using tavrin::core::Json;

namespace {

double bench_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// One window of rows as the stream keeps them, the second swap chain
// presenting once every 50 frames of the first.
std::vector<FrameRecord> window_rows(double fps, double start_ts, double start_mono) {
  const std::size_t n = static_cast<std::size_t>(fps * sc::WINDOW_S);
  std::vector<FrameRecord> rows;
  rows.reserve(n);
  double at = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double frame = 1000.0 / fps * (1.0 + 0.05 * std::sin(static_cast<double>(i) * 0.37));
    FrameRecord r;
    r.set_text(FrameKey::app, "SkylineRally.exe");
    r.set_integer(FrameKey::pid, 8344);
    r.set_text(FrameKey::swap_chain, i % 50 == 49 ? "0x000001F4C8D2FFF0" : "0x000001F4C8D2A3B0");
    r.set_text(FrameKey::runtime, "DXGI");
    r.set_integer(FrameKey::sync_interval, 0);
    r.set_integer(FrameKey::present_flags, 0);
    r.set_integer(FrameKey::allows_tearing, 1);
    r.set_text(FrameKey::present_mode, "Hardware: Independent Flip");
    r.set_text(FrameKey::frame_type, "Application");
    r.set_real(FrameKey::qpc_ms, 5.0e6 + at);
    r.set_real(FrameKey::frametime_ms, frame);
    r.set_real(FrameKey::cpu_busy_ms, frame * 0.6);
    r.set_real(FrameKey::cpu_wait_ms, frame * 0.4);
    r.set_real(FrameKey::gpu_latency_ms, 0.8);
    r.set_real(FrameKey::gpu_time_ms, frame * 0.85);
    r.set_real(FrameKey::gpu_busy_ms, frame * 0.85);
    r.set_real(FrameKey::gpu_wait_ms, 0.4);
    r.set_real(FrameKey::display_interval_ms, frame);
    r.set_real(FrameKey::until_displayed_ms, 2.0);
    r.set_real(FrameKey::render_present_latency_ms, 3.0);
    r.set_real(FrameKey::input_latency_ms, 20.0);
    at += frame;
    r.ts = start_ts + at / 1000.0;
    r.arrival_mono = start_mono + at / 1000.0;
    r.stream_sequence = static_cast<std::int64_t>(i + 1);
    rows.push_back(std::move(r));
  }
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  const double fps = argc > 1 ? std::strtod(argv[1], nullptr) : 144.0;
  if (!(fps >= 6.0 && fps <= 1200.0)) {
    std::fprintf(stderr, "usage: bench_situation_collector [fps, 6 to 1200]\n");
    return 2;
  }
  return tavrin::bench::with_sim("situation-collector", [&](tavrin::bench::BenchSim&) {
    const Json target{{"pid", 8344},
                      {"created", 1.7e9},
                      {"name", "SkylineRally.exe"},
                      {"path", "C:\\Games\\Skyline Rally\\SkylineRally.exe"}};
    sr::EvidenceStore store(
        tavrin::platform::winpath::join(tavrin::core::paths::data_dir(), sr::EVIDENCE_FILE_NAME));
    auto runtime =
        std::make_shared<sr::SessionRuntime>("SkylineRally.exe", "bench-session", 8344, 1.7e9, store, target);
    const Json context{{"version", 1}, {"ready", true}, {"reason", nullptr}, {"key", "bench-context"}};
    runtime->update_context(context);
    tavrin::testing::FakeCollectorHost host(runtime);
    host.active_pid = 8344;
    tavrin::testing::HandClock mono(1000.0), wall(1.8e9);
    const std::vector<FrameRecord> rows = window_rows(fps, wall(), mono());
    cap::ColumnSet columns;
    for (const FrameRecord& r : rows)
      for (FrameKey k : r.keys()) columns.insert(k);

    std::vector<double> reference, collector;
    int published = 0, observed = 0;
    constexpr int kRounds = 60;
    for (int round = 0; round < kRounds; ++round) {
      double t0 = bench_cpu_seconds();
      const Json stats = cap::stream_metrics(rows, columns, cap::dominant_swap_chain(rows));
      reference.push_back((bench_cpu_seconds() - t0) * 1e3);
      if (stats.empty()) return 1;

      // The collector's window: opened, 10 s of both clocks, finished.
      cap::CollectionWindow window(sc::WINDOW_S, target, std::string("bench-session"), mono, wall);
      mono.advance(sc::WINDOW_S);
      wall.advance(sc::WINDOW_S);
      const double start = window.start_ts();
      t0 = bench_cpu_seconds();
      window.finish();
      Json metrics = sc::summarize_window(rows, start, start + sc::WINDOW_S, columns);
      const std::optional<Json> qualified =
          window.qualify(metrics, cap::new_capture_id(), "SkylineRally.exe", cap::kEvidencePassive);
      if (!qualified) return 1;
      Json w = *qualified;
      w["context_key"] = "bench-context";
      w["intervention_generation"] = 0;
      const cap::PublicationGuard guard = [] { return true; };
      published += sc::publish_window(host, *runtime, w, guard, runtime->observation_generation,
                                      Json("bench-context"), true);
      // The watcher's drain: the window and the resource rows covering it.
      Json drained;
      {
        std::lock_guard g(runtime->lock());
        drained = runtime->pending.front();
        runtime->pending.pop_front();
      }
      const Json cover = Json::array({Json{{"start_ts", start - 5},
                                           {"end_ts", start + 5},
                                           {"coverage_complete", true},
                                           {"cpu", 35.0},
                                           {"game_ram", 20.0},
                                           {"hogs", Json::array()}},
                                      Json{{"start_ts", start + 5},
                                           {"end_ts", start + 15},
                                           {"coverage_complete", true},
                                           {"cpu", 35.0},
                                           {"game_ram", 20.0},
                                           {"hogs", Json::array()}}});
      observed += runtime->observe(drained, cover, Json(start + sc::WINDOW_S + 1.0));
      collector.push_back((bench_cpu_seconds() - t0) * 1e3);
    }
    const double ref_ms = tavrin::bench::median(reference);
    const double col_ms = tavrin::bench::median(collector);
    const double budget_s = sc::CPU_BUDGET_MACHINE_PCT / 100.0 * 8.0 * sc::WINDOW_S;
    std::printf(
        "{\"fps\": %.0f, \"rows\": %zu, \"published\": %d, \"observed\": %d, \"frame_stats_ms\": %.3f, "
        "\"collector_ms\": %.3f, \"ratio\": %.2f, \"cpu_per_window_pct_of_budget\": %.3f}\n",
        fps, rows.size(), published, observed, ref_ms, col_ms, ref_ms > 0 ? col_ms / ref_ms : 0.0,
        col_ms / 1e3 / budget_s * 100.0);
    return published == kRounds ? 0 : 1;
  });
}
