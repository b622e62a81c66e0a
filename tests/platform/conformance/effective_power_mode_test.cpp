// The effective power mode notifications of powrprof.dll: where Windows offers
// them, a registration receives its one callback with a mode and unregisters;
// where it does not (Wine), the facility says so and a registration is
// refused with that error.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "support/platform_fixture.h"
#include "tavrin/platform/library.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/system_info.h"

namespace tavrin::platform {
namespace {

class EffectivePowerModeConformance : public testing::PlatformTest {};

TEST_F(EffectivePowerModeConformance, ARegistrationReceivesTheModeOrTheApiIsNotOffered) {
  const WinError api = system().effective_power_mode_api();
  if (api != 0) {
    EXPECT_TRUE(api == err::proc_not_found || api == err::mod_not_found) << api;
    const EffectivePowerModeAnswer refused =
        system().register_effective_power_mode(effective_power_mode::v2, [](std::uint32_t) {});
    EXPECT_EQ(refused.result, hr::from_win32(api));
    EXPECT_FALSE(refused.registration);
    return;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::uint32_t> mode;
  EffectivePowerModeAnswer answer =
      system().register_effective_power_mode(effective_power_mode::v2, [&](std::uint32_t m) {
        std::lock_guard lock(mu);
        mode = m;
        cv.notify_all();
      });
  if (answer.result != hr::s_ok)
    answer = system().register_effective_power_mode(effective_power_mode::v1, [&](std::uint32_t m) {
      std::lock_guard lock(mu);
      mode = m;
      cv.notify_all();
    });
  ASSERT_EQ(answer.result, hr::s_ok);
  ASSERT_TRUE(answer.registration);
  {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return mode.has_value(); });
  }
  EXPECT_EQ(answer.registration.unregister(), hr::s_ok);
  EXPECT_FALSE(answer.registration);
  std::lock_guard lock(mu);
  ASSERT_TRUE(mode.has_value());
  EXPECT_LE(*mode, 6u);
}

}  // namespace
}  // namespace tavrin::platform
