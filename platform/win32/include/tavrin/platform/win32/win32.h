// The real Windows backend: a pass-through to the Win32/NT calls.
#pragma once

#include <memory>

#include "tavrin/platform/platform.h"

namespace tavrin::platform::win32 {

// The facilities of this machine, for the current process.
std::unique_ptr<Platform> make_platform();

// True when the Windows API of this process is Wine's.
bool running_under_wine();

}  // namespace tavrin::platform::win32
