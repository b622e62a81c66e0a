/*
 * Covers the opt-in switch of situational learning with its file, the labelling of frame and
 * resource readings, and the policy drawn from what was learned. Rows pass from the
 * SituationEngine into a LearningEngine owned by the fixture, and policy_for later reads that
 * model to name processes to suspend. A log sink collects messages, since the reason for a refused
 * opt-in shows up only there. File failures are injected through the simulated platform, so
 * memory, disk and leftover temporary files can be compared after a failed save.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/changegate.h"
#include "core/file_commit.h"
#include "core/log_hook.h"
#include "core/paths.h"
#include "learn/learning.h"
#include "learn/situational.h"
#include "support/sim_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::learn::situational {
namespace {

namespace fc = platform::sim::files_control;

// Engines made by the tests hold a plain pointer to the fixture's learning engine. They are locals
// of the test body and so are gone before TearDown releases it.
class SituationalTest : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    // The earlier sink is kept for TearDown. The lock covers log calls that arrive on another
    // thread while a test reads the lines.
    previous_ = core::log_hook::set_sink([this](const core::log_hook::Record& r) {
      std::lock_guard g(mutex_);
      lines_.push_back(r.message);
    });
    learning_ = std::make_unique<learning::LearningEngine>();
  }
  void TearDown() override {
    learning_.reset();
    // The sink captures this fixture, so the previous one has to be back before the object is
    // destroyed.
    core::log_hook::set_sink(std::move(previous_));
    SimTest::TearDown();
  }
  std::string optin_path() const { return platform::winpath::join(core::paths::data_dir(), SITU_FILE_NAME); }
  // An engine loading `text` as its opt-in file.
  std::unique_ptr<SituationEngine> load(const std::string& text) {
    // Overwrites the one opt-in file of the test, so an engine built later from the same path sees
    // the latest text.
    testing::put(optin_path(), text);
    return std::make_unique<SituationEngine>(learning_.get(), optin_path());
  }
  std::vector<std::string> lines() {
    std::lock_guard g(mutex_);
    return lines_;
  }
  void clear_lines() {
    std::lock_guard g(mutex_);
    lines_.clear();
  }
  // Names in the data folder beginning with the save's temporary prefix.
  std::vector<std::string> temporary_files() {
    std::vector<std::string> out;
    // The host directory behind the simulated folder is listed, so a temporary file left by a
    // failed save can't hide.
    for (const auto& e : std::filesystem::directory_iterator(fc::host_path(core::paths::data_dir())))
      if (e.path().filename().string().rfind(SAVE_TMP_PREFIX, 0) == 0)
        out.push_back(e.path().filename().string());
    return out;
  }
  learning::LearningEngine& learning() { return *learning_; }

 private:
  std::unique_ptr<learning::LearningEngine> learning_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
  core::log_hook::Sink previous_;
};

TEST_F(SituationalTest, OnlyOneRealTrueSwitchesLearningOn) {
  struct Case {
    const char* text;
    bool on;
    const char* warning;  // "" for none
  };
  // Absent or false means off without a message, while a value of the wrong type means off with a
  // warning that names the type and value. A repeated "note" is harmless, but a repeated "enabled"
  // is refused even when both are true. The byte order mark, the cut-off text and the lone byte
  // 0xff, which is not valid UTF-8, end as load failures.
  const std::vector<Case> cases = {
      {R"({"enabled": true})", true, ""},
      {"{\r\n  \"enabled\": true\r\n}", true, ""},
      {R"({"enabled": false})", false, ""},
      {R"({"other": 1})", false, ""},
      {R"({"enabled": true, "note": 1, "note": 2})", true, ""},
      {R"({"enabled": "false"})", false,
       "situational: opt-in value is string \"false\", not a boolean \u2014 staying OFF (only a real `true` "
       "enables this)"},
      {R"({"enabled": 1})", false,
       "situational: opt-in value is number 1, not a boolean \u2014 staying OFF (only a real `true` enables "
       "this)"},
      {R"({"enabled": []})", false,
       "situational: opt-in value is array [], not a boolean \u2014 staying OFF (only a real `true` enables "
       "this)"},
      {"[true]", false, "situational: opt-in file holds a array, not an object \u2014 staying OFF"},
      {R"({"enabled": true, "enabled": true})", false,
       "situational: opt-in file repeats the 'enabled' key - staying OFF (json resolves duplicates last-wins "
       "and "
       "says nothing, so a repeated key is malformed input, not a stronger yes)"},
      {"\xEF\xBB\xBF{\"enabled\": true}", false, "situational: could not load opt-in: "},
      {R"({"enabled": tru)", false, "situational: could not load opt-in: "},
      {"\xff", false, "situational: could not load opt-in: "},
  };
  for (const Case& c : cases) {
    // Lines are cleared first because the constructor loads the file and logs, so what follows
    // belongs to this case alone.
    clear_lines();
    const auto engine = load(c.text);
    EXPECT_EQ(engine->enabled(), c.on) << c.text;
    const std::vector<std::string> logged = lines();
    if (std::string(c.warning).empty()) {
      EXPECT_TRUE(logged.empty()) << c.text << ": " << (logged.empty() ? "" : logged[0]);
    } else {
      // ASSERT and not EXPECT, because the next line reads the first element.
      ASSERT_EQ(logged.size(), 1u) << c.text;
      // Only the beginning is compared: load failures go on with details that the table leaves
      // out.
      EXPECT_EQ(logged[0].rfind(c.warning, 0), 0u) << c.text << ": " << logged[0];
    }
  }
  (void)platform::files().delete_file(optin_path());
  // Starting from an empty log shows that a missing file is a normal state and brings no warning.
  clear_lines();
  EXPECT_FALSE(SituationEngine(&learning(), optin_path()).enabled()) << "no file: off";
  EXPECT_TRUE(lines().empty());
}

TEST_F(SituationalTest, SavingWritesThroughATemporaryFileAndOnlyTakesABoolean) {
  SituationEngine engine(&learning(), optin_path());
  const core::changegate::Generation before = core::changegate::generation();
  EXPECT_TRUE(engine.set_enabled(true));
  // The exact text is fixed: two spaces of indent and no newline at the end.
  EXPECT_EQ(testing::text_of(optin_path()), "{\n  \"enabled\": true\n}");
  EXPECT_TRUE(temporary_files().empty());
  EXPECT_NE(core::changegate::generation(), before) << "a policy change";
  EXPECT_EQ(lines().back(), "Situational learning: ON");
  // A new engine has no memory of the call above, so being on proves that the file alone carries
  // the setting.
  EXPECT_TRUE(SituationEngine(&learning(), optin_path()).enabled()) << "what was saved loads";

  // The return value is the setting in force and not a sign of success: each refused value gives
  // true because learning was already on, and the file keeps its text.
  for (const Json& bad : {Json("true"), Json(1), Json()}) {
    const core::changegate::Generation at = core::changegate::generation();
    EXPECT_TRUE(engine.set_enabled(bad)) << bad.dump();
    EXPECT_NE(core::changegate::generation(), at) << "the wrapper advanced it all the same";
    EXPECT_EQ(testing::text_of(optin_path()), "{\n  \"enabled\": true\n}");
  }
  // Null is the last value in the loop, so its refusal is the latest line.
  EXPECT_EQ(
      lines().back(),
      "situational: set_enabled(null) refused - null is not a boolean, and the setting is unchanged (ON)");
  // False here is the new setting, not a failure.
  EXPECT_FALSE(engine.set_enabled(false));
  EXPECT_EQ(testing::text_of(optin_path()), "{\n  \"enabled\": false\n}");
  EXPECT_EQ(lines().back(), "Situational learning: OFF");
}

TEST_F(SituationalTest, AFailedSaveKeepsOffAndUndoesOnAndReachesTheCaller) {
  SituationEngine engine(&learning(), optin_path());
  // Makes just the next flush fail, so the save breaks off before the temporary file replaces the
  // real one.
  fc::fail_flushes(1);
  EXPECT_THROW(engine.set_enabled(true), core::OsError);
  EXPECT_FALSE(engine.enabled()) << "a failed switch-on goes back";
  EXPECT_TRUE(temporary_files().empty()) << "the temporary file goes whatever happened";
  EXPECT_FALSE(testing::exists(optin_path()));

  // The single injected failure is used up, so this save works. The switch-off below needs a
  // stored true to start from.
  ASSERT_TRUE(engine.set_enabled(true));
  fc::fail_flushes(1);
  EXPECT_THROW(engine.set_enabled(false), core::OsError);
  // The two directions differ on purpose of consent: a failed switch-on is undone, while a failed
  // switch-off still holds in memory although the file keeps its earlier true.
  EXPECT_FALSE(engine.enabled()) << "a switch-off stays off in memory";
  EXPECT_TRUE(temporary_files().empty());
  EXPECT_EQ(testing::text_of(optin_path()), "{\n  \"enabled\": true\n}");
}

TEST_F(SituationalTest, FrameHealthNeedsAHeavyTailAndStutters) {
  const auto metrics = [](Json mean, Json p99, Json stutters) {
    return Json{{"frametime_avg_ms", mean}, {"frametime_p99_ms", p99}, {"stutter_count", stutters}};
  };
  // Both limits are met exactly: 20.0 is twice the mean of 10.0, and there are 3 stutters. The
  // next two cases miss one limit each, with 2 stutters and with 19.9 ms.
  EXPECT_EQ(frame_health(metrics(10.0, 20.0, 3)), "degraded");
  EXPECT_EQ(frame_health(metrics(10.0, 20.0, 2)), "healthy");
  EXPECT_EQ(frame_health(metrics(10.0, 19.9, 3)), "healthy");
  // Numbers given as text are converted, so this is 25 against 10, and 3.7 stutters still reach
  // the limit of 3.
  EXPECT_EQ(frame_health(metrics("10", "25", 3.7)), "degraded");
  // A zero mean gives no usable ratio, so the answer is no label at all instead of healthy.
  EXPECT_EQ(frame_health(metrics(0.0, 20.0, 3)), std::nullopt);
  EXPECT_EQ(frame_health(metrics(nullptr, 20.0, 3)), std::nullopt) << "a missing mean counts as 0";
  EXPECT_EQ(frame_health(metrics(10.0, "fast", 3)), std::nullopt);
  // A boolean is not taken as a count, although it could be converted to 1.
  EXPECT_EQ(frame_health(metrics(10.0, 20.0, true)), std::nullopt);
  EXPECT_EQ(frame_health(Json::object()), std::nullopt);
  EXPECT_EQ(frame_health(Json()), std::nullopt);
}

TEST_F(SituationalTest, FingerprintLevelsAndHogs) {
  const SituationRow row = fingerprint(Json{{"game", "Game.EXE"},
                                            {"capture_id", "c1"},
                                            {"cpu", 48.0},
                                            {"gpu", 47.9},
                                            {"ram", 51.0},
                                            {"health", "degraded"},
                                            {"cpu_temp", 70},
                                            {"hogs", {"b.exe", "A.exe", "b.exe", "", 5}}});
  EXPECT_EQ(row.game, "game.exe");
  // CPU at 48.0 is already med while GPU at 47.9 is still low.
  EXPECT_EQ(row.cpu, "med");
  EXPECT_EQ(row.gpu, "low");
  EXPECT_EQ(row.ram, "med");
  EXPECT_EQ(row.ram_high, false);
  // The empty name is dropped, the second b.exe merged and the number 5 turned into text. The
  // order is by character code, digits before capitals before small letters, and case is kept.
  EXPECT_EQ(row.hogs, (std::vector<std::string>{"5", "A.exe", "b.exe"}));
  const Json j = to_json(row);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // Fields without a value stay in the output as null, so readers find the same keys for a sparse
  // row as for a full one.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"game", "capture_id", "session_id", "start_ts", "end_ts", "cpu", "gpu",
                                      "ram", "ram_high", "cpu_temp", "gpu_temp", "health", "hogs"}));
  EXPECT_EQ(j["capture_id"], "c1");
  EXPECT_TRUE(j["session_id"].is_null());
  EXPECT_EQ(j["cpu_temp"], 70);

  // 80 for CPU and 85 for memory both give high, and the latter also sets ram_high. A null GPU
  // reading leaves its level unset.
  const SituationRow high = fingerprint(Json{{"cpu", 80.0}, {"ram", 85.0}, {"gpu", nullptr}});
  EXPECT_EQ(high.cpu, "high");
  EXPECT_EQ(high.ram, "high");
  EXPECT_EQ(high.ram_high, true);
  EXPECT_EQ(high.gpu, std::nullopt);
  // Empty and missing differ: the empty CPU text counts as 0 and gives low, while memory, not
  // given at all, has no level.
  const SituationRow none = fingerprint(Json{{"cpu", ""}});
  EXPECT_EQ(none.cpu, "low") << "an empty reading counts as 0";
  EXPECT_EQ(none.ram_high, std::nullopt);
  EXPECT_EQ(none.ram, std::nullopt);
}

TEST_F(SituationalTest, CommitCollapsesRunsOfOneSituation) {
  const auto engine = load(R"({"enabled": true})");
  // Only health, hogs and memory vary between the rows; CPU is the same in each, so it can't split
  // a run.
  const auto row = [](const char* health, std::vector<std::string> hogs, Json ram) {
    return Json{{"health", health}, {"hogs", hogs}, {"ram_high", ram}, {"cpu", "high"}};
  };
  // The first two rows match once case and order of the hogs are ignored, so they count once. The
  // fourth equals them too, but the degraded row lies between, so it starts a new run: 1 + 1 + 1 =
  // 3.
  EXPECT_EQ(
      engine->commit("Game.exe",
                     Json::array({row("healthy", {"X", "y"}, true), row("healthy", {"Y", "x"}, true),
                                  row("degraded", {"x", "y"}, true), row("healthy", {"x", "y"}, true)})),
      3);
  // The model holds the game under its lower-case name, with as many samples as commit returned.
  EXPECT_EQ(learning().model()["situations"]["game.exe"]["samples"], 3);
  // Memory null counts as false; an unlabelled row between two equal ones is not counted.
  EXPECT_EQ(engine->commit("g2.exe", Json::array({row("healthy", {}, nullptr), row("healthy", {}, false),
                                                  row("unknown", {}, false), row("healthy", {}, true)})),
            2);

  // Taken before the call so that the comparison can show that unlabelled rows leave no trace, not
  // even an empty entry for the game.
  const Json before = learning().model();
  EXPECT_EQ(engine->commit("g3.exe", Json::array({row("unknown", {}, nullptr), Json{{"health", nullptr}}})),
            0);
  EXPECT_EQ(learning().model(), before) << "the model is never called";
  EXPECT_EQ(engine->commit("", Json::array({row("healthy", {}, nullptr)})), 0);
  // The file still says enabled here, so the 0 comes from the missing learning engine and not from
  // the switch.
  SituationEngine no_model(nullptr, optin_path());
  EXPECT_EQ(no_model.commit("g.exe", Json::array({row("healthy", {}, nullptr)})), 0);
  const auto off = load(R"({"enabled": false})");
  EXPECT_EQ(off->commit("g4.exe", Json::array({row("healthy", {}, nullptr)})), 0);
  // Looks into the model itself, since a return value of 0 alone wouldn't prove that nothing was
  // recorded.
  EXPECT_FALSE(learning().model()["situations"].contains("g4.exe"));
}

TEST_F(SituationalTest, StatusPolicyAndEventCounts) {
  const auto engine = load(R"({"enabled": true})");
  Json status = engine->status();
  EXPECT_EQ(status, (Json{{"enabled", true}, {"has_learning", true}, {"games", Json::array()}}));
  engine->commit("game.exe", Json::array({Json{{"health", "healthy"}, {"hogs", {"hog.exe"}}}}));
  status = engine->status();
  ASSERT_EQ(status["games"].size(), 1u);
  EXPECT_EQ(status["games"][0]["game"], "game.exe");
  // The engine accepts a null learning engine and reports it in its status.
  EXPECT_EQ(SituationEngine(nullptr, optin_path()).status()["has_learning"], false);

  // A correlated hog without a measured probe is never suspended.
  Json rows = Json::array();
  // The hog is present in the first 20 rows, 16 of them degraded (80 percent), and absent in the
  // other 20, where only rows 20 and 21 are (10 percent). High memory follows the same split, and
  // the rows rotate through four sessions.
  for (int i = 0; i < 40; ++i) {
    const bool present = i < 20;
    const bool degraded = present ? i < 16 : i < 22;
    Json r = {{"health", degraded ? "degraded" : "healthy"},
              {"session_id", "s" + std::to_string(i % 4)},
              {"ram_high", present},
              {"capture_id", "c" + std::to_string(i)}};
    r["hogs"] = present ? Json::array({"Hog.exe"}) : Json::array();
    rows.push_back(r);
  }
  // Absent rows come after the process was first seen, so they count as its absent side.
  const Json complete = {{"comparison_quality", "complete"}, {"build", 7}};
  learning().set_game_context("played.exe", complete);
  // The rows go straight to the learning engine, and all 40 count although many neighbours
  // describe the same situation.
  ASSERT_EQ(learning().record_situations("played.exe", rows), 40);
  // The checks below mean something only if the hog is correlated, so the test stops here when it
  // is not.
  ASSERT_EQ(learning().situation_verdicts("played.exe")["hogs"][0]["verdict"], "correlated");
  // The running processes come first and the suspend list second. Names match whatever their case,
  // so the empty result isn't caused by spelling.
  MitigationPolicy policy = engine->policy_for("played.exe", {"HOG.exe"}, {"hog.exe"});
  EXPECT_TRUE(policy.suspend.empty());
  EXPECT_TRUE(policy.relieve_memory) << "memory advice follows its own verdict";
  EXPECT_EQ(to_json(policy),
            (Json{{"suspend", Json::array()}, {"relieve_memory", true}, {"evidence", Json::array()}}));
  // With a measured improvement from its probe, a running hog on the suspend list is offered.
  for (int i = 0; i < 6; ++i)
    learning().record_probe(
        "played.exe", "hog.exe",
        Json{{"context", complete}, {"control", 50}, {"treatment", 60}, {"treatment_first", i % 2 == 0}});
  // Six probes show 60 against 50, with the treatment first in three of them. The process is
  // returned in lower case, and other.exe, which runs but isn't on the list, is left out.
  policy = engine->policy_for("Played.exe", {"HOG.exe", "other.exe"}, {"Hog.exe"});
  EXPECT_EQ(policy.suspend, std::vector<std::string>{"hog.exe"});
  ASSERT_EQ(policy.evidence.size(), 1u);
  EXPECT_EQ(policy.evidence[0]["probe"]["verdict"], "measured_improvement");
  EXPECT_TRUE(engine->policy_for("played.exe", {"other.exe"}, {"hog.exe"}).suspend.empty()) << "not running";
  EXPECT_TRUE(engine->policy_for("played.exe", {"hog.exe"}, {}).suspend.empty()) << "not on the suspend list";
  EXPECT_TRUE(engine->policy_for("", {}, {}).suspend.empty());
  EXPECT_FALSE(engine->policy_for("nothing.exe", {"hog.exe"}, {"hog.exe"}).relieve_memory);

  namespace pe = capture::performance_events;
  std::vector<pe::PerformanceEpisode> episodes(3);
  episodes[0].type = "hitch";
  episodes[0].frames_involved = 12;
  episodes[1].type = "loading_transition";
  episodes[1].eligible_for_profile = false;
  // A marker set by the user is counted as an observation and also under markers.
  episodes[2] = pe::user_marker();
  const Json counts = consume_events(episodes);
  EXPECT_EQ(counts["observations"], 3);
  // The 12 frames come from the hitch; the loading transition and the marker add none.
  EXPECT_EQ(counts["frames_involved"], 12);
  // The hitch keeps its default flag and counts, the transition was switched off above, and the
  // marker counts according to its own flag, so the expected number follows whatever user_marker
  // sets.
  EXPECT_EQ(counts["usable_for_profile"], episodes[2].eligible_for_profile ? 2 : 1);
  EXPECT_EQ(counts["markers"], 1);
  EXPECT_EQ(counts["excluded_types"], Json::array({"loading_transition"}));
  EXPECT_TRUE(counts.contains("by_type") && counts.contains("policy_version"));
}

}  // namespace
}  // namespace tavrin::learn::situational
