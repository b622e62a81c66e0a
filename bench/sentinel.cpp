// The sentinel on a stock simulated PC, each part beside a reference taken in
// turns with it in the same run:
//
// - one watcher pass (the mode guard, the settings scan, the drift check and
//   the pass's accounting) beside a bare tweak_scan::scan() (target <= 1.5x);
// - one journaled registry change with the sentinel's hooks installed (the
//   write hold, the adoption scan and the baseline save) beside the same
//   change with no hooks installed (target <= 2.5x);
// - the thread CPU of one pass beside the pass budget (100 ms);
// - one heal of the auto-restorer (a drift payload through the admission, the
//   two live reads, the journaled write, the ledger's protected save and the
//   feed's saves, to the annotated alert) beside one journaled change of the
//   same value with no sentinel in the run (target <= 4x).
//
// Usage: bench_sentinel [passes=100] [changes=100]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/bench_sim.h"
#include "core/change_journal.h"
#include "core/changegate.h"
#include "core/mode_manager.h"
#include "core/registry_value.h"
#include "core/thread_cpu.h"
#include "optimize/tweak_scan.h"
#include "protect/sentinel.h"
#include "protect/sentinel_restore.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/sim/registry_control.h"

using namespace tavrin;
using Clock = std::chrono::steady_clock;
namespace cj = core::change_journal;
namespace sentinel = protect::sentinel;

namespace {

constexpr const char* kGraphics = "SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers";

bool bench_not_closing() { return false; }
bool bench_service_on() { return true; }

double us_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// One journaled change of TdrDelay to `value`, timed; the restore after it is not.
double timed_change(std::uint64_t value) {
  cj::Journal journal("advanced", cj::registry_resources(
                                      {{"tdr", {platform::RootKey::local_machine, kGraphics, "TdrDelay"}}}));
  const auto t0 = Clock::now();
  const bool ok = journal.change("tdr", cj::registry_target(core::RegistryValue(value))).ok;
  const double us = us_since(t0);
  if (!ok || !journal.restore().ok) throw std::runtime_error("the journaled change did not land");
  return us;
}

}  // namespace

int main(int argc, char** argv) {
  const int passes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
  const int changes = argc > 2 ? std::max(1, std::atoi(argv[2])) : 100;
  return bench::with_sim("sentinel", [&](bench::BenchSim& sim) {
    platform::sim::RegistryControl(sim.root())
        .poke(platform::RootKey::local_machine, kGraphics, "TdrDelay", platform::reg::dword_value(2));
    if (!core::mode_manager::set_mode("sentinel").ok) {
      std::fprintf(stderr, "sentinel: the mode could not be set\n");
      return 1;
    }
    sentinel::SentinelEngine engine;
    const core::Json captured = engine.capture_baseline(sentinel::REASON_ENTERED);
    if (!captured.value("ok", false)) {
      std::fprintf(stderr, "sentinel: no baseline: %s\n", captured.dump().c_str());
      return 1;
    }

    // The watcher's pass beside a bare scan, in turns.
    (void)optimize::tweak_scan::scan();  // warm the sim's state documents
    std::vector<double> pass_us, scan_us, pass_cpu_ms;
    std::size_t rows = 0;
    for (int i = 0; i < passes; ++i) {
      const double cpu0 = core::thread_cpu_seconds();
      auto t0 = Clock::now();
      engine.tick();
      pass_us.push_back(us_since(t0));
      pass_cpu_ms.push_back((core::thread_cpu_seconds() - cpu0) * 1e3);
      t0 = Clock::now();
      rows = optimize::tweak_scan::scan().settings.size();
      scan_us.push_back(us_since(t0));
    }
    const core::Json status = engine.status();
    if (status.value("drift_count", 0) != 0) std::fprintf(stderr, "sentinel: a stock PC drifted\n");

    // One journaled change with the hooks installed beside the same with none.
    std::vector<double> hooked_us, bare_us;
    cj::SentinelScopes* previous = cj::install_sentinel_scopes(nullptr);
    for (int i = 0; i < changes; ++i) {
      const std::uint64_t value = 10 + static_cast<std::uint64_t>(i % 5);
      cj::install_sentinel_scopes(&engine);
      hooked_us.push_back(timed_change(value));
      cj::install_sentinel_scopes(nullptr);
      bare_us.push_back(timed_change(value));
    }
    cj::install_sentinel_scopes(previous);

    // One heal beside one journaled change of the same value, in turns.
    core::changegate::register_answer(core::changegate::Answer::is_closing, &bench_not_closing);
    core::changegate::register_answer(core::changegate::Answer::service_active, &bench_service_on);
    sentinel::SentinelEngine& watched = sentinel::build_engine();
    if (!watched.capture_baseline(sentinel::REASON_ENTERED).value("ok", false)) {
      std::fprintf(stderr, "sentinel: no baseline for the heal\n");
      return 1;
    }
    std::vector<core::Json> delivered;
    watched.on_drift("bench", [&](const core::Json& alert) { delivered.push_back(alert); });
    protect::sentinel_restore::SentinelRestorer& restorer = protect::sentinel_restore::build_restorer();
    restorer.set_closing_probe([] { return false; });
    std::vector<double> heal_us, plain_us;
    for (int i = 0; i < changes; ++i) {
      const std::uint64_t value = 20 + static_cast<std::uint64_t>(i);
      delivered.clear();
      platform::sim::RegistryControl(sim.root())
          .poke(platform::RootKey::local_machine, kGraphics, "TdrDelay",
                platform::reg::dword_value(static_cast<std::uint32_t>(value)));
      watched.check_drift(sentinel::scan_rows());
      if (delivered.size() != 1) throw std::runtime_error("the drift was not alerted");
      auto t0 = Clock::now();
      const core::Json healed = restorer.restore_one(delivered[0]);
      heal_us.push_back(us_since(t0));
      if (healed.value("code", "") != "applied")
        throw std::runtime_error("the heal did not land: " + healed.dump());
      plain_us.push_back(timed_change(value));
    }

    const double pass = bench::median(pass_us), scan = bench::median(scan_us);
    const double hooked = bench::median(hooked_us), bare = bench::median(bare_us);
    const double heal = bench::median(heal_us), plain = bench::median(plain_us);
    const double cpu = bench::median(pass_cpu_ms);
    const double cpu_max = *std::max_element(pass_cpu_ms.begin(), pass_cpu_ms.end());
    std::printf("watcher pass over %zu rows (median of %d)      %9.1f us\n", rows, passes, pass);
    std::printf("bare tweak_scan::scan() (median)              %9.1f us\n", scan);
    std::printf("ratio pass / bare scan                        %9.2fx  (target <= 1.5x)\n",
                scan > 0 ? pass / scan : 0.0);
    std::printf("journaled change, hooks installed (median of %d) %9.1f us\n", changes, hooked);
    std::printf("journaled change, no hooks (median)           %9.1f us\n", bare);
    std::printf("ratio hooked / no hooks                       %9.2fx  (target <= 2.5x)\n",
                bare > 0 ? hooked / bare : 0.0);
    std::printf("pass thread CPU (median, max)                 %9.2f ms, %.2f ms  (budget %.0f ms)\n", cpu,
                cpu_max, sentinel::TICK_CPU_BUDGET_S * 1e3);
    std::printf("auto-restorer heal (median of %d)              %9.1f us\n", changes, heal);
    std::printf("journaled change, no sentinel (median)        %9.1f us\n", plain);
    std::printf("ratio heal / journaled change                 %9.2fx  (target <= 4x)\n",
                plain > 0 ? heal / plain : 0.0);
    return 0;
  });
}
