// Soak of the whole-process crash check of the change journal: thousands of
// seeds, each a child killed at a random step and a fresh process restoring.
//
//   bench_journal_crash_soak <child program> [seeds] [first seed] [batch]
//
// `batch` is "journal" (the default: the journal's own batch of registry
// values and services), "os" (the OS tweaks module applied and restored) or
// "game" (game mode's MMCSS profile, system-wide timer switch and
// launch-smoothness settings applied, then the start-up recovery) or
// "modules" (the OS tweaks, power, input and storage modules applied and
// restored, every third seed by several clients at once; every fourth
// sequential seed is killed inside a verified write, after it made a key) or
// "everything" (every owning module applied, the GPU module and NVIDIA's
// Power management mode among them, a game played on top with game mode's
// launch and, for odd seeds, exit sequence killed at a random step, then the
// uninstaller's restore everything killed at a random step (a driver setting's
// write and save among them), a fresh one finishing it) or "sentinel" (the
// auto-restorer heals a TdrDelay drift and is killed at a random durable step:
// the receipt, the write, the ledger or the feed; the value must be the
// drifted one with no pending receipt or carry a receipt whose prior is the
// drifted value, and a fresh restore everything puts the drifted value back).
// The child is the journal_crash_child program of the test build. Exits 1 at
// the first seed whose machine did not come back to stock or lost a receipt.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../tests/crash/everything_crash_driver.h"
#include "../tests/crash/game_crash_driver.h"
#include "../tests/crash/journal_crash_driver.h"
#include "../tests/crash/module_crash_driver.h"
#include "../tests/crash/sentinel_crash_driver.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: %s <journal_crash_child> [seeds=1000] [first=1] "
                 "[journal|os|game|modules|everything|sentinel]\n",
                 argv[0]);
    return 2;
  }
  const std::uint64_t seeds = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000;
  const std::uint64_t first = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1;
  const std::string batch = argc > 4 ? argv[4] : "journal";
  if (batch != "journal" && batch != "os" && batch != "game" && batch != "modules" && batch != "everything" &&
      batch != "sentinel") {
    std::fprintf(stderr, "unknown batch %s (journal, os, game, modules, everything or sentinel)\n",
                 batch.c_str());
    return 2;
  }
  for (std::uint64_t seed = first; seed < first + seeds; ++seed) {
    std::string why;
    const bool ok = batch == "os"     ? tavrin::crash::run_module_seed(argv[1], seed, why, std::nullopt, true)
                    : batch == "game" ? tavrin::crash::run_game_seed(argv[1], seed, why, std::nullopt, true)
                    : batch == "modules"
                        ? tavrin::crash::run_modules_seed(argv[1], seed, why, std::nullopt, true)
                    : batch == "everything" ? tavrin::crash::run_everything_seed(argv[1], seed, why, {}, true)
                    : batch == "sentinel"
                        ? tavrin::crash::run_sentinel_seed(argv[1], seed, why, std::nullopt, true)
                        : tavrin::crash::run_seed(argv[1], seed, why, std::optional<std::string>(), true);
    if (!ok) {
      std::fprintf(stderr, "FAILED %s\n", why.c_str());
      return 1;
    }
    if ((seed - first + 1) % 100 == 0)
      std::fprintf(stderr, "%llu seeds passed\n", static_cast<unsigned long long>(seed - first + 1));
  }
  std::printf("%llu seeds passed\n", static_cast<unsigned long long>(seeds));
  return 0;
}
