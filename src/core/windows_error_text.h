// The Windows error number a system tool's output carries, read by structure
// (the number, never the sentence around it, which Windows prints in the
// user's language): an HRESULT of the Win32 facility ("0x80070005") or a
// Win32 status written in eight hex digits ("0x00000005").
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tavrin::core {

// The one Win32 error code in `output`; nullopt when it carries none, or
// several that differ (a tool that printed two errors tells no single one).
std::optional<std::uint32_t> windows_error_in(std::string_view output);

// Windows error 5: access is denied.
inline constexpr std::uint32_t kAccessDeniedError = 5;

}  // namespace tavrin::core
