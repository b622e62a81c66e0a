// Benchmark validation: the threshold table, how a value is taken from a run,
// the same-run evidence gates, screening one run and the configuration file.
// (The statistics are in benchmark_validation_stats.cpp, the cross-run
// classification in benchmark_validation_runs.cpp.)
#include "capture/benchmark_validation.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/json_values.h"
#include "core/log_hook.h"
#include "core/number_format.h"
#include "core/paths.h"
#include "core/safe_delete.h"
#include "core/safe_write.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::capture::benchmark_validation {

namespace pf = tavrin::platform;
using core::finite_number;
using core::number_format::round_half_even;
using detail::member;
using detail::number_text;
using detail::text_of;

// clang-format off
const std::array<ThresholdSpec, 22> THRESHOLDS = {{
    {"biggest_hitch_ms", "largest frame hitch", "above", "ms", 350.0, 300, "presentmon_capture", "presentmon",
     "biggest_hitch_ms", "", "", "", ""},
    {"frametime_p99_ms", "PresentMon frametime p99", "above", "ms", 80.0, 300, "presentmon_capture", "presentmon",
     "frametime_p99_ms", "", "", "", ""},
    {"input_latency_ms", "input-to-photon latency", "above", "ms", 120.0, 300, "presentmon_capture", "presentmon",
     "input_latency_ms", "", "", "", ""},
    {"net_p99_ms", "internet latency p99", "above", "ms", 250.0, 10, "network", "network", "p99_ms", "network", "",
     "", ""},
    {"net_jitter_ms", "internet latency jitter", "above", "ms", 60.0, 10, "network", "network", "jitter_ms",
     "network", "", "", ""},
    {"net_loss_pct", "packet loss", "above", "%", 5.0, 10, "network", "network", "loss_pct", "network", "", "", ""},
    {"cpu_sustained_pct", "sustained CPU saturation", "above", "%", 95.0, 5, "any_observed", "observer", "cpu_pct",
     "cpu", "", "top_cpu", ""},
    {"gpu_saturation_pct", "GPU saturation with degraded frames", "above", "%", 98.0, 5, "any_observed", "observer",
     "gpu_3d_pct", "gpu", "frame_degradation_or_gpu_bound", "", ""},
    {"mem_pressure_pct", "memory pressure", "above", "%", 95.0, 5, "any_observed", "observer", "mem_percent",
     "memory", "", "", ""},
    {"disk_busy_pct", "disk saturation (busy time share of the sample window)", "above", "%", 90.0, 5,
     "any_observed", "disk_busy", "", "disk", "", "", ""},
    {"cpu_temp_c", "CPU at thermal limit", "above", "C", 98.0, 3, "any_observed", "observer", "cpu_temp_c", "cpu",
     "", "", ""},
    {"gpu_temp_c", "GPU at thermal limit", "above", "C", 95.0, 3, "any_observed", "observer", "gpu_temp_c", "gpu",
     "", "", ""},
    {"cpu_clock_drop_pct", "CPU clock materially below rated max (throttling-consistent)", "above", "%", 25.0, 1,
     "final_snapshot", "clock_drop", "", "cpu", "under_load", "", ""},
    {"dpc_time_pct", "DPC share of CPU time (sustained)", "above", "%", 3.0, 5, "any_observed", "observer",
     "dpc_time_pct", "cpu", "", "",
     "Microsoft's DPC targets (at most 100 us per DPC; the 1.0 ms flag of its assessment toolkit) give bands of "
     "under 1 %, 1-3 % and over 3 % of CPU time."},
    {"cpu_clock_sag_pct", "sustained CPU clock sag under comparable load", "above", "%", 15.0, 1, "any_observed",
     "clock_sag", "cpu", "cpu", "", "",
     "Sag bands under 5 %, 5-15 % and 15 % or more between the first and last 30 s of one load; boost sheds about "
     "15 MHz per 5 C for a 1-5 % frame-rate cost; 95 C is a current desktop processor's design target."},
    {"gpu_clock_sag_pct", "sustained GPU clock sag under comparable load", "above", "%", 15.0, 1, "any_observed",
     "clock_sag", "gpu", "gpu", "", "",
     "The same sag bands; GPU boost sheds about 15 MHz per 5 C, 1-5 % frame rate between a cool card and one at "
     "its limit; laptops and failed fans lose 10-40 %."},
    {"gpu_thermal_flag_pct", "GPU thermal reason flag active for most of a stage, with measured clock sag", "above",
     "%", 50.0, 5, "any_observed", "observer", "gpu_thermal_flag_pct", "gpu", "gpu_sag_measured", "",
     "The hardware and software thermal-slowdown clock-event reasons nvidia-smi reports; actionable only with a "
     "sustained clock sag at the same time."},
    {"net_p95_ms", "internet latency p95", "above", "ms", 100.0, 10, "network", "network", "p95_ms", "network", "",
     "",
     "Microsoft's real-time media network requirements (round trip optimal under 60 ms): bands under 60, under "
     "100 and over 100 ms."},
    {"net_jitter_consecutive_ms", "internet jitter (mean consecutive-probe change)", "above", "ms", 30.0, 10,
     "network", "network", "jitter_consecutive_ms", "network", "", "",
     "The same requirements (jitter under 3 ms optimal, over 30 ms poor); a public jitter test measured 4.2 ms on "
     "Wi-Fi against 0.3 ms wired at idle."},
    {"net_bufferbloat_ms", "latency added under load (bufferbloat)", "above", "ms", 50.0, 20, "network",
     "network_load", "", "network", "", "",
     "A public bufferbloat guide: over 50 ms added under load is a problem, 15-25 ms or less is under control; the "
     "jitter test measured 47.8 ms on Wi-Fi against 1.7 ms wired under load."},
    {"wifi_rssi_dbm", "Wi-Fi signal (RSSI)", "below", "dBm", -67.0, 1, "network", "wifi", "", "network", "", "",
     "A wired connection is advised below -67 dBm (or with jitter over 10 ms), as a game publisher's support "
     "advice says too."},
    {"present_mode_composed_frac", "frames presented through the DWM composed path", "above", "fraction", 0.5, 300,
     "presentmon_capture", "presentmon", "present_mode_composed_frac", "", "", "",
     "DXGI flip-model guidance: hardware legacy, independent and hardware-composed independent flip are good; "
     "composed flip and composed copy need attention."},
}};
// clang-format on

