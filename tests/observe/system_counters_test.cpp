// System performance counters: derived metrics that never fall back to a
// substitute value (no transfers, no page size, no capacity, a missing standby
// list), roll-ups kept out of the per-core maximum, zone reductions, the slow
// scheduler query and the memory observation.
#include "observe/system_counters.h"

#include <gtest/gtest.h>

#include "support/sim_fixture.h"
#include "tavrin/platform/sim/pdh_control.h"
#include "tavrin/platform/sim/system_control.h"

namespace tavrin::observe {
namespace {

namespace pc = platform::sim::pdh_control;

// The tests drive time by hand. A script set before the query is built shapes the first readings;
// a later one takes effect after `t` has been moved on and a new read collects.
class SystemCountersTest : public testing::SimTest {
 protected:
  // The one time source of the queries. Their clock reads it and their sleep adds to it, so a
  // warm-up takes no real time and gives a window of exactly the requested width.
  double t = 500.0;
  PdhQueryOptions options(std::string name, double warmup = WARMUP_INTERVAL_S) {
    PdhQueryOptions o;
    o.name = std::move(name);
    o.warmup_interval_s = warmup;
    // Both lambdas hold a pointer to the fixture, so a query made with these options must not be
    // used after it is gone.
    o.clock = [this] { return t; };
    o.sleep = [this](double s) { t += s; };
    return o;
  }
  std::unique_ptr<SystemPdhQuery> system(double warmup = WARMUP_INTERVAL_S) {
    return std::make_unique<SystemPdhQuery>(SystemPdhQuery::default_counters(), options("system", warmup));
  }
  // Looks through the system table first and then the GPU table. An unknown key throws, so a
  // misspelt one stops the test instead of leaving a counter unscripted.
  static const std::string& path(const std::string& key) {
    for (const auto& s : SYSTEM_COUNTERS())
      if (s.key == key) return s.path;
    for (const auto& s : GPU_COUNTERS_EXTENDED())
      if (s.key == key) return s.path;
    throw std::invalid_argument(key);
  }
  // Scripts a counter with a single _Total instance. Status 0 marks the value as usable; the tests
  // pass an error status to make a row that is present but has no value.
  static void one(const std::string& key, double v, std::uint32_t status = 0) {
    pc::script(path(key), {{{{"_Total", v, status}}}});
  }
};

TEST_F(SystemCountersTest, DiskLatencyNeedsTransfersBehindIt) {
  one("disk_transfers", 0.0);
  one("disk_latency", 0.0);
  one("disk_reads", 0.0);
  // The warm-up of 0.5 s is the window that the messages below quote as 0.5000 s.
  auto q = system(0.5);
  MetricReading m = q->disk_latency_ms();
  EXPECT_FALSE(m.available());
  EXPECT_EQ(m.reason,
            "no disk transfers completed during the 0.5000 s window; an average service time over zero "
            "transfers is "
            "undefined, not 0 ms");
  // An unavailable reading still names its counter, so the reason can be traced to a source.
  EXPECT_EQ(m.path, path("disk_latency"));
  EXPECT_EQ(
      q->disk_read_latency_ms().reason,
      "zero reads completed during the 0.5000 s window; an average read service time over zero reads is "
      "undefined, not 0 ms");
  EXPECT_EQ(rate_window_text(std::nullopt), "unknown-width");
  EXPECT_EQ(rate_window_text(0.25), "0.2500 s");

  // With transfers behind it the average counts: 0.0015 s is 1.5 ms.
  one("disk_transfers", 40.0);
  one("disk_latency", 0.0015);
  one("disk_reads", 0.0, PDH_CSTATUS_INVALID_DATA);
  // Moving the clock opens a new window, in which the next read picks up the new script.
  t += 1.0;
  m = q->disk_latency_ms();
  ASSERT_TRUE(m.value);
  EXPECT_DOUBLE_EQ(*m.value, 1.5);
  EXPECT_EQ(m.unit, "ms");
  // The false argument asks for the sample already in hand. An unreadable number of reads is kept
  // apart from zero reads: the one means unknown, the other undefined.
  EXPECT_EQ(q->disk_read_latency_ms(false).reason.value_or("").rfind(
                "cannot tell whether the average has any reads behind it: " + path("disk_reads") +
                    ": the only instance",
                0),
            0u);
}

TEST_F(SystemCountersTest, PagingNeedsAPageSize) {
  pc::script(path("pages_input"), {{{{"", 256.0}}}});
  auto q = system();
  MetricReading m = q->paging_io_mb_s();
  ASSERT_TRUE(m.value) << m.reason.value_or("");
  // 256 pages of 4096 bytes are 1048576 bytes, hence 1 MB per second.
  EXPECT_DOUBLE_EQ(*m.value, 1.0);

  // Restarts the fixture by hand to get a fresh machine within one test. The script is set again
  // afterwards because it belonged to the earlier set-up.
  TearDown();
  SetUp();
  // The page size is changed before the query is built, so the new query sees 0 from the
  // beginning.
  platform::sim::set_page_size(sim().root(), 0);
  pc::script(path("pages_input"), {{{{"", 256.0}}}});
  q = system();
  m = q->paging_io_mb_s();
  // No usual page size is assumed in its place; the rate stays empty and the reason passes on what
  // the system call reported.
  EXPECT_FALSE(m.value);
  EXPECT_EQ(
      m.reason,
      "page size unknown, so pages/s cannot be converted to a byte rate (GetSystemInfo failed: invalid page "
      "size: GetSystemInfo reported dwPageSize=0)");
  EXPECT_TRUE(q->capabilities()["page_size_bytes"].is_null());
}

TEST_F(SystemCountersTest, PerCoreLoadLeavesTheRollUpsOut) {
  // Both forms of roll-up are present and no real core. Their 40 must not be passed off as a
  // core's load.
  pc::script(path("cpu_per_core"), {{{{"_Total", 40.0}, {"0,_Total", 40.0}}}});
  auto q = system();
  PerCoreReading r = q->per_core_pct();
  EXPECT_FALSE(r.by_core);
  EXPECT_FALSE(r.complete);
  EXPECT_EQ(r.reason,
            path("cpu_per_core") +
                ": no per-core instances after excluding the _Total roll-ups (enumerated: _Total, 0,_Total)");
  EXPECT_TRUE(r.to_dict()["by_core"].is_null());

  std::vector<pc::Row> rows;
  // Cores 0 to 15 get 10 to 25. Core 15 then loses its value, so the highest usable load is 24
  // from core 14.
  for (int i = 0; i < 16; ++i) rows.push_back({"0," + std::to_string(i), 10.0 + i});
  rows[15].status = PDH_CSTATUS_INVALID_DATA;  // the busiest one has no value
  // At 99 the roll-ups would win the maximum if one of them slipped through the filter.
  rows.push_back({"0,_Total", 99.0});
  rows.push_back({"_Total", 99.0});
  pc::script(path("cpu_per_core"), {{rows}});
  t += 1.0;
  r = q->per_core_pct();
  ASSERT_TRUE(r.by_core);
  EXPECT_EQ(r.by_core->size(), 15u);
  EXPECT_EQ(r.max_pct, 24.0);
  EXPECT_EQ(r.core_count, 15);
  EXPECT_FALSE(r.complete);
  // A value and a reason can stand together: 24 is reported, but the unread core may have been
  // busier.
  EXPECT_EQ(r.reason, "1 of 16 cores had no usable value; the max is a lower bound");
  MetricReading m = q->cpu_core_max_pct(false);
  EXPECT_EQ(m.value, 24.0);
  EXPECT_EQ(m.reason, r.reason);

  // The valid roll-up does not stand in for the unreadable core. The message counts one row, which
  // shows that _Total was taken out before counting.
  pc::script(path("cpu_per_core"), {{{{"0,0", 0.0, PDH_CSTATUS_INVALID_DATA}, {"_Total", 5.0}}}});
  t += 1.0;
  EXPECT_EQ(q->per_core_pct().reason.value_or("").rfind(
                "all 1 per-core rows returned an invalid counter status (e.g. "
                "PDH_CSTATUS_INVALID_DATA",
                0),
            0u);
}

TEST_F(SystemCountersTest, VideoMemoryNeedsACapacityForAPercentage) {
  const std::string gib = "1073741824";
  // Two adapters hold 1 GiB and 3 GiB. The total reported below is the larger one, 3 GiB, and not
  // their sum of 4 GiB.
  pc::script(path("gpu_adapter_memory"),
             {{{{"luid_0x0_0x1_phys_0", 1073741824.0}, {"luid_0x0_0x2_phys_0", 3221225472.0}}}});
  auto q = system();
  VramReading v = q->vram_used();
  ASSERT_TRUE(v.by_adapter);
  EXPECT_EQ(v.by_adapter->size(), 2u);
  EXPECT_EQ(v.used_bytes, 3221225472u);
  EXPECT_FALSE(v.used_pct);
  const std::string fixed =
      "vram_used_pct is not derivable from PDH: \\GPU Adapter Memory publishes usage only, and no counter in "
      "the set "
      "reports the adapter's dedicated memory capacity (elevation does not change this). Pass total_bytes "
      "from DXGI "
      "DedicatedVideoMemory or NVML to get a percentage.";
  EXPECT_EQ(v.pct_reason, fixed);
  EXPECT_EQ(q->vram_used_pct().reason, fixed);
  // A capacity of 0 is treated as given but unusable, with a reason different from that for no
  // capacity at all.
  EXPECT_EQ(q->vram_used_pct(true, 0.0).reason,
            "total_bytes=0 is not a usable capacity; refusing to divide by it");

  MetricReading pct = q->vram_used_pct(true, 6.0 * 1073741824.0);
  ASSERT_TRUE(pct.value);
  // 3 GiB of 6 GiB is 50 %, and the reason disappears once there is a value.
  EXPECT_DOUBLE_EQ(*pct.value, 50.0);
  EXPECT_FALSE(pct.reason);
  EXPECT_EQ(q->vram_used(true, 6.0 * 1073741824.0).total_bytes, 6442450944u);

  // The row carries a 0.0 with an error status. It must not become "0 bytes used", so the map
  // stays empty and the message mentions the rejected row.
  pc::script(path("gpu_adapter_memory"), {{{{"luid_0x0_0x1_phys_0", 0.0, PDH_CSTATUS_INVALID_DATA}}}});
  t += 1.0;
  v = q->vram_used();
  EXPECT_FALSE(v.by_adapter);
  EXPECT_EQ(v.reason,
            path("gpu_adapter_memory") +
                ": no adapter instances were enumerated; 1 row(s) returned an invalid counter status");
}

TEST_F(SystemCountersTest, ThermalZonesAreNeverAveraged) {
  pc::script(path("thermal_throttle_reasons"), {{{{"\\_TZ.A", 1.0}, {"\\_TZ.B", 2.0}}}});
  pc::script(path("thermal_passive_limit"), {{{{"\\_TZ.A", 100.0}, {"\\_TZ.B", 80.0}}}});
  auto q = system();
  // The zones' 1 and 2 combine to 3, so neither zone's reasons hide the other's.
  EXPECT_EQ(q->thermal_throttle_reasons().value, 3.0);
  // The tightest limit counts: 80, where the mean would be 90.
  EXPECT_EQ(q->thermal_passive_limit_pct().value, 80.0);

  // Zone B's 0.0 has no valid status. Taken at face value it would become the minimum and report a
  // limit of 0 %; instead zone A's 90 stands, with a note on the missing zone.
  pc::script(path("thermal_passive_limit"),
             {{{{"\\_TZ.A", 90.0}, {"\\_TZ.B", 0.0, PDH_CSTATUS_INVALID_DATA}}}});
  // An empty row set means no zones were found, which differs from zones that report no
  // throttling.
  pc::script(path("thermal_throttle_reasons"), {{{}}});
  t += 1.0;
  MetricReading lim = q->thermal_passive_limit_pct();
  EXPECT_EQ(lim.value, 90.0);
  EXPECT_EQ(lim.reason, "1 zone row(s) had no usable value; the minimum is over the remaining 1");
  EXPECT_EQ(q->thermal_throttle_reasons(false).reason,
            path("thermal_throttle_reasons") + ": no thermal zone instances were enumerated");
}

TEST_F(SystemCountersTest, StandbyCacheNeedsAllThreeLists) {
  pc::script(path("standby_normal"), {{{{"", 1073741824.0}}}});
  pc::script(path("standby_reserve"), {{{{"", 536870912.0}}}});
  pc::script(path("standby_core"), {{{{"", 536870912.0}}}});
  auto q = system();
  // 1024 + 512 + 512 MB make 2048.
  EXPECT_EQ(q->standby_cache_mb().value, 2048.0);

  // The two remaining lists would still add up to a plausible 1536 MB. The reading is withheld
  // because nobody could tell that sum from a real size.
  pc::script(path("standby_reserve"), {{{}}});
  t += 1.0;
  MetricReading m = q->standby_cache_mb();
  EXPECT_FALSE(m.value);
  EXPECT_EQ(
      m.reason,
      "one of the three standby lists did not read this tick (" + path("standby_reserve") +
          ": the counter enumerated no instances on this collect); a partial sum is not a standby size");
}

TEST_F(SystemCountersTest, TheTwentyOneMetricsComeFromOneSample) {
  auto q = system();
  MetricMap all = q->system_metrics();
  ASSERT_EQ(all.size(), 21u);
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].first, SYSTEM_METRIC_UNITS()[i].first);
    EXPECT_EQ(all[i].second.unit, SYSTEM_METRIC_UNITS()[i].second);
    // The same sequence number throughout proves that the readings share one collect and can be
    // compared with one another.
    EXPECT_EQ(all[i].second.collect_seq, 2u) << all[i].first;
    // On the simulated PC everything reads but the percentage that needs a capacity.
    EXPECT_EQ(all[i].second.available(), all[i].first != "vram_used_pct")
        << all[i].first << " " << all[i].second.reason.value_or("");
  }

  pc::fail_collect(0xC0000BBC);
  t += 1.0;
  all = q->system_metrics();
  // A failed collect leaves the map complete: the entries keep their places, share one reason and
  // name no counter.
  ASSERT_EQ(all.size(), 21u);
  for (const auto& [name, m] : all) {
    EXPECT_FALSE(m.available()) << name;
    EXPECT_EQ(m.reason,
              "PdhCollectQueryData failed: PDH_INVALID_HANDLE (The handle is not a valid PDH object.)");
    EXPECT_FALSE(m.path);
  }
}

