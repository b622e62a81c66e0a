// Test control of the simulated Task Scheduler: what the store keeps of a
// registered task beyond what the COM interface shows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tavrin::platform::sim {

// How often the task at `path` ("\Name") was run through IRegisteredTask::Run
// since it was registered; nullopt when no such task exists.
std::optional<std::uint32_t> task_runs(const std::string& root, const std::string& path);

}  // namespace tavrin::platform::sim
