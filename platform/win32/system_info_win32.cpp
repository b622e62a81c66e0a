// Machine facts on Windows: version, processors, memory, power, drives and name.
#include <windows.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "tavrin/platform/system_info.h"
#include "win32_internal.h"

namespace tavrin::platform::win32 {

namespace {

template <class Fn>
Fn export_of(const wchar_t* module, const char* name) {
  HMODULE m = GetModuleHandleW(module);
  return m ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(m, name))) : nullptr;
}

// powrprof.dll from System32 alone, never through the DLL search order.
template <class Fn>
Fn system32_export(const wchar_t* module, const char* name) {
  HMODULE m = LoadLibraryExW(module, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  return m ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(m, name))) : nullptr;
}

// The effective power mode calls of powrprof.dll. EFFECTIVE_POWER_MODE is an
// enum, passed as an int; the newer SDK headers declare these, older ones not.
using EffectivePowerModeCallbackFn = VOID(WINAPI*)(int mode, VOID* context);
using RegisterEffectivePowerModeFn = HRESULT(WINAPI*)(ULONG version, EffectivePowerModeCallbackFn callback,
                                                      VOID* context, VOID** registration);
using UnregisterEffectivePowerModeFn = HRESULT(WINAPI*)(VOID* registration);

// powrprof.dll from System32 (it stays loaded for the process) and its two
// exports; the load error, or 127 when either export is missing.
struct PowrprofCalls {
  WinError error = 0;
  RegisterEffectivePowerModeFn register_fn = nullptr;
  UnregisterEffectivePowerModeFn unregister_fn = nullptr;
};
PowrprofCalls powrprof_calls() {
  PowrprofCalls calls;
  HMODULE m = LoadLibraryExW(L"powrprof.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!m) {
    calls.error = GetLastError();
    if (calls.error == 0) calls.error = 126;
    return calls;
  }
  calls.register_fn = reinterpret_cast<RegisterEffectivePowerModeFn>(
      reinterpret_cast<void*>(GetProcAddress(m, "PowerRegisterForEffectivePowerModeNotifications")));
  calls.unregister_fn = reinterpret_cast<UnregisterEffectivePowerModeFn>(
      reinterpret_cast<void*>(GetProcAddress(m, "PowerUnregisterFromEffectivePowerModeNotifications")));
  if (!calls.register_fn || !calls.unregister_fn) calls.error = 127;
  return calls;
}

// The context Windows hands back to the callback: the registration's own
// callback, which lives until the unregistration returned.
struct EffectivePowerModeContext {
  EffectivePowerModeCallback callback;
};
VOID WINAPI effective_power_mode_trampoline(int mode, VOID* context) {
  try {
    static_cast<EffectivePowerModeContext*>(context)->callback(static_cast<std::uint32_t>(mode));
  } catch (...) {
    // Nothing may cross back into Windows.
  }
}

