// The creation time the process tests give the processes they start on the
// simulated PC (FILETIME ticks: 2024-01-01 00:00:00 UTC), so exact identities
// built by hand match what the live identity reads.
#pragma once

#include <cstdint>

namespace tavrin::testing {

inline constexpr std::uint64_t kProcessCreatedTicks = 133485408000000000ULL;

}  // namespace tavrin::testing
