// Executable icons through user32 and gdi32: an executable with an icon
// resource hands one back at some size of 256 down to 32 whose colour pixels
// read through GetDIBits are not all zero, and one without an icon resource
// answers no icon at any size. On Windows the icon is notepad's; the sim is
// given icons of the same kinds.
#include <gtest/gtest.h>

#include <string>

#include "support/platform_fixture.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/icons.h"
#include "tavrin/platform/known_folders.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/winpath.h"
#ifndef _WIN32
#include "tavrin/platform/sim/files_control.h"
#endif

namespace tavrin {
namespace {

namespace pf = platform;

class IconsConformance : public testing::PlatformTest {
 protected:
  // An executable with an icon resource, and one without.
  static std::string with_icon() {
#ifdef _WIN32
    return "C:\\windows\\system32\\notepad.exe";
#else
    pf::sim::files_control::IconFixture f;
    f.sizes = {48, 32};
    f.width = f.height = 48;
    f.bgra.assign(48 * 48 * 4, '\x7f');
    f.mask = std::string(48 * 8, '\0');
    const std::string path = "C:\\Windows\\System32\\iconic.exe";
    EXPECT_EQ(pf::sim::files_control::plant_executable_icon(path, f), 0u);
    return path;
#endif
  }
  static std::string without_icon() {
#ifdef _WIN32
    return pf::processes().get_module_file_name().value;
#else
    const std::string path = "C:\\Windows\\System32\\plain.exe";
    EXPECT_EQ(pf::sim::files_control::plant_executable(path, std::nullopt), 0u);
    return path;
#endif
  }
};

TEST_F(IconsConformance, AnIconResourceIsHandedBackWithItsPixels) {
  const std::string exe = with_icon();
  pf::IconHandle icon;
  for (int size : {256, 128, 64, 48, 32}) {
    pf::IconHandle got;
    const std::uint32_t n = pf::icons().private_extract_icons(exe, 0, size, size, got);
    if (n != 0xFFFFFFFFu && n >= 1 && got) {
      icon = std::move(got);
      break;
    }
  }
  ASSERT_TRUE(icon) << exe;
  pf::IconInfo info;
  ASSERT_TRUE(pf::icons().get_icon_info(icon, info));
  ASSERT_TRUE(info.color);
  pf::DcHandle dc = pf::icons().create_compatible_dc();
  ASSERT_TRUE(dc);
  pf::Bitmap bm;
  ASSERT_GT(pf::icons().get_object(info.color, bm), 0);
  ASSERT_GT(bm.width, 0);
  ASSERT_GT(bm.height, 0);
  pf::BitmapInfo bi;
  bi.header.width = bm.width;
  bi.header.height = -bm.height;
  bi.header.planes = 1;
  bi.header.bit_count = 32;
  bi.header.compression = pf::BI_RGB_;
  std::string pixels(static_cast<std::size_t>(bm.width) * bm.height * 4, '\0');
  EXPECT_EQ(pf::icons().get_di_bits(dc, info.color, 0, static_cast<std::uint32_t>(bm.height), pixels.data(),
                                    bi, pf::DIB_RGB_COLORS_),
            bm.height);
  EXPECT_NE(pixels.find_first_not_of('\0'), std::string::npos);
  EXPECT_EQ(pf::icons().get_object(pf::BitmapHandle(), bm), 0);
}

TEST_F(IconsConformance, AnExecutableWithoutAnIconAnswersNone) {
  const std::string exe = without_icon();
  for (int size : {256, 128, 64, 48, 32}) {
    pf::IconHandle got;
    const std::uint32_t n = pf::icons().private_extract_icons(exe, 0, size, size, got);
    EXPECT_TRUE(n == 0 || n == 0xFFFFFFFFu) << size;
    EXPECT_FALSE(got) << size;
  }
}

}  // namespace
}  // namespace tavrin
