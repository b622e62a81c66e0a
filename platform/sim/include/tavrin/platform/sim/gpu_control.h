// Test control of the simulated NVIDIA GPUs that nvml.dll and the nvidia-smi
// stand-in both report: the GPUs (first in PCI bus order first) with their
// telemetry, the driver's reason-field spelling and optional NVML exports, and
// in-process NVML faults (a status per export, a call that hangs until
// released) with the record of NVML calls. The GPU and driver state is machine
// state under the installed sim platform's root (every process on it sees it);
// faults and counts are this process's. nvml.dll itself is present exactly when
// the file C:\Windows\System32\nvml.dll exists on the sim's drive, and
// nvapi64.dll when C:\Windows\System32\nvapi64.dll does.
//
// NVIDIA's driver settings (NVAPI's DRS) are modelled as the driver's global
// base profile: a store of settings by id, each with a type (0 a DWORD), an
// explicit value set in the profile and/or the driver's predefined value.
// What the store holds is machine state (a change here between two sessions is
// the user choosing another mode in the control panel); sessions, statuses and
// counts are this process's.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::platform::sim::gpu_control {

// One GPU. An absent value is one the driver reports as not available
// ("[N/A]" from nvidia-smi, status 3 from NVML).
struct Gpu {
  std::string name = "NVIDIA GeForce RTX 4060 Laptop GPU";
  std::optional<double> clock_mhz = 2370;
  std::optional<double> clock_max_mhz = 3105;
  std::optional<double> power_w = 46.92;
  std::optional<double> power_limit_w = 115.0;
  std::optional<double> temp_c = 61;
  // The active clock-reason bitmask (0x4 software power cap, 0x8 hardware
  // slowdown, 0x20 software thermal, 0x40 hardware thermal).
  std::optional<std::uint64_t> reasons = 0;
  // The totals nvidia-smi -q -d MEMORY reports, in MiB: the frame buffer (video
  // memory) and the BAR1 aperture (256 without Resizable BAR).
  std::optional<double> fb_total_mib = 8188;
  std::optional<double> bar1_total_mib = 8192;
  // The display driver's version as nvidia-smi prints it (driver_version);
  // a test changes it to model a driver update.
  std::string driver_version = "560.94";
};

struct Driver {
  // The reason-field names nvidia-smi knows: "event" (clocks_event_reasons.*)
  // or "throttle" (clocks_throttle_reasons.*, older drivers); the other
  // spelling is an unknown field (exit code 255).
  std::string reasons_spelling = "event";
  // Which optional reasons exports nvml.dll has.
  bool nvml_event_reasons = true;
  bool nvml_throttle_reasons = true;
};

// Replaces the machine's GPUs (an empty list: no NVIDIA GPU) and driver.
void set_gpus(const std::vector<Gpu>& gpus);
void set_driver(const Driver& driver);
std::vector<Gpu> gpus();

// NVML faults of this process. `fail` makes every later call of the export
// (e.g. "nvmlInit_v2", "nvmlDeviceGetClockInfo") answer `status` (0: normal
// again). `hang` makes its later calls block until `release`; calls already
// blocked then return normally.
void fail(std::string_view export_name, std::uint32_t status);
void hang(std::string_view export_name);
void release();
// How many calls are blocked in a hang right now.
int hung_calls();

struct Calls {
  int loads = 0;                        // successful loads of nvml.dll
  std::vector<std::string> load_paths;  // every path a load was asked for
  std::vector<std::uint32_t> load_flags;
  std::map<std::string, int> by_export;  // calls per export name
  int initialised = 0;                   // nvmlInit_v2 successes minus nvmlShutdown successes
};
Calls calls();

// One setting of the base profile. Neither value: the driver holds none for it
// (DRS_GetSetting answers -164).
struct DrsSetting {
  std::uint32_t type = 0;                   // 0 NVDRS_DWORD_TYPE; another type is a non-DWORD setting
  std::optional<std::uint32_t> value;       // set explicitly in the profile
  std::optional<std::uint32_t> predefined;  // the driver's own default
  bool operator==(const DrsSetting&) const = default;
};
// Sets (nullopt: removes) a setting in the driver's saved store.
void set_drs_setting(std::uint32_t setting_id, const std::optional<DrsSetting>& setting);
std::optional<DrsSetting> drs_setting(std::uint32_t setting_id);
// Interface ids nvapi_QueryInterface does not resolve on this machine.
void set_nvapi_unresolved(const std::vector<std::uint32_t>& ids);
// false: DRS_SaveSettings answers 0 and keeps nothing (a value that does not stick).
void set_drs_save_sticks(bool sticks);

