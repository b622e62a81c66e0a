// The hardware sensor readers: the CPU statistics record, the CPU temperature
// entry points and the board thermal-zone diagnostic.
//
// - Every reader returns a real measurement or an absent value with a stated
//   reason; never 0, a default or a threshold in the place of a value it did
//   not measure.
// - A value never seen to change is not taken for a live measurement: a board
//   thermal zone that always reports the same number is a board constant, and a
//   processor clock that never moves is the nominal clock (`freq_is_live`).
// - A board thermal zone is never the CPU temperature. That comes only from the
//   CPU temperature service (cpu_temperature); the zone diagnostic is a
//   separate reading nothing else calls.
//
// Loading the module starts no thread, opens no query and reads no sensor.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json_text.h"
#include "observe/cpu_temperature.h"

namespace tavrin::observe::hardware_sensors {

using core::Json;
using cpu_temperature::CpuTemperatureReading;

inline constexpr int LIVE_MIN_SAMPLES = 8;      // observations before a zone may be called constant
inline constexpr double LIVE_MIN_SPAN_S = 3.0;  // the time those observations must span
inline constexpr int QUALIFY_SAMPLES = 8;       // defaults of qualify_cpu_temp_sensor, which ignores them
inline constexpr double QUALIFY_INTERVAL_S = 0.5;
inline constexpr double PLAUSIBLE_MIN_C = 1.0;
inline constexpr double PLAUSIBLE_MAX_C = 125.0;
inline constexpr const char* PDH_ZONE_COUNTER = "\\Thermal Zone Information(*)\\High Precision Temperature";
inline constexpr std::uint32_t PDH_FMT_DOUBLE = 0x200;

// The reading of the CPU temperature service, passed on unchanged: memory
// only, at most one background refresh scheduled; never a thermal zone.
CpuTemperatureReading read_cpu_temp_detail();
// Its `c`: degrees Celsius, or nothing (never "cool").
std::optional<double> read_cpu_temp();
// read_cpu_temp_detail(); the arguments are accepted and ignored.
CpuTemperatureReading qualify_cpu_temp_sensor(int samples = QUALIFY_SAMPLES,
                                              double interval_s = QUALIFY_INTERVAL_S);

// {usage_pct, per_core_pct, freq_mhz, freq_max_mhz, freq_is_live, cores_phys,
// cores_logic, temp_c, temp_available, temp_reason, temp_source}. Processor
// use is over the interval since the previous call in this process; the first
// call has none behind it and answers null for both. Throws when the processor
// times or counts cannot be read (a frequency that cannot is only absent).
Json read_cpu_stats();

// The board thermal-zone diagnostic: {available, c, source, zones, reason}.
Json read_thermal_zone_detail();

// Clears the zone witness, so the evidence starts afresh.
void reset_cpu_temp_witness();

// Clears everything the module keeps for the process (PDH query, witnesses,
// the CPU-use interval), for tests that run many machines in one process.
void reset_for_testing();

}  // namespace tavrin::observe::hardware_sensors
