// The thermal-zone witness and diagnostic, the CPU statistics record and the
// CPU temperature entry points, on the simulated PC with its clock driven by hand.
#include "observe/hardware_sensors.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/sim_fixture.h"
#include "tavrin/platform/sim/pdh_control.h"
#include "tavrin/platform/sim/system_control.h"
#include "tavrin/platform/sim/time_control.h"
#include "tavrin/platform/sim/wmi_control.h"

namespace tavrin::observe::hardware_sensors {
namespace {

namespace sim = platform::sim;
namespace pdh = platform::sim::pdh_control;
using namespace std::chrono_literals;

// Keeps tests apart: the module state and the CPU temperature service are process-wide, so both
// are reset after the simulated machine is up and again before it goes away. Time moves under the
// test's control through advance().
class HardwareSensorsTest : public testing::SimTest {
 protected:
  void SetUp() override {
    testing::SimTest::SetUp();
    reset_for_testing();
    cpu_temperature::SERVICE.reset_for_testing();
    // With the clock frozen, the span between two readings is exactly what the test adds, so the
    // three-second rule can be checked at its edge.
    sim::clock_control().set_manual(true);
  }
  void TearDown() override {
    cpu_temperature::SERVICE.reset_for_testing();  // no worker outlives the machine
    reset_for_testing();
    testing::SimTest::TearDown();
  }
  // From the next collect on the zones answer `rows` (decikelvin).
  void zones(const std::vector<pdh::Row>& rows) { pdh::script(PDH_ZONE_COUNTER, {{rows}}); }
  // Converts seconds to whole nanoseconds, so 0.5 becomes 500,000,000; any finer fraction is cut
  // off.
  void advance(double s) {
    sim::clock_control().advance(std::chrono::nanoseconds(static_cast<long long>(s * 1e9)));
  }
};

TEST_F(HardwareSensorsTest,
       AConstantZoneIsUnprovenUntilEightObservationsOverThreeSecondsThenConstantUntilItMoves) {
  // Decikelvin to Celsius: 3032.0 / 10 - 273.15 = 30.05, which is why the reason text further down
  // is searched for "@30.".
  zones({{"\\_TZ.TZ10", 3032.0}});
  // Readings are 0.5 s apart. The seventh (i = 6) already spans 3.0 s but lacks a sample; the
  // eighth (i = 7) spans 3.5 s and meets both conditions, so the verdict changes there.
  for (int i = 0; i < 8; ++i) {
    Json r = read_thermal_zone_detail();
    EXPECT_FALSE(r["available"].get<bool>());
    EXPECT_EQ(r["source"], "pdh");
    const std::string reason = r["reason"];
    if (i < 7) {
      EXPECT_EQ(r["zones"]["\\_TZ.TZ10"], "unproven") << i;
      EXPECT_EQ(
          reason.rfind("thermal zone(s) not yet proven to be live sensors (need 8 samples over 3.0s", 0), 0u)
          << reason;
    } else {
      EXPECT_EQ(r["zones"]["\\_TZ.TZ10"], "constant");
      EXPECT_EQ(
          reason.rfind("the 1 ACPI thermal zone(s) on this machine are fixed constants, not sensors \u2014 "
                       "the value has not changed across 8+ samples spanning 3.0s+",
                       0),
          0u)
          << reason;
      EXPECT_NE(reason.find("[\\_TZ.TZ10=constant @30."), std::string::npos) << reason;
    }
    advance(0.5);
  }
  // Eight observations inside 3 s are not enough: the same evidence, but younger.
  reset_cpu_temp_witness();
  // Nine readings at one frozen instant, and a tenth below, satisfy the count but span 0 s, so the
  // verdict must stay unproven until the clock moves.
  for (int i = 0; i < 9; ++i) read_thermal_zone_detail();
  EXPECT_EQ(read_thermal_zone_detail()["zones"]["\\_TZ.TZ10"], "unproven");
  // Exactly 3.0 s after the first sample the zone becomes constant, so the time limit is
  // inclusive.
  advance(3.0);
  EXPECT_EQ(read_thermal_zone_detail()["zones"]["\\_TZ.TZ10"], "constant");
  // It moves: live without any reset, and live for good.
  zones({{"\\_TZ.TZ10", 3132.0}});
  // One differing value is enough to overturn the constant verdict, and that same reading is
  // already quoted.
  Json moved = read_thermal_zone_detail();
  EXPECT_EQ(moved["zones"]["\\_TZ.TZ10"], "live");
  ASSERT_TRUE(moved["available"].get<bool>()) << moved.dump();
  // 3132.0 / 10 - 273.15 = 40.05. The tolerance of 0.051 accepts a result rounded to one decimal
  // in either direction.
  EXPECT_NEAR(moved["c"].get<double>(), 40.05, 0.051);
  EXPECT_TRUE(moved["reason"].is_null());
  zones({{"\\_TZ.TZ10", 3132.0}});
  // The comma puts both calls in the loop body. Ten equal readings over ten seconds would prove a
  // fresh zone constant, so this shows that a live verdict sticks.
  for (int i = 0; i < 10; ++i) advance(1.0), read_thermal_zone_detail();
  EXPECT_EQ(read_thermal_zone_detail()["zones"]["\\_TZ.TZ10"], "live");
}

TEST_F(HardwareSensorsTest, OnlyPlausibleLiveZonesAreQuotedAndTheHighestWins) {
  // Above 125 C: live but never quoted.
  // The first collect primes the query as it opens.
  pdh::script(PDH_ZONE_COUNTER, {{{{"hot", 4100.0}}}, {{{"hot", 4100.0}}}, {{{"hot", 4200.0}}}});
  read_thermal_zone_detail();
  // The script's first collect goes to priming, the second to the read above and the third to this
  // one. The step from 4100 to 4200 makes the zone live, but 4200 is 146.85 C, so the value is
  // withheld while the verdict is still reported.
  Json hot = read_thermal_zone_detail();
  EXPECT_FALSE(hot["available"].get<bool>());
  EXPECT_EQ(hot["reason"], "no thermal zone produced a physically plausible temperature [hot=live @n/aC]");
  EXPECT_EQ(hot["zones"]["hot"], "live");

  reset_cpu_temp_witness();
  // Two scripted collects suffice for two reads, because the witness reset leaves the query open
  // and nothing is spent on priming. Both zones move by one decikelvin; b ends at 333.3 - 273.15 =
  // 60.15 C and beats a at 50.15 C.
  pdh::script(PDH_ZONE_COUNTER, {{{{"a", 3232.0}, {"b", 3332.0}}}, {{{"a", 3233.0}, {"b", 3333.0}}}});
  read_thermal_zone_detail();
  Json two = read_thermal_zone_detail();
  ASSERT_TRUE(two["available"].get<bool>()) << two.dump();
  EXPECT_NEAR(two["c"].get<double>(), 60.15, 0.051);
  EXPECT_EQ(two["zones"], (Json{{"a", "live"}, {"b", "live"}}));
}

TEST_F(HardwareSensorsTest, APdhThatFailedToOpenOnceSendsEveryLaterDiagnosticToWmi) {
  pdh::fail_open(0xC0000BBB);
  Json first = read_thermal_zone_detail();
  EXPECT_EQ(first["source"], "wmi");
  // The fault is cleared before the second read, so a retry would succeed and report "pdh". The
  // open count of 1 confirms that no retry took place.
  pdh::fail_open(0);
  EXPECT_EQ(read_thermal_zone_detail()["source"], "wmi");
  EXPECT_EQ(pdh::calls().opens, 1);

  // With both WMI classes failing as well, no provider is left. The source becomes null, the zones
  // an empty object, and the reason joins the failures in the order tried, PDH first.
  sim::fail_wmi_query(sim().root(), "Win32_PerfFormattedData_Counters_ThermalZoneInformation", 0x80041001);
  sim::fail_wmi_query(sim().root(), "MSAcpi_ThermalZoneTemperature", 0x80041010);
  Json none = read_thermal_zone_detail();
  EXPECT_FALSE(none["available"].get<bool>());
  EXPECT_TRUE(none["source"].is_null());
  EXPECT_EQ(none["zones"], Json::object());
  EXPECT_EQ(none["reason"],
            "no thermal zone provider is readable \u2014 PDH: PdhOpenQueryW failed (0xC0000BBB) | WMI: perf "
            "counter "
            "class: HRESULT 0x80041001; root\\wmi ACPI: HRESULT 0x80041010");
}

TEST_F(HardwareSensorsTest, TheStatisticsRecordNeverQuotesAnUnmeasuredValue) {
  Json first = read_cpu_stats();
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  // Compares the keys in iteration order, so the record's field order is part of what is checked,
  // not just the set of names.
  EXPECT_EQ(keys, (std::vector<std::string>{"usage_pct", "per_core_pct", "freq_mhz", "freq_max_mhz",
                                            "freq_is_live", "cores_phys", "cores_logic", "temp_c",
                                            "temp_available", "temp_reason", "temp_source"}));
  EXPECT_TRUE(first["usage_pct"].is_null()) << "no interval behind the first reading";
  EXPECT_TRUE(first["per_core_pct"].is_null());
  EXPECT_FALSE(first["temp_available"].get<bool>());
  EXPECT_TRUE(first["temp_c"].is_null());
  EXPECT_EQ(first["temp_source"], "librehardwaremonitor");
  EXPECT_GT(first["cores_logic"].get<int>(), 0);
  // Usage is a difference between two readings, so time has to pass before the second one can
  // yield a number.
  advance(1.0);
  Json second = read_cpu_stats();
  ASSERT_TRUE(second["usage_pct"].is_number()) << second.dump();
  EXPECT_EQ(second["per_core_pct"].size(), second["cores_logic"].get<std::size_t>());

  // A clock reported as 0 is absent; one that never moves is not live.
  reset_for_testing();
  sim::set_processor_clock(sim().root(), 0);
  EXPECT_TRUE(read_cpu_stats()["freq_mhz"].is_null());
  // A zero current clock blanks just that field; the maximum is still reported.
  EXPECT_FALSE(read_cpu_stats()["freq_max_mhz"].is_null());
  sim::set_processor_clock(sim().root(), 3600);
  // Three equal readings a second apart must not count as live. The change to 4100 below then
  // flips the flag on the first reading that sees it.
  for (int i = 0; i < 3; ++i) {
    advance(1.0);
    Json r = read_cpu_stats();
    EXPECT_EQ(r["freq_mhz"], 3600);
    EXPECT_FALSE(r["freq_is_live"].get<bool>());
  }
  sim::set_processor_clock(sim().root(), 4100);
  EXPECT_TRUE(read_cpu_stats()["freq_is_live"].get<bool>());
}

TEST_F(HardwareSensorsTest, TheTemperatureEntryPointsPassTheServiceReadingOnWithoutWaiting) {
  // Returns at once with the placeholder reason, since the service has no result yet. Once it has
  // settled, the reason names the real cause, the helper that is not installed.
  CpuTemperatureReading first = qualify_cpu_temp_sensor(1000, 60.0);
  EXPECT_FALSE(first.available);
  EXPECT_EQ(*first.reason, "CPU temperature has not been read yet.");
  ASSERT_TRUE(cpu_temperature::SERVICE.wait_settled(30s));
  CpuTemperatureReading detail = read_cpu_temp_detail();
  EXPECT_EQ(*detail.reason, "optional CPU sensor helper is not installed");
  // Both entry points must render the same service reading, so their whole JSON is compared.
  EXPECT_EQ(qualify_cpu_temp_sensor().to_json(), detail.to_json());
  EXPECT_FALSE(read_cpu_temp());
  // A board zone is never put in its place.
  read_thermal_zone_detail();
  EXPECT_FALSE(read_cpu_temp_detail().available);
}

}  // namespace
}  // namespace tavrin::observe::hardware_sensors
