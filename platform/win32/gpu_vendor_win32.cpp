// GPU vendor libraries: nvml.dll and nvapi64.dll loaded by their absolute
// paths with their own imports from System32 only; NVML's exports bound by
// GetProcAddress, NVAPI's entry points resolved through its one export,
// nvapi_QueryInterface, by interface id.
#include <windows.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tavrin/platform/gpu_vendor.h"
#include "tavrin/platform/utf16.h"
#include "tavrin/platform/winpath.h"
#include "win32_internal.h"

namespace tavrin::platform::win32 {

namespace {

// The exports as nvml.h declares them (nvmlReturn_t is an int enum, the
// calling convention the platform default; nvmlDevice_t a pointer).
using VoidFn = int (*)();
using CountFn = int (*)(unsigned int*);
using HandleFn = int (*)(unsigned int, void**);
using ClockFn = int (*)(void*, int, unsigned int*);
using UintFn = int (*)(void*, unsigned int*);
using TempFn = int (*)(void*, int, unsigned int*);
using MaskFn = int (*)(void*, unsigned long long*);

NvmlReturn status_of(int s) { return static_cast<NvmlReturn>(s); }

class Win32Nvml final : public NvmlLibrary {
 public:
  Win32Nvml(HMODULE module, std::string path) : module_(module), path_(std::move(path)) {}
  ~Win32Nvml() override { FreeLibrary(module_); }
  Win32Nvml(const Win32Nvml&) = delete;
  Win32Nvml& operator=(const Win32Nvml&) = delete;

  // Binds the nine required exports and the optional two; 0 when the
  // required ones are all there.
  DWORD bind() {
    auto get = [&](const char* name) { return reinterpret_cast<void*>(GetProcAddress(module_, name)); };
    init_ = reinterpret_cast<VoidFn>(get("nvmlInit_v2"));
    shutdown_ = reinterpret_cast<VoidFn>(get("nvmlShutdown"));
    count_ = reinterpret_cast<CountFn>(get("nvmlDeviceGetCount_v2"));
    handle_ = reinterpret_cast<HandleFn>(get("nvmlDeviceGetHandleByIndex_v2"));
    clock_ = reinterpret_cast<ClockFn>(get("nvmlDeviceGetClockInfo"));
    max_clock_ = reinterpret_cast<ClockFn>(get("nvmlDeviceGetMaxClockInfo"));
    power_ = reinterpret_cast<UintFn>(get("nvmlDeviceGetPowerUsage"));
    limit_ = reinterpret_cast<UintFn>(get("nvmlDeviceGetPowerManagementLimit"));
    temp_ = reinterpret_cast<TempFn>(get("nvmlDeviceGetTemperature"));
    bool required =
        init_ && shutdown_ && count_ && handle_ && clock_ && max_clock_ && power_ && limit_ && temp_;
    DWORD e = required ? 0 : (GetLastError() ? GetLastError() : ERROR_PROC_NOT_FOUND);
    event_ = reinterpret_cast<MaskFn>(get("nvmlDeviceGetCurrentClocksEventReasons"));
    throttle_ = reinterpret_cast<MaskFn>(get("nvmlDeviceGetCurrentClocksThrottleReasons"));
    return e;
  }

  const std::string& path() const override { return path_; }
  bool has_clocks_event_reasons() const override { return event_ != nullptr; }
  bool has_clocks_throttle_reasons() const override { return throttle_ != nullptr; }

  NvmlReturn init_v2() override { return status_of(init_()); }
  NvmlReturn shutdown() override { return status_of(shutdown_()); }

  NvmlReturn device_get_count_v2(std::uint32_t& count) override {
    unsigned int n = 0;
    NvmlReturn s = status_of(count_(&n));
    count = n;
    return s;
  }

  NvmlReturn device_get_handle_by_index_v2(std::uint32_t index, NvmlDevice& device) override {
    void* d = nullptr;
    NvmlReturn s = status_of(handle_(index, &d));
    device = reinterpret_cast<NvmlDevice>(d);
    return s;
  }

  NvmlReturn device_get_clock_info(NvmlDevice device, std::uint32_t type, std::uint32_t& mhz) override {
    return uint_call(clock_, device, static_cast<int>(type), mhz);
  }

  NvmlReturn device_get_max_clock_info(NvmlDevice device, std::uint32_t type, std::uint32_t& mhz) override {
    return uint_call(max_clock_, device, static_cast<int>(type), mhz);
  }

