// The benchmark slot over the sim: claims exclude each other and carry the
// holder's session, a stray release frees nothing, the measuring flag and the
// pause countdown follow the holder, a background job's owner thread frees
// the slot on the driven clock, the cancel route, the busy answers (503 once
// closing has begun) and the start-up sweep of sessions left running.
#include "app/flows/bench_slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/routes/benchmark_api.h"
#include "app/routes/process_control_api.h"
#include "app/runtime_shutdown.h"
#include "app/runtime_startup.h"
#include "app/server/local_server.h"
#include "app/server/loopback_client.h"
#include "app/server_start.h"
#include "capture/benchmark_sessions.h"
#include "core/log_hook.h"
#include "core/measure_state.h"
#include "core/paths.h"
#include "core/recovery_store.h"
#include "core/runtime_lease.h"
#include "process/process_control.h"
#include "process/process_control_service.h"
#include "support/process_times.h"
#include "support/route_calls.h"
#include "support/sim_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/sim/processes_control.h"
#include "tavrin/platform/sim/time_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::app::bench_slot {
namespace {

namespace bs = capture::benchmark_sessions;
namespace pc = process::process_control;
namespace sim = platform::sim;
using core::Json;
using namespace std::chrono_literals;

// Waits in real time (at most ten seconds) for `done`.
template <class F>
bool wait_until(F done) {
  for (int i = 0; i < 10000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

class BenchSlotTest : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    ASSERT_TRUE(core::protected_files::acquire_runtime_lease());
    core::recovery_store::directory(true);
    pc::invalidate_protection_cache();
    pc::clear_confirmations();
    process_control_api::reset_pause_ttl();
    reset_for_tests();
    sim::clock_control().set_manual(true);
    previous_ = core::log_hook::set_sink([this](const core::log_hook::Record& r) {
      std::lock_guard guard(lock_);
      logs_.push_back(r.message);
    });
    app_ = std::make_unique<Application>();  // its session key comes from the sim
    process_control_api::install_routes(*app_);
    benchmark_api::install_routes(*app_);
  }
  void TearDown() override {
    reset_for_tests();
    app_.reset();
    core::log_hook::set_sink(previous_);
    process_control_api::reset_pause_ttl();
    pc::resume_paused(std::nullopt, false);
    pc::clear_confirmations();
    core::protected_files::release_runtime_lease();
    SimTest::TearDown();
  }

  bool logged(std::string_view text) {
    std::lock_guard guard(lock_);
    for (const std::string& line : logs_)
      if (line == text) return true;
    return false;
  }
  static std::vector<std::string> labels() { return core::measure_state::snapshot().labels; }
  Response call(const std::string& method, const std::string& path, const Json& body = Json()) {
    Request r;
    r.method = method;
    r.path = r.target = path;
    if (!body.is_null()) {
      r.body = body.dump();
      r.headers.add("Content-Type", "application/json");
    }
    r.headers.add("Cookie", std::string(kSessionCookie) + "=" +
                                app_->session_codec().encode(Json{{"tavrin_csrf", "csrf"}}));
    return app_->handle(r);
  }
  static Json body(const Response& r) { return Json::parse(r.body); }

  // Moves the clock a poll at a time until the owner thread has freed the
  // slot; the seconds that took.
  static double seconds_until_released() {
    double elapsed = 0;
    while (elapsed < 60) {
      if (!wait_until([] { return !slot_active() || sim::clock_control().sleepers() > 0; })) return -1;
      if (!slot_active()) return elapsed;
      if (!testing::advance_past_sleep(500ms)) return -2;
      elapsed += 0.5;
    }
    return elapsed;
  }

  std::unique_ptr<Application> app_;

 private:
  core::log_hook::Sink previous_;
  std::mutex lock_;
  std::vector<std::string> logs_;
};

TEST_F(BenchSlotTest, OneFlowAtATimeAndOnlyItsOwnReleaseFreesTheSlot) {
  const Claim first =
      claim_benchmark_slot("responsiveness", "baseline", Json{{"trigger", "api_benchmark_run"}});
  ASSERT_TRUE(first.claimed);
  ASSERT_TRUE(first.session_id.has_value());
  EXPECT_EQ(bs::get_session(*first.session_id)->at("config")["trigger"], "api_benchmark_run");
  EXPECT_EQ(labels(), std::vector<std::string>{"benchmark:responsiveness"});

  // A second benchmark and an exclusive flow are refused with the holder's session.
  const Claim second = claim_benchmark_slot("responsiveness", "after", Json::object());
  EXPECT_FALSE(second.claimed);
  EXPECT_EQ(second.session_id, first.session_id);
  EXPECT_EQ(second.cancel, nullptr);
  const Claim smart = claim_benchmark_slot_exclusive("smart_optimize");
  EXPECT_FALSE(smart.claimed);
  EXPECT_EQ(smart.session_id, first.session_id);
  const Response busy = benchmark_busy_response(second.session_id);
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(body(busy),
            Json({{"ok", false}, {"error", "benchmark_active"}, {"active_session_id", *first.session_id}}));

  release_benchmark_slot(first.token);
  EXPECT_FALSE(slot_active());
  EXPECT_TRUE(labels().empty());

  // The reverse: while an exclusive flow runs, a benchmark gets a null session.
  const Claim exclusive = claim_benchmark_slot_exclusive("smart_optimize");
  ASSERT_TRUE(exclusive.claimed);
  EXPECT_FALSE(exclusive.session_id.has_value());
  EXPECT_TRUE(logged("benchmark slot claimed exclusively by smart_optimize"));
  EXPECT_EQ(labels(), std::vector<std::string>{"benchmark:smart_optimize"});
  const Claim during = claim_benchmark_slot("presentmon", "manual", Json::object());
  EXPECT_FALSE(during.claimed);
  EXPECT_FALSE(during.session_id.has_value());
  EXPECT_EQ(body(benchmark_busy_response(during.session_id))["active_session_id"], nullptr);

  // A stray second release of the first flow leaves the later claim standing.
  release_benchmark_slot(first.token);
  EXPECT_TRUE(slot_active());
  EXPECT_TRUE(logged("benchmark slot release ignored: the releasing flow does not hold the slot"));
  EXPECT_EQ(labels(), std::vector<std::string>{"benchmark:smart_optimize"});

  // A measuring token opened for a claim already released is closed at once.
  release_benchmark_slot(exclusive.token);
  attach_measure("benchmark:late", exclusive.token);
  EXPECT_FALSE(core::measure_state::active());
  EXPECT_FALSE(slot_active());
}

TEST_F(BenchSlotTest, AStoreThatCannotOpenTheSessionStillClaims) {
  // A file where the store's folder belongs.
  testing::put(platform::winpath::join(core::paths::data_dir(), "benchmark_sessions"), "in the way");
  const Claim c = claim_benchmark_slot("responsiveness", "fix_after", Json::object());
  ASSERT_TRUE(c.claimed);
  EXPECT_FALSE(c.session_id.has_value());
  EXPECT_TRUE(logged("benchmark verification: session create failed: session_write_failed"));
  fail_session_if_running(c.session_id);  // nothing to do for a null session
  release_benchmark_slot(c.token);
}

TEST_F(BenchSlotTest, ClaimingDisarmsTheCountdownAndTheReleaseResumesThePauses) {
  sim::SimProcess p;
  p.name = "notepad.exe";
  p.image_path = "C:\\Apps\\notepad.exe";
  p.creation_ticks = tavrin::testing::kProcessCreatedTicks;
  const std::uint32_t pid = sim::add_process(sim().root(), p);
  auto pause = [&] {
    const Json token = body(call("POST", "/api/process-control/confirm",
                                 Json{{"pid", pid}, {"name", "notepad.exe"}, {"action", "pause"}}));
    return body(call("POST", "/api/process-control/pause",
                     Json{{"pid", pid}, {"name", "notepad.exe"}, {"token", token["token"]}}));
  };
  ASSERT_EQ(pause()["pause_scope"], "ttl");
  const Claim c = claim_benchmark_slot_exclusive("ab_test");
  ASSERT_TRUE(c.claimed);
  EXPECT_TRUE(process_control_api::pause_ttl_view()["auto_resume_deadline"].is_null());
  EXPECT_TRUE(logged("standalone-pause TTL disarmed: benchmark flow claimed the slot (ab_test)"));
  // The countdown's time passes: the flow keeps the app paused.
  sim::clock_control().advance(200s);
  EXPECT_EQ(sim::process_state(sim().root(), pid)->suspend_count, 1u);

  release_benchmark_slot(c.token);
  EXPECT_EQ(sim::process_state(sim().root(), pid)->suspend_count, 0u);
  EXPECT_TRUE(logged("benchmark flow ended: resumed 1 paused app(s)"));
  EXPECT_FALSE(slot_active());
}

TEST_F(BenchSlotTest, BackgroundJobsAreReleasedByTheirOwnerThread) {
  // A refused start frees the slot at once.
  const Response refused = run_exclusive_benchmark_flow(
      "learning_phase",
      [] {
        return learn::measurement::StartAnswer{false, "No game is running."};
      },
      [] { return false; });
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(body(refused), Json({{"ok", false}, {"message", "No game is running."}}));
  // A refusal because a game is running is a state conflict, and frees it too.
  const Response conflict = run_exclusive_benchmark_flow(
      "ab_test", [] { return learn::measurement::conflict("A game is running."); }, [] { return false; });
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(body(conflict), Json({{"ok", false}, {"message", "A game is running."}}));
  const Claim next = claim_benchmark_slot_exclusive("readiness_measure");
  ASSERT_TRUE(next.claimed);
  release_benchmark_slot(next.token);

  // A start that raises frees it too, and the error reaches the server.
  EXPECT_THROW(run_exclusive_benchmark_flow(
                   "ab_test", []() -> learn::measurement::StartAnswer { throw std::runtime_error("boom"); },
                   [] { return true; }),
               std::runtime_error);
  ASSERT_TRUE(wait_until([] { return !slot_active(); }));

  // A job that never reports running: free after the 15 s grace, within a poll.
  const Response started = run_exclusive_benchmark_flow(
      "smart_optimize",
      [] {
        return learn::measurement::StartAnswer{true, "Smart Optimize started."};
      },
      [] { return false; });
  EXPECT_EQ(started.status, 200);
  EXPECT_EQ(body(started), Json({{"ok", true}, {"message", "Smart Optimize started."}}));
  EXPECT_TRUE(slot_active());
  const double never = seconds_until_released();
  EXPECT_GE(never, 15.0);
  EXPECT_LE(never, 15.5);

  // A job that runs 20 s: released within a poll of its end, by its owner thread.
  const std::int64_t t0 = platform::clock().monotonic_ns();
  auto name = std::make_shared<std::string>();
  auto name_lock = std::make_shared<std::mutex>();
  const Response long_job = run_exclusive_benchmark_flow(
      "ab_test",
      [] {
        return learn::measurement::StartAnswer{true, "A/B test started."};
      },
      [t0, name, name_lock] {
        auto& procs = platform::processes();
        auto d = procs.thread_description(procs.current_thread_id());
        std::lock_guard guard(*name_lock);
        if (d.ok()) *name = d.value;
        return platform::clock().monotonic_ns() - t0 < 20'000'000'000;
      });
  EXPECT_EQ(long_job.status, 200);
  const double ran = seconds_until_released();
  EXPECT_GE(ran, 20.0);
  EXPECT_LE(ran, 20.5);
  std::lock_guard guard(*name_lock);
  EXPECT_EQ(*name, "BenchSlotHold-ab_test");
}

TEST_F(BenchSlotTest, ACancelReachesOnlyAFlowThatReadsIt) {
  const Response none = call("POST", "/api/benchmark/verification/cancel");
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(body(none), Json({{"ok", false}, {"reason", "no_active_benchmark"}}));

  const Claim flow = claim_benchmark_slot("presentmon", "after", Json::object());
  ASSERT_TRUE(flow.claimed && flow.session_id);
  const Response cancelled = call("POST", "/api/benchmark/verification/cancel");
  EXPECT_EQ(cancelled.status, 200);
  EXPECT_EQ(body(cancelled),
            Json({{"ok", true},
                  {"session_id", *flow.session_id},
                  {"message", "The current stage will finish; no further verification rerun will start."}}));
  EXPECT_TRUE(flow.cancel->is_set());

  // The flow's clean-up fails its session when it never reached a final state.
  fail_session_if_running(flow.session_id);
  EXPECT_EQ(bs::get_session(*flow.session_id)->at("state"), "failed");
  EXPECT_TRUE(logged("benchmark session " + *flow.session_id +
                     ": flow ended without a terminal state - marking failed"));
  release_benchmark_slot(flow.token);

  const Claim exclusive = claim_benchmark_slot_exclusive("diagnostics_export");
  const Response refused = call("POST", "/api/benchmark/verification/cancel");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(body(refused)["reason"], "benchmark_not_cancellable");
  EXPECT_FALSE(exclusive.cancel->is_set());
  release_benchmark_slot(exclusive.token);
}

// `count` stored sessions of an earlier run, the two oldest left running by
// a crash with a run each.
void plant_history(int count) {
  const std::string dir = bs::store_dir();
  for (int i = 0; i < count; ++i) {
    const std::string id = "s" + std::to_string(i);
    const bool running = i < 2;
    Json doc = {
        {"schema", 1},
        {"id", id},
        {"kind", "responsiveness"},
        {"role", "baseline"},
        {"state", running ? "running" : "complete"},
        {"started_at", 1000.0 + i},
        {"ended_at", running ? Json() : Json(2000.0)},
        {"config", Json::object()},
        {"runs", Json::array({Json{{"run_id", "run-0"}, {"recorded_at", 1000.5 + i}, {"data", {{"n", i}}}}})},
        {"classifications", Json::array()},
        {"exclusions", Json::array()},
        {"artifacts", Json::array()},
        {"eligible_for_learning", false}};
    testing::put(platform::winpath::join(dir, id + ".json"), *bs::document_text(doc));
  }
}

TEST_F(BenchSlotTest, TheStartUpSweepFailsEverySessionLeftRunning) {
  // 450 sessions: the sweep reaches the two left running on its third page.
  plant_history(450);
  ASSERT_EQ(bs::list_session_pages(bs::MAX_PAGE).size(), 3u);
  sweep_orphaned_benchmark_sessions();
  for (const char* id : {"s0", "s1"}) {
    const Json doc = *bs::get_session(id);
    EXPECT_EQ(doc["state"], "failed") << id;
    ASSERT_EQ(doc["runs"].size(), 1u);
    EXPECT_EQ(doc["runs"][0]["run_id"], "run-0");
  }
  EXPECT_TRUE(logged("benchmark_sessions: marked 2 crash-orphaned 'running' session(s) failed at startup"));
  EXPECT_EQ(bs::list_incomplete()["count"], 0);
}

using BenchSlotDeathTest = BenchSlotTest;

TEST_F(BenchSlotDeathTest, NoClaimOnceClosingHasBegun) {
  // The gate only ever closes, so the closing process is a child of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        GATE.begin();
        const Claim c = claim_benchmark_slot("responsiveness", "baseline", Json::object());
        const Claim e = claim_benchmark_slot_exclusive("smart_optimize");
        const Response busy = benchmark_busy_response(std::string("abc"));
        const bool ok = !c.claimed && !c.session_id && !e.claimed && !slot_active() && busy.status == 503 &&
                        Json::parse(busy.body) ==
                            Json({{"ok", false},
                                  {"error", "shutting_down"},
                                  {"message", "Tavrin is finishing current work before quitting."}});
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(BenchSlotTest, TheServerServesWhileTheStartUpSweepStillRunsAndTheListingFollowsIt) {
  plant_history(40);
  (void)bs::list_sessions();  // the index an earlier run left
  const bs::Answer mine = bs::create_session("responsiveness", "baseline");
  ASSERT_TRUE(mine.ok);

  // The start-up on the server thread, its sweep held on its worker.
  std::mutex m;
  std::condition_variable cv;
  bool held = false, release = false;
  auto hold = [&] {
    std::unique_lock lock(m);
    held = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  RuntimeHooks hooks;
  hooks.acquire_runtime_lease = [] { return true; };
  hooks.start_benchmark_session_sweep = [&] { start_benchmark_session_sweep(hold); };
  RuntimeStartup startup(std::move(hooks));
  app_->get("/api/ping", [](Request&) { return Response::json(Json{{"ok", true}}); });
  ServerThread steps;
  steps.load_app = [&]() -> Application& { return *app_; };
  steps.run_if_admitted = [](const std::function<void()>& f) {
    f();
    return true;
  };
  steps.start_runtime = [&] { startup.start_runtime(); };
  const std::uint16_t port = local_server::system_assigned_port(kLoopbackHost);
  std::jthread server([&](std::stop_token stop) { start_server(steps, port, stop); });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return held; });
  }
  LoopbackClient client(port);
  ClientResponse served;
  for (int i = 0; i < 500 && !(served = client.request("GET", "/api/ping", {}, {}, 500)).ok; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(served.status, 200);
  EXPECT_TRUE(benchmark_session_sweep_running());
  EXPECT_FALSE(logged("benchmark_sessions: start-up sweep finished"));

  // Meanwhile the listing answers from the index as it stands.
  const Json during = list_benchmark_sessions(200, 0);
  EXPECT_EQ(during["reconciling"], true);
  EXPECT_EQ(during["total"], 41);
  auto state_of = [](const Json& page, const std::string& id) {
    for (const Json& s : page["sessions"])
      if (s["id"] == id) return s["state"];
    return Json();
  };
  EXPECT_EQ(state_of(during, "s0"), "running");

  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  join_benchmark_session_sweep(false);
  EXPECT_TRUE(logged("benchmark_sessions: start-up sweep finished"));
  const Json after = list_benchmark_sessions(200, 0);
  EXPECT_FALSE(after.contains("reconciling"));
  EXPECT_EQ(state_of(after, "s0"), "failed");
  EXPECT_EQ(state_of(after, "s1"), "failed");
  // The run this start began is no orphan.
  EXPECT_EQ(state_of(after, mine.value), "running");
  server.request_stop();
}

}  // namespace
}  // namespace tavrin::app::bench_slot
