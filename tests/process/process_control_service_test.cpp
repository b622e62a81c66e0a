// The process-control service on the simulated PC: single-use confirmations
// on the sim's manual clock, benchmark pauses through the one coordinator and
// their listings without the session, graceful closes over scripted windows,
// and the restore of this run's temporary settings.
#include "process/process_control_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <atomic>
#include <thread>
#include "core/log_hook.h"
#include "core/recovery_store.h"
#include "core/runtime_lease.h"
#include "process/process_control.h"
#include "support/process_times.h"
#include "support/sim_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/desktop_control.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/sim/processes_control.h"
#include "tavrin/platform/sim/time_control.h"

namespace tavrin::process::process_control {
namespace {

namespace sim = platform::sim;
using namespace std::chrono_literals;

class ServiceTest : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    ASSERT_TRUE(core::protected_files::acquire_runtime_lease());
    core::recovery_store::directory(true);
    invalidate_protection_cache();
    clear_confirmations();
    set_window_ops(std::nullopt);
    set_stopped_probe({});
  }
  void TearDown() override {
    // The coordinator is process-wide: leave no pause of this test behind.
    resume_paused(std::nullopt, false);
    clear_confirmations();
    set_window_ops(std::nullopt);
    set_stopped_probe({});
    core::protected_files::release_runtime_lease();
    SimTest::TearDown();
  }
  std::uint32_t spawn(const std::string& name = "notepad.exe") {
    sim::SimProcess p;
    p.name = name;
    p.image_path = "C:\\Apps\\" + name;
    p.creation_ticks = testing::kProcessCreatedTicks;
    return sim::add_process(sim().root(), p);
  }
  static Json identity_of(std::uint32_t pid) { return operations().identify(Json(pid)); }
  std::uint32_t suspends(std::uint32_t pid) { return sim::process_state(sim().root(), pid)->suspend_count; }
  static std::string token(const ControlAnswer& a) { return a.body.value("token", std::string()); }
  static sim::ClockControl& clock() { return sim::clock_control(); }
};

TEST_F(ServiceTest, AConfirmationIsA32HexTokenWithItsWarningsAndTheStoppedState) {
  const std::uint32_t pid = spawn("Discord.exe");
  EXPECT_EQ(issue_confirmation("s1", Json(pid), "Discord.exe", "pause").body["already_suspended"], false);
  // Stopped by another program: the listing's thread records tell it.
  ASSERT_TRUE(suspend_process(pid, identity_of(pid)));
  const ControlAnswer a = issue_confirmation(" s1 ", Json(pid), "Discord.exe", "pause");
  ASSERT_TRUE(resume_process(pid, identity_of(pid)));
  ASSERT_EQ(a.outcome, ControlOutcome::done) << a.body.dump();
  const std::string t = token(a);
  EXPECT_EQ(t.size(), 32u);
  EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(a.body["expires_at"].is_number());
  EXPECT_TRUE(a.body["create_time"].is_number());
  EXPECT_TRUE(a.body["warnings"].is_array());
  EXPECT_EQ(a.body["already_suspended"], true);
}

TEST_F(ServiceTest, AConfirmationOutsideItsScopeIsRefused) {
  const std::uint32_t pid = spawn();
  const struct {
    std::string session, name, action, reason;
  } cases[] = {
      {"  ", "notepad.exe", "pause", "invalid_confirmation_scope"},
      {"s1", "notepad.exe", "kill", "invalid_confirmation_scope"},
      {"s1", "..\\notepad.exe", "pause", "invalid_confirmation_scope"},
      {"s1", "explorer.exe", "close", "protected_process"},
      {"s1", "other.exe", "pause", "pid_name_mismatch"},
  };
  for (const auto& c : cases) {
    const ControlAnswer a = issue_confirmation(c.session, Json(pid), c.name, c.action);
    EXPECT_EQ(a.body["ok"], false) << c.name;
    EXPECT_EQ(a.body["reason"], c.reason) << c.name << " " << c.action;
  }
}

