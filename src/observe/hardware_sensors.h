// The hardware sensor readers: the CPU statistics record, the CPU temperature
// entry points and the board thermal-zone diagnostic; the GPU statistics of
// the WMI performance classes, every physical drive's identity and
// temperature (the storage property query, completed from WMI), the memory
// totals and modules, the whole sensor snapshot and the capability probe.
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
// - The GPU statistics never carry a GPU temperature (WMI has none), and a
//   drive temperature is only ever a live sensor value, never the drive's
//   warning or critical threshold.
//
// Loading the module starts no thread, opens no query and reads no sensor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_text.h"
#include "observe/cpu_temperature.h"
#include "tavrin/platform/devices.h"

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

// {available, reason, name, driver_ver, usage_3d_pct, usage_copy_pct,
// vram_used_mb, vram_total_mb, temp_c (always null), temp_reason}. A success
// is kept for 1.0 s; a failure is never kept. Every answer is a copy.
Json read_gpu_stats();

// {available, c, reason}: the highest plausible (above 0, below 120 degrees
// Celsius) live sensor of \\.\PhysicalDrive{drive_index}, or a reason.
Json read_disk_temperature_detail(int drive_index = 0);
std::optional<double> read_disk_temperature(int drive_index = 0);

// The drive record {drive_index, model, serial, firmware, bus_type,
// removable, temp_c, temp_reason, size_gb (null here), source
// "deviceiocontrol"}, or {error} when the drive cannot be read.
Json read_disk_smart(int drive_index = 0);

// Every physical drive: drives 0 to 7 read natively with their sizes and
// empty texts from WMI, then each drive only WMI lists (source "wmi"), in
// index order. Every record has the same ten keys.
Json read_all_drives();

// {total_gb, used_gb, available_gb, percent, sticks, sticks_available,
// sticks_reason}.
Json read_ram_info();

// {cpu, gpu, ram, drives}, read in that order. A processor reading that
// fails goes to the caller.
Json full_sensor_snapshot();

// Which sources read here: {cpu_stats, cpu_temp, gpu_stats, ram_info, drives,
// disk_temp} each {available, reason, probe_ms}, and _summary {available,
// unavailable, probed_at}. Probed once and kept; later calls show the live CPU
// temperature availability.
Json capabilities(bool refresh = false, bool qualify_temp = true);

// The drives' answers as the readers above parse them, without the device
// calls: the bytes are the driver's, so neither reads outside them.
struct DeviceDescriptor {
  std::string vendor, product, revision, serial;  // trimmed ASCII, "?" for other bytes
  std::string bus_type;                           // "NVMe", "SATA", ... or "Type <n>"
  bool removable = false;
};
// The size to ask for the whole STORAGE_DEVICE_DESCRIPTOR, from the first 8
// bytes of one: its own Size, at least DESCRIPTOR_MIN_QUERY and at most
// DESCRIPTOR_MAX_QUERY (a real one holds a few hundred bytes; a driver that
// claims gigabytes gets no buffer that size).
inline constexpr std::uint32_t DESCRIPTOR_MIN_QUERY = 512;
inline constexpr std::uint32_t DESCRIPTOR_MAX_QUERY = 64 * 1024;
std::uint32_t device_descriptor_size(const std::vector<std::uint8_t>& header);
// A STORAGE_DEVICE_DESCRIPTOR answer to a query of `asked` bytes (texts past
// `asked` are not read); nothing when it is shorter than the fixed part.
std::optional<DeviceDescriptor> parse_device_descriptor(const std::vector<std::uint8_t>& answer,
                                                        std::uint32_t asked);
// A STORAGE_TEMPERATURE_DATA_DESCRIPTOR answer of drive `drive_index`, as
// read_disk_temperature_detail answers it: {available, c, reason}.
Json parse_temperature_descriptor(const std::vector<std::uint8_t>& answer, int drive_index);

// \\.\PhysicalDrive{drive_index} opened with access 0 (enough for the
// property queries, without elevation), else with GENERIC_READ; nothing when
// neither opens.
std::optional<platform::DeviceHandle> open_drive_handle(int drive_index);

// Clears the zone witness, so the evidence starts afresh.
void reset_cpu_temp_witness();

// Clears everything the module keeps for the process (PDH query, witnesses,
// the CPU-use interval), for tests that run many machines in one process.
void reset_for_testing();

}  // namespace tavrin::observe::hardware_sensors
