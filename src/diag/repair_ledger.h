// The repair ledger `repair_verifications.json` in the data folder: the
// user's explicit "I applied this fix" for one checkup finding (a repair
// record) and every later verification of it (a verification record).
// Append-only: no record is ever edited or deleted. A verification re-runs
// the finding's read-only check, compares the machine's environment and boot
// marker on both sides, computes deltas from complete benchmark sessions and
// gives one verdict; a changed machine or a reboot never gives a clean one.
// Records serve repair verification only and feed nothing else.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_text.h"

namespace tavrin::diag::remediation {

using core::Json;

inline constexpr std::string_view LEDGER_FILE = "repair_verifications.json";
inline constexpr std::string_view ARCHIVE_FILE = "repair_verifications.archive.json";
inline constexpr std::size_t LEDGER_MAX_CHARS = 16777216;
inline constexpr double BOOT_TOLERANCE_S = 60.0;
inline constexpr double NOISE_FRACTION = 0.02;
inline constexpr double MIN_CONFIRMATION_TIME = 1704067200.0;
inline constexpr std::size_t MAX_FINDING_DEPTH = 32;
inline constexpr std::array<std::string_view, 6> VERDICTS = {
    "resolved", "unresolved", "mixed", "regressed", "non_like_for_like", "check_unavailable"};

// (ok, record) or (false, reason): the record is null when refused.
struct LedgerAnswer {
  bool ok = false;
  Json record;         // the appended record when ok
  std::string reason;  // the machine reason when refused
};

// The snapshot of every record in append order, with "" or the store reason
// ("store_unreadable", "store_oversize", "store_corrupt", "store_invalid").
struct LedgerRecords {
  std::vector<Json> records;
  std::string reason;
};
LedgerRecords records();

// The first 16 lower-case hexadecimal digits of the SHA-256 of
// "{check_id}|{finding_id}|{problem}|{severity}".
std::string finding_fingerprint(const Json& finding);

// The EnvironmentFingerprint of this machine now.
Json environment_fingerprint();

LedgerAnswer record_repair(const Json& finding, const Json& confirmed = Json(false),
                           const Json& before_session_id = Json(), const Json& note = Json());
// (repair record, "") or (null, reason).
std::pair<Json, std::string> get_repair_record(const Json& record_id);
// `elevated_result` is the elevated job's result record (null for a standard check).
LedgerAnswer verify_repair(const Json& record_id, const Json& after_benchmark_session = Json(),
                           const Json& elevated_result = Json(), const Json& note = Json(),
                           const Json& elevated_job_id = Json());

// The RepairHistoryPage {ok, store_problem, total, records}: the last `limit`
// records (clamped to 1..500; 200 when it has no integer reading) in append
// order, only `finding_id`'s when one is given. Never throws.
Json history(const std::optional<std::string>& finding_id = std::nullopt, const Json& limit = Json(200));

// The refusal reason of a finding that breaks the contract record_repair
// checks (shape, ids, JSON safety and nesting), or "".
std::string validate_finding(const Json& finding);

// The finding's texts with user names and profile folders taken out (every
// text of a stored finding is redacted again whenever it is read for an answer).
Json redacted_finding(const Json& finding);

}  // namespace tavrin::diag::remediation