// NVAPI faults of this process: every later call of the entry point (by its
// key: "Initialize", "DRS_CreateSession", "DRS_LoadSettings",
// "DRS_GetBaseProfile", "DRS_GetSetting", "DRS_SetSetting",
// "DRS_SaveSettings", "DRS_RestoreProfileDefaultSetting",
// "DRS_DestroySession") answers `status` (0: normal again).
void fail_nvapi(std::string_view entry, std::int32_t status);

struct NvapiCalls {
  int loads = 0;                        // successful loads of nvapi64.dll
  std::vector<std::string> load_paths;  // every path a load was asked for
  std::vector<std::uint32_t> queried;   // every id asked of nvapi_QueryInterface
  std::map<std::string, int> by_entry;  // calls per entry point that reached the driver
  int sessions_created = 0;
  int sessions_destroyed = 0;
  int open_sessions = 0;      // created and not destroyed now
  int max_open_sessions = 0;  // the most open at once
};
NvapiCalls nvapi_calls();

// AMD's ADLX runtime (amdadlx64.dll, present exactly when the file
// C:\Windows\System32\amdadlx64.dll exists on the sim's drive) over the
// machine's AMD adapters, the first listed being the one ADLX hands out first.
// Anti-Lag and Chill switch each other off; turning the frame-rate target on
// turns off what `frtc_on_turns_off` names ("anti_lag", "chill"). The adapters
// are machine state (a change between two sessions is a swapped adapter or the
// user's change in AMD Software); faults and counts are this process's.
struct AmdAdapter {
  std::optional<std::string> name = "AMD Radeon RX 7800 XT";
  std::optional<std::string> vendor_id = "0x1002";
  std::optional<std::string> device_id = "0x747e";
  std::optional<std::string> revision_id = "0xc8";
  std::optional<std::string> subsystem_id = "0xe454";
  std::optional<std::string> subsystem_vendor_id = "0x1da2";
  std::optional<std::string> pnp_string =
      "PCI\\VEN_1002&DEV_747E&SUBSYS_E4541DA2&REV_C8\\6&1A9BF5F2&0&00000019";
  std::int32_t unique_id = 1;
  bool anti_lag_supported = true;
  bool anti_lag = false;
  bool chill_supported = true;
  bool chill = true;
  bool chill_interface = true;  // false: GetChill hands out no interface
  bool frtc_supported = true;
  bool frtc = false;
  std::int32_t fps = 0;
  std::int32_t fps_min = 30;
  std::int32_t fps_max = 300;
  std::int32_t fps_step = 1;
  std::vector<std::string> frtc_on_turns_off;
  bool operator==(const AmdAdapter&) const = default;
};
// Replaces the machine's AMD adapters (empty: none) and the runtime's full
// version (nullopt: ADLXQueryFullVersion fails).
void set_amd_adapters(const std::vector<AmdAdapter>& adapters);
std::vector<AmdAdapter> amd_adapters();
void set_adlx_version(std::optional<std::uint64_t> full_version);

// ADLX faults of this process: every later call of the method (by its key:
// "ADLXInitialize", "ADLXQueryFullVersion", "GetGPUs", "Get3DSettingsServices",
// "At_GPUList", "GPU.<text>" (name, vendor_id, ...), "GPU.unique_id",
// "Get.anti_lag", "Get.chill", "Get.frtc", "<feature>.IsSupported",
// "<feature>.IsEnabled", "<feature>.SetEnabled", "frtc.GetFPSRange",
// "frtc.GetFPS", "frtc.SetFPS") answers `result` (0: normal again).
void fail_adlx(std::string_view method, std::int32_t result);

struct AdlxCalls {
  int loads = 0;                        // successful loads of amdadlx64.dll
  std::vector<std::string> load_paths;  // every path a load was asked for
  std::map<std::string, int> by_method;
  int initialised = 0;              // ADLXInitialize successes minus ADLXTerminate successes
  int held = 0;                     // interfaces handed out and not released now
  int frtc_opened = 0;              // frame-rate target interfaces handed out
  std::vector<std::string> writes;  // "anti_lag=1", "chill=0", "frtc=1", "fps=141", in order
};
AdlxCalls adlx_calls();

}  // namespace tavrin::platform::sim::gpu_control
