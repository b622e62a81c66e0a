// Standard Base64 (RFC 4648, "+" and "/", "=" padding), the form PowerShell's
// -EncodedCommand and [Convert]::FromBase64String take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavrin::core {

std::string base64_encode(const std::uint8_t* data, std::size_t size);
inline std::string base64_encode(std::string_view bytes) {
  return base64_encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace tavrin::core
