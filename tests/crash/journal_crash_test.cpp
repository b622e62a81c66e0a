// The whole-process crash check: a few random seeds, and one seed killed at
// every step in turn (the soak program in bench/ runs thousands of seeds).
#include <gtest/gtest.h>

#include "crash/everything_crash_driver.h"
#include "crash/game_crash_driver.h"
#include "crash/journal_crash_driver.h"
#include "crash/module_crash_driver.h"
#include "crash/sentinel_crash_driver.h"

#ifndef TAVRIN_JOURNAL_CRASH_CHILD
#error "TAVRIN_JOURNAL_CRASH_CHILD names the child program"
#endif

namespace {

TEST(JournalCrash, KilledProcessesLoseNoReceiptAndRestoreToStock) {
  for (std::uint64_t seed = 1; seed <= 4; ++seed) {
    std::string why;
    EXPECT_TRUE(tavrin::crash::run_seed(TAVRIN_JOURNAL_CRASH_CHILD, seed, why)) << why;
  }
}

// Seed 5 changes several settings twice; its steps 20 to 28 are the second
// change of a service's start type and the changes around it, so a kill
// between an intent's save and its write meets a row that already owns a
// change. Every one of those kill points must restore to stock.
TEST(JournalCrash, EveryKillPointAroundARepeatedChangeRestoresToStock) {
  for (long kill = 20; kill <= 28; ++kill) {
    std::string why;
    EXPECT_TRUE(tavrin::crash::run_seed(TAVRIN_JOURNAL_CRASH_CHILD, 5, why, kill)) << why;
  }
}

// The OS tweaks module: a child applying the defaults (odd seeds: all twelve
// tweaks) is killed at a random step; a fresh process restores through the
// module, and the registry, services, boot store and hibernation are stock.
TEST(JournalCrash, AKilledModuleApplyRestoresToStock) {
  for (std::uint64_t seed = 1; seed <= 3; ++seed) {
    std::string why;
    EXPECT_TRUE(tavrin::crash::run_module_seed(TAVRIN_JOURNAL_CRASH_CHILD, seed, why)) << why;
  }
}

// Game mode's owners: a child applying the MMCSS profile, the system-wide
// timer switch and the launch-smoothness settings is killed at a random step;
// a fresh process's start-up recovery and stale check put every value back.
TEST(JournalCrash, AKilledGameLaunchIsPutBackByTheNextStart) {
  for (std::uint64_t seed = 1; seed <= 4; ++seed) {
    std::string why;
    EXPECT_TRUE(tavrin::crash::run_game_seed(TAVRIN_JOURNAL_CRASH_CHILD, seed, why)) << why;
  }
}

// A child killed inside a verified write, after its create call made the key
// and before the value was set, leaves an empty key: the restore of the fresh
// process removes it with the row, and the registry is stock.
TEST(JournalCrash, AKillAfterAWriteMadeItsKeyLeavesNoEmptyKey) {
  int seeds = 0;
  for (std::uint64_t seed = 1; seed <= 40 && seeds < 3; ++seed) {
    bool makes_key = false;
    for (const auto& [key, target] : tavrin::crash::batch(seed))
      makes_key = makes_key || key == "registry:created";
    if (!makes_key) continue;
    ++seeds;
    for (const char* kill : {"k1", "k2"}) {
      std::string why;
      EXPECT_TRUE(
          tavrin::crash::run_seed(TAVRIN_JOURNAL_CRASH_CHILD, seed, why, std::optional<std::string>(kill)))
          << kill << ": " << why;
    }
  }
  EXPECT_EQ(seeds, 3);
}

// The OS tweaks, power, input and storage modules: seed 1 dies just after a
// verified write made its key, seed 2 at a step of a sequential apply, seed 3
// while several clients apply and restore the modules at once. A fresh process
// restores; the PC equals a fresh one.
TEST(JournalCrash, KilledOwningModulesRestoreThePcToStock) {
  for (std::uint64_t seed = 1; seed <= 3; ++seed) {
    std::string why;
    EXPECT_TRUE(tavrin::crash::run_modules_seed(TAVRIN_JOURNAL_CRASH_CHILD, seed, why)) << why;
  }
}

// The uninstaller's restore everything over every owning module and a game
// whose launch (and, for odd seeds, exit) sequence of game mode was killed at
// a random step, itself killed at a random step of its replay: every changed
// setting keeps its receipt, a fresh run puts the PC back to stock without
// exiting 3, and after the machine's restart a run has nothing to restore.
TEST(JournalCrash, AKilledRestoreEverythingLosesNothingAndFinishesOnTheNextRun) {
  for (std::uint64_t seed = 1; seed <= 2; ++seed) {
    std::string why;
    EXPECT_TRUE(tavrin::crash::run_everything_seed(TAVRIN_JOURNAL_CRASH_CHILD, seed, why)) << why;
  }
}

// One restore killed at each durable step of its own in turn: just before and
// just after the restart record's commit, just before and just after NVIDIA's
// setting is written back and saved, at the power record's commit right after
// the plan copy was deleted, between a startup value written back and
// its switched-off copy deleted, and at a Startup-folder file renamed back.
// Each rerun goes on where the last one died; the last one finishes with
// nothing taken for another program's change, and nothing is put back twice.
TEST(JournalCrash, ARestoreEverythingKilledAtEachDurableStepFinishesOnce) {
  std::string why;
  EXPECT_TRUE(tavrin::crash::run_everything_seed(
      TAVRIN_JOURNAL_CRASH_CHILD, 3, why,
      {"intent:1", "intent:2", "driver:1", "driver:2", "plan:1", "runwrite:2", "rename:1"}))
      << why;
}

// The auto-restorer's heal of a drift, killed at a random step (a few seeds)
// and at every step of one seed's heal in turn: the value is the drifted one
// with no pending receipt or carries a receipt whose prior is the drifted
// value, and restore everything puts the drifted value back.
TEST(JournalCrash, AKilledHealKeepsItsReceiptAndRestoreEverythingUndoesIt) {
  for (std::uint64_t seed = 1; seed <= 3; ++seed) {
    std::string why;
    EXPECT_TRUE(tavrin::crash::run_sentinel_seed(TAVRIN_JOURNAL_CRASH_CHILD, seed, why)) << why;
  }
  for (long kill = 1; kill <= 31; ++kill) {
    std::string why;
    EXPECT_TRUE(tavrin::crash::run_sentinel_seed(TAVRIN_JOURNAL_CRASH_CHILD, 4, why, kill)) << why;
  }
}

}  // namespace
