// The second half of the hardware sensors: drive identity and temperature
// through the storage property query, completed from WMI; the GPU statistics
// through the WMI performance classes; memory modules; the whole snapshot and
// the capability probe. On the simulated PC with its drives set per test.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "observe/hardware_sensors.h"
#include "observe/monitoring.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/sim/devices_control.h"
#include "tavrin/platform/sim/time_control.h"
#include "tavrin/platform/sim/wmi_control.h"

namespace tavrin::observe::hardware_sensors {
namespace {

namespace sim = platform::sim;
using platform::WmiRow;
using platform::WmiValue;

// Compared as a whole vector, so a record that gains, loses or reorders a key fails. The order is
// not alphabetical, which means Json has to keep insertion order for the checks to hold.
const std::vector<std::string> kDriveKeys = {"drive_index", "model",  "serial",      "firmware", "bus_type",
                                             "removable",   "temp_c", "temp_reason", "size_gb",  "source"};

// Gives the key names in iteration order and drops the values, so two records can be compared by
// shape alone.
std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> k;
  for (auto& [name, v] : j.items()) k.push_back(name);
  return k;
}

// Size is passed as a WmiValue because the rows need both forms: a decimal string of bytes, or an
// empty value for a disk that reports no size.
WmiRow disk_row(std::int64_t index, const std::string& model, const std::string& serial,
                const std::string& iface, WmiValue size) {
  return WmiRow{{{"Index", index},
                 {"Model", model},
                 {"SerialNumber", serial},
                 {"InterfaceType", iface},
                 {"Size", size}}};
}

class DriveSensorsTest : public testing::SimTest {
 protected:
  // The base fixture goes first because it provides the simulated PC the rest works on. The manual
  // clock lets the GPU test step 900 ms and then 200 ms across the one-second cache limit without
  // waiting.
  void SetUp() override {
    testing::SimTest::SetUp();
    // The sensor module keeps a GPU record and a probe result between calls, and these would
    // outlive a test. Resetting both here and in TearDown keeps one test's answers out of the
    // next.
    reset_for_testing();
    cpu_temperature::SERVICE.reset_for_testing();
    sim::clock_control().set_manual(true);
  }
  // Runs in the reverse order of SetUp: the sensor state is dropped first, while the simulated PC
  // still exists, and the base fixture ends last.
  void TearDown() override {
    cpu_temperature::SERVICE.reset_for_testing();
    reset_for_testing();
    testing::SimTest::TearDown();
  }
  // Builds a drive whose texts follow from its index, so drive(2) is "Drive 2" with serial "SER2".
  // Fields not set here keep the simulator's defaults, and some expectations lean on them, such as
  // the 41 degrees of drive 0 in the listing test.
  static sim::SimPhysicalDrive drive(int index) {
    sim::SimPhysicalDrive d;
    d.index = index;
    d.product = "Drive " + std::to_string(index);
    d.revision = "1.0";
    d.serial = "SER" + std::to_string(index);
    return d;
  }
  // Replaces the whole set of simulated drives, it does not add to it; an empty list leaves the PC
  // without a drive.
  void drives(const std::vector<sim::SimPhysicalDrive>& d) { sim::set_physical_drives(sim().root(), d); }
  // Sets the WMI view of the disks separately from drives(), so a test can make the two sources
  // disagree or let one know a disk the other does not.
  void disk_rows(const std::vector<WmiRow>& rows) {
    sim::set_wmi_rows(sim().root(), "ROOT\\CIMV2", "Win32_DiskDrive", rows);
  }
};

TEST_F(DriveSensorsTest, ATemperatureIsOnlyEverALivePlausibleSensorValue) {
  // The field c is the expected temperature, or JSON null when there is none, and the expected
  // "available" flag is derived from it. A null reason stands for a JSON null in the answer.
  struct Case {
    const char* what;
    sim::DriveTemperature mode;
    std::vector<std::int16_t> sensors;
    sim::DriveOpen open;
    Json c;
    const char* reason;
  };
  // The highest plausible slot wins, so {38, 45} gives 45. In {0, -4, 120, 130} no slot counts:
  // zero, a negative value and 120 or 130 are all dropped, and the reason names the 4 slots seen.
  // Each kind of failure has its own reason text, so callers can tell a missing sensor from a
  // drive that would not open.
  const Case cases[] = {
      {"two sensors", sim::DriveTemperature::sensors, {38, 45}, sim::DriveOpen::any, 45, nullptr},
      {"only GENERIC_READ opens",
       sim::DriveTemperature::sensors,
       {40},
       sim::DriveOpen::read_only,
       40,
       nullptr},
      {"the 12-byte stub",
       sim::DriveTemperature::stub,
       {},
       sim::DriveOpen::any,
       nullptr,
       "drive 0 reports no temperature sensors (descriptor truncated to 12 bytes)"},
      {"implausible slots",
       sim::DriveTemperature::sensors,
       {0, -4, 120, 130},
       sim::DriveOpen::any,
       nullptr,
       "drive 0 returned 4 sensor slot(s) with no plausible reading"},
      {"no entries",
       sim::DriveTemperature::sensors,
       {},
       sim::DriveOpen::any,
       nullptr,
       "drive 0 reports InfoCount=0 (no temperature sensors)"},
      {"a refused query",
       sim::DriveTemperature::rejected,
       {},
       sim::DriveOpen::any,
       nullptr,
       "drive 0 rejected the temperature query"},
      {"no open",
       sim::DriveTemperature::sensors,
       {40},
       sim::DriveOpen::never,
       nullptr,
       "cannot open PhysicalDrive0"},
  };
  for (const auto& c : cases) {
    auto d = drive(0);
    d.temperature = c.mode;
    d.sensors = c.sensors;
    d.open = c.open;
    // Both limits lie above every expected reading, so a reader that mixed them into the maximum
    // would report 70 or 80 where 45 or 40 is due.
    d.warning = 70;  // thresholds are never readings
    d.critical = 80;
    drives({d});
    Json t = read_disk_temperature_detail(0);
    EXPECT_EQ(t["c"], c.c) << c.what;
    EXPECT_EQ(t["available"], !c.c.is_null()) << c.what;
    // The null pointer is turned into a JSON null by hand, because building a Json string from a
    // null char pointer is undefined.
    EXPECT_EQ(t["reason"], c.reason ? Json(c.reason) : Json(nullptr)) << c.what;
    // The short form is compared only where a number is expected, since get<double>() throws on a
    // JSON null.
    if (!c.c.is_null()) {
      EXPECT_EQ(read_disk_temperature(0), c.c.get<double>()) << c.what;
    }
  }
}

// Expected order is 0, 2, 1, 9: the drives that open natively by index, then those known only to
// WMI by index, although the WMI rows arrive as 9, 0, 1.
TEST_F(DriveSensorsTest, NativeDrivesComeFirstCompletedFromWmiThenDrivesOnlyWmiKnows) {
  auto d0 = drive(0);
  d0.serial = "";  // taken from WMI
  d0.bus_type = 17;
  auto d1 = drive(1);
  // A drive that cannot be opened drops out of the native part, so index 1 appears only through
  // its WMI row and sorts behind drive 2.
  d1.open = sim::DriveOpen::never;  // listed from WMI only
  auto d2 = drive(2);
  d2.vendor = "ACME";
  d2.product = "";  // model falls back to the vendor
  d2.bus_type = 42;
  d2.removable = true;
  drives({d0, d1, d2});
  // Sizes are byte counts as text and come out in decimal gigabytes with one decimal: 30752636928
  // becomes 30.8 and 1000202273280 becomes 1000.2, where a division by 1024 cubed would give
  // 931.5. Row 1 carries a padded model, an empty serial and no size to exercise trimming and
  // nulls.
  disk_rows({disk_row(9, "USB Stick", "USB9", "USB", std::string("30752636928")),
             disk_row(0, "WMI model 0", "WMI-SERIAL-0", "SCSI", std::string("1000202273280")),
             disk_row(1, "  WMI model 1  ", "", "IDE", WmiValue{})});
  Json all = read_all_drives();
  // An ASSERT, because the checks below index up to all[3] and mean nothing on a shorter list.
  ASSERT_EQ(all.size(), 4u);
  for (const auto& d : all) EXPECT_EQ(keys_of(d), kDriveKeys) << d.dump();

  EXPECT_EQ(all[0]["drive_index"], 0);
  EXPECT_EQ(all[0]["model"], "Drive 0");  // the native product wins
  EXPECT_EQ(all[0]["serial"], "WMI-SERIAL-0");
  EXPECT_EQ(all[0]["firmware"], "1.0");
  // The native bus type 17 wins over the "SCSI" of the WMI row. WMI fills what the native answer
  // lacks, here the serial and the size, and does not override it.
  EXPECT_EQ(all[0]["bus_type"], "NVMe");
  EXPECT_EQ(all[0]["size_gb"], 1000.2);
  EXPECT_EQ(all[0]["source"], "deviceiocontrol");
  EXPECT_EQ(all[0]["temp_c"], 41);

  EXPECT_EQ(all[1]["drive_index"], 2);
  EXPECT_EQ(all[1]["model"], "ACME");
  // A bus type without a name keeps its number in the text, so the value is not lost.
  EXPECT_EQ(all[1]["bus_type"], "Type 42");
  EXPECT_TRUE(all[1]["removable"].get<bool>());
  EXPECT_TRUE(all[1]["size_gb"].is_null());  // no WMI row: never a native guess

  // A record from WMI has the same ten keys as a native one, with null where there is nothing to
  // tell. The model is trimmed, the empty serial turns into null instead of "", and the bus type
  // is the row's InterfaceType.
  EXPECT_EQ(all[2], (Json{{"drive_index", 1},
                          {"model", "WMI model 1"},
                          {"serial", nullptr},
                          {"firmware", nullptr},
                          {"bus_type", "IDE"},
                          {"removable", false},
                          {"temp_c", nullptr},
                          {"temp_reason", "WMI Win32_DiskDrive exposes no temperature"},
                          {"size_gb", nullptr},
                          {"source", "wmi"}}));
  EXPECT_EQ(all[3]["drive_index"], 9);
  EXPECT_EQ(all[3]["size_gb"], 30.8);

  // SMART data needs an open drive too, so drive 1 answers with an error object even though the
  // list above shows it through WMI.
  EXPECT_EQ(read_disk_smart(1), (Json{{"error", "Cannot open PhysicalDrive1"}}));
}

// No drives are set here, so the two drives of the default simulated PC are listed. Losing WMI
// costs the sizes but neither the drives nor their native model and bus type.
TEST_F(DriveSensorsTest, WithoutWmiTheNativeDrivesStillListAndSizesStayAbsent) {
  sim::fail_wmi_query(sim().root(), "Win32_DiskDrive", platform::hr::wbem_e_failed);
  Json all = read_all_drives();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["model"], "Samsung SSD 980 PRO 1TB");
  EXPECT_TRUE(all[0]["size_gb"].is_null());
  EXPECT_EQ(all[1]["bus_type"], "SATA");
}