const Json& thresholds_table() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. The rows take the same JSON form as a table passed in by a caller, which lets extract
  // and crosses work on either without knowing which it is.
  static const Json table = [] {
    Json t = Json::object();
    for (const ThresholdSpec& s : THRESHOLDS) {
      Json row = Json::object();
      row["label"] = std::string(s.label);
      row["direction"] = std::string(s.direction);
      row["units"] = std::string(s.units);
      row["threshold"] = s.threshold;
      row["min_samples"] = s.min_samples;
      row["stage"] = std::string(s.stage);
      row["source"] = std::string(s.source);
      // Empty columns are left out, so a lookup through member gives null. For companion this
      // means the row has no gate, and companion_ok passes it.
      for (auto [name, text] :
           {std::pair{"key", s.key}, std::pair{"device", s.device}, std::pair{"companion", s.companion},
            std::pair{"process_attribution", s.process_attribution}, std::pair{"note", s.note}})
        if (!text.empty()) row[name] = std::string(text);
      t[std::string(s.metric)] = std::move(row);
    }
    return t;
  }();
  return table;
}

namespace detail {

// Floats are written in their shortest form for the evidence texts. A value that is not a number
// is shown as its JSON text, so a threshold missing from a row prints as null.
std::string number_text(const Json& v) {
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  if (v.is_number_unsigned()) return std::to_string(v.get<unsigned long long>());
  if (v.is_number_float()) return core::number_format::shortest(v.get<double>());
  return v.dump();
}

// Never fails: a missing key, or a v that is not an object, gives one shared null value. Lookups
// can therefore be chained without checks between them. The result is a reference into v, so v
// must outlive it.
const Json& member(const Json& v, std::string_view key) {
  static const Json none;
  if (!v.is_object()) return none;
  auto it = v.find(key);
  return it == v.end() ? none : *it;
}

std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// The input must already be sorted, as nothing here checks it. An even count takes the mean of the
// two middle values: 1, 2, 4, 9 gives (2 + 4) / 2 = 3. An empty list gives NaN.
double median_of_sorted(const std::vector<double>& sorted) {
  const std::size_t n = sorted.size();
  if (n == 0) return std::numeric_limits<double>::quiet_NaN();
  return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2.0;
}

// One row that is not an object rejects the caller's table as a whole, and the built-in one is
// used. An empty object passes the test and stays in use, so a screen with it finds no candidates.
const Json& table_in_use(const Json& table) {
  if (table.is_object()) {
    bool rows = std::all_of(table.begin(), table.end(), [](const Json& r) { return r.is_object(); });
    if (rows) return table;
  }
  return thresholds_table();
}

void warn(std::string message) noexcept {
  core::log_hook::emit(core::log_hook::Level::warning, "benchmark_validation", std::move(message));
}

}  // namespace detail

