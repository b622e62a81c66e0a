// Restore everything on a simulated PC: the empty run, the refusals, the
// result and its summary, the store problem and replay guard rows, the logon
// task, the power plan copy, the timer requests, the temporary ownership of
// process control, switched-off startup entries, the game priority records,
// older records and the compact report.
#include "protect/restore_everything.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/feature_journal.h"
#include "core/file_commit.h"
#include "core/module.h"
#include "core/paths.h"
#include "core/protected_files.h"
#include "core/recovery_store.h"
#include "core/runtime_lease.h"
#include "core/safe_delete.h"
#include "core/safe_write.h"
#include "game/game_mode.h"
#include "net/hosts_file.h"
#include "net/network_recovery.h"
#include "optimize/cleaning.h"
#include "optimize/power_module.h"
#include "optimize/timer_resolution.h"
#include "process/ifeo_priority.h"
#include "process/process_control.h"
#include "process/process_control_service.h"
#include "protect/pristine.h"
#include "protect/recovery_catalog.h"
#include "protect/restore_wording.h"
#include "protect/sentinel_restore.h"
#include "protect/store_replays.h"
#include "support/process_times.h"
#include "support/sim_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/sim/network_control.h"
#include "tavrin/platform/sim/processes_control.h"
#include "tavrin/platform/sim/registry_control.h"
#include "tavrin/platform/sim/session_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::protect::restore_everything {
namespace {

namespace pf = tavrin::platform;
namespace preg = tavrin::platform::reg;
namespace wp = tavrin::platform::winpath;
namespace power = tavrin::optimize::power_module;
using core::Json;

// Switched-off startup entries are parked under the Disabled keys and go back to the matching live
// key. The tests plant values on both sides to see what happens when the place is free, taken by
// the same command or taken by another.
const std::string kRun = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
const std::string kRunDisabled = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunDisabled";
const std::string kRunOnceDisabled = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnceDisabled";

// The counts name every item state even when it is zero, so an empty or refused run can be
// compared as a whole object. The names come from ITEM_STATES, so a new state is picked up here
// without an edit.
Json zero_counts() {
  Json c = Json::object();
  for (ItemState s : ITEM_STATES) c[std::string(to_string(s))] = 0;
  return c;
}

// A fake logon task and consent answer.
struct FakeAutostart {
  bool present = false;
  bool opted_out = false;
  bool choice_on = true;
  int removed = 0;
  // The lambdas refer to this object, so the fake must outlive the RunOptions that hold the
  // adapter. In return a test can read afterwards what the run did to the task and to the saved
  // choice.
  AutostartAdapter adapter() {
    AutostartAdapter a;
    a.status = [this] { return AutostartState{present, opted_out}; };
    // The last field carries the saved choice to start with Windows; it changes only through
    // record_consent_off.
    a.reread_consent = [this] { return ConsentAnswer{true, false, choice_on}; };
    a.record_consent_off = [this] { choice_on = false; };
    // A removal also sets opted_out, so the next status call reports a task that is gone and
    // declined. That is the state in which a run has nothing left to do.
    a.remove_task = [this] {
      ++removed;
      present = false;
      opted_out = true;
      return std::pair<bool, std::string>{true, "removed"};
    };
    // The assignment is also the return value, so the call records the opt-out and reports success
    // in one step.
    a.record_optout = [this] { return opted_out = true; };
    return a;
  }
};

class RestoreEverything : public testing::SimTest {
 protected:
  // The collaborators and the timer requests are process-wide and not part of the simulated
  // machine. Left in place, a game reported as running would refuse the restores of later tests.
  void TearDown() override {
    set_collaborators({});
    optimize::timer_resolution::clear_timer_resolution();
    // An error while releasing the game timer is swallowed so that the base TearDown still runs.
    try {
      game::game_mode::game_process_timer(std::nullopt);
    } catch (...) {
    }
    SimTest::TearDown();
  }
  pf::sim::RegistryControl control() { return pf::sim::RegistryControl(sim().root()); }
  // Returns a pointer into the result's items, or null when no row has the id. The pointer is good
  // only while the result lives and its items are unchanged.
  static const Json* row(const RestoreResult& r, const std::string& id) {
    for (const Json& i : r.items)
      if (i["id"] == id) return &i;
    return nullptr;
  }
  // Uses the id as the label and a fixed detail, because the summary tests depend on the states,
  // the restart flag and the warnings.
  static RestoreItem make(const std::string& id, ItemState state, bool reboot = false) {
    RestoreItem r = item(id, "journal", "Windows", id, state, "d");
    r.reboot = reboot;
    return r;
  }
};

TEST_F(RestoreEverything, NothingRecordedIsNothingToRestore) {
  // A preview and a real run must agree when there is nothing to do, down to the message; only the
  // dry_run field tells them apart.
  for (bool dry : {false, true}) {
    RunOptions o;
    o.dry_run = dry;
    const RestoreResult r = run(o);
    EXPECT_EQ(r.state, "nothing_to_restore");
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.dry_run, dry);
    EXPECT_TRUE(r.items.empty()) << r.items.dump();
    EXPECT_EQ(r.counts, zero_counts());
    EXPECT_EQ(r.message, "Tavrin has no saved changes to restore on this PC.");
    ASSERT_TRUE(r.warnings);
    EXPECT_TRUE(r.warnings->empty());
  }
}

TEST_F(RestoreEverything, RefusalsWaitAndChangeNothing) {
  struct Case {
    const char* name;
    std::function<void(RunOptions&)> arrange;
    const char* message;
  };
  // Each row sets up one blocker and the sentence it must give. An unknown game state blocks like
  // a running game but says so honestly, because restoring settings under a game that was merely
  // not detected could disturb it.
  const Case cases[] = {
      {"benchmark", [](RunOptions& o) { o.application = ApplicationAdapter{[] { return true; }}; },
       "A benchmark is running. Try again when it finishes."},
      {"game",
       [](RunOptions&) {
         Collaborators c;
         c.game = [] { return Activity::running; };
         set_collaborators(c);
       },
       "A game is running. Close it, then restore."},
      {"game unknown",
       [](RunOptions&) {
         Collaborators c;
         c.game = [] { return Activity::unknown; };
         set_collaborators(c);
       },
       "Tavrin could not confirm that no game is running. Try again shortly."},
      {"smart optimize",
       [](RunOptions&) {
         Collaborators c;
         c.optimizations = {[] { return Activity::running; }};
         set_collaborators(c);
       },
       "An optimization or measurement is running. Try again when it finishes."},
      {"memory preparation",
       [](RunOptions&) {
         Collaborators c;
         c.memory_disable_for_restore = [] { return MemoryPreparationAnswer{true, true, std::nullopt}; };
         set_collaborators(c);
       },
       "Memory preparation is stopping. Try restoration again when it finishes."},
  };
  // A recorded timer request would otherwise be released.
  optimize::timer_resolution::set_timer_resolution();
  // Options are new for each case and the collaborators are cleared at the end of the loop,
  // otherwise the blocker of one case would also refuse the next.
  for (const Case& c : cases) {
    RunOptions o;
    c.arrange(o);
    const RestoreResult r = run(o);
    EXPECT_EQ(r.state, "waiting") << c.name;
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.message, c.message) << c.name;
    EXPECT_TRUE(r.items.empty()) << c.name;
    // A refused run still delivers the full table of zero counts, so a reader needs no special
    // case for it.
    EXPECT_EQ(r.counts, zero_counts()) << c.name;
    set_collaborators({});
  }
  // An error reading the benchmark slot counts as free.
  RunOptions free;
  free.application = ApplicationAdapter{[]() -> bool { throw std::runtime_error("gone"); }};
  // This run gets past the refusals, so it has to be a preview: a real one would release the timer
  // request that the last line of this test expects to find.
  free.dry_run = true;
  EXPECT_NE(run(free).state, "waiting");

  {
    // The test holds the lock on its own thread and then calls run. The restore only tries the
    // lock and answers with a sentence, so it does not block; the scope ends the hold before the
    // next check.
    core::TryLockGuard held(core::OPTIMIZE_LOCK);
    ASSERT_TRUE(held.owns_lock());
    EXPECT_EQ(run({}).message, "Another optimization or restore is running. Try again when it finishes.");
  }
  {
    core::TryLockGuard held(recovery_catalog::LOCK);
    ASSERT_TRUE(held.owns_lock());
    EXPECT_EQ(run({}).message, "Recovery is already running. Try again when it finishes.");
  }
  // The request made before the loop has survived, which shows that no refusal came after the
  // first step of the restore had already run.
  EXPECT_TRUE(optimize::timer_resolution::timer_requested());
}

