// What the user's exclusion rules mean for a benchmark: the preflight that
// lists the rule-covered apps running now, the flags every benchmark session
// records, and the policy one benchmark flow pins for its whole length. All
// three only read: nothing is paused, closed or signalled, and none of them
// ever blocks or fails the benchmark that asks (a run started while a
// "require_close" app runs goes on and is flagged contaminated).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json_text.h"
#include "process/exclusions.h"

namespace tavrin::app::benchmark_exclusions {

// The store's reads these make; a test hands in failing ones.
struct StoreReads {
  std::function<process::exclusions::RunningMatches()> running_matches =
      &process::exclusions::running_matches;
  std::function<process::exclusions::PolicySnapshot()> policy_snapshot =
      &process::exclusions::policy_snapshot;
};

// One running app whose rule asks for a warning or for it to be closed.
struct PreflightApp {
  std::string name;
  std::vector<std::uint32_t> pids;
  std::string report_behavior;  // "warn" or "require_close"
  std::string proposed_behavior;
};

struct Preflight {
  bool ok = true;
  std::vector<PreflightApp> apps;
  std::vector<std::string> require_close_running;  // names
  bool contaminated_if_started_now = false;
  std::optional<std::string> store_problem;
  std::optional<std::string> reason;  // on failure
};
void to_json(core::Json& j, const Preflight& preflight);

// The rule-covered apps running now. Never throws.
Preflight exclusion_preflight(const StoreReads& store = {});

// Stored in each benchmark session's configuration as `exclusion_preflight`.
struct ExclusionFlags {
  std::vector<std::string> require_close_running;
  bool contaminated = false;
  std::optional<std::string> store_problem;
};
void to_json(core::Json& j, const ExclusionFlags& flags);

// The preflight's flags. A preflight that could not look (the process list
// failed, or the preflight itself) carries "preflight_failed" as its store
// problem unless the store named one, so that a session's flags never read
// as a clean check that was not made. Never throws.
ExclusionFlags benchmark_exclusion_flags(const StoreReads& store = {});

// The exclusion policy's snapshot; when none can be made, an inactive policy
// (no schema, no rules, "policy_pin_failed"), so that a broken rule store never
// blocks a benchmark and every rerun of the flow shares the same policy.
// Never throws.
process::exclusions::PolicySnapshot pinned_exclusion_policy(const StoreReads& store = {});

}  // namespace tavrin::app::benchmark_exclusions
