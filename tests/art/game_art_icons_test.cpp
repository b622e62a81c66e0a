// Executable icons against the simulated user32 and gdi32: the path rule,
// the sizes asked and the handles closed, the icon without a resource, the
// alpha channel (real, from the mask, or opaque), the mask's row padding,
// and the PNG the system's own encoder writes.
#include <gtest/gtest.h>

#include <zlib.h>

#include <string>
#include <vector>

#include "art/game_art_icons.h"
#include "art_test_support.h"
#include "support/sim_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/images.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin {
namespace {

namespace ga = art::game_art;
namespace fc = platform::sim::files_control;
using Fixture = fc::IconFixture;

constexpr const char* kExe = "C:\\Games\\Run\\run.exe";

// Plants the executable and its icon, making its folder first.
platform::WinError plant(const std::string& path, const Fixture& f) {
  testing::mkdirs(platform::winpath::parent(path));
  return fc::plant_executable_icon(path, f);
}

class GameArtIcons : public testing::SimTest {
 protected:
  // A 2x2 icon: BGRA pixels as given, answered at `sizes`.
  static Fixture icon(std::string bgra, std::optional<std::string> mask,
                      std::vector<std::uint32_t> sizes = {48}) {
    Fixture f;
    f.sizes = std::move(sizes);
    f.width = 2;
    f.height = 2;
    f.bgra = std::move(bgra);
    f.mask = std::move(mask);
    return f;
  }
  // The decoded RGBA of an extraction's PNG.
  static std::string rgba_of(const ga::IconPng& got) {
    EXPECT_TRUE(got.png) << got.reason;
    if (!got.png) return {};
    auto d = platform::images().decode(*got.png, 4);
    EXPECT_EQ(d.error, 0u);
    return d.value.pixels;
  }
};

// Pixels: blue-green-red-alpha each.
const std::string kNoAlpha(
    "\x00\x00\xff\x00"
    "\x00\xff\x00\x00"
    "\xff\x00\x00\x00"
    "\x10\x20\x30\x00",
    16);
// Mask rows of 4 bytes: row 0 "10......" (left transparent), row 1 "01......".
const std::string kMask(
    "\x80\x00\x00\x00"
    "\x40\x00\x00\x00",
    8);

TEST_F(GameArtIcons, OnlyLocalDrivePathsMayBeLoaded) {
  for (const char* refused : {"game.exe", "C:game.exe", "\\\\server\\share\\x.exe", "//server/share/x.exe",
                              "\\\\?\\C:\\x.exe", "\\\\.\\C:\\x.exe", "", "\\Games\\x.exe"})
    EXPECT_EQ(ga::safe_exe_path(refused), std::nullopt) << refused;
  EXPECT_EQ(ga::safe_exe_path(std::string("C:\\a\0b.exe", 10)), std::nullopt);
  EXPECT_EQ(ga::safe_exe_path("C:/Games/Run/run.exe"), "C:\\Games\\Run\\run.exe");
  EXPECT_EQ(ga::safe_exe_path("C:\\Games\\Run\\..\\Run\\.\\run.exe"), "C:\\Games\\Run\\run.exe");

  EXPECT_EQ(ga::extract_exe_icon_png("game.exe").reason,
            "executable path refused (not a local drive path): game.exe");
  EXPECT_EQ(ga::extract_exe_icon_png(kExe).reason, std::string("executable not found: ") + kExe);
  // Neither asked Windows for anything.
  EXPECT_TRUE(fc::icon_requests().empty());
}

TEST_F(GameArtIcons, ExtractionAsksLargestFirstAndClosesEveryHandle) {
  ASSERT_EQ(plant(kExe, icon(kNoAlpha, kMask, {64, 32})), 0u);
  const ga::IconPng got = ga::extract_exe_icon_png(kExe);
  ASSERT_TRUE(got.png) << got.reason;
  EXPECT_EQ(got.reason, "extracted 2x2 icon from run.exe");
  EXPECT_EQ(got.size, std::make_pair(2u, 2u));
  EXPECT_EQ(fc::icon_requests(), (std::vector<int>{256, 128, 64}));
  EXPECT_EQ(fc::open_gdi_handles(), 0);

  ASSERT_EQ(plant("C:\\Games\\Bare\\bare.exe", icon(kNoAlpha, kMask, {})), 0u);
  const ga::IconPng none = ga::extract_exe_icon_png("C:\\Games\\Bare\\bare.exe");
  EXPECT_FALSE(none.png);
  EXPECT_EQ(none.reason, "bare.exe contains no icon resource");
  EXPECT_EQ(none.size, std::make_pair(0u, 0u));
}

TEST_F(GameArtIcons, FaultsOfTheIconAreReasonsAndLeakNothing) {
  struct Case {
    Fixture::Fault fault;
    const char* reason;
  };
  for (const Case& c : {Case{Fixture::Fault::icon_info, "GetIconInfo failed"},
                        Case{Fixture::Fault::color_bits, "GetDIBits on the colour bitmap failed"}}) {
    Fixture f = icon(kNoAlpha, kMask);
    f.fault = c.fault;
    ASSERT_EQ(plant(kExe, f), 0u);
    const ga::IconPng got = ga::extract_exe_icon_png(kExe);
    EXPECT_FALSE(got.png);
    EXPECT_EQ(got.reason, c.reason);
    EXPECT_EQ(fc::open_gdi_handles(), 0);
  }
}

TEST_F(GameArtIcons, AlphaIsRealTakenFromTheMaskOrOpaque) {
  // Real alpha is kept (and blue and red swapped into RGBA).
  const std::string with_alpha(
      "\x00\x00\xff\x80"
      "\x00\xff\x00\xff"
      "\xff\x00\x00\x00"
      "\x10\x20\x30\x40",
      16);
  ASSERT_EQ(plant(kExe, icon(with_alpha, kMask)), 0u);
  EXPECT_EQ(rgba_of(ga::extract_exe_icon_png(kExe)), std::string("\xff\x00\x00\x80"
                                                                 "\x00\xff\x00\xff"
                                                                 "\x00\x00\xff\x00"
                                                                 "\x30\x20\x10\x40",
                                                                 16));

  // No alpha at all: the mask decides, a set bit transparent.
  ASSERT_EQ(plant(kExe, icon(kNoAlpha, kMask)), 0u);
  EXPECT_EQ(rgba_of(ga::extract_exe_icon_png(kExe)), std::string("\xff\x00\x00\x00"
                                                                 "\x00\xff\x00\xff"
                                                                 "\x00\x00\xff\xff"
                                                                 "\x30\x20\x10\x00",
                                                                 16));

  // No mask, or one that cannot be read: opaque.
  ASSERT_EQ(plant(kExe, icon(kNoAlpha, std::nullopt)), 0u);
  const std::string opaque(
      "\xff\x00\x00\xff"
      "\x00\xff\x00\xff"
      "\x00\x00\xff\xff"
      "\x30\x20\x10\xff",
      16);
  EXPECT_EQ(rgba_of(ga::extract_exe_icon_png(kExe)), opaque);
  Fixture unreadable = icon(kNoAlpha, kMask);
  unreadable.fault = Fixture::Fault::mask_bits;
  ASSERT_EQ(plant(kExe, unreadable), 0u);
  EXPECT_EQ(rgba_of(ga::extract_exe_icon_png(kExe)), opaque);
  EXPECT_EQ(fc::open_gdi_handles(), 0);
}

TEST_F(GameArtIcons, A48PixelMaskIsReadInRowsOf8Bytes) {
  Fixture f;
  f.sizes = {48};
  f.width = f.height = 48;
  f.bgra = std::string(48 * 48 * 4, '\0');
  // Rows of 8 bytes (6 of mask and 2 of padding); in each row only the last
  // pixel (x = 47, bit 0 of byte 5) is transparent. Read with rows of 6
  // bytes, the transparent pixels would wander.
  f.mask = std::string(48 * 8, '\0');
  for (int y = 0; y < 48; ++y) (*f.mask)[y * 8 + 5] = '\x01';
  ASSERT_EQ(plant(kExe, f), 0u);
  const std::string px = rgba_of(ga::extract_exe_icon_png(kExe));
  ASSERT_EQ(px.size(), 48u * 48u * 4u);
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 48; ++x)
      ASSERT_EQ(static_cast<unsigned char>(px[(y * 48 + x) * 4 + 3]), x == 47 ? 0 : 255) << x << "," << y;
}

