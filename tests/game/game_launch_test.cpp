// The launch sequence on the simulated PC: a watched game detected by a pass
// gets its priority, its pins and its privileged steps, the listed background
// apps are paused with a receipt each, and every step is admitted on its own:
// the sentinel mode, a missing consent or a policy change after the launch
// began leave the machine as it was, while the launch event and the
// frame-health worker still come. Anti-cheat, protected and excluded targets
// are left alone, and an uncertain pause keeps its receipt.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/changegate.h"
#include "core/mode_manager.h"
#include "game/game_mode.h"
#include "game/launch_smoothness.h"
#include "process/process_control.h"
#include "support/exclusion_files.h"
#include "support/game_session.h"
#include "tavrin/platform/sim/processes_control.h"
#include "tavrin/platform/sim/timer_control.h"

namespace tavrin::game::game_mode {
namespace {

namespace sim = platform::sim;
namespace gate = core::changegate;
using Strings = std::vector<std::string>;

constexpr std::uint32_t kNormal = 0x20, kHigh = 0x80;
// The updaters of the "updaters-running" machine.
constexpr std::uint32_t kJusched = 7304, kAcroTray = 7340, kAcroTrayChild = 7344, kITunesHelper = 7352;

class GameLaunchTest : public testing::GameSessionTest {
 protected:
  std::string profile() const override { return "updaters-running"; }
  // Launches cs2.exe by one detection pass; answers its pid.
  std::uint32_t launch_cs2() {
    const std::uint32_t pid = spawn("cs2.exe", "C:\\Games\\cs2");
    engine().detection_pass();
    return pid;
  }
  std::uint32_t suspended(std::uint32_t pid) { return state(pid)->suspend_count; }
};

TEST_F(GameLaunchTest, AnAllowedLaunchAppliesEveryStepAfterTheLaunchEvent) {
  testing::LogCapture log;
  GameModeEngine& e = engine();
  std::optional<std::string> session_at_launch;
  std::uint32_t priority_at_launch = 0, paused_at_launch = 0;
  std::uint32_t game = 0;
  e.on_game_event([&](std::string_view kind, const Json&) {
    if (kind != "launch") return;
    session_at_launch = e.session_id();
    priority_at_launch = state(game)->priority;
    paused_at_launch = suspended(kJusched) + suspended(kAcroTray);
  });
  game = spawn("cs2.exe", "C:\\Games\\cs2");
  e.detection_pass();

  // The launch event saw the session and no change yet.
  ASSERT_TRUE(session_at_launch.has_value());
  EXPECT_EQ(session_at_launch, e.session_id());
  EXPECT_EQ(priority_at_launch, kNormal);
  EXPECT_EQ(paused_at_launch, 0u);

  EXPECT_EQ(state(game)->priority, kHigh);
  for (const std::uint32_t pid : {kJusched, kAcroTray, kAcroTrayChild, kITunesHelper})
    EXPECT_EQ(suspended(pid), 1u) << pid;
  const std::vector<Json> receipts = e.suspended_receipts();
  ASSERT_EQ(receipts.size(), 4u);
  for (const Json& r : receipts) {
    EXPECT_EQ(r["owner"], "game_mode");
    EXPECT_EQ(r["phase"], "applied");
    EXPECT_EQ(r["session_id"], Json(*e.session_id()));
    EXPECT_TRUE(r["create_time"].is_number_float());
    EXPECT_TRUE(r["paused_at"].is_number());
  }
  // Two processes of one app: a receipt each.
  EXPECT_NE(receipts[1]["operation_id"], receipts[2]["operation_id"]);
  EXPECT_TRUE(e.suspend_started_at().has_value());
  for (const char* line :
       {"Suspended: jusched.exe (PID 7304)", "Suspended: AcroTray.exe (PID 7340)",
        "Suspended: AcroTray.exe (PID 7344)", "Suspended 4 background apps (dead-man record: written)",
        "Game: Counter-Strike 2 (cs2.exe) \u2014 anti-cheat: none detected (kernel=False) \u2192 process "
        "tweaks "
        "allowed"})
    EXPECT_TRUE(logged(log, line)) << line;

  const Json privileged = e.privileged_results();
  EXPECT_TRUE(privileged["steps"].contains("mmcss"));
  EXPECT_TRUE(privileged["steps"].contains("timer_resolution_global"));
  EXPECT_EQ(privileged["steps"]["mmcss"]["ok"], true) << privileged.dump();
  EXPECT_EQ(privileged["steps"]["mmcss"]["step"], "mmcss");
  EXPECT_TRUE(privileged["steps"]["timer_resolution_global"]["at"].is_number());
  EXPECT_EQ(sim::timer_request(sim().root()), std::optional<std::uint32_t>(kGameTimerRequest));
  EXPECT_TRUE(launch_smoothness::is_active());

  const Json health = e.frame_health();
  EXPECT_EQ(health["active"], true);
  EXPECT_EQ(health["game"], "cs2.exe");
  EXPECT_EQ(health["capture_policy"]["allowed"], true) << health.dump();
  EXPECT_TRUE(e.frame_health_alive());
  EXPECT_TRUE(e.probe_allowed());
  EXPECT_EQ(e.mode_allowed_at_launch(), std::optional<bool>(true));
}

TEST_F(GameLaunchTest, ASuppressedLaunchChangesNothingButStillAnnouncesAndObserves) {
  struct Case {
    const char* name;
    bool sentinel;
    bool consent;
    const char* line;
  };
  for (const Case& c :
       {Case{"the sentinel mode", true, true, "mode gate: automatic optimizations suppressed (sentinel)"},
        Case{"no launch consent", false, false,
             "mode gate: automatic optimizations suppressed (active; launch changes not allowed by the "
             "player)"}}) {
    SCOPED_TRACE(c.name);
    consent = c.consent;
    if (c.sentinel) {
      ASSERT_TRUE(core::mode_manager::set_mode("sentinel").saved);
    }
    testing::LogCapture log;
    GameModeEngine e(services());
    e.watch_without_thread_for_testing();
    Strings events;
    e.on_game_event([&](std::string_view kind, const Json&) { events.emplace_back(kind); });
    const std::uint32_t game = spawn("cs2.exe", "C:\\Games\\cs2");
    e.detection_pass();
    EXPECT_EQ(events, Strings{"launch"});
    EXPECT_EQ(state(game)->priority, kNormal);
    EXPECT_EQ(suspended(kJusched), 0u);
    EXPECT_EQ(e.held_suspended(), 0u);
    EXPECT_TRUE(e.privileged_results()["steps"].empty());
    EXPECT_EQ(sim::timer_request(sim().root()), std::nullopt);
    EXPECT_FALSE(launch_smoothness::is_active());
    EXPECT_FALSE(e.probe_allowed());
    EXPECT_TRUE(logged(log, c.line));
    EXPECT_EQ(e.frame_health()["capture_policy"]["allowed"], true);
    EXPECT_TRUE(e.frame_health_alive());
    (void)e.stop_watching();
    sim::end_process(sim().root(), game);
    if (c.sentinel) {
      ASSERT_TRUE(core::mode_manager::set_mode("active").saved);
    }
  }
}

TEST_F(GameLaunchTest, APolicyChangeAfterTheLaunchBeganCancelsEveryLaterStep) {
  GameModeEngine& e = engine();
  // The launch event comes after the generation was read: a switch flipped
  // there is a policy change the rest of the launch must honour.
  e.on_game_event([&](std::string_view kind, const Json&) {
    if (kind == "launch") (void)e.set_probalance(true, false);
  });
  const std::uint32_t game = launch_cs2();
  EXPECT_EQ(state(game)->priority, kNormal);
  EXPECT_EQ(e.held_suspended(), 0u);
  EXPECT_EQ(sim::timer_request(sim().root()), std::nullopt);
  EXPECT_FALSE(launch_smoothness::is_active());
  const Json steps = e.privileged_results()["steps"];
  for (const char* step : {"mmcss", "timer_resolution_global"}) {
    EXPECT_EQ(steps[step]["state"], "unknown") << step;
    EXPECT_EQ(steps[step]["tag"], "[UNKNOWN]");
    EXPECT_EQ(steps[step]["ok"], false);
    EXPECT_EQ(steps[step]["reason"],
              "the step returned nothing, not a result \u2014 nothing can be claimed about it");
  }
}

TEST_F(GameLaunchTest, AProtectedOrUnknownGameIsLeftUntouchedWhileTheRestApplies) {
  struct Case {
    const char* game;
    const char* folder;
    const char* line;
  };
  for (const Case& c : {Case{"RainbowSix.exe", "C:\\Games\\Siege",
                             "Hard block active \u2014 game process left untouched (BattlEye)"},
                        Case{"mygame.exe", "C:\\Games\\Mine",
                             "Hard block active \u2014 game process left untouched (none detected)"}}) {
    SCOPED_TRACE(c.game);
    testing::LogCapture log;
    GameModeEngine& e = engine();
    ASSERT_TRUE(e.add_game(c.game));
    ASSERT_TRUE(e.set_pin_affinity(true, false));
    const std::uint32_t game = spawn(c.game, c.folder);
    const std::uint64_t affinity = state(game)->affinity;
    e.detection_pass();
    EXPECT_EQ(state(game)->priority, kNormal);
    EXPECT_EQ(state(game)->affinity, affinity);
    EXPECT_TRUE(logged(log, c.line));
    EXPECT_EQ(suspended(kJusched), 1u);
    EXPECT_EQ(e.privileged_results()["steps"]["mmcss"]["ok"], true);
    EXPECT_EQ(sim::timer_request(sim().root()), std::optional<std::uint32_t>(kGameTimerRequest));
    EXPECT_TRUE(launch_smoothness::is_active());
    sim::end_process(sim().root(), game);
    e.detection_pass();
    EXPECT_FALSE(e.is_game_active());
  }
}

// A title the catalogue does not know is called by its executable's product
// name, in its profile and its launch event; without one it stays "Game".
class UnknownTitleLaunch : public testing::GameSessionTest {
 protected:
  std::string profile() const override { return "gaming-session"; }
};

TEST_F(UnknownTitleLaunch, TakesTheProductNameOfItsExecutable) {
  GameModeEngine& e = engine();
  std::vector<Json> launches;
  e.on_game_event([&](std::string_view kind, const Json& data) {
    if (kind == "launch") launches.push_back(data);
  });
  ASSERT_TRUE(e.add_game("SkylineRally.exe"));
  e.detection_pass();
  ASSERT_TRUE(e.is_game_active());
  EXPECT_EQ(e.active_profile()["label"], "Skyline Rally");
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0], "Skyline Rally");
  // Both games of this machine end (Apex Legends would follow otherwise).
  sim::end_process(sim().root(), 8344);
  sim::end_process(sim().root(), 8120);
  e.detection_pass();
  ASSERT_FALSE(e.is_game_active());

