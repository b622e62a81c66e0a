// The routing connection controller over a fake routing service (a sender
// answering from the sim's wall clock), fake backends and the sim's manual
// clocks: construction and the initial check, the connect refusals, the
// connection run with its lease, renewals and failures, disconnect and the
// quit's preparation with its bound on unverified cleanup retries; and the
// feature's visibility.
#include "net/routing_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.h"
#include "core/paths.h"
#include "net/routing_features.h"
#include "support/routing_controller_fakes.h"
#include "support/routing_grants.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/environment.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/http_control.h"
#include "tavrin/platform/sim/time_control.h"

namespace tavrin::net::routing {
namespace {

namespace sim = platform::sim;
using namespace std::chrono_literals;
using testing_routing::code_of;
using testing_routing::FakeBackend;
using testing_routing::FakeService;
using testing_routing::kLocation;
using testing_routing::wall_now;

class RoutingController : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    sim::clock_control().set_manual(true);
    sim::clock_control().set_wall_ns(static_cast<std::int64_t>(testing_routing::kNow) * 1'000'000'000);
  }
  void TearDown() override {
    controller_.reset();
    sim::clock_control().set_manual(false);
    SimTest::TearDown();
  }

  Controller& make(std::function<void(FakeBackend::Shared&)> setup = {}) {
    if (setup) setup(*backend_);
    controller_ = std::make_unique<Controller>(std::make_unique<AccessClient>(service_.sender()),
                                               std::make_unique<FakeBackend>(backend_),
                                               [this] { return game_.load(); });
    return *controller_;
  }

  // Moves the clock on by `step` whenever a thread sleeps on it, until `done`
  // holds (false when it never did).
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds step = 2000ms) {
    for (int i = 0; i < 4000; ++i) {
      if (done()) return true;
      auto& control = sim::clock_control();
      if (!control.wait_for_sleepers(1, 5ms)) continue;
      // A request's own deadline sleeps too: never wait long for a sleep to end.
      const std::uint64_t ended = control.sleeps_ended();
      control.advance(step);
      (void)control.wait_for_sleeps_ended(ended + 1, 20ms);
    }
    return done();
  }
  RoutingStatus wait_idle() {
    for (int i = 0; i < 20000 && controller_->status().busy; ++i) std::this_thread::sleep_for(1ms);
    return controller_->status();
  }
  RoutingStatus connected() {
    controller_->refresh_catalog();
    controller_->connect(Json(kLocation));
    EXPECT_TRUE(pump_until([&] { return controller_->status().state != RoutingState::connecting; }));
    RoutingStatus s = controller_->status();
    EXPECT_EQ(s.state, RoutingState::connected) << routing_code_text(s.reason);
    return s;
  }

  FakeService service_;
  std::shared_ptr<FakeBackend::Shared> backend_ = std::make_shared<FakeBackend::Shared>();
  std::atomic<bool> game_{false};
  std::unique_ptr<Controller> controller_;
};

