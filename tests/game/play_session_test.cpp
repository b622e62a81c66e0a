// The play session on the simulated PC: a fresh random session id per
// launch, per-pass samples that start with a warm-up, the passive frame
// windows that belong to this very session (and no other), the commit that
// folds them into the learning engine and emits `session_committed` with
// its summary, the advisor identity, and the privileged steps' record as a
// standard user sees it.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "capture/capture_evidence.h"
#include "capture/presentmon.h"
#include "core/requirement.h"
#include "game/game_mode.h"
#include "support/game_session.h"
#include "tavrin/platform/sim/processes_control.h"

namespace tavrin::game::game_mode {
namespace {

namespace sim = platform::sim;
using Strings = std::vector<std::string>;

// The engine notices a start or an exit when detection_pass() runs, so launch() and end_game()
// change the process table first and run a pass afterwards. Tests then read what came out: the
// payloads in `committed` and the calls the fake learner recorded.
class PlaySessionTest : public testing::GameSessionTest {
 protected:
  std::string profile() const override { return "updaters-running"; }
  void SetUp() override {
    GameSessionTest::SetUp();
    // Registered before any launch, so the first commit is caught too. push_back copies the
    // payload, which keeps it readable after the callback has returned.
    engine().on_game_event([this](std::string_view kind, const Json& data) {
      if (kind == "session_committed") committed.push_back(data);
    });
  }
  // The pass after the spawn opens the session, so session_id() and session_target() can be read
  // as soon as this returns. The process id is also kept in game_ for end_game().
  std::uint32_t launch(const std::string& name = "cs2.exe") {
    game_ = spawn(name, "C:\\Games\\cs2");
    engine().detection_pass();
    return game_;
  }
  // The ASSERT returns from this helper only, not from the calling test: if the process cannot be
  // ended, the pass is skipped and the test goes on to its own checks.
  void end_game() {
    ASSERT_TRUE(sim::end_process(sim().root(), game_));
    engine().detection_pass();
  }
  // Seconds as a double, the unit in which publish() takes its `start`.
  static double wall_now() { return static_cast<double>(platform::clock().wall_ns()) / 1e9; }
  // A qualified frame window of `target` for `session`, from `start` to
  // start + 30 on the wall clock, published into the frame caches.
  static bool publish(const Json& target, const std::optional<std::string>& session, double start,
                      Json metrics, const std::string& kind = "passive", std::string capture_id = {}) {
    // The window reads both clocks through lambdas that capture these locals by reference. Moving
    // them 30 s between construction and finish() fills the whole window without touching the
    // simulated clock that the engine sees.
    double mono = 500.0, wall = start;
    capture::CollectionWindow window(
        30.0, target, session, [&] { return mono; }, [&] { return wall; });
    mono += 30.0;
    wall += 30.0;
    EXPECT_TRUE(window.finish());
    // A fresh id keeps a window from being taken for a repeat of another one; a test that wants a
    // repeat passes the same id twice.
    if (capture_id.empty()) capture_id = capture::new_capture_id();
    // qualify() may answer nothing. The && below then returns false without publishing, so the
    // caller's ASSERT_TRUE covers both steps.
    const std::optional<Json> qualified = window.qualify(metrics, capture_id, "cs2.exe", kind);
    return qualified && capture::publish_metrics(*qualified);
  }

