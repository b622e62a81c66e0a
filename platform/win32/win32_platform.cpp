#include <windows.h>

#include "tavrin/platform/canvas.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/crypto.h"
#include "tavrin/platform/desktop.h"
#include "tavrin/platform/devices.h"
#include "tavrin/platform/display.h"
#include "tavrin/platform/environment.h"
#include "tavrin/platform/faults.h"
#include "tavrin/platform/file_version.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/gpu_vendor.h"
#include "tavrin/platform/http.h"
#include "tavrin/platform/icons.h"
#include "tavrin/platform/images.h"
#include "tavrin/platform/kernel_objects.h"
#include "tavrin/platform/known_folders.h"
#include "tavrin/platform/locale.h"
#include "tavrin/platform/network.h"
#include "tavrin/platform/pdh.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/random.h"
#include "tavrin/platform/regex.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/services.h"
#include "tavrin/platform/system_info.h"
#include "tavrin/platform/tasks.h"
#include "tavrin/platform/timer.h"
#include "tavrin/platform/tokens.h"
#include "tavrin/platform/tracing.h"
#include "tavrin/platform/utf16.h"
#include "tavrin/platform/win32/win32.h"
#include "tavrin/platform/wmi.h"
#include "tavrin/platform/xml.h"
#include "win32_internal.h"

namespace tavrin::platform::win32 {

std::unique_ptr<Platform> make_platform() {
  auto p = std::make_unique<Platform>();
  p->backend = "win32";
  p->clock = make_clock();
  p->random = make_random();
  p->kernel_objects = make_kernel_objects();
  p->registry = make_registry();
  p->environment = make_environment();
  p->services = make_services();
  p->tokens = make_tokens();
  p->known_folders = make_known_folders();
  p->system = make_system_info();
  p->files = make_files();
  p->processes = make_processes();
  p->wmi = make_wmi();
  p->tasks = make_task_scheduler();
  p->desktop = make_desktop();
  p->faults = make_faults();
  p->pdh = make_pdh();
  p->gpu_vendor = make_gpu_vendor();
  p->crypto = make_crypto();
  p->xml = make_xml();
  p->locale = make_locale();
  p->images = make_images();
  p->icons = make_icons();
  p->canvas = make_canvas();
  p->regex = make_regex();
  p->timer = make_timer();
  p->devices = make_devices();
  p->display = make_display();
  p->tracing = make_tracing();
  p->network = make_network();
  p->http = make_http();
  p->file_version = make_file_version();
  return p;
}

WinError nt_to_win32(long status) {
  using Fn = ULONG(WINAPI*)(LONG);
  static Fn fn = reinterpret_cast<Fn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlNtStatusToDosError")));
  return fn ? static_cast<WinError>(fn(status)) : err::invalid_function;
}

std::wstring wide(const std::string& s) {
  std::u16string u = utf16::to_u16(s);
  return std::wstring(u.begin(), u.end());
}

std::string narrow(const wchar_t* s, size_t n) {
  return utf16::from_u16(std::u16string_view(reinterpret_cast<const char16_t*>(s), n));
}

// Wine's ntdll exports wine_get_version; Windows' does not.
bool running_under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace tavrin::platform::win32
