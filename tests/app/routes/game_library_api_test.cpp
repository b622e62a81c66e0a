// The game library routes over the library store of the simulated PC: the
// library document with its cards (built-in profile, experience, artwork,
// resource learning, the learning state under the evidence capabilities,
// refined for the game of the live situational runtime), the capabilities
// themselves, a broken store, the cached Steam status; the frame-pacing
// target's refusals and answers; and the game picker, which opens the
// desktop's file dialog only for an empty object and adds only what the
// dialog chose, watched by game mode at once and again after a restart.
#include "app/routes/game_library_api.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/desktop/desktop_ui.h"
#include "app/game_mode_hooks.h"
#include "app/routes/game_library_api_body.h"
#include "app/routes/game_mode_api.h"
#include "art/game_art_worker.h"
#include "core/log_capture.h"
#include "core/safe_write.h"
#include "game/game_library.h"
#include "game/game_mode.h"
#include "observe/capture_policy.h"
#include "support/game_mode_fixture.h"
#include "support/route_calls.h"
#include "support/sim_files.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/desktop.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/desktop_control.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/sim/time_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::app {
namespace {

using core::Json;
namespace gl = game::game_library;
namespace gla = game_library_api;
using game::game_mode::GameModeEngine;

// The tests call the library, target and add routes, and also evidence_capabilities() and
// refine_learning() directly, to check the rules from which the cards are built. Live facts reach
// the routes through the fixture's Sources callbacks, several of which read fixture members, so a
// test changes a member to change the next answer. A test that replaces a callback builds a new
// application with routes() afterwards. GamePickerRoutes adds a file dialog whose answer is set
// before the request. Steam status, picker and store path are process-wide, so TearDown clears
// them.
constexpr const char* kHadesPath = "C:\\Games\\Hades\\Hades.exe";
constexpr const char* kCs2Path = "C:\\Games\\CS2\\cs2.exe";

// Compares whole messages and not parts of them, so the exact log wording is part of what the
// tests fix.
bool logged(testing::LogCapture& logs, const std::string& text) {
  const std::vector<std::string> messages = logs.messages();
  return std::find(messages.begin(), messages.end(), text) != messages.end();
}

capture::Availability available(bool admin = true, bool binary = true) {
  capture::Availability a;
  a.is_admin = admin;
  a.has_binary = binary;
  // Capture is available only with both elevation and the tool; available(false) gives the
  // unelevated PC that several tests start from.
  a.available = admin && binary;
  return a;
}

// A signed capture decision of this process for a fresh game assessment.
Json minted_policy(bool kernel) {
  // The assessment is stamped from the platform's monotonic clock, turned from nanoseconds into
  // seconds: 2'500'000'000 ns becomes 2.5. Taking it at the moment of the call is what makes the
  // assessment fresh.
  const double now = static_cast<double>(platform::clock().monotonic_ns()) / 1e9;
  Json detected = Json::array();
  if (kernel)
    detected.push_back(
        Json{{"name", "BattlEye"}, {"kernel", true}, {"state", "active"}, {"via", "running process"}});
  return observe::presentmon_capture_policy(Json{{"scope", "game"},
                                                 {"detected", detected},
                                                 {"kernel_anticheat", kernel},
                                                 {"assessment_complete", true},
                                                 {"assessed_at", now}});
}

class GameLibraryRoutes : public testing::GameModeSimTest {
 protected:
  void SetUp() override {
    GameModeSimTest::SetUp();
    gl::set_store_path(std::nullopt);
    gla::reset_steam_status_for_testing();
    sources.demand = [] { return Json{{"game", nullptr}, {"label", "Idle"}, {"game_key", nullptr}}; };
    // The lambdas that capture this read the members at the time of the request, so a test can
    // change a member after routes() has run.
    sources.situational_enabled = [this] { return situational_on; };
    sources.frame_availability = [this] { return availability; };
    sources.frame_health = [this] { return frame_health; };
    sources.live_runtime = [this] { return live_runtime; };
    sources.resource_learning_status = [](const std::string& game) {
      return Json{{"game", game}, {"state", "idle"}};
    };
  }
  void TearDown() override {
    // The derived fixture registers a picker that captures the fixture and holds a window.
    // Dropping it before the simulated PC is torn down keeps later tests from calling into a
    // destroyed object.
    desktop_ui::register_picker(nullptr);
    gla::reset_steam_status_for_testing();
    gl::set_store_path(std::nullopt);
    GameModeSimTest::TearDown();
  }

