// The checkup's values that installers and Windows write: the first byte
// picks the form. 0: a version text through version_tuple and
// armoury_crate_affected. 1: an uninstall entry's display name and version
// (split at the first NUL) against the makers' catalog. 2: the power status
// bytes into the power record and the laptop assessment, with the effective
// mode and a maker name. 3: a list of disk media types into has_hdd. Checks:
// nothing raises; a version is affected only inside 5.9.9.0 to 6.1.18.0 and
// only when it reads; a program signal only for a name that is a catalog
// pattern or starts with one and a blank; `laptop` is null unless the battery
// flag was read and the findings come in their fixed order; has_hdd is
// true only with a hard disk and no SSD, and null only for no disks.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.h"
#include "diag/health.h"
#include "diag/laptop_power.h"
#include "diag/oem_software.h"
#include "fuzz_support.h"

namespace oem = tavrin::diag::oem_software;
namespace lp = tavrin::diag::laptop_power;
namespace health = tavrin::diag::health;
using tavrin::fuzz::as_text;
using tavrin::fuzz::check;

namespace {

void version(std::string_view text) {
  const std::optional<oem::Version> v = oem::version_tuple(text);
  const std::optional<bool> affected = oem::armoury_crate_affected(text);
  check(v.has_value() == affected.has_value(), "a version is judged exactly when it reads", text);
  if (affected == true)
    check(*v >= oem::ARMOURY_AFFECTED_FROM && *v <= oem::ARMOURY_AFFECTED_TO,
          "affected only inside the range", text);
}

void program(std::string_view bytes) {
  const std::size_t nul = bytes.find('\0');
  oem::InstalledProgram p;
  p.name = std::string(bytes.substr(0, nul));
  if (nul != std::string_view::npos) p.version = std::string(bytes.substr(nul + 1));
  const std::string lowered = tavrin::core::text::lower(p.name);
  for (const oem::CatalogEntry& entry : oem::CATALOG()) {
    const oem::DetectedRow row = oem::detect_entry(entry, {}, std::nullopt, {p});
    bool pattern = false;
    for (const std::string& pat : entry.patterns)
      pattern = pattern || lowered == pat || lowered.rfind(pat + " ", 0) == 0;
    check(row.signals.empty() != pattern, "a program signal exactly for a catalog pattern", p.name);
    if (pattern) check(row.version == p.version, "the entry's version is the row's", p.name);
  }
}

void power(std::string_view b) {
  if (b.size() < 5) return;
  tavrin::platform::SystemPowerStatus raw;
  raw.ac_line_status = static_cast<std::uint8_t>(b[0]);
  raw.battery_flag = static_cast<std::uint8_t>(b[1]);
  raw.battery_life_percent = static_cast<std::uint8_t>(b[2]);
  raw.system_status_flag = static_cast<std::uint8_t>(b[3]);
  const std::uint8_t mode_byte = static_cast<std::uint8_t>(b[4]);
  const std::optional<std::uint32_t> mode =
      mode_byte == 255 ? std::nullopt : std::optional<std::uint32_t>(mode_byte);
  const std::optional<std::string> maker =
      b.size() > 5 ? std::optional<std::string>(b.substr(5)) : std::nullopt;
  const lp::PowerStatus s = lp::power_status_from(raw);
  const lp::Assessment a = lp::assess(s, mode, maker);
  check(a.detail["laptop"].is_null() == (raw.battery_flag == 255),
        "laptop is null unless the battery flag was read");
  static const std::vector<std::string> order = {"on_battery", "battery_saver", "power_mode_efficiency",
                                                 "power_mode_balanced", "oem_mode_unknown"};
  std::size_t at = 0;
  for (const auto& finding : a.specs) {
    auto it = std::find(order.begin() + static_cast<std::ptrdiff_t>(at), order.end(), finding.slug);
    check(it != order.end(), "the findings in their fixed order", finding.slug);
    at = static_cast<std::size_t>(it - order.begin()) + 1;
    check(!finding.admin_required, "no finding needs administrator rights");
  }
  if (s.battery_percent) check(*s.battery_percent <= 100, "a percentage is at most 100");
}

void media(std::string_view b) {
  std::vector<std::int64_t> types;
  for (char c : b) types.push_back(static_cast<std::uint8_t>(c) % 8);
  const std::optional<bool> hdd = health::has_hdd(types);
  const bool any_hdd = std::find(types.begin(), types.end(), health::MEDIA_HDD) != types.end();
  const bool any_ssd = std::find(types.begin(), types.end(), health::MEDIA_SSD) != types.end();
  check(hdd.has_value() == !types.empty(), "null only for no disks");
  if (hdd) check(*hdd == (any_hdd && !any_ssd), "a hard disk and no SSD");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest = as_text(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      version(rest);
      break;
    case 1:
      program(rest);
      break;
    case 2:
      power(rest);
      break;
    default:
      media(rest);
      break;
  }
  return 0;
}
