// The elevated collectors' readers of tool output from outside: the bytes as
// PowerShell's CIM answer about problem devices, as its answer about display
// drivers, and as wevtutil's text rendering of an event log. Checks: nothing
// raises; a problem-device answer gives at most eight findings, each a
// "problem." finding of the device check; the driver record keeps at most four
// drivers and every finding it adds is the unsigned-driver finding; an excerpt
// has at most eight lines of at most 200 characters, none of them blank.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "diag/admin_collectors.h"
#include "diag/admin_diagnostics.h"
#include "fuzz_support.h"

namespace ac = tavrin::diag::admin_collectors;
namespace ad = tavrin::diag::admin_diagnostics;
using tavrin::fuzz::check;
using Json = tavrin::core::Json;

namespace {

std::size_t characters(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tavrin::fuzz::install_sim();  // the texts are redacted against the machine's user
  const std::string_view bytes = tavrin::fuzz::as_text(data, size);

  std::string error;
  if (const auto rows = ac::cim_rows(bytes, error)) {
    check(rows->is_array(), "CIM rows are a list", bytes);
    const std::vector<Json> devices = ac::device_findings(*rows);
    check(devices.size() <= 8 && devices.size() <= rows->size(), "at most eight device findings", bytes);
    for (const Json& f : devices)
      check(f["finding_id"].get<std::string>().rfind("admin_pnp_devices.problem.", 0) == 0,
            "a device finding is a problem finding", bytes);
    std::vector<Json> findings;
    const Json drivers = ac::display_drivers(*rows, findings);
    check(drivers.is_array() && drivers.size() <= 4, "at most four drivers are kept", bytes);
    for (const Json& f : findings)
      check(f["finding_id"] == "admin_pnp_devices.unsigned_display_driver",
            "only unsigned drivers are findings", bytes);
  } else {
    check(!error.empty(), "an unparsable answer says why", bytes);
  }

  const std::vector<std::string> lines = ad::excerpt(bytes);
  check(lines.size() <= ad::EVT_EXCERPT_LINES, "at most eight excerpt lines", bytes);
  for (const std::string& line : lines) {
    check(!line.empty() && characters(line) <= ad::EXCERPT_CHARS, "an excerpt line is 1 to 200 characters",
          line);
    check(line.find_first_of("\r\n") == std::string::npos, "an excerpt line is one line", line);
  }
  check(ac::events_seen(bytes) <= bytes.size() / 6, "events are counted by their labels", bytes);
  return 0;
}