TEST_F(RestoreEverything, TheResultCountsAndSummarises) {
  struct Case {
    std::vector<RestoreItem> rows;
    bool dry_run;
    const char* state;
    const char* message;
  };
  // Two rows carry the same warning text, so the cases below can show that the message repeats it
  // only once.
  RestoreItem warned = make("journal:restore_point:x", RESTORED);
  warned.warning = "W.";
  RestoreItem warned_again = make("journal:restore_point:y", PENDING_REBOOT);
  warned_again.warning = "W.";
  const RestoreItem restart = item("restart:pending", "restart", "Restart", "r", PENDING_REBOOT, "d");
  // The states map to the summary in ways that are easy to miss. Changed, already and needs-review
  // rows leave the result complete, while one failed row makes it incomplete. A pending restart
  // counts as restored, hence "Restored 2 settings" for the last case. A kept row alone means that
  // there was nothing to restore.
  const Case cases[] = {
      {{make("a", RESTORED)}, false, "complete", "Restored 1 setting."},
      {{make("a", WOULD_RESTORE), make("b", WOULD_RESTORE, true), make("c", WOULD_RESTORE)},
       true,
       "complete",
       "3 settings would be restored. Some take effect after a restart."},
      {{make("a", CHANGED), make("b", CHANGED)},
       false,
       "complete",
       "2 changed since Tavrin changed them and were left alone."},
      {{make("a", RESTORED), make("b", FAILED)},
       false,
       "incomplete",
       "Restored 1 setting. 1 could not be restored yet; its record is kept, so you can try again."},
      {{make("a", FAILED), make("b", FAILED)},
       true,
       "incomplete",
       "2 could not be restored now; their records are kept, so you can try again."},
      {{make("a", ALREADY), make("b", REVIEW)},
       false,
       "complete",
       "1 was already back to the original value. 1 needs your review."},
      {{make("a", WOULD_RESTORE)}, false, "complete", "Nothing needed restoring."},
      {{make("a", KEPT)}, false, "nothing_to_restore", "Tavrin has no saved changes to restore on this PC."},
      {{restart},
       false,
       "complete",
       "Nothing else needs restoring. Settings Tavrin put back earlier take effect after you restart the "
       "PC."},
      {{warned, warned_again}, false, "complete", "Restored 2 settings. Restart the PC to finish. W."},
  };
  for (const Case& c : cases) {
    const RestoreResult r = result(c.rows, c.dry_run);
    EXPECT_EQ(r.state, c.state) << c.message;
    EXPECT_EQ(r.message, c.message);
    // Ok depends on the state alone: a finished run and an empty one are both fine, an incomplete
    // one is not.
    EXPECT_EQ(r.ok, r.state == "complete" || r.state == "nothing_to_restore");
    EXPECT_EQ(r.counts.size(), 8u);
  }
  const RestoreResult r =
      result({make("z", FAILED), make("a", FAILED), make("z", FAILED), restart, warned}, false);
  // Pending is a sorted set of ids, so the rows z, a, z become a, z. The failed count still counts
  // rows and gives 3.
  EXPECT_EQ(r.pending, Json::array({"a", "z"}));
  EXPECT_EQ(r.counts["failed"], 3);
  EXPECT_EQ(r.counts["pending_reboot"], 0);  // the restart row is not counted
  // The restart row is left out of the counts but still raises this flag. It is the only row here
  // that asks for a restart.
  EXPECT_TRUE(r.reboot_required);
  EXPECT_EQ(*r.warnings, std::vector<std::string>{"W."});
}

TEST_F(RestoreEverything, StoreProblemsAndFailingReplaysAreRowsOfTheirOwn) {
  // Elevated, a refusal is not a matter of rights: its cause is named.
  const RestoreItem refused = store_problem(
      std::make_exception_ptr(core::PermissionDenied(core::protected_files::message::untrusted_owner)));
  EXPECT_EQ(refused.id, "journal:store");
  EXPECT_EQ(refused.group, "Saved changes");
  EXPECT_EQ(refused.label, "Tavrin's protected recovery records");
  EXPECT_EQ(refused.state, FAILED);
  EXPECT_EQ(refused.detail,
            "Tavrin's protected recovery records could not be opened (A protected object has an untrusted "
            "owner). Nothing in them was changed.");
  EXPECT_EQ(refused.technical, "A protected object has an untrusted owner");
  // An exception that has nothing to do with rights gives the same sentence with its own text as
  // the cause, so a broken disk is not reported as missing rights.
  EXPECT_EQ(
      store_problem(std::make_exception_ptr(std::runtime_error("disk gone"))).detail,
      "Tavrin's protected recovery records could not be opened (disk gone). Nothing in them was changed.");
  // Unelevated, a refusal asks for the rights.
  ASSERT_TRUE(pf::sim::set_elevated(sim().root(), false));
  sim().reopen();
  // Without elevation, both the program's own PermissionDenied and Windows error 5, access denied,
  // lead to the request to run as administrator.
  for (const std::exception_ptr& e : {std::make_exception_ptr(core::PermissionDenied("no access")),
                                      std::make_exception_ptr(core::OsError(5, "C:\\ProgramData"))}) {
    const RestoreItem row = store_problem(e);
    EXPECT_EQ(
        row.detail,
        "Tavrin needs to run as administrator to read its protected recovery records. Nothing in them was "
        "changed. Start Tavrin normally and try again.");
  }
  // The plain detail replaces the cause for the user, so the original text is kept in the
  // technical field for diagnosis.
  EXPECT_EQ(store_problem(std::make_exception_ptr(core::PermissionDenied("no access"))).technical,
            "no access");
  ASSERT_TRUE(pf::sim::set_elevated(sim().root(), true));
  sim().reopen();

  ReplayContext ctx;
  // guarded() turns an exception from one replay into a single row whose id carries the replay's
  // name. The run can then go on with the remaining replays and still report the failure.
  const auto rows = guarded(
      "Network", "replay_hosts_backup",
      [](bool, const ReplayContext&) -> std::vector<RestoreItem> { throw std::runtime_error("boom"); }, false,
      ctx);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "error:replay_hosts_backup");
  EXPECT_EQ(rows[0].source, "error");
  EXPECT_EQ(rows[0].group, "Network");
  EXPECT_EQ(rows[0].detail, "Tavrin could not check this (boom). Nothing else was affected.");

  std::vector<std::string> names;
  for (const StoreReplay& r : STORE_REPLAYS()) names.push_back(r.name);
  // The order is part of the contract: EachRecordIsJudgedByTheValueNowAndUndoneThroughItsModule
  // takes the last entry as the game priority replay.
  EXPECT_EQ(names,
            (std::vector<std::string>{"replay_nvidia_power_snapshot", "replay_nvidia_frame_cap_snapshot",
                                      "replay_amd_antilag_snapshot", "replay_launch_smoothness_snapshot",
                                      "replay_game_config_backups", "replay_hosts_backup",
                                      "replay_disabled_startup_items", "replay_ifeo_priorities"}));
}

