// The Windows error number of a tool's answer (core/windows_error_text): an
// answer names one code or none, never the success code, and the same with
// Windows line ends and a byte-order mark in front.
#include <string>

#include "core/windows_error_text.h"
#include "fuzz_support.h"

using tavrin::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text = tavrin::fuzz::as_text(data, size);
  const std::string d(text);
  const auto code = tavrin::core::windows_error_in(text);
  if (code)
    check(*code != 0 && *code <= 0xFFFFu &&
              (d.find("0x") != std::string::npos || d.find("0X") != std::string::npos),
          "a Win32 code written in the answer", d);
  std::string crlf = "\xEF\xBB\xBF";
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  check(tavrin::core::windows_error_in(crlf) == code, "line ends and a byte-order mark change nothing", d);
  return 0;
}
