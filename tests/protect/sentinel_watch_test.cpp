// The sentinel's watcher and alert feed against a simulated PC: the cadence
// and its CPU-budget backoff, the drift check's texts and deduplication, the
// feed's load, acknowledgement and annotation, the callbacks, and the
// watcher's start, stop and self-stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/capacity.h"
#include "core/changegate.h"
#include "core/log_capture.h"
#include "core/mode_manager.h"
#include "core/paths.h"
#include "core/recovery_store.h"
#include "core/safe_write.h"
#include "protect/sentinel.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/sim/registry_control.h"
#include "tavrin/platform/sim/system_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::protect::sentinel {
namespace {

namespace pf = tavrin::platform;
namespace preg = tavrin::platform::reg;
namespace psim = tavrin::platform::sim;
namespace cg = tavrin::core::changegate;
namespace mm = tavrin::core::mode_manager;
namespace wp = tavrin::platform::winpath;

// Lives at namespace scope because service_switch captures nothing and has no other place to read
// from. It is atomic so that a watcher thread may ask while a test changes it, and SetUp sets it
// back to true because one test leaves it off.
std::atomic<bool> g_service_on{true};
bool not_closing() { return false; }
bool service_switch() { return g_service_on.load(); }

// Counts the lines that contain the text, not its occurrences, so a line holding it twice adds
// one. A substring match lets callers leave out whatever surrounds the text in the log line.
int count_of(const std::vector<std::string>& lines, const std::string& text) {
  int n = 0;
  for (const auto& l : lines)
    if (l.find(text) != std::string::npos) ++n;
  return n;
}

// Builds one scan row. The label is derived from the id ("tdr" gives "tdr label"), and the
// expected messages below depend on that. Passing null for reg_type and read_state makes a row
// without registry type information.
Json row(const std::string& id, const Json& current, const std::string& state = "stock",
         bool sensitive = false, const Json& reg_type = 4, const Json& read_state = "value") {
  return Json{{"id", id},      {"state", state},         {"current", current},   {"label", id + " label"},
              {"cat", "Test"}, {"sensitive", sensitive}, {"reg_type", reg_type}, {"read_state", read_state}};
}

// Every test starts from the same process-wide state: registered answers, mode and capacity
// profile are set afresh on top of the simulated PC. They belong to the process rather than to the
// fixture object, so TearDown has to undo them too.
class SentinelWatchTest : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    g_service_on = true;
    cg::register_answer(cg::Answer::is_closing, &not_closing);
    cg::register_answer(cg::Answer::service_active, &service_switch);
    mm::register_answer();
    mm::reset_for_testing();
    core::capacity::forget_profile_for_testing();
  }
  // Undoes SetUp in reverse, the base fixture last. The answers are replaced by nullptr so that no
  // later test is answered by this file's functions.
  void TearDown() override {
    mm::reset_for_testing();
    for (auto which :
         {cg::Answer::is_closing, cg::Answer::service_active, cg::Answer::auto_mutations_allowed})
      cg::register_answer(which, nullptr);
    core::capacity::forget_profile_for_testing();
    SimTest::TearDown();
  }
  // The scan copies the caller's vector at the time of each call, so a test changes what the
  // engine sees by assigning to its rows. The pointer is kept inside the engine's options, so the
  // vector must be declared before the engine and outlive it.
  EngineOptions scan_of(std::vector<Json>* rows) {
    EngineOptions o;
    o.scan = [rows] { return *rows; };
    return o;
  }
  // The size is set first and the capacity profile forgotten afterwards, so the next question
  // about capacity is answered from the new size and not from a remembered one.
  void machine(std::uint32_t cores) {
    psim::set_machine_size(sim().root(), cores, 16ull * 1000 * 1000 * 1000);
    core::capacity::forget_profile_for_testing();
  }
  // Writes the feed's text as given, malformed content included. Callers do this before they
  // construct an engine, since loading is part of what they test.
  static void put_feed(const std::string& text) {
    core::safe_write::write_text(alerts_path(), text, "utf-8", true);
  }
};

