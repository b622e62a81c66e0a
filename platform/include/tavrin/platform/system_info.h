// Facility: SystemInfo. Facts of the machine: RtlGetVersion, GetSystemInfo /
// GetNativeSystemInfo, IsWow64Process2, processor counts and topology
// (GetLogicalProcessorInformationEx), GlobalMemoryStatusEx,
// GetSystemPowerStatus, GetDriveTypeW, GetLogicalDrives and GetComputerNameW;
// processor load and clocks (GetSystemTimes, NtQuerySystemInformation
// SystemProcessorPerformanceInformation, CallNtPowerInformation
// ProcessorInformation), every process of the machine in one call
// (NtQuerySystemInformation SystemProcessInformation), volume space
// (GetDiskFreeSpaceExW), the memory-list commands (NtSetSystemInformation
// SystemMemoryListInformation), the boot time (NtQuerySystemInformation
// SystemTimeOfDayInformation), the restart request (InitiateSystemShutdownW)
// and the effective power mode notifications of powrprof.dll
// (PowerRegisterForEffectivePowerModeNotifications and its unregistration).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrin/platform/hresult.h"
#include "tavrin/platform/status.h"

namespace tavrin::platform {

// RTL_OSVERSIONINFOEXW.
struct OsVersionInfo {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t build = 0;
  std::uint32_t platform_id = 2;  // VER_PLATFORM_WIN32_NT
  std::string csd_version;        // service-pack text; "" on Windows 10 and 11
  std::uint16_t service_pack_major = 0;
  std::uint16_t service_pack_minor = 0;
  std::uint16_t suite_mask = 0;
  std::uint8_t product_type = 1;  // VER_NT_WORKSTATION
};

// SYSTEM_INFO.wProcessorArchitecture.
namespace processor_architecture {
inline constexpr std::uint16_t intel = 0;  // x86
inline constexpr std::uint16_t arm = 5;
inline constexpr std::uint16_t amd64 = 9;
inline constexpr std::uint16_t arm64 = 12;
inline constexpr std::uint16_t unknown = 0xFFFF;
// The name Windows gives the architecture (PROCESSOR_ARCHITECTURE): "AMD64",
// "ARM64", "x86", "ARM"; "" for any other value.
constexpr std::string_view name(std::uint16_t arch) {
  switch (arch) {
    case amd64:
      return "AMD64";
    case arm64:
      return "ARM64";
    case intel:
      return "x86";
    case arm:
      return "ARM";
    default:
      return "";
  }
}
}  // namespace processor_architecture

// IMAGE_FILE_MACHINE_* of IsWow64Process2.
namespace image_file_machine {
inline constexpr std::uint16_t unknown = 0;   // the process is not under WOW64
inline constexpr std::uint16_t x86 = 0x014c;  // IMAGE_FILE_MACHINE_I386
inline constexpr std::uint16_t amd64 = 0x8664;
inline constexpr std::uint16_t arm64 = 0xAA64;
}  // namespace image_file_machine

// SYSTEM_INFO.
struct SystemInfoData {
  std::uint16_t processor_architecture = processor_architecture::amd64;
  std::uint32_t page_size = 4096;
  std::uint64_t active_processor_mask = 0;
  std::uint32_t number_of_processors = 0;  // logical processors of the current group
  std::uint32_t allocation_granularity = 65536;
  std::uint16_t processor_level = 0;
  std::uint16_t processor_revision = 0;
};

struct Wow64Machines {
  std::uint16_t process_machine = image_file_machine::unknown;
  std::uint16_t native_machine = image_file_machine::amd64;
};

// LOGICAL_PROCESSOR_RELATIONSHIP.
namespace relation {
inline constexpr std::uint32_t processor_core = 0;
inline constexpr std::uint32_t numa_node = 1;
inline constexpr std::uint32_t cache = 2;
inline constexpr std::uint32_t processor_package = 3;
inline constexpr std::uint32_t all = 0xFFFF;
}  // namespace relation

// MEMORYSTATUSEX.
struct MemoryStatus {
  std::uint32_t memory_load = 0;  // percent in use
  std::uint64_t total_phys = 0;
  std::uint64_t avail_phys = 0;
  std::uint64_t total_page_file = 0;
  std::uint64_t avail_page_file = 0;
  std::uint64_t total_virtual = 0;
  std::uint64_t avail_virtual = 0;
};

// SYSTEM_POWER_STATUS.
struct SystemPowerStatus {
  std::uint8_t ac_line_status = 255;  // 0 offline, 1 online, 255 unknown
  std::uint8_t battery_flag = 255;    // 1 high, 2 low, 4 critical, 8 charging, 128 no battery, 255 unknown
  std::uint8_t battery_life_percent = 255;  // 255 unknown
  std::uint8_t system_status_flag = 0;      // 1 battery saver on
  std::uint32_t battery_life_time = 0xFFFFFFFF;
  std::uint32_t battery_full_life_time = 0xFFFFFFFF;
};

// GetDriveTypeW answers.
namespace drive_type {
inline constexpr std::uint32_t unknown = 0;
inline constexpr std::uint32_t no_root_dir = 1;
inline constexpr std::uint32_t removable = 2;
inline constexpr std::uint32_t fixed = 3;
inline constexpr std::uint32_t remote = 4;
inline constexpr std::uint32_t cdrom = 5;
inline constexpr std::uint32_t ramdisk = 6;
}  // namespace drive_type

// GetSystemTimes: FILETIME durations (100 ns) summed over every processor since
// boot. As on Windows, `kernel` includes the idle time.
struct SystemTimes {
  std::uint64_t idle = 0;
  std::uint64_t kernel = 0;
  std::uint64_t user = 0;
};

// SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION, one per logical processor (100 ns
// units). `kernel` includes idle, DPC and interrupt time.
struct ProcessorPerformance {
  std::uint64_t idle = 0;
  std::uint64_t kernel = 0;
  std::uint64_t user = 0;
  std::uint64_t dpc = 0;
  std::uint64_t interrupt = 0;
  std::uint32_t interrupt_count = 0;
};

// PROCESSOR_POWER_INFORMATION, one per logical processor.
struct ProcessorPower {
  std::uint32_t number = 0;
  std::uint32_t max_mhz = 0;
  std::uint32_t current_mhz = 0;
  std::uint32_t mhz_limit = 0;
  std::uint32_t max_idle_state = 0;
  std::uint32_t current_idle_state = 0;
};

// GetDiskFreeSpaceExW's three figures, in bytes.
struct DiskFreeSpace {
  std::uint64_t free_bytes_available = 0;  // free to this caller (quotas applied)
  std::uint64_t total_bytes = 0;
  std::uint64_t total_free_bytes = 0;
};

// What NtQuerySystemInformation answers: its NTSTATUS (nt_status in
// processes.h; 0 = STATUS_SUCCESS) and the ReturnLength it wrote.
struct NtQueryAnswer {
  std::uint32_t status = 0;
  std::uint32_t return_length = 0;
};

// The memory-list commands of NtSetSystemInformation(SystemMemoryListInformation).
namespace memory_list {
inline constexpr std::uint32_t information_class = 80;  // SystemMemoryListInformation
inline constexpr std::int32_t empty_working_sets = 2;   // MemoryEmptyWorkingSets
inline constexpr std::int32_t purge_standby_list = 4;   // MemoryPurgeStandbyList
// NTSTATUS answers, as the signed LONG Windows returns.
inline constexpr std::int32_t status_privilege_not_held = -1073741727;  // 0xC0000061
inline constexpr std::int32_t status_invalid_parameter = -1073741811;   // 0xC000000D
inline constexpr std::int32_t status_not_implemented = -1073741822;     // 0xC0000002
}  // namespace memory_list

// EFFECTIVE_POWER_MODE_V1 and _V2, the notification versions.
namespace effective_power_mode {
inline constexpr std::uint32_t v1 = 1;
inline constexpr std::uint32_t v2 = 2;
}  // namespace effective_power_mode

// EFFECTIVE_POWER_MODE_CALLBACK: Windows calls it with the mode once at
// registration and again at every change, on a thread of its own, or never.
using EffectivePowerModeCallback = std::function<void(std::uint32_t mode)>;

// One registration (the RegistrationHandle). Move-only; it unregisters
// (PowerUnregisterFromEffectivePowerModeNotifications) when destroyed, and
// no callback of it runs once that returned.
class EffectivePowerModeRegistration {
 public:
  EffectivePowerModeRegistration() = default;
  explicit EffectivePowerModeRegistration(std::function<HResult()> unregister)
      : unregister_(std::move(unregister)) {}
  ~EffectivePowerModeRegistration() { (void)unregister(); }
  EffectivePowerModeRegistration(EffectivePowerModeRegistration&& other) noexcept
      : unregister_(std::exchange(other.unregister_, nullptr)) {}
  EffectivePowerModeRegistration& operator=(EffectivePowerModeRegistration&& other) noexcept {
    if (this != &other) {
      (void)unregister();
      unregister_ = std::exchange(other.unregister_, nullptr);
    }
    return *this;
  }
  EffectivePowerModeRegistration(const EffectivePowerModeRegistration&) = delete;
  EffectivePowerModeRegistration& operator=(const EffectivePowerModeRegistration&) = delete;