TEST_F(DriveSensorsTest, GpuStatisticsComeFromThePerformanceClassesAndNeverCarryATemperature) {
  Json g = read_gpu_stats();
  EXPECT_TRUE(g["available"].get<bool>());
  EXPECT_TRUE(g["reason"].is_null());
  EXPECT_EQ(g["name"], "NVIDIA GeForce RTX 4070");
  EXPECT_EQ(g["driver_ver"], "32.0.15.6094");
  EXPECT_EQ(g["usage_3d_pct"], 23);
  EXPECT_EQ(g["usage_copy_pct"], 1);
  EXPECT_EQ(g["vram_used_mb"], 1879);
  EXPECT_EQ(g["vram_total_mb"], 4294);
  EXPECT_TRUE(g["temp_c"].is_null());
  EXPECT_EQ(g["temp_reason"],
            "GPU die temperature is not exposed through WMI; use the vendor path (nvidia-smi / NVML) for it");

  // Within 1.0 s the same record, whatever the counters do meanwhile.
  sim::set_wmi_rows(
      sim().root(), "root\\cimv2", "Win32_PerfFormattedData_GPUPerformanceCounters_GPUEngine",
      {WmiRow{{{"Name", std::string("pid_1_engtype_3D")}, {"UtilizationPercentage", std::string("88")}}}});
  // At 900 ms the cached record still answers, so the whole record equals g although the 3D row
  // now says 88. Another 200 ms makes 1100 ms, past the limit, and the next read sees 88 instead
  // of 23.
  sim::clock_control().advance(std::chrono::milliseconds(900));
  EXPECT_EQ(read_gpu_stats(), g);
  sim::clock_control().advance(std::chrono::milliseconds(200));
  EXPECT_EQ(read_gpu_stats()["usage_3d_pct"], 88);
}

