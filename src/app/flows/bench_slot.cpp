#include "app/flows/bench_slot.h"

namespace tavrin::app::bench_slot {

BenchSlot& bench_active() {
  static BenchSlot slot;
  return slot;
}

std::mutex& bench_slot_lock() {
  static std::mutex lock;
  return lock;
}

bool slot_active() {
  std::lock_guard guard(bench_slot_lock());
  return bench_active().active;
}

}  // namespace tavrin::app::bench_slot