TEST_F(ServiceTest, ATokenServesOneAttemptWhateverItsOutcome) {
  const std::uint32_t pid = spawn();
  struct Case {
    std::string session;
    Json pid;
    bool close;
  };
  const Case mismatches[] = {{"s2", Json(pid), false},
                             {"s1", Json(pid + 4), false},
                             {"s1", Json(true), false},
                             {"s1", Json(pid), true}};
  for (const Case& c : mismatches) {
    const std::string t = token(issue_confirmation("s1", Json(pid), "notepad.exe", "pause"));
    const ControlAnswer first = c.close ? graceful_close(c.session, c.pid, "notepad.exe", t, 0)
                                        : pause_for_benchmark(c.session, c.pid, "notepad.exe", t);
    EXPECT_EQ(first.body["reason"], "token_scope_mismatch") << c.session << c.pid;
    EXPECT_EQ(first.outcome, ControlOutcome::conflict);
    // Gone: the right request cannot use it afterwards.
    EXPECT_EQ(pause_for_benchmark("s1", Json(pid), "notepad.exe", t).body["reason"], "token_unknown_or_used");
  }
  EXPECT_EQ(suspends(pid), 0u);
  EXPECT_EQ(pause_for_benchmark("s1", Json(pid), "notepad.exe", "").body["reason"], "token_unknown_or_used");
}

TEST_F(ServiceTest, ATokenExpiresOnTheMonotonicClockOnly) {
  const std::uint32_t pid = spawn();
  clock().set_manual(true);
  const std::string late = token(issue_confirmation("s1", Json(pid), "notepad.exe", "pause"));
  clock().step_wall_ns(-3600LL * 1000000000LL);  // the wall clock set back an hour
  clock().advance(90s);
  EXPECT_EQ(pause_for_benchmark("s1", Json(pid), "notepad.exe", late).body["reason"], "token_expired");
  const std::string fresh = token(issue_confirmation("s1", Json(pid), "notepad.exe", "pause"));
  clock().step_wall_ns(7200LL * 1000000000LL);  // and forward two
  clock().advance(89s);
  EXPECT_EQ(pause_for_benchmark("s1", Json(pid), "notepad.exe", fresh).body["ok"], true);
}

TEST_F(ServiceTest, AtMost256ConfirmationsArePending) {
  const std::uint32_t pid = spawn();
  for (int s = 0; s < 16; ++s)
    for (std::size_t i = 0; i < MAX_PENDING_PER_SESSION; ++i)
      ASSERT_EQ(issue_confirmation("s" + std::to_string(s), Json(pid), "notepad.exe", "close").body["ok"],
                true)
          << s << " " << i;
  EXPECT_EQ(issue_confirmation("another", Json(pid), "notepad.exe", "close").body["reason"],
            "too_many_pending_confirmations");
}

// One client asking again and again gives way only to itself: its oldest
// confirmations lapse, and another session's stays usable.
TEST_F(ServiceTest, OneSessionCrowdsOutOnlyItsOwnConfirmations) {
  const std::uint32_t pid = spawn();
  const std::string dashboard = token(issue_confirmation("dashboard", Json(pid), "notepad.exe", "pause"));
  std::vector<std::string> flood;
  for (int i = 0; i < 243; ++i) {
    const ControlAnswer a = issue_confirmation("flood", Json(pid), "notepad.exe", "pause");
    ASSERT_EQ(a.body["ok"], true) << i << " " << a.body.dump();
    flood.push_back(token(a));
  }
  // The flood's oldest gave way; its newest stand.
  EXPECT_EQ(pause_for_benchmark("flood", Json(pid), "notepad.exe", flood.front()).body["reason"],
            "token_unknown_or_used");
  EXPECT_EQ(pause_for_benchmark("flood", Json(pid), "notepad.exe", flood[243 - MAX_PENDING_PER_SESSION - 1])
                .body["reason"],
            "token_unknown_or_used");
  // The dashboard's own confirmation is untouched and works.
  EXPECT_EQ(pause_for_benchmark("dashboard", Json(pid), "notepad.exe", dashboard).body["ok"], true);
  EXPECT_EQ(resume_paused(std::string("dashboard")).resumed, 1u);
  EXPECT_EQ(pause_for_benchmark("flood", Json(pid), "notepad.exe", flood.back()).body["ok"], true);
}