TEST_F(DriveSensorsTest, AFailedGpuReadIsNotCached) {
  // The last argument limits the failure to one query, so the second read can succeed without
  // anything being repaired in between.
  sim::fail_wmi_query(sim().root(), "Win32_VideoController", platform::hr::wbem_e_failed, 1);
  Json bad = read_gpu_stats();
  EXPECT_FALSE(bad["available"].get<bool>());
  // rfind with position 0 is a prefix test; the error detail after the colon is left open.
  EXPECT_EQ(bad["reason"].get<std::string>().rfind("WMI GPU query failed: ", 0), 0u) << bad.dump();
  EXPECT_TRUE(bad["name"].is_null());
  EXPECT_EQ(bad["temp_reason"],
            "GPU die temperature is not exposed through WMI; use the vendor path (nvidia-smi / NVML) for it");
  Json good = read_gpu_stats();  // at once, not 1 s later
  EXPECT_TRUE(good["available"].get<bool>());

  // The good record was just cached and the manual clock has not moved, so without this reset the
  // next read would return it and not reach COM.
  reset_for_testing();
  sim::set_com_failure(sim().root(), platform::hr::e_fail);
  // COM is initialized per thread, so a new thread has to do it afresh and meets the failure. The
  // join keeps the simulated PC alive until that read is done.
  std::thread([] {
    Json no_com = read_gpu_stats();
    EXPECT_EQ(no_com["reason"], "COM could not be initialized on this thread");
  }).join();
}

