// Conformance of the GPU vendor libraries: nvml.dll only by its absolute
// System32 path; with no nvml.dll in System32 the load answers 126, with one
// its calls initialise NVML and open the first GPU.
#include "tavrin/platform/gpu_vendor.h"

#include <gtest/gtest.h>

#include "support/platform_fixture.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/known_folders.h"
#include "tavrin/platform/library.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::platform {
namespace {

class GpuVendorConformance : public testing::PlatformTest {
 protected:
  void SetUp() override {
    testing::PlatformTest::SetUp();
    if (!current().gpu_vendor) GTEST_SKIP() << "gpu_vendor is not built on this backend yet";
    auto dir = known_folders().get_system_directory();
    ASSERT_TRUE(dir.ok()) << dir.error;
    nvml_ = winpath::join(dir.value, "nvml.dll");
    missing_ = winpath::join(dir.value, "tavrin-no-such-nvml.dll");
  }
  bool nvml_present() {
    auto a = files().get_file_attributes(nvml_);
    return a.ok() && !(a.value.attributes & file_attr::directory);
  }
  std::string nvml_;
  std::string missing_;
};

TEST_F(GpuVendorConformance, LoadsOnlyByAbsolutePath) {
  EXPECT_EQ(gpu_vendor().load_nvml("nvml.dll").error, err::invalid_parameter);
  EXPECT_EQ(gpu_vendor().load_nvml(missing_).error, err::mod_not_found);
  if (!nvml_present()) {
    EXPECT_EQ(gpu_vendor().load_nvml(nvml_).error, err::mod_not_found);
    return;
  }
  auto lib = gpu_vendor().load_nvml(nvml_);
  ASSERT_TRUE(lib.ok()) << lib.error;
  EXPECT_TRUE(winpath::iequals(lib.value->path(), nvml_)) << lib.value->path();
}

TEST_F(GpuVendorConformance, InitialisesAndOpensTheFirstGpu) {
  if (!nvml_present()) GTEST_SKIP() << "no nvml.dll in System32 (no NVIDIA driver here)";
  auto lib = gpu_vendor().load_nvml(nvml_);
  ASSERT_TRUE(lib.ok()) << lib.error;
  NvmlLibrary& n = *lib.value;
  ASSERT_EQ(n.init_v2(), nvml_codes::success);
  std::uint32_t count = 0;
  ASSERT_EQ(n.device_get_count_v2(count), nvml_codes::success);
  ASSERT_GE(count, 1u);
  NvmlDevice device = 0;
  ASSERT_EQ(n.device_get_handle_by_index_v2(0, device), nvml_codes::success);
  EXPECT_NE(device, 0u);
  NvmlDevice past = 0;
  EXPECT_NE(n.device_get_handle_by_index_v2(count, past), nvml_codes::success);
  std::uint32_t mhz = 0;
  NvmlReturn clock = n.device_get_clock_info(device, nvml_codes::clock_sm, mhz);
  EXPECT_TRUE(clock == nvml_codes::success || clock == nvml_codes::not_supported) << clock;
  std::uint32_t celsius = 0;
  NvmlReturn temp = n.device_get_temperature(device, nvml_codes::temperature_gpu, celsius);
  EXPECT_TRUE(temp == nvml_codes::success || temp == nvml_codes::not_supported) << temp;
  EXPECT_EQ(n.shutdown(), nvml_codes::success);
}

}  // namespace
}  // namespace tavrin::platform