  NvmlReturn device_get_power_usage(NvmlDevice device, std::uint32_t& milliwatts) override {
    unsigned int v = 0;
    NvmlReturn s = status_of(power_(reinterpret_cast<void*>(device), &v));
    milliwatts = v;
    return s;
  }

  NvmlReturn device_get_power_management_limit(NvmlDevice device, std::uint32_t& milliwatts) override {
    unsigned int v = 0;
    NvmlReturn s = status_of(limit_(reinterpret_cast<void*>(device), &v));
    milliwatts = v;
    return s;
  }

  NvmlReturn device_get_temperature(NvmlDevice device, std::uint32_t sensor,
                                    std::uint32_t& celsius) override {
    return uint_call(temp_, device, static_cast<int>(sensor), celsius);
  }

  NvmlReturn device_get_current_clocks_event_reasons(NvmlDevice device, std::uint64_t& mask) override {
    return mask_call(event_, device, mask);
  }

  NvmlReturn device_get_current_clocks_throttle_reasons(NvmlDevice device, std::uint64_t& mask) override {
    return mask_call(throttle_, device, mask);
  }

 private:
  static NvmlReturn uint_call(ClockFn fn, NvmlDevice device, int arg, std::uint32_t& out) {
    unsigned int v = 0;
    NvmlReturn s = status_of(fn(reinterpret_cast<void*>(device), arg, &v));
    out = v;
    return s;
  }

  static NvmlReturn mask_call(MaskFn fn, NvmlDevice device, std::uint64_t& out) {
    if (!fn) return nvml_codes::not_supported;
    unsigned long long v = 0;
    NvmlReturn s = status_of(fn(reinterpret_cast<void*>(device), &v));
    out = v;
    return s;
  }

  HMODULE module_;
  std::string path_;
  VoidFn init_ = nullptr;
  VoidFn shutdown_ = nullptr;
  CountFn count_ = nullptr;
  HandleFn handle_ = nullptr;
  ClockFn clock_ = nullptr;
  ClockFn max_clock_ = nullptr;
  UintFn power_ = nullptr;
  UintFn limit_ = nullptr;
  TempFn temp_ = nullptr;
  MaskFn event_ = nullptr;
  MaskFn throttle_ = nullptr;
};

// NVAPI's entry points as the driver exports them (NvAPI_Status an int, the
// handles pointers, NVDRS_SETTING passed by address).
using QueryFn = void* (*)(unsigned int);
using NvVoidFn = int (*)();
using NvOutHandleFn = int (*)(void**);
using NvSessionFn = int (*)(void*);
using NvProfileFn = int (*)(void*, void**);
using NvGetFn = int (*)(void*, void*, unsigned int, void*);
using NvSetFn = int (*)(void*, void*, void*);
using NvRestoreFn = int (*)(void*, void*, unsigned int);

class Win32Nvapi final : public NvapiLibrary {
 public:
  Win32Nvapi(HMODULE module, std::string path, QueryFn query)
      : module_(module), path_(std::move(path)), query_(query) {}
  ~Win32Nvapi() override { FreeLibrary(module_); }
  Win32Nvapi(const Win32Nvapi&) = delete;
  Win32Nvapi& operator=(const Win32Nvapi&) = delete;

  const std::string& path() const override { return path_; }

  bool query_interface(std::uint32_t id) override {
    void* address = query_(id);
    if (!address) return false;
    std::lock_guard lock(mu_);
    entries_[id] = address;
    return true;
  }

  NvapiStatus initialize() override {
    auto fn = entry<NvVoidFn>(nvapi_codes::id_initialize);
    return fn ? fn() : nvapi_codes::error;
  }

  NvapiStatus drs_create_session(NvdrsSession& session) override {
    auto fn = entry<NvOutHandleFn>(nvapi_codes::id_drs_create_session);
    if (!fn) return nvapi_codes::error;
    void* h = nullptr;
    NvapiStatus s = fn(&h);
    session = reinterpret_cast<NvdrsSession>(h);
    return s;
  }

  NvapiStatus drs_load_settings(NvdrsSession session) override {
    auto fn = entry<NvSessionFn>(nvapi_codes::id_drs_load_settings);
    return fn ? fn(handle(session)) : nvapi_codes::error;
  }

