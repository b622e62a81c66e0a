// The NVIDIA driver-setting routes answer the driver settings' own records
// with 200, refusals included, and read no body.
#include "app/routes/gpu_driver_api.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "core/feature_journal.h"
#include "gpu/nvidia_settings.h"
#include "support/route_calls.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/sim/gpu_control.h"

namespace tavrin::app {
namespace {

namespace nv = gpu::nvidia_settings;
using core::Json;

class GpuDriverApi : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    nv::reset_for_testing();
    app = std::make_unique<Application>();
    gpu_driver_api::install_routes(*app);
  }
  void TearDown() override {
    nv::reset_for_testing();
    app.reset();
    SimTest::TearDown();
  }
  Json call(const std::string& method, const std::string& path, const std::string& body = "") {
    Response r = testing::call_route(*app, method, path, body);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    return Json::parse(r.body);
  }
  std::unique_ptr<Application> app;
};

TEST_F(GpuDriverApi, ApplyAndRevertGoThroughTheDriverSettings) {
  EXPECT_EQ(call("GET", "/api/gpu/nvidia-settings")["current_value"], 5);
  EXPECT_EQ(call("POST", "/api/gpu/nvidia-settings/apply", "not even json")["changed"], true);
  EXPECT_EQ(call("GET", "/api/gpu/nvidia-settings")["prefer_max_active"], true);
  const Json back = call("POST", "/api/gpu/nvidia-settings/revert", R"({"legacy_only": true})");
  EXPECT_EQ(back["ok"], true) << back.dump();
  EXPECT_EQ(back["note"], "Restored NVIDIA Power Management to the state it had before Tavrin changed it.");
  EXPECT_EQ(call("GET", "/api/gpu/nvidia-settings")["is_default"], true);
}

class GpuDriverApiNoDriver : public GpuDriverApi {
 protected:
  std::string profile() const override { return "amd-desktop"; }
};

TEST_F(GpuDriverApiNoDriver, EveryRouteSaysTheDriverIsMissing) {
  EXPECT_EQ(call("GET", "/api/gpu/nvidia-settings"), (Json{{"available", false}, {"reason", nv::NO_DRIVER}}));
  EXPECT_EQ(call("POST", "/api/gpu/nvidia-settings/apply"), (Json{{"ok", false}, {"reason", nv::NO_DRIVER}}));
  EXPECT_EQ(call("POST", "/api/gpu/nvidia-settings/revert"),
            (Json{{"ok", false}, {"reason", nv::NO_DRIVER}}));
  EXPECT_EQ(core::feature_journal::has_record(nv::RECORD_OWNER), false);
}

}  // namespace
}  // namespace tavrin::app
