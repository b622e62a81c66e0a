// The checkup's `boot` check: boot time judged from Windows' own records, not
// from a count of startup items. `read_boot_summary` reads three sources and
// says, for each, whether it could be read and why not: the boot-type events
// of the Kernel-Boot provider in the System log, the boot performance events
// of the Diagnostics-Performance log (both through wevtutil), and the
// firmware POST time under Session Manager\Power in the registry.
// `check_boot` turns the summary into findings. Everything here only reads.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diag/diagnostic_checks.h"

namespace tavrin::diag {

inline constexpr std::string_view BOOT_PERF_CHANNEL = "Microsoft-Windows-Diagnostics-Performance/Operational";
inline constexpr std::string_view BOOT_SYSTEM_CHANNEL = "System";
inline constexpr int BOOT_LIKE_N = 5;
inline constexpr int BOOT_QUERY_COUNT = 15;
inline constexpr int BOOT_DEGRADATION_COUNT = 50;
inline constexpr int BOOT_DEGRADATION_DAYS = 30;
inline constexpr std::int64_t FW_POST_INFO_MS = 10000;
inline constexpr std::int64_t BOOT_JOIN_WINDOW_S = 1800;
inline constexpr double BOOT_QUERY_TIMEOUT_S = 20.0;
inline constexpr std::string_view POWER_KEY = "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Power";
inline constexpr std::string_view EVENT_NAMESPACE = "http://schemas.microsoft.com/win/2004/08/events/event";

inline constexpr std::string_view KERNEL_BOOT_XPATH =
    "*[System[Provider[@Name='Microsoft-Windows-Kernel-Boot'] and (EventID=27)]]";
inline constexpr std::string_view BOOT_PERF_XPATH = "*[System[(EventID=100)]]";
inline constexpr std::string_view DEGRADATION_XPATH =
    "*[System[(EventID>=101) and (EventID<=110) and TimeCreated[timediff(@SystemTime) <= 2592000000]]]";

// 0 "cold boot (full shutdown)", 1 "fast startup (hybrid boot)", 2 "resume
// from hibernation", else "unknown boot type <value>".
std::string boot_type_label(std::int64_t type);

// One event of wevtutil's XML output.
struct WevtEvent {
  std::optional<std::int64_t> event_id;
  std::optional<std::string> provider;
  std::optional<std::string> time;  // SystemTime as written
  Json data = Json::object();       // each named Data item's trimmed text
};

// The events of wevtutil's /f:xml output (one Event element per event, no
// root). Never throws: empty, malformed, oversized or declared (DOCTYPE,
// ENTITY) text gives no events.
std::vector<WevtEvent> parse_wevtutil_xml(std::string_view text);

// YYYY-MM-DDTHH:MM:SS[.fraction][Z|+HH:MM|-HH:MM] as microseconds since the
// UNIX epoch (UTC; no zone means UTC); nothing for any other form.
std::optional<std::int64_t> evt_ts(std::string_view text);
// The trimmed text as a whole decimal number.
std::optional<std::int64_t> evt_int(std::string_view text);
// "true" or "1" (trimmed, any case).
bool evt_bool(const Json& value);
// Median of the values (mean of the middle two, the fraction dropped toward zero).
std::optional<std::int64_t> median(std::vector<std::int64_t> values);

std::vector<std::string> wevtutil_argv(std::string_view channel, std::string_view xpath, int count);

struct EventQuery {
  std::optional<std::vector<WevtEvent>> events;  // none: the query failed
  std::string reason;
};
// Runs one query (20 s limit). Never throws.
EventQuery query_events(std::string_view channel, std::string_view xpath, int count);

struct PowerValue {
  std::optional<std::uint64_t> value;
  std::string state;  // "present", "not present", "present but not an integer (REG_SZ)", ...
};
// One value under POWER_KEY. Never throws.
PowerValue read_power_value(const std::string& name);

// The boot summary (sources, kernel_boots, boots, latest, like_boots,
// degradation, post, not_measured, metric). Throws only on an unexpected
// internal failure; every source failure is reported inside it.
Json read_boot_summary();

// The summary of what the three queries and the three values answered; the
// degradation query is run only when the boot performance query succeeded.
Json summarise_boot(const EventQuery& kernel_boot, const EventQuery& boot_performance,
                    const std::function<EventQuery()>& degradation, const PowerValue& fw_post_time,
                    const PowerValue& post_time, const PowerValue& hiberboot_enabled);

DiagnosticCheckResult check_boot();

}  // namespace tavrin::diag
