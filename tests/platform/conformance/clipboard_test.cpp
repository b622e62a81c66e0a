// The clipboard: every backend takes a CF_DIB between an open and a close,
// and refuses the steps between them while the clipboard is not open.
#include <gtest/gtest.h>

#include <string>

#include "support/platform_fixture.h"
#include "tavrin/platform/desktop.h"
#include "tavrin/platform/platform.h"

namespace tavrin {
namespace {

namespace pf = platform;

class ClipboardConformance : public testing::PlatformTest {};

// A 1 x 1 24-bit bottom-up DIB: the BITMAPINFOHEADER and one padded row.
std::string one_pixel_dib() {
  std::string d(40 + 4, '\0');
  d[0] = 40;                       // biSize
  d[4] = 1;                        // biWidth
  d[8] = 1;                        // biHeight
  d[12] = 1;                       // biPlanes
  d[14] = 24;                      // biBitCount
  d[20] = 4;                       // biSizeImage
  d[40] = '\x80', d[42] = '\x20';  // blue, green, red
  return d;
}

TEST_F(ClipboardConformance, ADibIsTakenBetweenOpenAndClose) {
  pf::Desktop& desk = pf::desktop();
  ASSERT_EQ(desk.open_clipboard(), pf::err::success);
  EXPECT_EQ(desk.empty_clipboard(), pf::err::success);
  EXPECT_EQ(desk.set_clipboard_data(pf::CF_DIB_, one_pixel_dib()), pf::err::success);
  EXPECT_EQ(desk.close_clipboard(), pf::err::success);
  // Reopened, it can be emptied again (nobody keeps it).
  ASSERT_EQ(desk.open_clipboard(), pf::err::success);
  EXPECT_EQ(desk.empty_clipboard(), pf::err::success);
  EXPECT_EQ(desk.close_clipboard(), pf::err::success);
}

TEST_F(ClipboardConformance, DataWithoutAnOpenClipboardIsRefused) {
  pf::Desktop& desk = pf::desktop();
  EXPECT_EQ(desk.set_clipboard_data(pf::CF_DIB_, one_pixel_dib()), pf::err::clipboard_not_open);
  EXPECT_NE(desk.close_clipboard(), pf::err::success);
}

}  // namespace
}  // namespace tavrin
