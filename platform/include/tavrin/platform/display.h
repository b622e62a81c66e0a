// Facility: Display, the display modes of the desktop's display devices
// (user32's EnumDisplaySettingsW into a DEVMODEW of 220 bytes with dmSize set),
// the primary screen's size (user32's GetSystemMetrics), the display devices
// themselves (user32's EnumDisplayDevicesW) and the graphics adapters of the
// kernel-mode thunk interface (gdi32's D3DKMTEnumAdapters2,
// D3DKMTQueryD3dkmtAdapterInfo, D3DKMTOpenAdapterFromGdiDisplayName and
// D3DKMTCloseAdapter, each answering an NTSTATUS). The display configuration
// calls join it as they are needed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tavrin/platform/luid.h"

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

// An NTSTATUS as the native calls answer it (0 = STATUS_SUCCESS).
using NtStatus = std::uint32_t;

namespace d3dkmt {
inline constexpr NtStatus status_success = 0;
inline constexpr NtStatus status_invalid_parameter = 0xC000000D;
inline constexpr NtStatus status_buffer_too_small = 0xC0000023;
inline constexpr NtStatus status_not_supported = 0xC00000BB;
inline constexpr NtStatus status_no_memory = 0xC0000017;
// KMTQAITYPE_ADAPTERTYPE: the D3DKMT_ADAPTERTYPE flags word (4 bytes).
inline constexpr std::int32_t kmtqaitype_adaptertype = 15;
// The largest adapter count D3DKMTEnumAdapters2 is asked with.
inline constexpr std::uint32_t max_enum_adapters = 64;
// The D3DKMT_ADAPTERTYPE bits.
inline constexpr std::uint32_t render_supported = 0x1;
inline constexpr std::uint32_t display_supported = 0x2;
inline constexpr std::uint32_t software_device = 0x4;
inline constexpr std::uint32_t post_device = 0x8;
inline constexpr std::uint32_t hybrid_discrete = 0x10;
inline constexpr std::uint32_t hybrid_integrated = 0x20;
inline constexpr std::uint32_t indirect_display_device = 0x40;
inline constexpr std::uint32_t paravirtualized = 0x80;
}  // namespace d3dkmt

// DISPLAY_DEVICEW StateFlags bits.
namespace display_device {
inline constexpr std::uint32_t attached_to_desktop = 0x1;
inline constexpr std::uint32_t multi_driver = 0x2;
inline constexpr std::uint32_t primary_device = 0x4;
inline constexpr std::uint32_t mirroring_driver = 0x8;
}  // namespace display_device

// D3DKMT_ADAPTERINFO.
struct D3dkmtAdapterInfo {
  std::uint32_t handle = 0;   // hAdapter (D3DKMT_HANDLE)
  Luid luid;                  // AdapterLuid
  std::uint32_t sources = 0;  // NumOfSources
  bool precise = false;       // bPrecisePresentRegionsPreferred
};

// D3DKMT_ENUMADAPTERS2: `count` is the capacity of `adapters` on the way in
// (ignored when `adapters` is null) and the number of adapters on the way out.
struct EnumAdapters2 {
  std::uint32_t count = 0;                // NumAdapters
  D3dkmtAdapterInfo* adapters = nullptr;  // pAdapters
};

// D3DKMT_OPENADAPTERFROMGDIDISPLAYNAME: the 32-unit GDI display name in, the
// opened handle, its LUID and its video present source id out.
struct OpenAdapterFromGdiDisplayName {
  std::string device_name;      // DeviceName, at most 31 UTF-16 units
  std::uint32_t handle = 0;     // hAdapter
  Luid luid;                    // AdapterLuid
  std::uint32_t source_id = 0;  // VidPnSourceId
};

// The text fields of a DISPLAY_DEVICEW (cb set by the backend).
struct DisplayDevice {
  std::string name;               // DeviceName (32 units), such as \\.\DISPLAY1
  std::string label;              // DeviceString (128 units)
  std::uint32_t state_flags = 0;  // StateFlags
  std::string device_id;          // DeviceID (128 units)
  std::string key;                // DeviceKey (128 units)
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

  // EnumDisplayDevicesW(device or NULL for "", index, &dd with cb set, flags):
  // true with `out` filled in, false past the last device (indexes run from 0).
  virtual bool enum_display_devices(std::string_view device, std::uint32_t index, DisplayDevice& out,
                                    std::uint32_t flags) = 0;

  // D3DKMTEnumAdapters2(&io): with `adapters` null only the count; with an
  // array of `count` entries each adapter is opened and described (every
  // non-zero handle must be closed). A count above the capacity answers
  // STATUS_BUFFER_TOO_SMALL with the needed count.
  virtual NtStatus d3dkmt_enum_adapters2(EnumAdapters2& io) = 0;

  // D3DKMTQueryD3dkmtAdapterInfo(&{adapter, type, data, size}) into `size` bytes at
  // `data`; a type it does not answer or a wrong size is an error status.
  virtual NtStatus d3dkmt_query_adapter_info(std::uint32_t adapter, std::int32_t type, void* data,
                                             std::uint32_t size) = 0;

  // D3DKMTOpenAdapterFromGdiDisplayName(&io): opens the adapter driving the
  // display named `io.device_name`.
  virtual NtStatus d3dkmt_open_adapter_from_gdi_display_name(OpenAdapterFromGdiDisplayName& io) = 0;

  // D3DKMTCloseAdapter(&{adapter}).
  virtual NtStatus d3dkmt_close_adapter(std::uint32_t adapter) = 0;

  // GetSystemMetrics(index): sm_cxscreen and sm_cyscreen give the primary
  // screen's width and height in pixels of its current mode; 0 when there is
  // no display (the call sets no error code).
  virtual int get_system_metrics(int index) = 0;
};

}  // namespace tavrin::platform
