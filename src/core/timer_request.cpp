#include "core/timer_request.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>

#include "tavrin/platform/platform.h"
#include "tavrin/platform/timer.h"

namespace tavrin::core::timer_request {

namespace {

namespace pf = tavrin::platform;

constexpr std::size_t kOwners = 2;

// Serialises every change of wish with its native calls. Each owner's own
// timer lock is taken outside it; nothing else is taken under it.
std::mutex holder_lock;
// Each owner's wish and the held request: -1 for none. Written under the lock,
// read without it.
std::array<std::atomic<std::int64_t>, kOwners> wishes{-1, -1};
std::atomic<std::int64_t> in_force{-1};

std::optional<std::uint32_t> value_of(const std::atomic<std::int64_t>& slot) {
  const std::int64_t v = slot.load();
  if (v < 0) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

void store(std::atomic<std::int64_t>& slot, std::optional<std::uint32_t> v) {
  slot.store(v ? static_cast<std::int64_t>(*v) : -1);
}

std::atomic<std::int64_t>& slot_of(Owner owner) { return wishes[static_cast<std::size_t>(owner)]; }

// The finest (smallest) live wish.
std::optional<std::uint32_t> finest() {
  std::optional<std::uint32_t> best;
  for (const auto& w : wishes) {
    const std::optional<std::uint32_t> v = value_of(w);
    if (v && (!best || *v < *best)) best = v;
  }
  return best;
}

}  // namespace

Answer want(Owner owner, std::optional<std::uint32_t> wish) {
  std::lock_guard guard(holder_lock);
  std::atomic<std::int64_t>& mine = slot_of(owner);
  const std::optional<std::uint32_t> old = value_of(mine);
  store(mine, wish);
  const std::optional<std::uint32_t> target = finest();
  const std::optional<std::uint32_t> previous = value_of(in_force);
  Answer answer;
  if (target == previous) return answer;
  pf::Timer& timer = pf::timer();
  if (previous) {
    const pf::TimerSetAnswer released = timer.set_timer_resolution(*previous, false);
    if (released.status != pf::ntstatus::success) {
      store(mine, old);
      answer.failure = Failure::release;
      return answer;
    }
    store(in_force, std::nullopt);
    answer.current = released.current;
  }
  if (target) {
    const pf::TimerSetAnswer set = timer.set_timer_resolution(*target, true);
    if (set.status != pf::ntstatus::success) {
      store(mine, old);
      if (previous && timer.set_timer_resolution(*previous, true).status == pf::ntstatus::success)
        store(in_force, previous);
      // Nothing is in force for anyone: no owner keeps a wish Windows does not hold.
      if (!value_of(in_force))
        for (auto& w : wishes) store(w, std::nullopt);
      answer.failure = Failure::request;
      return answer;
    }
    store(in_force, target);
    answer.current = set.current;
  }
  return answer;
}

std::optional<std::uint32_t> wish(Owner owner) { return value_of(slot_of(owner)); }

std::optional<std::uint32_t> held() { return value_of(in_force); }

void reset_for_testing() {
  std::lock_guard guard(holder_lock);
  for (auto& w : wishes) store(w, std::nullopt);
  store(in_force, std::nullopt);
}

}  // namespace tavrin::core::timer_request