TEST_F(GameArtIcons, TheEncoderWritesExactlyTheFourPieces) {
  const std::string png = ga::encode_png(1, 1, std::string("\xff\x00\x00\xff", 4));
  const auto u32 = [&png](std::size_t at) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(png[at])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(png[at + 1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(png[at + 2])) << 8) |
           static_cast<unsigned char>(png[at + 3]);
  };
  const auto crc_of = [&png](std::size_t at, std::size_t n) {
    return static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(png.data() + at), static_cast<uInt>(n)));
  };
  ASSERT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // IHDR: 1, 1, depth 8, colour type 6, methods 0.
  EXPECT_EQ(u32(8), 13u);
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  EXPECT_EQ(png.substr(16, 13), std::string("\x00\x00\x00\x01\x00\x00\x00\x01\x08\x06\x00\x00\x00", 13));
  EXPECT_EQ(u32(29), crc_of(12, 17));
  // One IDAT: the level-6 zlib stream of the filter byte and the pixel.
  const std::uint32_t idat = u32(33);
  EXPECT_EQ(png.substr(37, 4), "IDAT");
  const std::string raw("\x00\xff\x00\x00\xff", 5);
  uLongf n = compressBound(5);
  std::string want(n, '\0');
  ASSERT_EQ(
      compress2(reinterpret_cast<Bytef*>(want.data()), &n, reinterpret_cast<const Bytef*>(raw.data()), 5, 6),
      Z_OK);
  want.resize(n);
  EXPECT_EQ(png.substr(41, idat), want);
  EXPECT_EQ(u32(41 + idat), crc_of(37, 4 + idat));
  // IEND, and nothing after it.
  const std::size_t end = 45 + idat;
  EXPECT_EQ(u32(end), 0u);
  EXPECT_EQ(png.substr(end + 4, 4), "IEND");
  EXPECT_EQ(u32(end + 8), crc_of(end + 4, 4));
  EXPECT_EQ(png.size(), end + 12);

  auto decoded = platform::images().decode(png, 4);
  ASSERT_EQ(decoded.error, 0u);
  EXPECT_EQ(decoded.value.pixels, std::string("\xff\x00\x00\xff", 4));
}

TEST_F(GameArtIcons, AnIconWrittenToAFileIsThePngOfItsPixels) {
  ASSERT_EQ(plant(kExe, icon(kNoAlpha, kMask)), 0u);
  const std::string out = testing::art::in_cache("icon_test.png");
  const auto [ok, why] = ga::extract_exe_icon(kExe, out);
  ASSERT_TRUE(ok) << why;
  EXPECT_EQ(*testing::text_of(out), *ga::extract_exe_icon_png(kExe).png);
}

}  // namespace
}  // namespace tavrin
