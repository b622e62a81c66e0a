// The checkup's checks of the machine and of other subsystems. The game
// runtime check reads Microsoft's shared runtimes through the game library's
// scan and makes its findings with the checkup's maker; the others are not
// part of this build yet and answer unavailable with that reason.
#pragma once

#include <string_view>

#include "diag/diagnostic_checks.h"

namespace tavrin::diag {

// The reason of a check this build does not have yet.
inline constexpr std::string_view NOT_BUILT_REASON = "this check is not part of this build yet";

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
DiagnosticCheckResult check_oem_software();

// `game_runtimes`: unavailable with the scan's reason and machine when the
// scan is not available; otherwise the findings, with `links` (by finding id),
// `not_measured`, `vc` and `directx` as detail. A failure of the scan or of
// the findings is unavailable "game runtime check failed: <error>".
DiagnosticCheckResult check_game_runtimes();

}  // namespace tavrin::diag
