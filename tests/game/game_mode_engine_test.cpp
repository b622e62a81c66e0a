// The game mode engine on the simulated PC: its initial state, the three
// preference files, the setters as policy changes, the memory switch, the
// watched and learned games, the automatic-change gate and the helpers.
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/changegate.h"
#include "core/log_capture.h"
#include "core/mode_manager.h"
#include "core/paths.h"
#include "core/requirement.h"
#include "core/safe_delete.h"
#include "core/safe_write.h"
#include "game/game_mode.h"
#include "observe/game_catalog.h"
#include "process/memory_workflow.h"
#include "process/process_control.h"
#include "support/exclusion_files.h"
#include "support/game_mode_fixture.h"
#include "support/sim_files.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::game::game_mode {
namespace {

namespace gate = core::changegate;
using Strings = std::vector<std::string>;

// The engine reads its files when it is constructed, so these tests build a second GameModeEngine
// wherever they need a restart: what the new one reports came from disk and not from the first
// one's memory.
class GameModeEngineTest : public testing::GameModeSimTest {
 protected:
  // The audit hook belongs to safe_write and not to an engine, so it would outlive the test that
  // set it. A throwing hook left behind would make saves fail in the next test.
  void TearDown() override {
    core::safe_write::set_audit_hook({});
    GameModeSimTest::TearDown();
  }
  static std::string path(const char* name) { return platform::winpath::join(core::paths::data_dir(), name); }
  // Goes through safe_write, the module the audit hook watches, so plant files before installing a
  // hook that throws.
  static void store(const char* name, const std::string& text) {
    core::safe_write::write_text(path(name), text, "utf-8", true);
  }
  // Returns the raw text, so a test can compare key order, indentation and line ends and not just
  // the parsed values.
  static std::string stored(const char* name) {
    return core::safe_delete::read_file_within(path(name), core::paths::data_dir());
  }
  // Grants one part only, "launch_changes". A question about another part gets false even when
  // allowed is true, so a test passes only if the engine asks for exactly that name. The flag is
  // captured by value because the callback outlives this call.
  static EngineServices consenting(bool allowed = true) {
    EngineServices s;
    s.consent_allowed = [allowed](const std::string& part) { return allowed && part == "launch_changes"; };
    return s;
  }
  // Compares whole messages, so a line with a different ending or an added detail does not count.
  static bool logged(testing::LogCapture& log, const std::string& line) {
    for (const auto& m : log.messages())
      if (m == line) return true;
    return false;
  }
};

// The lookup result is dereferenced unchecked, so the key must be one the catalog holds.
Strings apps_of(std::string_view key) {
  Strings out;
  for (std::string_view app : core::requirement::suspend_category(key)->apps) out.emplace_back(app);
  return out;
}

TEST_F(GameModeEngineTest, StartsWithItsInitialValuesAndNoFiles) {
  GameModeEngine e;
  EXPECT_TRUE(e.probalance());
  EXPECT_TRUE(e.suspend_enabled());
  // The default list is the expansion of the one default category. Comparing with the catalog
  // proves the derivation, while the fixed count of 17 makes a change to that category show up
  // here.
  EXPECT_EQ(e.suspend_list(), apps_of("updaters"));
  EXPECT_EQ(e.suspend_list().size(), 17u);
  EXPECT_EQ(e.suspend_categories(), Strings{"updaters"});
  EXPECT_FALSE(e.pin_affinity());
  EXPECT_TRUE(e.smoothness_enabled());
  EXPECT_TRUE(e.trim_on_launch());
  EXPECT_FALSE(e.auto_detect());
  EXPECT_FALSE(e.stutter_react());
  Strings signatures(observe::GAME_SIGNATURES.begin(), observe::GAME_SIGNATURES.end());
  EXPECT_EQ(e.game_exe_list(), signatures);
  EXPECT_TRUE(e.learned_games().empty());
  EXPECT_FALSE(e.is_game_active());
  EXPECT_FALSE(e.detection_ready());
  // Construction writes nothing.
  EXPECT_FALSE(testing::exists(path(PREFS_FILE)));
  EXPECT_FALSE(testing::exists(path(SUSPEND_CATEGORIES_FILE)));

  // Before a finished scan the game count is null and not 0, so a reader can tell "not looked yet"
  // from "looked and found none".
  const Json facts = e.memory_preparation_context();
  EXPECT_EQ(facts["enabled"], true);
  EXPECT_EQ(facts["watching"], false);
  EXPECT_EQ(facts["detection_ready"], false);
  EXPECT_EQ(facts["scan_complete"], false);
  EXPECT_TRUE(facts["collected_at"].is_null());
  EXPECT_TRUE(facts["game_count"].is_null());
  EXPECT_EQ(facts["clock_domain"], process::memory_workflow::DOMAIN);
  EXPECT_EQ(facts["game_active"], false);
  EXPECT_EQ(facts["busy"], false);
}

TEST_F(GameModeEngineTest, PreferencesLoadOnlyRealBooleansAndSaveInOrder) {
  // The text "false" and the number 0 could both pass for off under a lenient conversion. Their
  // switches default to on, so the checks below can tell a rejected value from a converted one.
  store(PREFS_FILE, R"({"schema": 1, "probalance": "false", "pin_affinity": true, "smoothness": 0})");
  {
    GameModeEngine e;
    EXPECT_TRUE(e.probalance());  // a text is no boolean
    EXPECT_TRUE(e.pin_affinity());
    EXPECT_TRUE(e.smoothness_enabled());
    EXPECT_TRUE(e.set_suspend_enabled(false));
  }
  // One setter call rewrites the whole record: pin_affinity comes from the file, suspend_enabled
  // from the setter, and the two rejected values are replaced by their defaults. The auto-detect
  // and stutter switches are not part of the file.
  EXPECT_EQ(stored(PREFS_FILE),
            "{\n  \"schema\": 1,\n  \"probalance\": true,\n  \"suspend_enabled\": false,\n"
            "  \"pin_affinity\": true,\n  \"smoothness\": true,\n  \"trim_on_launch\": true\n}");
  // A byte-order mark and CR LF line ends, as an editor leaves them.
  store(PREFS_FILE, "\xEF\xBB\xBF{\r\n  \"trim_on_launch\": false\r\n}\r\n");
  // The default is true, so false can only come from the file having been parsed in spite of the
  // mark and the line ends.
  EXPECT_FALSE(GameModeEngine().trim_on_launch());

  struct Damaged {
    std::string text;
    bool logs;
  };
  // The third text is valid JSON, but its padding alone is MAX_PREFS_BYTES long, so the file as a
  // whole is over the limit. In the second the last duplicate is false, the same as the default,
  // so there only the log line proves that the file was refused.
  const Damaged damaged[] = {
      {"{\"pin_affinity\": true", true},
      {R"({"pin_affinity": true, "pin_affinity": false})", true},
      {"{\"pin_affinity\": true, \"pad\": \"" + std::string(MAX_PREFS_BYTES, 'x') + "\"}", true},
      {"[true]", false},  // parses, but is no object: ignored quietly
  };
  for (const Damaged& d : damaged) {
    store(PREFS_FILE, d.text);
    // The capture must exist before the engine, because loading and its log line happen in the
    // constructor.
    testing::LogCapture log;
    GameModeEngine e;
    EXPECT_FALSE(e.pin_affinity()) << d.text.substr(0, 60);
    bool said = false;
    for (const auto& m : log.messages())
      said = said || m.rfind("Could not load game mode preferences: ", 0) == 0;
    EXPECT_EQ(said, d.logs) << d.text.substr(0, 60);
  }
}

TEST_F(GameModeEngineTest, PreferencesAreNotReadThroughALink) {
  const std::string elsewhere = core::paths::data_dir() + "\\elsewhere.json";
  store("elsewhere.json", R"({"pin_affinity": true})");
  // This has to be an ASSERT: without the link there would be no preference file, and the check
  // below would pass on the default alone.
  ASSERT_EQ(platform::sim::files_control::plant_symlink(path(PREFS_FILE), elsewhere, false), 0u);
  EXPECT_FALSE(GameModeEngine().pin_affinity());
}

TEST_F(GameModeEngineTest, CategoriesDeriveTheSuspendListAndPersist) {
  {
    GameModeEngine e;
    // The list follows the order of the requested keys: 17 updaters, then 4 media apps, makes 21.
    // The unknown key between them is dropped without failing the call.
    Strings expected = apps_of("updaters");
    for (const auto& app : apps_of("media")) expected.push_back(app);
    EXPECT_EQ(e.set_suspend_categories(Json{"updaters", "no_such_key", "media"}), expected);
    EXPECT_EQ(expected.size(), 21u);
    EXPECT_EQ(e.suspend_categories(), (Strings{"updaters", "media"}));
  }
  EXPECT_EQ(stored(SUSPEND_CATEGORIES_FILE),
            "{\n  \"categories\": [\n    \"updaters\",\n    \"media\"\n  ]\n}");
  // Only category keys are on disk, so the new engine has to expand them through the catalog again
  // to reach 21.
  EXPECT_EQ(GameModeEngine().suspend_list().size(), 21u);
  // A file without the key enables nothing.
  store(SUSPEND_CATEGORIES_FILE, "{}");
  // A missing file and a file without the key differ: the first gives the default "updaters", the
  // second an empty list.
  EXPECT_TRUE(GameModeEngine().suspend_list().empty());
}

TEST_F(GameModeEngineTest, SuspendFilterKeepsOnlyPausableNames) {
  GameModeEngine e;
  // Six entries go in and one comes out. The full path ends in a name that is accepted on its own,
  // so it is the path form that is refused, and 7 is dropped because it is no text.
  e.set_suspend_list(
      Json{"OneDrive.exe", "explorer.exe", "obs64.exe", "EasyAntiCheat.exe", "C:\\Apps\\OneDrive.exe", 7});
  EXPECT_EQ(e.suspend_list(), Strings{"OneDrive.exe"});
  // A bare text is not a list. The call does not keep the previous list but leaves an empty one.
  e.set_suspend_list(Json("OneDrive.exe"));
  EXPECT_TRUE(e.suspend_list().empty());
}

TEST_F(GameModeEngineTest, EverySetterIsAPolicyChangeAndSaysSo) {
  GameModeEngine e;
  // A null line means that the case checks only the gate and expects no particular message.
  struct Case {
    const char* line;
    std::function<void()> call;
  };
  // The cases share one engine and run in this order. The stutter case is given the text "true",
  // which is not the boolean, so it logs OFF.
  const Case cases[] = {
      {"ProBalance: OFF", [&] { e.set_probalance(false); }},
      {"Background suspend: OFF", [&] { e.set_suspend_enabled(false); }},
      {"Game core-pinning: ON", [&] { e.set_pin_affinity(true); }},
      {"Launch smoothness: OFF", [&] { e.set_smoothness(false); }},
      {"Auto-detect games: ON", [&] { e.set_auto_detect(true); }},
      {"Stutter reactions (kernel anti-cheat games): OFF", [&] { e.set_stutter_react(Json("true")); }},
      {"Suspend categories set: [\"media\"] (4 apps)", [&] { e.set_suspend_categories(Json{"media"}); }},
      {nullptr, [&] { e.set_suspend_list(Json::array()); }},
      {nullptr, [&] { e.add_game("NewGame.exe"); }},
      {nullptr, [&] { e.set_auto_optimize(Json(true)); }},
  };
  for (const Case& c : cases) {
    // A fresh capture for each case keeps a message of an earlier case from satisfying a later
    // check.
    testing::LogCapture log;
    const gate::Generation before = gate::generation();
    // An automatic write admitted before the switch flipped refuses after it.
    c.call();
    EXPECT_GT(gate::generation(), before) << (c.line ? c.line : "");
    // An empty optional is the refusal. The callable returns true, so a write that got through
    // would give a value.
    EXPECT_FALSE(gate::automatic(before, [] { return true; }).has_value()) << (c.line ? c.line : "");
    if (c.line) {
      EXPECT_TRUE(logged(log, c.line)) << c.line;
    }
  }
  EXPECT_FALSE(e.stutter_react());
  e.set_stutter_react(Json(true));
  EXPECT_TRUE(e.stutter_react());
  // The retired switch turns nothing on.
  EXPECT_FALSE(e.set_auto_optimize(Json(true), [] { FAIL() << "the callback is dropped"; }));
}

TEST_F(GameModeEngineTest, AFailedSaveKeepsTheChoiceForThisRun) {
  GameModeEngine e;
  // Throwing at the replace event stands in for a disk error at the moment the new file takes the
  // old one's place. The exception text becomes the tail of the log line checked below.
  core::safe_write::set_audit_hook([](std::string_view event, const std::vector<std::string>&) {
    if (event == core::safe_write::audit_event::replace) throw std::runtime_error("disk full");
  });
  testing::LogCapture log;
  // The false answer reports the failed save and not a refused change: the value in memory is
  // already the new one.
  EXPECT_FALSE(e.set_pin_affinity(true));
  EXPECT_TRUE(e.pin_affinity());
  EXPECT_TRUE(logged(log, "Could not save game mode preferences: disk full"));
  // The second argument turns saving off, so the hook, which is still installed, cannot make this
  // call fail.
  EXPECT_TRUE(e.set_pin_affinity(false, false));  // nothing to save
}

TEST_F(GameModeEngineTest, MemorySwitchRefusesNonBooleansAndTurnsOffWhenUnverified) {
  GameModeEngine e;
  const gate::Generation before = gate::generation();
  // The number 1 is refused for its shape. The answer still carries the current state, which is
  // on.
  MemorySwitchAnswer a = e.set_memory_preparation_enabled(Json(1));
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.reason, kMemorySwitchShape);
  EXPECT_TRUE(a.enabled);
  EXPECT_EQ(gate::generation(), before);  // refused before anything ran
  EXPECT_TRUE(e.trim_on_launch());

