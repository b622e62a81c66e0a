// The finding ids of one check result of the PC checkup, in its order: what
// most checks' tests compare first.
#pragma once

#include <string>
#include <vector>

#include "diag/diagnostic_checks.h"

namespace tavrin::testing {

inline std::vector<std::string> finding_ids(const diag::DiagnosticCheckResult& r) {
  std::vector<std::string> out;
  for (const diag::Json& f : r.findings) out.push_back(f["finding_id"].get<std::string>());
  return out;
}

}  // namespace tavrin::testing
