// The process-wide counter queries: one system query (which is also the GPU
// query, so one collect per tick serves every GPU and system reader) and the
// slow scheduler query. Both are built by their first reader and live for the
// process; a failed build is remembered for 30 s instead of being retried on
// every sample. The entry points never turn an unmeasured value into a number:
// the two GPU readers raise PdhUnavailable where they have no value, the
// others answer unavailable readings or fallback maps and raise nothing.
#pragma once

#include <memory>
#include <optional>

#include "observe/system_counters.h"

namespace tavrin::observe {

// How long a failed build of either query is remembered.
inline constexpr double SHARED_RETRY_S = 30.0;

// The one SystemPdhQuery of the process (both names answer the same object).
// Raise PdhUnavailable when it cannot be built.
std::shared_ptr<SystemPdhQuery> shared_gpu_query();
std::shared_ptr<SystemPdhQuery> shared_system_query();
// The SchedulerPdhQuery of the process; its first call pays the warm-up.
std::shared_ptr<SchedulerPdhQuery> shared_scheduler_query();
// True when the scheduler query is built and primed.
bool prime_scheduler_query();
// Releases both queries; the next use builds new ones.
void close_shared_query();

// Metric name -> MetricReading::to_dict for the 21 system metrics, then the two
// scheduler metrics when `include_scheduler`.
Json read_system_metrics(bool include_scheduler = true,
                         std::optional<double> vram_total_bytes = std::nullopt);
// The shared query's health map, or the fallback map when it cannot be built.
Json capabilities();
// {"system": capabilities(), "scheduler": the scheduler's map or its fallback}.
Json system_capabilities();
// The busiest 3D engine's utilisation in percent; raises PdhUnavailable without a value.
double read_gpu_usage();
// {"rows_by_pid": {pid: [percent, ...]}, "complete": bool}; raises
// PdhUnavailable when the engine array cannot be read.
Json read_gpu_engines_by_pid();

}  // namespace tavrin::observe
