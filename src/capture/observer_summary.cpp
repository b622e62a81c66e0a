/*
 * Turns the observer's collected samples into one JSON summary. The samples are first grouped by
 * stage, and each group then gives metric statistics and clock sag, while the process ranking and
 * the sensor reasons are gathered over the whole run. Samples are read through lookups that yield
 * null for an absent block or key, so one missing sensor does not stop the rest. Process ranking
 * has to come before the exclusion report, which needs to know whether the ranking lost entries.
 * Clock sag and sampler failures become unavailable entries; other exceptions leave build_summary.
 */
#include "capture/observer_summary.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

#include "capture/clock_sag.h"
#include "capture/observer_common.h"
#include "core/number_format.h"
#include "observe/gpu_telemetry.h"
#include "observe/gpu_telemetry_sampler.h"

namespace tavrin::capture::benchmark_observer {

namespace {

using observer_common::is_number;
using observer_common::r;

// Where a stage metric's value sits in a sample: a block's key (taken only
// while the block is available) or a flat key.
struct StageMetric {
  // The key the statistics are written under. It need not be unique: two rows may share it, and
  // the later row with statistics wins.
  const char* name;
  const char* block;  // "temps.cpu" for a nested block; nullptr for a flat key
  const char* key;
};

// Row order matters where a name occurs twice, since stage_stats walks the table from top to
// bottom and assigns by name.
constexpr StageMetric STAGE_METRICS[] = {
    {"cpu_pct", nullptr, "cpu_pct"},
    {"gpu_3d_pct", "gpu", "usage_3d_pct"},
    {"mem_percent", "mem", "percent"},
    {"mem_available_mb", "mem", "available_mb"},
    {"disk_read_bytes", "disk", "read_bytes"},
    {"disk_write_bytes", "disk", "write_bytes"},
    {"disk_busy_ms", "disk", "busy_ms"},
    {"net_bytes_sent", "net", "bytes_sent"},
    {"net_bytes_recv", "net", "bytes_recv"},
    {"net_packets_sent", "net", "packets_sent"},
    {"net_packets_recv", "net", "packets_recv"},
    {"cpu_temp_c", "temps.cpu", "c"},
    {"gpu_temp_c", "temps.gpu", "c"},
    {"dpc_time_pct", nullptr, "dpc_time_pct"},
    {"interrupt_time_pct", nullptr, "interrupt_time_pct"},
    {"dpc_rate", nullptr, "dpc_rate"},
    {"dpcs_queued_per_s", nullptr, "dpcs_queued_per_s"},
    {"cpu_max_freq_pct", nullptr, "cpu_max_freq_pct"},
    {"cpu_perf_pct", nullptr, "cpu_perf_pct"},
    {"cpu_freq_mhz", nullptr, "cpu_freq_mhz"},
    {"cpu_perf_limit_pct", nullptr, "cpu_perf_limit_pct"},
    {"thermal_passive_limit_pct", nullptr, "thermal_passive_limit_pct"},
    {"thermal_throttle_reasons", nullptr, "thermal_throttle_reasons"},
    // The PDH figure (MiB) under the memory block's name: it replaces the
    // block's decimal MB whenever a sample of the stage has it.
    {"mem_available_mb", nullptr, "mem_available_mb"},
    {"standby_cache_mb", nullptr, "standby_cache_mb"},
    {"disk_read_latency_ms", nullptr, "disk_read_latency_ms"},
    {"gpu_clock_mhz", nullptr, "gpu_clock_mhz"},
    {"gpu_clock_pct_of_max", nullptr, "gpu_clock_pct_of_max"},
    {"gpu_power_limit_pct", nullptr, "gpu_power_limit_pct"},
    {"gpu_thermal_flag_pct", nullptr, "gpu_thermal_flag_pct"},
    {"gpu_power_cap_pct", nullptr, "gpu_power_cap_pct"},
};

// Pairs a device's clock reading with the load reading that qualifies it; clock_sag_of makes one
// output entry per row, keyed by device.
struct SagStream {
  const char* device;
  const char* clock_key;
  const char* load_block;  // nullptr: a flat key
  const char* load_key;
  // In the unit of the load metric, here percent.
  double floor;
};
constexpr SagStream CLOCK_SAG_STREAMS[] = {
    {"cpu", "cpu_max_freq_pct", nullptr, "cpu_pct", CPU_SAG_LOAD_FLOOR_PCT},
    {"gpu", "gpu_clock_mhz", "gpu", "usage_3d_pct", GPU_SAG_LOAD_FLOOR_PCT},
};

// Follows a dotted path one key at a time. For "temps.cpu" it steps into "temps", then "cpu". A
// missing key, a non-object on the way or a non-object at the end gives nullptr. The pointer
// refers into the sample and lives only as long as it does.
const Json* block_of(const Json& sample, std::string_view path) {
  const Json* at = &sample;
  while (!path.empty()) {
    const auto dot = path.find('.');
    const std::string part(path.substr(0, dot));
    if (!at->is_object()) return nullptr;
    const auto it = at->find(part);
    if (it == at->end()) return nullptr;
    at = &*it;
    // npos means the last part was just taken, so the path is emptied to end the loop; npos + 1
    // would wrap to 0 and repeat the same part for ever.
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  }
  return at->is_object() ? at : nullptr;
}

// Null stands for an absent block, an unavailable block and an absent key alike, so callers need
// no separate checks.
Json value_of(const Json& sample, const char* block, const char* key) {
  const Json* from = &sample;
  if (block) {
    from = block_of(sample, block);
    // A block without the "available" key counts as unavailable. A value there that is not a
    // boolean makes value() throw.
    if (!from || from->value("available", false) != true) return nullptr;
  }
  const auto it = from->find(key);
  return it == from->end() ? Json(nullptr) : *it;
}

Json stage_stats(const std::vector<const Json*>& group) {
  Json metrics = Json::object();
  for (const StageMetric& m : STAGE_METRICS) {
    std::vector<Json> values;
    values.reserve(group.size());
    // One entry per sample, nulls included, so the list handed to statistics is as long as the
    // group.
    for (const Json* s : group) values.push_back(value_of(*s, m.block, m.key));
    // A metric without statistics gets no key at all, and an earlier row's result under the same
    // name then stays in place.
    if (auto stats = statistics(values)) metrics[m.name] = std::move(*stats);
  }
  return metrics;
}

// The try block sits inside the loop, so a failure in one device's derivation leaves the other
// device's entry intact.
Json clock_sag_of(const std::vector<const Json*>& group) {
  Json out = Json::object();
  for (const SagStream& s : CLOCK_SAG_STREAMS) {
    try {
      Json points = Json::array();
      Json load = Json::array();
      for (const Json* x : group) {
        // at() throws when a sample has no "t"; the catch below turns that into an unavailable
        // entry instead of losing the summary.
        const Json t = x->at("t");
        // Clock and load points are pushed in pairs with the same time, and a missing reading
        // stays as null, so the two series keep equal length and order.
        points.push_back(Json::array({t, value_of(*x, nullptr, s.clock_key)}));
        load.push_back(Json::array({t, value_of(*x, s.load_block, s.load_key)}));
      }
      clock_sag::SagOptions o;
      o.load = std::move(load);
      o.load_floor = s.floor;
      Json entry = clock_sag::sag(points, o);
      entry["metric"] = s.clock_key;
      entry["load_metric"] = s.load_key;
      out[s.device] = std::move(entry);
    } catch (const std::exception& e) {
      out[s.device] = Json{{"available", false},
                           {"sag_pct", nullptr},
                           {"reason", std::string("clock sag derivation failed: ") + e.what()},
                           {"metric", s.clock_key}};
    }
  }
  return out;
}

// Collects reasons over the whole run. A sensor that failed once stays listed even if later
// samples have it available, and a sensor with several reasons shows the latest.
Json unavailable_of(const std::vector<std::shared_ptr<const Json>>& samples) {
  Json out = Json::object();
  static const std::pair<const char*, const char*> blocks[] = {{"gpu", "gpu"},
                                                               {"disk", "disk"},
                                                               {"net", "net"},
                                                               {"mem", "mem"},
                                                               {"sys_counters", "sys_counters"},
                                                               {"gpu_clocks", "gpu_clocks"},
                                                               {"temps.cpu", "cpu_temp"},
                                                               {"temps.gpu", "gpu_temp"}};
  for (const auto& s : samples) {
    for (const auto& [path, name] : blocks) {
      const Json* b = block_of(*s, path);
      if (!b) continue;
      const auto avail = b->find("available");
      const auto why = b->find("reason");
      // Only an explicit false with a non-empty text reason counts. The end() tests must precede
      // the dereferences they guard.
      if (avail == b->end() || *avail != false || why == b->end() || !why->is_string() ||
          why->get<std::string>().empty())
        continue;
      out[name] = *why;
    }
  }
  return out;
}

// Running totals for one process name across the run. Rows with the same name share an entry,
// whichever sample they come from.
struct TopEntry {
  std::string name;
  // Rises once per row, even when the row lacks some readings, so it can exceed the number of CPU
  // values.
  long long samples = 0;
  std::vector<double> cpu;
  std::optional<double> cpu_mean;  // rounded to 0.1, once every sample is in
  std::optional<double> rss_max;
  double read_total = 0;
  double write_total = 0;
};

// Writes whole numbers as JSON integers: 1536.0 becomes 1536, while 0.5 stays real. The bound lies
// below 2^53, where doubles still hold every integer exactly, and keeps the cast in range; NaN and
// infinities fail the test and pass through unchanged.
Json whole_or_real(double v) {
  if (std::abs(v) < 9e15 && v == std::floor(v)) return static_cast<std::int64_t>(v);
  return v;
}

Json top_processes_of(const std::vector<std::shared_ptr<const Json>>& samples, const ExclusionView& view,
                      int top_n, bool& reduced) {
  std::vector<TopEntry> entries;
  std::map<std::string, std::size_t> index;
  for (const auto& s : samples) {
    const auto rows = s->find("top_procs");
    if (rows == s->end() || !rows->is_array()) continue;
    for (const Json& row : *rows) {
      // A row without a text name throws, and nothing in this function catches it, so the whole
      // summary fails.
      const std::string name = row.at("name").get<std::string>();
      // The map holds positions rather than pointers because entries may reallocate as it grows. A
      // new name gets the position it is about to occupy.
      auto [it, fresh] = index.try_emplace(name, entries.size());
      if (fresh) {
        entries.emplace_back();
        entries.back().name = name;
      }
      TopEntry& e = entries[it->second];
      ++e.samples;
      if (const auto c = row.find("cpu_pct"); c != row.end() && is_number(*c))
        e.cpu.push_back(c->get<double>());
      // The first reading seeds the maximum, so an entry with no reading stays empty rather than
      // showing 0.
      if (const auto m = row.find("rss_mb"); m != row.end() && is_number(*m))
        e.rss_max = std::max(e.rss_max.value_or(m->get<double>()), m->get<double>());
      if (const auto b = row.find("read_bytes"); b != row.end() && is_number(*b))
        e.read_total += b->get<double>();
      if (const auto b = row.find("write_bytes"); b != row.end() && is_number(*b))
        e.write_total += b->get<double>();
    }
  }
  // Each mean once, not at every comparison of the sort.
  for (TopEntry& e : entries) {
    // Without a CPU reading the mean stays empty, which avoids dividing by zero: such an entry
    // sorts as 0.0 but is reported as null.
    if (e.cpu.empty()) continue;
    double sum = 0;
    for (double v : e.cpu) sum += v;
    e.cpu_mean = r(sum / static_cast<double>(e.cpu.size()), 1);
  }
  // Compares the rounded means, so 4.04 and 3.96 tie at 4.0; the stable sort keeps tied entries in
  // the order they were first seen.
  std::stable_sort(entries.begin(), entries.end(), [](const TopEntry& a, const TopEntry& b) {
    return a.cpu_mean.value_or(0.0) > b.cpu_mean.value_or(0.0);
  });
  reduced = false;
  // Exclusion comes before the cut to top_n, so the next processes in rank fill the places of
  // removed ones. The flag is set even if the removed entry ranked below the cut.
  if (!view.ignored.empty()) {
    const auto before = entries.size();
    std::erase_if(entries, [&](const TopEntry& e) { return view.ignored.contains(exclusion_key(e.name)); });
    reduced = entries.size() != before;
  }
  Json out = Json::array();
  for (const TopEntry& e : entries) {
    // A negative top_n is raised to 0 and gives an empty list; cast directly, it would become a
    // huge limit.
    if (out.size() >= static_cast<std::size_t>(std::max(top_n, 0))) break;
    const std::optional<double>& mean = e.cpu_mean;
    out.push_back(
        Json{{"name", e.name},
             {"samples", e.samples},
             {"cpu_pct_mean", mean ? Json(*mean) : Json(nullptr)},
             {"cpu_pct_max",
              e.cpu.empty() ? Json(nullptr) : Json(r(*std::max_element(e.cpu.begin(), e.cpu.end()), 1))},
             {"rss_mb_max", e.rss_max ? Json(*e.rss_max) : Json(nullptr)},
             {"read_bytes_total", whole_or_real(e.read_total)},
             {"write_bytes_total", whole_or_real(e.write_total)}});
  }
  return out;
}

// Starts from the sampler's own overhead object and writes the status fields over it, so a key of
// the same name from the sampler is replaced.
Json gpu_telemetry_of(const SummaryInput& in) {
  const Json status = in.gpu_status ? Json(*in.gpu_status) : Json(nullptr);
  if (!in.sampler) return Json{{"available", false}, {"reason", status}};
  try {
    Json out = in.sampler->overhead();
    // Assigning by key on an array or a plain value would throw, so anything but an object is
    // replaced by an empty one.
    if (!out.is_object()) out = Json::object();
    const auto declared = in.sampler->declared_cost_s();
    out["available"] = true;
    out["reason"] = nullptr;
    out["source"] = in.sampler->source();
    out["nvml_reason"] = in.nvml_reason ? Json(*in.nvml_reason) : Json(nullptr);
    out["governor_loop"] = observe::gpu_telemetry::GOVERNOR_LOOP;
    out["declared_cost_s"] = declared ? Json(*declared) : Json(nullptr);
    out["paused"] = in.sampler->paused();
    out["cost_note"] =
        declared
            ? "child-process CPU per call is the DECLARED figure (measured once on the dev box), not a "
              "per-run measurement; wall_s and cpu_s here are this process's own"
            : "in-process NVML reads: no child process; cpu_s is this process's measured thread CPU for them";
    // Overrides the available state set above, while the cost fields stay in the result. A worker
    // still alive after the stop counts as stalled, and that reason takes precedence over
    // gpu_status.
    if (in.sampler->stopped()) {
      const bool stalled = in.sampler->is_alive();
      out["available"] = false;
      out["stalled"] = stalled;
      out["reason"] = stalled ? Json(
                                    "GPU telemetry worker is still stopping (a driver query did not return); "
                                    "restart deferred")
                              : (in.gpu_status ? status : Json("GPU telemetry sampler stopped"));
    }
    return out;
  } catch (const std::exception& e) {
    return Json{{"available", false}, {"reason", std::string("sampler overhead unreadable: ") + e.what()}};
  }
}

}  // namespace

// The groups hold raw pointers into the samples, so the shared pointers passed in must outlive
// them. Tags A, B, A give two groups: A with the first and third sample, then B with the second.
StageGroups group_by_stage(const std::vector<std::shared_ptr<const Json>>& samples) {
  StageGroups groups;
  std::map<std::string, std::size_t> index;
  for (const auto& s : samples) {
    const auto tag = s->find("stage");
    std::string stage = tag != s->end() && tag->is_string() ? tag->get<std::string>() : std::string();
    // A tag that is not text also ends up here, and so shares the group with samples tagged
    // "unattributed" outright.
    if (stage.empty()) stage = kUnattributed;
    auto [it, fresh] = index.try_emplace(stage, groups.size());
    if (fresh) groups.emplace_back(stage, std::vector<const Json*>{});
    groups[it->second].second.push_back(s.get());
  }
  return groups;
}

Json build_summary(const SummaryInput& in) {
  const StageGroups groups = group_by_stage(in.samples);
  Json stages = Json::object();
  Json sag = Json::object();
  for (const auto& [stage, group] : groups) {
    stages[stage] = Json{{"samples", group.size()}, {"metrics", stage_stats(group)}};
    sag[stage] = clock_sag_of(group);
  }
  bool reduced = false;
  Json top = top_processes_of(in.samples, in.view, in.top_n, reduced);
  // The per-call average below divides this rounded figure: 1.23456 s gives 1234.56 ms, and over
  // 100 calls 12.346 ms.
  const double total_ms = r(in.total_s * 1000.0, 2);
  Json out = Json::object();
  // Truncated, not rounded: an interval of 0.0015 s is reported as 1 ms.
  out["interval_ms"] = static_cast<long long>(std::trunc(in.interval_s * 1000.0));
  out["samples_total"] = in.samples.size();
  out["stages"] = std::move(stages);
  out["clock_sag"] = std::move(sag);
  out["gpu_telemetry"] = gpu_telemetry_of(in);
  out["unavailable"] = unavailable_of(in.samples);
  out["top_processes"] = std::move(top);
  out["presentmon_windows"] = in.windows;
  out["overhead"] =
      Json{{"calls", in.calls},
           {"total_ms", total_ms},
           {"per_call_ms_avg", in.calls > 0 ? r(total_ms / static_cast<double>(in.calls), 3) : 0.0}};
  out["interpretation"] = Json{{"note", kInterpretationNote}, {"gpu_note", kInterpretationGpuNote}};
  // The key exists only while a policy is active, and exclusion_coverage_of relies on its presence
  // to tell whether a report was made.
  if (in.view.active) out["exclusions"] = exclusion_report(in.view, groups, reduced);
  return out;
}

Json exclusion_coverage_of(const std::optional<Json>& summary, bool policy_active) {
  // With no summary, policy_active is reported as false whatever the caller passed.
  if (!summary) return Json{{"available", false}, {"reason", "summary_failed"}, {"policy_active", false}};
  const auto report = summary->find("exclusions");
  // A missing report means either that no policy applied or that an expected report is absent;
  // only the caller's flag tells the two apart.
  if (report == summary->end())
    return Json{{"available", false},
                {"policy_active", policy_active},
                {"reason", policy_active ? "exclusion_report_missing" : "no_exclusion_policy_active"}};
  return Json{{"available", true}, {"policy_active", true}, {"exclusions", *report}};
}

}  // namespace tavrin::capture::benchmark_observer
