// The result card routes: POST /api/vouch-card (the current frame-rate proof
// drawn and saved when, and only when, it is shareable; the gate is checked
// here whatever the dashboard shows), GET /api/vouch-card/<result_id>.png (the
// saved card inline, or as a download with ?download=1) and POST
// /api/vouch-card/<result_id>/copy (the card put on the clipboard as a 24-bit
// CF_DIB). A card id is exactly 32 lower-case hexadecimal digits; any other
// id, or a card never saved, is an "unknown card", and no other path can be
// reached.
#pragma once

#include <optional>
#include <string>

#include "app/server/http.h"

namespace tavrin::app::vouch_card_api {

void install_routes(Application& app);

// The saved card's path for an id in its exact form, when that file exists.
std::optional<std::string> card_path(const std::string& result_id);

// The CF_DIB form of 8-bit RGB pixels (rows top to bottom): a
// BITMAPINFOHEADER (24 bits, BI_RGB) and the rows bottom-up in blue, green,
// red order, each padded to four bytes; a BMP file without its 14-byte header.
std::string dib_of(std::uint32_t width, std::uint32_t height, const std::string& rgb);

}  // namespace tavrin::app::vouch_card_api
