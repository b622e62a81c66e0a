/*
 * Turns frame records and system samples into episodes and writes the results as JSON. Frame
 * detection derives one hitch limit from the series, places the kept frames on a timeline, then
 * makes separate passes for hitches, sustained slowdowns and loading gaps, so one frame can count
 * in more than one episode. System detection follows each watched metric through the samples on
 * its own and groups readings that reach a limit. Both read their numbers through setting(), which
 * falls back to the default policy, and build episodes through episode(). Between calls only
 * constant tables are kept.
 */
#include "capture/performance_events.h"

#include <algorithm>
#include <cmath>

#include "core/json_values.h"
#include "core/number_format.h"

namespace tavrin::capture::performance_events {
namespace {

namespace nf = core::number_format;

double r3(double v) { return nf::round_half_even(v, 3); }
double r4(double v) { return nf::round_half_even(v, 4); }

// A policy number: the policy's own when it is a finite number, else the
// default's, so a damaged override never becomes a limit of 0.
double setting(const Json& policy, const char* section, const char* key) {
  // A null section reads a top-level key such as merge_gap_s.
  const Json* node = &policy;
  if (section) {
    const auto it = policy.find(section);
    // A section overridden with something other than an object counts as missing, so its settings
    // come from the default.
    node = it != policy.end() && it->is_object() ? &*it : nullptr;
  }
  if (node) {
    const auto it = node->find(key);
    if (it != node->end() && core::finite_number(*it)) return it->get<double>();
  }
  // operator[] on a const Json needs the key to exist, so section and key must be names the
  // default policy holds.
  const Json& d = section ? DEFAULT_POLICY()[section] : DEFAULT_POLICY();
  return d[key].get<double>();
}

// Infinity is above zero, so the finite test is what keeps it out of the medians and the running
// timeline.
bool usable(double v) { return std::isfinite(v) && v > 0; }

// The median by selection (the mean of the two middle values for an even
// count): the detector runs over long frame rings, where a full sort per
// median would dominate.
double median_of(std::vector<double> values) {
  if (values.empty()) return 0.0;  // callers pass at least one value
  const std::size_t mid = values.size() / 2;
  // Puts the value of rank mid in its place with nothing larger before it. This reorders the
  // vector, hence the parameter by value.
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid), values.end());
  const double upper = values[mid];
  if (values.size() % 2) return upper;
  // The lower middle value is the largest of the front part: for 10, 40, 20, 30 upper is 30, lower
  // is 20 and the median is 25.
  const double lower = *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid));
  return (lower + upper) / 2.0;
}

// Start and end are stored unrounded, and an end before the start gives a duration of 0. The
// std::string in the loading test makes it compare text instead of pointers.
PerformanceEpisode episode(const char* type, double start, double end, int frames, double severity,
                           Json detail) {
  PerformanceEpisode e;
  e.type = type;
  e.frames_involved = frames;
  e.start_qpc_ms = start;
  e.end_qpc_ms = end;
  e.duration_s = r4(std::max(0.0, end - start) / 1000.0);
  e.severity = r3(severity);
  e.eligible_for_profile = type != std::string(LOADING);
  e.detail = std::move(detail);
  return e;
}

struct Accessor {
  const char* metric;
  std::vector<std::string> paths;
};

// Where a metric has two paths, the nested one comes first and the flat key second, so samples of
// either shape can be read.
const std::vector<Accessor>& accessors() {
  static const std::vector<Accessor> table = {
      {"cpu_pct", {"cpu_pct"}},
      {"gpu_pct", {"gpu.usage_3d_pct", "gpu_pct"}},
      {"commit_pct", {"sys_counters.commit_pct.value", "commit_pct"}},
      {"hard_faults_per_s", {"sys_counters.hard_faults_per_s.value", "hard_faults_per_s"}},
      {"disk_queue", {"sys_counters.disk_queue.value", "disk_queue"}},
      {"cpu_temp_c", {"temps.cpu.c", "cpu_temp_c"}},
      {"gpu_temp_c", {"temps.gpu.c", "gpu_temp_c"}},
  };
  return table;
}