  a = e.set_memory_preparation_enabled(Json(false));
  EXPECT_TRUE(a.ok && a.preference_saved);
  EXPECT_FALSE(a.enabled);
  EXPECT_GT(gate::generation(), before);
  EXPECT_EQ(Json::parse(stored(PREFS_FILE))["trim_on_launch"], false);

  // What lands on disk is not what was asked.
  core::safe_write::set_audit_hook([](std::string_view event, const std::vector<std::string>& paths) {
    if (event == core::safe_write::audit_event::replace)
      std::ofstream(platform::sim::files_control::host_path(paths.at(0)), std::ios::trunc)
          << R"({"trim_on_launch": "true"})";
  });
  // The request was true but the file holds the text "true", which is no boolean. Success depends
  // on what is on disk, so the call fails and the switch ends up off.
  a = e.set_memory_preparation_enabled(Json(true));
  EXPECT_FALSE(a.ok || a.preference_saved || a.enabled);
  EXPECT_EQ(a.reason, kMemorySwitchUnverified);
  EXPECT_FALSE(e.trim_on_launch());

  core::safe_write::set_audit_hook([](std::string_view event, const std::vector<std::string>&) {
    if (event == core::safe_write::audit_event::replace) throw std::runtime_error("denied");
  });
  // Other switches keep an unsaved choice for the run, as the pin_affinity test shows. This one
  // falls back to off and gives its own reason for a failed save.
  a = e.set_memory_preparation_enabled(Json(true));
  EXPECT_EQ(a.reason, kMemorySwitchNotSaved);
  EXPECT_FALSE(e.trim_on_launch());
}

