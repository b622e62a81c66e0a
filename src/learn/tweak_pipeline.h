// The competitor-tweak test pipeline: walks one tweak another optimizer
// published through twenty steps in a fixed order, with the refusals between
// them. Steps 1 to 10 all run before anything is changed; changes begin at
// `apply`. It runs as a dry run by default and mutates only with an explicit,
// named authorisation; it rolls back and verifies the rollback, classifies
// the result with the tweak evidence rules and stores an evidence record for
// every outcome, refusals included (never in a dry run).
//
// It measures nothing, decides no safety question and classifies nothing by
// itself: a harness supplies the mutating and measuring operations (a missing
// one fails its step instead of being skipped), the safety gate decides
// safety, and tweak_evidence classifies. A run is one pass on the caller's
// thread; nothing is kept between runs.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_text.h"

namespace tavrin::learn::tweak_pipeline {

using core::Json;

// The steps, in order; `apply` and `restore` are the mutating ones.
inline constexpr std::array<std::string_view, 20> STEPS = {"discover",
                                                           "record_source",
                                                           "normalize",
                                                           "dedupe",
                                                           "applicability",
                                                           "risk_analysis",
                                                           "inspect_change",
                                                           "confirm_state_recordable",
                                                           "backup_and_rollback_plan",
                                                           "baseline_aa",
                                                           "apply",
                                                           "verify_applied",
                                                           "ab_test",
                                                           "check_health",
                                                           "restore",
                                                           "verify_rollback",
                                                           "analyse",
                                                           "classify",
                                                           "store_evidence",
                                                           "update_learning"};

struct StepResult {
  std::string_view step;
  bool ok = false;
  std::string detail;
  Json data = Json::object();
};
void to_json(Json& j, const StepResult& s);

// The operations a harness may offer; an empty one is missing. Every one may
// throw: the run turns that into a failed step with a logged warning.
struct Harness {
  std::function<Json(const Json& tweak)> capture_state;  // a state map, or null
  std::function<bool(const Json& tweak)> apply;
  std::function<bool(const Json& tweak)> verify_applied;
  std::function<bool(const Json& tweak, const Json& state)> restore;
  std::function<bool(const Json& tweak, const Json& state)> verify_restored;
  std::function<Json()> baseline_aa;               // {noise, baseline}
  std::function<Json(const Json& tweak)> ab_test;  // a paired effect, or null
  std::function<Json()> health;                    // {crashes, errors, guardrails}
};

struct RunOptions {
  Json system = nullptr;  // the system descriptor; null: none
  std::optional<Harness> harness;
  bool dry_run = true;
  bool authorized = false;
  Json authorized_by = nullptr;  // a name: a text with more than blanks
  Json aa_noise = nullptr;       // the A/A half-width, when known
  Json thresholds = nullptr;     // overrides of the evidence thresholds
};

struct RunReport {
  Json tweak_id = nullptr;
  bool completed = false;  // a classification was reached
  std::optional<std::string> stopped_at;
  std::string reason;
  bool dry_run = true;
  bool authorized = false;
  Json classification = nullptr;
  // The stored record's path; "" when nothing was stored; none when the run
  // ended before any storing.
  std::optional<std::string> evidence_path;
  std::vector<StepResult> steps;
  double duration_s = 0;
};
// {tweak_id, completed, stopped_at, reason, dry_run, authorized,
// classification, evidence_path, steps, duration_s (3 decimals)}.
void to_json(Json& j, const RunReport& r);

// One pass of `tweak` through the steps. Never throws.
RunReport run(const Json& tweak, const RunOptions& options = {});

}  // namespace tavrin::learn::tweak_pipeline