TEST_F(DriveSensorsTest, MemoryModulesWithTheirTypeNamesOrAReason) {
  // The first module is complete, with padded texts; the second has a gap in each of its forms: an
  // empty value, a capacity of "0" and a text of blanks only.
  sim::set_wmi_rows(sim().root(), "ROOT\\CIMV2", "Win32_PhysicalMemory",
                    {WmiRow{{{"DeviceLocator", std::string("DIMM 1")},
                             {"Capacity", std::string("17179869184")},
                             {"Speed", std::int64_t{6000}},
                             {"SMBIOSMemoryType", std::int64_t{34}},
                             {"Manufacturer", std::string(" G Skill ")},
                             {"PartNumber", std::string("F5-6000    ")}}},
                     WmiRow{{{"DeviceLocator", WmiValue{}},
                             {"Capacity", std::string("0")},
                             {"Speed", WmiValue{}},
                             {"SMBIOSMemoryType", std::int64_t{27}},
                             {"Manufacturer", std::string("   ")},
                             {"PartNumber", WmiValue{}}}}});
  Json r = read_ram_info();
  // The total is not the sum of the modules: it stays 34.3 while the rows set here add up to 17.2.
  EXPECT_EQ(r["total_gb"], 34.3);
  EXPECT_TRUE(r["sticks_available"].get<bool>());
  EXPECT_TRUE(r["sticks_reason"].is_null());
  ASSERT_EQ(r["sticks"].size(), 2u);
  // 17179869184 bytes is 17.2 in decimal gigabytes, memory type 34 has the name DDR5, and the
  // padding around the maker and part number is gone.
  EXPECT_EQ(r["sticks"][0], (Json{{"slot", "DIMM 1"},
                                  {"capacity_gb", 17.2},
                                  {"speed_mhz", 6000},
                                  {"type", "DDR5"},
                                  {"manufacturer", "G Skill"},
                                  {"part_number", "F5-6000"}}));
  // Zero capacity and blank text both become null, so a reader never shows "0 GB" for an unknown
  // module. A type without a name keeps its number.
  EXPECT_EQ(r["sticks"][1], (Json{{"slot", nullptr},
                                  {"capacity_gb", nullptr},
                                  {"speed_mhz", nullptr},
                                  {"type", "Type 27"},
                                  {"manufacturer", nullptr},
                                  {"part_number", nullptr}}));

  // An empty answer and a failed query both leave the modules unavailable, but each has to give a
  // reason, because an empty list alone would not tell them apart.
  sim::set_wmi_rows(sim().root(), "ROOT\\CIMV2", "Win32_PhysicalMemory", {});
  Json none = read_ram_info();
  EXPECT_FALSE(none["sticks_available"].get<bool>());
  EXPECT_EQ(none["sticks_reason"], "Win32_PhysicalMemory returned no rows");

  sim::fail_wmi_query(sim().root(), "Win32_PhysicalMemory", platform::hr::wbem_e_failed);
  Json failed = read_ram_info();
  EXPECT_TRUE(failed["sticks"].empty());
  EXPECT_FALSE(failed["sticks_available"].get<bool>());
  EXPECT_TRUE(failed["sticks_reason"].is_string());
  EXPECT_EQ(failed["total_gb"], 34.3);  // the totals do not depend on WMI
}

