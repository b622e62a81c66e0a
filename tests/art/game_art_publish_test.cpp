// Validation and publication into the artwork cache: the size and decoder
// tests, what is re-encoded and what is stored byte for byte, the names, the
// two budgets and the entry points' argument checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "art/game_art_meta.h"
#include "art/game_art_publish.h"
#include "art_test_support.h"
#include "support/image_fixtures.h"
#include "support/sim_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/crypto.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/sim/images_control.h"

namespace tavrin {
namespace {

namespace ga = art::game_art;
namespace fx = testing::image_fixtures;
using namespace testing::art;

// Adds one duty to SimTest: undoing the forced decoder format, which is set through a free
// function and not held by the fixture.
class GameArtPublish : public testing::SimTest {
 protected:
  // Runs even after a failed ASSERT, so a format forced by one test cannot reach the next. The
  // override is cleared before the base class takes the simulation down.
  void TearDown() override {
    platform::sim::report_decoded_format(std::nullopt);
    testing::SimTest::TearDown();
  }
};

// The markers of a JPEG up to its first scan.
std::vector<int> jpeg_markers(const std::string& j) {
  std::vector<int> out;
  // Starts after the two-byte start-of-image marker. Four readable bytes are needed at each step:
  // two for the marker and two for its length.
  for (std::size_t i = 2; i + 4 <= j.size();) {
    const int m = static_cast<unsigned char>(j[i + 1]);
    out.push_back(m);
    // 0xDA opens the scan; the compressed data after it has no segment lengths to step over.
    if (m == 0xDA) break;
    // The big-endian length counts its own two bytes but not the marker's, hence the extra 2. A
    // length of 0x0010 moves on 18 bytes.
    i += 2 + ((static_cast<unsigned char>(j[i + 2]) << 8) | static_cast<unsigned char>(j[i + 3]));
  }
  return out;
}

// The first 8 bytes of the SHA-256 in hex, which is the suffix expected in the cache file names
// below.
std::string hash16(const std::string& bytes) {
  return platform::to_hex(platform::crypto().sha256(bytes).value).substr(0, 16);
}

TEST_F(GameArtPublish, ValidationBoundsSizeAndSidesBeforeDecoding) {
  // Exactly the limit passes the size test (it fails later, on its signature).
  EXPECT_EQ(ga::validate_image(std::string(ga::MAX_IMAGE_BYTES, 'x')).reason,
            "the bytes are not a JPEG or a PNG");
  // One byte over 5 * 1024 * 1024.
  EXPECT_EQ(ga::validate_image(std::string(ga::MAX_IMAGE_BYTES + 1, 'x')).reason,
            "image is 5242881 bytes, over the 5242880-byte limit");
  EXPECT_EQ(ga::validate_image("").reason, "no image data");
  // Header-only files: had they been decoded, the reason would be the decoder's.
  EXPECT_EQ(ga::validate_image(png_header_only(4001, 2000)).reason,
            "4001x2000 exceeds the 8000000 total pixel limit");
  // Only 40970 pixels, so the side limit alone can refuse it; the 4001-pixel side above is within
  // 4096, so there only the pixel total, 8002000, can.
  EXPECT_EQ(ga::validate_image(png_header_only(4097, 10)).reason,
            "4097x10 exceeds the 4096 pixel side limit");
  // 4000 * 2000 is exactly 8000000 and passes the limits, so this header-only file does reach the
  // decoder. Searching from position 0 with rfind tests the prefix alone, as the rest is the
  // decoder's text.
  EXPECT_EQ(ga::validate_image(png_header_only(4000, 2000)).reason.rfind("the image did not decode: ", 0),
            0u);
  // The same size with real pixel data is accepted, which shows both limits are inclusive where
  // they are met.
  const ga::Validation big = ga::validate_image(png_of(4000, 2000));
  EXPECT_TRUE(big.ok) << big.reason;
  EXPECT_EQ(big.reason, "decoded a 4000x2000 PNG");
}

TEST_F(GameArtPublish, ValidationReadsTheFormatTheSignatureSays) {
  const ga::Validation png = ga::validate_image(fx::rgba_png());
  ASSERT_TRUE(png.ok);
  EXPECT_EQ(png.info.format, "PNG");
  EXPECT_EQ(png.info.ext, ".png");
  EXPECT_EQ(png.info.width, 3u);
  const ga::Validation jpg = ga::validate_image(fx::progressive_jpeg());
  ASSERT_TRUE(jpg.ok);
  EXPECT_EQ(jpg.info.ext, ".jpg");
  EXPECT_EQ(jpg.reason, "decoded a 16x8 JPEG");
  EXPECT_TRUE(ga::validate_image(fx::cmyk_jpeg()).ok);

  // Half a JPEG keeps its signature, so it is the decoder that refuses it and not the signature
  // test.
  const std::string truncated(fx::solid_jpeg().substr(0, fx::solid_jpeg().size() / 2));
  EXPECT_EQ(ga::validate_image(truncated).reason.rfind("the image did not decode: ", 0), 0u);
  EXPECT_EQ(ga::validate_image("GIF89a-----").reason, "the bytes are not a JPEG or a PNG");

  // Makes the simulated decoder claim JPEG for PNG bytes. The signature and the decoder must
  // agree; the setting lasts until TearDown.
  platform::sim::report_decoded_format(platform::ImageFormat::jpeg);
  EXPECT_EQ(ga::validate_image(fx::rgba_png()).reason, "the signature says PNG but the decoder read JPEG");
}

TEST_F(GameArtPublish, DownloadedJpegIsReencodedWithoutMetadataAndPngKeptByteForByte) {
  const std::string download(fx::solid_jpeg());
  const std::vector<int> before = jpeg_markers(download);
  // The download must carry an APP1 segment (0xE1) and a comment (0xFE), or their absence from the
  // stored file would prove nothing.
  ASSERT_NE(std::find(before.begin(), before.end(), 0xE1), before.end());
  ASSERT_NE(std::find(before.begin(), before.end(), 0xFE), before.end());

  const ga::CoverPublication cover =
      ga::publish_cover("0123456789abcdef", 10, "capsule", download, "store match");
  ASSERT_TRUE(cover.result) << cover.reason;
  EXPECT_EQ(cover.state, "complete");
  const std::string stored = *testing::text_of(*cover.result->path);
  EXPECT_NE(stored, download);
  // The name's hash is taken over the re-encoded bytes, not the download, so a stored file can be
  // checked against its own name.
  EXPECT_EQ(platform::winpath::filename(*cover.result->path), "steam_10_capsule_" + hash16(stored) + ".jpg");
  // APP0 (0xE0), where JFIF keeps its header, is allowed to stay; the other application segments
  // and comments must be gone.
  for (int m : jpeg_markers(stored)) EXPECT_FALSE((m >= 0xE1 && m <= 0xEF) || m == 0xFE) << m;
  EXPECT_EQ(cover.result->source, "steam_library_capsule");
  EXPECT_EQ(cover.result->origin, "steam_cdn");
  EXPECT_EQ(cover.result->appid, 10);

  const std::string png(fx::rgba_png());
  const ga::CoverPublication wide =
      ga::publish_epic_cover("0123456789abcdef", "Offer1", "epic_offer_wide", png, "r");
  ASSERT_TRUE(wide.result) << wide.reason;
  // A PNG is stored unchanged, so the hash in its name is also that of the input.
  EXPECT_EQ(*testing::text_of(*wide.result->path), png);
  // Of the source "epic_offer_wide" only "wide" goes into the name, next to the offer id.
  EXPECT_EQ(platform::winpath::filename(*wide.result->path), "epic_Offer1_wide_" + hash16(png) + ".png");
  EXPECT_EQ(wide.result->appid, std::nullopt);
  EXPECT_EQ(wide.result->shape, "banner");
}

TEST_F(GameArtPublish, ALocalSteamCopyIsNeverReencoded) {
  const std::string source = "C:\\Program Files (x86)\\Steam\\appcache\\librarycache\\20_header.jpg";
  testing::put(source, fx::solid_jpeg());
  const ga::Publication p = ga::store_local(source, 20, ga::SRC_HEADER);
  ASSERT_EQ(p.state, "complete") << p.reason;
  // The hash is that of the source file itself. The same JPEG given to publish_cover above came
  // out with different bytes.
  EXPECT_EQ(*p.name, "steam_20_header_" + hash16(std::string(fx::solid_jpeg())) + ".jpg");
  EXPECT_EQ(*testing::text_of(in_cache(*p.name)), fx::solid_jpeg());

  // Replaces the same source with a file one byte over the limit. The refusal speaks of "the Steam
  // artwork", unlike validate_image's own message.
  plant_sized(source, ga::MAX_IMAGE_BYTES + 1);
  const ga::Publication big = ga::store_local(source, 20, ga::SRC_CAPSULE);
  EXPECT_EQ(big.state, "invalid_image");
  EXPECT_EQ(big.reason, "the Steam artwork is 5242881 bytes, over the 5242880-byte limit");
  // A source that cannot be read is a storage error, not an invalid image.
  EXPECT_EQ(ga::store_local("C:\\missing.jpg", 20, ga::SRC_CAPSULE).state, "storage_error");
}

TEST_F(GameArtPublish, BudgetsAreSeparateAndNothingIsEvicted) {
  const std::string png(fx::rgba_png());
  const ga::Publication first = ga::publish_image(png, "steam_5_capsule", ga::KIND_COVER);
  ASSERT_EQ(first.state, "complete");
  // With the PNG already stored, this fills the cover budget to the last byte: png.size() +
  // (COVER_BUDGET_BYTES - png.size()).
  plant_sized(in_cache("steam_1_capsule_0000000000000000.jpg"), ga::COVER_BUDGET_BYTES - png.size());
  // Sidecars and temporary files count against neither budget.
  plant_sized(in_cache("abc.json"), 1000);
  // The name starts like an icon's and contains ".png", but the ".tmp" ending puts it with the
  // other 1000 bytes in other_bytes.
  plant_sized(in_cache("icon_x.png.0123456789ab.tmp"), 1000);
  const ga::CacheUsage u = ga::cache_usage();
  EXPECT_EQ(u.cover_bytes, ga::COVER_BUDGET_BYTES);
  EXPECT_EQ(u.icon_bytes, 0u);
  EXPECT_EQ(u.other_bytes, 2000u);

  // The same bytes again: already there, whatever the budget says.
  const ga::Publication again = ga::publish_image(png, "steam_5_capsule", ga::KIND_COVER);
  EXPECT_EQ(again.state, "complete");
  EXPECT_EQ(again.reason, "already cached under the same content hash");
  EXPECT_EQ(again.name, first.name);

  // The same bytes under another stem make a new file name, so the shortcut for an already cached
  // file does not apply and the full budget refuses it.
  const ga::Publication refused = ga::publish_image(png, "steam_6_capsule", ga::KIND_COVER);
  EXPECT_EQ(refused.state, "cache_full");
  EXPECT_EQ(
      refused.reason,
      "the cover cache is full: 268435456 of 268435456 bytes are in use and nothing is deleted to make room");
  core::Json record;
  to_json(record, refused.info);
  // A refusal's record holds nothing but its state.
  EXPECT_EQ(record, core::Json({{"state", "cache_full"}}));
  // Icons have their own reserve, so a full cover cache does not hold them up.
  EXPECT_EQ(ga::publish_image(png, "icon_0123456789abcdef", ga::KIND_ICON).state, "complete");
  EXPECT_TRUE(testing::exists(in_cache(*first.name)));

  // With the icon just stored this leaves exactly 100 bytes free: 100 still fits and 101 does not.
  plant_sized(in_cache("icon_fill.png"), ga::ICON_RESERVE_BYTES - png.size() - 100);
  EXPECT_TRUE(ga::admit(100, ga::KIND_ICON).first);
  const auto over = ga::admit(101, ga::KIND_ICON);
  EXPECT_FALSE(over.first);
  EXPECT_EQ(over.second, "the icon cache is full: " + std::to_string(ga::ICON_RESERVE_BYTES - 100) +
                             " of 67108864 bytes are in use and nothing is deleted to make room");
}

TEST_F(GameArtPublish, EntryPointsRefuseWhatIsNoIdentity) {
  const std::string png(fx::rgba_png());
  // 6 + 50 + 8 is already 64 characters. The underscore and 16 hash digits make the stem 81, over
  // the limit for a servable name.
  const std::string long_stem = "steam_" + std::string(50, '9') + "_capsule";
  const ga::Publication unsafe = ga::publish_image(png, long_stem, ga::KIND_COVER);
  EXPECT_EQ(unsafe.state, "storage_error");
  EXPECT_EQ(unsafe.reason, "refusing an unsafe cache name '" + long_stem + "_" + hash16(png) + ".png'");

  // Holds the outcome itself, so the calls are made while the table is built and the loop only
  // compares.
  struct Case {
    ga::CoverPublication got;
    const char* state;
    const char* reason;
  };
  // The longest accepted offer id: 32 characters pass below, while the same id with a "B" added is
  // refused.
  const std::string id32(32, 'A');
  // An app id given as text is refused and not converted. In the last row the identity is fine and
  // the bytes are at fault, yet the state is the same; only the reason tells them apart.
  const Case cases[] = {
      {ga::publish_cover("k", 0, "capsule", png, "r"), "invalid_image",
       "the app id is not a positive integer"},
      {ga::publish_cover("k", -4, "header", png, "r"), "invalid_image",
       "the app id is not a positive integer"},
      {ga::publish_cover("k", "10", "header", png, "r"), "invalid_image", "the app id is not an integer"},
      {ga::publish_cover("k", 10, "poster", png, "r"), "invalid_image", "unknown cover kind 'poster'"},
      {ga::publish_epic_cover("k", id32 + "B", "epic_offer_tall", png, "r"), "invalid_image",
       "Epic's offer id is not a plain identifier"},
      {ga::publish_epic_cover("k", "ab-cd", "epic_offer_tall", png, "r"), "invalid_image",
       "Epic's offer id is not a plain identifier"},
      {ga::publish_epic_cover("k", "abc", "epic_offer_square", png, "r"), "invalid_image",
       "unknown Epic cover source 'epic_offer_square'"},
      {ga::publish_cover("k", 10, "header", "not an image", "r"), "invalid_image",
       "the bytes are not a JPEG or a PNG"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(c.got.result);
    EXPECT_EQ(c.got.state, c.state);
    EXPECT_EQ(c.got.reason, c.reason);
  }
  const ga::CoverPublication tall = ga::publish_epic_cover("k", id32, "epic_offer_tall", png, "r");
  ASSERT_TRUE(tall.result) << tall.reason;
  // The caller supplied only a reason; the rule and the confidence are filled in by
  // publish_epic_cover.
  EXPECT_EQ(tall.result->match_rule, "epic_exact_name");
  EXPECT_EQ(tall.result->confidence, "medium");
}

TEST_F(GameArtPublish, AFailedWriteLeavesNoTemporaryFile) {
  // Makes one flush fail, so the write breaks off partway through publication.
  platform::sim::files_control::fail_flushes(1);
  const ga::Publication p = ga::publish_image(std::string(fx::rgba_png()), "icon_k", ga::KIND_ICON);
  EXPECT_EQ(p.state, "storage_error");
  EXPECT_EQ(p.reason.rfind("could not write the cache file: ", 0), 0u);
  // cache_usage sees temporary files too, as the budget test shows, so zero means that neither the
  // final file nor a leftover is there.
  EXPECT_EQ(ga::cache_usage().files, 0u);
}

}  // namespace
}  // namespace tavrin
