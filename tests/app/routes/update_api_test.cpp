// The update routes: the status and progress records key by key, the strict
// action body and the 200/409 relay of the service's reply.
#include "app/routes/update_api.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/routes/no_gate.h"
#include "app/server/control_plane.h"
#include "core/json_text.h"
#include "core/paths.h"
#include "support/route_calls.h"
#include "support/sim_fixture.h"
#include "update/updater.h"

namespace tavrin::app {
namespace {

class UpdateRoutes : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    core::paths::override_frozen_for_testing(false);
    app_ = std::make_unique<Application>();
    update_api::install_routes(*app_);
  }
  void TearDown() override {
    app_.reset();
    update::updater::SERVICE.stop();
    core::paths::override_frozen_for_testing(std::nullopt);
    SimTest::TearDown();
  }
  std::unique_ptr<Application> app_;
};

std::vector<std::string> keys(const core::Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

TEST_F(UpdateRoutes, StatusAndProgressAnswerTheirKeysInOrder) {
  Response status = testing::dashboard_call(*app_, "GET", "/api/update/status");
  ASSERT_EQ(status.status, 200);
  core::Json s = core::Json::parse(status.body);
  EXPECT_EQ(keys(s), (std::vector<std::string>{"update_available", "latest", "current", "can_install",
                                               "install_block_reason"}));
  EXPECT_EQ(s["can_install"], false);
  EXPECT_EQ(s["install_block_reason"], "source_mode");

  Response progress = testing::dashboard_call(*app_, "GET", "/api/update/progress");
  ASSERT_EQ(progress.status, 200);
  EXPECT_EQ(keys(core::Json::parse(progress.body)),
            (std::vector<std::string>{"state", "version", "bytes", "total", "reason"}));
}

TEST_F(UpdateRoutes, ActionsTakeNoBodyOrAnEmptyObjectAndRelayTheReply) {
  // The development run refuses a start with its reason: 409 and the record.
  for (const std::string body : {"", "{}"}) {
    Response r = testing::dashboard_call(*app_, "POST", "/api/update/start", body);
    EXPECT_EQ(r.status, 409) << body;
    core::Json j = core::Json::parse(r.body);
    EXPECT_EQ(keys(j), (std::vector<std::string>{"ok", "reason", "progress"}));
    EXPECT_EQ(j["reason"], "source_mode");
  }
  // Cancel while idle is accepted and leaves the state cancelled.
  Response cancel = testing::dashboard_call(*app_, "POST", "/api/update/cancel", "{}");
  EXPECT_EQ(cancel.status, 200);
  EXPECT_EQ(core::Json::parse(cancel.body)["progress"]["state"], "cancelled");
  Response apply = testing::dashboard_call(*app_, "POST", "/api/update/apply");
  EXPECT_EQ(apply.status, 409);
  EXPECT_EQ(core::Json::parse(apply.body)["reason"], "not_ready");
}

TEST_F(UpdateRoutes, AnyOtherBodyIsRefusedBeforeTheService) {
  const core::Json refused = {{"ok", false}, {"reason", "invalid_request"}};
  const update::updater::UpdateProgress before = update::updater::SERVICE.progress();
  for (const std::string path : {"/api/update/start", "/api/update/apply", "/api/update/cancel"}) {
    for (const std::string body : {R"({"force": true})", "[]", "null", "{", "{} {}"}) {
      Response r = testing::dashboard_call(*app_, "POST", path, body);
      EXPECT_EQ(r.status, 400) << path << " " << body;
      if (r.status == 400 && r.body.find("invalid_request") != std::string::npos) {
        EXPECT_EQ(core::Json::parse(r.body), refused);
      }
    }
  }
  // {} not declared as JSON.
  Request r;
  r.method = "POST";
  r.path = r.target = "/api/update/cancel";
  r.body = "{}";
  r.headers.add("Host", "127.0.0.1:7331");
  r.headers.add("Origin", "http://127.0.0.1:7331");
  r.headers.add("X-Tavrin-CSRF", "c");
  r.headers.add("Cookie", "tavrin_session=" + app_->session_codec().encode(
                                                  core::Json{{"tavrin_ui", true}, {"tavrin_csrf", "c"}}));
  r.headers.add("Content-Type", "text/plain");
  EXPECT_GE(app_->handle(r).status, 400);
  EXPECT_EQ(update::updater::SERVICE.progress(), before);
}

TEST_F(UpdateRoutes, TheActionsNeedTheSessionTheOriginAndTheCsrfHeader) {
  // The application as the program serves it: the local control plane's admission first.
  NoGate gate;
  app_ = std::make_unique<Application>();
  LocalControlPlane plane(LaunchEnvironment{"7331", "nonce", "token"}, gate);
  plane.install(*app_);
  update_api::install_routes(*app_);
  const update::updater::UpdateProgress before = update::updater::SERVICE.progress();
  for (const std::string path : {"/api/update/start", "/api/update/apply", "/api/update/cancel"})
    for (const auto& [missing, status] : testing::without_each_admission_header(*app_, "POST", path))
      EXPECT_EQ(status, 403) << path << " without " << missing;
  EXPECT_EQ(update::updater::SERVICE.progress(), before);
  // The same call with all three is admitted.
  EXPECT_EQ(testing::dashboard_call(*app_, "POST", "/api/update/cancel", "{}").status, 200);
  app_.reset();
}

}  // namespace
}  // namespace tavrin::app