TEST_F(GameModeEngineTest, HandAddedGamesAreCheckedAndNotKept) {
  {
    GameModeEngine e;
    testing::LogCapture log;
    EXPECT_FALSE(e.add_game("svchost.exe"));
    EXPECT_TRUE(logged(log, "refused to watch 'svchost.exe' as a game"));
    EXPECT_FALSE(e.add_game("C:\\Games\\Game.exe"));
    // Taken after the two refusals. Adding a name that is already watched answers true, yet must
    // leave the list without a duplicate.
    const Strings before = e.game_exe_list();
    EXPECT_TRUE(e.add_game(std::string(observe::GAME_SIGNATURES[0])));
    EXPECT_EQ(e.game_exe_list(), before);
    // A launcher name is accepted when added by hand, while the learned list leaves such names
    // out.
    EXPECT_TRUE(e.add_game("MyGameLauncher.exe"));
    EXPECT_EQ(e.game_exe_list().back(), "MyGameLauncher.exe");
  }
  const Strings after = GameModeEngine().game_exe_list();
  EXPECT_EQ(after.size(), observe::GAME_SIGNATURES.size());
}

TEST_F(GameModeEngineTest, LearnedGamesLoadWithoutLaunchersOrUnsafeNames) {
  // Of the six entries, the launcher, the number, the system process, the path and the second
  // "Hollow.exe" fall away, which leaves one.
  const std::string text = R"(["Steam.exe", "Hollow.exe", 5, "svchost.exe", "C:\\x\\y.exe", "Hollow.exe"])";
  store(LEARNED_GAMES_FILE, text);
  GameModeEngine e;
  EXPECT_EQ(e.learned_games(), Strings{"Hollow.exe"});
  EXPECT_EQ(e.game_exe_list().back(), "Hollow.exe");
  EXPECT_EQ(e.game_exe_list().size(), observe::GAME_SIGNATURES.size() + 1);
  // Loading filters in memory only. The file is not rewritten until a game is learned.
  EXPECT_EQ(stored(LEARNED_GAMES_FILE), text);  // the file is left as it was
  // An object is not the expected list, so its key is not taken for a game name.
  store(LEARNED_GAMES_FILE, R"({"Hollow.exe": true})");
  EXPECT_TRUE(GameModeEngine().learned_games().empty());
}

