// Capture evidence: target identity, the qualification gates, the event-clock
// diagnostic and the collection window on driven clocks.
#include "capture/capture_evidence.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "support/sim_fixture.h"

namespace tavrin::capture {
namespace {

// Tests copy this and change single fields. The name and path use mixed case so that folding has
// something to do, and there are no creation_ticks, so adding them to one side makes a difference.
const Json kTarget = {
    {"pid", 4242}, {"created", 1700000000.25}, {"name", "Game.exe"}, {"path", "C:\\Games\\Game.exe"}};

// Names are case-folded as the platform folds them: every case runs on a simulated PC.
using CaptureTarget = testing::SimTest;
using CollectionWindowTest = testing::SimTest;
using EventClock = testing::SimTest;
using Qualification = testing::SimTest;
using CaptureIdTest = testing::SimTest;

// created and create_time name the same moment. If both are there they must agree, and the alias
// counts only when created is absent: a null created is present and invalid, so a valid alias
// cannot rescue it. Without a positive, finite start time there is no identity, since a pid can be
// reused by a later process.
TEST_F(CaptureTarget, CreationTimeAndItsOlderAlias) {
  struct Case {
    const char* what;
    Json input;
    std::optional<Json> created;  // nullopt: no identity
  };
  const Case cases[] = {
      {"both agree", {{"pid", 4}, {"created", 10.5}, {"create_time", 10.5}}, Json(10.5)},
      {"both contradict", {{"pid", 4}, {"created", 10.5}, {"create_time", 11}}, std::nullopt},
      {"alias alone", {{"pid", 4}, {"create_time", 10.5}}, Json(10.5)},
      {"created null, alias valid", {{"pid", 4}, {"created", nullptr}, {"create_time", 10.5}}, std::nullopt},
      {"integer creation time", {{"pid", 4}, {"created", 10}}, Json(10)},
      {"zero", {{"pid", 4}, {"created", 0}}, std::nullopt},
      {"negative", {{"pid", 4}, {"created", -1.5}}, std::nullopt},
      {"not finite", {{"pid", 4}, {"created", std::numeric_limits<double>::infinity()}}, std::nullopt},
      {"truth value", {{"pid", 4}, {"created", true}}, std::nullopt},
      {"text", {{"pid", 4}, {"created", "10.5"}}, std::nullopt},
      {"none", {{"pid", 4}}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto t = normalize_target(c.input);
    ASSERT_EQ(t.has_value(), c.created.has_value()) << c.what;
    if (t) {
      EXPECT_EQ((*t)["created"], *c.created) << c.what;
    }
  }
}

TEST_F(CaptureTarget, PidNameAndTicksAreTypeChecked) {
  const Json base = {{"pid", 4}, {"created", 10.5}};
  // Changes a copy of a valid record, so each refusal below comes from the one field set here.
  auto with = [&](const char* key, Json v) {
    Json r = base;
    r[key] = std::move(v);
    return r;
  };
  // 4.0 equals 4 as a number but is still refused: the pid must be stored as an integer.
  for (const Json& pid : {Json(true), Json(0), Json(4.0), Json(-4), Json("4"), Json(nullptr)})
    EXPECT_FALSE(normalize_target(with("pid", pid))) << pid.dump();
  EXPECT_FALSE(normalize_target(with("creation_ticks", 0)));
  EXPECT_FALSE(normalize_target(with("creation_ticks", true)));
  EXPECT_FALSE(normalize_target(with("creation_ticks", 5.0)));
  // Above 2^53 a double cannot hold each integer, and near 1.33e17 it moves in steps of 16, so the
  // ticks have to stay an integer throughout.
  EXPECT_EQ((*normalize_target(with("creation_ticks", 133000000000000000LL)))["creation_ticks"],
            133000000000000000LL);
  EXPECT_FALSE(normalize_target(with("name", 7)));
  EXPECT_FALSE(normalize_target(Json::array({4, 10.5})));
  EXPECT_FALSE(normalize_target(Json()));
  // An empty name or path is left out, not kept as an empty text.
  Json empty = *normalize_target(with("name", ""));
  EXPECT_FALSE(empty.contains("name"));
  EXPECT_FALSE(empty.contains("path"));
  EXPECT_EQ(empty, Json({{"pid", 4}, {"created", 10.5}}));
}

TEST_F(CaptureTarget, SpellingsOfOnePathAreOneTarget) {
  Json other = kTarget;
  other["name"] = "GAME.EXE";
  // Differs from kTarget in drive-letter case, slash direction, a dot step, a detour through tools
  // and a doubled slash, and all of it must reduce to one path.
  other["path"] = "c:/games/./tools/..//Game.exe";
  EXPECT_TRUE(same_target(kTarget, other));
  other["path"] = "\\\\?\\C:\\GAMES\\GAME.EXE";
  EXPECT_TRUE(same_target(kTarget, other));

  // A field that only one side has makes the targets differ instead of being ignored; the same
  // holds for creation_ticks below.
  Json nameless = kTarget;
  nameless.erase("name");
  EXPECT_FALSE(same_target(kTarget, nameless));
  Json ticks = kTarget;
  ticks["creation_ticks"] = 1;
  EXPECT_FALSE(same_target(kTarget, ticks));
  // The same pid started a quarter of a second later is another process.
  Json later = kTarget;
  later["created"] = 1700000000.5;
  EXPECT_FALSE(same_target(kTarget, later));
  Json elsewhere = kTarget;
  elsewhere["path"] = "C:\\Games\\Other\\Game.exe";
  EXPECT_FALSE(same_target(kTarget, elsewhere));
  EXPECT_FALSE(same_target(kTarget, Json()));
  // Two nulls are equal as Json, yet an invalid target matches nothing, not even another invalid
  // one.
  EXPECT_FALSE(same_target(Json(), Json()));
}

// A window as a collector qualifies it.
Json qualified() {
  return Json{{"fps_avg", 143.9},
              {"capture_id", "0123456789abcdef0123456789abcdef"},
              {"process", "game.exe"},
              {"target", kTarget},
              {"session_id", nullptr},
              {"start_ts", 1000.0},
              {"end_ts", 1010.0},
              {"requested_duration_s", 10.0},
              {"collection_elapsed_s", 10.0},
              {"qualification_version", 1},
              {"completion_state", "complete"},
              {"collection_complete", true},
              {"coverage_complete", false},
              {"event_clock_qualification", "unvalidated"},
              {"evidence_kind", "measurement"}};
}

TEST_F(Qualification, EveryFieldOfTheGateIsChecked) {
  EXPECT_TRUE(is_qualified(qualified()));
  struct Case {
    const char* key;
    Json value;  // null with erase: the key removed
    bool erase = false;
  };
  // Each row breaks one rule. Json treats 1.0 and 1 as equal, so version 1.0 is refused only by a
  // check of the type. The end must lie after the start, so equal times fail too, and the target
  // needs both a name and an absolute path.
  const Case faults[] = {
      {"qualification_version", 1.0},
      {"qualification_version", true},
      {"qualification_version", 2},
      {"qualification_version", {}, true},
      {"collection_complete", 1},
      {"completion_state", "partial"},
      {"capture_id", ""},
      {"capture_id", 7},
      {"end_ts", 1000.0},
      {"end_ts", 999.0},
      {"start_ts", "1000"},
      {"end_ts", std::numeric_limits<double>::quiet_NaN()},
      {"target", {{"pid", 4242}, {"created", 1.5}, {"path", "C:\\Games\\Game.exe"}}},
      {"target", {{"pid", 4242}, {"created", 1.5}, {"name", "game.exe"}, {"path", "Games\\Game.exe"}}},
      {"target", {{"pid", 4242}, {"created", 1.5}, {"name", "game.exe"}}},
      {"target", {}, true},
  };
  for (const Case& c : faults) {
    Json m = qualified();
    if (c.erase)
      m.erase(c.key);
    else
      m[c.key] = c.value;
    EXPECT_FALSE(is_qualified(m)) << c.key << " = " << c.value.dump();
  }
  EXPECT_FALSE(is_qualified(Json{{"fps_avg", 144.0}}));
  EXPECT_FALSE(is_qualified(Json::array()));
}

TEST_F(Qualification, CoverageGatesRefuseWhatThisSystemProduces) {
  EXPECT_FALSE(is_coverage_qualified(qualified()));
  Json a = qualified();
  a["coverage_complete"] = true;
  a["event_clock_qualification"] = "validated";
  a["session_id"] = "s1";
  a["capture_id"] = "a";
  EXPECT_TRUE(is_coverage_qualified(a));
  Json b = a;
  b["capture_id"] = "b";
  // The second window starts at the very moment the first ends, which is allowed; moving the first
  // end to 1010.5 below makes them overlap by half a second and fails.
  b["start_ts"] = 1010.0;
  b["end_ts"] = 1020.0;
  const Json pair = {{"frame_provenance", {a, b}}, {"capture_ids", {"a", "b"}}, {"session_id", "s1"}};
  EXPECT_TRUE(pair_coverage_qualified(pair));

  // Runs the gate on a changed copy, so each line tests one rule. The ids must differ and follow
  // the order of the provenance, and both windows must share the session and the target and
  // qualify for coverage by themselves.
  auto broken = [&](auto change) {
    Json p = pair;
    change(p);
    return pair_coverage_qualified(p);
  };
  EXPECT_FALSE(broken([](Json& p) { p["capture_ids"] = {"a", "a"}; }));
  EXPECT_FALSE(broken([](Json& p) { p["capture_ids"] = {"b", "a"}; }));
  EXPECT_FALSE(broken([](Json& p) { p["session_id"] = "s2"; }));
  EXPECT_FALSE(broken([](Json& p) { p["frame_provenance"][0]["end_ts"] = 1010.5; }));
  EXPECT_FALSE(broken([](Json& p) { p["frame_provenance"][1]["target"]["pid"] = 1; }));
  EXPECT_FALSE(broken([](Json& p) { p["frame_provenance"][1]["coverage_complete"] = false; }));
  EXPECT_FALSE(broken([](Json& p) { p["frame_provenance"].erase(1); }));
  EXPECT_FALSE(broken([](Json& p) { p["session_id"] = ""; }));
}

TEST_F(EventClock, DiagnosticOfTheRowsTimestamps) {
  const Json unavailable = {{"status", "unavailable"},
                            {"reason", "Helper event timestamps are missing or invalid."}};
  auto rows = [](std::initializer_list<Json> stamps) {
    Json r = Json::array();
    for (const Json& s : stamps) r.push_back(Json{{"qpc_ms", s}});
    return r;
  };
  // The step from 7 back to 6 breaks the order. First and last are still reported, but no span is,
  // since 6 - 5 would look like a valid length.
  Json d = event_clock_diagnostic(rows({5, 7, 6}));
  EXPECT_EQ(d["status"], "discontinuous");
  EXPECT_FALSE(d["ordered"].get<bool>());
  EXPECT_TRUE(d["span_ms"].is_null());
  EXPECT_EQ(d["first_qpc_ms"], 5);
  EXPECT_EQ(d["last_qpc_ms"], 6);
  EXPECT_FALSE(d["coverage_qualified"].get<bool>());

  // Equal neighbours still count as ordered, and the span is 9.0 - 5.5 = 3.5. Good order alone
  // does not qualify coverage.
  d = event_clock_diagnostic(rows({5.5, 5.5, 9.0}));
  EXPECT_EQ(d["status"], "observed");
  EXPECT_EQ(d["span_ms"], 3.5);
  EXPECT_FALSE(d["coverage_qualified"].get<bool>());

  // One bad stamp makes the whole diagnostic unavailable; it is not skipped in favour of its
  // neighbours.
  EXPECT_EQ(event_clock_diagnostic(rows({5, nullptr, 6})), unavailable);
  EXPECT_EQ(event_clock_diagnostic(rows({5, -1})), unavailable);
  EXPECT_EQ(event_clock_diagnostic(rows({5, true})), unavailable);
  EXPECT_EQ(event_clock_diagnostic(Json::array()), unavailable);
  EXPECT_EQ(event_clock_diagnostic(Json::array({Json{{"frame", 1}}})), unavailable);
  EXPECT_EQ(event_clock_diagnostic(Json()), unavailable);
}

// Two clocks a test moves by hand.
struct Clocks {
  double mono = 50.0;
  double wall = 1000.0;
  // The returned function holds a pointer to this object, so the Clocks must outlive the window
  // and stay in place. In return, a test can move time after the window is built.
  SecondsClock mono_fn() {
    return [this] { return mono; };
  }
  SecondsClock wall_fn() {
    return [this] { return wall; };
  }
  // Moves both clocks together, as undisturbed time does; a test that needs them to disagree
  // changes the fields directly.
  void pass(double s) {
    mono += s;
    wall += s;
  }
};

TEST_F(CollectionWindowTest, RefusesABadDurationOrTarget) {
  Clocks c;
  Json relative = kTarget;
  relative["path"] = "Games\\Game.exe";
  Json nameless = kTarget;
  nameless.erase("name");
  for (const Json& t : {relative, nameless, Json(), Json{{"pid", 4}, {"created", 1.5}}}) {
    try {
      // The duration is valid here, so the refusal can come only from the target.
      CollectionWindow w(5, t, std::nullopt, c.mono_fn(), c.wall_fn());
      ADD_FAILURE() << t.dump();
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "A capture needs a duration and exact target identity.");
    }
  }
  for (double s :
       {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()})
    EXPECT_THROW(CollectionWindow(s, kTarget, std::nullopt, c.mono_fn(), c.wall_fn()), std::invalid_argument)
        << s;
}

TEST_F(CollectionWindowTest, AFinishedWholeIntervalQualifiesACopy) {
  Clocks c;
  CollectionWindow w(10, kTarget, std::string("session-1"), c.mono_fn(), c.wall_fn());
  const Json metrics = {{"fps_avg", 120.5}, {"frames", 1205}};
  EXPECT_FALSE(w.qualify(metrics, "id").has_value()) << "not finished";
  // 10.25 s covers the 10 s requested, and both figures end up in the record. The 100 s after the
  // first finish must not count, so the end stays at 1000 + 10.25.
  c.pass(10.25);
  EXPECT_TRUE(w.finish());
  c.pass(100);
  EXPECT_TRUE(w.finish());  // the end was stamped once
  EXPECT_EQ(*w.end_ts(), 1010.25);
  EXPECT_FALSE(w.qualify(Json::object(), "id").has_value());
  auto q = w.qualify(metrics, "0123456789abcdef0123456789abcdef", std::string("game.exe"), "passive");
  ASSERT_TRUE(q.has_value());
  EXPECT_TRUE(is_qualified(*q));
  // qualify fills a copy, so the caller's record still has its two fields.
  EXPECT_EQ(metrics.size(), 2u);
  EXPECT_EQ((*q)["fps_avg"], 120.5);
  EXPECT_EQ((*q)["target"], *normalize_target(kTarget));
  EXPECT_EQ((*q)["session_id"], "session-1");
  EXPECT_EQ((*q)["process"], "game.exe");
  EXPECT_EQ((*q)["start_ts"], 1000.0);
  EXPECT_EQ((*q)["requested_duration_s"], 10.0);
  EXPECT_EQ((*q)["collection_elapsed_s"], 10.25);
  EXPECT_EQ((*q)["qualification_version"], 1);
  EXPECT_FALSE((*q)["coverage_complete"].get<bool>());
  EXPECT_EQ((*q)["event_clock_qualification"], "unvalidated");
  EXPECT_EQ((*q)["evidence_kind"], "passive");

  // Without a session or process the keys are still written, as null. An elapsed time exactly
  // equal to the requested 1 s is enough.
  CollectionWindow standalone(1, kTarget, std::nullopt, c.mono_fn(), c.wall_fn());
  c.pass(1);
  ASSERT_TRUE(standalone.finish());
  auto s = standalone.qualify(metrics, "x");
  EXPECT_TRUE((*s)["session_id"].is_null());
  EXPECT_TRUE((*s)["process"].is_null());
  EXPECT_EQ((*s)["evidence_kind"], "measurement");
}

TEST_F(CollectionWindowTest, AnEarlyEndOrAWallClockStepIsFinal) {
  Clocks c;
  CollectionWindow early(10, kTarget, std::nullopt, c.mono_fn(), c.wall_fn());
  // 9.5 s is short of 10, and the first finish settles it: the 60 s that follow cannot turn an
  // early end into a complete interval.
  c.pass(9.5);
  EXPECT_FALSE(early.finish());
  c.pass(60);
  EXPECT_FALSE(early.finish());
  EXPECT_EQ(*early.reason(), "The collector ended before the requested interval completed.");
  EXPECT_FALSE(early.qualify(Json{{"fps_avg", 1.0}}, "id").has_value());

  CollectionWindow stepped(10, kTarget, std::nullopt, c.mono_fn(), c.wall_fn());
  // The monotonic clock has run the full 10 s, but the wall clock went back an hour, so the start
  // and end times no longer bound the interval.
  c.mono += 10;
  c.wall -= 3600;
  EXPECT_FALSE(stepped.finish());
  EXPECT_EQ(*stepped.reason(),
            "The wall clock changed during collection; the interval cannot be attributed.");

  CollectionWindow faulted(1, kTarget, std::nullopt, c.mono_fn(), c.wall_fn());
  faulted.invalidate("The stream faulted.");
  faulted.invalidate("A later reason.");
  // Two seconds would complete the 1 s interval, so the refusal comes from invalidate alone, and
  // the first reason given is the one kept.
  c.pass(2);
  EXPECT_FALSE(faulted.finish());
  EXPECT_EQ(*faulted.reason(), "The stream faulted.");
  EXPECT_FALSE(faulted.qualify(Json{{"fps_avg", 1.0}}, "id").has_value());
}

TEST_F(CaptureIdTest, CaptureIdsAreFreshLowerCaseHex) {
  const std::string a = new_capture_id(), b = new_capture_id();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
  // The default clocks are the platform's.
  CollectionWindow w(0.001, kTarget);
  // 1.6e9 Unix seconds lies in 2020, so a clock that counts from start-up would fail here.
  EXPECT_GT(w.start_ts(), 1.6e9);
}

}  // namespace
}  // namespace tavrin::capture
