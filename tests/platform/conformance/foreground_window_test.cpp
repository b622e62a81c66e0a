// GetForegroundWindow answers without failing: no window at all, or a
// top-level window with an owning process.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/platform_fixture.h"
#include "tavrin/platform/desktop.h"
#include "tavrin/platform/platform.h"

namespace tavrin {
namespace {

class ForegroundWindowConformance : public testing::PlatformTest {};

TEST_F(ForegroundWindowConformance, AnswersNoneOrAnOwnedWindow) {
  auto& desk = platform::desktop();
  auto all = desk.enum_windows();
  if (!all.ok() && testing::under_wine())
    GTEST_SKIP() << "Wine has no display driver here (no X server), so it has no windows (error " << all.error
                 << ")";
  const platform::WindowId window = desk.get_foreground_window();
  if (window == 0) return;  // a locked desktop, or focus in change
  EXPECT_NE(desk.get_window_thread_process_id(window).process_id, 0u);
}

}  // namespace
}  // namespace tavrin
