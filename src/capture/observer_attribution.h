// The per-process side of the benchmark observer: one process walk per tick
// measures every process's CPU and I/O over its own window since the previous
// tick and keeps the top consumers (`top_procs`). While the pinned exclusion
// policy marks applications as resource-excluded, the same walk accounts their
// own contribution, and each sample carries adjusted estimates of the system
// readings without them, each with the method that produced it or the reason
// why none can be justified. Raw readings are never changed.
//
// Everything here runs on the thread that takes the sample, except the
// exclusion report, which works on copied samples.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "capture/observer_providers.h"
#include "core/json_text.h"

namespace tavrin::capture::benchmark_observer {

inline constexpr double ADJUST_COVERAGE_MIN = 0.8;
inline constexpr double WALK_DUTY_LIMIT = 0.01;  // 1 % of one core
inline constexpr const char* kWalkSkipPrefix = "per-process walk skipped this tick: ";
inline constexpr const char* kSourceNtquery = "ntquery";
inline constexpr const char* kSourceListing = "listing";

// The five values an adjusted record holds, in order.
inline constexpr std::array<const char*, 5> ADJUSTED_METRICS = {"cpu_pct", "mem_percent", "disk_read_bytes",
                                                                "disk_write_bytes", "gpu_3d_pct"};

// The pinned exclusion view, fixed for the observer's life.
struct ExclusionView {
  bool active = false;
  std::set<std::string> excluded;  // resource-excluded names, trimmed and lower-case
  std::set<std::string> ignored;   // names under an ignore reporting rule
  std::optional<std::string> store_problem;
};

// The key a rule name or a process name is matched by: trimmed, lower-case.
std::string exclusion_key(std::string_view name);

// The view of a pinned policy (the form of the exclusion store's
// policy_snapshot); with none, a fresh policy_snapshot is taken. Never fails:
// an unreadable policy gives an inactive view with "policy_unavailable".
ExclusionView pin_exclusion_view(const std::optional<Json>& policy);

// One process of one walk. The identity is the pair of pid and create stamp.
struct WalkRecord {
  std::uint64_t pid = 0;
  std::int64_t create = 0;  // FILETIME ticks as the walk reports them
  std::string name;
  std::string base_name;
  std::optional<double> cpu_s;
  std::optional<std::pair<std::int64_t, std::int64_t>> io;  // read, write bytes
  std::optional<std::uint64_t> rss;
  std::function<std::optional<std::uint64_t>()> read_rss;  // deferred (listing walk)
};

struct WalkOutcome {
  bool ok = false;
  bool skipped = false;  // held back by the duty limit (silent)
  std::string source;
  std::optional<std::string> problem;
  std::vector<WalkRecord> records;
};

// The per-process GPU mapping of one tick.
struct GpuMapping {
  bool usable = false;
  std::map<std::uint64_t, std::vector<double>> rows_by_pid;
  bool complete = false;
  std::string failure;
};
GpuMapping gpu_mapping_of(const CallResult& got);

// The per-process pass with its baselines and walk bookkeeping.
class ProcessAttribution {
 public:
  // `backend`: the chosen `proc` back end ("ntquery" or "listing").
  // Answers `top_procs`, and the tick's `excluded` while names are excluded.
  struct Pass {
    Json top_procs = Json::array();
    std::optional<Json> excluded;
  };
  Pass pass(double now, const std::string& backend, const ExclusionView& view, int top_n,
            const Readers& readers);
  // Adds fallback_ticks, walk_skipped_ticks, walk_min_gap_s and fallback_reason to a `proc` entry.
  void describe(Json& proc) const;
  // What describe writes depends on these alone: the same key, the same record.
  std::tuple<long long, long long, std::optional<double>, bool> description_key() const {
    return {fallback_ticks_, skipped_walks_, min_gap_s_, fallback_reason_.has_value()};
  }
  // The seconds spent inside the walks, and the walks run.
  double walk_s() const { return walk_s_; }
  long long walks() const { return walks_; }

 private:
  WalkOutcome walk(const std::string& backend, const Readers& readers);
  WalkOutcome listing_walk(bool probe, const Readers& readers);

  struct Baseline {
    std::optional<std::pair<std::int64_t, std::int64_t>> io;
    double cpu_s = 0;
    double t = 0;
    std::uint64_t seen = 0;  // the last pass whose walk held the identity
  };
  std::map<std::pair<std::uint64_t, std::int64_t>, Baseline> baselines_;
  std::uint64_t passes_ = 0;
  std::map<std::uint64_t, bool> denied_;
  std::optional<std::string> last_source_;
  long long fallback_ticks_ = 0;
  std::optional<std::string> fallback_reason_;
  long long listing_walks_ = 0;
  std::optional<double> next_walk_at_;
  long long skipped_walks_ = 0;
  std::optional<double> min_gap_s_;
  double walk_s_ = 0;
  long long walks_ = 0;
};

// The facts of the tick the adjustment needs beside the sample itself.
struct AdjustInputs {
  std::optional<std::uint64_t> mem_total;  // bytes, from the memory reading
  std::optional<long long> logical_processors;
};

// The `adjusted` record of one sample: one AdjustedValue per metric, or
// `available` false when the computation itself failed.
Json adjusted_values(const Json& sample, const Json& excluded, const GpuMapping& mapping,
                     const AdjustInputs& inputs) noexcept;

// Statistics of a list of values: numbers only (truth values and null are
// dropped); nothing when none is left.
std::optional<Json> statistics(const std::vector<Json>& values);

// The exclusion report of the summary, from its grouping of the samples by
// stage (in first-occurrence order).
using StageGroups = std::vector<std::pair<std::string, std::vector<const Json*>>>;
Json exclusion_report(const ExclusionView& view, const StageGroups& groups, bool reduced_by_ignore);

}  // namespace tavrin::capture::benchmark_observer
