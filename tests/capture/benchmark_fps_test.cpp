// The FPS before-and-after result against a simulated PC: which windows are
// recorded and which refused, the medians and the noise gate, the credit of the
// change record between the sides and the history of earlier runs. The change
// attribution is a stand-in here whose fingerprint the test sets.
#include "capture/benchmark_fps.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/sim_fixture.h"

namespace tavrin::capture::benchmark {
namespace {

Json fps_changes(const std::string& value) {
  return Json{{"cpu/priority", {{"label", "CPU: Priority"}, {"value", value}, {"verified", true}}}};
}

// Plays a user changing a setting between captures. `fingerprint_` is the change record as the
// recorder would read it at that moment; tests switch it between windows, and fps_result() later
// compares what the two sides carried. Results go through the stored document, which the tests
// read back with load_results().
class FpsProof : public testing::SimTest {
 protected:
  void SetUp() override {
    testing::SimTest::SetUp();
    ChangeAttribution a;
    // Reads the member at call time rather than copying it now, so a later stock() or tweaked()
    // shows up in the next window.
    a.current_changes = [this] { return fingerprint_; };
    a.credited = [](const Json& before, const Json& after) {
      std::vector<FpsCredit> out;
      // Credits an entry that is verified and is either new or has another value than before; an
      // entry that vanished earns nothing. The contains test must come first, since reading a
      // missing key of a const Json is undefined.
      for (const auto& [id, e] : after.items())
        if (e["verified"] == true && (!before.contains(id) || before[id]["value"] != e["value"]))
          out.push_back({id, e["value"].get<std::string>(), e["label"].get<std::string>()});
      return out;
    };
    // Joins the credits into one comparable text, so "2" becoming "38" gives "cpu/priority=38;".
    // No credits give no id, not an empty one.
    a.credit_id = [](const std::vector<FpsCredit>& items) -> std::optional<std::string> {
      if (items.empty()) return std::nullopt;
      std::string id;
      for (const FpsCredit& c : items) id += c.id + "=" + c.value + ";";
      return id;
    };
    set_change_attribution(std::move(a));
    set_gpu_name_reader([] { return std::string("Test GPU"); });
    stock();
  }
  // The hooks are global and one lambda holds `this`. They are cleared before the fixture goes
  // away, or a later call would reach a destroyed object.
  void TearDown() override {
    set_change_attribution({});
    set_gpu_name_reader({});
    testing::SimTest::TearDown();
  }
  // The digest must differ between the two states along with the value, because the stored change
  // sets are looked up by digest.
  void stock() { fingerprint_ = {{"ok", true}, {"digest", "stock"}, {"changes", fps_changes("2")}}; }
  void tweaked() { fingerprint_ = {{"ok", true}, {"digest", "tweaked"}, {"changes", fps_changes("38")}}; }

