// Sim control of the display devices EnumDisplaySettingsW reports, acting on
// the sim root `root` (every process on it sees the change).
#pragma once

#include <string>
#include <vector>

#include "tavrin/platform/display.h"

namespace tavrin::platform::sim {

// The primary display ("\\.\DISPLAY1") with its current mode and its mode
// list in enumeration order.
void set_primary_display(const std::string& root, const DisplayMode& current,
                         const std::vector<DisplayMode>& modes);

// No display device at all (a headless machine or a session without one):
// every EnumDisplaySettingsW call answers false.
void remove_displays(const std::string& root);

}  // namespace tavrin::platform::sim
