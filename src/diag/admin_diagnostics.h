// The elevated diagnostics job: evidence that only an administrator can read
// (antivirus and AppLocker blocks, service failures, device problem codes,
// permissions, firewall rules, protected event-log channels), read once and
// strictly read-only by a second, short-lived copy of the program started
// with "--admin-diag-worker <job id> <nonce>". The worker never takes the
// single-instance mutex, binds no port, opens no window and builds no engine.
//
// The whole feature ships switched off (ADMIN_DIAG_ENABLED): a start answers
// "admin_diagnostics_disabled" and creates nothing, and a worker started by
// hand runs no collector: when its identifier, nonce and job folder hold it
// writes a refusal result there, and it always ends with exit code 3.
//
// The jobs folder is "admin-diagnostics\jobs" in the administrator-only state
// folder (core::admin_state), never in the user's data folder: everything the
// elevated worker reads and everything its parent trusts lives where only an
// administrator can write.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"
#include "diag/diagnostic_checks.h"
#include "tavrin/platform/registry.h"

namespace tavrin::diag::admin_diagnostics {

using core::Json;

// The feature switch. Off in every build of the program.
inline constexpr bool ADMIN_DIAG_ENABLED = false;

inline constexpr int SCHEMA = 1;
inline constexpr std::string_view WORKER_FLAG = "--admin-diag-worker";
inline constexpr std::string_view REQUEST_NAME = "request.json";
inline constexpr std::string_view RESULT_NAME = "result.json";
inline constexpr std::string_view JOBS_NAME = "jobs";
inline constexpr double DEFAULT_TIMEOUT_S = 600;

// Worker exit codes.
inline constexpr int kWorkerDone = 0;
inline constexpr int kWorkerFailed = 1;  // set by the worker dispatch
inline constexpr int kWorkerBadInput = 2;
inline constexpr int kWorkerRefused = 3;
inline constexpr int kWorkerWriteFailed = 4;
inline constexpr int kWorkerIdentityChanged = 5;

inline constexpr std::string_view DISABLED_REASON = "admin_diagnostics_disabled";
inline constexpr std::string_view DISABLED_STATE = "unavailable";
inline constexpr std::string_view DISABLED_START_MESSAGE =
    "Advanced (administrator) diagnostics are temporarily unavailable while we harden this feature. "
    "Standard diagnostics are fully active.";
inline constexpr std::string_view DISABLED_JOB_MESSAGE =
    "Advanced (administrator) diagnostics are temporarily unavailable while we harden this feature.";

struct ElevatedCheck {
  std::string_view check_id;
  std::string_view reason;  // shown to the user before the checks run
};

// The allowlist, in its order; each id names one collector.
extern const std::array<ElevatedCheck, 8> ELEVATED_CHECKS;

// The allowlisted check ids in allowlist order.
std::vector<std::string> elevated_check_ids();

// {"read_only", "requires_uac_prompt", "enabled", "explanation", "checks"}.
// The program is always elevated and starts the worker itself, so no prompt
// is ever shown.
Json elevation_requirements();

// Whether the protocol runs: the switch, or a test program that turned it on.
bool enabled();

// True when WORKER_FLAG is among the arguments (after the program name).
bool worker_requested(const std::vector<std::string>& argv);

// 1 to 64 ASCII letters, digits, "-" and "_".
bool valid_job_id(std::string_view id);
// Exactly 64 characters of 0-9 and a-f.
bool valid_nonce(std::string_view nonce);

// "<admin-only state>\admin-diagnostics\jobs", each level verified as an
// administrator-controlled plain folder (made when `create`). Raises when a
// level is missing (without `create`), is a link or junction, or is not
// administrator controlled.
std::string jobs_dir(bool create);

// The job folder of `job_id` when the identifier has its form, the jobs
// folder holds, and the folder's resolved path lies inside it (and, with
// `must_exist`, the folder is there); nothing otherwise. Never throws.
std::optional<std::string> accepted_job_dir(std::string_view job_id, bool must_exist);

// ---- The job (only while the protocol runs) -------------------------------------

// A started worker as the job's watcher sees it.
struct LaunchedWorker {
  std::uint32_t pid = 0;
  // Waits at most `timeout_ms` for the worker's end: its exit code, or
  // nothing while it still runs (or when the wait failed). Never ends it.
  std::function<std::optional<std::uint32_t>(std::uint32_t timeout_ms)> wait;
};
struct LaunchOutcome {
  std::optional<LaunchedWorker> worker;
  std::string error;  // why it could not start ("" when started)
};
// Starts "--admin-diag-worker <job id> <nonce>" and hands it the job key over
// its standard input (written once, then closed).
using WorkerLauncher =
    std::function<LaunchOutcome(const std::string& job_id, const std::string& nonce, const std::string& key)>;

// The program's own executable through the Processes facility, with the key
// pipe; the child is elevated as its parent is.
LaunchOutcome launch_own_worker(const std::string& job_id, const std::string& nonce, const std::string& key);

// The launcher start_job uses (launch_own_worker unless replaced); answers
// the one it replaces.
WorkerLauncher set_worker_launcher(WorkerLauncher launcher);

// `check_ids` null means every allowlisted check; `timeout_s` is clamped to
// 10..3600 s (600 when no number). {"ok": true, "job_id", "state": "running",
// "checks"} or {"ok": false, "reason", ...}.
Json start_job(const Json& check_ids = nullptr, const Json& timeout_s = DEFAULT_TIMEOUT_S);

// {"ok": false, "reason": "bad_job_id" | "unknown_job"} or {"ok": true,
// "job_id", "state", "reason", "exit_code", "checks", "created_at",
// "ended_at", "result_available"}.
Json job_status(std::string_view job_id);

// {"ok": true, "job_id", "state": "complete", "result"} or {"ok": false, ...}.
Json fetch_result(std::string_view job_id);

// The lower-case hexadecimal HMAC-SHA256 under `key` of the document's compact
// JSON text with sorted keys and without "mac"; "" when it cannot be made.
std::string document_mac(const Json& doc, std::string_view key);

// Turns the protocol on in a test program; the program never calls it.
void set_enabled_for_testing(bool on);
// Replaces the collectors the worker runs (by check id); answers the table it replaces.
std::vector<CheckEntry> set_collectors_for_testing(std::vector<CheckEntry> table);
// Forgets every job and joins their watchers, as a restart of the parent would.
void reset_jobs_for_testing();

// ---- What the collectors use -------------------------------------------------------

inline constexpr double CMD_TIMEOUT_S = 30;
inline constexpr double PS_TIMEOUT_S = 60;
inline constexpr std::size_t CMD_CAP_BYTES = 65536;
inline constexpr int EVT_MAX_EVENTS = 5;
inline constexpr std::size_t EVT_EXCERPT_LINES = 8;
inline constexpr std::size_t EXCERPT_CHARS = 200;

// How a capped command or a bounded call ended: `ok` with the command's text
// or the operation's value, or not with the failure's text in `text`.
struct Outcome {
  bool ok = false;
  std::string text;
  Json value;
};

// Runs a system tool by its absolute path inside the canonical System32
// folder, without a window and with the pinned child environment; a command
// that outlives `timeout_s` is ended. The first `cap_bytes` of its standard
// output, as UTF-8 or else in the ANSI code page; `ok` when it exited with 0.
// Refuses anything else without running it. Never throws.
Outcome run_capped(const std::vector<std::string>& command, double timeout_s = CMD_TIMEOUT_S,
                   std::size_t cap_bytes = CMD_CAP_BYTES);

// Runs `operation` on its own thread "AdminDiagBoundedCall" and waits at most
// `timeout_s` of the platform clock: (false, "timed out after <s>s") and the
// thread abandoned when it is still running, (false, its error) when it
// threw, else (true, its value). The abandoned thread owns what it touches.
Outcome call_bounded(std::function<Json()> operation, double timeout_s = CMD_TIMEOUT_S);

// The trimmed, redacted, non-empty lines of `text`, each cut to EXCERPT_CHARS
// characters, at most `max_lines` of them.
std::vector<std::string> excerpt(std::string_view text, std::size_t max_lines = EVT_EXCERPT_LINES);

// A registry value (HKEY_LOCAL_MACHINE unless told): an integer, a text, a
// list of texts, bytes as lower-case hexadecimal; null when the key or value
// is missing or unreadable. Never throws.
Json reg(const std::string& path, const std::string& name,
         platform::RootKey hive = platform::RootKey::local_machine);
// The same read telling an unreadable value (nothing) from a missing one (null).
std::optional<Json> reg_read(const std::string& path, const std::string& name,
                             platform::RootKey hive = platform::RootKey::local_machine);

// ---- The worker ------------------------------------------------------------------

// The job key the parent hands over: at most 64 bytes of standard input.
using KeySource = std::function<std::optional<std::string>()>;

// The worker: the exit code of the table above. `key` reads the job key
// (standard input unless given); it is asked only while the protocol runs.
// Never throws.
int run_worker(const std::vector<std::string>& argv, const KeySource& key = {});

}  // namespace tavrin::diag::admin_diagnostics
