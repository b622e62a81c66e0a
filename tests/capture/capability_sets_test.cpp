// The two capability lists: their names and order are what the telemetry
// answers, the evidence tiers and the game library's labels are keyed by.
#include "capture/capability_sets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>
#include <vector>

namespace tavrin::capture {
namespace {

TEST(CapabilitySets, TwoDisjointOrderedLists) {
  // Copied into a vector so that one comparison covers the count, the spelling and the order; two
  // swapped names fail just as a lost one does.
  const std::vector<std::string_view> frame_dependent(FRAME_DEPENDENT_CAPABILITIES.begin(),
                                                      FRAME_DEPENDENT_CAPABILITIES.end());
  EXPECT_EQ(frame_dependent,
            (std::vector<std::string_view>{"frame_events.single_hitch", "frame_events.sustained_degradation",
                                           "frame_events.loading_transition", "frame_shape_features",
                                           "frame_metrics", "improvement_validation"}));
  const std::vector<std::string_view> system_only(SYSTEM_ONLY_CAPABILITIES.begin(),
                                                  SYSTEM_ONLY_CAPABILITIES.end());
  EXPECT_EQ(system_only,
            (std::vector<std::string_view>{
                "system_events.resource_spike", "system_events.thermal_power", "memory_pressure_detection",
                "storage_stall_detection", "background_interference_detection",
                "bottleneck_classification.system_classes", "user_marker", "profile_transition"}));
  // A name in both lists would have two answers to whether it depends on frames. Walking one list
  // is enough, since a shared name would be found from either side.
  for (std::string_view name : FRAME_DEPENDENT_CAPABILITIES)
    EXPECT_EQ(std::count(system_only.begin(), system_only.end(), name), 0) << name;
}

}  // namespace
}  // namespace tavrin::capture
