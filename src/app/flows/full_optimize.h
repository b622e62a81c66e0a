// The full optimize of the application module: one batch that applies every
// module's recommended settings as one change operation, so that a restore of
// that operation puts the PC back as it stood before. Nothing in the program
// starts it yet.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/action_results.h"
#include "core/json_text.h"

namespace tavrin::app::full_optimize {

// One job of the batch: its label, the module's key and the settings its apply takes.
struct Job {
  std::string label;
  std::string module;
  core::Json settings;
};

// The nine jobs, in the order they run.
const std::vector<Job>& jobs();

inline constexpr const char* kBusyLabel = "Busy";

// Runs the batch: with OPTIMIZE_LOCK held elsewhere the single result
// ("Busy", kOptimizationBusy) and nothing changed; otherwise the pristine
// baseline captured if none exists, then every job in order under one fresh
// operation, a job that fails answering "[FAILED] " and its text while the
// next one still runs. Never throws.
core::Results run_full_optimize();

}  // namespace tavrin::app::full_optimize
