// The before-and-after scorer: the stored opt-in and what reads as off, the
// idle guard's refusals, which scorer a run gets, and the FPS noise estimate.
#include "capture/fps_scorer.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "capture/microbench.h"
#include "core/paths.h"
#include "core/safe_write.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/sim/processes_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::capture::fps_scorer {
namespace {

// Turns a call's outcome into text so that one comparison covers both refusing and passing. It
// drops the exception's type, so a test that cares about the type needs its own EXPECT_THROW.
template <typename F>
std::string refusal(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

TEST(FpsScorerOptIn, OnlyARealTrueInASmallObjectIsOn) {
  EXPECT_TRUE(opt_in_from_text(R"({"enabled": true})"));
  for (const std::string text : {R"({"enabled": "true"})", R"({"enabled": 1})", R"({"enabled": false})",
                                 R"([true])", R"({"enabled": tru)", "", "null"})
    EXPECT_FALSE(opt_in_from_text(text)) << text;
  // The object is well formed and its flag is a real true; its length of over 5000 characters is
  // what makes it read as off.
  EXPECT_FALSE(opt_in_from_text(R"({"enabled": true, "pad": ")" + std::string(5000, 'x') + "\"}"));
}

// The engine, context, gate, capture function and session opt-out are set through free functions
// and outlive a test, so the fixture puts them back around each one.
class FpsScorer : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    reset_session_optout_for_testing();
  }
  void TearDown() override {
    // The installed callbacks capture locals of the test body by reference, and those are gone by
    // now. Clearing the hooks keeps later code from calling into them.
    set_game_mode_engine(nullptr);
    set_evidence_context(nullptr);
    set_capture_gate(nullptr);
    microbench::set_frame_capture({});
    reset_session_optout_for_testing();
    SimTest::TearDown();
  }
  static std::string path() { return platform::winpath::join(core::paths::data_dir(), OPTIN_FILE); }
  // Writes the file directly, past set_audit_opt_in, so that a test can store content the setter
  // would not produce.
  static void store(const std::string& text) { core::safe_write::write_text(path(), text, "utf-8", true); }
};

TEST_F(FpsScorer, StoredOptInReadsAndSaves) {
  EXPECT_FALSE(audit_opt_in());  // no file
  store(R"({"enabled": "true"})");
  EXPECT_FALSE(audit_opt_in());
  // The object is 17 bytes long, so the padding brings the file to exactly 5000. Trailing spaces
  // are valid JSON, which leaves the size as the reason for reading off.
  store(R"({"enabled": true})" + std::string(5000 - 17, ' '));
  EXPECT_FALSE(audit_opt_in());
  store("{damaged");
  EXPECT_FALSE(audit_opt_in());

  EXPECT_EQ(refusal([] { set_audit_opt_in("yes"); }), "enabled must be true or false");
  // The setter answers the resulting state, not whether it succeeded, so the successful save of
  // off below returns false.
  EXPECT_TRUE(set_audit_opt_in(true));
  EXPECT_TRUE(audit_opt_in());
  EXPECT_FALSE(set_audit_opt_in(false));
  EXPECT_TRUE(set_audit_opt_in(true));  // turning it on clears the session opt-out
}

TEST_F(FpsScorer, AFailedSaveOfOffKeepsTheAuditOffForTheProcess) {
  ASSERT_TRUE(set_audit_opt_in(true));
  // With flushes failing the save throws and the stored file keeps its true. The off that is read
  // afterwards therefore has to come from the opt-out held in memory.
  platform::sim::files_control::fail_flushes(10);
  EXPECT_ANY_THROW(set_audit_opt_in(false));
  platform::sim::files_control::fail_flushes(0);
  EXPECT_FALSE(audit_opt_in());  // the file still says true
}