  // Installs the sources as they stand at this moment in a new application. After replacing a
  // callback, a test has to call this again.
  std::unique_ptr<Application> routes(GameModeEngine* engine = nullptr) {
    auto app = std::make_unique<Application>();
    gla::install_routes(*app, engine, sources);
    return app;
  }
  static Json body_of(const Response& r) { return Json::parse(r.body); }
  // The request is built by hand so that the query is filled in separately from the path. For
  // "art=0" the target is "/api/games/library?art=0"; without a query it has no question mark.
  static Json get_library(Application& app, const std::string& query = "") {
    Request request;
    request.method = "GET";
    request.path = "/api/games/library";
    request.query = query;
    request.target = request.path + (query.empty() ? "" : "?" + query);
    const Response r = app.handle(request);
    EXPECT_EQ(r.status, 200);
    return body_of(r);
  }
  // Returns a pointer into doc, or nullptr when no card has the key. The document must outlive the
  // pointer: a temporary document serves only within the same full expression, which is how
  // several tests use it.
  static const Json* card(const Json& doc, const std::string& key) {
    for (const Json& g : doc["games"])
      if (g["key"] == key) return &g;
    return nullptr;
  }
  // Hades (played last), Counter-Strike 2 and a hidden launcher row.
  static void three_games() {
    // On the manual clock the launch times are under the test's control. The one-second step
    // before Hades puts it after Counter-Strike 2, which fixes the order of the cards.
    platform::sim::clock_control().set_manual(true);
    ASSERT_TRUE(gl::record_launch("Counter-Strike 2", std::string(kCs2Path)));
    platform::sim::clock_control().advance_ns(1'000'000'000);
    // Without a name the entry is identified by its executable: Hades.exe gives the key "hades".
    // Counter-Strike 2 also gets its key, "cs2", from the executable and not from the name it was
    // recorded under.
    ASSERT_TRUE(gl::record_launch(std::nullopt, std::string(kHadesPath)));
    ASSERT_TRUE(gl::record_launch("Old Game", std::string("C:\\Games\\Old\\Old.exe")));
    // Hiding keeps the entry in the store, so the store counts 3 games while the plain library
    // lists 2.
    ASSERT_TRUE(gl::hide("Old Game").done);
  }

  gla::Sources sources;
  bool situational_on = true;
  capture::Availability availability = available();
  // No active game and no policy is the starting point, and it yields no per-game capability
  // record.
  Json frame_health = Json{{"active", false}, {"game", nullptr}, {"capture_policy", nullptr}};
  Json live_runtime;
};

TEST_F(GameLibraryRoutes, LibraryDocumentAndItsQueries) {
  three_games();
  auto app = routes();
  const Json doc = get_library(*app);
  // The keys are collected in document order and compared as a sequence, so moving a field fails
  // the test as much as dropping one.
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "games", "demand", "count", "store", "steam", "gate",
                                            "states", "non_learning_states"}));
  EXPECT_EQ(doc["ok"], true);
  EXPECT_EQ(doc["count"], 2);
  ASSERT_EQ(doc["games"].size(), 2u);
  EXPECT_EQ(doc["games"][0]["key"], "hades");  // most recently played first
  EXPECT_EQ(doc["games"][1]["key"], "cs2");
  EXPECT_EQ(doc["demand"], (Json{{"game", nullptr}, {"label", "Idle"}, {"game_key", nullptr}}));
  EXPECT_EQ(doc["store"]["ok"], true);
  EXPECT_EQ(doc["store"]["games"], 3);
  // The first two numbers are the totals in a learning label such as "1 of 3 episodes, 1 of 2
  // sessions".
  EXPECT_EQ(doc["gate"], (Json{{"episodes", 3}, {"sessions", 2}, {"max_session_share", 0.5}}));
  EXPECT_EQ(doc["states"], (Json{{"not_started", "not_started"},
                                 {"learning", "learning"},
                                 {"learned", "learned"},
                                 {"limited", "limited"}}));
  EXPECT_EQ(doc["non_learning_states"], (Json{{"storage_degraded", "storage_degraded"}}));
  // Before any Steam scan nothing has looked: unknown, not false.
  EXPECT_EQ(doc["steam"], (Json{{"available", nullptr},
                                {"root", nullptr},
                                {"reason", "Steam has not been checked yet on this run."},
                                {"libraries", Json::array()},
                                {"installed_apps", nullptr},
                                {"stats", nullptr},
                                {"checked_at", nullptr}}));
  // Before the artwork worker has prepared a game its card reads "pending".
  Json pending;
  // The expected block is made from the worker's own empty payload, so it follows that payload if
  // its fields change.
  art::game_art_worker::to_json(pending, art::game_art_worker::empty_payload());
  for (const Json& g : doc["games"]) EXPECT_EQ(g["art"], pending);

  // Hidden games only for exactly "1".
  EXPECT_EQ(get_library(*app, "include_hidden=1")["count"], 3);
  // "%31x" decodes to "1x", so it starts with the accepted value without being equal to it.
  for (const char* q : {"include_hidden=true", "include_hidden=yes", "include_hidden=0",
                        "include_hidden=", "include_hidden=%31x"})
    EXPECT_EQ(get_library(*app, q)["count"], 2) << q;

  // With an artwork snapshot: art "0" nulls every card's art and nothing else.
  sources.art_entry = [](const std::string& key) { return Json{{"fetch_state", "ready"}, {"key", key}}; };
  auto with_art = routes();
  Json full = get_library(*with_art);
  EXPECT_EQ(card(full, "hades")->at("art"), (Json{{"fetch_state", "ready"}, {"key", "hades"}}));
  Json bare = get_library(*with_art, "art=0");
  // Nulling the art in the full document and comparing the whole of both shows that art=0 changes
  // no other field.
  for (Json& g : full["games"]) g["art"] = nullptr;
  EXPECT_EQ(bare, full);
  // Only "0" drops the artwork; "false" is not read as a switch and the art stays.
  EXPECT_FALSE(card(get_library(*with_art, "art=false"), "hades")->at("art").is_null());

  // An unreadable snapshot is an empty storage-error block, logged.
  sources.art_entry = [](const std::string&) -> Json { throw std::runtime_error("cache gone"); };
  auto broken_art = routes();
  testing::LogCapture logs;
  // The throwing source does not fail the request: get_library() still expects a 200, and the card
  // carries this fixed block in place of the artwork.
  EXPECT_EQ(card(get_library(*broken_art), "hades")->at("art"),
            (Json{{"url", nullptr},
                  {"source", "none"},
                  {"shape", nullptr},
                  {"reason", "Tavrin could not read its artwork state."},
                  {"appid", nullptr},
                  {"confidence", "none"},
                  {"origin", nullptr},
                  {"match_rule", nullptr},
                  {"fetch_state", "storage_error"},
                  {"retry_after", nullptr},
                  {"fallback_url", nullptr}}));
  EXPECT_TRUE(logged(logs, "game art snapshot unreadable for 'hades': cache gone"));
}

