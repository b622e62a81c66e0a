#include "core/capacity.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "core/log_hook.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/system_info.h"

namespace tavrin::core::capacity {
namespace {

constexpr double kGB = 1e9;
constexpr double kUnknownMemoryGB = 8.0;
constexpr int kUnknownCores = 2;

struct State {
  std::mutex mutex;  // guards the first computation only
  std::atomic<const CapacityProfile*> cached{nullptr};
  // Profiles handed out stay alive for the process, so a reader never holds a dangling one
  // after the profile is forgotten.
  std::vector<std::unique_ptr<const CapacityProfile>> kept;
};

State& state() {
  static State s;
  return s;
}

SystemFacts read_facts() noexcept {
  try {
    return read_system_facts();
  } catch (...) {
    // An unreadable machine counts as one whose facts are unknown.
  }
  return {};
}

double available_gb_or_unknown() {
  auto facts = read_facts();
  if (!facts.available_memory_bytes) return kUnknownMemoryGB;
  return static_cast<double>(*facts.available_memory_bytes) / kGB;
}

const CapacityProfile& cached_profile() {
  auto& s = state();
  if (auto* p = s.cached.load(std::memory_order_acquire)) return *p;
  // Classified outside the lock; when two first callers race, the first stored profile wins
  // and both answer it.
  auto computed = std::make_unique<const CapacityProfile>(classify(read_facts()));
  const CapacityProfile* result = nullptr;
  bool first = false;
  {
    std::lock_guard lock(s.mutex);
    result = s.cached.load(std::memory_order_acquire);
    if (!result) {
      result = computed.get();
      s.kept.push_back(std::move(computed));
      s.cached.store(result, std::memory_order_release);
      first = true;
    }
  }
  if (first) {
    char line[160];
    std::snprintf(line, sizeof line, "Capacity tier: %s (%d logical cores, %.1f GB RAM)",
                  result->tier.c_str(), result->cores, result->ram_gb);
    log_hook::emit(log_hook::Level::info, "capacity", line);
  }
  return *result;
}

// The argument for this PC's tier; every tier-valued knob goes through here.
template <class T>
T by_tier(T minimal, T low, T mid, T high) {
  const std::string& t = cached_profile().tier;
  if (t == "minimal") return minimal;
  if (t == "low") return low;
  if (t == "mid") return mid;
  return high;
}

}  // namespace

SystemFacts read_system_facts() {
  auto& sys = platform::system();
  SystemFacts f;
  if (const auto n = sys.get_active_processor_count(); n > 0) f.logical_processors = static_cast<int>(n);
  if (const auto mem = sys.global_memory_status_ex(); mem.ok() && mem.value.total_phys > 0) {
    f.total_memory_bytes = mem.value.total_phys;
    f.available_memory_bytes = mem.value.avail_phys;
  }
  if (const auto power = sys.get_system_power_status(); power.ok()) {
    constexpr std::uint8_t kNoBattery = 128;
    constexpr std::uint8_t kUnknown = 255;
    const auto flag = power.value.battery_flag;
    if (flag != kUnknown) f.battery_present = (flag & kNoBattery) == 0;
    if (power.value.ac_line_status == 0) f.ac_online = false;
    if (power.value.ac_line_status == 1) f.ac_online = true;
  }
  return f;
}

void forget_profile_for_testing() {
  std::lock_guard lock(state().mutex);
  state().cached.store(nullptr, std::memory_order_release);
}

CapacityProfile classify(const SystemFacts& facts) {
  CapacityProfile p;
  p.cores =
      (facts.logical_processors && *facts.logical_processors > 0) ? *facts.logical_processors : kUnknownCores;
  const double gb =
      facts.total_memory_bytes ? static_cast<double>(*facts.total_memory_bytes) / kGB : kUnknownMemoryGB;
  p.ram_gb = std::round(gb * 10.0) / 10.0;
  // Tested in this order on the unrounded figure.
  if (p.cores <= 1 || gb < 3.0 || (p.cores <= 2 && gb < 4.0)) {
    p.tier = "minimal";
  } else if (p.cores <= 2 || gb < 4.5) {
    p.tier = "low";
  } else if (p.cores <= 4 || gb < 8.5) {
    p.tier = "mid";
  } else {
    p.tier = "high";
  }
  return p;
}

CapacityProfile profile() { return cached_profile(); }
std::string tier() { return cached_profile().tier; }
bool is_low() {
  const auto& t = cached_profile().tier;
  return t == "low" || t == "minimal";
}
bool is_minimal() { return cached_profile().tier == "minimal"; }

double monitor_interval_s() { return by_tier(5.0, 4.0, 3.0, 3.0); }
double game_watch_interval_s() { return by_tier(10.0, 8.0, 6.0, 5.0); }
int noise_passes() { return by_tier(2, 2, 2, 3); }

int core_interval_floor_ms(int cores) {
  // One sample costs about the same CPU time anywhere, so it weighs more on fewer processors.
  if (cores < 4) return 2000;
  if (cores < 8) return 1500;
  if (cores < 12) return 1000;
  return 500;
}

int core_interval_floor_for_this_pc() { return core_interval_floor_ms(cached_profile().cores); }

int telemetry_interval_ms() {
  return std::max(by_tier(2000, 1000, 500, 500), core_interval_floor_for_this_pc());
}

GovernorBudget governor_budget() {
  return is_low() ? GovernorBudget{0.05, 0.03} : GovernorBudget{0.02, 0.01};
}

int bench_frames(int base) {
  const double factor = by_tier(0.4, 0.5, 0.75, 1.0);
  // Quick on a weak machine, but never below a count that would make the result unreliable.
  const double scaled = std::trunc(static_cast<double>(base) * factor);
  return std::max(120, static_cast<int>(std::clamp(scaled, -2e9, 2e9)));
}

int mem_probe_mb() {
  const double free_gb = available_gb_or_unknown();
  if (free_gb < 1.5) return 8;
  if (free_gb < 2.0) return 16;
  if (free_gb < 4.0) return 32;
  return by_tier(16, 32, 48, 48);
}

bool on_battery() {
  auto facts = read_facts();
  return facts.battery_present.value_or(false) && facts.ac_online.has_value() && !*facts.ac_online;
}

bool under_memory_pressure() {
  auto facts = read_facts();
  return facts.available_memory_bytes && static_cast<double>(*facts.available_memory_bytes) < 1.5 * kGB;
}

bool heavy_probes_ok() { return !is_minimal() && !on_battery() && !under_memory_pressure(); }

}  // namespace tavrin::core::capacity
