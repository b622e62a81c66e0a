// The auto-restore configuration route over a restorer on a simulated PC: the
// body's refusals and their texts, what a configuration saves, and the status
// of the restorer's own refusals.
#include "app/routes/sentinel_restore_api.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/changegate.h"
#include "core/recovery_store.h"
#include "protect/sentinel.h"
#include "protect/sentinel_restore.h"
#include "support/route_calls.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::app {
namespace {

namespace cg = core::changegate;
namespace sr = protect::sentinel_restore;
namespace psim = tavrin::platform::sim;
namespace wp = tavrin::platform::winpath;
using core::Json;

bool restore_routes_not_closing() { return false; }
bool restore_routes_service_on() { return true; }

class SentinelRestoreApiTest : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    cg::register_answer(cg::Answer::is_closing, &restore_routes_not_closing);
    cg::register_answer(cg::Answer::service_active, &restore_routes_service_on);
    serve_new_restorer();
  }
  void TearDown() override {
    app.reset();
    restorer.reset();
    for (auto which : {cg::Answer::is_closing, cg::Answer::service_active})
      cg::register_answer(which, nullptr);
    SimTest::TearDown();
  }
  void serve_new_restorer() {
    app.reset();
    restorer = std::make_unique<sr::SentinelRestorer>();
    app = std::make_unique<Application>();
    sentinel_restore_api::install_routes(*app, *restorer);
  }
  Response config(const std::string& body) {
    return testing::call_route(*app, "POST", "/api/sentinel/restore/config", body);
  }
  static Json body_of(const Response& r) { return Json::parse(r.body); }
  static std::string store_file() { return wp::join(core::recovery_store::directory(true), sr::STORE_NAME); }
  static Json stored() {
    const protect::sentinel::DocRead r = protect::sentinel::read_doc(store_file(), true);
    return r.doc ? *r.doc : Json();
  }

  std::unique_ptr<sr::SentinelRestorer> restorer;
  std::unique_ptr<Application> app;
};

TEST_F(SentinelRestoreApiTest, AMalformedBodyChangesNothing) {
  struct Case {
    const char* body;
    const char* message;
  } cases[] = {
      {"not json", sentinel_restore_api::kNotAnObject},
      {"[true]", sentinel_restore_api::kNotAnObject},
      {"", sentinel_restore_api::kNotAnObject},
      {"{}", sentinel_restore_api::kNothingToChange},
      {R"({"other": 1})", sentinel_restore_api::kNothingToChange},
      {R"({"enabled": null})", sentinel_restore_api::kBadEnabled},
      {R"({"enabled": "false"})", sentinel_restore_api::kBadEnabled},
      {R"({"enabled": true, "exclusions": "hags"})", sentinel_restore_api::kBadExclusions},
      {R"({"exclusions": ["hags", 3]})", sentinel_restore_api::kBadExclusions},
  };
  for (const Case& c : cases) {
    const Response r = config(c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(body_of(r), (Json{{"ok", false}, {"reason", "bad_request"}, {"message", c.message}})) << c.body;
  }
  EXPECT_EQ(sentinel_restore_api::kNotAnObject,
            std::string("Send a JSON object with `enabled` (true or false) and/or `exclusions` (a list of "
                        "setting ids). Nothing was changed."));
  EXPECT_TRUE(stored().is_null()) << "nothing was saved";
  EXPECT_EQ(restorer->state()["enabled"], true);
}

TEST_F(SentinelRestoreApiTest, AConfigurationIsSavedAndRelayed) {
  Response r = config(R"({"exclusions": ["hags", "vbs"]})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(body_of(r)["reason"], "unknown_setting");
  EXPECT_EQ(body_of(r)["unknown"], Json{"vbs"});

  r = config(R"({"exclusions": ["hags", "tdr_delay"], "other": "ignored"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body_of(r), (Json{{"ok", true}, {"enabled", true}, {"exclusions", {"hags", "tdr_delay"}}}));

  r = config(R"({"enabled": false})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(stored()["enabled"], false);
  EXPECT_EQ(stored()["exclusions"], (Json{"hags", "tdr_delay"}));

  // An empty list clears the exclusions and leaves the switch.
  r = config(R"({"exclusions": []})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body_of(r), (Json{{"ok", true}, {"enabled", false}, {"exclusions", Json::array()}}));
  EXPECT_EQ(stored()["exclusions"], Json::array());
}

TEST_F(SentinelRestoreApiTest, AStoreThatCannotBeReadOrWrittenAnswers503) {
  psim::files_control::fail_flushes(100);
  Response r = config(R"({"enabled": false})");
  psim::files_control::fail_flushes(0);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(body_of(r)["reason"], "write_failed");
  EXPECT_EQ(body_of(r)["enabled"], false);

  ASSERT_TRUE(config(R"({"enabled": true})").status == 200);
  ASSERT_EQ(psim::files_control::set_access_denied(store_file(), true), 0u);
  serve_new_restorer();
  r = config(R"({"enabled": false})");
  ASSERT_EQ(psim::files_control::set_access_denied(store_file(), false), 0u);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(body_of(r)["reason"], "store_unreadable");
  EXPECT_EQ(stored()["enabled"], true);
}

}  // namespace
}  // namespace tavrin::app
