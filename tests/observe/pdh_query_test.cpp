// The PDH query engine against the simulated counter provider: add failures
// that stay readable as reasons, priming and the coalescing cadence on a
// query clock driven by hand, buffer growth, invalid rows that never read as
// 0, and the library that is only ever loaded from the system directory.
#include "observe/pdh_query.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/winexec.h"
#include "support/sim_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/pdh_control.h"
#include "tavrin/platform/sim/time_control.h"

namespace tavrin::observe {
namespace {

namespace pc = platform::sim::pdh_control;

constexpr const char* kMem = "\\Memory\\Available MBytes";
constexpr const char* kBad = "\\Tavrin No Such Object\\Nothing";
// The wildcard makes this counter enumerate instances, so its readings can have no rows, one or
// many. kMem has no instance part and reads as a single row with an empty name.
constexpr const char* kEngine = "\\GPU Engine(*)\\Utilization Percentage";

// A query clock moved by hand; sleeping moves it too.
struct ManualTime {
  double t = 1000.0;
  // The lambdas keep a pointer to this object, so it must outlive the queries built from these
  // options. Because sleep moves t, the wait inside priming takes no real time and shows up as an
  // exact step of the clock. With prime_now set, the constructor itself does the two priming
  // collects.
  PdhQueryOptions options(bool prime_now = true) {
    PdhQueryOptions o;
    o.prime_now = prime_now;
    o.clock = [this] { return t; };
    o.sleep = [this](double s) { t += s; };
    return o;
  }
};

class PdhQueryTest : public testing::SimTest {
 protected:
  ManualTime time;
};

TEST_F(PdhQueryTest, OneUnknownPathKeepsItsAddReasonWhileTheQueryWorks) {
  PdhQuery q({{"mem", kMem, PDH_FMT_LARGE}, {"bad", kBad}}, time.options());
  const std::string reason =
      "PdhAddEnglishCounterW(\\Tavrin No Such Object\\Nothing) failed: PDH_CSTATUS_NO_OBJECT (The specified "
      "object "
      "is not found on the system.)";
  // The second pass comes after a successful collect, which shows that collecting neither clears
  // nor replaces the reason recorded when the counter was added.
  for (int i = 0; i < 2; ++i) {
    ArrayReading bad = q.read_array("bad");
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.status, PDH_CSTATUS_NO_OBJECT);
    EXPECT_EQ(bad.reason, reason);
    time.t += 1.0;
    ASSERT_TRUE(q.collect());
  }
  ArrayReading mem = q.read_array("mem");
  ASSERT_TRUE(mem.ok) << mem.reason.value_or("");
  ASSERT_EQ(mem.rows.size(), 1u);
  EXPECT_EQ(mem.rows[0].first, "");
  EXPECT_GT(mem.rows[0].second, 1000.0);