const Accessor* accessor(const std::string& metric) {
  for (const Accessor& a : accessors())
    if (metric == a.metric) return &a;
  return nullptr;
}

std::string kind_of(const Json& v) {
  if (v.is_string()) return "str";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "list";
  if (v.is_object()) return "dict";
  return "float";
}

// One path walked from the sample: the number, or why there is none.
struct Walked {
  std::optional<double> value;
  std::string reason;
};

// Follows the dotted path one key at a time and stops at the first obstacle. For "temps.cpu.c", a
// sample whose temps.cpu holds available false and the reason "no sensor" yields no value and "no
// sensor", because the flag is tested at each object on the way down, the sample itself included.
Walked walk(const Json& sample, const std::string& dotted) {
  const Json* node = &sample;
  std::string walked;
  std::size_t from = 0;
  while (true) {
    const std::size_t dot = dotted.find('.', from);
    const std::string key = dotted.substr(from, dot == std::string::npos ? std::string::npos : dot - from);
    const std::string here = walked.empty() ? "sample" : walked;
    if (!node->is_object()) return {std::nullopt, "'" + here + "' is not a dict"};
    // Tested before the key is looked up, so a value left beside a false flag is not used. Only a
    // boolean false counts; a missing or non-boolean flag lets the walk go on.
    const auto available = node->find("available");
    if (available != node->end() && available->is_boolean() && !available->get<bool>()) {
      const auto reason = node->find("reason");
      if (reason != node->end() && reason->is_string() && !reason->get<std::string>().empty())
        return {std::nullopt, reason->get<std::string>()};
      return {std::nullopt, "'" + here + "' reported unavailable"};
    }
    const auto it = node->find(key);
    if (it == node->end()) return {std::nullopt, "no '" + dotted + "' in the sample"};
    node = &*it;
    walked += (walked.empty() ? "" : ".") + key;
    if (dot == std::string::npos) break;
    from = dot + 1;
  }
  if (node->is_null()) return {std::nullopt, "'" + dotted + "' is present but empty"};
  if (!node->is_number()) return {std::nullopt, "'" + dotted + "' is not numeric (" + kind_of(*node) + ")"};
  if (!core::finite_number(*node)) return {std::nullopt, "'" + dotted + "' is not a finite number"};
  return {node->get<double>(), ""};
}

}  // namespace

const Json& DEFAULT_POLICY() {
  static const Json policy = {
      {"version", POLICY_VERSION},
      {"hitch", {{"abs_floor_ms", 50.0}, {"mad_k", 6.0}, {"regime_mult", 3.0}, {"min_frames", 30}}},
      {"sustained",
       {{"min_duration_s", 2.0}, {"min_frames", 30}, {"degrade_ratio", 1.25}, {"min_excursions", 3}}},
      {"resource_spike",
       {{"cpu_pct", 85.0},
        {"gpu_pct", 97.0},
        {"commit_pct", 90.0},
        {"hard_faults_per_s", 200.0},
        {"disk_queue", 8.0},
        {"min_duration_s", 1.0}}},
      {"thermal_power", {{"cpu_temp_c", 95.0}, {"gpu_temp_c", 90.0}, {"min_duration_s", 2.0}}},
      {"loading", {{"present_gap_ms", 500.0}, {"min_gap_count", 2}}},
      {"merge_gap_s", 2.0},
      {"cooldown_s", 10.0},
  };
  return policy;
}

// The merge is one level deep: overriding hitch with an object that holds only mad_k keeps the
// section's other keys. Unknown keys are copied in, and values are not checked here; setting()
// does that when it reads them.
Json policy(const Json& overrides) {
  Json out = DEFAULT_POLICY();
  if (!overrides.is_object()) return out;
  for (const auto& [key, value] : overrides.items()) {
    const auto it = out.find(key);
    if (it != out.end() && it->is_object() && value.is_object()) {
      for (const auto& [k, v] : value.items()) (*it)[k] = v;
    } else {
      out[key] = value;
    }
  }
  return out;
}

