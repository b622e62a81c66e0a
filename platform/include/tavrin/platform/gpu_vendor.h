// Facility: GpuVendor, the GPU vendors' driver libraries, loaded by absolute
// path from System32 (LoadLibraryExW of the full path with
// LOAD_LIBRARY_SEARCH_SYSTEM32, so the library's own imports come from
// System32 only). NVIDIA's NVML (nvml.dll): the nine calls every telemetry
// reader needs and the optional clock-reason call, each answering an
// nvmlReturn_t (0 = success, 3 = not supported). NVIDIA's NVAPI
// (nvapi64.dll): its one export nvapi_QueryInterface, the entry points it
// resolves by interface id and the driver-settings (DRS) calls made through
// them, each answering a 32-bit signed NvAPI_Status (0 = success). AMD's
// ADLX (amdadlx64.dll): its three exports and the methods of the runtime's
// interfaces the system calls, each answering a 32-bit signed ADLX_RESULT
// (0 = success).
// A call into a vendor library may block inside the driver; nothing here
// interrupts it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

using NvapiStatus = std::int32_t;
// NvDRSSessionHandle and NvDRSProfileHandle: opaque pointer-sized values.
using NvdrsSession = std::uintptr_t;
using NvdrsProfile = std::uintptr_t;

namespace nvapi_codes {
inline constexpr NvapiStatus ok = 0;
inline constexpr NvapiStatus error = -1;  // NVAPI_ERROR: a generic failure
inline constexpr NvapiStatus setting_not_found = -164;
// The NVDRS_SETTING record (version 1) every DRS setting call passes.
inline constexpr std::size_t setting_bytes = 12320;
inline constexpr std::uint32_t setting_version = 77856;  // 12320 | (1 << 16)
// The interface ids of the entry points the driver-settings calls use.
inline constexpr std::uint32_t id_initialize = 0x0150E828;
inline constexpr std::uint32_t id_unload = 0xD22BDD7E;
inline constexpr std::uint32_t id_drs_create_session = 0x0694D52E;
inline constexpr std::uint32_t id_drs_load_settings = 0x375DBD6B;
inline constexpr std::uint32_t id_drs_get_base_profile = 0xDA8466A0;
inline constexpr std::uint32_t id_drs_get_setting = 0x73BF8338;
inline constexpr std::uint32_t id_drs_set_setting = 0x577DD202;
inline constexpr std::uint32_t id_drs_save_settings = 0xFCBC7E14;
inline constexpr std::uint32_t id_drs_restore_profile_default_setting = 0x53F0381E;
inline constexpr std::uint32_t id_drs_destroy_session = 0xDAD9CFF8;
}  // namespace nvapi_codes

// A loaded nvapi64.dll with nvapi_QueryInterface bound. FreeLibrary when the
// last holder lets go. An entry point is called only after query_interface
// resolved its id; a call whose entry point is not resolved answers -1
// without calling anything. A setting record is exactly setting_bytes bytes
// (any other size answers -1 without calling). The driver serialises
// nothing for the caller.
class NvapiLibrary {
 public:
  virtual ~NvapiLibrary() = default;

  // The absolute path the module was loaded from.
  virtual const std::string& path() const = 0;

  // nvapi_QueryInterface(id): whether it gave an address, which the library
  // keeps for the call of that entry point.
  virtual bool query_interface(std::uint32_t id) = 0;

