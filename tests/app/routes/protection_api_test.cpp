// The protection panel's routes: the switch's body refusals before anything is
// read, its answers (400 for a policy refusal, 503 for a transient one) and the
// two listings.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/routes/input_lag_api.h"
#include "process/exclusions.h"
#include "process/process_control.h"
#include "support/exclusion_files.h"
#include "support/route_calls.h"
#include "support/sim_fixture.h"

namespace tavrin::app {
namespace {

using core::Json;

class ProtectionApi : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    process::process_control::invalidate_protection_cache();
    app = std::make_unique<Application>();
    input_lag_api::install_routes(*app);
  }
  void TearDown() override {
    app.reset();
    SimTest::TearDown();
  }
  Response set(const std::string& body) {
    return testing::call_route(*app, "POST", "/api/protection/set", body);
  }
  std::unique_ptr<Application> app;
};

TEST_F(ProtectionApi, TheSwitchAnswersEachRefusalWithItsStatus) {
  const std::tuple<const char*, int, const char*> cases[] = {
      {"", 400, "bad_body"},
      {"[1]", 400, "bad_body"},
      {R"({"name": "Zed.exe", "protected": true, "x": 1})", 400, "unknown_fields"},
      {R"({"protected": true})", 400, "bad_name:not_a_string"},
      {R"({"name": 5, "protected": true})", 400, "bad_name:not_a_string"},
      {R"({"name": "Zed.exe"})", 400, "protected_not_bool"},
      {R"({"name": "Zed.exe", "protected": "true"})", 400, "protected_not_bool"},
      {R"({"name": "lsass.exe", "protected": true})", 400, "permanently_protected:protected_process"},
      {R"({"name": "Zed", "protected": true})", 400, "bad_name:not_exe"},
  };
  for (const auto& [body, status, reason] : cases) {
    SCOPED_TRACE(body);
    const Response r = set(body);
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(Json::parse(r.body), (Json{{"ok", false}, {"reason", reason}}));
  }
  EXPECT_FALSE(process::exclusions::get_rule(Json("Zed.exe")));

  testing::put_exclusion_file("{damaged");
  const Response unreadable = set(R"({"name": "Zed.exe", "protected": true})");
  EXPECT_EQ(unreadable.status, 503);
  EXPECT_EQ(Json::parse(unreadable.body)["reason"], "store_unreadable:bad_json");
}

TEST_F(ProtectionApi, ASwitchStoresTheRuleAndTheListingsShowIt) {
  const Response r = set(R"({"name": "  Zed.exe ", "protected": true})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Json::parse(r.body),
            Json::parse(R"({"ok": true, "result": "created", "name": "Zed.exe", "protected": true})"));
  EXPECT_EQ(Json::parse(set(R"({"name": "zed.exe", "protected": false})").body)["result"], "updated");

  const Response apps = testing::call_route(*app, "GET", "/api/protection/apps");
  EXPECT_EQ(apps.status, 200);
  EXPECT_EQ(Json::parse(apps.body)["ok"], true);
  const Response presets = testing::call_route(*app, "GET", "/api/protection/presets");
  EXPECT_EQ(presets.status, 200);
  EXPECT_EQ(Json::parse(presets.body)["categories"].size(), 3u);
}

}  // namespace
}  // namespace tavrin::app
