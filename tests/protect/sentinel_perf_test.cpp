// The sentinel's frame-rate history against a simulated PC: which committed
// sessions are recorded, which are compared and when one raises a "perf"
// alert, the scoped workloads of a situational report, re-commits, trimming,
// and the history file's fail-closed load and save.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/changegate.h"
#include "core/log_capture.h"
#include "core/mode_manager.h"
#include "core/paths.h"
#include "core/safe_write.h"
#include "protect/sentinel.h"
#include "support/sim_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::protect::sentinel {
namespace {

namespace psim = tavrin::platform::sim;
namespace cg = tavrin::core::changegate;
namespace mm = tavrin::core::mode_manager;
namespace wp = tavrin::platform::winpath;

// Feeds hand-built session payloads to a real SentinelEngine and reads back the rows kept per
// game, the alerts raised and the file at perf_path(). The fixture registers the gate answers and
// enters sentinel mode before a test body runs. commit() then hands over one payload and waits for
// the worker, so that history and alerts can be read straight after it. The small builders produce
// a usable payload, and a test spoils one field of it to reach one rule. put_perf() has to run
// before the engine is constructed, because the load result is checked right after construction.
bool perf_not_closing() { return false; }
bool perf_service_on() { return true; }

// Counts lines, not occurrences: a line that holds the text twice adds one. Comparing the result
// with 1 therefore shows that a warning was logged and was not repeated.
int perf_count_of(const std::vector<std::string>& lines, const std::string& text) {
  int n = 0;
  for (const auto& l : lines)
    if (l.find(text) != std::string::npos) ++n;
  return n;
}

// Contexts are compared as whole values, so a different config is enough to put a session in
// another group. The trimming test makes its groups this way, from "c0" to "c9".
Json perf_complete(const std::string& config = "a") {
  return Json{{"comparison_quality", "complete"}, {"config", config}};
}

// The key goes into both context_key and scenario, so two keys never give equal contexts. The
// other two fields complete the shape that comparable_context() accepts.
Json perf_scoped(const std::string& key) {
  return Json{{"comparison_quality", "scoped_workload"},
              {"scope_version", 1},
              {"context_key", key},
              {"scenario", "scene " + key}};
}

// p1 and captures are Json rather than numbers, so that a caller can pass a value of the wrong
// kind. The average stays at 140.0, which leaves the 1% low as the figure that varies.
Json perf_frame(const Json& p1, const Json& captures = 3) {
  return Json{{"captures", captures}, {"fps_p1_mean", p1}, {"fps_avg_mean", 140.0}};
}

// The session id is Json because the tests use text, numbers and null for it. A null id identifies
// no earlier row, so such sessions are added and not replaced.
Json perf_session(const Json& sid, const Json& p1, const Json& context = perf_complete(),
                  const std::string& game = "Game") {
  return Json{{"game", game}, {"session_id", sid}, {"frame", perf_frame(p1)}, {"context", context}};
}

// The gate answers and the mode are set through free functions and do not belong to an engine.
// They would outlast a test, so SetUp starts from a reset mode and TearDown takes both back.
class SentinelPerfTest : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    cg::register_answer(cg::Answer::is_closing, &perf_not_closing);
    cg::register_answer(cg::Answer::service_active, &perf_service_on);
    mm::register_answer();
    mm::reset_for_testing();
    // A fatal failure in SetUp makes googletest skip the test body. The tests therefore never run
    // in another mode, where an empty history would prove nothing.
    ASSERT_TRUE(mm::set_mode("sentinel").ok);
  }
  void TearDown() override {
    mm::reset_for_testing();
    // The list also names auto_mutations_allowed, which SetUp does not register by name, so that
    // none of the three answers stays behind for the next test.
    for (auto which :
         {cg::Answer::is_closing, cg::Answer::service_active, cg::Answer::auto_mutations_allowed})
      cg::register_answer(which, nullptr);
    SimTest::TearDown();
  }
  // Hands one committed session to the listener and waits for its worker.
  static bool commit(SentinelEngine& engine, const Json& payload,
                     const std::string& kind = "session_committed") {
    // The result tells whether a worker was started, not whether a row was recorded: a session
    // without a frame returns true here and still leaves the history empty.
    const bool started = engine.handle_game_event(kind, payload);
    // The 60 seconds are an upper limit. Without this wait the caller could read history and
    // alerts before the worker has changed them.
    EXPECT_TRUE(engine.wait_for_perf_workers(60.0));
    return started;
  }
  // Keeps the order of the feed, which has the newest alert first: after a second slow session its
  // alert is at index 0.
  static std::vector<Json> perf_alerts(SentinelEngine& engine) {
    std::vector<Json> out;
    for (const Json& a : engine.alerts())
      if (a["kind"] == "perf") out.push_back(a);
    return out;
  }
  // Takes raw text instead of a Json value, so that a test can place a document with a wrong
  // schema, bad rows or too many bytes.
  static void put_perf(const std::string& text) {
    core::safe_write::write_text(perf_path(), text, "utf-8", true);
  }
  static bool sidelined() {
    // Looks in the host directory behind the simulated data folder. rfind with position 0 can
    // match only at the start of a name, so it works as a prefix test and whatever follows
    // ".corrupt." is ignored.
    for (const auto& e :
         std::filesystem::directory_iterator(psim::files_control::host_path(core::paths::data_dir())))
      if (e.path().filename().string().rfind(std::string(PERF_FILE) + ".corrupt.", 0) == 0) return true;
    return false;
  }
};

