// The drives' DeviceIoControl answers as the drive readers parse them: the
// storage device descriptor (the size asked for the whole of it, and the
// answer to a query of the size the first two bytes give), the temperature
// descriptor and the disk performance counters with their busy times. No
// read outside the answer; texts are trimmed ASCII without a NUL; a
// temperature is only ever a plausible sensor value.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "capture/observer_providers.h"
#include "core/text.h"
#include "fuzz_support.h"
#include "observe/hardware_sensors.h"
#include "observe/monitoring.h"

namespace hs = tavrin::observe::hardware_sensors;
using tavrin::fuzz::check;

namespace {

void check_text(const std::string& t, std::size_t usable, const std::string& d) {
  check((t.empty() || t.size() < usable) && t == tavrin::core::text::trim(t),
        "a text is trimmed and asked for", d);
  for (char c : t) check(c != '\0' && static_cast<unsigned char>(c) < 0x80, "a text is ASCII without NUL", d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size < 2) return 0;
  const auto asked = static_cast<std::uint32_t>(data[0] | (data[1] << 8));
  // An exact-size copy, so that AddressSanitizer sees a read past its end.
  const std::vector<std::uint8_t> answer(data + 2, data + size);
  const std::string d(tavrin::fuzz::as_text(data, size));

  const std::uint32_t whole = hs::device_descriptor_size(answer);
  check(whole >= hs::DESCRIPTOR_MIN_QUERY && whole <= hs::DESCRIPTOR_MAX_QUERY, "a bounded query size", d);

  const auto desc = hs::parse_device_descriptor(answer, asked);
  check(desc.has_value() == (answer.size() >= 36), "a descriptor is read when it holds its fixed part", d);
  if (desc) {
    const std::size_t usable = std::min<std::size_t>(answer.size(), asked);
    for (const auto* t : {&desc->vendor, &desc->product, &desc->revision, &desc->serial})
      check_text(*t, usable, d);
    check(!desc->bus_type.empty() && desc->removable == (answer[10] != 0), "bus type and removable flag", d);
  }

  const hs::Json temp = hs::parse_temperature_descriptor(answer, 3);
  check(temp.size() == 3 && temp["available"].is_boolean(), "a temperature record", temp.dump());
  if (temp["available"].get<bool>()) {
    const double c = temp["c"].get<double>();
    check(c > 0 && c < 120 && c == static_cast<int>(c) && temp["reason"].is_null(), "a plausible reading", d);
  } else {
    check(temp["c"].is_null() && temp["reason"].is_string() && !temp["reason"].get<std::string>().empty(),
          "no reading has a reason", d);
  }

  const auto perf = tavrin::observe::parse_disk_performance(answer);
  check(perf.has_value() == (answer.size() >= 16), "the counters are read when both are there", d);
  if (perf) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    check(perf->read_bytes <= kMax && perf->write_bytes <= kMax, "a count is never negative", d);
  }
  const auto times = tavrin::capture::benchmark_observer::parse_disk_times(answer);
  if (times)
    check(answer.size() >= 32 && times->first >= 0 && times->second >= 0, "busy times are never negative", d);
  else
    check(answer.size() < 32 || (answer[23] & 0x80) != 0 || (answer[31] & 0x80) != 0,
          "only a short answer or a negative time has no busy times", d);
  return 0;
}