TEST_F(RestoreEverything, AStoreRefusedToAnUnelevatedProcessIsOneRowAndTheOtherSourcesStillReport) {
  // The store is created while the process still has its rights. After they are dropped below, the
  // folder exists but is closed to it.
  core::recovery_store::directory(true);
  // This value and the file in the next line belong to two sources outside the protected store.
  // Their rows prove that a refused store does not end the run.
  control().poke(preg::hkcu, kRunDisabled, "Free", preg::sz_value("C:\\free.exe"));
  testing::put(wp::join(core::paths::data_dir(), "suspended_pids.json"), R"({"1": {"name": "a.exe"}})");
  ASSERT_TRUE(pf::sim::set_elevated(sim().root(), false));
  sim().reopen();
  RunOptions o;
  o.dry_run = true;
  const RestoreResult r = run(o);
  EXPECT_EQ(r.state, "incomplete");
  ASSERT_FALSE(r.items.empty());
  // The store's problem is the first row, so the reader meets the cause before the rows of the
  // other sources.
  EXPECT_EQ(r.items[0]["id"], "journal:store") << r.items.dump();
  EXPECT_EQ(
      r.items[0]["detail"],
      "Tavrin needs to run as administrator to read its protected recovery records. Nothing in them was "
      "changed. Start Tavrin normally and try again.");
  EXPECT_TRUE(row(r, "startup:HKCU:RunDisabled:Free")) << r.items.dump();
  EXPECT_TRUE(row(r, "legacy:legacy_suspensions")) << r.items.dump();
}

// Elevated, a store whose folder the protection check refuses (an owner that
// is not trusted, as Wine reports for every file) is named by its cause, not
// answered with a request for rights the program has.
TEST_F(RestoreEverything, AStoreRefusedToAnElevatedProcessNamesTheCause) {
  const std::string store = core::recovery_store::directory(true);
  // Only the owner of the folder changes and the process stays elevated. Asking for administrator
  // rights would be a dead end here, so the row has to name the owner as the cause.
  ASSERT_EQ(pf::sim::files_control::set_owner(store, "S-1-5-21-0-0-0-1000"), pf::err::success);
  RunOptions o;
  o.dry_run = true;
  const RestoreResult r = run(o);
  EXPECT_EQ(r.state, "incomplete");
  ASSERT_FALSE(r.items.empty());
  EXPECT_EQ(r.items[0]["id"], "journal:store") << r.items.dump();
  EXPECT_EQ(r.items[0]["detail"],
            "Tavrin's protected recovery records could not be opened (A protected object has an untrusted "
            "owner). Nothing in them was changed.");
}

TEST_F(RestoreEverything, TheLogonTaskIsKeptUnlessIncluded) {
  FakeAutostart task;
  task.present = true;
  RunOptions o;
  o.autostart = task.adapter();
  RestoreResult r = run(o);
  // The task is listed but does not count as a change to restore, so the result is the same state
  // as for an empty PC.
  EXPECT_EQ(r.state, "nothing_to_restore");
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.items[0]["state"], "kept");
  EXPECT_EQ(r.items[0]["detail"],
            "This only starts Tavrin when you sign in; it is not a Windows setting, so Tavrin kept it. "
            "Uninstalling Tavrin removes it.");

  o.include_autostart = true;
  o.dry_run = true;
  r = run(o);
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.items[0]["state"], "would_restore");
  EXPECT_EQ(r.items[0]["detail"], "Tavrin will remove its Start with Windows task.");
  // The preview announced the removal; neither the task nor the saved choice may have moved.
  EXPECT_EQ(task.removed, 0);
  EXPECT_TRUE(task.choice_on);

  o.dry_run = false;
  r = run(o);
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.items[0]["state"], "restored");
  EXPECT_EQ(r.items[0]["detail"], "Removed Tavrin's Start with Windows task.");
  EXPECT_EQ(task.removed, 1);
  // A real run also switches off the saved choice. If only the task went, the choice would still
  // ask for a start with Windows and the next run would not be finished with it.
  EXPECT_FALSE(task.choice_on);
  EXPECT_TRUE(task.opted_out);
  // Gone, opted out and the choice off: nothing left, in a preview or a run.
  EXPECT_TRUE(run(o).items.empty());
  o.dry_run = true;
  EXPECT_TRUE(run(o).items.empty());

  // An unknown state is not taken for absent.
  AutostartAdapter unknown = task.adapter();
  // nullopt stands for a task state that could not be read. The run must then be incomplete,
  // because an empty result would claim that the task is gone.
  unknown.status = [] { return AutostartState{std::nullopt, false}; };
  o.autostart = unknown;
  r = run(o);
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.state, "incomplete");
  EXPECT_EQ(
      r.items[0]["detail"],
      "Tavrin could not read its startup task state. Its absence is not verified; recovery will try again.");
}

