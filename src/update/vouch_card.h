// The result card: a local, branded 1200 x 630 PNG of one shareable
// before-and-after frame-rate result (FpsResult) for the user to post where
// they like. Every number comes from the stored result, floored for display
// and never recomputed; a card exists only for a result that passes every
// rule (ready, positive and above the noise, attributed to a change the
// system recorded), never in part. The image carries no metadata: the PNG
// holds IHDR, IDAT and IEND only. Fonts come from the Fonts known folder
// (never a variable the user can steer), each file opened without following a
// link and lying directly in that folder. Cards are written to
// vouch_cards\<result_id>.png in the data folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"

namespace tavrin::update::vouch_card {

using core::Json;

inline constexpr std::uint32_t WIDTH = 1200;
inline constexpr std::uint32_t HEIGHT = 630;
inline constexpr std::string_view CARD_FOLDER = "vouch_cards";

// The palette (0xRRGGBB).
inline constexpr std::uint32_t CANVAS = 0xF6F3EC;
inline constexpr std::uint32_t SURFACE = 0xFFFFFF;
inline constexpr std::uint32_t MINT_DEEP = 0x3B9B80;
inline constexpr std::uint32_t MINT_WASH = 0xE6F6EF;
inline constexpr std::uint32_t INK = 0x2B2B28;
inline constexpr std::uint32_t INK_SOFT = 0x65615A;
inline constexpr std::uint32_t INK_FAINT = 0x938E85;

// A layout box: left, top, right, bottom, in pixels.
struct Box {
  int left, top, right, bottom;
};
inline constexpr Box TOP_BAND{64, 48, 1136, 132};
inline constexpr Box MAIN_BOX{64, 154, 760, 446};
inline constexpr Box CONTEXT_BOX{796, 154, 1136, 446};
inline constexpr Box FOOTER_BOX{64, 478, 1136, 582};
inline constexpr Box VERIFICATION_SLOT{916, 490, 1136, 562};
inline constexpr Box BEFORE_PANEL{64, 154, 364, 370};
inline constexpr Box AFTER_PANEL{460, 154, 760, 370};
inline constexpr Box GAINS_STRIP{64, 394, 760, 446};

// The font files tried, in order, in the Fonts folder.
inline constexpr const char* BOLD_FONTS[] = {"segoeuib.ttf", "seguisb.ttf", "arialbd.ttf"};
inline constexpr const char* REGULAR_FONTS[] = {"segoeui.ttf", "arial.ttf"};

// The logo, under the resource folder.
inline constexpr std::string_view MARK_PATH = "static\\img\\tavrin.png";

struct Validation {
  bool valid = false;
  std::vector<std::string> errors;  // the text of every failed rule, in the rules' order
};

// Checks every rule of a shareable result; repairs nothing.
Validation validate_result(const Json& result);

// The card's texts ({brand, eyebrow, date, before_label, after_label,
// before_avg, after_avg, before_p1, after_p1, delta_avg, delta_p1, game, cpu,
// gpu, ram, windows, method, footer1, footer2, disclosure, verification}) of a
// valid result; dates in local time.
Json display_strings(const Json& result);

// A drawn card: 8-bit RGB pixels, rows top to bottom, or the reason there is
// none. `warnings` names a tolerated gap (the missing logo).
struct Rendered {
  bool ok = false;
  std::string error;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string rgb;
  std::vector<std::string> warnings;
};

// Draws the card of a valid result. Refuses a result whose verification
// carries a URL ("Unsupported verification payload"), an invalid result (the
// failed rules' texts joined by "; ") and a machine where no font of a chain
// loads ("No deterministic card font available (tried {names} in {folder})").
// Never raises.
Rendered render(const Json& result);

// Validates, renders, encodes and writes the card: {ok: true, result_id,
// path, width, height, sha256} or {ok: false, errors}. Never raises.
Json save(const Json& result);

// `text` as drawn in `max_width`: itself when it fits, else cut a character
// at a time from its end until it and "…" fit, else "…" alone. `width`
// measures a text.
std::string cut_to_width(const std::string& text, float max_width,
                         const std::function<float(const std::string&)>& width);

// The bytes of a plain file at `path`: opened without following a link,
// refused when it is a link, a folder or larger than `limit` bytes.
std::optional<std::string> read_plain_file(const std::string& path, std::size_t limit);

// Forgets the fonts loaded so far (tests).
void reset_font_cache_for_testing();

}  // namespace tavrin::update::vouch_card
