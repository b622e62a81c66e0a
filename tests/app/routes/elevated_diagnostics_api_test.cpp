// The elevated diagnostics' routes as they ship: the requirements record, and
// the switched-off answer of start, status and result whatever they are sent.
#include "app/routes/elevated_diagnostics_api.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "core/admin_state.h"
#include "diag/admin_diagnostics.h"
#include "support/route_calls.h"
#include "support/sim_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::app {
namespace {

using core::Json;

// The fixture installs the elevated diagnostics routes in their default state, which is switched
// off. The derived fixture further down switches them on and puts a fake worker behind them, so
// that a job can be held running and ended when the test chooses.
class ElevatedDiagnosticsApi : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    app = std::make_unique<Application>();
    elevated_diagnostics_api::install_routes(*app);
  }
  void TearDown() override {
    app.reset();
    SimTest::TearDown();
  }
  // Checks the status and returns the parsed body, so each answer that passes through here must be
  // JSON, refusals included. The expected status comes last and defaults to 200.
  Json call(const std::string& method, const std::string& path, const std::string& body = "",
            int status = 200) {
    Response r = testing::call_route(*app, method, path, body);
    EXPECT_EQ(r.status, status) << method << " " << path << " " << r.body;
    return Json::parse(r.body);
  }
  std::unique_ptr<Application> app;
};

TEST_F(ElevatedDiagnosticsApi, TheRequirementsAreTheRecordWithOk) {
  const Json r = call("GET", "/api/diagnostics/elevated/requirements");
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["read_only"], true);
  EXPECT_EQ(r["requires_uac_prompt"], false);
  EXPECT_EQ(r["enabled"], false);
  // This is an assertion because the lines below index into the list, and index 6 must exist.
  ASSERT_EQ(r["checks"].size(), 8u);
  // The position is part of the expectation: a check inserted or moved ahead of this one makes the
  // test fail.
  EXPECT_EQ(r["checks"][6]["check_id"], "admin_firewall_ports");
  EXPECT_EQ(r["checks"][6]["reason"],
            "Read Windows Firewall rules that mention Tavrin and which programs own local ports.");
}

TEST_F(ElevatedDiagnosticsApi, StartStatusAndResultAnswerTheSwitchedOffStateAndCreateNothing) {
  const Json expected_start = {
      {"ok", false},
      {"reason", "admin_diagnostics_disabled"},
      {"state", "unavailable"},
      {"message",
       "Advanced (administrator) diagnostics are temporarily unavailable while we harden this feature. "
       "Standard diagnostics are fully active."}};
  // The third body is a well-formed start request and the others are empty, of the wrong shape or
  // not JSON. While the feature is off they make no difference: each gets status 200 and the same
  // answer.
  for (const char* body : {"", "{}", "{\"check_ids\": [\"admin_acl\"]}", "[1]", "{\"bogus\": 1}", "not json"})
    EXPECT_EQ(call("POST", "/api/diagnostics/elevated/start", body), expected_start) << body;
  const Json expected_job = {
      {"ok", false},
      {"reason", "admin_diagnostics_disabled"},
      {"state", "unavailable"},
      {"message",
       "Advanced (administrator) diagnostics are temporarily unavailable while we harden this feature."}};
  // The ids are a plausible one, one with a dot and one of 80 characters. With the feature on,
  // "bad.id" gets a 404 for its form; here all three get the switched-off answer.
  for (const std::string& id :
       {std::string("18c2f0a1b2c3d4e5-1a2b"), std::string("bad.id"), std::string(80, 'x')}) {
    EXPECT_EQ(call("GET", "/api/diagnostics/elevated/" + id + "/status"), expected_job) << id;
    EXPECT_EQ(call("GET", "/api/diagnostics/elevated/" + id + "/result"), expected_job) << id;
  }
  // The answers alone would not show a job folder left on disk, so the admin state directory is
  // looked at as well.
  const std::string state = core::admin_state::directory(true);
  EXPECT_FALSE(testing::exists(platform::winpath::join(state, core::admin_state::ADMIN_DIAGNOSTICS)));
}