  Json caps = q.capabilities();
  EXPECT_TRUE(caps["available"]);
  EXPECT_EQ(caps["counters_failed"], Json::array({"bad"}));
  EXPECT_EQ(caps["counters_ok"], Json::array({"mem"}));
  EXPECT_EQ(caps["counters"]["bad"]["reason"], reason);
  EXPECT_EQ(caps["counters"]["bad"]["status_name"], "PDH_CSTATUS_NO_OBJECT");
  EXPECT_TRUE(caps["primed"]);
  EXPECT_EQ(q.counter_info("mem")->added, true);
  // Asking about an unknown key gives an empty result, but reading one throws
  // std::invalid_argument. A wrong key is a caller's mistake and is kept apart from PdhUnavailable
  // and from a reading with ok false.
  EXPECT_FALSE(q.counter_info("nothing"));
  EXPECT_THROW(q.read_array("nothing"), std::invalid_argument);
}

TEST_F(PdhQueryTest, AnItemNotYetValidatedCountsAsAdded) {
  // This status is not zero, yet the counter is usable. Code must look at added, since testing the
  // status against 0 would drop a counter that reads normally.
  pc::fail_add(kMem, PDH_CSTATUS_ITEM_NOT_VALIDATED);
  PdhQuery q({{"mem", kMem, PDH_FMT_LARGE}}, time.options());
  EXPECT_TRUE(q.counter_info("mem")->added);
  EXPECT_EQ(q.counter_info("mem")->status, PDH_CSTATUS_ITEM_NOT_VALIDATED);
  EXPECT_TRUE(q.read_scalar("mem").value);
}

TEST_F(PdhQueryTest, AQueryWithNoUsableCounterIsRefusedAndHoldsNoHandle) {
  pc::fail_add("\\Memory\\Page Reads/sec", PDH_CSTATUS_NO_COUNTER);
  try {
    PdhQuery q({{"a", kBad}, {"b", "\\Memory\\Page Reads/sec"}}, time.options());
    FAIL() << "built";
  } catch (const PdhUnavailable& e) {
    EXPECT_EQ(e.reason(),
              "no counter could be added (a: PdhAddEnglishCounterW(\\Tavrin No Such Object\\Nothing) failed: "
              "PDH_CSTATUS_NO_OBJECT (The specified object is not found on the system.); b: "
              "PdhAddEnglishCounterW(\\Memory\\Page Reads/sec) failed: PDH_CSTATUS_NO_COUNTER (The specified "
              "counter "
              "could not be found.))");
  }
  // The query handle is opened before the counters are added, so the constructor has to close it
  // before it throws: C++ does not run the destructor of an object whose constructor failed. One
  // open and no query left open proves it.
  EXPECT_EQ(pc::calls().opens, 1);
  EXPECT_EQ(pc::calls().open_queries, 0);
}

TEST_F(PdhQueryTest, AnUnprimedQueryReadsAsNotPrimedAndNamesAFailedPriming) {
  PdhQuery q({{"mem", kMem}}, time.options(false));
  ArrayReading r = q.read_array("mem");
  EXPECT_FALSE(r.ok);
  // The same code that PDH gives for invalid data, so a caller that checks the status treats an
  // unprimed read as no value and not as 0.
  EXPECT_EQ(r.status, 0xC0000BBAu);
  EXPECT_EQ(r.reason, "query not primed: PDH rate counters need two collections before the first read");
  EXPECT_EQ(q.read_scalar("mem").value, std::nullopt);

  pc::fail_collect(0xC0000BBC);
  // The false argument makes a failed priming return false; the plain prime() below throws
  // PdhUnavailable for the same failure. The error is kept either way and becomes part of the
  // reason of later reads.
  EXPECT_FALSE(q.prime(std::nullopt, false));
  const std::string failed =
      "PdhCollectQueryData failed: PDH_INVALID_HANDLE (The handle is not a valid PDH object.)";
  EXPECT_EQ(q.prime_error(), failed);
  EXPECT_EQ(
      q.read_array("mem").reason,
      "query not primed: PDH rate counters need two collections before the first read (priming failed: " +
          failed + ")");
  // One failure, not two: priming stops when its first collect fails.
  EXPECT_EQ(q.stats().collect_failures, 1u);
  EXPECT_THROW(q.prime(), PdhUnavailable);

  // Status 0 lifts the simulated fault. A failed priming is not final: the next prime() starts
  // again, succeeds and clears the stored error.
  pc::fail_collect(0);
  EXPECT_TRUE(q.prime());
  EXPECT_EQ(q.prime_error(), std::nullopt);
  EXPECT_TRUE(q.read_array("mem").ok);
}

TEST_F(PdhQueryTest, PrimingCollectsTwiceAndOnlyOnce) {
  PdhQuery q({{"mem", kMem}}, time.options(false));
  const double start = time.t;
  ASSERT_TRUE(q.prime());
  EXPECT_EQ(q.collect_seq(), 2u);
  // The injected sleep is what moves the clock, so the elapsed time is exactly the gap between the
  // two collects. Any further wait inside prime() would break this equality.
  EXPECT_DOUBLE_EQ(time.t - start, WARMUP_INTERVAL_S);
  EXPECT_DOUBLE_EQ(*q.last_interval_s(), WARMUP_INTERVAL_S);
  ASSERT_TRUE(q.warmup_completed_at());
  EXPECT_GE(*q.warmup_completed_at(), *q.last_collect_at());
  const double warm = *q.warmup_completed_at();

  const int collects = pc::calls().collects;
  EXPECT_TRUE(q.prime());
  // Priming a primed query returns true without touching PDH. A further collect here would shorten
  // the window of the next reading.
  EXPECT_EQ(pc::calls().collects, collects);
  time.t += 1.0;
  EXPECT_TRUE(q.collect());
  // The warm-up time marks the end of the first priming and does not move with later collects.
  EXPECT_EQ(*q.warmup_completed_at(), warm);
}

TEST_F(PdhQueryTest, CollectsWithinTheCoalescingWindowAreShared) {
  PdhQuery q({{"mem", kMem}}, time.options());
  // Times on exact binary fractions, so the windows compare as written.
  time.t = 16.0;
  ASSERT_TRUE(q.collect());
  const int collects = pc::calls().collects;
  time.t = 16.0 + 0.05;
  // Passing false lets a collect be shared when the last one is less than 0.1 s old, and the
  // result false means nothing new was collected. The plain collect() ignores that window.
  EXPECT_FALSE(q.collect(false));
  EXPECT_EQ(pc::calls().collects, collects);
  // In doubles 16.0 + 0.1 - 16.0 comes out slightly above 0.1, so the window has passed. Starting
  // from 1000.0 the rounding could fall differently.
  time.t = 16.0 + 0.1;
  EXPECT_TRUE(q.collect(false));
  EXPECT_EQ(pc::calls().collects, collects + 1);

  // ensure_sample: fresh enough by default, or by the age asked for.
  EXPECT_FALSE(q.ensure_sample());
  time.t = 2048.0;
  ASSERT_TRUE(q.collect());
  // The age is 2049.9 - 2048 = 1.9 s, under the 2.0 asked for, so the sample is still good. At
  // 2050.0 the age is exactly 2.0 and a new collect is made: the limit itself counts as too old.
  time.t = 2049.9;
  EXPECT_FALSE(q.ensure_sample(2.0));
  time.t = 2050.0;
  EXPECT_TRUE(q.ensure_sample(2.0));
  // Three since the count was taken: at 16.1, at 2048 and at 2050. The calls that returned false
  // add nothing.
  EXPECT_EQ(pc::calls().collects, collects + 3);
}

TEST_F(PdhQueryTest, AWindowShorterThanATenthIsFlaggedOnEveryReading) {
  PdhQuery q({{"mem", kMem}, {"reads", "\\Memory\\Page Reads/sec"}}, time.options(false));
  ASSERT_TRUE(q.collect());
  time.t += 0.05;
  // A plain collect is not coalesced, so this one really happens 0.05 s after the first and leaves
  // a window under 0.1 s.
  ASSERT_TRUE(q.collect());
  EXPECT_TRUE(q.read_array("mem").short_window);
  EXPECT_TRUE(q.read_scalar("reads").short_window);
  // Counted once for the collect, although two counters were read with the flag. The count is a
  // running total, so it is still 1 after the next, longer window has cleared the flag on new
  // readings.
  EXPECT_EQ(q.stats().short_windows, 1u);
  time.t += 0.5;
  ASSERT_TRUE(q.collect());
  EXPECT_FALSE(q.read_array("mem").short_window);
  EXPECT_EQ(q.stats().short_windows, 1u);
}

TEST_F(PdhQueryTest, AnInstanceSetThatKeepsGrowingEndsAfterFourCalls) {
  // The last number of a scripted entry says how often the instance set grows while it is being
  // read: -1 is without end, and the 2 used further down is twice.
  pc::script(kEngine, {{{{"pid_1_engtype_3D", 5.0}}, 0, -1}});
  PdhQuery q({{"engine", kEngine}}, time.options());
  const int before = pc::calls().array_calls;
  ArrayReading r = q.read_array("engine");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.status, PDH_MORE_DATA);
  EXPECT_EQ(r.reason,
            "PdhGetFormattedCounterArrayW(\\GPU Engine(*)\\Utilization Percentage): instance set kept "
            "growing past 4 "
            "buffer enlargements");
  // Each of the four calls found the buffer too small, hence four enlargements. The limit turns an
  // endless retry into one failed reading with PDH_MORE_DATA.
  EXPECT_EQ(pc::calls().array_calls - before, 4);
  EXPECT_EQ(q.stats().buffer_grows, 4u);
  EXPECT_EQ(q.stats().more_data_exhausted, 1u);
  EXPECT_EQ(q.stats().read_failures, 1u);

