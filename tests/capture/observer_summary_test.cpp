// The observer summary: statistics, stage grouping, clock sag per stage, the
// unavailable reasons, top processes with ignore rules, the GPU telemetry
// block, and the exclusion report and coverage of a whole observer run.
#include "capture/observer_summary.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "capture/benchmark_observer.h"
#include "observe/gpu_telemetry.h"
#include "support/sim_fixture.h"

namespace tavrin::capture::benchmark_observer {
namespace {

namespace gt = observe::gpu_telemetry;

// Lists the keys in the order the record iterates them, so that a test can check the order as well
// as the presence of keys.
Json keys_of(const Json& record) {
  Json keys = Json::array();
  for (const auto& [k, v] : record.items()) keys.push_back(k);
  return keys;
}

TEST(Statistics, MeanMedianP95MaxAndCount) {
  // A single value is its own mean, median, p95 and maximum; there is no minimum count.
  EXPECT_EQ(*statistics({7.5}), (Json{{"mean", 7.5}, {"median", 7.5}, {"p95", 7.5}, {"max", 7.5}, {"n", 1}}));
  // The input is out of order on purpose: the median (2 + 3) / 2 comes out only if the values are
  // sorted first.
  const Json four = *statistics({4, 1, 3, 2});
  EXPECT_EQ(four["mean"], 2.5);
  EXPECT_EQ(four["median"], 2.5);
  std::vector<Json> twenty, twenty_one;
  for (int i = 1; i <= 20; ++i) twenty.push_back(i);
  for (int i = 1; i <= 21; ++i) twenty_one.push_back(i);
  // The p95 is one of the values and is not interpolated, which would give 19.05 for 1 to 20. With
  // 20 values it is the largest, with 21 the second largest.
  EXPECT_EQ((*statistics(twenty))["p95"], 20.0);
  EXPECT_EQ((*statistics(twenty_one))["p95"], 20.0);
  // Truth values and null are not numbers.
  EXPECT_FALSE(statistics({true, nullptr, false}));
  // `true` is not taken as 1 and null not as 0, so n counts the 3.0 alone. When nothing numeric
  // remains there is no result at all, rather than one full of zeros.
  EXPECT_EQ((*statistics({true, 3.0, nullptr}))["n"], 1);
}

// A sample with the blocks the summary reads; `extra` overrides keys.
Json sample(double t, Json stage, Json extra = Json::object()) {
  // The disk and the GPU temperature are unavailable by default and carry a reason, which feeds
  // the summary's unavailable list. The null top-level figures stand for a machine without those
  // counters.
  Json s = {{"t", t},
            {"stage", stage},
            {"cpu_pct", 40.0},
            {"mem", {{"available", true}, {"percent", 50.0}, {"available_mb", 8000.0}}},
            {"disk", {{"available", false}, {"reason", "no baseline yet (first window)"}}},
            {"net",
             {{"available", true},
              {"bytes_sent", 10},
              {"bytes_recv", 20},
              {"packets_sent", 1},
              {"packets_recv", 2}}},
            {"gpu", {{"available", true}, {"usage_3d_pct", 90.0}}},
            {"temps",
             {{"cpu", {{"available", true}, {"c", 55.0}}},
              {"gpu", {{"available", false}, {"reason", "no sensor"}}}}},
            {"mem_available_mb", nullptr},
            {"cpu_max_freq_pct", nullptr},
            {"gpu_clock_mhz", nullptr},
            {"top_procs", Json::array()}};
  // Replaces whole blocks and does not merge into them: an override for "disk" must bring all the
  // keys the disk block needs.
  for (const auto& [k, v] : extra.items()) s[k] = v;
  return s;
}

// Copies each sample into shared, read-only ownership, so the input stays valid after the caller's
// vector is gone.
SummaryInput input_of(const std::vector<Json>& samples) {
  SummaryInput in;
  for (const auto& s : samples) in.samples.push_back(std::make_shared<const Json>(s));
  return in;
}

// An empty run still has the full set of keys, with empty objects and arrays, so a reader of the
// summary need not test for missing parts.
TEST(Summary, WithoutSamplesEveryPartIsEmptyAndTheKeysKeepTheirOrder) {
  SummaryInput in;
  in.calls = 0;
  in.interval_s = 0.7509;
  in.gpu_status = "GPU telemetry sampler not started";
  const Json s = build_summary(in);
  EXPECT_EQ(keys_of(s), Json::array({"interval_ms", "samples_total", "stages", "clock_sag", "gpu_telemetry",
                                     "unavailable", "top_processes", "presentmon_windows", "overhead",
                                     "interpretation"}));
  // 0.7509 s becomes 750 ms, so the fraction is cut off; rounding would give 751.
  EXPECT_EQ(s["interval_ms"], 750);
  EXPECT_EQ(s["samples_total"], 0);
  EXPECT_EQ(s["stages"], Json::object());
  EXPECT_EQ(s["clock_sag"], Json::object());
  EXPECT_EQ(s["unavailable"], Json::object());
  EXPECT_EQ(s["top_processes"], Json::array());
  // With zero calls the average is 0.0 and not the outcome of a division by zero.
  EXPECT_EQ(s["overhead"], (Json{{"calls", 0}, {"total_ms", 0.0}, {"per_call_ms_avg", 0.0}}));
  EXPECT_EQ(s["gpu_telemetry"],
            (Json{{"available", false}, {"reason", "GPU telemetry sampler not started"}}));
  EXPECT_EQ(
      s["interpretation"]["note"],
      "Descriptive statistics only. A maximum alone is never proof of an issue - judge the distribution "
      "(mean/median/p95 with n) and the workload context.");
  EXPECT_EQ(
      s["interpretation"]["gpu_note"],
      "GPU 3D usage at or near 100% during a game is usually NORMAL (the GPU doing its job), not a fault.");
  in.calls = 3;
  in.total_s = 0.0123;
  // 0.0123 s is 12.3 ms in total, and over three calls 4.1 ms each.
  EXPECT_EQ(build_summary(in)["overhead"],
            (Json{{"calls", 3}, {"total_ms", 12.3}, {"per_call_ms_avg", 4.1}}));
}

TEST(Summary, StagesGroupInFirstOccurrenceOrderWithTheirMetrics) {
  // A null stage and an empty one both count as unattributed. The last sample joins that group
  // although another stage came between, so a group gathers by name and not by unbroken stretch.
  SummaryInput in =
      input_of({sample(0, nullptr), sample(1, ""), sample(2, "final_snapshot"),
                sample(3, "final_snapshot", {{"mem_available_mb", 7000.0}, {"cpu_pct", true}}),
                sample(4, nullptr, {{"disk", {{"available", false}, {"reason", "disk gone"}}}})});
  const Json s = build_summary(in);
  EXPECT_EQ(keys_of(s["stages"]), Json::array({"unattributed", "final_snapshot"}));
  const Json& un = s["stages"]["unattributed"];
  EXPECT_EQ(un["samples"], 3);
  EXPECT_EQ(un["metrics"]["mem_available_mb"]["mean"], 8000.0);  // the memory block's, no PDH value
  EXPECT_FALSE(un["metrics"].contains("disk_read_bytes"));       // never available
  EXPECT_FALSE(un["metrics"].contains("gpu_temp_c"));
  EXPECT_EQ(un["metrics"]["cpu_temp_c"]["n"], 3);
  const Json& fin = s["stages"]["final_snapshot"];
  // The first sample of this stage has no value of its own, only 8000 in its memory block, yet n
  // is 1. The fallback to the block is chosen for the stage as a whole: one direct value is enough
  // to keep the block's figures out, so the two sources are not mixed in one mean.
  EXPECT_EQ(fin["metrics"]["mem_available_mb"],
            (Json{{"mean", 7000.0}, {"median", 7000.0}, {"p95", 7000.0}, {"max", 7000.0}, {"n", 1}}));
  // The second sample's cpu_pct is `true`, which leaves the 40.0 of the first.
  EXPECT_EQ(fin["metrics"]["cpu_pct"]["n"], 1);  // a truth value never counts
  // The earlier samples gave "no baseline yet (first window)" for the disk; what stands in the
  // summary is the later "disk gone". One line per source is kept, not a list of all the reasons
  // seen.
  EXPECT_EQ(s["unavailable"], (Json{{"disk", "disk gone"}, {"gpu_temp", "no sensor"}}));
  // A stage of a few seconds gets the window refusal, never a number.
  const Json& sag = s["clock_sag"]["final_snapshot"];
  // The metric names are filled in even though the sag itself is refused, so a reader can see what
  // would have been compared with which load.
  EXPECT_EQ(sag["cpu"]["metric"], "cpu_max_freq_pct");
  EXPECT_EQ(sag["cpu"]["load_metric"], "cpu_pct");
  EXPECT_EQ(sag["gpu"]["load_metric"], "usage_3d_pct");
  EXPECT_FALSE(sag["cpu"]["available"]);
  // gpu_clock_mhz is null in each of these samples, so the GPU side has nothing to compare and
  // says so, separately from the CPU side.
  EXPECT_EQ(sag["gpu"]["reason"], "no numeric clock readings in the window");
}

// 91 samples, one per second: the frequency is 100 % up to second 59 and 90 % from second 60 on.
// The drop from 100 to 90 is a sag of 10 %.
TEST(Summary, ALongStageUnderLoadGetsItsSag) {
  std::vector<Json> samples;
  for (int t = 0; t <= 90; ++t)
    samples.push_back(sample(t, "presentmon_capture", {{"cpu_max_freq_pct", t >= 60 ? 90.0 : 100.0}}));
  const Json cpu = build_summary(input_of(samples))["clock_sag"]["presentmon_capture"]["cpu"];
  EXPECT_TRUE(cpu["available"]) << cpu.dump();
  EXPECT_EQ(cpu["sag_pct"], 10.0);
  EXPECT_EQ(cpu["load"]["floor"], CPU_SAG_LOAD_FLOOR_PCT);
}

// A top-process row with the write counter unread and, unless given, no RSS, so the totals have to
// deal with nulls beside numbers.
Json row(const char* name, Json cpu, Json rss = nullptr) {
  return Json{{"pid", 1},      {"name", name},      {"cpu_pct", cpu},
              {"rss_mb", rss}, {"read_bytes", 100}, {"write_bytes", nullptr}};
}

TEST(Summary, TopProcessesAggregateByNameAndIgnoredAppsVanish) {
  SummaryInput in = input_of(
      {sample(
           0, "s",
           {{"top_procs", {row("Chat.exe", 90.0), row("quiet.exe", nullptr), row("game.exe", 50.0, 120.0)}}}),
       sample(1, "s", {{"top_procs", {row("game.exe", 70.0, 100.0), row("quiet.exe", nullptr)}}})});
  // game.exe appears in both samples: mean (50 + 70) / 2 = 60, maximum 70, RSS maximum 120 and 100
  // + 100 = 200 bytes read. Its unread writes add up to 0.
  Json top = build_summary(in)["top_processes"];
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[0]["name"], "Chat.exe");
  EXPECT_EQ(top[1], (Json{{"name", "game.exe"},
                          {"samples", 2},
                          {"cpu_pct_mean", 60.0},
                          {"cpu_pct_max", 70.0},
                          {"rss_mb_max", 120.0},
                          {"read_bytes_total", 200},
                          {"write_bytes_total", 0}}));
  // A name whose CPU was not measured in any sample sorts last and keeps null for mean and
  // maximum; 0 would claim that it was idle.
  EXPECT_EQ(top[2]["name"], "quiet.exe");
  EXPECT_TRUE(top[2]["cpu_pct_mean"].is_null());
  EXPECT_TRUE(top[2]["cpu_pct_max"].is_null());

