// GET /api/status answers the monitor's record to a dashboard session only.
#include "app/routes/status_api.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/routes/no_gate.h"
#include "app/server/control_plane.h"
#include "support/sim_fixture.h"

namespace tavrin::app {
namespace {

TEST(StatusApi, AnswersTheMonitorRecordWithinADashboardSession) {
  testing::ScopedSim sim;
  NoGate gate;
  Application app;
  LocalControlPlane plane(LaunchEnvironment{"7331", "nonce", "token"}, gate);
  plane.install(app);
  int snapshots = 0;
  status_api::install_routes(app, [&] {
    ++snapshots;
    return core::Json{{"measured_at", 1.5}, {"cpu", {{"percent", nullptr}}}};
  });

  auto get = [&](bool session) {
    Request r;
    r.method = "GET";
    r.path = r.target = "/api/status";
    r.headers.add("Host", "127.0.0.1:7331");
    if (session)
      r.headers.add("Cookie", "tavrin_session=" + app.session_codec().encode(
                                                      core::Json{{"tavrin_ui", true}, {"tavrin_csrf", "c"}}));
    Response answer = app.handle(r);
    // A reading is shared by the requests that wait for it, so the route
    // answers later (here at once: the application has no workers).
    if (auto later = answer.deferred) later->on_complete([&](Response done) { answer = std::move(done); });
    return answer;
  };
  Response ok = get(true);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(core::Json::parse(ok.body), (core::Json{{"measured_at", 1.5}, {"cpu", {{"percent", nullptr}}}}));
  EXPECT_EQ(get(false).status, 403);
  EXPECT_EQ(snapshots, 1);
}

}  // namespace
}  // namespace tavrin::app
