/*
 * Checks how the engine folds labelled capture rows into one stored entry per game, and what it
 * then concludes about background processes, high memory and probe pairs. Rows enter through
 * record_situations, the counters are read back from the model, and situation_verdicts turns
 * counters into rates, a lower bound and a verdict. Counting tests feed rows to the fixture's
 * fresh engine, while tests that need exact counters write a finished document to disk and load
 * it. Probe pairs take a separate path, whose analysis depends on the game context set beforehand.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/paths.h"
#include "learn/learning.h"
#include "support/sim_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::learn::learning {
namespace {

// One labelled row: health, hogs, memory state and its ids (empty: absent).
Json situ_row(const char* health, std::vector<std::string> hogs = {}, Json ram_high = nullptr,
              const std::string& capture = "", const std::string& session = "") {
  // Optional keys are left out rather than stored as null or empty text, so a ram_high of false
  // still counts as a reading.
  Json r = {{"health", health}, {"hogs", hogs}};
  if (!ram_high.is_null()) r["ram_high"] = ram_high;
  if (!capture.empty()) r["capture_id"] = capture;
  if (!session.empty()) r["session_id"] = session;
  return r;
}

class LearningSituationsTest : public testing::SimTest {
 protected:
  // The base goes first because constructing the engine already looks for a model in the simulated
  // data folder.
  void SetUp() override {
    SimTest::SetUp();
    engine_ = std::make_unique<LearningEngine>();
  }
  void TearDown() override {
    // Drops the engine while the simulation it runs on still exists. This is the pointer's reset,
    // not the engine's own, which writes a new document.
    engine_.reset();
    SimTest::TearDown();
  }
  LearningEngine& engine() { return *engine_; }
  std::string model_path() const { return platform::winpath::join(core::paths::data_dir(), MODEL_FILE); }
  Json revision() { return engine().model().value("revision", Json()); }
  // The name must already be in lower case, as the engine stores it; an unknown game gives null.
  Json entry(const std::string& game) { return engine().model()["situations"].value(game, Json()); }
  // A stored situation entry with the given hog rows, loaded by a new engine.
  void load_model(const Json& model) {
    // The file has to be in place before the new engine is constructed, because loading happens in
    // the constructor.
    engine_.reset();
    testing::put(model_path(), core::dump_json(model).text);
    engine_ = std::make_unique<LearningEngine>(model_path());
  }

 private:
  std::unique_ptr<LearningEngine> engine_;
};

// Builds the stored counters of one process: degraded and healthy rows with it present, then the
// same with it absent. The base counts stay zero, as if no row came before its first sighting.
Json hog_at(long pd, long po, long ad, long ao, long sessions) {
  return {{"present_deg", pd},
          {"present_ok", po},
          {"absent_deg", ad},
          {"absent_ok", ao},
          {"sessions_present", sessions},
          {"base_deg", 0},
          {"base_ok", 0},
          {"last_seen", 1},
          {"session_ids", Json::array()}};
}

// The totals and the process counters are set independently and need not add up, which lets a test
// move one condition alone. The game's sessions are fixed at 5, while each process carries its own
// count.
Json situation_model(long samples, long degraded, const Json& hogs, const Json& memory = Json::object()) {
  Json entry = {{"samples", samples},
                {"degraded", degraded},
                {"sessions", 5},
                {"hogs", hogs},
                {"memory", memory},
                {"updated", 0},
                {"session_ids", Json::array()},
                {"capture_ids", Json::array()}};
  return {{"games", Json::object()}, {"tweaks", Json::object()}, {"situations", {{"game.exe", entry}}}};
}

TEST_F(LearningSituationsTest, OnlyLabelledRowsFoldAndARepeatedFoldAddsNothing) {
  EXPECT_EQ(engine().record_situations("Game.exe", Json::array({situ_row("unknown"), Json(5), situ_row("")})),
            0);
  EXPECT_FALSE(engine().model()["situations"].contains("game.exe"));
  EXPECT_TRUE(revision().is_null()) << "nothing was saved";
  EXPECT_EQ(engine().record_situations("", Json::array({situ_row("healthy")})), 0);

  // The unknown row is skipped, so two rows fold and c3 stays out of the stored capture ids.
  const Json rows =
      Json::array({situ_row("healthy", {"A.exe"}, true, "c1"), situ_row("degraded", {}, false, "c2"),
                   situ_row("unknown", {}, nullptr, "c3")});
  EXPECT_EQ(engine().record_situations("Game.exe", rows), 2);
  EXPECT_EQ(revision(), 1) << "one fold saves once";
  EXPECT_EQ(engine().record_situations("GAME.exe", rows), 0) << "the same capture ids fold once";
  EXPECT_EQ(revision(), 1);
  const Json e = entry("game.exe");
  EXPECT_EQ(e["samples"], 2);
  EXPECT_EQ(e["degraded"], 1);
  EXPECT_EQ(e["capture_ids"], Json::array({"c1", "c2"}));
  EXPECT_EQ(e["memory"], (Json{{"high_deg", 0}, {"high_ok", 1}, {"low_deg", 1}, {"low_ok", 0}}));
  std::vector<std::string> keys;
  for (auto it = e.begin(); it != e.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"samples", "degraded", "sessions", "hogs", "memory", "updated",
                                            "session_ids", "capture_ids"}));
  EXPECT_GT(e["updated"].get<std::int64_t>(), 0);
  // A capture id repeated within one fold counts once too.
  EXPECT_EQ(engine().record_situations("game.exe", Json::array({situ_row("healthy", {}, nullptr, "c9"),
                                                                situ_row("degraded", {}, nullptr, "c9")})),
            1);
}

TEST_F(LearningSituationsTest, SessionsCountNamedIdsOrOnePerFoldWithout) {
  engine().record_situations(
      "g.exe", Json::array({situ_row("healthy", {"Hog.exe"}), situ_row("degraded", {"hog.exe"})}));
  EXPECT_EQ(entry("g.exe")["sessions"], 1);
  EXPECT_EQ(entry("g.exe")["hogs"]["hog.exe"]["sessions_present"], 1) << "present without an id: one session";
  // Two distinct ids add two sessions to the one already counted: 1 + 2 = 3. The process appears
  // in s2 only, twice, so its own count goes from 1 to 2.
  engine().record_situations("g.exe", Json::array({situ_row("healthy", {"hog.exe"}, nullptr, "", "s2"),
                                                   situ_row("healthy", {}, nullptr, "", "s1"),
                                                   situ_row("healthy", {"hog.exe"}, nullptr, "", "s2")}));
  const Json e = entry("g.exe");
  EXPECT_EQ(e["sessions"], 3);
  // The fold met s2 first, so this order shows that the ids are stored sorted, not by arrival.
  EXPECT_EQ(e["session_ids"], Json::array({"s1", "s2"}));
  EXPECT_EQ(e["hogs"]["hog.exe"]["sessions_present"], 2);
  EXPECT_EQ(e["hogs"]["hog.exe"]["session_ids"], Json::array({"s2"}));
  engine().record_situations("g.exe", Json::array({situ_row("healthy", {}, nullptr, "", "s2")}));
  EXPECT_EQ(entry("g.exe")["sessions"], 3) << "a known id is no new session";
}

TEST_F(LearningSituationsTest, TheAbsentSideCountsOnlyRowsSinceTheProcessWasFirstSeen) {
  Json rows = Json::array();
  for (int i = 0; i < 30; ++i) rows.push_back(situ_row("healthy"));
  for (int i = 0; i < 25; ++i) rows.push_back(situ_row(i % 2 ? "degraded" : "healthy", {"Late.exe"}));
  // Each row its own session, so the session condition holds.
  for (int i = 0; i < 55; ++i) rows[i]["session_id"] = "s" + std::to_string(i);
  ASSERT_EQ(engine().record_situations("game.exe", rows), 55);
  const Json hog = entry("game.exe")["hogs"]["late.exe"];
  EXPECT_EQ(hog["base_ok"], 30);
  EXPECT_EQ(hog["absent_deg"], 0);
  EXPECT_EQ(hog["absent_ok"], 0);
  const Json v = engine().situation_verdicts("game.exe");
  // The 30 rows before the first sighting sit in the base counters, so the absent side has no rate
  // to compare against. That leaves the verdict at learning despite 55 samples and 25 sessions.
  EXPECT_EQ(v["hogs"][0]["n_absent"], 0);
  EXPECT_EQ(v["hogs"][0]["absent_observed"], false);
  EXPECT_EQ(v["hogs"][0]["verdict"], "learning");
}

TEST_F(LearningSituationsTest, VerdictsFollowTheLowerBoundAndTheConditions) {
  struct Case {
    long pd, po, ad, ao, sessions, samples;
    double present_rate, absent_rate, lift, ci_low;
    const char* verdict;
  };
  // The bound is the lower Wilson limit with the process present minus the upper limit with it
  // absent. For 16 of 20 against 2 of 20 that is 0.584 - 0.301 = 0.283, above zero. For 8 of 10
  // against 3 of 10 it is 0.490 - 0.603 = -0.113, so even a lift of 0.5 is no link.
  const std::vector<Case> cases = {
      {16, 4, 2, 18, 3, 40, 0.8, 0.1, 0.7, 0.283, "correlated"},
      {16, 4, 2, 18, 2, 40, 0.8, 0.1, 0.7, 0.283, "learning"},  // two sessions only
      {8, 2, 3, 7, 3, 40, 0.8, 0.3, 0.5, -0.113, "no_link"},
      {16, 4, 2, 18, 3, 19, 0.8, 0.1, 0.7, 0.283, "learning"},  // 19 samples: not enough
  };
  for (const Case& c : cases) {
    load_model(situation_model(c.samples, 18, Json{{"hog.exe", hog_at(c.pd, c.po, c.ad, c.ao, c.sessions)}}));
    const Json v = engine().situation_verdicts("Game.EXE");
    EXPECT_EQ(v["game"], "game.exe");
    // The threshold reads the stored sample total: the last case fails at 19 although its process
    // counters add up to 40.
    EXPECT_EQ(v["enough"], c.samples >= 20);
    const Json& h = v["hogs"][0];
    EXPECT_EQ(h["name"], "hog.exe");
    EXPECT_DOUBLE_EQ(h["present_degraded_rate"].get<double>(), c.present_rate);
    EXPECT_DOUBLE_EQ(h["absent_degraded_rate"].get<double>(), c.absent_rate);
    EXPECT_DOUBLE_EQ(h["lift"].get<double>(), c.lift);
    EXPECT_DOUBLE_EQ(h["lift_ci_low"].get<double>(), c.ci_low);
    EXPECT_EQ(h["verdict"], c.verdict) << c.sessions << " sessions, " << c.samples << " samples";
    EXPECT_FALSE(h.contains("probe"));
  }
}

TEST_F(LearningSituationsTest, MemoryNeedsNoSessionsAndAGameWithoutAnEntryIsLearning) {
  // The same counts as the correlated process above, so the bound is again 0.283, but no session
  // count goes with them.
  const Json memory = {{"high_deg", 16}, {"high_ok", 4}, {"low_deg", 2}, {"low_ok", 18}};
  load_model(situation_model(40, 18, Json::object(), memory));
  Json m = engine().situation_verdicts("game.exe")["memory"];
  EXPECT_EQ(m["n_high"], 20);
  EXPECT_EQ(m["n_low"], 20);
  EXPECT_DOUBLE_EQ(m["lift_ci_low"].get<double>(), 0.283);
  EXPECT_EQ(m["verdict"], "correlated");
  load_model(situation_model(40, 18, Json::object(),
                             Json{{"high_deg", 8}, {"high_ok", 2}, {"low_deg", 3}, {"low_ok", 7}}));
  EXPECT_EQ(engine().situation_verdicts("game.exe")["memory"]["verdict"], "no_link");
  load_model(situation_model(19, 18, Json::object(), memory));
  EXPECT_EQ(engine().situation_verdicts("game.exe")["memory"]["verdict"], "learning");

  const Json none = engine().situation_verdicts("Other.exe");
  EXPECT_EQ(none, (Json{{"game", "other.exe"},
                        {"samples", 0},
                        {"degraded", 0},
                        {"sessions", 0},
                        {"enough", false},
                        {"hogs", Json::array()},
                        {"memory", {{"verdict", "learning"}}}}));
  // Taken after the lookup of other.exe, so it also shows that asking about a game adds no entry.
  const Json summary = engine().situation_summary();
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0]["game"], "game.exe");
}

TEST_F(LearningSituationsTest, HogRowsAreSortedByTheirBoundAndTheLeastRecentIsForgotten) {
  // The weaker row is listed first, so the expected order has to come from the bounds, 0.283
  // before -0.113, and not from the document.
  load_model(situation_model(
      40, 18, Json{{"weak.exe", hog_at(8, 2, 3, 7, 3)}, {"strong.exe", hog_at(16, 4, 2, 18, 3)}}));
  const Json v = engine().situation_verdicts("game.exe");
  EXPECT_EQ(v["hogs"][0]["name"], "strong.exe");
  EXPECT_EQ(v["hogs"][1]["name"], "weak.exe");

  Json rows = Json::array();
  // One new process per row, one more than the 512 kept. The rows have no capture ids, so none is
  // dropped as a repeat.
  for (int i = 0; i < 513; ++i) rows.push_back(situ_row("healthy", {"p" + std::to_string(i) + ".exe"}));
  ASSERT_EQ(engine().record_situations("many.exe", rows), 513);
  const Json hogs = entry("many.exe")["hogs"];
  EXPECT_EQ(hogs.size(), 512u);
  EXPECT_FALSE(hogs.contains("p0.exe")) << "the least recently present row goes";
  EXPECT_TRUE(hogs.contains("p1.exe"));
  EXPECT_TRUE(hogs.contains("p512.exe"));
  // Counts all 512 earlier rows, including the one whose own process was forgotten.
  EXPECT_EQ(hogs["p512.exe"]["base_ok"], 512);
}

TEST_F(LearningSituationsTest, ProbePairsAreKeptButOnlyACompleteContextIsAnalysed) {
  EXPECT_EQ(engine().record_probe("", "hog.exe", Json::object()), 0);
  EXPECT_EQ(engine().record_probe("game.exe", "hog.exe", Json::array()), 0);
  const Json partial = {{"comparison_quality", "partial"}, {"build", 1}};
  engine().set_game_context("Game.exe", partial);
  // The return value is the number of pairs kept. It climbs to 24 and stays there when the 25th
  // pair pushes out the first, whose control was 50.
  for (int i = 0; i < 25; ++i)
    EXPECT_EQ(
        engine().record_probe(
            "Game.exe", "Hog.exe",
            Json{{"context", partial}, {"control", 50 + i}, {"treatment", 60}, {"treatment_first", i % 2}}),
        std::min(i + 1, 24));
  EXPECT_EQ(engine().probe_pair_count("GAME.EXE", "hog.EXE"), 24);
  EXPECT_EQ(engine().model()["probes"]["game.exe"]["hog.exe"]["pairs"][0]["control"], 51)
      << "the oldest went";
  EXPECT_EQ(engine().model()["probes"]["game.exe"]["hog.exe"]["pairs"][0]["treatment_first"], true);
  EXPECT_EQ(engine().probe_pair_count("game.exe", "other.exe"), 0);

  // There are 24 pairs in store but none is analysed, because the current context is only partial.
  Json verdict = engine().probe_verdict("game.exe", "hog.exe");
  EXPECT_EQ(verdict["context_compatible"], false);
  EXPECT_EQ(verdict["reason"], PROBE_CONTEXT_REASON);
  EXPECT_EQ(verdict["n_pairs"], 0);

  // Under a complete context only the pairs of exactly that context count.
  const Json complete = {{"comparison_quality", "complete"}, {"build", 2}};
  engine().set_game_context("game.exe", complete);  // retires the game's probes
  EXPECT_EQ(engine().probe_pair_count("game.exe", "hog.exe"), 0);
  for (int i = 0; i < 6; ++i)
    engine().record_probe("game.exe", "hog.exe",
                          Json{{"context", i < 4 ? complete : partial},
                               {"control", 50},
                               {"treatment", 60},
                               {"treatment_first", i % 2 == 0}});
  verdict = engine().probe_verdict("game.exe", "hog.exe");
  EXPECT_EQ(verdict["context_compatible"], true);
  EXPECT_FALSE(verdict.contains("reason"));
  EXPECT_EQ(verdict["n_pairs"], 4);
}

TEST_F(LearningSituationsTest, WilsonIntervalBounds) {
  EXPECT_EQ(LearningEngine::wilson(0, 0), (std::pair<double, double>{0.0, 1.0}));
  const auto [low, high] = LearningEngine::wilson(16, 20);
  EXPECT_NEAR(low, 0.5840, 1e-4);
  EXPECT_NEAR(high, 0.9193, 1e-4);
  // Compared exactly: with no successes or only successes, the outer bound must be 0 or 1 with no
  // rounding remainder.
  EXPECT_EQ(LearningEngine::wilson(0, 10).first, 0.0);
  EXPECT_EQ(LearningEngine::wilson(10, 10).second, 1.0);
}

}  // namespace
}  // namespace tavrin::learn::learning