void to_json(Json& j, const PerformanceEpisode& e) {
  j = Json{{"schema", e.schema},
           {"policy_version", e.policy_version},
           {"type", e.type},
           {"observations", e.observations},
           {"frames_involved", e.frames_involved},
           {"start_qpc_ms", e.start_qpc_ms},
           {"end_qpc_ms", e.end_qpc_ms},
           {"duration_s", e.duration_s},
           {"severity", e.severity},
           {"eligible_for_profile", e.eligible_for_profile},
           {"detail", e.detail}};
  if (e.type == USER_MARKER) j["requires_artifact"] = e.requires_artifact;
}

void to_json(Json& j, const HitchThresholds& t) {
  j = Json::object();
  const auto put = [&](const char* key, const std::optional<double>& v) {
    if (v) j[key] = *v;
  };
  put("abs_floor_ms", t.abs_floor_ms);
  put("median_ms", t.median_ms);
  put("mad_ms", t.mad_ms);
  put("mad_threshold_ms", t.mad_threshold_ms);
  put("regime_threshold_ms", t.regime_threshold_ms);
  j["frames"] = t.frames;
  j["signals_used"] = t.signals_used;
  if (t.reason) j["reason"] = *t.reason;
  j["threshold_ms"] = t.threshold_ms;
}

// A report without usable frames has neither thresholds nor timeline and gives a reason instead,
// so those keys are left out, not written as null.
void to_json(Json& j, const FrameEventReport& r) {
  j = Json{{"episodes", r.episodes}};
  if (r.thresholds) j["thresholds"] = *r.thresholds;
  j["frames"] = r.frames;
  if (r.timeline) j["timeline"] = *r.timeline;
  j["policy_version"] = r.policy_version;
  if (r.reason) j["reason"] = *r.reason;
}

void to_json(Json& j, const SystemEventReport& r) {
  j = Json{{"episodes", r.episodes},
           {"samples", r.samples},
           {"unavailable_metrics", r.unavailable_metrics},
           {"unavailable_reasons", r.unavailable_reasons},
           {"policy_version", r.policy_version}};
}

void to_json(Json& j, const EpisodeSummary& s) {
  j = Json{{"schema", s.schema},
           {"policy_version", s.policy_version},
           {"total_episodes", s.total_episodes},
           {"observations", s.observations},
           {"frames_involved", s.frames_involved},
           {"by_type", s.by_type},
           {"profile_eligible", s.profile_eligible},
           {"excluded_types", s.excluded_types}};
}

std::vector<std::string> metric_paths(const std::string& metric) {
  const Accessor* a = accessor(metric);
  return a ? a->paths : std::vector<std::string>{};
}

std::optional<double> metric_value(const Json& sample, const std::string& metric) {
  const Accessor* a = accessor(metric);
  if (!a) return std::nullopt;
  // Whatever stops one path, an unavailable sensor included, the next is still tried: a null
  // gpu.usage_3d_pct beside a gpu_pct of 40 gives 40.
  for (const std::string& path : a->paths)
    if (const Walked w = walk(sample, path); w.value) return w.value;
  return std::nullopt;
}

Json extract_metrics(const Json& sample) {
  Json out = Json::object();
  for (const char* metric : SYSTEM_METRICS) {
    const std::optional<double> v = metric_value(sample, metric);
    out[metric] = v ? Json(*v) : Json();
  }
  return out;
}

// Joins the reason of each path in table order. For gpu_pct and an empty sample object the text is
// "gpu.usage_3d_pct: no 'gpu.usage_3d_pct' in the sample; gpu_pct: no 'gpu_pct' in the sample".
std::string metric_absence_reason(const Json& sample, const std::string& metric) {
  const Accessor* a = accessor(metric);
  if (!a) return "'" + metric + "' is not a known system metric";
  std::string out;
  for (const std::string& path : a->paths) {
    const Walked w = walk(sample, path);
    if (w.value) return "";
    out += (out.empty() ? "" : "; ") + path + ": " + w.reason;
  }
  return out;
}

