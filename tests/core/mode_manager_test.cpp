/*
 * Drives the mode manager and the change gate together on a simulated Windows machine. A chosen
 * mode is saved to mode.json, cached until invalidate(), and announced to listeners; the gate
 * refuses an automatic write when the mode manager or the shutdown answer says no. Answers and
 * manager state are process-wide, so the fixture sets them up and clears them around each test. A
 * store that cannot be trusted reads as active but refuses automatic changes, and the tests follow
 * how a new choice, a failed listener or a failed save affects that.
 */
#include "core/mode_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/admin_state.h"
#include "core/changegate.h"
#include "core/paths.h"
#include "core/protected_files.h"
#include "support/admin_files.h"
#include "support/sim_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/sim/session_control.h"
#include "tavrin/platform/sim/time_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin {
namespace {

using namespace platform;
namespace mm = core::mode_manager;
namespace as = core::admin_state;
namespace cg = core::changegate;
using Names = std::vector<std::string>;
using testing::put_admin;
using testing::text_of;

// The shutdown gate's and the remote configuration's answers.
std::atomic<bool> g_closing{false};
std::atomic<bool> g_service_on{true};
// The gate is given plain function pointers, which can carry no captured state, so these answers
// read the globals that SetUp resets and the tests flip.
bool fake_is_closing() { return g_closing; }
bool fake_service_active() { return g_service_on; }

class ModeManagerTest : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    g_closing = false;
    g_service_on = true;
    cg::register_answer(cg::Answer::is_closing, &fake_is_closing);
    cg::register_answer(cg::Answer::service_active, &fake_service_active);
    mm::register_answer();
    mm::reset_for_testing();
  }
  void TearDown() override {
    // Listeners registered by a test capture its locals by reference, so none may run once the
    // test body has returned.
    mm::reset_for_testing();
    for (auto which :
         {cg::Answer::is_closing, cg::Answer::service_active, cg::Answer::auto_mutations_allowed}) {
      cg::register_answer(which, nullptr);
    }
    SimTest::TearDown();
  }

  Files& fs() { return platform::files(); }

  // Puts `text` as the elevated store, byte for byte.
  void store(const std::string& text) {
    put_admin("mode.json", text);
    mm::invalidate();
  }
  std::string read(const std::string& path) { return text_of(path).value_or("<missing>"); }
};

TEST_F(ModeManagerTest, TheStoreIsTrustedOnlyWhenItIsExactlyRight) {
  struct Case {
    const char* what;
    std::optional<std::string> text;  // nothing: no store
    const char* mode;
    std::optional<std::string> problem;
    bool allowed;
  };
  const std::string head = R"({"schema": 1, "mode": "active", "pad": ")";
  // The closing quote and brace take two bytes, so head + filler + 2 = 4097 bytes. The text is
  // valid JSON with a known mode, so its length is what gets it refused.
  const std::string big = head + std::string(4097 - head.size() - 2, 'x') + R"("})";
  ASSERT_EQ(big.size(), 4097u);
  // Mode active appears with both answers: no store at all allows automatic changes, while a store
  // with a problem falls back to active and refuses them. Invalid UTF-8 and excess length count as
  // io_error, but a byte-order mark is bad_json.
  const std::vector<Case> cases = {
      {"no store", std::nullopt, "active", std::nullopt, true},
      {"sentinel", R"({"schema": 1, "mode": "sentinel"})", "sentinel", std::nullopt, false},
      {"competitive, repeats below the top ignored",
       R"({"schema": 1, "mode": "competitive", "x": {"mode": 1, "mode": 2}, "y": 1, "y": 2})", "competitive",
       std::nullopt, true},
      {"mode stated twice", R"({"schema": 1, "mode": "sentinel", "mode": "active"})", "active",
       "duplicate_mode_key", false},
      {"capital S", R"({"schema": 1, "mode": "Sentinel"})", "active", "unknown_mode", false},
      {"schema 2", R"({"schema": 2, "mode": "active"})", "active", "bad_schema", false},
      {"schema as text", R"({"schema": "1", "mode": "active"})", "active", "bad_schema", false},
      {"schema missing", R"({"mode": "active"})", "active", "bad_schema", false},
      {"mode NaN", R"({"schema": 1, "mode": NaN})", "active", "non_finite_constant", false},
      {"mode missing", R"({"schema": 1})", "active", "bad_mode_type", false},
      {"mode a number", R"({"schema": 1, "mode": 3})", "active", "bad_mode_type", false},
      {"empty array", "[]", "active", "not_an_object", false},
      {"empty file", "", "active", "bad_json", false},
      {"byte-order mark", "\xEF\xBB\xBF{\"schema\": 1, \"mode\": \"active\"}", "active", "bad_json", false},
      {"trailing text", R"({"schema": 1, "mode": "active"} x)", "active", "bad_json", false},
      {"not UTF-8", "{\"schema\": 1, \"mode\": \"\xFF\"}", "active", "io_error", false},
      {"4097 bytes", big, "active", "io_error", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.text) {
      store(*c.text);
    } else {
      as::remove("mode.json");
      mm::invalidate();
    }
    EXPECT_EQ(mm::mode(), c.mode);
    EXPECT_EQ(mm::store_problem(), c.problem);
    EXPECT_EQ(mm::auto_mutations_allowed(), c.allowed);
    mm::ModeStatus s = mm::status();
    EXPECT_EQ(s.mode, c.mode);
    EXPECT_EQ(s.store_problem, c.problem);
    // A missing store is no problem but has no save time either, so since needs both a text and no
    // problem.
    EXPECT_EQ(s.since.has_value(), c.text && !c.problem) << "since only for a trusted store";
    EXPECT_EQ(s.auto_mutations_allowed, c.allowed);
    EXPECT_EQ(s.modes, (Names{"active", "sentinel", "competitive"}));
  }
}