std::uint64_t ticks(const FILETIME& f) {
  return (static_cast<std::uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime;
}

// SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION's layout (information class 8).
struct ProcessorPerformanceRecord {
  LARGE_INTEGER idle;
  LARGE_INTEGER kernel;
  LARGE_INTEGER user;
  LARGE_INTEGER dpc;
  LARGE_INTEGER interrupt;
  ULONG interrupt_count;
};
constexpr ULONG kSystemProcessorPerformanceInformation = 8;
constexpr ULONG kSystemProcessInformation = 5;
constexpr ULONG kSystemTimeOfDayInformation = 3;

// SYSTEM_TIMEOFDAY_INFORMATION's layout (information class 3).
struct TimeOfDayRecord {
  LARGE_INTEGER boot_time;
  LARGE_INTEGER current_time;
  LARGE_INTEGER time_zone_bias;
  ULONG time_zone_id;
  ULONG reserved;
  ULONGLONG boot_time_bias;
  ULONGLONG sleep_time_bias;
};
constexpr LONG kStatusInfoLengthMismatch = static_cast<LONG>(0xC0000004L);

// PROCESSOR_POWER_INFORMATION's layout (power information level 11).
struct ProcessorPowerRecord {
  ULONG number;
  ULONG max_mhz;
  ULONG current_mhz;
  ULONG mhz_limit;
  ULONG max_idle_state;
  ULONG current_idle_state;
};
constexpr int kProcessorInformationLevel = 11;

SystemInfoData convert(const SYSTEM_INFO& s) {
  SystemInfoData out;
  out.processor_architecture = s.wProcessorArchitecture;
  out.page_size = s.dwPageSize;
  out.active_processor_mask = static_cast<std::uint64_t>(s.dwActiveProcessorMask);
  out.number_of_processors = s.dwNumberOfProcessors;
  out.allocation_granularity = s.dwAllocationGranularity;
  out.processor_level = s.wProcessorLevel;
  out.processor_revision = s.wProcessorRevision;
  return out;
}

class Win32SystemInfo final : public SystemInfo {
 public:
  Result<OsVersionInfo> rtl_get_version() override {
    // RtlGetVersion is an NT call the SDK's import libraries reach only through ntdll.
    using Fn = LONG(WINAPI*)(OSVERSIONINFOEXW*);
    static Fn fn = export_of<Fn>(L"ntdll.dll", "RtlGetVersion");
    if (!fn) return Result<OsVersionInfo>::failure(err::invalid_function);
    OSVERSIONINFOEXW v{};
    v.dwOSVersionInfoSize = sizeof(v);
    LONG status = fn(&v);
    if (status != 0) return Result<OsVersionInfo>::failure(nt_to_win32(status));
    OsVersionInfo out;
    out.major = v.dwMajorVersion;
    out.minor = v.dwMinorVersion;
    out.build = v.dwBuildNumber;
    out.platform_id = v.dwPlatformId;
    out.csd_version = narrow(v.szCSDVersion, wcsnlen(v.szCSDVersion, 128));
    out.service_pack_major = v.wServicePackMajor;
    out.service_pack_minor = v.wServicePackMinor;
    out.suite_mask = v.wSuiteMask;
    out.product_type = v.wProductType;
    return Result<OsVersionInfo>::success(std::move(out));
  }

  std::string display_version() override {
    wchar_t buf[64];
    DWORD size = sizeof(buf);
    if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                     L"DisplayVersion", RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS)
      return "";
    return narrow(buf, wcsnlen(buf, size / sizeof(wchar_t)));
  }

  SystemInfoData get_system_info() override {
    SYSTEM_INFO s{};
    GetSystemInfo(&s);
    return convert(s);
  }

  SystemInfoData get_native_system_info() override {
    SYSTEM_INFO s{};
    GetNativeSystemInfo(&s);
    return convert(s);
  }

  Result<Wow64Machines> is_wow64_process2() override {
    using Fn = BOOL(WINAPI*)(HANDLE, USHORT*, USHORT*);
    static Fn fn = export_of<Fn>(L"kernel32.dll", "IsWow64Process2");
    if (!fn) return Result<Wow64Machines>::failure(err::invalid_function);
    USHORT process = 0, native = 0;
    if (!fn(GetCurrentProcess(), &process, &native)) return Result<Wow64Machines>::failure(GetLastError());
    return Result<Wow64Machines>::success(Wow64Machines{process, native});
  }

  std::uint32_t get_active_processor_count() override {
    return GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  }

  std::uint16_t get_active_processor_group_count() override { return GetActiveProcessorGroupCount(); }

  Result<std::vector<std::uint8_t>> get_logical_processor_information_ex(
      std::uint32_t relationship) override {
    using R = Result<std::vector<std::uint8_t>>;
    DWORD size = 0;
    auto rel = static_cast<LOGICAL_PROCESSOR_RELATIONSHIP>(relationship);
    std::vector<std::uint8_t> buf;
    for (int attempt = 0; attempt < 4; ++attempt) {
      if (GetLogicalProcessorInformationEx(
              rel,
              buf.empty() ? nullptr : reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buf.data()),
              &size)) {
        buf.resize(size);
        return R::success(std::move(buf));
      }
      DWORD e = GetLastError();
      if (e != ERROR_INSUFFICIENT_BUFFER) return R::failure(e);
      buf.assign(size, 0);
    }
    return R::failure(err::insufficient_buffer);
  }

  Result<MemoryStatus> global_memory_status_ex() override {
    MEMORYSTATUSEX m{};
    m.dwLength = sizeof(m);
    if (!GlobalMemoryStatusEx(&m)) return Result<MemoryStatus>::failure(GetLastError());
    return Result<MemoryStatus>::success(MemoryStatus{m.dwMemoryLoad, m.ullTotalPhys, m.ullAvailPhys,
                                                      m.ullTotalPageFile, m.ullAvailPageFile,
                                                      m.ullTotalVirtual, m.ullAvailVirtual});
  }

  Result<SystemPowerStatus> get_system_power_status() override {
    SYSTEM_POWER_STATUS p{};
    if (!GetSystemPowerStatus(&p)) return Result<SystemPowerStatus>::failure(GetLastError());
    SystemPowerStatus out;
    out.ac_line_status = p.ACLineStatus;
    out.battery_flag = p.BatteryFlag;
    out.battery_life_percent = p.BatteryLifePercent;
    out.system_status_flag = p.Reserved1;  // SystemStatusFlag in newer headers
    out.battery_life_time = p.BatteryLifeTime;
    out.battery_full_life_time = p.BatteryFullLifeTime;
    return Result<SystemPowerStatus>::success(out);
  }

  std::uint32_t get_drive_type(std::string_view root) override {
    std::string r(root);
    if (r.size() == 2 && r[1] == ':') r += '\\';
    return GetDriveTypeW(wide(r).c_str());
  }

  std::uint32_t get_logical_drives() override { return GetLogicalDrives(); }

  Result<std::string> get_computer_name() override {
    wchar_t buf[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    if (!GetComputerNameW(buf, &size)) return Result<std::string>::failure(GetLastError());
    return Result<std::string>::success(narrow(buf, size));
  }

  Result<SystemTimes> get_system_times() override {
    FILETIME idle{}, kernel{}, user{};
    if (!GetSystemTimes(&idle, &kernel, &user)) return Result<SystemTimes>::failure(GetLastError());
    return Result<SystemTimes>::success(SystemTimes{ticks(idle), ticks(kernel), ticks(user)});
  }

  Result<std::vector<ProcessorPerformance>> query_processor_performance() override {
    using R = Result<std::vector<ProcessorPerformance>>;
    using Fn = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
    static Fn fn = export_of<Fn>(L"ntdll.dll", "NtQuerySystemInformation");
    if (!fn) return R::failure(err::invalid_function);
    SYSTEM_INFO si{};
    GetSystemInfo(&si);
    std::vector<ProcessorPerformanceRecord> buf(si.dwNumberOfProcessors ? si.dwNumberOfProcessors : 1);
    for (int attempt = 0; attempt < 4; ++attempt) {
      ULONG returned = 0;
      LONG status = fn(kSystemProcessorPerformanceInformation, buf.data(),
                       static_cast<ULONG>(buf.size() * sizeof(ProcessorPerformanceRecord)), &returned);
      if (status == kStatusInfoLengthMismatch && returned > buf.size() * sizeof(ProcessorPerformanceRecord)) {
        buf.resize(returned / sizeof(ProcessorPerformanceRecord) + 1);
        continue;
      }
      if (status != 0) return R::failure(nt_to_win32(status));
      std::vector<ProcessorPerformance> out;
      std::size_t n = std::min<std::size_t>(buf.size(), returned / sizeof(ProcessorPerformanceRecord));
      for (std::size_t i = 0; i < n; ++i) {
        const auto& r = buf[i];
        out.push_back(ProcessorPerformance{
            static_cast<std::uint64_t>(r.idle.QuadPart), static_cast<std::uint64_t>(r.kernel.QuadPart),
            static_cast<std::uint64_t>(r.user.QuadPart), static_cast<std::uint64_t>(r.dpc.QuadPart),
            static_cast<std::uint64_t>(r.interrupt.QuadPart), r.interrupt_count});
      }
      return R::success(std::move(out));
    }
    return R::failure(err::insufficient_buffer);
  }

  std::int32_t set_memory_list_information(std::int32_t command) override {
    using Fn = LONG(WINAPI*)(ULONG, PVOID, ULONG);
    static Fn fn = export_of<Fn>(L"ntdll.dll", "NtSetSystemInformation");
    if (!fn) return memory_list::status_not_implemented;
    LONG value = command;
    return static_cast<std::int32_t>(fn(memory_list::information_class, &value, sizeof(value)));
  }

  Result<std::uint64_t> query_boot_time() override {
    using R = Result<std::uint64_t>;
    using Fn = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
    static Fn fn = export_of<Fn>(L"ntdll.dll", "NtQuerySystemInformation");
    if (!fn) return R::failure(err::invalid_function);
    TimeOfDayRecord record{};
    ULONG returned = 0;
    const LONG status = fn(kSystemTimeOfDayInformation, &record, sizeof(record), &returned);
    if (status != 0) return R::failure(nt_to_win32(status));
    if (returned < sizeof(LARGE_INTEGER) || record.boot_time.QuadPart <= 0)
      return R::failure(err::invalid_data);
    return R::success(static_cast<std::uint64_t>(record.boot_time.QuadPart));
  }

  WinError initiate_system_shutdown(const std::string& message, std::uint32_t timeout_s,
                                    bool force_apps_closed, bool reboot) override {
    std::wstring text = wide(message);
    if (InitiateSystemShutdownW(nullptr, text.data(), timeout_s, force_apps_closed ? TRUE : FALSE,
                                reboot ? TRUE : FALSE))
      return err::success;
    return GetLastError();
  }

  WinError effective_power_mode_api() override { return powrprof_calls().error; }

  EffectivePowerModeAnswer register_effective_power_mode(std::uint32_t version,
                                                         EffectivePowerModeCallback callback) override {
    EffectivePowerModeAnswer answer;
    const PowrprofCalls calls = powrprof_calls();
    if (calls.error != 0) {
      answer.result = hr::from_win32(calls.error);
      return answer;
    }
    auto context = std::make_unique<EffectivePowerModeContext>();
    context->callback = std::move(callback);
    VOID* handle = nullptr;
    const HRESULT h = calls.register_fn(version, &effective_power_mode_trampoline, context.get(), &handle);
    answer.result = static_cast<HResult>(h);
    if (FAILED(h)) return answer;
    std::shared_ptr<EffectivePowerModeContext> held(context.release());
    const UnregisterEffectivePowerModeFn unregister_fn = calls.unregister_fn;
    answer.registration = EffectivePowerModeRegistration(
        [unregister_fn, handle, held]() -> HResult { return static_cast<HResult>(unregister_fn(handle)); });
    return answer;
  }

  NtQueryAnswer query_system_process_information(void* buffer, std::uint32_t size) override {
    using Fn = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
    static Fn fn = export_of<Fn>(L"ntdll.dll", "NtQuerySystemInformation");
    if (!fn) return {0xC0000002u, 0};  // STATUS_NOT_IMPLEMENTED
    ULONG returned = 0;
    LONG status = fn(kSystemProcessInformation, buffer, size, &returned);
    return {static_cast<std::uint32_t>(status), returned};
  }

  Result<std::vector<ProcessorPower>> processor_power_information() override {
    using R = Result<std::vector<ProcessorPower>>;
    using Fn = LONG(WINAPI*)(int, PVOID, ULONG, PVOID, ULONG);
    static Fn fn = system32_export<Fn>(L"powrprof.dll", "CallNtPowerInformation");
    if (!fn) return R::failure(err::invalid_function);
    // One record per logical processor, over every processor group.
    DWORD n = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    std::vector<ProcessorPowerRecord> buf(n ? n : 1);
    LONG status = fn(kProcessorInformationLevel, nullptr, 0, buf.data(),
                     static_cast<ULONG>(buf.size() * sizeof(ProcessorPowerRecord)));
    if (status != 0) return R::failure(nt_to_win32(status));
    std::vector<ProcessorPower> out;
    for (const auto& r : buf)
      out.push_back(ProcessorPower{r.number, r.max_mhz, r.current_mhz, r.mhz_limit, r.max_idle_state,
                                   r.current_idle_state});
    return R::success(std::move(out));
  }

  Result<DiskFreeSpace> get_disk_free_space_ex(std::string_view directory) override {
    ULARGE_INTEGER available{}, total{}, free{};
    if (!GetDiskFreeSpaceExW(wide(std::string(directory)).c_str(), &available, &total, &free))
      return Result<DiskFreeSpace>::failure(GetLastError());
    return Result<DiskFreeSpace>::success(DiskFreeSpace{available.QuadPart, total.QuadPart, free.QuadPart});
  }
};

}  // namespace

std::unique_ptr<SystemInfo> make_system_info() { return std::make_unique<Win32SystemInfo>(); }

}  // namespace tavrin::platform::win32