TEST_F(RestoreEverything, ThePowerPlanCopyGoesOnceThePowerSettingsAreBack) {
  power::PowerModule module;
  Json options{{"plan", "ultimate"}};
  // All the single power settings are switched off, so the plan and its copy are what this apply
  // is about.
  for (const auto& spec : power::SUB_SETTINGS()) options[spec.key] = false;
  ASSERT_TRUE(module.apply(options).ok);
  // The module copies the plan and records the copy's id. The record is what allows the restore to
  // delete this plan and no other.
  const std::string copy = power::load_record()["created_schemes"][0].get<std::string>();
  ASSERT_EQ(power::active_guid(), copy);

  RunOptions o;
  o.dry_run = true;
  RestoreResult r = run(o);
  const Json* plan = row(r, "power:created_plan");
  ASSERT_TRUE(plan) << r.items.dump();
  EXPECT_EQ((*plan)["state"], "would_restore");  // the journal puts the user's plan back first
  EXPECT_EQ((*plan)["detail"], "Tavrin will delete the copy of the Ultimate Performance plan it created.");
  EXPECT_EQ((*plan)["group"], "Power plan");

  // In use now, with the power journal resolved: left alone.
  ReplayContext ctx;
  // The replay is called directly here, so the test fills in the store's root that a full run
  // would provide.
  ctx.root = core::recovery_store::directory(false);
  auto rows = replay_power_plan_copies(false, ctx);
  // The journal has nothing left for power, yet the copy is the active plan. Nothing will switch
  // away from it any more, so it is in use by choice and must not be deleted.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].state, CHANGED);
  EXPECT_EQ(rows[0].now, "in use");
  // One power entry is still open, so the user's own plan may not be back yet. The copy is then
  // put up for review, not announced for deletion.
  ctx.journal_left["power"] = 1;
  rows = replay_power_plan_copies(true, ctx);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].state, REVIEW);

  // In a full run the journal goes first and makes the user's plan active again, which frees the
  // copy for deletion.
  r = run({});
  plan = row(r, "power:created_plan");
  ASSERT_TRUE(plan) << r.items.dump();
  EXPECT_EQ((*plan)["state"], "restored") << (*plan)["detail"];
  EXPECT_EQ((*plan)["detail"], "Deleted the copy of the Ultimate Performance plan Tavrin created.");
  // The id leaves the record once the copy is deleted, so the next run has no row for it.
  EXPECT_TRUE(power::load_record()["created_schemes"].empty());
  EXPECT_NE(power::active_guid(), copy);
  EXPECT_FALSE(row(run({}), "power:created_plan"));

  // A record that is not of its shape.
  core::recovery_store::atomic_protected_json(wp::join(*ctx.root, "power_revert.json"),
                                              Json{{"created_schemes", "x"}});
  // The record holds the text "x" where a list of ids belongs. The replay reports it as failed and
  // deletes nothing, since it cannot know which plans are Tavrin's.
  rows = replay_power_plan_copies(false, ctx);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].state, FAILED);
  EXPECT_EQ(rows[0].detail,
            "The record of power plans Tavrin created could not be read (invalid record shape). Nothing was "
            "changed.");
}

TEST_F(RestoreEverything, APowerJournalThatCannotBeReadKeepsThePlanCopy) {
  power::PowerModule module;
  Json options{{"plan", "ultimate"}};
  for (const auto& spec : power::SUB_SETTINGS()) options[spec.key] = false;
  ASSERT_TRUE(module.apply(options).ok);
  const std::string root = core::recovery_store::directory(false);
  // An array in place of the journal object makes the power journal unreadable, so the switch back
  // to the user's plan cannot take place.
  core::recovery_store::atomic_protected_json(wp::join(root, "power_owned_changes.json"), Json::array({1}));
  const RestoreResult r = run({});
  EXPECT_EQ(r.state, "incomplete");
  const Json* plan = row(r, "power:created_plan");
  ASSERT_TRUE(plan) << r.items.dump();
  EXPECT_EQ((*plan)["state"], "needs_review");
  // The copy is still the active plan, so both it and its record stay. A later run can finish the
  // work once the journal can be read.
  EXPECT_EQ(power::load_record()["created_schemes"].size(), 1u);
}

TEST_F(RestoreEverything, TheTimerRequestIsReleased) {
  ReplayContext ctx;
  // Without a request there is no row at all, so an idle timer does not show up as something
  // already restored.
  EXPECT_TRUE(release_runtime_requests(false, ctx).empty());
  optimize::timer_resolution::set_timer_resolution();
  ASSERT_TRUE(optimize::timer_resolution::timer_requested());
  auto rows = release_runtime_requests(true, ctx);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "runtime:cpu_timer");
  EXPECT_EQ(rows[0].label, "Windows timer resolution request");
  EXPECT_EQ(rows[0].detail, "Tavrin will release its timer request.");
  // The preview only names the request. It has to be still held, or the preview would have changed
  // the timing of the running system.
  EXPECT_TRUE(optimize::timer_resolution::timer_requested());
  rows = release_runtime_requests(false, ctx);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].state, RESTORED);
  EXPECT_EQ(rows[0].detail, "Released the timer request.");
  EXPECT_FALSE(optimize::timer_resolution::timer_requested());
}

TEST_F(RestoreEverything, TheGameTimerRequestIsReleased) {
  namespace gm = game::game_mode;
  ReplayContext ctx;
  ASSERT_TRUE(gm::game_process_timer(gm::kGameTimerRequest));
  auto rows = release_runtime_requests(true, ctx);
  // The game timer has a request and a row of its own; the one row shows that it does not also
  // count as the general timer request.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "runtime:game_timer");
  EXPECT_EQ(rows[0].label, "Game timer resolution request");
  EXPECT_EQ(rows[0].detail, "Tavrin will release its game timer request.");
  EXPECT_TRUE(gm::game_timer_requested());
  rows = release_runtime_requests(false, ctx);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].state, RESTORED);
  EXPECT_EQ(rows[0].detail, "Released the game timer request.");
  EXPECT_FALSE(gm::game_timer_requested());
}

// A benchmark pause of this run: the preview lists it and changes nothing,
// the run resumes the process and the row says the ownership is resolved.
TEST_F(RestoreEverything, ThisRunsPausesAreResumed) {
  namespace pc = process::process_control;
  // The lease is held for the length of the test and given back in its last line, because it
  // belongs to the process and would otherwise carry over into later tests.
  ASSERT_TRUE(core::protected_files::acquire_runtime_lease());
  core::recovery_store::directory(true);
  // Both calls drop what earlier tests may have left in the process: remembered protection
  // verdicts and unused confirmations.
  pc::invalidate_protection_cache();
  pc::clear_confirmations();
  pf::sim::SimProcess p;
  p.name = "notepad.exe";
  p.image_path = "C:\\Apps\\notepad.exe";
  p.creation_ticks = testing::kProcessCreatedTicks;
  const std::uint32_t pid = pf::sim::add_process(sim().root(), p);
  // A pause needs a confirmation issued beforehand for the same session, process, name and action;
  // its token is handed to the pause in the next call.
  const pc::ControlAnswer confirmation = pc::issue_confirmation("s1", Json(pid), "notepad.exe", "pause");
  const pc::ControlAnswer paused = pc::pause_for_benchmark("s1", Json(pid), "notepad.exe",
                                                           confirmation.body.value("token", std::string()));
  ASSERT_EQ(paused.body["ok"], true) << paused.body.dump();
  ASSERT_EQ(pf::sim::process_state(sim().root(), pid)->suspend_count, 1u);

  ReplayContext ctx;
  auto rows = release_runtime_requests(true, ctx);
  ASSERT_EQ(rows.size(), 1u) << to_json(rows[0]).dump();
  EXPECT_EQ(rows[0].id, "runtime:suspended_processes");
  EXPECT_EQ(rows[0].label, "Suspended processes");
  EXPECT_EQ(rows[0].group, "While Tavrin runs");
  // The preview shows needs_review and not would_restore, as its detail promises no more than that
  // nothing is changed by looking.
  EXPECT_EQ(rows[0].state, REVIEW);
  EXPECT_TRUE(rows[0].detail.ends_with(" No process or collector is changed by this preview."))
      << rows[0].detail;
  EXPECT_EQ(pf::sim::process_state(sim().root(), pid)->suspend_count, 1u);

  rows = release_runtime_requests(false, ctx);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].state, RESTORED);
  EXPECT_EQ(rows[0].detail, "Temporary ownership resolved and its active receipts cleared.");
  // The suspend count went from 1 back to 0, so the process really runs again. The row alone would
  // only show that the record was settled.
  EXPECT_EQ(pf::sim::process_state(sim().root(), pid)->suspend_count, 0u);
  EXPECT_TRUE(release_runtime_requests(false, ctx).empty());
  // Clears what is left of the session's pauses, so that no paused process is remembered after
  // this test.
  pc::resume_paused(std::nullopt, false);
  core::protected_files::release_runtime_lease();
}

