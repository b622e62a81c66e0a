/*
 * Tests a gate that admits a write when the policy generation it was decided under is still
 * current. A caller reads generation(), decides, and hands that number to execute or automatic,
 * which compare it and run the action under LOCK; invalidate() advances the number, so an older
 * decision is refused. automatic also asks the answers registered by the program, here fakes that
 * record the order of the questions. The counter belongs to the whole process, so the fixture
 * tests compare against a generation they have just read, and the starting value is checked in a
 * child process.
 */
#include "core/changegate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "changegate_fakes.h"

namespace tavrin {
namespace {

namespace cg = core::changegate;
using testing::ChangegateTest;
using testing::fakes;
using Asked = std::vector<std::string>;

// Whether LOCK is free for another thread (it is re-entrant for this one).
bool lock_free_elsewhere() {
  // The try has to come from another thread, because a re-entrant try_lock here would succeed even
  // while this thread holds LOCK. The async policy forces a new thread, where the default policy
  // could run the lambda on this one.
  return std::async(std::launch::async,
                    [] {
                      if (!cg::LOCK.try_lock()) return false;
                      // Undoes the probe on the thread that made it, so LOCK is left as it was
                      // found.
                      cg::LOCK.unlock();
                      return true;
                    })
      .get();
}

// A fresh process: the library loads on first use with nothing of the program
// registered, starts at generation 0, and refuses to admit without the answers.
void fresh_process() {
  int failures = 0;
  // Failures are printed and counted by hand because this runs in a death-test child, which
  // reports to the parent through its exit code.
  auto expect = [&](bool ok, const char* what) {
    if (!ok) {
      std::fprintf(stderr, "fresh process: %s\n", what);
      ++failures;
    }
  };
  // The order matters: 0 can be seen only before the first invalidate(), and the calls after it
  // then count 1 and 2.
  expect(cg::generation() == 0, "generation() is 0");
  expect(cg::invalidate() == 1, "the first invalidate() is 1");
  expect(cg::invalidate() == 2, "the next is 2");
  expect(cg::generation() == 2, "generation() follows");

  bool ran = false;
  bool failed = false;
  try {
    // The generation passed is the current one, so the failure can come only from the unregistered
    // answers. The flag is set inside the action and stays false if the action is never entered.
    cg::automatic(cg::generation(), [&] { return ran = true; });
  } catch (const cg::Unavailable&) {
    failed = true;
  }
  expect(failed && !ran, "automatic without answers fails and writes nothing");
  // Reset, or the exception caught above would also satisfy the next check.
  failed = false;
  try {
    cg::new_mutations_allowed();
  } catch (const cg::Unavailable&) {
    failed = true;
  }
  expect(failed, "new_mutations_allowed without the service switch fails");
  // execute asks the program nothing.
  expect(cg::execute(
             cg::generation(), [] { return true; },
             [] {
               return 7;
             }).result == 7,
         "execute admits without program answers");
  std::exit(failures == 0 ? 0 : 1);
}

// A plain TEST without the fixture, so no fakes are registered before the child runs.
TEST(ChangegateProcess, FreshProcessStartsAtZeroAndFailsClosedWithoutAnswers) {
  // The threadsafe style runs the test binary anew for the child. A merely forked child would
  // inherit the counter and the registered answers left by earlier tests, and the check for
  // generation 0 would depend on test order.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fresh_process(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ChangegateTest, InvalidateAdvancesByOne) {
  cg::Generation g = cg::generation();
  EXPECT_EQ(cg::invalidate(), g + 1);
  EXPECT_EQ(cg::generation(), g + 1);
}

// The call counts show the order of the two conditions. A stale generation is refused before the
// check is asked (0 calls), while a check that says no is asked once and keeps the action from
// running.
TEST_F(ChangegateTest, ExecuteRunsTheActionOnlyWhenCurrentAndPermitted) {
  struct Case {
    const char* name;
    int generation_offset;  // 0: current, -1: taken before an invalidate
    bool permitted;
    bool admitted;
    int permitted_calls;
    int action_calls;
  };
  const Case cases[] = {
      {"current and permitted", 0, true, true, 1, 1},
      {"current, refused by the check", 0, false, false, 1, 0},
      {"stale", -1, true, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cg::Generation g = cg::generation();
    // For the stale row g is read first and then overtaken: if g is 5, the current generation
    // becomes 6 and execute refuses 5.
    if (c.generation_offset < 0) cg::invalidate();
    int permitted_calls = 0;
    int action_calls = 0;
    auto r = cg::execute(
        g,
        [&] {
          ++permitted_calls;
          return c.permitted;
        },
        [&] {
          ++action_calls;
          return std::string("written");
        });
    EXPECT_EQ(r.admitted, c.admitted);
    EXPECT_EQ(r.result, c.admitted ? std::optional<std::string>("written") : std::nullopt);
    EXPECT_EQ(permitted_calls, c.permitted_calls);
    EXPECT_EQ(action_calls, c.action_calls);
  }
}

TEST_F(ChangegateTest, ExecuteOfAnActionThatReturnsNothing) {
  bool ran = false;
  // A void action has no value to hand back, so admitted is what tells the caller that it ran.
  auto r = cg::execute(
      cg::generation(), [] { return true; }, [&] { ran = true; });
  EXPECT_TRUE(r.admitted);
  EXPECT_TRUE(ran);
  // An admitted action may still leave the result empty, as this one does. Callers must read
  // admitted, not result, to tell a refusal from an action without a value.
  auto nothing = cg::execute(
      cg::generation(), [] { return true; }, [] { return std::optional<int>(); });
  EXPECT_TRUE(nothing.admitted);
  EXPECT_FALSE(nothing.result.has_value());
  // No generation at all never matches.
  auto none = cg::execute(
      std::nullopt, [] { return true; }, [&] { return 1; });
  EXPECT_FALSE(none.admitted);
  EXPECT_FALSE(none.result.has_value());
}

TEST_F(ChangegateTest, PolicyChangeOnAnotherThreadRefusesTheWrite) {
  cg::Generation decided = cg::generation();
  // The join finishes the advance before execute is called, so the refusal does not depend on
  // timing.
  std::thread([] { cg::invalidate(); }).join();
  bool ran = false;
  auto r = cg::execute(
      decided, [] { return true; }, [&] { return ran = true; });
  EXPECT_FALSE(r.admitted);
  EXPECT_FALSE(ran);
}

TEST_F(ChangegateTest, PolicyChangeWaitsWhileAnAdmittedActionRuns) {
  cg::Generation g = cg::generation();
  std::atomic<bool> invalidated{false};
  // Declared outside the action because it can be joined only after execute has released LOCK. A
  // join inside the action would wait for a thread that is itself waiting for LOCK.
  std::thread writer;
  // Starts as true, so an action that never ran fails the check below instead of passing it by
  // default.
  bool done_before_action_ended = true;
  cg::Generation seen_at_end = 0;
  auto r = cg::execute(
      g, [] { return true; },
      [&] {
        writer = std::thread([&] {
          cg::invalidate();
          invalidated = true;
        });
        // Long enough for an unguarded invalidate to land many times over.
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        while (!invalidated && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        // While the writer is blocked the loop above runs for its full 100 ms. Without that bound
        // it would never end, since the writer cannot finish before this action does.
        done_before_action_ended = invalidated;
        seen_at_end = cg::generation();
        return true;
      });
  writer.join();
  EXPECT_TRUE(r.admitted);
  EXPECT_FALSE(done_before_action_ended);
  EXPECT_EQ(seen_at_end, g);
  // The waiting advance is delayed, not lost: it lands once the action has ended.
  EXPECT_EQ(cg::generation(), g + 1);
}

// Throws from the check and from the action, in execute and in automatic. Each exception must keep
// its type, and LOCK is probed after each one, since a lock left held would block other threads'
// policy changes.
TEST_F(ChangegateTest, FailuresOfTheCallersCallablesReachTheCallerWithLockFree) {
  cg::Generation g = cg::generation();
  EXPECT_THROW(cg::execute(
                   g, []() -> bool { throw std::logic_error("check"); }, [] { return 1; }),
               std::logic_error);
  EXPECT_TRUE(lock_free_elsewhere());
  EXPECT_THROW(cg::execute(
                   g, [] { return true; }, []() -> int { throw std::logic_error("action"); }),
               std::logic_error);
  EXPECT_TRUE(lock_free_elsewhere());
  EXPECT_THROW(cg::automatic(
                   g, [] { return 1; }, []() -> bool { throw std::logic_error("check"); }),
               std::logic_error);
  EXPECT_TRUE(lock_free_elsewhere());
  EXPECT_THROW(cg::automatic(g, []() -> int { throw std::logic_error("action"); }), std::logic_error);
  EXPECT_TRUE(lock_free_elsewhere());
  // A failed call is not a policy change, so the generation stays where it was.
  EXPECT_EQ(cg::generation(), g);
}

// Each refusing row turns one gate against the call and leaves the later ones willing, so the
// recorded questions show where automatic stopped. A service switch that throws counts as a no and
// does not reach the caller. The stale row asks nothing at all, so the generation is compared
// before the first gate.
TEST_F(ChangegateTest, AutomaticAsksTheGatesInOrderAndStopsAtTheFirstNo) {
  struct Case {
    const char* name;
    bool closing, service_on, service_throws, mode_admits, permitted, stale;
    bool admitted;
    // The exact questions expected, in order; a gate asked too early, twice or after a no changes
    // this list.
    Asked asked;
  };
  const Case cases[] = {
      {"every gate says yes",
       false,
       true,
       false,
       true,
       true,
       false,
       true,
       {"is_closing", "service_active", "auto_mutations_allowed", "permitted"}},
      {"closing", true, true, false, true, true, false, false, {"is_closing"}},
      {"service switched off",
       false,
       false,
       false,
       true,
       true,
       false,
       false,
       {"is_closing", "service_active"}},
      {"service switch fails", false, true, true, true, true, false, false, {"is_closing", "service_active"}},
      {"sentinel mode",
       false,
       true,
       false,
       false,
       true,
       false,
       false,
       {"is_closing", "service_active", "auto_mutations_allowed"}},
      {"caller's check says no",
       false,
       true,
       false,
       true,
       false,
       false,
       false,
       {"is_closing", "service_active", "auto_mutations_allowed", "permitted"}},
      {"stale generation", false, true, false, true, true, true, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes().closing = c.closing;
    fakes().service_on = c.service_on;
    fakes().service_throws = c.service_throws;
    fakes().mode_admits = c.mode_admits;
    cg::Generation g = cg::generation();
    if (c.stale) cg::invalidate();
    // Empties the record, so the comparison below sees only the questions asked by this call.
    fakes().take();
    int runs = 0;
    auto r = cg::automatic(
        g,
        [&] {
          ++runs;
          return 42;
        },
        [&] {
          // The caller's check notes itself in the same record as the fakes, which lets one list
          // show that it comes last.
          fakes().note("permitted");
          return c.permitted;
        });
    EXPECT_EQ(r, c.admitted ? std::optional<int>(42) : std::nullopt);
    EXPECT_EQ(runs, c.admitted ? 1 : 0);
    EXPECT_EQ(fakes().take(), c.asked);
  }
}

TEST_F(ChangegateTest, AutomaticOfAnActionThatReturnsNothingIsAbsent) {
  bool ran = false;
  // The action's empty optional comes back as an empty result and not as an optional inside an
  // optional. It therefore looks the same as a refusal, and only the flag shows that the action
  // ran.
  auto r = cg::automatic(cg::generation(), [&] {
    ran = true;
    return std::optional<int>();
  });
  EXPECT_TRUE(ran);
  EXPECT_FALSE(r.has_value());
}

// A missing answer is an error for the caller, unlike a gate that says no, which gives an empty
// result. The rows show when the lack is noticed: without the service answer is_closing has
// already been asked, while a missing mode answer is found before any question.
TEST_F(ChangegateTest, MissingOrFailingAnswersFailTheCallAndNeverAdmit) {
  struct Case {
    const char* name;
    cg::Answer missing;
    Asked asked;
  };
  const Case cases[] = {
      {"no mode manager: nothing asked, LOCK never taken", cg::Answer::auto_mutations_allowed, {}},
      {"no shutdown gate", cg::Answer::is_closing, {}},
      {"no remote configuration", cg::Answer::service_active, {"is_closing"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Registering nullptr takes the answer away, as if that part of the program had never started.
    cg::register_answer(c.missing, nullptr);
    fakes().take();
    bool ran = false;
    EXPECT_THROW(cg::automatic(cg::generation(), [&] { return ran = true; }), cg::Unavailable);
    EXPECT_FALSE(ran);
    EXPECT_EQ(fakes().take(), c.asked);
    EXPECT_TRUE(lock_free_elsewhere());
    // Puts the removed answer back. Otherwise the third row would fail on an answer removed by an
    // earlier one and never reach is_closing.
    SetUp();
  }

  // The shutdown gate's own failure reaches the caller as it is.
  fakes().closing_throws = true;
  bool ran = false;
  EXPECT_THROW(
      {
        try {
          // The text is compared inside and the exception thrown on, so both its message and its
          // type are checked.
          cg::automatic(cg::generation(), [&] { return ran = true; });
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "shutdown gate broke");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(lock_free_elsewhere());
}

TEST_F(ChangegateTest, NewMutationsAllowedFollowsTheServiceSwitch) {
  EXPECT_TRUE(cg::new_mutations_allowed());
  fakes().service_on = false;
  EXPECT_FALSE(cg::new_mutations_allowed());
  fakes().service_on = true;
  fakes().service_throws = true;
  // A switch that is registered but throws means no, whereas one that is not registered raises
  // Unavailable below.
  EXPECT_FALSE(cg::new_mutations_allowed());
  cg::register_answer(cg::Answer::service_active, nullptr);
  EXPECT_THROW(cg::new_mutations_allowed(), cg::Unavailable);
}

TEST_F(ChangegateTest, PolicyChangeAdvancesTheGenerationAroundTheSetter) {
  cg::Generation g = cg::generation();
  cg::Generation seen = 0;
  // policy_change wraps the setter in a callable that takes the same arguments and returns its
  // result.
  auto set_value = cg::policy_change([&](int a, const std::string& b) {
    seen = cg::generation();
    return b + std::to_string(a);
  });
  EXPECT_EQ(set_value(3, "x"), "x3");
  EXPECT_EQ(seen, g + 1);  // the setter runs after the advance, under LOCK

  // A setter that invalidates itself advances by two in one call.
  auto self_invalidating = cg::policy_change([] { cg::invalidate(); });
  self_invalidating();
  // Counted from g: one advance for the first setter, one for this wrapper and one for the
  // invalidate() inside it.
  EXPECT_EQ(cg::generation(), g + 3);

  // A failing setter still advances by one, and LOCK is free afterwards.
  auto failing = cg::policy_change([]() -> int { throw std::invalid_argument("bad value"); });
  EXPECT_THROW(failing(), std::invalid_argument);
  EXPECT_EQ(cg::generation(), g + 4);
  EXPECT_TRUE(lock_free_elsewhere());
}

TEST_F(ChangegateTest, TheHolderOfLockCallsEveryOperationWithoutBlocking) {
  // Held for the whole test, so an operation that took LOCK without re-entrance would hang here.
  std::lock_guard<cg::AdmissionLock> hold(cg::LOCK);
  cg::Generation g = cg::generation();
  EXPECT_EQ(cg::invalidate(), g + 1);
  auto setter = cg::policy_change([] { return 1; });
  EXPECT_EQ(setter(), 1);
  // Read again because both the invalidate() and the setter above have advanced the generation.
  g = cg::generation();
  EXPECT_TRUE(cg::execute(
                  g, [] { return true; }, [] { return 1; })
                  .admitted);
  EXPECT_EQ(cg::automatic(g, [] { return 2; }), 2);
  // LOCK must still be held after all these nested calls; one unlock too many inside them would
  // let the other thread in.
  EXPECT_FALSE(lock_free_elsewhere());
}

TEST_F(ChangegateTest, AutomaticOperationIsAdmittedWhenItRuns) {
  int runs = 0;
  // No generation is passed: the wrapper is made once and the gates are asked at each call. The
  // arguments go through to the action, so 7 and 3 give 7 * 100 + 3 = 703.
  auto set_affinity = cg::automatic_operation([&](int pid, unsigned mask) {
    ++runs;
    return pid * 100 + static_cast<int>(mask);
  });
  EXPECT_EQ(set_affinity(7, 3u), 703);

  const char* refusals[] = {"closing", "service off", "sentinel"};
  for (const char* why : refusals) {
    SCOPED_TRACE(why);
    // Resets the fakes, so each round refuses for its own reason alone.
    SetUp();
    std::string w = why;
    fakes().closing = w == "closing";
    fakes().service_on = w != "service off";
    fakes().mode_admits = w != "sentinel";
    EXPECT_EQ(set_affinity(7, 3u), std::nullopt);
  }
  // Only the first, admitted call ran the action; the three refusals left the count at 1.
  EXPECT_EQ(runs, 1);
}

TEST_F(ChangegateTest, AutomaticOperationInsideAnAdmittedActionRunsAtOnce) {
  // Returns the generation it sees, which shows whether the queued policy change got in between.
  auto tick = cg::automatic_operation([] { return cg::generation(); });
  cg::Generation g = cg::generation();
  std::thread waiting;
  auto r = cg::automatic(g, [&] {
    // Inside the outer admission the generation cannot move under us; another
    // thread's policy change queues behind LOCK.
    waiting = std::thread([] { cg::invalidate(); });
    return tick();
  });
  // Joined only after the outer call has released LOCK, because the thread needs LOCK to finish.
  waiting.join();
  EXPECT_EQ(r, std::optional<cg::Generation>(g));
  EXPECT_EQ(cg::generation(), g + 1);
}

}  // namespace
}  // namespace tavrin
