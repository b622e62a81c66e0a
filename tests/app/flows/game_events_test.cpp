// The application's game-event listener and its workers on a simulated PC:
// every event pushed, launches and sessions recorded in the library, and the
// preset decision after a session (every refusal records nothing unless it
// says so), with the restore route that marks the title's cards restored.
#include "app/flows/game_events.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/flows/config_presets.h"
#include "app/routes/gpu_api.h"
#include "app/server/http.h"
#include "core/feature_journal.h"
#include "core/log_capture.h"
#include "core/runtime_lease.h"
#include "core/winexec.h"
#include "game/config_tuner.h"
#include "game/game_library.h"
#include "support/game_library_fixture.h"
#include "support/route_calls.h"
#include "support/sim_files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/processes_control.h"

namespace tavrin::app::game_events {
namespace {

using core::Json;
using ::testing::Contains;
using ::testing::HasSubstr;
namespace ct = game::config_tuner;
namespace gl = game::game_library;
namespace fj = core::feature_journal;
namespace wx = core::winexec;

constexpr const char* kFortniteExe = "FortniteClient-Win64-Shipping.exe";

// The path is built from the same local_appdata_dir the application's helpers offer, so the file
// lands in the simulated user's folder.
std::string preset_settings_path() {
  return wx::local_appdata_dir() + "\\FortniteGame\\Saved\\Config\\WindowsClient\\GameUserSettings.ini";
}
// Tests compare the file with this text in full, so even a changed line ending would count as a
// write. It holds two keys, fewer than the seven the applied preset reports, so keys missing from
// the file are counted too.
const std::string kFortniteSettings = "[ScalabilityGroups]\r\nsg.ShadowQuality=3\r\nsg.EffectsQuality=3\r\n";

// The listener's services are wired to plain members, so a test changes the gates by assigning to
// pid_, closing_, auto_allowed_ or consent_ before it sends an event or calls a worker directly.
// Results are read from the pushes, the library cards, the log and the settings file.
class GameEvents : public testing::GameLibrarySimTest {
 protected:
  void SetUp() override {
    GameLibrarySimTest::SetUp();
    ASSERT_TRUE(core::protected_files::acquire_runtime_lease());
    testing::put(preset_settings_path(), kFortniteSettings);
    Services s;
    s.push_game_event = [this](std::string_view type, const Json& data) {
      // Events can be pushed from a worker's thread as well as from the test's, so pushes_ is only
      // touched under mu_.
      std::lock_guard g(mu_);
      pushes_.push_back({{"type", std::string(type)}, {"data", data}});
    };
    s.active_game_pid = [this] { return pid_; };
    s.is_closing = [this] { return closing_; };
    s.auto_mutations_allowed = [this] { return auto_allowed_; };
    // Consent is given for "game_presets" alone; asking for another part gets false even while
    // consent_ is true.
    s.part_allowed = [this](std::string_view part) { return part == "game_presets" && consent_; };
    set_services(std::move(s));
  }
  void TearDown() override {
    // The workers have to finish first, because the services they call hold this fixture's
    // pointer. Only then are the services cleared, the lease released and the sim taken down, the
    // reverse of SetUp.
    wait_for_workers_for_testing();
    set_services({});
    core::protected_files::release_runtime_lease();
    GameLibrarySimTest::TearDown();
  }
  // The copy is made under the lock, so the caller can go through it without holding mu_.
  std::vector<Json> pushes() {
    std::lock_guard g(mu_);
    return pushes_;
  }
  // An executable without a card gives null, and so does each field read from that result. A test
  // that means "the card has no record" therefore adds the card first.
  Json card(const std::string& exe) { return gl::get(exe).value_or(Json()); }
  void add_card(const std::string& exe) {
    ASSERT_TRUE(gl::record_launch(std::nullopt, "C:\\Games\\Fortnite\\" + exe));
  }
  // The smallest session the workers accept: no episodes, and an id that shows up again in the log
  // line about recorded evidence.
  Json session(const std::string& game) {
    return Json{{"game", game}, {"session_id", "s-1"}, {"episodes", 0}};
  }

