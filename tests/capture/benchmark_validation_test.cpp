// Benchmark validation: the version 2 threshold table, how values are taken
// from a run, the same-run evidence gates, screening and the configuration file.
#include "capture/benchmark_validation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_text.h"
#include "core/log_capture.h"
#include "core/paths.h"
#include "core/safe_delete.h"
#include "support/sim_files.h"
#include "support/sim_fixture.h"
#include "support/validation_runs.h"

namespace tavrin::capture::benchmark_validation {
namespace {

using namespace tavrin::testing::validation_runs;

// The candidates' metric names of a screening.
std::vector<std::string> metrics_of(const Json& screening) {
  // Keeps the order of the screening, so tests can compare the whole list and notice both extra
  // and misplaced candidates.
  std::vector<std::string> out;
  for (const Json& c : screening["candidates"]) out.push_back(c["metric"].get<std::string>());
  return out;
}

// The pointer refers into the given screening and is null when the metric is no candidate. A
// caller that keeps the pointer must first store the screening in a variable, since a temporary
// one is gone after the statement.
const Json* candidate(const Json& screening, const std::string& metric) {
  for (const Json& c : screening["candidates"])
    if (c["metric"] == metric) return &c;
  return nullptr;
}

// Writes each row out as one line of twelve fields and compares it with the expected text, so a
// changed threshold, sample minimum, source or gate, or a moved row, fails here. Changing the
// table on purpose means changing this list with it.
TEST(BenchmarkValidationTable, IsTheVersionTwoTableInOrder) {
  // metric|label|direction|threshold|units|S|stage|source|key|device|gate|attribution
  const char* expected[] = {
      "biggest_hitch_ms|largest frame "
      "hitch|above|350.0|ms|300|presentmon_capture|presentmon|biggest_hitch_ms|||",
      "frametime_p99_ms|PresentMon frametime "
      "p99|above|80.0|ms|300|presentmon_capture|presentmon|frametime_p99_ms|||",
      "input_latency_ms|input-to-photon "
      "latency|above|120.0|ms|300|presentmon_capture|presentmon|input_latency_ms|||",
      "net_p99_ms|internet latency p99|above|250.0|ms|10|network|network|p99_ms|network||",
      "net_jitter_ms|internet latency jitter|above|60.0|ms|10|network|network|jitter_ms|network||",
      "net_loss_pct|packet loss|above|5.0|%|10|network|network|loss_pct|network||",
      "cpu_sustained_pct|sustained CPU saturation|above|95.0|%|5|any_observed|observer|cpu_pct|cpu||top_cpu",
      "gpu_saturation_pct|GPU saturation with degraded "
      "frames|above|98.0|%|5|any_observed|observer|gpu_3d_pct|gpu|"
      "frame_degradation_or_gpu_bound|",
      "mem_pressure_pct|memory pressure|above|95.0|%|5|any_observed|observer|mem_percent|memory||",
      "disk_busy_pct|disk saturation (busy time share of the sample "
      "window)|above|90.0|%|5|any_observed|disk_busy||"
      "disk||",
      "cpu_temp_c|CPU at thermal limit|above|98.0|C|3|any_observed|observer|cpu_temp_c|cpu||",
      "gpu_temp_c|GPU at thermal limit|above|95.0|C|3|any_observed|observer|gpu_temp_c|gpu||",
      "cpu_clock_drop_pct|CPU clock materially below rated max "
      "(throttling-consistent)|above|25.0|%|1|final_snapshot|"
      "clock_drop||cpu|under_load|",
      "dpc_time_pct|DPC share of CPU time (sustained)|above|3.0|%|5|any_observed|observer|dpc_time_pct|cpu||",
      "cpu_clock_sag_pct|sustained CPU clock sag under comparable "
      "load|above|15.0|%|1|any_observed|clock_sag|cpu|cpu||",
      "gpu_clock_sag_pct|sustained GPU clock sag under comparable "
      "load|above|15.0|%|1|any_observed|clock_sag|gpu|gpu||",
      "gpu_thermal_flag_pct|GPU thermal reason flag active for most of a stage, with measured clock "
      "sag|above|50.0|%|5|"
      "any_observed|observer|gpu_thermal_flag_pct|gpu|gpu_sag_measured|",
      "net_p95_ms|internet latency p95|above|100.0|ms|10|network|network|p95_ms|network||",
      "net_jitter_consecutive_ms|internet jitter (mean consecutive-probe "
      "change)|above|30.0|ms|10|network|network|"
      "jitter_consecutive_ms|network||",
      "net_bufferbloat_ms|latency added under load "
      "(bufferbloat)|above|50.0|ms|20|network|network_load||network||",
      "wifi_rssi_dbm|Wi-Fi signal (RSSI)|below|-67.0|dBm|1|network|wifi||network||",
      "present_mode_composed_frac|frames presented through the DWM composed path|above|0.5|fraction|300|"
      "presentmon_capture|presentmon|present_mode_composed_frac|||",
  };
  const Json& table = thresholds_table();
  // An assertion that stops the test, because the loop below indexes the expected list by the
  // table's position.
  ASSERT_EQ(table.size(), std::size(expected));
  std::size_t i = 0;
  // An optional key that is absent becomes an empty field, which is why some expected lines have
  // adjacent bars.
  auto field = [](const Json& row, const char* key) {
    return row.contains(key) ? row[key].get<std::string>() : "";
  };
  // Iteration must follow insertion order for this to hold, and the screening tests that compare
  // lists of metrics rely on the same order.
  for (auto it = table.begin(); it != table.end(); ++it, ++i) {
    const Json& r = *it;
    std::ostringstream line;
    line << it.key() << '|' << field(r, "label") << '|' << field(r, "direction") << '|'
         << detail::number_text(r["threshold"]) << '|' << field(r, "units") << '|'
         << r["min_samples"].get<int>() << '|' << field(r, "stage") << '|' << field(r, "source") << '|'
         << field(r, "key") << '|' << field(r, "device") << '|' << field(r, "companion") << '|'
         << field(r, "process_attribution");
    EXPECT_EQ(line.str(), expected[i]);
  }
  // The rows with a basis carry one line naming it; the others carry none.
  for (const char* noted :
       {"dpc_time_pct", "cpu_clock_sag_pct", "gpu_clock_sag_pct", "gpu_thermal_flag_pct", "net_p95_ms",
        "net_jitter_consecutive_ms", "net_bufferbloat_ms", "wifi_rssi_dbm", "present_mode_composed_frac"})
    EXPECT_FALSE(table[noted]["note"].get<std::string>().empty()) << noted;
  // A counterexample from the rows without a basis: the key is absent there, not present and
  // empty.
  EXPECT_FALSE(table["net_p99_ms"].contains("note"));
}

// A value equal to the threshold crosses it in both directions: 80.0 does for an "above" row and
// -67.0 for a "below" row. One sample short of the minimum removes the metric altogether.
TEST(BenchmarkValidationScreen, CrossesAtTheThresholdOnlyWithEnoughSamples) {
  struct Case {
    Json run;
    bool candidate;
  };
  // The Wi-Fi row needs one sample, so a single RSSI reading is enough. Signal strengths are
  // negative, and -66.0 is stronger than the limit of -67.0, so it does not cross.
  Json wifi_weak = parse(R"({"benchmark": {"network": {"wifi": {"rssi_dbm": -67.0}}}})");
  Json wifi_fine = parse(R"({"benchmark": {"network": {"wifi": {"rssi_dbm": -66.0}}}})");
  const Case cases[] = {
      {p99_run(80.0, 300), true}, {p99_run(79.99, 300), false}, {p99_run(80.0, 299), false},
      {wifi_weak, true},          {wifi_fine, false},
  };
  for (const Case& c : cases) {
    Json s = screen_run(c.run);
    EXPECT_EQ(s["abnormal"], c.candidate) << c.run.dump();
    // The version is present whether or not anything crossed, so a clean result also tells which
    // table it was judged by.
    EXPECT_EQ(s["thresholds_version"], 2);
  }
  // 299 frames is not measured at all, rather than measured as clean.
  EXPECT_FALSE(extract(p99_run(80.0, 299), thresholds_table()["frametime_p99_ms"]));
  // An ungated frame metric carries just these keys. The exact dump shows that companion evidence
  // is left out when the row has no gate, rather than being written as null.
  Json s = screen_run(p99_run(80.0, 300));
  ASSERT_EQ(s["candidates"].size(), 1u);
  EXPECT_EQ(s["candidates"][0].dump(),
            R"({"metric":"frametime_p99_ms","value":80.0,"threshold":80.0,"direction":"above","units":"ms",)"
            R"("stage":"presentmon_capture","thresholds_version":2})");
  // The direction is copied into the candidate, because value and threshold alone do not tell a
  // reader which side is the bad one.
  Json weak = screen_run(wifi_weak)["candidates"][0];
  EXPECT_EQ(weak["metric"], "wifi_rssi_dbm");
  EXPECT_EQ(weak["direction"], "below");
}

// The GPU row passes its gate in either of two ways: a frame metric of the same run crossed its
// own threshold, or the bottleneck is the GPU and the frame rate is below 30. High usage with
// neither is no finding.
TEST(BenchmarkValidationScreen, HighGpuUsageCountsOnlyWithDegradedFramesOrAMeasuredGpuBound) {
  Json clean = frame_run(parse(R"({"frametime_p99_ms": 20.0, "biggest_hitch_ms": 40.0, "fps_avg": 90.0,
                                   "bottleneck": "gpu"})"));
  // 99 % is past the row's limit of 98, so only the gate can keep this run clean: p99 and hitch
  // are far below their limits, and at 90 fps the GPU bottleneck does no harm.
  add_stage_reading(clean, "load", "gpu_3d_pct", 99.0);
  EXPECT_FALSE(screen_run(clean)["abnormal"]);

  Json degraded = clean;
  degraded["presentmon"]["frametime_p99_ms"] = 90.0;
  Json s = screen_run(degraded);
  // The frame metric that opened the gate is a candidate in its own right and comes first, as it
  // does in the table.
  EXPECT_EQ(metrics_of(s), (std::vector<std::string>{"frametime_p99_ms", "gpu_saturation_pct"}));
  EXPECT_EQ((*candidate(s, "gpu_saturation_pct"))["companion_evidence"],
            "frame degradation measured in the same run (frametime_p99_ms 90.0 ms crossed 80.0)");
  EXPECT_EQ((*candidate(s, "gpu_saturation_pct"))["stage"], "load");

  // The largest hitch alone also opens the gate, and the evidence names the metric that crossed
  // along with its value and limit.
  Json hitch = clean;
  hitch["presentmon"]["biggest_hitch_ms"] = 412.5;
  EXPECT_EQ((*candidate(screen_run(hitch), "gpu_saturation_pct"))["companion_evidence"],
            "frame degradation measured in the same run (biggest_hitch_ms 412.5 ms crossed 350.0)");

  // Here p99 and hitch stay fine. The gate opens on the bottleneck already recorded as the GPU
  // together with 25 fps.
  Json slow = clean;
  slow["presentmon"]["fps_avg"] = 25.0;
  EXPECT_EQ((*candidate(screen_run(slow), "gpu_saturation_pct"))["companion_evidence"],
            "measured GPU-bound condition at unacceptable frame rate (25.0 fps < 30.0)");
  slow["presentmon"]["frames"] = 299;  // too short a capture to prove anything
  EXPECT_FALSE(screen_run(slow)["abnormal"]);

  // Asked directly because a screening simply leaves a gated metric out, and the reason for the
  // refusal can be read only from the gate's answer.
  const CompanionAnswer gate =
      companion_ok(clean, thresholds_table()["gpu_saturation_pct"], thresholds_table());
  EXPECT_FALSE(gate.passed);
  EXPECT_EQ(
      gate.text,
      "no frame degradation or measured GPU-bound problem in the same run - high GPU usage alone is normal");
}

// Extraction and gating are separate steps: the drop is measured at idle too, but it becomes a
// candidate only when the same run shows sustained CPU load.
TEST(BenchmarkValidationScreen, AClockDropCountsOnlyUnderSustainedLoadAndNeverFromAnUnreadableClock) {
  Json run = parse(R"({"benchmark": {"cpu_freq_mhz": 2400, "cpu_freq_max_mhz": 4000}})");
  add_stage_reading(run, "load", "cpu_pct", 20.0);
  EXPECT_FALSE(screen_run(run)["abnormal"]);
  const Json& row = thresholds_table()["cpu_clock_drop_pct"];
  // 2400 of 4000 MHz is 60 % of the rated maximum, a drop of 40 and well past the limit of 25.
  // Only the 20 % load keeps it from being reported.
  EXPECT_EQ(extract(run, row)->value, 40.0);
  EXPECT_EQ(
      companion_ok(run, row, thresholds_table()).text,
      "no sustained CPU load observed - a low clock at idle is normal power management, not throttling");

  // At 95.0 the CPU also reaches the limit of the sustained load row, so the drop is looked up by
  // name instead of by its place in the list.
  add_stage_reading(run, "load", "cpu_pct", 95.0);
  const Json loaded = screen_run(run);
  const Json* drop = candidate(loaded, "cpu_clock_drop_pct");
  ASSERT_TRUE(drop);
  EXPECT_EQ((*drop)["value"], 40.0);
  // The stage comes from the clock row, since the frequencies are a final snapshot, while the load
  // that opened the gate was read in the load stage.
  EXPECT_EQ((*drop)["stage"], "final_snapshot");
  EXPECT_EQ(
      (*drop)["companion_evidence"],
      "sustained CPU load (95.0% median) in the same run - a clock this far below rated max under load is "
      "throttling-consistent");

  // 0 marks an unreadable clock or rated maximum: never a 100 % drop.
  for (const char* bench :
       {R"({"cpu_freq_mhz": 0, "cpu_freq_max_mhz": 4000})",
        R"({"cpu_freq_mhz": 2400, "cpu_freq_max_mhz": 0})", R"({"cpu_freq_mhz": 2400})"}) {
    // Only the benchmark block is replaced. The 95 % load stays in place, so the gate would still
    // open and the missing value alone must stop the candidate.
    Json unreadable = run;
    unreadable["benchmark"] = parse(bench);
    EXPECT_FALSE(extract(unreadable, row)) << bench;
    EXPECT_FALSE(candidate(screen_run(unreadable), "cpu_clock_drop_pct")) << bench;
  }
}

// The run holds several values past their limits and is screened first while it still counts, so
// the empty result afterwards can come only from the ok flag.
TEST(BenchmarkValidationScreen, AFailedRunIsNeverEvidence) {
  Json run = p99_run(500.0);
  add_stage_reading(run, "load", "cpu_pct", 100.0);
  run["benchmark"] = parse(R"({"network": {"wifi": {"rssi_dbm": -90}}})");
  EXPECT_TRUE(screen_run(run)["abnormal"]);
  run["ok"] = false;
  EXPECT_FALSE(run_ok(run));
  // A failed run gets the same answer as a clean one, with no mark of the failure; a caller that
  // must tell them apart has to ask run_ok.
  EXPECT_EQ(screen_run(run).dump(), R"({"abnormal":false,"candidates":[],"thresholds_version":2})");
  // Only the boolean false fails a run; a run that is no object fails too.
  run["ok"] = 0;
  // The number 0 is not the boolean false, so a loose truth test in place of the type check would
  // fail this run wrongly.
  EXPECT_TRUE(run_ok(run));
  EXPECT_FALSE(run_ok(parse("[1]")));
  EXPECT_FALSE(screen_run(parse("\"run\""))["abnormal"]);
}

// Lost probes have no latency, so for p99 and jitter they reduce the sample count that is held
// against the row's minimum of ten. Packet loss itself is measured on all probes sent.
TEST(BenchmarkValidationScreen, NetworkLatencyNeedsTheProbesThatAnswered) {
  struct Case {
    const char* internet;
    const char* metric;
    bool measured;
  };
  // 40 % lost of 15 leaves 9 and p99 goes unmeasured, while 30 % leaves 10.5, taken as 10, which
  // is just enough. A given count takes the place of this estimate. The count "15" as text is
  // refused and does not fall back to the assumed 15, which would have been enough.
  const Case cases[] = {
      // Without a sample count, latency figures come from the 15 assumed probes less the lost ones.
      {R"({"p99_ms": 300.0, "loss_pct": 40.0})", "net_p99_ms", false},      // 9 probes
      {R"({"p99_ms": 300.0, "loss_pct": 40.0})", "net_loss_pct", true},     // all 15 count for loss
      {R"({"jitter_ms": 70.0, "loss_pct": 30.0})", "net_jitter_ms", true},  // 10.5 rounds to 10
      {R"({"p99_ms": 300.0, "loss_pct": 36.7})", "net_p99_ms", false},      // 9
      {R"({"p95_ms": 120.0, "loss_pct": 40.0})", "net_p95_ms", true},       // p95 keeps 15
      {R"({"p99_ms": 300.0, "samples": 10})", "net_p99_ms", true},
      {R"({"p99_ms": 300.0, "samples": 9})", "net_p99_ms", false},
      {R"({"p99_ms": 300.0, "samples": "15"})", "net_p99_ms", false},
  };
  for (const Case& c : cases) {
    // Indexing with missing keys creates the nested objects on the way, so each case starts from a
    // run holding nothing but its internet block.
    Json run = Json::object();
    run["benchmark"]["network"]["internet"] = parse(c.internet);
    EXPECT_EQ(extract(run, thresholds_table()[c.metric]).has_value(), c.measured)
        << c.internet << " " << c.metric;
  }
  // Latency under load needs 20 probes in both directions.
  Json load = parse(R"({"benchmark": {"network": {"load": {"available": true, "worst_added_ms": 80.0,
                        "download": {"probe_samples": 20.9}, "upload": {"probe_samples": 25}}}}})");
  EXPECT_EQ(extract(load, thresholds_table()["net_bufferbloat_ms"])->value, 80.0);
  // 19.9 is not rounded up to 20, and one short direction withholds the figure although the upload
  // still has 25 probes.
  load["benchmark"]["network"]["load"]["download"]["probe_samples"] = 19.9;
  EXPECT_FALSE(extract(load, thresholds_table()["net_bufferbloat_ms"]));
}