class GamePriorityRecords : public RestoreEverything {
 protected:
  std::string profile() const override { return "legacy-ifeo-records"; }
  static void put(const std::string& text) {
    core::safe_write::write_bytes(process::ifeo_priority::managed_path(), text, core::safe_write::Fsync::off,
                                  true);
  }
  // Describes a registry value as the records store it. nullopt means that the value did not
  // exist, which is different from 0; type 4 is REG_DWORD.
  static Json state(std::optional<int> value) {
    if (!value) return Json{{"exists", false}};
    return Json{{"exists", true}, {"value", *value}, {"type", 4}};
  }
  // A record pairs the value before the change with the value Tavrin wrote. Version 2 is the form
  // that can be undone; the test uses version 1 for a record from an older release.
  static Json record(std::optional<int> original, std::optional<int> applied, int version = 2) {
    return Json{
        {"version", version}, {"level", "high"}, {"original", state(original)}, {"applied", state(applied)}};
  }
  static const RestoreItem* find(const std::vector<RestoreItem>& rows, const std::string& id) {
    for (const RestoreItem& r : rows)
      if (r.id == id) return &r;
    return nullptr;
  }
};

// cs2.exe holds what Tavrin applied, fortnite its original, valorant neither,
// apex an older record: each row by its state, and only the first two undone.
TEST_F(GamePriorityRecords, EachRecordIsJudgedByTheValueNowAndUndoneThroughItsModule) {
  const Replay& replay = STORE_REPLAYS().back().replay;
  ASSERT_EQ(std::string(STORE_REPLAYS().back().name), "replay_ifeo_priorities");
  ReplayContext ctx;
  EXPECT_TRUE(replay(true, ctx).empty());  // no record file

  // The four records meet different values on the simulated PC. cs2.exe had none and still holds
  // the applied 3, so it is undone. The fortnite value is back at its original 2. valorant.exe had
  // 5, got 3 and now holds 6, so someone else changed it. apex.exe has version 1 and is left for
  // review although it names an original.
  Json records = Json::object();
  records["cs2.exe"] = record(std::nullopt, 3);
  records["fortniteclient-win64-shipping.exe"] = record(2, 3);
  records["valorant.exe"] = record(5, 3);
  records["apex.exe"] = record(2, 3, 1);
  put(records.dump());
  const struct {
    std::string exe;
    ItemState preview, run;
    std::string preview_detail, run_detail;
  } cases[] = {
      {"cs2.exe", WOULD_RESTORE, RESTORED, "Tavrin will put back the original priority.",
       "Put back the original priority."},
      {"fortniteclient-win64-shipping.exe", ALREADY, ALREADY, "Already back to its original value.",
       "Already back to its original value."},
      {"valorant.exe", CHANGED, CHANGED, CHANGED_TEXT, CHANGED_TEXT},
      {"apex.exe", REVIEW, REVIEW,
       "This record comes from an older Tavrin and has no original value, so Tavrin will not guess. Nothing "
       "was "
       "changed.",
       "This record comes from an older Tavrin and has no original value, so Tavrin will not guess. Nothing "
       "was "
       "changed."},
  };
  // The preview runs first on the same records, and the real run after it still finds the same
  // work to do, which shows that the preview wrote nothing.
  const std::vector<RestoreItem> preview = replay(true, ctx);
  ASSERT_EQ(preview.size(), 4u);
  EXPECT_EQ(preview[0].id, "ifeo:cs2.exe");  // the store's order
  const std::vector<RestoreItem> done = replay(false, ctx);
  for (const auto& c : cases) {
    const RestoreItem* before = find(preview, "ifeo:" + c.exe);
    const RestoreItem* after = find(done, "ifeo:" + c.exe);
    ASSERT_TRUE(before && after) << c.exe;
    EXPECT_EQ(before->label, "CPU priority for " + c.exe);
    EXPECT_EQ(before->group, "Game priority");
    EXPECT_EQ(before->source, "ifeo");
    EXPECT_EQ(before->state, c.preview) << c.exe;
    EXPECT_EQ(before->detail, c.preview_detail) << c.exe;
    EXPECT_EQ(after->state, c.run) << c.exe;
    EXPECT_EQ(after->detail, c.run_detail) << c.exe;
  }
  EXPECT_EQ(find(preview, "ifeo:valorant.exe")->now, std::optional<std::string>("6"));
  // The original was absent, so undoing deletes the value; writing some default in its place would
  // leave a setting that was never there.
  EXPECT_EQ(process::ifeo_priority::read_priority("cs2.exe"), std::nullopt);
  EXPECT_EQ(process::ifeo_priority::read_priority("valorant.exe"), 6);
  // Settled records leave the file, whether they were undone or already back. The changed and the
  // older one stay, so that they can still be reviewed.
  const Json left = process::ifeo_priority::load_managed();
  EXPECT_FALSE(left.contains("cs2.exe"));
  EXPECT_FALSE(left.contains("fortniteclient-win64-shipping.exe"));
  EXPECT_TRUE(left.contains("valorant.exe"));
  EXPECT_TRUE(left.contains("apex.exe"));

  // A file cut off after one character cannot be split into games, so the whole store becomes a
  // single row for review.
  put("[");
  const std::vector<RestoreItem> damaged = replay(true, ctx);
  ASSERT_EQ(damaged.size(), 1u);
  EXPECT_EQ(damaged[0].id, "ifeo:record");
  EXPECT_EQ(damaged[0].label, "Game CPU priority records");
  EXPECT_EQ(damaged[0].state, REVIEW);
  EXPECT_TRUE(damaged[0].detail.starts_with("Tavrin's record is damaged (")) << damaged[0].detail;
  EXPECT_TRUE(damaged[0].detail.ends_with("), so it will not guess.")) << damaged[0].detail;
}