  // A set that grows twice and then settles is read, into the grown buffer.
  pc::script(kEngine, {{{{"pid_1_engtype_3D", 5.0}, {"pid_2_engtype_3D", 7.0}}, 0, 2}});
  time.t += 1.0;
  ASSERT_TRUE(q.collect());
  r = q.read_array("engine");
  ASSERT_TRUE(r.ok) << r.reason.value_or("");
  EXPECT_EQ(r.rows, (std::vector<std::pair<std::string, double>>{{"pid_1_engtype_3D", 5.0},
                                                                 {"pid_2_engtype_3D", 7.0}}));
}

TEST_F(PdhQueryTest, InvalidRowsCarryNoValueAndWholeInvalidTicksAreCounted) {
  PdhQuery q({{"engine", kEngine}}, time.options());
  // Each entry serves one collect, in order. The script is set after the constructor because
  // priming collects twice and would use up the first two entries.
  pc::script(kEngine,
             {{{{"a", 10.0}, {"b", 0.0, PDH_CSTATUS_INVALID_DATA}, {"c", 3.0, PDH_CSTATUS_NEW_DATA}}},
              {{}, PDH_CSTATUS_INVALID_DATA},
              {}});
  time.t += 1.0;
  ASSERT_TRUE(q.collect());
  ArrayReading r = q.read_array("engine");
  ASSERT_TRUE(r.ok);
  // Row c stays because PDH_CSTATUS_NEW_DATA is a valid status. Row b leaves the values
  // altogether: its raw 0.0 must not be taken for a measured zero, so it appears with its status
  // in invalid_rows.
  EXPECT_EQ(r.rows, (std::vector<std::pair<std::string, double>>{{"a", 10.0}, {"c", 3.0}}));
  EXPECT_EQ(r.invalid_rows,
            (std::vector<std::pair<std::string, std::uint32_t>>{{"b", PDH_CSTATUS_INVALID_DATA}}));
  EXPECT_FALSE(r.complete());
  Json d = r.to_dict();
  EXPECT_EQ(d["row_count"], 2);
  // The status is written as an unsigned decimal: 3221228474 is 0xC0000BBA.
  EXPECT_EQ(
      d["invalid_rows"],
      Json::parse(R"([{"instance":"b","status":3221228474,"status_name":"PDH_CSTATUS_INVALID_DATA"}])"));
  EXPECT_FALSE(d["complete"]);
  EXPECT_EQ(q.stats().invalid_rows, 1u);

  time.t += 1.0;
  ASSERT_TRUE(q.collect());
  r = q.read_array("engine");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.status, PDH_CSTATUS_INVALID_DATA);
  // Here the whole array came back invalid, which counts as a tick. A single bad row, as in the
  // first collect, counts in invalid_rows instead.
  EXPECT_EQ(q.stats().invalid_data_ticks, 1u);

  time.t += 1.0;
  ASSERT_TRUE(q.collect());
  r = q.read_array("engine");  // an empty instance set is data
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.complete());
  EXPECT_TRUE(r.rows.empty());
}

