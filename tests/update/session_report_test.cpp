// Session reports: the listener's mode rule and hand-off, reports built with
// nulls for what is missing and verdicts copied verbatim, the recommendations
// in their order and texts, and the store's newest-20 list, its damaged and
// unreadable forms, marking seen and the timeline rows.
#include "update/session_report.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/log_hook.h"
#include "core/mode_manager.h"
#include "core/paths.h"
#include "core/safe_write.h"
#include "learn/learning.h"
#include "learn/situational.h"
#include "support/sim_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::update::session_report {
namespace {

namespace pf = platform;

// Collects the messages of the session_report logger for as long as the object lives. The sink
// holds a pointer to this object, so a Log has to stay where it was built until its destructor has
// put the earlier sink back.
class Log {
 public:
  Log() {
    previous_ = core::log_hook::set_sink([this](const core::log_hook::Record& r) {
      // Lines of other loggers are dropped here, not passed on to the earlier sink.
      if (r.logger == "session_report") lines_.push_back(r.message);
    });
  }
  ~Log() { core::log_hook::set_sink(std::move(previous_)); }
  // Matches a whole message, not a part of one, so a test fails as soon as the wording of the log
  // line changes.
  bool has(const std::string& text) const {
    for (const std::string& l : lines_)
      if (l == text) return true;
    return false;
  }
  std::vector<std::string> lines_;

 private:
  core::log_hook::Sink previous_;
};

// The mode and the remembered launch outlive a single test, so both are reset around each one.
// Without that, a launch sent in one test could give a report in the next a start time.
class SessionReports : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    core::mode_manager::reset_for_testing();
    reset_launch_slot_for_testing();
  }
  void TearDown() override {
    // Builders work apart from the test's own thread. They have to finish before the simulated
    // system goes away, or one could still be writing to the store while its folder is being taken
    // down.
    wait_for_builders_for_testing();
    core::mode_manager::reset_for_testing();
    SimTest::TearDown();
  }
  static std::string store() { return pf::winpath::join(core::paths::data_dir(), std::string(STORE_NAME)); }
  // Puts text in the store's place without going through the store's own code, so a test can plant
  // damaged documents as well as good ones.
  static void write_store(const std::string& text) {
    core::safe_write::write_text(store(), text, "utf-8", true);
  }
  static std::string read_store() { return testing::text_of(store()).value_or("<none>"); }
  // The names in the data folder that belong to the store.
  static std::vector<std::string> data_files() {
    std::vector<std::string> out;
    const auto listed = pf::files().list_directory(core::paths::data_dir());
    if (!listed.ok()) return out;
    // Matching by prefix also finds the copies moved aside, as their names are the store's name
    // with more added at the end.
    for (const pf::FindData& entry : listed.value)
      if (entry.name.rfind(std::string(STORE_NAME), 0) == 0) out.push_back(entry.name);
    return out;
  }
  // Clears the store together with its moved-aside copies, so a table-driven test can start every
  // case from an empty state.
  static void remove_store_files() {
    for (const std::string& name : data_files())
      (void)pf::files().delete_file(pf::winpath::join(core::paths::data_dir(), name));
  }
  static std::vector<std::string> ids() {
    std::vector<std::string> out;
    // The list needs a name of its own: looping straight over a subscript of the returned value
    // would leave the loop reading a temporary that is already gone.
    const Json listed = list_reports();
    for (const Json& row : listed["reports"]) out.push_back(row["id"]);
    return out;
  }
  // A payload with the evidence the listener would have attached.
  static Json committed(const std::string& id, Json verdicts = nullptr, Json enabled = true) {
    // By default the verdicts are null, as when the learning side gave no answer, and situation
    // recording is on. The snapshot time carries a fraction so that rounding it to whole seconds
    // would show.
    return Json{{"game", "Valorant"},
                {"session_id", id},
                {"episodes", 1},
                {"frame", Json{{"captures", 3}}},
                {EVIDENCE_KEY, Json{{"verdicts", std::move(verdicts)},
                                    {"gates", learning_gates()},
                                    {"situational_enabled", std::move(enabled)},
                                    {"snapshot_at", 1700000000.5}}}};
  }
};

