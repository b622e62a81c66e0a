// GET /api/hardware/advise answers the advisory with 200 to a dashboard
// session, also when nvidia-smi finds no GPU and no display is attached; GET
// /api/advanced/vbs-card answers the VBS trade-off with 200.
#include "app/routes/gpu_api.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/routes/no_gate.h"
#include "app/server/control_plane.h"
#include "capture/bandwidth_fingerprint.h"
#include "observe/cpu_temperature.h"
#include "observe/hardware_advisor.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/display_control.h"
#include "tavrin/platform/sim/gpu_control.h"
#include "tavrin/platform/sim/system_control.h"

namespace tavrin::app {
namespace {

// Sends GET requests through Application::handle with the control plane installed, so a request
// must pass the session check before its route answers. get() builds the request the way a
// dashboard would, with or without a session cookie, and the tests compare the JSON that comes
// back. The advisor's stored bandwidth fingerprint and BW_LOCK belong to the whole process, not to
// the fixture, so the bandwidth test clears the fingerprint before and after and frees the lock
// before measuring.
class GpuApi : public testing::SimTest {
 protected:
  void SetUp() override {
    testing::SimTest::SetUp();
    app_ = std::make_unique<Application>();
    // The 7331 here is the port in the Host header that get() sends, so the two must change
    // together.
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
    r.target = path;
    // For "/api/hardware/bandwidth?run=1" the path becomes "/api/hardware/bandwidth" and the query
    // "run=1". Without a '?', find gives npos, substr takes the whole string and the query stays
    // empty.
    const auto q = path.find('?');
    r.path = path.substr(0, q);
    if (q != std::string::npos) r.query = path.substr(q + 1);
    r.headers.add("Host", "127.0.0.1:7331");
    if (session)
      r.headers.add("Cookie", "tavrin_session=" + app_->session_codec().encode(
                                                      core::Json{{"tavrin_ui", true}, {"tavrin_csrf", "c"}}));
    return app_->handle(r);
  }
  // Members are destroyed in reverse order, so the gate, which plane_ is constructed with, goes
  // last.
  NoGate gate_;
  std::unique_ptr<Application> app_;
  std::unique_ptr<LocalControlPlane> plane_;
};

TEST_F(GpuApi, AdviseAnswersTheAdvisoryEvenWithoutToolOrDisplay) {
  // Round 0 uses the machine as set up, round 1 the stripped one. Both expect eight cards: a
  // missing source turns a card's status to "unknown" instead of dropping the card.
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

TEST_F(GpuApi, BandwidthMeasuresOneAtATimeAndKeepsTheLastFingerprint) {
  // A fingerprint left by an earlier test would break the null expected from the first plain GET.
  observe::hardware_advisor::set_bandwidth(nullptr);
  // A small machine: the probe stays at 16 MB so the test copies little.
  platform::sim::set_available_memory(sim().root(), 1'000'000'000ull);
  core::Json plain = core::Json::parse(get("/api/hardware/bandwidth").body);
  EXPECT_EQ(plain, (core::Json{{"fingerprint", nullptr}, {"ran", false}}));

  {
    // Another request's measurement holds the lock: this one is busy at once.
    std::mutex m;
    std::condition_variable cv;
    bool held = false, release = false;
    // The wait on cv gives up only m, so BW_LOCK stays held until release is set.
    std::thread other([&] {
      std::lock_guard hold(capture::microbench::BW_LOCK);
      std::unique_lock lk(m);
      held = true;
      cv.notify_all();
      cv.wait(lk, [&] { return release; });
    });
    {
      // The request may go out only once BW_LOCK is surely held. The predicate also covers a
      // notify that came before this wait began.
      std::unique_lock lk(m);
      cv.wait(lk, [&] { return held; });
    }
    // release is still false here, so a route that waited for the lock would hang instead of
    // answering 409.
    Response busy = get("/api/hardware/bandwidth?run=1");
    EXPECT_EQ(busy.status, 409);
    EXPECT_EQ(core::Json::parse(busy.body),
              (core::Json{
                  {"ok", false}, {"ran", false}, {"reason", "a bandwidth measurement is already running"}}));
    {
      std::lock_guard lk(m);
      release = true;
    }
    cv.notify_all();
    // After the join BW_LOCK is free, which the measurement below needs, and the locals the thread
    // refers to are no longer in use.
    other.join();
  }

  Response ran = get("/api/hardware/bandwidth?run=1");
  ASSERT_EQ(ran.status, 200) << ran.body;
  const core::Json j = core::Json::parse(ran.body);
  EXPECT_EQ(j["ran"], true);
  EXPECT_EQ(j["fingerprint"]["size_mb"], 16);
  EXPECT_TRUE(j["fingerprint"]["copy_gbs"].is_number());
  EXPECT_TRUE(j["cards"].is_array() && !j["cards"].empty());
  EXPECT_FALSE(capture::microbench::bandwidth_busy());
  // Without run=1 the route measures nothing and hands back the fingerprint stored by the run
  // above.
  const core::Json after = core::Json::parse(get("/api/hardware/bandwidth").body);
  EXPECT_EQ(after["ran"], false);
  EXPECT_EQ(after["fingerprint"], j["fingerprint"]);
  observe::hardware_advisor::set_bandwidth(nullptr);
}

}  // namespace
}  // namespace tavrin::app
