// Facility: Random. The system's cryptographic random source, as
// BCryptGenRandom with BCRYPT_USE_SYSTEM_PREFERRED_RNG gives it: temporary
// names, tokens, nonces and keys all come from here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tavrin/platform/crypto.h"
#include "tavrin/platform/status.h"

namespace tavrin::platform {

class Random {
 public:
  virtual ~Random() = default;

  // BCryptGenRandom: fills `size` bytes at `out` from the CSPRNG. 0 on success;
  // on failure the buffer must not be used (the code is the mapped NTSTATUS).
  [[nodiscard]] virtual WinError gen_random(std::uint8_t* out, std::size_t size) = 0;

  // `n` random bytes; an empty vector when the source failed.
  std::vector<std::uint8_t> bytes(std::size_t n) {
    std::vector<std::uint8_t> b(n);
    if (n != 0 && gen_random(b.data(), n) != err::success) return {};
    return b;
  }

  // `n` random bytes as 2*n lower-case hex digits; "" when the source failed.
  std::string hex(std::size_t n) {
    std::vector<std::uint8_t> b = bytes(n);
    if (b.size() != n) return {};
    return to_hex(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }

  // A random (version 4, RFC 4122 variant) UUID as 32 lower-case hex digits
  // without dashes; "" when the source failed.
  std::string uuid4_hex() {
    std::vector<std::uint8_t> b = bytes(16);
    if (b.size() != 16) return {};
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    return to_hex(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
};

}  // namespace tavrin::platform