TEST_F(ServiceTest, ABenchmarkPauseKeepsItsSessionInTheReceiptAndNeverHandsItBack) {
  const std::uint32_t pid = spawn();
  const std::string t = token(issue_confirmation("s1", Json(pid), "notepad.exe", "pause"));
  const ControlAnswer paused = pause_for_benchmark("s1", Json(pid), "notepad.exe", t);
  ASSERT_EQ(paused.body["ok"], true) << paused.body.dump();
  EXPECT_EQ(paused.body["pid"], pid);
  EXPECT_EQ(paused.body["name"], "notepad.exe");
  EXPECT_FALSE(paused.body["record"].contains("session_id"));
  EXPECT_TRUE(paused.body["record"]["create_time"].is_number_float());
  EXPECT_EQ(suspends(pid), 1u);
  // The stored receipt keeps the scope: another session's resume leaves it.
  EXPECT_EQ(resume_paused(std::string("s2")).resumed, 0u);

  const Json status = paused_status();
  ASSERT_EQ(status["remaining"], 1);
  EXPECT_FALSE(status["paused"][0].contains("session_id"));
  EXPECT_EQ(list_paused().size(), 1u);

  const PausedResume r = resume_paused(std::string("s1"));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.resumed, 1u);
  EXPECT_EQ(r.remaining, 0u);
  EXPECT_EQ(suspends(pid), 0u);
  EXPECT_EQ(paused_status()["remaining"], 0);
}

// The pid passed to another process between the confirmation and the pause:
// a conflict, and the new process is not suspended.
TEST_F(ServiceTest, APidReusedBeforeThePauseIsAConflict) {
  const std::uint32_t pid = spawn();
  const std::string t = token(issue_confirmation("s1", Json(pid), "notepad.exe", "pause"));
  ASSERT_TRUE(sim::end_process(sim().root(), pid));
  sim::SimProcess again;
  again.pid = pid;
  again.name = "notepad.exe";
  again.image_path = "C:\\Apps\\notepad.exe";
  again.creation_ticks = testing::kProcessCreatedTicks + 10'000'000;
  ASSERT_EQ(sim::add_process(sim().root(), again), pid);
  const ControlAnswer a = pause_for_benchmark("s1", Json(pid), "notepad.exe", t);
  EXPECT_EQ(a.body["ok"], false) << a.body.dump();
  EXPECT_EQ(a.outcome, ControlOutcome::conflict) << a.body.dump();
  EXPECT_EQ(suspends(pid), 0u);
}

// Windows scripted per test: each close post runs `on_close`.
struct Windows {
  std::vector<platform::WindowId> listed;
  std::uint32_t owner_pid = 0;
  int posts = 0;
  std::function<void()> on_close;
  WindowOps ops() {
    WindowOps o;
    o.top_level_windows = [this](std::uint32_t pid) {
      return pid == owner_pid ? listed : std::vector<platform::WindowId>{};
    };
    o.owner = [this](platform::WindowId) { return std::optional<std::uint32_t>(owner_pid); };
    o.post_close = [this](platform::WindowId) {
      ++posts;
      if (on_close) on_close();
      return true;
    };
    return o;
  }
};

TEST_F(ServiceTest, AGracefulCloseOnlyAsksTheWindowsAndReportsWhatTheAppDid) {
  const std::uint32_t pid = spawn();
  Windows w{{}, pid, 0, {}};
  set_window_ops(w.ops());
  auto close = [&](double wait_s) {
    return graceful_close("s1", Json(pid), "notepad.exe",
                          token(issue_confirmation("s1", Json(pid), "notepad.exe", "close")), wait_s);
  };
  // A notification-area-only app: nothing to ask.
  EXPECT_EQ(close(0).body["reason"], "no_verified_top_level_window");

  w.listed = {11, 12};
  for (double wait_s : {0.0, -1.0}) {
    const Json stays = close(wait_s).body;
    EXPECT_EQ(stays["ok"], true);
    EXPECT_EQ(stays["closed"], false);
    EXPECT_EQ(stays["stayed_open"], true);
    EXPECT_EQ(stays["windows_signaled"], 2);
    EXPECT_EQ(stays["reason"], "stayed_open");
    EXPECT_EQ(stays["detail"], "The app stayed open. Continue with it running or cancel the benchmark.");
  }
  EXPECT_TRUE(sim::process_state(sim().root(), pid).has_value());  // never ended

  w.on_close = [&] { sim::end_process(sim().root(), pid); };
  const Json closed = close(15).body;
  EXPECT_EQ(closed["closed"], true);
  EXPECT_EQ(closed["windows_signaled"], 1);  // gone after the first: the second is another identity

  // Exited before the call.
  const std::uint32_t gone = spawn();
  const std::string t = token(issue_confirmation("s1", Json(gone), "notepad.exe", "close"));
  sim::end_process(sim().root(), gone);
  const Json before = graceful_close("s1", Json(gone), "notepad.exe", t, 15).body;
  EXPECT_EQ(before["closed"], true);
  EXPECT_EQ(before["windows_signaled"], 0);
}

