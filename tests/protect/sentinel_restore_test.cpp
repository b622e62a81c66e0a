// The auto-restorer's policy, ledger and store against a simulated PC: which
// catalog rows may ever be restored, the store's defaults and fail-closed
// load, the configuration with its admission generation, the flap reset, and
// the ledger's bounds, counters and persisted marks.
#include "protect/sentinel_restore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/changegate.h"
#include "core/log_capture.h"
#include "core/protected_files.h"
#include "core/recovery_store.h"
#include "core/safe_delete.h"
#include "protect/sentinel.h"
#include "support/sim_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::protect::sentinel_restore {
namespace {

namespace psim = tavrin::platform::sim;
namespace cg = tavrin::core::changegate;
namespace wp = tavrin::platform::winpath;

// Checks the restorer without its worker: the tests call the policy, configuration and ledger
// methods directly and compare the answers with what lies on disk. put_store() places a store
// before a SentinelRestorer is constructed, since the constructor loads it. state() then shows
// what is in memory, stored() what was saved, and aside_files() what was moved away. Much of the
// file is about these differing: a row or setting can be held in memory while the store is
// damaged, unreadable or failing to write.
bool restore_not_closing() { return false; }
bool restore_service_on() { return true; }

// The order counts. The list is compared with the catalog position by position, and the tests
// below use index 6 for tdr_delay and index 9 for game_dvr.
const std::vector<std::string> kRestorable = {"win32_priority_separation",
                                              "system_responsiveness",
                                              "network_throttling_index",
                                              "no_lazy_mode",
                                              "disable_paging_executive",
                                              "hags",
                                              "tdr_delay",
                                              "mpo_off",
                                              "power_throttling_off",
                                              "game_dvr",
                                              "telemetry",
                                              "visual_fx",
                                              "psched_limit",
                                              "mouse_accel_speed",
                                              "mouse_accel_t1",
                                              "mouse_accel_t2",
                                              "kbd_queue_size",
                                              "mouse_queue_size"};

std::string store() { return core::recovery_store::directory(true); }
std::string store_file() { return wp::join(store(), STORE_NAME); }

// Replaces the whole store with the given text, valid or not. The answer of the removal is dropped
// because there may be no store yet.
void put_store(const std::string& text) {
  (void)core::safe_delete::remove_file_within(store_file(), store());
  core::protected_files::ProtectedFile f = core::protected_files::new_protected_file(store_file());
  f.write(text);
  f.close();
}

// Gives a null Json when no document could be read, instead of dereferencing an empty result.
Json stored() {
  const sentinel::DocRead r = sentinel::read_doc(store_file(), true);
  return r.doc ? *r.doc : Json();
}

// The names serve two uses: counting the files moved aside, and deleting those of an earlier case
// so that the count starts at zero.
std::vector<std::string> aside_files() {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(psim::files_control::host_path(store())))
    if (const std::string name = e.path().filename().string();
        name.rfind(std::string(STORE_NAME) + ".corrupt.", 0) == 0)
      out.push_back(name);
  return out;
}

// Leaves out "persisted" and "note", which the restorer itself adds to a row when it is recorded.
Json ledger_row(const std::string& code, double ts = 1.0) {
  return Json{
      {"ts", ts},     {"setting_id", "tdr_delay"}, {"label", "GPU timeout"}, {"code", code}, {"detail", "d"},
      {"alert_id", 1}};
}

// No mode is set here: the tests do not send a drift through the admission chain, so the two
// answers are enough.
class SentinelRestoreTest : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    cg::register_answer(cg::Answer::is_closing, &restore_not_closing);
    cg::register_answer(cg::Answer::service_active, &restore_service_on);
  }
  void TearDown() override {
    for (auto which : {cg::Answer::is_closing, cg::Answer::service_active})
      cg::register_answer(which, nullptr);
    SimTest::TearDown();
  }
};

