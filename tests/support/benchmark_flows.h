// Fakes of the measurements the benchmark flows take: a responsiveness run
// made in an instant whose network figures decide whether it screens
// abnormal, a frame capture whose frame-time p99 decides the same, observers
// on a world of fake readers, and the calls the flows made. Header only, for
// the application's test program.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/flows/bench_slot.h"
#include "app/flows/benchmark_run.h"
#include "app/flows/benchmark_verification.h"
#include "app/flows/fps_capture_gate.h"
#include "app/routes/benchmark_api.h"
#include "app/routes/process_control_api.h"
#include "app/server/http.h"
#include "capture/benchmark.h"
#include "capture/benchmark_results.h"
#include "capture/benchmark_sessions.h"
#include "capture/network_probe.h"
#include "core/json_text.h"
#include "core/recovery_store.h"
#include "core/runtime_lease.h"
#include "process/process_control.h"
#include "process/process_control_service.h"
#include "support/leased_fixture.h"
#include "support/observer_world.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/sim.h"

namespace tavrin::testing::benchmark_flows {

using core::Json;
namespace bo = capture::benchmark_observer;

// Internet latency p99 of a run that screens normal, and of one that does not.
inline constexpr double kNormalNetP99 = 20.0;
inline constexpr double kAbnormalNetP99 = 400.0;
// Frame-time p99 of a capture window that screens normal, and of one that does not.
inline constexpr double kNormalFrameP99 = 9.0;
inline constexpr double kAbnormalFrameP99 = 120.0;

// The benchmark's stages made in an instant: the timer probes hit their
// interval, the spin never stalls, and the network answers with `net_p99`.
inline capture::benchmark::Stages instant_stages(const std::function<double()>& net_p99) {
  capture::benchmark::Stages s;
  s.timer = [](int fps, int frames) {
    return capture::benchmark::timer_record(
        fps, std::vector<double>(static_cast<std::size_t>(std::max(frames, 1)), 1000.0 / fps));
  };
  s.spin = [](double) { return capture::benchmark::spin_record({0.01, 0.02}); };
  s.network = [net_p99] {
    return Json{
        {"internet",
         {{"avg_ms", 15.0}, {"p99_ms", net_p99()}, {"jitter_ms", 1.0}, {"loss_pct", 0.0}, {"samples", 15}}}};
  };
  return s;
}

// One successful capture window of `process` whose frame-time p99 is `p99`.
inline capture::CaptureResult window(const std::string& process, double p99, int serial = 1) {
  capture::CaptureResult r;
  r.captured = true;
  r.duration_s = 5;
  r.process = process;
  const std::string digits = std::to_string(serial);
  r.capture_id = std::string(32 - digits.size(), 'a') + digits;
  r.captured_at = static_cast<double>(platform::clock().wall_ns()) / 1e9;
  r.source = "timed";
  r.columns_available = {"frametime_ms"};
  r.metrics =
      Json{{"frames", 1000}, {"fps_avg", 140.0 + serial}, {"fps_p1", 100.0}, {"frametime_p99_ms", p99}};
  return r;
}

inline capture::CaptureResult failed_window(const std::string& reason) {
  capture::CaptureResult r;
  r.reason = reason;
  return r;
}

// The flows' services on fakes, with what they were asked. The run and the
// capture answer what the test's functions give (by call number from 1).
struct FakeServices {
  std::function<double(int call)> net_p99 = [](int) { return kNormalNetP99; };
  // Called before each benchmark run; may throw to fail the attempt.
  std::function<void(int call)> before_run;
  std::function<capture::CaptureResult(const capture::CaptureRequest&, int call)> capture_answer =
      [](const capture::CaptureRequest& rq, int call) {
        return window(rq.process.value_or(""), kNormalFrameP99, call);
      };
  bool available = true;

  std::atomic<int> runs{0};
  std::atomic<int> stored_runs{0};
  std::atomic<int> observers{0};
  std::mutex lock;
  std::vector<capture::CaptureRequest> captures;

  capture::benchmark::Stages stages_for(int call) {
    return instant_stages([this, call] { return net_p99(call); });
  }

