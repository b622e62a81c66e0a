// How every part of the benchmark observer logs: under the observer's own logger.
#pragma once

#include <string>
#include <utility>

#include "capture/observer_providers.h"
#include "core/log_hook.h"

namespace tavrin::capture::benchmark_observer {

inline void log(core::log_hook::Level level, std::string message) {
  core::log_hook::emit(level, kObserverLogger, std::move(message));
}
inline void warn(std::string message) { log(core::log_hook::Level::warning, std::move(message)); }
inline void debug(std::string message) { log(core::log_hook::Level::debug, std::move(message)); }

}  // namespace tavrin::capture::benchmark_observer