// One program and the memory are correlated, the other program is not, which makes two correlated
// findings in all. The window counts agree with the samples: 12 + 29 and 10 + 31 both give 41.
// Some rates have more digits than the advice texts print, so a test can tell a stored value from
// a rounded one.
Json verdicts_fixture() {
  return Json{
      {"game", "valorant"},
      {"samples", 41},
      {"degraded", 9},
      {"sessions", 5},
      {"enough", true},
      {"hogs", Json::array({Json{{"name", "Discord.exe"},
                                 {"n_present", 12},
                                 {"n_absent", 29},
                                 {"sessions_present", 4},
                                 {"present_degraded_rate", 0.41666666},
                                 {"absent_degraded_rate", 0.103},
                                 {"lift_ci_low", 0.2345678912},
                                 {"verdict", "correlated"}},
                            Json{{"name", "Steam.exe"}, {"verdict", "no_link"}, {"lift_ci_low", 0.01}}})},
      {"memory", Json{{"n_high", 10},
                      {"n_low", 31},
                      {"high_degraded_rate", 0.5},
                      {"low_degraded_rate", 0.129},
                      {"lift_ci_low", 0.25},
                      {"verdict", "correlated"}}}};
}

// Goes through the listener, first with events that must leave nothing behind and then with one
// that must make a report. The mode at the time of the commit decides, not the mode at launch.
TEST_F(SessionReports, OnlyACommitInTheCompetitiveModeMakesAReport) {
  const Json payload = Json{{"game", "Valorant"}, {"session_id", "s1"}, {"episodes", 2}};
  // This is the only launch event in the test. It comes before the competitive mode is set and is
  // still remembered at the last commit, which takes its start time from it.
  handle_game_event("launch", "Valorant");
  ASSERT_TRUE(core::mode_manager::set_mode("competitive").ok);
  handle_game_event("tick", payload);
  handle_game_event("session_committed", "not an object");
  ASSERT_TRUE(core::mode_manager::set_mode("active").ok);
  handle_game_event("session_committed", payload);  // began competitive, ends active
  ASSERT_TRUE(core::mode_manager::set_mode("sentinel").ok);
  handle_game_event("session_committed", payload);
  // Waiting comes before the checks for absence; otherwise a report that was wrongly started could
  // arrive just after them and go unnoticed.
  wait_for_builders_for_testing();
  EXPECT_TRUE(ids().empty());
  // Not even an empty store file may be created by ignored events.
  EXPECT_FALSE(pf::files().get_file_attributes(store()).ok());

  ASSERT_TRUE(core::mode_manager::set_mode("competitive").ok);
  // Takes the learning engine away so that asking for verdicts gets nothing. It is put back only
  // after the builders are done, and before the first assertion that could leave the test early,
  // so later tests find it in place.
  learn::learning::LearningEngine* engine = learn::learning::LEARNING.exchange(nullptr);  // no answer
  handle_game_event("session_committed", payload);
  wait_for_builders_for_testing();
  learn::learning::LEARNING.store(engine);
  const auto [report, problem] = get_report("s1");
  ASSERT_TRUE(report.is_object());
  // An empty problem means the store itself was read without trouble.
  EXPECT_EQ(problem, "");
  std::vector<std::string> keys;
  for (const auto& [k, v] : report.items()) keys.push_back(k);
  // Comparing vectors checks the order of the keys as well as their names, so a new field has to
  // be added here at its exact place.
  EXPECT_EQ(keys, (std::vector<std::string>{"id",
                                            "game",
                                            "episodes",
                                            "started_at",
                                            "ended_at",
                                            "created_at",
                                            "seen",
                                            "mode",
                                            "auto_mutations_allowed",
                                            "frame",
                                            "hogs",
                                            "memory",
                                            "samples",
                                            "degraded",
                                            "sessions",
                                            "enough",
                                            "evidence_snapshot_at",
                                            "evidence_scope",
                                            "context",
                                            "situational_runtime",
                                            "recovery_status",
                                            "gates",
                                            "situational_enabled",
                                            "actions",
                                            "recommendations"}));
  // Nothing invented: what the payload lacks is null, verdict fields included.
  for (const char* key :
       {"mode", "auto_mutations_allowed", "frame", "hogs", "memory", "samples", "degraded", "sessions",
        "enough", "context", "situational_runtime", "recovery_status", "actions"})
    EXPECT_TRUE(report[key].is_null()) << key;
  EXPECT_EQ(report["episodes"], 2);
  EXPECT_TRUE(report["started_at"].is_number());  // the launch event's time
  EXPECT_TRUE(report["ended_at"].is_number());
  EXPECT_EQ(report["seen"], false);
  EXPECT_EQ(report["evidence_scope"], "cumulative_at_snapshot");
  EXPECT_EQ(report["gates"], learning_gates());
  // The evidence block is input for the build only. Its contents show up under the report's own
  // keys, such as gates and evidence_snapshot_at.
  EXPECT_FALSE(report.contains(EVIDENCE_KEY));
  // The frame-capture advice only: no memory or program advice without verdicts.
  ASSERT_EQ(report["recommendations"].size(), 1u);
  EXPECT_EQ(report["recommendations"][0]["id"], "frame_capture");
  EXPECT_EQ(
      report["recommendations"][0]["text"],
      "No real frame data was captured this session (needs admin + a PresentMon-supported title) — reports "
      "get sharper with it.");
}