TEST_F(SentinelPerfTest, SessionsWithoutUsableFramesOrOutsideSentinelModeRecordNothing) {
  SentinelEngine engine;
  Json no_frame = perf_session("s", 50.0);
  no_frame.erase("frame");
  Json zero_captures = perf_session("s", 50.0);
  zero_captures["frame"]["captures"] = 0;
  // A boolean could pass for the number 1 in a loose conversion. It must not count as one capture.
  Json bool_captures = perf_session("s", 50.0);
  bool_captures["frame"]["captures"] = true;
  Json nan_low = perf_session("s", std::nan(""));
  Json no_game = perf_session("s", 50.0);
  no_game["game"] = "";
  struct Case {
    const char* what;
    std::string kind;
    Json payload;
    // Separates two kinds of refusal. The first six payloads start a worker that then records
    // nothing, while the last two are turned away before a worker starts.
    bool starts;
  } cases[] = {
      {"no frame", "session_committed", no_frame, true},
      {"zero captures", "session_committed", zero_captures, true},
      {"boolean captures", "session_committed", bool_captures, true},
      {"a 1% low of 0", "session_committed", perf_session("s", 0.0), true},
      {"a 1% low that is not finite", "session_committed", nan_low, true},
      {"no game name", "session_committed", no_game, true},
      {"another kind", "exit", perf_session("s", 50.0), false},
      {"a payload that is not a map", "session_committed", Json::array({perf_session("s", 50.0)}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(commit(engine, c.payload, c.kind), c.starts);
    // One engine serves all the cases, so an empty history here also covers the cases that ran
    // before this one.
    EXPECT_TRUE(engine.perf_history().empty());
  }
  ASSERT_TRUE(mm::set_mode("active").ok);
  // The same payload would be recorded in sentinel mode; the mode is read when the event arrives,
  // not when the engine is built.
  EXPECT_FALSE(commit(engine, perf_session("s", 50.0)));
  EXPECT_TRUE(engine.perf_history().empty());
  EXPECT_TRUE(engine.alerts().empty());
  // The refused sessions did not even cause an empty history to be saved.
  EXPECT_FALSE(std::filesystem::exists(psim::files_control::host_path(perf_path())));
}

TEST_F(SentinelPerfTest, ASessionClearlyBelowTheMedianOfComparableSessionsRaisesAPerfAlert) {
  SentinelEngine engine;
  // Perf alerts must not reach the drift listeners. The count is compared with 0 at the end, after
  // two perf alerts were raised.
  int drift_calls = 0;
  ASSERT_TRUE(engine.on_drift("count", [&](const Json&) { ++drift_calls; }));
  // Just above the threshold (0.85 x 110 = 93.5) raises nothing.
  for (const char* game : {"Above", "Below"})
    for (int i = 0; i < 3; ++i)
      commit(engine,
             perf_session(std::string(game) + std::to_string(i), 100.0 + 10 * i, perf_complete(), game));
  EXPECT_TRUE(perf_alerts(engine).empty()) << "the first three comparable sessions never compare";
  commit(engine, perf_session("a3", 94.0, perf_complete(), "Above"));
  EXPECT_TRUE(perf_alerts(engine).empty());

  // The priors 100, 110 and 120 have the median 110, and 93.0 is below 0.85 x 110 = 93.5. The 94.0
  // given to the other game was above it.
  commit(engine, perf_session("b3", 93.0, perf_complete(), "Below"));
  std::vector<Json> raised = perf_alerts(engine);
  ASSERT_EQ(raised.size(), 1u);
  const Json& alert = raised[0];
  EXPECT_EQ(alert["game"], "Below");
  EXPECT_EQ(alert["label"], "Below");
  EXPECT_TRUE(alert["setting_id"].is_null());
  EXPECT_EQ(alert["cat"], "");
  EXPECT_TRUE(alert["dedup"].is_null());
  EXPECT_EQ(alert["was"], "110.0 fps median");
  EXPECT_EQ(alert["now"], "93.0 fps");
  // The count of 3 leaves out the four rows of "Above", which shows that games are not mixed,
  // although their common median would also be 110.
  EXPECT_EQ(alert["message"],
            "Mean window 1% low: 93.0 fps vs your median 110.0 across 3 earlier sessions (PresentMon "
            "capture-window means in matching context; scene differences remain possible).");
  EXPECT_EQ(engine.status()["unacked"], 1);
  // Saved at once.
  const DocRead feed = read_doc(alerts_path());
  ASSERT_TRUE(feed.doc);
  EXPECT_EQ((*feed.doc)["alerts"].size(), 1u);

  // Perf alerts are not deduplicated: the next slow session alerts again
  // (priors 100, 110, 120 and 93: median 105, threshold 89.25).
  commit(engine, perf_session("b4", 80.0, perf_complete(), "Below"));
  raised = perf_alerts(engine);
  ASSERT_EQ(raised.size(), 2u);
  EXPECT_EQ(raised[0]["was"], "105.0 fps median");
  EXPECT_NE(raised[0]["message"].get<std::string>().find("across 4 earlier sessions"), std::string::npos);
  EXPECT_EQ(drift_calls, 0);
  // Slow sessions stay in the history and take part in later medians. That is how 93 moved the
  // median from 110 to 105.
  EXPECT_EQ(engine.perf_history()["Below"].size(), 5u);
}

TEST_F(SentinelPerfTest, OnlyEqualComparableContextsAreCompared) {
  SentinelEngine engine;
  // A whole session carries the context "partial": recorded, never compared.
  const Json partial{{"comparison_quality", "partial"}, {"environment", "x"}};
  // The last value, 20, is far below 93.5 and would alert if these rows were compared. Four rows
  // remain because the null ids do not replace one another.
  for (double p1 : {100.0, 110.0, 120.0, 20.0}) commit(engine, perf_session(Json(nullptr), p1, partial));
  EXPECT_EQ(engine.perf_history()["Game"].size(), 4u);
  EXPECT_TRUE(perf_alerts(engine).empty());

  // Scoped workloads: one row per workload, none for the session itself.
  auto with_workloads = [&partial](const std::string& sid, const Json& workloads) {
    // The session's own 1% low is 10.0, a value no workload uses, so a row made from the session
    // itself would stand out in the check below.
    Json p = perf_session(sid, 10.0, partial, "Scoped");
    p["situational_runtime"] = Json{{"workloads", workloads}};
    return p;
  };
  for (int i = 0; i < 3; ++i)
    commit(engine,
           with_workloads(
               "w" + std::to_string(i),
               Json::array({Json{{"context", perf_scoped("A")}, {"frame", perf_frame(100.0 + 10 * i)}},
                            "not a map", Json{{"context", perf_scoped("B")}, {"frame", perf_frame(40.0)}}})));
  Json rows = engine.perf_history()["Scoped"];
  // Three sessions with two usable workloads give six rows. The text between the two maps is
  // skipped without losing the workload after it.
  ASSERT_EQ(rows.size(), 6u);
  for (const Json& r : rows) EXPECT_NE(r["fps_p1_mean"], 10.0);
  // Workload A compares with A's rows alone (B's 40 fps would lower the median).
  commit(engine, with_workloads(
                     "w3", Json::array({Json{{"context", perf_scoped("A")}, {"frame", perf_frame(93.0)}}})));
  // A's rows 100, 110 and 120 give the threshold 93.5, so 93 alerts. With B's three rows of 40 the
  // median would be 70, and 93 would pass.
  const std::vector<Json> raised = perf_alerts(engine);
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0]["was"], "110.0 fps median");

  // At most eight workloads of one session; an empty list records nothing.
  Json nine = Json::array();
  for (int i = 0; i < 9; ++i)
    nine.push_back(Json{{"context", perf_scoped("K" + std::to_string(i))}, {"frame", perf_frame(60.0)}});
  commit(engine, with_workloads("many", nine));
  commit(engine, with_workloads("none", Json::array()));
  // Eight workloads are eight new groups: the older groups A and B are dropped.
  rows = engine.perf_history()["Scoped"];
  ASSERT_EQ(rows.size(), 8u);
  // K8, the ninth workload, is missing. The empty list also did not fall back to the session's own
  // frame, which would have added a row.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(rows[i]["context"]["context_key"], "K" + std::to_string(i));

  // A scoped context needs its whole shape to be comparable.
  Json unversioned = perf_scoped("A");
  unversioned["scope_version"] = 2;
  Json no_scenario = perf_scoped("A");
  no_scenario["scenario"] = "";
  EXPECT_TRUE(comparable_context(perf_scoped("A")));
  EXPECT_TRUE(comparable_context(perf_complete()));
  EXPECT_FALSE(comparable_context(unversioned));
  EXPECT_FALSE(comparable_context(no_scenario));
  EXPECT_FALSE(comparable_context(partial));
  // The right word alone is not enough: a context has to be a map.
  EXPECT_FALSE(comparable_context(Json("complete")));
}