TEST_F(GameLibraryRoutes, EachCardCarriesProfileExperienceAndResourceLearning) {
  three_games();
  // Evidence alone creates an entry. With no executable to derive a key from, the key is the name
  // in lower case, "untitled game".
  ASSERT_TRUE(gl::record_evidence("Untitled Game", "s1", 0));  // no executable
  auto app = routes();
  const Json doc = get_library(*app);
  const Json& cs2 = *card(doc, "cs2");
  EXPECT_EQ(cs2["profile"]["label"], "Counter-Strike 2");
  EXPECT_EQ(cs2["profile"].size(), 4u);  // label, bias, touch_process, notes
  EXPECT_TRUE(cs2["profile"].contains("touch_process"));
  EXPECT_EQ(cs2["experience"]["kind"], "competitive");
  // The learning status is asked for by executable name, "cs2.exe", and not by the library key
  // "cs2".
  EXPECT_EQ(cs2["resource_learning"], (Json{{"game", "cs2.exe"}, {"state", "idle"}}));
  // Only the generic default profile applies: no claim about the title.
  const Json& hades = *card(doc, "hades");
  EXPECT_TRUE(hades["profile"].is_null());
  EXPECT_EQ(hades["experience"]["source"], "unknown_game");
  const Json& untitled = *card(doc, "untitled game");
  EXPECT_TRUE(untitled["profile"].is_null());
  EXPECT_EQ(untitled["resource_learning"]["game"], "untitled game");  // by key without an executable

  // Without the engine's resource learning the card says so; a failing
  // status is null, never a guess.
  sources.resource_learning_status = nullptr;
  EXPECT_EQ(card(get_library(*routes()), "hades")->at("resource_learning")["reason"],
            "resource learning is not part of this build");
  // The return type is spelled out because a lambda that only throws would otherwise be deduced to
  // return void, which does not fit the callback.
  sources.resource_learning_status = [](const std::string&) -> Json { throw std::runtime_error("locked"); };
  EXPECT_TRUE(card(get_library(*routes()), "hades")->at("resource_learning").is_null());
}

