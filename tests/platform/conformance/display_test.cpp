// The same expectations of the display mode enumeration on every backend: the
// primary display's current mode and its first listed mode carry a size and a
// refresh rate, and enumeration ends with false past the last mode.
#include "tavrin/platform/display.h"

#include <gtest/gtest.h>

#include <vector>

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

namespace tavrin::platform {
namespace {

class AdapterConformance : public testing::PlatformTest {};

// The adapters D3DKMT lists: a count, then the array with a handle per
// adapter; the type query answers one flags word; the attached displays open
// their adapter by GDI name; every handle opened closes once, and a closed
// handle answers an error status.
TEST_F(AdapterConformance, EnumerateQueryOpenByNameAndCloseEveryHandle) {
  EnumAdapters2 count_only;
  const NtStatus first = display().d3dkmt_enum_adapters2(count_only);
  if ((first != d3dkmt::status_success || count_only.count == 0) && testing::under_wine())
    GTEST_SKIP() << "Wine lists no adapter through D3DKMT here (no display driver without an X server, or no "
                    "D3DKMTEnumAdapters2 in its gdi32: status 0x"
                 << std::hex << first << std::dec << ", count " << count_only.count << ")";
  ASSERT_EQ(first, d3dkmt::status_success);
  ASSERT_GE(count_only.count, 1u);
  ASSERT_LE(count_only.count, d3dkmt::max_enum_adapters);

  std::vector<D3dkmtAdapterInfo> items(count_only.count);
  EnumAdapters2 listed;
  listed.count = static_cast<std::uint32_t>(items.size());
  listed.adapters = items.data();
  ASSERT_EQ(display().d3dkmt_enum_adapters2(listed), d3dkmt::status_success);
  ASSERT_LE(listed.count, items.size());
  for (std::uint32_t i = 0; i < listed.count; ++i) {
    ASSERT_NE(items[i].handle, 0u);
    std::uint32_t flags = 0;
    // The call answers a status either way; success fills the word.
    (void)display().d3dkmt_query_adapter_info(items[i].handle, d3dkmt::kmtqaitype_adaptertype, &flags,
                                              sizeof flags);
    EXPECT_NE(display().d3dkmt_query_adapter_info(items[i].handle, d3dkmt::kmtqaitype_adaptertype, &flags, 1),
              d3dkmt::status_success);
    EXPECT_EQ(display().d3dkmt_close_adapter(items[i].handle), d3dkmt::status_success);
    EXPECT_NE(display().d3dkmt_close_adapter(items[i].handle), d3dkmt::status_success);
  }

  int opened = 0;
  for (std::uint32_t index = 0; index < 64; ++index) {
    DisplayDevice dd;
    if (!display().enum_display_devices("", index, dd, 0)) break;
    if (!(dd.state_flags & display_device::attached_to_desktop) ||
        (dd.state_flags & display_device::mirroring_driver))
      continue;
    OpenAdapterFromGdiDisplayName open;
    open.device_name = dd.name;
    ASSERT_EQ(display().d3dkmt_open_adapter_from_gdi_display_name(open), d3dkmt::status_success) << dd.name;
    EXPECT_NE(open.handle, 0u);
    EXPECT_EQ(display().d3dkmt_close_adapter(open.handle), d3dkmt::status_success);
    ++opened;
  }
  EXPECT_GE(opened, 1);
  OpenAdapterFromGdiDisplayName missing;
  missing.device_name = "\\\\.\\TAVRINNODISPLAY9";
  EXPECT_NE(display().d3dkmt_open_adapter_from_gdi_display_name(missing), d3dkmt::status_success);
}

}  // namespace
}  // namespace tavrin::platform