TEST_F(FpsScorer, IdleGuardRefusesAnythingButAPositiveNoGame) {
  auto engine = std::make_shared<GameModeEngine>();
  set_game_mode_engine(engine);
  // The four answers a watcher can give: an exception, a game, no knowledge and no game. Just the
  // explicit false lets the benchmark run; not knowing counts as a refusal with its own text.
  const std::vector<std::pair<std::function<std::optional<bool>()>, std::string>> cases = {
      {[]() -> std::optional<bool> { throw std::runtime_error("watcher down"); }, kActivityUnchecked},
      {[] { return std::optional<bool>(true); }, kGameRunning},
      {[] { return std::optional<bool>(); }, kActivityUnknown},
      {[] { return std::optional<bool>(false); }, "no error"},
  };
  for (const auto& [answer, text] : cases) {
    // The engine is shared with the installed hook, so replacing its member here changes what the
    // guard asks next.
    engine->is_game_active = answer;
    EXPECT_EQ(refusal(require_idle_benchmark), text);
  }
  engine->is_game_active = [] { return std::optional<bool>(true); };
  // The loop compares messages alone; this pins the type, which callers can catch.
  EXPECT_THROW(require_idle_benchmark(), InvalidTrial);
}

TEST_F(FpsScorer, ResolvePicksFpsOnlyWhenEverythingAllowsIt) {
  platform::sim::SimProcess game;
  game.name = "Game.exe";
  game.image_path = "C:\\Games\\Game.exe";
  const std::uint32_t pid = platform::sim::add_process(sim().root(), game);
  auto engine = std::make_shared<GameModeEngine>();
  engine->is_game_active = [] { return std::optional<bool>(true); };
  engine->active_game_pid = [pid] { return std::optional<std::uint32_t>(pid); };
  engine->target_fps = [](const std::string&) { return Json(144); };
  set_game_mode_engine(engine);
  auto gate = std::make_shared<CaptureGate>();
  gate->tool_available = [] { return true; };
  bool allowed = false;
  // Captures the flag by reference, so setting allowed later opens the gate without installing a
  // new one.
  gate->policy_allowed = [&](const std::string&, std::uint32_t) { return allowed; };
  set_capture_gate(gate);
  int checks = 0;
  auto context = std::make_shared<EvidenceContext>();
  // The pinned context supplies values checked further down: the key becomes "fps:Game.exe", and
  // its session id "s1" must reach the capture request.
  context->pin = [](const std::string& metric, const std::string& game, const Json&) {
    return Json{{"key", metric + ":" + game}, {"game", game}, {"session_id", "s1"}, {"target", {{"pid", 1}}}};
  };
  context->require_same_context = [&](const Json&) { ++checks; };
  context->require_vector_run = [](const Json&, const Json&) {};
  set_evidence_context(context);
  ASSERT_TRUE(set_audit_opt_in(true));

  // Capture policy denied: responsiveness, and its first reading is refused.
  Choice denied = resolve();
  EXPECT_EQ(denied.metric, "responsiveness");
  EXPECT_EQ(denied.meta, (Json{{"measurement_version", "timer240-paired-v1"}}));
  // Responsiveness needs an idle machine, and the engine reports an active game throughout this
  // test, so choosing that scorer does not get round the idle guard.
  EXPECT_EQ(refusal(denied.score.call), kGameRunning);

  allowed = true;
  Choice fps = resolve(5);
  ASSERT_EQ(fps.metric, "fps");
  EXPECT_EQ(fps.score.tavrin_process, "Game.exe");
  EXPECT_EQ(fps.meta["basis"], "1pct_low");
  EXPECT_EQ(fps.meta["metric_label"], "1% low FPS");
  EXPECT_EQ(fps.meta["seconds"], 5);
  EXPECT_EQ(fps.meta["target_fps"], 144);
  EXPECT_EQ(fps.meta["run"]["key"], "fps:Game.exe");
  // No capture has been scored yet, so there are no metrics to hand out.
  EXPECT_FALSE(fps.vector_fn());
  microbench::set_frame_capture([](const CaptureRequest& request) {
    EXPECT_EQ(request.session_id, "s1");
    EXPECT_EQ(request.process, "Game.exe");
    CaptureResult r;
    r.captured = true;
    r.metrics = Json{{"fps_p1", 88.5}};  // not qualified: an empty reading
    return r;
  });
  // The capture succeeded and held an 88.5, but without the fields that qualify a window the
  // number is not used as a score.
  EXPECT_EQ(refusal(fps.score.call), kNoFrameReading);
  EXPECT_GE(checks, 3);  // pinned check, then before and after the capture

  // The same 88.5, now with a capture id, a target, a time span and completion fields. Its pid
  // 4242 differs from the pinned 1 without effect, because this context's checks accept
  // everything.
  const Json qualified = {
      {"fps_p1", 88.5},
      {"capture_id", "0123456789abcdef0123456789abcdef"},
      {"target", {{"pid", 4242}, {"created", 1.7e9}, {"name", "Game.exe"}, {"path", "C:\\Games\\Game.exe"}}},
      {"start_ts", 1000.0},
      {"end_ts", 1010.0},
      {"qualification_version", 1},
      {"completion_state", "complete"},
      {"collection_complete", true}};
  microbench::set_frame_capture([&](const CaptureRequest&) {
    CaptureResult r;
    r.captured = true;
    r.metrics = qualified;
    return r;
  });
  EXPECT_EQ(fps.score(), 88.5);
  // After a score the vector function returns the whole metrics of that reading, so the number and
  // its evidence come from one window.
  EXPECT_EQ(fps.vector_fn(), qualified);

  // Frames are never scored without a pinned context.
  set_evidence_context(nullptr);
  // The opt-in still holds and FPS is still the active choice, so resolve throws instead of
  // quietly falling back to another metric.
  EXPECT_TRUE(audit_opt_in());
  EXPECT_TRUE(fps_active().first);
  EXPECT_THROW(resolve(), ContextChanged);

  // Without the opt-in the run never measures frames.
  ASSERT_FALSE(set_audit_opt_in(false));
  EXPECT_EQ(resolve().metric, "responsiveness");
}