TEST_F(SentinelWatchTest, TheCadenceFollowsTheCapacityTier) {
  // Fewer cores mean a longer wait between checks: one core gives 420 s, eight give 120 s. The
  // machine's other size figure stays fixed, so the core count alone decides.
  struct Case {
    std::uint32_t cores;
    int interval;
  } cases[] = {{1, 420}, {2, 300}, {4, 180}, {8, 120}};
  for (const Case& c : cases) {
    machine(c.cores);
    EXPECT_EQ(SENTINEL_INTERVAL_S(), c.interval) << c.cores;
  }
}

TEST_F(SentinelWatchTest, ExpensivePassesBackOffAndCheapOnesComeBack) {
  // Four cores fix the base interval at 180 s, from which the whole sequence below is derived.
  machine(4);  // 180 s
  testing::LogCapture logs;
  std::vector<Json> rows;
  SentinelEngine engine(scan_of(&rows));
  std::vector<int> seen;
  for (int i = 0; i < 3; ++i) {
    // Both arguments are in seconds, CPU time first and wall time second: 0.150 is reported as 150
    // ms, above the 100 ms budget.
    engine.record_pass(0.150, 0.2);
    seen.push_back(engine.status()["interval_s"].get<int>());
  }
  EXPECT_TRUE(engine.status()["backoff_active"].get<bool>());
  for (int i = 0; i < 3; ++i) {
    engine.record_pass(0.001, 0.01);
    seen.push_back(engine.status()["interval_s"].get<int>());
  }
  // Each pass over budget doubles the interval and each one under it halves it, within limits: 180
  // becomes 360, 720, then 900 instead of 1440. On the way back 900 becomes 450, 225, then 180
  // instead of 112.5, because the base is the floor.
  EXPECT_EQ(seen, (std::vector<int>{360, 720, 900, 450, 225, 180}));
  EXPECT_FALSE(engine.status()["backoff_active"].get<bool>());
  const auto messages = logs.messages();
  EXPECT_EQ(count_of(messages,
                     "sentinel: a check cost 150 ms CPU (200 ms wall; budget 100 ms) \u2014 backing off "
                     "to every 360s"),
            1);
  // Three passes were over budget, yet the message appears once: it marks the start of the
  // backoff, not each further step.
  EXPECT_EQ(count_of(messages, "backing off"), 1);
  EXPECT_EQ(count_of(messages, "sentinel: checks back under budget \u2014 cadence restored to every 180s"),
            1);
  // With these, 26 passes have been recorded, so the size check below proves that the history is
  // trimmed. Entry 0 is one of these 2 ms passes, at the restored interval.
  for (int i = 0; i < 20; ++i) engine.record_pass(0.002, 0.01);
  const Json status = engine.status();
  EXPECT_EQ(status["cpu_hist"].size(), CPU_HIST_KEPT);
  EXPECT_EQ(status["cpu_hist"][0], (Json{{"cpu_ms", 2.0}, {"interval_s", 180}}));
  EXPECT_EQ(status["tick_budget_ms"], 100.0);
  EXPECT_EQ(status["base_interval_s"], 180);
}

