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

// Passes the library's return code through unchanged; nothing is mapped or checked, so callers
// compare against NVML's own numbers.
NvmlReturn status_of(int s) { return static_cast<NvmlReturn>(s); }

// Owns one loaded nvml.dll and the function pointers taken from it. The object is usable only
// after bind() has returned 0, because the calls to required exports go through their pointers
// without a null test.
class Win32Nvml final : public NvmlLibrary {
 public:
  // Takes over the module reference at once, before any export is looked up, so a later bind()
  // failure needs no separate clean-up.
  Win32Nvml(HMODULE module, std::string path) : module_(module), path_(std::move(path)) {}
  // Drops the module reference and does nothing else: nvmlShutdown is not called here, so pairing
  // init_v2 with shutdown is up to the owner. The bound pointers lead into the module and die with
  // it.
  ~Win32Nvml() override { FreeLibrary(module_); }
  // A copy would hold the same module handle and free it a second time.
  Win32Nvml(const Win32Nvml&) = delete;
  Win32Nvml& operator=(const Win32Nvml&) = delete;

  // Binds the nine required exports and the optional two; 0 when the
  // required ones are all there.
  DWORD bind() {
    // GetProcAddress yields null for a missing name, and that null is what the checks below rely
    // on. The step through void* avoids compiler warnings about casting between unrelated function
    // types.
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
    // One missing required export refuses the whole library, which is what lets the wrappers call
    // these nine without testing them.
    bool required =
        init_ && shutdown_ && count_ && handle_ && clock_ && max_clock_ && power_ && limit_ && temp_;
    // The error is read before the optional lookups, since a failed one would overwrite it. A last
    // error of 0 is replaced by ERROR_PROC_NOT_FOUND, because load_nvml takes 0 from bind() as
    // success.
    DWORD e = required ? 0 : (GetLastError() ? GetLastError() : ERROR_PROC_NOT_FOUND);
    // These two may stay null without failing the bind; has_clocks_event_reasons and
    // has_clocks_throttle_reasons report which is present, and mask_call answers for an absent
    // one.
    event_ = reinterpret_cast<MaskFn>(get("nvmlDeviceGetCurrentClocksEventReasons"));
    throttle_ = reinterpret_cast<MaskFn>(get("nvmlDeviceGetCurrentClocksThrottleReasons"));
    return e;
  }

  const std::string& path() const override { return path_; }
  bool has_clocks_event_reasons() const override { return event_ != nullptr; }
  bool has_clocks_throttle_reasons() const override { return throttle_ != nullptr; }

  NvmlReturn init_v2() override { return status_of(init_()); }
  NvmlReturn shutdown() override { return status_of(shutdown_()); }

  // The count is written whatever the status. The local starts at 0, so a failed call that writes
  // nothing leaves the caller with 0 and not a stale number; the other NVML getters work the same
  // way.
  NvmlReturn device_get_count_v2(std::uint32_t& count) override {
    unsigned int n = 0;
    NvmlReturn s = status_of(count_(&n));
    count = n;
    return s;
  }

  // A failed lookup that writes nothing gives back a null device, so the status must be checked
  // before the handle is used.
  NvmlReturn device_get_handle_by_index_v2(std::uint32_t index, NvmlDevice& device) override {
    void* d = nullptr;
    NvmlReturn s = status_of(handle_(index, &d));
    device = reinterpret_cast<NvmlDevice>(d);
    return s;
  }

  // The type number goes to the driver as it stands, with no range check here; an unknown one is
  // for the driver to refuse.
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

  // Temperature can share uint_call with the clocks because TempFn and ClockFn are the same
  // function type: device, an int selector, an unsigned result.
  NvmlReturn device_get_temperature(NvmlDevice device, std::uint32_t sensor,
                                    std::uint32_t& celsius) override {
    return uint_call(temp_, device, static_cast<int>(sensor), celsius);
  }

  // On a driver without this export the answer is not_supported and mask keeps its old value, so
  // read the mask only after a successful status.
  NvmlReturn device_get_current_clocks_event_reasons(NvmlDevice device, std::uint64_t& mask) override {
    return mask_call(event_, device, mask);
  }

  NvmlReturn device_get_current_clocks_throttle_reasons(NvmlDevice device, std::uint64_t& mask) override {
    return mask_call(throttle_, device, mask);
  }