TEST_F(RestoreEverything, SwitchedOffRunValuesAreTurnedBackOnOnlyWhereTheirPlaceIsFree) {
  auto c = control();
  // Free has an empty place in the Run key, Same finds an identical command there and Other a
  // different one. Once comes from the RunOnce side. The last two names are claimed by the
  // journal.
  c.poke(preg::hkcu, kRunDisabled, "Free", preg::sz_value("C:\\free.exe"));
  c.poke(preg::hkcu, kRunDisabled, "Same", preg::sz_value("C:\\same.exe"));
  c.poke(preg::hkcu, kRun, "Same", preg::sz_value("C:\\same.exe"));
  c.poke(preg::hkcu, kRunDisabled, "Other", preg::sz_value("C:\\old.exe"));
  c.poke(preg::hkcu, kRun, "Other", preg::sz_value("C:\\new.exe"));
  c.poke(preg::hkcu, kRunOnceDisabled, "Once", preg::sz_value("C:\\once.exe"));
  c.poke(preg::hkcu, kRunDisabled, "Journaled", preg::sz_value("C:\\j.exe"));
  // A name the startup-items journal records (under either scope) is the journal's to replay.
  c.poke(preg::hkcu, kRunDisabled, "RunJournaled", preg::sz_value("C:\\r.exe"));
  const Json prior{{"state", "absent"}};
  // The content of this entry does not matter to the replay under test; it only has to be a
  // well-formed record so that the journal file can be read.
  const Json record{
      {"prior", prior},
      {"expected", prior},
      {"intents", Json::array({Json{{"operation", nullptr}, {"before", prior}, {"after", prior}}})},
      {"pending", false}};
  // The first key spells journaled in lower case while the registry value has a capital J, so
  // names must match without regard to case. The run_ and disabled_ scopes both claim a name,
  // otherwise the journal and this replay would treat the same entry twice.
  core::recovery_store::atomic_protected_json(
      wp::join(core::recovery_store::directory(true), "startup_items_owned_changes.json"),
      Json{{"schema", 1},
           {"entries", {{"disabled_hkcu:journaled", record}, {"run_hkcu:RunJournaled", record}}}});
  ReplayContext ctx;
  auto rows = replay_disabled_startup_items(true, ctx);
  std::map<std::string, RestoreItem> by_id;
  for (const RestoreItem& r : rows) by_id[r.id] = r;
  ASSERT_TRUE(by_id.count("startup:HKCU:RunDisabled:Free"));
  EXPECT_EQ(by_id["startup:HKCU:RunDisabled:Free"].state, WOULD_RESTORE);
  EXPECT_EQ(by_id["startup:HKCU:RunDisabled:Free"].label, "Startup entry \"Free\"");
  EXPECT_EQ(by_id["startup:HKCU:RunDisabled:Free"].detail, "Tavrin will turn it back on.");
  EXPECT_EQ(by_id["startup:HKCU:RunDisabled:Same"].state, ALREADY);
  EXPECT_EQ(by_id["startup:HKCU:RunDisabled:Same"].detail, "It is turned on again already.");
  // Another command now holds the name in the Run key. Putting the old one back would overwrite
  // it, so the row reports the present command and leaves the decision to the user.
  EXPECT_EQ(by_id["startup:HKCU:RunDisabled:Other"].state, CHANGED);
  EXPECT_EQ(by_id["startup:HKCU:RunDisabled:Other"].now, "C:\\new.exe");
  EXPECT_EQ(by_id["startup:HKCU:RunOnceDisabled:Once"].label, "Startup entry \"Once\" (runs once)");
  EXPECT_FALSE(by_id.count("startup:HKCU:RunDisabled:Journaled"));
  EXPECT_FALSE(by_id.count("startup:HKCU:RunDisabled:RunJournaled"));
  EXPECT_TRUE(c.peek(preg::hkcu, kRunDisabled, "Same"));  // a preview deletes nothing
  EXPECT_FALSE(c.peek(preg::hkcu, kRun, "Free"));

  rows = replay_disabled_startup_items(false, ctx);
  by_id.clear();
  for (const RestoreItem& r : rows) by_id[r.id] = r;
  EXPECT_EQ(by_id["startup:HKCU:RunDisabled:Free"].state, RESTORED);
  EXPECT_EQ(by_id["startup:HKCU:RunDisabled:Free"].detail, "Turned back on.");
  EXPECT_EQ(c.peek(preg::hkcu, kRun, "Free"), preg::sz_value("C:\\free.exe"));
  EXPECT_FALSE(c.peek(preg::hkcu, kRunDisabled, "Free"));
  // The parked copy of Same is removed although nothing was written to the Run key: the entry is
  // already on, and the leftover would be listed again in the next run.
  EXPECT_FALSE(c.peek(preg::hkcu, kRunDisabled, "Same"));
  EXPECT_TRUE(c.peek(preg::hkcu, kRunDisabled, "Other"));  // kept beside the other entry
  EXPECT_EQ(c.peek(preg::hkcu, kRun, "Other"), preg::sz_value("C:\\new.exe"));

  // A list that cannot be read is one row.
  pf::sim::RegFault fault;
  // The fault hits the listing of the key and not a single value. The result must be a failed row
  // for the whole list, since an empty list would look as if nothing had been switched off.
  fault.op = pf::sim::RegFaultOp::enumerate;
  fault.root = preg::hkcu;
  fault.path = kRunDisabled;
  c.inject(fault);
  rows = replay_disabled_startup_items(true, ctx);
  bool found = false;
  for (const RestoreItem& r : rows)
    if (r.id == "startup:HKCU:RunDisabled") {
      found = true;
      EXPECT_EQ(r.label, "Disabled startup entries (HKCU)");
      EXPECT_EQ(r.state, FAILED);
      EXPECT_TRUE(r.detail.starts_with("Tavrin could not read the list (")) << r.detail;
    }
  EXPECT_TRUE(found);
}