TEST_F(SentinelWatchTest, DriftAlertsSayWhatChanged) {
  // Both values have the same interface count and differ in the detail key, {a} against {b}. Their
  // summaries therefore read alike, which is the case that needs its own wording in the alert.
  const Json tcp_before = Json{{"interfaces_tuned", 1}, {"detail", Json{{"{a}", Json::array({1, 1})}}}};
  const Json tcp_after = Json{{"interfaces_tuned", 1}, {"detail", Json{{"{b}", Json::array({1, 1})}}}};
  std::vector<Json> rows = {row("tdr", 2), row("fresh", nullptr),
                            row("tcp_interface_latency", tcp_before, "optimized", false, nullptr, nullptr),
                            row("vbs", 1, "stock", true)};
  SentinelEngine engine(scan_of(&rows));
  // The baseline must be captured while the rows still hold their old values, since the later
  // check compares against it.
  ASSERT_TRUE(engine.capture_baseline(REASON_ENTERED)["ok"].get<bool>());
  std::vector<Json> delivered;
  ASSERT_TRUE(engine.on_drift("restorer", [&](const Json& a) { delivered.push_back(a); }));
  rows = {row("tdr", 8, "modified"), row("fresh", 1, "modified"),
          row("tcp_interface_latency", tcp_after, "optimized", false, nullptr, nullptr),
          row("vbs", 0, "modified", true)};
  engine.check_drift(rows);
  // Alerts are raised in row order and listed in reverse, so index 3 is tdr, the first row, and
  // index 0 is vbs, the last.
  const Json alerts = engine.alerts();  // newest first
  ASSERT_EQ(alerts.size(), 4u);
  const std::string restore_tail =
      "Tavrin didn't change it; if auto-restore is on it will be put back to your baseline and the result "
      "noted here.";
  EXPECT_EQ(alerts[3]["message"],
            "tdr label changed since your baseline: was 2 (stock), now 8 (modified). " + restore_tail);
  EXPECT_EQ(alerts[3]["kind"], "drift");
  EXPECT_EQ(alerts[3]["cat"], "Test");
  // A null current value is worded as "not set" rather than printed as null.
  EXPECT_EQ(alerts[2]["was"], "not set (stock)");
  EXPECT_EQ(
      alerts[1]["message"],
      "tcp_interface_latency label changed since your baseline: a detail below the summary changed while the "
      "summary stayed 1 interface(s) tuned (optimized). " +
          restore_tail);
  EXPECT_EQ(alerts[0]["kind"], "drift_sensitive");
  EXPECT_EQ(
      alerts[0]["message"],
      "vbs label changed since your baseline: was 1 (stock), now 0 (modified). Tavrin didn't change it, and "
      "security-sensitive settings are never auto-written. Review and re-apply if you want it back.");
  // The callback hears the three plain drifts, with the raw value, and never the sensitive one.
  ASSERT_EQ(delivered.size(), 3u);
  EXPECT_EQ(delivered[0]["setting_id"], "tdr");
  EXPECT_EQ(delivered[0]["now_raw"], 8);
  EXPECT_EQ(delivered[1]["now_raw"], 1);
  EXPECT_EQ(engine.status()["drift_count"], 4);
  EXPECT_EQ(engine.status()["unacked"], 4);

  // With the service switch off the tail says nothing is put back.
  g_service_on = false;
  // The value must be a new one: 8 has already been alerted and would stay quiet. The text still
  // says "was 2" because an alert does not move the baseline.
  rows[0] = row("tdr", 9, "modified");
  engine.check_drift(rows);
  EXPECT_EQ(
      engine.alerts()[0]["message"],
      "tdr label changed since your baseline: was 2 (stock), now 9 (modified). Tavrin didn't change it; "
      "automatic changes are paused right now, so it is only reported and nothing is put back.");
}

TEST_F(SentinelWatchTest, ASchemaOneBaselineComparesTypesOnlyWhereItKnowsThem) {
  // The stored entry has a state, a value and a label but neither reg_type nor read_state, as a
  // schema 1 baseline does. It is written before the engine exists, so the engine finds it as its
  // own baseline.
  core::recovery_store::atomic_protected_json(
      baseline_path(true),
      Json{{"schema", 1},
           {"captured_at", 1.0},
           {"reason", REASON_ENTERED},
           {"settings", Json{{"tdr", Json{{"state", "stock"}, {"current", 2}, {"label", "T"}}}}}});
  std::vector<Json> rows = {row("tdr", 2)};
  SentinelEngine engine(scan_of(&rows));
  engine.check_drift(rows);
  // The row carries a type that the baseline lacks. That difference alone must not count as drift
  // while the value is still 2.
  EXPECT_EQ(engine.alerts(), Json::array());
  // The token depends on the baseline entry as well as on the row. Against the entry without a
  // type it begins with "typed:"; against one with the same type and read state it is just the
  // value's literal.
  EXPECT_EQ(drift_token(row("tdr", 2), engine.baseline_entry("tdr")).rfind("typed:", 0), 0u);
  EXPECT_EQ(drift_token(row("tdr", 2), baseline_entry_of(row("tdr", 3))), literal(Json(2)));
}