// Calls the builder directly with evidence already in the payload, so neither the listener nor the
// learning engine has a part in the result.
TEST_F(SessionReports, VerdictsAndCountersAreStoredExactlyAsAnswered) {
  const Json verdicts = verdicts_fixture();
  const Json report = build_and_store(committed("s1", verdicts), nullptr);
  ASSERT_TRUE(report.is_object());
  // Reads the report back from the store, so the comparisons below also cover the trip through
  // JSON text.
  const Json stored = get_report("s1").first;
  for (const char* key : {"hogs", "memory", "samples", "degraded", "sessions", "enough"})
    EXPECT_EQ(stored[key], verdicts[key]) << key;
  // Exact equality is meant here: the stored rate keeps all its digits, while the advice text made
  // from the same rate says 41.7%.
  EXPECT_EQ(stored["hogs"][0]["present_degraded_rate"].get<double>(), 0.41666666);
  EXPECT_TRUE(stored["started_at"].is_null());  // no launch remembered
  EXPECT_EQ(stored["evidence_snapshot_at"], 1700000000.5);
  EXPECT_EQ(stored["situational_enabled"], true);
  // Discord.exe and the memory verdict make two; Steam.exe has the verdict no_link and is not
  // counted.
  EXPECT_EQ(list_reports()["reports"][0]["correlated_count"], 2);
}

