// The readers behind one benchmark-observer sample, and the worker threads
// that keep a hanging reader away from the sampling thread.
//
// Every reader that can hang inside the operating system (WMI, PDH over
// display drivers, the temperature service) is waited for only up to a
// deadline. The sampling loop calls them itself under a watchdog and leaves
// its thread to a reader that overruns; any other caller runs them on a
// persistent worker per reader. A call that misses its deadline keeps running
// on its thread, whose state is shared with it and which is never joined, so
// the observer can go away while a driver call is stuck.
// A reader that misses a deadline, or fails three times in a row, is disabled
// for the rest of the observer's life.
//
// What cannot be measured becomes an unavailable block (`available` false and
// a `reason`) or a null value; nothing is ever filled with 0.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_text.h"
#include "core/thread_cpu.h"
#include "observe/gpu_telemetry.h"
#include "observe/proc_snapshot.h"
#include "tavrin/platform/wmi.h"

namespace tavrin::capture::benchmark_observer {

using core::Json;

inline constexpr double PROVIDER_DEADLINE_S = 1.5;
inline constexpr double FAST_PROVIDER_DEADLINE_S = 0.5;
inline constexpr double WARMUP_DEADLINE_S = 10.0;
inline constexpr double WORKER_IDLE_S = 60.0;
inline constexpr int MAX_CONSECUTIVE_FAILURES = 3;
inline constexpr double MIN_DEADLINE_S = 0.02;
// Switches, all on in this build.
inline constexpr bool FAST_TELEMETRY = true;
inline constexpr bool SYSTEM_SCHEDULER_METRICS = true;
inline constexpr bool GPU_TELEMETRY_SAMPLER = true;

inline constexpr const char* kGpu3d = "gpu_3d";
inline constexpr const char* kGpuPids = "gpu_pids";
inline constexpr const char* kTemps = "temps";
inline constexpr const char* kSysCounters = "sys_counters";

inline constexpr const char* kNoGpuTempSource =
    "no GPU die-temperature source is readable on this machine - the WMI GPU performance counters expose "
    "utilization and memory but no temperature; reading it needs the vendor path (nvidia-smi), which the "
    "Stage C GPU telemetry sampler supplies only while it is running on an NVIDIA driver";
inline constexpr const char* kGpuEngineQuery =
    "SELECT UtilizationPercentage FROM Win32_PerfFormattedData_GPUPerformanceCounters_GPUEngine WHERE Name "
    "LIKE '%_engtype_3D'";
inline constexpr const char* kGpuEngineByPidQuery =
    "SELECT Name, UtilizationPercentage FROM Win32_PerfFormattedData_GPUPerformanceCounters_GPUEngine WHERE "
    "Name LIKE '%_engtype_3D'";

// The 23 system metric names with their units, in table order.
const std::vector<std::pair<std::string, std::string>>& SYSTEM_METRIC_UNITS();
bool is_scheduler_metric(std::string_view name);

// A reader's failure: the text a sample carries as the reason.
class ReaderError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "{type}: {message}" of the exception in flight, as every provider failure reads.
std::string describe_current_exception();
// "provider deadline exceeded (1.5s)": a call that did not answer within `deadline_s`.
std::string deadline_exceeded(double deadline_s);

// ---- Provider worker ------------------------------------------------------------

struct CallResult {
  bool ok = false;
  Json value;          // the reader's answer when ok
  std::string reason;  // why not otherwise
};

// The logger name of the observer and its providers.
inline constexpr const char* kObserverLogger = "benchmark_observer";

// One persistent thread "benchmark-observer-{name}" running one call at a time.
class ProviderWorker {
 public:
  // `undrained`, when given, is raised whenever a call's CPU seconds arrive,
  // so that a drainer of several workers can tell that none has any.
  explicit ProviderWorker(std::string name, std::shared_ptr<std::atomic<bool>> undrained = nullptr);
  // Asks the thread to end; never joins it.
  ~ProviderWorker();
  ProviderWorker(const ProviderWorker&) = delete;
  ProviderWorker& operator=(const ProviderWorker&) = delete;