TEST_F(SentinelWatchTest, OneDriftedValueAlertsOnceUntilItsMemoryGoes) {
  std::vector<Json> rows = {row("tdr", 2)};
  SentinelEngine engine(scan_of(&rows));
  ASSERT_TRUE(engine.capture_baseline(REASON_ENTERED)["ok"].get<bool>());
  int delivered = 0, refreshed = 0;
  engine.on_drift("count", [&](const Json&) { ++delivered; });
  engine.on_drift("count", [&](const Json&) { delivered += 100; });  // the same name: added once
  engine.on_rebaseline("reset", [&] { ++refreshed; });
  // 8 alerts, 2 matches the baseline, 9 alerts, and the later 8s are already remembered. Returning
  // to the baseline value in between does not clear that memory.
  for (int v : {8, 2, 9, 8, 2, 8}) {  // back and forth
    rows = {row("tdr", v, v == 2 ? "stock" : "modified")};
    engine.check_drift(rows);
  }
  EXPECT_EQ(engine.alerts().size(), 2u);  // 8 and 9, once each
  EXPECT_EQ(delivered, 2);
  // Forgetting the pair raises and delivers it anew.
  const Json forgot = engine.forget_dedup("tdr", literal(Json(8)));
  EXPECT_EQ(forgot, (Json{{"ok", true}, {"removed", true}, {"voided", 1}}));
  EXPECT_EQ(engine.forget_dedup(Json(1), "x")["reason"], "bad_key");
  engine.check_drift(rows);
  EXPECT_EQ(engine.alerts().size(), 3u);
  EXPECT_EQ(delivered, 3);
  // A refused refresh calls no callback; a refresh empties the memory.
  std::vector<Json> saved = rows;
  // The one row is unreadable, so the scan offers nothing usable as a reference and the old
  // baseline has to stay.
  rows = {row("tdr", nullptr, "unknown", false, nullptr, "unreadable")};
  EXPECT_EQ(engine.rebaseline()["reason"], "empty_scan");
  EXPECT_EQ(refreshed, 0);
  rows = saved;
  const Json r = engine.rebaseline();
  EXPECT_EQ(r["message"], "Baseline refreshed \u2014 the current state is the new reference.");
  EXPECT_EQ(refreshed, 1);
  // The alerts themselves survive the refresh; what they lose is the dedup pair that tied them to
  // the old baseline.
  for (const Json& a : engine.alerts()) EXPECT_TRUE(a["dedup"].is_null());
  // 9 was alerted before the refresh, so a fourth alert proves that the memory was really emptied.
  rows = {row("tdr", 9, "modified")};
  engine.check_drift(rows);
  EXPECT_EQ(engine.alerts().size(), 4u);  // 9 against the new reference of 8
}

