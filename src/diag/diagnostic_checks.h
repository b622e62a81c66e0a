// The PC checkup: a fixed sequence of nineteen read-only checks, each
// reporting what it found as normalised findings a person can act on. This
// module holds what every check and every reader shares: the finding record
// (built only by `finding`), the per-check result in its two shapes, the
// redaction and bounding of every text they carry, the check table `CHECKS`
// and `run_all_checks`, which runs it on the caller's thread and answers the
// whole checkup. The checks live beside it by role (own_state_checks,
// boot_history, machine_checks). No check changes the PC; the only file any
// check creates is the data folder's writability probe, removed at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include "core/finding_request.h"

#include "core/json_text.h"

namespace tavrin::diag {

using core::FindingRequest;
using core::Json;

// Mildest first.
inline constexpr std::array<std::string_view, 4> SEVERITIES = {"info", "warning", "serious", "critical"};
// "critical" 0, "serious" 1, "warning" 2, "info" 3; anything else 9.
int severity_rank(std::string_view severity);

inline constexpr std::size_t EVIDENCE_MAX_ITEMS = 8;
inline constexpr std::size_t EVIDENCE_MAX_CHARS = 240;

// The fourteen keys of a DiagnosticFinding, in their order.
inline constexpr std::array<std::string_view, 14> REQUIRED_FINDING_KEYS = {"finding_id",
                                                                           "check_id",
                                                                           "problem",
                                                                           "evidence",
                                                                           "probable_cause",
                                                                           "severity",
                                                                           "confidence",
                                                                           "confidence_band",
                                                                           "repair_steps",
                                                                           "admin_required_for_repair",
                                                                           "verification_step",
                                                                           "disruption_warning",
                                                                           "recovery_instructions",
                                                                           "automatic_action"};

// The result of one check. Available: `healthy` exactly when there are no
// findings. Unavailable: `healthy` null, a redacted `reason`, no findings
// (the anti-cheat check alone may keep some); `detail` holds the readings.
struct DiagnosticCheckResult {
  std::string check_id;
  bool available = false;
  std::string reason;
  std::vector<Json> findings;
  Json detail = Json::object();
};
void to_json(Json& j, const DiagnosticCheckResult& r);

// The user names and profile folders taken out of a text (core::user_redaction).
std::string redact(std::string_view text);
// The first `max` characters (code points) of UTF-8 text, and whether there were more.
std::pair<std::string, bool> first_chars(std::string_view text, std::size_t max);
// Non-empty items only, the first EVIDENCE_MAX_ITEMS of them, each redacted,
// without carriage returns and cut to EVIDENCE_MAX_CHARS characters plus "…".
std::vector<std::string> bound_evidence(const std::vector<std::string>& items);
// "high" from 0.75, "medium" from 0.4, else "low".
std::string_view band(double confidence);

// The one maker of findings: a DiagnosticFinding with exactly the keys of
// REQUIRED_FINDING_KEYS in order, `automatic_action` false.
Json finding(const FindingRequest& request);

// A finding's arguments with its check, slug and problem filled in.
FindingRequest request(std::string_view check, std::string slug, std::string problem);
// The text of a caught exception, as the checks' reasons quote it.
std::string error_of(const std::exception_ptr& error);

// An available result (healthy when `findings` is empty).
DiagnosticCheckResult ok(std::string_view check_id, std::vector<Json> findings, Json detail = Json::object());
// An unavailable result; `reason` is redacted.
DiagnosticCheckResult unavailable(std::string_view check_id, std::string_view reason,
                                  Json detail = Json::object());

using CheckOperation = DiagnosticCheckResult (*)();
struct CheckEntry {
  std::string_view id;
  CheckOperation run;
};
// The check table, in the order the checks run.
extern const std::array<CheckEntry, 19> CHECKS;
// The entry of `id`, or null.
const CheckEntry* find_check(std::string_view id);

struct DiagnosticCounts {
  std::size_t checks = 0;
  std::size_t available = 0;
  std::size_t unavailable = 0;
  std::size_t findings = 0;
  Json by_severity = Json::object();  // only the severities present, most severe first
};

struct DiagnosticRun {
  std::string generated_utc;                  // "%Y-%m-%d %H:%M:%S", UTC
  std::vector<DiagnosticCheckResult> checks;  // in table order
  std::vector<Json> findings;                 // by severity rank, then confidence, highest first; stable
  DiagnosticCounts counts;
};
void to_json(Json& j, const DiagnosticRun& run);

// When one check of a run started and ended (seconds since the epoch).
using CheckTimer = std::function<void(std::string_view check_id, double started_at, double ended_at)>;

// Runs `table` in order on this thread. A check that throws becomes an
// unavailable result "check crashed: <error>", logged as a warning
// "<kind> '<id>' crashed: <error>". Never throws.
DiagnosticRun run_checks(std::span<const CheckEntry> table, std::string_view kind = "diagnostic check",
                         const CheckTimer& timer = {});
// run_checks(CHECKS).
DiagnosticRun run_all_checks();

// "[WinError <code>] <what Windows says>", the form an error of a Windows
// call takes in the checks' texts.
std::string win_error_text(std::uint32_t code);
// An HRESULT as "0x" and eight lower-case hexadecimal digits.
std::string hresult_hex(std::uint32_t hresult);

// The wall clock now, UTC, "%Y-%m-%d %H:%M:%S".
std::string utc_now_text();

}  // namespace tavrin::diag
