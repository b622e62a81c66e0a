// The calling thread's CPU time, kernel plus user, in seconds: what a
// background loop reports to the cadence governor and what the observers
// charge themselves. 0 when the platform cannot read it.
#pragma once

#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"

namespace tavrin::core {

inline double thread_cpu_seconds() {
  const platform::Result<platform::ThreadTimes> t = platform::processes().current_thread_times();
  if (!t.ok()) return 0.0;
  return static_cast<double>(t.value.kernel + t.value.user) / 1e7;
}

}  // namespace tavrin::core
