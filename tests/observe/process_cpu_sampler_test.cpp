// Per-process CPU from the PDH process counters on a simulated PC: the first
// sample only primes, a value needs the same instance name on the same pid, a
// whole window of age and a window of at most 35 s, a pid reported twice is
// unknown, and a failure answers null, keeps its reason and reopens next time.
#include "observe/process_cpu_sampler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/sim_fixture.h"
#include "tavrin/platform/sim/pdh_control.h"
#include "tavrin/platform/sim/time_control.h"

namespace tavrin::observe {
namespace {

namespace pc = platform::sim::pdh_control;

struct Proc {
  std::string instance;
  double pid;
  double cpu;
  double age;
};

// One collect of the three counters of `category`.
void script(const std::string& category, const std::vector<std::vector<Proc>>& ticks) {
  std::vector<pc::Tick> ids, cpu, age;
  for (const auto& t : ticks) {
    pc::Tick a, b, c;
    for (const auto& p : t) {
      a.rows.push_back({p.instance, p.pid});
      b.rows.push_back({p.instance, p.cpu});
      c.rows.push_back({p.instance, p.age});
    }
    ids.push_back(a);
    cpu.push_back(b);
    age.push_back(c);
  }
  pc::script("\\" + category + "(*)\\ID Process", ids);
  pc::script("\\" + category + "(*)\\% Processor Time", cpu);
  pc::script("\\" + category + "(*)\\Elapsed Time", age);
}

class ProcessCpuSamplerTest : public testing::SimTest {
 protected:
  void SetUp() override {
    testing::SimTest::SetUp();
    platform::sim::clock_control().set_manual(true);
  }
  void advance(double s) { platform::sim::clock_control().advance_ns(static_cast<std::int64_t>(s * 1e9)); }
};

TEST_F(ProcessCpuSamplerTest, ValuesOnlyForProcessesKnownForTheWholeWindow) {
  script("Process V2", {
                           {{"_Total", 0, 800, 9000},
                            {"Idle", 0, 600, 9000},
                            {"game:100", 100, 0, 100},
                            {"new:300", 300, 0, 0.5},
                            {"svchost:200", 200, 0, 5000},
                            {"twin:400", 400, 0, 50},
                            {"twin2:400", 400, 0, 50},
                            {"odd:1", 1.5, 0, 50}},
                           {{"_Total", 0, 800, 9002},
                            {"Idle", 0, 600, 9002},
                            {"game:100", 100, 250.5, 102},
                            {"new:300", 300, 12, 2.5},
                            {"svchost:200", 201, 3, 5002},
                            {"twin:400", 400, 5, 52},
                            {"twin2:400", 400, 6, 52},
                            {"odd:1", 1.5, 1, 52}},
                       });
  ProcessCpuSampler s;
  auto first = s.sample();
  ASSERT_TRUE(first) << s.problem().value_or("");
  EXPECT_TRUE(first->empty());
  EXPECT_EQ(s.category(), "Process V2");
  advance(2.0);
  auto second = s.sample();
  ASSERT_TRUE(second) << s.problem().value_or("");
  EXPECT_EQ(second->at(100), 250.5);                   // above 100: busy on several processors
  EXPECT_FALSE(second->at(300));                       // started 0.5 s before the 2 s window ended
  EXPECT_FALSE(second->at(201));                       // the instance now names another pid
  EXPECT_FALSE(second->at(400));                       // two instances report one pid
  EXPECT_FALSE(second->count(0) || second->count(1));  // totals and a fractional pid are no processes
  EXPECT_FALSE(s.problem());
}

TEST_F(ProcessCpuSamplerTest, AWindowTooLongOrEmptyKnowsNothing) {
  const std::vector<Proc> tick = {{"game:100", 100, 40, 5000}};
  for (double gap : {36.0, 0.0}) {
    script("Process V2", {tick, tick, tick});
    ProcessCpuSampler s;
    ASSERT_TRUE(s.sample());
    advance(gap);
    auto m = s.sample();
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->count(100));
    EXPECT_FALSE(m->at(100)) << gap;
    advance(2.0);
    EXPECT_EQ(s.sample()->at(100), 40.0);
  }
}

TEST_F(ProcessCpuSamplerTest, AFailureAnswersNullAndTheNextCallReopens) {
  const std::vector<Proc> tick = {{"game:100", 100, 40, 5000}};
  script("Process V2", {tick});
  ProcessCpuSampler s;
  ASSERT_TRUE(s.sample());
  advance(1.0);
  pc::fail_collect(0xC0000BBA, 1);
  EXPECT_FALSE(s.sample());
  EXPECT_TRUE(s.problem());
  EXPECT_FALSE(s.category());
  auto reopened = s.sample();
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(reopened->empty());
  EXPECT_FALSE(s.problem());
}

TEST_F(ProcessCpuSamplerTest, TheOlderCategoryStandsInAndWithoutEitherThereIsNothing) {
  pc::fail_add("\\Process V2(*)\\Elapsed Time", 0xC0000BB9);
  script("Process", {{{"game", 100, 40, 5000}}});
  ProcessCpuSampler s;
  ASSERT_TRUE(s.sample());
  EXPECT_EQ(s.category(), "Process");
  advance(1.0);
  EXPECT_EQ(s.sample()->at(100), 40.0);

  pc::fail_add("\\Process(*)\\ID Process", 0xC0000BB8);
  ProcessCpuSampler none;
  EXPECT_FALSE(none.sample());
  EXPECT_EQ(none.problem(), "Windows process performance counters are unavailable.");
}

}  // namespace
}  // namespace tavrin::observe
