// The NVML reader and the choice of reader: the path checks before nvml.dll
// is loaded, the opening's fallback to nvidia-smi, one reading's values and
// reason flags, a hung NVML call, a closed reader, and the stalled list.
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "observe/gpu_telemetry.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/gpu_vendor.h"
#include "tavrin/platform/security.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/sim/gpu_control.h"

namespace tavrin::observe::gpu_telemetry {
namespace {

namespace gc = platform::sim::gpu_control;

// Fixture for tests against the simulated driver. TearDown releases hung driver calls before the
// base fixture takes the simulation down, so a hang set with gc::hang does not outlast its test.
class NvmlReaderTest : public testing::SimTest {
 protected:
  void SetUp() override {
    testing::SimTest::SetUp();
    forget_field_order();
  }
  void TearDown() override {
    gc::release();
    testing::SimTest::TearDown();
  }
};

// rfind with position 0 can match at index 0 alone, so this is a prefix test that does not search
// the rest. An absent string gives false.
bool starts_with(const std::optional<std::string>& s, std::string_view prefix) {
  return s && s->rfind(prefix, 0) == 0;
}

TEST_F(NvmlReaderTest, OpenReaderPrefersNvmlAndReadsItsValues) {
  gc::Gpu gpu;
  // 0x44 is bits 0x04 and 0x40. The reading below shows them as the power cap and hardware thermal
  // flags; thermal_flag is then true although sw_thermal_flag is false, so one thermal cause is
  // enough.
  gpu.reasons = 0x44;
  gc::set_gpus({gpu, gc::Gpu{}});
  auto choice = open_reader();
  ASSERT_TRUE(choice.available) << choice.reason.value_or("");
  EXPECT_EQ(choice.source, "nvml");
  EXPECT_EQ(choice.interval_s, 1.0);
  EXPECT_EQ(choice.max_age_s, 3.0);
  EXPECT_EQ(choice.governor_kind, "poll");
  EXPECT_FALSE(choice.declared_cost_s);
  EXPECT_FALSE(choice.nvml_reason);
  EXPECT_EQ(choice.tool, nvml_dll());
  ASSERT_TRUE(choice.read && choice.close);
  EXPECT_EQ(gc::calls().load_paths.back(), nvml_dll());

  auto r = choice.read();
  ASSERT_TRUE(r.available) << r.reason.value_or("");
  EXPECT_EQ(r.source, "nvml");
  EXPECT_EQ(r.reasons_header, "clocks_event_reasons");
  EXPECT_EQ(r.gpu_count, 2);
  EXPECT_EQ(r.clock_mhz, 2370.0);
  EXPECT_EQ(r.clock_pct_of_max, 76.3);
  EXPECT_EQ(r.power_w, 46.92);
  EXPECT_EQ(r.power_limit_w, 115.0);
  EXPECT_EQ(r.temp_c, 61);
  EXPECT_EQ(r.reasons_active, 0x44u);
  EXPECT_EQ(r.power_cap_flag, true);
  EXPECT_EQ(r.hw_thermal_flag, true);
  EXPECT_EQ(r.sw_thermal_flag, false);
  EXPECT_EQ(r.hw_slowdown_flag, false);
  EXPECT_EQ(r.thermal_flag, true);
  // missing is optional: the comparison needs a list that is present and empty. An absent list
  // would fail here.
  EXPECT_EQ(r.missing, std::vector<std::string>{});

  choice.close();
  EXPECT_EQ(gc::calls().initialised, 0);
  auto before = gc::calls().by_export;
  auto closed = choice.read();
  EXPECT_FALSE(closed.available);
  EXPECT_EQ(closed.reason, "NVML reader is closed");
  EXPECT_EQ(closed.source, "nvml");
  EXPECT_EQ(gc::calls().by_export, before) << "a closed reader calls nothing";
}

TEST_F(NvmlReaderTest, UnreadValuesAreAbsentAndListed) {
  gc::Gpu gpu;
  gpu.power_w.reset();
  gpu.reasons.reset();
  gc::set_gpus({gpu});
  // With neither reasons export in the driver, the four reason fields go missing together. With
  // power.draw that makes the five names expected below.
  gc::Driver no_reasons;
  no_reasons.nvml_event_reasons = false;
  no_reasons.nvml_throttle_reasons = false;
  gc::set_driver(no_reasons);
  NvmlReader reader;
  reader.open();
  auto r = reader.read();
  ASSERT_TRUE(r.available);
  EXPECT_FALSE(r.power_w);
  EXPECT_FALSE(r.power_limit_pct);
  // Absent, not false: an unread reason mask must not pass for a GPU that is not throttled.
  EXPECT_FALSE(r.thermal_flag);
  EXPECT_FALSE(r.reasons_active);
  EXPECT_FALSE(r.reasons_header);
  EXPECT_EQ(r.missing,
            (std::vector<std::string>{
                "power.draw", "clocks_event_reasons.sw_power_cap", "clocks_event_reasons.hw_slowdown",
                "clocks_event_reasons.sw_thermal_slowdown", "clocks_event_reasons.hw_thermal_slowdown"}));

  // Set on a reader that is already open, so it is the reading that fails and not the opening.
  // These four add to the five fields already missing: 5 + 4 = 9, which leaves no value and makes
  // the whole reading unavailable.
  gc::fail("nvmlDeviceGetClockInfo", platform::nvml_codes::unknown);
  gc::fail("nvmlDeviceGetMaxClockInfo", platform::nvml_codes::unknown);
  gc::fail("nvmlDeviceGetPowerManagementLimit", platform::nvml_codes::unknown);
  gc::fail("nvmlDeviceGetTemperature", platform::nvml_codes::unknown);
  auto none = reader.read();
  EXPECT_FALSE(none.available);
  EXPECT_EQ(none.reason, "NVML answered but every field failed");
  EXPECT_EQ(none.source, "nvml");
  EXPECT_EQ(none.missing->size(), 9u);
  reader.close();
}

// A sensor's placeholder (0, or a value no GPU survives) is no temperature.
TEST_F(NvmlReaderTest, AnImplausibleTemperatureIsUnknown) {
  for (double t : {0.0, 4000.0}) {
    gc::Gpu gpu;
    gpu.temp_c = t;
    gc::set_gpus({gpu});
    NvmlReader reader;
    reader.open();
    auto r = reader.read();
    ASSERT_TRUE(r.available) << t;
    EXPECT_FALSE(r.temp_c) << t;
    ASSERT_TRUE(r.missing.has_value());
    EXPECT_EQ(*r.missing, std::vector<std::string>{"temperature.gpu"}) << t;
    reader.close();
  }
}

TEST_F(NvmlReaderTest, AFailedOpeningFallsBackToNvidiaSmi) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string nvml_reason_has;
  };
  const Case cases[] = {
      {"no SM clock",
       [] {
         gc::Gpu g;
         g.clock_mhz.reset();
         gc::set_gpus({g});
       },
       "NVML first reading is unusable: no SM clock"},
      {"init", [] { gc::fail("nvmlInit_v2", 999); }, "nvmlInit_v2 returned NVML error 999"},
      {"no GPU", [] { gc::fail("nvmlDeviceGetCount_v2", 999); }, "NVML reports no GPU (rc 999, count 0)"},
      {"handle", [] { gc::fail("nvmlDeviceGetHandleByIndex_v2", 15); }, "NVML could not open GPU 0 (rc 15)"},
      {"Users may replace it",
       [] {
         // The last entry grants built-in Users 0x1301bf, which includes writing data (0x2) and
         // deleting (0x10000). An ordinary account could then swap the DLL, so the path is refused
         // although System32 holds it.
         auto weak =
             platform::sddl_to_security_descriptor("O:BAG:SYD:(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1301bf;;;BU)");
         ASSERT_TRUE(weak.ok());
         ASSERT_EQ(
             platform::sim::files_control::set_descriptor("C:\\Windows\\System32\\nvml.dll", weak.value), 0u);
       },
       "could not be proven replaceable only by administrators/SYSTEM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives the case a fresh simulation, so a fault arranged by the previous one does not carry
    // over. The healthy GPU is set first because arrange() may replace it.
    sim().reopen();
    gc::Gpu fresh;
    gc::set_gpus({fresh});
    c.arrange();
    auto choice = open_reader();
    ASSERT_TRUE(choice.available) << choice.reason.value_or("");
    EXPECT_EQ(choice.source, "nvidia-smi");
    EXPECT_EQ(choice.interval_s, 5.0);
    EXPECT_EQ(choice.max_age_s, 12.0);
    EXPECT_EQ(choice.governor_kind, "declared");
    EXPECT_EQ(choice.declared_cost_s, 0.06);
    EXPECT_EQ(choice.tool, nvidia_smi_exe());
    // This source has no close function, unlike NVML, so a caller must test close before calling
    // it.
    EXPECT_FALSE(choice.close);
    EXPECT_TRUE(starts_with(choice.nvml_reason, "NVML unavailable: ")) << choice.nvml_reason.value_or("");
    EXPECT_NE(choice.nvml_reason.value_or("").find(c.nvml_reason_has), std::string::npos)
        << choice.nvml_reason.value_or("");
    EXPECT_EQ(gc::calls().initialised, 0) << "a failed opening leaves NVML shut down";
  }
  // Reads the counters of the last case alone, since reopen() starts them again and the earlier
  // cases fail inside a DLL that was already loaded. The replaceable-file case must therefore stay
  // last in the table.
  EXPECT_EQ(gc::calls().loads, 0) << "a replaceable nvml.dll is never loaded";
}

TEST_F(NvmlReaderTest, PathRefusalsAndMissingTools) {
  EXPECT_EQ(nvml_path_refusal("nvml.dll"), "NVML path \"nvml.dll\" is not absolute");
  EXPECT_EQ(nvml_path_refusal("C:\\Tools\\nvml.dll"),
            "NVML path \"C:\\Tools\\nvml.dll\" is not under System32");
  EXPECT_FALSE(nvml_path_refusal(nvml_dll()));

  ASSERT_EQ(platform::files().delete_file(nvml_dll()), 0u);
  auto smi_only = open_reader();
  EXPECT_EQ(smi_only.source, "nvidia-smi");
  EXPECT_EQ(smi_only.nvml_reason, "NVML unavailable: no nvml.dll under System32 (" + nvml_dll() + ")");

  // With both tools gone the reason carries both causes, nvidia-smi first, and the choice has
  // neither a read function nor an interval.
  ASSERT_EQ(platform::files().delete_file(nvidia_smi_exe()), 0u);
  auto none = open_reader();
  EXPECT_FALSE(none.available);
  EXPECT_FALSE(none.read);
  EXPECT_FALSE(none.interval_s);
  EXPECT_EQ(none.reason, "no nvidia-smi.exe under System32 (" + nvidia_smi_exe() +
                             ") and NVML unavailable: " + "no nvml.dll under System32 (" + nvml_dll() + ")");
}

TEST_F(NvmlReaderTest, AReadBehindAHungCallIsSkipped) {
  NvmlReader reader;
  reader.open();
  gc::hang("nvmlDeviceGetClockInfo");
  // This thread enters the hung call while holding the reader's lock. The loop below waits until
  // it is really inside; otherwise the main thread could take the lock first and hang itself, with
  // nobody left to call release().
  std::thread stuck([&] { (void)reader.read(); });
  while (gc::hung_calls() == 0) std::this_thread::yield();
  auto skipped = reader.read();  // waits CALL_TIMEOUT_S for the lock
  EXPECT_FALSE(skipped.available);
  EXPECT_EQ(skipped.reason, "NVML read skipped: the previous NVML call has not returned");
  EXPECT_EQ(skipped.source, "nvml");
  // Must come before join(), which would otherwise wait on a call that does not return.
  gc::release();
  stuck.join();
  EXPECT_TRUE(reader.read().available);
  reader.close();
}

TEST_F(NvmlReaderTest, AStalledWorkerBlocksEveryOpening) {
  auto worker = std::make_shared<SamplerWorker>();
  register_stalled(worker);
  EXPECT_TRUE(stalled_workers().empty()) << "an ended worker is never listed";
  // Being listed depends on the worker running: the same registration was ignored before this
  // call. Registering twice afterwards still gives one entry, so the count in the reason stays
  // right.
  worker_starting(worker);
  register_stalled(worker);
  register_stalled(worker);
  ASSERT_EQ(stalled_workers().size(), 1u);
  // The refusal covers the nvidia-smi fallback too, so no second worker can start beside one that
  // is still stuck.
  auto choice = open_reader();
  EXPECT_FALSE(choice.available);
  EXPECT_EQ(
      choice.reason,
      "GPU telemetry not opened: 1 earlier GPU telemetry worker is still stopping (a driver query did not "
      "return); restart deferred until it exits");
  EXPECT_FALSE(choice.source || choice.read || choice.nvml_reason || choice.tool);
  EXPECT_TRUE(gc::calls().load_paths.empty()) << "nothing is opened";

  auto second = std::make_shared<SamplerWorker>();
  worker_starting(second);
  register_stalled(second);
  EXPECT_NE(stalled_reason().value_or("").find("2 earlier GPU telemetry workers are still stopping"),
            std::string::npos);
  // An exit is enough to take a worker off the list; no separate call unregisters it, and openings
  // are no longer held back.
  worker_exited(worker);
  worker_exited(second);
  EXPECT_TRUE(stalled_workers().empty());
  EXPECT_FALSE(stalled_reason());
}

}  // namespace
}  // namespace tavrin::observe::gpu_telemetry