 private:
  // Common path of the getters with a selector. The result lands in a local of the export's own
  // type and is copied out even on failure, when it is 0 unless the driver wrote something.
  static NvmlReturn uint_call(ClockFn fn, NvmlDevice device, int arg, std::uint32_t& out) {
    unsigned int v = 0;
    NvmlReturn s = status_of(fn(reinterpret_cast<void*>(device), arg, &v));
    out = v;
    return s;
  }

  static NvmlReturn mask_call(MaskFn fn, NvmlDevice device, std::uint64_t& out) {
    // Only the optional exports come through here, so this is the one place in the class where a
    // null pointer is an expected case. It returns before out is touched.
    if (!fn) return nvml_codes::not_supported;
    unsigned long long v = 0;
    NvmlReturn s = status_of(fn(reinterpret_cast<void*>(device), &v));
    out = v;
    return s;
  }

  // Owned reference, released by the destructor; every pointer below is valid only while it is
  // held.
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
  // Null when the installed driver does not export the name.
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

// Owns one loaded nvapi64.dll and a table of entry points that starts empty. A call works only
// after query_interface has succeeded for its id; until then it returns nvapi_codes::error without
// reaching the driver.
class Win32Nvapi final : public NvapiLibrary {
 public:
  // The query pointer must be non-null, which load_nvapi checks before it constructs the object;
  // query_interface calls it untested.
  Win32Nvapi(HMODULE module, std::string path, QueryFn query)
      : module_(module), path_(std::move(path)), query_(query) {}
  ~Win32Nvapi() override { FreeLibrary(module_); }
  Win32Nvapi(const Win32Nvapi&) = delete;
  Win32Nvapi& operator=(const Win32Nvapi&) = delete;

  const std::string& path() const override { return path_; }

  // Asks the driver for an id and remembers the address for entry() to find. An unknown id returns
  // false and leaves the table as it was; asking again for a known id simply stores the answer
  // over the old one.
  bool query_interface(std::uint32_t id) override {
    void* address = query_(id);
    if (!address) return false;
    // Taken after the driver has answered, so the lock covers the table alone and is not held
    // across foreign code.
    std::lock_guard lock(mu_);
    entries_[id] = address;
    return true;
  }

  // The pattern of the calls below: look the id up, cast to the signature that belongs to it,
  // call. The cast is unchecked, so the id and the function type in each method must be changed
  // together.
  NvapiStatus initialize() override {
    auto fn = entry<NvVoidFn>(nvapi_codes::id_initialize);
    return fn ? fn() : nvapi_codes::error;
  }

  // Session is left unchanged if the entry point was not resolved, but is overwritten once the
  // driver is called, with null if the driver fails and writes nothing.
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

  // The record is both input and output: the driver gets the caller's bytes as they stand and
  // fills the same buffer. Any header fields the driver expects must therefore be set by the
  // caller beforehand.
  NvapiStatus drs_get_setting(NvdrsSession session, NvdrsProfile profile, std::uint32_t setting_id,
                              std::vector<std::uint8_t>& record) override {
    auto fn = entry<NvGetFn>(nvapi_codes::id_drs_get_setting);
    // The driver is given only a bare pointer and cannot see the vector's length, so a shorter
    // record would be overrun. Any size other than setting_bytes is refused before the call.
    if (!fn || record.size() != nvapi_codes::setting_bytes) return nvapi_codes::error;
    return fn(handle(session), handle(profile), setting_id, record.data());
  }

  NvapiStatus drs_set_setting(NvdrsSession session, NvdrsProfile profile,
                              const std::vector<std::uint8_t>& record) override {
    // Takes the same exact-size record as drs_get_setting, so one that was read can be edited and
    // passed back.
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
  // Turns the integer handles of the public interface back into the pointers the driver handed
  // out.
  static void* handle(std::uintptr_t h) { return reinterpret_cast<void*>(h); }

  // Finds an address stored by query_interface, or null if that id was not resolved. The lock ends
  // on return, so the driver call that follows runs unlocked; the address stays good because the
  // module is held for the object's life.
  template <class Fn>
  Fn entry(std::uint32_t id) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    return it == entries_.end() ? nullptr : reinterpret_cast<Fn>(it->second);
  }