TEST_F(PdhQueryTest, ScalarsNeedExactlyOneUsableInstance) {
  struct Case {
    std::vector<pc::Row> rows;
    double scale;
    std::optional<double> value;
    std::string reason;  // "" when the value reads
  };
  const std::string p = kEngine;
  // Invalid rows are set aside before instances are counted, so x with an invalid y still reads as
  // 4.0. The scale multiplies the value: 0.002 * 1000 = 2.0. No usable row, or more than one,
  // gives no value and a reason; that reason lists at most four names and writes an empty one as
  // (unnamed).
  const std::vector<Case> cases = {
      {{{"", 0.002}}, 1000.0, 2.0, ""},
      {{{"x", 4.0}, {"y", 1.0, PDH_CSTATUS_INVALID_DATA}}, 1.0, 4.0, ""},
      {{{"_Total", 0.0, PDH_CSTATUS_INVALID_DATA}},
       1000.0,
       std::nullopt,
       p + ": the only instance (_Total) returned PDH_CSTATUS_INVALID_DATA (The returned data is not "
           "valid.); no "
           "usable value this tick"},
      {{{"", 0.0, 0xC0000BC6}},
       1.0,
       std::nullopt,
       p + ": the only instance (unnamed) returned PDH_INVALID_DATA (The data is not valid.); no usable "
           "value this "
           "tick"},
      {{}, 1.0, std::nullopt, p + ": the counter enumerated no instances on this collect"},
      {{{"a", 1.0}, {"", 2.0}},
       1.0,
       std::nullopt,
       p + ": expected a single instance but PDH returned 2 (a, (unnamed)); refusing to guess which one the "
           "metric "
           "means"},
      {{{"a", 1.0}, {"b", 1.0}, {"c", 1.0}, {"d", 1.0}, {"e", 1.0}},
       1.0,
       std::nullopt,
       p + ": expected a single instance but PDH returned 5 (a, b, c, d, ...); refusing to guess which one "
           "the "
           "metric means"},
  };
  for (const auto& c : cases) {
    // Set before the query is built, so the two priming collects run over it. A single entry goes
    // on serving later collects, so the read still sees these rows.
    pc::script(kEngine, {{c.rows}});
    PdhQuery q({{"engine", kEngine}}, time.options());
    MetricReading m = q.read_scalar("engine", "load", "%", c.scale);
    EXPECT_EQ(m.metric, "load");
    EXPECT_EQ(m.unit, "%");
    EXPECT_EQ(m.path, p);
    EXPECT_EQ(m.collect_seq, 2u);
    EXPECT_EQ(m.value, c.value) << c.reason;
    EXPECT_EQ(m.reason.value_or(""), c.reason);
  }
}