TEST_F(GameModeEngineTest, AutomaticChangesNeedTheModeTheConsentAndACurrentWatcher) {
  // Consent is denied in three more ways below: a callback that says no, no callback at all, and
  // one that throws. The exception must not escape from the question; it counts as a no.
  GameModeEngine allowed(consenting());
  EXPECT_TRUE(allowed.auto_mutations_allowed());
  EXPECT_FALSE(GameModeEngine(consenting(false)).auto_mutations_allowed());
  EXPECT_FALSE(GameModeEngine().auto_mutations_allowed());
  EngineServices unreadable;
  unreadable.consent_allowed = [](const std::string&) -> bool {
    throw std::runtime_error("store unreadable");
  };
  GameModeEngine failing(unreadable);
  EXPECT_FALSE(failing.auto_mutations_allowed());

  bool current = false, stale = true;
  // The pass is allowed while its generation equals the engine's own and refused when it is one
  // off, although mode and consent still agree. The join orders the writes to both flags before
  // the reads.
  std::thread watcher([&] {
    GameModeEngine::set_scan_generation(allowed.watch_generation());
    current = allowed.auto_mutations_allowed();
    GameModeEngine::set_scan_generation(allowed.watch_generation() + 1);
    stale = allowed.auto_mutations_allowed();
  });
  watcher.join();
  EXPECT_TRUE(current);
  EXPECT_FALSE(stale);

  // The mode overrules the consent this engine still has. It is set outside the engine, so the
  // test puts it back to active at the end.
  ASSERT_EQ(core::mode_manager::set_mode("sentinel").saved, true);
  EXPECT_FALSE(allowed.auto_mutations_allowed());
  EXPECT_TRUE(core::mode_manager::set_mode("active").saved);
}

