// The dashboard monitor: the CPU window, the GPU block's cache, park and
// refresh rules, the temperature normalisation, per-reading failures, the
// process-count throttle, and one run on the simulated PC's own readers.
#include "observe/monitoring.h"

#include "observe/cpu_temperature.h"
#include "observe/gpu_inventory.h"
#include "observe/shared_queries.h"
#include "tavrin/platform/environment.h"
#include "tavrin/platform/files.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/sim_fixture.h"
#include "tavrin/platform/sim/time_control.h"

namespace tavrin::observe {
namespace {

// Readers whose answers a test sets; every one is filled and succeeds.
struct Fake {
  // Each pair is total time, then idle time, both cumulative. The module works from differences,
  // so tests move these numbers forward to create load.
  CpuTimes cpu{{100.0, 50.0}, {{50.0, 25.0}, {50.0, 25.0}}};
  bool cpu_fails = false;
  bool memory_fails = false;
  std::vector<std::string> adapters{"NVIDIA GeForce RTX 4070"};
  std::optional<std::string> inventory_error;
  // The leading fields are the value, its reason and whether the rows were complete; the fourth is
  // the number of rows, and 0 there makes the value unusable.
  GpuUsageReading gpu{42.0, std::nullopt, true, 3, 0, 1.0, 1};
  bool gpu_fails = false;
  int gpu_reads = 0;
  bool low = false;
  Json temp = Json{
      {"available", true}, {"c", 55.5},    {"source", "librehardwaremonitor"}, {"sensor", "Core (Tctl/Tdie)"},
      {"reason", nullptr}, {"age_s", 1.5}, {"zones", Json::object()}};
  std::size_t processes = 120;
  bool processes_fail = false;
  int process_reads = 0;
  double now = 1'800'000'000.0;

