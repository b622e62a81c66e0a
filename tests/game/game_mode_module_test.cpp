// The game mode engine as the optimization module "gamemode" on the
// simulated PC: the status record, apply with its choices and their save
// notes, restore ending a running game, the built-in profile list, the live
// anti-cheat scan, the two elevation reports and the manual trigger of the
// launch profile on the program's own process.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/log_capture.h"
#include "core/paths.h"
#include "core/requirement.h"
#include "core/safe_write.h"
#include "core/text.h"
#include "game/game_mode.h"
#include "observe/cpu_topology.h"
#include "observe/game_catalog.h"
#include "process/process_control.h"
#include "support/game_mode_fixture.h"
#include "support/game_session.h"
#include "support/sim_files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/processes_control.h"
#include "tavrin/platform/sim/session_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::game::game_mode {
namespace {

namespace sim = platform::sim;
namespace rq = core::requirement;
using ModuleStrings = std::vector<std::string>;

// Clears the two pieces of state that live outside an engine, the audit hook and the remembered
// CPU topology, so that no test sees what another left.
class GameModeModuleTest : public testing::GameModeSimTest {
 protected:
  void SetUp() override {
    GameModeSimTest::SetUp();
    observe::cpu_topology::reset_for_testing();
  }
  void TearDown() override {
    core::safe_write::set_audit_hook({});
    observe::cpu_topology::reset_for_testing();
    GameModeSimTest::TearDown();
  }
  // Every save of a preference file fails from now on.
  static void unwritable_settings() {
    core::safe_write::set_audit_hook([](std::string_view event, const std::vector<std::string>&) {
      if (event == core::safe_write::audit_event::replace) throw std::runtime_error("disk full");
    });
  }
  // The elevation is changed on the simulated root first and then the simulation is reopened,
  // before the test builds its engine. A failed ASSERT in here leaves only this helper; the
  // calling test goes on.
  void unelevated() {
    ASSERT_TRUE(sim::set_elevated(sim().root(), false));
    sim().reopen();
  }
};

// Returns the keys as a sequence, so comparing it checks the order as well as the presence of each
// key.
ModuleStrings module_keys_of(const Json& object) {
  ModuleStrings out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

TEST_F(GameModeModuleTest, StatusAnswersTheRecordInOrderWithTheLastProfileWhileNoGameRuns) {
  GameModeEngine e;
  EXPECT_EQ(e.name(), "Game Mode Engine");
  EXPECT_EQ(e.description(), "Auto-applies performance profile on game launch, reverts on exit");
  EXPECT_EQ(e.icon(), "");
  Json s = e.status();
  // An exact comparison: a key that is added, dropped or moved in the record fails here and has to
  // be changed in this list too.
  EXPECT_EQ(module_keys_of(s), (ModuleStrings{"watching",
                                              "active_game_pid",
                                              "suspended_count",
                                              "suspend_enabled",
                                              "trim_on_launch",
                                              "auto_optimize",
                                              "auto_optimize_available",
                                              "auto_optimize_reason",
                                              "controlled_probe_available",
                                              "controlled_probe_reason",
                                              "auto_detect",
                                              "learned_games",
                                              "game_list",
                                              "suspend_list",
                                              "suspend_categories",
                                              "suspend_categories_enabled",
                                              "active_profile",
                                              "pin_affinity",
                                              "probalance",
                                              "smoothness",
                                              "probalance_active",
                                              "frame_health",
                                              "capture_policy",
                                              "situational_enabled",
                                              "situational_runtime",
                                              "situational_applied",
                                              "probe",
                                              "cpu_topology"}));
  EXPECT_EQ(s["watching"], false);
  EXPECT_TRUE(s["active_game_pid"].is_null());
  EXPECT_EQ(s["suspended_count"], 0);
  EXPECT_EQ(s["auto_optimize"], false);
  EXPECT_EQ(s["auto_optimize_available"], false);
  EXPECT_EQ(s["auto_optimize_reason"], "legacy_automation_retired");
  EXPECT_EQ(s["controlled_probe_available"], false);
  EXPECT_EQ(s["controlled_probe_reason"], "controlled_session_grant_required");
  EXPECT_TRUE(s["active_profile"].is_null());  // before the first launch
  EXPECT_TRUE(s["probe"].is_null());
  EXPECT_EQ(s["situational_enabled"], false);  // no situation engine attached
  EXPECT_EQ(s["game_list"].size(), observe::GAME_SIGNATURES.size());
  // Only the enabled keys are in this field. "suspend_categories" next to it describes the whole
  // catalog, enabled or not.
  EXPECT_EQ(s["suspend_categories_enabled"], Json::array({"updaters"}));
  // The whole catalog of pause categories, in catalog order.
  ModuleStrings catalog;
  for (const rq::SuspendCategory& c : rq::SUSPEND_CATEGORIES) catalog.emplace_back(c.key);
  EXPECT_EQ(module_keys_of(s["suspend_categories"]), catalog);
  EXPECT_EQ(module_keys_of(s["suspend_categories"]["cloud_sync"]),
            (ModuleStrings{"default", "label", "why", "apps"}));
  EXPECT_EQ(s["suspend_categories"]["media"]["apps"][0], "Spotify.exe");
  EXPECT_EQ(module_keys_of(s["cpu_topology"]),
            (ModuleStrings{"hybrid", "pcore_count", "logical", "pinning_useful"}));
  // Pinning is reported as useful exactly when the processor is hybrid, whichever the simulated
  // one is.
  EXPECT_EQ(s["cpu_topology"]["pinning_useful"], s["cpu_topology"]["hybrid"]);

  // The situation engine's opt-in shows once one is attached.
  struct OptedIn : SituationLearner {
    bool enabled() const override { return true; }
  };
  // The same engine is asked again, so the flag is read from the attached learner at the time of
  // the call and not fixed at construction.
  e.attach_situational(std::make_shared<OptedIn>());
  EXPECT_EQ(e.status()["situational_enabled"], true);

  // A game has come and gone: its profile stays, its pid does not.
  const Json profile{{"label", "Counter-Strike 2"}, {"bias", "cpu"}};
  // The three empty values leave the session without a game, and only the profile is filled in.
  // That is the state after an exit, and it keeps the last profile apart from the running game.
  e.set_session_for_testing(std::nullopt, std::nullopt, std::nullopt, profile);
  s = e.status();
  EXPECT_TRUE(s["active_game_pid"].is_null());
  EXPECT_EQ(s["active_profile"], profile);
  EXPECT_EQ(s["watching"], true);
}

TEST_F(GameModeModuleTest, AnUnreadableTopologyGivesOnlyTheTwoFalseFlags) {
  // A topology read that failed counts no logical processor.
  EXPECT_EQ(GameModeEngine::affinity_summary(observe::cpu_topology::CpuTopology{}),
            (Json{{"hybrid", false}, {"pinning_useful", false}}));
  // pcore_count is the number of listed indices, 4 for {0, 2, 4, 6}, and not the highest index.
  // The logical count of 12 is passed through.
  observe::cpu_topology::CpuTopology hybrid;
  hybrid.hybrid = true;
  hybrid.logical = 12;
  hybrid.pcore_indices = {0, 2, 4, 6};
  EXPECT_EQ(GameModeEngine::affinity_summary(hybrid),
            (Json{{"hybrid", true}, {"pcore_count", 4}, {"logical", 12}, {"pinning_useful", true}}));
}

TEST_F(GameModeModuleTest, ApplyTakesOnlyRealChoicesThenWatchesAndRestoreStops) {
  GameModeEngine e;
  // A single entry that differs from the default list lets the check below tell "left alone" from
  // "reset to the default".
  e.set_raw_suspend_list_for_testing({"jusched.exe"});
  core::StepReport r =
      e.apply(Json{{"suspend_enabled", "false"},
                   {"trim_on_launch", 0},
                   {"custom_games", Json::array({"mygame.exe", "svchost.exe", 3, "C:\\x\\y.exe"})},
                   {"custom_suspend_list", Json::array()}});
  // The choices of the wrong type do not fail the call. The text "false" and the number 0 are no
  // booleans, so both switches stay on, and the watcher starts regardless.
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message, "Game mode watcher started");
  EXPECT_EQ(r.outcome, core::Outcome::applied);
  EXPECT_TRUE(e.suspend_enabled());
  EXPECT_TRUE(e.trim_on_launch());
  EXPECT_EQ(e.suspend_list(), ModuleStrings{"jusched.exe"});  // an empty list replaces nothing
  const ModuleStrings watched = e.game_exe_list();
  EXPECT_EQ(watched.back(), "mygame.exe");
  // Of the four custom games only "mygame.exe" is added: the system process, the number and the
  // path are refused one by one without spoiling the rest.
  EXPECT_EQ(watched.size(), observe::GAME_SIGNATURES.size() + 1);

  // A second apply while the watcher runs is a success with its own message, so callers need not
  // ask first.
  r = e.apply(Json::object());
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message, "Already watching");