// With the protocol turned on (test programs only), each answer has its status.
class ElevatedDiagnosticsApiOn : public ElevatedDiagnosticsApi {
 protected:
  // The base fixture comes first. The old launcher is kept so that TearDown can put it back, since
  // the launcher, the switch and the jobs are all held outside the fixture.
  void SetUp() override {
    ElevatedDiagnosticsApi::SetUp();
    diag::admin_diagnostics::set_enabled_for_testing(true);
    diag::admin_diagnostics::reset_jobs_for_testing();
    // The fake worker starts no process. Its wait blocks until the test sets the release promise
    // and then returns no exit code, which the job reports as a timeout.
    previous = diag::admin_diagnostics::set_worker_launcher(
        [this](const std::string&, const std::string&, const std::string&) {
          diag::admin_diagnostics::LaunchedWorker w;
          w.wait = [this](std::uint32_t) -> std::optional<std::uint32_t> {
            held.wait();
            return std::nullopt;
          };
          return diag::admin_diagnostics::LaunchOutcome{std::move(w), ""};
        });
  }
  void TearDown() override {
    // A test that stops at a failed assertion may not have released the worker, and its wait would
    // go on blocking on this fixture's future. The flag is needed because setting a promise twice
    // throws.
    if (!released) release.set_value();
    diag::admin_diagnostics::reset_jobs_for_testing();
    diag::admin_diagnostics::set_worker_launcher(previous);
    diag::admin_diagnostics::set_enabled_for_testing(false);
    ElevatedDiagnosticsApi::TearDown();
  }
  diag::admin_diagnostics::WorkerLauncher previous;
  std::promise<void> release;
  // It must be declared after release, because members are initialized in declaration order and
  // this one takes its future from that promise. Being shared, it can be waited on more than once.
  std::shared_future<void> held = release.get_future().share();
  bool released = false;
};

TEST_F(ElevatedDiagnosticsApiOn, BodiesJobsAndResultsAnswerTheirStatus) {
  EXPECT_EQ(call("POST", "/api/diagnostics/elevated/start", "[1]", 400)["message"], "JSON object required");
  // The body has two problems, an empty list and an unknown key; the unknown key is the one
  // reported, so the keys are checked before the list.
  EXPECT_EQ(call("POST", "/api/diagnostics/elevated/start", "{\"check_ids\": [], \"x\": 1}", 400)["message"],
            "unknown fields: ['x']");
  EXPECT_EQ(call("POST", "/api/diagnostics/elevated/start", "{\"check_ids\": []}", 400)["reason"],
            "bad_check_ids");
  EXPECT_EQ(call("POST", "/api/diagnostics/elevated/start", "{\"check_ids\": [\"nope\"]}", 400)["reason"],
            "unknown_check_id:nope");
  // Both ids give 404 but for different reasons: "nope" has a valid form and matches no job, while
  // "bad.id" is refused for its form.
  EXPECT_EQ(call("GET", "/api/diagnostics/elevated/nope/status", "", 404)["reason"], "unknown_job");
  EXPECT_EQ(call("GET", "/api/diagnostics/elevated/bad.id/result", "", 404)["reason"], "bad_job_id");
  const Json started = call("POST", "/api/diagnostics/elevated/start", "{\"check_ids\": [\"admin_acl\"]}");
  ASSERT_EQ(started["ok"], true) << started;
  const std::string id = started["job_id"];
  // The worker never ends here: the job times out or stays running.
  const Json again = call("POST", "/api/diagnostics/elevated/start", "", 409);
  // The second start was sent with an empty body and still gets the conflict. The answer carries
  // the running job's id, so a caller can follow that job.
  EXPECT_EQ(again["reason"], "job_already_running");
  EXPECT_EQ(again["job_id"], id);
  // A running job has no reason yet: its status is still an answer.
  const Json running = call("GET", "/api/diagnostics/elevated/" + id + "/status");
  EXPECT_EQ(running["state"], "running");
  EXPECT_TRUE(running["reason"].is_null());
  // From here the worker's wait can return; the flag on the next line keeps TearDown from setting
  // the promise again.
  release.set_value();
  released = true;
  // The job ends on its own time after the release, so its status is polled: up to 2000 rounds
  // with 5 ms of sleep, about ten seconds plus the calls themselves.
  for (int i = 0;
       i < 2000 && call("GET", "/api/diagnostics/elevated/" + id + "/status")["state"] == "running"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The ended job answers its two routes differently: the status is still a 200 that carries the
  // reason, while the result is a 409, because a timed-out job has none to give.
  EXPECT_EQ(call("GET", "/api/diagnostics/elevated/" + id + "/status")["reason"], "timeout");
  EXPECT_EQ(call("GET", "/api/diagnostics/elevated/" + id + "/result", "", 409)["reason"], "timeout");
}

}  // namespace
}  // namespace tavrin::app
