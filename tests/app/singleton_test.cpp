// Single instance and focus hand-over: the guard, the queued focus request, the
// event listener, the loopback fallback, objects planted by another account,
// and the launcher's lease-or-focus step.
#include "app/singleton.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "app/desktop/launcher.h"
#include "app/server/control_plane.h"
#include "app/server/http.h"
#include "app/server/http_server.h"
#include "core/log_hook.h"
#include "core/protected_files.h"
#include "core/runtime_lease.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/kernel_objects.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/security.h"
#include "tavrin/platform/sim/kernel_objects_control.h"
#include "tavrin/platform/sim/sim.h"
#include "tavrin/platform/sim/time_control.h"

namespace tavrin::app {
namespace {

using namespace std::chrono_literals;

// Port 1 on the loopback: nothing listens there, so the fallback request fails fast.
constexpr std::uint16_t kNobody = 1;

class SingletonTest : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    app_ = std::make_unique<Application>();
    singleton::release();
    previous_sink_ = core::log_hook::set_sink([this](const core::log_hook::Record& r) {
      std::lock_guard g(log_m_);
      log_.push_back(r);
    });
  }
  void TearDown() override {
    server_.reset();
    app_.reset();
    singleton::release();
    core::protected_files::release_runtime_lease();
    set_blocking_error_dialog(nullptr);
    other_.reset();
    core::log_hook::set_sink(previous_sink_);
    SimTest::TearDown();
  }
  bool logged(core::log_hook::Level level, const std::string& text) {
    std::lock_guard g(log_m_);
    for (const auto& r : log_)
      if (r.level == level && r.message == text) return true;
    return false;
  }
  // Another process on the same machine.
  platform::Platform& other() {
    if (!other_) other_ = platform::sim::make_platform({sim().root()});
    return *other_;
  }
  // A stub of the running application's loopback server, serving app_.
  std::uint16_t serve() {
    server_ = std::make_unique<HttpServer>(*app_, ServerOptions{});
    ServerStart started = server_->start();
    EXPECT_TRUE(started.ok) << started.message;
    return started.port;
  }

  std::mutex log_m_;
  std::vector<core::log_hook::Record> log_;
  core::log_hook::Sink previous_sink_;
  std::unique_ptr<platform::Platform> other_;
  std::unique_ptr<Application> app_;
  std::unique_ptr<HttpServer> server_;  // stops before app_ goes
};

TEST_F(SingletonTest, TheGuardMarksTheRunningCopyUntilReleased) {
  EXPECT_TRUE(singleton::try_acquire());
  // A second start of this user in the session gives way.
  EXPECT_FALSE(singleton::try_acquire());
  singleton::release();
  EXPECT_TRUE(singleton::try_acquire());
}

TEST_F(SingletonTest, ObjectsPlantedByAnotherAccountAreNotObeyed) {
  // Another account of this session creates both names first, open to everyone.
  const std::string stranger = "S-1-5-21-1004336348-1177238915-682003330-1002";
  ASSERT_TRUE(platform::sim::set_kernel_objects_caller(other(), {stranger, false, 1}));
  auto open = platform::sddl_to_security_descriptor("O:" + stranger + "D:(A;;GA;;;WD)");
  ASSERT_TRUE(open.ok());
  auto mutex = other().kernel_objects->create_mutex(&open.value, false, singleton::MUTEX_NAME);
  auto event = other().kernel_objects->create_event(&open.value, false, false, singleton::FOCUS_EVENT_NAME);
  ASSERT_TRUE(mutex.ok() && event.ok());

  EXPECT_TRUE(singleton::try_acquire());  // the start goes on
  EXPECT_TRUE(logged(core::log_hook::Level::warning,
                     "singleton mutex has an untrusted owner — continuing without guard"));
  EXPECT_FALSE(singleton::start_focus_listener());
  EXPECT_TRUE(
      logged(core::log_hook::Level::warning,
             "focus event unavailable; using loopback focus: the focus event has an untrusted owner"));
  // Setting the planted event is no accepted hand-over.
  EXPECT_FALSE(singleton::signal_existing(kNobody, 0.2));
  EXPECT_EQ(other().kernel_objects->wait_for_single_object(event.handle, 0).result,
            platform::kobj::wait_timeout);
}

TEST_F(SingletonTest, AFocusRequestWaitsForTheWindowAndIsDeliveredOnce) {
  int shown = 0;
  EXPECT_FALSE(singleton::request_focus());  // no window yet: queued
  EXPECT_TRUE(singleton::set_focus_callback([&] { ++shown; }));
  EXPECT_EQ(shown, 1);
  EXPECT_FALSE(singleton::set_focus_callback([&] { ++shown; }));  // nothing queued any more
  EXPECT_EQ(shown, 1);
  EXPECT_TRUE(singleton::request_focus());
  EXPECT_EQ(shown, 2);

  // A failing callback keeps the request for the next registration.
  EXPECT_FALSE(singleton::set_focus_callback([] { throw std::runtime_error("window not ready"); }));
  EXPECT_FALSE(singleton::request_focus());
  EXPECT_TRUE(logged(core::log_hook::Level::warning, "focus callback failed: window not ready"));
  EXPECT_TRUE(singleton::set_focus_callback([&] { ++shown; }));
  EXPECT_EQ(shown, 3);
  // Removing the callback queues again.
  EXPECT_FALSE(singleton::set_focus_callback(nullptr));
  EXPECT_FALSE(singleton::request_focus());
}