TEST_F(GameLibraryRoutes, MachineCapabilityFromEachFact) {
  // One store status serves all cases; write_ok is the only field the loop changes.
  gl::LibraryStoreStatus store;
  struct Case {
    const char* name;
    bool situational;
    bool situational_throws;
    capture::Availability availability;
    bool availability_throws;
    // Three states matter here: an empty value and true both count as working storage, and only an
    // explicit false turns storage_ok off.
    std::optional<bool> write_ok;
    // Null means that nothing limits collection. An opt-in that cannot be read gives "unknown",
    // which is kept apart from "user_opted_out".
    Json collection;
    Json blockers;
    bool storage_ok;
    const char* logged;
  } cases[] = {
      {"all open", true, false, available(), false, std::nullopt, nullptr, Json::array(), true, nullptr},
      {"opted out", false, false, available(), false, true, "user_opted_out", Json::array(), true, nullptr},
      {"opt-in unreadable", true, true, available(), false, std::nullopt, "unknown", Json::array(), true,
       "library capability: opt-in state unreadable: no opt-in"},
      {"unelevated", true, false, available(false), false, std::nullopt, nullptr,
       Json::array({"not_elevated"}), true, nullptr},
      {"no tool", true, false, available(true, false), false, std::nullopt, nullptr,
       Json::array({"presentmon_absent"}), true, nullptr},
      {"neither", true, false, available(false, false), false, std::nullopt, nullptr,
       Json::array({"not_elevated", "presentmon_absent"}), true, nullptr},
      {"availability unreadable", true, false, available(false, false), true, std::nullopt, nullptr,
       Json::array({"unknown"}), true, "library capability: frame availability unreadable: no lookup"},
      {"last save failed", true, false, available(), false, false, nullptr, Json::array(), false, nullptr},
  };
  for (const Case& c : cases) {
    // A new Sources for each case keeps callbacks from carrying over. The lambdas hold c by
    // reference, which is valid because cases outlives the loop.
    gla::Sources s;
    s.situational_enabled = [&c] {
      if (c.situational_throws) throw std::runtime_error("no opt-in");
      return c.situational;
    };
    s.frame_availability = [&c] {
      // The throw comes before the stored availability is returned. That case also has both facts
      // false, yet its only blocker is "unknown": facts that were not read are not reported.
      if (c.availability_throws) throw std::runtime_error("no lookup");
      return c.availability;
    };
    s.frame_health = [] { return Json{{"active", false}, {"game", nullptr}, {"capture_policy", nullptr}}; };
    store.write_ok = c.write_ok;
    testing::LogCapture logs;
    // The first part describes the machine whatever game runs; the second maps game keys to
    // records and stays empty here because frame_health names no active game.
    const auto [machine, per_game] = gla::evidence_capabilities(store, s);
    EXPECT_TRUE(machine["game_key"].is_null()) << c.name;
    EXPECT_EQ(machine["collection_limit"], c.collection) << c.name;
    EXPECT_EQ(machine["frame_blockers"], c.blockers) << c.name;
    // The single limit is the first blocker in the list. With both "not_elevated" and
    // "presentmon_absent" it is "not_elevated", and with an empty list it is null.
    EXPECT_EQ(machine["frame_limit"], c.blockers.empty() ? Json() : c.blockers[0]) << c.name;
    EXPECT_EQ(machine["storage_ok"], c.storage_ok) << c.name;
    EXPECT_TRUE(machine["capture_mode"].is_null() && machine["capture_reason"].is_null()) << c.name;
    EXPECT_EQ(machine["detected"], Json::array()) << c.name;
    EXPECT_TRUE(machine["tier"].is_null()) << c.name;
    EXPECT_TRUE(machine["evaluated_at"].is_number()) << c.name;
    EXPECT_EQ(per_game, Json::object()) << c.name;
    if (c.logged) {
      EXPECT_TRUE(logged(logs, c.logged)) << c.name;
    }
  }
}

TEST_F(GameLibraryRoutes, GameModesHoldOnThePermissionDecidesTheCard) {
  // A permission proves itself for seconds; what game mode says it holds
  // decides, whatever the record's own age.
  const gl::LibraryStoreStatus store;
  // The PC is unelevated throughout, so "not_elevated" stands in every expected list, after the
  // blocker that comes from the game.
  availability = available(false);
  // This policy is written by hand and would not verify by itself. It counts here because
  // capture_state is present and says "held"; the next test sends a similar one without that state
  // and gets it rejected.
  const Json allow{{"allowed", true}, {"mode", "no_kernel_ac"}, {"reason", "Capture allowed."}};
  const Json deny{{"allowed", false},
                  {"mode", "blocked_kernel_ac"},
                  {"reason", "FPS capture is off: BattlEye detected."},
                  {"detected", Json::array({"BattlEye"})}};
  // For a lapsed permission this sentence takes the place of the policy's own "Capture allowed.",
  // which no longer describes what is happening.
  const std::string lapsed = "Capture permission was not renewed in time, so frame capture stopped.";
  struct Case {
    const char* state;
    Json reason;
    Json policy;
    Json blockers;
    Json capture_reason;
  } cases[] = {
      {"held", nullptr, allow, Json::array({"not_elevated"}), "Capture allowed."},
      {"refused", nullptr, deny, Json::array({"kernel_anticheat", "not_elevated"}),
       "FPS capture is off: BattlEye detected."},
      {"lapsed", lapsed, allow, Json::array({"capture_policy_unverified", "not_elevated"}), lapsed},
      {"unverified", nullptr, allow, Json::array({"capture_policy_unverified", "not_elevated"}), nullptr},
  };
  // The same allowing policy gives three results: held adds no blocker and keeps its reason,
  // lapsed blocks with the lapse reason, and unverified blocks with no reason at all.
  for (const Case& c : cases) {
    frame_health = Json{{"active", true},
                        {"game", "Hades.exe"},
                        {"capture_policy", c.policy},
                        {"capture_state", {{"state", c.state}, {"reason", c.reason}}}};
    // The record is found under the library key "hades", although the health report names the
    // executable "Hades.exe".
    const Json rec = gla::evidence_capabilities(store, sources).second["hades"];
    EXPECT_EQ(rec["frame_blockers"], c.blockers) << c.state;
    EXPECT_EQ(rec["capture_reason"], c.capture_reason) << c.state;
  }
}