namespace {

// A regime baseline counts when present, finite and not zero.
std::optional<double> counted_regime(std::optional<double> baseline_ms) {
  // Zero is turned away because detect_frame_events() divides by the baseline to get a sustained
  // episode's severity.
  if (baseline_ms && std::isfinite(*baseline_ms) && *baseline_ms != 0) return baseline_ms;
  return std::nullopt;
}

// The thresholds and the unrounded series median they used (when there were
// enough frames for it).
std::pair<HitchThresholds, std::optional<double>> thresholds_and_median(
    std::span<const double> frametimes, const Json& policy, std::optional<double> regime_baseline_ms) {
  std::optional<double> raw_median;
  std::vector<double> times;
  for (double v : frametimes)
    if (usable(v)) times.push_back(v);
  HitchThresholds t;
  t.frames = static_cast<int>(times.size());
  t.abs_floor_ms = setting(policy, "hitch", "abs_floor_ms");
  t.signals_used.push_back("abs_floor");
  t.threshold_ms = *t.abs_floor_ms;
  const int min_frames = static_cast<int>(setting(policy, "hitch", "min_frames"));
  // The test against zero matters when min_frames is overridden to 0: an empty series has no
  // median to offer.
  if (t.frames >= min_frames && t.frames > 0) {
    const double median = median_of(times);
    raw_median = median;
    std::vector<double> deviations;
    deviations.reserve(times.size());
    for (double v : times) deviations.push_back(std::fabs(v - median));
    // A few extreme frames hardly move the median absolute deviation, so the stalls being looked
    // for do not lift their own limit much.
    const double mad = median_of(std::move(deviations));
    t.median_ms = r3(median);
    t.mad_ms = r3(mad);
    t.mad_threshold_ms = r3(median + setting(policy, "hitch", "mad_k") * mad);
    t.signals_used.push_back("median_mad");
    // A signal can only raise the limit. With the default policy a median of 16.7 and a deviation
    // of 0.5 give 19.7, so the floor of 50 stands; 45 and 2 give 57, which replaces it. In a
    // perfectly even series the deviation is 0 and the floor keeps tiny wobbles from counting.
    t.threshold_ms = std::max(t.threshold_ms, *t.mad_threshold_ms);
  } else {
    t.reason = "only " + std::to_string(t.frames) + " frames; median/MAD needs " +
               std::to_string(min_frames) + " - absolute floor only";
  }
  // This signal does not depend on the frame count, so it can raise the limit of a short series
  // too: a baseline of 20 gives 60 by default.
  if (const std::optional<double> regime = counted_regime(regime_baseline_ms)) {
    t.regime_threshold_ms = r3(*regime * setting(policy, "hitch", "regime_mult"));
    t.signals_used.push_back("regime");
    t.threshold_ms = std::max(t.threshold_ms, *t.regime_threshold_ms);
  }
  return {t, raw_median};
}

}  // namespace

HitchThresholds frame_thresholds(std::span<const double> frametimes, const Json& policy,
                                 std::optional<double> regime_baseline_ms) {
  return thresholds_and_median(frametimes, policy, regime_baseline_ms).first;
}