// The same close over the desktop's own windows: only a visible window with
// no owner is asked, and what the app does with WM_CLOSE decides the answer.
TEST_F(ServiceTest, AGracefulCloseAsksTheDesktopsTopLevelWindows) {
  struct Case {
    const char* what;
    bool visible;
    sim::CloseAnswer answer;
    const char* reason;  // "" for a close
    int signaled;
  };
  const Case cases[] = {
      {"exits", true, sim::CloseAnswer::exits, "", 1},
      {"asks to save", true, sim::CloseAnswer::save_prompt, "stayed_open", 1},
      {"lives in the notification area", false, sim::CloseAnswer::exits, "no_verified_top_level_window", 0},
  };
  for (const Case& c : cases) {
    const std::uint32_t pid = spawn();
    sim::ForeignWindow main;
    main.pid = pid;
    main.class_name = "Notepad";
    main.visible = c.visible;
    main.on_close = c.answer;
    const platform::WindowId top = sim::desktop_control().add_foreign_window(main);
    sim::ForeignWindow tool = main;
    tool.visible = true;
    tool.parent = top;  // an owned tool window is never asked itself
    tool.on_close = sim::CloseAnswer::ignores;
    const platform::WindowId owned = sim::desktop_control().add_foreign_window(tool);

    const Json r = graceful_close("s1", Json(pid), "notepad.exe",
                                  token(issue_confirmation("s1", Json(pid), "notepad.exe", "close")), 0)
                       .body;
    if (*c.reason == 0) {
      EXPECT_EQ(r["closed"], true) << c.what << r.dump();
      EXPECT_FALSE(sim::process_state(sim().root(), pid).has_value());
    } else {
      EXPECT_EQ(r["closed"], false) << c.what << r.dump();
      EXPECT_EQ(r["reason"], c.reason) << c.what;
      EXPECT_TRUE(sim::process_state(sim().root(), pid).has_value()) << c.what;
    }
    if (c.signaled) {
      EXPECT_EQ(r["windows_signaled"], c.signaled) << c.what;
    }
    const std::vector<platform::WindowId> posted = sim::desktop_control().closes_posted();
    EXPECT_EQ(std::count(posted.begin(), posted.end(), owned), 0) << c.what;
    EXPECT_EQ(std::count(posted.begin(), posted.end(), top), c.signaled) << c.what;
  }
}

TEST_F(ServiceTest, TheCloseWaitIsCappedAt30Seconds) {
  const std::uint32_t pid = spawn();
  Windows w{{21}, pid, 0, {}};
  set_window_ops(w.ops());
  clock().set_manual(true);
  const std::string t = token(issue_confirmation("s1", Json(pid), "notepad.exe", "close"));
  const std::int64_t start = platform::clock().monotonic_ns();
  std::atomic<std::int64_t> ended{0};
  std::thread waiter([&] {
    const Json r = graceful_close("s1", Json(pid), "notepad.exe", t, 100).body;
    EXPECT_EQ(r["stayed_open"], true);
    ended = platform::clock().monotonic_ns();
  });
  // Poll by poll until the waiter returns; it must not need more than 30 s.
  std::uint64_t woke = clock().sleeps_ended();
  for (int i = 0; i < 400 && ended == 0; ++i) {
    if (!clock().wait_for_sleepers(1, 2s)) continue;
    clock().advance(250ms);
    clock().wait_for_sleeps_ended(++woke, 2s);  // the waiter takes each poll before the next
  }
  waiter.join();
  const double waited = static_cast<double>(ended - start) / 1e9;
  EXPECT_LT(waited, 31.0);  // one poll of slack for the advance steps
  EXPECT_GE(waited, 30.0);
}

