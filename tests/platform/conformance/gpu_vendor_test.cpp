// Conformance of the GPU vendor libraries: nvml.dll and nvapi64.dll only by
// their absolute System32 paths; with no such file in System32 the load
// answers 126, with one NVML's calls initialise it and open the first GPU, and
// NVAPI resolves its entry points and opens a driver-settings session on the
// base profile.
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

// Checks that the NVML, NVAPI and ADLX loaders take absolute paths only, and that a loaded library
// can really be used. SetUp builds the System32 paths, and each test then probes whether its DLL
// exists there. Without the file, the load tests expect mod_not_found and end, while the tests
// that need a GPU skip. With it, a test loads the library and goes through its calls in order:
// start the library, get handles, query, then close down.
class GpuVendorConformance : public testing::PlatformTest {
 protected:
  void SetUp() override {
    testing::PlatformTest::SetUp();
    // The skip has to come before a test touches gpu_vendor(). A skip or a failed ASSERT in SetUp
    // also keeps the test body from running, so the bodies can rely on the three paths being set.
    if (!current().gpu_vendor) GTEST_SKIP() << "gpu_vendor is not built on this backend yet";
    auto dir = known_folders().get_system_directory();
    ASSERT_TRUE(dir.ok()) << dir.error;
    nvml_ = winpath::join(dir.value, "nvml.dll");
    nvapi_ = winpath::join(dir.value, "nvapi64.dll");
    // A well-formed absolute path whose file does not exist, so a refusal of it comes from the
    // absence and not from the shape of the path.
    missing_ = winpath::join(dir.value, "tavrin-no-such-nvml.dll");
  }
  // A failed attribute query counts as absent, and so does a directory that happens to bear the
  // DLL's name.
  static bool present(const std::string& path) {
    auto a = files().get_file_attributes(path);
    return a.ok() && !(a.value.attributes & file_attr::directory);
  }
  bool nvml_present() { return present(nvml_); }
  std::string nvml_;
  std::string nvapi_;
  std::string missing_;
};

TEST_F(GpuVendorConformance, LoadsOnlyByAbsolutePath) {
  // The bare name is refused as an argument whether or not the DLL is installed, so the loader's
  // search path is never consulted.
  EXPECT_EQ(gpu_vendor().load_nvml("nvml.dll").error, err::invalid_parameter);
  EXPECT_EQ(gpu_vendor().load_nvml(missing_).error, err::mod_not_found);
  if (!nvml_present()) {
    EXPECT_EQ(gpu_vendor().load_nvml(nvml_).error, err::mod_not_found);
    return;
  }
  auto lib = gpu_vendor().load_nvml(nvml_);
  ASSERT_TRUE(lib.ok()) << lib.error;
  // Compared without regard to case, since Windows paths that differ only in case name the same
  // file.
  EXPECT_TRUE(winpath::iequals(lib.value->path(), nvml_)) << lib.value->path();
}

TEST_F(GpuVendorConformance, InitialisesAndOpensTheFirstGpu) {
  if (!nvml_present()) GTEST_SKIP() << "no nvml.dll in System32 (no NVIDIA driver here)";
  auto lib = gpu_vendor().load_nvml(nvml_);
  ASSERT_TRUE(lib.ok()) << lib.error;
  // The reference points into lib, which must stay alive for the rest of the test.
  NvmlLibrary& n = *lib.value;
  ASSERT_EQ(n.init_v2(), nvml_codes::success);
  std::uint32_t count = 0;
  ASSERT_EQ(n.device_get_count_v2(count), nvml_codes::success);
  ASSERT_GE(count, 1u);
  NvmlDevice device = 0;
  ASSERT_EQ(n.device_get_handle_by_index_v2(0, device), nvml_codes::success);
  EXPECT_NE(device, 0u);
  NvmlDevice past = 0;
  // Indexes run from 0 to count - 1, so count itself is the first invalid one: with one GPU, index
  // 1 must be refused.
  EXPECT_NE(n.device_get_handle_by_index_v2(count, past), nvml_codes::success);
  std::uint32_t mhz = 0;
  NvmlReturn clock = n.device_get_clock_info(device, nvml_codes::clock_sm, mhz);
  // Not every GPU reports this reading, so not_supported passes too; other codes fail.
  EXPECT_TRUE(clock == nvml_codes::success || clock == nvml_codes::not_supported) << clock;
  std::uint32_t celsius = 0;
  NvmlReturn temp = n.device_get_temperature(device, nvml_codes::temperature_gpu, celsius);
  EXPECT_TRUE(temp == nvml_codes::success || temp == nvml_codes::not_supported) << temp;
  EXPECT_EQ(n.shutdown(), nvml_codes::success);
}

