// The cost of one game-watcher detection pass on a simulated PC with
// `processes` processes (default 300): passes with no game, with a watched
// game active, and with auto-detection on (every image path read), each
// beside a bare process snapshot of the same table in the same run (the two
// timed in turn, round by round), and the ratio; then a pass of a play session doing its in-game work on the
// pass's snapshot (ProBalance with per-process CPU, the stutter watch of a kernel anti-cheat session, the
// session sample with its GPU reading, and with situational recording on the
// resource-learning sample, the situational tick behind its closed gates and
// the empty probe tick); the thread CPU of a pass and its share of the high tier's governor
// cap at the 5 s base interval.
//
//   bench_game_watcher [processes]
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/game_mode_hooks.h"
#include "app/resource_learning_hooks.h"
#include "common/bench_sim.h"
#include "core/capacity.h"
#include "game/game_mode.h"
#include "learn/situational.h"
#include "observe/proc_snapshot.h"
#include "support/sim_files.h"
#include "tavrin/platform/sim/processes_control.h"

namespace {

namespace gm = tavrin::game::game_mode;
namespace sim = tavrin::platform::sim;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 41;
constexpr double kBaseIntervalS = 5.0;
constexpr double kHighTierCapDuty = 0.02;

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct Timing {
  double wall_ms = 0;
  double cpu_ms = 0;
};

// A pass and the bare snapshot timed round by round in turn, so a change in
// the host's load falls on both.
std::pair<Timing, Timing> time_pair(const std::function<void()>& pass, const std::function<void()>& bare) {
  std::vector<double> walls[2], cpus[2];
  pass();
  bare();
  for (int i = 0; i < kRounds; ++i) {
    int k = 0;
    for (const std::function<void()>* body : {&pass, &bare}) {
      const double c0 = thread_cpu_ms();
      const auto t0 = Clock::now();
      (*body)();
      walls[k].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      cpus[k].push_back(thread_cpu_ms() - c0);
      ++k;
    }
  }
  return {{tavrin::bench::median(walls[0]), tavrin::bench::median(cpus[0])},
          {tavrin::bench::median(walls[1]), tavrin::bench::median(cpus[1])}};
}

void report(const char* what, const Timing& pass, const Timing& bare) {
  const double share = (pass.cpu_ms / 1e3 / kBaseIntervalS) / kHighTierCapDuty;
  std::printf("%-28s pass %8.3f ms (cpu %8.3f ms)  bare snapshot %8.3f ms  ratio %5.2fx  cap share %5.1f%%\n",
              what, pass.wall_ms, pass.cpu_ms, bare.wall_ms,
              bare.wall_ms > 0 ? pass.wall_ms / bare.wall_ms : 0.0, share * 100.0);
}

// A learning engine that keeps nothing: the session sample's own work is
// what is timed.
class QuietLearner final : public gm::SessionLearner {
 public:
  gm::Json environment() override { return gm::Json{{"os", "bench"}}; }
  void set_game_context(const std::string&, const gm::Json&) override {}
  std::optional<gm::Json> observe_game_session(const std::string&, const gm::Json&, const gm::Json&,
                                               const gm::Json&) override {
    return std::nullopt;
  }
  std::optional<gm::Json> observe_bottleneck(const std::string&, const gm::Json&, const gm::Json&) override {
    return std::nullopt;
  }
  std::optional<gm::Json> observe_frametime(const std::string&, const gm::Json&, const gm::Json&,
                                            const gm::Json&) override {
    return std::nullopt;
  }
  std::pair<std::optional<std::string>, double> learned_bias(const std::string&) override {
    return {std::nullopt, 0.0};
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
  return tavrin::bench::with_sim("game-watcher", [&](tavrin::bench::BenchSim& s) {
    std::vector<sim::SimProcess> table;
    for (int i = 0; i < count; ++i) {
      sim::SimProcess p;
      p.name = "app" + std::to_string(i) + ".exe";
      p.image_path = "C:\\Program Files\\Vendor" + std::to_string(i % 17) + "\\" + p.name;
      table.push_back(std::move(p));
    }
    sim::add_processes(s.root(), table);
    gm::GameModeEngine engine;
    auto bare = [] { (void)tavrin::observe::proc_snapshot::snapshot(); };
    auto pass = [&] { engine.detection_pass(); };

    std::printf("bench_game_watcher: %d added processes, %d rounds (medians)\n", count, kRounds);
    const auto [none, bare1] = time_pair(pass, bare);
    report("no game active", none, bare1);

    sim::SimProcess game;
    game.name = "cs2.exe";
    game.image_path = "C:\\Games\\cs2\\cs2.exe";
    // The game's executable is on the disk, as a real one is (the session
    // reads its stamp once).
    tavrin::testing::mkdirs("C:\\Games\\cs2");
    tavrin::testing::put(game.image_path, "MZ");
    sim::add_process(s.root(), game);
    engine.detection_pass();
    if (!engine.is_game_active()) {
      std::fprintf(stderr, "bench_game_watcher: the watched game was not detected\n");
      return 1;
    }
    const auto [active, bare2] = time_pair(pass, bare);
    report("watched game active", active, bare2);

    engine.set_auto_detect(true);
    const auto [discovering, bare3] = time_pair(pass, bare);
    report("auto-detection on", discovering, bare3);
    engine.set_auto_detect(false);
    (void)engine.stop_watching();

    // A play session with its in-game work: the player allowed launch
    // changes, ProBalance is on, the learning engine is attached, and a
    // kernel anti-cheat runs, so the stutter watch samples every pass (and no
    // frame capture is permitted: no worker thread runs beside the passes).
    sim::set_loaded_drivers(s.root(), {"vgk.sys"});
    sim::SimProcess vgc;
    vgc.name = "vgc.exe";
    vgc.image_path = "C:\\Program Files\\Riot Vanguard\\vgc.exe";
    sim::add_process(s.root(), vgc);
    gm::EngineServices services;
    services.consent_allowed = [](const std::string&) { return true; };
    gm::GameModeEngine playing(std::move(services));
    playing.attach_learning(std::make_shared<QuietLearner>());
    // Situational recording is on, so each pass also hands a system sample to
    // resource learning (its saves run on their own worker).
    // The situation engine is the program's, so each session has its runtime
    // and the situational tick runs its gates (closed in this system).
    tavrin::learn::situational::SituationEngine situation_engine;
    (void)situation_engine.set_enabled(true);
    playing.attach_situational(tavrin::app::situation_learner(situation_engine));
    playing.attach_resource_learning([] { return tavrin::app::resource_learner(); });
    playing.watch_without_thread_for_testing();
    playing.detection_pass();
    if (!playing.is_game_active() || !playing.kernel_ac_session()) {
      std::fprintf(stderr, "bench_game_watcher: the kernel anti-cheat session did not begin\n");
      return 1;
    }
    auto in_game = [&] { playing.detection_pass(); };
    const auto [session, bare4] = time_pair(in_game, bare);
    report("session in-game work", session, bare4);
    (void)playing.stop_watching();
    std::printf(
        "targets: a pass with no game active <= 1.5x the bare snapshot; a pass with the session's "
        "in-game work <= 2x\n");
    return 0;
  });
}
