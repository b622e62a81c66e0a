// The device-app switch's routes: the exact confirmation, the admission
// question under the admission lock, the restore that stays available, and
// the state read's fallback.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "app/routes/system_api.h"
#include "core/changegate.h"
#include "core/log_capture.h"
#include "optimize/device_apps.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/sim/registry_control.h"

namespace tavrin::app {
namespace {

namespace cg = core::changegate;
namespace pf = tavrin::platform;
namespace da = optimize::device_apps;
using core::Json;

// These two functions stand for the service's state; a test grants or withdraws admission by
// registering one or the other.
bool service_running() { return true; }
bool service_stopped() { return false; }

// The fixture joins the system routes, a simulated registry and the service_active answer that
// decides whether new changes are admitted. Requests go in through send, while value reads the
// registry directly, so a route's answer is checked against what was really written.
class DeviceAppsRoutes : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    cg::register_answer(cg::Answer::service_active, &service_running);
    app = std::make_unique<Application>();
    system_api::install_routes(*app);
    // Each test starts with the value absent, so finding it absent after a refusal shows that
    // nothing was written.
    reg().erase_value(pf::RootKey::local_machine, da::PATH, da::NAME);
  }
  void TearDown() override {
    // The registered answer is not a member of the fixture, so it is replaced here and does not
    // carry over into later tests.
    cg::register_answer(cg::Answer::service_active, nullptr);
    app.reset();
    SimTest::TearDown();
  }
  pf::sim::RegistryControl reg() { return pf::sim::RegistryControl(sim().root()); }
  std::optional<pf::RegValue> value() { return reg().peek(pf::RootKey::local_machine, da::PATH, da::NAME); }
  // The Application is a parameter so that a test can send to one of its own; the shorter overload
  // uses the fixture's. A JSON content type is always sent, so no refusal in these tests comes
  // from the header.
  Response send(Application& a, const std::string& method, const std::string& path,
                const std::string& body = "") {
    Request r;
    r.method = method;
    r.path = r.target = path;
    r.body = body;
    r.headers.add("Content-Type", "application/json");
    return a.handle(r);
  }
  Response send(const std::string& method, const std::string& path, const std::string& body = "") {
    return send(*app, method, path, body);
  }
  static Json body(const Response& r) { return Json::parse(r.body); }

  std::unique_ptr<Application> app;
};

TEST_F(DeviceAppsRoutes, TurnOffNeedsExactlyAConfirmation) {
  // Values that merely resemble true, such as 1 and "true", are refused, and so is a real
  // confirmation with an extra key beside it. All of them get the same answer, whether the body is
  // unparsable, of the wrong shape or explicitly false.
  for (const char* refused :
       {"", "not json", "{}", "null", "true", R"({"confirm": false})", R"({"confirm": 1})",
        R"({"confirm": "true"})", R"({"confirm": true, "also": 1})"}) {
    Response r = send("POST", "/api/device-apps/turn-off", refused);
    EXPECT_EQ(r.status, 400) << refused;
    EXPECT_EQ(body(r),
              (Json{{"ok", false},
                    {"reason", "confirmation_required"},
                    {"message", "Nothing was changed: Tavrin changes this only after you confirm."}}))
        << refused;
  }
  EXPECT_FALSE(value().has_value());

  Response off = send("POST", "/api/device-apps/turn-off", R"({"confirm": true})");
  EXPECT_EQ(off.status, 200);
  EXPECT_EQ(body(off)["state"], "off");
  // The registry must hold the DWORD 1; the state read below must then agree with both the answer
  // and the registry.
  EXPECT_EQ(value(), pf::reg::dword_value(1));
  EXPECT_EQ(body(send("GET", "/api/device-apps"))["state"], "off");
}

TEST_F(DeviceAppsRoutes, WithdrawnAdmissionRefusesTurnOffButNotRestore) {
  // The confirmation sent next is valid, so the 403 comes from the withdrawn admission alone.
  cg::register_answer(cg::Answer::service_active, &service_stopped);
  Response refused = send("POST", "/api/device-apps/turn-off", R"({"confirm": true})");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(body(refused), (Json{{"ok", false},
                                 {"reason", "not_admitted"},
                                 {"message", "New changes are not available. Restore remains available."}}));
  EXPECT_FALSE(value().has_value());

  // Admission is granted just for the turn-off and then withdrawn again, so the restore has a
  // change to undo while new changes are refused.
  cg::register_answer(cg::Answer::service_active, &service_running);
  ASSERT_EQ(body(send("POST", "/api/device-apps/turn-off", R"({"confirm": true})"))["ok"], true);
  cg::register_answer(cg::Answer::service_active, &service_stopped);
  Response back = send("POST", "/api/device-apps/restore");
  EXPECT_EQ(back.status, 200);
  EXPECT_EQ(body(back)["ok"], true) << back.body;
  // Restoring brings back the earlier state, which was no value at all: the value has to be gone,
  // not set to 0.
  EXPECT_FALSE(value().has_value());
}

TEST_F(DeviceAppsRoutes, AFailingStateReadAnswersUnreadable) {
  testing::LogCapture logs;
  Application failing;
  // The second argument replaces the state read with one that throws, in an Application separate
  // from the fixture's.
  system_api::install_routes(failing, []() -> Json { throw std::runtime_error("registry gone"); });
  Response r = send(failing, "GET", "/api/device-apps");
  // The exception does not become an error status: the client gets a normal answer with the state
  // "unreadable", and the exception's text is found in the log instead.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(body(r), (Json{{"ok", false},
                           {"state", "unreadable"},
                           {"message", "Tavrin could not read this setting, so it offers no change."}}));
  auto messages = logs.messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "device apps state failed: registry gone"),
            messages.end());
}

}  // namespace
}  // namespace tavrin::app
