// The FPS capture routes on the sim's gaming PC with a faked capture: bad
// fields refused before anything runs, the capture gate (no game, a name not
// running, the anti-cheat-protected game, game mode's active game), the busy
// slot, a missing capture tool, the slot held across the capture and the
// paused apps resumed after it, windows kept out of the proof when an app
// that should have been closed ran or the window looked abnormal, the result
// and its reset.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/benchmark_fps.h"
#include "capture/benchmark_results.h"
#include "capture/benchmark_validation.h"
#include "capture/presentmon_run.h"
#include "process/exclusions.h"
#include "support/benchmark_flows.h"
#include "support/process_times.h"
#include "support/sim_files.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/sim/presentmon_control.h"
#include "tavrin/platform/sim/processes_control.h"

namespace tavrin::app {
namespace {

namespace flows = testing::benchmark_flows;
namespace sim = platform::sim;
using core::Json;

// This game already runs on the simulated PC, with pid 8344, so tests name it without adding a
// process.
constexpr const char* kGame = "SkylineRally.exe";
// The capture gate can assess this one and refuses it, with a reason that mentions EasyAntiCheat.
constexpr const char* kProtectedGame = "r5apex.exe";

class FpsRoutes : public flows::BenchmarkRouteTest {
 protected:
  app::Response capture(const Json& body) { return post("/api/benchmark/fps", body); }
  // The fake capture answers an abnormal-looking window.
  void abnormal_windows() {
    // The process is optional in the request, hence the empty fallback. The frame time passed here
    // is what makes the window look abnormal.
    fakes_.capture_answer = [](const capture::CaptureRequest& rq, int call) {
      return flows::window(rq.process.value_or(""), flows::kAbnormalFrameP99, call);
    };
  }
};

TEST_F(FpsRoutes, BadFieldsAreRefusedBeforeAnythingRuns) {
  struct Case {
    Json body;
    const char* error;
  };
  const char* seconds = "seconds must be an integer between 1 and 300";
  // 0 and 301 lie just outside the range. The string "3.5" is refused, although the number 299.9
  // is accepted in the next test, and true is not read as 1. A wrong type and a number out of
  // range share one message.
  const std::vector<Case> cases = {
      {{{"seconds", 0}}, seconds},
      {{{"seconds", 301}}, seconds},
      {{{"seconds", "thirty"}}, seconds},
      {{{"seconds", "3.5"}}, seconds},
      {{{"seconds", Json::object()}}, seconds},
      {{{"seconds", true}}, seconds},
      {{{"seconds", -1}}, seconds},
      {{{"process", 5}}, "process must be a string"},
      {{{"role", "baseline"}}, "role must be 'before' or 'after'"},
      {{{"role", true}}, "role must be 'before' or 'after'"},
      {{{"game_label", Json::array()}}, "game_label must be a string"},
  };
  for (const Case& c : cases) {
    const app::Response r = capture(c.body);
    EXPECT_EQ(r.status, 400) << c.body.dump();
    EXPECT_EQ(body(r), (Json{{"ok", false}, {"captured", false}, {"error", c.error}})) << c.body.dump();
  }
  // No capture was requested and no session document was written for any of the bodies.
  EXPECT_TRUE(fakes_.captures.empty());
  EXPECT_TRUE(sessions().empty());
}

TEST_F(FpsRoutes, SecondsAreReadAsAWholeNumberAndEveryOtherKeyIgnored) {
  struct Case {
    Json seconds;
    int wanted;
  };
  // A string may have spaces around its number. 299.9 is cut to 299 and not rounded up to 300, and
  // null gives the default of 20.
  for (const Case& c : {Case{"30", 30}, Case{" 12 ", 12}, Case{2, 2}, Case{299.9, 299}, Case{nullptr, 20}}) {
    // The list is emptied each round so that the first entry is this round's request.
    fakes_.captures.clear();
    const app::Response r = capture(Json{{"seconds", c.seconds}, {"process", kGame}, {"unknown", 1}});
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(fakes_.captures.size(), 1u);
    EXPECT_EQ(fakes_.captures[0].seconds, c.wanted) << c.seconds.dump();
    EXPECT_FALSE(fakes_.captures[0].verification);
    const Json answer = body(r);
    // The session document must hold the number that was used, not the text or fraction that was
    // sent.
    EXPECT_EQ(session(answer["verification"]["session_id"].get<std::string>())["config"]["seconds"],
              c.wanted);
  }
  // A body that is no JSON object counts as an empty one: the running game is asked for.
  EXPECT_EQ(call("POST", "/api/benchmark/fps", "[1, 2]").status, 409);
  EXPECT_EQ(call("POST", "/api/benchmark/fps", "{oops").status, 409);
}

TEST_F(FpsRoutes, TheGateAnswersBeforeAnythingIsCaptured) {
  const app::Response none = capture(Json::object());
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(body(none), (Json{{"captured", false},
                              {"blocked", true},
                              {"assessment_available", false},
                              {"target", nullptr},
                              {"capture_policy", nullptr},
                              {"reason",
                               "No detectable game process to assess \u2014 launch the game (or pass its exe "
                               "name while it is running) and retry."}}));
  // The name comes back without its surrounding spaces. It is echoed as the target although no
  // such process runs, and nothing could be assessed.
  const Json missing = body(capture(Json{{"process", "  NotRunning.exe "}}));
  EXPECT_EQ(missing["target"], "NotRunning.exe");
  EXPECT_EQ(missing["assessment_available"], false);

  // Unlike the two requests before it, this one finds a process to assess. The block then comes
  // from the policy, and the reason at the top of the answer repeats the policy's own.
  const app::Response guarded = capture(Json{{"process", kProtectedGame}, {"role", "before"}});
  EXPECT_EQ(guarded.status, 409);
  const Json g = body(guarded);
  EXPECT_EQ(g["blocked"], true);
  EXPECT_EQ(g["assessment_available"], true);
  EXPECT_EQ(g["capture_policy"]["allowed"], false);
  EXPECT_EQ(g["reason"], g["capture_policy"]["reason"]);
  EXPECT_THAT(g["reason"].get<std::string>(), ::testing::HasSubstr("EasyAntiCheat"));

  // All three refusals happened before any capture and before a session was opened.
  EXPECT_TRUE(fakes_.captures.empty());
  EXPECT_TRUE(sessions().empty());

  // Game mode's active game stands in for a missing name.
  fps_capture_gate::set_game_mode_reads({[] {
                                           return Json{{"active", true}, {"game", kGame}};
                                         },
                                         [] {
                                           return Json{{"active_game_pid", 8344}};
                                         }});
  const app::Response played = capture(Json::object());
  ASSERT_EQ(played.status, 200) << played.body;
  ASSERT_EQ(fakes_.captures.size(), 1u);
  EXPECT_EQ(fakes_.captures[0].process, kGame);
  const Json available = body(call("GET", "/api/benchmark/fps/available"));
  EXPECT_EQ(available["available"], true);
  EXPECT_EQ(available["target"], kGame);
  EXPECT_EQ(available["assessment_available"], true);
  EXPECT_EQ(available["capture_policy"]["allowed"], true);
  EXPECT_EQ(available["capture_policy"]["target"]["pid"], 8344);
}

TEST_F(FpsRoutes, ABusySlotOrAMissingToolClaimsNothing) {
  // A benchmark of another kind holds the slot, which shows that the kinds share a single slot.
  const bench_slot::Claim other =
      bench_slot::claim_benchmark_slot("responsiveness", "baseline", Json::object());
  ASSERT_TRUE(other.claimed);
  const app::Response busy = capture(Json{{"process", kGame}});
  EXPECT_EQ(busy.status, 409);
  // The answer names the session that holds the slot, so the caller can tell which run is in the
  // way.
  EXPECT_EQ(body(busy), (Json{{"ok", false},
                              {"captured", false},
                              {"error", "benchmark_active"},
                              {"active_session_id", *other.session_id}}));
  EXPECT_TRUE(fakes_.captures.empty());
  // Left claimed, the slot would make the next capture answer "benchmark_active" and the tool
  // lookup would not be reached.
  bench_slot::release_benchmark_slot(other.token);

  // The real tool lookup, over a tools folder that users may write to.
  app::benchmark_verification::FlowServices services = fakes_.services();
  // Only the capture and availability fakes are taken out; the other services stay as the fixture
  // made them.
  services.capture = nullptr;
  services.availability = nullptr;
  install(services);
  ASSERT_EQ(sim::presentmon_control::make_tools_folder_user_writable(sim().root()), platform::err::success);
  // The earlier claim has a session of its own, so the count is compared with this number and not
  // with zero.
  const std::size_t before = sessions().size();
  const app::Response absent = capture(Json{{"process", kGame}, {"role", "before"}});
  // A missing tool is a 200 that says nothing was captured, unlike the 409 of a blocked or busy
  // request. The policy is still in the answer, because the game itself was allowed.
  ASSERT_EQ(absent.status, 200);
  const Json a = body(absent);
  EXPECT_EQ(a["captured"], false);
  EXPECT_EQ(a["available"], false);
  EXPECT_EQ(a["has_binary"], false);
  EXPECT_EQ(a["reason"], capture::kNoBinaryReason);
  EXPECT_EQ(a["capture_policy"]["allowed"], true);
  EXPECT_FALSE(a.contains("verification"));
  EXPECT_EQ(sessions().size(), before);
  // The slot must be free after the early return too, or later benchmarks would be refused.
  EXPECT_FALSE(bench_slot::slot_active());
}

TEST_F(FpsRoutes, ACaptureHoldsTheSlotAndResumesWhatWasPausedForIt) {
  sim::SimProcess p;
  p.name = "notepad.exe";
  p.image_path = "C:\\Apps\\notepad.exe";
  p.creation_ticks = tavrin::testing::kProcessCreatedTicks;
  const std::uint32_t pid = sim::add_process(sim().root(), p);
  Json pause_answer;
  // The fake runs in the middle of the capture request, which makes it the place to see the slot
  // held and to pause an app as a user would meanwhile. The variables it captures by reference
  // outlive the request.
  fakes_.capture_answer = [&](const capture::CaptureRequest& rq, int call) {
    EXPECT_TRUE(bench_slot::slot_active());
    EXPECT_NE(rq.observer, nullptr);
    // A pause takes two steps: confirm issues a token for this pid, name and action, and the pause
    // request then has to present it.
    const Json token = body(post("/api/process-control/confirm",
                                 Json{{"pid", pid}, {"name", "notepad.exe"}, {"action", "pause"}}));
    pause_answer = body(post("/api/process-control/pause",
                             Json{{"pid", pid}, {"name", "notepad.exe"}, {"token", token["token"]}}));
    return flows::window(rq.process.value_or(""), flows::kNormalFrameP99, call);
  };
  const app::Response r = capture(Json{{"process", kGame}, {"role", "before"}, {"game_label", "Skyline"}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The pause was recorded as lasting for the active benchmark, which is why the app is already
  // running again, with a suspend count of 0, when the capture's answer arrives.
  EXPECT_EQ(pause_answer["pause_scope"], "benchmark_active");
  EXPECT_EQ(sim::process_state(sim().root(), pid)->suspend_count, 0u);
  EXPECT_FALSE(bench_slot::slot_active());

  const Json answer = body(r);
  EXPECT_EQ(answer["captured"], true);
  EXPECT_EQ(answer["capture_policy"]["allowed"], true);
  EXPECT_EQ(answer["recorded"], true);
  EXPECT_THAT(answer["record_message"].get<std::string>(), ::testing::StartsWith("before window 1 recorded"));
  EXPECT_EQ(answer["fps_result"], capture::benchmark::fps_result());
  const Json doc = session(answer["verification"]["session_id"].get<std::string>());
  EXPECT_EQ(doc["kind"], "presentmon");
  // The request's "before" is stored as "baseline", while the config keeps the word that was sent.
  EXPECT_EQ(doc["role"], "baseline");
  EXPECT_EQ(doc["state"], "complete");
  EXPECT_EQ(doc["config"]["trigger"], "api_benchmark_fps");
  EXPECT_EQ(doc["config"]["requested_role"], "before");
  EXPECT_EQ(doc["config"]["process"], kGame);
  // The observer's data is kept with the run in the session document and left out of the client's
  // answer.
  EXPECT_TRUE(doc["runs"][0]["data"]["observer"].is_object());
  EXPECT_FALSE(answer.contains("observer"));
  EXPECT_EQ(doc["runs"][0]["data"]["process_identity"][0], 8344);
  EXPECT_EQ(body(call("GET", "/api/benchmark/fps/result")), capture::benchmark::fps_result());
}

TEST_F(FpsRoutes, TaintedWindowsAreRecordedButDoNotCount) {
  struct Case {
    const char* what;
    bool require_close;
    bool abnormal;
    const char* message;
  };
  // The two causes are tested alone and then together, where the message joins them with "and".
  const std::vector<Case> cases = {
      {"an app that should have been closed", true, false,
       "This window was recorded but does not count: an app you asked to be closed was running. Capture "
       "another window."},
      {"an abnormal window", false, true,
       "This window was recorded but does not count: it looked abnormal. Capture another window."},
      {"both", true, true,
       "This window was recorded but does not count: an app you asked to be closed was running and it looked "
       "abnormal. Capture another window."},
  };
  ASSERT_TRUE(capture::benchmark_validation::set_additional_runs(1).ok);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The result is reset each round because excluded windows would otherwise add up, and the
    // check for exactly one would fail from the second case on.
    ASSERT_TRUE(capture::benchmark::reset_fps_result());
    process::exclusions::RuleFields discord;
    discord.name = "Discord.exe";
    // Discord.exe runs on the simulated PC in every round, so the rule's behavior alone decides
    // whether the window is contaminated. Saving the rule again replaces the one from the round
    // before.
    discord.report_behavior = c.require_close ? "require_close" : "warn";
    ASSERT_TRUE(process::exclusions::upsert_rule(discord).ok);
    // Both branches set the fake's answer, so no round depends on the window that the one before
    // it used.
    if (c.abnormal)
      abnormal_windows();
    else
      fakes_.capture_answer = [](const capture::CaptureRequest& rq, int call) {
        return flows::window(rq.process.value_or(""), flows::kNormalFrameP99, call);
      };
    const app::Response r = capture(Json{{"process", kGame}, {"role", "before"}});
    ASSERT_EQ(r.status, 200) << r.body;
    const Json answer = body(r);
    // The window is stored even though it does not count. The two flags below tell the causes
    // apart, and the stored result lists the window as excluded.
    EXPECT_EQ(answer["recorded"], true);
    EXPECT_EQ(answer["record_message"], c.message);
    EXPECT_EQ(answer["verification"]["abnormal"], c.abnormal);
    EXPECT_EQ(answer["verification"]["exclusion_preflight"]["contaminated"], c.require_close);
    EXPECT_EQ(answer["fps_result"], capture::benchmark::fps_result());
    const Json excluded = capture::benchmark::fps_result()["eligibility"]["excluded_windows"];
    ASSERT_EQ(excluded.size(), 1u) << excluded.dump();
  }
}

TEST_F(FpsRoutes, TheResetAnswersItsNewResultOrThatItWasNotSaved) {
  testing::mkdirs(capture::benchmark::results_path());  // a document that cannot be read or written
  const app::Response failed = call("POST", "/api/benchmark/fps/result/reset");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(body(failed), (Json{{"ok", false}, {"reason", "could not persist the reset"}}));
  // Once the folder is gone from the result's path, the same request can save its document and
  // succeed.
  ASSERT_EQ(platform::files().remove_directory(capture::benchmark::results_path()), platform::err::success);

  const app::Response ok = call("POST", "/api/benchmark/fps/result/reset");
  ASSERT_EQ(ok.status, 200);
  const Json fresh = body(ok);
  EXPECT_EQ(fresh["ok"], true);
  // The id in the answer must be that of the stored result, so the client is told about the reset
  // that was really saved.
  EXPECT_EQ(fresh["result_id"], capture::benchmark::fps_result()["result_id"]);
}

}  // namespace
}  // namespace tavrin::app
