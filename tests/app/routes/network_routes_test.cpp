// The network module's routes: its place in the module list, its tweak
// catalogue, and the adapter and interrupt tweaks with their strict bodies
// and the module's change lock.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "app/routes/module_api.h"
#include "core/measure_state.h"
#include "core/module.h"
#include "gpu/gpu_module.h"
#include "net/network_module.h"
#include "optimize/all_modules.h"
#include "optimize/power_module.h"
#include "support/route_calls.h"
#include "support/sim_fixture.h"
#include "support/stepping_clock.h"
#include "tavrin/platform/network.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/network_control.h"

namespace tavrin::app {
namespace {

using core::Json;

class NetworkRoutes : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    optimize::ALL_MODULES.clear_for_testing();
    optimize::power_module::build_module();
    net::network::build_module();
    gpu::gpu_module::build_module();
    app = std::make_unique<Application>();
    module_api::install_routes(*app, [] { return false; });
  }
  void TearDown() override {
    optimize::ALL_MODULES.clear_for_testing();
    app.reset();
    SimTest::TearDown();
  }
  Response send(const std::string& method, const std::string& path, const std::string& body = "") {
    return testing::call_route(*app, method, path, body);
  }
  Json adapter() { return platform::sim::stack_state(sim().root())["adapters"][0]; }
  std::unique_ptr<Application> app;
};

TEST_F(NetworkRoutes, TheModuleIsListedAfterGpuAndBeforePowerWithItsCatalogue) {
  const Json list = Json::parse(send("GET", "/api/modules").body);
  std::vector<std::string> keys;
  for (auto it = list.begin(); it != list.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"gpu", "network", "power"}));
  EXPECT_EQ(list["network"],
            (Json{{"name", "Network & Ping"},
                  {"description", "TCP/IP optimizations, DNS, hosts file blocking (Ethr / Pinlist)"},
                  {"icon", ""}}));
  const Response tweaks = send("GET", "/api/module/network/tweaks");
  ASSERT_EQ(tweaks.status, 200);
  const Json info = Json::parse(tweaks.body);
  EXPECT_EQ(info.size(), 10u);
  EXPECT_EQ(info["disable_throttle"], (Json{{"label", "Network throttle index (state only)"},
                                            {"desc", info["disable_throttle"]["desc"]},
                                            {"evidence_grade", "E4-null"},
                                            {"state_only", true}}));
  const Json status = Json::parse(send("GET", "/api/module/network/status").body);
  EXPECT_EQ(status["adapters"].size(), 1u);
  EXPECT_EQ(status["tweaks"].size(), 10u);
}