TEST(PdhStatus, NamesAndInstanceSuffixes) {
  // A code without a known name is shown as 0x and eight hex digits, so a reason still carries
  // something that can be looked up.
  EXPECT_EQ(pdh_status_name(0x12345678), "0x12345678");
  EXPECT_EQ(pdh_status_name(0xC0000BBA), "PDH_CSTATUS_INVALID_DATA");
  EXPECT_EQ(pdh_status_name(0x800007D2), "PDH_MORE_DATA");
  EXPECT_EQ(pdh_status_name(0x800007DB), "PDH_ASYNC_QUERY_TIMEOUT");
  EXPECT_EQ(pdh_status_name(0xC0000BC6), "PDH_INVALID_DATA");
  EXPECT_EQ(pdh_status_name(0xC0000BDB), "PDH_ACCESS_DENIED");
  EXPECT_EQ(pdh_status_name(0), "PDH_CSTATUS_VALID_DATA");
  // The same status as a signed 32-bit number: 4294967296 - 1073738822 = 3221228474, which is
  // 0xC0000BBA. The cast must come before the lookup.
  EXPECT_EQ(pdh_status_name(static_cast<std::uint32_t>(-1073738822)), "PDH_CSTATUS_INVALID_DATA");
  EXPECT_EQ(pdh_status_name(0xC0000BC7), "0xC0000BC7");

  EXPECT_EQ(strip_instance_index("chrome#12"), "chrome");
  // Only one trailing # followed by digits is removed, so a#1#2 loses #2 and keeps #1. Without a
  // digit after the #, or with another character there, the name stays whole.
  EXPECT_EQ(strip_instance_index("a#1#2"), "a#1");
  EXPECT_EQ(strip_instance_index("a#"), "a#");
  EXPECT_EQ(strip_instance_index("a#x1"), "a#x1");
  EXPECT_EQ(strip_instance_index(std::nullopt), "");
}

TEST_F(PdhQueryTest, MessagesComeFromTheLoadedModuleWithWhiteSpaceCollapsed) {
  pc::set_message(0xC0000BBB, "  A PDH function\r\n  could not\tallocate.  \r\n");
  // The query is not read; building it loads pdh.dll, the module the message texts are taken from.
  PdhQuery q({{"mem", kMem}}, time.options(false));
  EXPECT_EQ(pdh_status_message(0xC0000BBB), "A PDH function could not allocate.");
  pc::set_message(0xC0000BBB, std::nullopt);
  EXPECT_EQ(pdh_status_message(0xC0000BBB), std::nullopt);
  // With no text to be found the description is the bare name, without empty brackets after it.
  EXPECT_EQ(describe_status(0xC0000BBB), "PDH_MEMORY_ALLOCATION_FAILURE");
  EXPECT_EQ(pdh_status_message(std::nullopt), std::nullopt);
}