  HMODULE module_;
  std::string path_;
  QueryFn query_;
  // Guards entries_ only. It does not serialise calls into the driver.
  std::mutex mu_;
  std::map<std::uint32_t, void*> entries_;
};

// ADLX's interfaces: a pointer to a pointer to the method table; every method
// takes the interface first. The tables are declared in the runtime's order up
// to the last method called; the others are untyped places.
using AdlxInitFn = int (*)(unsigned long long, void**);
using AdlxTermFn = int (*)();
using AdlxVersionFn = int (*)(unsigned long long*);
using OutFn = int (*)(void*, void**);
using ByteFn = unsigned char (*)(void*);
using IndexFn = unsigned int (*)(void*);
using AtFn = int (*)(void*, unsigned int, void**);
using TextFn = int (*)(void*, const char**);
using IntOutFn = int (*)(void*, int*);
using FeatureFn = int (*)(void*, void*, void**);
using FlagFn = int (*)(void*, unsigned char*);
using SetFlagFn = int (*)(void*, unsigned char);
using RangeFn = int (*)(void*, AdlxIntRange*);
using SetIntFn = int (*)(void*, int);
using ReleaseFn = long (*)(void*);

// Slot positions are the contract here: the compiler turns each member into an offset, so adding,
// dropping or reordering a line makes later calls land on the wrong method. Unlike the other
// tables this one has no Release; its second slot is GetGPUs, so the system handle must not be
// passed to release().
struct SystemVtbl {
  void* GetHybridGraphicsType;
  OutFn GetGPUs;
  void* QueryInterface;
  void* GetDisplaysServices;
  void* GetDesktopsServices;
  void* GetGPUsChangedHandling;
  void* EnableLog;
  OutFn Get3DSettingsServices;
};
// At_GPUList is the twelfth slot, index 11, which is byte 88 with 8-byte pointers. The untyped
// places before it exist to keep that offset right.
struct GpuListVtbl {
  void* Acquire;
  ReleaseFn Release;
  void* QueryInterface;
  void* Size;
  ByteFn Empty;
  IndexFn Begin;
  IndexFn End;
  void* At;
  void* Clear;
  void* Remove_Back;
  void* Add_Back;
  AtFn At_GPUList;
};
// The slots in use run from Release at index 1 to UniqueId at index 18. Giving an untyped place a
// real signature is harmless to the layout, as both are one pointer wide.
struct GpuVtbl {
  void* Acquire;
  ReleaseFn Release;
  void* QueryInterface;
  TextFn VendorId;
  void* ASICFamilyType;
  void* Type;
  void* IsExternal;
  TextFn Name;
  void* DriverPath;
  TextFn PNPString;
  void* HasDesktops;
  void* TotalVRAM;
  void* VRAMType;
  void* BIOSInfo;
  TextFn DeviceId;
  TextFn RevisionId;
  TextFn SubSystemId;
  TextFn SubSystemVendorId;
  IntOutFn UniqueId;
};
struct Svc3DVtbl {
  void* Acquire;
  ReleaseFn Release;
  void* QueryInterface;
  FeatureFn GetAntiLag;
  FeatureFn GetChill;
  void* GetBoost;
  void* GetImageSharpening;
  void* GetEnhancedSync;
  void* GetWaitForVerticalRefresh;
  FeatureFn GetFrameRateTargetControl;
};
// SetEnabled is at index 5 here but at 8 in ChillVtbl and 7 in FrtcVtbl, so the three feature
// tables cannot stand in for one another beyond IsEnabled.
struct AntiLagVtbl {
  void* Acquire;
  ReleaseFn Release;
  void* QueryInterface;
  FlagFn IsSupported;
  FlagFn IsEnabled;
  SetFlagFn SetEnabled;
};
struct ChillVtbl {
  void* Acquire;
  ReleaseFn Release;
  void* QueryInterface;
  FlagFn IsSupported;
  FlagFn IsEnabled;
  void* GetFPSRange;
  void* GetMinFPS;
  void* GetMaxFPS;
  SetFlagFn SetEnabled;
};
struct FrtcVtbl {
  void* Acquire;
  ReleaseFn Release;
  void* QueryInterface;
  FlagFn IsSupported;
  FlagFn IsEnabled;
  RangeFn GetFPSRange;
  IntOutFn GetFPS;
  SetFlagFn SetEnabled;
  SetIntFn SetFPS;
};

// Reads the table pointer stored in the first word of the object that h points to. A null handle
// gives a null table, which callers must rule out before they take a member from it.
template <class Vtbl>
const Vtbl* vt(AdlxHandle h) {
  return h ? *reinterpret_cast<const Vtbl* const*>(h) : nullptr;
}
void* ptr(AdlxHandle h) { return reinterpret_cast<void*>(h); }

// Owns one loaded ADLX runtime and wraps its interface pointers as integer handles. Control goes
// from initialize to the system handle, from there to the GPU list and the 3D services, and from a
// service plus a GPU to a feature. The object keeps no record of the handles it gives out, so
// releasing them, and doing so before terminate, is the caller's part.
class Win32Adlx final : public AdlxLibrary {
 public:
  // All three functions must be non-null; load_adlx refuses the library otherwise, and the calls
  // below do not test them.
  Win32Adlx(HMODULE module, std::string path, AdlxInitFn init, AdlxTermFn term, AdlxVersionFn version)
      : module_(module), path_(std::move(path)), init_(init), term_(term), version_(version) {}
  // Unloads the module without calling terminate, so a caller that initialized the runtime has to
  // end it first.
  ~Win32Adlx() override { FreeLibrary(module_); }
  Win32Adlx(const Win32Adlx&) = delete;
  Win32Adlx& operator=(const Win32Adlx&) = delete;

