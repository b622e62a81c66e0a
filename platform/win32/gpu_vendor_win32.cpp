// GPU vendor libraries: nvml.dll loaded by its absolute path with its own
// imports from System32 only, and its exports bound by GetProcAddress.
#include <windows.h>

#include <string>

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
};

}  // namespace

std::unique_ptr<GpuVendor> make_gpu_vendor() { return std::make_unique<Win32GpuVendor>(); }

}  // namespace tavrin::platform::win32
