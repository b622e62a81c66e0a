// The session reports' listener on the game watcher's thread. For a realistic
// `session_committed` payload in the competitive mode, the time
// handle_game_event keeps the calling thread (the mode read, the evidence
// read, the copy and the start of its builder) beside the least its hand-off
// does: a plain deep copy of the payload and the start of one thread that
// ends at once. Each figure and its reference are taken in turn in every
// round; the builders are waited for outside the timed span. Prints the
// medians (µs per call) and the ratio.
//
// Usage: bench_session_report [calls per round=20] [rounds=30]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/bench_sim.h"
#include "core/mode_manager.h"
#include "learn/learning.h"
#include "update/session_report.h"

using namespace tavrin;
using Clock = std::chrono::steady_clock;
namespace sr = update::session_report;
using core::Json;

namespace {

// A payload of the shape game mode commits: a frame summary, an evidence
// context, a situational block of several workloads and the actions record.
Json realistic_payload(int i) {
  Json workloads = Json::array();
  for (int w = 0; w < 6; ++w)
    workloads.push_back(Json{{"key", "w" + std::to_string(w)},
                             {"samples", 40 + w},
                             {"fps_p1", 88.5 + w},
                             {"hogs", Json::array({"discord.exe", "steam.exe", "chrome.exe"})}});
  return Json{{"game", "cs2.exe"},
              {"session_id", "bench-" + std::to_string(i)},
              {"episodes", 3},
              {"started_at", 1766900000.5},
              {"ended_at", 1766903600.25},
              {"mode", "competitive"},
              {"auto_mutations_allowed", true},
              {"suspend_list", Json::array({"discord.exe", "steam.exe", "onedrive.exe"})},
              {"actions", Json{{"suspended", Json::array({"jusched.exe", "acrotray.exe"})},
                               {"probalance_lowered", 2},
                               {"situational_applied", 1},
                               {"needs_admin_steps", Json::array({"mmcss", "timer_resolution_global"})}}},
              {"frame", Json{{"captures", 12}, {"fps_avg", 212.4}, {"fps_p1", 141.0}, {"stutter_count", 4}}},
              {"context", Json{{"executable_stamp", Json{{"size", 2}, {"mtime", 1766000000}}},
                               {"display", "2560x1440@165"}}},
              {"situational_runtime", Json{{"workloads", workloads}}},
              {"recovery_status", "Session evidence was captured before final exit recovery"}};
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 30;
  return bench::with_sim("session-report", [&](bench::BenchSim&) {
    if (!core::mode_manager::set_mode("competitive").ok) {
      std::fprintf(stderr, "session_report: the competitive mode could not be set\n");
      return 1;
    }
    (void)learn::learning::build_learning();  // the verdicts are asked of the real engine
    std::vector<double> listener_us, reference_us;
    volatile std::size_t sink = 0;
    for (int r = 0; r < rounds; ++r) {
      std::vector<Json> payloads;
      for (int i = 0; i < calls; ++i) payloads.push_back(realistic_payload(r * calls + i));

      auto t0 = Clock::now();
      for (const Json& p : payloads) sr::handle_game_event("session_committed", p);
      listener_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / calls);
      sr::wait_for_builders_for_testing();

      std::vector<std::thread> started;
      started.reserve(payloads.size());
      t0 = Clock::now();
      for (const Json& p : payloads) {
        Json copy = p;
        started.emplace_back([copy = std::move(copy), &sink] { sink = sink + copy.size(); });
      }
      reference_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / calls);
      for (std::thread& t : started) t.join();
    }
    const double l = bench::median(listener_us), ref = bench::median(reference_us);
    std::printf("listener %.1f us per call, deep copy and thread start %.1f us, ratio %.2f (target <= 3)\n",
                l, ref, ref > 0 ? l / ref : 0.0);
    return 0;
  });
}
