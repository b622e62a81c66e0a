// Benchmark validation: one verification set classified per abnormal metric.
// A single maximum never makes a finding consistent, a discarded outlier
// leaves the central estimate only, attribution goes no further than the
// observations do, and no output carries a gain: reruns are diagnosis only.
#include <algorithm>
#include <cmath>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "capture/benchmark_validation.h"
#include "core/json_values.h"
#include "core/number_format.h"
#include "core/text.h"

namespace tavrin::capture::benchmark_validation {

namespace {

using core::finite_number;
using core::number_format::round_half_even;
using detail::member;
using detail::number_text;
using detail::text_of;

// This share of the cross-run median and kAbsoluteMateriality of the threshold feed the outlier
// floor, and the larger one wins: a median of 40 against a threshold of 30 gives max(4.0, 1.5) =
// 4.0. The threshold part keeps the floor above zero when the median is 0.
constexpr double kRelativeMateriality = 0.1;
constexpr double kAbsoluteMateriality = 0.05;
constexpr double kDominantShare = 40.0;
constexpr double kDominantLead = 2.0;
constexpr const char* kDiscardNote =
    "excluded from the central estimate only - the raw run remains in session history untouched";

// Executable names compared trimmed and without regard to (ASCII) case.
std::string folded_name(std::string_view name) { return core::text::lower(core::text::trim_view(name)); }

// Takes a copy because sorting would otherwise disturb the caller's run order, and
// median_of_sorted needs ascending input. Both callers pass at least one value.
double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return detail::median_of_sorted(values);
}

std::string count_text(std::size_t n) { return std::to_string(n); }

Json index_list(const std::vector<std::size_t>& indices) {
  Json list = Json::array();
  for (std::size_t i : indices) list.push_back(i);
  return list;
}

// The run's dominant CPU consumer: the observer's first top process, with a
// mean CPU share of at least 40 % and at least twice the second's, never an
// application the exclusion report subtracted (the issue may have been judged
// on data without its share). An executable's name, never a pid; no
// re-ranking of the other consumers is tried.
std::string dominant_cpu_consumer(const Json& run) {
  const Json& observer = member(run, "observer");
  // member answers null for an absent key or a non-object, so a run without observer data falls
  // through to the array check below and yields an empty name.
  const Json& top = member(observer, "top_processes");
  if (!top.is_array() || top.empty() || !top[0].is_object()) return {};
  const Json& first = member(top[0], "cpu_pct_mean");
  if (!finite_number(first) || first.get<double>() < kDominantShare) return {};
  if (top.size() > 1) {
    const Json& second = member(top[1], "cpu_pct_mean");
    // The lead is tested only against a finite second share, so a second entry without one does
    // not block the first. A first share of 50 against 30 fails (50 < 60), while 50 against 25
    // passes.
    if (finite_number(second) && first.get<double>() < kDominantLead * second.get<double>()) return {};
  }
  std::string name = text_of(member(top[0], "name"));
  if (name.empty()) return {};
  const Json& excluded = member(member(observer, "exclusions"), "resource_excluded");
  if (excluded.is_array()) {
    const std::string mine = folded_name(name);
    for (const Json& e : excluded)
      if (e.is_string() && folded_name(e.get<std::string>()) == mine) return {};
  }
  // The name keeps its recorded spelling. Folding serves the exclusion comparison only, while
  // attribution_of compares names exactly across runs.
  return name;
}

// The pinned [pid, create_time] of a run: exactly two finite numbers.
std::optional<std::pair<double, double>> pinned_identity(const Json& run) {
  const Json& id = member(run, "process_identity");
  if (!id.is_array() || id.size() != 2 || !finite_number(id[0]) || !finite_number(id[1])) return std::nullopt;
  return std::pair{id[0].get<double>(), id[1].get<double>()};
}

// Working state of one metric over the whole set. `values` and `extracted` hold one entry per run,
// so an index into either is the run's position. Each run lands in exactly one of failed, missing
// or measured; crossed is a subset of measured, and abnormal a subset of crossed.
struct RowRuns {
  Json values = Json::array();
  std::vector<std::optional<Extracted>> extracted;
  std::vector<std::size_t> failed, measured, missing, crossed, abnormal;
  std::vector<std::string> gate_texts;
  Json gate_contamination = Json::array();
};

// Names a stage or a process only when all abnormal runs agree on it, and drops the field
// otherwise. Dereferencing extracted[i] relies on abnormal runs being measured runs, whose entry
// is filled.
Json attribution_of(const Json& runs, const Json& row, const RowRuns& r) {
  Json a = Json::object();
  const std::string device = text_of(member(row, "device"));
  if (!device.empty()) a["device"] = device;
  std::optional<std::string> stage;
  bool one_stage = true;
  for (std::size_t i : r.abnormal) {
    const std::string s = text_of(member(r.extracted[i]->attribution, "stage"));
    // The flag latches: once a run lacks a stage or differs from the one before it, later
    // agreement cannot restore it, although `stage` keeps moving to the latest text.
    if (s.empty() || (stage && *stage != s)) one_stage = false;
    stage = s;
  }
  if (one_stage && stage) a["stage"] = *stage;
  const bool top_cpu = member(row, "process_attribution") == "top_cpu";
  std::optional<std::string> process;
  bool one_process = true;
  for (std::size_t i : r.abnormal) {
    std::string p = text_of(member(r.extracted[i]->attribution, "process"));
    // The process recorded at extraction has priority. The observer's dominant consumer is a
    // fallback, tried only for rows marked top_cpu.
    if (p.empty() && top_cpu) p = dominant_cpu_consumer(runs[i]);
    if (p.empty() || (process && *process != p)) one_process = false;
    process = p;
  }
  if (one_process && process) {
    a["process"] = *process;
    // An aggregated observer summary cannot tell two processes of one name
    // apart, so an identity comes only from the runs' own pinned capture.
    // A found flag beside a plain pair: an optional pair here trips GCC's
    // flow warning in optimised builds.
    std::pair<double, double> identity{0.0, 0.0};
    bool found = false;
    bool same = true;
    for (std::size_t i : r.abnormal) {
      auto id = pinned_identity(runs[i]);
      // A pinned pair counts only if the run's own process is the agreed name, compared exactly,
      // and the pair equals that of the earlier abnormal runs. One abnormal run without a matching
      // pair withholds the identity altogether.
      if (text_of(member(runs[i], "process")) != *process || !id || (found && identity != *id)) {
        same = false;
        break;
      }
      identity = *id;
      found = true;
    }
    // The stored JSON is copied instead of the doubles used for comparing, so the numbers keep
    // their original type.
    if (same && found) a["pid_identity"] = member(runs[r.abnormal.front()], "process_identity");
  }
  return a;
}

// Turns one table row into an issue, or nothing. It first sorts the runs into measured, missing
// and failed, then asks the same-run gate about those that crossed, and finally classifies the set
// from the counts, the median and the outlier test.
std::optional<Json> evaluate_row(const Json& runs, const std::string& metric, const Json& row,
                                 const Json& table) {
  RowRuns r;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const Json& run = runs[i];
    // The empty slot is added before either early continue, and each of those paths also pushes a
    // null value. Without both, later indices would no longer match run positions.
    r.extracted.emplace_back();
    if (!run_ok(run)) {
      r.failed.push_back(i);
      r.values.push_back(nullptr);
      continue;
    }
    r.extracted[i] = extract(run, row);
    if (!r.extracted[i]) {
      r.missing.push_back(i);
      r.values.push_back(nullptr);
      continue;
    }
    r.measured.push_back(i);
    r.values.push_back(r.extracted[i]->value);
    if (crosses(r.extracted[i]->value, row)) r.crossed.push_back(i);
  }
  for (std::size_t i : r.crossed) {
    CompanionAnswer gate = companion_ok(runs[i], row, table);
    if (gate.passed) r.abnormal.push_back(i);
    // Several runs often give the same gate text, so each distinct text is kept once, in order of
    // first appearance. Texts of failed gates are kept too.
    if (!gate.text.empty() &&
        std::find(r.gate_texts.begin(), r.gate_texts.end(), gate.text) == r.gate_texts.end())
      r.gate_texts.push_back(gate.text);
    // Recorded whether or not the gate passed, with the run's index added to a copy of the answer.
    if (gate.contamination.is_object()) {
      Json entry = gate.contamination;
      entry["run"] = i;
      r.gate_contamination.push_back(std::move(entry));
    }
  }
  // A metric that never crossed, or crossed only without its same-run evidence, is no issue.
  if (r.abnormal.empty()) return std::nullopt;

