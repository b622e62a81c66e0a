// The memory preparation routes and the standby purge route: malformed
// bodies answer 400 and start nothing, the runtime's own refusals are 200,
// and the busy probe treats an unreadable review, and a restart-setup pass
// under way, as busy.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/routes/input_lag_api.h"
#include "app/routes/system_api.h"
#include "core/recovery_store.h"
#include "process/memory_preparation_runtime.h"
#include "protect/restart_setup_runtime.h"
#include "support/route_calls.h"
#include "support/sim_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/sim/session_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::app {
namespace {

using core::Json;
namespace mpr = process::memory_preparation_runtime;

// Calls the memory preparation and standby purge routes on an Application built per test over the
// simulated platform. The preparation runtime is process-wide, so it is reset before and after
// each test, and no test here starts it; its own "not started" answers are therefore the expected
// ones. Requests pass through body checks first and reach the runtime only if those succeed, which
// is why a bad body gives 400 and a runtime refusal gives 200. The busy tests call runtime_busy
// directly and make it true by a broken review file or by a held restart-setup pass.
class MemoryPreparationApi : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    mpr::reset();
    app = std::make_unique<Application>();
    input_lag_api::install_routes(*app);
    system_api::install_routes(*app);
  }
  void TearDown() override {
    mpr::reset();
    app.reset();
    SimTest::TearDown();
  }
  // The answer is parsed without a fallback, so a route that answers something other than JSON
  // fails the test with an exception.
  std::pair<int, Json> post(const std::string& path, const std::string& body) {
    const Response r = testing::call_route(*app, "POST", path, body);
    return {r.status, Json::parse(r.body)};
  }
  std::unique_ptr<Application> app;
};

TEST_F(MemoryPreparationApi, MalformedBodiesAnswer400AndStartNothing) {
  struct Case {
    const char* path;
    const char* body;
    const char* reason;
  };
  // The approval cases each break one path rule: a trailing space, a relative path, a network
  // share, an extension other than .exe, and a reserved device name used as a folder. The enabled
  // cases show that 1 does not count as true and that an extra key is refused.
  const Case cases[] = {
      {"/api/memory/preparation/request", "[]", "A JSON object is required."},
      {"/api/memory/preparation/request", "{\"pid\": 4}",
       "Preparation does not accept targets or measurement data."},
      {"/api/memory/preparation/cancel", "{\"x\": null}",
       "Preparation does not accept targets or measurement data."},
      {"/api/memory/preparation/enabled", "{\"enabled\": 1}", "enabled must be true or false."},
      {"/api/memory/preparation/enabled", "{\"enabled\": true, \"x\": 1}", "enabled must be true or false."},
      {"/api/memory/preparation/approval", "{\"path\": 3, \"approved\": true}",
       "Choose an application path and approval."},
      {"/api/memory/preparation/approval", "{\"path\": \"c:\\\\a\\\\b.exe\"}",
       "Choose an application path and approval."},
      {"/api/memory/preparation/approval", "{\"path\": \"c:\\\\apps\\\\x.exe \", \"approved\": true}",
       "Choose an ordinary local executable path."},
      {"/api/memory/preparation/approval", "{\"path\": \"apps\\\\x.exe\", \"approved\": true}",
       "Choose an ordinary local executable path."},
      {"/api/memory/preparation/approval", "{\"path\": \"\\\\\\\\srv\\\\s\\\\x.exe\", \"approved\": true}",
       "Choose an ordinary local executable path."},
      {"/api/memory/preparation/approval", "{\"path\": \"c:\\\\apps\\\\x.bat\", \"approved\": true}",
       "Choose an ordinary local executable path."},
      {"/api/memory/preparation/approval", "{\"path\": \"c:\\\\con\\\\x.exe\", \"approved\": true}",
       "Choose an ordinary local executable path."},
  };
  for (const Case& c : cases) {
    const auto [status, body] = post(c.path, c.body);
    EXPECT_EQ(status, 400) << c.body;
    EXPECT_EQ(body["reason"], c.reason) << c.body;
  }
  // Checked once after all the cases: none of the refused requests may have set the worker going.
  EXPECT_FALSE(mpr::worker_busy());
}

