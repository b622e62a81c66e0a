// GET /api/diagnose and /api/diagnose/tweaks answer the diagnosis and the scan
// to a dashboard session, and change nothing on the machine.
#include "app/routes/system_api.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/flows/bench_slot.h"
#include "app/routes/no_gate.h"
#include "app/server/control_plane.h"
#include "core/paths.h"
#include "optimize/active_state.h"
#include "optimize/optimizer_detect.h"
#include "optimize/tweak_scan.h"
#include "support/route_calls.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/processes_control.h"

namespace tavrin::app {
namespace {

// Fixture for the read-only system routes behind a control plane that demands a dashboard session.
// get() sends a request with or without the cookie, and data_files() lists the data folder so that
// a test can compare it before and after.
class SystemApi : public testing::SimTest {
 protected:
  void SetUp() override {
    testing::SimTest::SetUp();
    app_ = std::make_unique<Application>();  // needs the platform of the test
    plane_ = std::make_unique<LocalControlPlane>(LaunchEnvironment{"7331", "nonce", "token"}, gate_);
    plane_->install(*app_);
    system_api::install_routes(*app_);
  }
  // The answer of handle() is returned as it is, without waiting for a deferred one, so this suits
  // routes that answer within the call.
  Response get(const std::string& path, bool session = true) {
    Request r;
    r.method = "GET";
    r.path = r.target = path;
    r.headers.add("Host", "127.0.0.1:7331");
    if (session)
      r.headers.add("Cookie", "tavrin_session=" + app_->session_codec().encode(
                                                      core::Json{{"tavrin_ui", true}, {"tavrin_csrf", "c"}}));
    return app_->handle(r);
  }
  // Compares by name only, so it shows files that were added or removed but not a changed content.
  // A folder that cannot be listed gives an empty list.
  std::vector<std::string> data_files() {
    std::vector<std::string> names;
    auto list = platform::files().list_directory(core::paths::data_dir());
    if (list.ok())
      for (const auto& f : list.value) names.push_back(f.name);
    return names;
  }

  void TearDown() override {
    // The control plane was installed on the application and goes before it, and both go before
    // the simulated platform.
    plane_.reset();
    app_.reset();
    testing::SimTest::TearDown();
  }

