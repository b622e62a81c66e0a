// Base64 (RFC 4648) in the two forms the system writes: the standard one ("+"
// and "/", "=" padding), which PowerShell's -EncodedCommand and
// [Convert]::FromBase64String take and the journals keep registry bytes in,
// and the URL-safe one ("-" and "_", no padding) of the session cookies and
// tokens. Decoding is strict in both: an encoder of ours never writes what a
// decoder here refuses, and nothing else is taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::core {

std::string base64_encode(const std::uint8_t* data, std::size_t size);
inline std::string base64_encode(std::string_view bytes) {
  return base64_encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}
inline std::string base64_encode(const std::vector<std::uint8_t>& bytes) {
  return base64_encode(bytes.data(), bytes.size());
}
// The bytes of padded standard Base64: a length that is a multiple of 4, "="
// only as the last one or two characters. nullopt for anything else.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

// URL-safe Base64 with no trailing "=".
std::string base64url_encode(std::string_view bytes);
// Accepts the unpadded URL-safe form only; nullopt on any other character, an
// impossible length or leftover bits that are not zero.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace tavrin::core
