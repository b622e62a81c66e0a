// Image decoding and JPEG encoding: every backend reads the fixture files'
// headers and pixels alike (WIC on Windows, libpng and libjpeg behind the
// sim), refuses data cut short, and encodes JPEG that decodes back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/image_fixtures.h"
#include "support/platform_fixture.h"
#include "tavrin/platform/images.h"
#include "tavrin/platform/platform.h"

namespace tavrin {
namespace {

namespace pf = platform;
namespace fx = testing::image_fixtures;

class ImagesConformance : public testing::PlatformTest {};

// Lossy pixels compared within a small tolerance: decoders differ in their
// IDCT and colour conversion by a step or two.
void expect_near_pixel(const std::string& px, std::size_t i, int r, int g, int b, int tol) {
  // The cast matters where char is signed: a byte of 200 would otherwise read as -56 and miss its
  // expected value.
  EXPECT_NEAR(static_cast<unsigned char>(px[i]), r, tol);
  EXPECT_NEAR(static_cast<unsigned char>(px[i + 1]), g, tol);
  EXPECT_NEAR(static_cast<unsigned char>(px[i + 2]), b, tol);
}

TEST_F(ImagesConformance, HeadersStateFormatAndSize) {
  struct Case {
    std::string_view data;
    pf::ImageFormat format;
    std::uint32_t w, h;
  };
  // The files cover PNG with alpha, PNG with a palette, and baseline, progressive and CMYK JPEG,
  // so a reader cannot pass by handling just one layout.
  const Case cases[] = {
      {fx::rgba_png(), pf::ImageFormat::png, 3, 2},
      {fx::palette_png(), pf::ImageFormat::png, 2, 1},
      {fx::solid_jpeg(), pf::ImageFormat::jpeg, 16, 8},
      {fx::progressive_jpeg(), pf::ImageFormat::jpeg, 16, 8},
      {fx::cmyk_jpeg(), pf::ImageFormat::jpeg, 16, 8},
  };
  for (const Case& c : cases) {
    const auto h = pf::images().read_header(c.data);
    ASSERT_EQ(h.error, 0u);
    EXPECT_EQ(h.value.format, c.format);
    EXPECT_EQ(h.value.width, c.w);
    EXPECT_EQ(h.value.height, c.h);
  }
  // A real signature of an unsupported format and empty input must both come back as errors.
  EXPECT_TRUE(pf::hr::failed(pf::images().read_header("GIF89a....").error));
  EXPECT_TRUE(pf::hr::failed(pf::images().read_header("").error));
}

TEST_F(ImagesConformance, PngPixelsDecodeExactly) {
  // The second argument is the number of channels wanted: 3 x 2 pixels at 4 channels gives the 24
  // bytes compared below.
  const auto rgba = pf::images().decode(fx::rgba_png(), 4);
  ASSERT_EQ(rgba.error, 0u);
  EXPECT_EQ(rgba.value.format, pf::ImageFormat::png);
  // The length is passed because the text contains zero bytes and would otherwise end at the
  // first. Alpha is not multiplied into the colour: the second pixel keeps green at ff with alpha
  // 80, and the third keeps blue at ff with alpha 00.
  const std::string want(
      "\xff\x00\x00\xff\x00\xff\x00\x80\x00\x00\xff\x00\x0a\x14\x1e\xff\xff\xff\xff\xff\x00\x00\x00\xff", 24);
  EXPECT_EQ(rgba.value.pixels, want);
  const auto pal = pf::images().decode(fx::palette_png(), 3);
  ASSERT_EQ(pal.error, 0u);
  EXPECT_EQ(pal.value.pixels, std::string("\xff\x00\x00\x00\x00\xff", 6));
}

TEST_F(ImagesConformance, JpegPixelsDecodeToTheirColour) {
  for (std::string_view data : {fx::solid_jpeg(), fx::progressive_jpeg()}) {
    const auto d = pf::images().decode(data, 3);
    ASSERT_EQ(d.error, 0u);
    EXPECT_EQ(d.value.format, pf::ImageFormat::jpeg);
    // Asserted before any indexing: 16 x 8 x 3 is 384 bytes, so the last pixel starts at 381.
    ASSERT_EQ(d.value.pixels.size(), 16u * 8u * 3u);
    expect_near_pixel(d.value.pixels, 0, 200, 40, 40, 4);
    expect_near_pixel(d.value.pixels, d.value.pixels.size() - 3, 200, 40, 40, 4);
  }
}

TEST_F(ImagesConformance, DataCutShortFailsTheDecode) {
  for (std::string_view data : {fx::solid_jpeg(), fx::rgba_png()}) {
    // Keeping two thirds leaves the signature in place, so the data still looks like its format
    // and the decoder has to notice the missing end.
    const std::string_view cut = data.substr(0, data.size() * 2 / 3);
    EXPECT_TRUE(pf::hr::failed(pf::images().decode(cut, 3).error));
  }
}

TEST_F(ImagesConformance, EncodedJpegDecodesBackToItsSizeWithNoMetadata) {
  std::string rgb;
  for (int i = 0; i < 24 * 10; ++i) rgb += std::string("\x10\x80\xf0", 3);
  const auto enc = pf::images().encode_jpeg(24, 10, rgb, 0.9f);
  ASSERT_EQ(enc.error, 0u);
  const std::string& j = enc.value;
  ASSERT_GE(j.size(), 4u);
  EXPECT_EQ(j.substr(0, 2), "\xff\xd8");
  // No APP1 and above, no comment: only the JFIF header may be there.
  for (std::size_t i = 2; i + 4 < j.size();) {
    // Each segment starts with ff, a marker byte and a two-byte length. Losing that ff means the
    // walk is out of step, so it stops here.
    ASSERT_EQ(static_cast<unsigned char>(j[i]), 0xFF);
    const unsigned char m = static_cast<unsigned char>(j[i + 1]);
    // The compressed scan follows this marker and is not made of such segments.
    if (m == 0xDA) break;
    EXPECT_FALSE((m >= 0xE1 && m <= 0xEF) || m == 0xFE) << "marker " << int(m);
    // The big-endian length counts its own two bytes but not the marker's, hence the extra 2: a
    // length of 16 moves on by 18.
    i += 2 + ((static_cast<unsigned char>(j[i + 2]) << 8) | static_cast<unsigned char>(j[i + 3]));
  }
  const auto back = pf::images().decode(j, 3);
  ASSERT_EQ(back.error, 0u);
  EXPECT_EQ(back.value.width, 24u);
  EXPECT_EQ(back.value.height, 10u);
  expect_near_pixel(back.value.pixels, 0, 0x10, 0x80, 0xf0, 6);
  // Five bytes where 24 x 10 x 3 = 720 are needed; the encoder must check the size before reading.
  EXPECT_TRUE(pf::hr::failed(pf::images().encode_jpeg(24, 10, "short", 0.9f).error));
}

}  // namespace
}  // namespace tavrin