  r = e.restore(nullptr);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message, "Game mode watcher stopped");
  EXPECT_FALSE(e.watching());

  // The suspend list given goes through the suspend filter.
  r = e.apply(
      Json{{"custom_suspend_list", Json::array({"OneDrive.exe", "explorer.exe", "EasyAntiCheat.exe"})}});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(e.suspend_list(), ModuleStrings{"OneDrive.exe"});
  // Each apply that started a watcher is paired with a restore, so the watcher is stopped before
  // its engine goes out of scope.
  EXPECT_TRUE(e.restore(nullptr).ok);
}

TEST_F(GameModeModuleTest, ChoicesThatCannotBeSavedStillWatchAndSaySo) {
  GameModeEngine e;
  // Installed after the engine is built, so only the saves made by apply meet the failing hook.
  unwritable_settings();
  core::StepReport r = e.apply(Json{{"suspend_enabled", false}});
  EXPECT_TRUE(r.ok);
  // The watcher runs, so the report stays ok, and the failed save shows only as a note added to
  // the message. A caller that looks at ok alone will miss it.
  EXPECT_EQ(r.message, std::string("Game mode watcher started") + kSuspendChoiceUnsaved);
  EXPECT_FALSE(e.suspend_enabled());  // it holds for this run
  EXPECT_TRUE(e.restore(nullptr).ok);

  r = e.apply(Json{{"suspend_enabled", true}, {"trim_on_launch", true}});
  EXPECT_TRUE(r.ok);
  // The notes follow in a fixed order: the suspend note, then the memory note with its reason. The
  // two switches part ways on the same failure: the suspend choice holds for the run, while the
  // memory switch goes off although it was asked to be on.
  EXPECT_EQ(r.message, std::string("Game mode watcher started") + kSuspendChoiceUnsaved +
                           kMemoryChoiceDisabled + kMemorySwitchNotSaved);
  EXPECT_FALSE(e.trim_on_launch());
  EXPECT_TRUE(e.restore(nullptr).ok);
}

