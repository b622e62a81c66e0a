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
// The second test deletes this same path from the simulated drive and then expects the load to
// fail, so loading and deleting must keep using one constant.
constexpr const char* kNvml = "C:\\Windows\\System32\\nvml.dll";

class SimNvmlTest : public testing::SimTest {
 protected:
  // A failed load is only recorded here, because gtest's ASSERT macros cannot be used in a
  // function that returns a value. Each caller therefore checks the pointer with ASSERT_TRUE
  // before using it.
  std::shared_ptr<NvmlLibrary> load() {
    auto lib = gpu_vendor().load_nvml(kNvml);
    EXPECT_TRUE(lib.ok()) << lib.error;
    return lib.value;
  }
};

TEST_F(SimNvmlTest, AnswersTheSimulatedGpu) {
  gc::Gpu first;
  // Two separate bits, 0x40 and 0x04, so the check further down shows that the mask comes back
  // whole.
  first.reasons = 0x44;
  // With no power reading the usage query must answer not_supported, while the power limit of the
  // same GPU still reads 115000.
  first.power_w.reset();
  gc::Gpu second;
  // Differs from the 2370 that the first GPU reports, which proves that the handle selects the
  // device.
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
  // Only the status counts here: v may still hold the 3105 of the call before.
  EXPECT_EQ(n->device_get_power_usage(d0, v), nvml_codes::not_supported);
  ASSERT_EQ(n->device_get_power_management_limit(d0, v), 0u);
  EXPECT_EQ(v, 115000u);
  ASSERT_EQ(n->device_get_temperature(d0, nvml_codes::temperature_gpu, v), 0u);
  EXPECT_EQ(v, 61u);
  std::uint64_t mask = 0;
  ASSERT_EQ(n->device_get_current_clocks_event_reasons(d0, mask), 0u);
  EXPECT_EQ(mask, 0x44u);
  EXPECT_EQ(n->shutdown(), 0u);
  // One init is matched by one shutdown. The surplus one is refused and must not push the count of
  // initialisations below 0.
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
  // The missing export is reported as a status, so a caller can fall back to the throttle reasons,
  // which answer on the same handle.
  EXPECT_EQ(n->device_get_current_clocks_event_reasons(d, mask), nvml_codes::not_supported);
  EXPECT_EQ(n->device_get_current_clocks_throttle_reasons(d, mask), 0u);

  // Faults are keyed by the DLL's export name, not by the wrapper's method name; passing status 0
  // clears the fault again.
  gc::fail("nvmlDeviceGetTemperature", nvml_codes::gpu_is_lost);
  std::uint32_t v = 0;
  EXPECT_EQ(n->device_get_temperature(d, nvml_codes::temperature_gpu, v), nvml_codes::gpu_is_lost);
  gc::fail("nvmlDeviceGetTemperature", 0);
  EXPECT_EQ(n->device_get_temperature(d, nvml_codes::temperature_gpu, v), 0u);
  // The call that failed by injection counts too: one lost plus one answered makes 2.
  EXPECT_EQ(gc::calls().by_export["nvmlDeviceGetTemperature"], 2);
  EXPECT_EQ(n->shutdown(), 0u);

  ASSERT_EQ(files().delete_file(kNvml), 0u);
  EXPECT_EQ(gpu_vendor().load_nvml(kNvml).error, err::mod_not_found);
  // A different error from the deleted file's: proc_not_found tells a DLL without the needed
  // exports from one that is absent.
  EXPECT_EQ(gpu_vendor().load_nvml("C:\\Windows\\System32\\pdh.dll").error, err::proc_not_found);
}

TEST_F(SimNvmlTest, AHungCallReturnsWhenReleased) {
  auto n = load();
  ASSERT_TRUE(n);
  ASSERT_EQ(n->init_v2(), 0u);
  NvmlDevice d = 0;
  ASSERT_EQ(n->device_get_handle_by_index_v2(0, d), 0u);
  // Set only after init and the handle lookup, so that the clock query is the call that blocks.
  gc::hang("nvmlDeviceGetClockInfo");
  std::uint32_t mhz = 0;
  // A value that is neither success nor the expected result, so an unchanged 99 shows that the
  // call has not returned.
  NvmlReturn status = 99;
  // The thread writes to locals by reference, so it must be joined before they go out of scope.
  // Until the join only EXPECT is used: an ASSERT would return early and destroy a joinable
  // thread, which ends the program.
  std::thread caller([&] { status = n->device_get_clock_info(d, nvml_codes::clock_sm, mhz); });
  while (gc::hung_calls() == 0) std::this_thread::yield();
  EXPECT_EQ(status, 99u);
  gc::release();
  caller.join();
  // Read after the join, which guarantees that the thread's writes to status and mhz are visible
  // here.
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(mhz, 2370u);
  EXPECT_EQ(gc::hung_calls(), 0);
  EXPECT_EQ(n->shutdown(), 0u);
}

// The simulated amdadlx64.dll on the Radeon PC: the first adapter's identity
// and features, Anti-Lag and Chill switching each other off, the frame-rate
// target's side effects, injected results and the count of held interfaces.
class SimAdlxTest : public testing::SimTest {
 protected:
  // The adapter name, the single GPU and the starting state (Anti-Lag off, Chill on) asserted
  // below all depend on this profile.
  std::string profile() const override { return "amd-desktop"; }
};

