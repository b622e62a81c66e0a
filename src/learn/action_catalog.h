// The measurable actions: the groups of settings that Smart Optimize and the
// A/B test try, the groups of the idle learning phase, the groups the idle
// check cannot judge, the keys evidence may be recorded under and the
// catalog's version. Data only. Changing what any group sets requires raising
// ACTION_VERSION: every tweak record carries the version it was measured
// under, and a record of another version is stale.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_text.h"

namespace tavrin::learn::action_catalog {

inline constexpr int ACTION_VERSION = 4;

// One measurable group of Smart Optimize and the A/B test: its key, the
// optimization module that applies it and the options handed to that
// module's apply.
struct AbJob {
  std::string key;
  std::string module;
  core::Json options;
};

// One group of the learning phase, with the measurement that judges it
// ("responsiveness", "net" or "composite") and whether applying it needs a
// restart.
struct LearnTweak {
  std::string key;
  std::string module;
  core::Json options;
  std::string target;
  bool restart = false;
};

// The tables, built once on first use.
const std::vector<AbJob>& ab_jobs();
const std::vector<LearnTweak>& learn_tweaks();

// AB_JOBS and LEARN_TWEAKS: power_plan, cpu_tweaks, gpu_tweaks, network_tweaks,
// input_lag; cpu_timer_priority, power_ultimate, input_latency,
// network_latency, gpu_tweaks.
inline const std::vector<AbJob>& AB_JOBS = ab_jobs();
inline const std::vector<LearnTweak>& LEARN_TWEAKS = learn_tweaks();

// The groups the idle responsiveness check cannot judge, and their label.
inline const std::vector<std::string> IDLE_UNSEEN = {"input_lag", "gpu_tweaks", "network_tweaks"};
inline constexpr std::string_view IDLE_UNSEEN_LABEL = "not judged by the idle check";

// The keys evidence may be recorded under: the whole-suite benchmark
// comparison and the keys of both tables.
inline const std::vector<std::string> KNOWN_TRIAL_KEYS = {
    "optimization_suite", "power_plan",         "cpu_tweaks",     "gpu_tweaks",    "network_tweaks",
    "input_lag",          "cpu_timer_priority", "power_ultimate", "input_latency", "network_latency"};

// True when the part of `key` before its first colon is a known trial key.
bool known(std::string_view key);

// Installs the catalog's own facts (the A/B job keys, IDLE_UNSEEN and its
// label) in the measurement scope, which answers from them from then on.
// Idempotent; the learning engine does it when it is built.
void install_measurement_scope();

}  // namespace tavrin::learn::action_catalog