  // Set by hand, since no policy is pinned here. The ignored names are lower case, as pinning
  // leaves them, and must still match the "Chat.exe" of the rows.
  in.view.active = true;
  in.view.ignored = {"chat.exe"};
  const Json s = build_summary(in);
  EXPECT_EQ(s["top_processes"].size(), 2u);
  EXPECT_EQ(s["top_processes"][0]["name"], "game.exe");
  // Searches the whole text of the summary, because the ignored name must not slip back in through
  // the report that mentions the rule.
  EXPECT_EQ(s.dump().find("Chat.exe"), std::string::npos);
  const Json& report = s["exclusions"];
  EXPECT_EQ(report["ignore_rules"], 1);
  EXPECT_TRUE(report["attribution_reduced_by_ignore_rule"]);
  // The samples carry no adjusted blocks and the view excludes nothing, so both lists are empty;
  // the ignore rule contributes only a count, the flag and a note.
  EXPECT_EQ(report["adjusted_stages"], Json::object());
  EXPECT_EQ(report["contamination"], Json::array());
  EXPECT_TRUE(report.contains("ignore_note"));

  in.view.ignored = {"absent.exe"};
  // The flag speaks of what the rule did, not that it exists: no row was named absent.exe, so
  // nothing was hidden.
  EXPECT_FALSE(build_summary(in)["exclusions"]["attribution_reduced_by_ignore_rule"]);
}

TEST(ExclusionCoverage, SaysWhyNoReportIsThere) {
  // Without a summary, policy_active reads false although the second argument is true, so that
  // field is not simply a copy of the argument.
  EXPECT_EQ(exclusion_coverage_of(std::nullopt, true),
            (Json{{"available", false}, {"reason", "summary_failed"}, {"policy_active", false}}));
  // For a summary without an exclusions block the second argument decides the reason: false makes
  // the absence expected, true makes it a missing report.
  EXPECT_EQ(exclusion_coverage_of(Json::object(), false)["reason"], "no_exclusion_policy_active");
  EXPECT_EQ(exclusion_coverage_of(Json::object(), true)["reason"], "exclusion_report_missing");
  const Json ok = exclusion_coverage_of(Json{{"exclusions", {{"ignore_rules", 0}}}}, true);
  EXPECT_TRUE(ok["available"]);
  EXPECT_EQ(ok["exclusions"]["ignore_rules"], 0);
}

// ---- A whole observer -------------------------------------------------------------------

// Readers of a steady machine: 50 % CPU on four processors, 60 % of 16 GB in
// use, and one game process beside a tool.
Readers steady_world() {
  Readers r;
  // The counters live behind shared pointers, so copies of these readers keep counting together,
  // while each call of steady_world() starts again from zero. That lets two observers be compared
  // tick by tick.
  auto tick = std::make_shared<std::uint64_t>(0);
  // Each call adds 100, 150 and 50. As with Windows system times, the 150 of kernel time contains
  // the 100 of idle time, so 100 of 200 units are busy: 50 %.
  r.cpu_times = [tick] {
    ++*tick;
    return CpuTimes{*tick * 100, *tick * 150, *tick * 50};
  };
  // 6.4 of 16 GB are available, so 9.6 GB or 60 % are in use.
  r.memory = [] { return MemoryFacts{16'000'000'000, 6'400'000'000, std::nullopt}; };
  auto disk = std::make_shared<std::uint64_t>(0);
  // Advances by 1'000'000 bytes per reading, far more than the game's 1000, so the disk
  // subtraction has room: 999'000 remain.
  r.disk = [disk] {
    *disk += 1'000'000;
    return std::optional(DiskTotals{*disk, *disk, std::nullopt, std::nullopt});
  };
  r.net = [] { return std::optional(NetTotals{1, 1, 1, 1}); };
  r.gpu_usage = [] { return 97.0; };
  // The game at pid 20 causes the whole 97 % of the raw reading and the tool 5 %. The pids are
  // text here because they are JSON keys.
  r.gpu_engines_by_pid = [] {
    return Json{{"rows_by_pid", {{"20", {97.0}}, {"10", {5.0}}}}, {"complete", true}};
  };
  r.temps = [] { return Json{{"cpu_c", 60.0}, {"gpu_c", 70.0}}; };
  r.pdh_capabilities = [] { return Json{{"available", false}, {"reason", "no PDH here"}}; };
  // No native walk is offered, so the processes come from process_listing below.
  r.snapshot_probe = [] { return std::pair<bool, std::optional<std::string>>{false, "no native walk"}; };
  r.gpu_availability = [] {
    gt::Availability a;
    a.reason = "no NVIDIA GPU on this machine";
    return a;
  };
  auto walk = std::make_shared<int>(0);
  r.process_listing = [walk] {
    ++*walk;
    auto p = [&](std::uint32_t pid, const char* name, double cpu_per_walk) {
      ListedProcess l;
      l.pid = pid;
      l.name = name;
      // A constant creation stamp per pid keeps the identity the same from walk to walk; a
      // changing one would reset the baselines and no row would appear.
      l.create = pid;
      // Total CPU time grows by a fixed amount per walk. With walks 1 s apart the game's 0.4 s is
      // 40 % of one core, or 10 % of the four processors.
      l.cpu_s = cpu_per_walk * *walk;
      l.io = std::pair<std::int64_t, std::int64_t>{1000 * *walk, 1000 * *walk};
      l.rss = 1'600'000'000;
      return l;
    };
    return std::vector<ListedProcess>{p(10, "tool.exe", 0.1), p(20, "game.exe", 0.4)};
  };
  r.logical_processors = [] { return 4LL; };
  return r;
}

// An available GPU whose telemetry is an in-process NVML reader answering `read`.
void with_nvml_reader(Readers& r, decltype(gt::ReaderChoice::read) read) {
  // Replaces the answer of steady_world(), which says there is no NVIDIA GPU; otherwise there
  // would be no available GPU for the reader below to serve.
  r.gpu_availability = [] {
    gt::Availability a;
    a.available = true;
    return a;
  };
  // The callback is copied into each choice handed out, so whatever it captures must stay valid
  // for as long as a sampler may still call it.
  r.open_gpu_reader = [read] {
    gt::ReaderChoice c;
    c.available = true;
    c.source = "nvml";
    c.interval_s = 0.05;
    c.declared_cost_s = std::nullopt;
    c.read = read;
    return c;
  };
}

class SummaryObserverTest : public testing::SimTest {};

TEST_F(SummaryObserverTest, AnExclusionPolicyAddsAccountingAndAReportButLeavesRawBlocksAlone) {
  // Runs an observer by hand, without its thread, so the ticks and their times are the same for
  // each policy. The first of the four calls only primes, which leaves three samples.
  auto observe = [](std::optional<Json> policy) {
    ObserverOptions o;
    o.interval_ms = 250;
    o.readers = steady_world();
    auto t = std::make_shared<double>(0);
    // Two stamps of 0.5 s make one second per tick, the interval on which the CPU shares below
    // rest.
    o.clock = [t] { return *t += 0.5; };  // two stamps per tick: the sample and its walk
    o.exclusion_policy = std::move(policy);
    auto observer = std::make_unique<BenchmarkObserver>(std::move(o));
    for (int i = 0; i < 4; ++i) (void)observer->sample_once();
    return observer;
  };
  const Json rule = {
      {"name", "Game.EXE "}, {"report_behavior", "include"}, {"resource_behavior", "exclude_where_possible"}};
  auto with = observe(Json{{"rules", {{"game.exe", rule}}}, {"store_problem", nullptr}});
  auto without = observe(Json{{"rules", Json::object()}, {"store_problem", nullptr}});

  const auto a = with->samples();
  const auto b = without->samples();
  ASSERT_EQ(a.size(), 3u);
  // Both runs read identical machines, so once the two added keys are taken out the samples must
  // be equal: the policy adds figures beside the raw ones and does not change them.
  for (std::size_t i = 0; i < a.size(); ++i) {
    Json raw = *a[i];
    raw.erase("excluded");
    raw.erase("adjusted");
    EXPECT_EQ(raw, *b[i]);
    EXPECT_FALSE(b[i]->contains("excluded"));
  }
  // The game is first seen in the priming pass, so every recorded tick is measured.
  const Json& adj = (*a[1])["adjusted"];
  EXPECT_EQ(adj["cpu_pct"]["excluded_pct"], 10.0);
  // 50 - 40 / 4 = 40 for the CPU. Memory goes from 60 to 50, as 1.6 of 16 GB is 10 %, and the GPU
  // falls to the tool's 5 once the game's 97 is set aside.
  EXPECT_EQ(adj["cpu_pct"]["value"], 40.0);
  EXPECT_EQ(adj["mem_percent"]["value"], 50.0);
  EXPECT_EQ(adj["disk_read_bytes"]["value"], 999'000);
  EXPECT_EQ(adj["gpu_3d_pct"]["value"], 5.0);
  EXPECT_EQ(adj["gpu_3d_pct"]["excluded_max_pct"], 97.0);
  // Excluding an app from the resource figures does not hide it: it still leads the top processes.
  // Only an ignore rule takes a name out of that list.
  EXPECT_EQ((*a[1])["top_procs"][0]["name"], "game.exe");
  EXPECT_EQ((*a[1])["top_procs"][0]["cpu_pct"], 40.0);

  const Json report = with->summary()["exclusions"];
  EXPECT_EQ(report["adjusted_stages"]["unattributed"]["cpu_pct"]["coverage"], 1.0);
  EXPECT_EQ(with->exclusion_coverage()["available"], true);
  EXPECT_EQ(without->telemetry_backends()["proc"]["walk_skipped_ticks"], 0);

  // Everything apart from the report is the same.
  Json sa = with->summary();
  // The overhead is removed from both summaries because it reports the time spent on the calls,
  // which need not match between two runs.
  Json sb = without->summary();
  sa.erase("exclusions");
  sa.erase("overhead");
  sb.erase("overhead");
  EXPECT_EQ(sa, sb);
  EXPECT_FALSE(sb.contains("exclusions"));
  EXPECT_EQ(without->exclusion_coverage(),
            (Json{{"available", false}, {"policy_active", false}, {"reason", "no_exclusion_policy_active"}}));

  // An ignore rule alone: no accounting in the samples, a report that only
  // says attribution was reduced, and the tool gone from the top processes.
  const Json ignore = {{"name", "TOOL.exe"}, {"report_behavior", "ignore"}, {"resource_behavior", "include"}};
  auto ignoring = observe(Json{{"rules", {{"tool.exe", ignore}}}, {"store_problem", nullptr}});
  for (const auto& s : ignoring->samples()) {
    EXPECT_FALSE(s->contains("excluded"));
    EXPECT_FALSE(s->contains("adjusted"));
  }
  const Json summary = ignoring->summary();
  // steady_world() lists two processes, so a single remaining entry shows that the tool was
  // dropped, although the rule spells it TOOL.exe.
  ASSERT_EQ(summary["top_processes"].size(), 1u);
  EXPECT_EQ(summary["top_processes"][0]["name"], "game.exe");
  EXPECT_EQ(summary["exclusions"]["ignore_rules"], 1);
  EXPECT_TRUE(summary["exclusions"]["attribution_reduced_by_ignore_rule"]);
  EXPECT_EQ(summary["exclusions"]["resource_excluded"], Json::array());
  EXPECT_EQ(ignoring->exclusion_coverage()["policy_active"], true);
}

// Four walks, of which the first primes. The game is missing from walks one and two, new in walk
// three and measured in walk four, which gives samples that are adjusted, refused and adjusted
// again.
TEST_F(SummaryObserverTest, AnExcludedAppSeenForTheFirstTimeLeavesThatTickUnadjusted) {
  ObserverOptions o;
  o.interval_ms = 250;
  o.readers = steady_world();
  auto appeared = std::make_shared<int>(0);
  // Taken out before the reader is replaced, so the new reader calls the original one and not
  // itself.
  auto base = o.readers.process_listing;
  o.readers.process_listing = [base, appeared] {
    auto list = base();
    // The game is the last entry steady_world() lists, so pop_back removes exactly that process.
    if (++*appeared < 3) list.pop_back();  // the game starts on the third walk
    return list;
  };
  auto t = std::make_shared<double>(0);
  o.clock = [t] { return *t += 0.5; };  // two stamps per tick: the sample and its walk
  o.exclusion_policy = Json{
      {"rules", {{"game.exe", {{"name", "game.exe"}, {"resource_behavior", "exclude_where_possible"}}}}}};
  BenchmarkObserver observer(std::move(o));
  for (int i = 0; i < 4; ++i) (void)observer.sample_once();
  const auto s = observer.samples();
  ASSERT_EQ(s.size(), 3u);
  // An excluded app that is not running is not pending. There is nothing of it to subtract, so the
  // values are available.
  EXPECT_EQ((*s[0])["excluded"]["pending"], Json::array());
  EXPECT_TRUE((*s[0])["adjusted"]["cpu_pct"]["available"]);
  EXPECT_EQ((*s[1])["excluded"]["pending"], Json::array({"game.exe"}));
  for (const char* m : ADJUSTED_METRICS)
    EXPECT_EQ((*s[1])["adjusted"][m]["reason"],
              "excluded app present but not yet measured this window (partial coverage)");
  EXPECT_TRUE((*s[2])["adjusted"]["cpu_pct"]["available"]);
  // 2 of 3 available: below the floor, so contamination is recorded.
  const Json report = observer.summary()["exclusions"];
  // One entry per adjusted metric, as the refused tick withheld all five. The coverage is 2 / 3,
  // rounded to 0.667.
  ASSERT_EQ(report["contamination"].size(), 5u);
  EXPECT_EQ(report["contamination"][0]["coverage"], 0.667);
}

// Uses the real start() and stop(). The summary describes the sampler as it is at the moment of
// asking, so the same observer answers differently before and after the stop.
TEST_F(SummaryObserverTest, AfterANormalStopTheGpuTelemetryBlockSaysTheSamplerStopped) {
  ObserverOptions o;
  o.interval_ms = 250;
  o.readers = steady_world();
  with_nvml_reader(o.readers, [] {
    gt::GpuTelemetryReading g;
    g.available = true;
    g.source = "nvml";
    return g;
  });
  BenchmarkObserver observer(std::move(o));
  observer.start();
  const Json running = observer.summary()["gpu_telemetry"];
  EXPECT_TRUE(running["available"]) << running.dump();
  EXPECT_EQ(running["source"], "nvml");
  EXPECT_EQ(running["governor_loop"], "benchmark_observer_gpu");
  EXPECT_EQ(running["cost_note"],
            "in-process NVML reads: no child process; cpu_s is this process's measured thread CPU for them");
  observer.stop();
  EXPECT_EQ(observer.summary()["gpu_telemetry"],
            (Json{{"available", false}, {"reason", "GPU telemetry sampler stopped"}}));
}

// A GPU clock reader that blocks, once `hang` is set, until `release`.
struct HangingReader {
  // The mutex guards `hang` and `released`. `inside` and `left` are atomic because the test polls
  // them without taking the lock, which tells it that the worker has entered the wait and come out
  // of it.
  std::mutex mu;
  std::condition_variable cv;
  bool hang = false;
  bool released = false;
  std::atomic<bool> inside{false};
  std::atomic<bool> left{false};
  gt::GpuTelemetryReading read() {
    std::unique_lock lock(mu);
    if (hang) {
      inside = true;
      // Waiting gives up the mutex, so release() can take it. The predicate covers a release that
      // comes before the wait as well as a spurious wake-up.
      cv.wait(lock, [&] { return released; });
      left = true;
    }
    gt::GpuTelemetryReading g;
    g.available = true;
    g.source = "nvml";
    return g;
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

TEST_F(SummaryObserverTest, AfterAStopWhoseSamplerHungTheBlockSaysItIsStillStopping) {
  // Shared with the callback, because the blocked worker is still inside read() after the observer
  // is gone.
  auto reader = std::make_shared<HangingReader>();
  ObserverOptions o;
  o.interval_ms = 250;
  o.readers = steady_world();
  with_nvml_reader(o.readers, [reader] { return reader->read(); });
  {
    // The inner scope destroys the observer while the worker is still blocked. The test gets past
    // the closing brace only if neither stop() nor the destructor waits for the driver call to
    // return.
    BenchmarkObserver observer(std::move(o));
    observer.start();
    {
      std::lock_guard lock(reader->mu);
      // Set only after start(), so that the reads made up to then answer normally and starting
      // does not block.
      reader->hang = true;
    }
    // The deadline turns a worker that does not reach the wait into a failed assertion instead of
    // a test run that hangs.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!reader->inside && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(reader->inside);
    observer.stop();
    const Json block = observer.summary()["gpu_telemetry"];
    EXPECT_FALSE(block["available"]);
    // `stalled` and the reason set this apart from the normal stop, whose block only says that the
    // sampler stopped.
    EXPECT_TRUE(block["stalled"]);
    EXPECT_EQ(block["reason"],
              "GPU telemetry worker is still stopping (a driver query did not return); restart deferred");
  }
  // The worker must be let go and waited for before the test ends. The stalled list is asked
  // through a free function and not through this observer, so an entry left behind could show up
  // in a later test of the same process.
  reader->release();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!reader->left && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The released worker closes its reader and leaves the stalled list.
  while (gt::stalled_reason() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(gt::stalled_reason());
}

}  // namespace
}  // namespace tavrin::capture::benchmark_observer
