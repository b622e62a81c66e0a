// Win32 Devices: CreateFileW on device paths, DeviceIoControl and GetIfTable2,
// passed through.
// clang-format off
#include <winsock2.h>
#include <ws2ipdef.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>
// clang-format on

#include "tavrin/platform/devices.h"
#include "win32_internal.h"

namespace tavrin::platform::win32 {

namespace {

class Win32Device final : public DeviceObject {
 public:
  explicit Win32Device(HANDLE h) : h_(h) {}
  ~Win32Device() override { CloseHandle(h_); }
  HANDLE handle() const { return h_; }

 private:
  HANDLE h_;
};

class Win32Devices final : public Devices {
 public:
  Result<DeviceHandle> create_file(std::string_view path, std::uint32_t access,
                                   std::uint32_t share) override {
    HANDLE h =
        CreateFileW(wide(std::string(path)).c_str(), access, share, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Result<DeviceHandle>::failure(GetLastError());
    return Result<DeviceHandle>::success(DeviceHandle(std::make_unique<Win32Device>(h)));
  }

  Result<std::vector<std::uint8_t>> device_io_control(const DeviceHandle& handle, std::uint32_t code,
                                                      const std::vector<std::uint8_t>& input,
                                                      std::uint32_t out_size) override {
    using R = Result<std::vector<std::uint8_t>>;
    auto* dev = dynamic_cast<Win32Device*>(handle.object());
    if (!dev) return R::failure(err::invalid_handle);
    std::vector<std::uint8_t> out(out_size);
    DWORD returned = 0;
    if (!DeviceIoControl(dev->handle(), code,
                         input.empty() ? nullptr : const_cast<std::uint8_t*>(input.data()),
                         static_cast<DWORD>(input.size()), out.empty() ? nullptr : out.data(), out_size,
                         &returned, nullptr))
      return R::failure(GetLastError());
    out.resize(std::min<DWORD>(returned, out_size));
    return R::success(std::move(out));
  }

  Result<std::vector<InterfaceCounters>> get_if_table2() override {
    using R = Result<std::vector<InterfaceCounters>>;
    PMIB_IF_TABLE2 table = nullptr;
    const DWORD rc = GetIfTable2(&table);
    if (rc != NO_ERROR) return R::failure(rc);
    std::vector<InterfaceCounters> out;
    for (ULONG i = 0; i < table->NumEntries; ++i) {
      const MIB_IF_ROW2& r = table->Table[i];
      InterfaceCounters c;
      c.luid = r.InterfaceLuid.Value;
      c.if_index = r.InterfaceIndex;
      c.type = r.Type;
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
};

}  // namespace

std::unique_ptr<Devices> make_devices() { return std::make_unique<Win32Devices>(); }

}  // namespace tavrin::platform::win32
