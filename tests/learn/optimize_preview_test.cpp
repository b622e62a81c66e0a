/*
 * Checks the text shown before an optimization run: which groups and settings it lists, why a
 * group is left out, and how long the run should take. preview() combines a processor profile with
 * a RunShape, which says whether the run is idle and which modules the build has, while
 * describe_job() turns one catalog job into its label and change lines. The catalog is a pointer
 * shared by the process, which one test swaps and puts back. A setting without a text line must
 * raise MissingKey, so that no change goes unmentioned.
 */
#include "learn/optimize_preview.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

namespace tavrin::learn::optimize_preview {
namespace {

using core::Json;
using ::testing::ElementsAre;

// The line expected when the plan switch will take place; in the other cases PLAN_KEPT_X3D stands
// in the same position.
const char* kUltimate =
    "Switch the active power plan to Ultimate Performance (Tavrin adds that plan if Windows does not show "
    "it)";

// A run in this build as the tests meet it: idle, no graphics or network module.
const RunShape kShape{true, {"power", "cpu", "input"}};

// Finds a group by its id and not its position, so the tests on content do not depend on the
// catalog order. It gives null if the id is absent.
Json group(const Json& doc, const std::string& id) {
  for (const Json& g : doc["groups"])
    if (g["id"] == id) return g;
  return Json();
}

TEST(OptimizePreview, ListsEveryCatalogGroupInOrderWithTheNotes) {
  const Json doc = preview(Json{{"dual_ccd_x3d", false}}, kShape);
  EXPECT_EQ(doc["ok"], true);
  EXPECT_EQ(doc["title"], "Optimize this PC?");
  std::vector<std::string> ids;
  for (const Json& g : doc["groups"]) ids.push_back(g["id"]);
  // The order is part of the check, and gpu_tweaks and network_tweaks are listed although kShape
  // has no module for them: a group that will not run is still shown.
  EXPECT_THAT(ids, ElementsAre("power_plan", "cpu_tweaks", "gpu_tweaks", "network_tweaks", "input_lag"));
  ASSERT_EQ(doc["notes"].size(), 6u);
  EXPECT_EQ(doc["notes"][4],
            "The idle check cannot judge graphics, network or input. Network and input are left unchanged. "
            "Graphics settings are saved after the measurements and may need a restart; they are reported as "
            "unmeasured, without a claim that performance improved.");
  EXPECT_EQ(doc["notes"][5],
            "You can undo the kept groups afterwards with \"Undo these changes\" in the result, or with "
            "Settings > Restore everything.");
  EXPECT_EQ(group(doc, "power_plan")["label"], "Power plan");
  EXPECT_EQ(group(doc, "gpu_tweaks")["label"], "Graphics (not judged by the idle check)");
  EXPECT_EQ(group(doc, "cpu_tweaks")["changes"].size(), 3u);
}

TEST(OptimizePreview, ThePlanSwitchIsListedOnlyWhenTheProfileSaysExactlyNotDualCcdX3d) {
  struct Case {
    Json cpu;
    const char* first;
  };
  // Only a real false allows the switch. A null, a missing field and the number 0 are all treated
  // as "may be such a processor", so doubt leaves the plan as it is.
  const Case cases[] = {
      {Json{{"dual_ccd_x3d", false}}, kUltimate},
      {Json{{"dual_ccd_x3d", true}}, PLAN_KEPT_X3D},
      {Json{{"dual_ccd_x3d", nullptr}}, PLAN_KEPT_X3D},  // could not be identified
      {Json::object(), PLAN_KEPT_X3D},                   // the profile could not be read
      {Json{{"dual_ccd_x3d", 0}}, PLAN_KEPT_X3D},        // not a boolean
  };
  for (const Case& c : cases) {
    const Json power = group(preview(c.cpu, kShape), "power_plan");
    // The other two power settings do not depend on the processor, so they follow in each case and
    // only the first line changes.
    EXPECT_THAT(power["changes"].get<std::vector<std::string>>(),
                ElementsAre(c.first, "USB selective suspend off", "PCIe link power saving (ASPM) off"))
        << c.cpu.dump();
  }
}

TEST(OptimizePreview, InputRowOmitsTheUnsetOptionAndNetworkRowFollowsItsTweaks) {
  const Json doc = preview(Json{{"dual_ccd_x3d", false}}, kShape);
  const Json input = group(doc, "input_lag");
  EXPECT_EQ(input["label"], "Mouse and keyboard (not judged by the idle check)");
  EXPECT_THAT(input["changes"].get<std::vector<std::string>>(),
              ElementsAre("Mouse acceleration off (registry values)",
                          "Games get high priority in Windows' multimedia scheduler",
                          "Shortest keyboard repeat delay", "\"Enhance pointer precision\" off"));

  // Built by hand so the options have a known order; the lines must come out in that order,
  // throttle, Nagle, then auto-tuning. It goes straight to describe_job, so the missing network
  // module plays no part.
  action_catalog::AbJob reordered{"network_tweaks", "network",
                                  Json{{"tweaks", {"disable_throttle", "disable_nagle", "tcp_autotuning"}}}};
  EXPECT_THAT(describe_job(reordered)["changes"].get<std::vector<std::string>>(),
              ElementsAre("Network throttling index set to the Windows value, system responsiveness to 10",
                          "Nagle's algorithm off on each network adapter (affects TCP games only)",
                          "TCP receive-window auto-tuning set to normal"));
}

// A group says whether the run measures it and, when it is left out, why, in
// the run's own terms; the estimate counts the readings of the measured ones.
TEST(OptimizePreview, EachGroupSaysWhyItIsLeftOutAndTheEstimateCountsTheMeasuredOnes) {
  const std::string idle_unseen =
      "The idle check cannot measure this group, so none of its settings is changed.";
  struct Row {
    const char* id;
    bool measured;
    // Null means that there is no reason to give. That is not the same as being measured: graphics
    // in the second case is unmeasured and yet not left out.
    Json left_out;
  };
  struct Case {
    RunShape shape;
    std::vector<Row> rows;
    int measured;
    int readings;
    double reading_s;
    const char* text_start;
  };
  // The first case separates two reasons for leaving a group out: graphics lacks a module, whereas
  // input has one but cannot be judged while idle. On a game's frames input becomes measurable,
  // which raises the count from 2 groups to 3.
  const Case cases[] = {
      // An idle run in this build: no graphics or network module.
      {RunShape{true, {"power", "cpu", "input"}},
       {{"power_plan", true, nullptr},
        {"cpu_tweaks", true, nullptr},
        {"gpu_tweaks", false,
         "This version of Tavrin has no graphics module, so it changes none of these settings."},
        {"network_tweaks", false, idle_unseen},
        {"input_lag", false, idle_unseen}},
       2,
       30,
       1.25,
       "About 1 minute for the 2 groups it measures: 30 readings of about 1.3 s each, the groups' own beside "
       "the "
       "noise check, the starting level and the final check."},
      // A run on a game's frames measures input too; graphics is applied after, unmeasured.
      {RunShape{false, {"power", "cpu", "input", "gpu"}},
       {{"gpu_tweaks", false, nullptr},
        {"network_tweaks", false,
         "This version of Tavrin has no network module, so it changes none of these settings."},
        {"input_lag", true, nullptr}},
       3,
       27,
       15.0,
       "About 7 minutes for the 3 groups it measures: 27 readings of about 15.0 s each of the game's frames"},
  };
  for (const Case& c : cases) {
    const Json doc = preview(Json{{"dual_ccd_x3d", false}}, c.shape);
    for (const Row& r : c.rows) {
      EXPECT_EQ(group(doc, r.id)["measured"], r.measured) << r.id;
      EXPECT_EQ(group(doc, r.id)["left_out"], r.left_out) << r.id;
    }
    EXPECT_EQ(doc["estimate"]["measured_groups"], c.measured);
    EXPECT_EQ(doc["estimate"]["readings"], c.readings);
    // Computed from the exact reading time, not from the rounded one in the text: 30 * 1.25 = 37.5
    // gives 38 seconds, although the text says 1.3 s. The second case is 27 * 15 = 405 seconds, or
    // 6.75 minutes, shown as 7.
    EXPECT_EQ(doc["estimate"]["seconds"], std::lround(c.readings * c.reading_s));
    EXPECT_THAT(doc["estimate"]["text"].get<std::string>(), ::testing::StartsWith(c.text_start));
  }
  // With no modules nothing can be measured, and the text has to say so rather than give a
  // duration for zero groups.
  const Json none = preview(Json{{"dual_ccd_x3d", false}}, RunShape{true, {}});
  EXPECT_EQ(none["estimate"]["measured_groups"], 0);
  EXPECT_THAT(none["estimate"]["text"].get<std::string>(), ::testing::StartsWith("It measures no group"));
}

TEST(OptimizePreview, ASettingWithoutAPlainLineFailsThePreview) {
  // One setting with a known line beside one without, so the exception can only come from the new
  // name.
  const action_catalog::AbJob job{"cpu_tweaks", "cpu",
                                  Json{{"timer_resolution", true}, {"new_setting", true}}};
  EXPECT_THROW(describe_job(job), MissingKey);
  // An unset option is not a setting of the row, so it needs no line.
  EXPECT_NO_THROW(
      describe_job({"cpu_tweaks", "cpu", Json{{"timer_resolution", true}, {"new_setting", false}}}));

  const std::vector<action_catalog::AbJob> catalog = {job};
  // The catalog is replaced by address, so the local vector must outlive its use, and the previous
  // pointer must be put back before this test ends or later previews would read a destroyed
  // object. EXPECT_THROW does not leave the test on failure, so the restoring call is still
  // reached.
  const auto* previous = set_catalog(&catalog);
  EXPECT_THROW(preview(Json::object(), kShape), MissingKey);
  set_catalog(previous);
  // The same arguments succeed with the original catalog, which shows that the failure came from
  // the job and not from the empty profile, and that each setting in the real catalog has its
  // line.
  EXPECT_NO_THROW(preview(Json::object(), kShape));
}

}  // namespace
}  // namespace tavrin::learn::optimize_preview