  explicit operator bool() const { return static_cast<bool>(unregister_); }
  // Unregisters now: the HRESULT of the unregistration, s_ok when there is
  // nothing left to undo.
  [[nodiscard]] HResult unregister() noexcept {
    if (!unregister_) return hr::s_ok;
    auto undo = std::exchange(unregister_, nullptr);
    try {
      return undo();
    } catch (...) {
      return hr::e_fail;
    }
  }

 private:
  std::function<HResult()> unregister_;
};

// PowerRegisterForEffectivePowerModeNotifications' HRESULT and, on s_ok, the registration.
struct EffectivePowerModeAnswer {
  HResult result = hr::e_fail;
  EffectivePowerModeRegistration registration;
};

class SystemInfo {
 public:
  virtual ~SystemInfo() = default;

  // RtlGetVersion: the true version (never shimmed by compatibility modes).
  virtual Result<OsVersionInfo> rtl_get_version() = 0;

  // The DisplayVersion Windows shows ("23H2"); on Windows it is the value of
  // HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion. "" when unknown.
  virtual std::string display_version() = 0;

  // GetSystemInfo: as this process sees it (x86 for a WOW64 process).
  virtual SystemInfoData get_system_info() = 0;

  // GetNativeSystemInfo: the machine's own architecture.
  virtual SystemInfoData get_native_system_info() = 0;