// Each stage is judged by its own median and sample count, and the worst stage that qualifies
// supplies the value and is named in the attribution.
TEST(BenchmarkValidationScreen, ObserverFiguresTakeTheWorstStageMedianAndTheAdjustedBlockOnlyWithCoverage) {
  Json run = Json::object();
  // The hottest stage of the three, and over the limit of 98. Were its two samples accepted where
  // three are needed, the run would turn abnormal.
  add_stage_reading(run, "warmup", "cpu_temp_c", 99.0, 2);  // too few samples to count
  add_stage_reading(run, "load", "cpu_temp_c", 97.0);
  add_stage_reading(run, "cooldown", "cpu_temp_c", 96.0);
  // 97 in the load stage beats 96 in the cooldown. It is still below 98, so a stage is named
  // although nothing crosses.
  EXPECT_EQ(extract(run, thresholds_table()["cpu_temp_c"])->attribution.dump(), R"({"stage":"load"})");
  EXPECT_FALSE(screen_run(run)["abnormal"]);

  // The raw CPU block crosses; the exclusion-adjusted one does not, and is used
  // only with the coverage the report asks for.
  add_stage_reading(run, "load", "cpu_pct", 97.0);
  // At a coverage of 0.75 the adjusted median of 50 is not used and the raw 97 decides. The first
  // contamination entry belongs to another stage, so only the entry matching both stage and metric
  // may reach the candidate.
  run["observer"]["exclusions"] = parse(R"({
      "adjusted_stages": {"load": {"cpu_pct": {"coverage": 0.75, "median": 50.0, "n": 10}}},
      "contamination": [{"stage": "warmup", "metric": "cpu_pct", "coverage": 0.1, "reason": "other"},
                        {"stage": "load", "metric": "cpu_pct", "coverage": 0.75, "reason": "low_coverage"}],
      "resource_excluded": []})");
  const Json raw = screen_run(run);
  const Json* cpu = candidate(raw, "cpu_sustained_pct");
  ASSERT_TRUE(cpu);
  EXPECT_EQ((*cpu)["value"], 97.0);
  EXPECT_EQ((*cpu)["exclusion_contamination"].dump(),
            R"({"stage":"load","metric":"cpu_pct","coverage":0.75,"reason":"low_coverage"})");

  // 0.8 is enough for the default floor, so the adjusted median of 50 takes over and the CPU no
  // longer crosses its limit of 95.
  run["observer"]["exclusions"]["adjusted_stages"]["load"]["cpu_pct"]["coverage"] = 0.8;
  EXPECT_FALSE(candidate(screen_run(run), "cpu_sustained_pct"));
  // The report's own floor replaces the default one.
  run["observer"]["exclusions"]["adjust_coverage_min"] = 0.9;
  // With the floor raised to 0.9 the same 0.8 falls short, so the raw 97 counts again.
  EXPECT_TRUE(candidate(screen_run(run), "cpu_sustained_pct"));
  // A key that is not adjustable always uses its raw block.
  run["observer"]["exclusions"]["adjusted_stages"]["load"]["cpu_temp_c"] =
      parse(R"({"coverage": 1, "median": 99, "n": 9})");
  // The adjusted 99 would win if it were used, even at full coverage; the raw 97 shows that it was
  // ignored.
  EXPECT_EQ(extract(run, thresholds_table()["cpu_temp_c"])->value, 97.0);
}