TEST_F(SentinelPerfTest, ARecommittedSessionReplacesItsRowAndRaisesNothing) {
  SentinelEngine engine;
  for (int i = 0; i < 3; ++i) commit(engine, perf_session("s" + std::to_string(i), 100.0 + 10 * i));
  // If the row being replaced still counted as a prior, 100, 110 and 120 would give the median 110
  // and this 10.0 would raise an alert.
  commit(engine, perf_session("s2", 10.0));
  const Json rows = engine.perf_history()["Game"];
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2]["fps_p1_mean"], 10.0);
  EXPECT_EQ(rows[2]["session_id"], "s2");
  EXPECT_TRUE(perf_alerts(engine).empty());
  // The same id in another context is a row of its own.
  commit(engine, perf_session("s2", 10.0, perf_complete("b")));
  EXPECT_EQ(engine.perf_history()["Game"].size(), 4u);
}

TEST_F(SentinelPerfTest, TrimmingKeepsTheNewestGroupsAndRowsAndARestartTheNewestRows) {
  {
    // The inner block ends the first engine before the second one loads the same file.
    SentinelEngine engine;
    // Nine contexts against a limit of eight groups: c0 goes and c1 becomes the oldest. The
    // numeric ids are all different, so nothing is replaced.
    for (int c = 0; c < 9; ++c)
      commit(engine, perf_session(Json(c), 100.0, perf_complete("c" + std::to_string(c))));
    Json rows = engine.perf_history()["Game"];
    ASSERT_EQ(rows.size(), 8u);
    EXPECT_EQ(rows[0]["context"]["config"], "c1") << "the oldest group is dropped";
    // The first context again: its group is the newest now, c1 the oldest.
    commit(engine, perf_session(Json(100), 100.0, perf_complete("c0")));
    rows = engine.perf_history()["Game"];
    ASSERT_EQ(rows.size(), 8u);
    EXPECT_EQ(rows[0]["context"]["config"], "c2");
    for (int i = 0; i < 14; ++i) commit(engine, perf_session(Json(200 + i), 100.0, perf_complete("c9")));
    rows = engine.perf_history()["Game"];
    int in_c9 = 0;
    for (const Json& r : rows) in_c9 += r["context"]["config"] == "c9";
    // Ids 200 to 213 are 14 sessions, and a group keeps 12, so 200 and 201 are dropped.
    EXPECT_EQ(in_c9, 12);
    EXPECT_EQ(rows.back()["session_id"], 213);
  }
  // After a restart a game keeps its newest 12 rows, whatever their contexts.
  SentinelEngine again;
  const Json rows = again.perf_history()["Game"];
  // Before the restart there were 19 rows, 12 of c9 and one in each of seven older groups. The
  // load limit counts rows per game, so those seven are cut.
  ASSERT_EQ(rows.size(), 12u);
  EXPECT_EQ(rows.back()["session_id"], 213);
  EXPECT_TRUE(again.status()["store_problem"].is_null());
}

