// The whole-process crash check of owned process changes: a few random seeds,
// and one seed killed at every early step in turn (the soak program in bench/
// runs thousands of seeds).
#include <gtest/gtest.h>

#include "crash/ownership_crash_driver.h"

#ifndef TAVRIN_OWNERSHIP_CRASH_CHILD
#error "TAVRIN_OWNERSHIP_CRASH_CHILD names the child program"
#endif

namespace {

TEST(OwnershipCrash, KilledProcessesLoseNoReceiptAndRecoveryLeavesNothingSuspended) {
  for (std::uint64_t seed = 1; seed <= 4; ++seed) {
    std::string why;
    EXPECT_TRUE(tavrin::crash::run_ownership_seed(TAVRIN_OWNERSHIP_CRASH_CHILD, seed, why)) << why;
  }
}

// The first ten steps of seed 2 cover a receipt's intent, its native call and
// its next phase, and the start of the next change: every kill point among
// them must be recovered.
TEST(OwnershipCrash, EveryEarlyKillPointIsRecovered) {
  for (long kill = 1; kill <= 10; ++kill) {
    std::string why;
    EXPECT_TRUE(tavrin::crash::run_ownership_seed(TAVRIN_OWNERSHIP_CRASH_CHILD, 2, why, kill)) << why;
  }
}

}  // namespace