TEST_F(SingletonTest, ASecondStartSetsTheEventAndTheFirstShowsItsWindow) {
  std::promise<void> shown;
  std::atomic<int> count{0};
  ASSERT_TRUE(singleton::start_focus_listener());
  EXPECT_TRUE(singleton::start_focus_listener());  // already running
  singleton::set_focus_callback([&] {
    if (count++ == 0) shown.set_value();
  });

  // The lease is held by the running copy (another process); the newcomer gives way.
  auto lease_sd = platform::sddl_to_security_descriptor(core::protected_files::kRuntimeLeaseSddl);
  auto lease = other().kernel_objects->create_mutex(
      &lease_sd.value, true,
      std::string(core::protected_files::MUTEX_PREFIX) + core::protected_files::current_sid());
  ASSERT_TRUE(lease.ok());
  EXPECT_FALSE(acquire_runtime_or_focus(30.0, kNobody));
  EXPECT_TRUE(
      logged(core::log_hook::Level::info, "another Tavrin is running — requested its window and exiting"));
  ASSERT_EQ(shown.get_future().wait_for(10s), std::future_status::ready);
  singleton::release();
  EXPECT_EQ(count.load(), 1);
  EXPECT_FALSE(core::protected_files::holds_runtime_lease());
}

TEST_F(SingletonTest, LoopbackFocusIsAcceptedOnlyWhenTheWindowRan) {
  std::atomic<int> which{0};
  const std::string big = R"({"ok": true, "focused": true, "pad": ")" + std::string(5000, 'x') + "\"}";
  app_->get("/api/focus", [&](Request&) {
    switch (which.load()) {
      case 0:
        return Response::json(core::Json{{"ok", true}, {"focused", true}});
      case 1:
        return Response::json(core::Json{{"ok", true}, {"focused", false}});
      case 2:
        return Response::json(core::Json{{"ok", true}, {"focused", true}}, 500);
      case 3:
        return Response::text(200, "focused");
      case 4:
        return Response::json(core::Json{{"focused", true}});
      case 5:
        return Response::json(core::Json{{"ok", 1}, {"focused", true}});
      default:
        return Response::text(200, big, "application/json");
    }
  });
  std::uint16_t port = serve();
  for (int i = 0; i <= 6; ++i) {
    which = i;
    EXPECT_EQ(singleton::signal_existing(port, 2.0), i == 0) << "answer " << i;
  }
  server_->stop();
  EXPECT_FALSE(singleton::signal_existing(port, 0.5));
  bool info = false;
  {
    std::lock_guard g(log_m_);
    for (const auto& r : log_)
      info |= r.level == core::log_hook::Level::info &&
              r.message.rfind("could not signal the running Tavrin to focus (", 0) == 0;
  }
  EXPECT_TRUE(info);
}

TEST_F(SingletonTest, TheFocusRouteAnswersWhetherTheWindowRan) {
  // The running copy's real request frame, on its own port.
  std::uint16_t port = serve();
  ShutdownGate gate;
  LocalControlPlane plane(LaunchEnvironment{std::to_string(port), "", ""}, gate);
  plane.install(*app_);

  // No window yet: 200 with focused false, which is no accepted hand-over.
  EXPECT_FALSE(singleton::signal_existing(port, 2.0));
  int shown = 0;
  EXPECT_TRUE(singleton::set_focus_callback([&] { ++shown; }));  // the queued request
  EXPECT_EQ(shown, 1);
  EXPECT_TRUE(singleton::signal_existing(port, 2.0));
  EXPECT_EQ(shown, 2);
  server_->stop();  // before the plane its hooks point at
  server_.reset();
  app_.reset();
}

TEST_F(SingletonTest, ALeaseHeldWithoutAWindowEndsInTheDialogAfterTheTimeout) {
  auto& clock = platform::sim::clock_control();
  clock.set_manual(true);
  std::promise<std::string> dialog;
  set_blocking_error_dialog([&](const std::string& text) { dialog.set_value(text); });
  // A headless restore holds the lease: nobody answers the focus request.
  auto lease_sd = platform::sddl_to_security_descriptor(core::protected_files::kRuntimeLeaseSddl);
  auto lease = other().kernel_objects->create_mutex(
      &lease_sd.value, true,
      std::string(core::protected_files::MUTEX_PREFIX) + core::protected_files::current_sid());
  ASSERT_TRUE(lease.ok());

  auto result = std::async(std::launch::async, [] { return acquire_runtime_or_focus(30.0, kNobody); });
  std::future<std::string> shown = dialog.get_future();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(9s);
  }
  // 27 s on: still trying.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_NE(shown.wait_for(0s), std::future_status::ready);
  clock.advance(5s);
  EXPECT_FALSE(result.get());
  EXPECT_EQ(shown.get(), "Tavrin is finishing recovery or closing. Try again shortly.");
  EXPECT_FALSE(core::protected_files::holds_runtime_lease());
}

TEST_F(SingletonTest, TheLeaseFreedWhileWaitingIsTaken) {
  auto& clock = platform::sim::clock_control();
  clock.set_manual(true);
  auto lease_sd = platform::sddl_to_security_descriptor(core::protected_files::kRuntimeLeaseSddl);
  auto lease = other().kernel_objects->create_mutex(
      &lease_sd.value, true,
      std::string(core::protected_files::MUTEX_PREFIX) + core::protected_files::current_sid());
  ASSERT_TRUE(lease.ok());
  auto result = std::async(std::launch::async, [] {
    bool got = acquire_runtime_or_focus(30.0, kNobody);
    // Held by the thread that waited: release it there.
    bool held = core::protected_files::holds_runtime_lease();
    core::protected_files::release_runtime_lease();
    return got && held;
  });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(other().kernel_objects->release_mutex(lease.handle), platform::err::success);
  clock.advance(1s);
  EXPECT_TRUE(result.get());
}

}  // namespace
}  // namespace tavrin::app