TEST_F(GpuVendorConformance, LoadsNvapiOnlyByAbsolutePath) {
  EXPECT_EQ(gpu_vendor().load_nvapi("nvapi64.dll").error, err::invalid_parameter);
  EXPECT_EQ(gpu_vendor().load_nvapi(missing_).error, err::mod_not_found);
  if (!present(nvapi_)) {
    EXPECT_EQ(gpu_vendor().load_nvapi(nvapi_).error, err::mod_not_found);
    return;
  }
  auto lib = gpu_vendor().load_nvapi(nvapi_);
  ASSERT_TRUE(lib.ok()) << lib.error;
  EXPECT_TRUE(winpath::iequals(lib.value->path(), nvapi_)) << lib.value->path();
}

TEST_F(GpuVendorConformance, LoadsAdlxOnlyByAbsolutePath) {
  // The fixture keeps no ADLX path, so this test builds its own.
  auto dir = known_folders().get_system_directory();
  ASSERT_TRUE(dir.ok()) << dir.error;
  const std::string adlx = winpath::join(dir.value, "amdadlx64.dll");
  EXPECT_EQ(gpu_vendor().load_adlx("amdadlx64.dll").error, err::invalid_parameter);
  EXPECT_EQ(gpu_vendor().load_adlx(missing_).error, err::mod_not_found);
  if (!present(adlx)) {
    EXPECT_EQ(gpu_vendor().load_adlx(adlx).error, err::mod_not_found);
    return;
  }
  auto lib = gpu_vendor().load_adlx(adlx);
  ASSERT_TRUE(lib.ok()) << lib.error;
  EXPECT_TRUE(winpath::iequals(lib.value->path(), adlx)) << lib.value->path();
  // The version query needs no initialise; a session opens and ends.
  std::uint64_t version = 0;
  EXPECT_EQ(lib.value->query_full_version(version), adlx_codes::ok);
  AdlxHandle system = 0;
  ASSERT_EQ(lib.value->initialize(adlx_codes::init_version, system), adlx_codes::ok);
  EXPECT_NE(system, 0u);
  AdlxHandle list = 0;
  EXPECT_EQ(lib.value->get_gpus(system, list), adlx_codes::ok);
  // The list is released while the session is still open, before terminate; a zero handle is not
  // released.
  if (list) lib.value->release(list);
  EXPECT_EQ(lib.value->terminate(), adlx_codes::ok);
}

TEST_F(GpuVendorConformance, OpensADriverSettingsSessionOnTheBaseProfile) {
  if (!present(nvapi_)) GTEST_SKIP() << "no nvapi64.dll in System32 (no NVIDIA driver here)";
  auto lib = gpu_vendor().load_nvapi(nvapi_);
  ASSERT_TRUE(lib.ok()) << lib.error;
  NvapiLibrary& n = *lib.value;
  NvdrsSession unresolved_session = 0;
  // Nothing is called before its entry point is resolved.
  EXPECT_EQ(n.drs_create_session(unresolved_session), nvapi_codes::error);
  // Each entry point is looked up by its number before use. Those that set, save and restore are
  // resolved but not called, so the test writes no driver setting.
  for (std::uint32_t id :
       {nvapi_codes::id_initialize, nvapi_codes::id_unload, nvapi_codes::id_drs_create_session,
        nvapi_codes::id_drs_load_settings, nvapi_codes::id_drs_get_base_profile,
        nvapi_codes::id_drs_get_setting, nvapi_codes::id_drs_set_setting, nvapi_codes::id_drs_save_settings,
        nvapi_codes::id_drs_restore_profile_default_setting, nvapi_codes::id_drs_destroy_session})
    ASSERT_TRUE(n.query_interface(id)) << id;
  ASSERT_EQ(n.initialize(), nvapi_codes::ok);
  NvdrsSession session = 0;
  ASSERT_EQ(n.drs_create_session(session), nvapi_codes::ok);
  EXPECT_EQ(n.drs_load_settings(session), nvapi_codes::ok);
  NvdrsProfile profile = 0;
  EXPECT_EQ(n.drs_get_base_profile(session, profile), nvapi_codes::ok);
  std::vector<std::uint8_t> record(nvapi_codes::setting_bytes, 0);
  const std::uint32_t version = nvapi_codes::setting_version;
  // The record starts with its version as four little-endian bytes: 0x00012345 would be stored as
  // 45 23 01 00. NVAPI reads it to learn which layout the caller uses.
  for (int i = 0; i < 4; ++i) record[i] = static_cast<std::uint8_t>(version >> (8 * i));
  const NvapiStatus got = n.drs_get_setting(session, profile, 0x1057EB71, record);  // Power management mode
  // The base profile need not hold this setting, so not finding it is as good an answer as a
  // value.
  EXPECT_TRUE(got == nvapi_codes::ok || got == nvapi_codes::setting_not_found) << got;
  std::vector<std::uint8_t> short_record(16, 0);
  // A buffer of 16 bytes is too short for a setting record and must give an error.
  EXPECT_EQ(n.drs_get_setting(session, profile, 0x1057EB71, short_record), nvapi_codes::error);
  EXPECT_EQ(n.drs_destroy_session(session), nvapi_codes::ok);
}

}  // namespace
}  // namespace tavrin::platform
