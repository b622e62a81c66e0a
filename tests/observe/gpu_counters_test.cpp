// GPU engine and video-memory counters: the instance-name grammar, the busiest
// 3D engine (a real 0 without 3D rows, a lower bound with invalid ones) and the
// per-process rows, which stay lists and are never summed.
#include "observe/gpu_counters.h"

#include <gtest/gtest.h>

#include "support/sim_fixture.h"
#include "tavrin/platform/sim/pdh_control.h"

namespace tavrin::observe {
namespace {

namespace pc = platform::sim::pdh_control;

// The star in these PDH paths asks for all instances, so one counter yields an array of named
// rows. The tests script those arrays under the same paths.
constexpr const char* kEngineCounter = "\\GPU Engine(*)\\Utilization Percentage";
constexpr const char* kMemory = "\\GPU Process Memory(*)\\Local Usage";

TEST(GpuInstanceNames, ParseTable) {
  // The process id and the engine indexes become numbers, while both LUID halves stay text with
  // their zeros and letter case.
  auto full = parse_engine_instance("pid_1234_luid_0x00000000_0x0000C3A1_phys_0_eng_0_engtype_3D");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->pid, 1234u);
  EXPECT_EQ(full->luid_high, "0x00000000");
  EXPECT_EQ(full->luid_low, "0x0000C3A1");
  EXPECT_EQ(full->phys, 0u);
  EXPECT_EQ(full->eng, 0u);
  EXPECT_EQ(full->engtype, "3D");

  // PDH marks repeated instance names with "#" and a number. The mark has to go, or the engine
  // type would read "3D#2" and miss the 3D check.
  auto dup = parse_engine_instance("pid_1234_luid_0x00000000_0x0000C3A1_phys_0_eng_0_engtype_3D#2");
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->pid, 1234u);
  EXPECT_EQ(dup->luid_low, "0x0000C3A1");
  EXPECT_EQ(dup->engtype, "3D");

  // Everything after the process id is optional, and a part that is absent stays unset instead of
  // turning into 0.
  auto bare = parse_engine_instance("pid_1234");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->pid, 1234u);
  EXPECT_FALSE(bare->luid_high || bare->luid_low || bare->phys || bare->eng || bare->engtype);

  auto memory = parse_engine_instance("pid_88_luid_0X0_0XaB_phys_1");
  ASSERT_TRUE(memory);
  EXPECT_EQ(memory->luid_high, "0X0");
  EXPECT_EQ(memory->luid_low, "0XaB");
  EXPECT_EQ(memory->phys, 1u);
  EXPECT_FALSE(memory->engtype);

  // The engine type takes the rest of the name, blanks included, and may follow the process id
  // directly.
  auto typed = parse_engine_instance("pid_7_engtype_Video Decode");
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->engtype, "Video Decode");
  EXPECT_FALSE(typed->eng);

  // A part that begins must be complete: one LUID half, a digit that is not hex, an empty number
  // or type, or an unknown tail rejects the whole name. The prefix is case-sensitive, so "Pid_12"
  // fails.
  for (const char* bad : {"", "luid_0x0_0x1_phys_0", "pid_", "pid_x", "pid_12_luid_0x0", "pid_12_luid_zz_0x1",
                          "pid_12_phys_", "pid_12_extra", "pid_12_engtype_", "Pid_12"})
    EXPECT_FALSE(parse_engine_instance(bad)) << bad;
  EXPECT_FALSE(parse_engine_instance(std::nullopt));
}

TEST(GpuInstanceNames, ThreeDEnginesAndProcessIds) {
  // The type is compared whole, without regard to case and after dropping the "#1" mark, so "3d#1"
  // counts and "3DX" does not.
  EXPECT_TRUE(is_3d_engine_instance("pid_1_luid_0x0_0x1_phys_0_eng_0_engtype_3d#1"));
  EXPECT_TRUE(is_3d_engine_instance("pid_1_engtype_3D"));
  EXPECT_FALSE(is_3d_engine_instance("pid_1_engtype_Copy"));
  EXPECT_FALSE(is_3d_engine_instance("pid_1_engtype_3DX"));
  EXPECT_FALSE(is_3d_engine_instance("pid_1"));
  EXPECT_FALSE(is_3d_engine_instance(std::nullopt));

  // This lookup is looser than the parser: it finds the first "pid_", digits and "_" anywhere in
  // the name, so "pid_x_pid_5_" gives 5. The closing underscore is required, which is why "pid_42"
  // gives nothing here although the parser accepts it.
  EXPECT_EQ(instance_pid("pid_42_luid_0x0"), 42u);
  EXPECT_EQ(instance_pid("xpid_9_engtype_3D"), 9u);
  EXPECT_EQ(instance_pid("pid_x_pid_5_"), 5u);
  EXPECT_EQ(instance_pid("pid_42"), std::nullopt);
  EXPECT_EQ(instance_pid("luid_0x0_engtype_3D"), std::nullopt);
}

