// The child-process CPU ledger: what one record adds for each counter that did
// or did not read, the default label, copies, and the measured runner feeding
// it exactly once per child whatever the outcome.
#include "observe/child_cpu.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>
#include "core/winexec.h"

#include "support/sim_fixture.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/sim/tools_control.h"

namespace tavrin::observe {
namespace {

namespace winexec = core::winexec;

// An ended process whose two CPU queries answer as told.
class FakeProcess final : public platform::ProcessObject {
 public:
  // Zero means that the query succeeds; any other code is returned as its failure. The two are
  // independent, so a test can lose one counter and keep the other.
  FakeProcess(platform::WinError cycles_error, platform::WinError times_error)
      : cycles_error_(cycles_error), times_error_(times_error) {}
  std::uint32_t pid() const override { return 4242; }
  std::uint32_t wait(std::uint32_t) override { return 0; }
  platform::Result<std::uint32_t> exit_code() override { return platform::Result<std::uint32_t>::success(0); }
  // Kernel and user time are counted in units of 100 nanoseconds. Together they make 15,000,000
  // units, the 1.5 seconds expected in the cases below.
  platform::Result<platform::ProcessTimes> times() override {
    if (times_error_) return platform::Result<platform::ProcessTimes>::failure(times_error_);
    platform::ProcessTimes t;
    t.kernel = 5'000'000;  // 0.5 s
    t.user = 10'000'000;   // 1.0 s
    return platform::Result<platform::ProcessTimes>::success(t);
  }
  platform::Result<std::uint64_t> cycle_time() override {
    if (cycles_error_) return platform::Result<std::uint64_t>::failure(cycles_error_);
    return platform::Result<std::uint64_t>::success(7'000'000);
  }
  platform::WinError terminate(std::uint32_t) override { return 5; }
  platform::Result<std::string> image_name() override { return platform::Result<std::string>::failure(6); }

