// Sim control of the display devices EnumDisplaySettingsW and
// EnumDisplayDevicesW report and of the graphics adapters of D3DKMT, acting on
// the sim root `root` (every process on it sees the change).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "tavrin/platform/display.h"

namespace tavrin::platform::sim {

// The primary display ("\\.\DISPLAY1") with its current mode and its mode
// list in enumeration order (its adapter and flags kept).
void set_primary_display(const std::string& root, const DisplayMode& current,
                         const std::vector<DisplayMode>& modes);

// No display device at all (a headless machine or a session without one):
// every EnumDisplaySettingsW and EnumDisplayDevicesW call answers false.
void remove_displays(const std::string& root);

// One graphics adapter as D3DKMT reports it.
struct SimAdapter {
  Luid luid;
  std::uint32_t type_flags = d3dkmt::render_supported;  // D3DKMT_ADAPTERTYPE
  std::uint32_t sources = 1;
  NtStatus type_query_status = 0;  // non-zero: the type query answers it
};

// The adapter table from now on, in enumeration order.
void set_adapters(const std::string& root, const std::vector<SimAdapter>& adapters);

// One display device of EnumDisplayDevicesW.
struct SimGdiDisplay {
  std::string name;  // \\.\DISPLAYn
  std::string label;
  std::uint32_t state_flags = display_device::attached_to_desktop;
  std::optional<std::size_t> adapter;  // index into the adapter table; none: opening it fails
  NtStatus open_status = 0;            // non-zero: opening its adapter by name answers it
};

// The display devices from now on, in enumeration order (a device of a name
// already there keeps its modes).
void set_gdi_displays(const std::string& root, const std::vector<SimGdiDisplay>& devices);

// What the two D3DKMTEnumAdapters2 calls of an enumeration answer: the
// count-only call `count_status`, or success with `reported_count` (the real
// count when absent); the call with an array `array_status`, or success
// reporting `array_count` adapters (filling at most the real ones and the
// capacity), a count that changed between the calls.
struct AdapterFaults {
  NtStatus count_status = 0;
  std::optional<std::uint32_t> reported_count;
  NtStatus array_status = 0;
  std::optional<std::uint32_t> array_count;
};
void set_adapter_faults(const std::string& root, const AdapterFaults& faults);

// The D3DKMT adapter handles this process holds open now.
int open_adapter_handles();

}  // namespace tavrin::platform::sim
