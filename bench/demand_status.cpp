// The cost of the game mode engine's demand panel read, in a play session
// with situational recording on and resource learning feeding it: reads with
// unchanged inputs (the cache answers a copy) and reads whose inputs change
// every time (a recomposition), each beside a plain copy of the same record
// timed round by round in the same run, and the ratios.
//
//   bench_demand_status [reads per round=2000]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "common/bench_sim.h"
#include "game/game_mode.h"
#include "support/fake_resource_learner.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"

namespace {

namespace gm = tavrin::game::game_mode;
using Clock = std::chrono::steady_clock;
using tavrin::core::Json;

constexpr int kRounds = 31;

// Medians of `a` and `b` (nanoseconds per call), timed in turn each round.
std::pair<double, double> time_pair(int reads, const std::function<void()>& a,
                                    const std::function<void()>& b) {
  std::vector<double> ta, tb;
  for (int r = 0; r < kRounds; ++r) {
    for (auto [body, out] : {std::pair{&a, &ta}, std::pair{&b, &tb}}) {
      const auto t0 = Clock::now();
      for (int i = 0; i < reads; ++i) (*body)();
      out->push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / reads);
    }
  }
  return {tavrin::bench::median(ta), tavrin::bench::median(tb)};
}

}  // namespace

int main(int argc, char** argv) {
  const int reads = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  return tavrin::bench::with_sim("demand-status", [&](tavrin::bench::BenchSim&) {
    auto situ = std::make_shared<tavrin::testing::FakeSituation>(true);
    auto learner = std::make_shared<tavrin::testing::FakeResourceLearner>();
    gm::GameModeEngine engine;
    engine.attach_situational(situ);
    engine.attach_resource_learning([learner] { return learner; });
    engine.set_session_for_testing(4242, "cs2.exe", "0123456789abcdef0123456789abcdef");
    engine.set_session_process_for_testing(4242, 1'700'000'000.0, 133'000'000'000'000'000);
    engine.set_running_game_count_for_testing(1);
    (void)engine.resource_learning_status();  // makes the learner
    const double now = static_cast<double>(tavrin::platform::clock().wall_ns()) / 1e9;
    Json live{{"resource_revision", 1},
              {"resource_game", "cs2.exe"},
              {"resource_session", "0123456789abcdef0123456789abcdef"},
              {"resource_state", "monitoring"},
              {"observed_at", now},
              {"window_start", now - 30.0},
              {"coverage", {"cpu", "memory", "gpu_3d_engine"}},
              {"pressure", Json::array()}};
    learner->set_live(live);

    Json sink;
    const Json record = engine.demand_status();
    auto read = [&] { sink = engine.demand_status(); };
    auto copy = [&] { sink = record; };
    std::printf("bench_demand_status: %d reads per round, %d rounds (medians, ns per read)\n", reads,
                kRounds);
    const auto [unchanged, copy1] = time_pair(reads, read, copy);
    std::printf("%-24s read %9.1f ns  copy %9.1f ns  ratio %6.2fx\n", "unchanged inputs", unchanged, copy1,
                copy1 > 0 ? unchanged / copy1 : 0.0);

    // Every read sees a new live revision of resource learning: a new key.
    std::uint64_t revision = 1;
    auto changing = [&] {
      live["resource_revision"] = ++revision;
      learner->set_live(live);
      sink = engine.demand_status();
    };
    auto copy_changing = [&] {
      live["resource_revision"] = ++revision;
      learner->set_live(live);
      sink = record;
    };
    const auto [recomposed, copy2] = time_pair(reads, changing, copy_changing);
    std::printf("%-24s read %9.1f ns  copy %9.1f ns  ratio %6.2fx\n", "inputs change every read", recomposed,
                copy2, copy2 > 0 ? recomposed / copy2 : 0.0);
    std::printf("targets: an unchanged read <= 2x the copy; a recomposition <= 20x\n");
    return sink.is_object() ? 0 : 1;
  });
}