  // NvAPI_Initialize().
  [[nodiscard]] virtual NvapiStatus initialize() = 0;
  // NvAPI_DRS_CreateSession(&session): an empty session.
  [[nodiscard]] virtual NvapiStatus drs_create_session(NvdrsSession& session) = 0;
  // NvAPI_DRS_LoadSettings(session): the session takes a copy of the driver's
  // saved settings.
  [[nodiscard]] virtual NvapiStatus drs_load_settings(NvdrsSession session) = 0;
  // NvAPI_DRS_GetBaseProfile(session, &profile): the global base profile.
  [[nodiscard]] virtual NvapiStatus drs_get_base_profile(NvdrsSession session, NvdrsProfile& profile) = 0;
  // NvAPI_DRS_GetSetting(session, profile, id, &record): `record` in/out, its
  // version set by the caller; -164 when the profile holds no value for it.
  [[nodiscard]] virtual NvapiStatus drs_get_setting(NvdrsSession session, NvdrsProfile profile,
                                                    std::uint32_t setting_id,
                                                    std::vector<std::uint8_t>& record) = 0;
  // NvAPI_DRS_SetSetting(session, profile, &record): in the session only.
  [[nodiscard]] virtual NvapiStatus drs_set_setting(NvdrsSession session, NvdrsProfile profile,
                                                    const std::vector<std::uint8_t>& record) = 0;
  // NvAPI_DRS_SaveSettings(session): the session's settings become the driver's.
  [[nodiscard]] virtual NvapiStatus drs_save_settings(NvdrsSession session) = 0;
  // NvAPI_DRS_RestoreProfileDefaultSetting(session, profile, id): the
  // profile's own value removed (in the session), the default applying again.
  [[nodiscard]] virtual NvapiStatus drs_restore_profile_default_setting(NvdrsSession session,
                                                                        NvdrsProfile profile,
                                                                        std::uint32_t setting_id) = 0;
  // NvAPI_DRS_DestroySession(session).
  virtual NvapiStatus drs_destroy_session(NvdrsSession session) = 0;
};

using AdlxResult = std::int32_t;
// An ADLX interface pointer: opaque, 0 for none. Every one except the system
// interface is released once by its holder; the system interface ends with
// ADLXTerminate.
using AdlxHandle = std::uintptr_t;

namespace adlx_codes {
inline constexpr AdlxResult ok = 0;
inline constexpr AdlxResult fail = 1;           // ADLX_FAIL
inline constexpr AdlxResult not_supported = 3;  // ADLX_NOT_SUPPORTED
inline constexpr AdlxResult invalid_args = 4;   // ADLX_INVALID_ARGS
// The version ADLXInitialize is given: 1.0.0.0 in four 16-bit fields.
inline constexpr std::uint64_t init_version = std::uint64_t{1} << 48;
}  // namespace adlx_codes

// The GPU's identity strings (IADLXGPU's VendorId, DeviceId, ... methods).
enum class AdlxGpuText {
  name,
  vendor_id,
  device_id,
  revision_id,
  subsystem_id,
  subsystem_vendor_id,
  pnp_string
};
// The three 3D settings the system reads and writes: Radeon Anti-Lag
// (IADLX3DAntiLag), Radeon Chill (IADLX3DChill) and Frame Rate Target Control
// (IADLX3DFrameRateTargetControl).
enum class AdlxFeature { anti_lag, chill, frame_rate_target };
// ADLX_IntRange.
struct AdlxIntRange {
  std::int32_t min_value = 0;
  std::int32_t max_value = 0;
  std::int32_t step = 0;
};

// A loaded amdadlx64.dll with its three exports bound. FreeLibrary when the
// last holder lets go. A method of an interface is called through the
// interface's method table; a handle of the wrong kind, or 0, answers
// ADLX_INVALID_ARGS without calling anything. The runtime serialises nothing
// for the caller.
class AdlxLibrary {
 public:
  virtual ~AdlxLibrary() = default;

  // The absolute path the module was loaded from.
  virtual const std::string& path() const = 0;

  // ADLXInitialize(version, &system): the runtime initialised (counted; each
  // success needs one ADLXTerminate).
  [[nodiscard]] virtual AdlxResult initialize(std::uint64_t version, AdlxHandle& system) = 0;
  // ADLXTerminate().
  virtual AdlxResult terminate() = 0;
  // ADLXQueryFullVersion(&version): needs no initialise.
  [[nodiscard]] virtual AdlxResult query_full_version(std::uint64_t& version) = 0;