// The payload sets off every kind of advice at once: the suspend list is empty, so Discord.exe is
// not on it, admin steps were refused, there is no frame block, and the last argument says
// situation recording is off.
TEST_F(SessionReports, RecommendationsComeInTheirOrderWithTheMeasuredNumbers) {
  Json payload =
      Json{{"game", "Valorant"},
           {"session_id", "s1"},
           {"suspend_list", Json::array()},
           {"actions", Json{{"needs_admin_steps", Json::array({"mmcss", "timer_resolution_global", ""})}}}};
  const Json recs = derive_recommendations(payload, verdicts_fixture(), false);
  std::vector<std::string> ids;
  for (const Json& r : recs) ids.push_back(r["id"]);
  // Steam.exe is in the verdicts too, but no_link earns no advice, so there is just one close
  // entry.
  EXPECT_EQ(ids, (std::vector<std::string>{"memory", "close:Discord.exe", "admin", "frame_capture",
                                           "situational"}));
  // Rates are printed as percentages with one decimal: 0.5 becomes 50.0% and 0.129 becomes 12.9%.
  EXPECT_EQ(
      recs[0]["text"],
      "High RAM co-occurred with degraded frames (rate 50.0% vs 12.9%, 10 high/31 low windows). More RAM or "
      "closing heavy apps is yours to decide.");
  EXPECT_EQ(
      recs[0]["basis"],
      "measured: 50.0% of 10 high-RAM windows degraded vs 12.9% of 31 low-RAM windows · lift CI low 0.25");
  EXPECT_EQ(
      recs[1]["text"],
      "Discord.exe correlated with degraded frames (41.7% vs 10.3% across 4 sessions) but it isn't on the "
      "safe auto-pause list — closing it before ranked play is your call. Correlation, not proof.");
  // The rates are rounded for reading, 0.41666666 to 41.7%, but the lower bound of the lift is
  // printed with all its digits. The window counts come from n_present and n_absent.
  EXPECT_EQ(
      recs[1]["basis"],
      "measured: degraded 41.7% of 12 windows with it present vs 10.3% of 29 without · 4 sessions · lift CI "
      "low 0.2345678912");
  // Step ids are turned into words for the user. The empty id in the payload is skipped, so it
  // leaves no stray comma behind.
  EXPECT_EQ(
      recs[2]["text"],
      "Run Tavrin as administrator: the MMCSS gaming profile, the system-wide timer resolution were refused "
      "this session.");
  EXPECT_EQ(recs[2]["basis"],
            "refused without admin this session: the MMCSS gaming profile, the system-wide timer resolution");
  EXPECT_EQ(recs[4]["text"], "Situation recording is off — enable it in this panel to build evidence.");

  payload["actions"]["needs_admin_steps"] = Json::array({"mmcss"});
  // An empty frame object is enough to hold back the frame-capture advice; what counts is that the
  // block is there, not how many captures it names.
  payload["frame"] = Json::object();
  // With null verdicts and recording on, only the admin advice is left. One refused step takes
  // "was" where two took "were", and comparing the whole array also fixes which keys an entry has.
  EXPECT_EQ(derive_recommendations(payload, nullptr, true),
            Json::array({Json{
                {"id", "admin"},
                {"text", "Run Tavrin as administrator: the MMCSS gaming profile was refused this session."},
                {"basis", "refused without admin this session: the MMCSS gaming profile"}}}));
}

TEST_F(SessionReports, ACorrelatedProgramNamesWhyTheSystemLeftItAlone) {
  struct Case {
    const char* name;
    Json suspend_list;
    const char* why;  // nullptr: no recommendation
  };
  // The first name matches the list despite its spaces and capitals, so no advice is given. The
  // second is on the list as well, but the safety gate outranks the list. The last two differ in
  // that a list without the program and a missing list are explained in different words.
  const std::vector<Case> cases = {
      {"Discord.exe", Json::array({"  discord.EXE "}), nullptr},
      {"csrss.exe", Json::array({"csrss.exe"}), "the safety gate protects it"},
      {"Discord.exe", Json::array({"steam.exe"}), "it isn't on the safe auto-pause list"},
      {"Discord.exe", nullptr, "this session's report has no record of your auto-pause list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.suspend_list.dump());
    Json verdicts = verdicts_fixture();
    // Memory advice is silenced here, and the empty frame block and the true argument below
    // silence two more kinds, so whatever remains is about the program.
    verdicts["memory"]["verdict"] = "learning";
    verdicts["hogs"][0]["name"] = c.name;
    Json payload = Json{{"frame", Json::object()}};
    // A null list leaves the key out of the payload altogether, which is how a session without a
    // record of the list looks.
    if (!c.suspend_list.is_null()) payload["suspend_list"] = c.suspend_list;
    const Json recs = derive_recommendations(payload, verdicts, true);
    if (c.why == nullptr) {
      EXPECT_TRUE(recs.empty()) << recs.dump();
      continue;
    }
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0]["id"], std::string("close:") + c.name);
    // The words around the reason are part of the search, so the reason has to match in full and
    // not just as the start of a longer one.
    EXPECT_NE(recs[0]["text"].get<std::string>().find(std::string(" but ") + c.why + " — "),
              std::string::npos)
        << recs[0]["text"];
  }
}