  const std::string& path() const override { return path_; }

  // The version is handed on unchanged for the runtime to judge. System is written on every
  // outcome and is 0 if the runtime fails without setting it.
  AdlxResult initialize(std::uint64_t version, AdlxHandle& system) override {
    void* s = nullptr;
    AdlxResult r = init_(version, &s);
    system = reinterpret_cast<AdlxHandle>(s);
    return r;
  }
  AdlxResult terminate() override { return term_(); }
  AdlxResult query_full_version(std::uint64_t& version) override {
    unsigned long long v = 0;
    AdlxResult r = version_(&v);
    version = v;
    return r;
  }

  AdlxResult get_gpus(AdlxHandle system, AdlxHandle& list) override {
    // A null system must not reach the member access, so it becomes a null function, which out()
    // turns into invalid_args with list set to 0.
    return out(system ? vt<SystemVtbl>(system)->GetGPUs : nullptr, system, list);
  }
  AdlxResult get_3d_settings_services(AdlxHandle system, AdlxHandle& services) override {
    return out(system ? vt<SystemVtbl>(system)->Get3DSettingsServices : nullptr, system, services);
  }

  // A null list counts as empty, and list_begin and list_end both give 0 for it, so a loop from
  // begin to end runs no times.
  bool list_empty(AdlxHandle list) override { return !list || vt<GpuListVtbl>(list)->Empty(ptr(list)) != 0; }
  std::uint32_t list_begin(AdlxHandle list) override {
    return list ? vt<GpuListVtbl>(list)->Begin(ptr(list)) : 0;
  }
  std::uint32_t list_end(AdlxHandle list) override {
    return list ? vt<GpuListVtbl>(list)->End(ptr(list)) : 0;
  }
  // The index is passed on unchecked; valid ones run from list_begin up to, but not including,
  // list_end. Gpu is cleared first, so no early return leaves an old handle in it.
  AdlxResult list_at(AdlxHandle list, std::uint32_t index, AdlxHandle& gpu) override {
    gpu = 0;
    if (!list) return adlx_codes::invalid_args;
    void* g = nullptr;
    AdlxResult r = vt<GpuListVtbl>(list)->At_GPUList(ptr(list), index, &g);
    gpu = reinterpret_cast<AdlxHandle>(g);
    return r;
  }

  // Success and text are separate answers: if the runtime returns ok with a null string, the
  // result is ok and text stays empty. Callers must test both.
  AdlxResult gpu_text(AdlxHandle gpu, AdlxGpuText which, std::optional<std::string>& text) override {
    text.reset();
    if (!gpu) return adlx_codes::invalid_args;
    const GpuVtbl* t = vt<GpuVtbl>(gpu);
    TextFn fn = nullptr;
    switch (which) {
      case AdlxGpuText::name:
        fn = t->Name;
        break;
      case AdlxGpuText::vendor_id:
        fn = t->VendorId;
        break;
      case AdlxGpuText::device_id:
        fn = t->DeviceId;
        break;
      case AdlxGpuText::revision_id:
        fn = t->RevisionId;
        break;
      case AdlxGpuText::subsystem_id:
        fn = t->SubSystemId;
        break;
      case AdlxGpuText::subsystem_vendor_id:
        fn = t->SubSystemVendorId;
        break;
      case AdlxGpuText::pnp_string:
        fn = t->PNPString;
        break;
    }
    const char* s = nullptr;
    AdlxResult r = fn(ptr(gpu), &s);
    // Copies the characters, so the caller's text does not depend on how long the runtime keeps
    // its own buffer.
    if (r == adlx_codes::ok && s) text = std::string(s);
    return r;
  }
  // A null gpu leaves id untouched, while a call that reaches the runtime overwrites it even on
  // failure.
  AdlxResult gpu_unique_id(AdlxHandle gpu, std::int32_t& id) override {
    if (!gpu) return adlx_codes::invalid_args;
    int v = 0;
    AdlxResult r = vt<GpuVtbl>(gpu)->UniqueId(ptr(gpu), &v);
    id = v;
    return r;
  }

