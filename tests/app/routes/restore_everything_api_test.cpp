// The restore-everything routes: strict bodies, the confirmation, what each
// hands the restore, the report only after a real run, and the admission in
// front of both.
#include "app/routes/restore_everything_api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/flows/config_presets.h"
#include "app/routes/no_gate.h"
#include "app/server/control_plane.h"
#include "app/settings/automation_consent.h"
#include "app/startup.h"
#include "core/change_journal.h"
#include "core/paths.h"
#include "core/recovery_store.h"
#include "core/safe_write.h"
#include "learn/learning.h"
#include "learn/smart_optimize.h"
#include "learn/smart_run_store.h"
#include "optimize/all_modules.h"
#include "protect/restore_everything.h"
#include "support/cpu_priority.h"
#include "support/measurement_services.h"
#include "support/sim_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::app {
namespace {

using core::Json;
namespace restore = protect::restore_everything;

constexpr const char* kPreview = "/api/recovery/restore-everything/preview";
constexpr const char* kRun = "/api/recovery/restore-everything";
constexpr const char* kRestoreCsrf = "c";

class RestoreEverythingApi : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    app_ = std::make_unique<Application>();
    plane_ = std::make_unique<LocalControlPlane>(LaunchEnvironment{"7331", "nonce", "token"}, gate_);
    plane_->install(*app_);
    restore_everything_api::install_routes(*app_);
    restore::set_runner_for_testing([this](const restore::RunOptions& o) {
      seen_.push_back(o);
      restore::RestoreResult r;
      r.ok = false;
      r.state = "waiting";
      r.dry_run = o.dry_run;
      r.message = "A benchmark is running. Try again when it finishes.";
      return r;
    });
  }
  void TearDown() override {
    restore::set_runner_for_testing({});
    app_.reset();
    plane_.reset();
    SimTest::TearDown();
  }
  Response post(const std::string& path, const std::string& body, bool admitted = true) {
    Request r;
    r.method = "POST";
    r.path = r.target = path;
    r.body = body;
    r.headers.add("Host", "127.0.0.1:7331");
    r.headers.add("Content-Type", "application/json");
    if (admitted) {
      r.headers.add("Cookie", "tavrin_session=" + app_->session_codec().encode(Json{
                                                      {"tavrin_ui", true}, {"tavrin_csrf", kRestoreCsrf}}));
      r.headers.add("Origin", "http://127.0.0.1:7331");
      r.headers.add("X-Tavrin-CSRF", kRestoreCsrf);
    }
    return app_->handle(r);
  }
  static std::string report_path() { return core::paths::data_dir() + "\\restore_everything_report.json"; }

  NoGate gate_;
  std::unique_ptr<LocalControlPlane> plane_;
  std::unique_ptr<Application> app_;
  std::vector<restore::RunOptions> seen_;
};

TEST_F(RestoreEverythingApi, BodiesAreReadStrictly) {
  const Json bad{{"ok", false},
                 {"reason", "bad_body"},
                 {"message", "Tavrin did not understand that request. Nothing was changed."}};
  const Json confirm{{"ok", false},
                     {"reason", "confirm_required"},
                     {"message", "Confirm the restore first. Nothing was changed."}};
  struct Case {
    const char* path;
    const char* body;
    Json answer;
  };
  const Case cases[] = {
      {kPreview, R"({"include_autostart": "true"})", bad},
      {kPreview, R"({"include_autostart": false, "x": true})", bad},
      {kPreview, "[]", bad},
      {kPreview, "not json", bad},
      {kRun, "{}", confirm},
      {kRun, R"({"confirm": false})", confirm},
      {kRun, R"({"confirm": "yes"})", bad},
      {kRun, R"({"confirm": true, "include_autostart": 1})", bad},
      {kRun, R"({"confirm": true, "dry_run": true})", bad},
  };
  for (const Case& c : cases) {
    const Response r = post(c.path, c.body);
    EXPECT_EQ(r.status, 400) << c.path << " " << c.body;
    EXPECT_EQ(Json::parse(r.body), c.answer) << c.path << " " << c.body;
  }
  EXPECT_TRUE(seen_.empty());
  EXPECT_FALSE(testing::exists(report_path()));
}

