// Capacity profile: classifies this PC once into a tier ("minimal", "low", "mid",
// "high") from its logical processors and physical memory, and derives the knobs
// by which the system scales its own background work, benchmark lengths and probe
// sizes. Nothing here gates a feature; a weak PC gets every feature, tuned lighter.
// No operation throws; facts the system cannot report fall back to safe figures.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tavrin::core::capacity {

// What the profile reads from the machine (the platform's machine facts); every
// figure may be unknown.
struct SystemFacts {
  std::optional<int> logical_processors;
  std::optional<std::uint64_t> total_memory_bytes;
  std::optional<std::uint64_t> available_memory_bytes;
  std::optional<bool> battery_present;
  std::optional<bool> ac_online;  // the charger is plugged in
};

// Reads the facts now: GetActiveProcessorCount, GlobalMemoryStatusEx and
// GetSystemPowerStatus through the platform layer.
SystemFacts read_system_facts();

struct CapacityProfile {
  int cores = 2;        // logical processors; 2 when unknown
  double ram_gb = 8.0;  // total memory in 10^9 bytes, one decimal; 8.0 when unknown
  std::string tier;     // "minimal", "low", "mid" or "high"
};

struct GovernorBudget {
  double cap_duty = 0.0;     // hard limit of the total background duty, fraction of one core
  double target_duty = 0.0;  // the level stretching brings it back down to
};

// Classifies a set of facts (the pure rule behind profile()).
CapacityProfile classify(const SystemFacts& facts);

// The profile of this PC: computed and logged on first use, then kept for the process.
CapacityProfile profile();
// Drops the kept profile so that the next call classifies the machine again, for
// tests, which run many simulated machines in one process.
void forget_profile_for_testing();
std::string tier();
bool is_low();      // "low" or "minimal"
bool is_minimal();  // "minimal" alone

double monitor_interval_s();     // dashboard live-statistics push period
double game_watch_interval_s();  // game watcher process-list scan period
int noise_passes();              // back-to-back runs to estimate a measurement's noise floor

// Slowest allowed fastest sampling interval for `cores` logical processors.
int core_interval_floor_ms(int cores);
int core_interval_floor_for_this_pc();
// The tier's telemetry sampling period, never below this PC's floor.
int telemetry_interval_ms();

GovernorBudget governor_budget();

// A benchmark's frame or sample count scaled to the tier, never below 120.
int bench_frames(int base);

// Memory-bandwidth probe size in MB, capped by the memory free right now.
int mem_probe_mb();

bool on_battery();             // a battery is present and the charger is not plugged in
bool under_memory_pressure();  // less than 1.5 GB available right now
bool heavy_probes_ok();        // not "minimal", not on battery, no memory pressure

}  // namespace tavrin::core::capacity
