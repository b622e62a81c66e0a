// Display on Windows: EnumDisplaySettingsW into a DEVMODEW with dmSize set to
// the structure's full size (220 bytes) and no driver-private bytes.
#include <windows.h>

#include <string>

#include "tavrin/platform/display.h"
#include "win32_internal.h"

namespace tavrin::platform::win32 {

namespace {

static_assert(sizeof(DEVMODEW) == 220, "DEVMODEW is the 220-byte structure EnumDisplaySettingsW expects");

class Win32Display final : public Display {
 public:
  bool enum_display_settings(std::string_view device, std::uint32_t mode_num, DisplayMode& out) override {
    DEVMODEW dm;
    ZeroMemory(&dm, sizeof dm);
    dm.dmSize = sizeof dm;
    dm.dmDriverExtra = 0;
    std::wstring name = device.empty() ? std::wstring() : wide(std::string(device));
    if (!EnumDisplaySettingsW(device.empty() ? nullptr : name.c_str(), static_cast<DWORD>(mode_num), &dm))
      return false;
    out.pels_width = dm.dmPelsWidth;
    out.pels_height = dm.dmPelsHeight;
    out.bits_per_pel = dm.dmBitsPerPel;
    out.display_frequency = dm.dmDisplayFrequency;
    return true;
  }

  int get_system_metrics(int index) override { return GetSystemMetrics(index); }
};

}  // namespace

std::unique_ptr<Display> make_display() { return std::make_unique<Win32Display>(); }

}  // namespace tavrin::platform::win32