TEST_F(PdhQueryTest, AClosedQueryRefusesEveryReadButStillDescribesItself) {
  PdhQuery q({{"mem", kMem}}, time.options());
  EXPECT_EQ(pc::calls().open_queries, 1);
  q.close();
  // A second close does nothing. Closing the same PDH handle twice would be an error, so closes
  // must stay at 1.
  q.close();
  EXPECT_EQ(pc::calls().closes, 1);
  EXPECT_EQ(pc::calls().open_queries, 0);
  for (auto read : std::vector<std::function<void()>>{
           [&] { (void)q.read_array("mem"); }, [&] { (void)q.read_scalar("mem"); },
           [&] { (void)q.collect(); }, [&] { (void)q.prime(); }, [&] { (void)q.ensure_sample(); }}) {
    try {
      read();
      ADD_FAILURE() << "no error";
    } catch (const PdhUnavailable& e) {
      EXPECT_EQ(e.reason(), "PdhQuery 'pdh' is closed");
    }
  }
  // Describing the query needs no PDH handle, so a report can still be made after close().
  // available turns false even though the counter had been added.
  Json caps = q.capabilities();
  EXPECT_TRUE(caps["closed"]);
  EXPECT_FALSE(caps["available"]);
  EXPECT_TRUE(q.counter_info("mem"));
}

TEST_F(PdhQueryTest, WithoutPdhDllInSystem32NothingLoadsAndTheReasonIsRemembered) {
  const std::string path = pdh_dll_path();
  ASSERT_EQ(platform::files().delete_file(path), 0u);
  // A copy elsewhere (beside the program, say) is never a substitute.
  testing::put("C:\\Tavrin\\pdh.dll", "");
  std::vector<std::string> reasons;
  // Two attempts, to show that the second gives the same full reason as the first and not a vaguer
  // one.
  for (int i = 0; i < 2; ++i) {
    try {
      PdhQuery q({{"mem", kMem}}, time.options());
      ADD_FAILURE() << "built";
    } catch (const PdhUnavailable& e) {
      reasons.push_back(e.reason());
    }
  }
  ASSERT_EQ(reasons.size(), 2u);
  EXPECT_EQ(reasons[0], "cannot load pdh.dll from " + path + ": file not found: " + path + " does not exist");
  EXPECT_EQ(reasons[1], reasons[0]);
  EXPECT_EQ(path, core::winexec::system32_dir() + "\\pdh.dll");
  // The file check comes before any load call, so the system loader gets no chance to search other
  // directories.
  EXPECT_TRUE(pc::calls().load_paths.empty());
}

TEST(PdhLoad, TheSystemDirectoryLibraryIsLoadedOnceByItsFullPath) {
  testing::ScopedSim sim;
  // Declared before both queries so that it is destroyed after them; their clock and sleep
  // functions point into it.
  ManualTime time;
  PdhQuery a({{"mem", kMem}}, time.options(false));
  PdhQuery b({{"mem", kMem}}, time.options(false));
  // Two queries but one load: the library is shared by the queries of the process.
  EXPECT_EQ(pc::calls().load_paths, std::vector<std::string>{pdh_dll_path()});
  EXPECT_EQ(a.capabilities()["pdh_path"], pdh_dll_path());
  EXPECT_NE(a.source_epoch(), b.source_epoch());
  EXPECT_EQ(a.source_epoch().size(), 32u);
  // The epoch is a UUID written as 32 hex digits without dashes. Index 12 is the first digit of
  // the third group (8 + 4), which holds the version, and 4 means random.
  EXPECT_EQ(a.source_epoch()[12], '4');
}

class OldWindows : public testing::SimTest {
 protected:
  // Build 15063 is below 16299, the first with GPU counters, which selects the note about WDDM and
  // the build.
  std::string profile() const override { return "win10-15063"; }
};

