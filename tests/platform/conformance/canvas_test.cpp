// Drawing: every backend (GDI+ on Windows, cairo and FreeType behind the
// sim) fills shapes with exact colours inside them, keeps a rounded corner's
// outside untouched, measures the fixture font's text to its advance widths
// and states its ascent, and draws an RGBA image through its transparency.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <string>

#include "support/platform_fixture.h"
#include "tavrin/platform/canvas.h"
#include "tavrin/platform/platform.h"

namespace tavrin {
namespace {

namespace pf = platform;

class CanvasConformance : public testing::PlatformTest {};

// Liberation Sans Regular (metric-compatible with Arial): 2048 units per em,
// a Windows ascent of 1854 units.
std::string fixture_font() {
  std::ifstream in(TAVRIN_FIXTURE_FONT, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Rgb {
  int r, g, b;
  bool operator==(const Rgb&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Rgb& c) {
  return os << "(" << c.r << ", " << c.g << ", " << c.b << ")";
}
Rgb at(const std::string& px, std::uint32_t width, int x, int y) {
  const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
  return {static_cast<unsigned char>(px[i]), static_cast<unsigned char>(px[i + 1]),
          static_cast<unsigned char>(px[i + 2])};
}

TEST_F(CanvasConformance, ShapesFillTheirInsidesExactly) {
  auto made = pf::canvas().create_bitmap(120, 80);
  ASSERT_EQ(made.error, pf::gdip::ok);
  pf::CanvasSurface& s = *made.value;
  EXPECT_EQ(s.width(), 120u);
  EXPECT_EQ(s.height(), 80u);
  ASSERT_EQ(s.clear(pf::argb(0xF6, 0xF3, 0xEC)), pf::gdip::ok);
  ASSERT_EQ(s.fill_rounded_rectangle({10, 10, 70, 50}, 16, pf::argb(0xFF, 0xFF, 0xFF)), pf::gdip::ok);
  ASSERT_EQ(s.draw_line({80, 20}, {110, 20}, 6, pf::argb(0x3B, 0x9B, 0x80)), pf::gdip::ok);
  ASSERT_EQ(s.fill_polygon({{80, 40}, {110, 55}, {80, 70}}, pf::argb(0x3B, 0x9B, 0x80)), pf::gdip::ok);
  ASSERT_EQ(s.draw_rounded_rectangle({20, 60, 60, 78}, 6, 2, pf::argb(0x93, 0x8E, 0x85)), pf::gdip::ok);
  auto px = s.read_pixels();
  ASSERT_EQ(px.error, pf::gdip::ok);
  ASSERT_EQ(px.value.size(), 120u * 80u * 3u);
  const Rgb canvas{0xF6, 0xF3, 0xEC}, white{0xFF, 0xFF, 0xFF}, mint{0x3B, 0x9B, 0x80},
      faint{0x93, 0x8E, 0x85};
  EXPECT_EQ(at(px.value, 120, 0, 0), canvas);
  EXPECT_EQ(at(px.value, 120, 119, 79), canvas);
  EXPECT_EQ(at(px.value, 120, 40, 30), white);
  EXPECT_EQ(at(px.value, 120, 11, 30), white);  // a straight edge's inside
  // The rounded corner: just inside the arc filled, the box's corner pixel left alone.
  EXPECT_EQ(at(px.value, 120, 16, 16), white);
  EXPECT_EQ(at(px.value, 120, 10, 10), canvas);
  EXPECT_EQ(at(px.value, 120, 11, 11), canvas);
  // The line is 6 px wide about y 20 with flat caps; the triangle's inside.
  EXPECT_EQ(at(px.value, 120, 95, 18), mint);
  EXPECT_EQ(at(px.value, 120, 95, 21), mint);
  EXPECT_EQ(at(px.value, 120, 95, 25), canvas);
  EXPECT_EQ(at(px.value, 120, 78, 20), canvas);
  EXPECT_EQ(at(px.value, 120, 88, 55), mint);
  // The 2 px border centred on the outline (59 to 61 on the right), its inside untouched.
  EXPECT_EQ(at(px.value, 120, 40, 60), faint);
  EXPECT_EQ(at(px.value, 120, 40, 69), canvas);
}

TEST_F(CanvasConformance, TheFixtureFontMeasuresToItsAdvancesAndStatesItsAscent) {
  const std::string ttf = fixture_font();
  ASSERT_FALSE(ttf.empty()) << TAVRIN_FIXTURE_FONT;
  auto surface = pf::canvas().create_bitmap(600, 100);
  ASSERT_EQ(surface.error, pf::gdip::ok);
  for (float em : {20.0f, 40.0f}) {
    auto font = pf::canvas().load_font(ttf, em);
    ASSERT_EQ(font.error, pf::gdip::ok);
    EXPECT_EQ(font.value->family(), "Liberation Sans");
    EXPECT_FLOAT_EQ(font.value->em_px(), em);
    EXPECT_NEAR(font.value->ascent_px(), em * 1854.0f / 2048.0f, 0.01f);
    // The sums of the advance widths (hmtx) at this size; one pixel per ten characters.
    struct Case {
      const char* text;
      double width_at_20;
    };
    for (const Case& c : {Case{"Tavrin measured this PC", 220.078}, Case{"WWWWWWWWWW", 188.770},
                          Case{"iiiiiiiiii", 44.434}}) {
      auto w = surface.value->measure_text(*font.value, c.text);
      ASSERT_EQ(w.error, pf::gdip::ok) << c.text;
      const double want = c.width_at_20 * em / 20.0;
      // Wine's GDI+ lays text out with whole-pixel advances (Windows' keeps
      // the fractions): half a pixel per character there.
      const double chars = static_cast<double>(std::string(c.text).size());
      const double tolerance = testing::under_wine() ? chars / 2 : std::ceil(chars / 10.0);
      EXPECT_NEAR(w.value, want, tolerance) << c.text << " at " << em;
    }
    auto empty = surface.value->measure_text(*font.value, "");
    ASSERT_EQ(empty.error, pf::gdip::ok);
    EXPECT_EQ(empty.value, 0.0f);
  }
  EXPECT_NE(pf::canvas().load_font("not a font at all", 20).error, pf::gdip::ok);
}

TEST_F(CanvasConformance, TextLandsBelowItsTopAndRightOfItsLeft) {
  auto font = pf::canvas().load_font(fixture_font(), 40);
  ASSERT_EQ(font.error, pf::gdip::ok);
  auto made = pf::canvas().create_bitmap(200, 100);
  ASSERT_EQ(made.error, pf::gdip::ok);
  pf::CanvasSurface& s = *made.value;
  ASSERT_EQ(s.clear(pf::argb(0xFF, 0xFF, 0xFF)), pf::gdip::ok);
  ASSERT_EQ(s.draw_text(*font.value, "H", 50, 20, pf::argb(0, 0, 0)), pf::gdip::ok);
  auto px = s.read_pixels();
  ASSERT_EQ(px.error, pf::gdip::ok);
  // "H" is 1409 units tall: its ink spans about y 20 + 36.2 - 27.5 to the
  // baseline at 56.2; its left stem starts 158 units (3.1 px) right of x 50.
  int top = 100, bottom = -1, left = 200;
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < 200; ++x)
      if (at(px.value, 200, x, y).r < 128) {
        top = std::min(top, y);
        bottom = std::max(bottom, y);
        left = std::min(left, x);
      }
  EXPECT_NEAR(top, 29, 2);
  EXPECT_NEAR(bottom, 55, 2);
  EXPECT_NEAR(left, 53, 2);
}

TEST_F(CanvasConformance, AnImageIsScaledAndBlendedThroughItsAlpha) {
  auto made = pf::canvas().create_bitmap(40, 20);
  ASSERT_EQ(made.error, pf::gdip::ok);
  pf::CanvasSurface& s = *made.value;
  ASSERT_EQ(s.clear(pf::argb(0xFF, 0xFF, 0xFF)), pf::gdip::ok);
  // 8 x 2: an opaque red left half and a transparent right half, drawn at
  // twice its size; sampled two source pixels away from the seam, beyond any
  // interpolation's reach.
  std::string rgba;
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 8; ++x)
      rgba += x < 4 ? std::string("\xff\x00\x00\xff", 4) : std::string("\x00\x00\xff\x00", 4);
  ASSERT_EQ(s.draw_image(8, 2, rgba, {0, 0, 16, 4}), pf::gdip::ok);
  EXPECT_EQ(s.draw_image(8, 3, rgba, {0, 0, 16, 4}), pf::gdip::invalid_parameter);
  auto px = s.read_pixels();
  ASSERT_EQ(px.error, pf::gdip::ok);
  EXPECT_EQ(at(px.value, 40, 3, 2), (Rgb{0xFF, 0, 0}));
  EXPECT_EQ(at(px.value, 40, 13, 2), (Rgb{0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(at(px.value, 40, 30, 5), (Rgb{0xFF, 0xFF, 0xFF}));
}

}  // namespace
}  // namespace tavrin