// Covers the rows whose value is worked out from other fields: disk busy time against the sample
// window, clock sag from its own block, and the thermal flag that counts only along with a
// measured sag.
TEST(BenchmarkValidationScreen, DiskBusyClockSagAndTheThermalFlagGate) {
  Json run = Json::object();
  // 480 of 500 ms is a share of 96 %.
  add_stage_reading(run, "load", "disk_busy_ms", 480.0);  // of a 500 ms window
  // 1200 of 500 ms would be 240 %. The cap keeps the share within a percentage, and as the worst
  // stage it decides the result.
  add_stage_reading(run, "io", "disk_busy_ms", 1200.0);   // several disks: capped at 100
  EXPECT_EQ(extract(run, thresholds_table()["disk_busy_pct"])->value, 100.0);
  // With an interval of 0 there is no window to divide by, so the row is unmeasured rather than
  // infinite or capped at 100.
  run["observer"]["interval_ms"] = 0;
  EXPECT_FALSE(extract(run, thresholds_table()["disk_busy_pct"]));

  // 80 % is past the row's limit of 50, so the sag gate alone decides. The 40 % sag must not open
  // it because that entry is marked unavailable, and the 4 % of the late stage is too small.
  add_stage_reading(run, "load", "gpu_thermal_flag_pct", 80.0);
  run["observer"]["clock_sag"] = parse(R"({"load": {"gpu": {"available": false, "sag_pct": 40.0}},
                                           "late": {"gpu": {"available": true, "sag_pct": 4.0}}})");
  const CompanionAnswer weak =
      companion_ok(run, thresholds_table()["gpu_thermal_flag_pct"], thresholds_table());
  EXPECT_FALSE(weak.passed);
  EXPECT_EQ(
      weak.text,
      "no sustained GPU clock sag measured in the same run - a thermal reason flag without lost clock is a "
      "check, not throttling");
  // 6.5 % is enough for the gate although the sag row itself needs 15 to become a candidate; the
  // two limits are separate.
  run["observer"]["clock_sag"]["late"]["gpu"]["sag_pct"] = 6.5;
  const Json sagged = screen_run(run);
  const Json* flag = candidate(sagged, "gpu_thermal_flag_pct");
  ASSERT_TRUE(flag);
  EXPECT_EQ((*flag)["companion_evidence"],
            "a sustained GPU clock sag of 6.5 % was measured in the same run - flag plus lost clock is "
            "throttling-consistent");
  // The load stage has the larger figure but is unavailable, so the value and its stage come from
  // the late one.
  EXPECT_EQ(extract(run, thresholds_table()["gpu_clock_sag_pct"])->attribution.dump(), R"({"stage":"late"})");
}