  // The default name has a capital and a trailing space on purpose: results are expected to show
  // "game.exe", so each recorded window also exercises the clean-up of the name.
  static Json cap(const std::string& id, double at, double avg, double p1,
                  const std::string& process = "Game.exe ") {
    return Json{{"captured", true}, {"duration_s", 30.0}, {"process", process},
                {"capture_id", id}, {"captured_at", at},  {"metrics", {{"fps_avg", avg}, {"fps_p1", p1}}}};
  }
  // Three before windows at t 100..102 and three after windows at t 200..202.
  void full_run(const std::string& prefix, double before_avg, double after_avg) {
    // Capture ids are built from the prefix, so two runs in one test need different prefixes to
    // keep their windows distinct.
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(
          record_fps_capture("before", cap(prefix + "b" + std::to_string(i), 100 + i, before_avg, 40)).first);
    tweaked();
    // The 1% low moves by as much as the average: 60 to 62 takes it from 40 to 42. The record
    // stays tweaked on return, so a caller wanting a second run has to call stock() first.
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(record_fps_capture("after", cap(prefix + "a" + std::to_string(i), 200 + i, after_avg,
                                                  40 + after_avg - before_avg))
                      .first);
  }
  static bool has_reason(const Json& result, const std::string& reason) {
    for (const Json& r : result["eligibility"]["reasons"])
      if (r == reason) return true;
    return false;
  }
  Json fingerprint_;
};

TEST_F(FpsProof, WindowsAreRecordedInTheirOrderOnly) {
  EXPECT_EQ(
      record_fps_capture("after", cap("x", 1, 60, 40)),
      std::make_pair(false, std::string("capture all 3 before windows first, then make the change, then "
                                        "capture the after windows")));
  EXPECT_EQ(record_fps_capture("during", cap("x", 1, 60, 40)).second,
            "role must be one of ('before', 'after')");
  EXPECT_EQ(record_fps_capture("before", Json{{"captured", false}}).second,
            "only a successful real capture can be recorded");
  // A boolean is a value but not a number, so it must not pass as a frame rate.
  Json truth = cap("x", 1, 60, 40);
  truth["metrics"]["fps_p1"] = true;
  EXPECT_EQ(record_fps_capture("before", truth).second, "capture lacks a real fps_p1 \u2014 not recordable");
  EXPECT_EQ(record_fps_capture("before", cap("x", 1, 60, 40, "  ")).second,
            "capture has no process identity \u2014 not recordable");
  EXPECT_EQ(load_results(), Json::object());  // refusals write nothing

  // 59.96 appears as 60.0: this message rounds, unlike fps_display_floor, which would cut it to
  // 59.9.
  EXPECT_EQ(record_fps_capture("before", cap("b0", 100, 59.96, 40), "My Game"),
            std::make_pair(true, std::string("before window 1 recorded (game.exe, 60.0 avg FPS)")));
  ASSERT_TRUE(record_fps_capture("before", cap("b1", 101, 60, 40)).first);
  ASSERT_TRUE(record_fps_capture("before", cap("b2", 102, 60, 40)).first);
  EXPECT_EQ(record_fps_capture("before", cap("b3", 103, 60, 40)).second,
            "this run already has its 3 before windows; the first windows are the ones that count");
  // The side is already full here, yet the answer names the duplicate, so that check comes before
  // the count. The same holds for the foreign process below.
  EXPECT_EQ(record_fps_capture("before", cap("b1", 103, 60, 40)).second,
            "this capture window is already recorded");
  const Json before_other = load_results();
  EXPECT_EQ(record_fps_capture("before", cap("o1", 103, 60, 40, "other.exe")).second,
            "capture is from 'other.exe' but this run measures 'game.exe' \u2014 one game per result");
  EXPECT_EQ(load_results(), before_other);

  // Marking a window twice succeeds but keeps the first reason, as the stored "apps_running"
  // shows. An unknown id or an empty reason is refused.
  EXPECT_TRUE(exclude_fps_capture("b1", "apps_running"));
  EXPECT_TRUE(exclude_fps_capture("b1", "screened_abnormal"));  // already marked
  EXPECT_FALSE(exclude_fps_capture("nope", "apps_running"));
  EXPECT_FALSE(exclude_fps_capture("b2", ""));
  EXPECT_EQ(load_results()["fps_vouch"]["before"][1]["excluded"], "apps_running");
  // The same b3 was refused as a fourth window above. With b1 excluded only b0 and b2 count, so it
  // now becomes window 3; b1 stays stored with its mark.
  EXPECT_EQ(record_fps_capture("before", cap("b3", 103, 60, 40)).second,
            "before window 3 recorded (game.exe, 60.0 avg FPS)");
  const Json draft = load_results()["fps_vouch"];
  EXPECT_EQ(draft["game_label"], "My Game");
  EXPECT_EQ(draft["result_id"].get<std::string>().size(), 32u);
  // The window's change set is kept under its digest.
  EXPECT_EQ(draft["change_sets"]["stock"], fps_changes("2"));
  EXPECT_EQ(fps_result()["eligibility"]["excluded_windows"], 1);
}

TEST_F(FpsProof, ABeforeWindowAfterAfterWindowsStartsANewRun) {
  full_run("", 60, 62);
  const std::string first_id = load_results()["fps_vouch"]["result_id"];
  stock();
  // A full before side would normally refuse this window. Because after windows exist, it instead
  // archives the finished run and opens a new one with its own id.
  ASSERT_TRUE(record_fps_capture("before", cap("n0", 300, 60, 40)).first);
  const Json doc = load_results();
  EXPECT_NE(doc["fps_vouch"]["result_id"], first_id);
  EXPECT_EQ(doc["fps_vouch"]["before"].size(), 1u);
  EXPECT_EQ(doc["fps_vouch"]["after"].size(), 0u);
  ASSERT_EQ(doc["fps_vouch_history"].size(), 1u);
  const Json& h = doc["fps_vouch_history"][0];
  EXPECT_EQ(h["result_id"], first_id);
  EXPECT_EQ(h["process"], "game.exe");
  EXPECT_EQ(h["credit_id"], "cpu/priority=38;");
  EXPECT_EQ(h["after_windows"], 3);
}

TEST_F(FpsProof, IdenticalWindowsAndARecordedChangeAreShareable) {
  full_run("", 60, 61);
  const Json r = fps_result();
  const Json& m = r["measurement"];
  ASSERT_TRUE(m.is_object()) << r.dump();
  // Identical windows have no spread, yet the threshold stays at 1.0, so zero noise cannot make a
  // tiny gain count. The gain here is exactly 1.0 on both figures (60 to 61, 40 to 41) and is
  // still significant: reaching the threshold is enough.
  EXPECT_EQ(m["noise"]["before_fps_avg_sd"], 0.0);
  EXPECT_EQ(m["noise"]["after_fps_p1_sd"], 0.0);
  EXPECT_EQ(m["noise"]["fps_avg_threshold"], 1.0);
  EXPECT_EQ(m["noise"]["fps_p1_threshold"], 1.0);
  EXPECT_EQ(m["delta"]["fps_avg"], 1.0);
  EXPECT_EQ(m["delta"]["fps_p1"], 1.0);
  EXPECT_EQ(m["before"]["n"], 3);
  EXPECT_EQ(m["window_seconds"], 30.0);
  // Compared as a whole object, so an added or renamed eligibility field fails here too.
  EXPECT_EQ(r["eligibility"], (Json{{"ready", true},
                                    {"positive", true},
                                    {"significant", true},
                                    {"attributed", true},
                                    {"shareable", true},
                                    {"reasons", Json::array()},
                                    {"excluded_windows", 0}}));
  EXPECT_EQ(r["attribution"], (Json{{"changes", {"CPU: Priority"}}, {"credit_id", "cpu/priority=38;"}}));
  // full_run passes no label, so the label falls back to the process name.
  EXPECT_EQ(r["game"], (Json{{"process", "game.exe"}, {"label", "game.exe"}}));
  EXPECT_EQ(r["specs"]["gpu"], "Test GPU");
  EXPECT_EQ(r["verification"], (Json{{"version", 1}, {"url", nullptr}, {"display_text", nullptr}}));
}

TEST_F(FpsProof, WhatKeepsAResultFromBeingAttributed) {
  // The record changed during the before windows.
  ASSERT_TRUE(record_fps_capture("before", cap("b0", 100, 60, 40)).first);
  // b0 carries "2" while b1 and b2 carry "38", so the before side has no single starting state.
  // Even a gain of 10 FPS then earns no credit.
  tweaked();
  ASSERT_TRUE(record_fps_capture("before", cap("b1", 101, 60, 40)).first);
  ASSERT_TRUE(record_fps_capture("before", cap("b2", 102, 60, 40)).first);
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(record_fps_capture("after", cap("a" + std::to_string(i), 200 + i, 70, 50)).first);
  Json r = fps_result();
  EXPECT_EQ(r["eligibility"]["attributed"], false);
  EXPECT_TRUE(has_reason(r, "tavrin_changed_during_before_windows")) << r["eligibility"].dump();
  EXPECT_EQ(r["attribution"]["credit_id"], nullptr);
  EXPECT_EQ(r["eligibility"]["shareable"], false);

  // Nothing recorded changed between the sides.
  ASSERT_TRUE(reset_fps_result());
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(record_fps_capture("before", cap("c" + std::to_string(i), 100 + i, 60, 40)).first);
  // Nobody called stock() after the reset, so both sides carry the tweaked record and no change
  // lies between them. Times 90 to 92 precede the before windows at 100 to 102; recording accepts
  // that, and the result reports both reasons together.
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(record_fps_capture("after", cap("d" + std::to_string(i), 90 + i, 70, 50)).first);
  r = fps_result();
  EXPECT_TRUE(has_reason(r, "no_recorded_tavrin_change")) << r["eligibility"].dump();
  EXPECT_TRUE(has_reason(r, "windows_out_of_order")) << r["eligibility"].dump();
  EXPECT_EQ(r["eligibility"]["shareable"], false);

  // An unreadable record: the window carries no fingerprint.
  ASSERT_TRUE(reset_fps_result());
  // Recording goes on without the record; the window stores null for its changes, not an empty set
  // that would read as "nothing changed".
  fingerprint_ = {{"ok", false}, {"reason", "part of Tavrin's change record could not be read"}};
  ASSERT_TRUE(record_fps_capture("before", cap("e0", 100, 60, 40)).first);
  EXPECT_EQ(load_results()["fps_vouch"]["before"][0]["changes"], nullptr);
}

TEST_F(FpsProof, TheSameChangesMeasuredAgainAreARepeat) {
  full_run("r1", 60, 62);
  // Without this the second run would start from "38" and show no change at all. Its first before
  // window also archives r1, whose credit id the new run then matches. The gain stays positive;
  // only the credit is withheld.
  stock();
  full_run("r2", 60, 62);
  const Json r = fps_result();
  EXPECT_TRUE(has_reason(r, "change_already_measured")) << r["eligibility"].dump();
  EXPECT_EQ(r["eligibility"]["attributed"], false);
  EXPECT_EQ(r["eligibility"]["positive"], true);
}

TEST_F(FpsProof, HistoryKeepsTheLastTwoHundred) {
  full_run("", 60, 62);
  Json doc = load_results();
  Json history = Json::array();
  // Fills the history to its limit with ids "0" to "199". The reset archives the current run as
  // entry 201, so "0" drops off the front, "1" becomes first and the archived run is last.
  for (int i = 0; i < 200; ++i) history.push_back({{"result_id", std::to_string(i)}});
  doc["fps_vouch_history"] = history;
  ASSERT_TRUE(save_results(doc));
  const std::string archived = doc["fps_vouch"]["result_id"];
  const std::optional<std::string> fresh = reset_fps_result();
  ASSERT_TRUE(fresh);
  doc = load_results();
  ASSERT_EQ(doc["fps_vouch_history"].size(), 200u);
  EXPECT_EQ(doc["fps_vouch_history"][0]["result_id"], "1");
  EXPECT_EQ(doc["fps_vouch_history"][199]["result_id"], archived);
  EXPECT_EQ(doc["fps_vouch"]["result_id"], *fresh);
  // Compared as a list, so the before reason must come ahead of the after reason.
  EXPECT_EQ(fps_result()["eligibility"]["reasons"],
            Json({"need_more_before_windows:0/3", "need_more_after_windows:0/3"}));
}

TEST(FpsDisplay, FloorsToOneDecimal) {
  // Cutting rather than rounding keeps 67.98 from being shown as 68.0. Values already at one
  // decimal must come back unchanged: 2.3 is stored slightly below 2.3, so a strict floor of the
  // stored value would give 2.2.
  EXPECT_EQ(fps_display_floor(67.98), 67.9);
  EXPECT_EQ(fps_display_floor(67.9), 67.9);
  EXPECT_EQ(fps_display_floor(2.3), 2.3);
  EXPECT_EQ(fps_display_floor(std::nullopt), std::nullopt);
  // Sorted, the values are 1, 2, 3, 10 and the middle pair averages 2.5; the outlier does not pull
  // it up to the mean of 4. A single value has a deviation of 0.0.
  EXPECT_EQ(median_sd({3.0, 1.0, 2.0, 10.0}).first, 2.5);
  EXPECT_EQ(median_sd({5.0}), std::make_pair(5.0, 0.0));
}

}  // namespace
}  // namespace tavrin::capture::benchmark