  ASSERT_TRUE(e.add_game("mygame.exe"));
  spawn("mygame.exe", "C:\\Games\\Mine");
  e.detection_pass();
  ASSERT_TRUE(e.is_game_active());
  EXPECT_EQ(e.active_profile()["label"], "Game");
}

TEST_F(GameLaunchTest, AnExclusionRuleOnTheGameBlocksItsProcessTweaks) {
  testing::put_exclusion_rules(Json{{"cs2.exe", testing::stored_exclusion_rule("cs2.exe", true)}});
  process::process_control::invalidate_protection_cache();
  testing::LogCapture log;
  const std::uint32_t game = launch_cs2();
  EXPECT_EQ(state(game)->priority, kNormal);
  const Json profile = engine().active_profile();
  EXPECT_EQ(profile["touch_process"], false);
  EXPECT_EQ(profile["excluded"]["reason"], "user_protected");
  EXPECT_TRUE(logged(log, "Process tweaks BLOCKED by exclusion policy for cs2.exe (user_protected)"));
  EXPECT_EQ(suspended(kJusched), 1u);
}

TEST_F(GameLaunchTest, OnlyListedAppsThatMayBePausedArePaused) {
  const std::uint32_t anticheat = spawn("EasyAntiCheat.exe");
  const std::uint32_t capture = spawn("obs64.exe");
  const std::uint32_t excluded = spawn("Updater.exe");
  testing::put_exclusion_rules(Json{{"updater.exe", testing::stored_exclusion_rule("Updater.exe", true)}});
  process::process_control::invalidate_protection_cache();
  GameModeEngine& e = engine();
  e.set_raw_suspend_list_for_testing(
      {"jusched.exe", "EasyAntiCheat.exe", "obs64.exe", "explorer.exe", "Updater.exe", "cs2.exe"});
  testing::LogCapture log;
  const std::uint32_t game = launch_cs2();
  EXPECT_EQ(suspended(kJusched), 1u);
  for (const std::uint32_t pid : {anticheat, capture, excluded, game, 4520u})
    EXPECT_EQ(suspended(pid), 0u) << pid;
  EXPECT_EQ(suspended(kAcroTray), 0u);  // not on this list
  EXPECT_TRUE(logged(log, "Suspend SKIPPED -- anti-cheat process: EasyAntiCheat.exe (PID " +
                              std::to_string(anticheat) + ")"));
  EXPECT_TRUE(logged(log, "Suspend SKIPPED -- excluded/protected: Updater.exe (PID " +
                              std::to_string(excluded) + ", user_protected)"));
  EXPECT_TRUE(logged(log, "Suspended 1 background apps (dead-man record: written)"));

  // A pid already owned answers for that process only: with another creation
  // time it is refused, with its own the pause stands.
  const Json owned = e.suspended_receipts().front();
  Json other{{"pid", owned["pid"]},
             {"name", "jusched.exe"},
             {"create_time", owned["create_time"].get<double>() + 1}};
  EXPECT_FALSE(e.probe_set_suspended(other, true));
  Json same = other;
  same["create_time"] = owned["create_time"];
  EXPECT_TRUE(e.probe_set_suspended(same, true));
  EXPECT_EQ(e.held_suspended(), 1u);
}