// A caller's table is used instead of the built-in rows, not merged with them. A gate name the
// code does not know refuses the candidate, so a misspelled gate hides a finding instead of
// reporting it without evidence.
TEST(BenchmarkValidationScreen, AGivenTableReplacesTheBuiltInOneAndAnUnknownGateFailsClosed) {
  Json table = parse(R"({"temp": {"label": "hot", "direction": "above", "units": "C", "threshold": 50,
                                  "min_samples": 1, "stage": "any_observed", "source": "observer",
                                  "key": "cpu_temp_c", "companion": "bogus"}})");
  Json run = Json::object();
  // 99 is past both the given limit of 50 and the built-in limit of 98, so the name of the
  // candidate tells which table was used.
  add_stage_reading(run, "load", "cpu_temp_c", 99.0);
  const CompanionAnswer gate = companion_ok(run, table["temp"], table);
  EXPECT_FALSE(gate.passed);
  EXPECT_EQ(gate.text, "unknown companion gate 'bogus' - failing closed");
  EXPECT_FALSE(screen_run(run, table)["abnormal"]);
  // Without the gate the same reading is a candidate, which shows that the unknown gate was the
  // only obstacle. It is named after the row, "temp", not after the reading it was taken from.
  table["temp"].erase("companion");
  EXPECT_EQ(metrics_of(screen_run(run, table)), std::vector<std::string>{"temp"});
  // Anything but an object of rows is ignored.
  for (const char* ignored : {"[1]", "{\"temp\": 3}", "\"x\""})
    EXPECT_EQ(metrics_of(screen_run(run, parse(ignored))), std::vector<std::string>{"cpu_temp_c"}) << ignored;
  // A row without a sample count is not measured and says why in the log.
  testing::LogCapture log;
  table["temp"].erase("min_samples");
  // A faulty row costs only its own metric: the error is logged and the screening still returns an
  // answer.
  EXPECT_FALSE(screen_run(run, table)["abnormal"]);
  ASSERT_EQ(log.messages().size(), 1u);
  // The log names the reading's key, not the row's name "temp". Searching from position 0 only
  // tests the beginning, so the error detail after the colon may vary.
  EXPECT_EQ(log.messages()[0].rfind("benchmark_validation: extract failed for cpu_temp_c: ", 0), 0u);
}