  AdlxResult get_feature(AdlxHandle services, AdlxFeature feature, AdlxHandle gpu, AdlxHandle& out) override {
    out = 0;
    if (!services || !gpu) return adlx_codes::invalid_args;
    const Svc3DVtbl* t = vt<Svc3DVtbl>(services);
    // Whatever is neither anti_lag nor chill takes the frame rate slot, so a new AdlxFeature value
    // needs its own branch here as well as a case in pick().
    FeatureFn fn = feature == AdlxFeature::anti_lag ? t->GetAntiLag
                   : feature == AdlxFeature::chill  ? t->GetChill
                                                    : t->GetFrameRateTargetControl;
    void* f = nullptr;
    AdlxResult r = fn(ptr(services), ptr(gpu), &f);
    out = reinterpret_cast<AdlxHandle>(f);
    return r;
  }

  // The feature must be the one the handle was obtained for with get_feature, since it alone
  // decides which table layout is laid over the handle.
  AdlxResult is_supported(AdlxFeature feature, AdlxHandle h, bool& value) override {
    return flag(
        h, value,
        pick<FlagFn>(feature, h, &AntiLagVtbl::IsSupported, &ChillVtbl::IsSupported, &FrtcVtbl::IsSupported));
  }
  AdlxResult is_enabled(AdlxFeature feature, AdlxHandle h, bool& value) override {
    return flag(
        h, value,
        pick<FlagFn>(feature, h, &AntiLagVtbl::IsEnabled, &ChillVtbl::IsEnabled, &FrtcVtbl::IsEnabled));
  }
  AdlxResult set_enabled(AdlxFeature feature, AdlxHandle h, bool enable) override {
    SetFlagFn fn =
        pick<SetFlagFn>(feature, h, &AntiLagVtbl::SetEnabled, &ChillVtbl::SetEnabled, &FrtcVtbl::SetEnabled);
    // Fn is null for a null handle or a feature pick() does not know; both give invalid_args
    // without a call.
    return fn ? fn(ptr(h), enable ? 1 : 0) : adlx_codes::invalid_args;
  }
  AdlxResult frtc_get_fps_range(AdlxHandle frtc, AdlxIntRange& range) override {
    // The runtime writes straight into the caller's struct, so AdlxIntRange must keep the memory
    // layout the runtime uses.
    return frtc ? vt<FrtcVtbl>(frtc)->GetFPSRange(ptr(frtc), &range) : adlx_codes::invalid_args;
  }
  AdlxResult frtc_get_fps(AdlxHandle frtc, std::int32_t& fps) override {
    if (!frtc) return adlx_codes::invalid_args;
    int v = 0;
    AdlxResult r = vt<FrtcVtbl>(frtc)->GetFPS(ptr(frtc), &v);
    fps = v;
    return r;
  }
  // The value is not clamped here; the limits to respect are those from frtc_get_fps_range.
  AdlxResult frtc_set_fps(AdlxHandle frtc, std::int32_t fps) override {
    return frtc ? vt<FrtcVtbl>(frtc)->SetFPS(ptr(frtc), fps) : adlx_codes::invalid_args;
  }

  // Release sits second in every table the system releases.
  void release(AdlxHandle h) override {
    // The list's table serves for any releasable handle because Release is at index 1 in each of
    // them. The returned count is dropped, and a null handle is ignored, so clean-up code may call
    // this without a test.
    if (h) (void)vt<GpuListVtbl>(h)->Release(ptr(h));
  }

