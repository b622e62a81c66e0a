// What the recommendations, the repair ledger and the checkup fix share.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "core/json_text.h"
#include "core/log_hook.h"

namespace tavrin::diag::remediation::shared {

using core::Json;

inline void log_warning(const std::string& message) {
  core::log_hook::emit(core::log_hook::Level::warning, "remediation", message);
}

inline bool nonempty_text(const Json& v) { return v.is_string() && !v.get_ref<const std::string&>().empty(); }

inline std::string text_or_empty(const Json& v) {
  return v.is_string() ? v.get<std::string>() : std::string();
}

// A value's truth as the finding's optional fields are read.
inline bool truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return !v.empty();
}

// The instruction payload a person follows, taken from the finding.
inline Json instructions_of(const Json& finding) {
  return Json{{"repair_steps", finding.value("repair_steps", Json::array())},
              {"admin_required", finding.value("admin_required_for_repair", Json())},
              {"disruption_warning", finding.value("disruption_warning", Json())},
              {"recovery_instructions", finding.value("recovery_instructions", Json())},
              {"verification_step", finding.value("verification_step", Json())}};
}

}  // namespace tavrin::diag::remediation::shared
