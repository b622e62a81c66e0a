// Remediation: the checkup's findings as an ordered list of repair
// instructions a person follows. Nothing here performs a repair or sets one up
// to run: every recommendation says `automatic_action` false. Each carries
// bands from fixed per-check tables (expected impact, evidence grade, the
// claim of what is known and from where), what this scan measured, the
// official links its check offered, and whether the repair ledger
// (repair_ledger.h) holds a repair for it. The list also names the checks
// that could not read their metric and the repairs that still wait for a
// verification.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json_text.h"

namespace tavrin::diag::remediation {

using core::Json;

inline constexpr std::array<std::string_view, 4> IMPACT_BANDS = {"high", "moderate", "low", "unknown"};
inline constexpr std::array<std::string_view, 4> GROUPS = {"frametime", "latency", "stability", "state"};
inline constexpr std::array<std::string_view, 5> MEASURE_KINDS = {"responsiveness", "frames", "readiness",
                                                                  "recheck", "none"};
inline constexpr std::string_view NO_EFFECT = "no effect claimed (state, not performance evidence)";

// One row of the per-check table.
struct CheckBands {
  std::string_view check_id;
  std::string_view expected_impact;
  std::string_view evidence_grade;
  bool performance_related;
};
extern const std::array<CheckBands, 19>
    EXPECTED_IMPACT_BANDS;  // the per-check table (impact, grade, performance)
// The grade column by check id, the performance-related check ids.
std::string_view evidence_grade(std::string_view check_id);        // "E5" when unlisted
std::string_view expected_impact_band(std::string_view check_id);  // "unknown" when unlisted
bool is_performance_related(std::string_view check_id);            // false when unlisted
extern const std::array<std::string_view, 9> PERFORMANCE_CHECKS;

// The claim of a check: {metric, band, source, source_date, affects, measure}
// (`source_date` null when the source is undated); the unlisted claim for an
// unknown id.
Json claim_for(std::string_view check_id);
// The claim with `tier`, `measured`, `measured_reason` and `actionable`.
Json claim_block(std::string_view check_id, const Json& detail = Json());
// {value, unit, label} from the check's own detail, or null.
Json measured_from_detail(std::string_view check_id, const Json& detail);
// The detail's official links for the finding, filtered: [{label, url}].
Json official_links(std::string_view finding_id, const Json& detail);

// The public-link filter the official links pass (the application's own,
// handed down at start): the URL when it may be opened, else nothing. Until
// one is installed no link passes.
using LinkFilter = std::function<std::optional<std::string>(std::string_view url)>;
void set_link_filter(LinkFilter filter);
// The four official hosts a kept link's authority must be exactly.
inline constexpr std::array<std::string_view, 4> OFFICIAL_HOSTS = {"learn.microsoft.com", "www.microsoft.com",
                                                                   "www.intel.com", "www.asus.com"};

// The RecommendationList of a checkup run (a DiagnosticRun as JSON); with no
// run a fresh checkup runs on this thread. Never throws: a failure answers
// {ok false, reason "internal_error: …", recommendations [], pending_repairs
// [], unavailable_checks []}.
Json list_recommendations(const std::optional<Json>& run = std::nullopt);

// The repair ledger's compact aggregate (RemediationState): {ok, schema,
// records_total, repairs, verifications, pending_verification,
// resolved_externally, verdicts, last_verification_at, automatic_action};
// a broken ledger answers {ok false, reason, records_total null,
// automatic_action false}. Never throws.
Json remediation_state();

}  // namespace tavrin::diag::remediation