TEST_F(RestoreEverything, SwitchedOffStartupFilesAreRenamedBack) {
  const std::string folder = optimize::cleaning::startup_folders().at("folder_user");
  // The capitals in .LNK show that the shortcut extension is matched without regard to case and
  // that the original spelling of the name is kept.
  testing::put(wp::join(folder, "App.LNK.disabled"), "lnk");
  testing::put(wp::join(folder, "Twice.lnk.disabled"), "old");
  testing::put(wp::join(folder, "Twice.lnk"), "new");
  testing::put(wp::join(folder, "notes.txt.disabled"), "x");
  ReplayContext ctx;
  auto rows = replay_disabled_startup_items(true, ctx);
  // Four files give two rows: Twice.lnk has a live file beside its parked one, and
  // notes.txt.disabled is no shortcut, so it was not parked by Tavrin and is passed over.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, "startup:file:" + wp::join(folder, "App.LNK.disabled"));
  EXPECT_EQ(rows[0].label, "Startup file \"App.LNK\"");
  EXPECT_EQ(rows[0].state, WOULD_RESTORE);
  EXPECT_EQ(rows[1].state, CHANGED);
  EXPECT_EQ(rows[1].detail,
            "A startup file with this name exists again, so Tavrin left the disabled copy alone.");
  EXPECT_EQ(rows[1].now, "present");
  EXPECT_TRUE(testing::exists(wp::join(folder, "App.LNK.disabled")));

  rows = replay_disabled_startup_items(false, ctx);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].state, RESTORED) << rows[0].detail;
  EXPECT_EQ(rows[0].detail, "Turned back on.");
  // The content shows that the file was renamed and not created anew.
  EXPECT_EQ(testing::text_of(wp::join(folder, "App.LNK")), "lnk");
  EXPECT_FALSE(testing::exists(wp::join(folder, "App.LNK.disabled")));
  // Renaming the parked file over this one would destroy the newer shortcut, so the live text must
  // still be "new".
  EXPECT_EQ(testing::text_of(wp::join(folder, "Twice.lnk")), "new");
}

TEST_F(RestoreEverything, AStartupFolderThatIsALinkIsSkippedWhole) {
  const std::string folder = optimize::cleaning::startup_folders().at("folder_user");
  const std::string elsewhere = "C:\\Elsewhere";
  testing::put(wp::join(elsewhere, "Evil.lnk.disabled"), "x");
  // The parent has to exist and the folder itself must be gone before the junction can take its
  // name.
  testing::mkdirs(wp::parent(folder));
  (void)pf::files().remove_directory(folder);
  ASSERT_EQ(pf::sim::files_control::plant_junction(folder, elsewhere), pf::err::success);
  ReplayContext ctx;
  // Following the junction would rename files in a folder that is not the user's startup folder.
  // The whole folder is therefore skipped without a row, and the file behind it keeps its name.
  EXPECT_TRUE(replay_disabled_startup_items(false, ctx).empty());
  EXPECT_TRUE(testing::exists(wp::join(elsewhere, "Evil.lnk.disabled")));
}

TEST_F(RestoreEverything, OlderRecordsAreListedForReview) {
  ReplayContext ctx;
  // The reader of older records looks in the data roots given to it; a full run would fill them
  // in, here the test does.
  ctx.data_roots = recovery_catalog::data_roots();
  const std::string data = core::paths::data_dir();
  testing::put(wp::join(data, "suspended_pids.json"), R"({"1234": {"name": "game.exe"}})");
  auto rows = report_legacy_records(true, ctx);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "legacy:legacy_suspensions");
  EXPECT_EQ(rows[0].group, "Older records");
  EXPECT_EQ(rows[0].label, "Older record: legacy suspensions");
  EXPECT_EQ(rows[0].state, REVIEW);

  testing::put(wp::join(data, "suspended_pids.json"), "{damaged");
  rows = report_legacy_records(true, ctx);
  ASSERT_EQ(rows.size(), 1u);
  // A file that cannot be parsed gives no record name, so the row falls back to a number and a
  // general label. It is reported all the same, because an older record may hold changes that
  // nobody else knows of.
  EXPECT_EQ(rows[0].id, "legacy:0");
  EXPECT_EQ(rows[0].label, "Older Tavrin records");
  EXPECT_TRUE(rows[0].detail.starts_with("An older record could not be read (")) << rows[0].detail;
}

TEST_F(RestoreEverything, AFinishedOwnerNoLongerListsItsFirstCapture) {
  const std::string data = core::paths::data_dir();
  // This leftover file holds a first capture and no open change. It must neither produce a row nor
  // turn an otherwise empty run into a result with work to do.
  testing::put(wp::join(data, "input_lag_captures.json"), R"({"MouseDataQueueSize": 100})");
  RunOptions o;
  o.dry_run = true;
  const RestoreResult r = run(o);
  EXPECT_FALSE(row(r, "legacy:input")) << r.items.dump();
  EXPECT_EQ(r.state, "nothing_to_restore");
}

TEST_F(RestoreEverything, TheReportIsTheCompactResult) {
  const RestoreResult r = result({make("a", RESTORED)}, false);
  const std::string path = save_report(r);
  EXPECT_EQ(path, core::paths::data_dir() + "\\restore_everything_report.json");
  const std::string text = testing::text_of(path).value_or("");
  // The text is compared as written, which fixes both the order of the keys and the absence of
  // spaces; a parsed object would hide a change in either.
  EXPECT_TRUE(
      text.starts_with(R"({"ok":true,"state":"complete","complete":true,"dry_run":false,"reason":"user",)"))
      << text;
  const Json back = Json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : back.items()) keys.push_back(k);
  // This list shows that the report keeps the order of insertion to its end and closes with
  // finished_at.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"ok", "state", "complete", "dry_run", "reason", "items", "counts",
                                      "reboot_required", "pending", "warnings", "message", "finished_at"}));
}

}  // namespace
}  // namespace tavrin::protect::restore_everything

