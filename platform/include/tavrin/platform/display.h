// Facility: Display, the display modes of the desktop's display devices
// (user32's EnumDisplaySettingsW into a DEVMODEW of 220 bytes with dmSize set)
// and the primary screen's size (user32's GetSystemMetrics).
// D3DKMT and the display configuration calls join it as they are needed.
#pragma once

#include <cstdint>
#include <string_view>

namespace tavrin::platform {

// EnumDisplaySettingsW's special mode numbers.
inline constexpr std::uint32_t enum_current_settings = 0xFFFFFFFFu;   // ENUM_CURRENT_SETTINGS (-1)
inline constexpr std::uint32_t enum_registry_settings = 0xFFFFFFFEu;  // ENUM_REGISTRY_SETTINGS (-2)

// The display fields of a DEVMODEW.
struct DisplayMode {
  std::uint32_t pels_width = 0;         // dmPelsWidth
  std::uint32_t pels_height = 0;        // dmPelsHeight
  std::uint32_t bits_per_pel = 0;       // dmBitsPerPel
  std::uint32_t display_frequency = 0;  // dmDisplayFrequency in Hz (0 or 1: the hardware default)
};

// GetSystemMetrics' indices of the primary screen's width and height.
inline constexpr int sm_cxscreen = 0;  // SM_CXSCREEN
inline constexpr int sm_cyscreen = 1;  // SM_CYSCREEN

class Display {
 public:
  virtual ~Display() = default;

  // EnumDisplaySettingsW(device, mode_num, &devmode): true with the mode filled
  // in, false when the device has no such mode (mode numbers run from 0 until the
  // first false) or there is no such device; the call sets no error code.
  // `device` "" is the display the calling thread's desktop is on (the primary
  // one), else a name such as "\\.\DISPLAY1". `mode_num` is a mode index,
  // enum_current_settings or enum_registry_settings.
  virtual bool enum_display_settings(std::string_view device, std::uint32_t mode_num, DisplayMode& out) = 0;

  // GetSystemMetrics(index): sm_cxscreen and sm_cyscreen give the primary
  // screen's width and height in pixels of its current mode; 0 when there is
  // no display (the call sets no error code).
  virtual int get_system_metrics(int index) = 0;
};

}  // namespace tavrin::platform