TEST_F(ServiceTest, APausedAppIsResumedBeforeItIsClosed) {
  const std::uint32_t pid = spawn();
  Windows w{{31}, pid, 0, {}};
  set_window_ops(w.ops());
  ASSERT_EQ(pause_for_benchmark("s1", Json(pid), "notepad.exe",
                                token(issue_confirmation("s1", Json(pid), "notepad.exe", "pause")))
                .body["ok"],
            true);
  ASSERT_EQ(suspends(pid), 1u);
  const Json r = graceful_close("s1", Json(pid), "notepad.exe",
                                token(issue_confirmation("s1", Json(pid), "notepad.exe", "close")), 0)
                     .body;
  EXPECT_EQ(r["windows_signaled"], 1) << r.dump();
  EXPECT_EQ(suspends(pid), 0u);
  EXPECT_EQ(paused_status()["remaining"], 0);
}

TEST_F(ServiceTest, TemporarySettingsOfThisRunAreRestoredAndOthersCounted) {
  const std::uint32_t pid = spawn("worker.exe");
  const OwnershipResult changed =
      change_temporary_setting(pid, "worker.exe", "priority", Json(16384), "probalance");
  ASSERT_TRUE(changed.ok) << changed.reason;
  EXPECT_EQ(sim::process_state(sim().root(), pid)->priority, 16384u);
  const OwnershipResult refused = change_temporary_setting(pid, "explorer.exe", "priority", Json(128));
  EXPECT_FALSE(refused.ok);
  EXPECT_FALSE(refused.pending());
  EXPECT_EQ(refused.reason, "protected_process");

  const SettingsRestore r = restore_temporary_settings(std::nullopt, true);
  EXPECT_TRUE(r.listing.ok);
  ASSERT_EQ(r.results.size(), 1u);
  EXPECT_TRUE(r.results[0].ok) << r.results[0].to_json().dump();
  EXPECT_EQ(r.listing.remaining, 0u);
  EXPECT_EQ(r.prior_remaining, 0u);
  EXPECT_EQ(sim::process_state(sim().root(), pid)->priority, 0x20u);
}

TEST_F(ServiceTest, SettingsAreRestoredNewestFirst) {
  // As a journal is undone: the last change goes back first. A second pin of
  // the same setting reuses its receipt, whose original stays the process's
  // own value. A game's settings go back after a full assessment of its
  // executable, which lies on the disk.
  testing::mkdirs("C:\\Apps");
  testing::put("C:\\Apps\\worker.exe", "MZ");
  const std::uint32_t pid = spawn("worker.exe");
  const std::uint64_t affinity = sim::process_state(sim().root(), pid)->affinity;
  ASSERT_TRUE(change_temporary_setting(pid, "worker.exe", "priority", Json(128), "game_settings").ok);
  ASSERT_TRUE(
      change_temporary_setting(pid, "worker.exe", "affinity", Json::array({2, 3}), "game_settings").ok);
  ASSERT_TRUE(
      change_temporary_setting(pid, "worker.exe", "affinity", Json::array({0, 1}), "game_settings").ok);
  EXPECT_EQ(sim::process_state(sim().root(), pid)->affinity, 0x3u);
  const SettingsRestore r = restore_temporary_settings(std::string("game_settings"), true);
  ASSERT_EQ(r.results.size(), 2u);
  EXPECT_EQ(r.results[0].record["property"], "affinity");
  EXPECT_EQ(r.results[1].record["property"], "priority");
  EXPECT_EQ(r.listing.remaining, 0u);
  EXPECT_EQ(sim::process_state(sim().root(), pid)->affinity, affinity);
  EXPECT_EQ(sim::process_state(sim().root(), pid)->priority, 0x20u);
}

}  // namespace
}  // namespace tavrin::process::process_control

