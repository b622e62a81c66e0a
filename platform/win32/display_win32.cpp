// Display on Windows: EnumDisplaySettingsW into a DEVMODEW with dmSize set to
// the structure's full size (220 bytes) and no driver-private bytes;
// EnumDisplayDevicesW and the D3DKMT adapter calls bound from user32.dll and
// gdi32.dll, both loaded from System32 only.
#include <windows.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "d3dkmt_abi.h"
#include "tavrin/platform/display.h"
#include "win32_internal.h"

namespace tavrin::platform::win32 {

namespace {

namespace abi = d3dkmt_abi;

// Answers display queries: modes, display devices, graphics kernel adapters and system metrics.
// Each method fills a Windows structure from its arguments, makes one call and copies the results
// into the portable type. EnumDisplaySettingsW and GetSystemMetrics are called directly, while the
// others go through a process-wide table of pointers bound on first use. An adapter handle
// obtained by enumerating or by opening a display name is used for queries and then given to the
// close call.
static_assert(sizeof(DEVMODEW) == 220, "DEVMODEW is the 220-byte structure EnumDisplaySettingsW expects");

constexpr NtStatus kProcedureNotFound = 0xC000007A;  // STATUS_PROCEDURE_NOT_FOUND

// A null pointer is the only record of a failed bind. Each method tests just the pointer it needs,
// so one missing export disables one call and leaves the rest working.
struct Thunks {
  abi::PFN_EnumAdapters2 enum_adapters2 = nullptr;
  abi::PFN_QueryAdapterInfo query_adapter_info = nullptr;
  abi::PFN_OpenAdapterFromGdiDisplayName open_from_gdi_name = nullptr;
  abi::PFN_CloseAdapter close_adapter = nullptr;
  abi::PFN_EnumDisplayDevicesW enum_display_devices = nullptr;
};

// F cannot be deduced, so the caller names it, and it must match the export's real signature
// because the cast checks nothing. A module that failed to load gives null, just as a missing
// export does.
template <class F>
F bind(HMODULE m, const char* name) {
  return m ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name))) : nullptr;
}

