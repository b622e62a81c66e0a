// The multiplayer check's routes: the check with its router row, the NAT test
// under the measuring flag, and the repair's body, its first 16 items, the
// admission refusal and the baseline capture before the repair.
#include "app/routes/multiplayer_check_api.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/measure_state.h"
#include "support/route_calls.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/sim/registry_control.h"

namespace tavrin::app {
namespace {

using core::Json;
namespace pf = tavrin::platform;

constexpr const char* kIpHelper = "SYSTEM\\CurrentControlSet\\Services\\iphlpsvc";

class MultiplayerRoutes : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    app = std::make_unique<Application>();
    multiplayer_check_api::Hooks hooks;
    hooks.nat_test = [this] {
      labels.push_back(core::measure_state::snapshot().labels);
      return Json{{"ok", true}, {"nat", "moderate_or_open"}};
    };
    hooks.capture_baseline = [this] {
      ++captures;
      return true;
    };
    hooks.new_changes_admitted = [this] { return admitted; };
    multiplayer_check_api::install_routes(*app, hooks);
  }
  void TearDown() override {
    app.reset();
    SimTest::TearDown();
  }
  Response send(const std::string& method, const std::string& path, const std::string& body = "") {
    return testing::call_route(*app, method, path, body);
  }
  std::uint32_t ip_helper_start() {
    const auto v =
        pf::sim::RegistryControl(sim().root()).peek(pf::RootKey::local_machine, kIpHelper, "Start");
    return v ? pf::reg::decode_dword(v->data).value_or(0) : 0;
  }
  std::unique_ptr<Application> app;
  std::vector<std::vector<std::string>> labels;
  int captures = 0;
  bool admitted = true;
};

TEST_F(MultiplayerRoutes, TheCheckAndTheNatTest) {
  const Response check = send("GET", "/api/network/multiplayer/check");
  ASSERT_EQ(check.status, 200);
  const Json result = Json::parse(check.body);
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["findings"].back()["id"], "upnp");
  const Response nat = send("POST", "/api/network/multiplayer/nat-test");
  ASSERT_EQ(nat.status, 200);
  EXPECT_EQ(Json::parse(nat.body)["nat"], "moderate_or_open");
  EXPECT_EQ(labels, (std::vector<std::vector<std::string>>{{"network NAT test"}}));
  EXPECT_FALSE(core::measure_state::active());
}

TEST_F(MultiplayerRoutes, TheRepairReadsItsBodyAndAsksForAdmission) {
  for (const char* body : {"", "not json", "[]", R"({"items": "teredo"})", R"({"items": {}})", R"({})",
                           R"({"items": [], "more": 1})"}) {
    const Response r = send("POST", "/api/network/multiplayer/repair", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(Json::parse(r.body), (Json{{"ok", false}, {"message", "Send {\"items\": [...]}."}})) << body;
  }
  EXPECT_EQ(captures, 0);
  pf::sim::RegistryControl(sim().root())
      .poke(pf::RootKey::local_machine, kIpHelper, "Start", pf::reg::dword_value(4));
  admitted = false;
  const Response refused = send("POST", "/api/network/multiplayer/repair", R"({"items": ["ip_helper"]})");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(Json::parse(refused.body),
            (Json{{"ok", false},
                  {"reason", "not_admitted"},
                  {"restart", false},
                  {"message", "New changes are not available. Restore remains available."}}));
  EXPECT_EQ(captures, 0);
  EXPECT_EQ(ip_helper_start(), 4u);
  admitted = true;
  // Only the first 16 items are kept: the seventeenth would have repaired IP Helper.
  Json items = Json::array();
  for (int i = 0; i < 16; ++i) items.push_back("nothing_" + std::to_string(i));
  items.push_back("ip_helper");
  const Response sixteen = send("POST", "/api/network/multiplayer/repair", Json{{"items", items}}.dump());
  ASSERT_EQ(sixteen.status, 200);
  const Json answer = Json::parse(sixteen.body);
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["restart"], false);
  EXPECT_EQ(answer["message"].get<std::string>().find("ip_helper"), std::string::npos);
  EXPECT_EQ(ip_helper_start(), 4u);
  EXPECT_EQ(captures, 1);
  const Response repaired = send("POST", "/api/network/multiplayer/repair", R"({"items": ["ip_helper"]})");
  EXPECT_EQ(Json::parse(repaired.body),
            (Json{{"ok", true},
                  {"message", "[OK] Start IP Helper automatically again (takes effect after a restart)"},
                  {"restart", true}}));
  EXPECT_EQ(ip_helper_start(), 2u);
  EXPECT_EQ(captures, 2);
}

}  // namespace
}  // namespace tavrin::app