TEST_F(SentinelRestoreTest, OnlyPlainRegistryValuesOfTheCatalogMayBeRestored) {
  std::vector<std::string> allowed;
  for (const optimize::tweak_scan::TweakSurfaceEntry& e : optimize::tweak_scan::TWEAK_SURFACE)
    if (restorable_kind(&e).allowed) allowed.push_back(e.id);
  // Comparing whole vectors catches a setting that became restorable as well as one that was lost
  // or moved.
  EXPECT_EQ(allowed, kRestorable);
  // The reason is checked along with the refusal, as the same code is reported to the user. An id
  // that exists nowhere and tcp_interface_latency get the same answer.
  const std::pair<const char*, const char*> refused[] = {{"ndu", "service_start"},
                                                         {"cpu_mitigations", "sensitive"},
                                                         {"cpu_mitigations_mask", "sensitive"},
                                                         {"vbs", "sensitive"},
                                                         {"hvci", "sensitive"},
                                                         {"svc_sysmain", "service"},
                                                         {"svc_wsearch", "service"},
                                                         {"svc_diagtrack", "service"},
                                                         {"tcp_interface_latency", "unknown_setting"},
                                                         {"no_such_setting", "unknown_setting"}};
  for (const auto& [id, reason] : refused) {
    const Restorable r = restorable_kind(surface_entry(Json(id)));
    EXPECT_FALSE(r.allowed) << id;
    EXPECT_EQ(r.reason, reason) << id;
  }
  // An id that is not text finds no entry; it is neither converted nor an error.
  EXPECT_EQ(surface_entry(Json(7)), nullptr);

  const Json supported = supported_settings();
  ASSERT_EQ(supported.size(), kRestorable.size());
  for (std::size_t i = 0; i < supported.size(); ++i) EXPECT_EQ(supported[i]["id"], kRestorable[i]);
  EXPECT_EQ(supported[6], (Json{{"id", "tdr_delay"}, {"label", "GPU timeout (TdrDelay)"}, {"cat", "GPU"}}));

  const auto& catalog = owned_catalog();
  ASSERT_EQ(catalog.size(), kRestorable.size());
  // The owned catalog follows the same order as supported_settings(), so index 6 is the same
  // setting in both.
  EXPECT_EQ(catalog[6].first, "tdr_delay");
  EXPECT_EQ(catalog[6].second.hive, platform::RootKey::local_machine);
  EXPECT_EQ(catalog[6].second.path, "SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers");
  EXPECT_EQ(catalog[6].second.name, "TdrDelay");
  EXPECT_EQ(catalog[9].second.hive, platform::RootKey::current_user);  // game_dvr
}

TEST_F(SentinelRestoreTest, AMissingStoreLoadsTheDefaults) {
  SentinelRestorer restorer;
  const Json state = restorer.state();
  // Without a store auto-restore is on, so a configuration is needed to turn it off, not to turn
  // it on.
  EXPECT_EQ(state["enabled"], true);
  EXPECT_EQ(state["exclusions"], Json::array());
  EXPECT_EQ(state["flap"], Json::array());
  EXPECT_EQ(state["ledger"], Json::array());
  EXPECT_EQ(state["counters"], (Json{{"heals", 0}, {"refused", 0}, {"flapping", 0}}));
  EXPECT_TRUE(state["store_problem"].is_null());
  const PolicySnapshot p = restorer.policy("tdr_delay", "8");
  EXPECT_TRUE(p.enabled);
  EXPECT_FALSE(p.excluded);
  // An empty optional means that this value was not restored before; a time of zero is not used
  // for that.
  EXPECT_FALSE(p.flap_at);
}

