// Bringing the loopback server up: the port choice, the launch environment,
// the nonce check that keeps capabilities away from a foreign server, the
// dashboard address and the server thread's order of steps.
#include <gtest/gtest.h>

#include <utility>

#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "app/server/control_plane.h"
#include "app/server/http.h"
#include "app/server/local_server.h"
#include "app/server/loopback_client.h"
#include "app/server_start.h"
#include "core/log_capture.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/environment.h"
#include "tavrin/platform/platform.h"

namespace tavrin::app {
namespace {

using core::log_hook::Level;

bool logged(testing::LogCapture& logs, Level level, const std::string& text) {
  for (const auto& r : logs.records())
    if (r.level == level && r.message == text) return true;
  return false;
}

// An application that answers /api/health with `boot`, served on a system-assigned port.
struct HealthServer {
  explicit HealthServer(std::string boot) {
    app.get("/api/health", [boot](Request&) {
      return Response::json(core::Json{{"ok", true}, {"boot", boot}});
    });
    server = local_server::make_server(kLoopbackHost, 0, app, 2);
  }
  Application app;
  std::unique_ptr<HttpServer> server;
};

LauncherState state_for(std::uint16_t port, std::string nonce) {
  LauncherState s;
  s.port = port;
  s.url = "http://127.0.0.1:" + std::to_string(port);
  s.boot_nonce = std::move(nonce);
  s.first_capability = "first";
  s.ui_url = s.url + "/?launch=first";
  return s;
}

class FakeWindow : public DashboardWindow {
 public:
  void load_url(const std::string& url) override { loaded.push_back(url); }
  void show_start_failure() override { ++failures; }
  std::vector<std::string> loaded;
  int failures = 0;
};

class ServerStartTest : public testing::SimTest {};

TEST_F(ServerStartTest, BusyPreferredPortGivesASystemPortAndTheControlPlaneUsesIt) {
  testing::LogCapture logs;
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor holder(ioc);
  boost::system::error_code ec;
  boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), kPreferredPort);
  holder.open(ep.protocol());
  // Another test's program may hold the port for a while; this test holds it
  // itself, so it stays busy for as long as the test needs.
  for (int i = 0; i < 300; ++i) {
    holder.bind(ep, ec);
    if (!ec) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (ec) GTEST_SKIP() << "another program held 7331 for 30 s";
  ASSERT_FALSE(local_server::port_is_free(kLoopbackHost, kPreferredPort));

  std::uint16_t port = pick_port();
  EXPECT_NE(port, kPreferredPort);
  EXPECT_NE(port, 0);
  EXPECT_TRUE(
      logged(logs, Level::warning, "port 7331 is busy \u2014 using " + std::to_string(port) + " instead"));

  LauncherState state = make_launcher_state(port);
  EXPECT_EQ(state.boot_nonce.size(), 32u);
  EXPECT_EQ(state.first_capability.size(), 43u);
  EXPECT_EQ(state.ui_url, state.url + "/?launch=" + state.first_capability);
  publish_launch_environment(state);
  LaunchEnvironment env = take_launch_environment();
  EXPECT_EQ(env.port, std::to_string(port));
  EXPECT_EQ(env.boot_nonce, state.boot_nonce);
  EXPECT_EQ(env.bootstrap_token, state.first_capability);
  ShutdownGate gate;
  LocalControlPlane plane(env, gate);
  EXPECT_EQ(plane.local_host(), "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(plane.local_origin(), "http://127.0.0.1:" + std::to_string(port));
}

// Whether the host holds a connection in TIME_WAIT whose local end is
// 127.0.0.1:port (/proc/net/tcp: "0100007F:<port in hex>", state 06).
bool time_wait_on(std::uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, here, there, state;
    fields >> slot >> here >> there >> state;
    if (here == local && state == "06") return true;
  }
  return false;
}

TEST_F(ServerStartTest, APortHeldOnlyByTheLastRunsClosedConnectionsIsTakenAgain) {
  // A run that served a keep-alive client and quit: the server closed the
  // connection first, so its end waits out TIME_WAIT on the port.
  std::uint16_t port = 0;
  {
    HealthServer last_run("last-run");
    port = last_run.server->port();
    LoopbackClient client(port);
    ASSERT_EQ(client.request("GET", "/api/health").status, 200);
    last_run.server->stop();
    client.close();
  }
  // (The client's close reaches the server's end on the host's own time.)
  bool waiting = time_wait_on(port);
  for (int i = 0; i < 250 && !waiting; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    waiting = time_wait_on(port);
  }
  ASSERT_TRUE(waiting) << "the first run left no connection in TIME_WAIT on " << port;

  EXPECT_TRUE(local_server::port_is_free(kLoopbackHost, port));
  Application app;
  app.get("/api/health", [](Request&) { return Response::json(core::Json{{"ok", true}}); });
  std::unique_ptr<HttpServer> next_run;
  ASSERT_NO_THROW(next_run = local_server::make_server(kLoopbackHost, port, app, 2));
  EXPECT_EQ(next_run->port(), port);
  LoopbackClient client(port);
  EXPECT_EQ(client.request("GET", "/api/health").status, 200);

  // A port someone holds stays busy, however it was bound: a listener of
  // ours, a plain listener and a plain socket that is only bound.
  EXPECT_FALSE(local_server::port_is_free(kLoopbackHost, port));
  EXPECT_THROW(local_server::make_server(kLoopbackHost, port, app, 2), local_server::BindError);
  for (bool listening : {true, false}) {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor other(ioc);
    boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address(kLoopbackHost), 0);
    other.open(ep.protocol());
    other.bind(ep);
    if (listening) other.listen();
    const std::uint16_t held = other.local_endpoint().port();
    EXPECT_FALSE(local_server::port_is_free(kLoopbackHost, held)) << "listening " << listening;
    EXPECT_THROW(local_server::make_server(kLoopbackHost, held, app, 2), local_server::BindError)
        << "listening " << listening;
  }
}