  // Runs `fn` on the worker and waits at most `deadline_s` (at least 0.02 s).
  // Refused at once while an earlier call is still running.
  CallResult call(std::function<Json()> fn, double deadline_s);
  // The two halves of call, so that calls on several workers run side by
  // side: the deadline counts from the submission.
  struct Ticket {
    std::uint64_t seq = 0;
    std::optional<CallResult> refused;
    std::chrono::steady_clock::time_point started;
  };
  Ticket submit(std::function<Json()> fn);
  CallResult wait(const Ticket& ticket, double deadline_s);
  // Thread-CPU seconds the calls took since the last drain, then zero.
  double drain_cpu_s();
  // Every thread-CPU second the worker's threads used, hand-offs included.
  double thread_cpu_s() const;
  // The thread ends once idle.
  void shutdown();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// ---- Replaceable readers ------------------------------------------------------

struct MemoryFacts {
  std::uint64_t total = 0;
  std::uint64_t available = 0;
  std::optional<double> percent;  // computed from the two when absent
};

struct DiskTotals {
  std::optional<std::uint64_t> read_bytes;
  std::optional<std::uint64_t> write_bytes;
  std::optional<double> read_time_ms;  // absent when the counters carry no times
  std::optional<double> write_time_ms;
};

struct NetTotals {
  std::optional<std::uint64_t> bytes_sent;
  std::optional<std::uint64_t> bytes_recv;
  std::optional<std::uint64_t> packets_sent;
  std::optional<std::uint64_t> packets_recv;
};

struct CpuTimes {
  std::uint64_t idle = 0;
  std::uint64_t kernel = 0;  // includes idle, as GetSystemTimes reports it
  std::uint64_t user = 0;
};

// One process as a replaced process listing answers it, every attribute
// fetched in one pass; an attribute it could not read is absent.
struct ListedProcess {
  std::uint32_t pid = 0;
  std::string name;
  std::string image_path;
  std::optional<std::int64_t> create;                       // FILETIME ticks
  std::optional<double> cpu_s;                              // user plus kernel seconds
  std::optional<std::pair<std::int64_t, std::int64_t>> io;  // read, write bytes
  std::optional<std::uint64_t> rss;
};

// Each reader may be replaced; a replaced one is always used, never bypassed
// by a native back end. A reader reports a failure by throwing; disk and
// network answer nothing when the machine has no such counters.
struct Readers {
  std::function<double()> gpu_usage;         // replaces the WMI 3D-engine reader
  std::function<Json()> gpu_engines_by_pid;  // replaces the WMI per-process reader
  std::function<Json()> temps;               // {cpu_c, gpu_c[, cpu_reason][, gpu_reason]}
  std::function<Json()> system_counters;     // replaces the PDH system counters
  std::function<Json()> pdh_capabilities;    // replaces the PDH capability probe
  std::function<std::pair<bool, std::optional<std::string>>()> snapshot_probe;  // native walk validated?
  std::function<CpuTimes()> cpu_times;
  std::function<MemoryFacts()> memory;
  std::string memory_source = "GlobalMemoryStatusEx";  // named in a replaced facility's failures
  std::function<std::optional<DiskTotals>()> disk;
  std::function<std::optional<NetTotals>()> net;
  // The GPU clock telemetry: whether a reader exists, and opening one.
  std::function<observe::gpu_telemetry::Availability()> gpu_availability;
  std::function<observe::gpu_telemetry::ReaderChoice()> open_gpu_reader;
  // The process walks. A replaced listing is the only walk the observer runs
  // (it defines the processes the observer may see); a replaced native
  // snapshot stands in for the NtQuerySystemInformation walk.
  std::function<std::vector<ListedProcess>()> process_listing;
  std::function<observe::proc_snapshot::ProcessSnapshot()> native_snapshot;
  std::function<long long()> logical_processors;  // GetActiveProcessorCount
  std::function<double()> walk_clock;             // monotonic seconds pacing the listing walk
};

// The native readers.
double read_gpu_usage_wmi();
Json read_gpu_engines_by_pid_wmi();
Json read_temps();
CpuTimes read_cpu_times();
MemoryFacts read_memory();
std::optional<DiskTotals> read_disk_totals();
std::optional<NetTotals> read_net_totals();
// The times of one DISK_PERFORMANCE answer in ms (ReadTime, WriteTime), or
// nothing when the answer is too short to carry them.
std::optional<std::pair<double, double>> parse_disk_times(const std::vector<std::uint8_t>& answer);
// The largest utilisation over the 3D rows; 0.0 for no rows; a failure when
// rows exist but none carries a value.
double busiest_engine(const std::vector<platform::WmiRow>& rows);

// ---- The blocks ------------------------------------------------------------------

Json unavailable(std::string reason);
// The grid arithmetic of the sampling loop: the wait before the next sample.
struct Schedule {
  std::optional<double> next_due;
  // `now`: when the sample ended; `elapsed`: how long it took. Adds the
  // skipped slots to `skipped` and answers the wait.
  double advance(double now, double elapsed, double interval, long long& skipped);
};

}  // namespace tavrin::capture::benchmark_observer