TEST_F(GameLibraryRoutes, TheRunningGamesPolicyReachesOnlyItsOwnRecord) {
  const gl::LibraryStoreStatus store;
  availability = available(false);
  struct Case {
    const char* name;
    Json policy;
    Json blockers;
    // Tells whether the policy is one that the capture policy code produced itself. Having the
    // right fields is not enough, as the hand-built case shows.
    bool verified;
  } cases[] = {
      {"hand-built", Json{{"allowed", true}, {"mode", "no_kernel_ac"}, {"reason", "trust me"}},
       Json::array({"capture_policy_unverified", "not_elevated"}), false},
      {"kernel anti-cheat", minted_policy(true), Json::array({"kernel_anticheat", "not_elevated"}), true},
      {"no kernel anti-cheat", minted_policy(false), Json::array({"not_elevated"}), true},
  };
  for (const Case& c : cases) {
    frame_health = Json{{"active", true}, {"game", "Hades.exe"}, {"capture_policy", c.policy}};
    const auto [machine, per_game] = gla::evidence_capabilities(store, sources);
    // The machine record stays the same in all three cases: what the running game's policy forbids
    // must not spread to other games.
    EXPECT_EQ(machine["frame_blockers"], Json::array({"not_elevated"})) << c.name;
    ASSERT_EQ(per_game.size(), 1u) << c.name;
    const Json& rec = per_game["hades"];
    EXPECT_EQ(rec["game_key"], "hades") << c.name;
    EXPECT_EQ(rec["frame_blockers"], c.blockers) << c.name;
    // The game's own blocker comes first in the list, so it becomes the limit ahead of the missing
    // elevation.
    EXPECT_EQ(rec["frame_limit"], c.blockers[0]) << c.name;
    if (c.verified) {
      EXPECT_EQ(rec["capture_mode"], c.policy["mode"]) << c.name;
      EXPECT_EQ(rec["capture_reason"], c.policy["reason"]) << c.name;
      // Only the names of the detected items reach the record, so the full BattlEye entry of the
      // minted policy shrinks to one string.
      EXPECT_EQ(rec["detected"],
                c.policy["kernel_anticheat"] == true ? Json::array({"BattlEye"}) : Json::array())
          << c.name;
    } else {
      // Text from an unverified policy is not passed on: its "trust me" must not appear as the
      // capture reason.
      EXPECT_TRUE(rec["capture_mode"].is_null() && rec["capture_reason"].is_null()) << c.name;
      EXPECT_EQ(rec["detected"], Json::array()) << c.name;
    }
  }
  // No active game, or no policy: no per-game record.
  for (const Json& fh : {Json{{"active", false}, {"game", nullptr}, {"capture_policy", minted_policy(true)}},
                         Json{{"active", true}, {"game", "Hades.exe"}, {"capture_policy", nullptr}}}) {
    // The sources read this member on each call, so assigning it is enough to change what the
    // function sees.
    frame_health = fh;
    EXPECT_EQ(gla::evidence_capabilities(store, sources).second, Json::object()) << fh.dump();
  }
  // A failure of the per-game part is logged and leaves no record.
  gla::Sources failing = sources;
  failing.frame_health = []() -> Json { throw std::runtime_error("engine busy"); };
  testing::LogCapture logs;
  EXPECT_EQ(gla::evidence_capabilities(store, failing).second, Json::object());
  EXPECT_TRUE(logged(logs, "library capability: live policy unreadable: engine busy"));

  // On the cards: the kernel anti-cheat limit shows on Hades only.
  three_games();
  // The policy is minted again after three_games(), which has switched the clock to manual and
  // advanced it, so the assessment time belongs to the clock it is judged by.
  frame_health = Json{{"active", true}, {"game", "Hades.exe"}, {"capture_policy", minted_policy(true)}};
  const Json doc = get_library(*routes());
  const Json hades_limit = card(doc, "hades")->at("learning")["limit"];
  EXPECT_EQ(hades_limit["frames"]["code"], "kernel_anticheat");
  EXPECT_EQ(hades_limit["detected"], Json::array({"BattlEye"}));
  const Json cs2_limit = card(doc, "cs2")->at("learning")["limit"];
  // Counter-Strike 2 has no record of its own and falls back to the machine's limit, here the
  // missing elevation.
  EXPECT_EQ(cs2_limit["frames"]["code"], "not_elevated");
  EXPECT_EQ(cs2_limit["detected"], Json::array());
}

TEST_F(GameLibraryRoutes, AFailedSaveDegradesEveryCardFromTheSameRead) {
  three_games();
  const std::string folder = platform::winpath::parent(gl::store_path());
  ASSERT_EQ(platform::sim::files_control::set_access_denied(folder, true), 0u);
  // The call reports success although nothing reaches the disk: the launch is taken into memory,
  // and the failure is remembered in write_ok.
  ASSERT_TRUE(gl::record_launch(std::nullopt, std::string(kHadesPath)));  // the save fails
  // Access is given back before the library is read, so the degraded state can only come from the
  // remembered failure and not from a read that fails now.
  ASSERT_EQ(platform::sim::files_control::set_access_denied(folder, false), 0u);
  const Json doc = get_library(*routes());
  EXPECT_EQ(doc["ok"], true);
  EXPECT_EQ(doc["store"]["write_ok"], false);
  for (const Json& g : doc["games"]) EXPECT_EQ(g["learning"]["state"], "storage_degraded") << g["key"];
}

