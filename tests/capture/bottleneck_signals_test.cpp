/*
 * Checks the step between raw capture data and the bottleneck classifier: frame statistics, system
 * samples and per-frame records go in, and each signal the classifier reads comes out either with
 * a value or withheld with a reason. The fixtures build a window in which the wired signals can
 * all be given, and the tests then take parts away or deny the use of frames. The given signals go
 * on to classify, and reachable_classes works out from its result which classes could still be
 * named primary. The last test runs the same path end to end through a ReportWindow.
 */
#include "capture/bottleneck_signals.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture/bottleneck_classifier.h"

namespace tavrin::capture::bottleneck_signals {
namespace {

namespace bc = bottleneck_classifier;

// The count is cast to size_t, so n must not be negative. Ten readings are the least from which
// gpu_time_ms is aggregated, so 40 frames give the signal and 9 do not.
std::vector<FrameRecord> frames_with_gpu_time(int n, double ms = 4.0) {
  std::vector<FrameRecord> out(static_cast<std::size_t>(n));
  for (FrameRecord& f : out) {
    f.set_real(FrameKey::frametime_ms, 10.0);
    f.set_real(FrameKey::gpu_time_ms, ms);
  }
  return out;
}

// Holds the five statistics behind the frame signals; the sixth, gpu_time_ms, comes from the
// frames themselves. sync_interval_mode feeds the signal sync_interval, and its 0 is a real
// reading that must not be taken for an absent one.
Json full_metrics() {
  return Json{{"gpu_busy_ratio", 0.97},
              {"gpu_bound_frac", 0.9},
              {"gpu_wait_ms", 0.1},
              {"sync_interval_mode", 0},
              {"allows_tearing_frac", 1.0}};
}

// Samples every 5 s over `seconds`, each carrying every wired system reading;
// the CPU clock falls `cpu_sag` % and the GPU clock `gpu_sag` % between the ends.
Json long_window(double seconds = 120, double cpu_sag = 3.0, double gpu_sag = 7.5) {
  Json samples = Json::array();
  for (double t = 0; t <= seconds; t += 5) {
    // The last 30 seconds carry the lowered clocks. With the defaults there are 25 samples, and
    // the 7 from t = 90 on have a CPU clock of 97 % and a GPU clock of 1850 MHz.
    const bool tail = t >= seconds - 30;
    samples.push_back(Json{{"t", t},
                           {"commit_pct", 60.0},
                           {"hard_faults_per_s", 5.0},
                           {"paging_io_mb_s", 1.0},
                           {"disk_queue", 0.5},
                           {"disk_latency_ms", 2.0},
                           {"disk_read_mb_s", 10.0},
                           {"cpu_core_max_pct", 95.0},
                           {"vram_used_pct", 50.0},
                           {"scheduler_pressure", 0.2},
                           {"temps", {{"cpu", {{"c", 70.0}}}, {"gpu", {{"c", 65.0}}}}},
                           {"gpu_power_limit_pct", 80.0},
                           {"gpu_power_cap_pct", 0.0},
                           {"cpu_pct", 80.0},
                           {"cpu_max_freq_pct", tail ? 100.0 - cpu_sag : 100.0},
                           {"gpu_clock_mhz", tail ? 2000.0 * (1 - gpu_sag / 100) : 2000.0},
                           {"gpu", {{"available", true}, {"usage_3d_pct", 90.0}}}});
  }
  return samples;
}

std::set<std::string> keys_of(const Json& record) {
  std::set<std::string> out;
  for (const auto& [k, v] : record.items()) out.insert(k);
  return out;
}

std::set<std::string> reachable(const Json& classes) {
  std::set<std::string> out;
  for (const auto& [name, entry] : classes.items())
    if (entry["reachable"] == true) out.insert(name);
  return out;
}

TEST(BottleneckSignals, EverySignalTheClassifierReadsIsGivenOrWithheldAndFramesAreWithheldAsAGroup) {
  // The six frame signals, the fourteen system ones and the fourteen without
  // a producer are exactly the names the classifier's rules read: every name
  // it reports missing, with no signals and both adapters declared, is one.
  std::set<std::string> read(FRAME_SIGNALS.begin(), FRAME_SIGNALS.end());
  read.insert(SYSTEM_SIGNAL_FLAT.begin(), SYSTEM_SIGNAL_FLAT.end());
  for (const char* s :
       {"cpu_temp_c", "gpu_temp_c", "power_limit_pct", "perf_cap_reason_power", "clock_reduction_pct"})
    read.insert(s);
  for (const auto& [name, reason] : NO_PRODUCER_SIGNALS) read.insert(std::string(name));
  // Six frame names, nine flat system names, the five listed by hand and fourteen without a
  // producer make 34. A set drops repeats, so the count also fails if one name stands in two
  // groups.
  ASSERT_EQ(read.size(), 34u);
  for (const bc::RankedClass& c :
       bc::classify(Json::object(), Json{{"shader", true}, {"network_path", true}}).ranked)
    for (const std::string& m : c.missing_signals) EXPECT_TRUE(read.contains(m)) << m;

  const auto frames = frames_with_gpu_time(40);
  for (bool permitted : {true, false}) {
    // The metrics and frames passed in could supply the frame signals in both rounds, so when they
    // are withheld it is the permission that does it, with the caller's own text as the reason.
    const Json s = bottleneck_signals(full_metrics(), long_window(), frames, "median", permitted,
                                      permitted ? std::nullopt : std::optional<std::string>("policy denied"));
    std::set<std::string> all = keys_of(s["signals"]);
    // insert reports false for a name already in the set, which would mean a signal both given and
    // withheld; the equality below proves that none is lost.
    for (const std::string& k : keys_of(s["withheld"])) EXPECT_TRUE(all.insert(k).second) << k;
    EXPECT_EQ(all, read);
    EXPECT_EQ(keys_of(s["provenance"]), read);
    for (std::string_view f : FRAME_SIGNALS) {
      EXPECT_EQ(s["signals"].contains(std::string(f)), permitted) << f;
      if (!permitted) {
        EXPECT_EQ(s["withheld"][std::string(f)], "policy denied");
      }
    }
  }
  // No reason is passed with this denial, so the default text NOT_PERMITTED is used. Provenance
  // still names frames as the source: a withheld signal keeps its origin.
  const Json denied = bottleneck_signals(full_metrics(), long_window(), frames, "median", false);
  EXPECT_EQ(denied["frames_reason"], NOT_PERMITTED);
  EXPECT_EQ(denied["provenance"]["gpu_time_ms"]["source"], "frames");
  const Json allowed = bottleneck_signals(full_metrics(), long_window(), frames);
  EXPECT_TRUE(allowed["frames_reason"].is_null());
  EXPECT_EQ(allowed["signals"]["gpu_time_ms"], 4.0);
  EXPECT_EQ(allowed["signals"]["sync_interval"], 0);
  EXPECT_EQ(allowed["frames"], 40);
  EXPECT_EQ(allowed["withheld"]["compat_db_hit"],
            "no producer: no game/driver compatibility database exists in the tree");
  EXPECT_TRUE(allowed["provenance"]["compat_db_hit"]["source"].is_null());
}

TEST(BottleneckSignals, AShortFrameWindowWithholdsTheFrameStatisticsSignalsWithWhy) {
  // Nine frames are one short of the ten needed, and the empty metrics leave the other frame
  // signals nothing to read. The two causes keep separate texts.
  const Json s = bottleneck_signals(Json::object(), Json::array(), frames_with_gpu_time(9));
  for (const auto& [name, key] : FRAME_SIGNAL_SOURCES) {
    const std::string reason = s["withheld"][std::string(name)];
    EXPECT_TRUE(reason.ends_with(NO_FRAME_METRICS_SUFFIX)) << reason;
    EXPECT_NE(reason.find(key), std::string::npos) << reason;
  }
  EXPECT_EQ(s["withheld"]["gpu_time_ms"],
            "only 9 frames carried an MsGPUTime reading; presentmon requires 10 before aggregating a "
            "per-frame column");
  // A truth value under a statistics key is no reading; one missing key has no suffix.
  Json metrics = full_metrics();
  metrics["gpu_bound_frac"] = true;
  const Json t = bottleneck_signals(metrics, Json::array(), {});
  const std::string reason = t["withheld"]["gpu_bound_frac"];
  EXPECT_FALSE(reason.ends_with(NO_FRAME_METRICS_SUFFIX));
  EXPECT_TRUE(t["signals"].contains("gpu_busy_ratio"));
}

TEST(BottleneckSignals, TheStatisticIsChosenByTheObserversIndexRuleAndOnlyFourNamesExist) {
  const auto readings = [](int n) {
    Json samples = Json::array();
    for (int i = n; i >= 1; --i) samples.push_back(Json{{"t", i}, {"disk_queue", i}});
    return samples;
  };
  // The readings are pushed from n down to 1, so p95 comes out right only after sorting. The
  // results fit a zero-based index of 0.95 × n rounded down: 19 for 20 readings, and 19.95, so
  // again 19, for 21; both hold the value 20. The median of four is (2 + 3) / 2 = 2.5.
  struct Case {
    int n;
    const char* stat;
    double want;
  } cases[] = {{20, "p95", 20},  {21, "p95", 20},  {4, "median", 2.5},
               {5, "median", 3}, {4, "mean", 2.5}, {7, "max", 7}};
  for (const Case& c : cases) {
    const Json s = bottleneck_signals(Json(), readings(c.n), {}, c.stat);
    EXPECT_EQ(s["signals"]["disk_queue"], c.want) << c.n << " " << c.stat;
    EXPECT_EQ(s["provenance"]["disk_queue"]["n"], c.n);
    EXPECT_EQ(s["provenance"]["disk_queue"]["stat"], c.stat);
  }
  try {
    // An unknown statistic must throw rather than fall back to a default, and the message has to
    // list the four valid names.
    bottleneck_signals(Json(), readings(3), {}, "p99");
    FAIL() << "p99 was accepted";
  } catch (const std::invalid_argument& e) {
    for (const char* name : {"mean", "median", "p95", "max"})
      EXPECT_NE(std::string(e.what()).find(name), std::string::npos);
  }
}

TEST(BottleneckSignals, AMissingSystemReadingIsExplainedByTheNewestSampleThatStatesWhy) {
  // The newest sample states an empty reason, which counts as none, so the one at t = 5 is used
  // ahead of the older one at t = 0. The truth values under vram_used_pct are no readings, and the
  // trailing text is not counted as a sample, which leaves 3.
  const Json samples = Json::array({
      Json{{"t", 0},
           {"commit_pct", nullptr},
           {"sys_counters", {{"commit_pct", {{"reason", "PDH query failed"}}}}},
           {"vram_used_pct", true}},
      Json{{"t", 5},
           {"commit_pct", nullptr},
           {"sys_counters", {{"commit_pct", {{"reason", "counter missing"}}}}},
           {"vram_used_pct", false}},
      Json{{"t", 10}, {"commit_pct", nullptr}, {"sys_counters", {{"commit_pct", {{"reason", ""}}}}}},
      "not a sample",
  });
  const Json s = bottleneck_signals(Json(), samples, {});
  EXPECT_EQ(s["system_samples"], 3);
  EXPECT_EQ(s["withheld"]["commit_pct"], "counter missing");
  EXPECT_EQ(s["withheld"]["vram_used_pct"],
            "no sample in this window carried a 'vram_used_pct' reading, and none stated a reason");
  EXPECT_EQ(s["provenance"]["vram_used_pct"]["n"], 0);
  EXPECT_EQ(bottleneck_signals(Json(), Json(), {})["withheld"]["cpu_temp_c"],
            "no system samples in this window");
  // Temperatures are nested under temps, and their reason stands beside the reading rather than
  // under sys_counters.
  const Json temps =
      Json::array({Json{{"t", 0}, {"temps", {{"cpu", {{"c", nullptr}, {"reason", "no sensor"}}}}}}});
  EXPECT_EQ(bottleneck_signals(Json(), temps, {})["withheld"]["cpu_temp_c"], "no sensor");
}

TEST(BottleneckSignals, TheClockReductionIsTheLargerSustainedSagOrBothStreamsReasons) {
  // The GPU falls from 2000 to 1850 MHz, 7.5 %, and the CPU by 3 %, so the GPU's sag is reported.
  // When both fall by 7.5 %, the CPU stream is named as the source.
  const Derived both = derive_clock_reduction_pct(long_window(120, 3.0, 7.5));
  ASSERT_TRUE(both.value);
  EXPECT_DOUBLE_EQ(*both.value, 7.5);
  EXPECT_TRUE(both.source->starts_with("gpu gpu_clock_mhz")) << *both.source;
  EXPECT_DOUBLE_EQ(*derive_clock_reduction_pct(long_window(120, 7.5, 7.5)).value, 7.5);
  EXPECT_TRUE(derive_clock_reduction_pct(long_window(120, 7.5, 7.5)).source->starts_with("cpu"));

  // At 40 seconds the window has nine samples, from which no sustained CPU sag is derived, and
  // erasing the GPU clock removes the other stream. The reason must then state both failures.
  Json short_window = long_window(40);
  for (Json& s : short_window) s.erase("gpu_clock_mhz");
  const Json s = bottleneck_signals(Json(), short_window, {});
  const std::string reason = s["withheld"]["clock_reduction_pct"];
  EXPECT_TRUE(reason.starts_with("no sustained clock sag could be derived: cpu: ")) << reason;
  EXPECT_TRUE(reason.ends_with("; gpu: no 'gpu_clock_mhz' readings in the window")) << reason;
  EXPECT_EQ(s["provenance"]["clock_reduction_pct"]["n"], short_window.size());
  // An absent stream never reads as no sag.
  EXPECT_FALSE(derive_clock_reduction_pct(Json::array()).value);
}

TEST(BottleneckSignals, OnlyWiredClassesCanReachAPrimaryVerdict) {
  const auto frames = frames_with_gpu_time(40);
  const Json full = bottleneck_signals(full_metrics(), long_window(), frames);
  // Six classes are reachable at once although only one can be primary: reachable means that the
  // given signals could suffice, not that the class was found.
  EXPECT_EQ(reachable(reachable_classes(bc::classify(full["signals"]))),
            (std::set<std::string>{"cpu_bound", "gpu_bound", "memory_pressure", "storage_streaming",
                                   "thermal", "power_limiting"}));
  const Json denied = bottleneck_signals(full_metrics(), long_window(), frames, "median", false);
  const Json classes = reachable_classes(bc::classify(denied["signals"]));
  EXPECT_EQ(reachable(classes),
            (std::set<std::string>{"memory_pressure", "storage_streaming", "thermal", "power_limiting"}));
  // Without frames, cpu_bound keeps two of its four signals, cpu_core_max_pct and
  // scheduler_pressure. Even if both passed, the score could reach just 2/4 × 2/4 = 0.25, under
  // the 0.60 a primary needs.
  EXPECT_EQ(classes["cpu_bound"]["coverage"], 0.5);
  EXPECT_EQ(classes["cpu_bound"]["score_ceiling"], 0.25);
  EXPECT_EQ(classes["gpu_bound"]["coverage"], 0.0);
  EXPECT_FALSE(classes["gpu_bound"]["blocked_by"].empty());
}

TEST(BottleneckReport, ItCarriesTheAdaptersTheSuppressedFrameSignalsAndNeverClaimsAnImprovement) {
  const auto frames = frames_with_gpu_time(40);
  ReportWindow w;
  w.window = Json{{"source", "live_rings"}, {"label", nullptr}, {"at_qpc_ms", 5.0}, {"closed", false}};
  w.frame_metrics = full_metrics();
  w.samples = long_window();
  w.frames = frames;
  w.adapters = Json{{"shader", true}};
  // The window holds usable metrics and frames but denies their use, so the report has to suppress
  // the frame signals itself.
  w.frames_permitted = false;
  w.frames_reason = "capture policy denied";
  w.mode = "diagnose_only";
  w.validation = Json{{"can_validate_improvement", false}};
  const Json r = bottleneck_report(w);
  EXPECT_EQ(r["adapters"], w.adapters);
  EXPECT_EQ(r["frame_signals_suppressed"],
            Json::array({"allows_tearing_frac", "gpu_bound_frac", "gpu_busy_ratio", "gpu_time_ms",
                         "gpu_wait_ms", "sync_interval"}));
  EXPECT_EQ(r["frames_reason"], "capture policy denied");
  EXPECT_EQ(r["diagnose_only"], true);
  EXPECT_EQ(r["claims_verified_improvement"], false);
  EXPECT_EQ(r["window"]["source"], "live_rings");
  EXPECT_EQ(r["classification"]["schema"], bc::CLASSIFIER_SCHEMA);
  // The declared shader adapter reaches the classifier: its class then misses both signals.
  bool shader_seen = false;
  for (const Json& c : r["classification"]["ranked"]) {
    if (c["class"] != "shader_compilation") continue;
    shader_seen = true;
    EXPECT_EQ(c["missing_signals"], Json::array({"shader_compile_events", "shader_compile_ms"}));
  }
  EXPECT_TRUE(shader_seen);
  EXPECT_FALSE(r["reachable_classes"]["cpu_bound"]["reachable"]);

  // Only the permission and its reason change, so the emptied list and the reachable gpu_bound
  // show that the denial, and not the data, held them back.
  w.frames_permitted = true;
  w.frames_reason.reset();
  const Json full = bottleneck_report(w);
  EXPECT_TRUE(full["frame_signals_suppressed"].empty());
  EXPECT_TRUE(full["reachable_classes"]["gpu_bound"]["reachable"]);
}

}  // namespace
}  // namespace tavrin::capture::bottleneck_signals
