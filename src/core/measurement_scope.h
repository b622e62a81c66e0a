// Measurement scope: which instrument can see the effect of which optimization
// group. The default instrument, the in-process idle check (timer consistency and
// wake-up stalls), cannot see what the GPU, network and input groups change, so their
// flat idle readings must be labelled "measured only in-game", never "no effect".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavrin::core::measurement_scope {

// What these tables need from the learning subsystem's action catalog, which owns
// the A/B experiment jobs. The catalog installs its facts when it is built;
// until then the tables claim nothing that the catalog decides.
struct ActionCatalogFacts {
  std::vector<std::string> ab_job_groups;  // group keys of AB_JOBS, in job order
  std::vector<std::string> idle_unseen;    // IDLE_UNSEEN: groups the idle check cannot see
  std::string idle_unseen_label;           // IDLE_UNSEEN_LABEL
};
// Replaces the facts in force (the learning subsystem's catalog installs its
// own when it is built; tests install fakes and clear them again).
void set_action_catalog(ActionCatalogFacts facts);

inline const std::vector<std::string> IDLE_VISIBLE = {"cpu_tweaks", "power_plan", "power_ultimate",
                                                      "cpu_timer_priority", "optimization_suite"};
inline const std::vector<std::string> NETWORK_MEASURED = {"network_latency"};
// Beside the catalog's idle-unseen groups, always judged in-game only.
inline constexpr std::string_view kInGameOnlyExtra = "input_latency";

// IN_GAME_ONLY: the catalog's IDLE_UNSEEN plus "input_latency".
std::vector<std::string> in_game_only();
// IN_GAME_ONLY_LABEL: the catalog's IDLE_UNSEEN_LABEL.
std::string in_game_only_label();

struct ScopeInfo {
  std::string scope;        // "idle", "in_game_only", "network", "in_game", or empty for none
  std::string instrument;   // "idle check", "network ping", "in-game frames", or empty
  std::string scope_label;  // the in-game-only label for "in_game_only" alone, else empty
  bool operator==(const ScopeInfo&) const = default;
};

// The scope of one learning or Smart Optimize key ("group" or "group:metric").
ScopeInfo describe(std::string_view key);

// The Smart Optimize groups a run with this metric could not see, sorted.
std::vector<std::string> in_game_only_groups(std::string_view metric);

}  // namespace tavrin::core::measurement_scope
