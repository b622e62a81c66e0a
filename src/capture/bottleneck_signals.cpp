/*
 * Turns frame statistics, system samples and per-frame records into the flat signal map the
 * classifier reads, and records for each signal where it came from or why it is withheld. Frame
 * signals are copied or derived first, system signals are reduced to one chosen statistic, and
 * clock reduction is derived from the samples' clock and load streams. bottleneck_report() runs
 * this assembly, classifies the result, and only then moves the assembled parts into the final
 * report. Within the assembly, a reading that cannot be used becomes a withheld entry with a
 * reason instead of a guessed value.
 */
#include "capture/bottleneck_signals.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <vector>

#include "capture/clock_sag.h"
#include "capture/observer_common.h"
#include "capture/observer_summary.h"
#include "core/number_format.h"

namespace tavrin::capture::bottleneck_signals {

namespace {

using observer_common::is_number;
using observer_common::r;

// Where a system signal's reading sits in a sample, and the block that states
// why it is missing.
struct SystemSignal {
  std::string signal;
  // Keys to follow from the top of a sample down to the reading.
  std::vector<std::string> path;
  // Keys to an object whose "reason" string explains an absent reading; sample_reason() reads it.
  std::vector<std::string> reason_block;
};

std::vector<SystemSignal> system_signals() {
  std::vector<SystemSignal> out;
  // These readings sit at the top level of a sample under the signal's own name, while their
  // reasons sit under sys_counters. The four below need explicit paths because the classifier's
  // name differs from the sample's key.
  for (std::string_view s : SYSTEM_SIGNAL_FLAT)
    out.push_back({std::string(s), {std::string(s)}, {"sys_counters", std::string(s)}});
  out.push_back({"cpu_temp_c", {"temps", "cpu", "c"}, {"temps", "cpu"}});
  out.push_back({"gpu_temp_c", {"temps", "gpu", "c"}, {"temps", "gpu"}});
  out.push_back({"power_limit_pct", {"gpu_power_limit_pct"}, {"gpu_clocks"}});
  out.push_back({"perf_cap_reason_power", {"gpu_power_cap_pct"}, {"gpu_clocks"}});
  return out;
}

// Returns a pointer into the sample, so it is valid only while the sample lives. A null result
// means the path is absent; a JSON null at the end of the path comes back as a pointer to that
// null, so callers still check the type.
const Json* at_path(const Json& sample, const std::vector<std::string>& path) {
  const Json* at = &sample;
  for (const std::string& key : path) {
    // An intermediate block may be null or a plain value, in which case the path counts as absent.
    if (!at->is_object()) return nullptr;
    const auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

std::string joined(const std::vector<std::string>& path) {
  std::string out;
  for (const std::string& p : path) out += (out.empty() ? "" : ".") + p;
  return out;
}

// The chosen statistic of sorted readings, by the observer's own index rule
// for the 95th percentile.
double statistic(const std::vector<double>& sorted, std::string_view stat) {
  // The readings must be sorted and not empty: back() and the indexing below have no meaning for
  // zero readings.
  const std::size_t n = sorted.size();
  if (stat == "max") return sorted.back();
  // Integer arithmetic picks an actual reading without interpolating: 40 readings give index 38,
  // the second largest, and 10 give index 9, the largest.
  if (stat == "p95") return sorted[std::min(n - 1, n * 95 / 100)];
  if (stat == "median") return n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2.0;
  // Any name not matched above ends up as the mean, which is why bottleneck_signals() checks the
  // name beforehand.
  double sum = 0;
  for (double v : sorted) sum += v;
  return sum / static_cast<double>(n);
}

std::string sample_reason(const std::vector<const Json*>& samples, const SystemSignal& s) {
  // Searches from the last sample backwards, so the reason nearest the end of the list wins. The
  // two fallbacks tell an empty window from samples that explained nothing.
  for (auto it = samples.rbegin(); it != samples.rend(); ++it) {
    const Json* block = at_path(**it, s.reason_block);
    if (!block || !block->is_object()) continue;
    const auto reason = block->find("reason");
    if (reason != block->end() && reason->is_string() && !reason->get_ref<const std::string&>().empty())
      return reason->get<std::string>();
  }
  if (samples.empty()) return "no system samples in this window";
  return "no sample in this window carried a '" + s.signal + "' reading, and none stated a reason";
}

// One clock stream to test for sag, with the load floor that is passed along with it.
struct SagStream {
  const char* device;
  const char* clock_key;
  double floor;
};
constexpr SagStream SAG_STREAMS[] = {
    {"cpu", "cpu_max_freq_pct", benchmark_observer::CPU_SAG_LOAD_FLOOR_PCT},
    {"gpu", "gpu_clock_mhz", benchmark_observer::GPU_SAG_LOAD_FLOOR_PCT},
};

// Gives null when there is no load reading. The contains() tests matter because operator[] on a
// const Json must not be used with an absent key.
Json load_reading(const Json& sample, std::string_view device) {
  if (device == "cpu") return sample.contains("cpu_pct") ? sample["cpu_pct"] : Json();
  const Json* gpu = at_path(sample, {"gpu"});
  // Only a boolean true counts as available; a missing flag defaults to false.
  if (!gpu || !gpu->is_object() || gpu->value("available", Json(false)) != Json(true)) return Json();
  return gpu->contains("usage_3d_pct") ? (*gpu)["usage_3d_pct"] : Json();
}

constexpr const char* CLOCK_REDUCTION_SOURCE =
    "sustained clock sag of the samples' cpu_max_freq_pct and gpu_clock_mhz streams";

}  // namespace

Derived derive_gpu_time_ms(std::span<const FrameRecord> frames) {
  // The three fields are value, source and reason. Either the first two are set or only the last,
  // and callers dereference them on that basis.
  if (!DERIVE_GPU_TIME_MS) return {std::nullopt, std::nullopt, "gpu_time_ms is not derived"};
  double sum = 0;
  int n = 0;
  for (const FrameRecord& f : frames)
    if (const auto v = f.real(FrameKey::gpu_time_ms); v && std::isfinite(*v)) {
      sum += *v;
      ++n;
    }
  // Frames without a finite reading are not counted, so a long window can still fall short of the
  // minimum.
  if (n < MIN_BOTTLENECK_FRAMES)
    return {std::nullopt, std::nullopt,
            "only " + std::to_string(n) + " frames carried an MsGPUTime reading; presentmon requires " +
                std::to_string(MIN_BOTTLENECK_FRAMES) + " before aggregating a per-frame column"};
  return {r(sum / n, 2), "mean of " + std::to_string(n) + " frames' gpu_time_ms (MsGPUTime)", std::nullopt};
}

Derived derive_clock_reduction_pct(const Json& samples) {
  std::vector<std::string> reasons;
  Derived best;
  const Json empty = Json::array();
  const Json& list = samples.is_array() ? samples : empty;
  // Each stream is tried separately and the larger sag is kept. A stream that fails only adds a
  // reason, which is dropped if the other one succeeds.
  for (const SagStream& s : SAG_STREAMS) {
    Json points = Json::array();
    Json load = Json::array();
    bool any = false;
    for (const Json& sample : list) {
      if (!sample.is_object()) continue;
      // Absent values become null instead of being skipped, so points and load both get one entry
      // per sample and stay aligned.
      const Json t = sample.contains("t") ? sample["t"] : Json();
      const Json v = sample.contains(s.clock_key) ? sample[s.clock_key] : Json();
      any = any || is_number(v);
      points.push_back(Json::array({t, v}));
      load.push_back(Json::array({t, load_reading(sample, s.device)}));
    }
    // With no numeric clock reading at all, sag() is not called and the reason names the missing
    // key.
    if (!any) {
      reasons.push_back(std::string(s.device) + ": no '" + s.clock_key + "' readings in the window");
      continue;
    }
    clock_sag::SagOptions o;
    o.load = std::move(load);
    o.load_floor = s.floor;
    const clock_sag::ClockSagResult got = clock_sag::sag(points, o);
    if (got.available && got.sag_pct) {
      // The comparison is strict, so on equal sags the CPU, which comes first in SAG_STREAMS,
      // stays the source.
      if (!best.value || *got.sag_pct > *best.value) {
        best.value = *got.sag_pct;
        best.source = std::string(s.device) + " " + s.clock_key + ": " + std::to_string(got.n_head) +
                      " head / " + std::to_string(got.n_tail) + " tail points over " +
                      core::number_format::fixed(got.window_s.value_or(0), 1) + " s at a load floor of " +
                      core::number_format::fixed(s.floor, 1) + "%";
      }
    } else {
      // Put at the front so that a failed sag test is read before a stream that merely had no
      // readings. If both tests fail, the GPU's reason comes first.
      reasons.insert(reasons.begin(), std::string(s.device) + ": " + got.reason.value_or("no sag"));
    }
  }
  if (best.value) return best;
  std::string text = "no sustained clock sag could be derived: ";
  for (std::size_t i = 0; i < reasons.size(); ++i) text += (i ? "; " : "") + reasons[i];
  return {std::nullopt, std::nullopt, text};
}

Json bottleneck_signals(const Json& frame_metrics, const Json& system_samples,
                        std::span<const FrameRecord> frames, std::string_view stat, bool frames_permitted,
                        const std::optional<std::string>& frames_reason) {
  // Rejected before any work, because statistic() would quietly return the mean for a misspelt
  // name.
  if (std::find(STATS.begin(), STATS.end(), stat) == STATS.end())
    throw std::invalid_argument("unknown statistic '" + std::string(stat) +
                                "'; allowed: mean, median, p95, max");
  const Json metrics = frame_metrics.is_object() ? frame_metrics : Json::object();
  // Points into the caller's array to avoid copies. Entries that are not objects are left out here
  // and from the reported sample count.
  std::vector<const Json*> samples;
  if (system_samples.is_array())
    for (const Json& s : system_samples)
      if (s.is_object()) samples.push_back(&s);

  Json signals = Json::object();
  Json provenance = Json::object();
  Json withheld = Json::object();
  // Each withheld signal is written to both maps. The reason must be copied out before the entry
  // is moved, and the entry must carry one.
  const auto withhold = [&](std::string_view name, Json entry) {
    withheld[std::string(name)] = entry["reason"];
    provenance[std::string(name)] = std::move(entry);
  };

  // Without permission neither the metrics nor the frame records are read for signals; each frame
  // signal gets the same reason. The report still states how many frames were passed in.
  if (!frames_permitted) {
    const std::string reason = frames_reason.value_or(NOT_PERMITTED);
    for (std::string_view name : FRAME_SIGNALS)
      withhold(name, Json{{"source", "frames"}, {"available", false}, {"reason", reason}});
  } else {
    // These values are already aggregated, so they are copied unchanged and `stat` does not apply
    // to them.
    for (const auto& [name, key] : FRAME_SIGNAL_SOURCES) {
      const auto it = metrics.find(key);
      // The type test comes first because get<double>() throws on text or null.
      if (it != metrics.end() && is_number(*it) && std::isfinite(it->get<double>())) {
        signals[std::string(name)] = *it;
        provenance[std::string(name)] = Json{{"source", key}, {"available", true}, {"value", *it}};
        continue;
      }
      std::string reason = "the frame statistics produced no '" + std::string(key) + "' value in this window";
      if (metrics.empty()) reason += NO_FRAME_METRICS_SUFFIX;
      withhold(name, Json{{"source", key}, {"available", false}, {"reason", reason}});
    }
    const Derived gpu = derive_gpu_time_ms(frames);
    if (gpu.value) {
      signals["gpu_time_ms"] = *gpu.value;
      provenance["gpu_time_ms"] = Json{{"source", *gpu.source}, {"available", true}, {"value", *gpu.value}};
    } else {
      withhold(
          "gpu_time_ms",
          Json{{"source", "frames' gpu_time_ms (MsGPUTime)"}, {"available", false}, {"reason", *gpu.reason}});
    }
  }

  for (const SystemSignal& s : system_signals()) {
    // Non-finite readings are dropped here; a NaN would also break the ordering that std::sort
    // relies on.
    std::vector<double> readings;
    for (const Json* sample : samples)
      if (const Json* v = at_path(*sample, s.path); v && is_number(*v) && std::isfinite(v->get<double>()))
        readings.push_back(v->get<double>());
    const std::string source = "observer sample '" + joined(s.path) + "'";
    if (readings.empty()) {
      withhold(
          s.signal,
          Json{{"source", source}, {"available", false}, {"reason", sample_reason(samples, s)}, {"n", 0}});
      continue;
    }
    std::sort(readings.begin(), readings.end());
    const double value = statistic(readings, stat);
    signals[s.signal] = value;
    // All four statistics are recorded beside the chosen one, so a reader can see how much the
    // choice of `stat` mattered.
    provenance[s.signal] = Json{{"source", source},
                                {"available", true},
                                {"mean", statistic(readings, "mean")},
                                {"median", statistic(readings, "median")},
                                {"p95", statistic(readings, "p95")},
                                {"max", readings.back()},
                                {"n", readings.size()},
                                {"stat", std::string(stat)},
                                {"value", value}};
  }

  Json sample_list = Json::array();
  for (const Json* s : samples) sample_list.push_back(*s);
  Derived sag;
  // A failure in this derivation becomes the reason for one withheld signal, so the signals
  // gathered above are not lost.
  try {
    sag = derive_clock_reduction_pct(sample_list);
  } catch (const std::exception& e) {
    sag = {std::nullopt, std::nullopt,
           "derivation failed: " + observer_common::type_name(typeid(e)) + ": " + e.what()};
  }
  if (sag.value) {
    signals["clock_reduction_pct"] = *sag.value;
    provenance["clock_reduction_pct"] =
        Json{{"source", *sag.source}, {"available", true}, {"value", *sag.value}, {"n", samples.size()}};
  } else {
    withhold("clock_reduction_pct", Json{{"source", CLOCK_REDUCTION_SOURCE},
                                         {"available", false},
                                         {"reason", *sag.reason},
                                         {"n", samples.size()}});
  }

  // These names are withheld on each call with a fixed reason and a null source, so their absence
  // from the signal map is explained in the output.
  for (const auto& [name, reason] : NO_PRODUCER_SIGNALS)
    withhold(name, Json{{"source", nullptr}, {"available", false}, {"reason", reason}});

  return Json{{"schema", SIGNALS_SCHEMA},
              {"stat", std::string(stat)},
              {"signals", std::move(signals)},
              {"provenance", std::move(provenance)},
              {"withheld", std::move(withheld)},
              {"system_samples", samples.size()},
              {"frames", frames.size()},
              {"frames_permitted", frames_permitted},
              {"frames_reason", frames_permitted ? Json() : Json(frames_reason.value_or(NOT_PERMITTED))}};
}

Json reachable_classes(const bottleneck_classifier::BottleneckClassification& classification) {
  Json out = Json::object();
  for (const bottleneck_classifier::RankedClass& c : classification.ranked) {
    // This is the best score the present signals allow. At most the covered share of tests can
    // pass, and the score multiplies that share by coverage again, hence the square. Two of three
    // signals give about 0.4445, below the 0.6 minimum, so the class is not reachable.
    // Contraindications do not lower this figure; they are only counted beside it.
    const double ceiling = r(std::min(1.0, c.coverage * c.coverage), 4);
    out[c.name] = Json{{"coverage", c.coverage},
                       {"score_ceiling", ceiling},
                       {"reachable", ceiling >= bottleneck_classifier::MIN_PRIMARY_CONFIDENCE},
                       {"score", c.score},
                       {"blocked_by", c.missing_signals},
                       {"contraindications", c.contraindications.size()}};
  }
  return out;
}

// An unknown statistic in the window makes bottleneck_signals() throw, and the exception passes
// through to the caller.
Json bottleneck_report(const ReportWindow& w) {
  const Json adapters = w.adapters.is_object() ? w.adapters : Json::object();
  Json assembled =
      bottleneck_signals(w.frame_metrics, w.samples, w.frames, w.stat, w.frames_permitted, w.frames_reason);
  // Must run before the return statement below, which moves the signals out of `assembled`.
  const bottleneck_classifier::BottleneckClassification classification =
      bottleneck_classifier::classify(assembled["signals"], adapters);
  // Stays an empty array when frames are permitted, even if single frame signals were withheld for
  // lack of data.
  Json suppressed = Json::array();
  if (!w.frames_permitted)
    for (std::string_view name : FRAME_SIGNALS) suppressed.push_back(name);
  Json classified;
  bottleneck_classifier::to_json(classified, classification);
  // claims_verified_improvement is written as false whatever w.validation contains, and
  // diagnose_only simply restates the mode as a flag.
  return Json{{"schema", SIGNALS_SCHEMA},
              {"classifier_schema", classification.schema},
              {"mode", w.mode},
              {"diagnose_only", w.mode == "diagnose_only"},
              {"window", w.window},
              {"stat", assembled["stat"]},
              {"adapters", adapters},
              {"signals", std::move(assembled["signals"])},
              {"provenance", std::move(assembled["provenance"])},
              {"withheld", std::move(assembled["withheld"])},
              {"system_samples", assembled["system_samples"]},
              {"frames", assembled["frames"]},
              {"frames_reason", assembled["frames_reason"]},
              {"frames_permitted", w.frames_permitted},
              {"frame_signals_suppressed", std::move(suppressed)},
              {"classification", std::move(classified)},
              {"reachable_classes", reachable_classes(classification)},
              {"validation", w.validation},
              {"claims_verified_improvement", false}};
}

}  // namespace tavrin::capture::bottleneck_signals