TEST_F(GameModeModuleTest, RestoreEndsARunningGameAsAManualStop) {
  GameModeEngine e;
  ModuleStrings heard;
  e.on_game_event([&](std::string_view kind, const Json& data) {
    // Some events may carry data that is no text, and get would throw on those, so the data is
    // added only when it is one.
    heard.push_back(std::string(kind) + (data.is_string() ? ":" + data.get<std::string>() : ""));
  });
  // Sets up a running game without a launch, so that restore has a session to end. No watcher was
  // started, yet the answer is the usual "stopped" message.
  e.set_session_for_testing(4242, "cs2.exe", "session-1");
  const core::StepReport r = e.restore(nullptr);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message, "Game mode watcher stopped");
  // An ASSERT, because front() on an empty vector is undefined behaviour.
  ASSERT_FALSE(heard.empty());
  EXPECT_EQ(heard.front(), "exit:Manual stop");
  EXPECT_FALSE(e.is_game_active());
}

TEST_F(GameModeModuleTest, ProfilesAreSortedByLabelWithTheExecutableFirst) {
  GameModeEngine e;
  const Json profiles = e.list_profiles();
  ASSERT_EQ(profiles.size(), observe::GAME_PROFILES.size());
  std::set<std::string> exes;
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    const Json& p = profiles[i];
    // The key order is part of the answer: "exe" leads each record, before the profile's own
    // fields.
    EXPECT_EQ(p.begin().key(), "exe");
    const std::string exe = p["exe"];
    EXPECT_EQ(exe, core::text::lower(exe));
    // Looking the executable up again ties each row to its own profile, so labels mixed up by the
    // sort would show.
    EXPECT_EQ(p["label"], observe::get_game_profile(exe).label);
    exes.insert(exe);
    if (i > 0) {
      // Equal labels are allowed, because two executables can belong to one title.
      EXPECT_LE(profiles[i - 1]["label"].get<std::string>(), p["label"].get<std::string>());
    }
  }
  // The set drops repeats, so equal sizes mean that no executable is listed twice.
  EXPECT_EQ(exes.size(), profiles.size());
  // Two executables of one title stand next to each other.
  bool pair = false;
  for (std::size_t i = 1; i < profiles.size(); ++i)
    pair = pair || profiles[i]["label"] == profiles[i - 1]["label"];
  EXPECT_TRUE(pair);
}