FrameEventReport detect_frame_events(std::span<const FrameRecord> records, const Json& policy,
                                     std::optional<double> regime_baseline_ms) {
  FrameEventReport report;
  std::vector<double> ft;
  // ft and qpc stay in step, index for index. Dropped frames leave no hole, so neighbours below
  // are neighbours among the kept frames.
  std::vector<std::optional<double>> qpc;
  for (const FrameRecord& r : records) {
    const std::optional<double> v = r.real(FrameKey::frametime_ms);
    if (!v || !usable(*v)) continue;
    ft.push_back(*v);
    std::optional<double> q = r.real(FrameKey::qpc_ms);
    qpc.push_back(q && std::isfinite(*q) ? q : std::nullopt);
  }
  if (ft.empty()) {
    report.reason = "no usable frames";
    return report;
  }
  const std::size_t n = ft.size();
  // Named members, not a structured binding: the lambdas below use them.
  const auto thresholds = thresholds_and_median(ft, policy, regime_baseline_ms);
  const HitchThresholds& th = thresholds.first;
  const std::optional<double>& series_median = thresholds.second;
  // The rounded figure is used, so frames are judged by the same number the report shows.
  const double limit = th.threshold_ms;

  // One missing stamp moves the whole series to the relative timeline, since mixing two origins
  // would make the gaps between frames meaningless.
  const bool on_qpc = std::all_of(qpc.begin(), qpc.end(), [](const auto& q) { return q.has_value(); });
  const std::string timeline = on_qpc ? "qpc" : "relative";
  std::vector<double> at(n);
  double running = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // A relative position is the sum of the earlier frame times: frames of 10, 20 and 30 start at
    // 0, 10 and 30.
    at[i] = on_qpc ? *qpc[i] : running;
    running += ft[i];
  }

  const double merge_gap_ms = setting(policy, nullptr, "merge_gap_s") * 1000.0;
  const double cooldown_ms = setting(policy, nullptr, "cooldown_s") * 1000.0;

  // Hitches: triggers grouped while close, groups merged into the last
  // episode while its cool-down lasts.
  std::vector<PerformanceEpisode> hitches;
  std::optional<double> last_end;
  const auto close_group = [&](double start, double end, double worst, int count) {
    // The cool-down runs from the end of the latest group, merged or not, so a chain of close
    // groups can keep extending one episode. With the default 10 s and a group ending at 5000, one
    // starting at 14000 merges and one starting at 15000 opens a new episode.
    if (!hitches.empty() && last_end && start - *last_end < cooldown_ms) {
      PerformanceEpisode& e = hitches.back();
      e.end_qpc_ms = end;
      // The duration now covers the quiet time between the groups as well, while frames_involved
      // counts only the triggers and observations stays 1.
      e.duration_s = r4(std::max(0.0, end - e.start_qpc_ms) / 1000.0);
      e.frames_involved += count;
      e.severity = r3(std::max(e.severity, worst / limit));
      e.detail["merged_by_cooldown"] = e.detail.value("merged_by_cooldown", 0) + 1;
    } else {
      hitches.push_back(episode(HITCH, start, end, count, worst / limit,
                                Json{{"worst_frametime_ms", r3(worst)},
                                     {"threshold_ms", r3(limit)},
                                     {"signals_used", th.signals_used},
                                     {"timeline", timeline}}));
    }
    last_end = end;
  };
  std::optional<double> g_start, g_end;
  double g_worst = 0;
  int g_count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!(ft[i] > limit)) continue;
    // The gap runs from the end of the last trigger to the start of this one. By default, after a
    // trigger that ends at 1100, one at 3100 still joins the group and one at 3101 starts another.
    if (g_start && at[i] - *g_end <= merge_gap_ms) {
      g_end = at[i] + ft[i];
      g_worst = std::max(g_worst, ft[i]);
      ++g_count;
      continue;
    }
    if (g_start) close_group(*g_start, *g_end, g_worst, g_count);
    g_start = at[i];
    g_end = at[i] + ft[i];
    g_worst = ft[i];
    g_count = 1;
  }
  // The loop closes a group only when another begins, so the last one is still open here.
  if (g_start) close_group(*g_start, *g_end, g_worst, g_count);

  // Sustained degradation: runs of degraded frames against a baseline.
  std::vector<PerformanceEpisode> sustained;
  std::optional<double> baseline = counted_regime(regime_baseline_ms);
  // Without a regime baseline the series' own median serves, and that exists only when the series
  // reached hitch.min_frames. With neither, the sustained pass is skipped.
  if (!baseline) baseline = series_median;
  if (baseline && static_cast<double>(n) >= setting(policy, "sustained", "min_frames")) {
    const double ratio_limit = *baseline * setting(policy, "sustained", "degrade_ratio");
    const double min_duration_ms = setting(policy, "sustained", "min_duration_s") * 1000.0;
    const double min_excursions = setting(policy, "sustained", "min_excursions");
    std::vector<std::size_t> run;
    const auto close_run = [&] {
      if (run.empty()) return;
      const std::size_t first = run.front(), last = run.back();
      const double start = at[first], end = at[last] + ft[last];
      int excursions = 1;
      // Each break in the indices starts another excursion: 4, 5, 9, 10, 20 makes three.
      for (std::size_t k = 1; k < run.size(); ++k)
        if (run[k] != run[k - 1] + 1) ++excursions;
      // An unbroken slow stretch is one excursion however long it lasts, so under the default
      // minimum of 3 it yields no sustained episode.
      if (end - start >= min_duration_ms && excursions >= min_excursions) {
        std::vector<double> times;
        for (std::size_t i : run) times.push_back(ft[i]);
        const double median = median_of(times);
        sustained.push_back(
            episode(SUSTAINED, start, end, static_cast<int>(run.size()), median / *baseline,
                    Json{{"median_frametime_ms", r3(median)},
                         {"baseline_ms", r3(*baseline)},
                         {"excursions", excursions},
                         {"note", "median-based; a single maximum cannot create this type"}}));
      }
      run.clear();
    };
    for (std::size_t i = 0; i < n; ++i) {
      if (ft[i] > ratio_limit) {
        run.push_back(i);
      } else if (!run.empty() && at[i] - at[run.back()] > merge_gap_ms) {
        // A shorter recovery leaves the run open, which is how one run gathers several excursions.
        // The distance is taken between frame starts.
        close_run();
      }
    }
    close_run();
  }

  // Loading: long present gaps, marked apart from profile evidence.
  std::vector<PerformanceEpisode> loading;
  const double gap_ms = setting(policy, "loading", "present_gap_ms");
  std::vector<std::size_t> gaps;
  for (std::size_t i = 0; i < n; ++i)
    if (ft[i] >= gap_ms) gaps.push_back(i);
  // The empty test protects front() and back() below when min_gap_count is overridden to 0. By
  // default a single long gap makes no loading episode.
  if (!gaps.empty() && static_cast<double>(gaps.size()) >= setting(policy, "loading", "min_gap_count")) {
    double longest = 0;
    for (std::size_t i : gaps) longest = std::max(longest, ft[i]);
    // All gaps of the series go into one episode, from the first to the end of the last, however
    // far apart they lie. Severity follows the longest: gaps of 600 and 1500 against 500 give 3.0.
    loading.push_back(episode(LOADING, at[gaps.front()], at[gaps.back()] + ft[gaps.back()],
                              static_cast<int>(gaps.size()), gap_ms > 0 ? longest / gap_ms : 1.0,
                              Json{{"present_gaps", gaps.size()},
                                   {"note",
                                    "marked separately and excluded from profile creation by default — a "
                                    "loading screen and a storage stall look the same in the frame series "
                                    "alone"}}));
  }

  for (auto* list : {&hitches, &sustained, &loading})
    for (PerformanceEpisode& e : *list) report.episodes.push_back(std::move(e));
  // A stable sort keeps the order of the lists above for equal starts: hitch, then sustained, then
  // loading.
  std::stable_sort(report.episodes.begin(), report.episodes.end(),
                   [](const PerformanceEpisode& a, const PerformanceEpisode& b) {
                     return a.start_qpc_ms < b.start_qpc_ms;
                   });
  report.thresholds = th;
  report.frames = static_cast<int>(n);
  report.timeline = timeline;
  return report;
}