TEST_F(SimAdlxTest, ModelsTheRadeonsSettings) {
  constexpr const char* kAdlx = "C:\\Windows\\System32\\amdadlx64.dll";
  EXPECT_EQ(gpu_vendor().load_adlx("amdadlx64.dll").error, err::invalid_parameter);
  auto loaded = gpu_vendor().load_adlx(kAdlx);
  ASSERT_TRUE(loaded.ok()) << loaded.error;
  AdlxLibrary& a = *loaded.value;
  std::uint64_t version = 0;
  ASSERT_EQ(a.query_full_version(version), adlx_codes::ok);
  // Compares only the top 16 bits of the packed version, so the lower parts may change freely.
  EXPECT_EQ(version >> 48, 1u);
  AdlxHandle system = 0, list = 0, gpu = 0, svc = 0, al = 0, chill = 0, frtc = 0;
  EXPECT_NE(a.initialize(adlx_codes::init_version + 1, system), adlx_codes::ok)
      << "another version is refused";
  ASSERT_EQ(a.initialize(adlx_codes::init_version, system), adlx_codes::ok);
  ASSERT_EQ(a.get_gpus(system, list), adlx_codes::ok);
  EXPECT_FALSE(a.list_empty(list));
  EXPECT_EQ(a.list_end(list) - a.list_begin(list), 1u);
  ASSERT_EQ(a.list_at(list, 0, gpu), adlx_codes::ok);
  std::optional<std::string> name;
  ASSERT_EQ(a.gpu_text(gpu, AdlxGpuText::name, name), adlx_codes::ok);
  EXPECT_EQ(name, "AMD Radeon RX 7800 XT");
  ASSERT_EQ(a.get_3d_settings_services(system, svc), adlx_codes::ok);
  ASSERT_EQ(a.get_feature(svc, AdlxFeature::anti_lag, gpu, al), adlx_codes::ok);
  ASSERT_EQ(a.get_feature(svc, AdlxFeature::chill, gpu, chill), adlx_codes::ok);
  ASSERT_EQ(a.get_feature(svc, AdlxFeature::frame_rate_target, gpu, frtc), adlx_codes::ok);
  // Starts as the opposite of the expected answer, so a call that left it unwritten would fail the
  // check.
  bool v = true;
  ASSERT_EQ(a.is_enabled(AdlxFeature::anti_lag, al, v), adlx_codes::ok);
  EXPECT_FALSE(v);
  ASSERT_EQ(a.is_enabled(AdlxFeature::chill, chill, v), adlx_codes::ok);
  EXPECT_TRUE(v);
  EXPECT_EQ(a.is_enabled(AdlxFeature::chill, al, v), adlx_codes::invalid_args) << "a handle of another kind";
  ASSERT_EQ(a.set_enabled(AdlxFeature::anti_lag, al, true), adlx_codes::ok);
  ASSERT_EQ(a.is_enabled(AdlxFeature::chill, chill, v), adlx_codes::ok);
  EXPECT_FALSE(v) << "Anti-Lag on turns Chill off";
  AdlxIntRange range;
  ASSERT_EQ(a.frtc_get_fps_range(frtc, range), adlx_codes::ok);
  EXPECT_EQ(range.min_value, 30);
  gc::fail_adlx("frtc.SetFPS", adlx_codes::fail);
  // Tries the same 141 that is set successfully afterwards; if the refused write were logged,
  // "fps=141" would appear twice in the list of writes.
  EXPECT_EQ(a.frtc_set_fps(frtc, 141), adlx_codes::fail);
  gc::fail_adlx("frtc.SetFPS", 0);
  ASSERT_EQ(a.frtc_set_fps(frtc, 141), adlx_codes::ok);
  // The six are list, gpu, svc, al, chill and frtc; the system handle is not counted. The refused
  // initialize left no trace either, so initialised is 1.
  EXPECT_EQ(gc::adlx_calls().held, 6);
  EXPECT_EQ(gc::adlx_calls().initialised, 1);
  // Releases in reverse order of acquisition and before terminate, leaving out system, which is
  // not among the counted interfaces.
  for (AdlxHandle h : {frtc, chill, al, svc, gpu, list}) a.release(h);
  EXPECT_EQ(a.terminate(), adlx_codes::ok);
  const gc::AdlxCalls calls = gc::adlx_calls();
  EXPECT_EQ(calls.held, 0);
  EXPECT_EQ(calls.initialised, 0);
  // Chill going off is a side effect of the Anti-Lag write and gets no entry of its own.
  EXPECT_EQ(calls.writes, (std::vector<std::string>{"anti_lag=1", "fps=141"}));
  // Reads the adapter from the sim's side after terminate, which shows that the settings outlive
  // the library session.
  const std::vector<gc::AmdAdapter> adapters = gc::amd_adapters();
  ASSERT_EQ(adapters.size(), 1u);
  EXPECT_TRUE(adapters[0].anti_lag);
  EXPECT_FALSE(adapters[0].chill);
  EXPECT_EQ(adapters[0].fps, 141);
}

}  // namespace
}  // namespace tavrin::platform
