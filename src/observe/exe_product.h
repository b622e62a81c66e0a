// The product name an executable's version resource gives ("Skyline Rally"
// for SkylineRally.exe): what a game is called where the title catalogue has
// no entry for it. Read through the version-information library
// (GetFileVersionInfoW, then VerQueryValueW of the first translation's
// "ProductName", else of US English / Unicode).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrin::observe {

// The file's product name, trimmed; nothing when the file has no version
// resource, no product name, or one that names no game (empty, longer than
// 80 characters, an executable's file name, or with control characters).
// Never raises.
std::optional<std::string> exe_product_name(std::string_view exe_path);

}  // namespace tavrin::observe
