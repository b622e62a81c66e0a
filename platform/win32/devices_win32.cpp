// Win32 Devices: CreateFileW on device paths, DeviceIoControl, GetIfTable2
// and the SetupAPI class lists, passed through. SetupAPI is bound from
// setupapi.dll when first used, so a system without it answers the bind's
// error instead of refusing to start the program.
// clang-format off
#include <winsock2.h>
#include <ws2ipdef.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <objbase.h>
#include <setupapi.h>
#include <devpropdef.h>
// clang-format on

#include <mutex>

#include "tavrin/platform/devices.h"
#include "win32_internal.h"

namespace tavrin::platform::win32 {

namespace {

// Opens device paths, sends control codes, reads network interface counters and walks SetupAPI
// device lists, returning Windows error codes through Result. An opened handle or list is wrapped
// in an object that releases it on destruction, and later calls recover that object with
// dynamic_cast, so a handle of another kind is refused before it reaches Windows. The SetupAPI
// path starts with a class list, then an index into it, then a property of the device at that
// index. The SetupAPI function pointers are shared by the whole process and bound on first use.
class Win32Device final : public DeviceObject {
 public:
  explicit Win32Device(HANDLE h) : h_(h) {}
  ~Win32Device() override { CloseHandle(h_); }
  HANDLE handle() const { return h_; }

 private:
  HANDLE h_;
};

// The four SetupAPI calls, bound once from the System32 copy of setupapi.dll.
struct SetupApi {
  using GetClassDevsW = HDEVINFO(WINAPI*)(const GUID*, PCWSTR, HWND, DWORD);
  using EnumDeviceInfo = BOOL(WINAPI*)(HDEVINFO, DWORD, PSP_DEVINFO_DATA);
  using GetDevicePropertyW = BOOL(WINAPI*)(HDEVINFO, PSP_DEVINFO_DATA, const DEVPROPKEY*, DEVPROPTYPE*, PBYTE,
                                           DWORD, PDWORD, DWORD);
  using DestroyDeviceInfoList = BOOL(WINAPI*)(HDEVINFO);
  GetClassDevsW get_class_devs = nullptr;
  EnumDeviceInfo enum_device_info = nullptr;
  GetDevicePropertyW get_device_property = nullptr;
  DestroyDeviceInfoList destroy = nullptr;
  // Holds the outcome of the bind. The pointers may be called only while this is ERROR_SUCCESS.
  DWORD error = ERROR_SUCCESS;
};

// The bind runs once under call_once, so concurrent first callers wait for it and then read a
// finished table. A failure is kept too: later calls report the same error without trying again.
// The module is not freed, which keeps the pointers valid until the process ends.
const SetupApi& setup_api() {
  static SetupApi api;
  static std::once_flag once;
  std::call_once(once, [] {
    HMODULE m = LoadLibraryExW(L"setupapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!m) {
      api.error = GetLastError();
      return;
    }
    api.get_class_devs = reinterpret_cast<SetupApi::GetClassDevsW>(
        reinterpret_cast<void*>(GetProcAddress(m, "SetupDiGetClassDevsW")));
    api.enum_device_info = reinterpret_cast<SetupApi::EnumDeviceInfo>(
        reinterpret_cast<void*>(GetProcAddress(m, "SetupDiEnumDeviceInfo")));
    api.get_device_property = reinterpret_cast<SetupApi::GetDevicePropertyW>(
        reinterpret_cast<void*>(GetProcAddress(m, "SetupDiGetDevicePropertyW")));
    api.destroy = reinterpret_cast<SetupApi::DestroyDeviceInfoList>(
        reinterpret_cast<void*>(GetProcAddress(m, "SetupDiDestroyDeviceInfoList")));
    // All or nothing: one missing export fails the whole bind, so callers test error once instead
    // of each pointer.
    if (!api.get_class_devs || !api.enum_device_info || !api.get_device_property || !api.destroy)
      api.error = ERROR_PROC_NOT_FOUND;
  });
  return api;
}

// Owns the HDEVINFO. An instance is created only after setup_api() has bound without error, so the
// destructor can call destroy without testing it.
class Win32DeviceInfoList final : public DeviceInfoListObject {
 public:
  explicit Win32DeviceInfoList(HDEVINFO h) : h_(h) {}
  ~Win32DeviceInfoList() override { setup_api().destroy(h_); }
  HDEVINFO handle() const { return h_; }