namespace {

double num(const Json& v) { return v.get<double>(); }

// A missing step turns the walk to null, and every later step stays null, so one check of the
// result covers the whole chain.
const Json& path(const Json& v, std::initializer_list<std::string_view> keys) {
  const Json* at = &v;
  for (std::string_view k : keys) at = &member(*at, k);
  return *at;
}

// The row's smallest sample count: a number the row must carry.
double min_samples_of(const Json& row) {
  const Json& s = member(row, "min_samples");
  // The exception ends up in the catch of extract, which logs it and gives no figure. A row
  // without a usable sample count thus yields nothing instead of passing with no minimum.
  if (!finite_number(s)) throw std::runtime_error("min_samples is not a number");
  return num(s);
}

bool adjustable(std::string_view key) {
  return std::find(ADJUSTABLE_OBSERVER_KEYS.begin(), ADJUSTABLE_OBSERVER_KEYS.end(), key) !=
         ADJUSTABLE_OBSERVER_KEYS.end();
}

// The checks through member come first because block["n"] on a const object needs the key to
// exist. The minimum is inclusive: with 5 required, a block with n = 5 counts.
bool block_counts(const Json& block, double min_samples) {
  return block.is_object() && finite_number(member(block, "median")) && finite_number(member(block, "n")) &&
         num(block["n"]) >= min_samples;
}

struct StageMedian {
  Json value;
  std::string stage;
  Json contamination;  // null when the figure carries none
};

// The worst stage median of `key` in an observer summary: the highest counting
// median for "above", the lowest otherwise, a later stage replacing the choice
// only when strictly worse. The median, never the maximum, so one spiky sample
// cannot carry a stage over a saturation threshold.
std::optional<StageMedian> worst_stage_median(const Json& observer, const std::string& key, bool above,
                                              double min_samples) {
  const Json& stages = member(observer, "stages");
  if (!stages.is_object()) return std::nullopt;
  const Json& report = member(observer, "exclusions");
  // Figures adjusted for exclusions are considered only for the listed observer keys; for another
  // key the raw stage metrics are used, with no contamination note.
  const bool use_report = report.is_object() && adjustable(key);
  double floor = EXCLUSION_ADJUST_COVERAGE_MIN;
  // A finite limit carried by the report takes the place of the built-in coverage minimum.
  if (use_report && finite_number(member(report, "adjust_coverage_min")))
    floor = num(report["adjust_coverage_min"]);
  std::optional<StageMedian> best;
  for (auto it = stages.begin(); it != stages.end(); ++it) {
    const std::string& stage = it.key();
    // The raw figure is the starting choice and is replaced below only by an adjusted one that
    // holds up.
    const Json* chosen = &path(*it, {"metrics", key});
    Json contamination;
    if (use_report) {
      const Json& adjusted = path(report, {"adjusted_stages", stage, key});
      // The adjusted median wins when it has enough samples of its own and covers enough of the
      // stage. If either falls short, the raw figure stays and the matching contamination entry
      // goes with it, so a reader can see that excluded programs may have shaped it.
      if (block_counts(adjusted, min_samples) && finite_number(member(adjusted, "coverage")) &&
          num(adjusted["coverage"]) >= floor) {
        chosen = &adjusted;
      } else {
        const Json& entries = member(report, "contamination");
        if (entries.is_array())
          for (const Json& e : entries)
            if (e.is_object() && member(e, "stage") == stage && member(e, "metric") == key) {
              contamination = e;
              // The first entry matching both stage and metric is taken.
              break;
            }
      }
    }
    // Tested after the choice between raw and adjusted, so a stage whose raw block has too few
    // samples drops out even if a contamination entry was found for it.
    if (!block_counts(*chosen, min_samples)) continue;
    const Json& median = (*chosen)["median"];
    if (best) {
      const double cur = num(best->value);
      const double m = num(median);
      // Strictly worse is required, so a tie keeps the earlier stage. With "above" and medians 96,
      // 97, 97, the second stage replaces the first and the third is passed over.
      if (above ? !(m > cur) : !(m < cur)) continue;
    }
    best = StageMedian{median, stage, std::move(contamination)};
  }
  return best;
}

// Uses the stage named by the row itself, for figures that are not chosen from among several
// observed stages.
Json stage_attribution(const Json& row) {
  Json a = Json::object();
  a["stage"] = member(row, "stage");
  return a;
}

// A count of network probes: the finite `probe_samples`, cut to its integer
// part; anything else counts as 0.
double probe_count(const Json& direction) {
  const Json& v = member(direction, "probe_samples");
  return finite_number(v) ? std::trunc(num(v)) : 0.0;
}

// Both the figure and the frame count must be finite numbers, and the count must reach the row's
// minimum: with the built-in 300, a capture of 299 frames gives no figure.
std::optional<Extracted> extract_presentmon(const Json& run, const Json& row) {
  const Json& pm = member(run, "presentmon");
  if (!pm.is_object()) return std::nullopt;
  const Json& v = member(pm, text_of(member(row, "key")));
  const Json& frames = member(pm, "frames");
  if (!finite_number(v) || !finite_number(frames) || num(frames) < min_samples_of(row)) return std::nullopt;
  Extracted out{v, stage_attribution(row)};
  // The process named by the run takes precedence; the one in the capture block is a fallback.
  // With neither, the attribution has no process key.
  std::string process = text_of(member(run, "process"));
  if (process.empty()) process = text_of(member(pm, "process"));
  if (!process.empty()) out.attribution["process"] = process;
  return out;
}

std::optional<Extracted> extract_network(const Json& run, const Json& row) {
  const Json& internet = path(run, {"benchmark", "network", "internet"});
  if (!internet.is_object()) return std::nullopt;
  const std::string key = text_of(member(row, "key"));
  const Json& v = member(internet, key);
  if (!finite_number(v)) return std::nullopt;
  double count = ASSUMED_PROBE_COUNT;
  // A recorded sample count always decides. If it is present but not a finite number the figure is
  // refused, rather than judged by the assumed count.
  if (internet.contains("samples")) {
    const Json& s = internet["samples"];
    if (!finite_number(s)) return std::nullopt;
    count = num(s);
  } else if (key == "p99_ms" || key == "jitter_ms" || key == "avg_ms") {
    // Latency figures come only from the probes that answered.
    const Json& loss = member(internet, "loss_pct");
    // Without a recorded count, the loss share reduces the assumed one: 20 % loss leaves 0.8 of
    // the probes, rounded to a whole number. A loss outside 0 to 100 is ignored. The loss figure
    // itself does not enter this branch, because unanswered probes are its evidence.
    if (finite_number(loss) && num(loss) >= 0 && num(loss) <= 100)
      count = round_half_even(ASSUMED_PROBE_COUNT * (1.0 - num(loss) / 100.0), 0);
  }
  if (count < min_samples_of(row)) return std::nullopt;
  return Extracted{v, stage_attribution(row)};
}

// `value`, taken from the worst stage: attributed to that stage and to the
// exclusion contamination its figure carries.
Extracted from_stage(const StageMedian& worst, Json value) {
  Extracted out{std::move(value), Json::object()};
  out.attribution["stage"] = worst.stage;
  if (!worst.contamination.is_null()) out.attribution["exclusion_contamination"] = worst.contamination;
  return out;
}

// The row supplies the metric key, the direction that decides which median is worst, and the
// sample minimum, so a new observer metric needs a table row and no code here.
std::optional<Extracted> extract_observer(const Json& run, const Json& row) {
  auto worst = worst_stage_median(member(run, "observer"), text_of(member(row, "key")),
                                  text_of(member(row, "direction")) == "above", min_samples_of(row));
  if (!worst) return std::nullopt;
  return from_stage(*worst, worst->value);
}

std::optional<Extracted> extract_disk_busy(const Json& run, const Json& row) {
  const Json& observer = member(run, "observer");
  const Json& interval = member(observer, "interval_ms");
  // A zero interval would divide by zero below, so the figure is refused unless the interval is
  // positive.
  if (!finite_number(interval) || !(num(interval) > 0)) return std::nullopt;
  auto worst = worst_stage_median(observer, "disk_busy_ms", true, min_samples_of(row));
  if (!worst) return std::nullopt;
  // Busy time summed over several disks can exceed the window, hence the cap.
  const double share = std::min(100.0, num(worst->value) * 100.0 / num(interval));
  return from_stage(*worst, round_half_even(share, 1));
}

std::optional<Extracted> extract_clock_drop(const Json& run, const Json& row) {
  // 0 is the benchmark's marker of an unreadable clock: a missing sensor never
  // becomes a 100 % drop, and a missing rated maximum is not estimated.
  const Json& bench = member(run, "benchmark");
  const Json& current = member(bench, "cpu_freq_mhz");
  const Json& maximum = member(bench, "cpu_freq_max_mhz");
  if (!finite_number(current) || !finite_number(maximum) || !(num(current) > 0) || !(num(maximum) > 0))
    return std::nullopt;
  // A clock of 3000 MHz against a maximum of 4000 gives (1 - 0.75) * 100 = 25.0, which just meets
  // the built-in limit. A clock above the maximum gives a negative drop, and that does not cross
  // it.
  return Extracted{round_half_even((1.0 - num(current) / num(maximum)) * 100.0, 1), stage_attribution(row)};
}

// Takes the largest sag among the stages for the device named by the row's key, and attributes it
// to that stage. The row's min_samples is not consulted; a block counts once it is marked
// available and has a finite sag.
std::optional<Extracted> extract_clock_sag(const Json& run, const Json& row) {
  const Json& sag = path(run, {"observer", "clock_sag"});
  if (!sag.is_object()) return std::nullopt;
  const std::string device = text_of(member(row, "key"));
  std::optional<Extracted> best;
  for (auto it = sag.begin(); it != sag.end(); ++it) {
    // A block without an available field compares null with true and is skipped, so availability
    // must be stated outright.
    const Json& block = member(*it, device);
    if (!block.is_object() || member(block, "available") != true || !finite_number(member(block, "sag_pct")))
      continue;
    // An equal sag does not replace the earlier stage.
    if (best && !(num(block["sag_pct"]) > num(best->value))) continue;
    best = Extracted{block["sag_pct"], Json::object()};
    best->attribution["stage"] = it.key();
  }
  return best;
}

std::optional<Extracted> extract_network_load(const Json& run, const Json& row) {
  const Json& load = path(run, {"benchmark", "network", "load"});
  if (member(load, "available") != true || !finite_number(member(load, "worst_added_ms")))
    return std::nullopt;
  // The smaller of the two directions decides, so download and upload must both have enough
  // probes. With 40 and 12 probes and a minimum of 20, the count is 12 and there is no figure.
  const double count = std::min(probe_count(member(load, "download")), probe_count(member(load, "upload")));
  if (count < min_samples_of(row)) return std::nullopt;
  return Extracted{load["worst_added_ms"], stage_attribution(row)};
}

std::optional<Extracted> extract_wifi(const Json& run, const Json& row) {
  // The block is absent on a wired PC, so a wired PC never has a weak signal.
  const Json& rssi = path(run, {"benchmark", "network", "wifi", "rssi_dbm"});
  if (!finite_number(rssi)) return std::nullopt;
  // The signal is a single reading, so no sample count is checked. The row's direction is "below",
  // which means that -70 dBm crosses a limit of -67 and -60 does not.
  return Extracted{rssi, stage_attribution(row)};
}

// The row `metric` of the table in use, else of the built-in table.
const Json& gate_row(const Json& table, const char* metric) {
  const Json& own = member(table, metric);
  return own.is_object() ? own : thresholds_table()[metric];
}

CompanionAnswer frame_degradation_or_gpu_bound(const Json& run, const Json& table) {
  // Either frame metric is enough, and the loop stops at the first one that crosses. The values go
  // through extract and crosses with the table in use, so an adjusted frame threshold changes this
  // gate too.
  for (const char* metric : {"frametime_p99_ms", "biggest_hitch_ms"}) {
    const Json& row = gate_row(table, metric);
    auto v = extract(run, row);
    if (v && crosses(v->value, row))
      return {true,
              "frame degradation measured in the same run (" + std::string(metric) + " " +
                  number_text(v->value) + " " + text_of(member(row, "units")) + " crossed " +
                  number_text(member(row, "threshold")) + ")",
              nullptr};
  }
  const Json& pm = member(run, "presentmon");
  const Json& fps = member(pm, "fps_avg");
  const Json& frames = member(pm, "frames");
  const Json& s = member(gate_row(table, "frametime_p99_ms"), "min_samples");
  // The second way to pass: the capture names the GPU as the bottleneck and the average rate is
  // below the floor. The frame minimum is borrowed from the p99 row, so a short capture cannot
  // open the gate on its average alone.
  if (member(pm, "bottleneck") == "gpu" && finite_number(fps) && num(fps) < GPU_BOUND_FPS_FLOOR &&
      finite_number(frames) && finite_number(s) && num(frames) >= num(s))
    return {true,
            "measured GPU-bound condition at unacceptable frame rate (" + number_text(fps) + " fps < " +
                number_text(GPU_BOUND_FPS_FLOOR) + ")",
            nullptr};
  return {
      false,
      "no frame degradation or measured GPU-bound problem in the same run - high GPU usage alone is normal",
      nullptr};
}

CompanionAnswer under_load(const Json& run) {
  // The load is the worst stage median of CPU use, taken from stages with at least 3 samples, and
  // not a single reading. It may come from a different moment of the run than the clock it is
  // meant to explain.
  auto load = worst_stage_median(member(run, "observer"), "cpu_pct", true, 3);
  if (load && num(load->value) >= CLOCK_DROP_LOAD_PCT) {
    CompanionAnswer a{true,
                      "sustained CPU load (" + number_text(load->value) +
                          "% median) in the same run - a clock this far below rated max under load is "
                          "throttling-consistent",
                      nullptr};
    if (!load->contamination.is_null()) {
      a.text +=
          " [load figure is RAW observer data with recorded exclusion contamination - excluded-app activity "
          "may "
          "account for it]";
      // The gate still passes on a contaminated load figure, but the entry travels on so that
      // screen_unchecked can put it into the candidate beside the text.
      a.contamination = load->contamination;
    }
    return a;
  }
  return {false,
          "no sustained CPU load observed - a low clock at idle is normal power management, not throttling",
          nullptr};
}

// Compares the sag with GPU_SAG_MEASURED_PCT and not with the threshold in the sag row, so
// changing that row's threshold leaves this gate as it is. The row is needed just to extract the
// figure.
CompanionAnswer gpu_sag_measured(const Json& run, const Json& table) {
  auto sag = extract(run, gate_row(table, "gpu_clock_sag_pct"));
  if (sag && num(sag->value) >= GPU_SAG_MEASURED_PCT)
    return {true,
            "a sustained GPU clock sag of " + number_text(sag->value) +
                " % was measured in the same run - flag plus lost clock is throttling-consistent",
            nullptr};
  return {
      false,
      "no sustained GPU clock sag measured in the same run - a thermal reason flag without lost clock is a "
      "check, not throttling",
      nullptr};
}

// A screen that found nothing.
Json clean_screen() {
  Json result = Json::object();
  result["abnormal"] = false;
  result["candidates"] = Json::array();
  result["thresholds_version"] = THRESHOLDS_VERSION;
  return result;
}

Json screen_unchecked(const Json& run, const Json& thresholds) {
  Json result = clean_screen();
  // A failed run's numbers are never evidence, so they never start reruns.
  if (!run_ok(run)) return result;
  // Chosen once and used for the loop as well as the companion gates, so a screen does not mix two
  // tables except where gate_row fills in an absent row.
  const Json& table = detail::table_in_use(thresholds);
  for (auto it = table.begin(); it != table.end(); ++it) {
    const Json& row = *it;
    auto v = extract(run, row);
    // Extraction and threshold come before the companion gate, so the gate is evaluated only for
    // figures that already look abnormal.
    if (!v || !crosses(v->value, row)) continue;
    CompanionAnswer gate = companion_ok(run, row, table);
    // A refused gate drops the candidate without a trace in the result; its explanatory text is
    // not kept.
    if (!gate.passed) continue;
    Json c = Json::object();
    c["metric"] = it.key();
    c["value"] = v->value;
    c["threshold"] = member(row, "threshold");
    c["direction"] = member(row, "direction");
    c["units"] = member(row, "units");
    const Json& stage = member(v->attribution, "stage");
    // The stage where the figure was measured is preferred. For observer metrics the row says just
    // "any_observed", and the attribution replaces that with the real stage name.
    c["stage"] = stage.is_null() ? member(row, "stage") : stage;
    c["thresholds_version"] = THRESHOLDS_VERSION;
    if (!gate.text.empty()) c["companion_evidence"] = gate.text;
    if (v->attribution.contains("exclusion_contamination"))
      c["exclusion_contamination"] = v->attribution["exclusion_contamination"];
    // Kept apart from exclusion_contamination above: that one concerns the figure itself, this one
    // the evidence which let it through the gate.
    if (!gate.contamination.is_null()) c["companion_exclusion_contamination"] = gate.contamination;
    result["candidates"].push_back(std::move(c));
  }
  // Derived from the list at the end, so the flag and the candidates cannot disagree.
  result["abnormal"] = !result["candidates"].empty();
  return result;
}

}  // namespace

