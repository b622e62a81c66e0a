#include <windows.h>

#include "tavrin/platform/clock.h"
#include "tavrin/platform/environment.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/kernel_objects.h"
#include "tavrin/platform/known_folders.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/random.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/services.h"
#include "tavrin/platform/system_info.h"
#include "tavrin/platform/tasks.h"
#include "tavrin/platform/tokens.h"
#include "tavrin/platform/win32/win32.h"
#include "tavrin/platform/wmi.h"

namespace tavrin::platform::win32 {

std::unique_ptr<Platform> make_platform() {
  auto p = std::make_unique<Platform>();
  p->backend = "win32";
  return p;
}

// Wine's ntdll exports wine_get_version; Windows' does not.
bool running_under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace tavrin::platform::win32
