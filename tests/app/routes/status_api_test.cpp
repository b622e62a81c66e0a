// GET /api/status answers the monitor's record to a dashboard session only.
#include "app/routes/status_api.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/routes/no_gate.h"
#include "app/server/control_plane.h"
#include "core/change_journal.h"
#include "core/recovery_store.h"
#include "protect/recovery_status.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::app {
namespace {

// Checks that the status route passes the monitor's record on unchanged to a request with a
// session cookie, and refuses one without it before a reading is taken.
TEST(StatusApi, AnswersTheMonitorRecordWithinADashboardSession) {
  // Declared first and so destroyed last: the simulated platform outlives the application and the
  // control plane.
  testing::ScopedSim sim;
  NoGate gate;
  Application app;
  LocalControlPlane plane(LaunchEnvironment{"7331", "nonce", "token"}, gate);
  plane.install(app);
  int snapshots = 0;
  status_api::install_routes(app, [&] {
    // Counting the calls lets the test tell a request refused early from one refused after
    // measuring.
    ++snapshots;
    return core::Json{{"measured_at", 1.5}, {"cpu", {{"percent", nullptr}}}};
  });

  auto get = [&](bool session) {
    Request r;
    r.method = "GET";
    r.path = r.target = "/api/status";
    // The host carries the port that the control plane was launched with.
    r.headers.add("Host", "127.0.0.1:7331");
    // The cookie is encoded by this application's own codec, so the application can decode it
    // again.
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
  // The null percent arrives as null; a value not measured does not become 0 and is not dropped.
  EXPECT_EQ(core::Json::parse(ok.body), (core::Json{{"measured_at", 1.5}, {"cpu", {{"percent", nullptr}}}}));
  EXPECT_EQ(get(false).status, 403);
  // Two requests but one snapshot: the one answered with 403 never reached the monitor.
  EXPECT_EQ(snapshots, 1);
}

// Plants one pending change in the recovery store, asks for the inventory, and checks that the
// answer reports the change and that its record is still pending afterwards.
TEST(StatusApi, AnswersTheRecoveryInventoryUnchangedAndRestoresNothing) {
  testing::ScopedSim sim;
  NoGate gate;
  Application app;
  LocalControlPlane plane(LaunchEnvironment{"7331", "nonce", "token"}, gate);
  plane.install(app);
  status_api::install_routes(app, [] { return core::Json::object(); });
  const std::string journal =
      platform::winpath::join(core::recovery_store::directory(true), "cpu_owned_changes.json");
  // A single entry, still pending, with the value from before the change and the value expected
  // after it. It is what the one section and the one unverified change below are counted from.
  const core::Json doc = {
      {"schema", 1},
      {"entries",
       {{"priority",
         {{"prior", 2}, {"expected", 38}, {"intents", core::Json::array()}, {"pending", true}}}}}};
  core::recovery_store::atomic_protected_json(journal, doc);

  Request r;
  r.method = "GET";
  r.path = r.target = "/api/recovery/status";
  r.headers.add("Host", "127.0.0.1:7331");
  r.headers.add("Cookie", "tavrin_session=" + app.session_codec().encode(
                                                  core::Json{{"tavrin_ui", true}, {"tavrin_csrf", "c"}}));
  Response answer = app.handle(r);
  if (auto later = answer.deferred) later->on_complete([&](Response done) { answer = std::move(done); });
  EXPECT_EQ(answer.status, 200);
  const core::Json body = core::Json::parse(answer.body);
  // The expected body is built by a direct call to the same inventory, so the route may neither
  // add to it nor leave anything out.
  EXPECT_EQ(body, protect::recovery_status::to_json(protect::recovery_status::snapshot()));
  EXPECT_EQ(body["sections"].size(), 1u);
  EXPECT_EQ(body["sections"][0]["unverified_changes"], 1);
  // the record is still there, untouched
  core::change_journal::Journal j("cpu", {}, journal);
  // The record was written through the protected store, so the journal is marked protected before
  // load() reads it.
  j.is_protected = true;
  EXPECT_EQ(j.load()["entries"]["priority"]["pending"], true);
  EXPECT_EQ(body["needs_review"], true);
}

}  // namespace
}  // namespace tavrin::app