  const std::size_t M = r.measured.size();
  const std::size_t A = r.abnormal.size();
  // Clean here means measured but not abnormal, so it includes runs that crossed the threshold
  // without their companion evidence. Failed and missing runs count on neither side.
  const std::size_t C = M - A;
  std::vector<double> measured_values;
  for (std::size_t i : r.measured) measured_values.push_back(r.values[i].get<double>());
  const double median = median_of(measured_values);
  // The median covers every measured value, including those whose gate failed, so it can cross
  // even where few runs count as abnormal.
  const bool median_crosses = crosses(Json(median), row);
  const Json& threshold = member(row, "threshold");
  double floor = 0;
  if (std::isfinite(median) && finite_number(threshold))
    floor = std::max(kRelativeMateriality * std::fabs(median),
                     kAbsoluteMateriality * std::fabs(threshold.get<double>()));
  // The list goes in with its nulls, so the reported outlier indices are run positions and can be
  // compared directly with r.abnormal.
  Json outliers = robust_outliers(r.values, floor);
  auto is_outlier = [&](std::size_t run) {
    const Json& list = outliers["outliers"];
    return std::find(list.begin(), list.end(), Json(run)) != list.end();
  };

  // The order of the tests matters, as the first match wins. For a threshold of 85 and values 40,
  // 41, 90, with the 90 passing its gate, A is 1 and C is 2. The median is 41, the floor 4.25 and
  // the MAD 1, so 90 scores about 33 against a cutoff of 3.5 and is a likely one-time spike.
  std::string classification;
  // Integer form of "at least two thirds", free of rounding: 2 of 3 passes (6 >= 6), while 2 of 4
  // fails (6 < 8) and falls to intermittent. One abnormal run is never consistent, whatever the
  // median.
  if (A >= 2 && 3 * A >= 2 * M && median_crosses)
    classification = "consistent";
  else if (A == 1 && C >= 2 && is_outlier(r.abnormal.front()))
    classification = "likely_one_time_spike";
  else if (A >= 2 || C >= 2 || (C >= 1 && r.failed.empty() && r.missing.empty()))
    classification = "intermittent";
  else
    classification = "insufficient_evidence";