TEST_F(SentinelRestoreTest, ADamagedStoreFailsClosedUntilTheConfigurationRewritesIt) {
  // Completes a document with valid fields, so that a case using it is wrong in its head alone.
  const std::string good_tail =
      R"("exclusions": [], "flap": [], "ledger": [], "counters": {"heals": 0, "refused": 0, "flapping": 0}})";
  struct Case {
    // The name of the failed check, which must appear in brackets in the warning. This proves that
    // the document was refused for the intended reason and not for another one.
    const char* check;
    // The cases include look-alikes: true in place of schema 1, and 1 in place of enabled true.
    // The others are a negative counter and a flap row with two fields, where a valid one has an
    // id, a value and a time.
    std::string text;
  } cases[] = {
      {"schema", R"({"schema": 2, "enabled": true, )" + good_tail},
      {"schema", R"({"schema": true, "enabled": true, )" + good_tail},
      {"enabled", R"({"schema": 1, "enabled": 1, )" + good_tail},
      {"counters",
       R"({"schema": 1, "enabled": false, "exclusions": [], "flap": [], "ledger": [], "counters": {"heals": -1, "refused": 0, "flapping": 0}})"},
      {"flap row",
       R"({"schema": 1, "enabled": false, "exclusions": [], "flap": [["hags", "1"]], "ledger": [], "counters": {"heals": 0, "refused": 0, "flapping": 0}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Files moved aside by the previous case would otherwise be counted in this one, which expects
    // exactly one.
    for (const std::string& name : aside_files())
      std::filesystem::remove(psim::files_control::host_path(wp::join(store(), name)));
    put_store(c.text);
    testing::LogCapture logs;
    SentinelRestorer restorer;
    const std::string warning =
        std::string("sentinel-restore: sentinel_restore.json schema/shape invalid (") + c.check +
        "); failing closed to the defaults with restores refused (file left on disk)";
    const auto messages = logs.messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), warning), messages.end());
    Json state = restorer.state();
    EXPECT_EQ(state["store_problem"], "bad_schema");
    // The default is shown even where the file says false, as in the counter and flap row cases.
    // Nothing is taken over from a document that failed a check.
    EXPECT_EQ(state["enabled"], true);
    // A row recorded meanwhile is not saved: the damaged file stays.
    restorer.record_locked(ledger_row("disabled"));
    EXPECT_FALSE(restorer.save_when_allowed_locked());
    EXPECT_EQ(testing::text_of(store_file()), c.text);
    // The row is visible in memory but marked as not on disk.
    EXPECT_EQ(restorer.state()["ledger"][0]["persisted"], false);
    // The configuration's explicit save moves the file aside and writes the fresh store.
    const Json answer = restorer.set_config(Json(false), std::nullopt);
    EXPECT_EQ(answer["ok"], true) << answer;
    EXPECT_EQ(aside_files().size(), 1u);
    const Json doc = stored();
    EXPECT_EQ(doc["enabled"], false);
    // The refusal recorded while the store was damaged is carried into the fresh file, counted
    // from the default 0.
    EXPECT_EQ(doc["counters"]["refused"], 1);
    EXPECT_EQ(doc["ledger"][0]["persisted"], true);
    EXPECT_TRUE(restorer.state()["store_problem"].is_null());
  }
}

TEST_F(SentinelRestoreTest, AValidStoreLoadsItsStateAndTheNewestHundredRows) {
  Json ledger = Json::array();
  // The times run from 0 to 149, so the newest hundred begin at 50.
  for (int i = 0; i < 150; ++i) ledger.push_back(ledger_row("applied", i));
  const Json doc{{"schema", 1},
                 {"enabled", false},
                 {"exclusions", {"hags", "tdr_delay", "hags"}},
                 {"flap", {{"hags", "2", 5.0}, {"hags", "2", 7.5}, {"mpo_off", "0", 1}}},
                 {"ledger", ledger},
                 {"counters", {{"heals", 150}, {"refused", 2}, {"flapping", 1}}},
                 {"other", "ignored"}};
  put_store(doc.dump());
  SentinelRestorer restorer;
  const Json state = restorer.state();
  EXPECT_TRUE(state["store_problem"].is_null());
  EXPECT_EQ(state["enabled"], false);
  // A repeated id is kept once, at its first position.
  EXPECT_EQ(state["exclusions"], (Json{"hags", "tdr_delay"}));
  // The two rows for hags with value "2" are one entry, and the later time, 7.5, replaces 5.0.
  EXPECT_EQ(state["flap"], (Json{{"hags", "2", 7.5}, {"mpo_off", "0", 1.0}}));
  ASSERT_EQ(state["ledger"].size(), 100u);
  EXPECT_EQ(state["ledger"][0]["ts"], 50);
  // The counters come from the file and are not recounted: 150 heals stay although 100 rows were
  // loaded.
  EXPECT_EQ(state["counters"], (Json{{"heals", 150}, {"refused", 2}, {"flapping", 1}}));
  const PolicySnapshot p = restorer.policy("hags", "2");
  EXPECT_FALSE(p.enabled);
  EXPECT_TRUE(p.excluded);
  EXPECT_EQ(p.flap_at, 7.5);
}