TEST_F(RestoreEverythingApi, ThePreviewAndTheRunRelayTheRestore) {
  Response r = post(kPreview, "{}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Json::parse(r.body)["state"], "waiting");
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_TRUE(seen_[0].dry_run);
  EXPECT_FALSE(seen_[0].include_autostart);
  EXPECT_EQ(seen_[0].reason, "user");
  EXPECT_TRUE(seen_[0].autostart.has_value());
  EXPECT_FALSE(testing::exists(report_path()));  // a preview saves no report

  r = post(kRun, R"({"confirm": true, "include_autostart": true})");
  EXPECT_EQ(r.status, 200);  // whatever its ok
  EXPECT_EQ(Json::parse(r.body)["ok"], false);
  ASSERT_EQ(seen_.size(), 2u);
  EXPECT_FALSE(seen_[1].dry_run);
  EXPECT_TRUE(seen_[1].include_autostart);
  EXPECT_EQ(Json::parse(testing::text_of(report_path()).value_or("null"))["state"], "waiting");
}

// The run hands the restore the game-preset lock to hold around its
// collection and the library cards' callback; the preview needs neither.
TEST_F(RestoreEverythingApi, TheRunHoldsTheGamePresetLockAndMarksLibraryCards) {
  ASSERT_EQ(post(kPreview, "{}").status, 200);
  ASSERT_EQ(post(kRun, R"({"confirm": true})").status, 200);
  ASSERT_EQ(seen_.size(), 2u);
  EXPECT_FALSE(seen_[0].hold_game_presets);
  ASSERT_TRUE(seen_[1].hold_game_presets);
  EXPECT_TRUE(seen_[1].on_config_restored);
  bool ran = false, free_inside = true;
  seen_[1].hold_game_presets([&] {
    ran = true;
    std::thread other([&] {
      free_inside = config_presets::CONFIG_PRESET_LOCK.try_lock();
      if (free_inside) config_presets::CONFIG_PRESET_LOCK.unlock();
    });
    other.join();
  });
  EXPECT_TRUE(ran);
  EXPECT_FALSE(free_inside);
  ASSERT_TRUE(config_presets::CONFIG_PRESET_LOCK.try_lock());  // released afterwards
  config_presets::CONFIG_PRESET_LOCK.unlock();
}

TEST_F(RestoreEverythingApi, BothNeedTheDashboardsAdmission) {
  EXPECT_EQ(post(kPreview, "{}", false).status, 403);
  EXPECT_EQ(post(kRun, R"({"confirm": true})", false).status, 403);
  EXPECT_TRUE(seen_.empty());
}

// The two recovery choices read their bodies strictly, need the
// confirmation, and answer 409 with the choice's own refusal.
TEST_F(RestoreEverythingApi, RecoveryChoiceBodiesAndAnswers) {
  constexpr const char* kKeep = "/api/recovery/restore-choice/keep-current";
  constexpr const char* kPutBack = "/api/recovery/restore-choice/put-back-original";
  const Json bad{{"ok", false},
                 {"reason", "bad_body"},
                 {"message", "Tavrin did not understand that request. Nothing was changed."}};
  const Json confirm{{"ok", false},
                     {"reason", "confirm_required"},
                     {"message", "Confirm your choice first. Nothing was changed."}};
  const Json target = {{"record", "journal"}, {"owner", "cpu"}, {"key", "priority"}};
  const std::string token(64, 'a');
  const auto body = [&](const Json& t, const Json& current, std::optional<Json> c, bool extra = false) {
    Json b = {{"target", t}, {"current", current}};
    if (c) b["confirm"] = *c;
    if (extra) b["dry_run"] = true;
    return b.dump();
  };
  struct Case {
    std::string body;
    Json answer;
  };
  const Case cases[] = {
      {body(target, token, true, true), bad},
      {body(Json{{"record", "journal"}, {"owner", "cpu"}, {"key", ""}}, token, true), bad},
      {body(target, std::string(63, 'a'), true), bad},
      {body(target, std::string(64, 'A'), true), bad},
      {body(target, token, "yes"), bad},
      {R"({"current": ")" + token + R"(", "confirm": true})", bad},
      {"[]", bad},
      {body(target, token, std::nullopt), confirm},
      {body(target, token, false), confirm},
  };
  for (const char* path : {kKeep, kPutBack})
    for (const Case& c : cases) {
      const Response r = post(path, c.body);
      EXPECT_EQ(r.status, 400) << path << " " << c.body;
      EXPECT_EQ(Json::parse(r.body), c.answer) << path << " " << c.body;
    }
  for (const char* path : {kKeep, kPutBack}) {
    const Response r = post(path, body(target, token, true));
    EXPECT_EQ(r.status, 409) << r.body;
    const Json answer = Json::parse(r.body);
    EXPECT_EQ(answer["state"], "refused");
    EXPECT_EQ(answer["item"], nullptr);
    EXPECT_EQ(post(path, body(target, token, true), false).status, 403);
  }

  Request get;
  get.method = "GET";
  get.path = get.target = "/api/recovery/restore-choices";
  get.headers.add("Host", "127.0.0.1:7331");
  get.headers.add("Cookie", "tavrin_session=" + app_->session_codec().encode(Json{
                                                    {"tavrin_ui", true}, {"tavrin_csrf", kRestoreCsrf}}));
  const Response listed = app_->handle(get);
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(Json::parse(listed.body)["message"], "No settings are waiting for your choice.") << listed.body;
}

// The undo route reads its body strictly and, after a run that kept
// nothing, answers on its own.
TEST_F(RestoreEverythingApi, TheSmartOptimizeUndoRoute) {
  constexpr const char* kUndo = "/api/optimize/smart/undo";
  Response r = post(kUndo, R"({"dry_run": "true"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Json::parse(r.body)["reason"], "bad_body");
  for (const char* body : {"{}", R"({"dry_run": true})"}) {
    r = post(kUndo, body);
    EXPECT_EQ(r.status, 200) << r.body;
    const Json answer = Json::parse(r.body);
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["state"], "nothing_to_restore");
    EXPECT_EQ(answer["dry_run"], std::string(body) != "{}");
    EXPECT_EQ(answer["items"], Json::array());
    EXPECT_EQ(answer["counts"], Json::object());
    EXPECT_EQ(answer["message"], "This run did not keep any changes, so there is nothing to undo.");
  }
  EXPECT_EQ(post(kUndo, "{}", false).status, 403);
}

// While Smart Optimize runs the undo waits for it; a real undo of the last
// run's changes is handed to the run's record, a dry one is not.
TEST_F(RestoreEverythingApi, TheUndoWaitsForARunAndHandsARealUndoToIt) {
  using namespace std::chrono_literals;
  namespace so = learn::smart_optimize;
  constexpr const char* kUndo = "/api/optimize/smart/undo";
  so::reset_for_tests();
  std::atomic<bool> entered{false}, release{false};
  auto services = std::make_shared<so::Services>();
  testing::stub_measurement_services(
      *services, [] { return false; }, [] { return false; }, [] { return true; });
  services->noise = [](const capture::fps_scorer::ScoreFn&, const std::string&) {
    return Json{{"threshold", 2.0}};
  };
  services->create_restore_point = [](const std::string&) {
    return core::StepReport::line(core::Outcome::applied, "Restore point created", true);
  };
  services->resolve = [&] {
    capture::fps_scorer::Choice c;
    c.metric = "responsiveness";
    c.score.call = [&]() -> double {
      entered = true;
      while (!release) std::this_thread::sleep_for(1ms);
      return 100.0;
    };
    return c;
  };
  so::set_services(services);
  learn::learning::LearningEngine engine;
  ASSERT_TRUE(so::start({}, engine).ok);
  ASSERT_TRUE(testing::eventually([&] { return entered.load(); }));
  Response r = post(kUndo, R"({"dry_run": true})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(Json::parse(r.body),
            (Json{{"ok", false},
                  {"state", "waiting"},
                  {"dry_run", true},
                  {"items", Json::array()},
                  {"message", "Smart Optimize is still running. Wait for it to finish."}}));
  (void)so::stop();
  release = true;
  ASSERT_TRUE(so::wait_until_idle(60s));
  so::set_services(nullptr);
  so::reset_for_tests();

  // The last run of an earlier process changed the cpu priority, which is
  // back already, and waits for a restart.
  const std::string op(32, '1');
  const Json before = {{"state", "value"}, {"value", 2}, {"type", 4}};
  const Json after = {{"state", "value"}, {"value", 38}, {"type", 4}};
  core::recovery_store::atomic_protected_json(
      platform::winpath::join(core::recovery_store::directory(true), "cpu_owned_changes.json"),
      Json{{"schema", 1},
           {"entries",
            {{"priority",
              {{"prior", before},
               {"expected", after},
               {"intents", Json::array({Json{{"operation", op}, {"before", before}, {"after", after}}})},
               {"pending", false}}}}}});
  testing::set_cpu_priority(sim().root(), 2);
  learn::smart_run_store::save(
      Json{{"changes",
            Json::array({Json{{"module", "cpu"},
                              {"operation", op},
                              {"settings", Json::array({Json{{"owner", "cpu"}, {"key", "priority"}}})}}})},
           {"restart_required", true}});
  const auto modules = optimize::ALL_MODULES.entries();
  optimize::ALL_MODULES.add("cpu", std::make_shared<core::Module>());

  r = post(kUndo, R"({"dry_run": true})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Json::parse(r.body)["items"][0]["id"], "undo:111111111111:cpu:priority") << r.body;
  EXPECT_FALSE(so::status().contains("undo"));
  EXPECT_EQ(so::status()["restart_required"], true);

  r = post(kUndo, "{}");
  EXPECT_EQ(r.status, 200) << r.body;
  const Json answer = Json::parse(r.body);
  EXPECT_EQ(answer["ok"], true) << r.body;
  EXPECT_EQ(answer["items"][0]["state"], "already_original") << r.body;
  const Json status = so::status();
  EXPECT_EQ(nlohmann::json::parse(status["undo"].dump()), nlohmann::json::parse(answer.dump()));
  EXPECT_EQ(status["restart_required"], false);

  optimize::ALL_MODULES.clear_for_testing();
  for (const auto& [key, module] : modules) optimize::ALL_MODULES.add(key, module);
  so::reset_for_tests();
}

// The program's own logon task through the adapter the routes and the
// uninstaller hand in: kept unless included, then removed, the consent part
// off and the opt-out recorded.
TEST(RestoreEverythingAutostart, TheRealTaskIsKeptThenRemovedWithItsOptOut) {
  testing::ScopedSim sim;
  // Only the logon task's row is looked at: a timer request this process
  // holds from elsewhere would have its own.
  auto task = [](const restore::RestoreResult& r) {
    for (const Json& i : r.items)
      if (i["id"] == "autostart") return i;
    return Json();
  };
  core::safe_write::write_bytes("C:\\Program Files\\Tavrin\\Tavrin.exe", "MZ", core::safe_write::Fsync::off,
                                true);
  automation_consent::record(Json{{"start_with_windows", true}});
  ASSERT_TRUE(startup::enable_admin_autostart().first);
  ASSERT_EQ(startup::autostart_status().enabled, true);

  restore::RunOptions o;
  o.autostart = restore_everything_api::autostart_adapter();
  restore::RestoreResult r = restore::run(o);
  EXPECT_EQ(task(r)["state"], "kept") << r.items.dump();
  EXPECT_EQ(startup::autostart_status().enabled, true);

  o.include_autostart = true;
  r = restore::run(o);
  EXPECT_EQ(task(r)["state"], "restored") << r.items.dump();
  EXPECT_EQ(task(r)["detail"], "Removed Tavrin's Start with Windows task.");
  const startup::AutostartStatus after = startup::autostart_status();
  EXPECT_EQ(after.enabled, false);
  EXPECT_TRUE(after.opted_out);
  automation_consent::invalidate();
  EXPECT_FALSE(automation_consent::status().part("start_with_windows"));
  EXPECT_TRUE(task(restore::run(o)).is_null());
}

}  // namespace
}  // namespace tavrin::app