TEST_F(ServerStartTest, OurServerIsConfirmedAndGetsAFreshCapability) {
  Application app;
  ShutdownGate gate;
  std::uint16_t port = local_server::system_assigned_port(kLoopbackHost);
  LocalControlPlane plane(LaunchEnvironment{std::to_string(port), "nonce-ours", "first"}, gate);
  plane.install(app);
  auto server = local_server::make_server(kLoopbackHost, port, app, 2);
  LauncherState state = state_for(server->port(), "nonce-ours");

  EXPECT_TRUE(wait_for_server(state, 5.0));
  std::string url = dashboard_url(state, [&] { return plane.issue_dashboard_capability(); });
  ASSERT_EQ(url.rfind(state.url + "/?launch=", 0), 0u) << url;
  std::string capability = url.substr(state.url.size() + 9);
  EXPECT_NE(capability, "first");
  EXPECT_TRUE(plane.consume_dashboard_capability(capability));

  FakeWindow window;
  watch_and_load(
      state, window, [&] { return plane.issue_dashboard_capability(); }, 5.0);
  ASSERT_EQ(window.loaded.size(), 1u);
  EXPECT_NE(window.loaded[0], url);  // every load gets its own capability
  EXPECT_EQ(window.failures, 0);

  testing::LogCapture logs;
  EXPECT_EQ(dashboard_url(state, []() -> std::string { throw std::runtime_error("no table"); }),
            state.ui_url);
  EXPECT_TRUE(logged(logs, Level::warning, "could not issue a fresh dashboard capability: no table"));
}

TEST_F(ServerStartTest, AForeignServerNeverReceivesACapability) {
  HealthServer foreign("someone-else");
  LauncherState state = state_for(foreign.server->port(), "nonce-ours");
  testing::LogCapture logs;
  bool issued = false;

  EXPECT_FALSE(wait_for_server(state, 0.4));
  EXPECT_TRUE(
      logged(logs, Level::error,
             "SOMETHING ELSE is serving " + state.url +
                 " \u2014 it answered /api/health without our boot nonce. Refusing to hand it a dashboard "
                 "capability."));

  FakeWindow window;
  watch_and_load(
      state, window,
      [&] {
        issued = true;
        return std::string("cap");
      },
      0.4);
  EXPECT_TRUE(window.loaded.empty());
  EXPECT_EQ(window.failures, 1);
  EXPECT_TRUE(logged(logs, Level::error, "server never answered \u2014 showing failure page"));
  EXPECT_FALSE(issued);

  // An empty nonce (the random source failed) confirms nothing either.
  EXPECT_FALSE(wait_for_server(state_for(foreign.server->port(), ""), 0.3));
}

