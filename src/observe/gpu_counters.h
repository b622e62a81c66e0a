// GPU load and video memory from the Windows GPU performance counters (the
// sets Task Manager shows), read through the PDH query engine: the busiest 3D
// engine, the 3D engine rows per process and the local video memory per
// process. The sets exist only with WDDM 2.0 (build 16299) and a driver that
// publishes them; elsewhere their adds fail with the reason saying so.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "observe/pdh_query.h"

namespace tavrin::observe {

// The engine and process-memory counters every GPU query may hold.
const CounterSpecs& GPU_COUNTERS();
// GPU_COUNTERS followed by the adapter-memory counter ("gpu_adapter_memory").
const CounterSpecs& GPU_COUNTERS_EXTENDED();

// The parts of a GPU engine instance name
// ("pid_{pid}_luid_{high}_{low}_phys_{phys}_eng_{eng}_engtype_{type}"); a part
// the name does not carry stays absent.
struct EngineInstance {
  std::uint64_t pid = 0;
  std::optional<std::string> luid_high;  // "0x..." as written
  std::optional<std::string> luid_low;
  std::optional<std::uint64_t> phys;
  std::optional<std::uint64_t> eng;
  std::optional<std::string> engtype;
};

std::optional<EngineInstance> parse_engine_instance(std::optional<std::string_view> name);
bool is_3d_engine_instance(std::optional<std::string_view> name);
// The process id of a row: the first "pid_", digits and "_" anywhere in the name.
std::optional<std::uint64_t> instance_pid(std::string_view name);

// Video memory per process (summed over the process's adapters).
struct GpuProcessMemory {
  std::optional<std::map<std::uint64_t, std::uint64_t>> by_pid;
  bool complete = false;
  std::optional<std::string> reason;
  std::optional<double> interval_s;  // present when the array was read

  Json to_dict() const;
};

// A PDH query holding GPU counters (default GPU_COUNTERS, name "gpu"); any
// subset may be given instead.
class GpuPdhQuery : public PdhQuery {
 public:
  explicit GpuPdhQuery(CounterSpecs counters = GPU_COUNTERS(), PdhQueryOptions options = gpu_options());

  // With `sample` each reader first makes sure a usable sample exists; without
  // it reads the last collect as it stands.
  GpuUsageReading gpu_usage(bool sample = true);
  GpuByPidReading gpu_engines_by_pid(bool sample = true);
  GpuProcessMemory gpu_process_memory(bool sample = true);

  static PdhQueryOptions gpu_options();

 private:
  struct EngineRows {
    ArrayReading array;
    std::vector<std::pair<std::string, double>> rows;
    std::vector<std::pair<std::string, std::uint32_t>> invalid;
  };
  EngineRows engine_rows();
};

}  // namespace tavrin::observe