TEST_F(GameModeModuleTest, TheLiveScanLooksOnlyAtTheWatchedNames) {
  GameModeEngine e;
  sim::SimProcess game;
  // The process is already running before its name is watched. The first scan must pass it over
  // and the second must report it, so add_game is the only difference between the two.
  game.name = "mygame.exe";
  game.image_path = "C:\\Games\\My\\mygame.exe";
  const std::uint32_t pid = sim::add_process(sim().root(), game);
  Json scan = e.live_anticheat_scan();
  EXPECT_EQ(scan["ok"], true);
  EXPECT_EQ(scan["status"], "complete");
  for (const Json& r : scan["running"]) EXPECT_NE(r["pid"], pid);
  ASSERT_TRUE(e.add_game("mygame.exe"));
  scan = e.live_anticheat_scan();
  bool seen = false;
  // Looks through all rows, since the scan may list other processes and promises no position for
  // this one. Pid and name have to match in the same row.
  for (const Json& r : scan["running"]) seen = seen || (r["pid"] == pid && r["game"] == "mygame.exe");
  EXPECT_TRUE(seen) << scan.dump();
}

TEST_F(GameModeModuleTest, TheElevationReportCountsEveryRowAsAdministrator) {
  GameModeEngine e;
  const Json report = e.elevation_report();
  const Json& rows = report["tweaks"];
  ASSERT_EQ(rows.size(), 12u);
  for (const Json& row : rows) {
    for (const char* key : {"id", "label", "module", "requirement", "reason", "evidence", "target", "tag",
                            "ui_enabled", "ui_note"})
      EXPECT_TRUE(row.contains(key)) << row["id"] << " " << key;
    // Whether the interface enables a row follows from the requirement alone; "unknown" and
    // "unavailable" disable it just as "needs_admin" does.
    EXPECT_EQ(row["ui_enabled"], row["requirement"] == "can_run");
  }
  // The fixed positions follow from the groups: 5 registry rows at 0 to 4, 4 rows without
  // privileges at 5 to 8, 2 boot configuration rows at 9 and 10, and "ryzenadj" at 11. A row added
  // to an earlier group shifts all later indices.
  EXPECT_EQ(rows[0]["id"], "mmcss_game_profile");
  EXPECT_EQ(rows[0]["requirement"], "can_run");
  EXPECT_EQ(rows[0]["tag"], "[OK]");
  EXPECT_EQ(rows[0]["ui_note"], "");
  EXPECT_EQ(rows[0]["target"], "HKLM\\" + std::string(rq::MMCSS_BASE));
  EXPECT_EQ(rows[0]["evidence"], "opened HKLM\\" + std::string(rq::MMCSS_BASE) + " for write access");
  EXPECT_EQ(rows[5]["id"], "timer_resolution_process");
  EXPECT_EQ(rows[5]["evidence"], "needs no privilege by design");
  // The row needs no privilege and names no object to open, so the target is null and not an empty
  // text.
  EXPECT_TRUE(rows[5]["target"].is_null());
  EXPECT_EQ(rows[9]["id"], "disable_dynamic_tick");
  EXPECT_EQ(rows[9]["requirement"], "can_run");
  EXPECT_EQ(rows[9]["evidence"], "process token: elevated");
  EXPECT_EQ(rows[9]["note"], "takes effect after a reboot");
  EXPECT_EQ(rows[11]["id"], "ryzenadj");
  EXPECT_EQ(rows[11]["module"], "cpu");

  int total = 0;
  for (const char* state : {"can_run", "needs_admin", "unavailable", "unknown"}) {
    // All four states must be there even when their count is 0, and together they must account for
    // all 12 rows.
    ASSERT_TRUE(report["counts"].contains(state)) << state;
    total += report["counts"][state].get<int>();
  }
  EXPECT_EQ(total, 12);
  EXPECT_EQ(module_keys_of(report["counts"]).front(), "can_run");
  // Only the 0 for administrator is fixed, since this process is elevated. The other numbers are
  // taken from the report's own counts, so the check is about sentence and counts agreeing.
  EXPECT_EQ(report["summary"], std::to_string(report["counts"]["can_run"].get<int>()) +
                                   " of 12 tweaks can run as this process; 0 need administrator, " +
                                   std::to_string(report["counts"]["unavailable"].get<int>()) +
                                   " are unavailable on this machine, " +
                                   std::to_string(report["counts"]["unknown"].get<int>()) +
                                   " could not be determined");
  EXPECT_EQ(report["hint"], "");
  EXPECT_EQ(report["process"]["summary"], "running as administrator");
  EXPECT_TRUE(report["elevated_autostart"].is_object());
  // Passing false leaves one row out, 11 in place of 12.
  EXPECT_EQ(e.elevation_report(false)["tweaks"].size(), 11u);
}

