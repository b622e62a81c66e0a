// The simulated display: the profile's modes, a mode list set by a test, and
// a machine without any display.
#include <gtest/gtest.h>

#include "support/sim_fixture.h"
#include "tavrin/platform/display.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/display_control.h"

namespace tavrin {
namespace {

using namespace platform;

class DisplaySimTest : public testing::SimTest {};

TEST_F(DisplaySimTest, ProfileModesThenSetModesThenNoDisplay) {
  DisplayMode m;
  ASSERT_TRUE(display().enum_display_settings("", enum_current_settings, m));
  EXPECT_EQ(m.pels_width, 2560u);
  EXPECT_EQ(m.display_frequency, 165u);
  ASSERT_TRUE(display().enum_display_settings("\\\\.\\display1", 0, m));  // names compare caselessly
  EXPECT_EQ(m.pels_width, 1280u);
  EXPECT_FALSE(display().enum_display_settings("\\\\.\\DISPLAY2", enum_current_settings, m));

  sim::set_primary_display(sim().root(), {1920, 1080, 32, 144},
                           {{1920, 1080, 32, 60}, {1920, 1080, 32, 165}});
  ASSERT_TRUE(display().enum_display_settings("", enum_current_settings, m));
  EXPECT_EQ(m.display_frequency, 144u);
  ASSERT_TRUE(display().enum_display_settings("", 1, m));
  EXPECT_EQ(m.display_frequency, 165u);
  EXPECT_FALSE(display().enum_display_settings("", 2, m));

  sim::remove_displays(sim().root());
  EXPECT_FALSE(display().enum_display_settings("", enum_current_settings, m));
  EXPECT_FALSE(display().enum_display_settings("", 0, m));
}

}  // namespace
}  // namespace tavrin