TEST_F(GameModeEngineTest, TrimGoesThroughProcessControlsOneTrim) {
  GameModeEngine e;
  // With an exclusion file that cannot be parsed, the engine cannot know what to spare, so it
  // trims nothing.
  testing::put_exclusion_file("{not json");
  EXPECT_EQ(e.trim_working_sets(), 0);
  // Protection answers are cached, so they are dropped before the readable rules are put in place;
  // otherwise the second trim could still act on the broken file.
  process::process_control::invalidate_protection_cache();
  testing::put_exclusion_rules(Json::object());
  EXPECT_GT(e.trim_working_sets(), 0);
}

TEST_F(GameModeEngineTest, ForgettingAnOperationDropsOnlyItsRows) {
  GameModeEngine e;
  // The first group holds suspended rows and the second lowered ones, keyed by pid. "op-1" is in
  // both, so forgetting it must take pid 10 and pid 12 and leave pid 11 and pid 13.
  e.hold_for_testing(
      {Json{{"pid", 10}, {"operation_id", "op-1"}}, Json{{"pid", 11}, {"operation_id", "op-2"}}},
      {{12, Json{{"operation_id", "op-1"}}}, {13, Json{{"operation_id", "op-3"}}}});
  // An empty text, null and a number name no operation, so they must not be taken as "forget
  // everything".
  for (const Json& nothing : {Json(""), Json(), Json(5)}) e.forget_completed_process_operation(nothing);
  EXPECT_EQ(e.held_suspended(), 2u);
  EXPECT_EQ(e.memory_preparation_context()["busy"], true);
  e.forget_completed_process_operation(Json("op-1"));
  EXPECT_EQ(e.held_suspended(), 1u);
  EXPECT_EQ(e.held_lowered(), 1u);
  EXPECT_TRUE(e.suspend_started_at().has_value());
  // This drops the last suspended row, and the start time goes with it, although the lowered row
  // of "op-3" was never forgotten.
  e.forget_completed_process_operation(Json("op-2"));
  EXPECT_FALSE(e.suspend_started_at().has_value());
}