 private:
  platform::WinError cycles_error_;
  platform::WinError times_error_;
};

// The handle owns the fake, so it must outlive the record() call that is given its address.
platform::ProcessHandle fake(platform::WinError cycles_error, platform::WinError times_error) {
  return platform::ProcessHandle(std::make_unique<FakeProcess>(cycles_error, times_error));
}

// A label that was never recorded gives a row of zeros, so callers can take a starting value
// before the first child. The lookup works on a copy and creates no row in the ledger.
child_cpu::ChildCpuRow row_of(const std::string& label) {
  auto t = child_cpu::totals();
  auto it = t.by_label.find(label);
  return it == t.by_label.end() ? child_cpu::ChildCpuRow{} : it->second;
}

// The ledger is shared by the whole process and is not reset between tests. Totals are therefore
// compared with a snapshot taken before each record, while rows are checked as absolute values,
// which requires labels that nothing else uses.
TEST(ChildCpuLedger, EachCounterAddsItsValueOrOneFailure) {
  struct Case {
    const char* label;
    platform::WinError cycles_error, times_error;
    bool null_handle;
    std::optional<std::uint64_t> cycles;
    std::optional<double> seconds;
  };
  const Case cases[] = {
      {"t-both", 0, 0, false, 7'000'000, 1.5},
      {"t-no-cycles", 5, 0, false, std::nullopt, 1.5},
      {"t-no-times", 0, 6, false, 7'000'000, std::nullopt},
      {"t-neither", 5, 5, false, std::nullopt, std::nullopt},
      {"t-null", 0, 0, true, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto before = child_cpu::totals();
    auto handle = fake(c.cycles_error, c.times_error);
    // For the null case the fake would answer both queries, so the two failures counted come from
    // the missing handle alone.
    auto got = child_cpu::record(c.null_handle ? nullptr : &handle, c.label);
    // Nothing is returned only when both counters are missing. With one of them read, the result
    // is present and the other field is empty.
    if (!c.cycles && !c.seconds) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->cycles, c.cycles);
      EXPECT_EQ(got->seconds, c.seconds);
    }
    auto after = child_cpu::totals();
    EXPECT_EQ(after.children, before.children + 1);
    // A failed counter adds zero to the sum and one to its failure count. For "t-no-cycles" the
    // cycles stay put, cycles_failures rises by one and the time still grows by 1.5 seconds.
    EXPECT_EQ(after.cycles, before.cycles + c.cycles.value_or(0));
    EXPECT_DOUBLE_EQ(after.times_s, before.times_s + c.seconds.value_or(0.0));
    EXPECT_EQ(after.cycles_failures, before.cycles_failures + (c.cycles ? 0 : 1));
    EXPECT_EQ(after.times_failures, before.times_failures + (c.seconds ? 0 : 1));
    auto row = after.by_label.at(c.label);
    EXPECT_EQ(row.children, 1u);
    EXPECT_EQ(row.cycles, c.cycles.value_or(0));
    EXPECT_DOUBLE_EQ(row.times_s, c.seconds.value_or(0.0));
    EXPECT_EQ(row.cycles_failures, c.cycles ? 0u : 1u);
    EXPECT_EQ(row.times_failures, c.seconds ? 0u : 1u);
  }
}

TEST(ChildCpuLedger, AnEmptyLabelFilesUnderChildAndTotalsAreCopies) {
  // The default label may already have been used by other tests in this process, so the check is
  // for a rise of one and not for a fixed count.
  auto before = row_of("child");
  auto handle = fake(0, 0);
  child_cpu::record(&handle, "");
  auto t = child_cpu::totals();
  EXPECT_EQ(t.by_label.at("child").children, before.children + 1);
  EXPECT_EQ(t.by_label.count(""), 0u);

  // Changes a row, adds a row and alters a total in the copy. None of it may show in the next
  // snapshot, or a reader could corrupt the ledger.
  t.by_label["child"].children += 100;
  t.by_label["t-invented"] = {};
  t.children += 100;
  auto again = child_cpu::totals();
  EXPECT_EQ(again.by_label.at("child").children, before.children + 1);
  EXPECT_EQ(again.by_label.count("t-invented"), 0u);
  EXPECT_LT(again.children, t.children);

  core::Json d = again.to_dict();
  EXPECT_EQ(d["by_label"]["child"]["children"], before.children + 1);
  std::string keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys += it.key() + ",";
  // The trailing comma comes from the loop above. The order is part of the check, as Json keeps
  // the order in which fields were inserted.
  EXPECT_EQ(keys, "cycles,times_s,children,cycles_failures,times_failures,by_label,");
}

class ChildCpuRuns : public testing::SimTest {};

TEST_F(ChildCpuRuns, TheMeasuredRunnerRecordsOncePerChildWhateverTheOutcome) {
  // The runner reports to the ledger only when the two are connected. Checking this first
  // separates a missing connection from a wrong count.
  ASSERT_TRUE(child_cpu::installed());
  winexec::RunOptions options;
  options.measure_child = "t-runs";
  winexec::run({winexec::cmd_exe(), "/c", "exit", "0"}, options);
  // This run must come before cmd is scripted to hang, as it relies on the command ending
  // normally.
  auto ran = row_of("t-runs");
  EXPECT_EQ(ran.children, 1u);
  EXPECT_EQ(ran.cycles_failures, 0u) << "an ended child's counters are read through its open handle";
  EXPECT_EQ(ran.times_failures, 0u);

  // Unmeasured runs add nothing anywhere.
  auto all = child_cpu::totals().children;
  winexec::run({winexec::cmd_exe(), "/c", "exit", "0"});
  EXPECT_EQ(child_cpu::totals().children, all);

  // A child killed at its time-out is still counted, through its handle.
  platform::sim::ToolScript hang;
  // From here on every cmd on this simulated machine hangs, so the run can end only through the
  // time-out set below.
  hang.hang = true;
  platform::sim::script_tool(sim().root(), "cmd", hang);
  options.timeout_s = 2.5;
  EXPECT_THROW(winexec::run({winexec::cmd_exe(), "/c", "set"}, options), winexec::TimeoutExpired);
  auto timed_out = row_of("t-runs");
  // Counts add up under the one label because the same options are reused: one child that ended,
  // then one that was killed.
  EXPECT_EQ(timed_out.children, 2u);
  EXPECT_EQ(timed_out.times_failures, 0u);

  // A child that never started counts with both counters missing.
  EXPECT_THROW(winexec::run({winexec::system32_tool({"missing.exe"})}, options), winexec::StartError);
  auto failed = row_of("t-runs");
  EXPECT_EQ(failed.children, 3u);
  // Rows are cumulative, so a single failure of each kind after three children shows that both
  // earlier ones were read and only the child that never started lacked its counters.
  EXPECT_EQ(failed.cycles_failures, 1u);
  EXPECT_EQ(failed.times_failures, 1u);
}

}  // namespace
}  // namespace tavrin::observe
