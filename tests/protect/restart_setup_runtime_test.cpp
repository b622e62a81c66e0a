// The restart setup runtime on the simulated PC, with the real coordinator
// and Windows adapter: the status before and after each pass, the start-up
// pass's refusals and its whole road across a restart, the presentation of a
// record, the switch, the activation check, the Windows restart request, the
// restore of the originals, restore everything's two hooks (an unreadable
// record included), the publication and, on the hybrid laptop, the per-game
// GPU preference a game launch writes.
#include "protect/restart_setup_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/changegate.h"
#include "core/feature_journal.h"
#include "core/log_capture.h"
#include "core/mode_manager.h"
#include "core/module.h"
#include "core/protected_files.h"
#include "core/recovery_store.h"
#include "gpu/gpu_preference.h"
#include "learn/smart_optimize.h"
#include "learn/smart_run_store.h"
#include "process/process_control.h"
#include "protect/journal_replay.h"
#include "protect/recovery_catalog.h"
#include "protect/restart_choice.h"
#include "protect/restart_setup.h"
#include "protect/restart_setup_windows.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/sim/pdh_control.h"
#include "tavrin/platform/sim/registry_control.h"
#include "tavrin/platform/sim/session_control.h"
#include "tavrin/platform/sim/system_control.h"
#include "tavrin/platform/sim/time_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::protect::restart_setup_runtime {
namespace {

namespace sim = tavrin::platform::sim;
namespace reg = tavrin::platform::reg;
namespace rsw = restart_setup_windows;
namespace cg = core::changegate;
namespace mm = core::mode_manager;
namespace wp = platform::winpath;
using platform::RootKey;

// The change gate is told that nothing closes; the fixture's closing flag acts through the
// Application's callbacks instead.
bool no() { return false; }
// At file level because service() is registered by address and has no fixture to read from. It
// outlives a test, so SetUp turns it on again.
std::atomic<bool> service_switch{true};
bool service() { return service_switch.load(); }

// Runs the real runtime against answers the tests can turn. The flags are public because the case
// tables change them through a Runtime&, which would not compile for protected members inside a
// derived test class.
class Runtime : public testing::SimTest {
 public:
  // The application's answers, which the cases change.
  std::atomic<bool> consent{true}, ready{true}, game{false}, holds{false}, closing{false};
  // Off by default, so game events in the plain runtime tests do not have the consent needed to
  // write a GPU preference.
  std::atomic<bool> launch_consent{false};
  std::atomic<int> slot{0};  // 0 free, 1 busy, 2 unknown

 protected:
  // Also guards published, which the runtime's worker appends to while the test thread reads it.
  std::mutex lock;
  // The engine's active game (guarded by `lock`).
  std::optional<std::uint32_t> game_pid;
  // Goes with the pid to identify one process: a restarted game may carry the same pid but has
  // another creation time.
  std::optional<double> game_created;
  std::vector<Json> published;
  bool publish_throws = false;

  void SetUp() override {
    SimTest::SetUp();
    service_switch = true;
    cg::register_answer(cg::Answer::is_closing, &no);
    cg::register_answer(cg::Answer::service_active, &service);
    mm::register_answer();
    mm::reset_for_testing();
    rsw::register_feature_owner();
    learn::smart_run_store::set_boot_identity_source(
        [](bool create) { return recovery_catalog::boot(create); });
    learn::smart_optimize::reset_for_tests();
    reset_for_testing();
  }
  // The runtime goes first because its callbacks capture this fixture, and the simulated PC goes
  // last because the resets before it may still need it.
  void TearDown() override {
    reset_for_testing();
    learn::smart_optimize::reset_for_tests();
    learn::smart_run_store::set_boot_identity_source({});
    mm::reset_for_testing();
    for (auto which :
         {cg::Answer::is_closing, cg::Answer::service_active, cg::Answer::auto_mutations_allowed})
      cg::register_answer(which, nullptr);
    SimTest::TearDown();
  }