  Json central = Json::object();
  Json discarded = Json::array();
  if (classification == "likely_one_time_spike") {
    const std::size_t spike = r.abnormal.front();
    std::vector<double> rest;
    // At least two clean runs are guaranteed here, so the remaining list is not empty. In the 40,
    // 41, 90 case the central value becomes 40.5.
    for (std::size_t i : r.measured)
      if (i != spike) rest.push_back(r.values[i].get<double>());
    central["value"] = round_half_even(median_of(rest), 3);
    central["basis"] = "median_of_measured_runs_excluding_discarded";
    Json entry = Json::object();
    entry["run"] = spike;
    entry["value"] = r.values[spike];
    entry["note"] = kDiscardNote;
    discarded.push_back(std::move(entry));
  } else {
    central["value"] = round_half_even(median, 3);
    central["basis"] = "median_of_measured_runs";
  }

  // These figures still include a run discarded from the central estimate, so mean and max can
  // reflect the spike while central_estimate does not.
  Json stats = cross_run_stats(r.values).value_or(Json::object());
  stats["outlier_method"] = outliers["method"];
  stats["outlier_runs"] = outliers["outliers"];

  Json contamination = Json::array();
  // Covers all measured runs, not just the abnormal ones, because an adjusted value on a clean run
  // also shapes the median and the counts.
  for (std::size_t i : r.measured) {
    const Json& c = member(r.extracted[i]->attribution, "exclusion_contamination");
    if (!c.is_object()) continue;
    Json entry = c;
    entry["run"] = i;
    contamination.push_back(std::move(entry));
  }

  const std::string units = text_of(member(row, "units"));
  std::string label = text_of(member(row, "label"));
  if (label.empty()) label = metric;
  std::string reasoning =
      "'" + label + "' was " + (member(row, "direction") == "above" ? "at or above" : "at or below") +
      " the v" + std::to_string(THRESHOLDS_VERSION) + " threshold (" + number_text(threshold) + " " + units +
      ") in " + count_text(r.crossed.size()) + " of " + count_text(M) + " measured runs.";
  // Explains the gap between crossings and abnormal runs, for example 3 crossings of which only 2
  // had their evidence.
  if (r.crossed.size() != A)
    reasoning += " The same-run companion evidence this metric requires was present in " + count_text(A) +
                 " of those runs, so " + count_text(A) + " run(s) count as abnormal.";
  if (classification == "consistent") {
    reasoning += " The abnormal rate is at least two thirds and the cross-run median (" +
                 number_text(Json(round_half_even(median, 3))) + " " + units +
                 ") also crosses, so the problem reproduces consistently - this is not a one-off.";
  } else if (classification == "likely_one_time_spike") {
    reasoning += " Exactly one run was abnormal, " + count_text(C) +
                 " clean reruns disagree with it, and a robust outlier test (" + text_of(outliers["method"]) +
                 ") confirms the value is an outlier - most likely a one-time spike. It is excluded from the "
                 "central estimate only; the raw run remains in history untouched.";
  } else if (classification == "intermittent") {
    // With A at 1 this also covers two or more clean runs that fail the outlier test. Values 80,
    // 84, 86 against 85 have a median of 84 and a floor of 8.4, so 86 lies too close to be called
    // an outlier.
    reasoning +=
        A >= 2 ? " The abnormality repeats but does not meet the consistency rule, so it is classified "
                 "intermittent - real, but not steadily reproducible."
               : " Only one run was abnormal and the clean rerun(s) cannot support a robust outlier call - "
                 "classified intermittent rather than dismissed as a spike.";
  } else if (!r.failed.empty() || !r.missing.empty()) {
    reasoning +=
        " Verification evidence is incomplete (" + count_text(r.failed.size()) + " failed run(s), " +
        count_text(r.missing.size()) +
        " run(s) with the sensor missing) - not enough evidence to classify, so no conclusion is drawn.";
  } else {
    // Reached only when the set holds a single run: one clean rerun with nothing failed or missing
    // would already have made the result intermittent.
    reasoning +=
        " No verification reruns are available - not enough evidence to classify, so no conclusion is drawn.";
  }