TEST_F(SentinelRestoreTest, AnUnreadableStoreRefusesEveryChangeAndIsNeverRewritten) {
  // The text is valid JSON but lacks fields. Denying access must lead to io_error, not to
  // bad_schema, since the content was never seen.
  const std::string text = R"({"schema": 1})";
  put_store(text);
  ASSERT_EQ(psim::files_control::set_access_denied(store_file(), true), 0u);
  SentinelRestorer restorer;
  EXPECT_EQ(restorer.state()["store_problem"], "io_error");
  const Json config = restorer.set_config(Json(false), Json::array());
  EXPECT_EQ(config["ok"], false);
  EXPECT_EQ(config["reason"], "store_unreadable");
  // Gives the reset something to forget. It must still answer 0, because the request is refused
  // before anything is cleared.
  restorer.set_flap_time("hags", "2", 3.0);
  const Json flaps = restorer.clear_flap_state();
  EXPECT_EQ(flaps["reason"], "store_unreadable");
  EXPECT_EQ(flaps["cleared"], 0);
  restorer.record_locked(ledger_row("applied"));
  EXPECT_FALSE(restorer.save_when_allowed_locked());
  // Both ways of saving refuse, the one for background rows and the direct one.
  EXPECT_FALSE(restorer.persist_locked());
  // Access is given back first, so that the test itself can read the file and compare it.
  ASSERT_EQ(psim::files_control::set_access_denied(store_file(), false), 0u);
  EXPECT_EQ(testing::text_of(store_file()), text);
  // The refused request for false did not change the memory either.
  EXPECT_EQ(restorer.state()["enabled"], true);
}

TEST_F(SentinelRestoreTest, TheConfigurationIsAPolicyChangeWithStrictArguments) {
  SentinelRestorer restorer;
  struct Case {
    const char* what;
    // An empty optional means the argument was not given, while a Json null was given and is
    // wrong. The first leaves the setting alone and the second is a bad request.
    std::optional<Json> enabled, exclusions;
    // Fields not listed here are not compared.
    Json expect;  // the answer's fields checked
  } cases[] = {
      {"neither", std::nullopt, std::nullopt,
       Json{{"ok", false},
            {"reason", "bad_request"},
            {"message", "nothing to change: give enabled and/or exclusions."}}},
      {"enabled null", Json(nullptr), std::nullopt,
       Json{{"ok", false}, {"reason", "bad_request"}, {"message", "`enabled` must be true or false."}}},
      {"exclusions text", std::nullopt, Json("hags"),
       Json{{"ok", false},
            {"reason", "bad_request"},
            {"message", "`exclusions` must be a list of setting ids."}}},
      {"exclusions of numbers", std::nullopt, Json{1},
       Json{{"ok", false},
            {"reason", "bad_request"},
            {"message", "`exclusions` must be a list of setting ids."}}},
      {"an unsupported id", std::nullopt, Json{"hags", "hags", "vbs", "vbs"},
       Json{{"ok", false}, {"reason", "unknown_setting"}, {"unknown", {"vbs", "vbs"}}}},
      {"repeats", std::nullopt, Json{"hags", "tdr_delay", "hags"},
       Json{{"ok", true}, {"enabled", true}, {"exclusions", {"hags", "tdr_delay"}}}},
      {"the switch alone", Json(false), std::nullopt,
       Json{{"ok", true}, {"enabled", false}, {"exclusions", {"hags", "tdr_delay"}}}},
      {"an empty list", std::nullopt, Json::array(),
       Json{{"ok", true}, {"enabled", false}, {"exclusions", Json::array()}}},
  };
  // The cases share one restorer and their order matters. "the switch alone" expects the
  // exclusions saved by "repeats", and "an empty list" expects the switch still off.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Read anew for each case, because the previous call already moved it by one.
    const cg::Generation before = cg::generation();
    const Json answer = restorer.set_config(c.enabled, c.exclusions);
    EXPECT_EQ(cg::generation(), before + 1) << "the generation moves first, also for a refusal";
    for (auto it = c.expect.begin(); it != c.expect.end(); ++it)
      EXPECT_EQ(answer[it.key()], it.value()) << it.key();
    // A refusal saves nothing, so the file is compared with the answer only after a change that
    // was accepted.
    if (answer["ok"] == true) {
      EXPECT_EQ(stored()["enabled"], answer["enabled"]);
      EXPECT_EQ(stored()["exclusions"], answer["exclusions"]);
    }
  }
  // A failed save keeps the change in memory and says so.
  psim::files_control::fail_flushes(100);
  const Json failed = restorer.set_config(Json(true), Json{"mpo_off"});
  // Flushes must work again before the next steps, or a later save would fail for the wrong
  // reason.
  psim::files_control::fail_flushes(0);
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["reason"], "write_failed");
  EXPECT_EQ(failed["enabled"], true);
  // Braces build an array with one element here; with round brackets it would be plain text.
  EXPECT_EQ(failed["exclusions"], Json{"mpo_off"});
  // The disk still has the empty list of the last good save, while the new exclusion already
  // applies in memory.
  EXPECT_EQ(stored()["exclusions"], Json::array());
  EXPECT_EQ(restorer.state()["store_problem"], "write_failed");
  EXPECT_TRUE(restorer.policy("mpo_off", "x").excluded);
}

