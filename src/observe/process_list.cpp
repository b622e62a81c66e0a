// The general process list over the platform: the Toolhelp walk for pids,
// parents, names and thread counts, and one query-limited handle per process
// for its times and counters.
#include "observe/process_list.h"

#include <string>

#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"

namespace tavrin::observe::process_list {

namespace {

// Windows process times count units of 100 ns, ten million to the second. Creation times count
// from 1601, and the second constant moves them to 1970.
constexpr double kTicksPerSecond = 10000000.0;
constexpr double kEpochDelta = 11644473600.0;

std::string denied(const std::string& what, platform::WinError e) {
  return what + (e == platform::err::access_denied ? " was denied" : " could not be read") + " (error " +
         std::to_string(e) + ")";
}

}  // namespace

// Gets pid, times and counters only; enumerate() adds what the walk knows. A failed read leaves
// its fields absent and its reason in missing, and the later reads still run.
Entry read_process(std::uint32_t pid) {
  Entry e;
  e.pid = pid;
  auto h = platform::processes().open_process(platform::process_query_limited_information, pid);
  // The reasons are filled in here because none of the reads below can run without a handle.
  if (!h.ok()) {
    const std::string why = "the process could not be opened (error " + std::to_string(h.error) + ")";
    e.missing["cpu_s"] = "CPU times: " + why;
    e.missing["rss"] = "memory information: " + why;
    e.missing["io"] = "I/O counters: " + why;
    return e;
  }
  if (auto t = h.value.times(); t.ok()) {
    // For example, 133000000000000000 ticks are 13300000000 s, which gives the Unix time
    // 1655526400.
    e.create_time = static_cast<double>(t.value.creation) / kTicksPerSecond - kEpochDelta;
    e.user_s = static_cast<double>(t.value.user) / kTicksPerSecond;
    e.kernel_s = static_cast<double>(t.value.kernel) / kTicksPerSecond;
  } else {
    // This one key also answers for create_time, which comes from the same call; likewise "rss"
    // covers vms and "io" all four transfer fields.
    e.missing["cpu_s"] = denied("CPU times", t.error);
  }
  if (auto m = h.value.memory_info(); m.ok()) {
    e.rss = m.value.working_set_size;
    e.vms = m.value.pagefile_usage;
  } else {
    e.missing["rss"] = denied("memory information", m.error);
  }
  if (auto io = h.value.io_counters(); io.ok()) {
    e.read_bytes = static_cast<std::int64_t>(io.value.read_transfer_count);
    e.write_bytes = static_cast<std::int64_t>(io.value.write_transfer_count);
    e.read_count = static_cast<std::int64_t>(io.value.read_operation_count);
    e.write_count = static_cast<std::int64_t>(io.value.write_operation_count);
  } else {
    e.missing["io"] = denied("I/O counters", io.error);
  }
  return e;
}

Listing enumerate() {
  Listing out;
  auto walk = platform::processes().snapshot_processes();
  if (!walk.ok()) {
    out.error = walk.error;
    return out;
  }
  out.ok = true;
  for (const auto& w : walk.value) {
    // A process may exit between the walk and this open. Its entry is kept all the same, with the
    // walk's data and the reasons for the rest.
    Entry e = read_process(w.pid);
    e.ppid = w.parent_pid;
    e.threads = w.threads;
    if (w.exe_file.empty()) {
      e.missing["name"] = "the process list gave no image name";
    } else {
      e.name = w.exe_file;
    }
    out.entries.push_back(std::move(e));
  }
  return out;
}

// Opens no process handles, unlike enumerate(). A failed walk is absent, so it can't be taken for
// a count of zero.
std::optional<std::size_t> count() {
  auto walk = platform::processes().snapshot_processes();
  if (!walk.ok()) return std::nullopt;
  return walk.value.size();
}

}  // namespace tavrin::observe::process_list