namespace tavrin::protect::restore_everything {
namespace {

// A module change in flight: the restore waits for it (bounded) and, when it
// does not end in time, answers waiting with a sentence naming the module.
TEST_F(RestoreEverything, AModuleChangeInFlightIsWaitedForOrNamed) {
  // Orders the two threads: 1 says that the other thread holds the input lock, 2 tells it to let
  // go. Without the first step, run() could start before the lock is taken and find nothing to
  // wait for.
  std::atomic<int> stage{0};
  std::thread change([&] {
    const core::TryLockGuard held(core::module_change_lock("input"));
    ASSERT_TRUE(held.owns_lock());
    stage = 1;
    while (stage != 2) std::this_thread::yield();
    // Holds the lock a little longer after the signal, so that the second run meets it still taken
    // and has to wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  });
  while (stage != 1) std::this_thread::yield();
  // The bound is process-wide, so its old value is kept and put back at the end.
  const std::chrono::milliseconds bound = core::module_change_wait();
  // The lock is not released during this run, so a short bound of 20 ms makes the refusal come
  // quickly.
  core::set_module_change_wait_for_testing(std::chrono::milliseconds(20));
  const RestoreResult r = run({});
  EXPECT_EQ(r.state, "waiting");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(
      r.message,
      "A change to the Mouse and keyboard settings is still running. Try restoring again when it finishes.");
  EXPECT_TRUE(r.items.empty());
  EXPECT_EQ(r.counts, zero_counts());
  // The restore takes the locks of several modules. When one cannot be had, those already taken
  // must be given back, or a refused restore would block changes to unrelated modules.
  EXPECT_FALSE(core::module_change_lock("audio").held()) << "no lock is kept by a refused restore";
  // The change ends within the bound: the restore runs after it.
  core::set_module_change_wait_for_testing(std::chrono::hours(1));
  // The bound is now an hour, so the run can succeed only by waiting for the release and not by
  // running out of time. The signal has to come first, or it would wait for a thread that is
  // itself waiting.
  stage = 2;
  EXPECT_EQ(run({}).state, "nothing_to_restore");
  // The thread uses the local stage variable, so it is joined before the test returns.
  change.join();
  core::set_module_change_wait_for_testing(bound);
}

// A network change and the hosts block list are put back through the
// networking resources: the journal replay rebuilds the network record from
// its keys and the hosts record from the hosts file's own resource.
TEST_F(RestoreEverything, NetworkChangesAndTheHostsListArePutBack) {
  // The original text is kept for a comparison of the whole file, so a stray line left behind by
  // the block list would be noticed.
  const std::optional<std::string> stock = testing::text_of(net::network::HOSTS_FILE);
  ASSERT_TRUE(stock);
  // Three changes go through the modules that users of the program would use, so their records are
  // real ones: the hosts list, a global TCP setting and an adapter property.
  ASSERT_TRUE(net::network::update_hosts_file().ok);
  ASSERT_TRUE(net::network_recovery::change_netsh("netsh int tcp set global autotuninglevel=disabled").ok);
  ASSERT_TRUE(net::network_recovery::change_adapter("eee_off", Json::array({"0"})).ok);

  const RestoreResult r = run(RunOptions{});
  EXPECT_TRUE(r.ok) << r.items.dump();
  EXPECT_EQ(testing::text_of(net::network::HOSTS_FILE), stock);
  const nlohmann::json stack = pf::sim::stack_state(sim().root());
  // These values are read from the simulated network stack and not from the records. Autotuning
  // returns from disabled to normal and the adapter property from 0 to 1.
  EXPECT_EQ(stack["tcp"]["autotuninglevel"], "normal");
  EXPECT_EQ(stack["adapters"][0]["advanced"][2]["RegistryValue"], nlohmann::json::array({"1"}));
  EXPECT_FALSE(net::network::hosts_record_present());
}

}  // namespace
}  // namespace tavrin::protect::restore_everything

namespace tavrin::protect::restore_everything {
namespace {

// A heal of the auto-restorer is one change of the journal owner "sentinel":
// restore everything puts back what stood before it, under its own heading.
TEST_F(RestoreEverything, AnAutoRestorersChangeIsUndoneLikeAnyOwnedChange) {
  namespace cj = tavrin::core::change_journal;
  const std::string graphics = "SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers";
  // The 8 stands for the user's own value. The journal change below writes 2 over it, so 8 becomes
  // the recorded original.
  control().poke(preg::hklm, graphics, "TdrDelay", preg::dword_value(8));
  // Built with the auto-restorer's own catalog, so that the entry has the key under which the
  // replay later looks up its registry value.
  cj::Journal journal("sentinel", cj::registry_resources(sentinel_restore::owned_catalog()));
  ASSERT_TRUE(journal.change("tdr_delay", cj::registry_target(2)).ok);
  ASSERT_EQ(control().peek(preg::hklm, graphics, "TdrDelay")->data, preg::dword_value(2).data);
  // The replay works from this file, so the test makes sure that the change has reached the store
  // before it runs the restore.
  ASSERT_TRUE(
      testing::text_of(wp::join(core::recovery_store::directory(false), "sentinel_owned_changes.json")));

  RunOptions o;
  const RestoreResult r = run(o);
  const Json* heal = row(r, "journal:sentinel:tdr_delay");
  ASSERT_TRUE(heal) << r.items.dump();
  // TdrDelay is read at boot: put back, it takes effect after a restart.
  EXPECT_EQ((*heal)["state"], "pending_reboot") << (*heal)["detail"];
  EXPECT_EQ((*heal)["group"], "Sentinel");
  EXPECT_EQ((*heal)["label"], "GPU timeout (TdrDelay)");
  // The restore gives back the 8 that stood before the heal, even though the auto-restorer
  // preferred 2.
  EXPECT_EQ(control().peek(preg::hklm, graphics, "TdrDelay")->data, preg::dword_value(8).data);
}

}  // namespace
}  // namespace tavrin::protect::restore_everything

namespace tavrin::protect::restore_everything {
namespace {

// The pristine baseline's write-back replaces values as changes of the journal
// owner "pristine": restore everything puts the replaced values back, under
// the baseline's own heading with the surface row's label.
TEST_F(RestoreEverything, APristineWriteBackIsUndoneLikeAnyOwnedChange) {
  namespace ts = tavrin::optimize::tweak_scan;
  // Builds a full baseline in which each entry holds its first stock value. Services are stored
  // with their name and start type, other entries with a plain value, matching the two forms that
  // the write-back reads.
  Json snap = {{"reg", Json::object()}, {"svc", Json::object()}, {"tcp", Json::object()}};
  for (const ts::TweakSurfaceEntry& e : ts::TWEAK_SURFACE)
    if (e.is_service())
      snap["svc"][e.id] = {{"service", e.service}, {"start", e.stock.front()}};
    else
      snap["reg"][e.id] = {{"value", e.stock.front()}};
  core::safe_write::write_json(pristine::file_path(), snap, true);
  const std::string priority = "SYSTEM\\CurrentControlSet\\Control\\PriorityControl";
  // The value 38 differs from the stock 2, so the write-back has something to replace; 38 is then
  // what restore everything must bring back. SysMain goes the same way, from 4, disabled, to 2,
  // automatic.
  control().poke(preg::hklm, priority, "Win32PrioritySeparation", preg::dword_value(38));
  const std::string sysmain = "SYSTEM\\CurrentControlSet\\Services\\SysMain";
  control().poke(preg::hklm, sysmain, "Start", preg::dword_value(4));
  ASSERT_TRUE(pristine::restore().ok);
  // Checks the middle state first. If the write-back had changed nothing, the values at the end
  // would be right without any restore.
  ASSERT_EQ(control().peek(preg::hklm, priority, "Win32PrioritySeparation"), preg::dword_value(2));
  ASSERT_EQ(control().peek(preg::hklm, sysmain, "Start"), preg::dword_value(2));

  const RestoreResult r = run(RunOptions{});
  const Json* value = row(r, "journal:pristine:win32_priority_separation");
  // The service entry carries an extra svc: before its id, which keeps service changes apart from
  // plain registry values in the same journal.
  const Json* service = row(r, "journal:pristine:svc:svc_sysmain");
  ASSERT_TRUE(value && service) << r.items.dump();
  EXPECT_EQ((*value)["group"], "Pristine baseline");
  EXPECT_EQ((*value)["label"], ts::find_entry("win32_priority_separation")->label);
  EXPECT_EQ((*service)["label"], ts::find_entry("svc_sysmain")->label);
  // Both values are back to what stood before the write-back. The baseline's stock values are not
  // the goal here, because the write-back itself is the change being undone.
  EXPECT_EQ(control().peek(preg::hklm, priority, "Win32PrioritySeparation"), preg::dword_value(38));
  EXPECT_EQ(control().peek(preg::hklm, sysmain, "Start"), preg::dword_value(4));
}

}  // namespace
}  // namespace tavrin::protect::restore_everything
