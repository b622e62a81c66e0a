// The routing access client: the operations and body caps over a fake
// sender, and the HTTPS transport against the simulated service on the sim's
// manual clock (the 8 s limit, the 4 s silence, cancellation from another
// thread).
#include "net/routing_service.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <map>
#include <string>

#include <thread>
#include "support/routing_grants.h"

#include "support/sim_fixture.h"
#include "tavrin/platform/sim/http_control.h"
#include "tavrin/platform/sim/time_control.h"

namespace tavrin::net::routing {
namespace {

namespace sim = platform::sim;
using namespace std::chrono_literals;

using testing_routing::code_of;

struct Sent {
  std::string operation;
  std::string body;
};

// A sender that records what it is given and answers `reply`.
Sender recording(std::vector<Sent>& sent, std::string reply = "{}") {
  return [&sent, reply](std::string_view op, const std::string& body, std::stop_token) {
    sent.push_back({std::string(op), body});
    return reply;
  };
}

class RoutingAccessClient : public testing::SimTest {};

TEST_F(RoutingAccessClient, OperationsAndBodyCaps) {
  std::vector<Sent> sent;
  AccessClient client(recording(sent));
  EXPECT_EQ(code_of([&] { client.request("status"); }), "unknown_operation");
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(client.request("catalog"), Json::object());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].operation, "catalog");
  EXPECT_EQ(sent[0].body, "{}");

  // The fields as JSON, keys in order, non-ASCII escaped.
  client.request("grants",
                 Json{{"location_id", "fra-1"}, {"public_key", "K\xc3\xa9"}, {"idempotency_key", "u"}});
  EXPECT_EQ(sent.back().body, R"({"location_id": "fra-1", "public_key": "K\u00e9", "idempotency_key": "u"})");

  // {"grant_id": "..."} is 16 bytes around its text.
  const std::string frame = R"({"grant_id": ""})";
  const Json exact{{"grant_id", std::string(MAX_REQUEST - frame.size(), 'g')}};
  client.request("renew", exact);
  EXPECT_EQ(sent.back().body.size(), MAX_REQUEST);
  sent.clear();
  const Json over{{"grant_id", std::string(MAX_REQUEST - frame.size() + 1, 'g')}};
  EXPECT_EQ(code_of([&] { client.request("renew", over); }), "oversized_request");
  EXPECT_EQ(code_of([&] {
              client.request("renew", Json{{"x", std::numeric_limits<double>::quiet_NaN()}});
            }),
            "routing_unavailable");
  EXPECT_EQ(code_of([&] {
              client.request("renew", Json{{"x", std::numeric_limits<double>::infinity()}});
            }),
            "routing_unavailable");
  EXPECT_TRUE(sent.empty());
}

TEST_F(RoutingAccessClient, RepliesOtherThanAJsonObjectFail) {
  struct Case {
    std::string reply;
    const char* want;
  };
  const std::vector<Case> cases = {
      {R"({"a": 1})", "ok"},
      {"[1, 2]", "invalid_response"},
      {"7", "invalid_response"},
      {"not json", "routing_unavailable"},
      {R"({"a": 1, "a": 2})", "routing_unavailable"},
      {R"({"a": NaN})", "routing_unavailable"},
      {"{\"a\": \"" + std::string(MAX_REPLY - 9, 'x') + "\"}", "ok"},
      {"{\"a\": \"" + std::string(MAX_REPLY - 8, 'x') + "\"}", "routing_unavailable"},
  };
  for (const auto& c : cases) {
    std::vector<Sent> sent;
    AccessClient client(recording(sent, c.reply));
    EXPECT_EQ(code_of([&] { client.request("catalog"); }), c.want) << c.reply.substr(0, 20);
  }
  AccessClient failing([](std::string_view, const std::string&, std::stop_token) -> std::string {
    throw std::runtime_error("connection reset");
  });
  EXPECT_EQ(code_of([&] { failing.request("catalog"); }), "routing_unavailable");
}

TEST_F(RoutingAccessClient, CancelEndsEveryRequestInFlight) {
  std::atomic<int> waiting{0};
  AccessClient client([&](std::string_view, const std::string&, std::stop_token stop) -> std::string {
    ++waiting;
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
    throw std::runtime_error("stopped");
  });
  client.cancel();  // nothing in flight: nothing happens
  auto a = std::async(std::launch::async, [&] { return code_of([&] { client.request("catalog"); }); });
  auto b = std::async(std::launch::async, [&] { return code_of([&] { client.request("renew"); }); });
  while (waiting.load() < 2) std::this_thread::sleep_for(1ms);
  client.cancel();
  EXPECT_EQ(a.get(), "routing_unavailable");
  EXPECT_EQ(b.get(), "routing_unavailable");
}