// Only an explicit false marks a run as failed. A run without an ok field counts as good, since
// null differs from false.
bool run_ok(const Json& run) { return run.is_object() && member(run, "ok") != false; }

// The limit itself counts as crossed in both directions: 95 crosses "above" 95, and -67 crosses
// "below" -67. A direction other than "above" is treated as below. A value or limit that is not a
// finite number never crosses.
bool crosses(const Json& value, const Json& row) {
  const Json& threshold = member(row, "threshold");
  if (!finite_number(value) || !finite_number(threshold)) return false;
  return member(row, "direction") == "above" ? num(value) >= num(threshold) : num(value) <= num(threshold);
}

// Picks the reader by the row's source, and gives no figure for a failed run, a malformed row or
// an unknown source. Exceptions from the readers are logged and also become no figure, so one bad
// row does not stop a screen that is going through the table.
std::optional<Extracted> extract(const Json& run, const Json& row) {
  if (!run_ok(run) || !row.is_object()) return std::nullopt;
  const std::string source = text_of(member(row, "source"));
  try {
    if (source == "presentmon") return extract_presentmon(run, row);
    if (source == "network") return extract_network(run, row);
    if (source == "observer") return extract_observer(run, row);
    if (source == "disk_busy") return extract_disk_busy(run, row);
    if (source == "clock_drop") return extract_clock_drop(run, row);
    if (source == "clock_sag") return extract_clock_sag(run, row);
    if (source == "network_load") return extract_network_load(run, row);
    if (source == "wifi") return extract_wifi(run, row);
  } catch (const std::exception& e) {
    // The row does not hold its metric name, so the warning identifies it by key, or by source for
    // rows such as disk_busy and wifi that have no key.
    std::string name = text_of(member(row, "key"));
    detail::warn("benchmark_validation: extract failed for " + (name.empty() ? source : name) + ": " +
                 e.what());
  }
  return std::nullopt;
}

