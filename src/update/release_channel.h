// The product's release constants: the one product row with the names of the
// executable and the setup program, the update product and channel, and the
// name and address of the signed release manifest. The row is compiled in;
// nothing in it ever arrives over the network, and the module performs no I/O.
//
// Beside it, the loose version pattern that the remote configuration's
// sanitiser keeps a published latest version by.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json_text.h"

namespace tavrin::update::release_channel {

// The product's web site and the update host: settings of the build, never
// taken from the network.
#ifndef TAVRIN_PRODUCT_SITE
#define TAVRIN_PRODUCT_SITE "https://tavrin.gg/"
#endif
#ifndef TAVRIN_UPDATE_HOST
#define TAVRIN_UPDATE_HOST "tavrin.gg"
#endif
inline constexpr std::string_view PRODUCT_SITE = TAVRIN_PRODUCT_SITE;
inline constexpr std::string_view UPDATE_HOST = TAVRIN_UPDATE_HOST;

// The internal key of the one product row (also the row of the manifest
// verifier's own table); never stored or sent.
inline constexpr std::string_view PRODUCT_KEY = "tavrin-desktop";

// "https://<update host>/update/": the signed manifest and every installer it
// may name lie directly under it.
std::string update_base();

struct ProductRow {
  std::string key;
  std::string display_name;
  std::string file_description;
  std::string exe_name;
  std::string installer_name;
  std::string download_url;
  std::string update_product;
  std::string update_channel;
  std::string manifest_name;
  std::string manifest_url;
  bool operator==(const ProductRow&) const = default;
};

// The fields in table order.
void to_json(core::Json& j, const ProductRow& row);

// A copy of the row stored under `key`; std::out_of_range for an unknown key.
ProductRow product(std::string_view key);

// A copy of the product row; the caller may change it freely.
ProductRow current();

// The loose version pattern and its length cap: digits "." digits, optionally
// "." digits, then any number of groups of "-" or "." followed by ASCII
// letters or digits, and nothing else. No "+", leading zeros allowed.
inline constexpr std::string_view VERSION_RE = R"(^\d+\.\d+(\.\d+)?([-.][A-Za-z0-9]+)*$)";
inline constexpr std::size_t MAX_VERSION_LEN = 32;

// Whether the whole of `text` matches VERSION_RE (a linear scan; no length cap).
bool matches_version_re(std::string_view text) noexcept;

// `text` (UTF-8) without the white space at either end, white space as
// Unicode counts it (blanks, tabs, line ends, no-break and ideographic
// spaces, ...). Text that is not UTF-8 at an end is left there.
std::string_view strip_blanks(std::string_view text) noexcept;

}  // namespace tavrin::update::release_channel
