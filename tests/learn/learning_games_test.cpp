/*
 * Checks how the learning engine turns game sessions, bottleneck ratios and frame times into a
 * bias and a confidence for each game, and when older evidence is set aside. The fixture gives
 * every test a new engine on the simulated PC and collects log messages through a sink. Tests feed
 * readings in through the observe calls, then look at the returned rows or at the stored model.
 * Where a test needs evidence the observe calls refuse, or a ready-made mix of games, it writes a
 * model file and loads it into another engine. Numbers at both sides of a limit pin down where the
 * limit lies.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "core/log_hook.h"
#include "core/paths.h"
#include "learn/learning.h"
#include "support/sim_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::learn::learning {
namespace {

using ::testing::Contains;

const Json kContext = {{"environment", {{"os", "10.0.22631"}}},
                       {"executable_stamp", {{"size", 1000}, {"mtime_ns", 5}}},
                       {"graphics_configuration", nullptr},
                       {"comparison_quality", "partial"}};

class LearningGamesTest : public testing::SimTest {
 protected:
  // The base fixture goes first and the engine last, so the sink already catches whatever the
  // engine logs while it is being made.
  void SetUp() override {
    SimTest::SetUp();
    previous_ = core::log_hook::set_sink([this](const core::log_hook::Record& r) {
      // A record may arrive on another thread while a test reads the messages, so both sides take
      // the mutex.
      std::lock_guard g(mutex_);
      lines_.push_back(r.message);
    });
    engine_ = std::make_unique<LearningEngine>();
  }
  void TearDown() override {
    // The engine goes before the sink is handed back, so its last messages still land here. The
    // sink captures this fixture and has to be replaced before the fixture dies.
    engine_.reset();
    core::log_hook::set_sink(std::move(previous_));
    SimTest::TearDown();
  }
  LearningEngine& engine() { return *engine_; }
  // A game without an entry comes back as null instead of failing the lookup.
  Json game(const std::string& key) { return engine().model()["games"].value(key, Json()); }
  // A model file holding `games` as stored, loaded by a new engine.
  void load_games(const Json& games) {
    // The old engine is destroyed before the file is written, so it can't overwrite the new
    // content on its way out.
    engine_.reset();
    const std::string path = platform::winpath::join(core::paths::data_dir(), MODEL_FILE);
    testing::put(path, core::dump_json(Json{{"games", games}}).text);
    engine_ = std::make_unique<LearningEngine>(path);
  }
  // Returns a copy made under the lock, so matchers can walk it while logging goes on.
  std::vector<std::string> lines() {
    std::lock_guard g(mutex_);
    return lines_;
  }

 private:
  std::unique_ptr<LearningEngine> engine_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
  core::log_hook::Sink previous_;
};

TEST_F(LearningGamesTest, AnEqualContextArchivesNothingAndAChangedOneRetiresTheGameOnce) {
  engine().set_game_context("Game.exe", kContext);
  engine().observe_game_session("Game.exe", 50.0, 60.0, 30.0);
  // Differs from the first call only in letter case. Both spellings lead to the entry "game.exe",
  // and the equal context leaves its one session in place.
  engine().set_game_context("game.EXE", kContext);
  EXPECT_FALSE(engine().model().contains("archived_games"));
  EXPECT_EQ(game("game.exe")["sessions"], 1);

  Json changed = kContext;
  // One changed field inside the stamp is enough to make the whole context count as different.
  changed["executable_stamp"]["size"] = 2000;
  engine().set_game_context("Game.exe", changed);
  const Json m = engine().model();
  ASSERT_EQ(m["archived_games"]["game.exe"].size(), 1u);
  const Json& retired = m["archived_games"]["game.exe"][0];
  EXPECT_EQ(retired["usage"]["sessions"], 1);
  // The game had sessions but no situations or probes, and the archive records those parts as
  // null.
  EXPECT_TRUE(retired["situations"].is_null());
  EXPECT_TRUE(retired["probes"].is_null());
  // The live entry starts again from zero sessions under the new context, while the old count
  // survives only in the archive.
  EXPECT_EQ(game("game.exe")["sessions"], 0);
  EXPECT_EQ(game("game.exe")["context"], changed);
  // The fourth retirement keeps the last three.
  for (int size = 3000; size < 6000; size += 1000) {
    // Sizes 3000, 4000 and 5000 each differ from the one before, so three more retirements follow
    // the one above.
    changed["executable_stamp"]["size"] = size;
    engine().set_game_context("Game.exe", changed);
  }
  EXPECT_EQ(engine().model()["archived_games"]["game.exe"].size(), 3u);
  // Refused input changes nothing.
  const Json before = engine().model();
  engine().set_game_context("", kContext);
  // A context has to be a JSON object, so an array is turned away just as an empty game name is.
  engine().set_game_context("x", Json::array());
  EXPECT_EQ(engine().model(), before);
}

TEST_F(LearningGamesTest, AFirstContextForAnEntryMadeBySessionsArchivesThatEntry) {
  // The session creates an entry that has no context yet. Setting the first one then counts as a
  // change, unlike in the test above, where the context came before any session and nothing was
  // archived.
  engine().observe_game_session("g", 10.0, nullptr, 10.0);
  engine().set_game_context("g", kContext);
  EXPECT_EQ(engine().model()["archived_games"]["g"][0]["usage"]["sessions"], 1);
}

TEST_F(LearningGamesTest, UsageBiasFromGpuMeasuredSessionsOnly) {
  // A null GPU load is accepted as "not measured". Such sessions raise the session count but yield
  // no GPU average, bias or confidence, however many there are.
  for (int i = 0; i < 3; ++i) engine().observe_game_session("g", 60.0, nullptr, 40.0);
  Json e = game("g");
  EXPECT_TRUE(e["gpu_avg"].is_null());
  EXPECT_TRUE(e["learned_bias"].is_null());
  EXPECT_EQ(e["confidence"], 0.0);
  // The first GPU reading makes a bias possible. Confidence follows the single GPU session, not
  // the four sessions in total, hence 0.12.
  e = *engine().observe_game_session("g", 60.0, 47.9, 40.0);
  EXPECT_EQ(e["confidence"], 0.12);
  EXPECT_EQ(e["learned_bias"], "cpu");  // 12.1 above
  EXPECT_EQ(e["gpu_sessions"], 1);
  EXPECT_EQ(e["sessions"], 4);
  // The gap must exceed 12 points: 60 - 48 is exactly 12 and stays balanced, while 60 - 47.9 above
  // did not. In the other direction 52.5 - 40 = 12.5 gives "gpu".
  EXPECT_EQ(engine().observe_game_session("h", 60.0, 48.0, 40.0).value()["learned_bias"], "balanced");
  EXPECT_EQ(engine().observe_game_session("i", 40.0, 52.5, 40.0).value()["learned_bias"], "gpu");
  EXPECT_THAT(lines(), Contains(::testing::HasSubstr("Learned usage for g")));
}

TEST_F(LearningGamesTest, TheWindowKeepsThirtyTwoSessionsWhileTheCountGoesOn) {
  engine().observe_game_session("g", 100.0, 10.0, 1.0);
  // These 32 sessions push the first one out of the window. Were its 100 still counted, the
  // average would be (100 + 32 * 20) / 33, about 22.4, and not 20.
  for (int i = 0; i < 32; ++i) engine().observe_game_session("g", 20.0, 10.0, 1.0);
  const Json e = game("g");
  EXPECT_EQ(e["usage_window"].size(), 32u);
  EXPECT_EQ(e["sessions"], 33);
  EXPECT_EQ(e["cpu_avg"], 20.0);
  EXPECT_EQ(e["confidence"], 1.0);
}

TEST_F(LearningGamesTest, SessionInputIsRefusedWhenNotAFiniteNonNegativeNumber) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Json bad[] = {Json(true), Json(nan), Json(-1.0), Json("50"), Json(nullptr)};
  for (const Json& v : bad) {
    // The first and the last number are mandatory, so null is refused here along with booleans,
    // NaN, negatives and strings.
    EXPECT_FALSE(engine().observe_game_session("g", v, 1.0, 1.0)) << v.dump();
    EXPECT_FALSE(engine().observe_game_session("g", 1.0, 1.0, v)) << v.dump();
  }
  // The list for the GPU position leaves out null, which is valid there and means unmeasured.
  for (const Json& v : {Json(true), Json(nan), Json(-1.0), Json("50")})
    EXPECT_FALSE(engine().observe_game_session("g", 1.0, v, 1.0)) << v.dump();
  EXPECT_FALSE(engine().observe_game_session("", 1.0, 1.0, 1.0));
  // A refused call must not leave an empty entry behind.
  EXPECT_FALSE(engine().model()["games"].contains("g"));
}

TEST_F(LearningGamesTest, MeasuredBottleneckBoundsAndConfidence) {
  // The upper bound is inclusive: 1.5 passes and 1.51 does not.
  EXPECT_TRUE(engine().observe_bottleneck("edge", 1.5, 1));
  EXPECT_FALSE(engine().observe_bottleneck("edge", 1.51, 1));
  EXPECT_FALSE(engine().observe_bottleneck("edge", std::numeric_limits<double>::quiet_NaN(), 1));
  EXPECT_FALSE(engine().observe_bottleneck("edge", -0.01, 1));
  EXPECT_FALSE(engine().observe_bottleneck("edge", true, 1));
  EXPECT_FALSE(engine().observe_bottleneck("other", 0.9, true));  // a boolean version is never qualified
  EXPECT_FALSE(engine().observe_bottleneck("other", 0.9, 0));

  struct Case {
    const char* game;
    double ratio;
    const char* bias;
    double first, second;
  };
  // The bias follows the mean ratio: 0.9 already counts as "gpu", 0.7 still as "cpu", and 0.8
  // between them as "balanced". One reading gives 0.2 whatever the ratio. With two equal readings
  // the distance to those limits matters: 0.95 and 0.8 reach 0.67, but a mean sitting right on 0.9
  // or 0.7 drops to 0.
  const Case cases[] = {{"a", 0.95, "gpu", 0.2, 0.67},
                        {"b", 0.9, "gpu", 0.2, 0.0},
                        {"c", 0.7, "cpu", 0.2, 0.0},
                        {"d", 0.8, "balanced", 0.2, 0.67}};
  for (const auto& c : cases) {
    // This is the first reading for the game and the next call is the second, so each case needs a
    // name no other case uses.
    EXPECT_EQ(engine().observe_bottleneck(c.game, c.ratio, 1).value()["confidence"], c.first) << c.game;
    const Json r = *engine().observe_bottleneck(c.game, c.ratio, 1);
    EXPECT_EQ(r["bias"], c.bias) << c.game;
    EXPECT_EQ(r["confidence"], c.second) << c.game;
    EXPECT_EQ(r["n"], 2);
    EXPECT_EQ(r["ratio_mean"], c.ratio);
  }
  EXPECT_THAT(lines(), Contains("Measured bottleneck for a: gpu (ratio 0.950, conf 0.67, n=2)"));
}

TEST_F(LearningGamesTest, UnqualifiedBottleneckFieldsMoveToTheHistoryAtTheNextQualifiedReading) {
  load_games(Json{{"g",
                   {{"sessions", 0},
                    {"br_window", {0.5, 0.5}},
                    {"br_n", 2},
                    {"measured_bias", "cpu"},
                    {"measured_confidence", 0.9},
                    {"measured_qualification_version", 0}}}});
  // The stored "cpu" at 0.9 is strong enough by its number, but version 0 disqualifies it, so no
  // bias is answered.
  EXPECT_EQ(engine().get_learned_bias("g"), std::make_pair(std::optional<std::string>(), 0.0));
  const Json r = *engine().observe_bottleneck("g", 0.95, 1);
  // A count of 1 shows that the two old ratios were not carried over into the new window.
  EXPECT_EQ(r["n"], 1);
  const Json e = game("g");
  ASSERT_EQ(e["historical_bottleneck"].size(), 1u);
  const Json& old = e["historical_bottleneck"][0];
  EXPECT_EQ(old["archived_reason"], "unqualified_frame_capture");
  EXPECT_EQ(old["measured_bias"], "cpu");
  EXPECT_EQ(old["measured_qualification_version"], 0);
  EXPECT_EQ(e["br_window"], Json::array({0.95}));
}

TEST_F(LearningGamesTest, FrameTimeBaselinesAndPassiveGain) {
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(engine().observe_frametime("g", "gpu", 100.0, 1));
  // Three readings are too few for a baseline; the fourth one below makes the comparison
  // available.
  EXPECT_FALSE(engine().passive_gain("g", "gpu", 90.0));
  const Json b = *engine().observe_frametime("g", "gpu", 100.0, 1);
  EXPECT_EQ(b["n"], 4);
  const Json gain = *engine().passive_gain("g", "gpu", 90.0);
  // (90 - 100) / 100 is -10 %. The four baseline readings are identical, so the noise is 0 and the
  // change clears it.
  EXPECT_EQ(gain["delta_pct"], -10.0);
  EXPECT_EQ(gain["noise_pct"], 0.0);
  EXPECT_EQ(gain["clears_noise"], true);
  EXPECT_EQ(gain["baseline_p1"], 100.0);
  EXPECT_EQ(gain["baseline_n"], 4);
  // Baselines are kept apart by mode, so the readings under "gpu" say nothing about "cpu".
  EXPECT_FALSE(engine().passive_gain("g", "cpu", 90.0));
  EXPECT_FALSE(engine().passive_gain("g", "gpu", "90"));
  EXPECT_FALSE(engine().observe_frametime("g", "fast", 100.0, 1));
  EXPECT_FALSE(engine().observe_frametime("g", "gpu", 0.0, 1));
  EXPECT_FALSE(engine().observe_frametime("g", "gpu", 100.0, true));
}

TEST_F(LearningGamesTest, AnUnqualifiedBaselineIsArchivedBeforeANewOneStarts) {
  load_games(Json{{"g",
                   {{"ft_baseline",
                     {{"cpu",
                       {{"n", 5},
                        {"mean", 80.0},
                        {"m2", 0.0},
                        {"frame_qualification_version", 0},
                        {"window", {80.0}}}}}}}}});
  // Five readings would be enough by count, but their qualification version rules them out.
  EXPECT_FALSE(engine().passive_gain("g", "cpu", 70.0));
  const Json b = *engine().observe_frametime("g", "cpu", 90.0, 1);
  EXPECT_EQ(b["n"], 1);
  EXPECT_EQ(game("g")["historical_ft_baseline"]["cpu"][0]["archived_reason"], "unqualified_frame_capture");
}

TEST_F(LearningGamesTest, EngineFamilyTransferAndTheChosenBias) {
  EXPECT_EQ(engine_of("FortniteClient-Win64-Shipping.exe"), "unreal");
  EXPECT_EQ(engine_of("r5apex.exe"), "source");
  EXPECT_EQ(engine_of("cs2.exe"), "source2");
  EXPECT_EQ(engine_of("notepad.exe"), std::nullopt);

  // Builds an entry that qualifies by its version, so only the bias and the confidence decide
  // whether it votes.
  const auto measured = [](const char* bias, double confidence) {
    return Json{
        {"measured_qualification_version", 1}, {"measured_bias", bias}, {"measured_confidence", confidence}};
  };
  load_games(Json{{"valorant.exe", measured("gpu", 0.9)},
                  {"rocketleague.exe", measured("gpu", 0.8)},
                  {"fortnite_b.exe", measured("cpu", 0.7)},
                  {"fortnite_c.exe", measured("cpu", 0.49)},
                  {"fortnite_d.exe", measured("gpu", 0.6)}});
  // Three gpu votes and one cpu vote: four votes, capped at 0.45.
  Json t = *engine().transferred_bias("fortnite.exe");
  // The 0.49 entry casts no vote. That leaves valorant, rocketleague and fortnite_d for "gpu"
  // against fortnite_b for "cpu".
  EXPECT_EQ(t["bias"], "gpu");
  EXPECT_EQ(t["confidence"], 0.45);
  EXPECT_EQ(t["from_games"], 4);
  EXPECT_EQ(t["engine"], "unreal");
  // A game does not vote for itself.
  EXPECT_EQ(engine().transferred_bias("valorant.exe").value()["from_games"], 3);
  EXPECT_FALSE(engine().transferred_bias("notepad.exe"));
  // This game has no entry of its own, so the answer falls back to the bias transferred from the
  // same engine family.
  EXPECT_EQ(engine().get_learned_bias("fortnite.exe"),
            std::make_pair(std::optional<std::string>("gpu"), 0.45));

  load_games(Json{{"cs2_a.exe", measured("gpu", 0.9)}, {"cs2_b.exe", measured("cpu", 0.49)}});
  t = *engine().transferred_bias("cs2.exe");
  // Only the 0.9 entry votes, and a single vote is worth 0.15.
  EXPECT_EQ(t["confidence"], 0.15);
  EXPECT_EQ(t["from_games"], 1);

  load_games(Json{{"eldenring_a.exe", measured("gpu", 0.6)},
                  {"eldenring_b.exe", measured("cpu", 0.6)},
                  {"eldenring_c.exe", measured("cpu", 0.6)},
                  {"eldenring_d.exe", measured("gpu", 0.6)}});
  EXPECT_EQ(engine().transferred_bias("eldenring.exe").value()["bias"], "gpu");  // a tie: the first vote's
}

TEST_F(LearningGamesTest, GetLearnedBiasPrefersOwnConfidentMeasurements) {
  EXPECT_EQ(engine().get_learned_bias("never-seen"), std::make_pair(std::optional<std::string>(), 0.0));
  load_games(Json{{"both",
                   {{"learned_bias", "cpu"},
                    {"confidence", 1.0},
                    {"measured_qualification_version", 1},
                    {"measured_bias", "gpu"},
                    {"measured_confidence", 0.8}}},
                  {"usage",
                   {{"learned_bias", "cpu"},
                    {"confidence", 0.5},
                    {"measured_qualification_version", 1},
                    {"measured_bias", "gpu"},
                    {"measured_confidence", 0.3}}},
                  {"weak",
                   {{"learned_bias", "cpu"},
                    {"confidence", 0.25},
                    {"measured_qualification_version", 1},
                    {"measured_bias", "gpu"},
                    {"measured_confidence", 0.4}}},
                  {"odd", {{"confidence", "high"}, {"measured_bias", 7}}}});
  // A measured 0.8 wins even over a usage confidence of 1.0. The capital letter shows that lookups
  // ignore case.
  EXPECT_EQ(engine().get_learned_bias("Both"), std::make_pair(std::optional<std::string>("gpu"), 0.8));
  // The measured 0.3 is too weak, so the usage bias answers with its own confidence.
  EXPECT_EQ(engine().get_learned_bias("usage"), std::make_pair(std::optional<std::string>("cpu"), 0.5));
  // Neither source is strong enough, so there is no bias, yet the larger confidence, 0.4, is still
  // reported.
  EXPECT_EQ(engine().get_learned_bias("weak"), std::make_pair(std::optional<std::string>(), 0.4));
  // Fields of the wrong JSON kind are read as absent instead of throwing.
  EXPECT_EQ(engine().get_learned_bias("odd"), std::make_pair(std::optional<std::string>(), 0.0));
  // A stored entry of another kind is replaced at the next write.
  EXPECT_TRUE(engine().observe_bottleneck("odd", 0.8, 1));
}

}  // namespace
}  // namespace tavrin::learn::learning
