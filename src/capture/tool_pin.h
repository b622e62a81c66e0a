// The pin of the frame-capture tool: the exact size and SHA-256 of the one
// tool build this program may run, fixed when the program is built (the
// stand-in the simulated PC installs, or the approved build the Windows
// program is given). Nothing at run time changes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tavrin::capture {

struct ToolPin {
  std::uint64_t size = 0;
  std::string_view sha256;  // 64 lower-case hexadecimal digits
};

// The pin, or nullopt when the build carries none (frame capture is then
// unavailable).
std::optional<ToolPin> presentmon_pin();

}  // namespace tavrin::capture