TEST_F(GameLibraryRoutes, ABrokenStoreAnswersItsReasonAndNoGames) {
  // The damaged text goes straight to the store path, bypassing the library, so the next read
  // meets a file that does not parse.
  core::safe_write::write_bytes(gl::store_path(), "{not json", core::safe_write::Fsync::off, true);
  const Json doc = get_library(*routes());
  EXPECT_EQ(doc["ok"], false);
  // The answer keeps its shape with an empty list and a zero count; the reason for the failure is
  // found under store.
  EXPECT_EQ(doc["games"], Json::array());
  EXPECT_EQ(doc["count"], 0);
  EXPECT_EQ(doc["store"]["ok"], false);
  EXPECT_FALSE(doc["store"]["reason"].get<std::string>().empty());
}

TEST_F(GameLibraryRoutes, LearningRefinedFromTheRuntimeFirstMatchWins) {
  const Json learning{
      {"state", "learning"}, {"label", "1 of 3 episodes, 1 of 2 sessions"}, {"evidence_stage", "collecting"}};
  const Json ready{{"ready", true}};
  const Json benefit{{"verdict", "measured_improvement"}, {"recall_blocked_until", nullptr}, {"n_pairs", 8}};
  // Same verdict and pair count as benefit, but with recall_blocked_until set. The measured
  // benefit then no longer counts, and the 8 pairs leave the card at "testing".
  const Json held{{"verdict", "measured_improvement"}, {"recall_blocked_until", 4e9}, {"n_pairs", 8}};
  const Json testing{{"verdict", "learning"}, {"recall_blocked_until", nullptr}, {"n_pairs", 1}};
  // It differs from testing only in the pair count: 0 pairs keep the card collecting, while 1 pair
  // is enough for "testing".
  const Json untested{{"verdict", "learning"}, {"recall_blocked_until", nullptr}, {"n_pairs", 0}};
  // The first two statuses also contain a measured benefit, and the first a context that is not
  // ready as well. This shows the order: storage error, then context, then benefit, then pairs.
  struct Case {
    const char* name;
    Json status;
    const char* stage;
    const char* label;
  } cases[] = {
      {"storage error",
       Json{{"storage_error", "disk"}, {"context", Json{{"ready", false}}}, {"evidence", {benefit}}},
       "unavailable", "Evidence storage unavailable"},
      {"context not ready",
       Json{{"storage_error", nullptr}, {"context", Json{{"ready", false}}}, {"evidence", {benefit}}},
       "unavailable", "Observing; workload matching unavailable"},
      {"measured benefit",
       Json{{"storage_error", nullptr}, {"context", ready}, {"evidence", {testing, benefit}}},
       "measured_benefit", "Benefit measured for matching workload"},
      {"benefit on hold", Json{{"storage_error", nullptr}, {"context", ready}, {"evidence", {held}}},
       "testing", "Testing workload adjustments"},
      {"one measured pair",
       Json{{"storage_error", nullptr}, {"context", ready}, {"evidence", {untested, testing}}}, "testing",
       "Testing workload adjustments"},
      {"nothing measured", Json{{"storage_error", nullptr}, {"context", ready}, {"evidence", {untested}}},
       "collecting", "1 of 3 episodes, 1 of 2 sessions"},
  };
  for (Case& c : cases) {
    // The loop writes the reason into the stored cases themselves, which is why c is not const;
    // cases[1] is used again below and needs it.
    c.status["reason"] = "Waiting for complete performance windows";
    const Json refined = gla::refine_learning(learning, c.status);
    EXPECT_EQ(refined["evidence_stage"], c.stage) << c.name;
    // Only the collecting stage keeps the label that came in, with its episode and session counts;
    // the other stages replace it.
    EXPECT_EQ(refined["label"], c.label) << c.name;
    // Refinement changes stage and label but leaves the state as it was, even when a benefit has
    // been measured.
    EXPECT_EQ(refined["state"], "learning") << c.name;
    EXPECT_EQ(refined["runtime_reason"], "Waiting for complete performance windows") << c.name;
  }

  // Only the card of the runtime's game is refined.
  three_games();
  live_runtime = Json{{"game", "Hades.exe"}, {"status", cases[1].status}};
  const Json doc = get_library(*routes());
  EXPECT_EQ(card(doc, "hades")->at("learning")["label"], "Observing; workload matching unavailable");
  EXPECT_EQ(card(doc, "hades")->at("learning")["runtime_reason"], "Waiting for complete performance windows");
  // Counter-Strike 2 has learning data of its own but is not the runtime's game, so the absence of
  // the field shows that its card was left alone.
  EXPECT_FALSE(card(doc, "cs2")->at("learning").contains("runtime_reason"));
}

