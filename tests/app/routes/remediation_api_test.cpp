// The remediation routes over the simulated PC: the strict repair and verify
// bodies and their status codes, the verify route's fresh benchmark (busy,
// failed, complete), the switched-off elevated verification, the history
// query and the checkup fix routes' always-200 records.
#include "app/routes/remediation_api.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "app/flows/bench_slot.h"
#include "app/routes/no_gate.h"
#include "app/server/control_plane.h"
#include "core/paths.h"
#include "core/safe_write.h"
#include "diag/repair_ledger.h"
#include "support/benchmark_flows.h"
#include "support/route_calls.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::app {
namespace {

namespace flows = testing::benchmark_flows;
using core::Json;

Json route_finding(const std::string& id) {
  const std::string check = id.substr(0, id.find('.'));
  return Json{{"finding_id", id},
              {"check_id", check},
              {"problem", "A problem."},
              {"evidence", Json::array()},
              {"probable_cause", "a cause"},
              {"severity", "warning"},
              {"confidence", 0.9},
              {"confidence_band", "high"},
              {"repair_steps", Json::array({"Do this."})},
              {"admin_required_for_repair", false},
              {"verification_step", "Check again."},
              {"disruption_warning", ""},
              {"recovery_instructions", ""},
              {"automatic_action", false}};
}

class RemediationRoutes : public flows::BenchmarkRouteTest {
 protected:
  void SetUp() override {
    flows::BenchmarkRouteTest::SetUp();
    with_services(fakes_.services());
  }
  void with_services(const benchmark_verification::FlowServices& services) {
    remediation_api::install_routes(*app_, services);
  }
  std::string recorded(const std::string& id) {
    const Response r =
        post("/api/remediation/repair", Json{{"finding", route_finding(id)}, {"applied", true}});
    EXPECT_EQ(r.status, 200) << r.body;
    return body(r)["record"]["record_id"].get<std::string>();
  }
  static std::string ledger_path() {
    return platform::winpath::join(core::paths::data_dir(), diag::remediation::LEDGER_FILE);
  }
};

TEST_F(RemediationRoutes, RepairBodiesAreStrict) {
  struct Case {
    std::string body;
    int status;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"[1]", 400, "JSON object required"},
      {"{", 400, "JSON object required"},
      {R"({"applied": true, "zz": 1, "aa": 2})", 400, "unknown fields: ['aa', 'zz']"},
      {R"({"finding": {}})", 400, "explicit_confirmation_required"},
      {R"({"finding": {}, "applied": "true"})", 400, "explicit_confirmation_required"},
      {R"({"finding": {}, "applied": true})", 400, "finding_missing_key:finding_id"},
  };
  for (const Case& c : cases) {
    const Response r = call("POST", "/api/remediation/repair", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(body(r)["reason"], c.reason) << c.body;
  }
  recorded("memory.low");
  core::safe_write::write_text(ledger_path(), "not json", "utf-8", true);
  const Response broken =
      post("/api/remediation/repair", Json{{"finding", route_finding("memory.low")}, {"applied", true}});
  EXPECT_EQ(broken.status, 503);
  EXPECT_EQ(body(broken)["reason"], "store_corrupt");
  const Response verify = post("/api/remediation/verify", Json{{"record_id", "x"}});
  EXPECT_EQ(verify.status, 503);
}

TEST_F(RemediationRoutes, VerifyAnswersByReason) {
  EXPECT_EQ(post("/api/remediation/verify", Json{{"record_id", "x"}, {"run_benchmark", "yes"}}).status, 400);
  EXPECT_EQ(
      body(post("/api/remediation/verify", Json{{"record_id", "x"}, {"run_benchmark", "yes"}}))["reason"],
      "run_benchmark must be a boolean");
  EXPECT_EQ(post("/api/remediation/verify", Json{{"record_id", "nope"}}).status, 404);
  EXPECT_EQ(post("/api/remediation/verify", Json{{"record_id", 4}}).status, 404);

  const std::string plain = recorded("boot.slow");  // not performance related: no benchmark
  const Response ok = post("/api/remediation/verify", Json{{"record_id", plain}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(body(ok)["ok"], true);
  EXPECT_FALSE(body(ok).contains("benchmark_verification"));
  EXPECT_EQ(fakes_.runs.load(), 0);

  const std::string admin = recorded("admin_security.off");
  const Response off = post("/api/remediation/verify", Json{{"record_id", admin}});
  EXPECT_EQ(off.status, 200);
  EXPECT_EQ(body(off),
            (Json{{"ok", false},
                  {"reason", "admin_diagnostics_disabled"},
                  {"message",
                   "Elevated (administrator) verification is temporarily unavailable while we harden this "
                   "feature. Standard (non-admin) checks still verify normally."}}));
}

TEST_F(RemediationRoutes, APerformanceFindingTakesAFreshBenchmark) {
  const std::string id = recorded("memory.low");
  const bench_slot::Claim held = bench_slot::claim_benchmark_slot_exclusive("other");
  ASSERT_TRUE(held.claimed);
  const std::string before = diag::remediation::history()["records"].dump();
  const Response busy = post("/api/remediation/verify", Json{{"record_id", id}});
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(body(busy)["error"], "benchmark_active");
  EXPECT_EQ(diag::remediation::history()["records"].dump(), before);
  bench_slot::release_benchmark_slot(held.token);

  const Response fresh = post("/api/remediation/verify", Json{{"record_id", id}});
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  EXPECT_TRUE(body(fresh).contains("benchmark_verification"));
  EXPECT_TRUE(body(fresh)["verification"]["after"]["benchmark_session"].is_string());

  benchmark_verification::FlowServices failing = fakes_.services();
  failing.run_benchmark = [](capture::benchmark_observer::BenchmarkObserver*) -> Json {
    throw std::runtime_error("the timer failed");
  };
  install();
  with_services(failing);
  const Response failed = post("/api/remediation/verify", Json{{"record_id", id}, {"note", "by hand"}});
  ASSERT_EQ(failed.status, 200) << failed.body;
  const Json v = body(failed)["verification"];
  EXPECT_TRUE(v["after"]["benchmark_session"].is_null());
  const std::string note = v["note"].get<std::string>();
  EXPECT_EQ(note.rfind("by hand; after benchmark evidence excluded: verification session ", 0), 0u) << note;
  EXPECT_NE(note.find(" ended 'failed', not 'complete' - measured deltas cannot use it"), std::string::npos);
}

TEST_F(RemediationRoutes, HistoryAndTheFixRoutes) {
  recorded("boot.slow");
  recorded("memory.low");
  const Json page = body(call("GET", "/api/remediation/history?finding_id=memory.low&limit=abc"));
  EXPECT_EQ(page["total"], 1);
  EXPECT_EQ(page["records"][0]["finding_id"], "memory.low");
  EXPECT_EQ(body(call("GET", "/api/remediation/history?limit=0"))["records"].size(), 1u);

  const Response fix = call("POST", "/api/remediation/fix/power_plan.power_saver_active", "not json");
  EXPECT_EQ(fix.status, 200);
  EXPECT_EQ(body(fix)["message"], diag::checkup_fixes::kProposalRequired);
  const Response undo = call("POST", "/api/remediation/fix/power_plan.power_saver_active/undo", "{}");
  EXPECT_EQ(undo.status, 200);
  EXPECT_EQ(body(undo)["message"], diag::checkup_fixes::kConfirmUndo);

  const Response list = call("GET", "/api/remediation/recommendations");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(body(list)["ok"], true);
  EXPECT_EQ(body(list)["counts"]["pending_repairs"], 2);
}

TEST_F(RemediationRoutes, EveryPostNeedsTheSessionTheOriginAndTheCsrfHeader) {
  // The application as the program serves it: the local control plane's admission first.
  NoGate gate;
  app_ = std::make_unique<Application>();
  LocalControlPlane plane(LaunchEnvironment{"7331", "nonce", "token"}, gate);
  plane.install(*app_);
  with_services(fakes_.services());
  const std::string repair = Json{{"finding", route_finding("memory.low")}, {"applied", true}}.dump();
  const std::pair<const char*, std::string> posts[] = {
      {"/api/remediation/repair", repair},
      {"/api/remediation/verify", R"({"record_id": "x"})"},
      {"/api/remediation/fix/power_plan.power_saver_active", R"({"proposal_id": "p", "confirmed": true})"},
      {"/api/remediation/fix/power_plan.power_saver_active/undo", R"({"confirmed": true})"},
  };
  for (const auto& [path, request] : posts)
    for (const auto& [missing, status] : testing::without_each_admission_header(*app_, "POST", path, request))
      EXPECT_EQ(status, 403) << path << " without " << missing;
  EXPECT_FALSE(platform::files().get_file_attributes(ledger_path()).ok());  // nothing was recorded
  // The same repair with all three is admitted and recorded.
  EXPECT_EQ(testing::dashboard_call(*app_, "POST", "/api/remediation/repair", repair).status, 200);
  EXPECT_TRUE(platform::files().get_file_attributes(ledger_path()).ok());
}

}  // namespace
}  // namespace tavrin::app
