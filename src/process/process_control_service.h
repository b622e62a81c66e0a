// Process control as the rest of the system calls it: owned pauses and
// temporary settings through the receipts-first coordinator, recovery of what
// an earlier run left behind, and the user's confirmed intervention on one
// running application (a single-use confirmation, then a reversible pause for
// a benchmark or a graceful close that only asks the windows to close).
//
// Nothing here ever ends a process by force or starts one again.
//
// The UI session id is opaque text chosen by the caller; it is compared,
// stored in benchmark-pause receipts as `session_id`, and never handed back:
// every benchmark-pause row returned here leaves it out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "process/process_control.h"
#include "process/process_ownership.h"
#include "tavrin/platform/desktop.h"

namespace tavrin::process::process_recovery {
class ProcessRecovery;
}

namespace tavrin::process::process_control {

using process_ownership::OwnershipResult;

inline constexpr double CONFIRM_TTL_S = 90.0;
inline constexpr std::size_t MAX_PENDING_CONFIRMATIONS = 256;
// A session's own pending confirmations: its oldest gives way to a new one,
// so one client can crowd out only itself.
inline constexpr std::size_t MAX_PENDING_PER_SESSION = 16;
inline constexpr std::string_view PAUSE_OWNER = "benchmark_pause";
inline constexpr std::uint32_t WM_CLOSE = 16;
inline constexpr double CLOSE_WAIT_S = 15.0;
inline constexpr double CLOSE_WAIT_MAX_S = 30.0;
inline constexpr double CLOSE_POLL_S = 0.25;

// How a control answer is to be taken by its caller: done, refused because the
// request's confirmation or target changed under it (conflict), or refused.
// Code decides on this, never on the reason's text.
enum class ControlOutcome : std::uint8_t { done, conflict, refused };

// One answer of the confirmation, pause and close flows: the body the caller
// shows and its outcome.
struct ControlAnswer {
  Json body;
  ControlOutcome outcome = ControlOutcome::refused;
};

// The window operations a graceful close needs. The default reaches the
// Desktop facility; tests hand in their own.
struct WindowOps {
  // The visible top-level windows (no parent) whose owning process is pid, in
  // enumeration order.
  std::function<std::vector<platform::WindowId>(std::uint32_t pid)> top_level_windows;
  // Posts WM_CLOSE, 0, 0; true when the post succeeded.
  std::function<bool(platform::WindowId)> post_close;
  // The owning process of a window, absent when Windows answers none.
  std::function<std::optional<std::uint32_t>(platform::WindowId)> owner;
};
void set_window_ops(std::optional<WindowOps> ops);  // nullopt: the default

// Whether the process listing reports `pid` as stopped. The default reads the
// native snapshot's thread records (every thread waiting as Suspended); an
// empty function restores it.
void set_stopped_probe(std::function<bool(std::uint32_t pid)> probe);

// Owned suspension for `owner`, admitted (fresh or cached rules) on a held handle.
OwnershipResult pause_owned(const Json& identity, const std::string& owner,
                            const Json& metadata = Json::object(), bool fresh = false);
OwnershipResult resume_owned(const std::string& operation_id,
                             const process_ownership::ResumeOptions& options = {});

// A temporary priority or affinity; an admission or identification failure
// answers ok false, state skipped, the error's text as reason.
OwnershipResult change_temporary_setting(std::uint32_t pid, std::string_view name,
                                         const std::string& property, const Json& value,
                                         const std::string& owner = "game_settings");
OwnershipResult restore_temporary_setting(const std::string& operation_id, bool confirmed = false,
                                          const std::optional<Json>& expected_revision = std::nullopt);

struct SettingsRestore {
  process_ownership::PendingAnswer listing;    // the selected pending rows after the restores
  std::optional<std::size_t> prior_remaining;  // pending rows not selected; absent after a failed read
  std::vector<OwnershipResult> results;
  Json to_json() const;
};
// Restores every pending setting receipt of `owner` (all when absent) and,
// with `current_only`, of this run only, newest first.
SettingsRestore restore_temporary_settings(const std::optional<std::string>& owner = std::nullopt,
                                           bool current_only = false);

// Undoes every owned pause and temporary setting made inside the change
// operation `operation_id` (its batch), as a restore of {"_operation": id}
// undoes the operation's journaled changes. Never throws.
process_ownership::RecoveryAnswer restore_operation(const std::string& operation_id);
// The same as one step report: nothing when the operation made no process
// change, else one line per change undone or left pending.
std::optional<core::StepReport> restore_operation_report(const std::string& operation_id);

// Start-up recovery of suspensions and settings of ended runs; the number of
// resumed suspensions. A pause cut off between its receipt and its end
// ("prepared") is settled by what its process shows: still suspended, it is
// resumed once; running or gone, its receipt is closed. Never throws.
std::size_t resume_orphaned_suspensions() noexcept;

// A single-use confirmation of `action` ("pause" or "close") on pid/name for
// the session. `pid` is the request's JSON value: only an integer is a pid.
ControlAnswer issue_confirmation(const std::string& session_id, const Json& pid, const std::string& name,
                                 const std::string& action);
ControlAnswer pause_for_benchmark(const std::string& session_id, const Json& pid, const std::string& name,
                                  const std::string& token);
ControlAnswer graceful_close(const std::string& session_id, const Json& pid, const std::string& name,
                             const std::string& token, double wait_s = CLOSE_WAIT_S);

struct PausedResume {
  bool ok = false;
  std::size_t resumed = 0;
  std::optional<std::size_t> remaining;
  std::size_t prior_remaining = 0;
  std::vector<Json> pending;  // without session_id
  Json to_json() const;
};
// Resumes the benchmark pauses of the session (any when absent) and, with
// `current_only`, of this run only.
PausedResume resume_paused(const std::optional<std::string>& session_id = std::nullopt,
                           bool current_only = true);

// Every benchmark-pause row of any run, without session_id.
Json paused_status();
std::vector<Json> list_paused();

// The one recovery review object, built on first use.
process_recovery::ProcessRecovery& recovery_review();

// Held-handle suspend/resume without a receipt, for the game mode engine:
// true only when an identity with that pid is given and the act succeeded.
bool suspend_process(std::uint32_t pid, const Json& identity = Json());
bool resume_process(std::uint32_t pid, const Json& identity = Json());

// The native callbacks handed to the coordinator.
process_ownership::NativeCall owned_resume();
process_ownership::ReadSetting setting_read();
process_ownership::WriteSetting setting_write();
process_ownership::IdentityCheck identity_check();
// Whether a receipt's process is suspended now (every thread suspended), from
// the process listing or the stopped probe; nullopt when it cannot be told.
process_ownership::SuspendedCheck suspended_check();

// Resumes this run's benchmark pauses; logs and swallows every error. Run on
// the program's normal exit path.
void shutdown_resume() noexcept;

// Drops every pending confirmation (tests and a new session store).
void clear_confirmations();

// Forgets that this process tried an owned pause or temporary setting (tests).
void forget_owned_change_attempts();

}  // namespace tavrin::process::process_control
