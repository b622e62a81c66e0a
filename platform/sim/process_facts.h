// What the sim knows of one process, in one place, so the native process
// snapshot (NtQuerySystemInformation), GetProcessTimes, the memory counters and
// the I/O counters of one process always tell the same story. A table process
// keeps its figures in its record of the "processes" state (those a test did not
// give are derived from its pid, so they are stable); the calling process is
// read from the host.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavrin/platform/processes.h"
#include "tavrin/platform/system_info.h"

namespace tavrin::platform::sim {

struct SimContext;

struct ProcessFacts {
  std::uint32_t pid = 0;
  std::uint32_t ppid = 0;
  std::string name;
  std::uint32_t session = 0;
  std::uint64_t created = 0;  // FILETIME ticks
  std::uint32_t threads = 1;
  bool suspended = false;  // every thread held by a suspension
  std::uint32_t handles = 0;
  std::int32_t base_priority = 8;
  std::uint64_t kernel = 0;  // 100 ns
  std::uint64_t user = 0;
  ProcessMemoryCounters memory;
  std::uint64_t private_bytes = 0;
  std::uint64_t virtual_size = 0;
  std::uint64_t peak_virtual_size = 0;
  ProcessIoCounters io;
};

// The figures of a table record (its CPU times as they stand now, for a record
// that has a busy share of a processor).
ProcessFacts facts_of(const nlohmann::json& record);

// A process of the host, as its /proc entry gives it: state ('Z' for one that
// has ended and not been reaped), parent, fault counts, CPU times in clock
// ticks, and when it started (clock ticks since boot; 0 when there is no such
// process). A pid with another start time is another process. An ended one
// keeps its wait status (as waitpid gives it) until it is reaped.
struct HostStat {
  char state = 0;
  std::uint32_t ppid = 0;
  std::uint64_t minor_faults = 0;
  std::uint64_t major_faults = 0;
  std::uint64_t utime = 0;
  std::uint64_t stime = 0;
  std::uint64_t start = 0;
  int wait_status = 0;
};
HostStat host_stat(std::uint32_t pid);
// The same figures of the calling thread (/proc/thread-self/stat).
HostStat current_thread_host_stat();

// A host start time as FILETIME ticks (0 when it cannot be known).
std::uint64_t host_creation_filetime(std::uint64_t start);

// Which figures of a host process to read: each part costs its own /proc
// reads, and a single counter call needs only its own part.
enum HostFactParts : unsigned {
  host_cpu = 1u,     // parent, creation, CPU times, fault count, suspension
  host_counts = 2u,  // threads and handles
  host_memory = 4u,  // the memory counters, sizes and private bytes
  host_io = 8u,      // the I/O counters
  host_all = 15u,
};

// A process of the host (the calling one or another), from the host's own
// accounting; `image` is the program path the sim reports for it. Figures of
// the parts not asked for keep their defaults.
ProcessFacts host_facts(std::uint32_t pid, const std::string& image, unsigned parts = host_all);

// The injected faults of a table record ("faults" member), as the handle calls
// apply them.
struct RecordFaults {
  bool deny_open = false;
  bool deny_times = false;
  bool deny_memory = false;
  bool deny_io = false;
  std::int64_t creation_skew = 0;
  std::int64_t cpu_skew = 0;
  double working_set_scale = 1.0;
  bool fail_changes = false;
  bool fail_after_change = false;
};
RecordFaults faults_of(const nlohmann::json& record);

// NtQuerySystemInformation(SystemProcessInformation) over the process table and
// `host`, the host processes running on the root (the calling one among them;
// one the table holds under the same pid is left out).
NtQueryAnswer fill_process_information(const SimContext& ctx, const std::vector<ProcessFacts>& host,
                                       void* buffer, std::uint32_t size);

// A getrusage time as FILETIME ticks (100 ns).
std::uint64_t tv_ticks(const timeval& tv);

// The program path the sim reports for every process on the root.
std::string self_image(const SimContext& ctx);

}  // namespace tavrin::platform::sim
