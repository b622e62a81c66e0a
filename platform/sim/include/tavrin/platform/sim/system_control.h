// Test control of the simulated PC's changing facts: power source and battery,
// available memory, drives and their space. They are machine state under the sim root, so
// every process on the root sees the change at its next call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tavrin/platform/system_info.h"

namespace tavrin::platform::sim {

// GetSystemPowerStatus answers `status` from now on (unplugging a laptop, ...).
void set_power_status(const std::string& root, const SystemPowerStatus& status);

// GetSystemPowerStatus fails with `error` from now on (0: answers again).
void set_power_status_error(const std::string& root, std::uint32_t error);

// GlobalMemoryStatusEx answers `avail_phys` (memory load follows).
void set_available_memory(const std::string& root, std::uint64_t avail_phys);

// Sizes the machine: `logical` logical processors (one package, one thread per core)
// and `total_phys` bytes of physical memory, for tests that need a weaker or
// stronger PC than the profile's. Set it before the system reads them.
void set_machine_size(const std::string& root, std::uint32_t logical, std::uint64_t total_phys);

// CallNtPowerInformation answers `current_mhz` as every processor's current
// clock from now on, however loaded it is (0 models a system that reports none).
void set_processor_clock(const std::string& root, std::uint32_t current_mhz);

// GetSystemTimes and the per-processor times go back by `seconds` of every
// processor's time from now on (counters reset under a reader), then run on.
void rewind_processor_times(const std::string& root, double seconds);
// GetActiveProcessorGroupCount answers `groups` (a machine with more than 64
// logical processors has several).
void set_processor_group_count(const std::string& root, std::uint16_t groups);

// GetSystemInfo / GetNativeSystemInfo answer `page_size` as dwPageSize (0
// models a system that reports none).
void set_page_size(const std::string& root, std::uint32_t page_size);

// RtlGetVersion answers `build` as dwBuildNumber (0 models a build that
// cannot be told).
void set_os_build(const std::string& root, std::uint32_t build);

// NtQuerySystemInformation(SystemTimeOfDayInformation) fails (access denied)
// while `unreadable` holds. The boot time itself moves with the registry
// control's restart().
void set_boot_time_unreadable(const std::string& root, bool unreadable);

// GetDiskFreeSpaceExW answers `total` and `free` bytes for the volume of drive `letter`.
void set_volume_space(const std::string& root, char letter, std::uint64_t total, std::uint64_t free);

// GetVolumeInformationW answers `file_system` as the file-system name of
// drive `letter`'s volume; "" makes it a volume no file system recognises.
void set_volume_file_system(const std::string& root, char letter, const std::string& file_system);

// GetDriveTypeW answers `type` for drive `letter`; drive_type::no_root_dir removes the drive.
void set_drive_type(const std::string& root, char letter, std::uint32_t type);

// The effective power mode notifications: the mode Windows reports (0-6, or
// any other value), when its callback comes, how each version's registration
// answers and whether powrprof.dll offers the API at all.
struct EffectivePowerModeSim {
  std::uint32_t mode = 2;  // Balanced
  enum class Callback : std::uint8_t {
    at_registration,  // at once, on a thread of the sim's (as Windows does)
    delayed,          // after `delay_ms` of real time, unless unregistered first
    at_unregister,    // late: in flight when the registration is undone, which waits for it
    never,
  } callback = Callback::at_registration;
  std::uint32_t delay_ms = 0;
  HResult v2_result = hr::s_ok;
  HResult v1_result = hr::s_ok;
  WinError api = 0;  // 126: powrprof.dll not loadable; 127: the exports are missing
};
void set_effective_power_mode(const std::string& root, const EffectivePowerModeSim& state);
// Registrations of this process not yet undone, and every registration this
// process made (by version, oldest first).
std::size_t live_effective_power_mode_registrations();
std::vector<std::uint32_t> effective_power_mode_registrations();

// One accepted InitiateSystemShutdownW request. The sim records it and does
// not restart by itself (the registry control's restart() does that).
struct ShutdownRequest {
  std::string message;
  std::uint32_t timeout_s = 0;
  bool force_apps_closed = false;
  bool reboot = false;
};
// The requests accepted on the root, oldest first.
std::vector<ShutdownRequest> shutdown_requests(const std::string& root);
// InitiateSystemShutdownW fails with `error` (0: accepts again) from now on,
// once the caller holds the privilege.
void set_shutdown_error(const std::string& root, std::uint32_t error);

}  // namespace tavrin::platform::sim