CompanionAnswer companion_ok(const Json& run, const Json& row, const Json& table) {
  const Json& gate = member(row, "companion");
  // No gate, whether the field is absent or an empty string, passes with an empty text, and the
  // candidate then gets no companion_evidence field.
  if (gate.is_null() || gate == "") return {true, "", nullptr};
  if (gate == "frame_degradation_or_gpu_bound") return frame_degradation_or_gpu_bound(run, table);
  if (gate == "under_load") return under_load(run);
  if (gate == "gpu_sag_measured") return gpu_sag_measured(run, table);
  return {false,
          "unknown companion gate '" + (gate.is_string() ? gate.get<std::string>() : gate.dump()) +
              "' - failing closed",
          nullptr};
}

// The result has the same fields in each case, so a caller need not tell a failed evaluation from
// a quiet run; the failure shows up in the log alone.
Json screen_run(const Json& run, const Json& thresholds) {
  try {
    return screen_unchecked(run, thresholds);
  } catch (const std::exception& e) {
    detail::warn(std::string("benchmark_validation: screen_run failed: ") + e.what());
  }
  // A broken evaluation never starts reruns.
  return clean_screen();
}

// --- Configuration ----------------------------------------------------------

namespace {

// Serialises reading and writing the configuration file.
std::mutex& config_lock() {
  // The mutex is created at first use, so it is ready even for a call made during static
  // initialisation. It orders threads within this process, not other programs that touch the file.
  static std::mutex lock;
  return lock;
}

constexpr std::size_t kConfigReadLimit = 65536;

// The count a stored or posted value gives: a JSON integer (never a boolean or
// a float, even 3.0).
std::optional<long long> json_integer(const Json& v) {
  // An unsigned value is also an integer to the JSON library, so it is told
  // apart first: past the signed range it stays a (far too) large count.
  if (v.is_number_unsigned())
    return static_cast<long long>(
        std::min<unsigned long long>(v.get<unsigned long long>(), std::numeric_limits<long long>::max()));
  // Reached by signed values alone. Larger unsigned ones were cut to the long long maximum above,
  // so the range checks of the callers see a huge count and not one wrapped to a negative number.
  if (v.is_number_integer()) return v.get<long long>();
  return std::nullopt;
}

// The limits are sent along with the value, so whoever shows the setting can learn the allowed
// range from the same answer.
Json config_of(int additional_runs) {
  Json c = Json::object();
  c["additional_runs"] = additional_runs;
  c["thresholds_version"] = THRESHOLDS_VERSION;
  c["min_additional_runs"] = MIN_ADDITIONAL_RUNS;
  c["max_additional_runs"] = MAX_ADDITIONAL_RUNS;
  return c;
}

}  // namespace

