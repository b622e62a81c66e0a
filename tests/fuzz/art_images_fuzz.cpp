// Artwork images: the input is the bytes of a downloaded or local image,
// through validate_image and reencode_jpeg. Nothing raises; an accepted
// image's format is its signature's and its size is within the limits;
// re-encoded bytes decode and hold no APP1, APP2 or comment segment.
#include <string>

#include "art/game_art_publish.h"
#include "fuzz_support.h"
#include "tavrin/platform/images.h"
#include "tavrin/platform/platform.h"

namespace ga = tavrin::art::game_art;
using tavrin::fuzz::check;

namespace {

// Whether the JPEG's segments before its first scan include APP1, APP2 or COM.
bool has_metadata_segment(const std::string& j) {
  for (std::size_t i = 2; i + 4 <= j.size();) {
    if (static_cast<unsigned char>(j[i]) != 0xFF) return false;
    const unsigned m = static_cast<unsigned char>(j[i + 1]);
    if (m == 0xDA) return false;
    if (m == 0xE1 || m == 0xE2 || m == 0xFE) return true;
    i += 2 + ((static_cast<unsigned>(static_cast<unsigned char>(j[i + 2])) << 8) |
              static_cast<unsigned char>(j[i + 3]));
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static const bool installed = (tavrin::fuzz::install_sim(), true);
  (void)installed;
  const std::string bytes(tavrin::fuzz::as_text(data, size));
  const ga::Validation v = ga::validate_image(bytes);
  if (v.ok) {
    const bool png = bytes.rfind("\x89PNG\r\n\x1a\n", 0) == 0;
    check(v.info.format == (png ? "PNG" : "JPEG"), "an accepted image's format is its signature's", v.reason);
    check(v.info.width >= 1 && v.info.height >= 1 && v.info.width <= ga::MAX_IMAGE_SIDE &&
              v.info.height <= ga::MAX_IMAGE_SIDE &&
              static_cast<std::uint64_t>(v.info.width) * v.info.height <= ga::MAX_IMAGE_PIXELS,
          "an accepted image is within the limits", v.reason);
  }
  const auto [re, reason] = ga::reencode_jpeg(bytes);
  if (re) {
    check(!has_metadata_segment(*re), "a re-encoded JPEG holds no metadata segment", reason);
    check(tavrin::platform::images().decode(*re, 3).ok(), "a re-encoded JPEG decodes", reason);
  }
  return 0;
}