class GpuQueryTest : public testing::SimTest {
 protected:
  // Fake time in seconds. Sleeping only adds to it, so the warm-up takes no real time and
  // intervals come out exact. The callbacks capture the fixture, which therefore has to outlive
  // the query.
  double t = 50.0;
  PdhQueryOptions options() {
    PdhQueryOptions o = GpuPdhQuery::gpu_options();
    o.clock = [this] { return t; };
    o.sleep = [this](double s) { t += s; };
    return o;
  }
  // A query whose engine array answers `rows` from now on.
  std::unique_ptr<GpuPdhQuery> engines(const std::vector<pc::Row>& rows) {
    // The rows are scripted before the query is built, so its first collection already finds them.
    pc::script(kEngineCounter, {{rows}});
    return std::make_unique<GpuPdhQuery>(GPU_COUNTERS(), options());
  }
};

TEST_F(GpuQueryTest, BusiestThreeDEngine) {
  const auto invalid = PDH_CSTATUS_INVALID_DATA;
  struct Case {
    std::vector<pc::Row> rows;
    std::optional<double> value;
    bool complete;
    int row_count, invalid_row_count;
    std::string reason;
  };
  // Copy rows are ignored, so 55 wins over 99, and no 3D rows means a true 0. With one invalid row
  // among four, row_count is the 3 usable ones and the maximum of 40 is only a lower bound. With
  // all four invalid there is no value, since a 0 would claim an idle GPU.
  const std::vector<Case> cases = {
      {{{"pid_4_engtype_Copy", 80.0}}, 0.0, true, 0, 0, ""},
      {{}, 0.0, true, 0, 0, ""},
      {{{"pid_1_engtype_3D", 10.0},
        {"pid_2_engtype_3D", 55.0},
        {"pid_3_engtype_3D#1", 30.0},
        {"pid_1_engtype_Copy", 99.0}},
       55.0,
       true,
       3,
       0,
       ""},
      {{{"pid_1_engtype_3D", 10.0},
        {"pid_2_engtype_3D", 0.0, invalid},
        {"pid_3_engtype_3D", 40.0},
        {"pid_4_engtype_3D", 20.0}},
       40.0,
       false,
       3,
       1,
       "1 of 4 3D engine rows had no usable value; the max is a lower bound"},
      {{{"pid_1_engtype_3D", 0.0, invalid},
        {"pid_2_engtype_3D", 0.0, invalid},
        {"pid_3_engtype_3D", 0.0, invalid},
        {"pid_4_engtype_3D", 0.0, invalid}},
       std::nullopt,
       false,
       0,
       4,
       "all 4 GPU 3D engine rows returned an invalid counter status (e.g. PDH_CSTATUS_INVALID_DATA (The "
       "returned data "
       "is not valid.)); no usable value this tick"},
  };
  for (const auto& c : cases) {
    auto q = engines(c.rows);
    GpuUsageReading r = q->gpu_usage();
    EXPECT_EQ(r.value, c.value) << c.reason;
    EXPECT_EQ(r.complete, c.complete) << c.reason;
    EXPECT_EQ(r.row_count, c.row_count) << c.reason;
    EXPECT_EQ(r.invalid_row_count, c.invalid_row_count) << c.reason;
    EXPECT_EQ(r.reason.value_or(""), c.reason);
    // Two collections stand behind the first reading, one to prime the counter and one after the
    // warm-up pause, so the measured interval equals that pause.
    EXPECT_EQ(r.collect_seq, 2u);
    EXPECT_DOUBLE_EQ(r.interval_s.value_or(0.0), WARMUP_INTERVAL_S);
  }
}