  // IADLXSystem::GetGPUs(&list) and ::Get3DSettingsServices(&services).
  [[nodiscard]] virtual AdlxResult get_gpus(AdlxHandle system, AdlxHandle& list) = 0;
  [[nodiscard]] virtual AdlxResult get_3d_settings_services(AdlxHandle system, AdlxHandle& services) = 0;

  // IADLXGPUList::Empty(), ::Begin(), ::End() (no result code) and
  // ::At_GPUList(index, &gpu).
  virtual bool list_empty(AdlxHandle list) = 0;
  virtual std::uint32_t list_begin(AdlxHandle list) = 0;
  virtual std::uint32_t list_end(AdlxHandle list) = 0;
  [[nodiscard]] virtual AdlxResult list_at(AdlxHandle list, std::uint32_t index, AdlxHandle& gpu) = 0;

  // IADLXGPU's string methods (&text): the NUL-terminated bytes as they are
  // (nullopt for a null pointer), and ::UniqueId(&id).
  [[nodiscard]] virtual AdlxResult gpu_text(AdlxHandle gpu, AdlxGpuText which,
                                            std::optional<std::string>& text) = 0;
  [[nodiscard]] virtual AdlxResult gpu_unique_id(AdlxHandle gpu, std::int32_t& id) = 0;

  // IADLX3DSettingsServices::GetAntiLag / GetChill / GetFrameRateTargetControl(gpu, &feature).
  [[nodiscard]] virtual AdlxResult get_feature(AdlxHandle services, AdlxFeature feature, AdlxHandle gpu,
                                               AdlxHandle& out) = 0;
  // The feature interface's IsSupported(&b), IsEnabled(&b) and SetEnabled(b).
  [[nodiscard]] virtual AdlxResult is_supported(AdlxFeature feature, AdlxHandle handle, bool& value) = 0;
  [[nodiscard]] virtual AdlxResult is_enabled(AdlxFeature feature, AdlxHandle handle, bool& value) = 0;
  [[nodiscard]] virtual AdlxResult set_enabled(AdlxFeature feature, AdlxHandle handle, bool enable) = 0;
  // IADLX3DFrameRateTargetControl::GetFPSRange(&range), GetFPS(&fps), SetFPS(fps).
  [[nodiscard]] virtual AdlxResult frtc_get_fps_range(AdlxHandle frtc, AdlxIntRange& range) = 0;
  [[nodiscard]] virtual AdlxResult frtc_get_fps(AdlxHandle frtc, std::int32_t& fps) = 0;
  [[nodiscard]] virtual AdlxResult frtc_set_fps(AdlxHandle frtc, std::int32_t fps) = 0;

  // Release() of a GPU list, GPU, 3D settings services or feature interface
  // (the count it answers is ignored).
  virtual void release(AdlxHandle object) = 0;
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

  // LoadLibraryExW(path, NULL, LOAD_LIBRARY_SEARCH_SYSTEM32) of an absolute
  // path ("C:\Windows\System32\nvapi64.dll"), then GetProcAddress of
  // nvapi_QueryInterface. 87 for a path that is not absolute, 126 when no
  // module is there, 193 when the file is not a loadable module, 127 without
  // the export. Nothing is resolved or initialised yet.
  [[nodiscard]] virtual Result<std::shared_ptr<NvapiLibrary>> load_nvapi(std::string_view absolute_path) = 0;

  // LoadLibraryExW(path, NULL, LOAD_LIBRARY_SEARCH_SYSTEM32) of an absolute
  // path ("C:\Windows\System32\amdadlx64.dll"), then GetProcAddress of
  // ADLXInitialize, ADLXTerminate and ADLXQueryFullVersion. 87 for a path that
  // is not absolute, 126 when no module is there, 193 when the file is not a
  // loadable module, 127 when an export is missing.
  [[nodiscard]] virtual Result<std::shared_ptr<AdlxLibrary>> load_adlx(std::string_view absolute_path) = 0;
};

}  // namespace tavrin::platform