TEST_F(SentinelWatchTest, TheFeedKeepsItsRowsAcrossARestart) {
  // The stored feed mixes good and bad entries: one valid seen pair and one malformed, then a
  // complete alert 7 and an alert 3 without "acked". The latter is the row that gets dropped.
  put_feed(R"({"schema": 1, "seen": [["tdr", "8"], ["bad"]], "alerts": [)"
           R"({"id": 7, "ts": 1.0, "kind": "drift", "message": "m", "acked": false, "dedup": ["hags", "3"]},)"
           R"({"id": 3, "ts": 1.0, "kind": "drift", "message": "m"}]})");
  std::vector<Json> rows = {row("tdr", 2), row("hags", 2)};
  {
    // The capture must come before the engine, because the feed is loaded, and its complaint
    // logged, during construction.
    testing::LogCapture logs;
    SentinelEngine engine(scan_of(&rows));
    EXPECT_EQ(count_of(logs.messages(), "sentinel: dropped 1 invalid alert row(s)"), 1);
    EXPECT_EQ(engine.status()["store_problem"], "sentinel_alerts.json: dropped_entries");
    ASSERT_TRUE(engine.capture_baseline(REASON_ENTERED)["ok"].get<bool>());
    // Both remembered drifts stay quiet; a new one gets id 8 and the file is sidelined first.
    rows = {row("tdr", 8, "modified"), row("hags", 3, "modified")};
    // tdr at 8 is known from the seen list and hags at 3 from alert 7's own dedup pair, so the
    // feed stays at its one surviving row.
    engine.check_drift(rows);
    EXPECT_EQ(engine.alerts().size(), 1u);
    rows = {row("tdr", 5, "modified"), row("hags", 3, "modified")};
    engine.check_drift(rows);
    ASSERT_EQ(engine.alerts().size(), 2u);
    // The new id follows the highest one kept, 7, so ids do not start over after a restart.
    EXPECT_EQ(engine.alerts()[0]["id"], 8);
    EXPECT_TRUE(engine.status()["store_problem"].is_null());
  }
  // Looks in the host folder behind the simulated data directory for names that begin with the
  // sidelined prefix. Exactly one is expected, so later saves of the repaired feed must not set it
  // aside again.
  int sidelined = 0;
  for (const auto& e :
       std::filesystem::directory_iterator(psim::files_control::host_path(core::paths::data_dir())))
    if (e.path().filename().string().rfind("sentinel_alerts.json.corrupt.", 0) == 0) ++sidelined;
  EXPECT_EQ(sidelined, 1);

  // The feed keeps the newest 50.
  SentinelEngine engine(scan_of(&rows));
  // No baseline is captured here: this second engine compares with the one the first engine
  // stored, where tdr is 2. Sixty distinct values make sixty new drifts, more than ALERTS_KEPT, so
  // the oldest fall out and 159 stands first.
  for (int v = 100; v < 160; ++v) {
    rows = {row("tdr", v, "modified"), row("hags", 3, "modified")};
    engine.check_drift(rows);
  }
  const Json alerts = engine.alerts();
  ASSERT_EQ(alerts.size(), ALERTS_KEPT);
  EXPECT_EQ(alerts[0]["now"], "159 (modified)");
}

TEST_F(SentinelWatchTest, AnUnreadableFeedRecordsNothing) {
  // The byte 0xff cannot occur in UTF-8, so the text fails to decode although its structure is
  // sound. An ordinary literal is needed, since a raw string would keep the escape as four
  // characters.
  put_feed("{\"schema\": 1, \"alerts\": [], \"x\": \"\xff\"}");
  testing::LogCapture logs;
  std::vector<Json> rows = {row("tdr", 2)};
  SentinelEngine engine(scan_of(&rows));
  ASSERT_TRUE(engine.capture_baseline(REASON_ENTERED)["ok"].get<bool>());
  int delivered = 0;
  engine.on_drift("count", [&](const Json&) { ++delivered; });
  // Two different values give two drifts that deduplicate nothing, so the single log line below
  // shows that the warning itself is not repeated for each pass.
  for (int v : {8, 9}) {
    rows = {row("tdr", v, "modified")};
    engine.check_drift(rows);
  }
  EXPECT_EQ(engine.alerts(), Json::array());
  // A drift that could not be recorded is not delivered either.
  EXPECT_EQ(delivered, 0);
  EXPECT_EQ(
      count_of(logs.messages(), "sentinel: alert store unreadable \u2014 new alerts are NOT being recorded"),
      1);
  EXPECT_EQ(engine.ack("all")["reason"], "store_unreadable");
  EXPECT_EQ(engine.annotate_alert(1, Json{{"restore", "done"}})["reason"], "store_unreadable");
}

