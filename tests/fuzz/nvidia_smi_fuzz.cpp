// nvidia-smi's answers as the hardware advisor reads them: the -q -d MEMORY
// report (BAR1 and frame-buffer totals) and the thermal CSV. A number is only
// ever a section's own total, Windows line ends read as Unix ones, and a
// temperature is a whole number in range.
#include <string>

#include "fuzz_support.h"
#include "observe/hardware_advisor.h"

namespace ha = tavrin::observe::hardware_advisor;
using tavrin::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view text = tavrin::fuzz::as_text(data, size);
  const std::string d(text);

  const auto [bar1, fb] = ha::parse_rebar_nvidia(text);
  if (bar1)
    check(*bar1 >= 0 && d.find("BAR1 Memory Usage") != std::string::npos, "BAR1 comes from its section", d);
  if (fb) check(*fb >= 0 && d.find("FB Memory Usage") != std::string::npos, "FB comes from its section", d);
  std::string crlf;
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  check(ha::parse_rebar_nvidia(crlf) == std::pair{bar1, fb}, "CRLF lines read as LF lines", d);

  const auto [temp, throttled] = ha::parse_gpu_thermal(text);
  if (temp) check(*temp > -1000 && *temp < 1000, "a temperature in range", d);
  check(ha::parse_gpu_thermal(crlf) == std::pair{temp, throttled}, "CRLF CSV reads as LF CSV", d);
  return 0;
}
