// POST /api/input/restore: the body's refusals before anything is touched,
// and the restore of the chosen rows.
#include "app/routes/input_lag_api.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/module.h"
#include "optimize/input_lag.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/sim/registry_control.h"

namespace tavrin::app {
namespace {

namespace pf = tavrin::platform;
using core::Json;

// Posts bodies to /api/input/restore on an application that has only the input routes installed,
// with no control plane, so no session, origin or Host is needed. The tests check the answer and
// then the simulated registry itself. A restore depends on the record that the module's apply
// leaves behind: without one it succeeds but replays nothing.
class InputLagApi : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    app = std::make_unique<Application>();
    input_lag_api::install_routes(*app);
  }
  void TearDown() override {
    app.reset();
    SimTest::TearDown();
  }
  Response post(const std::string& body) {
    Request r;
    r.method = "POST";
    // There is no query, so path and target are the same string.
    r.path = r.target = "/api/input/restore";
    r.body = body;
    r.headers.add("Content-Type", "application/json");
    return app->handle(r);
  }
  std::unique_ptr<Application> app;
};

TEST_F(InputLagApi, RefusesBadBodies) {
  // An extra field is refused even beside a valid items list, and one number among the ids spoils
  // the whole list. Unknown ids are reported sorted and once each: "zz", "foo", "mmcss", "foo"
  // gives "foo,zz".
  const std::pair<const char*, const char*> cases[] = {
      {"", "bad_body"},
      {"not json", "bad_body"},
      {"[\"mmcss\"]", "bad_body"},
      {R"({"items": ["mmcss"], "also": 1})", "unknown_fields"},
      {R"({})", "items_not_a_list_of_ids"},
      {R"({"items": []})", "items_not_a_list_of_ids"},
      {R"({"items": "mmcss"})", "items_not_a_list_of_ids"},
      {R"({"items": ["mmcss", 1]})", "items_not_a_list_of_ids"},
      {R"({"items": ["mmcss", "foo"]})", "unknown_row_ids:foo"},
      {R"({"items": ["zz", "foo", "mmcss", "foo"]})", "unknown_row_ids:foo,zz"},
  };
  for (const auto& [body, reason] : cases) {
    Response r = post(body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(Json::parse(r.body), (Json{{"ok", false}, {"reason", reason}})) << body;
  }
}

TEST_F(InputLagApi, RestoresTheChosenRows) {
  // Nothing has been applied yet, so this is the skip case, which counts as success and not as an
  // error.
  Response none = post(R"({"items": ["mmcss"]})");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(Json::parse(none.body)["ok"], true);
  EXPECT_EQ(
      Json::parse(none.body)["message"],
      "[SKIPPED] No protected recovery record. Older captures were retained for manual review and were not "
      "replayed.");

  // The four named options are switched off. The mmcss row is not among them and is still applied,
  // as the Priority of 6 below shows.
  optimize::input_lag::InputLagModule input;
  ASSERT_TRUE(input
                  .apply(Json{{"raw_mouse", false},
                              {"mouse_accel_off", false},
                              {"keyboard_latency", false},
                              {"no_pointer_shadow", false}})
                  .ok);
  // Reads the simulated registry directly, so the check does not rely on what the module reports
  // about itself.
  pf::sim::RegistryControl reg(sim().root());
  const char* games =
      "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Multimedia\\SystemProfile\\Tasks\\Games";
  EXPECT_EQ(reg.peek(pf::RootKey::local_machine, games, "Priority"), pf::reg::dword_value(6));
  Response r = post(R"({"items": ["mmcss"]})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Json::parse(r.body)["ok"], true) << r.body;
  // 2 is the value from before the apply, brought back by restoring this one row.
  EXPECT_EQ(reg.peek(pf::RootKey::local_machine, games, "Priority"), pf::reg::dword_value(2));
}

// The row restore is a change of the input module like its apply and full
// restore: refused while another of them runs.
TEST_F(InputLagApi, WaitsForNoOtherChangeOfTheInputModule) {
  // The guard only tries the lock, so the assertion below must confirm it was obtained, or the 409
  // would prove nothing. It is held until the test ends, so a route that waited for it would never
  // answer.
  core::TryLockGuard other(core::module_change_lock(optimize::input_lag::kModuleKey));
  ASSERT_TRUE(other.owns_lock());
  Response r = post(R"({"items": ["mmcss"]})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(Json::parse(r.body),
            (Json{{"ok", false}, {"message", "Another change of this module is running."}}));
}

}  // namespace
}  // namespace tavrin::app
