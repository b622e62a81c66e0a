#include <gtest/gtest.h>

#include <algorithm>

#include "support/sim_fixture.h"
#include "tavrin/platform/sim/sim.h"

namespace tavrin {
namespace {

using testing::ScopedSim;

TEST(SimRoot, RemembersTheProfileItWasSeededFrom) {
  std::string root = testing::make_temp_dir("tavrin-root");
  std::string error;
  ASSERT_TRUE(platform::sim::make_platform({root, "win10-19045"}, &error)) << error;
  // A later process asking for another profile still gets the machine it shares.
  ASSERT_TRUE(platform::sim::make_platform({root, "win11-23h2"}, &error)) << error;
  EXPECT_FALSE(platform::sim::make_platform({testing::make_temp_dir("tavrin-root"), "no-such-pc"}, &error));
  EXPECT_NE(error.find("no-such-pc"), std::string::npos);
}

TEST(SimRoot, EveryListedProfileSeedsAMachine) {
  auto names = platform::sim::profile_names();
  for (const char* expected : {"win11-23h2", "win10-19045", "unelevated"})
    EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
  for (const auto& name : names) {
    std::string error;
    EXPECT_TRUE(platform::sim::make_platform({testing::make_temp_dir("tavrin-root"), name}, &error))
        << name << ": " << error;
  }
}

TEST(SimRoot, FixtureInstallsAndRestoresThePlatform) {
  bool before = platform::installed();
  {
    ScopedSim sim;
    EXPECT_TRUE(platform::installed());
    EXPECT_EQ(platform::current().backend, "sim");
  }
  EXPECT_EQ(platform::installed(), before);
}

}  // namespace
}  // namespace tavrin