 public:
  // Public because the refusal cases are lambdas that take a GameEvents&, and protected members of
  // the base cannot be reached through such a reference.
  std::string root() { return sim().root(); }
  std::mutex mu_;
  std::vector<Json> pushes_;
  // Empty means no game is active, which the launch worker logs as "pid None".
  std::optional<std::uint32_t> pid_;
  bool closing_ = false, auto_allowed_ = true, consent_ = true;
};

TEST_F(GameEvents, EveryEventIsPushedAndALaunchRecordsTheProcesssOwnName) {
  platform::sim::SimProcess p;
  p.name = "SkylineRally.exe";
  p.image_path = "C:\\Games\\Skyline Rally\\SkylineRally.exe";
  // The launch event carries only the label "Game". The worker finds the real executable through
  // this pid, so the pid must be set before the event is sent.
  pid_ = platform::sim::add_process(sim().root(), p);
  ASSERT_NE(*pid_, 0u);
  game_event_callback("launch", "Game");
  game_event_callback("exit", "Game closed");
  game_event_callback("learned", "skylinerally.exe");
  // The launch is recorded by a worker, so the card may be read only after the wait.
  wait_for_workers_for_testing();
  const std::vector<Json> got = pushes();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (Json{{"type", "launch"}, {"data", "Game"}}));
  EXPECT_EQ(got[1]["type"], "exit");
  EXPECT_EQ(got[2]["type"], "learned");
  const Json entry = card("SkylineRally.exe");
  ASSERT_TRUE(entry.is_object());
  EXPECT_EQ(entry["exe_path"], "C:\\Games\\Skyline Rally\\SkylineRally.exe");
  // Had the event's label been stored, the card would now be called "Game".
  EXPECT_NE(entry["name"], "Game");
}

// A second running game is listed under its label with its image path.
TEST_F(GameEvents, ARunningGameIsRecordedUnderItsLabel) {
  platform::sim::SimProcess p;
  p.name = "r5apex.exe";
  p.image_path = "C:\\Games\\Apex\\r5apex.exe";
  const std::uint32_t pid = platform::sim::add_process(sim().root(), p);
  library_running_worker(Json{{"name", "r5apex.exe"}, {"pid", pid}, {"label", "Apex Legends"}});
  const auto entries = gl::library(true);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["name"], "Apex Legends");
  EXPECT_EQ(entries[0]["exe_path"], "C:\\Games\\Apex\\r5apex.exe");
  EXPECT_EQ(entries[0]["session_count"], 1);
  // A pid that is not a number is ignored without throwing, and the library keeps its one entry.
  library_running_worker(Json{{"name", "r5apex.exe"}, {"pid", "x"}});
  EXPECT_EQ(gl::library(true).size(), 1u);
}

TEST_F(GameEvents, ALaunchWhoseGameIsGoneRecordsNothing) {
  testing::LogCapture log;
  // pid_ was never set, so there is neither a process to ask nor a path to record, and the label
  // alone is not enough for an entry.
  library_launch_worker("Game");
  EXPECT_THAT(
      log.messages(),
      Contains("game library: launch of 'Game' recorded nothing \u2014 no executable name or path could be "
               "read for pid None"));
  EXPECT_TRUE(gl::library(true).empty());
}

TEST_F(GameEvents, ASessionWithoutEpisodesIsRecorded) {
  add_card(kFortniteExe);
  library_evidence_worker(session(kFortniteExe));
  // Played, nothing learned yet.
  EXPECT_EQ(card(kFortniteExe)["learning"]["sessions_observed"], 1) << card(kFortniteExe).dump();
}

// A session that ended because the watcher was stopped, the game running on,
// is no play session of the game.
TEST_F(GameEvents, ASessionTheWatcherStopEndedIsNotCounted) {
  add_card(kFortniteExe);
  Json stopped = session(kFortniteExe);
  stopped["watcher_stopped"] = true;
  library_evidence_worker(stopped);
  EXPECT_NE(card(kFortniteExe)["learning"]["sessions_observed"], 1) << card(kFortniteExe).dump();
  // The same session without the flag brings the count to 1, not 2, which proves that the stopped
  // one added nothing.
  library_evidence_worker(session(kFortniteExe));
  EXPECT_EQ(card(kFortniteExe)["learning"]["sessions_observed"], 1) << card(kFortniteExe).dump();
}