 private:
  HDEVINFO h_;
};

// Accepts only the braced form: 32 hex digits, 4 hyphens and 2 braces make 38 characters. The
// length test turns away empty text and unbraced GUIDs of 36 characters, and IIDFromString then
// checks the digits and punctuation. Use out only when this returns true.
bool parse_guid(std::string_view text, GUID& out) {
  if (text.size() != 38) return false;
  std::wstring w = wide(std::string(text));
  return SUCCEEDED(IIDFromString(w.c_str(), &out));
}

class Win32Devices final : public Devices {
 public:
  Result<DeviceHandle> create_file(std::string_view path, std::uint32_t access,
                                   std::uint32_t share) override {
    // OPEN_EXISTING means a missing path fails rather than being created. The zero flags leave out
    // FILE_FLAG_OVERLAPPED, so the handle is synchronous, as the null OVERLAPPED in
    // device_io_control requires.
    HANDLE h =
        CreateFileW(wide(std::string(path)).c_str(), access, share, nullptr, OPEN_EXISTING, 0, nullptr);
    // CreateFileW signals failure with INVALID_HANDLE_VALUE, not null, so a null test would miss
    // it.
    if (h == INVALID_HANDLE_VALUE) return Result<DeviceHandle>::failure(GetLastError());
    return Result<DeviceHandle>::success(DeviceHandle(std::make_unique<Win32Device>(h)));
  }

  Result<std::vector<std::uint8_t>> device_io_control(const DeviceHandle& handle, std::uint32_t code,
                                                      const std::vector<std::uint8_t>& input,
                                                      std::uint32_t out_size) override {
    using R = Result<std::vector<std::uint8_t>>;
    // Gives null for an empty handle as well as for an object of another class.
    auto* dev = dynamic_cast<Win32Device*>(handle.object());
    if (!dev) return R::failure(err::invalid_handle);
    std::vector<std::uint8_t> out(out_size);
    DWORD returned = 0;
    // With a null OVERLAPPED the call blocks until the driver finishes, and the byte count pointer
    // must not be null. Empty vectors are passed as null with length 0. Any FALSE result drops the
    // output, including partial data that comes with ERROR_MORE_DATA.
    if (!DeviceIoControl(dev->handle(), code,
                         input.empty() ? nullptr : const_cast<std::uint8_t*>(input.data()),
                         static_cast<DWORD>(input.size()), out.empty() ? nullptr : out.data(), out_size,
                         &returned, nullptr))
      return R::failure(GetLastError());
    // Trims to what the driver wrote: with out_size 64 and 16 bytes returned, the caller gets 16
    // bytes. The min keeps resize from growing the vector past the buffer that was passed.
    out.resize(std::min<DWORD>(returned, out_size));
    return R::success(std::move(out));
  }

  Result<std::vector<InterfaceCounters>> get_if_table2() override {
    using R = Result<std::vector<InterfaceCounters>>;
    PMIB_IF_TABLE2 table = nullptr;
    // Windows allocates the table, so it must go back through FreeMibTable, after the rows have
    // been copied out.
    const DWORD rc = GetIfTable2(&table);
    if (rc != NO_ERROR) return R::failure(rc);
    std::vector<InterfaceCounters> out;
    for (ULONG i = 0; i < table->NumEntries; ++i) {
      const MIB_IF_ROW2& r = table->Table[i];
      InterfaceCounters c;
      c.luid = r.InterfaceLuid.Value;
      c.if_index = r.InterfaceIndex;
      c.type = r.Type;
      // The bound is the full length of the Alias array, so the scan stays inside it even if no
      // NUL is found.
      c.alias = narrow(r.Alias, wcsnlen(r.Alias, IF_MAX_STRING_SIZE + 1));
      c.filter_interface = r.InterfaceAndOperStatusFlags.FilterInterface != 0;
      c.in_octets = r.InOctets;
      c.out_octets = r.OutOctets;
      c.in_ucast_pkts = r.InUcastPkts;
      c.out_ucast_pkts = r.OutUcastPkts;
      out.push_back(std::move(c));
    }
    FreeMibTable(table);
    return R::success(std::move(out));
  }