TEST_F(GpuQueryTest, RowsPerProcessAreListsNeverSums) {
  // Process 10 keeps 20 and 35 as two entries, one per engine; adding them up to 55 would suggest
  // a load that no engine has. The Copy row of process 11 is left out.
  auto q = engines({{"pid_10_luid_0x0_0x1_phys_0_eng_0_engtype_3D", 20.0},
                    {"pid_10_luid_0x0_0x1_phys_0_eng_5_engtype_3D", 35.0},
                    {"pid_11_luid_0x0_0x1_phys_0_eng_0_engtype_3D", 5.0},
                    {"pid_11_luid_0x0_0x1_phys_0_eng_1_engtype_Copy", 50.0}});
  GpuByPidReading r = q->gpu_engines_by_pid();
  ASSERT_TRUE(r.rows_by_pid);
  EXPECT_EQ(*r.rows_by_pid, (std::map<std::uint64_t, std::vector<double>>{{10, {20.0, 35.0}}, {11, {5.0}}}));
  EXPECT_TRUE(r.complete);
  EXPECT_FALSE(r.reason);
  EXPECT_EQ(r.to_dict()["rows_by_pid"], Json::parse(R"({"10": [20.0, 35.0], "11": [5.0]})"));

  // The 70 belongs to no known process, so it is not credited to anyone; the reading is marked
  // incomplete and the reason counts the row.
  q = engines({{"pid_10_engtype_3D", 20.0}, {"luid_0x0_0x1_phys_0_eng_0_engtype_3D", 70.0}});
  r = q->gpu_engines_by_pid();
  ASSERT_TRUE(r.rows_by_pid);
  EXPECT_EQ(*r.rows_by_pid, (std::map<std::uint64_t, std::vector<double>>{{10, {20.0}}}));
  EXPECT_FALSE(r.complete);
  EXPECT_EQ(r.reason, "incomplete 3D engine accounting: 1 row(s) with no parseable pid");

  // Both defects are counted separately and reported in one reason, the invalid status first.
  q = engines({{"pid_10_engtype_3D", 0.0, PDH_CSTATUS_INVALID_DATA}, {"luid_0x0_0x1_engtype_3D", 1.0}});
  r = q->gpu_engines_by_pid();
  EXPECT_EQ(r.reason,
            "incomplete 3D engine accounting: 1 row(s) with an invalid counter status, 1 row(s) with no "
            "parseable pid");
}

TEST_F(GpuQueryTest, ProcessMemoryIsSummedPerProcessAcrossAdapters) {
  // Unlike engine load, memory adds up: process 10 holds 1000 on one adapter and 500 on another,
  // which makes 1500.
  pc::script(kMemory, {{{{"pid_10_luid_0x0_0x1_phys_0", 1000.0},
                         {"pid_10_luid_0x0_0x2_phys_0", 500.0},
                         {"pid_11_luid_0x0_0x1_phys_0", 7.0}}}});
  GpuPdhQuery q(GPU_COUNTERS(), options());
  GpuProcessMemory m = q.gpu_process_memory();
  ASSERT_TRUE(m.by_pid);
  EXPECT_EQ(*m.by_pid, (std::map<std::uint64_t, std::uint64_t>{{10, 1500}, {11, 7}}));
  EXPECT_TRUE(m.complete);
  EXPECT_EQ(m.to_dict(), Json::parse(R"({"by_pid": {"10": 1500, "11": 7}, "complete": true, "reason": null,
                                         "interval_s": 0.25})"));

  // The row "adapter" names no process, so the totals may be too low and the reading is no longer
  // complete.
  pc::script(kMemory, {{{{"pid_10_luid_0x0_0x1_phys_0", 1000.0}, {"adapter", 5.0}}}});
  // The same query is read again, and time has to be moved by hand because otherwise only the fake
  // sleep moves it.
  t += 1.0;
  m = q.gpu_process_memory();
  EXPECT_FALSE(m.complete);
  EXPECT_EQ(m.reason, "some GPU process-memory rows were unusable");
}

TEST_F(GpuQueryTest, TheSimulatedMachineShowsItsOwnEngines) {
  // Nothing is scripted here, so the load is checked by range only, not by value.
  GpuPdhQuery q(GPU_COUNTERS(), options());
  GpuUsageReading r = q.gpu_usage();
  ASSERT_TRUE(r.value) << r.reason.value_or("");
  EXPECT_EQ(r.row_count, 3);
  EXPECT_TRUE(r.complete);
  EXPECT_GE(*r.value, 0.0);
  EXPECT_LE(*r.value, 100.0);
  // With false the reading is taken from the collection already made, as the equal collect_seq
  // shows, so both views describe the same moment.
  GpuByPidReading p = q.gpu_engines_by_pid(false);
  ASSERT_TRUE(p.rows_by_pid);
  EXPECT_EQ(p.rows_by_pid->size(), 3u);
  EXPECT_EQ(p.collect_seq, r.collect_seq);
}

class NoGpuCounters : public testing::SimTest {
 protected:
  std::string profile() const override { return "win10-15063"; }
};

TEST_F(NoGpuCounters, AGpuOnlyQueryCannotBeBuilt) {
  // Caught by hand rather than with EXPECT_THROW, because the text of the reason is checked too.
  // FAIL() ends the test if the constructor returns.
  try {
    GpuPdhQuery q;
    FAIL() << "built";
  } catch (const PdhUnavailable& e) {
    // The start and a later part of the reason are matched separately, which leaves the system's
    // error text in between open. Both counters have to be named, since the query gives up only
    // when none could be added.
    EXPECT_EQ(e.reason().rfind("no counter could be added (gpu_engine: PdhAddEnglishCounterW(", 0), 0u)
        << e.reason();
    EXPECT_NE(e.reason().find("this system is build 15063; gpu_process_memory: "), std::string::npos)
        << e.reason();
  }
}

}  // namespace
}  // namespace tavrin::observe
