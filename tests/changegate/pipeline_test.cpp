/*
 * Tests sequences of steps that belong to one automatic operation. run_automatic puts an
 * admission, made of the expected generation and an optional check, in a slot of the current
 * thread and runs its action; each pipeline_step inside reads that slot and asks the gates again
 * before its step runs. A refused step is not an error: it yields a report with a fixed cancelled
 * message, and the sequence goes on. Without an admission in the slot, a step runs directly.
 */
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "changegate_fakes.h"
#include "core/action_results.h"
#include "core/changegate.h"

namespace tavrin {
namespace {

namespace cg = core::changegate;
using testing::ChangegateTest;
using testing::fakes;

using Report = core::StepReport;

// Must match the text pipeline_step puts in a refused step's report, character for character.
const std::string kCancelled = "[SKIPPED] Automatic operation cancelled because its mode or policy changed.";

Report done(const char* line) { return Report{true, line}; }

TEST_F(ChangegateTest, PipelineStepWithoutAnAdmissionRunsTheStepDirectly) {
  // No gate applies: not even a closing application or the sentinel mode.
  fakes().closing = true;
  fakes().mode_admits = false;
  // Empties the record, so the last check proves that the step asked no gate.
  fakes().take();
  Report r = cg::pipeline_step([] { return done("[OK] Applied"); });
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message, "[OK] Applied");
  EXPECT_TRUE(fakes().take().empty());
}

TEST_F(ChangegateTest, PipelineStepsAfterAPolicyChangeAreCancelled) {
  int runs = 0;
  auto step = [&] {
    ++runs;
    return done("[OK] Applied");
  };
  std::vector<Report> reports;
  cg::run_automatic(cg::generation(), [&] {
    reports.push_back(cg::pipeline_step(step));
    // The join inside the action works because run_automatic does not hold LOCK between steps; if
    // it did, invalidate() would wait for LOCK and the join would never return.
    std::thread([] { cg::invalidate(); }).join();
    reports.push_back(cg::pipeline_step(step));
    // A second step after the change shows that the refusal lasts: the recorded generation is not
    // refreshed by the step refused before it.
    reports.push_back(cg::pipeline_step(step));
    return 0;
  });
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_TRUE(reports[0].ok);
  EXPECT_EQ(reports[0].message, "[OK] Applied");
  for (int i : {1, 2}) {
    EXPECT_FALSE(reports[i].ok);
    EXPECT_EQ(reports[i].message, kCancelled);
  }
  EXPECT_EQ(runs, 1);
  // Its ok flag is false, so the refusal classes as failed rather than skipped.
  EXPECT_EQ(core::describe(reports[1]).state, core::ActionState::failed);
}

TEST_F(ChangegateTest, PipelineStepsAskTheGatesAndTheRecordedCheck) {
  bool allow = true;
  std::vector<Report> reports;
  cg::run_automatic(
      cg::generation(),
      [&] {
        reports.push_back(cg::pipeline_step([] { return Report{false, "[FAILED] Step failed"}; }));
        // The check is captured by reference and asked for every step, so a change between two
        // steps counts from the next one.
        allow = false;
        reports.push_back(cg::pipeline_step([] { return done("[OK] Applied"); }));
        // Allowed again, so the third refusal can come only from the mode.
        allow = true;
        fakes().mode_admits = false;
        reports.push_back(cg::pipeline_step([] { return done("[OK] Applied"); }));
        return 0;
      },
      [&] { return allow; });
  ASSERT_EQ(reports.size(), 3u);
  // An admitted step's own report comes back unchanged, a failing one included.
  EXPECT_FALSE(reports[0].ok);
  EXPECT_EQ(reports[0].message, "[FAILED] Step failed");
  EXPECT_EQ(reports[1].message, kCancelled);
  EXPECT_EQ(reports[2].message, kCancelled);
}

// Covers a normal return, a nested sequence and an exception, each followed by a look at the slot.
// A slot left filled would put later, unrelated steps on this thread under an old admission.
TEST_F(ChangegateTest, RunAutomaticRestoresTheSlotOnEveryWayOut) {
  ASSERT_FALSE(cg::tavrin_automatic_admission().has_value());
  cg::Generation g = cg::generation();
  int answer = cg::run_automatic(g, [&] {
    EXPECT_EQ(cg::tavrin_automatic_admission()->expected, g);
    // An inner sequence replaces the admission for its own action only.
    cg::run_automatic(g + 100, [&] {
      EXPECT_EQ(cg::tavrin_automatic_admission()->expected, g + 100);
      return 0;
    });
    EXPECT_EQ(cg::tavrin_automatic_admission()->expected, g);
    EXPECT_THROW(cg::run_automatic(g + 200, []() -> int { throw std::runtime_error("step"); }),
                 std::runtime_error);
    EXPECT_EQ(cg::tavrin_automatic_admission()->expected, g);
    return 5;
  });
  EXPECT_EQ(answer, 5);
  EXPECT_FALSE(cg::tavrin_automatic_admission().has_value());
  // The same for the outermost sequence, where restoring means an empty slot.
  EXPECT_THROW(cg::run_automatic(g, [] { throw std::runtime_error("action"); }), std::runtime_error);
  EXPECT_FALSE(cg::tavrin_automatic_admission().has_value());
}

TEST_F(ChangegateTest, AnAdmissionIsSeenOnlyOnItsOwnThread) {
  // Read before the advance, so the admission recorded below is already out of date when its
  // action starts.
  cg::Generation stale = cg::generation();
  cg::invalidate();
  cg::run_automatic(stale, [] {
    // Here every step would be refused; another thread runs its steps directly.
    Report elsewhere;
    // The report is written by the other thread and read only after the join, which orders the
    // two.
    std::thread([&] { elsewhere = cg::pipeline_step([] { return done("[OK] Applied"); }); }).join();
    EXPECT_TRUE(elsewhere.ok);
    EXPECT_EQ(cg::pipeline_step([] { return done("[OK] Applied"); }).message, kCancelled);
    return 0;
  });
}

}  // namespace
}  // namespace tavrin