TEST_F(SentinelRestoreTest, TheFlapResetSavesOnlyWhatItForgot) {
  SentinelRestorer restorer;
  const cg::Generation before = cg::generation();
  EXPECT_EQ(restorer.clear_flap_state(), (Json{{"ok", true}, {"cleared", 0}}));
  EXPECT_FALSE(testing::text_of(store_file())) << "nothing to forget writes nothing";
  restorer.set_flap_time("hags", "2", 10.0);
  // The same setting with another value is an entry of its own, hence the two that are cleared
  // below.
  restorer.set_flap_time("hags", "3", 11.0);
  EXPECT_EQ(restorer.policy("hags", "3").flap_at, 11.0);
  EXPECT_EQ(restorer.clear_flap_state(), (Json{{"ok", true}, {"cleared", 2}}));
  EXPECT_EQ(stored()["flap"], Json::array());
  EXPECT_FALSE(restorer.policy("hags", "3").flap_at);
  // Unlike set_config(), forgetting flap times is no policy change, so work that was already
  // admitted stays admitted.
  EXPECT_EQ(cg::generation(), before);
}

TEST_F(SentinelRestoreTest, TheLedgerKeepsAHundredRowsCountsThemAndMarksWhatLanded) {
  SentinelRestorer restorer;
  restorer.record_locked(ledger_row("applied", 0));
  restorer.record_locked(ledger_row("flapping", 1), std::string("Something keeps changing this."));
  // 99 rows, numbered 2 to 100, which makes 101 with the two above.
  for (int i = 2; i < 101; ++i) restorer.record_locked(ledger_row("excluded", i));
  Json state = restorer.state();
  ASSERT_EQ(state["ledger"].size(), 100u);
  EXPECT_EQ(state["ledger"][0]["code"], "flapping") << "the 101st row drops the oldest";
  EXPECT_EQ(state["ledger"][0]["note"], "Something keeps changing this.");
  // The counters include the dropped "applied" row, so they are not derived from the kept rows. A
  // flapping row has its own counter and is not added to the refused ones.
  EXPECT_EQ(state["counters"], (Json{{"heals", 1}, {"refused", 99}, {"flapping", 1}}));
  for (const Json& r : state["ledger"]) EXPECT_EQ(r["persisted"], false);

  // A failed save leaves the rows not persisted; the next one that lands marks them.
  psim::files_control::fail_flushes(100);
  EXPECT_FALSE(restorer.save_when_allowed_locked());
  psim::files_control::fail_flushes(0);
  EXPECT_EQ(restorer.state()["store_problem"], "write_failed");
  EXPECT_EQ(restorer.state()["ledger"][99]["persisted"], false);
  restorer.record_locked(ledger_row("applied", 200));
  EXPECT_TRUE(restorer.save_when_allowed_locked()) << "a failed write is retried by the next row";
  state = restorer.state();
  // One good save marks all the rows in memory, including those left over from the failed attempt.
  for (const Json& r : state["ledger"]) EXPECT_EQ(r["persisted"], true);
  EXPECT_EQ(stored()["ledger"].size(), 100u);
  // One heal before the failed save and one after it: the failure lost no count.
  EXPECT_EQ(stored()["counters"]["heals"], 2);

  // A store that did not parse is never rewritten by a background row.
  put_store("{not json");
  // A second restorer is needed, because the store is read at construction and the first one holds
  // a good state.
  SentinelRestorer damaged;
  EXPECT_EQ(damaged.state()["store_problem"], "bad_json");
  damaged.record_locked(ledger_row("applied"));
  EXPECT_FALSE(damaged.save_when_allowed_locked());
  EXPECT_EQ(testing::text_of(store_file()), "{not json");
}

TEST_F(SentinelRestoreTest, TheInstanceIsBuiltOnceAndLoadsTheStore) {
  // Starts from no instance, so the first build below really constructs one.
  reset_restorer_for_testing();
  EXPECT_EQ(RESTORER.load(), nullptr);
  SentinelRestorer& one = build_restorer();
  EXPECT_EQ(&one, RESTORER.load());
  // A second call returns the same object, so a reference or pointer taken earlier stays valid
  // until the reset.
  EXPECT_EQ(&build_restorer(), &one);
  reset_restorer_for_testing();
  EXPECT_EQ(RESTORER.load(), nullptr);
}

}  // namespace
}  // namespace tavrin::protect::sentinel_restore
