// The frame cap's evidence gate: the paired evaluation as one table of pairs
// and floors, the recording bound to the adapter, driver and cap, where the
// file lives elevated and not, and the check that reads everything it cannot
// prove as pending.
#include "gpu/frame_cap_gate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/admin_state.h"
#include "core/log_hook.h"
#include "core/paths.h"
#include "core/safe_delete.h"
#include "core/safe_write.h"
#include "support/admin_files.h"
#include "support/frame_cap_evidence.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/gpu_control.h"
#include "tavrin/platform/sim/session_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::gpu::frame_cap {
namespace {

namespace pf = tavrin::platform;
namespace gc = tavrin::platform::sim::gpu_control;
namespace wp = tavrin::platform::winpath;
using ::testing::ElementsAre;

// The adapter and driver that the simulated nvidia-smi also reports, so a record made with this
// identity matches when check_gate() looks the identity up itself.
const GpuIdentity kIdent{"NVIDIA GeForce RTX 4060 Laptop GPU", "560.94"};
const Json kFloors = testing::kFrameCapFloors;

// Builds one cap-off and cap-on pair. The 1 % lows default to 100.0 in both arms, a delta of zero,
// so a case that varies only latency cannot trip the guardrail.
Json pair(Json busy, Json click_off, Json click_on, Json p1_off = 100.0, Json p1_on = 100.0) {
  return testing::frame_cap_pair(busy, click_off, click_on, p1_off, p1_on);
}
Json winning() { return testing::frame_cap_winning_pairs(); }

std::vector<std::string> reasons(const Json& rec) { return rec["reasons"].get<std::vector<std::string>>(); }

// Deltas are cap-on minus cap-off, so lower latency is negative. With a floor of 0.5, three pairs
// of 20.0 and 19.5 give a median of -0.5 and pass, while 19.6, 19.0 and 19.8 give -0.4 and stay
// inside the noise. For 1 % lows the direction is reversed: a median of -1.0 is tolerated with a
// floor of 1.0, and -1.1 is a regression.
TEST(FrameCapEvaluation, PairsAndFloors) {
  struct Case {
    const char* what;
    Json pairs;
    Json thresholds;
    std::vector<std::string> reasons;
  };
  // The median is not enough; enough pairs must improve as well. Two of three and four of six
  // pass, but two of four and three of five fail although their medians of -1.5 and -3.0 clear the
  // floor. The case with one improved pair of three uses a latency floor of 0.0, so its median of
  // 0.0 raises only inconsistent_sign.
  const std::vector<Case> cases = {
      {"three winning pairs", winning(), kFloors, {}},
      {"busy 0.95, 0.91, 0.89",
       Json::array({pair(0.95, 20.0, 19.0), pair(0.91, 20.0, 19.0), pair(0.89, 20.0, 19.0)}),
       kFloors,
       {"not_gpu_bound:0.89"}},
      {"a cap-off arm without a busy ratio",
       Json::array({pair(0.95, 20.0, 19.0), pair(nullptr, 20.0, 19.0), pair(0.95, 20.0, 19.0)}),
       kFloors,
       {"gpu_busy_ratio_missing"}},
      {"neither latency metric everywhere",
       [] {
         // Removes a different metric from two different pairs. Each metric is then absent from
         // one arm somewhere, and a metric has to be present in both arms of all pairs to be used.
         Json p = winning();
         p[0]["on"].erase("click_latency_p95_ms");
         p[1]["off"].erase("gpu_latency_avg_ms");
         return p;
       }(),
       kFloors,
       {"latency_metric_missing"}},
      {"deltas -1.0, -0.6, +0.2 with a floor of 0.5",
       Json::array({pair(0.95, 20.0, 19.0), pair(0.95, 20.0, 19.4), pair(0.95, 20.0, 20.2)}),
       kFloors,
       {}},
      {"a median exactly at the floor",
       Json::array({pair(0.95, 20.0, 19.5), pair(0.95, 20.0, 19.5), pair(0.95, 20.0, 19.5)}),
       kFloors,
       {}},
      {"a median above the floor",
       Json::array({pair(0.95, 20.0, 19.6), pair(0.95, 20.0, 19.0), pair(0.95, 20.0, 19.8)}),
       kFloors,
       {"win_inside_noise"}},
      {"one improved pair of three",
       Json::array({pair(0.95, 20.0, 17.0), pair(0.95, 20.0, 20.0), pair(0.95, 20.0, 21.0)}),
       Json{{"click_latency_p95_ms", 0.0}, {"fps_p1", 1.0}},
       {"inconsistent_sign"}},
      {"two improved pairs of four",
       Json::array(
           {pair(0.95, 20.0, 17.0), pair(0.95, 20.0, 17.0), pair(0.95, 20.0, 20.0), pair(0.95, 20.0, 20.0)}),
       kFloors,
       {"inconsistent_sign"}},
      {"three improved pairs of five",
       Json::array({pair(0.95, 20.0, 17.0), pair(0.95, 20.0, 17.0), pair(0.95, 20.0, 17.0),
                    pair(0.95, 20.0, 20.0), pair(0.95, 20.0, 20.0)}),
       kFloors,
       {"inconsistent_sign"}},
      {"four improved pairs of six",
       Json::array({pair(0.95, 20.0, 17.0), pair(0.95, 20.0, 17.0), pair(0.95, 20.0, 17.0),
                    pair(0.95, 20.0, 17.0), pair(0.95, 20.0, 20.0), pair(0.95, 20.0, 20.0)}),
       kFloors,
       {}},
      {"a floor of -1",
       winning(),
       Json{{"click_latency_p95_ms", -1}, {"fps_p1", 1.0}},
       {"threshold_missing:click_latency_p95_ms"}},
      {"a floor given as text",
       winning(),
       Json{{"click_latency_p95_ms", "0.5"}, {"fps_p1", 1.0}},
       {"threshold_missing:click_latency_p95_ms"}},
      {"no thresholds record",
       winning(),
       Json("x"),
       {"threshold_missing:click_latency_p95_ms", "threshold_missing:fps_p1"}},
      {"1 % lows down exactly by the floor",
       Json::array({pair(0.95, 20.0, 19.0, 100.0, 99.0), pair(0.95, 20.0, 19.0, 100.0, 99.0),
                    pair(0.95, 20.0, 19.0, 100.0, 99.0)}),
       kFloors,
       {}},
      {"1 % lows down beyond the floor",
       Json::array({pair(0.95, 20.0, 19.0, 100.0, 98.9), pair(0.95, 20.0, 19.0, 100.0, 98.0),
                    pair(0.95, 20.0, 19.0, 100.0, 99.5)}),
       kFloors,
       {"fps_p1_regression"}},
      {"a pair without 1 % lows",
       Json::array({pair(0.95, 20.0, 19.0), pair(0.95, 20.0, 19.0, nullptr, 99.0), pair(0.95, 20.0, 19.0)}),
       kFloors,
       {"fps_p1_missing"}},
  };
  // Reasons are compared as an ordered list, so a case also proves that no further reason was
  // raised. A pass is exactly an empty list.
  for (const Case& c : cases) {
    const Json rec = evaluate_ab(c.pairs, c.thresholds);
    EXPECT_EQ(reasons(rec), c.reasons) << c.what;
    EXPECT_EQ(rec["passed"], c.reasons.empty()) << c.what;
  }
}

TEST(FrameCapEvaluation, TheRecordOfAWinAndOfTooFewPairs) {
  // Only the first two entries have an object in both arms. The number and the incomplete or
  // mistyped entries are skipped without an error, which gives a count of 2 against the 3 needed.
  Json few = Json::array({pair(0.95, 20.0, 19.0), pair(0.95, 20.0, 19.0), 5, Json{{"off", {}}},
                          Json{{"on", 1}}, Json{{"off", Json::object()}, {"on", "x"}}});
  // With too few pairs the evaluation stops early, but the record keeps its full set of keys, with
  // null or empty values, so readers need not test for absent ones.
  const Json rec = evaluate_ab(few, kFloors);
  EXPECT_EQ(rec, (Json{{"schema_version", 2},
                       {"passed", false},
                       {"pairs", 2},
                       {"reasons", {"need_more_pairs:2/3"}},
                       {"win_metric", nullptr},
                       {"metrics", Json::object()},
                       {"precondition", nullptr},
                       {"guardrail", nullptr}}));

  const Json win = evaluate_ab(
      Json::array({pair(0.95, 20.0, 19.0), pair(0.95, 20.0, 19.4), pair(0.953, 20.0, 20.2)}), kFloors);
  // Collects the keys in iteration order. The order is part of the record, and a later test checks
  // the start of the written file as text.
  std::vector<std::string> keys;
  for (auto it = win.begin(); it != win.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("schema_version", "passed", "pairs", "reasons", "win_metric", "metrics",
                                "precondition", "guardrail"));
  EXPECT_EQ(win["win_metric"], "click_latency_p95_ms");
  // Traces the win: 19.0, 19.4 and 20.2 against 20.0 give deltas of -1.0, -0.6 and 0.2. The median
  // of -0.6 lies beyond the floor of 0.5, and two of three pairs improved, which meets the
  // required two even though one got worse.
  EXPECT_EQ(win["metrics"]["click_latency_p95_ms"], (Json{{"deltas", {-1.0, -0.6, 0.2}},
                                                          {"median_delta", -0.6},
                                                          {"threshold", 0.5},
                                                          {"improved_pairs", 2},
                                                          {"required_pairs", 2}}));
  EXPECT_EQ(win["metrics"]["fps_p1"],
            (Json{{"deltas", {0.0, 0.0, 0.0}}, {"median_delta", 0.0}, {"threshold", 1.0}}));
  // The reported busy ratio is the lowest of the pairs: 0.95 out of 0.95, 0.95 and 0.953. It must
  // reach 0.9, so one pair below that fails the whole set, as the 0.89 further down shows.
  EXPECT_EQ(
      win["precondition"],
      (Json{
          {"metric", "gpu_busy_ratio"}, {"min_required", 0.9}, {"gpu_busy_ratio_min", 0.95}, {"met", true}}));
  EXPECT_EQ(win["guardrail"],
            (Json{{"metric", "fps_p1"}, {"median_delta", 0.0}, {"threshold", 1.0}, {"regression", false}}));

  const Json low = evaluate_ab(
      Json::array({pair(0.95, 20.0, 19.0), pair(0.91, 20.0, 19.0), pair(0.89, 20.0, 19.0)}), kFloors);
  EXPECT_EQ(low["precondition"]["gpu_busy_ratio_min"], 0.89);
  EXPECT_EQ(low["precondition"]["met"], false);

  // Click latency missing in one arm of one pair: the GPU latency carries the win.
  Json p = winning();
  // One missing reading rules out click latency for the whole evaluation, not just for that pair.
  // The fallback is then judged on its own deltas, whose median is -1.0.
  p[2]["on"].erase("click_latency_p95_ms");
  const Json gpu = evaluate_ab(p, kFloors);
  EXPECT_EQ(gpu["win_metric"], "gpu_latency_avg_ms");
  EXPECT_EQ(gpu["metrics"]["gpu_latency_avg_ms"]["median_delta"], -1.0);
  EXPECT_EQ(gpu["passed"], true);

  const Json regress =
      evaluate_ab(Json::array({pair(0.95, 20.0, 19.0, 100.0, 98.0), pair(0.95, 20.0, 19.0, 100.0, 98.0),
                               pair(0.95, 20.0, 19.0, 100.0, 98.0)}),
                  kFloors);
  EXPECT_EQ(regress["guardrail"]["regression"], true);
  // Without a floor for fps_p1 the guardrail cannot be judged. It reports null and not false, so
  // an unjudged regression is not mistaken for none.
  const Json unjudged = evaluate_ab(winning(), Json{{"click_latency_p95_ms", 0.5}});
  EXPECT_EQ(unjudged["guardrail"]["regression"], nullptr);
}

// Runs the recording and checking against the simulated base profile. The tests start elevated;
// not_elevated() switches that off for the one that needs the data folder.
class FrameCapGate : public testing::SimTest {
 protected:
  std::string profile() const override { return "base"; }
  void SetUp() override {
    SimTest::SetUp();
    previous_ = core::log_hook::set_sink([this](const core::log_hook::Record& r) {
      if (r.logger == "frame_cap") logged_.push_back(r.message);
    });
  }
  void TearDown() override {
    core::log_hook::set_sink(previous_);
    SimTest::TearDown();
  }
  // Records the winning pairs with a given identity, leaving the cap as the only thing that
  // varies. The cap is passed as Json so that tests can supply wrong types.
  static Json record(const Json& cap = 141) {
    return record_gate(winning(), kFloors, "game.exe", kIdent, cap);
  }
  static std::string data_copy() { return wp::join(core::paths::data_dir(), AB_GATE_FILE); }
  static bool there(const std::string& path) { return pf::files().get_file_attributes(path).ok(); }
  // Reads the file confined to its own parent folder, through the product's own reader.
  static std::string text_of(const std::string& path) {
    return core::safe_delete::read_file_within(path, wp::parent(path));
  }
  // Changes the simulated process to a normal user, which moves the gate file from the
  // administrator-only folder to the data folder.
  void not_elevated() { ASSERT_TRUE(platform::sim::set_elevated(sim().root(), false)); }
  std::vector<std::string> logged_;
  core::log_hook::Sink previous_;
};

TEST_F(FrameCapGate, AWinIsRecordedForThisAdapterDriverAndCap) {
  // Passing nullopt for the identity makes record_gate() ask nvidia-smi, unlike the record()
  // helper, which supplies it.
  const Json rec = record_gate(winning(), kFloors, "game.exe", std::nullopt, 141);
  ASSERT_EQ(rec["passed"], true) << rec.dump();
  EXPECT_EQ(rec["gpu"], "NVIDIA GeForce RTX 4060 Laptop GPU");  // from nvidia-smi
  EXPECT_EQ(rec["driver"], "560.94");
  EXPECT_EQ(rec["cap_fps"], 141);
  EXPECT_EQ(rec["game"], "game.exe");
  EXPECT_EQ(rec["thresholds"], kFloors);
  EXPECT_EQ(rec["pair_data"].size(), 3u);
  // The raw measurements are stored next to the verdict, because check_gate() evaluates them again
  // instead of relying on the stored result.
  EXPECT_EQ(rec["pair_data"][0]["off"], (Json{{"fps_avg", 160.0},
                                              {"fps_p1", 100.0},
                                              {"gpu_busy_ratio", 0.95},
                                              {"click_latency_p95_ms", 20.0},
                                              {"gpu_latency_avg_ms", 6.0}}));
  EXPECT_THAT(logged_, ::testing::Contains(
                           "frame-cap: A/B gate recorded for game.exe (click_latency_p95_ms, 3 pairs)"));
  // Elevated: the administrator-only folder's file, and nothing in the data folder.
  EXPECT_TRUE(core::admin_state::read_text(AB_GATE_FILE).has_value());
  EXPECT_FALSE(there(data_copy()));

  // Without a cap the check accepts whatever cap was tested and returns the record as detail. With
  // one, it has to equal the tested 141.
  const Json any = check_gate();
  EXPECT_EQ(any["passed"], true);
  EXPECT_EQ(any["detail"]["cap_fps"], 141);
  EXPECT_EQ(any["detail"]["gpu"], rec["gpu"]);
  EXPECT_EQ(check_gate(141)["passed"], true);
  // A different cap gets its own answer naming both values, not the general pending text, since a
  // win was measured and only the number differs.
  EXPECT_EQ(check_gate(138), (Json{{"passed", false},
                                   {"tested_fps", 141},
                                   {"detail",
                                    "The test measured a win on this PC with a 141 FPS cap, not 138 FPS. "
                                    "Run the test again with 138 FPS to use that cap."}}));

  // A driver update closes the gate at once.
  std::vector<gc::Gpu> gpus = gc::gpus();
  // The record was made with driver 560.94, so a changed version no longer matches and the result
  // drops to pending without the file being touched.
  gpus[0].driver_version = "566.03";
  gc::set_gpus(gpus);
  EXPECT_EQ(check_gate(), (Json{{"passed", false}, {"detail", PENDING_TEXT}}));
}

TEST_F(FrameCapGate, WhatIsNeverRecorded) {
  // A cap must be an integer in range: 29 is too low and 1024 too high. 60.0 is refused for being
  // a floating-point value, and true and null are not numbers. A win without a usable cap is
  // reported as cap_unbound and not stored.
  for (const Json& cap : {Json(29), Json(1024), Json(60.0), Json(true), Json(nullptr)}) {
    const Json rec = record(cap);
    EXPECT_EQ(rec["passed"], false) << cap;
    EXPECT_EQ(reasons(rec), std::vector<std::string>{"cap_unbound"}) << cap;
  }
  EXPECT_FALSE(core::admin_state::read_text(AB_GATE_FILE).has_value());
  // A failing evaluation comes back unchanged.
  EXPECT_EQ(record_gate(Json::array(), kFloors, "", kIdent, 141), evaluate_ab(Json::array(), kFloors));

  // Without the tool the identity is empty, so a result could not be tied to this PC. The next
  // case shows that an adapter name with an empty driver is refused as well.
  ASSERT_EQ(pf::files().delete_file("C:\\Windows\\System32\\nvidia-smi.exe"), 0u);
  EXPECT_EQ(gpu_identity(), GpuIdentity{});
  const Json unbound = record_gate(winning(), kFloors, "game.exe", std::nullopt, 141);
  EXPECT_EQ(reasons(unbound), std::vector<std::string>{"gpu_identity_unreadable"});
  EXPECT_EQ(record_gate(winning(), kFloors, "g", GpuIdentity{"NVIDIA X", ""}, 141)["reasons"],
            Json::array({"gpu_identity_unreadable"}));
  EXPECT_FALSE(core::admin_state::read_text(AB_GATE_FILE).has_value());

  // A failed write keeps the earlier file and says why.
  ASSERT_EQ(record()["passed"], true);
  // Stores a good record first, so the test can tell a failed write that leaves the old file alone
  // from one that removes or truncates it.
  const std::optional<std::string> earlier = core::admin_state::read_text(AB_GATE_FILE);
  // The last argument replaces the writer. Its exception does not escape: record_gate() turns the
  // message into a reason and a log line, and passed becomes false even though the measurements
  // themselves won.
  const Json failed = record_gate(winning(), kFloors, "other.exe", kIdent, 138, {},
                                  [](const Json&) { throw std::runtime_error("disk full"); });
  EXPECT_EQ(failed["passed"], false);
  EXPECT_EQ(reasons(failed), std::vector<std::string>{"artifact_not_written:disk full"});
  EXPECT_THAT(logged_, ::testing::Contains("frame-cap: could not record the A/B gate artifact: disk full"));
  EXPECT_EQ(core::admin_state::read_text(AB_GATE_FILE), earlier);
}

TEST_F(FrameCapGate, NotElevatedTheDataFolderHoldsTheFile) {
  // Elevated, a copy in the data folder is never read.
  core::safe_write::write_json(
      data_copy(), record_gate(winning(), kFloors, "g", kIdent, 141, {}, [](const Json&) {}), true);
  // The record in the data folder is valid, and the same file passes a few lines later without
  // elevation. Here it is ignored because an elevated process reads only the administrator folder,
  // while the data folder can be written by a normal user.
  EXPECT_EQ(check_gate()["passed"], false);

  not_elevated();
  EXPECT_EQ(check_gate()["passed"], true);
  ASSERT_EQ(record(120)["passed"], true);
  const std::string text = text_of(data_copy());
  // Checks the start of the text itself: two-space indentation and schema_version ahead of passed.
  EXPECT_EQ(text.rfind("{\n  \"schema_version\": 2,\n  \"passed\": true,", 0), 0u) << text;
  EXPECT_EQ(check_gate(120)["passed"], true);
  EXPECT_FALSE(core::admin_state::active());
}

TEST_F(FrameCapGate, EverythingUnprovenIsPending) {
  // Starts from a real record that passes. The edited cases below change one thing in a copy of
  // it, so a pending answer can be traced to that one change.
  ASSERT_EQ(record()["passed"], true);
  const Json good = read_gate();
  const Json pending = {{"passed", false}, {"detail", PENDING_TEXT}};
  auto edited = [&](const std::function<void(Json&)>& edit) {
    Json doc = good;
    edit(doc);
    return doc;
  };
  // Supplies check_gate() with its own reader in place of the file, so a document of any shape can
  // be tried, including a reader that throws GateMissing.
  struct Case {
    const char* what;
    std::function<Json()> read;
  };
  const std::vector<Case> cases = {
      {"missing", []() -> Json { throw GateMissing("no gate file"); }},
      {"not an object", [] { return Json::array(); }},
      {"schema 1", [&] { return edited([](Json& d) { d["schema_version"] = 1; }); }},
      {"passed as text", [&] { return edited([](Json& d) { d["passed"] = "true"; }); }},
      {"no pair_data", [&] { return edited([](Json& d) { d.erase("pair_data"); }); }},
      {"no game", [&] { return edited([](Json& d) { d.erase("game"); }); }},
      {"two pairs", [&] { return edited([](Json& d) { d["pairs"] = 2; }); }},
      {"pairs as a fraction", [&] { return edited([](Json& d) { d["pairs"] = 3.0; }); }},
      {"another win metric", [&] { return edited([](Json& d) { d["win_metric"] = "fps_p1"; }); }},
      {"precondition not met", [&] { return edited([](Json& d) { d["precondition"]["met"] = false; }); }},
      {"busy below 0.9",
       [&] { return edited([](Json& d) { d["precondition"]["gpu_busy_ratio_min"] = 0.85; }); }},
      {"guardrail unjudged", [&] { return edited([](Json& d) { d["guardrail"]["regression"] = nullptr; }); }},
      {"guardrail as 0", [&] { return edited([](Json& d) { d["guardrail"]["regression"] = 0; }); }},
      {"click floor 0.3",
       [&] { return edited([](Json& d) { d["thresholds"]["click_latency_p95_ms"] = 0.3; }); }},
      {"fps_p1 floor 0.5", [&] { return edited([](Json& d) { d["thresholds"]["fps_p1"] = 0.5; }); }},
      {"pair_data edited inside the noise",
       [&] {
         // Rewrites only the measurements and leaves the stored verdict as passed. Against a
         // cap-off value of 20.0, 19.8 gives a delta of -0.2, inside the floor of 0.5, so the
         // check must catch it by evaluating the pairs again.
         return edited([](Json& d) {
           for (Json& p : d["pair_data"]) p["on"]["click_latency_p95_ms"] = 19.8;
         });
       }},
      {"a verdict without measurements",
       [&] { return edited([](Json& d) { d["pair_data"] = Json::array(); }); }},
      {"another adapter", [&] { return edited([](Json& d) { d["gpu"] = "NVIDIA GeForce RTX 4090"; }); }},
      {"another driver", [&] { return edited([](Json& d) { d["driver"] = "551.23"; }); }},
      {"cap out of range", [&] { return edited([](Json& d) { d["cap_fps"] = 1024; }); }},
  };
  // Unproven cases share one answer, so a caller sees the same pending text whether the file is
  // absent, edited or made on another adapter.
  for (const Case& c : cases) EXPECT_EQ(check_gate(std::nullopt, c.read), pending) << c.what;
  // The unedited copy passes through the same injected reader, which shows that the edits caused
  // the failures above. The next check keeps that document and empties only the identity, and the
  // gate closes again.
  EXPECT_EQ(check_gate(std::nullopt, [&] { return good; })["passed"], true);
  EXPECT_EQ(check_gate(
                std::nullopt, [&] { return good; }, [] { return GpuIdentity{}; }),
            pending);

  // A file recorded with a floor below the minimum is written, and never passes.
  Json low = kFloors;
  // Recording judges the pairs by the floors it is given, but the check also demands minimum
  // floors. Otherwise a lower floor could turn noise into a win.
  low["click_latency_p95_ms"] = 0.3;
  ASSERT_EQ(record_gate(winning(), low, "g", kIdent, 141)["passed"], true);
  EXPECT_EQ(check_gate(), pending);

  // Files that are not what the gate wrote.
  for (const std::string& text : {std::string("{\"passed\": true,"), std::string("{\"a\": NaN}"),
                                  std::string(70000, ' ') + "{}", std::string("\xff")}) {
    // Plants text that is cut off, holds NaN, is padded with 70000 spaces or is not valid UTF-8.
    // check_gate() must answer pending for these instead of letting an exception out.
    testing::put_admin(AB_GATE_FILE, text);
    EXPECT_EQ(check_gate(), pending) << text.substr(0, 40);
  }
  // Puts the good record back by the same route, so the failures above come from the content and
  // not from how the file was planted.
  testing::put_admin(AB_GATE_FILE, good.dump());
  EXPECT_EQ(check_gate()["passed"], true);
}

TEST(FrameCapIdentity, NvidiaSmiAnswers) {
  // With two adapters listed, the first line alone is used, so the identity does not mix cards.
  EXPECT_EQ(
      parse_gpu_identity("NVIDIA GeForce RTX 4060 Laptop GPU, 560.94\r\nNVIDIA GeForce RTX 3050, 560.94\r\n"),
      (GpuIdentity{"NVIDIA GeForce RTX 4060 Laptop GPU", "560.94"}));
  // Fields are split at the commas and trimmed of spaces and tabs, and anything after the second
  // is dropped. A line without a comma still gives the name, with an empty driver that
  // record_gate() then refuses.
  EXPECT_EQ(parse_gpu_identity("  NVIDIA GeForce RTX 4070 ,\t566.03 , extra"),
            (GpuIdentity{"NVIDIA GeForce RTX 4070", "566.03"}));
  EXPECT_EQ(parse_gpu_identity("NVIDIA GeForce RTX 4070"), (GpuIdentity{"NVIDIA GeForce RTX 4070", ""}));
  EXPECT_EQ(parse_gpu_identity(" \r\n"), GpuIdentity{});
}

}  // namespace
}  // namespace tavrin::gpu::frame_cap
