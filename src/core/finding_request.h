// What the PC checkup's one finding maker is given, by name: the arguments of
// a finding before it is normalised (severity checked, confidence clamped and
// banded, texts redacted, steps numbered, evidence bounded). The checks of the
// diagnostics library build their findings from it, and checks that live in a
// lower library (the game runtime check) are handed the maker as a
// FindingFactory, since they cannot link the library that owns it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_text.h"

namespace tavrin::core {

struct FindingRequest {
  std::string check_id;
  std::string slug;
  std::string problem;
  std::vector<std::string> evidence;
  std::string probable_cause;
  std::string severity = "warning";
  // A number or numeric text; anything else is read as 0.
  Json confidence = 0.5;
  std::vector<std::string> repair_steps;  // unnumbered steps are numbered by the maker
  bool admin_required = false;
  std::string verification;
  std::optional<std::string> disruption_warning;
  std::optional<std::string> recovery_instructions;
};

// The checkup's finding maker: one normalised finding (a DiagnosticFinding).
using FindingFactory = std::function<Json(const FindingRequest&)>;

}  // namespace tavrin::core