TEST_F(GameModeEngineTest, ListenersHearEventsInOrderAndAFailingOneIsSkipped) {
  GameModeEngine e;
  std::vector<std::string> heard;
  e.on_game_event([&](std::string_view kind, const Json& data) {
    heard.push_back("1:" + std::string(kind) + ":" + data.get<std::string>());
  });
  // The failing listener sits in the middle, so hearing from the third one proves that the loop
  // goes on after the exception.
  e.on_game_event([](std::string_view, const Json&) { throw std::runtime_error("listener broke"); });
  e.on_game_event([&](std::string_view kind, const Json&) { heard.push_back("3:" + std::string(kind)); });
  testing::LogCapture log;
  e.notify("launch", Json("Game"));
  EXPECT_EQ(heard, (Strings{"1:launch:Game", "3:launch"}));
  EXPECT_TRUE(log.messages().empty());  // nothing is logged for the failure
}

TEST_F(GameModeEngineTest, LearningAGameWatchesItRemembersItAndTellsTheListeners) {
  store(LEARNED_GAMES_FILE, R"(["Steam.exe", "Hollow.exe"])");
  GameModeEngine e;
  std::vector<std::string> heard;
  e.on_game_event([&](std::string_view kind, const Json& data) {
    heard.push_back(std::string(kind) + ":" + data.get<std::string>());
  });
  testing::LogCapture log;
  const gate::Generation before = gate::generation();
  e.learn_game("Silksong.exe");
  EXPECT_GT(gate::generation(), before);
  EXPECT_EQ(e.game_exe_list().back(), "Silksong.exe");
  EXPECT_EQ(e.learned_games(), (Strings{"Hollow.exe", "Silksong.exe"}));
  // Rewritten from what was loaded: the launcher name leaves the file now.
  EXPECT_EQ(stored(LEARNED_GAMES_FILE), "[\n  \"Hollow.exe\",\n  \"Silksong.exe\"\n]");
  EXPECT_TRUE(logged(log, "Learned new game: Silksong.exe"));
  // In turn: a game already learned, a launcher in another letter case, a system process and a
  // path. None of them may reach the list, the file or the listeners, so only the first call is
  // heard.
  for (const char* ignored : {"Silksong.exe", "steam.exe", "svchost.exe", "C:\\Games\\x.exe"})
    e.learn_game(ignored);
  EXPECT_EQ(heard, Strings{"learned:Silksong.exe"});
  EXPECT_EQ(e.learned_games().size(), 2u);
  // Unlike a game added by hand, a learned one is still there in a new engine.
  EXPECT_EQ(GameModeEngine().learned_games(), (Strings{"Hollow.exe", "Silksong.exe"}));
}

TEST(GameModeHelpersTest, LooksLikeGameByInstallLocation) {
  // The folder makes a program a candidate, but its name can still rule it out: the crash handler
  // and the launcher share this folder with the game and are refused. An empty path is refused
  // too, since there is no location to judge.
  const std::string common = R"(C:\Program Files (x86)\Steam\steamapps\common\Hollow\)";
  EXPECT_TRUE(looks_like_game(common + "Hollow.exe", "Hollow.exe"));
  EXPECT_FALSE(looks_like_game(common + "UnityCrashHandler64.exe", "UnityCrashHandler64.exe"));
  EXPECT_FALSE(looks_like_game(common + "MyGameLauncher.exe", "MyGameLauncher.exe"));
  EXPECT_FALSE(looks_like_game("", "Hollow.exe"));
  EXPECT_FALSE(looks_like_game(R"(C:\Program Files\Tools\Hollow.exe)", "Hollow.exe"));
  EXPECT_TRUE(looks_like_game(R"(D:\Games\Hollow\Hollow.exe)", "Hollow.exe"));
  EXPECT_EQ(REGISTRY_SURFACE.size(), 5u);
  EXPECT_EQ(UNPRIVILEGED_SURFACE.size(), 4u);
  EXPECT_EQ(BCD_SURFACE[1].id, "disable_hpet");
}

}  // namespace
}  // namespace tavrin::game::game_mode
