// The process-control routes over the sim: the bodies are checked before the
// engine is asked (a malformed request leaves its token usable), refusals map
// to their status codes, and the standalone pause countdown is driven on the
// sim's manual clock: armed, moved, fired, disarmed, and undone when it
// cannot be armed.
#include "app/routes/process_control_api.h"

#include <gtest/gtest.h>

#include <string>

#include "app/flows/bench_slot.h"
#include "core/recovery_store.h"
#include "core/runtime_lease.h"
#include "process/process_control.h"
#include "process/process_control_service.h"
#include "support/process_times.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/processes_control.h"
#include "tavrin/platform/sim/time_control.h"

namespace tavrin::app {
namespace {

namespace sim = platform::sim;
namespace pc = process::process_control;
using core::Json;
using namespace std::chrono_literals;

class ProcessControlApi : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    ASSERT_TRUE(core::protected_files::acquire_runtime_lease());
    core::recovery_store::directory(true);
    pc::invalidate_protection_cache();
    pc::clear_confirmations();
    process_control_api::reset_pause_ttl();
    app = std::make_unique<Application>();
    process_control_api::install_routes(*app);
    sim::clock_control().set_manual(true);
  }
  void TearDown() override {
    bench_slot::bench_active().active = false;
    process_control_api::set_timer_factory(nullptr);
    process_control_api::reset_pause_ttl();
    pc::resume_paused(std::nullopt, false);
    pc::clear_confirmations();
    app.reset();
    core::protected_files::release_runtime_lease();
    SimTest::TearDown();
  }
  Response call(const std::string& method, const std::string& path, const Json& body = Json(),
                const std::string& csrf = "secret-one") {
    Request r;
    r.method = method;
    r.path = r.target = path;
    if (!body.is_null()) {
      r.body = body.is_string() ? body.get<std::string>() : body.dump();
      r.headers.add("Content-Type", "application/json");
    }
    r.headers.add("Cookie", std::string(kSessionCookie) + "=" +
                                app->session_codec().encode(Json{{"tavrin_csrf", csrf}}));
    return app->handle(r);
  }
  static Json answer(const Response& r) { return Json::parse(r.body); }
  std::uint32_t spawn(const std::string& name = "notepad.exe") {
    sim::SimProcess p;
    p.name = name;
    p.image_path = "C:\\Apps\\" + name;
    p.creation_ticks = tavrin::testing::kProcessCreatedTicks;
    return sim::add_process(sim().root(), p);
  }
  std::string confirm(std::uint32_t pid, const std::string& action = "pause",
                      const std::string& name = "notepad.exe") {
    const Response r =
        call("POST", "/api/process-control/confirm", Json{{"pid", pid}, {"name", name}, {"action", action}});
    EXPECT_EQ(r.status, 200) << r.body;
    return answer(r).value("token", std::string());
  }
  Response pause(std::uint32_t pid, const std::string& token, const std::string& csrf = "secret-one") {
    return call("POST", "/api/process-control/pause",
                Json{{"pid", pid}, {"name", "notepad.exe"}, {"token", token}}, csrf);
  }
  std::uint32_t suspends(std::uint32_t pid) { return sim::process_state(sim().root(), pid)->suspend_count; }
  std::unique_ptr<Application> app;
};

