// The process-wide counter queries: built once by their first readers, a
// failed build remembered for 30 s, rebuilt after close with a new epoch, and
// entry points that answer unavailable readings instead of raising when
// pdh.dll is missing.
#include "observe/shared_queries.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/sim_fixture.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/pdh_control.h"
#include "tavrin/platform/sim/time_control.h"

namespace tavrin::observe {
namespace {

namespace pc = platform::sim::pdh_control;

// The shared query lives for the process, not for a test, so a query or failure left by one test
// could answer the next one's first read. Teardown therefore closes it after each test.
class SharedQueriesTest : public testing::SimTest {
 protected:
  // The order matters: the query was opened against the simulated PC, so it is closed while that
  // PC still exists.
  void TearDown() override {
    close_shared_query();
    testing::SimTest::TearDown();
  }
};

TEST_F(SharedQueriesTest, TwoColdReadersBuildOneQuery) {
  // Each thread writes its own pointer and the checks start after both joins, so the test itself
  // has no data race. Either reader may be the one that builds.
  std::shared_ptr<SystemPdhQuery> a, b;
  std::thread ta([&] { a = shared_gpu_query(); });
  std::thread tb([&] { b = shared_system_query(); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a);
  // The GPU and system entry points hand out the same object. With one open counted below, the
  // slower reader must have taken the other's query instead of opening a second.
  EXPECT_EQ(a, b);
  EXPECT_EQ(shared_system_query(), a);
  EXPECT_EQ(pc::calls().opens, 1);
  EXPECT_TRUE(a->primed());
  EXPECT_EQ(a->name(), "system");
  EXPECT_EQ(a->capabilities()["counters_ok"].size(), 27u);

  // The epoch is copied before the close. Because `a` keeps the old object alive, its address
  // cannot be reused, which makes the pointer comparison with `c` meaningful.
  const std::string epoch = a->source_epoch();
  close_shared_query();
  EXPECT_TRUE(a->closed());
  auto c = shared_system_query();
  EXPECT_NE(c, a);
  EXPECT_NE(c->source_epoch(), epoch);
  // The sequence belongs to the query, not to the process: the rebuilt one is at 2 straight after
  // its own build.
  EXPECT_EQ(c->collect_seq(), 2u);
}

TEST_F(SharedQueriesTest, AFailedBuildIsRememberedForThirtySeconds) {
  auto& clock = platform::sim::clock_control();
  clock.set_manual(true);
  pc::fail_open(0xC0000BBB);
  std::string first;
  try {
    (void)shared_system_query();
    // FAIL() returns from the test, so `first` cannot reach the checks below unset. An exception
    // of another type is not caught here and fails the test as well.
    FAIL() << "built";
  } catch (const PdhUnavailable& e) {
    first = e.reason();
  }
  EXPECT_EQ(first.rfind("PdhOpenQueryW failed: PDH_MEMORY_ALLOCATION_FAILURE", 0), 0u) << first;
  EXPECT_EQ(pc::calls().opens, 1);

  // Ten seconds is inside the 30 s memory. The other entry point repeats the stored reason,
  // carries no status of its own, and the open count stays at 1.
  clock.advance(std::chrono::seconds(10));
  try {
    (void)shared_gpu_query();
    FAIL() << "built";
  } catch (const PdhUnavailable& e) {
    EXPECT_EQ(e.reason(), first);
    EXPECT_FALSE(e.status());
  }
  EXPECT_EQ(pc::calls().opens, 1);
  // Asking for capabilities consults the same remembered failure, so it does not cost another
  // open.
  EXPECT_FALSE(capabilities()["available"]);
  EXPECT_EQ(pc::calls().opens, 1);

  // 10 + 21 = 31 s after the failure, just past the limit. The build is tried again and, with the
  // open still failing, the count goes to 2.
  clock.advance(std::chrono::seconds(21));
  EXPECT_THROW((void)shared_system_query(), PdhUnavailable);
  EXPECT_EQ(pc::calls().opens, 2);
}

TEST_F(SharedQueriesTest, WithoutPdhDllEveryEntryPointAnswersUnavailable) {
  // The DLL has to go before the first reader runs, since that reader triggers the build.
  ASSERT_EQ(platform::files().delete_file(pdh_dll_path()), 0u);
  Json all = read_system_metrics();
  ASSERT_EQ(all.size(), 23u);
  const std::string reason = "cannot load pdh.dll from " + pdh_dll_path() +
                             ": file not found: " + pdh_dll_path() + " does not exist";
  // Entries 0 to 20 must follow the system table and 21 and 22 the scheduler table, so this index
  // checks the order of the keys as well as their content.
  std::size_t i = 0;
  for (const auto& [name, m] : all.items()) {
    const auto& units = i < 21 ? SYSTEM_METRIC_UNITS()[i] : SCHEDULER_METRIC_UNITS()[i - 21];
    EXPECT_EQ(name, units.first);
    EXPECT_EQ(m["metric"], units.first);
    EXPECT_EQ(m["unit"], units.second);
    EXPECT_FALSE(m["available"]);
    EXPECT_TRUE(m["value"].is_null());
    EXPECT_EQ(m["reason"], reason);
    EXPECT_TRUE(m["path"].is_null());
    // Sequence 0 marks a reading with no collect behind it.
    EXPECT_EQ(m["collect_seq"], 0);
    ++i;
  }
  EXPECT_EQ(read_system_metrics(false).size(), 21u);

  Json caps = capabilities();
  EXPECT_EQ(caps["name"], "gpu");
  EXPECT_FALSE(caps["available"]);
  EXPECT_EQ(caps["reason"], reason);
  EXPECT_EQ(caps["pdh_path"], pdh_dll_path());
  // Without a query the key is absent rather than false; callers have to test for its presence.
  EXPECT_FALSE(caps.contains("gpu_available"));
  EXPECT_EQ(caps["windows_build"], 22631);
  EXPECT_TRUE(caps["wddm_gpu_counters_expected"]);

  Json sys = system_capabilities();
  EXPECT_EQ(sys["scheduler"]["name"], "scheduler");
  EXPECT_FALSE(sys["scheduler"]["available"]);
  EXPECT_EQ(sys["scheduler"]["min_interval_s"], 2.0);
  EXPECT_FALSE(prime_scheduler_query());
  // These two have no field for a reason: the usage is a bare double. So they throw where the
  // metric map would carry the text.
  EXPECT_THROW(read_gpu_usage(), PdhUnavailable);
  EXPECT_THROW(read_gpu_engines_by_pid(), PdhUnavailable);
}

TEST_F(SharedQueriesTest, ReadersOnTheSimulatedMachine) {
  Json all = read_system_metrics();
  ASSERT_EQ(all.size(), 23u);
  EXPECT_TRUE(all["mem_available_mb"]["available"]);
  EXPECT_TRUE(all["processor_queue_length"]["available"]) << all["processor_queue_length"].dump();
  EXPECT_TRUE(all["processor_queue_length"].contains("age_s"));
  EXPECT_TRUE(all["scheduler_pressure"]["available"]);
  EXPECT_EQ(system_capabilities()["scheduler"]["min_interval_s"], 2.0);
  EXPECT_TRUE(capabilities()["gpu_available"]);
  EXPECT_TRUE(prime_scheduler_query());

  const double usage = read_gpu_usage();
  EXPECT_GE(usage, 0.0);
  EXPECT_LE(usage, 100.0);
  Json by_pid = read_gpu_engines_by_pid();
  // The two keys are the completeness flag and the rows.
  EXPECT_EQ(by_pid.size(), 2u);
  EXPECT_TRUE(by_pid["complete"]);
  EXPECT_EQ(by_pid["rows_by_pid"].size(), 3u);

  // Nothing doing 3D work is a real 0.
  pc::script("\\GPU Engine(*)\\Utilization Percentage", {{{{"pid_1_engtype_Copy", 40.0}}}});
  platform::sim::clock_control().set_manual(true);
  platform::sim::clock_control().advance(std::chrono::seconds(1));
  // The Copy engine's 40 is left out, and the result is a measured 0, not an exception.
  EXPECT_EQ(read_gpu_usage(), 0.0);
  pc::script("\\GPU Engine(*)\\Utilization Percentage",
             {{{{"pid_1_engtype_3D", 40.0}, {"luid_0x0_0x1_engtype_3D", 60.0}}}});
  platform::sim::clock_control().advance(std::chrono::seconds(1));
  by_pid = read_gpu_engines_by_pid();
  // The 60 row names no pid, so it cannot be assigned to a process. It is dropped from the map and
  // clears the flag, leaving pid 1 with its 40.
  EXPECT_FALSE(by_pid["complete"]);
  EXPECT_EQ(by_pid["rows_by_pid"], Json::parse(R"({"1": [40.0]})"));
}

TEST_F(SharedQueriesTest, AnUnregisteredEngineCounterRaisesItsAddReason) {
  pc::fail_add("\\GPU Engine(*)\\Utilization Percentage", PDH_CSTATUS_NO_OBJECT);
  try {
    (void)read_gpu_usage();
    FAIL() << "read";
  } catch (const PdhUnavailable& e) {
    EXPECT_EQ(e.reason().rfind("PdhAddEnglishCounterW(\\GPU Engine(*)\\Utilization Percentage) failed: ", 0),
              0u);
  }
  // One counter that cannot be added does not spoil the shared query: commit_pct still reads from
  // it.
  EXPECT_TRUE(read_system_metrics(false)["commit_pct"]["available"]);
}

}  // namespace
}  // namespace tavrin::observe
