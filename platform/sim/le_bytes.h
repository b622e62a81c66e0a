// Little-endian fields written into the byte answers the sim builds for
// Windows structures (device descriptors, counters, processor records).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavrin::platform::sim {

inline void put16(std::uint8_t* b, std::size_t off, std::uint16_t v) {
  for (int i = 0; i < 2; ++i) b[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void put32(std::uint8_t* b, std::size_t off, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void put64(std::uint8_t* b, std::size_t off, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void put16(std::vector<std::uint8_t>& b, std::size_t off, std::uint16_t v) { put16(b.data(), off, v); }
inline void put32(std::vector<std::uint8_t>& b, std::size_t off, std::uint32_t v) { put32(b.data(), off, v); }
inline void put64(std::vector<std::uint8_t>& b, std::size_t off, std::uint64_t v) { put64(b.data(), off, v); }

}  // namespace tavrin::platform::sim
