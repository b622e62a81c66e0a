// The process timer request against the simulated system timer: clamping,
// one request per process, per-operation priors and their undo, the receipt,
// the prior limit, and the system-wide flag by build and write probe.
#include "optimize/timer_resolution.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/change_journal.h"
#include "optimize/cpu_module.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/sim/registry_control.h"
#include "tavrin/platform/sim/timer_control.h"

namespace tavrin::optimize::timer_resolution {
namespace {

namespace cj = core::change_journal;
namespace pf = tavrin::platform;
namespace sim = tavrin::platform::sim;
constexpr pf::RootKey kHklm = pf::RootKey::local_machine;

// The module keeps its request and its priors for the whole process, so they would outlive a test.
// The fixture clears them on both sides and compares the module's own record with what the
// simulated system holds.
class TimerTest : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    reset_for_testing();
    // The coarsest interval comes first, then the finest, then the current one, in units of 100
    // nanoseconds: 156250 is 15.625 ms and 5000 is 0.5 ms.
    sim::set_timer_limits(sim().root(), 156250, 5000, 156250);
  }
  void TearDown() override {
    // Runs before the base class takes the simulation down, the reverse of the order in SetUp.
    reset_for_testing();
    SimTest::TearDown();
  }
  // What the simulated system holds, as opposed to timer_requested(), which is what the module
  // believes it holds. The two must agree, even after a failed call.
  std::optional<std::uint32_t> held_by_windows() { return sim::timer_request(sim().root()); }
  std::uint64_t set_calls() { return sim::timer_set_calls(sim().root()); }
  std::optional<pf::RegValue> flag() {
    return sim::RegistryControl(sim().root()).peek(kHklm, kFlagKey, kFlagValue);
  }
  // The flag is journaled under the CPU module's owner and targets, so its entry has to be looked
  // up there.
  Json flag_entries() {
    return cj::Journal(cpu_module::kOwner, cj::registry_resources(cpu_module::cpu_targets()))
        .load()["entries"];
  }
};

TEST_F(TimerTest, RequestsAreClampedIntoTheLimits) {
  struct Case {
    std::uint32_t asked;
    std::uint32_t held;
  };
  // 1000 is finer than the limit and rises to 5000, 6000 passes unchanged, and 999999 falls to
  // 156250. Each pass also replaces the request of the one before.
  for (const Case& c : {Case{1000, 5000}, Case{6000, 6000}, Case{999999, 156250}}) {
    TimerResult r = set_timer_resolution(c.asked);
    EXPECT_EQ(to_string(r.process_timer), "can_run") << c.asked;
    EXPECT_EQ(r.reason, "timer resolution requested for this process");
    EXPECT_EQ(timer_requested(), c.held) << c.asked;
    EXPECT_EQ(held_by_windows(), c.held) << c.asked;
    ASSERT_TRUE(r.actual_ms.has_value());
    EXPECT_DOUBLE_EQ(*r.actual_ms, c.held / 10000.0);
  }
}

TEST_F(TimerTest, ARequestThatClampsToTheHeldOneCallsNothingAndAddsNoReceipt) {
  ASSERT_EQ(to_string(set_timer_resolution(1000).process_timer), "can_run");  // held: 5000
  const std::uint64_t calls = set_calls();
  cj::ChangeOperation op = cj::ChangeOperation::fresh();
  {
    cj::OperationScope scope(&op);
    // 4000 is clamped to 5000 before it is compared with the held request, so the two are equal
    // and no system call is needed.
    TimerResult r = set_timer_resolution(4000);
    EXPECT_EQ(to_string(r.process_timer), "can_run");
    EXPECT_DOUBLE_EQ(r.actual_ms.value_or(0), 0.5);
  }
  EXPECT_EQ(set_calls(), calls);
  // Covers the flag too: the first call already wrote it, so this one adds no receipt for it
  // either.
  EXPECT_TRUE(op.receipts.empty());
}