TEST_F(FpsScorer, FpsNoiseUsesMatchingPassiveWindowsOrThreeCaptures) {
  EXPECT_EQ(fps_noise({59.8, 60.2}, "captured")["threshold"], 1.0);    // mean 60, stdev 0.2
  EXPECT_EQ(fps_noise({149.0, 151.0}, "captured")["threshold"], 2.0);  // mean 150, stdev 1
  // A single reading has no spread, so it is refused instead of giving a noise of zero.
  EXPECT_EQ(refusal([] { fps_noise({60.0}, "captured"); }), kFpsNoiseShort);

  auto engine = std::make_shared<GameModeEngine>();
  // Upper case on purpose: the scorer below is named "game.exe", and the two must still match.
  engine->active_game_name = [] { return std::optional<std::string>("GAME.EXE"); };
  // Four windows but three usable ones: the boolean true is not taken as a number, which is why
  // passes is 3 below.
  std::vector<Json> windows = {Json{{"fps_p1", 60.0}}, Json{{"fps_p1", 61.0}}, Json{{"fps_p1", true}},
                               Json{{"fps_p1", 62.0}}};
  engine->eligible_frame_metrics = [&] { return windows; };
  set_game_mode_engine(engine);
  int calls = 0;
  // Counts its calls, so a count of 0 proves that the passive path took no capture of its own.
  ScoreFn score{[&] {
                  ++calls;
                  return 70.0 + calls;
                },
                "game.exe"};
  const Json passive = noise(score, "fps");
  EXPECT_EQ(passive["source"], "passive");
  EXPECT_EQ(passive["passes"], 3);
  EXPECT_EQ(calls, 0);

  windows.pop_back();  // two eligible windows: three fresh captures instead
  const Json captured = noise(score, "fps");
  EXPECT_EQ(captured["source"], "captured");
  EXPECT_EQ(captured["passes"], 3);
  EXPECT_EQ(calls, 3);

  windows.push_back(Json{{"fps_p1", 62.0}});
  // The usable windows are back to three, so the name is the one thing left that can turn them
  // down.
  score.tavrin_process = "other.exe";  // another game's windows do not count
  calls = 0;
  EXPECT_EQ(noise(score, "fps")["source"], "captured");

  calls = 0;
  // Succeeds on the second call only. The count of 3 shows that a failed pass does not stop the
  // later ones, and the one good reading is still too few.
  ScoreFn flaky{[&]() -> double {
                  if (++calls != 2) throw std::invalid_argument("no frames");
                  return 60.0;
                },
                "other.exe"};
  EXPECT_EQ(refusal([&] { noise(flaky, "fps"); }), kFpsNoiseShort);
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace tavrin::capture::fps_scorer