TEST_F(SessionReports, TheStoreKeepsTheNewestTwentyAndOneReportPerSession) {
  // One build more than the store holds, so s1 must be the one to fall out.
  for (int i = 1; i <= 21; ++i) ASSERT_TRUE(build_and_store(committed("s" + std::to_string(i))).is_object());
  std::vector<std::string> want;
  for (int i = 21; i >= 2; --i) want.push_back("s" + std::to_string(i));
  EXPECT_EQ(ids(), want);
  // A second report for a session already in the middle of the list takes the place of the old one
  // and moves to the front, so the list stays at 20 rows.
  Json again = committed("s5");
  again["episodes"] = 9;
  ASSERT_TRUE(build_and_store(again).is_object());
  const Json listed = list_reports();
  EXPECT_EQ(listed["reports"].size(), 20u);
  EXPECT_EQ(listed["reports"][0]["id"], "s5");
  EXPECT_EQ(listed["reports"][0]["episodes"], 9);
  EXPECT_EQ(listed["reports"][0]["captures"], 3);
  EXPECT_EQ(listed["unseen"], 20);
  EXPECT_TRUE(listed["store_problem"].is_null());
  int fives = 0;
  for (const Json& row : listed["reports"]) fives += row["id"] == "s5" ? 1 : 0;
  EXPECT_EQ(fives, 1);
  const Json doc = Json::parse(read_store());
  EXPECT_EQ(doc["schema"], 1);
  // The file is written indented by two spaces with the schema first. The test on marking seen
  // relies on this to notice a rewrite.
  EXPECT_EQ(read_store().rfind("{\n  \"schema\": 1,\n  \"reports\": [", 0), 0u);

  // A value strict JSON cannot hold costs only that report.
  Log log;
  Json bad = committed("nan");
  bad["context"] = std::nan("");
  EXPECT_TRUE(build_and_store(bad).is_null());
  // The refused report changed nothing: the newest entry is still the one from before.
  EXPECT_EQ(ids().front(), "s5");
}