// Shared by the configuration tests, which work on the file in the data folder.
class BenchmarkValidationConfig : public testing::SimTest {
 protected:
  // Must name the same place that get_config and set_additional_runs use; otherwise the tests
  // would plant and inspect a file the module does not touch.
  std::string path() { return core::paths::data_dir() + "\\" + std::string(CONFIG_FILE); }
};

// The type is checked before the range, and a refused value must leave the disk unchanged. The
// answer tells the two kinds of refusal apart.
TEST_F(BenchmarkValidationConfig, StoresACountFromOneToFiveAndRefusesTheRest) {
  testing::LogCapture log;
  // The allowed range is returned along with the values, so a caller can show the limits without
  // knowing them.
  EXPECT_EQ(
      get_config().dump(),
      R"({"additional_runs":2,"thresholds_version":2,"min_additional_runs":1,"max_additional_runs":5})");
  EXPECT_TRUE(log.messages().empty());  // an absent file gives the defaults silently
  struct Case {
    Json n;
    ConfigOutcome outcome;
  };
  // true and 3.0 would turn into 1 and 3, both within range, if they were converted first, so the
  // JSON type has to be tested. The last value is the largest unsigned 64-bit number and must come
  // out as out of range instead of wrapping in a signed integer.
  const Case cases[] = {
      {true, ConfigOutcome::not_an_integer}, {3.0, ConfigOutcome::not_an_integer},
      {"3", ConfigOutcome::not_an_integer},  {nullptr, ConfigOutcome::not_an_integer},
      {0, ConfigOutcome::out_of_range},      {6, ConfigOutcome::out_of_range},
      {-1, ConfigOutcome::out_of_range},     {Json(18446744073709551615ull), ConfigOutcome::out_of_range}};
  for (const Case& c : cases) {
    ConfigAnswer a = set_additional_runs(c.n);
    EXPECT_FALSE(a.ok) << c.n.dump();
    EXPECT_EQ(a.outcome, c.outcome) << c.n.dump();
  }
  // None of the refusals created a file.
  EXPECT_FALSE(testing::exists(path()));
  // 5 is the upper limit and is itself allowed.
  ConfigAnswer saved = set_additional_runs(5);
  EXPECT_TRUE(saved.ok);
  EXPECT_EQ(saved.reason(), "saved");
  EXPECT_EQ(get_config()["additional_runs"], 5);
  // Reads the stored text itself, since get_config would not reveal its layout.
  const std::string text = core::safe_delete::read_file_within(path(), core::paths::data_dir());
  // Only the beginning is compared, because the text from the update time on differs between runs.
  // It fixes the key order, the two-space indent and the plain newlines.
  EXPECT_EQ(text.rfind("{\n  \"additional_runs\": 5,\n  \"thresholds_version\": 2,\n  \"updated_at\": ", 0),
            0u)
      << text;
  // The capture has been open since the start, so this covers the refusals as well: they are
  // reported through the answer and not in the log.
  EXPECT_TRUE(log.messages().empty());
}