TEST_F(ModeManagerTest, TheServiceSwitchIsAskedLast) {
  g_service_on = false;
  // There is no store here, so the mode itself would admit changes and the switch alone decides.
  // The answer is not cached: flipping it needs no invalidate().
  EXPECT_FALSE(mm::auto_mutations_allowed());
  g_service_on = true;
  EXPECT_TRUE(mm::auto_mutations_allowed());
  // A broken switch answer counts as off.
  cg::register_answer(
      cg::Answer::service_active, +[]() -> bool { throw std::runtime_error("broken"); });
  EXPECT_FALSE(mm::auto_mutations_allowed());
}

TEST_F(ModeManagerTest, TheAdmissionBoundaryAsksTheModeManagerAtTheWrite) {
  // automatic returns what write returned, so 7 means the write ran and nullopt means it was
  // refused.
  auto write = [] { return 7; };
  EXPECT_EQ(cg::automatic(cg::generation(), write), 7);
  ASSERT_TRUE(mm::set_mode("sentinel").ok);
  EXPECT_EQ(cg::automatic(cg::generation(), write), std::nullopt);
  // An automatic change decided before a mode change is refused at its write,
  // even when the new mode admits automatic changes.
  ASSERT_TRUE(mm::set_mode("active").ok);
  const auto decided = cg::generation();
  ASSERT_TRUE(mm::set_mode("competitive").ok);
  // `decided` is two generations behind by now; the next line shows that a fresh number passes in
  // the same mode.
  EXPECT_EQ(cg::automatic(decided, write), std::nullopt);
  EXPECT_EQ(cg::automatic(cg::generation(), write), 7);
  g_closing = true;
  // A closing process is refused even with a current generation and a mode that admits changes.
  EXPECT_EQ(cg::automatic(cg::generation(), write), std::nullopt);
}