  // IsWow64Process2 on this process: process_machine is unknown (0) for a
  // native process, so a 64-bit process on a 64-bit machine answers {0, native}.
  virtual Result<Wow64Machines> is_wow64_process2() = 0;

  // GetActiveProcessorCount(ALL_PROCESSOR_GROUPS) and GetActiveProcessorGroupCount.
  virtual std::uint32_t get_active_processor_count() = 0;
  virtual std::uint16_t get_active_processor_group_count() = 0;

  // GetLogicalProcessorInformationEx(relationship): the records in Windows'
  // byte layout (SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX, each with its Size
  // at offset 4). 87 for an unknown relationship.
  virtual Result<std::vector<std::uint8_t>> get_logical_processor_information_ex(
      std::uint32_t relationship) = 0;

  // GlobalMemoryStatusEx.
  virtual Result<MemoryStatus> global_memory_status_ex() = 0;

  // GetSystemPowerStatus.
  virtual Result<SystemPowerStatus> get_system_power_status() = 0;

  // GetDriveTypeW of a root ("C:\"; "C:" is taken as its root); no_root_dir
  // for a path that is not a drive root or a drive that does not exist.
  virtual std::uint32_t get_drive_type(std::string_view root) = 0;

  // GetLogicalDrives: bit 0 = A:, bit 2 = C:, ...
  virtual std::uint32_t get_logical_drives() = 0;

  // GetComputerNameW: the NetBIOS name ("GAMING-PC").
  virtual Result<std::string> get_computer_name() = 0;