// Damage does not stop the caller: the default of 2 is returned with one warning. "Invalid" is the
// warning for JSON that parses but has the wrong shape or value, "unreadable" the one for text
// that is refused as JSON.
TEST_F(BenchmarkValidationConfig, ADamagedFileReadsAsTheDefaultsWithItsWarning) {
  struct Case {
    const char* text;
    int runs;
    const char* warning;  // the start of the one warning, or nothing
  };
  // A stored 7 gives the default 2 and is not clamped to 5. By default nlohmann's parser skips a
  // byte order mark and lets the last duplicate key win, so those two rows hold only while the
  // reader is stricter than that. Their counts of 4 and 1 would otherwise be accepted.
  const Case cases[] = {
      {R"({"additional_runs": 7, "thresholds_version": 2})", 2,
       "benchmark_validation: config invalid - using defaults"},
      {R"({"additional_runs": 3.0})", 2, "benchmark_validation: config invalid - using defaults"},
      {R"({"additional_runs": true})", 2, "benchmark_validation: config invalid - using defaults"},
      {R"([3])", 2, "benchmark_validation: config invalid - using defaults"},
      {R"({"additional_runs": 3, "thresholds_version": 1, "other": "x"})", 3,
       nullptr},  // other keys are ignored
      {"\xEF\xBB\xBF{\"additional_runs\": 4}", 2,
       "benchmark_validation: config unreadable - using defaults: "},
      {"{\"additional_runs\": 4,\r\n \"additional_runs\": 1}", 2,
       "benchmark_validation: config unreadable - using defaults: "},
      {"{not json", 2, "benchmark_validation: config unreadable - using defaults: "},
  };
  for (const Case& c : cases) {
    testing::put(path(), c.text);
    // Opened anew for each case and after the file is in place, so the count of messages below
    // belongs to this one read.
    testing::LogCapture log;
    EXPECT_EQ(get_config()["additional_runs"], c.runs) << c.text;
    const auto messages = log.messages();
    // A null warning stands for a file that is accepted, where the log must stay empty.
    if (!c.warning) {
      EXPECT_TRUE(messages.empty()) << c.text;
      continue;
    }
    ASSERT_EQ(messages.size(), 1u) << c.text;
    EXPECT_EQ(messages[0].rfind(c.warning, 0), 0u) << messages[0];
  }
  // A file past the size cap is unread.
  testing::put(path(), std::string(70000, ' ') + "{\"additional_runs\": 4}");
  // Leading spaces are legal JSON and 4 is within range, so the size alone is what makes this fall
  // back to 2.
  EXPECT_EQ(get_config()["additional_runs"], 2);
}

// A failure on disk comes back as an answer and is logged once, rather than thrown at the caller.
TEST_F(BenchmarkValidationConfig, AFailedWriteAnswersWriteFailed) {
  testing::mkdirs(path());  // a folder where the file belongs cannot be replaced
  testing::LogCapture log;
  // 3 is a valid count, so the refusal can come only from the write.
  ConfigAnswer a = set_additional_runs(3);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.reason(), "write_failed");
  ASSERT_EQ(log.messages().size(), 1u);
  // The message gives the full path, so the log shows which file could not be replaced; the
  // system's own reason follows the colon and is left open.
  EXPECT_EQ(log.messages()[0].rfind("benchmark_validation: write failed for " + path() + ": ", 0), 0u);
}

}  // namespace
}  // namespace tavrin::capture::benchmark_validation
