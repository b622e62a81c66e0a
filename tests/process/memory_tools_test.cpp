// The standby purge and the working-set action on the simulated PC: elevated
// they free memory and say how much, unelevated they answer the signed status;
// and the sentences as the purge route shows them.
#include "process/memory_tools.h"

#include <gtest/gtest.h>

#include "support/sim_fixture.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/session_control.h"
#include "tavrin/platform/sim/system_control.h"
#include "tavrin/platform/system_info.h"

namespace tavrin::process::memory_tools {
namespace {

namespace sim = platform::sim;

class MemoryTools : public testing::SimTest {};

TEST_F(MemoryTools, ElevatedPurgeFreesTheStandbyList) {
  sim::set_machine_size(sim().root(), 8, 16'000'000'000ULL);
  sim::set_available_memory(sim().root(), 4'000'000'000ULL);
  const ToolResult r = purge_standby_list();
  ASSERT_TRUE(r.ok) << r.message();
  EXPECT_EQ(r.outcome, ToolOutcome::purged);
  // A quarter of the 12 GB in use was standby.
  EXPECT_EQ(r.message(), "Standby list purged \u2014 3000 MB freed (available: 7.0 GB).");
  EXPECT_EQ(platform::system().global_memory_status_ex().value.avail_phys, 7'000'000'000ULL);
  EXPECT_TRUE(empty_working_sets().ok);
  EXPECT_EQ(empty_working_sets().message(), "Working sets emptied.");
}

TEST_F(MemoryTools, UnelevatedAnswersTheSignedStatusAndChangesNothing) {
  ASSERT_TRUE(sim::set_elevated(sim().root(), false));
  sim().reopen();
  const auto before = platform::system().global_memory_status_ex().value.avail_phys;
  EXPECT_FALSE(enable_privilege(SE_PROFILE_SINGLE_PROCESS_NAME));
  const ToolResult r = purge_standby_list();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message(), "Could not purge standby list (status -1073741727). Run as administrator.");
  EXPECT_EQ(platform::system().global_memory_status_ex().value.avail_phys, before);
  EXPECT_EQ(empty_working_sets().message(), "status -1073741727");
}

TEST(MemoryToolsText, FreedMegabytesCanBeNegative) {
  ToolResult r;
  r.ok = true;
  r.outcome = ToolOutcome::purged;
  r.freed_mb = -42;
  r.available_gb = 12.3;
  EXPECT_EQ(r.message(), "Standby list purged \u2014 -42 MB freed (available: 12.3 GB).");
  r.outcome = ToolOutcome::failed;
  r.error = "boom";
  EXPECT_EQ(r.message(), "boom");
}

}  // namespace
}  // namespace tavrin::process::memory_tools