TEST_F(ServerStartTest, SilenceIsAWarningAndTheBareAddress) {
  std::uint16_t port = local_server::system_assigned_port(kLoopbackHost);  // free again: nobody listens
  LauncherState state = state_for(port, "nonce-ours");
  testing::LogCapture logs;
  EXPECT_FALSE(wait_for_server(state, 0.3));
  EXPECT_TRUE(logged(logs, Level::warning, "server didn't answer /api/health within 0.3s \u2014 continuing"));
}

TEST_F(ServerStartTest, ServerThreadLoadsThenStartsTheRuntimeThenServes) {
  Application app;
  app.get("/api/health", [](Request&) { return Response::json(core::Json{{"ok", true}}); });
  std::vector<std::string> calls;
  bool gate_open = true;
  ServerThread steps;
  steps.load_app = [&]() -> Application& {
    calls.push_back("load");
    return app;
  };
  steps.run_if_admitted = [&](const std::function<void()>& f) {
    calls.push_back("gate");
    if (gate_open) f();
    return gate_open;
  };
  // The port is held through the start-up: nothing else can bind it then.
  std::optional<bool> free_during_startup;
  std::uint16_t serving_port = 0;
  steps.start_runtime = [&] {
    calls.push_back("runtime");
    free_during_startup = local_server::port_is_free(kLoopbackHost, serving_port);
  };

  auto run_and_probe = [&](std::uint16_t port) {
    serving_port = port;
    std::jthread t([&](std::stop_token stop) { start_server(steps, port, stop); });
    LoopbackClient client(port);
    ClientResponse r;
    for (int i = 0; i < 100 && !(r = client.request("GET", "/api/health", {}, {}, 500)).ok; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(r.status, 200);
    t.request_stop();
  };
  run_and_probe(local_server::system_assigned_port(kLoopbackHost));
  EXPECT_EQ(calls, (std::vector<std::string>{"load", "gate", "runtime"}));
  EXPECT_EQ(free_during_startup, std::optional<bool>(false));

  calls.clear();
  gate_open = false;  // a closing gate skips the start-up; the server still serves
  run_and_probe(local_server::system_assigned_port(kLoopbackHost));
  EXPECT_EQ(calls, (std::vector<std::string>{"load", "gate"}));

  // A start-up that raises ends the thread, which lets the port go unserved.
  gate_open = true;
  steps.start_runtime = [] { throw std::runtime_error("lease held elsewhere"); };
  std::uint16_t port = local_server::system_assigned_port(kLoopbackHost);
  EXPECT_THROW(start_server(steps, port, std::stop_token{}), std::runtime_error);
  EXPECT_TRUE(local_server::port_is_free(kLoopbackHost, port));

  // A port taken between the choice and the bind: the bind fails.
  steps.start_runtime = [] {};
  HealthServer squatter("x");
  EXPECT_THROW(start_server(steps, squatter.server->port(), std::stop_token{}), local_server::BindError);
}

// The program binds its port as it chooses it, and serves on that server
// after the start-up: a second program starting meanwhile gets another port.
TEST_F(ServerStartTest, TheReservedPortIsHeldUntilItIsServed) {
  Application app;
  app.get("/api/health", [](Request&) { return Response::json(core::Json{{"ok", true}}); });
  ReservedPort reserved = reserve_port(app);
  ASSERT_TRUE(reserved.server);
  EXPECT_EQ(reserved.server->port(), reserved.port);
  EXPECT_FALSE(local_server::port_is_free(kLoopbackHost, reserved.port));
  Application other_app;
  ReservedPort other = reserve_port(other_app);
  ASSERT_TRUE(other.server);
  EXPECT_NE(other.port, reserved.port);

  ServerThread steps;
  steps.load_app = [&]() -> Application& { return app; };
  steps.run_if_admitted = [](const std::function<void()>& f) {
    f();
    return true;
  };
  steps.start_runtime = [] {};
  std::uint16_t port = reserved.port;
  std::jthread t([&](std::stop_token stop) { start_server(steps, std::move(reserved.server), stop); });
  LoopbackClient client(port);
  ClientResponse r;
  for (int i = 0; i < 100 && !(r = client.request("GET", "/api/health", {}, {}, 500)).ok; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(r.status, 200);
  t.request_stop();
  t.join();
  EXPECT_THROW(start_server(steps, std::unique_ptr<HttpServer>{}, std::stop_token{}), std::logic_error);
}

}  // namespace
}  // namespace tavrin::app
