// UTF-8 <-> UTF-16LE. The system's text is UTF-8; UTF-16 exists only inside the
// win32 backend and in registry data, which keeps Windows' bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::platform::utf16 {

// UTF-16LE bytes of `s`, optionally with a two-byte terminator (REG_SZ data).
std::vector<std::uint8_t> to_le_bytes(std::string_view s, bool terminate);

// Decodes UTF-16LE bytes; stops at the first NUL code unit when `stop_at_nul`.
// An odd trailing byte is ignored; unpaired surrogates become U+FFFD.
std::string from_le_bytes(const std::uint8_t* data, size_t size, bool stop_at_nul);
inline std::string from_le_bytes(const std::vector<std::uint8_t>& b, bool stop_at_nul = true) {
  return from_le_bytes(b.data(), b.size(), stop_at_nul);
}

// Code units of `s` (for the win32 backend and length checks).
std::u16string to_u16(std::string_view s);
std::string from_u16(std::u16string_view s);

// Appends the UTF-8 form of the code point `cp` (at most U+10FFFF) to `out`.
void append_utf8(std::string& out, char32_t cp);

// True when `s` is well-formed UTF-8.
bool valid_utf8(std::string_view s);

}  // namespace tavrin::platform::utf16