class RoutingTransportTest : public testing::SimTest {
 protected:
  void TearDown() override {
    sim::clock_control().set_manual(false);
    testing::SimTest::TearDown();
  }
  void serve(sim::SimHttpRoute route) {
    route.method = "POST";
    route.path = "/api/routing/catalog";
    sim::set_http_host(sim().root(), {"routing.tavrin.gg", {}, {route}});
  }
  static sim::SimHttpRoute answer(int status, std::string body,
                                  std::vector<platform::HttpHeader> headers = {}) {
    sim::SimHttpRoute r;
    r.status = status;
    r.body = std::move(body);
    r.headers = std::move(headers);
    return r;
  }
};

TEST_F(RoutingTransportTest, OnePlainPostPerRequest) {
  serve(answer(200, R"({"schema_version": 1})"));
  AccessClient client;
  EXPECT_EQ(client.request("catalog")["schema_version"], 1);
  const auto seen = sim::http_requests(sim().root());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].url, "https://routing.tavrin.gg/api/routing/catalog");
  EXPECT_FALSE(seen[0].system_proxy);
  EXPECT_EQ(seen[0].body_length, 2u);
  std::map<std::string, std::string> headers;
  for (const auto& h : seen[0].headers) headers[h.name] = h.value;
  EXPECT_EQ(headers["Content-Type"], "application/json");
  EXPECT_EQ(headers["Accept"], "application/json");
  EXPECT_EQ(headers["Accept-Encoding"], "identity");
  EXPECT_EQ(headers.count("Cookie"), 0u);
}

TEST_F(RoutingTransportTest, OnlyAPlainBoundedOkReaches) {
  struct Case {
    const char* name;
    sim::SimHttpRoute route;
    const char* want;
  };
  sim::SimHttpRoute redirect = answer(302, "{}");
  redirect.redirect = "https://routing.tavrin.gg/api/routing/other";
  const std::string exact = "{\"a\": \"" + std::string(MAX_REPLY - 9, 'x') + "\"}";
  const std::vector<Case> cases = {
      {"plain", answer(200, "{}"), "ok"},
      {"identity named", answer(200, "{}", {{"Content-Encoding", "Identity"}}), "ok"},
      {"gzip", answer(200, "{}", {{"Content-Encoding", "gzip"}}), "routing_unavailable"},
      {"redirect", redirect, "routing_unavailable"},
      {"server error", answer(500, "{}"), "routing_unavailable"},
      {"array", answer(200, "[]"), "invalid_response"},
      {"not json", answer(200, "<html>"), "routing_unavailable"},
      {"65536 bytes", answer(200, exact), "ok"},
      {"65537 bytes", answer(200, exact + " "), "routing_unavailable"},
  };
  for (const auto& c : cases) {
    serve(c.route);
    AccessClient client;
    EXPECT_EQ(code_of([&] { client.request("catalog"); }), c.want) << c.name;
  }
  sim::set_http_hosts(sim().root(), {});
  AccessClient client;
  EXPECT_EQ(code_of([&] { client.request("catalog"); }), "routing_unavailable");  // no such host
}

TEST_F(RoutingTransportTest, SilenceEndsAtItsLimitOnThePlatformClock) {
  auto& clock = sim::clock_control();
  clock.set_manual(true);
  struct Case {
    const char* name;
    sim::SimHttpFault fault;
    std::chrono::nanoseconds limit;
  };
  const std::vector<Case> cases = {
      {"a server that never answers", sim::SimHttpFault::hang, 8s},
      {"a header wait without data", sim::SimHttpFault::timeout, 4s},
  };
  for (const auto& c : cases) {
    sim::SimHttpRoute r = answer(200, "{}");
    r.fault = c.fault;
    serve(r);
    AccessClient client;
    auto done = std::async(std::launch::async, [&] { return code_of([&] { client.request("catalog"); }); });
    ASSERT_TRUE(clock.wait_for_sleepers(2)) << c.name;  // the deadline and the silent server
    clock.advance(c.limit - 1ms);                       // applied exactly, not rounded
    ASSERT_EQ(done.wait_for(50ms), std::future_status::timeout) << c.name;
    clock.advance(1ms);
    EXPECT_EQ(done.get(), "routing_unavailable") << c.name;
  }
}

TEST_F(RoutingTransportTest, CancelFromAnotherThreadEndsAWaitingRequestAtOnce) {
  auto& clock = sim::clock_control();
  clock.set_manual(true);
  sim::SimHttpRoute r = answer(200, "{}");
  r.fault = sim::SimHttpFault::hang;
  serve(r);
  AccessClient client;
  auto done = std::async(std::launch::async, [&] { return code_of([&] { client.request("catalog"); }); });
  ASSERT_TRUE(clock.wait_for_sleepers(2));
  client.cancel();  // no clock movement: the interrupt alone ends it
  EXPECT_EQ(done.get(), "routing_unavailable");
  EXPECT_EQ(clock.sleepers(), 0u);
}

}  // namespace
}  // namespace tavrin::net::routing
