#include "diag/machine_checks.h"

#include <exception>

#include "core/text.h"
#include "game/game_runtimes.h"

namespace tavrin::diag {

namespace {

DiagnosticCheckResult not_built(std::string_view id) { return unavailable(id, NOT_BUILT_REASON); }

}  // namespace

DiagnosticCheckResult check_disk_space() { return not_built("disk_space"); }
DiagnosticCheckResult check_memory_pressure() { return not_built("memory"); }
DiagnosticCheckResult check_thermal() { return not_built("thermal"); }
DiagnosticCheckResult check_power_plan() { return not_built("power_plan"); }
DiagnosticCheckResult check_laptop_power() { return not_built("laptop_power"); }
DiagnosticCheckResult check_gpu_driver() { return not_built("gpu_driver"); }
DiagnosticCheckResult check_optimizer_conflicts() { return not_built("optimizer_conflicts"); }
DiagnosticCheckResult check_tweak_state() { return not_built("tweak_state"); }
DiagnosticCheckResult check_anticheat() { return not_built("anticheat"); }
DiagnosticCheckResult check_services() { return not_built("services"); }
DiagnosticCheckResult check_oem_software() { return not_built("oem_software"); }

DiagnosticCheckResult check_game_runtimes() {
  namespace gr = game::game_runtimes;
  constexpr std::string_view id = gr::CHECK_ID;
  try {
    const gr::RuntimeScan scan = gr::scan();
    if (!scan.available) return unavailable(id, scan.reason, {{"machine", scan.machine}});
    gr::RuntimeFindings made = gr::findings(scan, &finding);
    Json vc = Json::object();
    for (const gr::VcReading& r : scan.vc) vc[r.arch] = r;
    Json directx = Json::object();
    for (const gr::DxReading& r : scan.directx) directx[r.arch] = r;
    Json detail = {{"machine", scan.machine},
                   {"links", made.links},
                   {"not_measured", made.not_measured},
                   {"vc", std::move(vc)},
                   {"directx", std::move(directx)}};
    return ok(id, std::move(made.findings), std::move(detail));
  } catch (...) {
    return unavailable(id, "game runtime check failed: " + core::text::error_text(std::current_exception()));
  }
}

}  // namespace tavrin::diag