TEST_F(GameModeModuleTest, AsAStandardUserTheMachineRowsNeedAdministrator) {
  unelevated();
  GameModeEngine e;
  const Json report = e.elevation_report(false);
  const Json& rows = report["tweaks"];
  ASSERT_EQ(rows.size(), 11u);
  // The first five rows stand in the order of REGISTRY_SURFACE, so one index serves both.
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(rows[i]["requirement"], "needs_admin") << rows[i]["id"];
    EXPECT_EQ(rows[i]["tag"], "[NEEDS ADMIN]");
    EXPECT_EQ(rows[i]["ui_note"], rq::NEEDS_ADMIN_HINT);
    // The reason opens with the row's own explanation and then a full stop; what Windows answered
    // comes after it. Only the opening is compared here, and the row below is checked in full.
    EXPECT_EQ(rows[i]["reason"].get<std::string>().rfind(std::string(REGISTRY_SURFACE[i].why) + ". ", 0), 0u)
        << rows[i]["reason"];
  }
  // WinError 5 is the Windows code for access denied, so the row rests on a real attempt to open
  // the key and not on the token alone.
  EXPECT_EQ(rows[2]["reason"], std::string(REGISTRY_SURFACE[2].why) +
                                   ". Windows denied write access to HKLM\\" +
                                   std::string(REGISTRY_SURFACE[2].key) + " (WinError 5)");
  EXPECT_EQ(rows[9]["requirement"], "needs_admin");
  EXPECT_EQ(rows[9]["reason"],
            "the boot configuration store requires administrator rights; this process is not elevated");
  EXPECT_EQ(rows[9]["evidence"], "process token: not elevated");
  // The 5 registry rows and the 2 boot configuration rows make 7 that need administrator, and the
  // 4 rows without privileges still run: 4 + 7 = 11.
  EXPECT_EQ(report["counts"], (Json{{"can_run", 4}, {"needs_admin", 7}, {"unavailable", 0}, {"unknown", 0}}));
  EXPECT_EQ(report["needs_admin_ids"].size(), 7u);
  EXPECT_EQ(
      report["summary"],
      "4 of 11 tweaks can run as this process; 7 need administrator, 0 are unavailable on this machine, 0 "
      "could not be determined");
  EXPECT_EQ(report["hint"], rq::NEEDS_ADMIN_HINT);
  EXPECT_EQ(report["elevated"], false);
}

