// The network module's routes: its place in the module list, its tweak
// catalogue, and the adapter and interrupt tweaks with their strict bodies
// and the module's change lock.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "app/routes/module_api.h"
#include "core/module.h"
#include "gpu/gpu_module.h"
#include "net/network_module.h"
#include "optimize/all_modules.h"
#include "optimize/power_module.h"
#include "support/route_calls.h"
#include "support/sim_fixture.h"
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

}  // namespace
}  // namespace tavrin::app