TEST_F(SentinelWatchTest, AcknowledgementsAndAnnotations) {
  std::vector<Json> rows = {row("tdr", 2), row("hags", 2)};
  SentinelEngine engine(scan_of(&rows));
  ASSERT_TRUE(engine.capture_baseline(REASON_ENTERED)["ok"].get<bool>());
  rows = {row("tdr", 8, "modified"), row("hags", 3, "modified")};
  engine.check_drift(rows);
  // The cases share one feed and must run in this order. Two alerts exist, with ids 1 and 2:
  // acknowledging 1 leaves one open, repeating it changes nothing, and "all" then takes the
  // remaining one. The string "3" and the boolean true are refused rather than converted to a
  // number.
  struct Case {
    Json target;
    Json answer;
  } cases[] = {
      {"3", Json{{"ok", false},
                 {"reason", "bad_id"},
                 {"message", "`id` must be an alert id (integer) or the string 'all'."}}},
      {true, Json{{"ok", false},
                  {"reason", "bad_id"},
                  {"message", "`id` must be an alert id (integer) or the string 'all'."}}},
      {3, Json{{"ok", false}, {"reason", "not_found"}, {"message", "no alert with id 3."}}},
      {1, Json{{"ok", true}, {"acked", 1}, {"unacked", 1}}},
      {1, Json{{"ok", true}, {"acked", 0}, {"unacked", 1}}},
      {"all", Json{{"ok", true}, {"acked", 1}, {"unacked", 0}}},
      {"all", Json{{"ok", true}, {"acked", 0}, {"unacked", 0}}},
  };
  for (const Case& c : cases) EXPECT_EQ(engine.ack(c.target), c.answer) << c.target;
  // A second engine reads the feed from the store, which shows that the acknowledgements were
  // saved and not just held in memory.
  SentinelEngine reloaded(scan_of(&rows));
  EXPECT_EQ(reloaded.status()["unacked"], 0);

  // Two of the refused cases pair an acceptable field with a bad one: a protected key, or a NaN,
  // which JSON cannot express. The check after the loop needs that pairing to prove that a refusal
  // writes none of the fields.
  struct Note {
    Json id;
    Json fields;
    const char* reason;
  } notes[] = {
      {true, Json{{"restore", "done"}}, "bad_id"},
      {1, Json::object(), "bad_fields"},
      {1, Json{{"restore", "done"}, {"acked", false}}, "protected_key"},
      {1, Json{{"restore", "done"}, {"score", std::nan("")}}, "not_jsonable"},
      {9, Json{{"restore", "done"}}, "not_found"},
  };
  for (const Note& n : notes)
    EXPECT_EQ(engine.annotate_alert(n.id, n.fields)["reason"], n.reason) << n.reason;
  for (const Json& a : engine.alerts()) EXPECT_FALSE(a.contains("restore"));  // never in part
  EXPECT_EQ(engine.annotate_alert(1, Json{{"restore", "done"}}), (Json{{"ok", true}}));
  // Index 1 is alert id 1, since the newer alert 2 is listed first.
  EXPECT_EQ(engine.alerts()[1]["restore"], "done");
}

TEST_F(SentinelWatchTest, DriftCallbacksRunInOrderAndOneFailureStopsNoOther) {
  testing::LogCapture logs;
  std::vector<Json> rows = {row("tdr", 2)};
  SentinelEngine engine(scan_of(&rows));
  ASSERT_TRUE(engine.capture_baseline(REASON_ENTERED)["ok"].get<bool>());
  std::vector<std::string> calls;
  // An empty function is refused at registration, with a false answer and a log line, instead of
  // failing later when a drift is delivered.
  EXPECT_FALSE(engine.on_drift("empty", {}));
  engine.on_drift("first", [&](const Json& a) {
    calls.push_back("first");
    const_cast<Json&>(a)["label"] = "changed by a callback";  // a copy: the feed keeps its own
    // Thrown after the change to the label, so one callback tests two things: its exception is
    // logged and "second" still runs, and its edit does not reach the feed.
    throw std::runtime_error("boom");
  });
  engine.on_drift("second", [&](const Json&) { calls.push_back("second"); });
  rows = {row("tdr", 8, "modified")};
  engine.check_drift(rows);
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(count_of(logs.messages(), "sentinel: drift callback first failed: boom"), 1);
  EXPECT_EQ(count_of(logs.messages(), "sentinel: callback registration refused: empty is not callable"), 1);
  EXPECT_EQ(engine.alerts()[0]["label"], "tdr label");
}

