// Internal to the sim backend: the COM apartment of each thread, shared by the
// COM-shaped facilities (WMI, Task Scheduler) of one simulated platform.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "sim_context.h"
#include "tavrin/platform/wmi.h"

namespace tavrin::platform::sim {

// An id for the platform built on `ctx`, unique for the life of this process, so
// that a new platform starts with threads that have no apartment yet.
std::uint64_t com_domain(const std::shared_ptr<SimContext>& ctx);

// The calling thread's apartment in `domain`, if it has one.
std::optional<Apartment> thread_apartment(std::uint64_t domain);
void set_thread_apartment(std::uint64_t domain, Apartment model);

}  // namespace tavrin::platform::sim
