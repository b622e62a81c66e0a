// The system timer's native calls: the limits read in order, and a request
// set and released, alike on every backend.
#include <gtest/gtest.h>

#include "support/platform_fixture.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/timer.h"

namespace tavrin {
namespace {

namespace pf = platform;

class TimerConformance : public testing::PlatformTest {
 protected:
  void SetUp() override {
    testing::PlatformTest::SetUp();
    if (testing::under_wine() && pf::timer().query_timer_resolution().status == pf::ntstatus::not_implemented)
      GTEST_SKIP() << "Wine's ntdll answers the timer-resolution calls with STATUS_NOT_IMPLEMENTED";
  }
};

TEST_F(TimerConformance, LimitsAreOrderedAndTheCurrentValueLiesBetween) {
  pf::TimerResolution r = pf::timer().query_timer_resolution();
  ASSERT_EQ(r.status, pf::ntstatus::success);
  EXPECT_GT(r.maximum, 0u);
  EXPECT_GE(r.minimum, r.maximum);  // the coarsest is the larger number
  EXPECT_GE(r.current, r.maximum);
  EXPECT_LE(r.current, r.minimum);
}

TEST_F(TimerConformance, ARequestIsSetAndReleased) {
  pf::TimerResolution limits = pf::timer().query_timer_resolution();
  ASSERT_EQ(limits.status, pf::ntstatus::success);
  pf::TimerSetAnswer set = pf::timer().set_timer_resolution(limits.maximum, true);
  EXPECT_EQ(set.status, pf::ntstatus::success);
  EXPECT_GE(set.current, limits.maximum);
  EXPECT_LE(set.current, limits.minimum);
  pf::TimerSetAnswer released = pf::timer().set_timer_resolution(limits.maximum, false);
  EXPECT_EQ(released.status, pf::ntstatus::success);
  EXPECT_LE(released.current, limits.minimum);
  // A second release finds nothing held.
  EXPECT_EQ(pf::timer().set_timer_resolution(limits.maximum, false).status,
            pf::ntstatus::timer_resolution_not_set);
}

}  // namespace
}  // namespace tavrin