TEST_F(NetworkRoutes, AdapterTweaksReadTheirBodyStrictly) {
  Request plain;
  plain.method = "POST";
  plain.path = plain.target = "/api/network/adapter-tweaks";
  plain.body = "{}";
  plain.headers.add("Content-Type", "text/plain");
  EXPECT_EQ(app->handle(plain).status, 415);
  EXPECT_EQ(send("POST", "/api/network/adapter-tweaks", "{nope").status, 400);
  struct Case {
    const char* body;
    const char* message;
  } refused[] = {
      {"[1]", "Adapter settings must be an object"},
      {"\"eee_off\"", "Adapter settings must be an object"},
      {"true", "Adapter settings must be an object"},
      {R"({"eee_off": true, "zzz": true})", "Unknown or invalid adapter setting: zzz"},
      {R"({"eee_off": 1})", "Unknown or invalid adapter setting: eee_off"},
      {R"({"rsc_off": "false"})", "Unknown or invalid adapter setting: rsc_off"},
      {R"({"adapter_guid": 7})", "Unknown or invalid adapter setting: adapter_guid"},
  };
  for (const Case& c : refused) {
    const Response r = send("POST", "/api/network/adapter-tweaks", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(Json::parse(r.body), (Json{{"ok", false}, {"message", c.message}})) << c.body;
  }
  EXPECT_EQ(adapter()["rsc"]["IPv4Enabled"], true) << "nothing ran";

  // A held change of the module: busy, nothing runs.
  ASSERT_TRUE(core::module_change_lock("network").try_lock());
  const Response busy = send("POST", "/api/network/adapter-tweaks", "{}");
  core::module_change_lock("network").unlock();
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(adapter()["rsc"]["IPv4Enabled"], true);

  // null counts as {}: the defaults run.
  const Response r = send("POST", "/api/network/adapter-tweaks", "null");
  ASSERT_EQ(r.status, 200);
  const Json answer = Json::parse(r.body);
  EXPECT_EQ(answer["ok"], true) << r.body;
  EXPECT_EQ(answer.size(), 2u);
  EXPECT_EQ(adapter()["rsc"]["IPv4Enabled"], false);
  const Response some =
      send("POST", "/api/network/adapter-tweaks",
           R"({"adapter_guid": "{6F1C2A4E-7D3B-4C59-9A1E-2B8D4F0C3E71}", "flow_control_off": false,
                                 "eee_off": false, "rsc_off": false, "qos_unreserve": false,
                                 "delivery_optimization_off": false, "port_tuning": false, "tcp_ack_freq": false,
                                 "netbios_off": false, "lso_off": true})");
  EXPECT_EQ(Json::parse(some.body), (Json{{"ok", true}, {"message", "[OK] Change verified"}}));
  EXPECT_EQ(adapter()["lso"]["V1IPv4Enabled"], false);

  // The module's restore puts the adapter back and names what it restored.
  const Json back = Json::parse(send("POST", "/api/module/network/restore").body);
  EXPECT_EQ(back["ok"], true) << back.dump();
  EXPECT_EQ(back["labels"]["adapter|{6F1C2A4E-7D3B-4C59-9A1E-2B8D4F0C3E71}|rsc"],
            "Network adapter: Receive segment coalescing")
      << back.dump();
  EXPECT_EQ(adapter()["rsc"]["IPv4Enabled"], true);
  EXPECT_EQ(adapter()["lso"]["V1IPv4Enabled"], true);
}