namespace tavrin::process::process_control {
namespace {

TEST_F(ServiceTest, StartUpResumesAnEndedRunsPauseAndTheExitHookThisRunsOnly) {
  // A pause made by an earlier run that has ended.
  sim::SimProcess earlier;
  earlier.name = "tavrin.exe";
  earlier.image_path = "C:\\Tavrin\\tavrin.exe";
  earlier.creation_ticks = testing::kProcessCreatedTicks - 1000;
  const std::uint32_t old_run = sim::add_process(sim().root(), earlier);
  const Json old_origin = operations().identify(Json(old_run));
  const std::uint32_t left = spawn();
  const OwnershipResult paused = process_ownership::COORDINATOR.pause(
      operations().identify(Json(left)), std::string(PAUSE_OWNER),
      [](const Json& r) { return process_ownership::from_live(perform_live(r, "suspend")); }, owned_resume(),
      old_origin, Json{{"session_id", "s0"}});
  ASSERT_TRUE(paused.ok) << paused.reason;
  sim::end_process(sim().root(), old_run);

  // This run's own pause.
  const std::uint32_t mine = spawn();
  ASSERT_EQ(pause_for_benchmark("s1", Json(mine), "notepad.exe",
                                token(issue_confirmation("s1", Json(mine), "notepad.exe", "pause")))
                .body["ok"],
            true);

  // The exit hook leaves the earlier run's pause and says what it resumed.
  std::vector<std::string> lines;
  auto previous =
      core::log_hook::set_sink([&](const core::log_hook::Record& r) { lines.push_back(r.message); });
  shutdown_resume();
  core::log_hook::set_sink(previous);
  EXPECT_EQ(suspends(mine), 0u);
  EXPECT_EQ(suspends(left), 1u);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Shutdown resume: un-froze 1 paused app(s)"), lines.end());
  EXPECT_EQ(resume_paused().prior_remaining, 1u);

  // An earlier run's temporary setting is counted, not restored, by this run's restore.
  const std::uint32_t worker = spawn("worker.exe");
  const OwnershipResult lowered = process_ownership::COORDINATOR.change_setting(
      operations().identify(Json(worker)), "priority", Json(16384), setting_read(), setting_write(),
      old_origin, "probalance");
  ASSERT_TRUE(lowered.ok) << lowered.reason;
  const SettingsRestore mine_only = restore_temporary_settings(std::nullopt, true);
  EXPECT_TRUE(mine_only.results.empty());
  EXPECT_EQ(mine_only.prior_remaining, 1u);
  EXPECT_EQ(sim::process_state(sim().root(), worker)->priority, 16384u);

  EXPECT_EQ(resume_orphaned_suspensions(), 1u);
  EXPECT_EQ(suspends(left), 0u);
  EXPECT_EQ(paused_status()["remaining"], 0);
  EXPECT_EQ(sim::process_state(sim().root(), worker)->priority, 0x20u);
  EXPECT_EQ(restore_temporary_settings().listing.remaining, 0u);
}

// A receipt store this process may not use (its folder's owner is a user)
// holds back the quit only once this run has tried an owned change.
TEST_F(ServiceTest, ARefusedStoreHoldsBackTheQuitOnlyAfterAnOwnedChange) {
  forget_owned_change_attempts();
  ASSERT_EQ(platform::sim::files_control::set_owner("C:\\Program Files", testing::kProfileUserSid), 0u);
  const SettingsRestore untouched = restore_temporary_settings(std::nullopt, true);
  EXPECT_TRUE(untouched.listing.ok);
  EXPECT_EQ(untouched.listing.remaining.value_or(1), 0u);
  EXPECT_TRUE(resume_paused(std::nullopt, true).ok);

  EXPECT_FALSE(change_temporary_setting(4242, "nothing.exe", "priority", Json("high"), "probalance").ok);
  EXPECT_FALSE(restore_temporary_settings(std::nullopt, true).listing.ok);
  EXPECT_FALSE(resume_paused(std::nullopt, true).ok);
  forget_owned_change_attempts();
}

}  // namespace
}  // namespace tavrin::process::process_control

