// The same expectations of the display mode enumeration on every backend: the
// primary display's current mode and its first listed mode carry a size and a
// refresh rate, and enumeration ends with false past the last mode.
#include "tavrin/platform/display.h"

#include <gtest/gtest.h>

#include "support/platform_fixture.h"
#include "tavrin/platform/platform.h"

namespace tavrin::platform {
namespace {

class DisplayConformance : public testing::PlatformTest {};

TEST_F(DisplayConformance, CurrentModeAndFirstModeOfThePrimaryDisplay) {
  DisplayMode current;
  const bool have = display().enum_display_settings("", enum_current_settings, current);
  if (!have && testing::under_wine())
    GTEST_SKIP() << "Wine has no display driver here (no X server), so it lists no display modes";
  ASSERT_TRUE(have);
  EXPECT_GT(current.pels_width, 0u);
  EXPECT_GT(current.pels_height, 0u);
  EXPECT_GT(current.display_frequency, 0u);

  DisplayMode first;
  ASSERT_TRUE(display().enum_display_settings("", 0, first));
  EXPECT_GT(first.pels_width, 0u);
  EXPECT_GT(first.pels_height, 0u);
  EXPECT_GT(first.display_frequency, 0u);

  // Modes are numbered from 0 without gaps; far past the last one the call fails.
  DisplayMode past;
  EXPECT_FALSE(display().enum_display_settings("", 1000000, past));
  EXPECT_FALSE(display().enum_display_settings("\\\\.\\TAVRINNODISPLAY9", enum_current_settings, past));
}

TEST_F(DisplayConformance, TheScreenSizeIsThePrimaryDisplaysCurrentMode) {
  DisplayMode current;
  if (!display().enum_display_settings("", enum_current_settings, current) && testing::under_wine())
    GTEST_SKIP() << "Wine has no display driver here (no X server), so it lists no display modes";
  EXPECT_EQ(display().get_system_metrics(sm_cxscreen), static_cast<int>(current.pels_width));
  EXPECT_EQ(display().get_system_metrics(sm_cyscreen), static_cast<int>(current.pels_height));
}

}  // namespace
}  // namespace tavrin::platform
