// What the storage module and the storage scan read from Windows as text:
// fsutil's option value and TRIM states, and WMI association references. A
// value is one number within its maximum that the answer holds after an "="
// or a colon,
// a TRIM state comes from a line naming its file system, Windows line ends
// read as Unix ones, and a device id is never longer than its reference.
#include <string>

#include "fuzz_support.h"
#include "optimize/storage_output.h"

namespace st = tavrin::optimize::storage;
using tavrin::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string text(tavrin::fuzz::as_text(data, size));
  std::string crlf;
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }

  for (int maximum : {1, 2, 3}) {
    const auto v = st::parse_fsutil_value(text, maximum);
    if (v) {
      check(*v >= 0 && *v <= maximum, "a value within its maximum", text);
      check(text.find_first_of("=:") != std::string::npos || text.find("\xEF\xBC\x9A") != std::string::npos,
            "a value follows a separator", text);
    }
    check(st::parse_fsutil_value(crlf, maximum) == v, "CRLF lines give the same value", text);
  }

  const auto trim = st::parse_trim_status(text);
  for (const auto& [fs, on] : trim) check(fs == "NTFS" || fs == "REFS", "a known file system", text);
  check(st::parse_trim_status(crlf) == trim, "CRLF lines give the same TRIM states", text);

  if (auto id = st::reference_device_id(text))
    check(id->size() < text.size(), "an id inside its reference", text);
  return 0;
}
