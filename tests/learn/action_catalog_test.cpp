/*
 * Pins the catalog's tables of A/B jobs and learned tweaks, its test for known trial keys, and the
 * answers the measurement scope gives once the catalog is installed in it. The expected values are
 * written out here, so a changed key, option or order in the catalog fails until it is changed
 * here too. The tests share no fixture. The last one works on state held by the measurement scope,
 * so it clears, installs and then asks, in that order.
 */
#include "learn/action_catalog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/measurement_scope.h"

namespace tavrin::learn::action_catalog {
namespace {

using core::Json;
using ::testing::ElementsAre;

TEST(ActionCatalog, AbJobsInOrderWithTheirModulesAndOptions) {
  // Stops the test on a wrong size, because the loop below indexes five entries.
  ASSERT_EQ(AB_JOBS.size(), 5u);
  struct Row {
    const char* key;
    const char* module;
    Json options;
  };
  const Row want[] = {
      {"power_plan", "power",
       Json{{"plan", "ultimate"}, {"disable_usb_suspend", true}, {"disable_pcie_aspm", true}}},
      {"cpu_tweaks", "cpu",
       Json{{"timer_resolution", true}, {"win32_priority", true}, {"disable_throttle", true}}},
      {"gpu_tweaks", "gpu", Json{{"hags", true}, {"no_fullscreen_opt", true}, {"disable_gpu_preempt", true}}},
      {"network_tweaks", "network",
       Json{{"tweaks", {"disable_nagle", "tcp_autotuning", "disable_throttle"}}}},
      {"input_lag", "input",
       Json{{"raw_mouse", true},
            {"mmcss", true},
            {"keyboard_latency", true},
            {"mouse_accel_off", true},
            {"no_pointer_shadow", false}}},
  };
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(AB_JOBS[i].key, want[i].key);
    EXPECT_EQ(AB_JOBS[i].module, want[i].module);
    // The written form compares the option order too.
    EXPECT_EQ(core::dump_json(AB_JOBS[i].options).text, core::dump_json(want[i].options).text) << want[i].key;
  }
}

TEST(ActionCatalog, LearnTweaksWithTargetsAndOnlyTheGpuGroupNeedingARestart) {
  ASSERT_EQ(LEARN_TWEAKS.size(), 5u);
  std::vector<std::string> keys, targets;
  for (const LearnTweak& t : LEARN_TWEAKS) {
    keys.push_back(t.key);
    targets.push_back(t.target);
    // Checks both directions: the GPU group must need a restart, and no other entry may.
    EXPECT_EQ(t.restart, t.key == "gpu_tweaks") << t.key;
  }
  EXPECT_THAT(keys, ElementsAre("cpu_timer_priority", "power_ultimate", "input_latency", "network_latency",
                                "gpu_tweaks"));
  EXPECT_THAT(targets, ElementsAre("responsiveness", "responsiveness", "responsiveness", "net", "composite"));
  // The throttle option is off here but on in the cpu_tweaks A/B job, so the two option sets are
  // not interchangeable. Comparing text pins the option order as well.
  EXPECT_EQ(core::dump_json(LEARN_TWEAKS[0].options).text,
            R"({"timer_resolution": true, "win32_priority": true, "disable_throttle": false})");
  // The learned tweak says mouse_accel where the A/B job says mouse_accel_off; the two spellings
  // must not be merged.
  EXPECT_EQ(core::dump_json(LEARN_TWEAKS[2].options).text,
            R"({"raw_mouse": true, "mmcss": true, "keyboard_latency": true, "mouse_accel": true})");
  EXPECT_EQ(LEARN_TWEAKS[3].options, AB_JOBS[3].options);
}

TEST(ActionCatalog, KnownKeysAndTheIdleUnseenGroups) {
  EXPECT_EQ(ACTION_VERSION, 4);
  EXPECT_EQ(KNOWN_TRIAL_KEYS.size(), 10u);
  EXPECT_THAT(IDLE_UNSEEN, ElementsAre("input_lag", "gpu_tweaks", "network_tweaks"));
  EXPECT_EQ(IDLE_UNSEEN_LABEL, "not judged by the idle check");
  struct Case {
    const char* key;
    bool known;
  };
  // A key is known by the part before the colon, so "gpu_tweaks:fps" passes through "gpu_tweaks"
  // while ":fps" has nothing to look up. The match is exact in case and length, which rules out
  // "GPU_TWEAKS" and "gpu_tweaksx".
  const Case cases[] = {{"gpu_tweaks:fps", true},
                        {"optimization_suite", true},
                        {"network_latency:net_latency_ms", true},
                        {"z", false},
                        {"", false},
                        {":fps", false},
                        {"GPU_TWEAKS", false},
                        {"gpu_tweaksx", false}};
  for (const auto& c : cases) EXPECT_EQ(known(c.key), c.known) << c.key;
}

TEST(ActionCatalog, TheMeasurementScopeAnswersFromTheInstalledCatalog) {
  namespace ms = core::measurement_scope;
  // Emptied first, so that the answers below can only come from the install call and not from an
  // earlier one.
  ms::set_action_catalog({});
  install_measurement_scope();
  // The groups for one metric come back in alphabetical order, unlike the full list at the end,
  // which keeps the order of IDLE_UNSEEN.
  EXPECT_THAT(ms::in_game_only_groups("responsiveness"),
              ElementsAre("gpu_tweaks", "input_lag", "network_tweaks"));
  EXPECT_EQ(ms::describe("input_latency").scope_label, "not judged by the idle check");
  EXPECT_EQ(ms::describe("gpu_tweaks").scope, "in_game_only");
  // The learned tweak input_latency follows the three catalog groups, although IDLE_UNSEEN itself
  // does not hold it.
  EXPECT_THAT(ms::in_game_only(), ElementsAre("input_lag", "gpu_tweaks", "network_tweaks", "input_latency"));
}

}  // namespace
}  // namespace tavrin::learn::action_catalog