TEST_F(GameLibraryRoutes, TheEnginesOwnReadsWithoutARuntime) {
  three_games();
  // Declared before the application that is given its address, so it is destroyed after it.
  GameModeEngine engine;
  // Demand, frame health and live runtime are left unset, so these reads fall to the engine.
  // Opt-in and availability are set fully open so that they cannot put a limit on the cards.
  gla::Sources real;
  real.situational_enabled = [] { return true; };
  real.frame_availability = [] { return available(); };
  auto app = std::make_unique<Application>();
  gla::install_routes(*app, &engine, real);
  const Json doc = get_library(*app);
  // No game runs: no runtime refines a card, and no policy makes a record.
  for (const Json& g : doc["games"]) {
    EXPECT_FALSE(g["learning"].contains("runtime_reason")) << g["key"];
    EXPECT_FALSE(g["learning"].contains("limit")) << g["key"];
  }
  EXPECT_EQ(doc["demand"]["game_key"], nullptr);
}

TEST_F(GameLibraryRoutes, SteamStatusIsTheCachedScan) {
  // The status is put into the cache directly and the request only reads it back. The second
  // argument comes out as checked_at, unchanged down to the half second.
  gla::store_steam_status(Json{{"available", true},
                               {"root", "C:\\Program Files (x86)\\Steam"},
                               {"reason", "Steam found."},
                               {"libraries", Json::array({"C:\\Steam"})},
                               {"installed_apps", 4},
                               {"stats", nullptr}},
                          1766000000.5);
  const Json steam = get_library(*routes())["steam"];
  EXPECT_EQ(steam["available"], true);
  EXPECT_EQ(steam["installed_apps"], 4);
  EXPECT_EQ(steam["checked_at"], 1766000000.5);
}

