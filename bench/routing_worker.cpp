// The routing recovery worker's cost while it watches a tunnel, on the
// simulated PC with the program installed. One watch tick (the mutation lock,
// the record read and validated against the last accepted one, the clocks,
// the owner check, the stop rules, and the pulse written once a second of
// ticks) beside a bare protected read and parse of the same record through
// the same file layer, taken in turn each round on the sim's manual clock:
// their medians and ratio. Then the worker itself, run on the real clock for
// `seconds` while its owner lives, and its CPU time as a share of one core.
//
// Usage: bench_routing_worker [rounds=150] [seconds=60]
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/bench_sim.h"
#include "core/protected_files.h"
#include "net/routing_recovery.h"
#include "net/routing_recovery_records.h"
#include "support/routing_installed.h"
#include "tavrin/platform/sim/processes_control.h"
#include "tavrin/platform/sim/time_control.h"

using namespace tavrin;
using Clock = std::chrono::steady_clock;
namespace rt = net::routing;
namespace tr = testing_routing;

namespace {

double us_since(Clock::time_point t) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t).count();
}

// The real platform with the tunnel's removal and orphan proofs answered
// here: the watch is what is measured, not WireGuard's stand-ins.
class BenchPlatform : public rt::WindowsPlatform {
 public:
  bool remove_owned(const core::Json& intent) override {
    (void)owned(intent);
    return true;
  }
  bool no_orphans() override { return true; }
};

double thread_cpu_seconds(std::thread& t) {
  clockid_t id;
  timespec ts{};
  if (pthread_getcpuclockid(t.native_handle(), &id) != 0 || clock_gettime(id, &ts) != 0) return -1;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 150;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
  if (rounds < 1 || rounds > 190 || seconds < 1) {
    std::fprintf(stderr, "usage: bench_routing_worker [rounds=150, at most 190] [seconds=60]\n");
    return 2;
  }
  return bench::with_sim("routing-worker", [&](bench::BenchSim& sim) {
    const std::string sid = core::protected_files::current_sid();
    const std::string folder = tr::install_for_routing(sim.root(), sid, tr::kNow);
    const std::string intent_path = folder + "\\" + std::string(rt::INTENT_FILE);
    platform::sim::SimProcess owner_process;
    owner_process.name = "tavrin.exe";
    owner_process.creation_ticks = 133'500'000'000'000'000ull;
    const std::uint32_t owner = platform::sim::add_process(sim.root(), owner_process);
    BenchPlatform p;
    p.validate_runtime();
    p.write_record(tr::owned_intent_of(sid, owner, "133500000000000000"));

    // The watch's tick, as the worker takes it (its deadline is 100 s of
    // ticks away, so every round stays within it).
    core::Json accepted = rt::record(p.read_record());
    platform::ProcessHandle parent = p.open_parent(accepted);
    std::optional<double> previous_wall;
    std::optional<std::int64_t> last_pulse;
    std::vector<double> tick_us, quiet_us, pulse_us, read_us;
    std::size_t sink = 0;
    for (int r = 0; r < rounds; ++r) {
      platform::sim::clock_control().advance(std::chrono::milliseconds(500));
      auto t = Clock::now();
      bool pulsed = false;
      {
        rt::MutationLock lock = p.mutation_lock();
        const core::Json next = rt::record(p.read_record(), &accepted);
        const auto [wall, tick] = p.clocks();
        const bool alive = p.parent_alive(parent);
        sink += rt::must_stop(accepted, wall, tick, alive, previous_wall) ||
                        rt::must_stop(next, wall, tick, alive, previous_wall)
                    ? 1
                    : 0;
        accepted = next;
        if (!last_pulse || tick - *last_pulse >= static_cast<std::int64_t>(rt::PULSE_SECONDS * 1000)) {
          p.write_pulse(accepted, false);
          last_pulse = tick;
          pulsed = true;
        }
        previous_wall = wall;
      }
      tick_us.push_back(us_since(t));
      (pulsed ? pulse_us : quiet_us).push_back(tick_us.back());
      t = Clock::now();
      sink += rt::protected_read(intent_path).size();
      read_us.push_back(us_since(t));
    }
    p.close_parent(parent);
    const double tick = bench::median(tick_us), read = bench::median(read_us);
    std::printf(
        "watch tick (lock, record, clocks, owner, pulse every second): median %.1f us over %d ticks\n", tick,
        rounds);
    std::printf("  of them without a pulse: median %.1f us; with the pulse written: median %.1f us\n",
                bench::median(quiet_us), bench::median(pulse_us));
    std::printf("bare protected read and parse of the record:               median %.1f us\n", read);
    std::printf("ratio %.2fx (target <= 3x)\n", read > 0 ? tick / read : 0.0);

    // The worker itself on the real clock, its owner alive throughout.
    platform::sim::clock_control().set_manual(false);
    platform::sim::clock_control().set_wall_ns(static_cast<std::int64_t>(tr::kNow * 1e9));
    p.write_record(tr::owned_intent_of(sid, owner, "133500000000000000"));
    std::atomic<int> code{-1};
    std::thread worker([&] { code = rt::run_worker({"tavrin.exe", std::string(rt::WORKER_FLAG)}, &p); });
    const auto started = Clock::now();
    const double cpu_start = thread_cpu_seconds(worker);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double cpu = thread_cpu_seconds(worker) - cpu_start;
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    const bool watching = code < 0;
    (void)platform::sim::end_process(sim.root(), owner);
    worker.join();
    std::printf("worker CPU over %.0f s of ticks: %.3f %% of one core (target <= 0.5 %%)%s\n", elapsed,
                100.0 * cpu / elapsed, watching ? "" : " -- the worker ended early");
    std::printf("(exit %d, %zu)\n", code.load(), sink);
    return watching ? 0 : 1;
  });
}