TEST_F(GameModeModuleTest, TheAutostartRequirementsReadTheInstallFolderAndChangeNothing) {
  // Installed under Program Files: administrators only.
  testing::mkdirs("C:\\Program Files\\Tavrin");
  testing::put("C:\\Program Files\\Tavrin\\tavrin.exe", "MZ");
  // The install folder is taken from the path of the running module, so renaming the module is
  // enough to move the installation in this test.
  sim::set_module_file_name(sim().root(), "C:\\Program Files\\Tavrin\\tavrin.exe");
  Json r = GameModeEngine::elevated_autostart_requirements();
  EXPECT_EQ(r["install_dir"], "C:\\Program Files\\Tavrin");
  EXPECT_EQ(r["install_dir_admin_controlled"], true);
  // The detail explains why a folder is not controlled by administrators, so it is left out when
  // there is nothing to explain.
  EXPECT_FALSE(r.contains("install_dir_detail"));
  EXPECT_EQ(r["decision_owner"], "the product owner \u2014 not this module, and not the UI");
  EXPECT_EQ(r["requirements"].size(), 4u);
  // These sentences are part of the returned record, so rewording one means changing it here too.
  EXPECT_EQ(r["not_done_here"], Json::array({"no self-elevation was attempted",
                                             "no autostart entry was created, modified or removed",
                                             "the install location was not changed"}));

  // A folder made at the drive root inherits the users' right to modify.
  testing::mkdirs("C:\\Tavrin");
  testing::put("C:\\Tavrin\\tavrin.exe", "MZ");
  sim::set_module_file_name(sim().root(), "C:\\Tavrin\\tavrin.exe");
  r = GameModeEngine::elevated_autostart_requirements();
  EXPECT_EQ(r["install_dir_admin_controlled"], false);
  const std::string detail = r["install_dir_detail"];
  EXPECT_NE(detail.find("can write"), std::string::npos) << detail;
  // At most two separators means at most three entries, which keeps the text short however many
  // accounts can write to the folder.
  EXPECT_LE(std::count(detail.begin(), detail.end(), ';'), 2);
  EXPECT_TRUE(testing::exists("C:\\Tavrin\\tavrin.exe"));
}

class GameModeManualTriggerTest : public testing::GameSessionTest {};

TEST_F(GameModeManualTriggerTest, OnTheProgramsOwnProcessNothingIsChangedAndTheNextPassEndsIt) {
  testing::LogCapture log;
  // A reference to the fixture's engine, so the session started below belongs to that object and
  // not to a copy.
  GameModeEngine& e = engine();
  ModuleStrings heard;
  e.on_game_event([&](std::string_view kind, const Json& data) {
    heard.push_back(std::string(kind) + (data.is_string() ? ":" + data.get<std::string>() : ""));
  });
  const std::uint32_t own = platform::processes().current_process_id();
  // There may be no state for this pid, so the lookup is guarded here and again below, and the
  // priority is compared only if there is one.
  const std::uint32_t priority_before = state(own) ? state(own)->priority : 0;
  const core::StepReport r = e.manual_trigger();
  // Only the opening is fixed, since apply may add further notes behind it.
  EXPECT_EQ(r.message.rfind("Game profile for 'Manual' applied", 0), 0u) << r.message;
  // The manual trigger takes the program's own pid as the game, so there is a session to end
  // although no game was launched.
  EXPECT_EQ(e.active_game_pid(), own);
  if (state(own)) {
    EXPECT_EQ(state(own)->priority, priority_before);
  }
  // The launch leaves the program's own process alone: the assessment
  // blocks process tweaks on an image it cannot read, and process control
  // refuses the program's own executable whatever the assessment says.
  EXPECT_TRUE(logged(log, "Hard block active \u2014 game process left untouched (none detected)"));
  // Taken from the path of the running executable and not written out, so the check holds whatever
  // the test program is called.
  const std::string own_image = platform::winpath::filename(core::paths::exe_path());
  EXPECT_EQ(process::process_control::protection(own_image).reason,
            process::process_control::Reason::tavrin_own_process);
  ASSERT_FALSE(heard.empty());
  EXPECT_EQ(heard.front(), "launch:Game");

  // The program is no watched game: the next pass ends the session.
  e.detection_pass();
  EXPECT_FALSE(e.is_game_active());
  bool ended = false;
  // The exit is searched for among all events, because others may be heard between the launch and
  // the end. The reason differs from the "Manual stop" that restore gives.
  for (const std::string& h : heard) ended = ended || h == "exit:Game process ended";
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace tavrin::game::game_mode
