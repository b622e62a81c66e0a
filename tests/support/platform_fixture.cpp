#include "support/platform_fixture.h"

#include "tavrin/platform/platform.h"

#include <string>

#ifdef _WIN32
#include "tavrin/platform/library.h"
#include "tavrin/platform/win32/win32.h"
#else
#include "support/sim_fixture.h"
#include "tavrin/platform/sim/desktop_control.h"
#endif

namespace tavrin::testing {

#ifdef _WIN32
bool real_windows() { return true; }
bool under_wine() { return platform::win32::running_under_wine(); }

void PlatformTest::SetUp() {
  if (!platform::installed()) platform::install(platform::win32::make_platform());
}
void PlatformTest::TearDown() {}

// The project's stand-in WebView2 loader beside the test program plays the
// runtime here; its failure reaches the window thread a little later.
bool fail_web_view(platform::WindowId, std::uint32_t kind) {
  auto loader = platform::load_application_library("WebView2Loader.dll");
  if (!loader.ok()) return false;
  auto control = platform::get_proc_address(loader.value, "FakeWebView2");
  if (!control.ok()) return false;
  std::string command = "process_failed " + std::to_string(kind);
  return reinterpret_cast<int (*)(const char*, char*, int)>(control.value)(command.c_str(), nullptr, 0) == 0;
}
#else
bool real_windows() { return false; }
bool under_wine() { return false; }

void PlatformTest::SetUp() { scope_ = std::make_shared<ScopedSim>(); }
void PlatformTest::TearDown() { scope_.reset(); }

bool fail_web_view(platform::WindowId id, std::uint32_t kind) {
  return platform::sim::desktop_control().fail_web_view(id, kind);
}
#endif

}  // namespace tavrin::testing