  // The callbacks capture this Fake by pointer, so it must outlive the module and must not move.
  // In return, a test can change a field after building the module and the next reading sees it.
  MonitorSources sources() {
    MonitorSources s;
    s.cpu_times = [this] {
      // Both parts show up in the module's text, joined as "GetSystemTimes: Windows error 5".
      if (cpu_fails) throw ReadError("GetSystemTimes", "Windows error 5");
      return cpu;
    };
    s.cpu_frequency = [] { return std::optional<CpuFrequency>(CpuFrequency{3600.4, 4500.0}); };
    s.memory = [this] {
      if (memory_fails) throw ReadError("GlobalMemoryStatusEx", "Windows error 8");
      return MemoryReading{32'000'000'000, 12'000'000'000};
    };
    s.disk_usage = [](const std::string&) { return DiskUsage{1'000'000'000'000, 400'000'000'000}; };
    s.disk_counters = [] { return std::optional<DiskCounters>(DiskCounters{5'500'000, 2'250'000}); };
    s.net_counters = [] { return std::optional<NetCounters>(NetCounters{3'000'000, 9'000'000, 10, 20}); };
    s.physical_cores = [] { return std::optional<int>(8); };
    s.logical_processors = [] { return std::optional<int>(16); };
    s.process_count = [this] {
      // Counted before the possible throw, so a failed attempt also counts as a read; the throttle
      // test relies on that.
      ++process_reads;
      if (processes_fail) throw ReadError("CreateToolhelp32Snapshot", "Windows error 8");
      return processes;
    };
    s.gpu_inventory = [this] { return GpuInventory{adapters, inventory_error}; };
    s.gpu_usage = [this] {
      // Counts attempts including failed ones, which lets the cache and parking tests prove that
      // no query was made.
      ++gpu_reads;
      if (gpu_fails) throw ReadError("PdhCollectQueryData", "the query failed");
      return gpu;
    };
    s.cpu_temperature = [this] { return temp; };
    s.low_capacity = [this] { return low; };
    s.system_drive = [] { return std::string("C:"); };
    s.os_version = [] { return std::string("10.0.22631"); };
    // Boot time follows the fake clock, so uptime stays at 7200 s, or 2.0 h, however far a test
    // moves the time.
    s.boot_time = [this] { return now - 7200.0; };
    s.now = [this] { return now; };
    return s;
  }
};

TEST(Monitoring, CpuWindowNeedsTwoReadingsAndTimeBetweenThem) {
  Fake f;
  MonitoringModule m(f.sources());
  Json s = m.snapshot();
  EXPECT_TRUE(s["cpu"]["percent"].is_null());
  EXPECT_TRUE(s["cpu"]["per_core"].is_null());
  // The first reading just sets the baseline. Percentages are null with a reason, so an idle
  // machine cannot be confused with one not yet measured.
  EXPECT_EQ(s["cpu"]["percent_reason"], kCpuFirst);

  // The counters did not move, so there is no interval to divide by; the reason differs from that
  // of a first reading.
  s = m.snapshot();  // no CPU time elapsed
  EXPECT_TRUE(s["cpu"]["percent"].is_null());
  EXPECT_EQ(s["cpu"]["percent_reason"], kCpuZero);

  // 100 more time units, 25 of them idle; the two processors 10 % and 40 % idle.
  f.cpu = {{200.0, 75.0}, {{100.0, 30.0}, {100.0, 45.0}}};
  s = m.snapshot();
  // Busy share is 1 - idle / total over the differences: 1 - 25/100 gives 75 %, and the processors
  // give 1 - 5/50 = 90 % and 1 - 20/50 = 60 %.
  EXPECT_EQ(s["cpu"]["percent"], 75.0);
  EXPECT_EQ(s["cpu"]["per_core"], Json({90.0, 60.0}));
  EXPECT_TRUE(s["cpu"]["percent_reason"].is_null());

  // A processor more: the total is still measured, the per-processor list is not.
  f.cpu = {{300.0, 100.0}, {{150.0, 40.0}, {150.0, 60.0}, {10.0, 5.0}}};
  // The total went from 200 to 300 and idle from 75 to 100, so 75 % still holds. The third
  // processor has no earlier value, and the whole list is withheld, not just that entry.
  s = m.snapshot();
  EXPECT_EQ(s["cpu"]["percent"], 75.0);
  EXPECT_TRUE(s["cpu"]["per_core"].is_null());

  // A failed read names itself and starts the window over.
  f.cpu_fails = true;
  s = m.snapshot();
  EXPECT_TRUE(s["cpu"]["percent"].is_null());
  EXPECT_NE(s["cpu"]["percent_reason"].get<std::string>().find("GetSystemTimes: Windows error 5"),
            std::string::npos);
  f.cpu_fails = false;
  // The counters equal those of the last good reading, so a kept baseline would have given the
  // zero-interval reason. Getting the first-reading reason proves that the failure discarded it.
  EXPECT_EQ(m.snapshot()["cpu"]["percent_reason"], kCpuFirst);
}

TEST(Monitoring, ParkedWhileNobodyWatchesRefreshedWithoutAProbe) {
  Fake f;
  MonitoringModule m(f.sources());
  Json g = m.get_gpu_info();  // no probe: counts as attached
  EXPECT_EQ(g["usage"], 42);
  EXPECT_EQ(f.gpu_reads, 1);

  // Well past either cache lifetime, so the next answer cannot be explained by a block that was
  // still fresh.
  f.now += 60;
  m.set_ui_active_probe([] { return false; });
  g = m.get_gpu_info();
  // The earlier 42 is not shown while parked: usage is null with its own reason, while the adapter
  // name stays available.
  EXPECT_TRUE(g["usage"].is_null());
  EXPECT_FALSE(g["usage_available"]);
  EXPECT_EQ(g["parked"], true);
  EXPECT_EQ(g["usage_reason"], kGpuParked);
  EXPECT_EQ(g["name"], "NVIDIA GeForce RTX 4070");
  EXPECT_EQ(f.gpu_reads, 1);  // nothing was read

  // A probe that throws is treated as if someone were watching, so a broken probe does not blank
  // the figure. The 60 s old cache is then refreshed, which makes the second read.
  m.set_ui_active_probe([]() -> bool { throw std::runtime_error("gone"); });
  EXPECT_EQ(m.get_gpu_info()["usage"], 42);
  EXPECT_EQ(f.gpu_reads, 2);
}

TEST(Monitoring, GpuCacheLastsTenSecondsOrThirtyOnALowTier) {
  for (bool low : {false, true}) {
    SCOPED_TRACE(low ? "low tier" : "capable");
    Fake f;
    f.low = low;
    MonitoringModule m(f.sources());
    m.get_gpu_info();
    // The new value becomes visible just when a refresh happens, so 42 means cached and 80 means
    // read again.
    f.gpu.value = 80.0;
    f.now += 5;
    Json g = m.get_gpu_info();
    EXPECT_EQ(g["usage"], 42);
    EXPECT_EQ(g["age_seconds"], 5.0);
    // 15 s lies between the two lifetimes, so the capable machine refreshes to 80 and the low tier
    // still answers 42.
    f.now += 10;  // 15 s after the refresh
    EXPECT_EQ(m.get_gpu_info()["usage"], low ? 42 : 80);
    // The cached block now lies in the future and its age is negative. Without this rule it would
    // look fresh until the clock caught up.
    f.now -= 100;  // a clock that went backwards refreshes at once
    f.gpu.value = 10.0;
    EXPECT_EQ(m.get_gpu_info()["usage"], 10);
  }
}

TEST(Monitoring, GpuReadingsBecomeUsageOrAReason) {
  struct Row {
    const char* what;
    // The reading's reason is set from reading_reason in the loop: a table of
    // engaged std::optional<std::string> trips a false maybe-uninitialized in
    // GCC 12 at -O2 and above.
    GpuUsageReading reading;
    // Null here leaves the reading without a reason, which makes the module supply its own text,
    // "no value this tick".
    const char* reading_reason;
    bool fails;
    Json usage;
    // Null when there is no usable figure, false when the figure is a lower bound, true otherwise.
    Json complete;
    std::string reason;  // "" for null
  };
  // The first two rows are ties: 42.5 gives 42 and 43.5 gives 44, whereas rounding halves up would
  // give 43 for the first. The zero-rows case has the value 0.0 but must become null, because no
  // row was there to measure.
  const Row rows[] = {
      {"complete", {42.5, std::nullopt, true, 2, 0, 1.0, 1}, nullptr, false, 42, true, ""},
      {"half rounds to even", {43.5, std::nullopt, true, 2, 0, 1.0, 1}, nullptr, false, 44, true, ""},
      {"no value",
       {std::nullopt, std::nullopt, true, 0, 0, std::nullopt, 0},
       "counter missing",
       false,
       nullptr,
       nullptr,
       "GPU utilisation counter unavailable: counter missing"},
      {"no value, no reason",
       {std::nullopt, std::nullopt, true, 0, 0, std::nullopt, 0},
       nullptr,
       false,
       nullptr,
       nullptr,
       "GPU utilisation counter unavailable: no value this tick"},
      {"zero rows is not 0 %",
       {0.0, std::nullopt, true, 0, 0, 1.0, 1},
       nullptr,
       false,
       nullptr,
       nullptr,
       "the GPU 3D-engine counter returned no rows; on this machine that counter class is not publishing"},
      {"incomplete is a lower bound",
       {30.0, std::nullopt, false, 3, 1, 1.0, 1},
       nullptr,
       false,
       30,
       false,
       "some GPU 3D engine rows had no usable value; this is a lower bound"},
      {"query raises",
       {},
       nullptr,
       true,
       nullptr,
       nullptr,
       "GPU utilisation query failed: PdhCollectQueryData: the query failed"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    Fake f;
    f.gpu = r.reading;
    if (r.reading_reason) f.gpu.reason = r.reading_reason;
    f.gpu_fails = r.fails;
    MonitoringModule m(f.sources());
    Json g = m.get_gpu_info();
    EXPECT_EQ(g["usage"], r.usage);
    EXPECT_EQ(g["usage_available"], !r.usage.is_null());
    EXPECT_EQ(g["usage_complete"], r.complete);
    EXPECT_EQ(g["usage_reason"], r.reason.empty() ? Json(nullptr) : Json(r.reason));
    EXPECT_EQ(g["scope"], kGpuScope);
    // The fake clock does not move between refresh and answer, so the age is exactly 0.
    EXPECT_EQ(g["age_seconds"], 0);
  }
}

TEST(Monitoring, GpuNameFromTheAdapterInventory) {
  struct Row {
    std::vector<std::string> adapters;
    std::optional<std::string> error;
    const char* name;
    bool attributed;
  };
  // One adapter can be credited with the figure; with two, the busiest engine may belong to
  // either, so the name covers both and attribution is false. An empty list also has two names,
  // depending on whether the inventory reported an error.
  const Row rows[] = {
      {{"AMD Radeon RX 7800 XT"}, std::nullopt, "AMD Radeon RX 7800 XT", true},
      {{"AMD Radeon RX 7800 XT", "Intel(R) UHD Graphics"},
       std::nullopt,
       "All GPUs (busiest 3D engine)",
       false},
      {{}, std::nullopt, "GPU identity unavailable", false},
      {{}, "registry key could not be opened", "Unknown GPU", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Fake f;
    f.adapters = r.adapters;
    f.inventory_error = r.error;
    MonitoringModule m(f.sources());
    Json g = m.get_gpu_info();
    EXPECT_EQ(g["name"], r.name);
    EXPECT_EQ(g["adapter_attributed"], r.attributed);
  }
  // A failed inventory keeps the last name chosen.
  Fake f;
  MonitoringModule m(f.sources());
  m.get_gpu_info();
  f.inventory_error = "registry key could not be opened";
  // Moves past the cache lifetime so that the inventory is really asked again; otherwise the
  // cached block would keep the name by itself.
  f.now += 60;
  EXPECT_EQ(m.get_gpu_info()["name"], "NVIDIA GeForce RTX 4070");
}

TEST(Monitoring, TemperatureReadingIsNormalised) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    const char* what;
    Json reading;
    bool available;
    Json reason;
    Json age;
  };
  // The second row shows three repairs at once: a NaN overrides the available flag, a blank reason
  // is replaced by the default sentence, and a negative age becomes null. The last row is a
  // string, not an object, and must become a reason instead of an exception.
  const Row rows[] = {
      {"available", Json{{"available", true}, {"c", 61.0}, {"reason", nullptr}, {"age_s", 2.0}}, true,
       nullptr, 2.0},
      {"available but not finite", Json{{"available", true}, {"c", nan}, {"reason", "  "}, {"age_s", -1}},
       false, "CPU temperature could not be measured.", nullptr},
      {"unavailable with its reason",
       Json{{"available", false}, {"c", nullptr}, {"reason", "helper not running"}}, false,
       "helper not running", nullptr},
      {"not a record", Json("hot"), false,
       "CPU temperature read failed: TypeError: the CPU temperature reading is not a record", nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    Fake f;
    f.temp = r.reading;
    MonitoringModule m(f.sources());
    Json cpu = m.snapshot()["cpu"];
    EXPECT_EQ(cpu["temp_available"], r.available);
    EXPECT_EQ(cpu["temp_reason"], r.reason);
    EXPECT_EQ(cpu["temp_age_s"], r.age);
    if (!r.available) {
      EXPECT_TRUE(cpu["temp"].is_null());
    }
    // No row carries a "source" key, so the field is present but null.
    EXPECT_TRUE(cpu["temp_source"].is_null());
  }
}

TEST(Monitoring, AFailedReadingNullsOnlyItsOwnBlock) {
  Fake f;
  f.memory_fails = true;
  MonitoringModule m(f.sources());
  Json s = m.snapshot();
  for (const char* k : {"total_gb", "used_gb", "available_gb", "percent"})
    EXPECT_TRUE(s["ram"][k].is_null()) << k;
  // The failure is listed under its block's name, and comparing the whole object shows that no
  // other block reported one.
  EXPECT_EQ(s["errors"], Json({{"memory", "GlobalMemoryStatusEx: Windows error 8"}}));
  // Sizes use decimal units: 1,000,000,000,000 bytes is 1000.0 GB, and with 400 GB free, 600 /
  // 1000 is 60 %. The 2,250,000 bytes written are 2.25 MB, a tie that is shown as 2.3.
  EXPECT_EQ(s["disk"], Json({{"drive", "C:\\"},
                             {"total_gb", 1000.0},
                             {"used_gb", 600.0},
                             {"free_gb", 400.0},
                             {"percent", 60.0},
                             {"read_mb", 5.5},
                             {"write_mb", 2.3},
                             {"io_reason", nullptr}}));
  EXPECT_EQ(s["network"],
            Json({{"sent_mb", 3.0}, {"recv_mb", 9.0}, {"packets_sent", 10}, {"packets_recv", 20}}));
  // The fake reports 3600.4 MHz; the snapshot shows a whole number.
  EXPECT_EQ(s["cpu"]["freq_mhz"], 3600);
  EXPECT_EQ(s["cpu"]["cores"], 8);
  EXPECT_EQ(
      s["system"],
      Json({{"os", "10.0.22631"}, {"boot_time", f.now - 7200.0}, {"uptime_h", 2.0}, {"processes", 120}}));

  f.memory_fails = false;
  // A block recovers on the next snapshot. Used is 32 - 12 = 20 GB, and 20 / 32 = 62.5 %.
  EXPECT_EQ(m.snapshot()["ram"],
            Json({{"total_gb", 32.0}, {"used_gb", 20.0}, {"available_gb", 12.0}, {"percent", 62.5}}));
}

TEST(Monitoring, ProcessCountIsReadAtMostEveryTenSeconds) {
  Fake f;
  f.processes_fail = true;
  MonitoringModule m(f.sources());
  Json s = m.snapshot();  // a first failure: null, with why
  EXPECT_TRUE(s["system"]["processes"].is_null());
  EXPECT_TRUE(s["errors"].contains("processes"));

  f.processes_fail = false;
  // Ten seconds after the failed attempt the count is due, so this reading succeeds and starts a
  // new interval.
  f.now += 10;
  EXPECT_EQ(m.snapshot()["system"]["processes"], 120);
  f.processes = 130;
  f.now += 9;
  // Just 9 s have passed, so the earlier 120 is answered even though 130 processes exist. The read
  // count of 2 covers the failure and the one success.
  EXPECT_EQ(m.snapshot()["system"]["processes"], 120);
  EXPECT_EQ(f.process_reads, 2);
  f.processes_fail = true;
  f.now += 1;
  EXPECT_EQ(m.snapshot()["system"]["processes"], 120);  // a failed count keeps the last one
  // The tenth second did trigger a read, and it failed. The answer of 120 above is therefore the
  // last good count, not a throttled one, and no error replaces it.
  EXPECT_EQ(f.process_reads, 3);
}

// The readers of this build on the simulated PC: the CPU load moves with the
// machine's clock, and every reading this build cannot make says why.
TEST(Monitoring, PlatformReadersOnTheSimulatedPc) {
  testing::ScopedSim sim;
  // The temperature reading starts the process-wide service's worker, which
  // must not outlive this machine.
  struct StopTemperatureService {
    // Declared after the simulated PC, so it is destroyed first. As a destructor it also runs when
    // an ASSERT leaves the test early, so the worker is stopped in that case too.
    ~StopTemperatureService() { cpu_temperature::SERVICE.reset_for_testing(); }
  } stop_temperature_service;
  // The shared GPU query primes over a real quarter second before the clock
  // is driven by hand.
  ASSERT_TRUE(shared_gpu_query()->primed()) << shared_gpu_query()->prime_error().value_or("");
  platform::sim::clock_control().set_manual(true);
  // Puts at least an hour behind the boot, which the uptime check near the end relies on.
  platform::sim::clock_control().advance(std::chrono::hours(1));
  MonitoringModule m;
  // Discarded on purpose: it sets the CPU baseline, and the 3 s that follow give the second
  // snapshot an interval to measure.
  m.snapshot();
  platform::sim::clock_control().advance(std::chrono::seconds(3));
  Json s = m.snapshot();
  const Json& cpu = s["cpu"];
  ASSERT_TRUE(cpu["percent"].is_number()) << cpu.dump();
  // The bounds are strict, so a reading stuck at fully idle or fully busy would fail.
  EXPECT_GT(cpu["percent"].get<double>(), 0.0);
  EXPECT_LT(cpu["percent"].get<double>(), 100.0);
  EXPECT_EQ(cpu["per_core"].size(), 16u);
  EXPECT_EQ(cpu["threads"], 16);
  EXPECT_EQ(cpu["cores"], 8);
  EXPECT_EQ(cpu["freq_max"], 4500);
  EXPECT_FALSE(cpu["temp_available"]);
  EXPECT_TRUE(cpu["temp_reason"].is_string());
  EXPECT_EQ(s["ram"]["total_gb"], 34.3);
  EXPECT_EQ(s["disk"]["drive"], "C:\\");
  EXPECT_EQ(s["disk"]["total_gb"], 1000.2);
  // Both physical disks' counters since boot, summed.
  EXPECT_EQ(s["disk"]["read_mb"], 57877.4) << s["disk"].dump();
  EXPECT_EQ(s["disk"]["write_mb"], 23622.3);
  EXPECT_TRUE(s["disk"]["io_reason"].is_null());
  // The interfaces' counters, the filter layer over the Ethernet row not counted twice.
  EXPECT_EQ(
      s["network"],
      (Json{{"sent_mb", 536.9}, {"recv_mb", 5368.7}, {"packets_sent", 1900000}, {"packets_recv", 4200000}}));
  // Raw bytes here, rounded decimal megabytes in the snapshot: 536870912 / 1e6 = 536.9 and
  // 5368709120 / 1e6 = 5368.7.
  EXPECT_EQ(m.get_net_stats(), (Json{{"sent", 536870912}, {"recv", 5368709120}}));
  // An unavailable temperature is not listed as an error; it is explained by temp_reason in the
  // CPU block.
  EXPECT_TRUE(s["errors"].empty()) << s["errors"].dump();
  EXPECT_EQ(s["gpu"]["name"], "NVIDIA GeForce RTX 4070");
  EXPECT_TRUE(s["gpu"]["adapter_attributed"]);
  // The busiest 3D engine of the machine's own GPU counters.
  ASSERT_TRUE(s["gpu"]["usage"].is_number()) << s["gpu"].dump();
  EXPECT_GE(s["gpu"]["usage"].get<int>(), 0);
  EXPECT_LE(s["gpu"]["usage"].get<int>(), 100);
  EXPECT_TRUE(s["gpu"]["usage_available"]);
  EXPECT_TRUE(s["gpu"]["usage_reason"].is_null());
  EXPECT_EQ(s["gpu"]["usage_complete"], true);
  EXPECT_EQ(s["system"]["os"], "10.0.22631");
  EXPECT_GT(s["system"]["processes"].get<int>(), 0);
  EXPECT_GE(s["system"]["uptime_h"].get<double>(), 1.0);
  // The shared GPU query is process-wide, so it is closed while the machine it was opened on still
  // exists.
  close_shared_query();
}

// The system drive is the one System32 lies on, whatever this process's
// environment says; several adapters are named together.
TEST(Monitoring, TheSystemDriveIsNotTakenFromTheEnvironment) {
  testing::ScopedSim sim("two-adapters");
  // Zero means that the variable was set. The environment now points to D:, so an answer of C:
  // cannot have come from it.
  ASSERT_EQ(platform::environment().set_environment_variable("SystemDrive", "D:"), 0u);
  // Drops inventory state kept across tests, which could still describe a machine with one
  // adapter.
  gpu_inventory::reset_for_testing();
  MonitoringModule m;
  Json s = m.snapshot();
  EXPECT_EQ(s["disk"]["drive"], "C:\\");
  EXPECT_EQ(s["disk"]["total_gb"], 1000.2);
  EXPECT_EQ(s["gpu"]["name"], "All GPUs (busiest 3D engine)");
  EXPECT_FALSE(s["gpu"]["adapter_attributed"]);
  // The snapshot started the process-wide temperature service, so it is stopped before the
  // simulated PC is destroyed at the end of the scope.
  cpu_temperature::SERVICE.reset_for_testing();
  close_shared_query();
}

// Without pdh.dll the GPU figure is absent with the library's reason.
TEST(Monitoring, TheGpuFigureSaysWhyWithoutPdh) {
  testing::ScopedSim sim;
  // Deletes the library from the simulated file system, where 0 means success. It must happen
  // before the first GPU reading, which is what tries to load it.
  ASSERT_EQ(platform::files().delete_file(pdh_dll_path()), 0u);
  MonitoringModule m;
  Json gpu = m.get_gpu_info();
  EXPECT_TRUE(gpu["usage"].is_null());
  // The reason nests three layers: the monitor's prefix, the failed load with its path, and the
  // file error. The path comes from pdh_dll_path(), so the test does not fix where the library
  // lies.
  EXPECT_EQ(gpu["usage_reason"], "GPU utilisation counter unavailable: cannot load pdh.dll from " +
                                     pdh_dll_path() + ": file not found: " + pdh_dll_path() +
                                     " does not exist");
}

}  // namespace
}  // namespace tavrin::observe