  // Declared ahead of the plane that is built on it, so it outlives the plane.
  NoGate gate_;
  std::unique_ptr<Application> app_;
  std::unique_ptr<LocalControlPlane> plane_;
};

TEST_F(SystemApi, AnswersTheScanAndTheDiagnosis) {
  // Taken before the first request, so anything that either route writes would show up in the
  // comparison below.
  const auto before = data_files();
  Response tweaks = get("/api/diagnose/tweaks");
  ASSERT_EQ(tweaks.status, 200);
  core::Json scan = core::Json::parse(tweaks.body);
  // The expected value comes from a direct call to the scan, so the route may not alter the
  // result.
  EXPECT_EQ(scan, core::Json(optimize::tweak_scan::scan()));
  EXPECT_EQ(scan["settings"].size(), 27u);

  // The process is added only after the tweak scan was read. The diagnosis must then find it,
  // while the scan inside the diagnosis stays equal to the earlier one.
  platform::sim::SimProcess p;
  p.name = "rtss.exe";
  p.image_path = "C:\\Program Files (x86)\\RivaTuner Statistics Server\\RTSS.exe";
  ASSERT_NE(platform::sim::add_process(sim().root(), p), 0u);
  Response diag = get("/api/diagnose");
  ASSERT_EQ(diag.status, 200);
  core::Json d = core::Json::parse(diag.body);
  EXPECT_EQ(d["detected_optimizers"][0]["id"], "rtss");
  // The one planted process is the one conflict, so nothing else on the simulated machine counts
  // as such.
  EXPECT_EQ(d["running_persistent_conflicts"].size(), 1u);
  EXPECT_EQ(d["scan"], scan);
  EXPECT_EQ(d["headline"], optimize::optimizer_detect::HEADLINE_FOREIGN);
  EXPECT_EQ(data_files(), before);  // neither route writes anything (no baseline either)

  EXPECT_EQ(get("/api/diagnose", false).status, 403);
  EXPECT_EQ(get("/api/diagnose/tweaks", false).status, 403);
}

TEST_F(SystemApi, AnswersTheActiveStateReadBack) {
  const auto before = data_files();
  Response r = get("/api/tweaks/active");
  ASSERT_EQ(r.status, 200);
  core::Json active = core::Json::parse(r.body);
  // The state is collected again here and compared in full, so the answer has to match what the
  // system says now.
  EXPECT_EQ(active, optimize::active_state::collect());
  EXPECT_EQ(active["note"], "verified from live system state");
  EXPECT_EQ(data_files(), before);
  EXPECT_EQ(get("/api/tweaks/active", false).status, 403);
}

TEST_F(SystemApi, ProcessListFailureIsTheServersError) {
  // When the process list cannot be read, the diagnosis answers 500 and does not pass it off as no
  // optimizers found. The tweak scan still answers 200, as it does not depend on that list.
  platform::sim::set_snapshot_walk_error(sim().root(), 31);
  EXPECT_EQ(get("/api/diagnose").status, 500);
  EXPECT_EQ(get("/api/diagnose/tweaks").status, 200);
}

TEST_F(SystemApi, HealthAndReadinessReadWithoutMeasuring) {
  Response health = get("/api/system/health");
  ASSERT_EQ(health.status, 200);
  const core::Json h = core::Json::parse(health.body);
  EXPECT_EQ(h["scored_by"], "modules/readiness readiness_report (research 5.3, one model)");
  // The health coverage counts the same 7 factors that the readiness report lists further down, so
  // a new factor changes both numbers.
  EXPECT_EQ(h["coverage"]["total"], 7);
  EXPECT_TRUE(h["metrics"].contains("free_pct"));

  Response readiness = get("/api/readiness");
  ASSERT_EQ(readiness.status, 200);
  const core::Json r = core::Json::parse(readiness.body);
  EXPECT_EQ(r["factors"].size(), 7u);
  EXPECT_EQ(r["thresholds_version"], 1);
  // No stored run set: the timer is not measured, and nothing ran to measure it.
  EXPECT_EQ(r["factors"][0]["measured"], false);
  EXPECT_EQ(r["factors"][0]["reason"], "no responsiveness benchmark yet");
  EXPECT_FALSE(r["play_session"]["available"].get<bool>());
  EXPECT_EQ(h["grade"], r["grade"]);  // the ring and the checkup agree
  // Nothing was measured or stored (the session listing may make its folder).
  for (const std::string& name : data_files()) {
    // These two names are looked for one by one, and the listings are not compared, because a new
    // folder is allowed here.
    EXPECT_NE(name, "readiness_runs.json");
    EXPECT_NE(name, "benchmark_results.json");
  }
  EXPECT_EQ(get("/api/readiness", false).status, 403);
}

TEST_F(SystemApi, MeasureNowAnswersBusyWhileAnotherBenchmarkRuns) {
  // The test itself claims the slot as another benchmark would, so the route meets a busy slot
  // without a real run.
  const bench_slot::Claim other = bench_slot::claim_benchmark_slot_exclusive("other");
  ASSERT_TRUE(other.claimed);
  const Response busy = testing::dashboard_call(*app_, "POST", "/api/readiness/measure", R"({"runs": 7})");
  // Given back before the answer is parsed: Json::parse() can throw, and the slot would then stay
  // taken for the tests that follow.
  bench_slot::release_benchmark_slot(other.token);
  EXPECT_EQ(busy.status, 409);
  const core::Json b = core::Json::parse(busy.body);
  EXPECT_EQ(b["ok"], false);
  EXPECT_EQ(b["error"], "benchmark_active");
  EXPECT_TRUE(b.contains("active_session_id"));
  // After the release the slot is free, so the refused request left no claim of its own.
  EXPECT_FALSE(bench_slot::slot_active());
}

}  // namespace
}  // namespace tavrin::app
