// Test control of the simulated system timer: its limits, status injection
// for the native timer calls, and what the processes on the root asked for.
// Requests are kept per process under the sim root and forgotten when the
// process that made them has ended, as Windows does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tavrin/platform/timer.h"

namespace tavrin::platform::sim {

// The machine's limits from now on: `minimum` the coarsest, `maximum` the
// finest, `idle` the resolution in force while no process holds a request.
void set_timer_limits(const std::string& root, std::uint32_t minimum, std::uint32_t maximum,
                      std::uint32_t idle);

enum class TimerCall {
  query,    // NtQueryTimerResolution
  set,      // NtSetTimerResolution with SetResolution TRUE
  release,  // NtSetTimerResolution with SetResolution FALSE
};

// The next `times` calls of `call` (-1: every call) answer `status` and change
// nothing; limits answer zero with a failing query.
void inject_timer_status(const std::string& root, TimerCall call, NtStatus status, int times = -1);
void clear_timer_faults(const std::string& root);

// The request this process holds on the root, or nothing.
std::optional<std::uint32_t> timer_request(const std::string& root);

// How many NtSetTimerResolution calls (sets and releases, answered or
// failed) the processes on the root made.
std::uint64_t timer_set_calls(const std::string& root);

}  // namespace tavrin::platform::sim
