// LUID, the locally unique identifier of a privilege or a graphics adapter.
#pragma once

#include <cstdint>

namespace tavrin::platform {

struct Luid {
  std::uint32_t low = 0;  // LowPart
  std::int32_t high = 0;  // HighPart
  friend bool operator==(const Luid& a, const Luid& b) { return a.low == b.low && a.high == b.high; }
};

}  // namespace tavrin::platform
