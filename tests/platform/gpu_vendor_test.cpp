// The simulated nvml.dll: the sim's GPU state through NVML's calls, statuses
// for what the driver cannot report, the optional reason exports, injected
// statuses and a call that blocks until released.
#include <gtest/gtest.h>

#include <thread>

#include "support/sim_fixture.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/gpu_vendor.h"
#include "tavrin/platform/sim/gpu_control.h"

namespace tavrin::platform {
namespace {

namespace gc = sim::gpu_control;
constexpr const char* kNvml = "C:\\Windows\\System32\\nvml.dll";

class SimNvmlTest : public testing::SimTest {
 protected:
  std::shared_ptr<NvmlLibrary> load() {
    auto lib = gpu_vendor().load_nvml(kNvml);
    EXPECT_TRUE(lib.ok()) << lib.error;
    return lib.value;
  }
};

TEST_F(SimNvmlTest, AnswersTheSimulatedGpu) {
  gc::Gpu first;
  first.reasons = 0x44;
  first.power_w.reset();
  gc::Gpu second;
  second.clock_mhz = 1500;
  gc::set_gpus({first, second});
  auto n = load();
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->has_clocks_event_reasons());
  std::uint32_t count = 0;
  EXPECT_EQ(n->device_get_count_v2(count), nvml_codes::uninitialized) << "nothing answers before init";
  ASSERT_EQ(n->init_v2(), 0u);
  ASSERT_EQ(n->device_get_count_v2(count), 0u);
  EXPECT_EQ(count, 2u);
  NvmlDevice d0 = 0, d1 = 0;
  ASSERT_EQ(n->device_get_handle_by_index_v2(0, d0), 0u);
  ASSERT_EQ(n->device_get_handle_by_index_v2(1, d1), 0u);
  std::uint32_t v = 0;
  ASSERT_EQ(n->device_get_clock_info(d0, nvml_codes::clock_sm, v), 0u);
  EXPECT_EQ(v, 2370u);
  ASSERT_EQ(n->device_get_clock_info(d1, nvml_codes::clock_sm, v), 0u);
  EXPECT_EQ(v, 1500u);
  ASSERT_EQ(n->device_get_max_clock_info(d0, nvml_codes::clock_sm, v), 0u);
  EXPECT_EQ(v, 3105u);
  EXPECT_EQ(n->device_get_power_usage(d0, v), nvml_codes::not_supported);
  ASSERT_EQ(n->device_get_power_management_limit(d0, v), 0u);
  EXPECT_EQ(v, 115000u);
  ASSERT_EQ(n->device_get_temperature(d0, nvml_codes::temperature_gpu, v), 0u);
  EXPECT_EQ(v, 61u);
  std::uint64_t mask = 0;
  ASSERT_EQ(n->device_get_current_clocks_event_reasons(d0, mask), 0u);
  EXPECT_EQ(mask, 0x44u);
  EXPECT_EQ(n->shutdown(), 0u);
  EXPECT_EQ(n->shutdown(), nvml_codes::uninitialized);
  EXPECT_EQ(gc::calls().initialised, 0);
}

TEST_F(SimNvmlTest, OptionalExportsMissingFilesAndInjectedStatuses) {
  gc::Driver older;
  older.nvml_event_reasons = false;
  gc::set_driver(older);
  auto n = load();
  ASSERT_TRUE(n);
  EXPECT_FALSE(n->has_clocks_event_reasons());
  EXPECT_TRUE(n->has_clocks_throttle_reasons());
  ASSERT_EQ(n->init_v2(), 0u);
  NvmlDevice d = 0;
  ASSERT_EQ(n->device_get_handle_by_index_v2(0, d), 0u);
  std::uint64_t mask = 0;
  EXPECT_EQ(n->device_get_current_clocks_event_reasons(d, mask), nvml_codes::not_supported);
  EXPECT_EQ(n->device_get_current_clocks_throttle_reasons(d, mask), 0u);

  gc::fail("nvmlDeviceGetTemperature", nvml_codes::gpu_is_lost);
  std::uint32_t v = 0;
  EXPECT_EQ(n->device_get_temperature(d, nvml_codes::temperature_gpu, v), nvml_codes::gpu_is_lost);
  gc::fail("nvmlDeviceGetTemperature", 0);
  EXPECT_EQ(n->device_get_temperature(d, nvml_codes::temperature_gpu, v), 0u);
  EXPECT_EQ(gc::calls().by_export["nvmlDeviceGetTemperature"], 2);
  EXPECT_EQ(n->shutdown(), 0u);

  ASSERT_EQ(files().delete_file(kNvml), 0u);
  EXPECT_EQ(gpu_vendor().load_nvml(kNvml).error, err::mod_not_found);
  EXPECT_EQ(gpu_vendor().load_nvml("C:\\Windows\\System32\\pdh.dll").error, err::proc_not_found);
}

TEST_F(SimNvmlTest, AHungCallReturnsWhenReleased) {
  auto n = load();
  ASSERT_TRUE(n);
  ASSERT_EQ(n->init_v2(), 0u);
  NvmlDevice d = 0;
  ASSERT_EQ(n->device_get_handle_by_index_v2(0, d), 0u);
  gc::hang("nvmlDeviceGetClockInfo");
  std::uint32_t mhz = 0;
  NvmlReturn status = 99;
  std::thread caller([&] { status = n->device_get_clock_info(d, nvml_codes::clock_sm, mhz); });
  while (gc::hung_calls() == 0) std::this_thread::yield();
  EXPECT_EQ(status, 99u);
  gc::release();
  caller.join();
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(mhz, 2370u);
  EXPECT_EQ(gc::hung_calls(), 0);
  EXPECT_EQ(n->shutdown(), 0u);
}

}  // namespace
}  // namespace tavrin::platform