  app::benchmark_verification::FlowServices services() {
    app::benchmark_verification::FlowServices s;
    s.run_benchmark = [this](bo::BenchmarkObserver* observer) {
      const int call = ++runs;
      if (before_run) before_run(call);
      return capture::benchmark::run_benchmark(observer, stages_for(call));
    };
    s.run_and_store = [this](const std::string& role, bo::BenchmarkObserver* observer) {
      const int call = ++runs;
      ++stored_runs;
      if (before_run) before_run(call);
      capture::benchmark::StoreStages store;
      store.run = stages_for(call);
      store.signs = [] { return std::vector<std::string>{}; };
      store.specs = [] { return Json{{"cpu", "Test CPU"}, {"ram_gb", 16}, {"os", "Windows-11"}}; };
      return capture::benchmark::run_and_store(role, observer, store);
    };
    s.make_observer = [this](const Json& policy) {
      ++observers;
      bo::ObserverOptions o = observer_world::fake_options();
      o.exclusion_policy = policy;
      return std::make_unique<bo::BenchmarkObserver>(std::move(o));
    };
    s.capture = [this](const capture::CaptureRequest& rq) {
      int call = 0;
      {
        std::lock_guard guard(lock);
        captures.push_back(rq);
        call = static_cast<int>(captures.size());
      }
      return capture_answer(rq, call);
    };
    s.availability = [this] {
      capture::Availability a;
      a.available = available;
      a.has_binary = available;
      a.is_admin = true;
      if (!available) a.reason = capture::kNoBinaryReason;
      return a;
    };
    return s;
  }
};

// The benchmark routes (and process control's, for pauses) on the sim's gaming
// PC with the fakes above, a free benchmark slot and no engines installed.
class BenchmarkRouteTest : public LeasedSimTest {
 protected:
  std::string profile() const override { return platform::sim::default_profile; }
  void SetUp() override {
    LeasedSimTest::SetUp();
    core::recovery_store::directory(true);
    process::process_control::invalidate_protection_cache();
    process::process_control::clear_confirmations();
    app::process_control_api::reset_pause_ttl();
    app::bench_slot::reset_for_tests();
    app::benchmark_run::set_outcome_recorder({});
    app::fps_capture_gate::set_game_mode_reads({});
    install();
  }
  void TearDown() override {
    app::bench_slot::reset_for_tests();
    app::benchmark_run::set_outcome_recorder({});
    app::fps_capture_gate::set_game_mode_reads({});
    app_.reset();
    app::process_control_api::reset_pause_ttl();
    process::process_control::resume_paused(std::nullopt, false);
    process::process_control::clear_confirmations();
    LeasedSimTest::TearDown();
  }
  // (Re)builds the application on `services` (the fakes' by default).
  void install(std::optional<app::benchmark_verification::FlowServices> services = std::nullopt) {
    app_ = std::make_unique<app::Application>();
    app::process_control_api::install_routes(*app_);
    app::benchmark_api::install_routes(*app_, services ? *services : fakes_.services());
  }
  // One request as the admitted dashboard sends it; `body` as JSON text,
  // a POST declared JSON unless `json` is false.
  app::Response call(const std::string& method, const std::string& target, const std::string& body = "",
                     bool json = true) {
    app::Request r;
    r.method = method;
    r.target = target;
    r.path = target.substr(0, target.find('?'));
    if (target.find('?') != std::string::npos) r.query = target.substr(target.find('?') + 1);
    r.body = body;
    if (json && (method == "POST" || !body.empty())) r.headers.add("Content-Type", "application/json");
    r.headers.add("Cookie", std::string(app::kSessionCookie) + "=" +
                                app_->session_codec().encode(Json{{"tavrin_csrf", "csrf"}}));
    return app_->handle(r);
  }
  app::Response post(const std::string& target, const Json& body) {
    return call("POST", target, body.dump());
  }
  static Json body(const app::Response& r) { return Json::parse(r.body); }
  static Json sessions() { return capture::benchmark_sessions::list_sessions(200, 0)["sessions"]; }
  static Json session(const std::string& id) {
    return capture::benchmark_sessions::get_session(id).value_or(Json());
  }

  FakeServices fakes_;
  std::unique_ptr<app::Application> app_;
};

}  // namespace tavrin::testing::benchmark_flows
