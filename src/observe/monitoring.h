// The dashboard monitor: one live statistics record per call of `snapshot`,
// with CPU, memory, GPU, disk, network and system readings. A reading that did
// not happen is null with a stated reason, never 0, so the dashboard can show
// why instead of a confident "0 %".
//
// The monitor has no loop of its own; its callers (the status route, the
// `stats` pushes) share one CPU window, one GPU cache and one process-count
// cache. Every reading comes through `MonitorSources`, so tests put fakes in
// the place of the platform's readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json_text.h"
#include "core/lock_order.h"
#include "core/module.h"
#include "observe/pdh_query.h"

namespace tavrin::observe {

using core::Json;

// A failed read: `kind` names what failed (the call or the error's class),
// the message says how. Readers throw it; the monitor turns it into a reason.
class ReadError : public std::runtime_error {
 public:
  ReadError(std::string kind, const std::string& message);
  const std::string& kind() const { return kind_; }

 private:
  std::string kind_;
};

// "kind: message" of any exception (kind "error" for one that is no ReadError).
std::string error_text(const std::exception& e);

// One CPU-times reading in any one unit: the sum of every time field and the idle part.
struct CpuTimeTotals {
  double total = 0.0;
  double idle = 0.0;
};

struct CpuTimes {
  CpuTimeTotals system;
  std::vector<CpuTimeTotals> per_processor;
};

struct CpuFrequency {
  std::optional<double> current_mhz;
  std::optional<double> max_mhz;
};

struct MemoryReading {
  std::uint64_t total = 0;
  std::uint64_t available = 0;
};

struct DiskUsage {
  std::uint64_t total = 0;
  std::uint64_t free = 0;
};

struct DiskCounters {
  std::uint64_t read_bytes = 0;
  std::uint64_t write_bytes = 0;
};

// A DISK_PERFORMANCE answer: its BytesRead and BytesWritten, a negative
// count as 0; nothing when the answer is shorter than those two.
std::optional<DiskCounters> parse_disk_performance(const std::vector<std::uint8_t>& answer);

struct NetCounters {
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_recv = 0;
  std::uint64_t packets_sent = 0;
  std::uint64_t packets_recv = 0;
};

// The display-adapter inventory as the monitor uses it: the adapters' names,
// or the text of a failed inventory.
struct GpuInventory {
  std::vector<std::string> adapter_names;
  std::optional<std::string> error;
};

// Where every reading comes from. Each reader may throw (ReadError or any
// std::exception); an empty function counts as one that fails.
struct MonitorSources {
  std::function<CpuTimes()> cpu_times;
  std::function<std::optional<CpuFrequency>()> cpu_frequency;  // nullopt: no reading
  std::function<MemoryReading()> memory;
  std::function<DiskUsage(const std::string& root)> disk_usage;
  std::function<std::optional<DiskCounters>()> disk_counters;  // since boot; nullopt: no reading
  std::function<std::optional<NetCounters>()> net_counters;    // since boot; nullopt: no reading
  std::function<std::optional<int>()> physical_cores;
  std::function<std::optional<int>()> logical_processors;
  std::function<std::size_t()> process_count;
  std::function<GpuInventory()> gpu_inventory;
  std::function<GpuUsageReading()> gpu_usage;
  // The CPU temperature reading record: `available`, `c`, `reason`, `source`,
  // `sensor`, `age_s` and any others.
  std::function<Json()> cpu_temperature;
  // Whether the capacity tier is low or minimal.
  std::function<bool()> low_capacity;
  std::function<std::string()> system_drive;  // "C:"
  std::function<std::string()> os_version;    // "major.minor.build", "" when unknown
  std::function<double()> boot_time;          // Unix seconds
  std::function<double()> now;                // Unix seconds, wall clock
};

// The platform's processor readers, shared with the hardware sensors: the
// system and per-processor times (GetSystemTimes and the per-processor
// performance records), the average current and the highest maximum clock
// (nothing when the system lists no processor), and the physical core count.
// Each throws ReadError when its call fails.
CpuTimes platform_cpu_times();
std::optional<CpuFrequency> platform_cpu_frequency();
std::optional<int> platform_physical_cores();

// The readers of this build: the platform's processor times and clocks,
// memory, drive usage, processor counts, process list, version and boot time;
// the physical disks' byte counters and the interfaces' counters since boot;
// the system drive of the trusted-tool layer; the registered display-adapter
// inventory; the busiest 3D engine of the shared GPU query; the CPU
// temperature service.
MonitorSources platform_sources();

inline constexpr double kSensorRefreshS = 10.0;
inline constexpr double kLowTierGpuRefreshS = 30.0;
inline constexpr const char* kCpuFirst = "CPU load needs two readings a moment apart; this is the first";
inline constexpr const char* kCpuZero =
    "the two readings landed inside one scheduler quantum, so no time elapsed on the CPU counters";
inline constexpr const char* kGpuParked =
    "GPU utilisation is not being refreshed \u2014 no dashboard is open or Tavrin's window is hidden, so it "
    "only runs while someone is watching";
inline constexpr const char* kGpuScope =
    "Maximum observed 3D-engine utilization across adapters, not game-process utilization";

class MonitoringModule : public core::Module {
 public:
  MonitoringModule();  // the readers of platform_sources()
  explicit MonitoringModule(MonitorSources sources);

  std::string name() const override { return "System Monitor"; }
  std::string description() const override { return "Real-time CPU, GPU, RAM, disk, and network stats"; }
  std::string icon() const override { return ""; }

  // The live statistics record (`MonitorSnapshot`), every key always present.
  // Never throws: a reading that fails becomes its fallback plus an entry in
  // `errors`.
  Json snapshot();

  // Installs whether a visible dashboard is attached; an empty function removes
  // it. Without a probe, or when it throws, a dashboard counts as attached.
  void set_ui_active_probe(std::function<bool()> probe);

  // The GPU block: refreshed, served from the cache, or parked.
  Json get_gpu_info();
  // The normalised CPU temperature reading; never throws.
  Json get_cpu_temp_detail();
  // Its `c`: degrees Celsius or null.
  Json get_cpu_temp();
  // {"sent", "recv"}: bytes since boot. Throws what the reader throws.
  Json get_net_stats();

 private:
  struct CpuWindowResult {
    std::optional<double> percent;
    std::optional<std::vector<double>> per_core;
    std::optional<std::string> reason;
  };
  CpuWindowResult read_cpu_window();
  double gpu_refresh_s();
  bool ui_attached();
  Json refresh_gpu(double now);
  Json process_count(Json& errors);
  void read_fixed_facts();

  MonitorSources sources_;
  // Guards the CPU window, the GPU cache and the process-count cache. A leaf:
  // no reader but the cheap CPU-times read runs under it.
  core::RankedMutex<core::LockRank::leaf> mu_{"monitoring._lock"};
  std::optional<CpuTimes> cpu_window_;
  Json gpu_cache_;
  double gpu_cache_time_ = 0.0;
  std::optional<std::string> gpu_name_;
  std::function<bool()> ui_probe_;
  std::optional<std::size_t> process_count_;
  double process_count_time_ = 0.0;
  bool process_count_read_ = false;
  bool facts_read_ = false;
  std::string os_version_;
  std::optional<double> boot_time_;
};

// The monitor of this process.
extern MonitoringModule MONITOR;

}  // namespace tavrin::observe
