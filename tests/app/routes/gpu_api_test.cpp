// GET /api/hardware/advise answers the advisory with 200 to a dashboard
// session, also when nvidia-smi finds no GPU and no display is attached; GET
// /api/advanced/vbs-card answers the VBS trade-off with 200.
#include "app/routes/gpu_api.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/routes/no_gate.h"
#include "app/server/control_plane.h"
#include "observe/cpu_temperature.h"
#include "observe/hardware_advisor.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/display_control.h"
#include "tavrin/platform/sim/gpu_control.h"

namespace tavrin::app {
namespace {

class GpuApi : public testing::SimTest {
 protected:
  void SetUp() override {
    testing::SimTest::SetUp();
    app_ = std::make_unique<Application>();
    plane_ = std::make_unique<LocalControlPlane>(LaunchEnvironment{"7331", "nonce", "token"}, gate_);
    plane_->install(*app_);
    gpu_api::install_routes(*app_);
  }
  void TearDown() override {
    // The advisory's temperature reading starts the process-wide service's
    // worker, which must not outlive this machine.
    observe::cpu_temperature::SERVICE.reset_for_testing();
    testing::SimTest::TearDown();
  }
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
  NoGate gate_;
  std::unique_ptr<Application> app_;
  std::unique_ptr<LocalControlPlane> plane_;
};

TEST_F(GpuApi, AdviseAnswersTheAdvisoryEvenWithoutToolOrDisplay) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    if (round == 1) {
      platform::sim::gpu_control::set_gpus({});
      platform::sim::remove_displays(sim().root());
    }
    Response r = get("/api/hardware/advise");
    ASSERT_EQ(r.status, 200) << r.body;
    const core::Json j = core::Json::parse(r.body);
    EXPECT_EQ(j["honesty"], observe::hardware_advisor::HONESTY);
    EXPECT_EQ(j["cards"].size(), 8u);
    EXPECT_TRUE(j["summary"].contains("next"));
    if (round == 1) {
      for (const auto& c : j["cards"])
        if (c["id"] == "refresh") {
          EXPECT_EQ(c["status"], "unknown");
        }
    }
  }
  EXPECT_NE(get("/api/hardware/advise", false).status, 200);
}

TEST_F(GpuApi, VbsCardAnswersTheTradeOff) {
  Response r = get("/api/advanced/vbs-card");
  ASSERT_EQ(r.status, 200) << r.body;
  const core::Json j = core::Json::parse(r.body);
  EXPECT_EQ(j["card"]["id"], "vbs_hvci");
  EXPECT_EQ(j["card"]["status"], "trade_off");
  EXPECT_EQ(j["state"]["vbs_status"], 2);
  EXPECT_EQ(j["overhead"]["window_s"], 1.0);
  EXPECT_NE(get("/api/advanced/vbs-card", false).status, 200);
}

}  // namespace
}  // namespace tavrin::app
