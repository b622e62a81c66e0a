// The health report: its score block taken from the readiness model (and a
// model that fails reading as nothing measured), the state metrics rounded
// halves to even, and the recommendation lines at their edges.
#include <gtest/gtest.h>

#include <stdexcept>

#include "diag/health.h"
#include "diag/readiness.h"
#include "support/sim_fixture.h"

namespace tavrin::diag::health {
namespace {

// Readings that lie clear of the recommendation limits tested below, so a line that appears comes
// from the field a test changed. The CPU load of 12.5 sits on a half on purpose, for the rounding
// test.
HealthReadings base() {
  HealthReadings h;
  h.ram_gb = 34.4;
  h.ram_used_pct = 40.0;
  h.cpu_pct = 12.5;
  h.storage.free_pct = 41.3;
  h.storage.has_hdd = false;
  h.cpu_temp = 45.0;
  h.support_level = "supported";
  return h;
}

// Passes an empty score block, so these tests look at the metrics and recommendation lines alone.
Json report(const HealthReadings& h) { return health_report_from(Json::object(), h); }

TEST(HealthReport, AFailingModelReadsAsNothingMeasured) {
  // score_block() takes the model as a callable and runs it itself, which is how it can catch the
  // exception and turn it into a reason.
  const Json s = score_block([]() -> Json { throw std::runtime_error("model broke"); });
  EXPECT_TRUE(s["score"].is_null());
  EXPECT_EQ(s["grade"], "measured 0 of 7");
  // The failure is spread over the seven factors: each is listed as not measured with the same
  // reason, which carries the exception's type and its text.
  EXPECT_EQ(s["coverage"]["not_measured"].size(), 7u);
  for (const Json& row : s["coverage"]["not_measured"])
    EXPECT_EQ(row["reason"], "readiness model failed: runtime_error: model broke");
  EXPECT_EQ(s["factors"], Json::array());
  EXPECT_TRUE(s["aggregation"].is_null());
  EXPECT_EQ(s["weights"], readiness::WEIGHTS());
  const Json r = health_report_from(s, base());
  EXPECT_EQ(r["metrics"]["free_pct"], 41);  // the metrics stand
  EXPECT_EQ(r["scored_by"], "modules/readiness readiness_report (research 5.3, one model)");
}

TEST(HealthReport, TheScoreBlockIsTheModels) {
  // A hand-made model with more than the block should pass on: an extra key in the coverage row, a
  // source in the first factor, and a second factor that was not measured.
  const Json model = {
      {"score", 83},
      {"grade", "measured 1 of 7"},
      {"coverage",
       {{"measured", 1},
        {"total", 7},
        {"not_measured",
         Json::array(
             {{{"key", "dpc"}, {"name", "DPC"}, {"reason", "r"}, {"how_to_measure", "h"}, {"extra", 1}}})}}},
      {"weakest", {{"key", "timer"}, {"name", "Timer and scheduler"}}},
      {"factors", Json::array({{{"key", "timer"},
                                {"name", "Timer and scheduler"},
                                {"score", 83},
                                {"weight", 0.15},
                                {"measured", true},
                                {"value", 1.5},
                                {"unit", "ms"},
                                {"band", "ok"},
                                {"label", "l"},
                                {"source", "s"}},
                               {{"key", "dpc"}, {"measured", false}}})},
      {"weights", readiness::WEIGHTS()},
      {"thresholds_version", 1},
      {"aggregation", "a"}};
  const Json s = score_block([&] { return model; });
  EXPECT_EQ(s["score"], 83);
  // The model gives an object with key and name; the block keeps just the name.
  EXPECT_EQ(s["weakest"], "Timer and scheduler");
  // The unmeasured dpc factor is left out here. It still appears under coverage, with its reason.
  ASSERT_EQ(s["factors"].size(), 1u);
  EXPECT_FALSE(s["factors"][0].contains("source"));
  EXPECT_FALSE(s["coverage"]["not_measured"][0].contains("extra"));
  EXPECT_EQ(s["aggregation"], "a");
  Json boolean = model;
  // A boolean is not accepted as a number: true must give a null score, not 1.
  boolean["score"] = true;
  EXPECT_TRUE(score_block([&] { return boolean; })["score"].is_null());
}

TEST(HealthReport, WholeNumbersRoundHalvesToEven) {
  HealthReadings h = base();
  // 12.5 goes down to 12 and 13.5 goes up to 14, the even neighbour in both cases. Rounding halves
  // upwards would give 13 for the first.
  EXPECT_EQ(report(h)["metrics"]["cpu_pct"], 12);
  h.cpu_pct = 13.5;
  EXPECT_EQ(report(h)["metrics"]["cpu_pct"], 14);
  h.processes = 212;
  h.startups = 9;
  EXPECT_EQ(report(h)["metrics"]["processes"], 212);
  EXPECT_EQ(report(h)["metrics"]["startups"], 9);
}

TEST(HealthReport, RecommendationLinesAtTheirEdges) {
  HealthReadings h = base();
  // The limit is compared with the unrounded share: 14.6 is below 15 and gives the line, though
  // metric and text both show 15. Exactly 15.0 gives none.
  h.storage.free_pct = 14.6;
  Json r = report(h);
  EXPECT_EQ(r["metrics"]["free_pct"], 15);
  ASSERT_EQ(r["tavrin_fixes"].size(), 1u);
  // rfind with start position 0 returns 0 only when the text begins with the given words, so the
  // advice after them can be reworded without breaking the test.
  EXPECT_EQ(
      r["tavrin_fixes"][0].get<std::string>().rfind("Free space on C: is 15% (metric: free disk %). ", 0),
      0u);
  h.storage.free_pct = 15.0;
  EXPECT_EQ(report(h)["tavrin_fixes"], Json::array());

  h = base();
  // The limit itself counts: 90% used leaves 10% available and gives the line. With 34.4 GB
  // installed the advice stays among the fixes, and only the small 8.6 GB machine below also gets
  // the line about installed memory.
  h.ram_used_pct = 90.0;
  r = report(h);
  ASSERT_EQ(r["tavrin_fixes"].size(), 1u);
  EXPECT_EQ(r["tavrin_fixes"][0].get<std::string>().rfind("Available memory is 10% of RAM", 0), 0u);
  EXPECT_EQ(r["beyond_tweaks"], Json::array());
  h.ram_gb = 8.6;
  r = report(h);
  ASSERT_EQ(r["beyond_tweaks"].size(), 1u);
  EXPECT_EQ(
      r["beyond_tweaks"][0].get<std::string>().rfind("8.6 GB RAM installed and 90% in use right now", 0), 0u);

  h = base();
  // A temperature that was not read gives a null metric and no advice, and the reason in not_read
  // is passed on to the metrics unchanged.
  h.cpu_temp.reset();
  h.not_read.push_back("cpu_temp: no CPU temperature sensor could be read");
  r = report(h);
  EXPECT_TRUE(r["metrics"]["cpu_temp"].is_null());
  EXPECT_EQ(r["metrics"]["not_read"], Json::array({"cpu_temp: no CPU temperature sensor could be read"}));
  EXPECT_EQ(r["beyond_tweaks"], Json::array());
  // 85.0 is itself enough for the temperature line. The drive line comes before it, whatever order
  // the fields were set in.
  h.cpu_temp = 85.0;
  h.storage.has_hdd = true;
  r = report(h);
  ASSERT_EQ(r["beyond_tweaks"].size(), 2u);
  EXPECT_EQ(r["beyond_tweaks"][0].get<std::string>().rfind("System drive is a hard disk", 0), 0u);
  EXPECT_EQ(r["beyond_tweaks"][1].get<std::string>().rfind("CPU temperature is 85.0 C at idle", 0), 0u);
}

class HealthReadingsOnTheSim : public testing::SimTest {};

TEST_F(HealthReadingsOnTheSim, WithoutACompatReaderTheSupportLevelIsNotRead) {
  // The reader is shared by the whole process. set_compat_reader() hands back the previous one,
  // which is put back right after the reading so that a failing expectation cannot leave it out.
  const CompatReader before = set_compat_reader({});
  const HealthReadings h = read_health();
  set_compat_reader(before);
  EXPECT_TRUE(h.support_level.is_null());
  EXPECT_NE(std::find(h.not_read.begin(), h.not_read.end(),
                      "support_level: the compatibility report is not available"),
            h.not_read.end());
  // One missing source does not stop the others: the memory size is still read.
  EXPECT_TRUE(h.ram_gb.has_value());
  set_compat_reader([] { return Json{{"support_level", "limited"}}; });
  EXPECT_EQ(read_health().support_level, "limited");
  set_compat_reader(before);
}

}  // namespace
}  // namespace tavrin::diag::health
