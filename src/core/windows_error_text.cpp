/*
 * Looks for "0x" numbers of exactly eight hex digits that stand alone, reduces each to a Win32
 * code and answers only if all the codes agree. "0x80070005" and "0x00000005" both give 5, so
 * together they still count as one error.
 */
#include "core/windows_error_text.h"

#include <cctype>

namespace tavrin::core {

namespace {

bool hex_digit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
}

}  // namespace

std::optional<std::uint32_t> windows_error_in(std::string_view output) {
  std::optional<std::uint32_t> found;
  // The bound leaves room for "0x" and eight digits, so the reads below stay inside the text.
  for (std::size_t at = 0; at + 10 <= output.size(); ++at) {
    if (output[at] != '0' || (output[at + 1] != 'x' && output[at + 1] != 'X')) continue;
    // A number of its own: not the tail of a longer word or number.
    if (at > 0 && (std::isalnum(static_cast<unsigned char>(output[at - 1])) != 0)) continue;
    std::uint32_t value = 0;
    std::size_t digits = 0;
    while (digits < 8 && hex_digit(output[at + 2 + digits])) {
      value = value << 4 | static_cast<std::uint32_t>(hex_value(output[at + 2 + digits]));
      ++digits;
    }
    const std::size_t end = at + 2 + digits;
    if (digits != 8 || (end < output.size() && std::isalnum(static_cast<unsigned char>(output[end])) != 0))
      continue;
    std::optional<std::uint32_t> code;
    if ((value & 0xFFFF0000u) == 0x80070000u)
      code = value & 0xFFFFu;  // HRESULT_FROM_WIN32
    else if ((value & 0xFFFF0000u) == 0)
      code = value;  // a Win32 status
    // Zero means success, so it neither counts as an error nor conflicts with one.
    if (!code || *code == 0) continue;
    if (found && *found != *code) return std::nullopt;
    found = code;
    at = end - 1;
  }
  return found;
}

}  // namespace tavrin::core
