// The local report export: the `LocalReport` (how benchmarks, checks and
// exclusions went on this PC, after the report pass of privacy) and the ZIP
// archive of it with its digest, the logs' scrubbed tails, the benchmark
// session documents and the elevated diagnostics results. The part only
// reads the other parts' stores and takes no action; the only file it writes
// is its own archive in the data folder, which its caller deletes after
// sending (a leftover is swept once 30 minutes old).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json_text.h"
#include "update/privacy.h"

namespace tavrin::update::reporting {

using core::Json;

inline constexpr int SCHEMA = 1;
inline constexpr const char* LOG_FILES[] = {"tavrin.log", "tavrin.log.1", "tavrin.log.2", "tavrin.log.3"};
inline constexpr std::size_t LOG_PER_FILE_CAP = 524288;
inline constexpr std::size_t LOG_TOTAL_CAP = 2097152;
inline constexpr std::size_t MAX_SESSIONS = 500;
inline constexpr std::size_t MAX_DIAGNOSTIC_RUNS = 50;
inline constexpr std::size_t RESULT_READ_CAP = 8388608;
inline constexpr std::int64_t STALE_ARCHIVE_MAX_AGE = 1800;  // seconds

// The session documents read, the unreadable notes ({"id", "reason"}) and the
// number of listing entries gathered.
struct Sessions {
  std::vector<Json> documents;
  std::vector<Json> unreadable;
  std::size_t listed_total = 0;
};

// Pages through the benchmark session store (pages of MAX_PAGE below the
// first answer's total, repeats dropped) and reads up to MAX_SESSIONS entries.
Sessions gather_sessions();

// The LocalReport after the report pass; gathers the sessions when none are
// given. Never fails: a failing section lands in `collection_errors`.
// A failure of the report pass (no engine, a match out of time) is told in
// `status`, the texts concerned being the marker.
Json build_report_object(const std::optional<Sessions>& sessions = std::nullopt,
                         privacy::ScrubStatus* status = nullptr);

// The digest (summary.txt) of a report: lines ending in a line feed.
std::string summary_text(const Json& report);

struct ExportResult {
  bool ok = false;
  std::string path;    // the finished archive (ok)
  std::string reason;  // "export_failed: <error>" (not ok)
};

// Builds "tavrin-report-<ns hex>-<pid hex>.zip" in the data folder. A failed
// build leaves no file behind; the caller owns and deletes a finished one.
ExportResult build_export_archive();

// Deletes the data folder's "tavrin-report-*.zip" files at least `max_age`
// seconds old; the names removed. Never fails.
std::vector<std::string> sweep_stale_archives(std::int64_t max_age = STALE_ARCHIVE_MAX_AGE);

// Deletes an archive this part made (in the data folder). Never throws.
bool delete_archive(const std::string& path);

}  // namespace tavrin::update::reporting
