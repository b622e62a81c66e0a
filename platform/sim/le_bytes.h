// Little-endian fields written into the byte answers the sim builds for
// Windows structures (device descriptors, counters, processor records).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tavrin::platform::sim {

namespace le_detail {

// On a little-endian host the field is its own bytes: one copy, where the
// byte loop was kept as a loop (a process snapshot writes a few thousand
// fields a call). Anywhere else, byte by byte.
template <class T>
inline void put(std::uint8_t* b, std::size_t off, T v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(b + off, &v, sizeof v);
  } else {
    for (std::size_t i = 0; i < sizeof v; ++i) b[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
}

}  // namespace le_detail

inline void put16(std::uint8_t* b, std::size_t off, std::uint16_t v) { le_detail::put(b, off, v); }
inline void put32(std::uint8_t* b, std::size_t off, std::uint32_t v) { le_detail::put(b, off, v); }
inline void put64(std::uint8_t* b, std::size_t off, std::uint64_t v) { le_detail::put(b, off, v); }
inline void put16(std::vector<std::uint8_t>& b, std::size_t off, std::uint16_t v) { put16(b.data(), off, v); }
inline void put32(std::vector<std::uint8_t>& b, std::size_t off, std::uint32_t v) { put32(b.data(), off, v); }
inline void put64(std::vector<std::uint8_t>& b, std::size_t off, std::uint64_t v) { put64(b.data(), off, v); }

}  // namespace tavrin::platform::sim
