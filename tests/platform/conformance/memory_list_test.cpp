// The memory-list command of NtSetSystemInformation: with the profile
// privilege not enabled on the process token it fails with the signed status
// Windows gives and purges nothing. (Enabled, it would purge this machine's
// standby list, which a test does not do to a real PC.)
#include <gtest/gtest.h>

#include "support/platform_fixture.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/system_info.h"
#include "tavrin/platform/tokens.h"

namespace tavrin::platform {
namespace {

class MemoryListConformance : public testing::PlatformTest {};

TEST_F(MemoryListConformance, PurgeWithoutTheEnabledPrivilegeFails) {
  auto token = tokens().open_process_token(token_access::adjust_privileges | token_access::query);
  ASSERT_TRUE(token.ok()) << token.error;
  auto luid = tokens().lookup_privilege_value("SeProfileSingleProcessPrivilege");
  ASSERT_TRUE(luid.ok()) << luid.error;
  // Disabled (or not held at all: 1300), so the call below runs without it.
  const WinError off = tokens().adjust_token_privilege(token.value, luid.value, false);
  EXPECT_TRUE(off == err::success || off == err::not_all_assigned) << off;

  const std::int32_t status = system().set_memory_list_information(memory_list::purge_standby_list);
  if (testing::under_wine() && status != memory_list::status_privilege_not_held)
    GTEST_SKIP() << "Wine does not implement SystemMemoryListInformation: its stub answers status " << status
                 << " without checking the privilege";
  EXPECT_EQ(status, memory_list::status_privilege_not_held);
}

}  // namespace
}  // namespace tavrin::platform