TEST_F(TimerTest, TwoAppliesInOneOperationKeepTheFirstPriorAndTheUndoPutsItBack) {
  for (std::optional<std::uint32_t> before :
       {std::optional<std::uint32_t>(), std::optional<std::uint32_t>(10000)}) {
    reset_for_testing();
    ASSERT_TRUE(clear_timer_resolution());
    if (before) {
      // Made outside any operation, so it is the state the later undo must return to and is not
      // part of that undo.
      ASSERT_EQ(to_string(set_timer_resolution(*before).process_timer), "can_run");
    }
    cj::ChangeOperation op = cj::ChangeOperation::fresh();
    {
      cj::OperationScope scope(&op);
      ASSERT_EQ(to_string(set_timer_resolution(6000).process_timer), "can_run");
      ASSERT_EQ(to_string(set_timer_resolution(5000).process_timer), "can_run");
    }
    // The flag's journal write adds its own receipt; two are the timer's.
    std::vector<cj::ChangeReceipt> timer;
    // Keeps only the timer's receipts, in the order they were added.
    for (const auto& r : op.receipts)
      if (r.key == "process_timer") timer.push_back(r);
    ASSERT_EQ(timer.size(), 2u);
    Json first;
    cj::to_json(first, timer[0]);
    EXPECT_EQ(first["owner"], "cpu");
    EXPECT_EQ(first["key"], "process_timer");
    // With nothing held before, the receipt says null; otherwise it holds the earlier request,
    // 10000 going to 6000.
    EXPECT_EQ(first["before"], before ? Json(*before) : Json(nullptr));
    EXPECT_EQ(first["after"], 6000);
    EXPECT_EQ(first["verified"], true);

    // The operation went from 10000 to 6000 and then to 5000, yet its undo returns to 10000. Only
    // the first prior of an operation is kept; a second one would bring back 6000.
    EXPECT_TRUE(clear_timer_resolution(op.id));
    EXPECT_EQ(timer_requested(), before);
    EXPECT_EQ(held_by_windows(), before);
    EXPECT_TRUE(clear_timer_resolution(op.id));  // nothing of it is held any more
  }
}

TEST_F(TimerTest, UndoingAnOperationAfterAnotherChangedTheRequestFails) {
  cj::ChangeOperation a = cj::ChangeOperation::fresh();
  cj::ChangeOperation b = cj::ChangeOperation::fresh();
  {
    cj::OperationScope scope(&a);
    ASSERT_EQ(to_string(set_timer_resolution(6000).process_timer), "can_run");
  }
  {
    cj::OperationScope scope(&b);
    ASSERT_EQ(to_string(set_timer_resolution(8000).process_timer), "can_run");
  }
  // A moved the timer from nothing to 6000 and B from 6000 to 8000. Undoing A now would discard
  // B's request, so it is refused because the held value is no longer the one A set. A's prior is
  // kept, which lets the undo succeed later.
  EXPECT_FALSE(clear_timer_resolution(a.id));
  EXPECT_EQ(timer_requested(), 8000u);
  // Undoing B first, then A, walks back to nothing.
  EXPECT_TRUE(clear_timer_resolution(b.id));
  EXPECT_EQ(timer_requested(), 6000u);
  EXPECT_TRUE(clear_timer_resolution(a.id));
  EXPECT_FALSE(timer_requested().has_value());
}

TEST_F(TimerTest, The129thKeptOperationIsRefusedAndTheRequestStays) {
  // Every pass is a new operation with a new value, 6000 up to 6127. A repeated value would match
  // the held request and keep no prior, so the history would not fill.
  for (int i = 0; i < 128; ++i) {
    cj::ChangeOperation op = cj::ChangeOperation::fresh();
    cj::OperationScope scope(&op);
    ASSERT_EQ(to_string(set_timer_resolution(6000 + i).process_timer), "can_run") << i;
  }
  const auto held = timer_requested();
  cj::ChangeOperation extra = cj::ChangeOperation::fresh();
  cj::OperationScope scope(&extra);
  // 5000 differs from the held 6127, so this needs a real request and a place for its prior. The
  // refusal has to come before the old request is released.
  TimerResult r = set_timer_resolution(5000);
  EXPECT_EQ(to_string(r.process_timer), "unavailable");
  EXPECT_EQ(r.reason, "NtSetTimerResolution failed: Timer recovery history is full");
  // When the process request fails, the system-wide flag is not attempted at all.
  EXPECT_FALSE(r.global_key.has_value());
  EXPECT_EQ(timer_requested(), held);
  EXPECT_TRUE(extra.receipts.empty());
}

TEST_F(TimerTest, FailuresOfTheNativeCallsKeepWhatWasHeld) {
  ASSERT_EQ(to_string(set_timer_resolution(6000).process_timer), "can_run");
  struct Case {
    sim::TimerCall call;
    const char* reason;
  };
  for (const Case& c : {Case{sim::TimerCall::query, "Timer limits could not be read"},
                        Case{sim::TimerCall::release, "Previous timer request could not be released"},
                        Case{sim::TimerCall::set, "Timer request failed"}}) {
    // Fails the chosen call just once. That matters for the set case: the old request is already
    // released by then, and the call that puts it back must be able to succeed.
    sim::inject_timer_status(sim().root(), c.call, pf::ntstatus::access_denied, 1);
    TimerResult r = set_timer_resolution(8000);
    EXPECT_EQ(to_string(r.process_timer), "unavailable");
    EXPECT_EQ(r.reason, std::string("NtSetTimerResolution failed: ") + c.reason);
    // A failed new request puts the previous one back.
    EXPECT_EQ(timer_requested(), 6000u) << c.reason;
    EXPECT_EQ(held_by_windows(), 6000u) << c.reason;
  }
  // Swapped limits leave no range to clamp into, so the request is rejected by a check of its own.
  sim::set_timer_limits(sim().root(), 5000, 156250, 156250);  // coarsest below finest
  EXPECT_EQ(set_timer_resolution(8000).reason, "NtSetTimerResolution failed: Timer limits are invalid");
}

