// The eight read-only collectors of the elevated diagnostics worker, one per
// allowlisted check id, in the allowlist's order. Each reads what only an
// administrator may read, and changes nothing.
#pragma once

#include <array>

#include "diag/diagnostic_checks.h"

namespace tavrin::diag::admin_collectors {

DiagnosticCheckResult collect_services();

// The collectors by check id. A check whose collector this build lacks
// answers unavailable, "not collected by this build".
extern const std::array<CheckEntry, 8> COLLECTORS;

}  // namespace tavrin::diag::admin_collectors