TEST_F(OldWindows, AMissingGpuCounterSetNamesWddmAndTheBuild) {
  ManualTime time;
  // The memory counter is there so that one counter can be added; with the GPU counter alone the
  // constructor would throw and there would be no counter_info to look at.
  PdhQuery q({{"gpu", kEngine}, {"mem", kMem}}, time.options());
  auto info = q.counter_info("gpu");
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->added);
  const std::string tail =
      " \u2014 GPU performance counters need WDDM 2.0 (Windows 10 1709 / build 16299+); this system is build "
      "15063";
  // Must stop the test on failure: for a shorter reason the subtraction below would wrap around
  // and substr would throw.
  ASSERT_GE(info->reason->size(), tail.size());
  EXPECT_EQ(info->reason->substr(info->reason->size() - tail.size()), tail) << *info->reason;
  EXPECT_EQ(info->reason->rfind("PdhAddEnglishCounterW(\\GPU Engine(*)\\Utilization Percentage) failed: "
                                "PDH_CSTATUS_NO_OBJECT",
                                0),
            0u);
  EXPECT_FALSE(q.capabilities()["wddm_gpu_counters_expected"]);
  EXPECT_EQ(q.capabilities()["windows_build"], 15063);
}

TEST_F(PdhQueryTest, AnUnregisteredGpuSetOnANewBuildSaysSo) {
  // The same status as on the old system, but build 22631 is above 16299, so the note points to
  // the missing registration and the driver instead of the Windows version.
  pc::fail_add(kEngine, PDH_CSTATUS_NO_OBJECT);
  PdhQuery q({{"gpu", kEngine}, {"mem", kMem}}, time.options());
  const std::string reason = *q.counter_info("gpu")->reason;
  const std::string tail =
      " \u2014 the GPU counter set is not registered on this system (needs WDDM 2.0+ and a driver that "
      "publishes it; "
      "build 22631)";
  EXPECT_EQ(reason.substr(reason.size() - tail.size()), tail) << reason;
  // Not a missing object: no GPU note.
  pc::fail_add("\\GPU Process Memory(*)\\Local Usage", 0xC0000BDB);
  PdhQuery r({{"m", "\\GPU Process Memory(*)\\Local Usage"}, {"mem", kMem}}, time.options(false));
  // The status here is access denied, so a GPU path alone does not bring the note; it takes a
  // missing object as well.
  EXPECT_EQ(*r.counter_info("m")->reason,
            "PdhAddEnglishCounterW(\\GPU Process Memory(*)\\Local Usage) failed: PDH_ACCESS_DENIED");
}

TEST_F(PdhQueryTest, TheMachineItselfPublishesProcessorLoad) {
  PdhQuery q({{"cores", "\\Processor Information(*)\\% Processor Time"},
              {"perf", "\\Processor Information(_Total)\\% Processor Performance",
               PDH_FMT_DOUBLE | PDH_FMT_NOCAP100}},
             time.options(false));
  ASSERT_TRUE(q.collect());
  platform::sim::clock_control().set_manual(true);
  // Two clocks have to move by the same 2 s: the simulated machine's clock here, and the query's
  // own clock just below, which measures the window between collects.
  platform::sim::clock_control().advance(std::chrono::seconds(2));
  time.t += 2.0;
  ASSERT_TRUE(q.collect());
  ArrayReading r = q.read_array("cores");
  ASSERT_TRUE(r.ok) << r.reason.value_or("");
  ASSERT_EQ(r.rows.size(), 18u);  // 16 logical processors, "0,_Total" and "_Total"
  EXPECT_EQ(r.rows[0].first, "0,0");
  EXPECT_EQ(r.rows[17].first, "_Total");
  for (const auto& [name, pct] : r.rows) {
    EXPECT_GT(pct, 0.0) << name;
    EXPECT_LT(pct, 100.0) << name;
  }
  // Uncapped, the performance counter reads above 100 at boost clocks.
  MetricReading perf = q.read_scalar("perf");
  ASSERT_TRUE(perf.value);
  EXPECT_GT(*perf.value, 100.0);
  // A format passed to the read replaces the one the counter was added with. Without
  // PDH_FMT_NOCAP100 the same sample is capped at 100.
  EXPECT_LE(*q.read_scalar("perf", std::nullopt, "", 1.0, PDH_FMT_DOUBLE).value, 100.0);
}

}  // namespace
}  // namespace tavrin::observe