TEST_F(TimerTest, ClearingWithoutAnOperationReleasesAndForgetsEveryPrior) {
  EXPECT_TRUE(clear_timer_resolution());  // nothing held
  cj::ChangeOperation op = cj::ChangeOperation::fresh();
  {
    cj::OperationScope scope(&op);
    ASSERT_EQ(to_string(set_timer_resolution(6000).process_timer), "can_run");
  }
  // Without an operation id the request is released outright and all priors are dropped, instead
  // of going back to an earlier value.
  EXPECT_TRUE(clear_timer_resolution());
  EXPECT_FALSE(timer_requested().has_value());
  EXPECT_FALSE(held_by_windows().has_value());
  EXPECT_TRUE(clear_timer_resolution(op.id));  // its prior was forgotten

  ASSERT_EQ(to_string(set_timer_resolution(6000).process_timer), "can_run");
  sim::inject_timer_status(sim().root(), sim::TimerCall::release, pf::ntstatus::access_denied, 1);
  // A failed release must not be recorded as done. The module still reports 6000 as held, so the
  // next attempt can release it.
  EXPECT_FALSE(clear_timer_resolution());
  EXPECT_EQ(timer_requested(), 6000u);
  EXPECT_TRUE(clear_timer_resolution());
}

TEST_F(TimerTest, TheFlagIsWrittenOnlyWhenTheKeyIsWritable) {
  TimerResult r = set_timer_resolution(6000);  // build 22631
  ASSERT_TRUE(r.global_key.has_value());
  EXPECT_EQ(to_string(r.global_key->state), "can_run");
  EXPECT_EQ(r.global_key->tag(), "[OK]");
  EXPECT_EQ(r.global_key->needs_admin, false);
  ASSERT_TRUE(r.global_key->write.has_value());
  EXPECT_EQ((*r.global_key->write)["state"], "applied");
  EXPECT_EQ(flag(), pf::reg::dword_value(1));
  EXPECT_TRUE(flag_entries().contains("global_timer"));

  // A key this process may not write: nothing is written.
  ASSERT_TRUE(clear_timer_resolution());
  // Removes the flag written above, so that its absence at the end shows the second call wrote
  // nothing.
  sim::RegistryControl(sim().root()).erase_value(kHklm, kFlagKey, kFlagValue);
  // Administrators, users and the system account get read access only, so the write probe is
  // denied even for an elevated process.
  sim::RegistryControl(sim().root())
      .set_key_security(kHklm, kFlagKey, "O:SYG:SYD:P(A;;KR;;;BA)(A;;KR;;;BU)(A;;KR;;;SY)");
  r = set_timer_resolution(6000);
  // The flag is separate from the process request, which still succeeds when the flag cannot be
  // written.
  EXPECT_EQ(to_string(r.process_timer), "can_run");
  ASSERT_TRUE(r.global_key.has_value());
  EXPECT_EQ(to_string(r.global_key->state), "needs_admin");
  EXPECT_EQ(r.global_key->outcome, core::Outcome::needs_admin);
  EXPECT_EQ(r.global_key->tag(), "[NEEDS ADMIN]");
  EXPECT_EQ(r.global_key->needs_admin, true);
  EXPECT_EQ(r.global_key->reason,
            std::string("Windows denied write access to HKLM\\") + kFlagKey + " (WinError 5)");
  EXPECT_FALSE(r.global_key->write.has_value());
  EXPECT_FALSE(flag().has_value());
}

class TimerOnWindows10 : public TimerTest {
 protected:
  // Selects the simulated machine the fixture starts, here one with a build below the flag's
  // minimum.
  std::string profile() const override { return "win10-19045"; }
};

TEST_F(TimerOnWindows10, TheFlagIsNotTouchedBeforeBuild22621) {
  TimerResult r = set_timer_resolution(6000);
  EXPECT_EQ(to_string(r.process_timer), "can_run");
  ASSERT_TRUE(r.global_key.has_value());
  EXPECT_EQ(to_string(r.global_key->state), "unavailable");
  EXPECT_EQ(r.global_key->outcome, core::Outcome::unavailable);
  EXPECT_EQ(
      r.global_key->reason,
      "the system-wide timer flag only applies to Windows 11 22H2+ (build 22621+); this is build 19045");
  // Build 19045 is below 22621, so the flag is ruled out by the build alone and the key stays
  // untouched.
  EXPECT_FALSE(flag().has_value());
  // Either result means that nothing was journaled: the entries may be absent, which reads as
  // null, or present and empty.
  EXPECT_TRUE(flag_entries().is_null() || flag_entries().empty());
}

}  // namespace
}  // namespace tavrin::optimize::timer_resolution