  std::vector<Json> committed;
  std::uint32_t game_ = 0;
};

// Two launches of the same executable in one engine must draw different ids, and the id must be
// gone once the game has ended.
TEST_F(PlaySessionTest, EveryLaunchDrawsAFreshVersionFourSessionId) {
  Strings ids;
  for (int i = 0; i < 2; ++i) {
    launch();
    const std::optional<std::string> id = engine().session_id();
    ASSERT_TRUE(id.has_value());
    // 32 hex digits are a UUID without its hyphens. In that form the version digit stands at index
    // 12 and the variant digit at index 16, where the two top bits 10 leave only 8, 9, a or b.
    ASSERT_EQ(id->size(), 32u);
    for (char c : *id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << *id;
    EXPECT_EQ((*id)[12], '4');
    EXPECT_NE(std::string("89ab").find((*id)[16]), std::string::npos);
    ids.push_back(*id);
    end_game();
    EXPECT_EQ(engine().session_id(), std::nullopt);
  }
  EXPECT_NE(ids[0], ids[1]);
}

// The clock is not advanced between launch and exit, so no sample gets past the warm-up. The
// learner must get no averages, yet the summary is still emitted.
TEST_F(PlaySessionTest, AShortSessionFoldsNothingAndStillCommitsItsSummary) {
  launch();
  const std::string sid = *engine().session_id();
  ASSERT_EQ(learner->calls_of("set_game_context").size(), 1u);
  EXPECT_EQ(learner->calls_of("set_game_context")[0].args["comparison_quality"], "partial");
  end_game();
  EXPECT_TRUE(learner->calls_of("observe_game_session").empty());
  EXPECT_TRUE(learner->calls_of("observe_bottleneck").empty());

  ASSERT_EQ(committed.size(), 1u);
  const Json& s = committed[0];
  Strings keys;
  // The keys are gathered in iteration order and compared as a list, so adding, removing or
  // reordering a key of the summary fails here.
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (Strings{"game", "session_id", "episodes", "started_at", "ended_at", "mode",
                           "auto_mutations_allowed", "suspend_list", "actions", "frame", "context",
                           "situational_runtime", "recovery_status"}));
  EXPECT_EQ(s["game"], "cs2.exe");
  EXPECT_EQ(s["session_id"], sid);
  EXPECT_EQ(s["episodes"], 0);
  EXPECT_EQ(s["mode"], "active");
  EXPECT_EQ(s["auto_mutations_allowed"], true);
  // The names the pause receipts recorded (process control folds them).
  EXPECT_EQ(s["actions"]["suspended"],
            Json::array({"jusched.exe", "acrotray.exe", "acrotray.exe", "ituneshelper.exe"}));
  EXPECT_EQ(s["actions"]["probalance_lowered"], 0);
  EXPECT_EQ(s["actions"]["needs_admin_steps"], Json::array());
  // No frame window was published for this session, and the field is then null instead of an
  // object full of zeros.
  EXPECT_TRUE(s["frame"].is_null());
  EXPECT_EQ(s["context"]["executable_stamp"]["size"], 2);
  EXPECT_TRUE(s["situational_runtime"].is_null());
  EXPECT_EQ(s["recovery_status"], "Session evidence was captured before final exit recovery");
}

TEST_F(PlaySessionTest, SamplesAfterTheWarmUpAreFoldedAsMeans) {
  launch();
  // Two passes 3 s apart, the first with a GPU reading of 40 and the second with none. The mean
  // must be 40 / 1 = 40; counting the missing reading as zero would give 20.
  for (const std::optional<double> reading : {std::optional<double>(40.0), std::optional<double>()}) {
    gpu = reading;
    advance(3.0);
    engine().detection_pass();
  }
  end_game();
  const auto folded = learner->calls_of("observe_game_session");
  ASSERT_EQ(folded.size(), 1u);
  EXPECT_EQ(folded[0].game, "cs2.exe");
  EXPECT_GE(folded[0].args[0].get<double>(), 0.0);
  EXPECT_EQ(folded[0].args[1], 40.0);  // only the sample that had one
  EXPECT_GT(folded[0].args[2].get<double>(), 0.0);
}

TEST_F(PlaySessionTest, APassThatIsNoLongerCurrentRecordsNoSample) {
  launch();
  std::thread stale([&] {
    // The worker claims the generation just before the current one, then samples twice at the 3 s
    // spacing that yields a folded session in the test above. The outdated generation is thus what
    // keeps the samples out.
    GameModeEngine::set_scan_generation(engine().watch_generation() - 1);
    for (int i = 0; i < 2; ++i) {
      advance(3.0);
      engine().sample_session(game_, std::nullopt);
    }
  });
  // Joined before the game ends, so both attempts are over when the commit decides whether there
  // is anything to fold.
  stale.join();
  end_game();
  EXPECT_TRUE(learner->calls_of("observe_game_session").empty());
}

TEST_F(PlaySessionTest, AFailedEnrichmentEmitsTheThreeGuaranteedKeys) {
  // Set before the launch so that it is in place when the exit commits. The exception must neither
  // stop the event nor escape from the pass.
  engine().set_enrichment_hook_for_testing([] { throw std::runtime_error("store offline"); });
  testing::LogCapture log;
  launch();
  const std::string sid = *engine().session_id();
  end_game();
  ASSERT_EQ(committed.size(), 1u);
  // Compared as a whole object: a payload left half enriched by the failure would not match.
  EXPECT_EQ(committed[0], (Json{{"game", "cs2.exe"}, {"session_id", sid}, {"episodes", 0}}));
  EXPECT_TRUE(
      logged(log, "session payload enrichment failed \u2014 emitting the legacy payload: store offline"));
}

TEST_F(PlaySessionTest, OnlyThisSessionsPassiveWindowsAreEligibleAndFolded) {
  learner->regime = "gpu";
  launch();
  // Target and id are read while the game runs, because the id is gone after the exit.
  const Json target = engine().session_target();
  const std::optional<std::string> sid = engine().session_id();
  ASSERT_TRUE(target.is_object());
  const double start = wall_now();
  // The same process in all but its creation time, 5 s later. That difference alone must make it
  // another instance, since process ids can be reused.
  Json other = target;
  other["created"] = target["created"].get<double>() + 5.0;
  const Json frames{{"fps_p1", 100.0}, {"fps_avg", 140.0}, {"gpu_busy_ratio", 0.9}, {"stutter_count", 2}};
  // Differs from `frames` in the values that are combined, so a mean, a sum and a last value can
  // be told apart. fps_avg stays at 140 in both.
  Json second = frames;
  second["fps_p1"] = 110.0;
  second["gpu_busy_ratio"] = 0.7;
  second["stutter_count"] = 1;
  // Each publish must succeed, including those of windows that do not belong. The selection is
  // therefore tested where the engine reads the caches, not where the windows enter them.
  ASSERT_TRUE(publish(target, sid, start + 1, frames, "passive", "a1"));
  ASSERT_TRUE(publish(target, sid, start - 60, frames));                  // before the session began
  ASSERT_TRUE(publish(other, sid, start + 2, frames));                    // another instance of the game
  ASSERT_TRUE(publish(target, sid, start + 3, frames, "measurement"));    // not passive
  ASSERT_TRUE(publish(target, std::string(32, 'f'), start + 4, frames));  // another session
  ASSERT_TRUE(publish(target, sid, start + 5, frames, "passive", "a1"));  // counted already
  ASSERT_TRUE(publish(target, sid, start + 6, second, "passive", "b2"));
  EXPECT_TRUE(engine().eligible_frame_metrics().empty());  // none has ended yet
  // The two good windows end 31 s and 36 s after `start`, so moving 60 s puts both in the past.
  advance(60.0);
  engine().detection_pass();  // a sample after the warm-up: the session has averages to fold
  const std::vector<Json> eligible = engine().eligible_frame_metrics();
  ASSERT_EQ(eligible.size(), 2u);
  EXPECT_EQ(eligible[0]["capture_id"], "a1");
  EXPECT_EQ(eligible[1]["capture_id"], "b2");

  end_game();
  ASSERT_EQ(committed.size(), 1u);
  // From a1 and b2 only: fps_p1 is (100 + 110) / 2 = 105, and the stutters add up to 2 + 1 = 3.
  // One stray window with the first values would change the capture count and both of these.
  EXPECT_EQ(committed[0]["frame"],
            (Json{{"captures", 2}, {"fps_avg_mean", 140.0}, {"fps_p1_mean", 105.0}, {"stutter_total", 3}}));
  const auto bottleneck = learner->calls_of("observe_bottleneck");
  ASSERT_EQ(bottleneck.size(), 1u);
  // The mean of the GPU busy ratios, (0.9 + 0.7) / 2 = 0.8, compared with a tolerance because
  // these fractions are not exact in binary.
  EXPECT_NEAR(bottleneck[0].args[0].get<double>(), 0.8, 1e-9);
  EXPECT_EQ(bottleneck[0].args[1], 1);
  const auto frametime = learner->calls_of("observe_frametime");
  ASSERT_EQ(frametime.size(), 1u);
  EXPECT_EQ(frametime[0].args[0], "gpu");
  EXPECT_EQ(frametime[0].args[1], 105.0);
}

TEST_F(PlaySessionTest, AGameActiveWithoutASessionIdCommitsNothing) {
  const std::uint32_t pid = spawn("cs2.exe", "C:\\Games\\cs2");
  // The state is set straight on the engine, because a session opened by launch() would have an
  // id. stop_watching() must still succeed and log the reason, but emit no event.
  engine().set_session_for_testing(pid, "cs2.exe", std::nullopt);
  testing::LogCapture log;
  EXPECT_TRUE(engine().stop_watching().ok);
  EXPECT_TRUE(committed.empty());
  EXPECT_TRUE(logged(log,
                     "game_mode: cs2.exe committed with no session id \u2014 0 episode(s) dropped (the "
                     "recurrence gate counts sessions)"));
}

TEST_F(PlaySessionTest, TheAdvisorIdentityIsTheEstablishedSessionsOnly) {
  // The whole object is compared, so without a session the keys `target` and `session_started_at`
  // must be absent, not null.
  const Json empty{{"game", nullptr},       {"pid", nullptr},  {"created", nullptr},
                   {"session_id", nullptr}, {"active", false}, {"single_game", false}};
  EXPECT_EQ(engine().advisor_identity(), empty);
  // The bias and the log capture have to be in place before launch(), since the learned bias is
  // read and logged during that pass.
  learner->bias = "gpu";
  testing::LogCapture log;
  launch();
  const Json identity = engine().advisor_identity();
  EXPECT_EQ(identity["active"], true) << identity.dump();
  EXPECT_EQ(identity["game"], "cs2.exe");
  EXPECT_EQ(identity["pid"], game_);
  EXPECT_EQ(identity["session_id"], Json(*engine().session_id()));
  EXPECT_EQ(identity["single_game"], true);
  EXPECT_EQ(identity["target"]["name"], "cs2.exe");
  EXPECT_EQ(identity["target"]["created"], identity["created"]);
  EXPECT_TRUE(identity["session_started_at"].is_number());
  // The learned bias was read once the session's context stood.
  EXPECT_EQ(engine().active_profile()["learned"], (Json{{"bias", "gpu"}, {"confidence", 0.75}}));
  EXPECT_TRUE(logged(log, "Using LEARNED bias for cs2.exe: gpu (confidence 0.75)"));
  end_game();
  EXPECT_EQ(engine().advisor_identity(), empty);
}

// Runs the inherited launch and exit helpers without administrator rights, so steps that need them
// are recorded as such instead of being applied.
class StandardUserSession : public PlaySessionTest {
 protected:
  std::string profile() const override { return "unelevated"; }
  bool administrator() const override { return false; }
};

TEST_F(StandardUserSession, ThePrivilegedRecordNamesTheStepsThatNeedAnAdministrator) {
  launch();
  const Json r = engine().privileged_results();
  EXPECT_EQ(r["elevated"], false);
  // Sorted; the Session Manager key refuses a standard user too.
  EXPECT_EQ(r["needs_admin_steps"], Json::array({"mmcss", "timer_resolution_global"})) << r.dump();
  EXPECT_EQ(r["any_needs_admin"], true);
  EXPECT_EQ(r["hint"], std::string(core::requirement::NEEDS_ADMIN_HINT));
  const Json& mmcss = r["steps"]["mmcss"];
  EXPECT_EQ(mmcss["state"], "needs_admin");
  EXPECT_EQ(mmcss["step"], "mmcss");
  EXPECT_TRUE(mmcss["at"].is_number());
  EXPECT_NE(mmcss["message"].get<std::string>().find("needs Tavrin to run as administrator"),
            std::string::npos);
  end_game();
  ASSERT_EQ(committed.size(), 1u);
  // The list read live above must reach the committed summary unchanged, in the same sorted order.
  EXPECT_EQ(committed[0]["actions"]["needs_admin_steps"], Json::array({"mmcss", "timer_resolution_global"}));
}

}  // namespace
}  // namespace tavrin::game::game_mode
