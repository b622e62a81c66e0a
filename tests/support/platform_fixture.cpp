#include "support/platform_fixture.h"

#include "tavrin/platform/platform.h"

#ifdef _WIN32
#include "tavrin/platform/win32/win32.h"
#else
#include "support/sim_fixture.h"
#endif

namespace tavrin::testing {

#ifdef _WIN32
bool real_windows() { return true; }
bool under_wine() { return platform::win32::running_under_wine(); }

void PlatformTest::SetUp() {
  if (!platform::installed()) platform::install(platform::win32::make_platform());
}
void PlatformTest::TearDown() {}
#else
bool real_windows() { return false; }
bool under_wine() { return false; }

void PlatformTest::SetUp() { scope_ = std::make_shared<ScopedSim>(); }
void PlatformTest::TearDown() { scope_.reset(); }
#endif

}  // namespace tavrin::testing
