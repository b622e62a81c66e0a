// The routing routes over a controller with a fake service and backend: the
// visibility hook ahead of the request admission, the status and catalog
// answers, the strict connect body with its refusals, and disconnect.
#include "app/routes/routing_api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "app/routes/no_gate.h"
#include "app/runtime_shutdown.h"
#include "app/server/control_plane.h"
#include "core/json_text.h"
#include "support/route_calls.h"
#include "support/routing_controller_fakes.h"
#include "support/sim_fixture.h"

namespace tavrin::app {
namespace {

using core::Json;
namespace routing = net::routing;
using testing_routing::FakeBackend;
using testing_routing::FakeService;

class RoutingRoutes : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    controller_ = std::make_unique<routing::Controller>(
        std::make_unique<routing::AccessClient>(service_.sender()), std::make_unique<FakeBackend>(backend_));
    // The application as the program serves it: the admission first.
    app_ = std::make_unique<Application>();
    plane_ = std::make_unique<LocalControlPlane>(LaunchEnvironment{"7331", "nonce", "token"}, gate_);
    plane_->install(*app_);
    routing_api::install_routes(*app_, {controller_.get(), [this] { return visible_.load(); }});
  }
  void TearDown() override {
    controller_->disconnect(5);
    app_.reset();
    plane_.reset();
    controller_.reset();
    SimTest::TearDown();
  }
  Response call(const std::string& method, const std::string& path, const std::string& body = "",
                bool admitted = true) {
    return testing::dashboard_call(*app_, method, path, body, admitted);
  }

  FakeService service_;
  std::shared_ptr<FakeBackend::Shared> backend_ = std::make_shared<FakeBackend::Shared>();
  std::unique_ptr<routing::Controller> controller_;
  NoGate gate_;
  std::unique_ptr<Application> app_;
  std::unique_ptr<LocalControlPlane> plane_;
  std::atomic<bool> visible_{true};
};

TEST_F(RoutingRoutes, HiddenRoutesAnswerNotFoundAheadOfTheAdmissionButDisconnect) {
  visible_ = false;
  const Json hidden{{"ok", false}, {"error", "routing_not_available"}};
  for (const bool admitted : {false, true}) {
    for (const auto& [method, path] :
         std::vector<std::pair<std::string, std::string>>{{"GET", "/api/routing/status"},
                                                          {"POST", "/api/routing/catalog"},
                                                          {"POST", "/api/routing/connect"},
                                                          {"GET", "/api/routing/anything/else"}}) {
      const Response r = call(method, path, "", admitted);
      EXPECT_EQ(r.status, 404) << path;
      EXPECT_EQ(Json::parse(r.body), hidden) << path;
    }
  }
  EXPECT_EQ(service_.count("catalog"), 0);
  // Disconnect goes through the admission and reaches the controller.
  EXPECT_EQ(call("POST", "/api/routing/disconnect", "", false).status, 403);
  const Response r = call("POST", "/api/routing/disconnect");
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(Json::parse(r.body)["state"], "direct");
}

TEST_F(RoutingRoutes, StatusCatalogConnectAndDisconnect) {
  Response r = call("GET", "/api/routing/status");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(Json::parse(r.body)["catalog"]["reason"], "not_checked");

  // Connect before any refresh, and with every malformed body.
  r = call("POST", "/api/routing/connect", R"({"location_id": "fra-1"})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(Json::parse(r.body), (Json{{"ok", false}, {"error", "location_unavailable"}}));
  for (const std::string body : {"", "{}", "[]", "\"fra-1\"", R"({"location_id": "fra-1", "x": 1})",
                                 R"({"location": "fra-1"})", "{"}) {
    r = call("POST", "/api/routing/connect", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(Json::parse(r.body), (Json{{"ok", false}, {"error", "invalid_request"}})) << body;
  }

  r = call("POST", "/api/routing/catalog");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(Json::parse(r.body)["catalog"]["available"].get<bool>());

  for (const auto& [location, code] :
       std::vector<std::pair<Json, std::string>>{{Json("Fra-1"), "invalid_identity"},
                                                 {Json(5), "invalid_identity"},
                                                 {Json("lon-1"), "location_unavailable"}}) {
    r = call("POST", "/api/routing/connect", Json{{"location_id", location}}.dump());
    EXPECT_EQ(r.status, 409) << location;
    EXPECT_EQ(Json::parse(r.body), (Json{{"ok", false}, {"error", code}})) << location;
  }

  // A grant the relay never acknowledges keeps the run waiting.
  service_.grant_state = "pending";
  service_.renew_state = "pending";
  r = call("POST", "/api/routing/connect", R"({"location_id": "fra-1"})");
  ASSERT_EQ(r.status, 202);
  const Json started = Json::parse(r.body);
  EXPECT_EQ(started["state"], "connecting");
  EXPECT_EQ(started["reason"], "authorizing");
  EXPECT_EQ(started["busy"], true);
  r = call("POST", "/api/routing/connect", R"({"location_id": "ams-1"})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(Json::parse(r.body)["error"], "operation_in_progress");

  r = call("POST", "/api/routing/disconnect");
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(Json::parse(r.body).size(), 14u);
}

TEST_F(RoutingRoutes, AFailedRefreshAnswers503WithTheStatus) {
  controller_ = std::make_unique<routing::Controller>(
      std::make_unique<routing::AccessClient>(
          [](std::string_view, const std::string&, std::stop_token) -> std::string {
            throw std::runtime_error("no route to the service");
          }),
      std::make_unique<FakeBackend>(backend_));
  Application app;
  routing_api::install_routes(app, {controller_.get(), [] { return true; }});
  const Response r = testing::call_route(app, "POST", "/api/routing/catalog");
  ASSERT_EQ(r.status, 503);
  const Json j = Json::parse(r.body);
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["error"], "routing_unavailable");
  EXPECT_EQ(j["state"], "direct");
  EXPECT_EQ(j["catalog"]["reason"], "routing_unavailable");
  EXPECT_TRUE(j.contains("busy") && j.contains("backend_reason") && j.contains("grant_expires_at"));
}

TEST_F(RoutingRoutes, TheProgramsControllerBecomesTheQuitsRoutingServiceOnItsFirstUse) {
  // The process-wide controller: nothing of it is loaded before a route uses it.
  Application app;
  routing_api::install_routes(app, {nullptr, [] { return true; }});
  const Response r = testing::call_route(app, "GET", "/api/routing/status");
  ASSERT_EQ(r.status, 200);
  const Json status = Json::parse(r.body);
  // The backend is never qualified, and the program's lazy backend proves
  // nothing clean.
  EXPECT_EQ(status["backend_available"], false);
  EXPECT_EQ(status["backend_reason"], "native_recovery_not_qualified");
  EXPECT_EQ(status["reason"], "recovery_status_unknown");
  RoutingShutdown* routing = loaded_services().routing;
  ASSERT_NE(routing, nullptr);
  const RoutingShutdown::State quit = routing->prepare_shutdown(1);
  EXPECT_TRUE(quit.ready);
  EXPECT_TRUE(quit.prior_recovery_unverified);
}

}  // namespace
}  // namespace tavrin::app