TEST_F(GameEvents, WhileClosingTheEvidenceIsRecordedInlineAndNoPresetApplied) {
  add_card(kFortniteExe);
  // Must be set before the event, since the listener decides on it whether to start workers or to
  // do the work within the call.
  closing_ = true;
  testing::LogCapture log;
  // The log is read before any wait, so the line can only be there if the evidence was recorded
  // before this call returned.
  game_event_callback("session_committed", session(kFortniteExe));
  // Nothing was started: the evidence is there already.
  EXPECT_THAT(log.messages(), Contains(HasSubstr("session s-1 recorded 0 episode(s)")));
  wait_for_workers_for_testing();
  EXPECT_EQ(testing::text_of(preset_settings_path()), kFortniteSettings);
  EXPECT_TRUE(card(kFortniteExe)["config_preset"].is_null());
}

TEST_F(GameEvents, AfterASessionThePresetIsAppliedRecordedOnEveryCardAndPushed) {
  add_card(kFortniteExe);
  // One event drives the whole chain: it is pushed, the evidence is recorded, and then the preset
  // is decided on and written, so all checks wait for the workers.
  game_event_callback("session_committed", session(kFortniteExe));
  wait_for_workers_for_testing();
  const Json record = card(kFortniteExe)["config_preset"];
  ASSERT_TRUE(record.is_object()) << card(kFortniteExe).dump();
  EXPECT_EQ(record["state"], "applied");
  EXPECT_EQ(record["title"], "fortnite");
  EXPECT_EQ(record["label"], "Fortnite");
  EXPECT_EQ(record["count"], 7);
  // The card keeps a "sha256:" reference to the backup, while the pushed event below only says
  // true, that there is one.
  EXPECT_THAT(record["backup"].get<std::string>(), ::testing::StartsWith("sha256:"));
  EXPECT_EQ(record["path"], preset_settings_path());
  EXPECT_NE(testing::text_of(preset_settings_path()), kFortniteSettings);
  const std::vector<Json> got = pushes();
  ASSERT_FALSE(got.empty());
  // The session event itself was pushed earlier, so the preset's event is looked for at the end of
  // the list.
  EXPECT_EQ(got.back()["type"], "config_preset_applied");
  EXPECT_EQ(got.back()["data"]["title"], "fortnite");
  EXPECT_EQ(got.back()["data"]["count"], 7);
  EXPECT_EQ(got.back()["data"]["backup"], true);

  // A second worker for the title sees the first one's record.
  testing::LogCapture log;
  config_preset_worker(session(kFortniteExe));
  EXPECT_THAT(log.messages(), Contains(HasSubstr("config preset: Fortnite already applied, leaving")));

  // The restore route puts the file back and marks the card.
  Application routes;
  gpu_api::install_routes(routes);
  const Response r =
      testing::call_route(routes, "POST", "/api/config-tuner/restore", R"({"title": "fortnite"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Json::parse(r.body)["ok"], true) << r.body;
  // The whole original text is back, including its line endings and without the keys the preset
  // had added.
  EXPECT_EQ(testing::text_of(preset_settings_path()), kFortniteSettings);
  const Json restored = card(kFortniteExe)["config_preset"];
  EXPECT_EQ(restored["state"], "restored");
  EXPECT_TRUE(restored["restored_at"].is_number());
  // Nothing applies over the player's decision.
  config_preset_worker(session(kFortniteExe));
  EXPECT_EQ(testing::text_of(preset_settings_path()), kFortniteSettings);
}

TEST_F(GameEvents, TheRestoreRouteAnswersAnUnknownTitleWith200AndTouchesNoCard) {
  Application routes;
  gpu_api::install_routes(routes);
  // An empty body is accepted and treated like a title nobody knows, so both answer 200 with ok
  // false.
  for (const char* body : {R"({"title": "nope"})", ""}) {
    const Response r = testing::call_route(routes, "POST", "/api/config-tuner/restore", body);
    EXPECT_EQ(r.status, 200) << body;
    EXPECT_EQ(Json::parse(r.body), (Json{{"ok", false}, {"reason", "unknown_title"}})) << body;
  }
  // A body it cannot use is refused with its sentence.
  for (const char* body : {"not json", "[]", R"({"title": 3})", R"({"title": "nope", "zzz": 1})"}) {
    const Response r = testing::call_route(routes, "POST", "/api/config-tuner/restore", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_FALSE(Json::parse(r.body)["message"].get<std::string>().empty()) << body;
  }
}

TEST_F(GameEvents, ARecordOnAnotherCardOfTheTitleIsCopiedAndNothingIsWritten) {
  add_card("RainbowSix.exe");
  add_card("RainbowSix_Vulkan.exe");
  const Json applied = {
      {"title", "r6"}, {"label", "Rainbow Six Siege"}, {"state", "applied"}, {"applied_at", 1700000000.0},
      {"count", 3},    {"backup", "sha256:ab"},        {"path", "C:\\x"}};
  // Only the Vulkan card gets the record, and the session then ends for the other executable. The
  // worker has to find the record through the shared title.
  ASSERT_TRUE(gl::record_config_preset("RainbowSix_Vulkan.exe", applied).done);
  config_preset_worker(session("RainbowSix.exe"));
  EXPECT_EQ(card("RainbowSix.exe")["config_preset"]["state"], "applied");
  // An empty file journal shows that the record was copied without a settings file being changed.
  EXPECT_TRUE(fj::file_records().empty());
}

TEST_F(GameEvents, AHeldBackupWithoutACardGivesEveryCardABackupOnlyRecord) {
  add_card(kFortniteExe);
  // Applying through the tuner directly leaves a backup but no record on the card, the state the
  // worker has to recognise.
  ASSERT_TRUE(ct::apply("fortnite").ok);
  const std::string edited = testing::text_of(preset_settings_path()).value_or("");
  config_preset_worker(session(kFortniteExe));
  const Json record = card(kFortniteExe)["config_preset"];
  EXPECT_EQ(record["state"], "backup_only") << record.dump();
  // The worker knows that a backup is held but not when the preset was applied, so the time stays
  // null instead of being made up.
  EXPECT_TRUE(record["applied_at"].is_null());
  EXPECT_THAT(record["backup"].get<std::string>(), ::testing::StartsWith("sha256:"));
  EXPECT_EQ(testing::text_of(preset_settings_path()), edited);
}

TEST_F(GameEvents, RefusalsApplyAndRecordNothing) {
  add_card(kFortniteExe);
  struct Case {
    const char* what;
    std::function<void(GameEvents&)> set_up;
    const char* line;
  };
  // The order matters, because the process added in the third case and the hiding in the fourth
  // are not undone. The game is thus still running when the hidden card is tested, and the
  // expected line there names the hiding, not game_running. Hiding first would change what the
  // third case meets.
  const std::vector<Case> cases = {
      {"sentinel", [](GameEvents& t) { t.auto_allowed_ = false; },
       "config preset: mode gate closed (Sentinel, or the mode store could not be read), Fortnite settings "
       "NOT "
       "applied"},
      {"no consent", [](GameEvents& t) { t.consent_ = false; },
       "config preset: the player has not allowed game settings changes after a session, Fortnite settings "
       "NOT "
       "applied"},
      {"game running",
       [](GameEvents& t) {
         platform::sim::SimProcess p;
         p.name = kFortniteExe;
         p.image_path = "C:\\Games\\Fortnite\\" + std::string(kFortniteExe);
         ASSERT_NE(platform::sim::add_process(t.root(), p), 0u);
       },
       "config preset: Fortnite settings not applied (game_running)"},
      {"hidden", [](GameEvents&) { ASSERT_TRUE(gl::hide(kFortniteExe).done); },
       "config preset: FortniteClient is hidden from the library, Fortnite settings NOT "
       "applied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.set_up(*this);
    testing::LogCapture log;
    config_preset_worker(session(kFortniteExe));
    EXPECT_THAT(log.messages(), Contains(HasSubstr(c.line)));
    EXPECT_EQ(testing::text_of(preset_settings_path()), kFortniteSettings);
    EXPECT_TRUE(card(kFortniteExe)["config_preset"].is_null());
    // Only the two flags are reset between cases; the library and the process list carry over.
    auto_allowed_ = consent_ = true;
  }
}

TEST_F(GameEvents, AFileAlreadyAtThePresetRecordsNothing) {
  add_card(kFortniteExe);
  std::string all = "[ScalabilityGroups]\n";
  // The file is built from the title's own spec, so the test follows the preset when its values
  // change. It uses plain line feeds and the spec's order, which shows that values are compared
  // and not the text.
  for (const auto& [k, v] : ct::title_spec("fortnite")->values)
    all += std::string(k) + "=" + std::string(v) + "\n";
  testing::put(preset_settings_path(), all);
  testing::LogCapture log;
  config_preset_worker(session(kFortniteExe));
  EXPECT_THAT(log.messages(),
              Contains("config preset: Fortnite already carries every preset value; nothing changed, "
                       "no backup made, nothing recorded"));
  EXPECT_TRUE(card(kFortniteExe)["config_preset"].is_null());
}

}  // namespace
}  // namespace tavrin::app::game_events