 private:
  // Shared by the getters that take only the interface and return another one. The result is 0
  // from the start, so a refused call does not leave an old handle behind.
  static AdlxResult out(OutFn fn, AdlxHandle self, AdlxHandle& result) {
    result = 0;
    if (!fn) return adlx_codes::invalid_args;
    void* p = nullptr;
    AdlxResult r = fn(ptr(self), &p);
    result = reinterpret_cast<AdlxHandle>(p);
    return r;
  }
  // Converts the runtime's one-byte flag, any non-zero byte being true. If fn is null the value is
  // left as it was.
  static AdlxResult flag(AdlxHandle h, bool& value, FlagFn fn) {
    if (!fn) return adlx_codes::invalid_args;
    unsigned char b = 0;
    AdlxResult r = fn(ptr(h), &b);
    value = b != 0;
    return r;
  }
  // Takes one member pointer per table and applies the one that fits the feature. For SetEnabled
  // with chill that reads index 8 of the table; the anti-lag layout would have read index 5, which
  // is GetFPSRange there. The separate template parameters let each table declare its own member
  // type, as long as it converts to Fn.
  template <class Fn, class A, class C, class F>
  static Fn pick(AdlxFeature feature, AdlxHandle h, A AntiLagVtbl::*a, C ChillVtbl::*c, F FrtcVtbl::*f) {
    // Checked before vt(), whose null result could not be indexed by a member pointer.
    if (!h) return nullptr;
    switch (feature) {
      case AdlxFeature::anti_lag:
        return vt<AntiLagVtbl>(h)->*a;
      case AdlxFeature::chill:
        return vt<ChillVtbl>(h)->*c;
      case AdlxFeature::frame_rate_target:
        return vt<FrtcVtbl>(h)->*f;
    }
    return nullptr;
  }

  HMODULE module_;
  std::string path_;
  AdlxInitFn init_;
  AdlxTermFn term_;
  AdlxVersionFn version_;
};

// Holds no state, so its loads are independent of one another. Windows counts module references,
// so loading the same path twice gives two objects that can each be destroyed without unloading
// the other's library.
class Win32GpuVendor final : public GpuVendor {
 public:
  Result<std::shared_ptr<NvmlLibrary>> load_nvml(std::string_view absolute_path) override {
    using R = Result<std::shared_ptr<NvmlLibrary>>;
    // A bare or relative name would make the loader search for the file, so it is refused before
    // the loader sees it.
    if (!winpath::is_drive_absolute(absolute_path)) return R::failure(ERROR_INVALID_PARAMETER);
    std::string path(absolute_path);
    HMODULE module = LoadLibraryExW(wide(path).c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module) return R::failure(GetLastError());
    auto lib = std::make_shared<Win32Nvml>(module, path);
    // On failure the shared pointer goes out of scope and the destructor frees the module, hence
    // no FreeLibrary here.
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
    // No object owns the module yet, so it is freed by hand. The error is saved first because
    // FreeLibrary may change the last error.
    if (!query) {
      DWORD e = GetLastError() ? GetLastError() : ERROR_PROC_NOT_FOUND;
      FreeLibrary(module);
      return R::failure(e);
    }
    // The new object has resolved nothing yet; its user must call query_interface for each id it
    // means to use.
    return R::success(std::make_shared<Win32Nvapi>(module, path, query));
  }

  Result<std::shared_ptr<AdlxLibrary>> load_adlx(std::string_view absolute_path) override {
    using R = Result<std::shared_ptr<AdlxLibrary>>;
    if (!winpath::is_drive_absolute(absolute_path)) return R::failure(ERROR_INVALID_PARAMETER);
    std::string path(absolute_path);
    HMODULE module = LoadLibraryExW(wide(path).c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module) return R::failure(GetLastError());
    auto get = [&](const char* name) { return reinterpret_cast<void*>(GetProcAddress(module, name)); };
    auto init = reinterpret_cast<AdlxInitFn>(get("ADLXInitialize"));
    auto term = reinterpret_cast<AdlxTermFn>(get("ADLXTerminate"));
    auto version = reinterpret_cast<AdlxVersionFn>(get("ADLXQueryFullVersion"));
    // All three exports are required. As in load_nvapi, the module still has no owner at this
    // point and must be freed on this path.
    if (!init || !term || !version) {
      DWORD e = GetLastError() ? GetLastError() : ERROR_PROC_NOT_FOUND;
      FreeLibrary(module);
      return R::failure(e);
    }
    return R::success(std::make_shared<Win32Adlx>(module, path, init, term, version));
  }
};

}  // namespace

// The only way out of this file for the classes above, which are otherwise reached through their
// abstract interfaces.
std::unique_ptr<GpuVendor> make_gpu_vendor() { return std::make_unique<Win32GpuVendor>(); }

}  // namespace tavrin::platform::win32