  // GetSystemTimes: idle, kernel (idle included) and user time of all processors.
  virtual Result<SystemTimes> get_system_times() = 0;

  // NtQuerySystemInformation(SystemProcessorPerformanceInformation): one record
  // per active logical processor; the NTSTATUS of a failure comes back as its
  // Windows error code.
  virtual Result<std::vector<ProcessorPerformance>> query_processor_performance() = 0;

  // NtQuerySystemInformation(SystemProcessInformation = 5, buffer, size,
  // &return_length): fills the caller's buffer with the chain of
  // SYSTEM_PROCESS_INFORMATION entries in the 64-bit layout, each a 256-byte
  // head followed by its SYSTEM_THREAD_INFORMATION records (80 bytes each) and
  // its image name, linked by NextEntryOffset (0 ends the chain); the image
  // name's UNICODE_STRING.Buffer is an address inside `buffer`. When the chain
  // does not fit it answers STATUS_INFO_LENGTH_MISMATCH with the length needed
  // in return_length; on success return_length is the length written. The
  // buffer needs 8-byte alignment.
  virtual NtQueryAnswer query_system_process_information(void* buffer, std::uint32_t size) = 0;

  // CallNtPowerInformation(ProcessorInformation): one record per logical
  // processor with its current and maximum clock in MHz.
  virtual Result<std::vector<ProcessorPower>> processor_power_information() = 0;

  // GetDiskFreeSpaceExW(directory): the volume that holds `directory` ("C:\").
  // 3 when the drive does not exist, 21 when it holds no ready volume.
  virtual Result<DiskFreeSpace> get_disk_free_space_ex(std::string_view directory) = 0;

  // NtSetSystemInformation(SystemMemoryListInformation, &command, 4): one
  // memory-list command, the 32-bit signed command as the whole buffer. Needs
  // SeProfileSingleProcessPrivilege enabled on the process token, so in
  // practice administrator rights; without it the answer is
  // status_privilege_not_held and nothing changes. Answers the NTSTATUS.
  virtual std::int32_t set_memory_list_information(std::int32_t command) = 0;

  // NtQuerySystemInformation(SystemTimeOfDayInformation = 3): the BootTime of
  // SYSTEM_TIMEOFDAY_INFORMATION, when this boot of the machine began, as a
  // FILETIME (100 ns since 1601, UTC). The same on every read within one boot:
  // Windows fixes it at boot and moves it only when the time is set by a large
  // step, so it is read here rather than derived from the wall and monotonic
  // clocks. The NTSTATUS of a failure comes back as its Windows error code.
  virtual Result<std::uint64_t> query_boot_time() = 0;

  // InitiateSystemShutdownW(NULL, message, timeout_s, force_apps_closed,
  // reboot): asks Windows to shut this machine down (and restart it when
  // `reboot`) after showing `message` for `timeout_s` seconds. Needs
  // SeShutdownPrivilege enabled on the process token, else 1314
  // (ERROR_PRIVILEGE_NOT_HELD). Answers the Windows error (0 when accepted;
  // applications may still delay the shutdown).
  [[nodiscard]] virtual WinError initiate_system_shutdown(const std::string& message, std::uint32_t timeout_s,
                                                          bool force_apps_closed, bool reboot) = 0;

  // Whether powrprof.dll, loaded from System32 only, offers both
  // PowerRegisterForEffectivePowerModeNotifications and
  // PowerUnregisterFromEffectivePowerModeNotifications (Windows 10 1809 and
  // later): 0; 126 when powrprof.dll cannot be loaded; 127 when either export
  // is missing.
  virtual WinError effective_power_mode_api() = 0;

  // PowerRegisterForEffectivePowerModeNotifications(version, callback, ...):
  // Windows answers E_INVALIDARG for a version it does not know; without the
  // API (effective_power_mode_api() not 0) the answer is that error as an
  // HRESULT. `callback` lives as long as the registration.
  virtual EffectivePowerModeAnswer register_effective_power_mode(std::uint32_t version,
                                                                 EffectivePowerModeCallback callback) = 0;
};

}  // namespace tavrin::platform