TEST_F(GameLibraryRoutes, TargetFpsRefusalsAndAnswers) {
  three_games();
  auto app = routes();
  // One sentence covers both ends of the range; the cases try 23 and 1001, the nearest whole
  // numbers outside it.
  const std::string range = "the target must be a whole number from 24 to 1000 FPS, or null to clear it";
  struct Case {
    const char* body;
    const std::string message;
  } refused[] = {
      {"", "game is required"},
      {"not json", "game is required"},
      {R"(["Hades"])", "game is required"},
      {R"({"fps": 60})", "game is required"},
      {R"({"game": "  ", "fps": 60})", "game is required"},
      {R"({"game": 7, "fps": 60})", "game is required"},
      {R"({"game": "Hades", "fps": 60.0})", "fps must be a whole number or null"},
      {R"({"game": "Hades", "fps": true})", "fps must be a whole number or null"},
      {R"({"game": "Hades", "fps": "60"})", "fps must be a whole number or null"},
      {R"({"game": "Hades", "fps": 23})", range},
      {R"({"game": "Hades", "fps": 1001})", range},
      {R"({"game": "Nowhere", "fps": 60})", "'Nowhere' is not in the library"},
  };
  // The game is judged first: a body with a valid fps but no usable game gets the game message.
  // Then comes the type of fps, where 60.0 is refused although its value is whole, and true does
  // not pass as 1.
  for (const Case& c : refused) {
    const Response r = testing::call_route(*app, "POST", "/api/games/target-fps", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    const Json b = body_of(r);
    EXPECT_EQ(b["ok"], false) << c.body;
    EXPECT_EQ(b["message"], c.message) << c.body;
  }
  // None of the refused requests for Hades may have left a target behind.
  EXPECT_FALSE(gl::target_fps("Hades"));

  Response r = testing::call_route(*app, "POST", "/api/games/target-fps", R"({"game": "Hades", "fps": 144})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(body_of(r), (Json{{"ok", true}, {"message", "Hades: target 144 FPS"}, {"target_fps", 144}}));
  EXPECT_EQ(card(get_library(*app), "hades")->at("target_fps"), 144);

  // An explicit null clears the target and is a valid value, not a missing one.
  r = testing::call_route(*app, "POST", "/api/games/target-fps", R"({"game": "Hades", "fps": null})");
  EXPECT_EQ(body_of(r), (Json{{"ok", true}, {"message", "Hades: target cleared"}, {"target_fps", nullptr}}));
  EXPECT_FALSE(gl::target_fps("Hades"));

  // Set but not saved: still 200, and the message says it will not last.
  const std::string folder = platform::winpath::parent(gl::store_path());
  ASSERT_EQ(platform::sim::files_control::set_access_denied(folder, true), 0u);
  // The folder is closed only for this one request, so the earlier saves worked and this one alone
  // fails.
  r = testing::call_route(*app, "POST", "/api/games/target-fps", R"({"game": "Hades", "fps": 60})");
  ASSERT_EQ(platform::sim::files_control::set_access_denied(folder, false), 0u);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(body_of(r),
            (Json{{"ok", true},
                  {"message",
                   "Hades: target 60 FPS kept in memory, but it could NOT be saved and will be lost "
                   "when Tavrin restarts"},
                  {"target_fps", 60}}));
}

// The game picker as the desktop window offers it: the simulated PC's open
// file dialog of a window, answered as the test sets it.
class GamePickerRoutes : public GameLibraryRoutes {
 protected:
  void SetUp() override {
    GameLibraryRoutes::SetUp();
    // Both files are empty, as only their presence is needed. Because powershell.exe exists, its
    // later refusal is about what it is and not about a missing file.
    for (const char* p : {kHadesPath, "C:\\Tools\\powershell.exe"}) testing::put(p, "");
    platform::WindowSettings s;
    s.title = "Tavrin";
    s.hidden = true;
    auto made = platform::desktop().create_window(s);
    ASSERT_TRUE(made.ok());
    std::shared_ptr<platform::DesktopWindow> window = made.value;
    // The callback owns a share of the window, so the window lives until the picker is replaced or
    // cleared. A failed dialog is thrown as an error, while closing it without a choice comes back
    // as an empty list.
    desktop_ui::register_picker([this, window]() -> std::optional<std::vector<std::string>> {
      // Counted before the dialog opens, so a test can prove that a refused request did not get
      // this far.
      ++dialogs;
      auto chosen = window->open_file_dialog({{"Game executable (*.exe)", "*.exe"}});
      if (!chosen.ok()) throw std::runtime_error("the dialog failed");
      return std::move(chosen.value);
    });
  }
  // Sets what the simulated dialog will return. The tests call it before the request, since the
  // request opens the dialog and takes its answer.
  static void choose(std::optional<std::vector<std::string>> paths) {
    platform::sim::desktop_control().answer_file_dialog(std::move(paths));
  }
  int dialogs = 0;
};

TEST_F(GamePickerRoutes, AnythingButAnEmptyObjectOpensNoPicker) {
  auto app = routes();
  // Bodies that name a file or path are refused like broken ones: the client cannot pick the game,
  // only ask for the dialog.
  for (const char* body : {"", "not json", "[]", "null", R"({"path": "C:\\Games\\Hades\\Hades.exe"})",
                           R"({"exe": "Hades.exe"})", R"({"x": 1})"}) {
    const Response r = testing::call_route(*app, "POST", "/api/games/add", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(body_of(r),
              (Json{{"ok", false}, {"message", "Send an empty JSON object to open the game picker."}}))
        << body;
  }
  EXPECT_EQ(dialogs, 0);
  EXPECT_EQ(gl::store_status().games, 0);
}

TEST_F(GamePickerRoutes, PickerAnswersAndTheGameIsWatchedNowAndAfterARestart) {
  GameModeEngine engine;
  auto app = routes(&engine);
  // The game mode routes share the same engine, so their status shows whether an added game is
  // watched without a restart.
  game_mode_api::install_routes(*app, &engine);
  auto add = [&] { return testing::call_route(*app, "POST", "/api/games/add", "{}"); };

  // An empty choice is a cancelled dialog. It is answered as a success with a flag, since nothing
  // went wrong.
  choose(std::vector<std::string>{});
  Response r = add();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(body_of(r), (Json{{"ok", true}, {"cancelled", true}}));

  // Only Hades.exe was created in that folder, so this path has no file behind it.
  choose(std::vector<std::string>{"C:\\Games\\Hades\\Missing.exe"});
  r = add();
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(body_of(r)["message"], "That file could not be added. Choose a regular .exe on a local drive.");

  choose(std::vector<std::string>{"C:\\Tools\\powershell.exe"});
  r = add();
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(body_of(r)["message"], "Choose the game itself, not Windows, a launcher or a helper.");
  EXPECT_EQ(gl::store_status().games, 0);

  // The path comes with forward slashes and still gives the key "hades" and the file name
  // "Hades.exe" below.
  choose(std::vector<std::string>{"C:/Games/Hades/Hades.exe"});
  r = add();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(body_of(r), (Json{{"ok", true}, {"key", "hades"}, {"already_present", false}}));
  // Four requests, four dialogs: the cancelled one, the missing file, powershell.exe and Hades.
  EXPECT_EQ(dialogs, 4);
  ASSERT_TRUE(gl::get("Hades.exe"));
  EXPECT_EQ(gl::manually_added_exes(), std::vector<std::string>{"Hades.exe"});
  const Json listed = body_of(testing::call_route(*app, "GET", "/api/gamemode/status"))["game_list"];
  EXPECT_NE(std::find(listed.begin(), listed.end(), Json("Hades.exe")), listed.end());

  // The same file, now spelled with backslashes, is recognised as the entry already made, so
  // adding it twice is no error.
  choose(std::vector<std::string>{kHadesPath});
  EXPECT_EQ(body_of(add())["already_present"], true);

  // A restart: a new engine is handed the hand-added games at start-up.
  GameModeEngine restarted;
  // add_manual_games() takes no engine and works on the global one, so the new engine is published
  // for that call. The old pointer goes back right after, before the local engine goes out of
  // scope.
  GameModeEngine* previous = game::game_mode::GAME_MODE.exchange(&restarted);
  add_manual_games();
  game::game_mode::GAME_MODE.store(previous);
  const std::vector<std::string> watched = restarted.game_exe_list();
  EXPECT_NE(std::find(watched.begin(), watched.end(), "Hades.exe"), watched.end());

  // Without a desktop picker, or while one is open: 409.
  desktop_ui::register_picker(nullptr);
  r = add();
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(body_of(r)["message"], "Open Tavrin's desktop window to choose a game.");
}

}  // namespace
}  // namespace tavrin::app