// Damage is handled in two steps: reading names the problem and leaves the file alone, and only
// the next build moves the old file aside and writes a new one.
TEST_F(SessionReports, ADamagedStoreListsEmptyAndIsMovedAsideByTheNextBuild) {
  struct Case {
    const char* text;
    const char* problem;
    std::size_t rows;
  };
  // NaN is not strict JSON, so it spoils the whole document, and true does not pass for schema 1.
  // In the last case the document is sound but three of its four entries have no usable id, so
  // only "a" survives.
  const std::vector<Case> cases = {
      {"{not json", "bad_json", 0},
      {R"({"schema": 1, "reports": [{"id": NaN}]})", "bad_json", 0},
      {R"({"schema": 2, "reports": []})", "bad_schema", 0},
      {R"({"schema": true, "reports": []})", "bad_schema", 0},
      {R"([1, 2])", "bad_schema", 0},
      {R"({"schema": 1, "reports": [{"id": "a"}, {"id": ""}, 7, {"game": "x"}]})", "dropped_entries", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Without this, a copy moved aside in an earlier case could be taken for the one this case
    // makes.
    remove_store_files();
    write_store(c.text);
    const Json listed = list_reports();
    EXPECT_EQ(listed["store_problem"], c.problem);
    EXPECT_EQ(listed["reports"].size(), c.rows);
    EXPECT_EQ(timeline_rows()["store_problem"], c.problem);
    EXPECT_EQ(read_store(), c.text);  // reading never changes the file
    // A lookup that finds nothing passes on the store's problem, so the caller can tell that the
    // list it searched was not whole.
    EXPECT_EQ(get_report("missing"), (std::pair<Json, std::string>{nullptr, c.problem}));

    ASSERT_TRUE(build_and_store(committed("new")).is_object());
    std::string aside;
    // The middle part of the name is not fixed, so only its beginning and its .bak ending are
    // checked.
    for (const std::string& name : data_files())
      if (name.rfind("session_reports.json.corrupt.", 0) == 0) aside = name;
    ASSERT_FALSE(aside.empty());
    EXPECT_EQ(aside.substr(aside.size() - 4), ".bak");
    // The copy holds the damaged text unchanged, so nothing of the old store is lost.
    EXPECT_EQ(testing::text_of(pf::winpath::join(core::paths::data_dir(), aside)).value_or(""), c.text);
    const Json after = list_reports();
    EXPECT_TRUE(after["store_problem"].is_null());
    EXPECT_EQ(after["reports"][0]["id"], "new");
    // Entries that survived the damage are carried over into the new file: the dropped_entries
    // case ends with 1 + 1 rows, the others with 0 + 1.
    EXPECT_EQ(after["reports"].size(), c.rows + 1);
  }
}

// Unreadable is treated differently from damaged: the contents are unknown and may be sound, so
// the store is neither replaced nor moved aside.
TEST_F(SessionReports, AnUnreadableStoreIsNeverWrittenOver) {
  // A folder where the file belongs: it exists but cannot be read.
  testing::mkdirs(store());
  Log log;
  EXPECT_TRUE(build_and_store(committed("s1")).is_null());
  EXPECT_TRUE(
      log.has("session_report: store unreadable — dropping this session's report rather than risk "
              "rewriting a healthy store"));
  EXPECT_EQ(mark_seen("all"), (Json{{"ok", false}, {"reason", "store_unreadable"}}));
  EXPECT_EQ(mark_seen("s1"), (Json{{"ok", false}, {"reason", "store_unreadable"}}));
  EXPECT_EQ(list_reports()["store_problem"], "io_error");
  EXPECT_EQ(get_report("s1"), (std::pair<Json, std::string>{nullptr, "io_error"}));
  EXPECT_TRUE(testing::exists(store()));
  // A moved-aside copy would show up in this list as a second name.
  EXPECT_EQ(data_files(), std::vector<std::string>{std::string(STORE_NAME)});
}

TEST_F(SessionReports, MarkingSeenCountsChangesAndWritesOnlyWhenSomethingChanged) {
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(build_and_store(committed(id)).is_object());
  EXPECT_EQ(mark_seen("b"), (Json{{"ok", true}, {"changed", 1}}));
  // Marking a report that is already seen succeeds with a count of 0; it is not an error.
  EXPECT_EQ(mark_seen("b"), (Json{{"ok", true}, {"changed", 0}}));
  EXPECT_EQ(mark_seen("zz"), (Json{{"ok", false}, {"reason", "not_found"}}));
  // An empty string, a number and null are refused as ids, apart from a well-formed id that no
  // report has, which gives not_found.
  for (const Json& bad : {Json(""), Json(3), Json()})
    EXPECT_EQ(mark_seen(bad), (Json{{"ok", false}, {"reason", "bad_id"}}));
  EXPECT_EQ(list_reports()["unseen"], 2);
  // Three reports are stored but b was marked before, so the count is 2: it tells what changed,
  // not what matched.
  EXPECT_EQ(mark_seen("all"), (Json{{"ok", true}, {"changed", 2}}));
  EXPECT_EQ(list_reports()["unseen"], 0);

  // Every report seen: nothing changes and the file (kept compact here) is not rewritten.
  const std::string compact = R"({"schema": 1, "reports": [{"id": "a", "seen": true}]})";
  write_store(compact);
  EXPECT_EQ(mark_seen("all"), (Json{{"ok", true}, {"changed", 0}}));
  // The store's own writer indents its output, so any rewrite would have changed this one-line
  // text.
  EXPECT_EQ(read_store(), compact);
  // Only exactly true counts as seen.
  write_store(R"({"schema": 1, "reports": [{"id": "a", "seen": 1}]})");
  EXPECT_EQ(list_reports()["unseen"], 1);
  EXPECT_EQ(mark_seen("a"), (Json{{"ok", true}, {"changed", 1}}));
}

TEST_F(SessionReports, TimelineRowsCopyTheStoredActions) {
  Json payload = committed("s1");
  payload["mode"] = "competitive";
  // The 4 among the names and the "x" in place of a count are there to show what a row does with
  // values of the wrong type.
  payload["actions"] = Json{{"suspended", Json::array({"Discord.exe", 4})},
                            {"situational_applied", 2},
                            {"probalance_lowered", "x"},
                            {"needs_admin_steps", Json::array({"mmcss"})}};
  ASSERT_TRUE(build_and_store(payload).is_object());
  ASSERT_TRUE(build_and_store(committed("s2")).is_object());
  const Json timeline = timeline_rows(20);
  ASSERT_EQ(timeline["rows"].size(), 2u);
  const Json& bare = timeline["rows"][0];
  EXPECT_EQ(bare["id"], "s2");
  // What is missing shows in two ways: lists of names become empty arrays that a caller can loop
  // over, while counts become null, so that unknown is not mistaken for zero.
  EXPECT_EQ(bare["suspended"], Json::array());
  EXPECT_EQ(bare["needs_admin_steps"], Json::array());
  EXPECT_TRUE(bare["situational_applied"].is_null());
  EXPECT_TRUE(bare["probalance_lowered"].is_null());
  const Json& row = timeline["rows"][1];
  EXPECT_EQ(row["mode"], "competitive");
  // The number among the names is left out and the rest of the list is kept.
  EXPECT_EQ(row["suspended"], Json::array({"Discord.exe"}));
  EXPECT_EQ(row["situational_applied"], 2);
  EXPECT_TRUE(row["probalance_lowered"].is_null());
  EXPECT_EQ(row["needs_admin_steps"], Json::array({"mmcss"}));
  EXPECT_EQ(row["seen"], false);
  // This report was built with null verdicts, and the correlated count is then 0, not null.
  EXPECT_EQ(row["correlated_count"], 0);
  EXPECT_EQ(timeline_rows(1)["rows"].size(), 1u);
  // A negative limit behaves like zero and gives an empty array, never the full list.
  EXPECT_EQ(timeline_rows(-5)["rows"], Json::array());
  EXPECT_EQ(timeline_rows(0)["rows"], Json::array());
  // Pins the four thresholds. Each report carries a copy of them, so a change to one also changes
  // what new reports say.
  EXPECT_EQ(learning_gates(),
            (Json{{"min_samples", 20}, {"min_hog_obs", 8}, {"min_hog_sessions", 3}, {"lift_margin", 0.2}}));
}

TEST_F(SessionReports, APayloadWithoutSessionOrGameIsNotReportedOn) {
  Log log;
  // No session id, an empty game, a session id that is not a string, and a payload that is no
  // object at all: each is turned away before the store is touched.
  for (const Json& payload : {Json{{"game", "G"}}, Json{{"game", ""}, {"session_id", "s"}},
                              Json{{"game", "G"}, {"session_id", 5}}, Json::array()})
    EXPECT_TRUE(build_and_store(payload).is_null()) << payload.dump();
  EXPECT_TRUE(log.has("session_report: payload lacks session_id/game — nothing to report on"));
  EXPECT_FALSE(pf::files().get_file_attributes(store()).ok());
}

}  // namespace
}  // namespace tavrin::update::session_report