TEST_F(ModeManagerTest, SetModeSavesInvalidatesTwiceAndRunsListenersOutsideTheLocks) {
  Names calls;
  mm::ModeStatus during;
  bool lock_was_free = false;
  auto listener = [&](const std::string& old_mode, const std::string& new_mode) {
    calls.push_back(old_mode + "->" + new_mode);
    during = mm::status();  // the state lock is free
    // Another thread can take the admission lock: it is not held here.
    lock_was_free = std::async(std::launch::async, [] {
                      return cg::generation();
                    }).wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    return Names{"sentinel started"};
  };
  ASSERT_TRUE(mm::register_on_change(listener, "sentinel_transition"));
  ASSERT_TRUE(mm::register_on_change(listener, "sentinel_transition"));  // once per transition

  const auto before = cg::generation();
  mm::ModeChangeResult r = mm::set_mode("sentinel");
  // A saved choice moves the generation by two, so a change decided before it, or between the two
  // steps, no longer matches at its write.
  EXPECT_EQ(cg::generation(), before + 2);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.saved, true);
  EXPECT_EQ(r.mode, "sentinel");
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(r.effects,
            (Names{"Sentinel: optimizations are paused; Tavrin watches your settings, puts drift back "
                   "to your baseline and notifies you.",
                   "sentinel started"}));
  EXPECT_EQ(r.transition_errors, Names{});
  EXPECT_EQ(r.message, "");
  EXPECT_EQ(calls, Names{"active->sentinel"});
  EXPECT_TRUE(lock_was_free);
  // Status as read inside the listener: the new mode already shows, with a placeholder error that
  // marks the transition as unfinished and is absent from the final result.
  EXPECT_EQ(during.transition_errors, Names{"Mode transition is in progress."});
  EXPECT_FALSE(during.auto_mutations_allowed);
  EXPECT_EQ(during.mode, "sentinel");

  // The elevated store is one line with sorted keys, unlike the indented one an unelevated process
  // writes to the data folder.
  EXPECT_EQ(as::read_text("mode.json"), R"({"mode": "sentinel", "schema": 1})");
  EXPECT_EQ(mm::mode(), "sentinel");
  EXPECT_FALSE(mm::auto_mutations_allowed());
  EXPECT_TRUE(mm::status().since.has_value());
  // What was saved is what a new process reads.
  mm::invalidate();
  EXPECT_EQ(mm::mode(), "sentinel");
  EXPECT_EQ(mm::store_problem(), std::nullopt);

  // The same mode again, with a trusted store and nothing pending: saved again,
  // the generation moves, no listener runs.
  auto& clock = platform::sim::clock_control();
  // A hand-driven clock makes the second save later by a known step, so since must grow without a
  // real wait.
  clock.set_manual(true);
  const double since = *mm::status().since;
  clock.advance(std::chrono::seconds(5));
  const auto generation = cg::generation();
  mm::ModeChangeResult same = mm::set_mode("sentinel");
  EXPECT_TRUE(same.ok);
  EXPECT_FALSE(same.changed);
  EXPECT_TRUE(same.effects.empty());
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_EQ(cg::generation(), generation + 2);
  EXPECT_GT(*mm::status().since, since);
  EXPECT_EQ(
      core::Json(mm::to_json(same)).dump(),
      R"({"ok":true,"saved":true,"mode":"sentinel","changed":false,"effects":[],"transition_errors":[],"message":""})");
}

TEST_F(ModeManagerTest, AFailedListenerKeepsAutomaticChangesRefusedUntilACleanRetry) {
  bool fail = true;
  Names calls;
  mm::register_on_change(
      [&](const std::string& o, const std::string& n) -> Names {
        calls.push_back("first " + o + "->" + n);
        if (fail) throw std::runtime_error("the auto-restorer did not stop");
        return {};
      },
      "restorer_transition");
  // Registered without a transition name. It still runs after the first one has thrown, as a
  // failure does not stop the round.
  mm::register_on_change([&](const std::string& o, const std::string& n) -> Names {
    calls.push_back("second " + o + "->" + n);
    return {};
  });

  mm::ModeChangeResult r = mm::set_mode("competitive");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.saved, true);
  EXPECT_EQ(r.mode, "competitive");
  EXPECT_EQ(r.transition_errors, Names{"restorer_transition: the auto-restorer did not stop"});
  EXPECT_EQ(
      r.message,
      "Your mode choice was saved, but some workers did not finish the transition. Select the mode again to "
      "retry.");
  EXPECT_TRUE(r.effects.empty());
  EXPECT_EQ(calls, (Names{"first active->competitive", "second active->competitive"}));
  EXPECT_EQ(mm::mode(), "competitive");
  // Competitive normally admits automatic changes, so this refusal comes from the unfinished
  // transition.
  EXPECT_FALSE(mm::auto_mutations_allowed());
  EXPECT_EQ(mm::status().transition_errors, r.transition_errors);

  // Selecting the same mode again retries the transition.
  fail = false;
  calls.clear();
  // The mode is already competitive, and a plain repeat would run no listener; the pending error
  // is what makes this call run both again, with equal old and new names. changed stays false
  // although effects are reported.
  mm::ModeChangeResult retry = mm::set_mode("competitive");
  EXPECT_TRUE(retry.ok);
  EXPECT_FALSE(retry.changed);
  EXPECT_EQ(retry.effects,
            Names{"Competitive \u2014 everything Active does, plus a per-session evidence report."});
  EXPECT_EQ(calls, (Names{"first competitive->competitive", "second competitive->competitive"}));
  EXPECT_TRUE(mm::auto_mutations_allowed());
}