TEST_F(SentinelWatchTest, TheWatcherStopsOnlyBetweenPasses) {
  // The watcher needs this mode, since a pass in any other one makes it stop itself.
  ASSERT_TRUE(mm::set_mode("sentinel").ok);
  std::vector<Json> rows = {row("tdr", 2)};
  // These flags pass between the test's thread and the watcher's: block makes a scan wait, entered
  // reports that it is waiting, and release lets it go on.
  std::atomic<bool> block{false}, entered{false}, release{false};
  EngineOptions o;
  o.scan = [&] {
    if (block) {
      entered = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return rows;
  };
  SentinelEngine engine(o);
  ASSERT_TRUE(engine.capture_baseline(REASON_ENTERED)["ok"].get<bool>());
  // Set after the baseline capture, which scans on this thread: blocked there, it would wait for a
  // release that this same thread gives further down.
  block = true;
  const Answer started = engine.start();
  EXPECT_TRUE(started.ok);
  EXPECT_EQ(started.message, kWatching);
  EXPECT_EQ(engine.start().message, kAlreadyWatching);
  while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The scan is held, so the 0.05 s wait must run out. The answer then says that the pass is still
  // finishing; the scan is not cut short.
  const Answer stopping = engine.stop(0.05);
  EXPECT_FALSE(stopping.ok);
  EXPECT_EQ(stopping.message, kFinishingScan);
  // The old pass has been told to stop but has not ended, so a start is refused rather than
  // putting a second watcher beside it.
  const Answer refused = engine.start();
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.message, kStillFinishing);
  release = true;
  // Thirty seconds is an upper limit, not a delay: with the scan released, the pass can end and
  // stop returns then.
  const Answer stopped = engine.stop(30.0);
  EXPECT_TRUE(stopped.ok);
  EXPECT_EQ(stopped.message, kStopped);
  EXPECT_FALSE(engine.status()["running"].get<bool>());
  // The held pass still ran to its end and left its time, although the stop was requested in the
  // middle of it.
  EXPECT_TRUE(engine.status()["last_tick"].is_number());
}

TEST_F(SentinelWatchTest, APassOutsideSentinelModeStopsTheWatcher) {
  testing::LogCapture logs;
  std::vector<Json> rows = {row("tdr", 2)};
  SentinelEngine engine(scan_of(&rows));
  ASSERT_TRUE(mm::set_mode("sentinel").ok);
  ASSERT_TRUE(engine.start().ok);
  EXPECT_TRUE(engine.status()["running"].get<bool>());
  EXPECT_TRUE(engine.status()["mode_ok"].get<bool>());
  ASSERT_TRUE(mm::set_mode("active").ok);
  // Passes are run directly instead of waiting for the cadence. The second one finds the watcher
  // already stopping and must not log the guard message again.
  engine.tick();
  engine.tick();
  EXPECT_FALSE(engine.status()["running"].get<bool>());
  EXPECT_FALSE(engine.status()["mode_ok"].get<bool>());
  const std::string guard =
      "sentinel: mode is no longer 'sentinel' \u2014 the watch thread is stopping itself";
  EXPECT_EQ(count_of(logs.messages(), guard), 1);
  // Stopping a watcher that has stopped itself still succeeds, so callers need not check first.
  EXPECT_TRUE(engine.stop(30.0).ok);
}

}  // namespace
}  // namespace tavrin::protect::sentinel
