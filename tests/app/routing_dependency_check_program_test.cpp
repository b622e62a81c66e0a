// "--routing-dependency-check" as the built program on a simulated PC:
// dispatched before any application start-up, it exits 0 having sent
// nothing, 1 when name resolution cannot run and 2 for any other command
// line, and leaves nothing of the application behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/admin_state.h"
#include "core/paths.h"
#include "running_program.h"
#include "support/sim_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/sim/http_control.h"
#include "tavrin/platform/sim/network_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::app::entry {
namespace {

namespace wp = platform::winpath;

class RoutingDependencyCheckProgram : public testing::SimTest {
 protected:
  testing::ProgramExit run(const std::vector<std::string>& args) {
    return testing::run_program_to_end(TAVRIN_PROGRAM, sim().root(), args);
  }
  bool left_anything() {
    return testing::exists(wp::join(core::admin_state::log_dir(), "tavrin.log")) ||
           testing::exists(wp::join(core::paths::data_dir(), "tavrin.log"));
  }
};

TEST_F(RoutingDependencyCheckProgram, ExitsWithItsOwnCodeAndSendsNothing) {
  const testing::ProgramExit extra = run({"--routing-dependency-check", "extra"});
  EXPECT_EQ(extra.code, 2) << extra.err;
  const testing::ProgramExit ok = run({"--routing-dependency-check"});
  EXPECT_EQ(ok.code, 0) << ok.err;
  platform::sim::set_name_resolution_fault(sim().root(), 127);
  const testing::ProgramExit fault = run({"--routing-dependency-check"});
  EXPECT_EQ(fault.code, 1) << fault.err;
  EXPECT_TRUE(platform::sim::http_requests(sim().root()).empty());
  EXPECT_FALSE(left_anything());
}

}  // namespace
}  // namespace tavrin::app::entry