TEST_F(ModeManagerTest, AChoiceOnAnUntrustedStoreRunsTheTransition) {
  // The duplicate key makes the store untrusted, so the manager reports active by fallback.
  store(R"({"schema": 1, "mode": "sentinel", "mode": "active"})");
  Names calls;
  mm::register_on_change([&](const std::string& o, const std::string& n) {
    calls.push_back(o + "->" + n);
    return Names{};
  });
  // Choosing the mode already in force still counts here: the listener runs, the effects are
  // reported and the save replaces the bad store, though changed is false.
  mm::ModeChangeResult r = mm::set_mode("active");
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(r.changed);
  EXPECT_EQ(calls, Names{"active->active"});
  EXPECT_EQ(r.effects,
            Names{"Active \u2014 Tavrin applies measured optimizations and keeps learning your games."});
  EXPECT_EQ(mm::store_problem(), std::nullopt);
  EXPECT_TRUE(mm::auto_mutations_allowed());
}

TEST_F(ModeManagerTest, RefusedAndUnsavedChoicesChangeNothing) {
  const auto generation = cg::generation();
  // Matching is exact, so a capital A is refused like a number or null. Nothing is saved: the
  // generation does not move, no file appears, and the JSON carries neither saved nor
  // transition_errors.
  for (const core::Json& bad : {core::Json("Active"), core::Json(5), core::Json(nullptr), core::Json("")}) {
    mm::ModeChangeResult r = mm::set_mode(bad);
    EXPECT_EQ(
        core::Json(mm::to_json(r)).dump(),
        R"({"ok":false,"mode":"active","changed":false,"effects":[],"message":"Choose active, sentinel or competitive."})");
  }
  EXPECT_EQ(cg::generation(), generation);
  EXPECT_EQ(as::read_text("mode.json"), std::nullopt);

  // The save fails at its flush to disk.
  platform::sim::files_control::fail_flushes(1);
  bool called = false;
  mm::register_on_change([&](const std::string&, const std::string&) {
    called = true;
    return Names{};
  });
  mm::ModeChangeResult r = mm::set_mode("sentinel");
  EXPECT_FALSE(r.ok);
  // A failed save leaves saved empty, not false, and ends before the generation moves or a
  // listener runs, so the old mode stays in force.
  EXPECT_EQ(r.saved, std::nullopt);
  EXPECT_EQ(r.mode, "active");
  EXPECT_EQ(r.message, "Your mode choice could not be saved.");
  EXPECT_FALSE(called);
  EXPECT_EQ(cg::generation(), generation);
  EXPECT_EQ(mm::mode(), "active");
  EXPECT_TRUE(mm::auto_mutations_allowed());
}

TEST_F(ModeManagerTest, AnUnelevatedProcessKeepsTheStoreInTheDataFolder) {
  ASSERT_TRUE(platform::sim::set_elevated(sim().root(), false));
  // The reset follows the reopen, so the manager works out its store afresh in the unelevated
  // process.
  sim().reopen();
  mm::reset_for_testing();
  EXPECT_EQ(mm::mode(), "active");
  ASSERT_TRUE(mm::set_mode("sentinel").ok);
  const std::string path = winpath::join(core::paths::data_dir(), "mode.json");
  EXPECT_EQ(read(path), "{\n  \"schema\": 1,\n  \"mode\": \"sentinel\"\n}");
  mm::invalidate();
  EXPECT_EQ(mm::mode(), "sentinel");
  EXPECT_EQ(mm::store_problem(), std::nullopt);
}

}  // namespace
}  // namespace tavrin