// call_once fills the table before any caller reads it, and it is not written again. The modules
// stay loaded, so the pointers remain valid.
const Thunks& thunks() {
  static Thunks t;
  static std::once_flag once;
  std::call_once(once, [] {
    HMODULE gdi = LoadLibraryExW(L"gdi32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    HMODULE user = LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    t.enum_adapters2 = bind<abi::PFN_EnumAdapters2>(gdi, "D3DKMTEnumAdapters2");
    t.query_adapter_info = bind<abi::PFN_QueryAdapterInfo>(gdi, "D3DKMTQueryAdapterInfo");
    t.open_from_gdi_name =
        bind<abi::PFN_OpenAdapterFromGdiDisplayName>(gdi, "D3DKMTOpenAdapterFromGdiDisplayName");
    t.close_adapter = bind<abi::PFN_CloseAdapter>(gdi, "D3DKMTCloseAdapter");
    t.enum_display_devices = bind<abi::PFN_EnumDisplayDevicesW>(user, "EnumDisplayDevicesW");
  });
  return t;
}

Luid luid_of(const LUID& l) {
  return Luid{static_cast<std::uint32_t>(l.LowPart), static_cast<std::int32_t>(l.HighPart)};
}

// A fixed-size WCHAR field, up to its first NUL.
template <std::size_t N>
std::string field(const WCHAR (&text)[N]) {
  // Stopping at N keeps the scan inside the array when the text fills it with no NUL; all N
  // characters are then used.
  std::size_t n = 0;
  while (n < N && text[n] != 0) ++n;
  return narrow(text, n);
}

class Win32Display final : public Display {
 public:
  // Returns false without touching out when the mode does not exist, so callers can raise mode_num
  // from 0 until it fails. ENUM_CURRENT_SETTINGS, which is 0xFFFFFFFF as a DWORD, passes through
  // unchanged and asks for the active mode.
  bool enum_display_settings(std::string_view device, std::uint32_t mode_num, DisplayMode& out) override {
    DEVMODEW dm;
    ZeroMemory(&dm, sizeof dm);
    dm.dmSize = sizeof dm;
    dm.dmDriverExtra = 0;
    std::wstring name = device.empty() ? std::wstring() : wide(std::string(device));
    // An empty device becomes null, which Windows takes as the current display; an empty string
    // would be looked up as a name.
    if (!EnumDisplaySettingsW(device.empty() ? nullptr : name.c_str(), static_cast<DWORD>(mode_num), &dm))
      return false;
    out.pels_width = dm.dmPelsWidth;
    out.pels_height = dm.dmPelsHeight;
    out.bits_per_pel = dm.dmBitsPerPel;
    out.display_frequency = dm.dmDisplayFrequency;
    return true;
  }

  bool enum_display_devices(std::string_view device, std::uint32_t index, DisplayDevice& out,
                            std::uint32_t flags) override {
    const Thunks& t = thunks();
    if (!t.enum_display_devices) return false;
    DISPLAY_DEVICEW dd;
    ZeroMemory(&dd, sizeof dd);
    // cb must be set before the call, since Windows uses it to tell the structure's size.
    dd.cb = sizeof dd;
    std::wstring name = device.empty() ? std::wstring() : wide(std::string(device));
    // A null device enumerates adapters; an adapter's name enumerates its monitors. Failure,
    // including an index past the end, leaves out unchanged.
    if (!t.enum_display_devices(device.empty() ? nullptr : name.c_str(), index, &dd, flags)) return false;
    out.name = field(dd.DeviceName);
    out.label = field(dd.DeviceString);
    out.state_flags = dd.StateFlags;
    out.device_id = field(dd.DeviceID);
    out.key = field(dd.DeviceKey);
    return true;
  }

  // Works in two steps. With io.adapters null, the call only reports a count; with an array,
  // io.count must give its capacity on entry. Handles returned in the entries are open and need
  // d3dkmt_close_adapter.
  NtStatus d3dkmt_enum_adapters2(EnumAdapters2& io) override {
    const Thunks& t = thunks();
    if (!t.enum_adapters2) return kProcedureNotFound;
    abi::D3DKMT_ENUMADAPTERS2 e;
    ZeroMemory(&e, sizeof e);
    std::vector<abi::D3DKMT_ADAPTERINFO> items;
    if (io.adapters != nullptr) {
      items.assign(io.count, abi::D3DKMT_ADAPTERINFO{});
      e.NumAdapters = io.count;
      e.pAdapters = items.data();
    }
    const auto status = static_cast<NtStatus>(t.enum_adapters2(&e));
    if (io.adapters != nullptr) {
      // Copies no more than the caller's capacity: with room for 4 and 2 reported, 2 entries are
      // written and the other 2 stay as they were.
      const std::size_t filled = std::min<std::size_t>(items.size(), e.NumAdapters);
      for (std::size_t i = 0; i < filled; ++i) {
        io.adapters[i].handle = items[i].hAdapter;
        io.adapters[i].luid = luid_of(items[i].AdapterLuid);
        io.adapters[i].sources = items[i].NumOfSources;
        io.adapters[i].precise = items[i].bPrecisePresentRegionsPreferred != FALSE;
      }
    }
    // Written whatever the status, so read the status before relying on the count.
    io.count = e.NumAdapters;
    return status;
  }

  NtStatus d3dkmt_query_adapter_info(std::uint32_t adapter, std::int32_t type, void* data,
                                     std::uint32_t size) override {
    const Thunks& t = thunks();
    if (!t.query_adapter_info) return kProcedureNotFound;
    abi::D3DKMT_QUERYADAPTERINFO q;
    ZeroMemory(&q, sizeof q);
    q.hAdapter = adapter;
    q.Type = type;
    // The caller's buffer goes to the call directly, with no copy. It must hold size bytes laid
    // out as type demands, and the answer is written into it.
    q.pPrivateDriverData = data;
    q.PrivateDriverDataSize = size;
    return static_cast<NtStatus>(t.query_adapter_info(&q));
  }

  NtStatus d3dkmt_open_adapter_from_gdi_display_name(OpenAdapterFromGdiDisplayName& io) override {
    const Thunks& t = thunks();
    if (!t.open_from_gdi_name) return kProcedureNotFound;
    abi::D3DKMT_OPENADAPTERFROMGDIDISPLAYNAME o;
    ZeroMemory(&o, sizeof o);
    const std::wstring name = wide(io.device_name);
    // The name is limited to 31 characters so that one of the 32 slots keeps the zero from
    // ZeroMemory. std::copy adds no terminator itself.
    if (name.size() >= 32) return d3dkmt::status_invalid_parameter;
    std::copy(name.begin(), name.end(), o.DeviceName);
    const auto status = static_cast<NtStatus>(t.open_from_gdi_name(&o));
    // io is changed only on success, and the caller then owns the open handle.
    if (status == d3dkmt::status_success) {
      io.handle = o.hAdapter;
      io.luid = luid_of(o.AdapterLuid);
      io.source_id = o.VidPnSourceId;
    }
    return status;
  }

  NtStatus d3dkmt_close_adapter(std::uint32_t adapter) override {
    const Thunks& t = thunks();
    if (!t.close_adapter) return kProcedureNotFound;
    abi::D3DKMT_CLOSEADAPTER c;
    c.hAdapter = adapter;
    return static_cast<NtStatus>(t.close_adapter(&c));
  }

  // Zero can be a real value or a failure, and GetSystemMetrics sets no last error to tell them
  // apart.
  int get_system_metrics(int index) override { return GetSystemMetrics(index); }
};

}  // namespace

std::unique_ptr<Display> make_display() { return std::make_unique<Win32Display>(); }

}  // namespace tavrin::platform::win32
