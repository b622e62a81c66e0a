// What the elevated collectors share among their files: the finding request
// every finding of theirs starts from, and the folder lookups' resolution.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "diag/diagnostic_checks.h"

namespace tavrin::diag::admin_collectors {

// A finding request of `check_id` with its slug, severity, confidence and
// whether its repair needs administrator rights.
inline FindingRequest request(std::string_view check_id, std::string slug, std::string severity,
                              double confidence, bool admin) {
  FindingRequest r;
  r.check_id = std::string(check_id);
  r.slug = std::move(slug);
  r.severity = std::move(severity);
  r.confidence = confidence;
  r.admin_required = admin;
  return r;
}

// How a value missing from a machine record prints inside a finding text.
inline std::string shown(const Json& v) {
  return v.is_string() ? v.get<std::string>() : v.is_null() ? "None" : v.dump();
}

// Whether `v` is the integer `n`.
inline bool is_number(const Json& v, std::int64_t n) {
  return v.is_number_integer() && v.get<std::int64_t>() == n;
}

}  // namespace tavrin::diag::admin_collectors
