// "--routing-recovery" as the built program on a simulated PC: dispatched
// before any application start-up, it ends the process with its own code and
// leaves nothing of the application behind (no log, no recovery folder).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/admin_state.h"
#include "core/paths.h"
#include "running_program.h"
#include "support/sim_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::app::entry {
namespace {

namespace wp = platform::winpath;

class RoutingRecoveryProgram : public testing::SimTest {
 protected:
  testing::ProgramExit run(const std::vector<std::string>& args) {
    return testing::run_program_to_end(TAVRIN_PROGRAM, sim().root(), args);
  }
  bool left_anything() {
    return testing::exists(wp::join(core::admin_state::log_dir(), "tavrin.log")) ||
           testing::exists(wp::join(core::paths::data_dir(), "tavrin.log")) ||
           testing::exists("C:\\Program Files\\Tavrin Recovery");
  }
};

TEST_F(RoutingRecoveryProgram, WrongArgumentsAndARunFromSourceEndAtOnce) {
  const testing::ProgramExit extra = run({"--routing-recovery", "extra"});
  EXPECT_EQ(extra.code, 2) << extra.err;
  EXPECT_FALSE(left_anything());
  const testing::ProgramExit source = run({"--routing-recovery"});
  EXPECT_EQ(source.code, 1) << source.err;
  EXPECT_NE(source.err.find("protected_helper_required"), std::string::npos) << source.err;
  EXPECT_FALSE(left_anything());
}

}  // namespace
}  // namespace tavrin::app::entry