SystemEventReport detect_system_events(const Json& samples, const Json& policy) {
  // The metric name serves twice: to read the sample and as the key of the limit inside the policy
  // section.
  struct Watch {
    const char* metric;
    const char* section;
    const char* type;
    const char* label;
  };
  static const std::array<Watch, 7> WATCHES = {{
      {"cpu_pct", "resource_spike", RESOURCE_SPIKE, "CPU saturation"},
      {"gpu_pct", "resource_spike", RESOURCE_SPIKE, "GPU saturation"},
      {"commit_pct", "resource_spike", RESOURCE_SPIKE, "memory commit"},
      {"hard_faults_per_s", "resource_spike", RESOURCE_SPIKE, "hard page faults"},
      {"disk_queue", "resource_spike", RESOURCE_SPIKE, "disk queue"},
      {"cpu_temp_c", "thermal_power", THERMAL_POWER, "CPU temperature"},
      {"gpu_temp_c", "thermal_power", THERMAL_POWER, "GPU temperature"},
  }};
  static const Json NONE = Json::array();
  const Json& list = samples.is_array() ? samples : NONE;
  SystemEventReport report;
  report.samples = static_cast<int>(list.size());
  for (const Watch& w : WATCHES) {
    const double limit = setting(policy, w.section, w.metric);
    std::vector<std::pair<std::size_t, double>> run;
    bool supplied = false;
    const auto close_run = [&] {
      // One reading at the limit is not enough to report; a run needs two.
      if (run.size() >= 2) {
        double peak = run.front().second;
        for (const auto& r : run) peak = std::max(peak, r.second);
        report.episodes.push_back(episode(w.type, static_cast<double>(run.front().first),
                                          static_cast<double>(run.back().first), static_cast<int>(run.size()),
                                          limit != 0 ? peak / limit : 1.0,
                                          Json{{"metric", w.metric},
                                               {"label", w.label},
                                               {"peak", peak},
                                               {"limit", limit},
                                               {"samples", run.size()},
                                               {"note", "indices are sample positions, not QPC"}}));
      }
      run.clear();
    };
    for (std::size_t i = 0; i < list.size(); ++i) {
      const std::optional<double> v = metric_value(list[i], w.metric);
      // A missing reading neither extends nor ends a run: with a limit of 85, the readings 90,
      // none, 92 form one run of two.
      if (!v) continue;
      supplied = true;
      // Reaching the limit counts here, while a hitch has to exceed its limit.
      if (*v >= limit)
        run.emplace_back(i, *v);
      else
        close_run();
    }
    close_run();
    if (!supplied) report.unavailable_metrics.push_back(w.metric);
  }
  std::sort(report.unavailable_metrics.begin(), report.unavailable_metrics.end());
  // Metrics listed here could be read in no sample at all, so the last sample has a reason to give
  // and stands for the rest. The empty test comes first because back() needs an element.
  for (const std::string& m : report.unavailable_metrics)
    report.unavailable_reasons[m] =
        list.empty() ? std::string("no samples were taken") : metric_absence_reason(list.back(), m);
  return report;
}