  Json issue = Json::object();
  issue["metric"] = metric;
  issue["classification"] = classification;
  issue["threshold"] = threshold;
  issue["direction"] = member(row, "direction");
  issue["units"] = member(row, "units");
  issue["thresholds_version"] = THRESHOLDS_VERSION;
  // The whole row travels with the issue, so a reader sees the limits applied even when the caller
  // replaced the table.
  issue["threshold_spec"] = row;
  issue["values"] = r.values;
  issue["abnormal_runs"] = index_list(r.abnormal);
  issue["abnormal_count"] = A;
  issue["clean_count"] = C;
  issue["measured_count"] = M;
  issue["missing_runs"] = index_list(r.missing);
  issue["failed_runs"] = index_list(r.failed);
  // M cannot be zero, since an abnormal run is also a measured one. Two of three gives 0.667.
  issue["repeat_rate"] = round_half_even(static_cast<double>(A) / static_cast<double>(M), 3);
  issue["stats"] = std::move(stats);
  issue["central_estimate"] = std::move(central);
  issue["discarded_outliers"] = std::move(discarded);
  issue["reasoning"] = reasoning;
  // This and the following optional fields are left out when they have nothing to say, so readers
  // must test for the key.
  if (!r.gate_texts.empty()) issue["companion_evidence"] = r.gate_texts;
  if (!r.gate_contamination.empty()) issue["companion_exclusion_contamination"] = r.gate_contamination;
  if (!contamination.empty()) issue["exclusion_contamination"] = std::move(contamination);
  Json attribution = attribution_of(runs, row, r);
  if (!attribution.empty()) issue["attribution"] = std::move(attribution);
  return issue;
}

// `issues` is present but empty, so a reader can loop over it without checking `ok`. The run
// counts and the evidence note are absent.
Json failed_evaluation(std::string reason) {
  Json e = Json::object();
  e["ok"] = false;
  e["reason"] = std::move(reason);
  e["issues"] = Json::array();
  e["thresholds_version"] = THRESHOLDS_VERSION;
  return e;
}

}  // namespace

Json evaluate_runs(const Json& runs, const Json& thresholds) {
  if (!runs.is_array()) return failed_evaluation("runs_not_a_list");
  try {
    const Json& table = detail::table_in_use(thresholds);
    // Failed runs are listed apart from the rows, so they show up even when no metric yields an
    // issue.
    Json failed = Json::array();
    for (std::size_t i = 0; i < runs.size(); ++i)
      if (!run_ok(runs[i])) failed.push_back(i);
    Json issues = Json::array();
    Json metrics = Json::array();
    for (auto it = table.begin(); it != table.end(); ++it) {
      std::optional<Json> issue = evaluate_row(runs, it.key(), *it, table);
      if (!issue) continue;
      // Pushed together with the issue, which keeps abnormal_metrics and issues in the same order
      // and of equal length.
      metrics.push_back(it.key());
      issues.push_back(std::move(*issue));
    }
    Json e = Json::object();
    e["ok"] = true;
    e["thresholds_version"] = THRESHOLDS_VERSION;
    e["runs_total"] = runs.size();
    e["failed_runs"] = std::move(failed);
    e["issues"] = std::move(issues);
    e["abnormal_metrics"] = std::move(metrics);
    e["evidence_use"] = EVIDENCE_USE;
    e["note"] = EVALUATION_NOTE;
    return e;
  } catch (const std::exception& e) {
    // One throwing row abandons the whole evaluation: issues already collected are dropped and not
    // returned as a partial answer.
    detail::warn(std::string("benchmark_validation: evaluate_runs failed: ") + e.what());
    return failed_evaluation(std::string("internal_error: ") + e.what());
  }
}

}  // namespace tavrin::capture::benchmark_validation
