// The version resource of the sim's executables: a VS_VERSIONINFO block laid
// out byte for byte as Windows keeps it in a module (nodes of wLength,
// wValueLength, wType, a UTF-16 key and a value, each on a 32-bit boundary),
// placed inside the file's image, and the walk VerQueryValueW makes over it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrin/platform/file_version.h"

namespace tavrin::platform::sim::version_block {

// What a sim executable declares about itself.
struct VersionResource {
  std::uint32_t file_ms = 0;  // dwFileVersionMS / LS
  std::uint32_t file_ls = 0;
  std::uint32_t product_ms = 0;
  std::uint32_t product_ls = 0;
  std::uint32_t file_type = 1;  // VFT_APP; 2 VFT_DLL
  // The one string table, "040904B0" (U.S. English, Unicode), in this order.
  std::vector<std::pair<std::string, std::string>> strings;
};

// "10.0.22621.2506" -> the MS and LS words; nothing unless four numbers of
// 0..65535 joined by points.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_version_text(std::string_view text);

// The VS_VERSIONINFO block of `r`: the fixed file information, the string
// table, and the translation 0x0409 / 1200.
std::vector<std::uint8_t> build(const VersionResource& r);

// An image the sim writes for an executable: the "MZ" start of a module, then
// the block (none when `r` is absent).
std::vector<std::uint8_t> image(const std::optional<VersionResource>& r);

// Where the block sits in a file's bytes: the offset and length of the
// VS_VERSION_INFO node, or nothing when the bytes hold none.
std::optional<std::pair<std::size_t, std::size_t>> find(const std::vector<std::uint8_t>& bytes);

// VerQueryValueW over a block: the value of the node the sub-block path names
// ("\" the root; keys compared ignoring case). Nothing when a node on the way
// is missing or malformed, or the node has no value. Never reads past the
// block, whatever its bytes.
std::optional<VersionValue> query(const std::vector<std::uint8_t>& block, std::string_view sub_block);

}  // namespace tavrin::platform::sim::version_block
