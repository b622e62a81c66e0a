// The user-requested responsiveness benchmark: one observed run stored as the
// "baseline" or "after" side of the before-and-after comparison, the after
// side's gain handed to learning, and the verification of a run that looks
// abnormal. The flow holds the benchmark slot from its claim to its release
// on the requesting route's thread; whatever fails inside, its session ends
// terminal and the slot is released before the failure goes on to the route.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/flows/benchmark_verification.h"
#include "core/json_text.h"

namespace tavrin::app::benchmark_run {

using core::Json;

// The learning engine's record of one measured outcome: the percent gain of
// the optimization `key`. Set where the program wires its engines; empty
// while there is no learning engine (the outcome is then not recorded).
using OutcomeRecorder = std::function<void(const std::string& key, double gain)>;
void set_outcome_recorder(OutcomeRecorder recorder);
OutcomeRecorder outcome_recorder();

// The stored role of a requested one: "after" for "after", "baseline" for
// "baseline", "before", null or none; nullopt for any other value, which the
// route refuses before anything runs.
std::optional<std::string> stored_role(const Json& requested);
inline constexpr const char* kRoleRefused = "role must be 'baseline', 'before' or 'after'";

// What the after side of a comparison tells learning: the percent change from
// the baseline score to the after score, recorded for "optimization_suite"
// when the comparison is ready and its scores are comparable; else logged as
// skipped. A recorder that fails is logged. Never throws.
void record_comparison_outcome(const Json& comparison, const OutcomeRecorder& recorder);

enum class RunOutcome { ran, busy };

struct RunAnswer {
  RunOutcome outcome = RunOutcome::busy;
  std::optional<std::string> active_session_id;  // busy: the holder's session
  Json run;                                      // ran: the stored run with `verification`
};

// The whole flow for the role a request asked for (one stored_role knows).
// Throws what the run itself throws, after its clean-up; std::invalid_argument
// for a role stored_role does not know, before anything is claimed.
RunAnswer run_benchmark_flow(const Json& requested_role,
                             const benchmark_verification::FlowServices& services = {});

}  // namespace tavrin::app::benchmark_run
