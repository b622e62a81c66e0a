// The benchmark slot: whether a benchmark flow holds it now. The pause
// countdown of the process-control routes reads `active` under the slot's
// lock; the claims and the release of the slot belong to the benchmark flows.
// Lock order: the pause countdown's lock first, then this one.
#pragma once

#include <mutex>

namespace tavrin::app::bench_slot {

struct BenchSlot {
  bool active = false;
};

// The one slot of the process and its lock.
BenchSlot& bench_active();
std::mutex& bench_slot_lock();

// `active` read under the slot's lock.
bool slot_active();

}  // namespace tavrin::app::bench_slot