TEST_F(DriveSensorsTest, TheSnapshotHoldsEveryReaderAndTheProbeRunsOnce) {
  Json s = full_sensor_snapshot();
  EXPECT_EQ(keys_of(s), (std::vector<std::string>{"cpu", "gpu", "ram", "drives"}));
  EXPECT_EQ(s["drives"].size(), 2u);

  Json caps = capabilities();
  // The map also holds "_summary", so the sources are looked up one by one instead of comparing
  // the whole key list.
  for (const char* source : {"cpu_stats", "cpu_temp", "gpu_stats", "ram_info", "drives", "disk_temp"}) {
    ASSERT_TRUE(caps.contains(source)) << source;
    EXPECT_EQ(keys_of(caps[source]), (std::vector<std::string>{"available", "reason", "probe_ms"})) << source;
  }
  EXPECT_TRUE(caps["drives"]["available"].get<bool>());
  EXPECT_TRUE(caps["disk_temp"]["available"].get<bool>());

  // A second call answers from the probe: the drives vanished, the map did not.
  drives({});
  disk_rows({});
  Json again = capabilities();
  EXPECT_TRUE(again["drives"]["available"].get<bool>());
  EXPECT_EQ(again["_summary"]["probed_at"], caps["_summary"]["probed_at"]);
  // The CPU temperature is treated differently from the other sources: on a repeated call its
  // availability has to match the current reading, and its probe time is 0.
  EXPECT_EQ(again["cpu_temp"]["probe_ms"], 0.0);
  EXPECT_EQ(again["cpu_temp"]["available"], read_cpu_temp_detail().available);
  // Passing true forces a new probe, which now finds no drives; the source turns unavailable and
  // its name joins the summary's list.
  Json fresh = capabilities(true);
  EXPECT_FALSE(fresh["drives"]["available"].get<bool>());
  const auto& unavailable = fresh["_summary"]["unavailable"];
  EXPECT_NE(std::find(unavailable.begin(), unavailable.end(), Json("drives")), unavailable.end());
}

