// The artwork worker on the paths that must never wait: `entry(key)` over 500
// published games (what the library route reads per game) beside a lookup
// and copy of the same blocks in a plain map; and `enqueue` of a key into a
// queue of 4000 jobs (what a launch costs) beside an insertion-ordered map's
// erase-and-append of the same key. Each figure and its reference are taken
// in turn in every round. Prints the medians and ratios.
//
// Usage: bench_art_worker [rounds=200]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "art/game_art_worker.h"
#include "common/bench_sim.h"

using namespace tavrin;
using Clock = std::chrono::steady_clock;
namespace aw = art::game_art_worker;

namespace {

double us_since(Clock::time_point t) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  return bench::with_sim("art-worker", [&](bench::BenchSim&) {
    aw::GameArtWorker worker;
    worker.configure({{"store_path", aw::StorePath(std::nullopt)}});
    std::vector<std::string> keys;
    std::unordered_map<std::string, aw::ArtBlock> plain;
    for (int i = 0; i < 500; ++i) keys.push_back("game-" + std::to_string(i));
    // A job that starts cancelled publishes the interrupted block (and goes
    // back on the queue, emptied again here).
    worker.notify_activity();
    for (const std::string& k : keys) {
      worker.run_one(aw::ArtJob{k, std::string("Runner"), std::nullopt, false});
      plain[k] = worker.entry(k);
    }
    while (worker.next_job()) {
    }
    std::list<std::string> order;
    std::unordered_map<std::string, std::list<std::string>::iterator> where;
    for (int i = 0; i < 4000; ++i) {
      const std::string k = "queued-" + std::to_string(i);
      (void)worker.enqueue(core::Json{{"key", k}, {"name", k}});
      order.push_back(k);
      where[k] = std::prev(order.end());
    }
    const core::Json again{{"key", "queued-17"}, {"name", "queued-17"}, {"exe_path", nullptr}};
    std::vector<double> entry_us, map_us, enqueue_us, ordered_us;
    std::size_t sink = 0;
    for (int r = 0; r < rounds; ++r) {
      auto t = Clock::now();
      for (const std::string& k : keys) sink += worker.entry(k).reason.size();
      entry_us.push_back(us_since(t));
      t = Clock::now();
      for (const std::string& k : keys) {
        const auto it = plain.find(k);
        const aw::ArtBlock copy = it->second;
        sink += copy.reason.size();
      }
      map_us.push_back(us_since(t));
      t = Clock::now();
      sink += worker.enqueue(again) ? 1 : 0;
      enqueue_us.push_back(us_since(t));
      t = Clock::now();
      const std::string k = "queued-17";
      order.erase(where[k]);
      order.push_back(k);
      where[k] = std::prev(order.end());
      sink += order.size();
      ordered_us.push_back(us_since(t));
    }
    const double e = bench::median(entry_us), m = bench::median(map_us);
    const double q = bench::median(enqueue_us), o = bench::median(ordered_us);
    std::printf(
        "entry over 500 games: %.1f us, plain map lookup and copy: %.1f us, ratio %.2f (target <= 2)\n", e, m,
        e / m);
    std::printf(
        "enqueue into 4000 jobs: %.2f us, ordered map erase-and-append: %.2f us, ratio %.2f (target <= 3)\n",
        q, o, q / o);
    return sink > 0 ? 0 : 1;
  });
}
