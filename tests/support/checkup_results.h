// What the checkup tests read of a check's result.
#pragma once

#include <string>
#include <vector>

#include "diag/diagnostic_checks.h"

namespace tavrin::testing {

// The finding ids of a result, in its order.
inline std::vector<std::string> finding_ids(const diag::DiagnosticCheckResult& r) {
  std::vector<std::string> out;
  for (const core::Json& f : r.findings) out.push_back(f["finding_id"]);
  return out;
}

}  // namespace tavrin::testing
