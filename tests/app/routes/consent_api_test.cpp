// The consent routes: the automation answer's status, its strict body, the
// part that cannot be offered here, the logon task and the one-shot setup it
// starts; the sharing choice that cannot be granted while sharing is not
// offered; the restart-setup routes' strict bodies, their 200 and 409 and
// the pass a switch-on schedules.
#include "app/routes/consent_api.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/routes/mode_api.h"
#include "app/settings/automation_consent.h"
#include "app/settings/consent.h"
#include "core/module.h"
#include "protect/restart_setup_runtime.h"
#include "support/hostile_bodies.h"
#include "support/route_calls.h"
#include "support/sim_fixture.h"

namespace tavrin::app {
namespace {

using core::Json;
namespace ac = automation_consent;

// Takes the place of the restart setup service and only counts its starts, so a test can tell
// whether a request scheduled setup work without any of that work running.
struct CountingSetup : mode_api::RestartSetupService {
  void start() override { ++starts; }
  int starts = 0;
};

// Runs the consent routes with the logon task and the setup service replaced by recorders. The
// hooks read the fixture's fields on each call, so a test can make the task unavailable or
// refusing between two requests. Accepted task changes collect in task_calls and setup starts in
// setup.starts, and both keep growing over a test, so expected counts include the earlier
// requests.
class ConsentApi : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    // The consent state belongs to the process and not to the fixture, so it is dropped here and
    // again in TearDown to keep one test's answers out of the next.
    ac::invalidate();
    consent::reset_for_testing();
    // The services installed before are kept and put back in TearDown. The pointer to setup refers
    // to a member of this fixture and must not stay installed once the fixture is gone.
    previous = mode_api::set_protection_services({nullptr, nullptr, &setup});
    consent_api::AutostartHooks hooks;
    hooks.availability = [this] { return std::pair(task_available, task_reason); };
    hooks.set_enabled = [this](bool on) {
      // A refusal returns before the call is noted, so task_calls holds only the changes that took
      // effect.
      if (task_refuses) return startup::Outcome{false, "refused"};
      task_calls.push_back(on);
      return startup::Outcome{true, on ? "registered" : "removed"};
    };
    hooks.status = [this] {
      startup::AutostartStatus s;
      // The last accepted change is the state of the task. Before the first one the state is
      // unknown, not off, which the routes have to cope with.
      s.enabled = task_calls.empty() ? std::nullopt : std::optional<bool>(task_calls.back());
      return s;
    };
    app = std::make_unique<Application>();
    consent_api::install_routes(*app, hooks);
  }
  void TearDown() override {
    // The routes hold hooks that capture this, so the application goes first.
    app.reset();
    mode_api::set_protection_services(previous);
    ac::invalidate();
    SimTest::TearDown();
  }
  Response send(const std::string& method, const std::string& path, const std::string& body = "") {
    return testing::call_route(*app, method, path, body);
  }
  static Json body_of(const Response& r) { return Json::parse(r.body); }

  std::unique_ptr<Application> app;
  CountingSetup setup;
  mode_api::ProtectionServices previous;
  bool task_available = true;
  bool task_refuses = false;
  std::optional<std::string> task_reason;
  std::vector<bool> task_calls;
};

