// Live process targets: the one seam through which the system identifies a
// running process exactly and acts on it. A target is named by an exact
// identity (pid, case-folded image name, raw creation ticks). Every check and
// every native action of one request runs on ONE process handle, opened once
// with only the rights the action needs and held until the request ends; the
// identity read on that handle is compared with the wanted one before and after
// admission, so a pid that passes to another process in between never receives
// the action. Nothing here opens a process until it is asked to.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/file_commit.h"  // core::OsError
#include "observe/process_identity.h"

namespace tavrin::observe {

// The access rights each action opens with; every entry holds
// PROCESS_QUERY_LIMITED_INFORMATION and SYNCHRONIZE. An action outside this
// table is never opened.
extern const std::map<std::string, std::uint32_t, std::less<>> RIGHTS;

// The six actions `perform` knows.
bool performable_action(std::string_view action);

// An operating-system error of a live target; its what() is the reason code
// ("open_process_denied", "priority_read_failed", ...).
class LiveProcessError : public core::OsError {
 public:
  explicit LiveProcessError(const std::string& reason, platform::WinError code = 0)
      : core::OsError(code, std::string(), reason, true) {}
};

// The target process has exited ("process_exited") or its pid no longer exists
// ("process_gone"). A kind of operating-system error, so a handler of those
// catches it too.
class ProcessGone : public LiveProcessError {
 public:
  explicit ProcessGone(const std::string& reason) : LiveProcessError(reason) {}
};

// One held process handle. Closed when the target is destroyed.
class LiveTarget {
 public:
  virtual ~LiveTarget() = default;
  // The live identity of the held process: pid, name, path, create_ticks and
  // create_time. Raises ProcessGone or LiveProcessError.
  virtual Json identity() = 0;
  // The current "priority" (a priority class) or "affinity" (ascending list of
  // processor indices). Raises LiveProcessError, or std::invalid_argument
  // "unknown_setting" for another property.
  virtual Json read(std::string_view property) = 0;
  // True when the native call reported success; false for a refused value,
  // an unknown action or a failed call. Never raises for a refused value.
  virtual bool perform(std::string_view action, const Json& value) = 0;
};

// Opens targets. Raises ProcessGone "process_gone" when no such process exists,
// LiveProcessError "open_process_denied" for any other failed open.
class LiveAdapter {
 public:
  virtual ~LiveAdapter() = default;
  virtual std::unique_ptr<LiveTarget> open(std::uint32_t pid, std::uint32_t rights) = 0;
};

// The adapter over the platform's Processes facility (OpenProcess and the calls
// on its handle) and the processor-group count of SystemInfo. Stateless: the
// facility binds its native calls once per process.
class WindowsAdapter : public LiveAdapter {
 public:
  std::unique_ptr<LiveTarget> open(std::uint32_t pid, std::uint32_t rights) override;
};

// How a live action ended. Code decides on this, never on the reason's text.
enum class LiveOutcome : std::uint8_t {
  done,                        // the callback ran and returned
  invalid_live_target,         // not an exact identity, or an action without rights
  unknown_action,              // `perform` of an action it does not know
  refused,                     // an admission refused; the reason is its own text
  pid_identity_changed,        // the held process is not the wanted one
  process_gone,                // the process exited or its pid is gone
  native_action_failed,        // the native call did not report success
  live_operation_unavailable,  // any other error; `detail` names its kind
};
// The reason text of an outcome ("" for done; "refused" names the outcome
// only: a refused result carries the admission's own text).
std::string_view to_string(LiveOutcome outcome);

// The answer of `using` and `perform`.
struct LiveActionResult {
  bool ok = false;
  LiveOutcome outcome = LiveOutcome::live_operation_unavailable;
  // Whether the callback was started on the held handle; absent for
  // "unknown_action", which opens nothing.
  std::optional<bool> attempted = false;
  Json value;          // on success: what the callback returned
  Json identity;       // on success: the identity read on the held handle
  std::string reason;  // to_string(outcome), or an admission's refusal text
  std::string detail;  // with "live_operation_unavailable": the kind of error

  Json to_json() const;
};
// A failed answer: the outcome and its text (`refusal` for an admission's).
LiveActionResult failed_live(LiveOutcome outcome, std::optional<bool> attempted = false,
                             std::string refusal = {});

// How a saved exact identity stands now: the same process, its pid taken by
// another process, no process with its pid, or it cannot be told. Code
// decides on the state; its name ("same", "reused", "gone", "unknown") is
// what JSON shows.
enum class IdentityState : std::uint8_t { same, reused, gone, unknown };
std::string_view to_string(IdentityState state);
void to_json(Json& j, const IdentityState& state);

// The admission callback: (identity, action) -> (allowed, refusal text).
using LiveAdmission =
    std::function<std::pair<bool, std::string>(const Json& identity, std::string_view action)>;
using LiveCallback = std::function<Json(LiveTarget& target)>;

class LiveOperations {
 public:
  LiveOperations(std::shared_ptr<LiveAdapter> adapter, LiveAdmission admit)
      : adapter_(std::move(adapter)), admit_(std::move(admit)) {}

  // The live identity of `pid`, with path and create_time. Raises
  // std::invalid_argument "invalid_pid" for a pid that is not valid and
  // "invalid_identity" when the identity read is not valid or names another
  // pid; errors of the open and the read pass through (ProcessGone among them).
  Json identify(const Json& pid) const;

  // Same, reused, gone or unknown; never raises.
  IdentityState identity_state(const Json& identity) const noexcept;

  // Runs `callback` on the held target of `identity` opened with RIGHTS[action],
  // after admitting the wanted and then the held identity (unless `owned`) and
  // comparing the held identity with the wanted one twice. An error raised by
  // the first admission, before anything is opened, passes to the caller.
  LiveActionResult use(const Json& identity, std::string_view action, const LiveCallback& callback,
                       bool owned = false) const;

  // `use` with a callback that calls the target's perform(action, value); a
  // success whose value is not exactly true is "native_action_failed".
  LiveActionResult perform(const Json& identity, std::string_view action, const Json& value = Json(),
                           bool owned = false) const;

  // The current "priority" or "affinity" of the process, read without
  // admission. std::invalid_argument "unknown_setting" for another property; a
  // failure raises LiveProcessError whose text is the result's reason.
  Json read(const Json& identity, std::string_view property) const;

 private:
  std::shared_ptr<LiveAdapter> adapter_;
  LiveAdmission admit_;
};

}  // namespace tavrin::observe
