// The checkup's checks of the machine and of other subsystems: free disk
// space, memory in use, CPU temperature, the active power plan, the laptop's
// power state, the graphics driver's currency, other optimizers, the live
// state of the managed settings, anti-cheat products, five Windows services,
// game runtimes and PC makers' enhancement software. Every check only reads;
// what cannot be read is unavailable with its reason, never healthy.
//
// Each check is a reader and an assessment: the assessments below take what
// was read and answer the result, so their thresholds and texts do not depend
// on a machine that happens to hold the reading.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "diag/diagnostic_checks.h"
#include "gpu/gpu_driver.h"
#include "optimize/optimizer_detect.h"
#include "optimize/tweak_scan.h"

namespace tavrin::diag {

// Below 2 GB free is critical; below 10 % or 15 GB free is low (GB: 10^9 bytes).
inline constexpr double DISK_CRITICAL_GB = 2.0;
inline constexpr double DISK_LOW_GB = 15.0;
inline constexpr double DISK_LOW_PCT = 10.0;
// Percent of memory in use.
inline constexpr double MEMORY_EXHAUSTED_PCT = 95.0;
inline constexpr double MEMORY_HIGH_PCT = 85.0;
// Degrees Celsius.
inline constexpr double THERMAL_OVERHEATING_C = 92.0;
inline constexpr double THERMAL_HOT_C = 85.0;

inline constexpr const char* ACTIVE_SCHEME_VALUE = "ActivePowerScheme";
inline constexpr const char* CUSTOM_PLAN = "custom_or_unknown";

// The services the `services` check asks about, in this order.
inline constexpr std::string_view SERVICES_OF_INTEREST[] = {"Winmgmt", "SysMain", "WSearch", "DiagTrack",
                                                            "Schedule"};

// How an absent figure reads inside an evidence line or problem text.
inline constexpr const char* NOT_REPORTED = "not reported";

// ---- Assessments ---------------------------------------------------------------------

// `disk_space` of a volume: its drive ("C:\"), total and free bytes.
DiagnosticCheckResult assess_disk_space(const std::string& drive, std::uint64_t total, std::uint64_t free);
// `memory` from the memory status's total and available bytes.
DiagnosticCheckResult assess_memory(std::uint64_t total, std::uint64_t available);
// `thermal` from the CPU temperature (nothing: no sensor).
DiagnosticCheckResult assess_thermal(std::optional<double> celsius);
// `power_plan` from the ActivePowerScheme text (nothing: absent or unreadable).
DiagnosticCheckResult assess_power_plan(const std::optional<std::string>& guid);
// `gpu_driver` from the driver status.
DiagnosticCheckResult assess_gpu_driver(const gpu::gpu_driver::DriverStatus& status);
// `optimizer_conflicts` from the detected optimizers.
DiagnosticCheckResult assess_optimizers(
    const std::vector<optimize::optimizer_detect::OptimizerDetection>& found);
// `tweak_state` from the tweak scan.
DiagnosticCheckResult assess_tweak_state(const optimize::tweak_scan::TweakScanReport& scan);
// `anticheat` from the system-wide assessment.
DiagnosticCheckResult assess_anticheat(const Json& assessment);
// `services` from each service's state ("running" ... "not_installed",
// "query_failed"), in the order of SERVICES_OF_INTEREST.
DiagnosticCheckResult assess_services(const std::vector<std::pair<std::string, std::string>>& states);

// The state name of a Service Control Manager current state; "query_failed"
// for a number Windows does not define.
std::string_view service_state_name(std::uint32_t current_state);

// A value as the tweak-state evidence writes it: text in single quotes,
// numbers plain, nothing as NOT_REPORTED.
std::string evidence_value(const Json& value);

// The shared ending of the two advice checks: `official_links` and
// `not_measured` join the detail; no findings and something not measured is
// unavailable "not measured this scan: <sentences joined by "; ">", else the
// findings stand.
DiagnosticCheckResult advice_record(std::string_view check_id, std::vector<Json> findings, Json links,
                                    const std::vector<std::string>& not_measured, Json detail);

// ---- The checks ------------------------------------------------------------------------

DiagnosticCheckResult check_disk_space();
DiagnosticCheckResult check_memory_pressure();
DiagnosticCheckResult check_thermal();
DiagnosticCheckResult check_power_plan();
DiagnosticCheckResult check_laptop_power();
DiagnosticCheckResult check_gpu_driver();
DiagnosticCheckResult check_optimizer_conflicts();
DiagnosticCheckResult check_tweak_state();
DiagnosticCheckResult check_anticheat();
DiagnosticCheckResult check_services();
// `game_runtimes`: unavailable with the scan's reason (detail `machine`) when
// the scan is not available; otherwise the runtime scan's findings made with
// the checkup's maker, ended by advice_record over `vc` and `directx`. A
// failure is unavailable "game runtime check failed: <error>".
DiagnosticCheckResult check_game_runtimes();
DiagnosticCheckResult check_oem_software();

}  // namespace tavrin::diag