// A marker is a point in time: start equals end, so its duration is 0, and it involves no frames.
// Without a time it is placed at 0, which then sorts before later episodes.
PerformanceEpisode user_marker(const std::optional<std::string>& label, std::optional<double> at_qpc_ms,
                               bool storage_enabled) {
  const double at = at_qpc_ms.value_or(0.0);
  Json detail = {
      {"label", label.value_or("user marker")}, {"always_pins", true}, {"storage_blocked", !storage_enabled}};
  if (!storage_enabled)
    detail["note"] = "storage is disabled — the marker pins in memory and is not persisted";
  PerformanceEpisode e = episode(USER_MARKER, at, at, 0, 1.0, std::move(detail));
  e.requires_artifact = true;
  return e;
}

// Built as a point in time like a user marker, with the same fallback to 0 when no time is given.
PerformanceEpisode profile_transition(const std::string& from_profile, const std::string& to_profile,
                                      std::optional<double> at_qpc_ms) {
  const double at = at_qpc_ms.value_or(0.0);
  return episode(PROFILE_TRANSITION, at, at, 0, 1.0, Json{{"from", from_profile}, {"to", to_profile}});
}

EpisodeSummary summarize(std::span<const PerformanceEpisode> episodes) {
  EpisodeSummary s;
  for (const PerformanceEpisode& e : episodes) {
    ++s.total_episodes;
    s.observations += e.observations;
    s.frames_involved += e.frames_involved;
    // The count starts from 0 on first sight, so a type that did not occur has no key.
    s.by_type[e.type] = s.by_type.value(e.type, 0) + 1;
    if (e.eligible_for_profile) ++s.profile_eligible;
  }
  // This is the fixed list of excluded types, whether or not the episodes contain them.
  for (const char* t : NON_PROFILE_TYPES) s.excluded_types.push_back(t);
  std::sort(s.excluded_types.begin(), s.excluded_types.end());
  return s;
}

}  // namespace tavrin::capture::performance_events