namespace tavrin::process::process_control {
namespace {

namespace cj = core::change_journal;

// Owned process changes made inside a change operation are part of its batch:
// the operation lists them as verified changes and undoing it puts them back,
// while changes made outside it stay.
TEST_F(ServiceTest, ProcessChangesInsideAnOperationGoBackWithItsBatch) {
  const std::uint32_t paused = spawn("chat.exe");
  const std::uint32_t lowered = spawn("worker.exe");
  const std::uint32_t outside = spawn("helper.exe");
  cj::ChangeOperation op = cj::ChangeOperation::fresh();
  {
    cj::OperationScope scope(&op);
    ASSERT_TRUE(pause_owned(identity_of(paused), "game_mode").ok);
    ASSERT_TRUE(change_temporary_setting(lowered, "worker.exe", "priority", Json(16384), "probalance").ok);
  }
  ASSERT_TRUE(change_temporary_setting(outside, "helper.exe", "priority", Json(16384), "probalance").ok);
  ASSERT_EQ(op.receipts.size(), 2u);
  for (const cj::ChangeReceipt& r : op.receipts) {
    EXPECT_EQ(r.owner, "process_ownership");
    EXPECT_TRUE(r.verified);
  }
  EXPECT_EQ(suspends(paused), 1u);

  EXPECT_FALSE(restore_operation_report(cj::ChangeOperation::fresh().id).has_value());  // another batch
  EXPECT_EQ(suspends(paused), 1u);
  const std::optional<core::StepReport> back = restore_operation_report(op.id);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->ok) << back->message;
  EXPECT_EQ(suspends(paused), 0u);
  EXPECT_EQ(sim::process_state(sim().root(), lowered)->priority, 0x20u);
  EXPECT_EQ(sim::process_state(sim().root(), outside)->priority, 16384u);
  EXPECT_FALSE(restore_operation_report(op.id).has_value());  // nothing of it is left
  EXPECT_EQ(restore_temporary_settings(std::nullopt, true).listing.remaining, 0u);
}

}  // namespace
}  // namespace tavrin::process::process_control

namespace tavrin::process::process_control {
namespace {

// A pause cut off between its receipt and its end is left "prepared"; the
// next start settles it from what the process shows, never by guessing.
TEST_F(ServiceTest, StartUpSettlesAPauseCutOffBeforeItsEndFromWhatTheProcessShows) {
  sim::SimProcess earlier;
  earlier.name = "tavrin.exe";
  earlier.image_path = "C:\\Tavrin\\tavrin.exe";
  earlier.creation_ticks = testing::kProcessCreatedTicks - 1000;
  const std::uint32_t old_run = sim::add_process(sim().root(), earlier);
  const Json old_origin = identity_of(old_run);
  // A pause of the ended run, cut off after its receipt; `native` says
  // whether its suspend took effect before the cut.
  auto cut_pause = [&](std::uint32_t pid, bool native) {
    const OwnershipResult cut = process_ownership::COORDINATOR.pause(
        identity_of(pid), std::string(PAUSE_OWNER),
        [native, pid](const Json& r) -> process_ownership::NativeResult {
          if (native && !suspend_process(pid, r)) ADD_FAILURE() << "suspend";
          throw std::runtime_error("cut off");
        },
        owned_resume(), old_origin, Json{{"session_id", "s0"}});
    EXPECT_EQ(cut.record.value("phase", std::string()), "prepared");
  };
  const std::uint32_t suspended = spawn(), running = spawn(), gone = spawn();
  cut_pause(suspended, true);
  cut_pause(running, false);
  cut_pause(gone, true);
  sim::end_process(sim().root(), gone);
  sim::end_process(sim().root(), old_run);

  EXPECT_EQ(resume_orphaned_suspensions(), 1u);
  EXPECT_EQ(suspends(suspended), 0u) << "resumed once";
  EXPECT_EQ(suspends(running), 0u);
  EXPECT_EQ(paused_status()["remaining"], 0);
  EXPECT_EQ(resume_orphaned_suspensions(), 0u) << "a second start resumes nothing again";

  // What the listing cannot tell waits for review.
  const std::uint32_t untold = spawn();
  cut_pause(untold, true);
  set_stopped_probe([](std::uint32_t) -> bool { throw std::runtime_error("no thread records"); });
  EXPECT_EQ(resume_orphaned_suspensions(), 0u);
  EXPECT_EQ(suspends(untold), 1u);
  const Json left = paused_status();
  ASSERT_EQ(left["remaining"], 1) << left.dump();
  EXPECT_EQ(left["paused"][0]["pid"], untold);
  EXPECT_EQ(left["paused"][0]["confirmation_required"], true);
  set_stopped_probe({});
  EXPECT_EQ(resume_orphaned_suspensions(), 1u);
  EXPECT_EQ(suspends(untold), 0u);
}

}  // namespace
}  // namespace tavrin::process::process_control