TEST_F(SystemCountersTest, MemoryObservation) {
  auto q = system();
  // An arbitrary object that the observation must carry through unchanged.
  Json boot{{"boot_id", "b1"}};
  Json obs = q->memory_observation(32768.0, boot);
  std::vector<std::string> keys;
  for (const auto& [k, v] : obs.items()) keys.push_back(k);
  // The comparison is of an ordered list, so moving a key fails the test just as removing one
  // does.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"complete", "boot", "source_epoch", "clock_domain", "collected_at",
                                      "warmup_completed_at", "collect_seq", "interval_s", "total_mib",
                                      "units", "available_mib", "page_reads_s", "page_input_mib_s"}));
  EXPECT_TRUE(obs["complete"]) << obs.dump();
  EXPECT_EQ(obs["collect_seq"], 2);
  EXPECT_EQ(obs["interval_s"], 0.25);
  EXPECT_EQ(obs["boot"], boot);
  EXPECT_EQ(obs["clock_domain"], kMemoryClockDomain);
  EXPECT_EQ(obs["source_epoch"], q->source_epoch());
  // The clock has not moved since the warm-up's last collect, so the collection time equals `t`
  // exactly.
  EXPECT_EQ(obs["collected_at"], t);
  EXPECT_GT(obs["available_mib"].get<double>(), 0.0);

  pc::fail_collect(0xC0000BBC);
  t += 1.0;
  obs = q->memory_observation(32768.0, boot);
  EXPECT_FALSE(obs["complete"]);
  // After a failure the measured keys are left out rather than set to null, so readers have to
  // look at `complete` first.
  EXPECT_FALSE(obs.contains("available_mib") || obs.contains("page_reads_s") ||
               obs.contains("page_input_mib_s"));
}