std::vector<std::string> keys(const Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

TEST_F(RoutingController, TheDefaultBackendIsDirectAndRefusesEveryConnect) {
  int requests = 0;
  auto lazy = std::make_unique<LazyWindowsBackend>();
  LazyWindowsBackend* lazy_ptr = lazy.get();
  {
    // Building starts nothing, asks nothing and builds no backend.
    Controller built(
        std::make_unique<AccessClient>([&](std::string_view, const std::string&, std::stop_token) {
          ++requests;
          return std::string("{}");
        }),
        std::move(lazy));
    EXPECT_EQ(requests, 0);
    EXPECT_FALSE(lazy_ptr->built());
    EXPECT_FALSE(built.status().busy);
    EXPECT_TRUE(lazy_ptr->built());
  }
  controller_ = std::make_unique<Controller>(std::make_unique<AccessClient>(service_.sender()));
  RoutingStatus s = controller_->status();
  EXPECT_EQ(s.state, RoutingState::direct);
  EXPECT_EQ(s.reason, RoutingCode::not_connected);
  EXPECT_TRUE(s.cleanup_verified);
  EXPECT_FALSE(s.backend_available);
  EXPECT_EQ(s.backend_reason, RoutingCode::native_recovery_not_qualified);
  controller_->refresh_catalog();
  EXPECT_EQ(code_of([&] { controller_->connect(Json(kLocation)); }), "native_recovery_not_qualified");
  EXPECT_EQ(service_.count("grants"), 0);

  const Json j = controller_->status().to_json();
  EXPECT_EQ(keys(j),
            (std::vector<std::string>{"state", "relay", "step", "reason", "cleanup_verified", "direct_ms",
                                      "relay_ms", "via_ms", "outcome", "grant_expires_at", "catalog",
                                      "backend_available", "backend_reason", "busy"}));
  EXPECT_EQ(j["catalog"]["locations"].size(), 2u);
  EXPECT_EQ(keys(controller_->prepare_shutdown(0).to_json()).back(), "prior_recovery_unverified");
}

TEST_F(RoutingController, TheLazyBackendBuildsItsBackendOnceAndForwardsToIt) {
  int builds = 0;
  LazyWindowsBackend lazy([&]() -> std::unique_ptr<Backend> {
    ++builds;
    return std::make_unique<FakeBackend>(backend_);
  });
  EXPECT_EQ(builds, 0);
  EXPECT_TRUE(lazy.offers_initial_recovery_status());
  EXPECT_EQ(lazy.reason(), RoutingCode::native_recovery_not_qualified);
  EXPECT_EQ(builds, 0);
  EXPECT_TRUE(lazy.available());
  backend_->available = false;
  EXPECT_FALSE(lazy.available());
  EXPECT_TRUE(lazy.cleanup(std::nullopt));
  EXPECT_EQ(backend_->cleanups_without_handle, 1);
  // The fake offers no initial status of its own: nothing is proved clean.
  const RecoveryStatus initial = lazy.initial_recovery_status();
  EXPECT_FALSE(initial.cleanup_verified);
  EXPECT_EQ(initial.reason, "recovery_status_unknown");
  EXPECT_EQ(builds, 1);
}

TEST_F(RoutingController, TheInitialCheckTrustsOnlyAVerifiedCleanup) {
  struct Case {
    RecoveryStatus answer;
    bool throws;
    RoutingState state;
    RoutingCode reason;
  };
  const std::vector<Case> cases = {
      {{false, "not_connected"}, false, RoutingState::error, RoutingCode::recovery_status_unknown},
      {{false, "something_else"}, false, RoutingState::error, RoutingCode::recovery_status_unknown},
      {{false, "recovery_required"}, false, RoutingState::error, RoutingCode::recovery_required},
      {{true, "recovery_required"}, false, RoutingState::direct, RoutingCode::not_connected},
      {{true, "weird"}, false, RoutingState::direct, RoutingCode::not_connected},
      {{true, "not_connected"}, true, RoutingState::error, RoutingCode::recovery_status_unknown},
  };
  for (const Case& c : cases) {
    backend_ = std::make_shared<FakeBackend::Shared>();
    make([&](FakeBackend::Shared& b) {
      b.offers_initial = true;
      b.initial = c.answer;
      b.initial_throws = c.throws;
    });
    // Before the check: unknown.
    EXPECT_EQ(controller_->prepare_shutdown(0).status.reason, RoutingCode::recovery_status_unknown);
    const RoutingStatus s = controller_->status();
    EXPECT_EQ(s.state, c.state) << c.answer.reason;
    EXPECT_EQ(s.reason, c.reason) << c.answer.reason;
    EXPECT_EQ(s.cleanup_verified, c.state == RoutingState::direct);
    if (c.state == RoutingState::error) {
      controller_->refresh_catalog();
      EXPECT_EQ(code_of([&] { controller_->connect(Json(kLocation)); }), "recovery_required");
      // What an earlier process left is not this one's to wait for.
      const RoutingShutdownStatus quit = controller_->prepare_shutdown(0);
      EXPECT_TRUE(quit.ready);
      EXPECT_TRUE(quit.prior_recovery_unverified);
    }
  }
}

TEST_F(RoutingController, ConnectRefusalsComeInTheirOrder) {
  make([](FakeBackend::Shared& b) { b.cleanup_result = true; });
  service_.grant_state = "pending";
  for (const std::string bad : {"Fra-1", "1fra", "", "fra_1"})
    EXPECT_EQ(code_of([&] { controller_->connect(Json(bad)); }), "invalid_identity") << bad;
  EXPECT_EQ(code_of([&] { controller_->connect(Json(7)); }), "invalid_identity");
  EXPECT_EQ(code_of([&] { controller_->connect(Json(kLocation)); }), "location_unavailable");
  controller_->refresh_catalog();
  EXPECT_EQ(code_of([&] { controller_->connect(Json("lon-1")); }), "location_unavailable");
  game_ = true;
  EXPECT_EQ(code_of([&] { controller_->connect(Json(kLocation)); }), "close_game_before_connecting");
  game_ = false;
  backend_->available = false;
  EXPECT_EQ(code_of([&] { controller_->connect(Json(kLocation)); }), "native_recovery_not_qualified");
  backend_->available = true;

  const RoutingStatus started = controller_->connect(Json(kLocation));
  EXPECT_EQ(started.state, RoutingState::connecting);
  EXPECT_EQ(started.reason, RoutingCode::authorizing);
  EXPECT_EQ(started.step, 1);
  EXPECT_EQ(started.relay, kLocation);
  EXPECT_TRUE(started.busy);
  EXPECT_EQ(code_of([&] { controller_->connect(Json("ams-1")); }), "operation_in_progress");
  controller_->disconnect(0);
  const RoutingStatus ended = wait_idle();
  EXPECT_EQ(ended.state, RoutingState::direct);
  EXPECT_TRUE(ended.reason == RoutingCode::cancelled || ended.reason == RoutingCode::not_connected);
}

TEST_F(RoutingController, AGrantThatStaysPendingTimesOutAndIsReleased) {
  make();
  service_.grant_state = "pending";
  service_.renew_state = "pending";
  controller_->refresh_catalog();
  const std::int64_t began = platform::clock().monotonic_ns();
  controller_->connect(Json(kLocation));
  ASSERT_TRUE(pump_until([&] { return !controller_->status().busy; }, 2000ms));
  EXPECT_GE(platform::clock().monotonic_ns() - began, std::int64_t{30'000'000'000});
  const RoutingStatus s = controller_->status();
  EXPECT_EQ(s.state, RoutingState::error);
  EXPECT_EQ(s.reason, RoutingCode::relay_ack_timeout);
  EXPECT_TRUE(s.cleanup_verified);
  EXPECT_EQ(s.relay, kLocation);  // the last location stays
  EXPECT_EQ(backend_->starts, 0);
  EXPECT_EQ(backend_->cleanups, 0);
  EXPECT_GE(service_.count("renew"), 1);
  EXPECT_EQ(service_.count("release"), 1);
  // The grant request carries the client key and a version-4 UUID.
  const Json& asked = service_.bodies[1];
  EXPECT_EQ(keys(asked), (std::vector<std::string>{"location_id", "public_key", "idempotency_key"}));
  const std::string uuid = asked["idempotency_key"];
  ASSERT_EQ(uuid.size(), 36u);
  EXPECT_EQ(uuid[14], '4');
  EXPECT_EQ(service_.bodies.back(), (Json{{"grant_id", "g_1-A"}}));
  // A failure with a verified cleanup lets the user connect again at once.
  service_.grant_state = "ready";
  service_.renew_state = "ready";
  EXPECT_EQ(controller_->connect(Json(kLocation)).state, RoutingState::connecting);
  controller_->disconnect(0);
  wait_idle();
}

TEST_F(RoutingController, AGameStartingWhileThePendingGrantWaitsEndsBeforeAnyTunnel) {
  make();
  service_.grant_state = "pending";
  service_.renew_state = "ready";
  controller_->refresh_catalog();
  controller_->connect(Json(kLocation));
  game_ = true;
  ASSERT_TRUE(pump_until([&] { return !controller_->status().busy; }, 2000ms));
  const RoutingStatus s = controller_->status();
  EXPECT_EQ(s.state, RoutingState::error);
  EXPECT_EQ(s.reason, RoutingCode::close_game_before_connecting);
  EXPECT_TRUE(s.cleanup_verified);
  EXPECT_EQ(backend_->starts, 0);
  EXPECT_EQ(service_.count("release"), 1);
}

TEST_F(RoutingController, DisconnectWhileConnectedCleansThenReleases) {
  make();
  const RoutingStatus up = connected();
  EXPECT_EQ(up.reason, RoutingCode::connected);
  EXPECT_EQ(up.step, std::nullopt);
  EXPECT_EQ(up.grant_expires_at, service_.first_grant["expires_at"].get<std::int64_t>());
  EXPECT_FALSE(up.cleanup_verified);
  EXPECT_EQ(backend_->starts, 1);

  {
    std::lock_guard g(service_.mu);
    service_.hold_release = true;
  }
  controller_->disconnect(0);
  // The status is published before the release: busy until it ends.
  for (int i = 0; i < 20000 && service_.count("release") == 0; ++i) std::this_thread::sleep_for(1ms);
  RoutingStatus during = controller_->status();
  EXPECT_EQ(during.state, RoutingState::direct);
  EXPECT_TRUE(during.busy);
  {
    std::lock_guard g(service_.mu);
    service_.hold_release = false;
  }
  service_.released_cv.notify_all();
  const RoutingStatus s = wait_idle();
  EXPECT_EQ(s.state, RoutingState::direct);
  EXPECT_EQ(s.reason, RoutingCode::not_connected);
  EXPECT_TRUE(s.cleanup_verified);
  EXPECT_EQ(s.grant_expires_at, std::nullopt);
  EXPECT_EQ(backend_->cleanups, 1);
  EXPECT_EQ(backend_->cleanups_without_handle, 0);
  EXPECT_FALSE(s.busy);
}

TEST_F(RoutingController, TheWallClockMayFallBackTwoSecondsButNotThree) {
  for (const int back : {2, 3}) {
    backend_ = std::make_shared<FakeBackend::Shared>();
    make();
    connected();
    // Nothing else sleeps now: the connection waits for its next poll. Its
    // next reading comes one poll later, `back` seconds behind its last one.
    ASSERT_TRUE(sim::clock_control().wait_for_sleepers(1));
    const int polls = backend_->health_checks;
    sim::clock_control().step_wall_ns(-std::int64_t{back + 2} * 1'000'000'000);
    ASSERT_TRUE(pump_until([&] {
      return backend_->health_checks >= polls + 3 || controller_->status().state != RoutingState::connected;
    }));
    const RoutingStatus s = back == 2 ? controller_->status() : wait_idle();
    if (back == 2) {
      EXPECT_EQ(s.state, RoutingState::connected);
    } else {
      EXPECT_EQ(s.state, RoutingState::error);
      EXPECT_EQ(s.reason, RoutingCode::lease_expired);
      EXPECT_TRUE(s.cleanup_verified);
      EXPECT_EQ(backend_->health_checks, polls);
    }
    controller_.reset();
  }
}

TEST_F(RoutingController, RenewalsKeepTheirIdentity) {
  // An unchanged expiry is adopted without the backend.
  make();
  service_.renew_same_expiry = true;
  connected();
  ASSERT_TRUE(pump_until([&] { return service_.count("renew") >= 1; }));
  EXPECT_EQ(controller_->status().state, RoutingState::connected);
  EXPECT_EQ(backend_->renews, 0);

  // Another relay ends the connection.
  {
    std::lock_guard g(service_.mu);
    service_.renew_same_expiry = false;
    service_.renew_relay = "relay-8";
  }
  ASSERT_TRUE(pump_until([&] { return controller_->status().state != RoutingState::connected; }));
  const RoutingStatus s = wait_idle();
  EXPECT_EQ(s.state, RoutingState::error);
  EXPECT_EQ(s.reason, RoutingCode::renewal_identity_changed);
  EXPECT_EQ(backend_->renews, 0);
  EXPECT_EQ(backend_->cleanups, 1);
}

TEST_F(RoutingController, AnUnverifiedCleanupHoldsTheQuitForABoundedNumberOfRetries) {
  make([](FakeBackend::Shared& b) { b.cleanup_result = false; });
  connected();
  controller_->disconnect(0);
  RoutingStatus s = wait_idle();
  EXPECT_EQ(s.state, RoutingState::error);
  EXPECT_EQ(s.reason, RoutingCode::recovery_required);
  EXPECT_FALSE(s.cleanup_verified);
  EXPECT_EQ(s.relay, kLocation);
  EXPECT_EQ(code_of([&] { controller_->connect(Json(kLocation)); }), "recovery_required");

  // Each attempt starts one retry until the bound; then the quit may go on.
  RoutingShutdownStatus quit;
  int attempts = 0;
  for (; attempts < 1000; ++attempts) {
    quit = controller_->prepare_shutdown(1);
    if (quit.ready) break;
    EXPECT_FALSE(quit.prior_recovery_unverified);
  }
  EXPECT_TRUE(quit.ready);
  EXPECT_TRUE(quit.prior_recovery_unverified);
  EXPECT_EQ(backend_->cleanups_without_handle, SHUTDOWN_CLEANUP_RETRIES);
  EXPECT_EQ(quit.status.state, RoutingState::error);
  EXPECT_EQ(quit.status.reason, RoutingCode::recovery_required);
  EXPECT_EQ(quit.status.relay, std::nullopt);  // a cleanup retry clears it
  EXPECT_TRUE(controller_->prepare_shutdown(1).ready);
  EXPECT_EQ(backend_->cleanups_without_handle, SHUTDOWN_CLEANUP_RETRIES);

  // A disconnect still retries, and a verified retry drops the obligation.
  backend_->cleanup_result = true;
  controller_->disconnect(0);
  s = wait_idle();
  EXPECT_EQ(s.state, RoutingState::direct);
  EXPECT_TRUE(s.cleanup_verified);
  quit = controller_->prepare_shutdown(1);
  EXPECT_TRUE(quit.ready);
  EXPECT_FALSE(quit.prior_recovery_unverified);
}

TEST_F(RoutingController, AQuitOfAProcessThatNeverConnectedIsReadyAtOnce) {
  Controller c(std::make_unique<AccessClient>(service_.sender()), std::make_unique<LazyWindowsBackend>());
  const RoutingShutdownStatus quit = c.prepare_shutdown(1);
  EXPECT_TRUE(quit.ready);
  EXPECT_FALSE(quit.prior_recovery_unverified);
  EXPECT_FALSE(quit.status.busy);
  EXPECT_EQ(service_.count("catalog"), 0);
}

// A preview run from source: the real lazy backend and the real transport
// against the simulated service.
TEST_F(RoutingController, APreviewRunFromSourceSeesUnknownRecoveryAndReachesTheService) {
  core::paths::override_frozen_for_testing(false);
  (void)platform::environment().set_environment_variable(routing_features::PREVIEW_VARIABLE, "1");
  EXPECT_TRUE(routing_features::visible());
  sim::SimHttpRoute route;
  route.method = "POST";
  route.path = "/api/routing/catalog";
  route.status = 200;
  route.body = Json{{"schema_version", 1},
                    {"available", true},
                    {"locations", Json::array({testing_routing::location_row(kLocation)})},
                    {"reason", "available"}}
                   .dump();
  sim::set_http_host(sim().root(), {"routing.tavrin.gg", {}, {route}});
  sim::clock_control().set_manual(false);

  Controller c(nullptr, std::make_unique<LazyWindowsBackend>());
  RoutingStatus s = c.status();
  EXPECT_EQ(s.state, RoutingState::error);
  EXPECT_EQ(s.reason, RoutingCode::recovery_status_unknown);
  EXPECT_FALSE(s.backend_available);
  s = c.refresh_catalog();
  EXPECT_TRUE(s.catalog.available);
  EXPECT_EQ(sim::http_requests(sim().root()).size(), 1u);
  EXPECT_EQ(code_of([&] { c.connect(Json(kLocation)); }), "recovery_required");

  // A failed refresh keeps the controller's own unavailable catalog.
  sim::set_http_host(sim().root(), {"routing.tavrin.gg", {}, {}});
  EXPECT_EQ(code_of([&] { c.refresh_catalog(); }), "routing_unavailable");
  EXPECT_EQ(c.status().catalog.to_json(), (Json{{"schema_version", 1},
                                                {"available", false},
                                                {"locations", Json::array()},
                                                {"reason", "routing_unavailable"}}));
  core::paths::override_frozen_for_testing(std::nullopt);
}

TEST_F(RoutingController, TheFeatureIsVisibleOnlyInAPreviewFromSource) {
  struct Case {
    bool frozen;
    const char* value;
    bool visible;
  };
  for (const Case& c : {Case{false, "1", true}, Case{true, "1", false}, Case{false, "true", false},
                        Case{false, " 1", false}, Case{false, "", false}, Case{false, nullptr, false}}) {
    core::paths::override_frozen_for_testing(c.frozen);
    if (c.value)
      (void)platform::environment().set_environment_variable(routing_features::PREVIEW_VARIABLE, c.value);
    else
      (void)platform::environment().set_environment_variable(routing_features::PREVIEW_VARIABLE,
                                                             std::nullopt);
    EXPECT_EQ(routing_features::visible(), c.visible) << c.frozen << " " << (c.value ? c.value : "unset");
  }
  core::paths::override_frozen_for_testing(std::nullopt);
}

}  // namespace
}  // namespace tavrin::net::routing
