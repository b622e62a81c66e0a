// The boot check's outside input: wevtutil's XML output. The input is split at
// the first two bytes 0x00 into the answers of the three queries (Kernel-Boot
// 27, boot performance 100, degradation 101-110); the first byte's low bits
// make a query fail instead of answering. Each answer goes through the
// reader into events and, with the timestamp and number readers, into the
// boot summary. Checks: nothing raises, and the summary can be written as
// JSON (its texts are valid UTF-8); every boot time, post-boot time and
// median is a whole number or null; `like_boots` exists only when the latest
// boot's type is known, and compares at most five boots of that type.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "diag/boot_history.h"
#include "fuzz_support.h"

namespace diag = tavrin::diag;
using tavrin::core::Json;
using tavrin::fuzz::check;

namespace {

diag::EventQuery answer(std::string_view text, bool fail) {
  diag::EventQuery q;
  if (fail) {
    q.reason = "Failed to read events. Access is denied.";
  } else {
    q.events = diag::parse_wevtutil_xml(text);
  }
  return q;
}

bool whole_or_null(const Json& v) { return v.is_null() || v.is_number_integer(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tavrin::fuzz::install_sim();  // the XML reader is the platform's
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  std::string_view rest = tavrin::fuzz::as_text(data + 1, size - 1);
  std::vector<std::string_view> parts;
  for (int i = 0; i < 2; ++i) {
    const auto cut = rest.find('\0');
    if (cut == std::string_view::npos) break;
    parts.push_back(rest.substr(0, cut));
    rest.remove_prefix(cut + 1);
  }
  parts.push_back(rest);
  while (parts.size() < 3) parts.push_back({});

  for (const diag::WevtEvent& e : diag::parse_wevtutil_xml(parts[0])) {
    if (e.time) (void)diag::evt_ts(*e.time);
    check(e.data.is_object(), "data is a record");
  }
  const diag::EventQuery kernel = answer(parts[0], mode & 1);
  const diag::EventQuery perf = answer(parts[1], mode & 2);
  bool asked = false;
  diag::PowerValue fw{mode & 4 ? std::optional<std::uint64_t>(12000) : std::nullopt, "present"};
  const Json s = diag::summarise_boot(kernel, perf,
                                      [&] {
                                        asked = true;
                                        return answer(parts[2], mode & 8);
                                      },
                                      fw, {std::nullopt, "not present"}, {std::nullopt, "not present"});
  check(asked == perf.events.has_value(), "the degradation query only after a readable boot query");
  for (const Json& b : s["boots"]) {
    for (const char* k : {"boot_ms", "main_path_ms", "post_boot_ms", "startup_apps", "boot_type"})
      check(whole_or_null(b[k]), "a boot figure is a whole number or null");
    check(b["degraded"].is_boolean(), "degraded is a flag");
  }
  const Json& like = s["like_boots"];
  if (!like.is_null()) {
    check(s["latest"].is_object() && s["latest"]["boot_type"].is_number_integer(),
          "like boots need a latest type");
    check(like["count"].get<int>() >= 1 && like["count"].get<int>() <= diag::BOOT_LIKE_N,
          "at most five like boots");
    check(like["previous_count"].get<int>() == like["count"].get<int>() - 1, "the previous are the others");
    for (const char* k :
         {"post_boot_median_ms", "main_path_median_ms", "boot_median_ms", "previous_median_ms"})
      check(whole_or_null(like[k]), "a median is a whole number or null");
  } else if (s["latest"].is_object()) {
    check(!s["latest"]["boot_type"].is_number_integer(), "a known latest type gives like boots");
  }
  check(s["degradation"]["count"].get<std::size_t>() == s["degradation"]["items"].size(),
        "the count is the items");
  (void)s.dump();  // every text it holds can be written (valid UTF-8)
  return 0;
}