TEST_F(NetworkRoutes, InterruptTweaksAnswerFalseAndChangeNothing) {
  for (const char* body : {R"({"core_mask": true})", R"({"core_mask": 1.5})", R"({"enable_msi": 1})",
                           R"({"core_mask": "1"})", R"({"mask": 1})", "[1]", "\"x\""}) {
    const Response r = send("POST", "/api/network/interrupt-tweaks", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(Json::parse(r.body),
              (Json{{"ok", false},
                    {"message", "Send core_mask as a whole number and enable_msi as true or false."}}))
        << body;
  }
  const Json stack = platform::sim::stack_state(sim().root());
  const Json both = Json::parse(send("POST", "/api/network/interrupt-tweaks", "0").body);
  EXPECT_EQ(both["ok"], false);
  EXPECT_EQ(both["message"].get<std::string>().find("[UNAVAILABLE] NIC interrupt affinity"), 0u);
  EXPECT_NE(both["message"].get<std::string>().find("\n[UNAVAILABLE] NIC MSI configuration"),
            std::string::npos);
  const Json one = Json::parse(
      send("POST", "/api/network/interrupt-tweaks", R"({"core_mask": 12, "enable_msi": false})").body);
  EXPECT_EQ(one["ok"], false);
  EXPECT_EQ(one["message"].get<std::string>().find('\n'), std::string::npos);
  EXPECT_EQ(platform::sim::stack_state(sim().root()), stack);
}

// A network whose every connect is refused at once, recording the open
// measurements' labels at each connect.
class RefusingNetwork final : public platform::Network {
 public:
  explicit RefusingNetwork(platform::Network& inner) : inner_(inner) {}
  platform::Result<std::int64_t> tcp_connect_ipv4(std::uint32_t, std::uint16_t, std::int64_t) override {
    labels.push_back(core::measure_state::snapshot().labels);
    return platform::Result<std::int64_t>::failure(platform::net::wsa_connection_refused);
  }
  platform::Result<std::vector<platform::AdapterInfo>> get_adapters_addresses() override {
    return inner_.get_adapters_addresses();
  }
  platform::Result<std::vector<platform::TcpListener>> get_tcp_listeners(std::uint16_t family) override {
    return inner_.get_tcp_listeners(family);
  }
  platform::Result<std::unique_ptr<platform::UdpSocket>> open_udp_ipv4() override {
    return inner_.open_udp_ipv4();
  }
  platform::Result<std::uint32_t> resolve_ipv4(const std::string& host, std::int64_t timeout_ns) override {
    return inner_.resolve_ipv4(host, timeout_ns);
  }
  platform::WinError name_resolution_ready() override { return inner_.name_resolution_ready(); }
  std::vector<std::vector<std::string>> labels;

 private:
  platform::Network& inner_;
};

TEST_F(NetworkRoutes, TheLatencyRouteClampsItsSamplesAndMeasuresUnderTheFlag) {
  testing::ScopedSteppingClock stepping;
  std::unique_ptr<platform::Network> own = std::move(platform::current().network);
  auto fake = std::make_unique<RefusingNetwork>(*own);
  RefusingNetwork* net = fake.get();
  platform::current().network = std::move(fake);
  struct Case {
    std::string body;
    std::string type;
    int status;
    Json error;   // the 400 answer's error
    int samples;  // attempts per target
  };
  const std::vector<Case> cases = {
      {"", "", 200, nullptr, 30},
      {"not json", "text/plain", 200, nullptr, 30},
      {"{nope", "application/json", 200, nullptr, 30},
      {"{}", "application/json", 200, nullptr, 30},
      {R"({"samples": 0})", "application/json", 200, nullptr, 1},
      {R"({"samples": -7})", "application/json", 200, nullptr, 1},
      {R"({"samples": 500})", "application/json", 200, nullptr, 100},
      {R"({"samples": 18446744073709551615})", "application/json", 200, nullptr, 100},
      {R"({"samples": 5})", "application/json", 200, nullptr, 5},
      {"[]", "application/json", 400, "Send a JSON object.", 0},
      {"null", "application/json", 400, "Send a JSON object.", 0},
      {"5", "application/json", 400, "Send a JSON object.", 0},
      {R"({"samples": 30.0})", "application/json", 400, "samples must be a whole number", 0},
      {R"({"samples": "30"})", "application/json", 400, "samples must be a whole number", 0},
      {R"({"samples": true})", "application/json", 400, "samples must be a whole number", 0},
      {R"({"samples": null})", "application/json", 400, "samples must be a whole number", 0},
      {R"({"samples": 5, "hosts": []})", "application/json", 400, "unknown fields: ['hosts']", 0},
  };
  for (const Case& c : cases) {
    net->labels.clear();
    Request r;
    r.method = "POST";
    r.path = r.target = "/api/network/latency";
    r.body = c.body;
    if (!c.type.empty()) r.headers.add("Content-Type", c.type);
    const Response answer = app->handle(r);
    EXPECT_EQ(answer.status, c.status) << c.body;
    const Json body = Json::parse(answer.body);
    if (c.status == 400) {
      EXPECT_EQ(body, (Json{{"ok", false}, {"error", c.error}})) << c.body;
    } else {
      EXPECT_EQ(body.size(), 3u) << c.body;
      EXPECT_EQ(body["OpenDNS (208.67.222.222)"], (Json{{"error", "All packets lost / host unreachable"}}));
    }
    ASSERT_EQ(net->labels.size(), static_cast<std::size_t>(3 * c.samples)) << c.body;
    for (const auto& open : net->labels) EXPECT_EQ(open, (std::vector<std::string>{"network latency"}));
    EXPECT_FALSE(core::measure_state::active()) << c.body;
  }
  platform::current().network = std::move(own);
}

TEST_F(NetworkRoutes, TheSpeedTestAnswersItsTextLines) {
  testing::ScopedSteppingClock stepping;
  platform::sim::set_latency_targets(sim().root(), {{"1.1.1.1", 80, 12.0, {}}, {"8.8.8.8", 80, 9.5, {-1.0}}});
  const Response r = send("GET", "/api/module/network/speedtest");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(Json::parse(r.body),
            (Json{{"output",
                   "Cloudflare DNS (1.1.1.1): min=12.0ms  avg=12.0ms  P99=12.0ms  jitter=0.0ms  loss=0.0%\n"
                   "Google DNS (8.8.8.8): ERROR \u2014 All packets lost / host unreachable\n"
                   "OpenDNS (208.67.222.222): ERROR \u2014 All packets lost / host unreachable"}}));
}

}  // namespace
}  // namespace tavrin::app