TEST_F(SentinelPerfTest, TheHistoryFileFailsClosed) {
  {
    // The capture starts before the engine is built, because the warning is logged while the file
    // loads.
    testing::LogCapture logs;
    put_perf(R"({"schema": 2, "games": {}})");
    SentinelEngine engine;
    EXPECT_EQ(engine.status()["store_problem"], "sentinel_perf.json: bad_schema");
    EXPECT_EQ(perf_count_of(logs.messages(),
                            "sentinel: sentinel_perf.json schema/shape invalid \u2014 failing closed "
                            "to an empty history (file left on disk)"),
              1);
    EXPECT_TRUE(engine.perf_history().empty());
    EXPECT_EQ(testing::text_of(perf_path()), R"({"schema": 2, "games": {}})");
  }
  {
    testing::LogCapture logs;
    put_perf(R"({"schema": 1, "games": {"Kept": [{"ts": 1, "fps_p1_mean": 90, "captures": 2},
             {"ts": 2, "fps_p1_mean": 90, "captures": true}, "row"], "Gone": {}}})");
    SentinelEngine engine;
    EXPECT_EQ(engine.status()["store_problem"], "sentinel_perf.json: dropped_entries");
    // The three are the row with boolean captures, the text "row" and the game "Gone", whose value
    // is a map instead of a list.
    EXPECT_EQ(perf_count_of(logs.messages(), "sentinel: dropped 3 invalid perf row(s)/game(s)"), 1);
    EXPECT_EQ(engine.perf_history()["Kept"].size(), 1u);
    // Loading alone does not move the damaged file.
    EXPECT_FALSE(sidelined());
    commit(engine, perf_session("s", 100.0, perf_complete(), "Kept"));
    EXPECT_TRUE(sidelined()) << "the next save moves the damaged file aside first";
    EXPECT_TRUE(engine.status()["store_problem"].is_null());
    // The row that survived the load and the new session are both saved.
    EXPECT_EQ((*read_doc(perf_path()).doc)["games"]["Kept"].size(), 2u);
  }
  {
    // A file over the data folder's cap cannot be read: nothing is recorded, one warning.
    testing::LogCapture logs;
    // The padding alone is as long as the cap, so the text around it takes the file over the
    // limit.
    const std::string big =
        R"({"schema": 1, "games": {}, "pad": ")" + std::string(DATA_STORE_READ_CAP, 'x') + "\"}";
    put_perf(big);
    SentinelEngine engine;
    EXPECT_EQ(engine.status()["store_problem"], "sentinel_perf.json: io_error");
    commit(engine, perf_session("s1", 100.0));
    commit(engine, perf_session("s2", 100.0));
    EXPECT_TRUE(engine.perf_history().empty());
    EXPECT_EQ(perf_count_of(logs.messages(),
                            "sentinel: perf history unreadable \u2014 sessions are NOT being recorded"),
              1);
    // Neither commit rewrote the file that could not be read.
    EXPECT_EQ(testing::text_of(perf_path())->size(), big.size());
  }
}

TEST_F(SentinelPerfTest, StoredRowsCarryOnlyFiniteNumbers) {
  SentinelEngine engine;
  // The 1% low stays at 100, so the session is still recorded and the values that are not finite
  // reach the stored row.
  Json p = perf_session(7, 100.0, Json{{"comparison_quality", "complete"}, {"odd", std::nan("")}});
  p["frame"]["fps_avg_mean"] = INFINITY;
  commit(engine, p);
  const DocRead read = read_doc(perf_path());
  ASSERT_TRUE(read.doc);
  const Json& row = (*read.doc)["games"]["Game"][0];
  EXPECT_TRUE(row["fps_avg_mean"].is_null());
  EXPECT_EQ(row["session_id"], 7);
  EXPECT_EQ(row["captures"], 3);
  EXPECT_TRUE(row["context"].is_string()) << "a context JSON cannot carry is kept as its literal text";
}

}  // namespace
}  // namespace tavrin::protect::sentinel
