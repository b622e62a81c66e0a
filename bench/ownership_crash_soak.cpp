// Soak of the whole-process crash check of owned process changes: thousands of
// seeds, each a child killed at a random step while it pauses and changes
// simulated processes, a fresh process recovering and a last one confirming.
//
//   bench_ownership_crash_soak <child program> [seeds] [first seed]
//
// The child is the ownership_crash_child program of the test build. The last
// line gives the seeds run, the receipts lost and the processes left
// suspended; every seed that broke a promise is named on its own line, and the
// program then exits 1.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../tests/crash/ownership_crash_driver.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <ownership_crash_child> [seeds=1000] [first=1]\n", argv[0]);
    return 2;
  }
  const std::uint64_t seeds = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000;
  const std::uint64_t first = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1;
  tavrin::crash::OwnershipTally tally;
  std::uint64_t run = 0;
  int rc = 0;
  for (std::uint64_t seed = first; seed < first + seeds; ++seed) {
    std::string why;
    ++run;
    if (!tavrin::crash::run_ownership_seed(argv[1], seed, why, std::nullopt, true, &tally)) {
      std::fprintf(stderr, "FAILED %s\n", why.c_str());
      rc = 1;
    }
    if (run % 100 == 0) std::fprintf(stderr, "%llu seeds passed\n", static_cast<unsigned long long>(run));
  }
  std::printf("seeds %llu, lost receipts %llu, left suspended %llu\n", static_cast<unsigned long long>(run),
              static_cast<unsigned long long>(tally.lost_receipts),
              static_cast<unsigned long long>(tally.left_suspended));
  return rc;
}
