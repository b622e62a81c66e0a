// Facility: GpuVendor, the GPU vendors' driver libraries, loaded by absolute
// path from System32 (LoadLibraryExW of the full path with
// LOAD_LIBRARY_SEARCH_SYSTEM32, so the library's own imports come from
// System32 only). For now NVIDIA's NVML (nvml.dll): the nine calls every
// telemetry reader needs and the optional clock-reason call, each answering an
// nvmlReturn_t (0 = success, 3 = not supported). AMD's ADLX is never loaded.
// A call into a vendor library may block inside the driver; nothing here
// interrupts it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tavrin/platform/library.h"  // the load errors 126, 127, 193
#include "tavrin/platform/status.h"

namespace tavrin::platform {

using NvmlReturn = std::uint32_t;
// nvmlDevice_t: opaque, 0 for none; valid between nvmlInit_v2 and nvmlShutdown.
using NvmlDevice = std::uintptr_t;

namespace nvml_codes {
inline constexpr NvmlReturn success = 0;
inline constexpr NvmlReturn uninitialized = 1;
inline constexpr NvmlReturn invalid_argument = 2;
inline constexpr NvmlReturn not_supported = 3;
inline constexpr NvmlReturn gpu_is_lost = 15;
inline constexpr NvmlReturn unknown = 999;
inline constexpr std::uint32_t clock_sm = 1;         // NVML_CLOCK_SM
inline constexpr std::uint32_t temperature_gpu = 0;  // NVML_TEMPERATURE_GPU
// LoadLibraryExW's flag: the library's dependencies from System32 only.
inline constexpr std::uint32_t load_library_search_system32 = 0x00000800;
}  // namespace nvml_codes

// A loaded nvml.dll with its exports bound by name. FreeLibrary when the last
// holder lets go. Calls may come from any thread; NVML serialises nothing for
// the caller.
class NvmlLibrary {
 public:
  virtual ~NvmlLibrary() = default;

  // The absolute path the module was loaded from.
  virtual const std::string& path() const = 0;

  // Whether the optional reasons exports are there:
  // nvmlDeviceGetCurrentClocksEventReasons (current drivers) and
  // nvmlDeviceGetCurrentClocksThrottleReasons (older ones, kept by current).
  virtual bool has_clocks_event_reasons() const = 0;
  virtual bool has_clocks_throttle_reasons() const = 0;

  // nvmlInit_v2(): initialises NVML for this process (counted; each success
  // needs one nvmlShutdown).
  [[nodiscard]] virtual NvmlReturn init_v2() = 0;
  // nvmlShutdown(): 1 when NVML is not initialised.
  virtual NvmlReturn shutdown() = 0;
  // nvmlDeviceGetCount_v2(&count).
  [[nodiscard]] virtual NvmlReturn device_get_count_v2(std::uint32_t& count) = 0;
  // nvmlDeviceGetHandleByIndex_v2(index, &device): devices in PCI bus order;
  // 2 for an index past the count.
  [[nodiscard]] virtual NvmlReturn device_get_handle_by_index_v2(std::uint32_t index, NvmlDevice& device) = 0;
  // nvmlDeviceGetClockInfo(device, type, &mhz): the current clock.
  [[nodiscard]] virtual NvmlReturn device_get_clock_info(NvmlDevice device, std::uint32_t type,
                                                         std::uint32_t& mhz) = 0;
  // nvmlDeviceGetMaxClockInfo(device, type, &mhz).
  [[nodiscard]] virtual NvmlReturn device_get_max_clock_info(NvmlDevice device, std::uint32_t type,
                                                             std::uint32_t& mhz) = 0;
  // nvmlDeviceGetPowerUsage(device, &milliwatts): the draw.
  [[nodiscard]] virtual NvmlReturn device_get_power_usage(NvmlDevice device, std::uint32_t& milliwatts) = 0;
  // nvmlDeviceGetPowerManagementLimit(device, &milliwatts).
  [[nodiscard]] virtual NvmlReturn device_get_power_management_limit(NvmlDevice device,
                                                                     std::uint32_t& milliwatts) = 0;
  // nvmlDeviceGetTemperature(device, sensor, &celsius).
  [[nodiscard]] virtual NvmlReturn device_get_temperature(NvmlDevice device, std::uint32_t sensor,
                                                          std::uint32_t& celsius) = 0;
  // nvmlDeviceGetCurrentClocksEventReasons / ...ThrottleReasons(device, &mask):
  // the active reason bitmask; 3 when the export is not there.
  [[nodiscard]] virtual NvmlReturn device_get_current_clocks_event_reasons(NvmlDevice device,
                                                                           std::uint64_t& mask) = 0;
  [[nodiscard]] virtual NvmlReturn device_get_current_clocks_throttle_reasons(NvmlDevice device,
                                                                              std::uint64_t& mask) = 0;
};

class GpuVendor {
 public:
  virtual ~GpuVendor() = default;

  // LoadLibraryExW(path, NULL, LOAD_LIBRARY_SEARCH_SYSTEM32) of an absolute
  // path ("C:\Windows\System32\nvml.dll"), then GetProcAddress of the nine
  // required exports (nvmlInit_v2, nvmlShutdown, nvmlDeviceGetCount_v2,
  // nvmlDeviceGetHandleByIndex_v2, nvmlDeviceGetClockInfo,
  // nvmlDeviceGetMaxClockInfo, nvmlDeviceGetPowerUsage,
  // nvmlDeviceGetPowerManagementLimit, nvmlDeviceGetTemperature) and the two
  // optional ones. 87 for a path that is not absolute, 126 when no module is
  // there, 193 when the file is not a loadable module, 127 when a required
  // export is missing.
  [[nodiscard]] virtual Result<std::shared_ptr<NvmlLibrary>> load_nvml(std::string_view absolute_path) = 0;
};

}  // namespace tavrin::platform