TEST_F(MemoryPreparationApi, TheRuntimesAnswersAre200) {
  auto [status, body] = post("/api/memory/preparation/request", "{}");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body["reason"], "The game watcher is not ready.");
  const Response s = testing::call_route(*app, "GET", "/api/memory/preparation/status");
  EXPECT_EQ(Json::parse(s.body)["reason"], "Preparation runtime has not started.");
  // The path uses forward slashes and capitals and still passes the path check, since the reason
  // that comes back is the runtime's and no longer "Choose an ordinary local executable path."
  std::tie(status, body) =
      post("/api/memory/preparation/approval", "{\"path\": \"C:/Apps/X.exe\", \"approved\": true}");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body["reason"], "Preparation runtime has not started.");
}

TEST_F(MemoryPreparationApi, PurgeAnswersItsOwnResultWith200) {
  // The body is checked before the purge is tried, so text that is not JSON gives 400, while an
  // empty body counts as no options and goes on to the purge.
  ASSERT_TRUE(platform::sim::set_elevated(sim().root(), false));
  sim().reopen();
  EXPECT_EQ(post("/api/memory/purge-standby", "not json").first, 400);
  const auto [status, body] = post("/api/memory/purge-standby", "");
  // A purge the system refused is still a completed request: 200, with ok false and the status
  // number in the message.
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body,
            (Json{{"ok", false},
                  {"message", "Could not purge standby list (status -1073741727). Run as administrator."}}));
}

TEST_F(MemoryPreparationApi, BusyWhenTheProcessReviewCannotBeRead) {
  EXPECT_FALSE(input_lag_api::runtime_busy());
  const std::string store = core::recovery_store::directory(true);
  // The file holds text that cannot be parsed. The probe must answer busy then, because it cannot
  // tell whether a process review is still open.
  testing::put(platform::winpath::join(store, "suspended_process_operations.json"), "{not json");
  EXPECT_TRUE(input_lag_api::runtime_busy());
}

TEST_F(MemoryPreparationApi, BusyWhileARestartSetupPassRuns) {
  namespace rt = protect::restart_setup_runtime;
  rt::reset_for_testing();
  std::mutex m;
  std::condition_variable cv;
  bool inside = false, release = false;
  rt::Application a;
  // Admission is granted at once and the body runs on the calling thread, so nothing but
  // detection_ready holds the pass up.
  a.run_admitted = [](const std::function<void()>& body) {
    body();
    return true;
  };
  a.is_closing = [] { return false; };
  // The pass holds its run lock while it waits for the watcher's first scan.
  a.detection_ready = [&] {
    std::unique_lock g(m);
    inside = true;
    cv.notify_all();
    // The wait gives up the mutex while it sleeps, which lets the test thread lock it to read
    // inside and later set release. Both waits test a flag, so a notification sent early is not
    // lost.
    cv.wait(g, [&] { return release; });
    return true;
  };
  // The pass runs on a thread of its own; otherwise this call would never return, as
  // detection_ready waits for a flag that is set further down.
  rt::initialize(std::move(a), {});
  {
    std::unique_lock g(m);
    cv.wait(g, [&] { return inside; });
  }
  EXPECT_TRUE(input_lag_api::runtime_busy());
  {
    std::lock_guard g(m);
    release = true;
  }
  cv.notify_all();
  // The pass must have ended before the last probe, and also before m, cv and the flags go out of
  // scope, because detection_ready uses them by reference.
  ASSERT_TRUE(rt::wait_idle_for_testing());
  EXPECT_FALSE(input_lag_api::runtime_busy());
  rt::reset_for_testing();
}

// The path comes back in lower case with backslashes, so differently written forms of one path
// compare equal. An "approved" that is not a boolean gives no path at all, even when the path
// itself is good.
TEST_F(MemoryPreparationApi, ApprovalPathIsCanonical) {
  EXPECT_EQ(input_lag_api::approval_path(Json{{"path", "C:/Apps/X.EXE"}, {"approved", false}}),
            "c:\\apps\\x.exe");
  EXPECT_FALSE(input_lag_api::approval_path(Json{{"path", "C:/Apps/X.EXE"}, {"approved", "no"}}));
}

}  // namespace
}  // namespace tavrin::app