TEST_F(ConsentApi, TheAutomationAnswerIsAskedForAndOnlyAStrictAnswerIsSaved) {
  Json status = body_of(send("GET", "/api/automation/consent"));
  EXPECT_EQ(status["answered"], false);
  EXPECT_EQ(status["prompt"], true);
  EXPECT_EQ(status["start_with_windows_now"], false);
  EXPECT_EQ(status["available"]["launch_changes"],
            (Json{{"available", true}, {"reason", nullptr}, {"launch_smoothness", true}}));

  std::vector<std::string> bad = testing::hostile_bodies();
  // These bodies are well-formed JSON or nearly so, and fail on strictness: 1 and "true" do not
  // pass for a boolean, empty parts are no answer, "autopilot" is not a known part, and offered
  // has to be a list of known names.
  for (const char* more : {"", "{}", R"({"parts": {}})", R"({"parts": {"launch_changes": 1}})",
                           R"({"parts": {"launch_changes": "true"}})", R"({"parts": {"autopilot": true}})",
                           R"({"parts": {"launch_changes": true}, "offered": ["autopilot"]})",
                           R"({"parts": {"launch_changes": true}, "offered": "launch_changes"})"})
    bad.emplace_back(more);
  for (const std::string& body : bad) {
    Response r = send("POST", "/api/automation/consent", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(body_of(r), (Json{{"ok", false}, {"message", "Send parts as true or false values."}})) << body;
  }
  // An unknown top-level field gets the usual message plus a reason that names the field, even
  // though the parts themselves are valid.
  EXPECT_EQ(
      body_of(send("POST", "/api/automation/consent", R"({"parts": {"launch_changes": true}, "x": 1})")),
      (Json{{"ok", false},
            {"message", "Send parts as true or false values."},
            {"reason", "unknown fields: ['x']"}}));
  // None of the refused bodies above was saved, not even the last one with its usable part.
  EXPECT_FALSE(ac::status().answered);

  Response saved =
      send("POST", "/api/automation/consent",
           R"({"parts": {"launch_changes": false}, "offered": ["launch_changes", "game_presets"]})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(body_of(saved)["ok"], true);
  // No logon task change was asked for, so there is no startup result to report.
  EXPECT_EQ(body_of(saved)["startup"], nullptr);
  // The list comes back in alphabetical order and not in the order it was sent.
  EXPECT_EQ(body_of(saved)["offered"], Json::array({"game_presets", "launch_changes"}));
  EXPECT_EQ(body_of(saved)["prompt"], true);  // two available parts were never shown
  // Declining a part is saved as an answer but sets nothing in motion: the task is not touched and
  // setup is not started.
  EXPECT_TRUE(task_calls.empty());
  EXPECT_EQ(setup.starts, 0);
}

TEST_F(ConsentApi, APartThatCannotBeOfferedHereIsRefusedAndTheOthersStartTheirWork) {
  task_available = false;
  task_reason =
      "Tavrin can start with Windows only when it is installed in a folder that only "
      "administrators can change, such as Program Files.";
  // One part that cannot be offered refuses the whole request. game_presets could have been
  // granted, yet nothing is saved and the task is not called, so the user never ends up with half
  // an answer.
  Response blocked = send("POST", "/api/automation/consent",
                          R"({"parts": {"start_with_windows": true, "game_presets": true}})");
  EXPECT_EQ(blocked.status, 409);
  EXPECT_EQ(body_of(blocked)["ok"], false);
  EXPECT_EQ(body_of(blocked)["message"], *task_reason);
  EXPECT_EQ(body_of(blocked)["available"]["start_with_windows"]["available"], false);
  EXPECT_FALSE(ac::status().answered);
  EXPECT_TRUE(task_calls.empty());

  // With the task available again, a request for the same part goes through, so the refusal left
  // nothing behind that blocks it.
  task_available = true;
  Response on = send("POST", "/api/automation/consent",
                     R"({"parts": {"start_with_windows": true, "startup_defaults": true}})");
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(body_of(on)["startup"], (Json{{"ok", true}, {"message", "registered"}}));
  EXPECT_EQ(body_of(on)["start_with_windows_now"], true);
  EXPECT_TRUE(ac::allowed("start_with_windows"));
  EXPECT_TRUE(ac::allowed("startup_defaults"));
  // Two parts are switched on in one request, and setup is started once.
  EXPECT_EQ(setup.starts, 1);

  Response off = send("POST", "/api/automation/consent", R"({"parts": {"start_with_windows": false}})");
  EXPECT_EQ(body_of(off)["startup"], (Json{{"ok", true}, {"message", "removed"}}));
  // One call for each accepted change; the blocked request at the start added none.
  EXPECT_EQ(task_calls, (std::vector<bool>{true, false}));
  EXPECT_FALSE(ac::allowed("start_with_windows"));
  EXPECT_TRUE(ac::allowed("startup_defaults"));  // a part left out keeps its value
  // Switching a part off schedules no setup, so the count stays where the earlier request left it.
  EXPECT_EQ(setup.starts, 1);
}

TEST_F(ConsentApi, TheLogonTaskSwitchRecordsItsPartOnlyWhenTheTaskChanged) {
  std::vector<std::string> bad = testing::hostile_bodies();
  for (const char* more : {"", "{}", R"({"enabled": 1})", R"({"enabled": "true"})"}) bad.emplace_back(more);
  for (const std::string& body : bad) {
    Response r = send("POST", "/api/startup/admin", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(body_of(r), (Json{{"ok", false}, {"message", "enabled must be true or false"}})) << body;
  }
  EXPECT_TRUE(task_calls.empty());

  // This route accepts an extra key such as source, unlike the automation route, which refuses
  // unknown fields.
  Response on = send("POST", "/api/startup/admin", R"({"enabled": true, "source": "tray"})");
  EXPECT_EQ(body_of(on), (Json{{"ok", true}, {"enabled", true}, {"message", "registered"}}));
  EXPECT_TRUE(ac::allowed("start_with_windows"));
  EXPECT_EQ(body_of(send("GET", "/api/startup/admin/status"))["enabled"], true);

  // From here on the hook refuses changes. The task is therefore still on, and recording a "no"
  // would make the stored answer disagree with it; ok is false and carries the hook's message.
  task_refuses = true;
  Response off = send("POST", "/api/startup/admin", R"({"enabled": false})");
  EXPECT_EQ(body_of(off), (Json{{"ok", false}, {"enabled", false}, {"message", "refused"}}));
  EXPECT_TRUE(ac::allowed("start_with_windows"));  // the task stayed, and so does the answer
}

TEST_F(ConsentApi, SharingCannotBeGrantedWhileItIsNotOfferedAndADeclineIsStored) {
  const std::string not_offered =
      "Automatic result sharing is not available in this beta. You can export a report locally and choose "
      "whether to share it.";
  // Before any choice the state is "unset", which is neither granted nor declined. The answer also
  // says that sharing is not available and why.
  EXPECT_EQ(body_of(send("GET", "/api/consent")),
            (Json{{"state", "unset"}, {"granted", false}, {"available", false}, {"message", not_offered}}));

  std::vector<std::string> bad = testing::hostile_bodies();
  for (const char* more : {"", "{}", R"({"granted": "true"})", R"({"granted": 1})", R"({"granted": null})"})
    bad.emplace_back(more);
  for (const std::string& body : bad) {
    Response r = send("POST", "/api/consent", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(body_of(r), (Json{{"ok", false}, {"message", "granted must be true or false"}})) << body;
  }
  // A valid choice does not excuse an unknown field; this body is refused as well.
  EXPECT_EQ(send("POST", "/api/consent", R"({"granted": false, "x": 1})").status, 400);

  // The body is well formed, so this is a 409 and not a 400: the choice is understood but cannot
  // be granted now. The state stays "unset" and is not turned into a decline.
  Response grant = send("POST", "/api/consent", R"({"granted": true})");
  EXPECT_EQ(grant.status, 409);
  EXPECT_EQ(body_of(grant),
            (Json{{"ok", false}, {"state", "unset"}, {"available", false}, {"message", not_offered}}));
  EXPECT_EQ(consent::get(), "unset");

  // A decline is accepted although sharing is not offered, and a later read returns it.
  Response decline = send("POST", "/api/consent", R"({"granted": false})");
  EXPECT_EQ(decline.status, 200);
  EXPECT_EQ(body_of(decline), (Json{{"ok", true}, {"state", "declined"}}));
  EXPECT_EQ(body_of(send("GET", "/api/consent"))["state"], "declined");
}

TEST_F(ConsentApi, TheRestartSetupRoutesTakeExactlyTheirOneBody) {
  struct Case {
    const char* path;
    const char* body;
    const char* message;
  };
  // Each route has one fixed message for whatever is wrong with its body. An extra key is refused
  // even beside a valid value, and confirm has to be true, since false is refused like a wrong
  // type. The activation check takes an empty object only: an empty text and an empty list both
  // fail.
  const std::vector<Case> refused = {
      {"/api/setup/restart/enabled", R"({"enabled": 1})", "Send enabled as true or false."},
      {"/api/setup/restart/enabled", R"({"enabled": "true"})", "Send enabled as true or false."},
      {"/api/setup/restart/enabled", R"({"enabled": true, "x": 1})", "Send enabled as true or false."},
      {"/api/setup/restart/enabled", "", "Send enabled as true or false."},
      {"/api/setup/restart/choice", R"({"choice": "soon"})", "Choose Restart now or Later."},
      {"/api/setup/restart/choice", R"({"choice": "now", "x": 1})", "Choose Restart now or Later."},
      {"/api/setup/restart/restore", R"({"confirm": 1})", "Confirm restoration of the saved originals."},
      {"/api/setup/restart/restore", R"({"confirm": true, "x": 1})",
       "Confirm restoration of the saved originals."},
      {"/api/setup/restart/restore", R"({"confirm": false})", "Confirm restoration of the saved originals."},
      {"/api/setup/restart/verify", "", "Send an empty activation-check request."},
      {"/api/setup/restart/verify", R"({"x": 1})", "Send an empty activation-check request."},
      {"/api/setup/restart/verify", "[]", "Send an empty activation-check request."},
  };
  for (const Case& c : refused) {
    Response r = send("POST", c.path, c.body);
    EXPECT_EQ(r.status, 400) << c.path << " " << c.body;
    EXPECT_EQ(body_of(r), (Json{{"ok", false}, {"message", c.message}})) << c.path << " " << c.body;
  }
  EXPECT_EQ(setup.starts, 0);
}

TEST_F(ConsentApi, TheRestartSetupRoutesRelayTheRuntimesAnswer) {
  // The runtime keeps its state outside the fixture, so it is reset here and again at the end.
  // Without the first reset the phase below would depend on the tests that ran before.
  protect::restart_setup_runtime::reset_for_testing();
  Response status = send("GET", "/api/setup/restart/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(body_of(status)["phase"], "ready");
  // Nothing to check: 409 with the runtime's answer.
  Response verify = send("POST", "/api/setup/restart/verify", "{}");
  EXPECT_EQ(verify.status, 409);
  EXPECT_EQ(body_of(verify)["message"], "No activation check is pending.");
  {
    // Holding this lock makes an optimization appear to be running. The guard lives in its own
    // block so that the lock is free again for the requests that follow.
    core::TryLockGuard held(core::OPTIMIZE_LOCK);
    Response busy = send("POST", "/api/setup/restart/enabled", R"({"enabled": true})");
    EXPECT_EQ(busy.status, 409);
    EXPECT_EQ(body_of(busy)["message"], "Administrator rights and an idle optimization are required.");
    // The choice route is refused under the lock too, even for "later".
    EXPECT_EQ(send("POST", "/api/setup/restart/choice", R"({"choice": "later"})").status, 409);
  }
  // A switch-on that was refused must not leave a pass scheduled.
  EXPECT_EQ(setup.starts, 0);
  // A switch-off answers 200 and schedules nothing; a switch-on schedules a pass.
  Response off = send("POST", "/api/setup/restart/enabled", R"({"enabled": false})");
  EXPECT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(body_of(off)["enabled"], false);
  EXPECT_EQ(setup.starts, 0);
  // The same body that got 409 under the lock now succeeds, and it alone moves the count from 0 to
  // 1.
  Response on = send("POST", "/api/setup/restart/enabled", R"({"enabled": true})");
  EXPECT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(setup.starts, 1);
  protect::restart_setup_runtime::reset_for_testing();
}

}  // namespace
}  // namespace tavrin::app
