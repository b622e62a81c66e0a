// Outcomes of change operations, the one place their tagged texts are rendered,
// and how callers that must decide something from a relayed report classify it.
//
// Every change operation ends in an Outcome (applied, already, refused, unverified,
// failed, changed_outside, unreadable, ...), which code decides on. Its text is a
// rendering: a step line begins with the outcome's bracket tag ("[OK] Change
// verified", "[SKIPPED] Already at requested value"), and `tagged` is the one
// function that writes a tag. A StepReport is an overall ok flag, an outcome and a
// message of one tagged line per step; the dashboard only renders the message.
// `describe` classes the text of a report that arrives as text (a relayed or stored
// one) into an ActionOutcome, and `summary` rolls several labelled steps up into an
// ActionSummary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::core {

using Json = nlohmann::ordered_json;

// How one step or operation ended. Several outcomes share a tag: the tag is what the
// text shows, the outcome what code decides on.
enum class Outcome : std::uint8_t {
  applied,             // [OK] done and, where it can be read back, verified
  already,             // [SKIPPED] nothing to do: already at the requested value
  skipped,             // [SKIPPED] nothing to do: not selected, nothing recorded
  info,                // [INFO] a note that changes nothing
  warn,                // [WARN] a warning beside a step that still counts
  kept,                // [KEPT] something found and left in place
  blocked,             // [BLOCKED] a protection rule refused the step
  refused,             // [REFUSED] refused before anything was written
  failed,              // [FAILED] the step failed
  changed_outside,     // [FAILED] something else changed the setting since the system's own write
  unreadable,          // [FAILED] the setting (or its record) could not be read, so nothing was written
  record_unavailable,  // [FAILED] the protected record could not be opened, so nothing was done
  partial,             // [PARTIAL] part of the step was done
  unverified,          // [UNVERIFIED] written, but the result was not confirmed
  unavailable,         // [UNAVAILABLE] not available on this PC or in this state
  unsupported,         // [UNSUPPORTED] not supported here
  needs_admin,         // [NEEDS ADMIN] Windows refuses it without administrator rights
  unknown,             // [UNKNOWN] the state was not determined
};

// The outcome's bracket tag: "[OK]", "[SKIPPED]", "[FAILED]" ...
std::string_view tag_of(Outcome outcome);
// Its name in JSON: "applied", "already", "changed_outside" ...
std::string_view to_string(Outcome outcome);
// The step line: the outcome's tag, a blank and `text`.
std::string tagged(Outcome outcome, std::string_view text);
// The operation succeeded: applied or already at the requested value.
bool succeeded(Outcome outcome);
// Its tag marks the step bad: [FAILED], [PARTIAL], [UNVERIFIED], [UNAVAILABLE],
// [UNSUPPORTED], [NEEDS ADMIN] or [UNKNOWN] (the others are good or neutral).
bool bad_tag(Outcome outcome);

// The result of every change operation: ok for the operation as a whole, how it
// ended, and one line per step, each beginning with a bracket tag. A report made of
// a flag and a message alone ended as applied when ok, else as failed.
struct StepReport {
  bool ok = false;
  std::string message;
  Outcome outcome = ok ? Outcome::applied : Outcome::failed;

  // A report whose message is the one line `tagged(outcome, text)`.
  static StepReport line(Outcome outcome, std::string_view text, bool ok);
};

void to_json(Json& j, const StepReport& r);

// Tags written at the start of step lines, as text for the lines built around them.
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

// The state `describe` classes a report into.
enum class ActionState : std::uint8_t { applied, skipped, failed, unverified, unsupported, awaiting_restart };

// "applied", "skipped", "failed", "unverified", "unsupported", "awaiting_restart".
std::string_view to_string(ActionState state);

struct ActionOutcome {
  bool ok = false;        // succeeded and trusted
  bool verified = false;  // always equal to ok
  ActionState state = ActionState::failed;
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
