// POST /api/benchmark/fps against the frame-capture tool's stand-in on a fast
// clock: a request for 2 seconds is accepted and captures the tool's 5-second
// minimum of the running game, published as the player's window, and its
// benchmark session ends complete with that window as its first run.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/flows/bench_slot.h"
#include "app/routes/benchmark_api.h"
#include "capture/benchmark_sessions.h"
#include "capture/presentmon_run.h"
#include "support/benchmark_flows.h"
#include "support/frame_capture.h"
#include "support/route_calls.h"

namespace tavrin::app {
namespace {

using core::Json;

class FpsStandIn : public testing::FrameCaptureTest {
 protected:
  void SetUp() override {
    FrameCaptureTest::SetUp();
    bench_slot::reset_for_tests();
  }
  void TearDown() override {
    bench_slot::reset_for_tests();
    FrameCaptureTest::TearDown();
  }
};

TEST_F(FpsStandIn, AShortRequestCapturesTheToolsMinimumWindow) {
  testing::benchmark_flows::FakeServices fakes;
  benchmark_verification::FlowServices services = fakes.services();
  services.availability = nullptr;  // the real tool, found and pinned
  services.capture = [](const capture::CaptureRequest& rq) {
    return capture::capture(rq, testing::fast_runtime());
  };
  Application app;
  benchmark_api::install_routes(app, services);

  const Response r = testing::call_route(app, "POST", "/api/benchmark/fps",
                                         Json{{"seconds", 2}, {"process", testing::kGameName}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  const Json answer = Json::parse(r.body);
  ASSERT_EQ(answer["captured"], true) << answer.dump(1);
  EXPECT_EQ(answer["duration_s"], 5.0);
  EXPECT_EQ(answer["source"], "timed");
  EXPECT_EQ(answer["process"], testing::kGameName);
  EXPECT_FALSE(answer.contains("recorded")) << "no role: nothing recorded";
  const std::optional<Json> latest = capture::latest_metrics();
  ASSERT_TRUE(latest);
  EXPECT_EQ((*latest)["capture_id"], answer["capture_id"]);

  const Json& v = answer["verification"];
  EXPECT_EQ(v["abnormal"], false) << v.dump(1);
  const std::optional<Json> doc =
      capture::benchmark_sessions::get_session(v["session_id"].get<std::string>());
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["state"], "complete");
  ASSERT_EQ((*doc)["runs"].size(), 1u);
  EXPECT_EQ((*doc)["runs"][0]["data"]["presentmon"], answer["metrics"]);
  EXPECT_EQ((*doc)["runs"][0]["data"]["capture_id"], answer["capture_id"]);
  EXPECT_FALSE(bench_slot::slot_active());
}

}  // namespace
}  // namespace tavrin::app