// Each outcome has its own case and there is no default. write_failed breaks to the final return,
// which also gives a text for a value outside the enumeration.
std::string_view to_string(ConfigOutcome outcome) {
  switch (outcome) {
    case ConfigOutcome::saved:
      return "saved";
    case ConfigOutcome::not_an_integer:
      return "not_an_integer";
    case ConfigOutcome::out_of_range:
      return "out_of_range";
    case ConfigOutcome::write_failed:
      break;
  }
  return "write_failed";
}

Json get_config() {
  // The default holds until a stored value has passed every check, so each early exit can return
  // config_of(runs) as it is.
  int runs = DEFAULT_ADDITIONAL_RUNS;
  try {
    std::lock_guard guard(config_lock());
    const std::string folder = core::paths::data_dir();
    const std::string file = pf::winpath::join(folder, CONFIG_FILE);
    auto attrs = pf::files().get_file_attributes(file);
    // A file that does not exist is the normal state before the first save and gives the defaults
    // without a warning. Other attribute errors go on to the read, whose failure is then logged.
    if (!attrs.ok() && pf::err::not_found(attrs.error)) return config_of(runs);
    Json doc;
    try {
      const std::string text =
          core::safe_delete::read_file_within(file, folder, std::nullopt, kConfigReadLimit);
      core::JsonReadResult read = core::parse_json(text, doc);
      if (!read.ok) throw std::runtime_error(read.message.empty() ? read.reason : read.message);
    } catch (const std::exception& e) {
      detail::warn(std::string("benchmark_validation: config unreadable - using defaults: ") + e.what());
      return config_of(runs);
    }
    // A document that is not an object, or lacks the key, gives null here and then no count, which
    // ends in the warning below.
    std::optional<long long> n = json_integer(member(doc, "additional_runs"));
    // A stored count outside the range is not clamped but replaced by the default. Checking the
    // range first also makes the narrowing to int below lossless.
    if (n && *n >= MIN_ADDITIONAL_RUNS && *n <= MAX_ADDITIONAL_RUNS)
      runs = static_cast<int>(*n);
    else
      detail::warn("benchmark_validation: config invalid - using defaults");
  } catch (const std::exception& e) {
    detail::warn(std::string("benchmark_validation: config unreadable - using defaults: ") + e.what());
  }
  return config_of(runs);
}

