// The upscaling advice's label of a measured GPU busy ratio.
#include "gpu/upscaling_advisor.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

namespace tavrin::gpu {
namespace {

using core::Json;

TEST(RegimeClass, BandsAndNonNumbers) {
  const std::pair<Json, const char*> cases[] = {
      {0.9, "gpu_bound"},   {1.0, "gpu_bound"},     {0.7, "cpu_bound"},      {0.0, "cpu_bound"},
      {0.8, "balanced"},    {0.89, "balanced"},     {true, "unmeasured"},    {false, "unmeasured"},
      {-0.1, "unmeasured"}, {"0.95", "unmeasured"}, {nullptr, "unmeasured"}, {1, "gpu_bound"},
  };
  for (const auto& [ratio, want] : cases)
    EXPECT_EQ(upscaling_advisor::regime_class(ratio), want) << ratio.dump();
  EXPECT_EQ(upscaling_advisor::regime_class(std::optional<double>()), "unmeasured");
}

}  // namespace
}  // namespace tavrin::gpu