  Result<DeviceInfoList> setup_di_get_class_devs(std::string_view class_guid, std::uint32_t flags) override {
    using R = Result<DeviceInfoList>;
    const SetupApi& api = setup_api();
    if (api.error != ERROR_SUCCESS) return R::failure(api.error);
    GUID guid;
    if (!parse_guid(class_guid, guid)) return R::failure(ERROR_INVALID_PARAMETER);
    HDEVINFO h = api.get_class_devs(&guid, nullptr, nullptr, flags);
    // Both null and INVALID_HANDLE_VALUE count as failure. If the last error is zero,
    // ERROR_INVALID_HANDLE takes its place, so a failure does not carry a success code.
    if (h == INVALID_HANDLE_VALUE || h == nullptr) {
      const DWORD e = GetLastError();
      return R::failure(e != ERROR_SUCCESS ? e : ERROR_INVALID_HANDLE);
    }
    return R::success(DeviceInfoList(std::make_unique<Win32DeviceInfoList>(h)));
  }

  // Callers count index up from 0 until the call fails with ERROR_NO_MORE_ITEMS, which marks the
  // end of the list. A valid list implies a successful bind, so the error field is not tested
  // again.
  Result<DeviceInfoData> setup_di_enum_device_info(const DeviceInfoList& list, std::uint32_t index) override {
    using R = Result<DeviceInfoData>;
    auto* l = dynamic_cast<Win32DeviceInfoList*>(list.object());
    if (!l) return R::failure(ERROR_INVALID_HANDLE);
    SP_DEVINFO_DATA data{};
    // SetupAPI checks cbSize to recognise the structure and rejects the call if it is not set.
    data.cbSize = sizeof data;
    if (!setup_api().enum_device_info(l->handle(), index, &data)) return R::failure(GetLastError());
    return R::success(DeviceInfoData{index, data.DevInst});
  }

  Result<DeviceProperty> setup_di_get_device_property(const DeviceInfoList& list,
                                                      const DeviceInfoData& device, const DevPropKey& key,
                                                      std::uint32_t buffer_size) override {
    using R = Result<DeviceProperty>;
    auto* l = dynamic_cast<Win32DeviceInfoList*>(list.object());
    if (!l) return R::failure(ERROR_INVALID_HANDLE);
    DEVPROPKEY pkey{};
    if (!parse_guid(key.fmtid, pkey.fmtid)) return R::failure(ERROR_INVALID_PARAMETER);
    pkey.pid = key.pid;
    // The device as the enumeration gave it: SetupAPI looks it up by index again.
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof data;
    // Because the lookup goes by index, device must come from the same list. The same index in
    // another list can name a different device.
    if (!setup_api().enum_device_info(l->handle(), device.index, &data)) return R::failure(GetLastError());
    DEVPROPTYPE type = 0;
    DWORD required = 0;
    std::vector<std::uint8_t> buffer(buffer_size);
    // A buffer that is too small fails with ERROR_INSUFFICIENT_BUFFER, and the required size is
    // not passed on, so the caller has to retry with a larger buffer_size.
    if (!setup_api().get_device_property(l->handle(), &data, &pkey, &type,
                                         buffer.empty() ? nullptr : buffer.data(), buffer_size, &required, 0))
      return R::failure(GetLastError());
    buffer.resize(std::min<DWORD>(required, buffer_size));
    return R::success(DeviceProperty{type, std::move(buffer)});
  }
};

}  // namespace

std::unique_ptr<Devices> make_devices() { return std::make_unique<Win32Devices>(); }

}  // namespace tavrin::platform::win32
