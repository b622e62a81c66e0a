// The real Windows backend: a pass-through to the Win32/NT calls.
#pragma once

#include <cstdint>
#include <memory>

#include "tavrin/platform/platform.h"
#include "tavrin/platform/wmi.h"

namespace tavrin::platform::win32 {

// The facilities of this machine, for the current process.
std::unique_ptr<Platform> make_platform();

// True when the Windows API of this process is Wine's.
bool running_under_wine();

// The WMI binding's conversion of one property, for the backend's own tests:
// a VARIANT of type `vt` holding the 32-bit pattern `bits`, as IWbemClassObject
// hands over a property of CIM type `cim_type`. WMI carries a uint32 (and a
// uint16) in a VT_I4, so the CIM type decides the sign.
WmiValue wmi_value_for_testing(std::uint16_t vt, std::uint32_t bits, std::int32_t cim_type);

}  // namespace tavrin::platform::win32