TEST_F(GameLaunchTest, AnUncertainPauseKeepsItsReceiptForTheExit) {
  sim::SimProcessFaults faults;
  faults.fail_after_change = true;
  ASSERT_TRUE(sim::set_process_faults(sim().root(), kJusched, faults));
  GameModeEngine& e = engine();
  launch_cs2();
  EXPECT_EQ(suspended(kJusched), 1u);
  bool kept = false;
  for (const Json& r : e.suspended_receipts())
    if (r["pid"] == kJusched) kept = r["phase"] != "applied";
  EXPECT_TRUE(kept);
  ASSERT_TRUE(sim::set_process_faults(sim().root(), kJusched, {}));
  // The exit resumes the others; the one in doubt waits for a confirmed
  // recovery and its receipt stays.
  EXPECT_EQ(e.stop_watching().ok, true);
  EXPECT_EQ(suspended(kAcroTray), 0u);
  ASSERT_EQ(e.held_suspended(), 1u);
  EXPECT_EQ(e.suspended_receipts().front()["pid"], kJusched);
  EXPECT_FALSE(e.resume_suspended_apps());
}

class X3dLaunchTest : public GameLaunchTest {
 protected:
  std::uint64_t launch_pinned() {
    GameModeEngine& e = engine();
    EXPECT_TRUE(e.set_pin_affinity(true, false));
    const std::uint32_t game = launch_cs2();
    return state(game)->affinity;
  }
};

class DualCcdLaunch : public X3dLaunchTest {
 protected:
  std::string profile() const override { return "dual-ccd-x3d"; }
};

TEST_F(DualCcdLaunch, OnANonHybridPartOnlyTheVcacheSteeringPins) {
  // cs2's "pcores" policy resolves to nothing here; the V-cache cores are the
  // first complex (logical processors 0 to 15).
  EXPECT_EQ(launch_pinned(), 0xFFFFull);
}

class HybridX3dLaunch : public X3dLaunchTest {
 protected:
  std::string profile() const override { return "hybrid-x3d"; }
};

TEST_F(HybridX3dLaunch, WithBothPinsTheVcacheOneRunsSecondAndTheExitUndoesBoth) {
  // The performance cores are the second complex (16 to 31), the V-cache
  // cores the first: the later pin wins.
  EXPECT_EQ(launch_pinned(), 0xFFFFull);
  const std::uint32_t game = *engine().active_game_pid();
  EXPECT_EQ(engine().stop_watching().ok, true);
  EXPECT_EQ(state(game)->affinity, 0xFFFFFFFFull);
  EXPECT_EQ(state(game)->priority, kNormal);
}

}  // namespace
}  // namespace tavrin::game::game_mode
