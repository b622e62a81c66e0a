// Step results of change operations, and how callers that must decide something
// from one classify it.
//
// A StepReport is an overall ok flag and a message of one tagged line per step
// ("[OK] Change verified", "[SKIPPED] Already at requested value"). The dashboard only
// renders it; `describe` classes one report into an ActionOutcome (trusted success or
// not, and a state), `summary` rolls several labelled steps up into an ActionSummary.
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavrin::core {

using Json = nlohmann::ordered_json;

// The result of every change operation: ok for the operation as a whole, and one line
// per step, each beginning with a bracket tag.
struct StepReport {
  bool ok = false;
  std::string message;
};

void to_json(Json& j, const StepReport& r);

// Tags written at the start of step lines.
namespace tag {
inline constexpr const char* ok = "[OK]";
inline constexpr const char* skipped = "[SKIPPED]";
inline constexpr const char* info = "[INFO]";
inline constexpr const char* warn = "[WARN]";
inline constexpr const char* kept = "[KEPT]";
inline constexpr const char* blocked = "[BLOCKED]";
inline constexpr const char* refused = "[REFUSED]";
inline constexpr const char* failed = "[FAILED]";
inline constexpr const char* partial = "[PARTIAL]";
inline constexpr const char* unverified = "[UNVERIFIED]";
inline constexpr const char* unavailable = "[UNAVAILABLE]";
inline constexpr const char* unsupported = "[UNSUPPORTED]";
inline constexpr const char* needs_admin = "[NEEDS ADMIN]";
inline constexpr const char* unknown = "[UNKNOWN]";
}  // namespace tag

// States of an ActionOutcome.
namespace outcome_state {
inline constexpr const char* applied = "applied";
inline constexpr const char* skipped = "skipped";
inline constexpr const char* failed = "failed";
inline constexpr const char* unverified = "unverified";
inline constexpr const char* unsupported = "unsupported";
inline constexpr const char* awaiting_restart = "awaiting_restart";
}  // namespace outcome_state

struct ActionOutcome {
  bool ok = false;        // succeeded and trusted
  bool verified = false;  // always equal to ok
  std::string state;      // one of outcome_state
  std::string message;
  bool reboot_required = false;
  std::optional<std::string> label;   // set in multi-step runs
  std::optional<std::string> module;  // set in multi-module runs
};

void to_json(Json& j, const ActionOutcome& o);

// Classes a report. `ok` is taken as a JSON value so that only the boolean true
// counts as success (a stored or relayed flag of 1 or "true" does not). `message` is
// text; null counts as empty, any other value as its JSON text. Never throws.
ActionOutcome describe(const Json& ok, const Json& message);
ActionOutcome describe(const StepReport& report);

// The labelled steps of a multi-module run, in order.
class Results {
 public:
  // `operation`: the identifier of the change operation in force, if any.
  explicit Results(std::optional<std::string> operation = std::nullopt);

  // Records one module step: its (label, message) pair and its classed outcome.
  void add(const std::string& label, const std::string& module, const StepReport& report);

  const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }
  const std::optional<std::string>& operation() const { return operation_; }
  const std::vector<ActionOutcome>& steps() const { return steps_; }
  std::size_t size() const { return pairs_.size(); }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
  std::optional<std::string> operation_;
  std::vector<ActionOutcome> steps_;
};

struct ActionSummary {
  int applied_count = 0;
  int skipped_count = 0;
  int unsupported_count = 0;  // also counted in failed_count
  int failed_count = 0;
  std::vector<std::string> needs_reboot;  // labels, in step order
  std::vector<std::string> failures;      // "<label>: <message>", in step order
  std::vector<ActionOutcome> steps;
  bool ok = false;  // at least one step and no failure
};

void to_json(Json& j, const ActionSummary& s);

// Rolls up the steps of a Results as they stand.
ActionSummary summary(const Results& results);
// Rolls up plain (label, message) pairs: a pair is trusted only when some line is
// "[OK]" and no line carries a bad tag or begins with "error:".
ActionSummary summary(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace tavrin::core