  NvapiStatus drs_get_base_profile(NvdrsSession session, NvdrsProfile& profile) override {
    auto fn = entry<NvProfileFn>(nvapi_codes::id_drs_get_base_profile);
    if (!fn) return nvapi_codes::error;
    void* p = nullptr;
    NvapiStatus s = fn(handle(session), &p);
    profile = reinterpret_cast<NvdrsProfile>(p);
    return s;
  }

  NvapiStatus drs_get_setting(NvdrsSession session, NvdrsProfile profile, std::uint32_t setting_id,
                              std::vector<std::uint8_t>& record) override {
    auto fn = entry<NvGetFn>(nvapi_codes::id_drs_get_setting);
    if (!fn || record.size() != nvapi_codes::setting_bytes) return nvapi_codes::error;
    return fn(handle(session), handle(profile), setting_id, record.data());
  }

  NvapiStatus drs_set_setting(NvdrsSession session, NvdrsProfile profile,
                              const std::vector<std::uint8_t>& record) override {
    auto fn = entry<NvSetFn>(nvapi_codes::id_drs_set_setting);
    if (!fn || record.size() != nvapi_codes::setting_bytes) return nvapi_codes::error;
    // The driver takes the record by a non-const pointer and only reads it.
    std::vector<std::uint8_t> copy = record;
    return fn(handle(session), handle(profile), copy.data());
  }

  NvapiStatus drs_save_settings(NvdrsSession session) override {
    auto fn = entry<NvSessionFn>(nvapi_codes::id_drs_save_settings);
    return fn ? fn(handle(session)) : nvapi_codes::error;
  }

  NvapiStatus drs_restore_profile_default_setting(NvdrsSession session, NvdrsProfile profile,
                                                  std::uint32_t setting_id) override {
    auto fn = entry<NvRestoreFn>(nvapi_codes::id_drs_restore_profile_default_setting);
    return fn ? fn(handle(session), handle(profile), setting_id) : nvapi_codes::error;
  }

  NvapiStatus drs_destroy_session(NvdrsSession session) override {
    auto fn = entry<NvSessionFn>(nvapi_codes::id_drs_destroy_session);
    return fn ? fn(handle(session)) : nvapi_codes::error;
  }

 private:
  static void* handle(std::uintptr_t h) { return reinterpret_cast<void*>(h); }

  template <class Fn>
  Fn entry(std::uint32_t id) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    return it == entries_.end() ? nullptr : reinterpret_cast<Fn>(it->second);
  }

  HMODULE module_;
  std::string path_;
  QueryFn query_;
  std::mutex mu_;
  std::map<std::uint32_t, void*> entries_;
};

class Win32GpuVendor final : public GpuVendor {
 public:
  Result<std::shared_ptr<NvmlLibrary>> load_nvml(std::string_view absolute_path) override {
    using R = Result<std::shared_ptr<NvmlLibrary>>;
    if (!winpath::is_drive_absolute(absolute_path)) return R::failure(ERROR_INVALID_PARAMETER);
    std::string path(absolute_path);
    HMODULE module = LoadLibraryExW(wide(path).c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module) return R::failure(GetLastError());
    auto lib = std::make_shared<Win32Nvml>(module, path);
    if (DWORD e = lib->bind(); e != 0) return R::failure(e);
    return R::success(std::move(lib));
  }

  Result<std::shared_ptr<NvapiLibrary>> load_nvapi(std::string_view absolute_path) override {
    using R = Result<std::shared_ptr<NvapiLibrary>>;
    if (!winpath::is_drive_absolute(absolute_path)) return R::failure(ERROR_INVALID_PARAMETER);
    std::string path(absolute_path);
    HMODULE module = LoadLibraryExW(wide(path).c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module) return R::failure(GetLastError());
    auto query =
        reinterpret_cast<QueryFn>(reinterpret_cast<void*>(GetProcAddress(module, "nvapi_QueryInterface")));
    if (!query) {
      DWORD e = GetLastError() ? GetLastError() : ERROR_PROC_NOT_FOUND;
      FreeLibrary(module);
      return R::failure(e);
    }
    return R::success(std::make_shared<Win32Nvapi>(module, path, query));
  }
};

}  // namespace

std::unique_ptr<GpuVendor> make_gpu_vendor() { return std::make_unique<Win32GpuVendor>(); }

}  // namespace tavrin::platform::win32