TEST_F(SystemCountersTest, WithoutTheGpuSetTheSystemHalfStillReads) {
  // The counters are refused before the query is built, since that is when it adds them.
  for (const auto& s : GPU_COUNTERS_EXTENDED()) pc::fail_add(s.path, PDH_CSTATUS_NO_OBJECT);
  auto q = system();
  Json caps = q->capabilities();
  // One working half is enough for the query to count as available; the two halves have flags of
  // their own.
  EXPECT_TRUE(caps["available"]);
  EXPECT_FALSE(caps["gpu_available"]);
  EXPECT_TRUE(caps["system_available"]);
  // The grouping lists gpu_engine even though it could not be added.
  EXPECT_EQ(caps["counter_groups"]["gpu_engine"], "gpu");
  EXPECT_EQ(caps["counter_groups"]["commit_pct"], "system");
  EXPECT_EQ(caps["page_size_bytes"], 4096);
  GpuUsageReading g = q->gpu_usage();
  EXPECT_FALSE(g.value);
  EXPECT_NE(g.reason.value_or("").find("the GPU counter set is not registered"), std::string::npos);
  EXPECT_TRUE(q->commit_pct().available());
}

TEST_F(SystemCountersTest, TheSchedulerQueueIsCollectedAtMostEveryTwoSeconds) {
  pc::script("\\System\\Processor Queue Length", {{{{"", 4.0}}}});
  SchedulerPdhQuery s(SCHEDULER_COUNTERS(), options("scheduler"));
  t += 0.5;
  MetricReading a = s.processor_queue_length();
  // The collect count is noted before the second read, to show that the read causes no further
  // one.
  const int collects = pc::calls().collects;
  t += 1.0;
  MetricReading b = s.processor_queue_length();
  EXPECT_EQ(pc::calls().collects, collects);
  EXPECT_EQ(a.collect_seq, b.collect_seq);
  ASSERT_TRUE(a.age_s && b.age_s);
  // The repeated reading is the same sample with a greater age, so a consumer can tell how stale
  // it is.
  EXPECT_GT(*b.age_s, *a.age_s);
  EXPECT_EQ(b.value, 4.0);
  t += 1.0;
  // At least 2 s now lie between the first reading's collect and this read, so exactly one new
  // collect follows.
  EXPECT_EQ(s.processor_queue_length().collect_seq, a.collect_seq + 1);

  MetricReading p = s.scheduler_pressure(false, 8);
  EXPECT_EQ(p.metric, "scheduler_pressure");
  EXPECT_EQ(p.unit, "threads/core");
  // A queue of 4 over the 8 cores passed in.
  EXPECT_EQ(p.value, 0.5);
  // A core count of 0 means unknown and is not used as a divisor. The reason still reports the
  // queue length that was read.
  MetricReading unknown = s.scheduler_pressure(false, 0);
  EXPECT_FALSE(unknown.value);
  EXPECT_EQ(unknown.reason.value_or("").rfind(
                "processor queue length is 4 but the logical core count is unknown", 0),
            0u);
  EXPECT_TRUE(unknown.reason.value_or("").ends_with(", so it cannot be normalized per core"));
  // Without a count the machine's own is used: 4 / 16 = 0.25.
  EXPECT_EQ(s.scheduler_pressure(false).value, 0.25);  // the machine's 16 logical processors
}

}  // namespace
}  // namespace tavrin::observe
