// The boot time of NtQuerySystemInformation(SystemTimeOfDayInformation): fixed
// for the boot, in the past, and where the monotonic clock (whose origin is
// the boot) puts it.
#include <gtest/gtest.h>

#include <cstdint>

#include "support/platform_fixture.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/system_info.h"

namespace tavrin::platform {
namespace {

class BootTimeConformance : public testing::PlatformTest {};

TEST_F(BootTimeConformance, FixedForTheBootAndBehindTheWallClockByTheMonotonicClock) {
  const auto first = system().query_boot_time();
  ASSERT_TRUE(first.ok()) << first.error;
  const std::int64_t wall = clock().wall_ns();
  const std::int64_t monotonic = clock().monotonic_ns();
  const auto second = system().query_boot_time();
  ASSERT_TRUE(second.ok()) << second.error;

  EXPECT_EQ(first.value, second.value);
  const std::int64_t boot_ns = filetime_to_unix_ns(first.value);
  EXPECT_LE(boot_ns, wall);
  const std::int64_t derived = wall - monotonic;
  const std::int64_t two_seconds = 2'000'000'000;
  if (testing::under_wine() && (boot_ns - derived > two_seconds || derived - boot_ns > two_seconds))
    GTEST_SKIP() << "Wine answers the start of its wineserver as the boot time while its performance counter "
                    "counts from the host's boot ("
                 << (boot_ns - derived) / 1'000'000'000 << " s apart)";
  EXPECT_LE(boot_ns - derived, two_seconds) << "boot " << boot_ns << " derived " << derived;
  EXPECT_GE(boot_ns - derived, -two_seconds) << "boot " << boot_ns << " derived " << derived;
}

}  // namespace
}  // namespace tavrin::platform