TEST_F(ProcessControlApi, MalformedBodiesAreRefusedInOrderAndLeaveTheTokenUsable) {
  const std::uint32_t pid = spawn();
  const std::string token = confirm(pid);
  struct Case {
    const char* path;
    Json body;
    std::string reason;
  };
  const Case cases[] = {
      {"/api/process-control/pause", Json("[1]"), "JSON object required"},
      {"/api/process-control/pause", Json("not json"), "JSON object required"},
      {"/api/process-control/pause", Json{{"pid", pid}, {"name", "notepad.exe"}, {"token", token}, {"x", 1}},
       "unknown fields: ['x']"},
      {"/api/process-control/pause", Json{{"pid", true}, {"name", "notepad.exe"}, {"token", token}},
       "pid must be an integer"},
      {"/api/process-control/pause",
       Json{{"pid", std::to_string(pid)}, {"name", "notepad.exe"}, {"token", token}},
       "pid must be an integer"},
      {"/api/process-control/pause", Json{{"pid", pid}, {"name", ""}, {"token", token}},
       "name must be a non-empty string"},
      {"/api/process-control/close", Json{{"pid", pid}, {"name", "notepad.exe"}, {"token", ""}},
       "token must be a non-empty string"},
      {"/api/process-control/confirm", Json{{"pid", pid}, {"name", "notepad.exe"}, {"action", "kill"}},
       "action must be 'pause' or 'close'"},
      {"/api/process-control/confirm", Json{{"pid", pid}, {"name", "notepad.exe"}, {"token", "t"}, {"b", 1}},
       "unknown fields: ['b', 'token']"},
  };
  for (const Case& c : cases) {
    const Response r = call("POST", c.path, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(answer(r)["reason"], c.reason) << c.body;
  }
  EXPECT_EQ(suspends(pid), 0u);
  const Response r = pause(pid, token);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(suspends(pid), 1u);
}

TEST_F(ProcessControlApi, ConfirmShowsWarningsAsTextAndTokenRefusalsAre409) {
  const std::uint32_t pid = spawn("Discord.exe");
  const Response c = call("POST", "/api/process-control/confirm",
                          Json{{"pid", pid}, {"name", "Discord.exe"}, {"action", "close"}});
  ASSERT_EQ(c.status, 200) << c.body;
  const Json a = answer(c);
  ASSERT_EQ(a["warnings"].size(), a["warning_details"].size());
  for (std::size_t i = 0; i < a["warnings"].size(); ++i)
    EXPECT_EQ(a["warnings"][i], a["warning_details"][i]["label"].get<std::string>() + ": " +
                                    a["warning_details"][i]["why"].get<std::string>());
  EXPECT_EQ(a["token"].get<std::string>().size(), 32u);

  const std::uint32_t other = spawn();
  const std::string t = confirm(other);
  EXPECT_EQ(pause(other, t, "secret-two").status, 409);  // another UI session
  const Response again = pause(other, t);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(answer(again)["reason"], "token_unknown_or_used");
  // A protected target is a plain refusal.
  const Response prot = call("POST", "/api/process-control/confirm",
                             Json{{"pid", other}, {"name", "explorer.exe"}, {"action", "pause"}});
  EXPECT_EQ(prot.status, 400);
  EXPECT_EQ(answer(prot)["reason"], "protected_process");
}

// Windows Defender's protected processes are refused as csrss is, before any
// open of the process: nothing is offered that Windows would refuse.
TEST_F(ProcessControlApi, DefendersProtectedProcessesAreRefusedAsWindowsOwn) {
  for (const char* name :
       {"csrss.exe", "MsMpEng.exe", "NisSrv.exe", "MpDefenderCoreService.exe", "SecurityHealthService.exe"}) {
    const std::uint32_t pid = spawn(name);
    for (const char* action : {"pause", "close"}) {
      const Response r = call("POST", "/api/process-control/confirm",
                              Json{{"pid", pid}, {"name", name}, {"action", action}});
      EXPECT_EQ(r.status, 400) << name;
      EXPECT_EQ(answer(r)["reason"], "protected_process") << name;
      EXPECT_FALSE(answer(r).contains("token")) << name;
    }
    EXPECT_EQ(suspends(pid), 0u) << name;
  }
}

TEST_F(ProcessControlApi, OneCountdownForAllStandalonePausesAndItsExpiryIsRecorded) {
  const std::uint32_t a = spawn(), b = spawn();
  const double start = static_cast<double>(platform::clock().wall_ns()) / 1e9;
  const Json first = answer(pause(a, confirm(a)));
  ASSERT_EQ(first["ok"], true) << first;
  EXPECT_EQ(first["pause_scope"], "ttl");
  EXPECT_EQ(first["auto_resume_ttl_s"], 180.0);
  EXPECT_NEAR(first["auto_resume_deadline"].get<double>(), start + 180.0, 1.0);

  sim::clock_control().advance(60s);
  const Json second = answer(pause(b, confirm(b)));
  EXPECT_NEAR(second["auto_resume_deadline"].get<double>(), start + 240.0, 1.0);

  // The first deadline passes: nothing happens.
  sim::clock_control().advance(121s);
  EXPECT_EQ(suspends(a), 1u);
  EXPECT_TRUE(answer(call("GET", "/api/process-control/paused"))["last_auto_resume"].is_null());

  sim::clock_control().advance(60s);
  EXPECT_EQ(suspends(a), 0u);
  EXPECT_EQ(suspends(b), 0u);
  const Json paused = answer(call("GET", "/api/process-control/paused"));
  EXPECT_TRUE(paused["auto_resume_deadline"].is_null());
  EXPECT_EQ(paused["last_auto_resume"]["resumed"], 2);
  EXPECT_EQ(paused["last_auto_resume"]["ok"], true);
  EXPECT_EQ(paused["last_auto_resume"]["reason"], "no_benchmark_started");
  EXPECT_EQ(paused["remaining"], 0);
}

TEST_F(ProcessControlApi, AnExpiryWhileAFlowHoldsTheSlotRecordsNothing) {
  const std::uint32_t pid = spawn();
  ASSERT_EQ(answer(pause(pid, confirm(pid)))["pause_scope"], "ttl");
  bench_slot::bench_active().active = true;
  sim::clock_control().advance(181s);
  EXPECT_EQ(suspends(pid), 1u);
  const Json paused = answer(call("GET", "/api/process-control/paused"));
  EXPECT_TRUE(paused["auto_resume_deadline"].is_null());
  EXPECT_TRUE(paused["last_auto_resume"].is_null());
  // While the flow holds the slot, a pause arms nothing.
  const std::uint32_t other = spawn();
  const Json in_flow = answer(pause(other, confirm(other)));
  EXPECT_EQ(in_flow["pause_scope"], "benchmark_active");
  EXPECT_FALSE(in_flow.contains("auto_resume_deadline"));
}

TEST_F(ProcessControlApi, AnUnarmableCountdownUndoesThePause) {
  process_control_api::set_timer_factory(
      [](std::int64_t, std::function<void()>) { return platform::TimerHandle(); });
  const std::uint32_t pid = spawn();
  const Response r = pause(pid, confirm(pid));
  EXPECT_EQ(r.status, 503);
  const Json a = answer(r);
  EXPECT_EQ(a["error"], "pause_timer_unavailable");
  EXPECT_EQ(a["ok"], false);
  EXPECT_EQ(a["paused"], false);
  EXPECT_EQ(a["state"], "complete");
  EXPECT_EQ(a["reason"], "The automatic pause recovery timer could not start. The owned pause was restored.");
  EXPECT_EQ(suspends(pid), 0u);
}

TEST_F(ProcessControlApi, AnExplicitResumeAnswers200AndDisarms) {
  const Response empty = call("POST", "/api/process-control/resume");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(answer(empty)["resumed"], 0);

  const std::uint32_t pid = spawn();
  ASSERT_EQ(pause(pid, confirm(pid)).status, 200);
  const Json r = answer(call("POST", "/api/process-control/resume"));
  EXPECT_EQ(r["resumed"], 1);
  EXPECT_EQ(suspends(pid), 0u);
  EXPECT_TRUE(answer(call("GET", "/api/process-control/paused"))["auto_resume_deadline"].is_null());
}

TEST_F(ProcessControlApi, RecoveryBodiesNeedExactlyASavedRecord) {
  const std::string reason = "A saved recovery record and fresh confirmation are required";
  const std::pair<const char*, Json> cases[] = {
      {"/api/process-control/recovery/confirm", Json{{"kind", "suspension"}, {"recovery_id", "a"}, {"x", 1}}},
      {"/api/process-control/recovery/confirm", Json{{"kind", "frames"}, {"recovery_id", "a"}}},
      {"/api/process-control/recovery/confirm", Json{{"kind", "setting"}, {"recovery_id", ""}}},
      {"/api/process-control/recovery/confirm", Json("[]")},
      {"/api/process-control/recovery/apply", Json{{"kind", "setting"}, {"recovery_id", "a"}}},
      {"/api/process-control/recovery/apply",
       Json{{"kind", "setting"}, {"recovery_id", "a"}, {"token", std::string(129, 't')}}},
  };
  for (const auto& [path, body] : cases) {
    const Response r = call("POST", path, body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(answer(r)["reason"], reason) << body;
  }
  const Response unknown = call("POST", "/api/process-control/recovery/confirm",
                                Json{{"kind", "setting"}, {"recovery_id", "nope"}});
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(answer(unknown)["reason"], "The recovery record changed; refresh the panel");
  const Json status = answer(call("GET", "/api/process-control/recovery"));
  EXPECT_EQ(status["ok"], true);
  EXPECT_EQ(status["remaining"], 0);
}

}  // namespace
}  // namespace tavrin::app
