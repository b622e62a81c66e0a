// The restart request of InitiateSystemShutdownW: without the shutdown
// privilege enabled on the process token it fails with 1314. The real call is
// never made here: accepted, it would end the session of the machine running
// the suite, so only the simulated PC runs the case.
#include <gtest/gtest.h>

#include "support/platform_fixture.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/system_info.h"
#include "tavrin/platform/tokens.h"

namespace tavrin::platform {
namespace {

class ShutdownRequestConformance : public testing::PlatformTest {};

TEST_F(ShutdownRequestConformance, WithoutTheEnabledPrivilegeTheRequestIsRefused) {
  if (testing::real_windows()) GTEST_SKIP() << "an accepted request would restart this machine";
  auto token = tokens().open_process_token(token_access::adjust_privileges | token_access::query);
  ASSERT_TRUE(token.ok()) << token.error;
  auto luid = tokens().lookup_privilege_value("SeShutdownPrivilege");
  ASSERT_TRUE(luid.ok()) << luid.error;
  const WinError off = tokens().adjust_token_privilege(token.value, luid.value, false);
  EXPECT_TRUE(off == err::success || off == err::not_all_assigned) << off;

  EXPECT_EQ(system().initiate_system_shutdown("Tavrin test", 30, false, true), err::privilege_not_held);
}

}  // namespace
}  // namespace tavrin::platform