// The answers' bytes are the driver's: a descriptor that claims gigabytes is
// asked for with a bounded buffer, a text is never read past the answer or
// the query's size, and a negative counter is none.
TEST(DriveAnswers, AreReadOnlyWithinTheirBytesAndBounds) {
  // Builds the smallest useful answer: eight bytes with the claimed total size in the second four.
  auto header = [](std::uint32_t size) {
    std::vector<std::uint8_t> h(8, 0);
    std::memcpy(h.data() + 4, &size, 4);
    return h;
  };
  // A claim of 0 is raised to the minimum, 700 is taken as it stands, and 0xFFFFFFFF is cut to the
  // maximum, so the driver's number alone cannot decide the allocation.
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {
      {0, DESCRIPTOR_MIN_QUERY}, {700, 700}, {0xFFFFFFFFu, DESCRIPTOR_MAX_QUERY}};
  for (const auto& [claimed, asked] : sizes)
    EXPECT_EQ(device_descriptor_size(header(claimed)), asked) << claimed;
  // Three bytes cannot hold the size field, so the minimum is asked for instead of reading past
  // the end.
  EXPECT_EQ(device_descriptor_size({1, 2, 3}), DESCRIPTOR_MIN_QUERY);

  // Vendor at 36 ("ab" then no terminator), product at the very end, revision
  // past it, serial past the query's size; bus type 17, removable.
  std::vector<std::uint8_t> d(40, 0);
  // The four offsets go to bytes 12, 16, 20 and 24, in the order vendor, product, revision,
  // serial.
  const std::uint32_t offsets[] = {36, 39, 40, 38};
  for (int i = 0; i < 4; ++i) std::memcpy(d.data() + 12 + 4 * i, &offsets[i], 4);
  d[10] = 1;
  d[28] = 17;
  d[36] = ' ';
  d[37] = 'a';
  d[38] = 0xE9;
  d[39] = 'b';
  // With a query size of 512 the 40 bytes of the answer are the limit. The vendor runs from 36 to
  // the end as " a", 0xE9, "b" and is trimmed, with the byte outside ASCII shown as "?", giving
  // "a?b". The revision starts at 40, exactly the end, and is empty.
  auto full = parse_device_descriptor(d, 512);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->vendor, "a?b");
  EXPECT_EQ(full->product, "b");
  EXPECT_EQ(full->revision, "");
  EXPECT_EQ(full->serial, "?b");
  EXPECT_EQ(full->bus_type, "NVMe");
  EXPECT_TRUE(full->removable);
  // Now the query size of 38 is the tighter limit: the vendor keeps bytes 36 and 37, which trim to
  // "a", while the product at 39 and the serial at 38 lie outside and come out empty.
  auto cut = parse_device_descriptor(d, 38);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->vendor, "a");
  EXPECT_EQ(cut->product, "");
  EXPECT_EQ(cut->serial, "");
  d[28] = 200;
  EXPECT_EQ(parse_device_descriptor(d, 512)->bus_type, "Type 200");
  // An answer of 35 bytes is too short for the fixed part, so there is no result at all, not a
  // half-filled one.
  d.resize(35);
  EXPECT_FALSE(parse_device_descriptor(d, 512));

  // Two signed 64-bit counters, bytes read and then bytes written. The -5 has to become 0, since a
  // plain conversion to unsigned would show a huge count.
  std::vector<std::uint8_t> perf(16, 0);
  const std::int64_t counts[] = {-5, 1234};
  std::memcpy(perf.data(), counts, 16);
  auto c = parse_disk_performance(perf);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->read_bytes, 0u);
  EXPECT_EQ(c->write_bytes, 1234u);
  // One byte less cuts into the second counter, and the whole answer is refused.
  perf.resize(15);
  EXPECT_FALSE(parse_disk_performance(perf));
}

// Inherits the resets and the manual clock and changes only the simulated PC, so the test runs on
// that profile's own drives and WMI rows.
class DriveWithoutSensorsTest : public DriveSensorsTest {
 protected:
  std::string profile() const override { return "drive-no-sensors"; }
};

// Two drives answer natively and the stick with index 9 follows from WMI, which gives three
// records. A drive without a temperature still carries temp_c as null with a reason, so the key
// list stays the same.
TEST_F(DriveWithoutSensorsTest, TheStubDriveKeepsItsTenKeysAndAUsbStickOnlyWmiKnowsFollows) {
  Json all = read_all_drives();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_TRUE(all[1]["temp_c"].is_null());
  EXPECT_EQ(all[1]["temp_reason"],
            "drive 1 reports no temperature sensors (descriptor truncated to 12 bytes)");
  EXPECT_EQ(all[1]["serial"], "ZFL1ABCD");  // the native one is empty; WMI's trimmed
  EXPECT_EQ(all[2]["drive_index"], 9);
  EXPECT_EQ(all[2]["source"], "wmi");
  for (const auto& d : all) EXPECT_EQ(keys_of(d), kDriveKeys);
}

}  // namespace
}  // namespace tavrin::observe::hardware_sensors