// Type and range are settled before the lock is taken or a path is built, so a refused value
// leaves the stored file untouched.
ConfigAnswer set_additional_runs(const Json& n) {
  std::optional<long long> value = json_integer(n);
  if (!value) return {false, ConfigOutcome::not_an_integer};
  if (*value < MIN_ADDITIONAL_RUNS || *value > MAX_ADDITIONAL_RUNS)
    return {false, ConfigOutcome::out_of_range};
  // Starts as the bare file name so that the warning in the catch has something to show if finding
  // the data folder is itself what fails.
  std::string file(CONFIG_FILE);
  try {
    // Held until the write is done, so get_config in another thread cannot read the file halfway
    // through a change.
    std::lock_guard guard(config_lock());
    file = pf::winpath::join(core::paths::data_dir(), CONFIG_FILE);
    Json doc = Json::object();
    doc["additional_runs"] = *value;
    doc["thresholds_version"] = THRESHOLDS_VERSION;
    // The wall clock in nanoseconds is stored as seconds with a fraction: 1500000000 ns becomes
    // 1.5.
    doc["updated_at"] = static_cast<double>(pf::clock().wall_ns()) / 1e9;
    core::JsonWriteOptions options;
    options.indent = 2;
    options.allow_nan = false;
    core::safe_write::write_json(file, doc, true, core::safe_write::Fsync::on, options);
  } catch (const std::exception& e) {
    // Any standard exception on the way, from the folder lookup to the write, is reported as
    // write_failed and does not reach the caller.
    detail::warn("benchmark_validation: write failed for " + file + ": " + e.what());
    return {false, ConfigOutcome::write_failed};
  }
  return {true, ConfigOutcome::saved};
}

}  // namespace tavrin::capture::benchmark_validation
