// The routing dependency check on the simulated PC: its exact command line,
// success with nothing sent, and failure when name resolution is unusable.
#include "net/routing_dependency_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/sim_fixture.h"
#include "tavrin/platform/network.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/http_control.h"
#include "tavrin/platform/sim/network_control.h"

namespace tavrin::net::routing_dependency_check {
namespace {

namespace sim = platform::sim;

class RoutingDependencyCheck : public testing::SimTest {};

TEST_F(RoutingDependencyCheck, AnswersTwoForAnyOtherCommandLine) {
  for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
           {"tavrin.exe"},
           {"tavrin.exe", "--routing-dependency-check", "extra"},
           {"tavrin.exe", "--routing-dependency-check", "--routing-dependency-check"},
           {"tavrin.exe", "--routing-recovery"}})
    EXPECT_EQ(run(argv), 2) << argv.size();
}

TEST_F(RoutingDependencyCheck, SucceedsWithoutSendingAndFailsWhenResolutionIsUnusable) {
  EXPECT_EQ(platform::network().name_resolution_ready(), platform::err::success);
  EXPECT_EQ(run({"tavrin.exe", "--routing-dependency-check"}), 0);
  EXPECT_TRUE(sim::http_requests(sim().root()).empty());

  for (const std::uint32_t code : {126u, 127u}) {
    sim::set_name_resolution_fault(sim().root(), code);
    EXPECT_EQ(platform::network().name_resolution_ready(), code);
    EXPECT_EQ(run({"tavrin.exe", "--routing-dependency-check"}), 1) << code;
  }
  sim::set_name_resolution_fault(sim().root(), std::nullopt);
  EXPECT_EQ(run({"tavrin.exe", "--routing-dependency-check"}), 0);
  EXPECT_TRUE(sim::http_requests(sim().root()).empty());
}

}  // namespace
}  // namespace tavrin::net::routing_dependency_check