  Application app() {
    Application a;
    // Returning false without running the body tells the runtime that the work was not admitted.
    a.run_admitted = [this](const std::function<void()>& body) {
      if (closing) return false;
      body();
      return true;
    };
    a.is_closing = [this] { return closing.load(); };
    // Consent is given by part and an unknown part is refused. With the defaults,
    // "startup_defaults" is allowed and "launch_changes" is not.
    a.consent_allowed = [this](const std::string& part) {
      return (part == "startup_defaults" && consent.load()) ||
             (part == "launch_changes" && launch_consent.load());
    };
    // Maps 0 to false, 1 to true and 2 to no value. The restart request must treat no value like a
    // busy slot.
    a.benchmark_slot_busy = [this]() -> std::optional<bool> {
      if (slot == 2) return std::nullopt;
      return slot == 1;
    };
    a.detection_ready = [this] { return ready.load(); };
    a.is_game_active = [this] { return game.load(); };
    a.holds_process_changes = [this] { return holds.load(); };
    a.active_game_pid = [this] {
      std::lock_guard g(lock);
      return game_pid;
    };
    a.active_game_created_s = [this] {
      std::lock_guard g(lock);
      return game_created;
    };
    return a;
  }
  void init() {
    // The status is stored before the throw, so a test can still see that a publication was
    // attempted.
    initialize(app(), [this](const Json& s) {
      std::lock_guard g(lock);
      published.push_back(s);
      if (publish_throws) throw std::runtime_error("socket gone");
    });
    ASSERT_TRUE(wait_idle_for_testing());
  }
  // start() hands the pass to a worker, so the wait is needed before the status is read.
  void pass() {
    start();
    ASSERT_TRUE(wait_idle_for_testing());
  }
  // Returns a copy, so callers can walk it while a worker publishes more.
  std::vector<Json> pushes() {
    std::lock_guard g(lock);
    return published;
  }
  // Reads the simulated registry directly, not through the runtime's status, so a test can compare
  // what is reported with what was written. The stock value is 1 and the setup writes 0.
  std::optional<platform::RegValue> memory_integrity() {
    return sim::RegistryControl(sim().root()).peek(RootKey::local_machine, rsw::kHvciKey, "Enabled");
  }
  std::string store() { return core::recovery_store::directory(true); }
  // Puts raw text into the recovery store under a chosen name, which lets a test plant a record
  // that cannot be parsed.
  void put_text(const std::string& name, const std::string& text) {
    core::protected_files::atomic_protected_text(wp::join(store(), name), text);
  }
  // A full restart of the simulated PC (registry and services).
  void restart_pc() { sim::RegistryControl(sim().root()).restart(); }
  // A setup begun on the stock machine, waiting for its restart.
  void begun() {
    init();
    ASSERT_EQ(status()["phase"], "pending_restart") << status().dump();
  }
};

std::vector<std::string> labels(const Json& s) {
  std::vector<std::string> out;
  for (const Json& item : s["items"]) out.push_back(item["label"]);
  return out;
}

TEST_F(Runtime, BeforeTheFirstPassTheStatusIsTheInitialRecord) {
  const Json s = status();
  EXPECT_EQ(s["ok"], true);
  EXPECT_EQ(s["phase"], "ready");
  EXPECT_EQ(s["enabled"], true);
  EXPECT_EQ(s["items"], Json::array());
  EXPECT_EQ(s["restart_required"], false);
  EXPECT_EQ(s["can_restart"], false);
  EXPECT_EQ(s["can_restore"], false);
  EXPECT_EQ(s["reason"], kInitialReason);
  // Before initialize nothing starts, and nothing may restart the PC.
  start();
  EXPECT_TRUE(wait_idle_for_testing());
  // Without an application the request gets the same reply as while closing, not the reply for a
  // busy PC.
  EXPECT_EQ(request_restart()["message"], kCannotRestart);
}

// Changes nothing but the simulated machine, so the inherited fixture runs without administrator
// rights.
class UnelevatedRuntime : public Runtime {
 protected:
  std::string profile() const override { return "unelevated"; }
};

TEST_F(UnelevatedRuntime, APassOnlySetsTheReasonAndTheOperationsRefuse) {
  init();
  const Json s = status();
  EXPECT_EQ(s["reason"], kNeedsAdmin);
  EXPECT_EQ(s["phase"], "ready");
  // The reason is set in the status but not published, unlike the waiting reason of a refused
  // admission.
  EXPECT_TRUE(pushes().empty());
  EXPECT_EQ(set_enabled(false)["message"], kAdminAndIdle);
  EXPECT_EQ(restore()["message"], kAdminAndIdle);
  EXPECT_EQ(request_restart()["message"], kCannotRestart);
}

TEST_F(Runtime, TheStartUpPassAppliesWhatThisPcAllowsAndVerifiesItAfterARestart) {
  // Confirms the stock value first, so that the 0 found after the pass is known to be the setup's
  // work.
  ASSERT_EQ(memory_integrity(), reg::dword_value(1));
  init();
  Json s = status();
  EXPECT_EQ(s["phase"], "pending_restart") << s.dump();
  EXPECT_EQ(s["restart_required"], true);
  EXPECT_EQ(s["can_restart"], true);
  EXPECT_EQ(s["can_restore"], true);
  EXPECT_EQ(labels(s),
            (std::vector<std::string>{"Memory Integrity off", "Windows Game Mode",
                                      "Optimizations for windowed games", "Reduced desktop transparency"}));
  // Searches the whole text of the status, so an original nested at any depth would be found too.
  EXPECT_FALSE(s.dump().find("prior") != std::string::npos) << "originals never appear";
  EXPECT_EQ(memory_integrity(), reg::dword_value(0));
  // The pass said what it checks before it began, and published its result.
  const std::vector<Json> seen = pushes();
  // Guards front() and back() below and expects at least two publications: one before the work and
  // one with its result.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.front()["phase"], "verifying");
  EXPECT_EQ(seen.front()["reason"], kChecking);
  EXPECT_EQ(seen.back(), s);

  // Without a restart the next pass proves nothing; after one every setting is active.
  pass();
  // The registry already holds the new values here, but holding them is not proof of activation;
  // that takes a restart and then another pass.
  EXPECT_EQ(status()["phase"], "pending_restart");
  restart_pc();
  pass();
  s = status();
  EXPECT_EQ(s["phase"], "awaiting_measurement") << s.dump();
  // Verified settings end in awaiting_measurement: the setup reports them active yet claims no
  // gain from them.
  EXPECT_EQ(
      s["measurement"],
      (Json{{"state", "unmeasured"},
            {"reason", "No performance improvement is claimed without comparable before/after evidence."}}));
  EXPECT_EQ(s["restart_required"], false);
}

// Each refusal of the admission publishes the waiting reason and begins nothing.
TEST_F(Runtime, AnAdmissionRefusalPublishesTheWaitingReasonAndBeginsNothing) {
  struct Case {
    const char* name;
    std::function<void(Runtime&)> make;
  };
  // One entry for each answer that can refuse the admission. The changes go through a Runtime& or
  // the file-level switch, so the lambdas need no capture.
  const std::vector<Case> cases = {
      {"no consent", [](Runtime& t) { t.consent = false; }},
      {"a game running", [](Runtime& t) { t.game = true; }},
      {"the service switch off", [](Runtime&) { service_switch = false; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The runtime is reset and the flags are put back before the case makes its one change, and
    // init() comes last because it runs the pass straight away.
    reset_for_testing();
    consent = true;
    game = false;
    service_switch = true;
    c.make(*this);
    init();
    EXPECT_EQ(status()["reason"], kWaiting);
    EXPECT_EQ(status()["phase"], "ready");
    EXPECT_EQ(memory_integrity(), reg::dword_value(1));
  }
  // The game's exit starts the pass again, which now begins.
  service_switch = true;
  game = false;
  consent = true;
  // The last case left the service switch off, so the answers are restored first. No start() is
  // called here: the event itself has to set off the pass.
  handle_game_event("exit", Json::object());
  ASSERT_TRUE(wait_idle_for_testing());
  EXPECT_EQ(status()["phase"], "pending_restart");
}

TEST_F(Runtime, AnEarlierLaunchSmoothnessRecordOrAnUnreadableJournalKeepsTheSetupWaiting) {
  // Planted before init() because the first pass must find it. Everything else would admit the
  // setup, so the refusal comes from this file and has its own reason instead of the general
  // waiting one.
  put_text("launch_smoothness_owned_changes.json", "{not json");
  init();
  EXPECT_EQ(status()["reason"], kLaunchSmoothnessFirst);
  EXPECT_EQ(memory_integrity(), reg::dword_value(1));
}

TEST_F(Runtime, WithTheOptimizeLockHeldThePassEndsWithoutPublishing) {
  {
    // Held for the whole block so that the pass and the three operations all meet a taken lock.
    // Not even the "verifying" status goes out, and the switch and the restore give the same reply
    // as without administrator rights.
    core::TryLockGuard held(core::OPTIMIZE_LOCK);
    ASSERT_TRUE(held.owns_lock());
    init();
    EXPECT_TRUE(pushes().empty());
    EXPECT_EQ(set_enabled(false)["message"], kAdminAndIdle);
    EXPECT_EQ(restore()["message"], kAdminAndIdle);
    EXPECT_EQ(choose_restart("later")["message"], kFinishOptimization);
  }
  EXPECT_EQ(memory_integrity(), reg::dword_value(1));
}

// While one pass holds the run lock, the busy probe says so and a second pass
// ends at once.
TEST_F(Runtime, OnePassAtATime) {
  std::mutex m;
  std::condition_variable cv;
  bool inside = false, release = false;
  Application a = app();
  // Stops the first pass inside its consent question, which keeps the run lock taken for as long
  // as the test needs. It captures locals by reference, so the worker must have ended before the
  // test returns; the idle wait near the end sees to that.
  a.consent_allowed = [&](const std::string&) {
    std::unique_lock g(m);
    inside = true;
    cv.notify_all();
    cv.wait(g, [&] { return release; });
    return false;
  };
  initialize(std::move(a), [this](const Json& s) {
    std::lock_guard g(lock);
    published.push_back(s);
  });
  {
    std::unique_lock g(m);
    // From here the pass is known to be inside the callback, so running() can be checked without
    // relying on timing.
    cv.wait(g, [&] { return inside; });
  }
  EXPECT_TRUE(running());
  // The loop below waits until one worker is left, the blocked one, which shows that the second
  // ended without waiting for it.
  start();  // ends at once: it cannot take the run lock
  while (workers_for_testing() > 1) std::this_thread::yield();
  {
    // Set under the mutex, so the blocked worker cannot miss the change between testing its
    // condition and going to sleep.
    std::lock_guard g(m);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(wait_idle_for_testing());
  EXPECT_FALSE(running());
  // The first pass was refused consent and published that once; the second added nothing.
  EXPECT_EQ(pushes().size(), 1u);
}

TEST_F(Runtime, ThePresentationOfARecord) {
  Json r = restart_setup::default_record();
  // The three steps build on one record and show the precedence: restored wins over disabled, and
  // a pending restart wins over both.
  r["enabled"] = false;
  EXPECT_EQ(present(r)["phase"], "disabled");
  r["restored"] = true;
  EXPECT_EQ(present(r)["phase"], "restored");
  r["restart_required"] = true;  // switching off never hides a pending restart
  r["phase"] = "pending_restart";
  EXPECT_EQ(present(r)["phase"], "pending_restart");
  // An empty object, which has none of a record's fields, is shown as failed rather than as a
  // fresh setup.
  EXPECT_EQ(present(Json::object())["phase"], "failed");

  Json restoring = restart_setup::default_record();
  restoring["mode"] = "restore";
  restoring["restored"] = true;
  // Five rows for five outcomes. Restore mode changes the labels to speak of originals, and
  // "hags", which has no label of its own here, falls back to "Setup setting".
  restoring["rows"] =
      Json::array({Json{{"id", "memory_integrity"},
                        {"state", "applied"},
                        {"needs_reboot", true},
                        {"attempted", true},
                        {"prior", {{"x", 1}}},
                        {"target", {{"y", 2}}}},
                   Json{{"id", "game_mode"}, {"state", "active"}, {"attempted", true}},
                   Json{{"id", "windowed_optimizations"}, {"state", "already_active"}},
                   Json{{"id", "visual_effects"}, {"state", "skipped"}, {"reason", "Policy changed"}},
                   Json{{"id", "hags"}, {"state", "failed"}}});
  Json s = present(restoring);
  EXPECT_EQ(labels(s),
            (std::vector<std::string>{
                "Memory Integrity original setting", "Original Windows Game Mode settings",
                "Original windowed-game settings", "Original desktop transparency", "Setup setting"}));
  // The row is applied and needs a reboot, and the record names no verified boot yet. Once
  // verified_boot is set below, the same row shows plain "applied".
  EXPECT_EQ(s["items"][0]["state"], "pending_restart");
  EXPECT_EQ(s["items"][0]["message"], kOriginalSaved);
  // In restore mode both "active" and "already_active" mean that the original value is back in
  // effect.
  EXPECT_EQ(s["items"][1]["state"], "verified_original");
  EXPECT_EQ(s["items"][2]["state"], "verified_original");
  EXPECT_EQ(s["items"][3]["message"], "Policy changed");
  EXPECT_EQ(s["can_restore"], false);  // restored already
  EXPECT_EQ(s.dump().find("prior"), std::string::npos);
  EXPECT_EQ(s.dump().find("target"), std::string::npos);
  restoring["verified_boot"] = "b";
  EXPECT_EQ(present(restoring)["items"][0]["state"], "applied");
  // The rows were attempted, so there is something to put back as soon as the record no longer
  // says it was restored.
  restoring["restored"] = false;
  EXPECT_EQ(present(restoring)["can_restore"], true);
}

TEST_F(Runtime, TheSwitchSavesTheChoiceAndInvalidatesTheAdmission) {
  init();
  // A string is refused, not converted, and the switch stays as it was.
  EXPECT_EQ(set_enabled("yes")["message"], kBadEnabled);
  // The generation must move on when the switch changes, so that work admitted under the earlier
  // number can tell that it is out of date.
  const auto before = cg::generation();
  const std::size_t seen = pushes().size();
  const Json off = set_enabled(false);
  EXPECT_EQ(off["ok"], true) << off.dump();
  EXPECT_EQ(off["enabled"], false);
  EXPECT_GT(cg::generation(), before);
  EXPECT_EQ(pushes().size(), seen + 1);
  EXPECT_EQ(status()["enabled"], false);
  // Switched off while the restart is pending: the restart stays shown.
  EXPECT_EQ(status()["phase"], "pending_restart");
}

TEST_F(Runtime, TheActivationCheckRefusesWhenNoneIsPending) {
  consent = false;
  init();
  const std::size_t seen = pushes().size();
  EXPECT_EQ(verify(), (Json{{"ok", false}, {"message", kNothingToVerify}}));
  // A refused check must not start a pass either. Waiting first gives a stray worker time to
  // publish, which the count below would show.
  ASSERT_TRUE(wait_idle_for_testing());
  EXPECT_EQ(pushes().size(), seen);
  // A setup waiting for its restart has nothing to check either.
  consent = true;
  // With consent back the setup is applied, but the check still has nothing to do until Windows
  // has restarted.
  pass();
  ASSERT_EQ(status()["phase"], "pending_restart");
  EXPECT_EQ(verify()["message"], kNothingToVerify);
}

TEST_F(Runtime, TheWindowsRestartRequest) {
  init();
  struct Case {
    const char* name;
    std::function<void(Runtime&)> make;
    const char* message;
  };
  // Anything that makes the PC busy gives kNotIdle, and an unknown benchmark slot counts as busy.
  // Closing gives kCannotRestart.
  const std::vector<Case> cases = {
      {"a game", [](Runtime& t) { t.game = true; }, kNotIdle},
      {"suspended apps", [](Runtime& t) { t.holds = true; }, kNotIdle},
      {"detection not ready", [](Runtime& t) { t.ready = false; }, kNotIdle},
      {"the benchmark slot", [](Runtime& t) { t.slot = 1; }, kNotIdle},
      {"an unknown slot", [](Runtime& t) { t.slot = 2; }, kNotIdle},
      {"closing", [](Runtime& t) { t.closing = true; }, kCannotRestart},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every answer returns to idle before the case changes one, so each message can be traced to a
    // single cause.
    game = holds = closing = false;
    ready = true;
    slot = 0;
    c.make(*this);
    EXPECT_EQ(request_restart(), (Json{{"ok", false}, {"message", c.message}}));
  }
  game = holds = closing = false;
  ready = true;
  slot = 0;
  // None of the six refusals got as far as asking Windows.
  EXPECT_TRUE(sim::shutdown_requests(sim().root()).empty());
  EXPECT_EQ(request_restart(), (Json{{"ok", true}, {"message", kRestartRequested}}));
  const auto requests = sim::shutdown_requests(sim().root());
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].message, "Tavrin setup: save your work before Windows restarts.");
  // The request leaves 30 seconds and does not force applications to close, which gives the user
  // time to save as the message asks.
  EXPECT_EQ(requests[0].timeout_s, 30u);
  EXPECT_FALSE(requests[0].force_apps_closed);
  EXPECT_TRUE(requests[0].reboot);
  sim::set_shutdown_error(sim().root(), 1115);
  const Json refused = request_restart();
  EXPECT_EQ(refused["ok"], false);
  // Compares the beginning alone, because text may follow the fixed sentence. rfind with position
  // 0 returns 0 exactly when the string starts with it.
  EXPECT_EQ(refused["message"].get<std::string>().rfind(kRestartRefused, 0), 0u) << refused.dump();
}

TEST_F(Runtime, TheSetupsOwnRestartNowAsksWindowsOnce) {
  begun();
  const Json now = choose_restart("now");
  EXPECT_EQ(now["ok"], true) << now.dump();
  EXPECT_EQ(sim::shutdown_requests(sim().root()).size(), 1u);
  // Once Windows has accepted the request, the status stops offering the restart.
  EXPECT_EQ(status()["can_restart"], false);
}

TEST_F(Runtime, RestoreWaitsForTheGameThenPutsEveryOriginalBack) {
  begun();
  game = true;
  // A refused restore must leave the setup's value in place, hence the 0 on the next line.
  EXPECT_EQ(restore()["message"], kCloseGame);
  EXPECT_EQ(memory_integrity(), reg::dword_value(0));
  game = false;
  const Json r = restore();
  EXPECT_EQ(r["ok"], true) << r.dump();
  // The registry has its original value at once, but Memory Integrity takes effect with a restart,
  // so the item below is still pending.
  EXPECT_EQ(memory_integrity(), reg::dword_value(1));
  EXPECT_EQ(r["items"][0]["label"], "Memory Integrity original setting");
  EXPECT_EQ(r["items"][0]["state"], "pending_restart");
  EXPECT_EQ(r["enabled"], false);
  // The restore also leaves a note in the recovery store naming what waits for a restart; it is
  // read from there directly, not through the runtime.
  const restore_everything::RestartIntent intent(core::recovery_store::directory(false));
  EXPECT_EQ(intent.waiting(), (std::vector<std::string>{"Memory Integrity"}));
  restart_pc();
  pass();
  // The pass after the restart verifies the originals although the restore has switched the setup
  // off.
  EXPECT_EQ(status()["items"][0]["state"], "verified_original") << status().dump();
  EXPECT_EQ(status()["phase"], "restored") << status().dump();
}

TEST_F(Runtime, ASettingChangedSinceKeepsItsRecord) {
  begun();
  // Stands for a change made by someone else after the setup: 7 is not the value the setup wrote.
  // The restore must not overwrite it, so it reports a failure and keeps the journal record for a
  // later try.
  sim::RegistryControl(sim().root())
      .poke(RootKey::current_user, rsw::kPersonalizeKey, "EnableTransparency", reg::dword_value(7),
            reg::key_wow64_64key);
  const Json r = restore();
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["message"], kSomeNotRestored);
  EXPECT_EQ(core::feature_journal::has_record(rsw::OWNER), std::optional<bool>(true));
}

TEST_F(Runtime, RestoreEverythingsHooksStandTheSetupDownAndMarkItRestored) {
  begun();
  // Called before the originals go back, so the setup is already switched off and does not apply
  // its settings again during the restore.
  const Json off = disable_for_restore();
  EXPECT_EQ(off["ok"], true) << off.dump();
  EXPECT_EQ(status()["enabled"], false);
  // The records still there: nothing is marked.
  note_external_restore();
  EXPECT_EQ(status()["can_restore"], true);
  (void)core::feature_journal::restore(rsw::OWNER);
  // The journal was restored without the runtime knowing. With the records gone, this second call
  // marks the setup restored, and the items change to their labels for originals.
  note_external_restore();
  EXPECT_EQ(status()["can_restore"], false) << status().dump();
  EXPECT_EQ(status()["items"][0]["label"], "Memory Integrity original setting");
}

// An unreadable record cannot be begun on, so restore everything goes on
// without saving an opt-out; the record stays as it is.
TEST_F(Runtime, AnUnreadableRecordDoesNotHoldUpRestoreEverything) {
  struct Case {
    const char* name;
    std::string text;
  };
  // Three ways to be unreadable: text cut off in the middle, one byte more than the size limit,
  // and valid JSON that breaks the record's rules.
  const std::vector<Case> cases = {
      {"damaged", "{\"schema\": 1,"},
      {"over its size", std::string(kMaxStoreBytes + 1, ' ')},
      {"against the record rules", R"({"schema": 2, "phase": "ready"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_for_testing();
    // Written after the reset and before init(), so nothing held in memory hides the file.
    // disable_for_restore() is asked even before the runtime has an application, and must still
    // answer ok.
    put_text(STORE_NAME, c.text);
    const Json d = disable_for_restore();
    EXPECT_EQ(d["ok"], true) << d.dump();
    init();
    EXPECT_EQ(status()["phase"], "failed");
    EXPECT_EQ(status()["reason"], kWaiting);
    // The setup's own operations still answer the reading error.
    EXPECT_EQ(set_enabled(false)["ok"], false);
    // The restore has to save the opt-out first, which it cannot do on an unreadable record, so it
    // fails with that message and a detail after it.
    const Json restored = restore();
    EXPECT_EQ(restored["ok"], false);
    EXPECT_EQ(restored["message"].get<std::string>().rfind(kOptOutNotSaved, 0), 0u) << restored.dump();
  }
}

TEST_F(Runtime, APublicationThatThrowsIsLoggedAndChangesNothing) {
  testing::LogCapture logs;
  // Set before init() starts the worker that reads it. Consent is withheld so that the pass ends
  // soon, at the waiting reason.
  publish_throws = true;
  consent = false;
  init();
  EXPECT_EQ(status()["reason"], kWaiting);
  bool logged = false;
  for (const auto& r : logs.records())
    logged = logged ||
             (r.message == "Setup status publication unavailable" && r.level == core::log_hook::Level::debug);
  EXPECT_TRUE(logged);
  EXPECT_FALSE(pushes().empty());
}

// ---- The per-game GPU preference at a game launch ------------------------------------------

namespace gp = gpu::gpu_preference;
namespace fj = core::feature_journal;
namespace pc = platform::sim::pdh_control;

constexpr std::uint32_t kGame = 8344;
// The full path matters: it is the name of the registry value that holds the preference and also
// the key of the journal entry.
const std::string kExe = "C:\\Program Files (x86)\\Steam\\steamapps\\common\\Skyline Rally\\SkylineRally.exe";

// The hybrid laptop with its game running (rendering on the integrated GPU
// alone), both consents given and the setup enabled.
class HybridLaptopRuntime : public Runtime {
 protected:
  std::string profile() const override { return "hybrid-laptop"; }
  // The simulated PC must exist before the game process can be looked up. Its creation time comes
  // from that process itself, so pid and time agree until a test changes one of them.
  void SetUp() override {
    Runtime::SetUp();
    gp::reset_for_testing();
    gp::register_feature_owner();
    game = true;
    launch_consent = true;
    set_game(kGame, process::process_control::operations().identify(Json(kGame))["create_time"]);
  }
  void TearDown() override {
    reset_for_testing();
    // Clears the scripted GPU counter, so its values do not carry over into another test.
    pc::script("\\GPU Engine(*)\\Utilization Percentage", {});
    gp::reset_for_testing();
    fj::unregister_owner(gp::OWNER);
    // Every performance counter query that a worker opened must have been closed again, on the
    // refused and interrupted paths too.
    EXPECT_EQ(pc::calls().open_queries, 0);
    Runtime::TearDown();
  }

 public:
  // Anything but a number stands for an unknown creation time, so an empty Json gives a game with
  // a pid and no time.
  void set_game(std::optional<std::uint32_t> pid, const Json& created) {
    std::lock_guard g(lock);
    game_pid = pid;
    game_created = created.is_number() ? std::optional<double>(created.get<double>()) : std::nullopt;
  }
  double created() {
    std::lock_guard g(lock);
    return game_created.value_or(0.0);
  }
  // A launch event, and its worker run to its end; `during` runs while the
  // worker samples the game.
  void launch(const std::function<void()>& during = {}) {
    handle_game_event("launch", Json{{"label", "Skyline Rally"}});
    if (during) {
      // The worker sleeps on the simulated clock between its samples. Waiting for one sleeper
      // makes sure that the change lands after the first questions were answered and before the
      // write; 60 seconds is the longest wait.
      ASSERT_TRUE(platform::sim::clock_control().wait_for_sleepers(1, std::chrono::seconds(60)));
      during();
    }
    ASSERT_TRUE(wait_idle_for_testing());
  }
  // No value at all and a value holding text are different results, since restoring has to bring
  // back the absence.
  static std::optional<std::string> preference() {
    auto v = reg::read_value(platform::registry(), RootKey::current_user, gp::PREFERENCES_KEY, kExe);
    if (!v.ok()) return std::nullopt;
    return reg::decode_sz(v.value.data);
  }
  // An unknown answer from the journal is not the same as true, so it counts as not recorded.
  static bool recorded() { return fj::has_record(gp::OWNER) == std::optional<bool>(true); }
};

TEST_F(HybridLaptopRuntime, ALaunchWritesTheGamesHighPerformancePreferenceThroughTheJournal) {
  init();
  EXPECT_EQ(status()["reason"], kWaiting);  // a game runs: the setup itself waits
  const std::size_t seen = pushes().size();
  launch();
  EXPECT_EQ(preference(), "GpuPreference=2;");
  EXPECT_TRUE(fj::entries(gp::OWNER).contains(kExe));
  EXPECT_EQ(pushes().size(), seen) << "the outcome is not published";
  // The launch writes the game's preference alone; the setup's own settings still wait for the
  // game to end.
  EXPECT_EQ(memory_integrity(), reg::dword_value(1));
  // Its own restore puts back exactly what stood before: no value at all.
  EXPECT_EQ(gp::restore().ok, true);
  EXPECT_FALSE(preference().has_value());
}

// Each refusal, asked before the game is observed, writes nothing.
TEST_F(HybridLaptopRuntime, EachRefusalLeavesThePreferenceUnwritten) {
  init();
  // Kept because some cases overwrite it; without the true time the later launches would be
  // refused for the wrong reason.
  const Json stock_created = Json(created());
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const std::vector<Case> cases = {
      {"no startup_defaults consent", [this] { consent = false; }},
      {"no launch_changes consent", [this] { launch_consent = false; }},
      {"no game active", [this] { game = false; }},
      {"no game process", [this] { set_game(std::nullopt, Json(1.0)); }},
      {"no session creation time", [this] { set_game(kGame, Json()); }},
      {"the service switch off", [] { service_switch = false; }},
      {"the sentinel mode", [] { ASSERT_TRUE(mm::set_mode("sentinel").ok); }},
      {"closing", [this] { closing = true; }},
      {"not elevated", [this] { sim::set_elevated(sim().root(), false); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    launch();
    EXPECT_FALSE(preference().has_value());
    EXPECT_FALSE(recorded());
    // Puts back whatever the case changed, so the next one again differs from an allowed launch in
    // a single point.
    consent = launch_consent = game = true;
    closing = false;
    service_switch = true;
    set_game(kGame, stock_created);
    ASSERT_TRUE(mm::set_mode("active").ok);
    sim::set_elevated(sim().root(), true);
  }
  {
    SCOPED_TRACE("a busy optimization lock");
    // The block ends before the next one starts because set_enabled() needs this lock free.
    core::TryLockGuard held(core::OPTIMIZE_LOCK);
    ASSERT_TRUE(held.owns_lock());
    launch();
    EXPECT_FALSE(recorded());
  }
  {
    SCOPED_TRACE("the setup switched off");
    // Comes last because the switch is not turned on again, and every later launch would be
    // refused for it.
    ASSERT_EQ(set_enabled(false)["ok"], true);
    launch();
    EXPECT_FALSE(recorded());
    EXPECT_FALSE(preference().has_value());
  }
  // The counter query is opened when sampling starts, so zero opens shows that the refusals came
  // before it.
  EXPECT_EQ(pc::calls().opens, 0) << "no refusal sampled the game";
}

// What changes while the worker samples the game is asked again at the
// write, under the admission lock: the write does not happen.
TEST_F(HybridLaptopRuntime, AChangeDuringTheObservationLeavesThePreferenceUnwritten) {
  init();
  const double stock_created = created();
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  // The pid stays the same when the game restarts, so the creation time has to give it away. The
  // mode is not put back afterwards: the final launch writes in "competitive" too, so what stops
  // the third case is the change itself.
  const std::vector<Case> cases = {
      {"the game exits",
       [this] {
         game = false;
         set_game(std::nullopt, Json());
       }},
      {"the game restarted", [&] { set_game(kGame, Json(stock_created + 1.0)); }},
      {"a mode change", [] { ASSERT_TRUE(mm::set_mode("competitive").ok); }},
      {"the launch consent withdrawn", [this] { launch_consent = false; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Remembered for each case: if the count did not rise, the launch was refused before the
    // observation and the case would prove nothing.
    const auto opens = pc::calls().opens;
    launch(c.change);
    EXPECT_GT(pc::calls().opens, opens) << "the game was observed";
    EXPECT_FALSE(preference().has_value());
    EXPECT_FALSE(recorded());
    game = launch_consent = true;
    set_game(kGame, Json(stock_created));
  }
  // Unchanged, the same launch writes.
  launch();
  EXPECT_EQ(preference(), "GpuPreference=2;");
}

TEST_F(HybridLaptopRuntime, AnErrorIsLoggedAtDebugLevelAndWritesNothing) {
  testing::LogCapture logs;
  Application a = app();
  // Asked at a launch, so the exception surfaces on the launch worker. It must end there as a
  // debug line carrying the exception's text.
  a.active_game_created_s = []() -> std::optional<double> { throw std::runtime_error("engine gone"); };
  initialize(std::move(a), nullptr);
  ASSERT_TRUE(wait_idle_for_testing());
  launch();
  bool logged = false;
  for (const auto& r : logs.records())
    logged = logged || (r.message == "Automatic per-game GPU preference left unchanged: engine gone" &&
                        r.level == core::log_hook::Level::debug);
  EXPECT_TRUE(logged);
  EXPECT_FALSE(recorded());
}

}  // namespace
}  // namespace tavrin::protect::restart_setup_runtime
