// The fidelity contract of evidence rows: what a row was measured with, and
// what that permits anyone to conclude from it. Pure data and predicates: no
// files, no threads, no process-wide state; the only dependency is frame
// capture's two capability lists, so the game library can read tiers and
// limit codes without pulling in any capture machinery.
//
// Two rules run through it. An unexplained downgrade is impossible: a row
// below the frames tier carries a limit code. And a shape this module does not
// understand is a refusal, never a pass: `fidelity` throws InvalidFidelity (and
// nothing else), `allows` answers false with a reason, and `grade_info` answers
// the invalid-grade record, which is never actionable.
#pragma once

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "capture/capability_sets.h"
#include "core/json_text.h"

namespace tavrin::learn::evidence_tier {

using core::Json;

// Measurement tiers, weakest first. Tiers are compared only by rank: the ids
// do not sort by strength ("t1_frames_etw" sorts before "t2_system_counters"
// and is yet the stronger tier).
inline constexpr std::string_view TIER_NONE = "t0_none";               // nothing was collected
inline constexpr std::string_view TIER_SYSTEM = "t2_system_counters";  // counters and sensors only
inline constexpr std::string_view TIER_FRAMES_ETW = "t1_frames_etw";   // per-frame timings, and every counter
inline constexpr std::array<std::string_view, 3> TIERS = {TIER_NONE, TIER_SYSTEM, TIER_FRAMES_ETW};

struct TierRank {
  std::string_view tier;
  int rank;
};
inline constexpr std::array<TierRank, 3> TIER_RANK = {
    {{TIER_NONE, 0}, {TIER_SYSTEM, 1}, {TIER_FRAMES_ETW, 2}}};

// The rank of a tier id; nullopt for any other text.
std::optional<int> rank_of(std::string_view tier);

// Attestation: a second axis, never merged into the tier. A user's marker is a
// different kind of statement from a measurement, neither stronger nor weaker.
inline constexpr std::string_view ATTEST_NONE = "none";
inline constexpr std::string_view ATTEST_USER_MARKER = "user_marker";
inline constexpr std::array<std::string_view, 2> ATTESTATIONS = {ATTEST_NONE, ATTEST_USER_MARKER};

// Why a row is below the frames tier.
inline constexpr std::string_view LIMIT_KERNEL_ANTICHEAT = "kernel_anticheat";  // anti-cheat blocked capture
inline constexpr std::string_view LIMIT_NOT_ELEVATED = "not_elevated";          // no administrator rights
inline constexpr std::string_view LIMIT_NO_BINARY = "presentmon_absent";        // the capture tool is missing
inline constexpr std::string_view LIMIT_CAPTURE_OVER_BUDGET =
    "capture_over_budget";  // stepped down for overhead
inline constexpr std::string_view LIMIT_POLICY_UNVERIFIED =
    "capture_policy_unverified";                                            // decision unverifiable
inline constexpr std::string_view LIMIT_USER_OPTED_OUT = "user_opted_out";  // collection not switched on
inline constexpr std::string_view LIMIT_UNKNOWN = "unknown";                // cause not identified
inline constexpr std::array<std::string_view, 7> LIMITS = {
    LIMIT_KERNEL_ANTICHEAT,  LIMIT_NOT_ELEVATED,   LIMIT_NO_BINARY, LIMIT_CAPTURE_OVER_BUDGET,
    LIMIT_POLICY_UNVERIFIED, LIMIT_USER_OPTED_OUT, LIMIT_UNKNOWN};

inline constexpr std::string_view EFFECT_FRAMETIME = "presentmon.frametime";
inline constexpr std::string_view EFFECT_USER_MARKER = "user_marker";
inline constexpr std::array<std::string_view, 2> EFFECT_SIGNALS = {EFFECT_FRAMETIME, EFFECT_USER_MARKER};

inline constexpr std::array<std::string_view, 4> ATTRIBUTIONS = {"process", "machine", "display", "mixed"};
inline constexpr std::array<std::string_view, 3> CAPTURE_MODES = {"no_kernel_ac", "verified_allowlist",
                                                                  "blocked_kernel_ac"};

inline constexpr std::size_t MAX_SOURCES = 32;
inline constexpr std::size_t MAX_ID_LEN = 128;    // characters per identifier
inline constexpr std::size_t MAX_TEXT_LEN = 512;  // characters of free text
inline constexpr int FIDELITY_SCHEMA = 1;

// Frame capture's own two lists, the same objects (never copies), so every
// module that names them gives one answer.
inline constexpr const auto& FRAME_DEPENDENT_CAPABILITIES = capture::FRAME_DEPENDENT_CAPABILITIES;
inline constexpr const auto& SYSTEM_ONLY_CAPABILITIES = capture::SYSTEM_ONLY_CAPABILITIES;

// The one kind of failure `fidelity` has: an input it refuses, with the
// sentence that says why.
class InvalidFidelity : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The arguments of a fidelity block that have defaults. A null member was not
// given.
struct FidelityOptions {
  Json attested = "none";
  Json capture_mode = nullptr;
  Json capture_reason = nullptr;
  Json policy_verified = nullptr;
  Json limit_code = nullptr;
  Json degraded_from = nullptr;
};

// A new fidelity block, stamped once when a row is written: `schema`, `tier`,
// `attested`, `sources`, `effect_signal`, `attribution`, `capture_mode`,
// `capture_reason`, `policy_verified`, `limit_code`, `degraded_from`, always
// all of them, in this order; its lists are its own. `effect_signal` may be
// null. Throws InvalidFidelity for every refused input and never anything else.
Json fidelity(const Json& tier, const Json& sources, const Json& effect_signal, const Json& attribution,
              const FidelityOptions& options = {});

// One tier's answer for one conclusion.
struct Permission {
  bool allowed;
  std::string_view reason;
};

// A conclusion and its answer at each tier, indexed by the tier's rank.
struct ConclusionRow {
  std::string_view conclusion;
  std::array<Permission, 3> by_rank;
};

inline constexpr std::string_view NOTHING_COLLECTED = "nothing was collected at this tier";
inline constexpr std::string_view PDH_ONLY = "all three signals are PDH counters";
inline constexpr std::string_view PDH_WITHOUT_FRAMES =
    "all three signals are PDH counters, so this class is fully satisfiable without a single frame";

inline constexpr std::array<ConclusionRow, 14> CONCLUSIONS = {{
    {"frametime_baseline",
     {{{false, NOTHING_COLLECTED},
       {false, "a frame-time baseline needs frame times; no system counter produces one"},
       {true, "per-frame ETW timings are present"}}}},
    {"bottleneck.gpu_bound",
     {{{false, NOTHING_COLLECTED},
       {false,
        "all three required signals are per-frame ETW, so a system-counter row carries 0 of them and fails "
        "the two-evidence rule outright"},
       {true, "gpu_busy_ratio, gpu_bound_frac and gpu_time_ms are all present"}}}},
    {"bottleneck.cpu_bound",
     {{{false, NOTHING_COLLECTED},
       {false,
        "2 of the 4 signals are per-frame; at best (2/4) x 0.5 = 0.25, below the 0.60 primary floor. It may "
        "be RANKED, never named the cause"},
       {true, "the two per-frame signals are present alongside the two system ones"}}}},
    {"bottleneck.memory_pressure",
     {{{false, NOTHING_COLLECTED}, {true, PDH_WITHOUT_FRAMES}, {true, PDH_ONLY}}}},
    {"bottleneck.storage_streaming",
     {{{false, NOTHING_COLLECTED}, {true, PDH_WITHOUT_FRAMES}, {true, PDH_ONLY}}}},
    {"bottleneck.vram_limited",
     {{{false, NOTHING_COLLECTED},
       {false, "same missing producers as at the frames tier, so 1 readable signal and a score of 0"},
       {false,
        "vram_evictions has no producer at any tier and vram_used_pct is always null (no PDH counter "
        "publishes adapter capacity), which leaves 1 readable signal, below min_evidence; frames do not fix "
        "this, a capacity source would"}}}},
    {"bottleneck.thermal",
     {{{false, NOTHING_COLLECTED},
       {true,
        "all three signals are system-side: temperatures from the observer, clock_reduction_pct derived from "
        "the PDH / nvidia-smi clock series over a >= 60 s window under comparable load"},
       {true,
        "cpu_temp_c / gpu_temp_c plus the derived clock_reduction_pct (sustained sag over the window) are "
        "all "
        "system-side; frames add nothing"}}}},
    {"bottleneck.power_limiting",
     {{{false, NOTHING_COLLECTED},
       {true,
        "all three signals are system-side (NVIDIA vendor path at 1 Hz plus the derived sag); on a "
        "non-NVIDIA "
        "GPU the power pair is absent with the sampler's reason and the class stays ranked, never primary"},
       {true,
        "power_limit_pct and perf_cap_reason_power come from the NVIDIA sampler (NVML, or nvidia-smi) and "
        "clock_reduction_pct from the clock-sag derivation; none needs a frame"}}}},
    {"bottleneck.background_interference",
     {{{false, NOTHING_COLLECTED},
       {false,
        "this needs correlation WITH a degradation and a MEASURED suspend effect; without frames only "
        "background_cpu_pct is readable, which is 1 signal. It is not the same claim as background_inventory "
        "and the two must never be conflated"},
       {true,
        "background_correlation and suspend_probe_effect both have an outcome signal to correlate "
        "against"}}}},
    {"hog_frame_correlation",
     {{{false, NOTHING_COLLECTED},
       {false,
        "the dependent variable IS frame health; a counter-defined substitute would make the contingency "
        "table "
        "circular"},
       {true, "the dependent variable — frame health — is measured"}}}},
    {"background_inventory",
     {{{false, NOTHING_COLLECTED},
       {true, "purely descriptive — it says an app was busy, never that it cost anything"},
       {true, "purely descriptive: which apps were busy, how often, across how many sessions"}}}},
    {"resource_baseline",
     {{{false, NOTHING_COLLECTED},
       {true, "descriptive per-game distributions; counters are exactly what these are made of"},
       {true, "descriptive per-game distributions"}}}},
    {"situational_profile",
     {{{false, NOTHING_COLLECTED},
       {false,
        "refused by policy, not by arithmetic: without frame_shape the matcher still reaches 0.75 coverage "
        "and "
        "satisfies MIN_GROUPS, so a match is computable — but it would mean 'same game, similar machine "
        "state, similar background apps', which is a situation and not a PERFORMANCE situation"},
       {true, "frame_shape is present, so a stored situation describes a PERFORMANCE state"}}}},
    {"validated_improvement",
     {{{false, NOTHING_COLLECTED},
       {false,
        "performance_telemetry's own ValidationVerdict already answers False with a reason in diagnose-only "
        "mode; this table does not offer a second opinion"},
       {true, "a before/after comparison has a metric to compare"}}}},
}};

// The claims about a degradation: they need a recorded effect signal even
// where the tier allows them.
inline constexpr std::array<std::string_view, 3> REQUIRES_EFFECT_SIGNAL = {
    "hog_frame_correlation", "validated_improvement", "bottleneck.background_interference"};

struct Allowed {
  bool ok = false;
  std::string reason;
};

// May `conclusion` be drawn from a row with the fidelity block `record`?
// Reads only `tier` and `effect_signal`; never throws.
Allowed allows(const Json& record, const Json& conclusion) noexcept;

struct Grade {
  std::string_view grade;
  std::string_view label;
  std::string_view ui_label;
  bool actionable;
  std::string_view meaning;
};

inline constexpr std::array<Grade, 5> RECOMMENDATION_GRADES = {{
    {"E1", "Proven here", "E1: proven here", true,
     "measured on this PC with a paired design that cleared the A/A gate (the paired-evidence classifier "
     "said "
     "beneficial or harmful)"},
    {"E2", "Observed here", "E2: observed here", true,
     "measured on this PC once (a single before/after or a passive baseline delta); suggestive, inside or "
     "near "
     "noise, so the action is 'confirm'"},
    {"E3", "Measured elsewhere", "E3: measured elsewhere (source, date)", true,
     "measured by a named independent third party on stated hardware and date, with numbers; quoted as a "
     "band "
     "with that hardware's conditions"},
    {"E4", "Documented, unmeasured", "E4: documented, unmeasured", false,
     "mechanism documented by the vendor or Microsoft, effect not measured; informational only: try it and "
     "let "
     "Tavrin measure"},
    {"E5", "Unverified", "E5: unverified", false,
     "community, forum or marketing claim, or mechanism-only reasoning; never actionable, kept only as a "
     "state "
     "row"},
}};

// A qualifier after the grade's "-": what it makes of `actionable` (nullopt:
// the grade's own value) and what it adds to the grade's `ui_label`.
struct GradeQualifier {
  std::string_view qualifier;
  std::optional<bool> actionable;
  std::string_view ui_suffix;
};

inline constexpr std::array<GradeQualifier, 3> GRADE_QUALIFIERS = {{
    {"null", false, ", measured: no effect"},
    {"negative", false, ", measured regression"},
    {"conditional", std::nullopt, ", under the stated condition"},
}};

// What `grade_info` answers: `valid`, `grade`, `qualifier`, `actionable`,
// `label`, `ui_label`, `meaning`, in this order when written.
struct GradeRecord {
  bool valid = false;
  std::optional<std::string> grade;
  std::optional<std::string> qualifier;
  bool actionable = false;
  std::string label = "Unverified";
  std::string ui_label = "E5: unverified (grade not stated)";
  std::string meaning = "no grade was stated, so nothing is claimed";
};
void to_json(Json& j, const GradeRecord& g);

// A grade text such as "E3", "E4-null" or "E2-conditional" taken apart;
// anything else (another case, a blank, an empty qualifier, a number) gives a
// fresh invalid-grade record. Never throws.
GradeRecord grade_info(const Json& grade) noexcept;
bool grade_actionable(const Json& grade) noexcept;
std::string grade_label(const Json& grade) noexcept;

}  // namespace tavrin::learn::evidence_tier
